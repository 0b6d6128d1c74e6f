// Attachments: the "send_attachment" command and the receiving side of "att" and "attc".

#include "controller_attachments.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <velsora/model/command_results.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_core.hpp"
#include "controller_outbound.hpp"
#include "controller_strangers.hpp"

namespace velsora::controller {

using vl::json::Value;

namespace {

constexpr std::string_view kPaperclip = "\xF0\x9F\x93\x8E ";

std::string attachment_text(const std::string& name) {
  std::string text(kPaperclip);
  text += name;
  return text;
}

std::string string_member(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (v == nullptr || v->as_string() == nullptr) return {};
  return *v->as_string();
}

// The sender chose the type: one it left empty stays empty; only a missing one is filled in.
std::string received_attachment_mime(const Value& body) {
  const Value* v = body.find("mime");
  if (v == nullptr || v->as_string() == nullptr) return std::string(kDefaultAttachmentMime);
  return strip_attachment_mime(*v->as_string());
}

// A plain non-negative JSON integer that fits 32 bits.
std::optional<std::uint32_t> small_count(const Value* v) {
  if (v == nullptr || !v->is_plain_integer()) return std::nullopt;
  auto n = v->as_u64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::size_t utf8_sequence_length(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

bool is_ascii_space(char ch) noexcept {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

std::int64_t age_of(std::int64_t now, std::int64_t started) noexcept {
  std::int64_t age;
  if (__builtin_sub_overflow(now, started, &age)) {
    age = now < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

// How much of a file's name a line of the account's own quotes.
constexpr std::size_t kMaxQuotedFileName = 48;

std::size_t transfers_from(const ChunkReassembly& chunks, const AccountId& sender) {
  return static_cast<std::size_t>(
      std::count_if(chunks.begin(), chunks.end(),
                    [&](const auto& entry) { return entry.first.first == sender; }));
}

// A file that will never be put together (pieces lost, refused, or out of time) is told in its
// sender's conversation: the sender never gets a receipt for it, and the person hears of it.
// However many there are, they are one line, which names the last of them.
void tell_unfinished(AppController& c, const AccountId& sender, std::string_view name) {
  constexpr std::string_view kKind = "A file from this person";
  std::string text(kKind);
  const std::string quoted = model::quote_peer_words(name, kMaxQuotedFileName);
  if (!quoted.empty())
    text += " (" + std::string(kOpenQuote) + quoted + std::string(kCloseQuote) + ")";
  text += " did not arrive whole, so it is not shown. Ask them to send it again.";
  (void)log_folded_line(c, ConversationId(sender), kKind, std::move(text));
}

// Makes room for a new transfer from sender, or says there is none: a sender holds at most
// kMaxTransfersPerSender, strangers together kMaxStrangerTransfers, and a contact facing a
// full table takes the slot of the stranger whose transfer started first.
bool make_room_for(AppController& c, const AccountId& sender) {
  if (transfers_from(in(c).delivery.chunks, sender) >= kMaxTransfersPerSender) return false;
  const auto is_stranger = [&](const AccountId& id) { return !is_chosen_contact(c, id); };
  if (is_stranger(sender)) {
    const auto strangers =
        std::count_if(in(c).delivery.chunks.begin(), in(c).delivery.chunks.end(),
                      [&](const auto& entry) { return is_stranger(entry.first.first); });
    return static_cast<std::size_t>(strangers) < kMaxStrangerTransfers &&
           in(c).delivery.chunks.size() < kMaxTransfersInProgress;
  }
  if (in(c).delivery.chunks.size() < kMaxTransfersInProgress) return true;
  auto oldest = in(c).delivery.chunks.end();
  for (auto it = in(c).delivery.chunks.begin(); it != in(c).delivery.chunks.end(); ++it) {
    if (is_stranger(it->first.first) && (oldest == in(c).delivery.chunks.end() ||
                                         it->second.started_at < oldest->second.started_at)) {
      oldest = it;
    }
  }
  if (oldest == in(c).delivery.chunks.end()) return false;
  tell_unfinished(c, oldest->first.first, oldest->second.name);
  in(c).delivery.chunks.erase(oldest);
  return true;
}

Value attachment_body(std::string_view op, const std::string& name, const std::string& mime,
                      std::string data) {
  Value body = Value::object();
  body.set("data", Value::string(std::move(data)));
  body.set("mime", Value::string(mime));
  body.set("name", Value::string(name));
  body.set("op", Value::string(std::string(op)));
  return body;
}

}  // namespace

std::string strip_attachment_mime(std::string_view mime) {
  const std::string valid = vl::json::lossy_utf8(mime);
  std::string_view text(valid);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t len = std::min(utf8_sequence_length(lead), text.size() - i);
    const bool c0 = lead < 0x20 || lead == 0x7F;
    const bool c1 = lead == 0xC2 && len == 2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
    if (!c0 && !c1) {
      if (out.size() + len > kMaxAttachmentMimeBytes) break;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string clean_attachment_mime(std::string_view mime) {
  std::string out = strip_attachment_mime(mime);
  if (out.empty()) return std::string(kDefaultAttachmentMime);
  return out;
}

CommandResponse send_attachment_command(AppController& c, const model::command::SendAttachment& x) {
  auto id = model::parse_account_id(x.peer);
  if (!id) return model::error_to_response(id.error());
  auto data = vl::crypto::base64_decode(x.data_b64);
  if (!data) return model::error_to_response(AppError(model::AppErrorKind::BadAttachmentData));
  if (data->empty() || data->size() > kMaxAttachmentBytes) {
    return model::error_to_response(AppError(model::AppErrorKind::AttachmentSize));
  }
  const std::string name = model::sanitize_attachment_name(x.name);
  const std::string mime = clean_attachment_mime(x.mime);

  // Every piece's plaintext first: nothing is logged or encrypted for an attachment that
  // cannot be cut up.
  std::vector<vl::Bytes> pieces;
  if (data->size() <= kMaxSingleAttachmentBytes) {
    pieces.push_back(build_control_message(attachment_body("att", name, mime, x.data_b64)));
  } else {
    vl::Bytes raw_id(8);
    try {
      c.random().fill(raw_id);
    } catch (const std::exception&) {
      // No error of its own names a random source that failed; the command keeps the reply
      // of its input check, and nothing was sent.
      return model::error_to_response(AppError(model::AppErrorKind::BadAttachmentData));
    }
    const std::string transfer_id = vl::crypto::hex_encode(raw_id);
    const std::size_t total = (data->size() + kAttachmentChunkBytes - 1) / kAttachmentChunkBytes;
    for (std::size_t idx = 0; idx < total; ++idx) {
      const std::size_t begin = idx * kAttachmentChunkBytes;
      const std::size_t size = std::min(kAttachmentChunkBytes, data->size() - begin);
      Value body = attachment_body(
          "attc", name, mime, vl::crypto::base64_encode(vl::ByteView(*data).subspan(begin, size)));
      body.set("id", Value::string(transfer_id));
      body.set("idx", Value::number(idx));
      body.set("total", Value::number(total));
      pieces.push_back(build_control_message(body));
    }
  }
  // The receiver's receipt carries the digest of the last piece, whatever order they come in.
  const std::string digest = model::sha256_hex(pieces.back());

  bool created = false;
  std::vector<Outgoing> envelopes;
  for (const vl::Bytes& piece : pieces) {
    bool started = false;
    auto env = encrypt_outgoing(c, *id, piece, &started);
    if (!env) {
      if (created) drop_unsent_session(c, *id);
      return model::error_to_response(env.error());
    }
    created = created || started;
    envelopes.push_back(Outgoing{*id, std::move(*env)});
  }
  // Logged (as pending) before its first piece is written or sent, like a text; a file that
  // cannot be encrypted is never logged.
  model::Attachment att{name, mime, x.data_b64};
  const ChatMessage logged = log_message(c, model::Direction::Outgoing, ConversationId(*id),
                                         attachment_text(name), std::move(att), std::nullopt);
  set_message_digest(c, logged.seq, digest, false);
  auto handed = hand_over(c, std::move(envelopes), logged.seq, true);
  std::optional<AppError> failed;
  if (!handed)
    failed = handed.error();
  else if (handed->refused)
    failed = *handed->refused;
  if (failed) {
    // The pieces still queued go with the message; one the relay already took reaches nobody
    // whole, and the receiver drops it when its transfer ages out.
    unlog_unsent(c, logged.seq, *id);
    if (created && !(handed && handed->any_taken)) drop_unsent_session(c, *id);
    return model::error_to_response(*failed);
  }
  // Other commands may have run while the relay answered: the outbox says what is still so.
  settle_pending(c, logged.seq);
  Value out = Value::object();
  out.set("pending", Value::boolean(std::any_of(
                         in(c).delivery.outbox.begin(), in(c).delivery.outbox.end(),
                         [&](const OutboxItem& item) { return item.seq == logged.seq; })));
  out.set("seq", Value::number(logged.seq));
  return model::success_response(std::move(out));
}

std::optional<ReceivedAttachment> handle_attachment(AppController& c, const AccountId& sender,
                                                    const Value& body, vl::ByteView plaintext) {
  const std::string name = model::sanitize_attachment_name(string_member(body, "name"));
  const std::string mime = received_attachment_mime(body);
  std::string data = string_member(body, "data");
  auto decoded = vl::crypto::base64_decode(data);
  if (!decoded || decoded->empty() || decoded->size() > kMaxSingleAttachmentBytes)
    return std::nullopt;
  model::Attachment att{name, mime, std::move(data)};
  ChatMessage logged = log_message(c, model::Direction::Incoming, ConversationId(sender),
                                   attachment_text(name), std::move(att), std::nullopt);
  return ReceivedAttachment{std::move(logged), model::sha256_hex(plaintext)};
}

void expire_transfers(AppController& c, std::int64_t now) {
  std::erase_if(in(c).delivery.chunks, [&](const auto& entry) {
    if (age_of(now, entry.second.started_at) < kAttachmentTransferMaxAgeSecs) return false;
    tell_unfinished(c, entry.first.first, entry.second.name);
    return true;
  });
}

std::optional<ReceivedAttachment> handle_attachment_chunk(AppController& c, const AccountId& sender,
                                                          const Value& body,
                                                          vl::ByteView plaintext) {
  expire_transfers(c, c.now());

  const Value* id_v = body.find("id");
  const Value* data_v = body.find("data");
  const auto idx = small_count(body.find("idx"));
  const auto total = small_count(body.find("total"));
  if (id_v == nullptr || id_v->as_string() == nullptr ||
      id_v->as_string()->size() > kMaxTransferIdBytes || !idx || !total || *idx >= *total ||
      *total < 1 || *total > kMaxAttachmentChunks || data_v == nullptr ||
      data_v->as_string() == nullptr) {
    return std::nullopt;
  }
  const std::pair<AccountId, std::string> key(sender, *id_v->as_string());

  auto piece = vl::crypto::base64_decode(*data_v->as_string());
  if (!piece || piece->empty() || piece->size() > kAttachmentChunkBytes) {
    if (auto held = in(c).delivery.chunks.find(key); held != in(c).delivery.chunks.end()) {
      tell_unfinished(c, sender, held->second.name);
      in(c).delivery.chunks.erase(held);
    }
    return std::nullopt;
  }

  auto it = in(c).delivery.chunks.find(key);
  if (it == in(c).delivery.chunks.end()) {
    if (!make_room_for(c, sender)) {
      tell_unfinished(c, sender, model::sanitize_attachment_name(string_member(body, "name")));
      return std::nullopt;
    }
    InboundTransfer fresh;
    fresh.name = model::sanitize_attachment_name(string_member(body, "name"));
    fresh.mime = received_attachment_mime(body);
    fresh.started_at = c.now();
    fresh.total = *total;
    it = in(c).delivery.chunks.emplace(key, std::move(fresh)).first;
  }
  InboundTransfer& transfer = it->second;
  if (transfer.total != *total || transfer.parts.contains(*idx) ||
      transfer.received_bytes + piece->size() > kMaxAttachmentBytes) {
    tell_unfinished(c, sender, transfer.name);
    in(c).delivery.chunks.erase(it);
    return std::nullopt;
  }
  transfer.received_bytes += piece->size();
  transfer.parts.emplace(*idx, std::move(*piece));
  // The pieces so far are written with the state, so a restart between two pieces loses none.
  transfer.revision = ++in(c).delivery.transfer_revisions;
  if (*idx + 1 == *total) transfer.last_piece_digest = model::sha256_hex(plaintext);
  if (transfer.parts.size() < transfer.total) return std::nullopt;

  InboundTransfer done = std::move(transfer);
  in(c).delivery.chunks.erase(it);
  vl::Bytes whole;
  whole.reserve(static_cast<std::size_t>(done.received_bytes));
  for (const auto& [index, part] : done.parts) vl::append(whole, part);
  model::Attachment att{done.name, done.mime, vl::crypto::base64_encode(whole)};
  ChatMessage logged = log_message(c, model::Direction::Incoming, ConversationId(sender),
                                   attachment_text(done.name), std::move(att), std::nullopt);
  return ReceivedAttachment{std::move(logged), std::move(done.last_piece_digest)};
}

}  // namespace velsora::controller
