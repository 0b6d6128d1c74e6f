// Strangers: accounts this account knows only because they wrote first, or because a group
// needed their card. Anyone who knows the account id (it is the relay route, and in every
// invite link) can write first as often as they like, from as many throwaway accounts as they
// like; so what strangers make this account keep is bounded. Each stranger pays for itself:
// what one sends beyond its share goes, its own files first, never another's. What all of them
// hold together is bounded too, and there the newcomers are what goes: a flood of throwaway
// accounts cannot push out someone who wrote before it (the person makes room by deleting a
// conversation, and can add whoever was told about). Fellow members of a group this account holds
// (groups come only from chosen contacts) keep their cards and sessions whatever the budget.
// Whatever goes leaves a line of the account's own in that conversation. Nothing of a chosen
// contact's is counted or touched.

#include "controller_strangers.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/session/peer_session.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_core.hpp"

namespace velsora::controller {

namespace {

// Upper bounds of what each piece adds to the written snapshot. Ids and keys are written as
// arrays of numbers; a session is one inside the client's own JSON, which is sealed and then
// written as an array of numbers again.
constexpr std::size_t kIdBytes = 4 * 32 + 2;
constexpr std::size_t kListEntryBytes = kIdBytes + 8;  // an id in a list, or an entry's key
constexpr std::size_t kClientSessionEntry = kIdBytes + 8;
constexpr std::size_t kClientDeviceEntry = 2 * kIdBytes + 8;

std::size_t in_client_pickle(std::size_t client_json_bytes) { return 4 * client_json_bytes; }

// A text as the writer escapes it: quotes and backslashes take two bytes, other control
// characters up to six, a byte outside UTF-8 three (its replacement).
std::size_t written_text_bytes(std::string_view text) {
  std::size_t n = 2;
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    n += u == '"' || u == '\\' ? 2 : u < 0x20 ? 6 : u >= 0x80 ? 3 : 1;
  }
  return n;
}

// The pickle's length does not depend on the key it is sealed under: a session still at the
// revision of its last save is measured by that pickle, any other by a pickle under a key
// drawn for it and dropped, which leaves nothing readable behind. The operating system's
// generator is used, not the controller's, so that measuring draws nothing a scripted test
// accounts for.
std::size_t session_pickle_bytes(AppController& c, const AccountId& id,
                                 const session::PeerSession& s) {
  const auto& saved = in(c).identity.client.saved_sessions.entries;
  if (auto it = saved.find(id); it != saved.end() && it->second.revision == s.revision) {
    return it->second.pickle.size();
  }
  auto& measured = in(c).people.stranger_sessions[id];
  if (measured.bytes == 0 || measured.revision != s.revision) {
    const vl::crypto::Secret<32> key = vl::crypto::os_random().secret<32>();
    measured = {s.revision, session::pickle_session(s, key.view()).size()};
  }
  return measured.bytes;
}

// A session kept from crossed first messages is measured like the others, its pickle cached
// with it; one made under a key drawn for it is never taken for a saved one.
std::size_t crossed_pickle_bytes(const client::Client::CrossedSession& s) {
  if (s.pickle.empty() || s.pickled != s.session.revision) {
    const vl::crypto::Secret<32> key = vl::crypto::os_random().secret<32>();
    s.pickle = session::pickle_session(s.session, key.view());
    s.pickled = s.session.revision;
    s.key_digest = {};
  }
  return s.pickle.size();
}

struct Holding {
  AccountId id;
  StrangerSize size;
  bool in_a_group = false;
  bool has_messages = false;
  std::uint64_t first_seq = 0;  // of its oldest message here
};

// What a message holds of its sender's share: an attachment by its bytes, a text by its length
// as written, with what every record carries. A line of the account's own is no one's.
std::size_t message_bytes(const ChatMessage& m) {
  std::size_t n = 200 + written_text_bytes(m.text);
  if (m.att) n += m.att->name.size() + m.att->mime.size() + model::attachment_bytes(*m.att);
  return n;
}

bool counted(const ChatMessage& m) {
  return m.direction == model::Direction::Incoming && m.notice.empty();
}

// The order in which strangers yield when all of them together hold too much: those that sent
// nothing first, then the newest to have written, the earliest writer last.
bool yields_before(const Holding& a, const Holding& b) {
  if (a.has_messages != b.has_messages) return !a.has_messages;
  if (a.first_seq != b.first_seq) return a.first_seq > b.first_seq;
  return a.id.raw() < b.id.raw();
}

// "68aca9…1387": enough of an id to tell people apart in a line.
std::string short_id(const AccountId& id) {
  const std::string hex = vl::crypto::hex_encode(id.view());
  return hex.substr(0, 6) + "\xE2\x80\xA6" + hex.substr(hex.size() - 4);
}

std::string mib_text(std::size_t bytes) {
  const std::size_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// How much of a forgotten stranger's first words its line quotes, in characters.
constexpr std::size_t kMaxQuotedStart = 60;

// Removes a stranger's own messages, attachments first and the largest first, until what it
// holds is at most `keep`; one line says what went. Returns the bytes removed.
std::size_t trim_stranger(AppController& c, Holding& h, std::size_t keep, StrangersForgotten& out) {
  if (h.size.content() <= keep) return 0;
  std::vector<const ChatMessage*> own;
  for (const ChatMessage* m : conversation_messages(c, model::ConversationKey(h.id)))
    if (counted(*m)) own.push_back(m);
  std::stable_sort(own.begin(), own.end(), [](const ChatMessage* a, const ChatMessage* b) {
    if (a->att.has_value() != b->att.has_value()) return a->att.has_value();
    return message_bytes(*a) > message_bytes(*b);
  });
  std::unordered_set<std::uint64_t> gone;
  std::size_t files = 0, file_bytes = 0, texts = 0, removed = 0;
  for (const ChatMessage* m : own) {
    if (h.size.content() - removed <= keep) break;
    const std::size_t n = message_bytes(*m);
    removed += n;
    gone.insert(m->seq);
    if (m->att) {
      ++files;
      file_bytes += model::attachment_bytes(*m->att);
      h.size.files -= std::min(h.size.files, n);
    } else {
      ++texts;
      h.size.messages -= std::min(h.size.messages, n);
    }
  }
  const model::ConversationKey conv(h.id);
  in(c).chats.log.erase_if(
      [&](const ChatMessage& m) { return conv.names(m.peer) && gone.contains(m.seq); });
  out.removed_seqs.insert(out.removed_seqs.end(), gone.begin(), gone.end());
  std::string what;
  if (files > 0) what = mib_text(file_bytes) + " of files";
  if (texts > 0) {
    if (!what.empty()) what += " and ";
    what += std::to_string(texts) + (texts == 1 ? " message" : " messages");
  }
  const std::string kind = short_id(h.id) + " sent ";
  std::string text = kind + what + " before you added them; " +
                     (files + texts == 1 ? "it was" : "they were") + " removed.";
  if (auto line = log_folded_line(c, ConversationId(h.id), kind, std::move(text)))
    out.lines.push_back(std::move(*line));
  in(c).changes.conversation_and_state(conv);
  return removed;
}

// Everything of a stranger's goes but one line in its conversation, which says who it was and
// how it began; what the person set for that id (a block, a mute, a pin) stays. Envelopes
// already queued for it go too (they were receipts of what is no longer kept).
void forget_stranger(AppController& c, const Holding& h, std::size_t counted_outbox,
                     StrangersForgotten& out) {
  const AccountId& id = h.id;
  const model::ConversationKey conv(id);
  std::string began;
  for (const ChatMessage* m : conversation_messages(c, conv)) {
    if (!counted(*m)) continue;
    began = model::quote_peer_words(m->text, kMaxQuotedStart);
    break;
  }
  in(c).chats.log.erase_if([&](const ChatMessage& m) {
    if (!conv.names(m.peer)) return false;
    out.removed_seqs.push_back(m.seq);
    return true;
  });
  in(c).people.contacts.erase(id);
  in(c).people.strangers.erase(id);
  in(c).identity.client.sessions.erase(id);
  in(c).identity.client.crossed.erase(id);
  in(c).identity.client.peer_device.erase(id);
  in(c).identity.client.saved_sessions.entries.erase(id);
  in(c).people.stranger_sessions.erase(id);
  std::size_t i = 0;
  std::erase_if(in(c).delivery.outbox, [&](const OutboxItem& item) {
    const bool gone = item.peer == id;
    if (gone && i < counted_outbox) ++out.outbox_removed_before;
    ++i;
    return gone;
  });
  in(c).chats.disappearing.erase(ConversationId(id));
  in(c).chats.read_sent.erase(id);
  in(c).chats.read_sent_seq.erase(id);
  in(c).chats.read_upto.erase(ConversationId(id));
  std::erase_if(in(c).delivery.chunks, [&](const auto& entry) { return entry.first.first == id; });
  std::string text =
      short_id(id) + " wrote to you first" +
      (began.empty() ? std::string()
                     : " (" + std::string(kOpenQuote) + began + std::string(kCloseQuote) + ")") +
      " when more accounts you have not added had written than this account "
      "keeps, so what they sent was removed. Add them, or write back, to hear "
      "from them.";
  if (auto line = log_system_line(c, ConversationId(id), std::move(text)))
    out.lines.push_back(std::move(*line));
  in(c).changes.conversation_and_state(conv);
}

// The conversations that hold nothing but lines of this account's about a forgotten stranger
// are a list kept short: beyond kMaxForgottenStrangers, the oldest go.
void keep_forgotten_list_short(AppController& c, StrangersForgotten& out) {
  std::unordered_map<model::ConversationKey, std::uint64_t> newest;
  std::unordered_set<model::ConversationKey> spoken;
  for (const ChatMessage& m : in(c).chats.log) {
    const model::ConversationKey key = model::conversation_key(m);
    if (m.notice != model::kSystemNotice) {
      spoken.insert(key);
      continue;
    }
    auto id = model::parse_account_id(m.peer);
    if (!id || in(c).people.contacts.contains(*id) ||
        client::has_session(in(c).identity.client, *id))
      continue;
    newest[key] = std::max(newest[key], m.seq);
  }
  std::vector<std::pair<std::uint64_t, model::ConversationKey>> lists;
  for (const auto& [key, seq] : newest)
    if (!spoken.contains(key)) lists.emplace_back(seq, key);
  if (lists.size() <= kMaxForgottenStrangers) return;
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  lists.erase(lists.end() - static_cast<std::ptrdiff_t>(kMaxForgottenStrangers), lists.end());
  std::unordered_set<model::ConversationKey> drop;
  for (const auto& [seq, key] : lists) drop.insert(key);
  in(c).chats.log.erase_if([&](const ChatMessage& m) {
    const model::ConversationKey key = model::conversation_key(m);
    if (!drop.contains(key)) return false;
    out.removed_seqs.push_back(m.seq);
    in(c).changes.conversation(key);
    return true;
  });
  std::erase_if(out.lines,
                [&](const ChatMessage& m) { return drop.contains(model::conversation_key(m)); });
}

}  // namespace

StrangerSize stranger_size(AppController& c, const AccountId& id, std::size_t queued_bytes) {
  StrangerSize size;
  size.keys = kListEntryBytes + queued_bytes;  // its entry among the strangers
  if (auto card = in(c).people.contacts.find(id); card != in(c).people.contacts.end()) {
    size.keys += kListEntryBytes + model::contact_card_json_bound(card->second);
  }
  if (auto s = in(c).identity.client.sessions.find(id); s != in(c).identity.client.sessions.end()) {
    size.keys += in_client_pickle(
        kClientSessionEntry + model::json_byte_array_bound(session_pickle_bytes(c, id, s->second)));
  }
  if (auto s = in(c).identity.client.crossed.find(id); s != in(c).identity.client.crossed.end()) {
    size.keys += in_client_pickle(kClientSessionEntry +
                                  model::json_byte_array_bound(crossed_pickle_bytes(s->second)));
  }
  if (in(c).identity.client.peer_device.contains(id))
    size.keys += in_client_pickle(kClientDeviceEntry);
  if (in(c).chats.disappearing.contains(ConversationId(id))) size.keys += kListEntryBytes + 24;
  for (const ChatMessage* m : conversation_messages(c, model::ConversationKey(id))) {
    // The account's own lines about what a stranger did are the stranger's to pay for too;
    // they fold (log_folded_line), so a few stand for any number of doings.
    if (m->notice == model::kSystemNotice) {
      size.messages += message_bytes(*m);
      continue;
    }
    if (!counted(*m)) continue;
    if (m->att) {
      size.files += message_bytes(*m);
    } else {
      size.messages += message_bytes(*m);
    }
  }
  return size;
}

StrangersForgotten keep_strangers_within_budget(AppController& c, std::size_t counted_outbox) {
  StrangersForgotten out;
  if (in(c).people.strangers.empty()) return out;
  std::unordered_map<AccountId, std::size_t> queued;
  for (std::size_t i = 0; i < in(c).delivery.outbox.size() && i < counted_outbox; ++i) {
    const OutboxItem& item = in(c).delivery.outbox[i];
    if (in(c).people.strangers.contains(item.peer)) {
      queued[item.peer] += kListEntryBytes + 24 + model::json_byte_array_bound(item.payload.size());
    }
  }
  std::unordered_set<AccountId> members;
  for (const auto& [group, meta] : in(c).mls.groups) {
    if (meta.ended) continue;
    members.insert(meta.creator);
    members.insert(meta.members.begin(), meta.members.end());
    members.insert(meta.pending.begin(), meta.pending.end());
  }
  std::vector<Holding> all;
  all.reserve(in(c).people.strangers.size());
  std::size_t content = 0, keys = 0;
  for (const AccountId& id : in(c).people.strangers) {
    auto q = queued.find(id);
    Holding h{id, stranger_size(c, id, q == queued.end() ? 0 : q->second)};
    h.in_a_group = members.contains(id);
    for (const ChatMessage* m : conversation_messages(c, model::ConversationKey(id))) {
      if (!counted(*m)) continue;
      if (!h.has_messages || m->seq < h.first_seq) h.first_seq = m->seq;
      h.has_messages = true;
    }
    all.push_back(std::move(h));
  }
  // Each pays for itself first.
  for (Holding& h : all) trim_stranger(c, h, kStrangerShareBytes, out);
  for (const Holding& h : all) {
    content += h.size.content();
    // A held group's members are bounded by the groups themselves, never by this budget.
    if (!h.in_a_group) keys += h.size.keys;
  }
  if (content > kStrangerBudgetBytes || keys > kStrangerKeysBudgetBytes) {
    std::sort(all.begin(), all.end(), yields_before);
    for (Holding& h : all) {
      if (content <= kStrangerBudgetBytes && keys <= kStrangerKeysBudgetBytes) break;
      if (keys > kStrangerKeysBudgetBytes && !h.in_a_group) {
        content -= h.size.content();
        keys -= h.size.keys;
        forget_stranger(c, h, counted_outbox, out);
        continue;
      }
      if (content > kStrangerBudgetBytes) {
        const std::size_t over = content - kStrangerBudgetBytes;
        content -= trim_stranger(c, h, h.size.content() > over ? h.size.content() - over : 0, out);
      }
    }
  }
  if (!out.removed_seqs.empty() || !out.lines.empty()) {
    keep_forgotten_list_short(c, out);
    in(c).changes.state();
  }
  return out;
}

}  // namespace velsora::controller
