#include <algorithm>
#include <array>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/crypto/encoding.hpp>

#include "take.hpp"

namespace velsora::model {

using detail::take;

namespace json = vl::json;

namespace {

constexpr std::array<json::Field, 15> kChatMessageFields = {{
    {"direction", true},
    {"peer", true},
    {"text", true},
    {"seq", true},
    {"ts", false},
    {"delivered", false},
    {"pending", false},
    {"att", false},
    {"digest", false},
    {"from", false},
    {"read", false},
    {"failed", false},
    {"written", false},
    {"notice", false},
    {"maybe_sent", false},
}};
constexpr json::RecordShape kChatMessageShape{kChatMessageFields, 4};

constexpr std::array<json::Field, 3> kAttachmentFields = {{
    {"name", true},
    {"mime", true},
    {"data_b64", true},
}};
constexpr json::RecordShape kAttachmentShape{kAttachmentFields, 3};

// Where a body in the account's body store is named: its size and the SHA-256 of its bytes.
constexpr std::array<json::Field, 2> kBodyReferenceFields = {{
    {"size", true},
    {"sha256", true},
}};
constexpr json::RecordShape kBodyReferenceShape{kBodyReferenceFields, 2};

constexpr std::array<json::Field, 5> kGroupMetaFields = {{
    {"name", true},
    {"creator", true},
    {"members", true},
    {"pending", false},
    {"ended", false},
}};
constexpr json::RecordShape kGroupMetaShape{kGroupMetaFields, 3};

}  // namespace

std::string_view direction_text(Direction d) noexcept {
  return d == Direction::Outgoing ? "outgoing" : "incoming";
}

Notice notice_form(const ChatMessage& m) noexcept {
  if (m.from) return Notice::None;
  // The controller's own mark, on either side's line.
  if (!m.notice.empty()) {
    if (m.notice == kTimerNotice) return Notice::Timer;
    if (m.notice == kPairingNotice) return Notice::Pairing;
    if (m.notice == kSystemNotice) return Notice::System;
    if (m.notice == kGroupNotice) return Notice::Group;
    if (m.notice == kDeletedNoticeKind) return Notice::Deleted;
    return Notice::None;
  }
  // A record as earlier builds wrote every notice of a group or of a deletion: by its text.
  if (m.direction != Direction::Incoming) return Notice::None;
  if (m.text.starts_with(kGroupNoticeGlyph)) return Notice::Group;
  return !m.att && m.text == kDeletedNotice ? Notice::Deleted : Notice::None;
}

Notice notice_of(const ChatMessage& m, bool in_group) noexcept {
  const Notice form = notice_form(m);
  // A group's timer is this device's own, and its line is marked like a person's.
  if (in_group)
    return form == Notice::Group || form == Notice::Timer || form == Notice::System ? form
                                                                                    : Notice::None;
  return form == Notice::Group ? Notice::None : form;
}

std::size_t chat_message_field_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kChatMessageFields.size(); ++i) {
    if (kChatMessageFields[i].key == key) return i;
  }
  return kIgnoreField;
}

void write_attachment_json(const Attachment& a, std::string& out) {
  out.append("{\"name\":");
  write_json_text(a.name, out);
  out.append(",\"mime\":");
  write_json_text(a.mime, out);
  out.append(",\"data_b64\":");
  if (a.held_size && a.held_digest) {
    out.append("\"\",\"body\":{\"size\":");
    json::append_number(out, *a.held_size);
    out.append(",\"sha256\":\"");
    out.append(vl::crypto::hex_encode(*a.held_digest));
    out.append("\"}");
  } else {
    write_json_text(a.data_b64, out);
  }
  out.push_back('}');
}

void write_chat_message_json(const ChatMessage& m, std::string& out,
                             std::vector<SnapshotHole>* holes, HeldBodies held) {
  out.append("{\"direction\":\"");
  out.append(direction_text(m.direction));
  out.append("\",\"peer\":");
  write_json_text(m.peer, out);
  out.append(",\"text\":");
  write_json_text(m.text, out);
  out.append(",\"seq\":");
  json::append_number(out, m.seq);
  out.append(",\"ts\":");
  json::append_number(out, m.ts);
  out.append(",\"delivered\":");
  write_json_flag(m.delivered, out);
  out.append(",\"pending\":");
  write_json_flag(m.pending, out);
  out.append(",\"att\":");
  const bool by_reference = held == HeldBodies::References && m.att && m.att->held_digest;
  if (m.att && m.att->held_size && holes != nullptr && !by_reference) {
    out.append("{\"name\":");
    write_json_text(m.att->name, out);
    out.append(",\"mime\":");
    write_json_text(m.att->mime, out);
    out.append(",\"data_b64\":\"");
    holes->push_back(SnapshotHole{out.size(), m.seq});
    out.append("\"}");
  } else if (m.att) {
    write_attachment_json(*m.att, out);
  } else {
    out.append("null");
  }
  out.append(",\"digest\":");
  write_json_text(m.digest, out);
  out.append(",\"from\":");
  write_json_opt_text(m.from, out);
  out.append(",\"read\":");
  write_json_flag(m.read, out);
  if (m.failed) out.append(",\"failed\":true");
  if (m.written) {
    out.append(",\"written\":");
    json::append_number(out, *m.written);
  }
  if (!m.notice.empty()) {
    out.append(",\"notice\":");
    write_json_text(m.notice, out);
  }
  if (m.maybe_sent) out.append(",\"maybe_sent\":true");
  out.push_back('}');
}

std::size_t chat_message_json_bound(const ChatMessage& m) {
  // Keys, punctuation, three 20-digit numbers and the flags fit in 240 bytes.
  std::size_t n = 240 + json_text_bound(m.peer) + json_text_bound(m.text) +
                  json_text_bound(m.digest) + json_text_bound(m.notice);
  if (m.from) n += json_text_bound(*m.from);
  if (m.att) {
    // The reference, where there is one: its keys, a 20-digit size and 64 hex digits.
    n += 40 + 120 + json_text_bound(m.att->name) + json_text_bound(m.att->mime) +
         json_text_bound(m.att->data_b64);
  }
  return n;
}

void write_group_meta_json(const GroupMeta& g, std::string& out) {
  out.append("{\"name\":");
  write_json_text(g.name, out);
  out.append(",\"creator\":");
  write_json_id(g.creator, out);
  out.append(",\"members\":");
  write_json_id_list(g.members, out);
  out.append(",\"pending\":");
  write_json_id_list(g.pending, out);
  out.append(",\"ended\":");
  write_json_flag(g.ended, out);
  out.push_back('}');
}

std::size_t group_meta_json_bound(const GroupMeta& g) {
  return 80 + json_text_bound(g.name) +
         (1 + g.members.size() + g.pending.size()) * (json_byte_array_bound(kIdLen) + 1);
}

ReadResult<Direction> read_direction(const json::Value& v) {
  const std::string* name = v.as_string();
  if (name == nullptr) {
    // The tagged-object form: exactly one member, a direction name with a null value.
    const json::Object* members = v.as_object();
    if (members != nullptr && members->size() == 1 && members->front().value.is_null()) {
      name = &members->front().key;
    }
  }
  if (name != nullptr) {
    if (*name == "outgoing") return Direction::Outgoing;
    if (*name == "incoming") return Direction::Incoming;
  }
  return std::unexpected(JsonReadError{"expected \"outgoing\" or \"incoming\""});
}

namespace {

// The readers below read a tree that may be theirs to give away (`own`): its texts are then
// moved out rather than copied, which for a long log is most of the reading.
ReadResult<std::string> text_of(const json::Value& v, bool own) {
  return own ? take_json_text(const_cast<json::Value&>(v)) : read_json_text(v);
}

ReadResult<std::optional<std::string>> opt_text_of(const json::Value& v, bool own) {
  return own ? take_json_opt_text(const_cast<json::Value&>(v)) : read_json_opt_text(v);
}

ReadResult<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> body_reference_of(
    const json::Value& v) {
  if (v.as_object() == nullptr)
    return std::unexpected(JsonReadError{"a body reference is an object"});
  auto fields = json::read_record(v, kBodyReferenceShape);
  if (!fields) return std::unexpected(record_error("body reference", fields.error()));
  const auto& f = *fields;
  std::pair<std::uint64_t, std::array<std::uint8_t, 32>> out;
  JsonReadError e;
  if (!take(read_json_u64(*f[0]), out.first, e)) return std::unexpected(std::move(e));
  const std::string* hex = f[1]->as_string();
  const JsonReadError malformed{"a body's sha256 is 64 lower-case hex digits"};
  if (hex == nullptr || hex->size() != 64) return std::unexpected(malformed);
  auto digest = vl::crypto::hex_decode(*hex);
  if (!digest || vl::crypto::hex_encode(*digest) != *hex) return std::unexpected(malformed);
  std::copy(digest->begin(), digest->end(), out.second.begin());
  return out;
}

ReadResult<Attachment> attachment_of(const json::Value& v, bool own) {
  auto fields = json::read_record(v, kAttachmentShape);
  if (!fields) return std::unexpected(record_error("Attachment", fields.error()));
  const auto& f = *fields;
  Attachment a;
  JsonReadError e;
  if (!take(text_of(*f[0], own), a.name, e) || !take(text_of(*f[1], own), a.mime, e) ||
      !take(text_of(*f[2], own), a.data_b64, e)) {
    return std::unexpected(std::move(e));
  }
  // The reference stands beside the record's own members, in its object form alone (an earlier
  // build skips it as a member it does not know).
  const json::Value* body = v.as_object() != nullptr ? v.find("body") : nullptr;
  if (body != nullptr) {
    auto reference = body_reference_of(*body);
    if (!reference) return std::unexpected(std::move(reference.error()));
    // A body named twice, inline and by reference, is no attachment this program wrote.
    if (!a.data_b64.empty())
      return std::unexpected(JsonReadError{"an attachment with a body inline and by reference"});
    a.held_size = reference->first;
    a.held_digest = reference->second;
  }
  return a;
}

ReadResult<std::optional<Attachment>> opt_attachment_of(const json::Value& v, bool own) {
  if (v.is_null()) return std::optional<Attachment>();
  auto a = attachment_of(v, own);
  if (!a) return std::unexpected(std::move(a.error()));
  return std::optional<Attachment>(std::move(*a));
}

ReadResult<ChatMessage> chat_message_of(const json::Value& v, bool own) {
  auto fields = json::read_record(v, kChatMessageShape);
  if (!fields) return std::unexpected(record_error("ChatMessage", fields.error()));
  const auto& f = *fields;
  ChatMessage m;
  JsonReadError e;
  if (!take(read_direction(*f[0]), m.direction, e) || !take(text_of(*f[1], own), m.peer, e) ||
      !take(text_of(*f[2], own), m.text, e) || !take(read_json_u64(*f[3]), m.seq, e)) {
    return std::unexpected(std::move(e));
  }
  if ((f[4] && !take(read_json_i64(*f[4]), m.ts, e)) ||
      (f[5] && !take(read_json_flag(*f[5]), m.delivered, e)) ||
      (f[6] && !take(read_json_flag(*f[6]), m.pending, e)) ||
      (f[7] && !take(opt_attachment_of(*f[7], own), m.att, e)) ||
      (f[8] && !take(text_of(*f[8], own), m.digest, e)) ||
      (f[9] && !take(opt_text_of(*f[9], own), m.from, e)) ||
      (f[10] && !take(read_json_flag(*f[10]), m.read, e)) ||
      (f[11] && !take(read_json_flag(*f[11]), m.failed, e)) ||
      (f[12] && !take(read_json_i64(*f[12]), m.written.emplace(), e)) ||
      (f[13] && !take(text_of(*f[13], own), m.notice, e)) ||
      (f[14] && !take(read_json_flag(*f[14]), m.maybe_sent, e))) {
    return std::unexpected(std::move(e));
  }
  return m;
}

ReadResult<std::vector<ChatMessage>> chat_message_list_of(const json::Value& v, bool own) {
  auto list = read_json_list(v);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<ChatMessage> out;
  out.reserve((*list)->size());
  for (const auto& item : **list) {
    auto m = chat_message_of(item, own);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

// Moves the messages into storage of `room` places. A text short enough to sit inside its
// string is copied by the move, so in secret mode what such a move leaves behind is wiped;
// a longer one moves its storage along and leaves nothing.
void move_to_room(std::vector<ChatMessage>& list, std::size_t room, bool secret) {
  std::vector<ChatMessage> moved;
  moved.reserve(room);
  constexpr std::size_t kInside = std::string().capacity();
  const auto wipe_if_copied = [&](std::string& from, const std::string& to) {
    if (to.capacity() <= kInside) json::wipe(from);
  };
  for (ChatMessage& m : list) {
    ChatMessage& to = moved.emplace_back(std::move(m));
    if (!secret) continue;
    wipe_if_copied(m.peer, to.peer);
    wipe_if_copied(m.text, to.text);
    wipe_if_copied(m.digest, to.digest);
    wipe_if_copied(m.notice, to.notice);
    if (m.from) wipe_if_copied(*m.from, *to.from);
    if (m.att) {
      wipe_if_copied(m.att->name, to.att->name);
      wipe_if_copied(m.att->mime, to.att->mime);
      wipe_if_copied(m.att->data_b64, to.att->data_b64);
    }
  }
  list.swap(moved);
}

// The keys as written, for the messages that hold them in declaration order without escapes.
constexpr std::array<std::string_view, kChatMessageFields.size()> kQuotedKeys = {{
    R"("direction")",
    R"("peer")",
    R"("text")",
    R"("seq")",
    R"("ts")",
    R"("delivered")",
    R"("pending")",
    R"("att")",
    R"("digest")",
    R"("from")",
    R"("read")",
    R"("failed")",
    R"("written")",
    R"("notice")",
    R"("maybe_sent")",
}};
static_assert([] {
  for (std::size_t i = 0; i < kQuotedKeys.size(); ++i) {
    const std::string_view q = kQuotedKeys[i];
    if (q.size() < 2 || q.front() != '"' || q.back() != '"' ||
        q.substr(1, q.size() - 2) != kChatMessageFields[i].key) {
      return false;
    }
  }
  return true;
}());

// The shortest message the writer writes, for a first guess at a list's length from its text.
constexpr std::size_t kShortestWrittenMessage =
    std::string_view(
        R"({"direction":"outgoing","peer":"","text":"","seq":0,"ts":0,"delivered":false,)"
        R"("pending":false,"att":null,"digest":"","from":null,"read":false},)")
        .size();

// What reading one message at a cursor keeps from one message to the next, so that a long
// list reads without a tree per message.
struct MessageReading {
  // A value read as a tree: one of a form the message's own reading leaves to the record
  // readers (a tagged direction, an attachment), or of an undeclared key.
  json::Value slot;
  std::string key;
  bool secret = false;

  void done_with_slot() noexcept {
    if (secret) json::wipe(slot);
  }
};

// Each field in the form the writer writes it, read straight into the message; false where the
// value stands in any other form (or is refused).
bool flag_at(json::Cursor& c, bool& out) noexcept {
  if (c.eat_text("true")) {
    out = true;
  } else if (c.eat_text("false")) {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool text_at(json::Cursor& c, std::string& out) { return c.string(out); }

// `read` is json::plain_u64 or json::plain_i64.
template <class T>
bool integer_at(json::Cursor& c, T& out,
                std::optional<T> (*read)(std::string_view) noexcept) noexcept {
  std::string_view number;
  if (!c.number(number)) return false;
  const auto v = read(number);
  if (v) out = *v;
  return v.has_value();
}

// A field the record readers take from a tree: read as one, then given to `read`.
template <class T, class F>
bool tree_at(json::Cursor& c, std::size_t depth, MessageReading& r, T& out, F read) {
  bool ok = c.value(r.slot, depth);
  if (ok) {
    auto v = read(r.slot);
    ok = v.has_value();
    if (ok) out = std::move(*v);
  }
  r.done_with_slot();
  return ok;
}

// Reads one member's value into its field; `depth` is the level of the message's object.
bool field_at(json::Cursor& c, std::size_t depth, std::size_t field, MessageReading& r,
              ChatMessage& m) {
  switch (field) {
    case 0:
      if (c.eat_text(R"("outgoing")")) {
        m.direction = Direction::Outgoing;
        return true;
      }
      if (c.eat_text(R"("incoming")")) {
        m.direction = Direction::Incoming;
        return true;
      }
      return tree_at(c, depth, r, m.direction,
                     [](const json::Value& v) { return read_direction(v); });
    case 1:
      return text_at(c, m.peer);
    case 2:
      return text_at(c, m.text);
    case 3:
      return integer_at(c, m.seq, json::plain_u64);
    case 4:
      return integer_at(c, m.ts, json::plain_i64);
    case 5:
      return flag_at(c, m.delivered);
    case 6:
      return flag_at(c, m.pending);
    case 7:
      if (c.eat_text("null")) return true;
      return tree_at(c, depth, r, m.att, [](json::Value& v) { return opt_attachment_of(v, true); });
    case 8:
      return text_at(c, m.digest);
    case 9:
      if (c.eat_text("null")) return true;
      return text_at(c, m.from.emplace());
    case 10:
      return flag_at(c, m.read);
    case 11:
      return flag_at(c, m.failed);
    case 12:
      return integer_at(c, m.written.emplace(), json::plain_i64);
    case 13:
      return text_at(c, m.notice);
    case 14:
      return flag_at(c, m.maybe_sent);
    default: {
      // An undeclared key: its value is read, and dropped.
      const bool ok = c.value(r.slot, depth);
      r.done_with_slot();
      return ok;
    }
  }
}

// Reads the message at the cursor by the rules of its object form, or of whatever else stands
// there through its tree; false where the text holds anything else. `out` starts as a fresh
// message.
bool message_at(json::Cursor& cursor, std::size_t depth, MessageReading& r, ChatMessage& out) {
  if (!cursor.eat('{')) {
    return tree_at(cursor, depth, r, out, [](json::Value& v) { return chat_message_of(v, true); });
  }
  std::array<bool, kChatMessageFields.size()> seen{};
  cursor.skip_space();
  if (!cursor.eat('}')) {
    for (std::size_t expected = 0;; ++expected) {
      // Written messages hold their keys in declaration order, as plain text.
      std::size_t i = expected;
      if (expected >= kQuotedKeys.size() || !cursor.eat_text(kQuotedKeys[expected])) {
        r.key.clear();
        if (!cursor.string(r.key)) return false;
        i = chat_message_field_index(r.key);
      }
      if (i != kIgnoreField) {
        // A declared key twice: the record is refused.
        if (seen[i]) return false;
        seen[i] = true;
      }
      cursor.skip_space();
      if (!cursor.eat(':')) return false;
      cursor.skip_space();
      if (!field_at(cursor, depth + 1, i, r, out)) return false;
      cursor.skip_space();
      if (cursor.eat('}')) break;
      if (!cursor.eat(',')) return false;
      cursor.skip_space();
    }
  }
  for (std::size_t i = 0; i < kChatMessageFields.size(); ++i) {
    if (kChatMessageFields[i].required && !seen[i]) return false;
  }
  return true;
}

}  // namespace

bool take_chat_message_list_at(json::Cursor& cursor, std::size_t depth,
                               std::vector<ChatMessage>& out) {
  // The messages' own objects are walked here, one level below the list.
  if (depth + 2 > cursor.options().max_depth || !cursor.eat('[')) return false;
  MessageReading r;
  r.secret = cursor.options().secret;
  cursor.skip_space();
  if (cursor.eat(']')) return true;
  // Room for as many messages as the rest of the text could hold at the writer's shortest, so
  // that the list is moved once at most, to fit, rather than at every doubling.
  if (out.empty()) out.reserve((cursor.text().size() - cursor.pos()) / kShortestWrittenMessage + 1);
  for (;;) {
    if (out.size() == out.capacity())
      move_to_room(out, std::max<std::size_t>(64, 2 * out.size()), r.secret);
    if (!message_at(cursor, depth + 1, r, out.emplace_back())) return false;
    cursor.skip_space();
    if (cursor.eat(']')) break;
    if (!cursor.eat(',')) return false;
    cursor.skip_space();
  }
  // Most of a long list's room beyond its messages would stay with it as long as it lives.
  if (out.capacity() - out.size() > out.size() / 8) move_to_room(out, out.size(), r.secret);
  return true;
}

ReadResult<Attachment> read_attachment_json(const json::Value& v) {
  return attachment_of(v, false);
}

ReadResult<std::optional<Attachment>> read_opt_attachment_json(const json::Value& v) {
  return opt_attachment_of(v, false);
}

ReadResult<ChatMessage> read_chat_message_json(const json::Value& v) {
  return chat_message_of(v, false);
}

ReadResult<std::vector<ChatMessage>> read_chat_message_list_json(const json::Value& v) {
  return chat_message_list_of(v, false);
}

ReadResult<std::vector<ChatMessage>> take_chat_message_list_json(json::Value& v) {
  return chat_message_list_of(v, true);
}

ReadResult<GroupMeta> read_group_meta_json(const json::Value& v) {
  auto fields = json::read_record(v, kGroupMetaShape);
  if (!fields) return std::unexpected(record_error("GroupMeta", fields.error()));
  const auto& f = *fields;
  GroupMeta g;
  JsonReadError e;
  if (!take(read_json_text(*f[0]), g.name, e) ||
      !take(read_json_id<AccountIdTag>(*f[1]), g.creator, e) ||
      !take(read_id_list_json<AccountIdTag>(*f[2]), g.members, e) ||
      (f[3] && !take(read_id_list_json<AccountIdTag>(*f[3]), g.pending, e)) ||
      (f[4] && !take(read_json_flag(*f[4]), g.ended, e))) {
    return std::unexpected(std::move(e));
  }
  return g;
}

}  // namespace velsora::model
