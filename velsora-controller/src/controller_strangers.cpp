// Strangers: accounts this account knows only because they wrote first, or because a group
// needed their card. Anyone who knows the account id (it is the relay route, and in every
// invite link) can write first as often as they like, from as many throwaway accounts as they
// like; so what strangers together make this account keep has a budget (and, within it, what
// every write of the state rewrites has a smaller one), and beyond it the oldest stranger's
// state goes, with a notice. Nothing of a chosen contact's is counted or touched.

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <velsora/client/cards.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/session/peer_session.hpp>

#include "controller_internal.hpp"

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

// A logged message as the snapshot writes it: keys, punctuation, numbers and flags fit in 200
// bytes. An attachment's data is kept as base64, which needs no escaping.
std::size_t written_message_bytes(const ChatMessage& m) {
  std::size_t n =
      200 + written_text_bytes(m.peer) + written_text_bytes(m.text) + written_text_bytes(m.digest);
  if (m.from) n += written_text_bytes(*m.from);
  if (m.att) {
    // A body held apart is written as the base64 of its size.
    const std::size_t body =
        m.att->held_size ? (*m.att->held_size + 2) / 3 * 4 : m.att->data_b64.size();
    n += 40 + written_text_bytes(m.att->name) + written_text_bytes(m.att->mime) + body + 2;
  }
  return n;
}

inline constexpr std::string_view kForgottenNotice =
    "\xE2\x9A\xA0\xEF\xB8\x8F More accounts you have not added wrote to you than this account "
    "keeps, so what the oldest of them sent was removed (this one\xE2\x80\x99s too). Add "
    "someone, or write back, to keep what they send.";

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

struct Footprint {
  AccountId id;
  std::size_t bytes = 0;  // all of it
  std::size_t keys = 0;   // of which card, session, device key and queued envelopes
  bool in_a_group = false;
  std::uint64_t first_seq = 0;  // of its oldest message here; 0 when it has none
};

// What one stranger makes the account's files hold.
Footprint footprint_of(AppController& c, const AccountId& id,
                       const std::unordered_map<AccountId, std::size_t>& queued) {
  Footprint f{id};
  f.keys = kListEntryBytes;  // its entry among the strangers
  if (auto card = in(c).people.contacts.find(id); card != in(c).people.contacts.end()) {
    f.keys += kListEntryBytes + model::contact_card_json_bound(card->second);
  }
  if (auto s = in(c).identity.client.sessions.find(id); s != in(c).identity.client.sessions.end()) {
    f.keys += in_client_pickle(
        kClientSessionEntry + model::json_byte_array_bound(session_pickle_bytes(c, id, s->second)));
  }
  if (in(c).identity.client.peer_device.contains(id))
    f.keys += in_client_pickle(kClientDeviceEntry);
  if (in(c).chats.disappearing.contains(ConversationId(id))) f.keys += kListEntryBytes + 24;
  if (auto q = queued.find(id); q != queued.end()) f.keys += q->second;
  f.bytes = f.keys;
  bool first = true;
  for (const ChatMessage* m : conversation_messages(c, model::ConversationKey(id))) {
    f.bytes += written_message_bytes(*m) + 1;
    if (first || m->seq < f.first_seq) f.first_seq = m->seq;
    first = false;
  }
  return f;
}

// Everything of a stranger's goes; what the person set for that id (a block, a mute, a pin)
// stays. Envelopes already queued for a fellow member of a group are kept: they carry group
// messages, and they open on the member's side whatever this side forgets.
void forget_stranger(AppController& c, const Footprint& f, std::size_t counted_outbox,
                     std::size_t& removed_counted) {
  const AccountId& id = f.id;
  const model::ConversationKey conv(id);
  in(c).chats.log.erase_if([&](const ChatMessage& m) { return conv.names(m.peer); });
  in(c).people.contacts.erase(id);
  in(c).people.strangers.erase(id);
  in(c).identity.client.sessions.erase(id);
  in(c).identity.client.peer_device.erase(id);
  in(c).identity.client.saved_sessions.entries.erase(id);
  in(c).people.stranger_sessions.erase(id);
  if (!f.in_a_group) {
    std::size_t i = 0;
    std::erase_if(in(c).delivery.outbox, [&](const OutboxItem& item) {
      const bool gone = item.peer == id;
      if (gone && i < counted_outbox) ++removed_counted;
      ++i;
      return gone;
    });
  }
  in(c).chats.disappearing.erase(ConversationId(id));
  in(c).chats.read_sent.erase(id);
  in(c).chats.read_sent_seq.erase(id);
  in(c).chats.read_upto.erase(ConversationId(id));
  std::erase_if(in(c).delivery.chunks, [&](const auto& entry) { return entry.first.first == id; });
  in(c).changes.conversation(conv);
}

// One notice says what happened, in the conversation of the last stranger forgotten; the one
// before it goes, so that a flood of strangers leaves one line, not one per stranger. A notice
// is only ever taken from a conversation this account no longer holds anything of.
ChatMessage notice_forgotten(AppController& c, const AccountId& last,
                             std::vector<std::uint64_t>& replaced) {
  in(c).chats.log.erase_if([&](const ChatMessage& m) {
    if (m.direction != model::Direction::Incoming || m.text != kForgottenNotice || m.from)
      return false;
    auto id = model::parse_account_id(m.peer);
    if (!id || in(c).people.contacts.contains(*id) ||
        client::has_session(in(c).identity.client, *id))
      return false;
    in(c).changes.conversation(m.peer);
    replaced.push_back(m.seq);
    return true;
  });
  return log_message(c, model::Direction::Incoming, ConversationId(last),
                     std::string(kForgottenNotice), std::nullopt, std::nullopt);
}

}  // namespace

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
    members.insert(meta.members.begin(), meta.members.end());
    members.insert(meta.pending.begin(), meta.pending.end());
  }
  std::vector<Footprint> all;
  all.reserve(in(c).people.strangers.size());
  std::size_t total = 0, keys = 0;
  for (const AccountId& id : in(c).people.strangers) {
    all.push_back(footprint_of(c, id, queued));
    all.back().in_a_group = members.contains(id);
    total += all.back().bytes;
    keys += all.back().keys;
  }
  const auto within = [&] {
    return total <= kStrangerBudgetBytes && keys <= kStrangerKeysBudgetBytes;
  };
  if (within()) return out;
  // The oldest first; fellow members of a group last, since their sessions carry that group.
  std::sort(all.begin(), all.end(), [](const Footprint& a, const Footprint& b) {
    if (a.in_a_group != b.in_a_group) return !a.in_a_group;
    if (a.first_seq != b.first_seq) return a.first_seq < b.first_seq;
    return a.id.raw() < b.id.raw();
  });
  const Footprint* last = nullptr;
  for (const Footprint& f : all) {
    if (within()) break;
    forget_stranger(c, f, counted_outbox, out.outbox_removed_before);
    out.conversations.emplace_back(f.id);
    total -= f.bytes;
    keys -= f.keys;
    last = &f;
  }
  out.notice = notice_forgotten(c, last->id, out.replaced_notices);
  in(c).changes.state();
  return out;
}

}  // namespace velsora::controller
