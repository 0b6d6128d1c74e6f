#pragma once
// The conversation records: ChatMessage (one entry of the message log), Direction,
// Attachment and GroupMeta, with their stored JSON forms. Their command-result forms are in
// command_results.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/model/conversation_key.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

// Returns "outgoing" or "incoming".
std::string_view direction_text(Direction d) noexcept;

struct Attachment {
  std::string name;
  std::string mime;
  std::string data_b64;
  // Set where the body is not held in data_b64 (which is then empty) but by the account's
  // bodies, under the seq of its message: the body's size in bytes.
  std::optional<std::uint64_t> held_size = std::nullopt;
  // Set, with held_size, where the body lies in the account's body store: the SHA-256 of its
  // bytes, which names the body's file and binds it to this message. Written in a snapshot as
  // the attachment's "body" member ({"size":N,"sha256":"64 hex digits"}, beside an empty
  // "data_b64"), in place of the body itself.
  std::optional<std::array<std::uint8_t, 32>> held_digest = std::nullopt;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The attachment's body size in bytes, wherever the body is held.
[[nodiscard]] inline std::uint64_t attachment_bytes(const Attachment& a) noexcept {
  if (a.held_size) return *a.held_size;
  std::size_t n = a.data_b64.size();
  std::size_t pad = 0;
  while (pad < 2 && n > pad && a.data_b64[n - 1 - pad] == '=') ++pad;
  return n / 4 * 3 - pad;
}

struct ChatMessage {
  Direction direction = Direction::Incoming;
  // The conversation's id as 64 lower-case hex digits (held as given; not checked here). The
  // core compares it through conversation_key() or ConversationKey::names.
  std::string peer;
  std::string text;
  std::uint64_t seq = 0;
  // Unix seconds when logged; 0 when unknown.
  std::int64_t ts = 0;
  bool delivered = false;
  bool pending = false;
  std::optional<Attachment> att;
  // SHA-256 hex of the sent plaintext; empty when none was recorded.
  std::string digest;
  // The sending member's account id as hex, for group messages sent to this account.
  std::optional<std::string> from;
  bool read = false;
  // An outgoing message the relay refused for good: it will not be delivered. Written only
  // when set, so records without it read and write as before.
  bool failed = false;
  // An incoming message: when its sender wrote it (Unix seconds, the sender's clock, never after
  // ts), where the envelope carried that. Written only when set, like `failed`.
  std::optional<std::int64_t> written;
  // A notice the controller logged itself: its kind (kTimerNotice, kPairingNotice, or
  // kSystemNotice for a line of the account's own about a person's conversation, such as what was
  // removed or could not be opened), empty for everything else. Nothing a peer sends can set it, so
  // such a notice cannot be forged by its words. Written only when set, like `failed`.
  std::string notice;
  // An outgoing message given up after an answer that left open whether the relay had it: it
  // may have reached the other side, or not. Written only when set, like `failed`.
  bool maybe_sent = false;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The texts of a group's notices (opened by the glyph) and of the deletion notice. Earlier
// builds stored these notices as their text alone, and a record without a `notice` mark is
// still read by them; everything logged now carries its mark (below).
inline constexpr std::string_view kGroupNoticeGlyph = "\xF0\x9F\x91\xA5 ";  // U+1F465, a space
inline constexpr std::string_view kDeletedNotice =
    "\xF0\x9F\x97\x91\xEF\xB8\x8F The other person deleted this conversation.";

// The kinds a ChatMessage's `notice` names.
inline constexpr std::string_view kTimerNotice = "timer";
inline constexpr std::string_view kPairingNotice = "pairing";
inline constexpr std::string_view kSystemNotice = "system";
inline constexpr std::string_view kGroupNotice = "group";
inline constexpr std::string_view kDeletedNoticeKind = "deleted";
// Not a notice: a peer's words that read like one of the texts above, marked so that they are
// never taken for it (an earlier build reads any mark it does not know as a message, too).
inline constexpr std::string_view kPeerWords = "words";

enum class Notice : std::uint8_t {
  None,     // a message someone wrote
  Group,    // a notice of its group (created, joined, left, ...)
  Deleted,  // the other person deleted the conversation for everyone
  System,   // a line of the account's own about a person's conversation (kSystemNotice)
  Timer,    // either side changed the conversation's disappearing timer
  Pairing,  // an account added this one with the pairing code it showed
};

// Returns what a logged message is, given whether its conversation is a group's: a notice is
// marked so by the controller (a group's in a group, a timer notice anywhere, the deletion and
// pairing notices in a person's conversation); a record without a mark, as earlier builds wrote
// them, is a group's notice when opened by the glyph in a group and from no member, and the
// deletion notice when it is exactly that text without an attachment in a person's
// conversation. Anything else, whatever its words, is a message.
[[nodiscard]] Notice notice_of(const ChatMessage& message, bool in_group) noexcept;
// Returns the notice a message's record alone could make it in the right conversation; None
// when it is a message wherever it is.
[[nodiscard]] Notice notice_form(const ChatMessage& message) noexcept;

// The conversation a message belongs to, as the core keys it.
[[nodiscard]] inline ConversationKey conversation_key(const ChatMessage& m) {
  return ConversationKey::of_text(m.peer);
}

struct GroupMeta {
  std::string name;
  AccountId creator;
  std::vector<AccountId> members;
  std::vector<AccountId> pending;
  bool ended = false;
  friend bool operator==(const GroupMeta&, const GroupMeta&) = default;
};

// A field index of a record key, or ignore for a key the record does not declare.
inline constexpr std::size_t kIgnoreField = static_cast<std::size_t>(-1);
// Returns the index of a ChatMessage key ("direction" 0 .. "read" 10), byte for byte, or
// kIgnoreField.
std::size_t chat_message_field_index(std::string_view key) noexcept;

struct SnapshotHole;

// How a text names the bodies held apart: every one by a hole that the writer of the sealed
// file fills with its base64 (a text that stands alone, as every earlier build wrote), or, for
// each body in the account's body store, by its reference, and by a hole only where it lies
// anywhere else.
enum class HeldBodies : std::uint8_t { Holes, References };

// Append the stored (declaration-order, compact) form of each record. An attachment whose body
// is held apart has its place noted in `holes` (when given) and is written with the body left
// out, or by its reference (its "body" member) as `held` says; without `holes`, one in the body
// store is written by its reference.
void write_chat_message_json(const ChatMessage& message, std::string& out,
                             std::vector<SnapshotHole>* holes = nullptr,
                             HeldBodies held = HeldBodies::Holes);
void write_attachment_json(const Attachment& attachment, std::string& out);
void write_group_meta_json(const GroupMeta& group, std::string& out);
// An upper bound of what write_chat_message_json appends (to reserve before writing).
std::size_t chat_message_json_bound(const ChatMessage& message);
std::size_t group_meta_json_bound(const GroupMeta& group);

// Returns the Direction of "outgoing"/"incoming", or of a one-member object with one of those
// keys and a null value; anything else fails.
[[nodiscard]] ReadResult<Direction> read_direction(const vl::json::Value& v);
// Returns the ChatMessage of an object (any key order, undeclared keys skipped) or an array
// of 4 to 14 field values; a missing "direction", "peer", "text" or "seq", a repeated key or a
// value of the wrong form fails.
[[nodiscard]] ReadResult<ChatMessage> read_chat_message_json(const vl::json::Value& v);
// Returns the messages of a JSON array, in order.
[[nodiscard]] ReadResult<std::vector<ChatMessage>> read_chat_message_list_json(
    const vl::json::Value& v);
// The same, for a reader that owns the tree and is done with `v`: the messages' texts are
// moved out of it instead of copied (the tree is still the owner's to wipe).
[[nodiscard]] ReadResult<std::vector<ChatMessage>> take_chat_message_list_json(vl::json::Value& v);
// Reads the list whose opening bracket stands at the cursor, inside `depth` levels of arrays
// and objects, as read_chat_message_list_json reads it, appending its messages to `out` with
// their texts taken from the text; then the cursor stands after the closing bracket. False
// where the text holds anything this reading does not take, a refused message included: the
// text is then to be read as a tree, which alone says whether and why it is refused, and the
// messages appended so far are the caller's to wipe.
[[nodiscard]] bool take_chat_message_list_at(vl::json::Cursor& cursor, std::size_t depth,
                                             std::vector<ChatMessage>& out);
// Returns the Attachment of an object or a three-element array of texts.
[[nodiscard]] ReadResult<Attachment> read_attachment_json(const vl::json::Value& v);
// Returns null as no attachment, otherwise read_attachment_json.
[[nodiscard]] ReadResult<std::optional<Attachment>> read_opt_attachment_json(
    const vl::json::Value& v);
// Returns the GroupMeta of an object or an array of 3 to 5 field values; "pending" defaults to
// empty and "ended" to false.
[[nodiscard]] ReadResult<GroupMeta> read_group_meta_json(const vl::json::Value& v);

}  // namespace velsora::model
