#pragma once
// AppSnapshot: the controller's whole persistent state as one record of 18 fields (and four
// later ones, written only when they hold something), and its
// exact JSON text. The text is what gets sealed into the snapshot file, its mirror and the
// body of a backup.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <velsora/model/card.hpp>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

inline constexpr std::string_view kKtLogPinLengthMessage = "kt_log_pin must be HYBRID_VK_LEN bytes";

using HybridPublicKeyBytes = std::array<std::uint8_t, HYBRID_VK_LEN>;
using GroupSalt = std::array<std::uint8_t, 32>;

// One queued outgoing envelope, stored as [peer, payload, seq].
struct OutboxItem {
  AccountId peer;
  vl::Bytes payload;
  std::uint64_t seq = 0;
  // How many flushes the relay refused this envelope for good (runtime: not in the snapshot).
  std::uint32_t refusals = 0;
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

// A plain value that lives only between building and sealing, or opening and restoring. When
// it goes away it first wipes the client pickle, the MLS state and the peer, text and
// attachment name and data of every logged message.
struct AppSnapshot {
  AppSnapshot() = default;
  AppSnapshot(const AppSnapshot&) = default;
  AppSnapshot(AppSnapshot&&) noexcept = default;
  AppSnapshot& operator=(const AppSnapshot&) = default;
  AppSnapshot& operator=(AppSnapshot&&) noexcept = default;
  ~AppSnapshot();

  vl::Bytes client_pickle;
  std::vector<std::pair<AccountId, ContactCard>> contacts;
  std::vector<ChatMessage> log;
  std::uint64_t seq = 0;
  bool last_receive_ok = true;
  std::vector<ConversationId> muted;
  std::vector<AccountId> blocked;
  std::vector<std::pair<ConversationId, std::uint64_t>> disappearing;
  std::optional<vl::Bytes> kt_vrf_pin;
  std::optional<HybridPublicKeyBytes> kt_log_pin;
  std::vector<AccountId> verified;
  std::vector<std::pair<AccountId, std::string>> aliases;
  std::optional<std::string> my_username;
  std::vector<OutboxItem> outbox;
  bool send_read_receipts = true;
  std::vector<ConversationId> pinned;
  std::optional<vl::Bytes> mls_state;
  std::vector<std::pair<GroupId, GroupMeta>> groups;
  // Contacts whose card came with their own first message, before this account added, wrote
  // to or verified them. Written only when there are any, so older files read the same.
  std::vector<AccountId> strangers;
  // Envelopes taken from the relay and journaled whose acknowledgement the relay has not yet
  // answered, oldest first. Written only when there are any, so older files read the same.
  std::vector<EnvelopeId> acks_owed;
  // For each group this account created, the salt its id was made from (the id is SHA-256 of
  // "velsora-group-id-v1", the creator's account id and the salt), which invitations and
  // Welcomes carry. Written only when there are any, so older files read the same.
  std::vector<std::pair<GroupId, GroupSalt>> group_salts;
  // For each conversation the person has looked at, the seq of the newest incoming message it
  // showed them, whether or not read receipts go out: what came in after it is unread. Written
  // only when there are any, so older files read the same.
  std::vector<std::pair<ConversationId, std::uint64_t>> read_upto;

  friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

inline constexpr std::size_t kSnapshotFields = 22;
// Returns the index of an AppSnapshot key in declaration order ("client_pickle" 0 ..
// "read_upto" 21), byte for byte, or kIgnoreField.
std::size_t snapshot_field_index(std::string_view key) noexcept;

// Returns the AppSnapshot of an opened snapshot text: an object (any key order, undeclared
// keys skipped) or an array of 5 to 18 field values, then nothing but white space; any
// refusal is one failure whose description is for diagnostics only. Every buffer the reading
// discards is wiped.
[[nodiscard]] ReadResult<AppSnapshot> parse_app_snapshot_json(vl::ByteView text);
namespace detail {
// The same reading by one tree of the whole text, which parse_app_snapshot_json falls back on
// for anything but a written snapshot and is held to.
[[nodiscard]] ReadResult<AppSnapshot> parse_app_snapshot_json_as_tree(vl::ByteView text);
}  // namespace detail

// Appends the snapshot's compact text, 18 members in declaration order. The buffer is grown
// once, before writing, so no partial copy of the text is left behind in freed memory. Writing
// cannot fail.
void write_app_snapshot_json(const AppSnapshot& snapshot, std::string& out);
// The same text with the log's elements already written: `log_text` stands for what writing
// each message of the log, comma-separated, gives (snapshot.log itself is not read), so a
// writer that keeps the text of messages that did not change need not write them again.
void write_app_snapshot_json(const AppSnapshot& snapshot, std::string_view log_text,
                             std::string& out);
// As above, and `log_at` is where the log's elements begin in `out`.
void write_app_snapshot_json(const AppSnapshot& snapshot, std::string_view log_text,
                             std::string& out, std::size_t& log_at);
// Where the log's elements lie in a snapshot's plain text: `head` bytes before them, `log`
// bytes of them, `tail` bytes after them.
struct SnapshotLayout {
  std::size_t head = 0;
  std::size_t log = 0;
  std::size_t tail = 0;
  [[nodiscard]] std::size_t size() const noexcept { return head + log + tail; }
  friend bool operator==(const SnapshotLayout&, const SnapshotLayout&) = default;
};

// A snapshot's plain text told against an earlier one of the same account: `head` and `tail`
// are the whole text around the log's elements, and the elements are the earlier text's first
// `log_kept` bytes of them followed by `log_added`. The strings hold secrets and are wiped when
// the change goes; `log_added` points into the writer's storage and is valid only as long as
// the writer says.
struct SnapshotChange {
  std::string head;
  std::size_t log_kept = 0;
  std::string_view log_added;
  std::string tail;
  SnapshotChange() = default;
  SnapshotChange(SnapshotChange&&) noexcept = default;
  SnapshotChange& operator=(SnapshotChange&&) noexcept = default;
  SnapshotChange(const SnapshotChange&) = delete;
  SnapshotChange& operator=(const SnapshotChange&) = delete;
  ~SnapshotChange();
  [[nodiscard]] SnapshotLayout layout() const noexcept {
    return {head.size(), log_kept + log_added.size(), tail.size()};
  }
};

// The same text in the two parts around the log's elements: `head` gets everything before
// them (up to and including the log's "["), `tail` everything after them (from its "]"), so
// head + the log's elements + tail is the text above. snapshot.log is not read.
void write_app_snapshot_json_around_log(const AppSnapshot& snapshot, std::string& head,
                                        std::string& tail);

// The text after the log's elements alone, as write_app_snapshot_json_around_log gives it in
// `tail`; only the members after the log are read.
void write_app_snapshot_json_tail(const AppSnapshot& snapshot, std::string& tail);

// A snapshot's state told against an earlier one of the same account, in the two texts that
// differ from one write to the next only where the state did: the outer text (the snapshot's
// plain text with the client pickle's value cut out, see kSnapshotPickleAt) and the client
// pickle's own plain text (what it seals). Each new text is a run of pieces, every one either
// bytes of the earlier text kept or bytes of `added` (taken in order, the outer text's first).
struct SnapshotDelta {
  struct Piece {
    bool kept = false;
    std::size_t at = 0;  // where a kept piece lies in the earlier text
    std::size_t size = 0;
  };
  struct Text {
    std::size_t base_size = 0;
    std::size_t size = 0;
    std::vector<Piece> pieces;
  };
  Text outer;
  Text pickle;
  std::string added;  // secret: wiped when the delta goes
  SnapshotDelta() = default;
  SnapshotDelta(SnapshotDelta&&) noexcept = default;
  SnapshotDelta& operator=(SnapshotDelta&&) noexcept = default;
  SnapshotDelta(const SnapshotDelta&) = delete;
  SnapshotDelta& operator=(const SnapshotDelta&) = delete;
  ~SnapshotDelta();
};
// Where the client pickle's value (a byte array) begins in a snapshot's plain text: right
// after its first member's key.
inline constexpr std::string_view kSnapshotPickleKey = "{\"client_pickle\":";
inline constexpr std::size_t kSnapshotPickleAt = kSnapshotPickleKey.size();

// Returns null for none, else the 1344-byte key read from a byte string of exactly that
// length (else kKtLogPinLengthMessage).
[[nodiscard]] ReadResult<std::optional<HybridPublicKeyBytes>> read_kt_log_pin(
    const vl::json::Value& v);
// Appends null or the 1344 numbers.
void write_kt_log_pin(const std::optional<HybridPublicKeyBytes>& pin, std::string& out);

// Returns the "conversation_flags" entry of a group: its id as 64 lower-case hex digits and
// the object {"name", "creator", "members", "pending", "ended"} with ids as hex texts.
std::pair<std::string, vl::json::Value> group_entry_to_value(const GroupId& id,
                                                             const GroupMeta& group);

}  // namespace velsora::model
