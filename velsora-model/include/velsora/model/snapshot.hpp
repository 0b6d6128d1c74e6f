#pragma once
// AppSnapshot: the controller's whole persistent state as one record of 18 fields (and five
// later ones, written only when they hold something), and its exact JSON text. Its members are
// described once (snapshot.cpp's member table, the account's settings in account_settings.hpp,
// the lists of the people's and the conversations' records in keyed_records.hpp, the fields of
// a queued envelope's and a transfer's entries below), and that
// description is what writes and reads the text. The text is what gets sealed into the
// snapshot file, its mirror and the body of a backup.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <velsora/model/account_settings.hpp>
#include <velsora/model/card.hpp>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/keyed_records.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

// One queued outgoing envelope, stored as [peer, payload, seq].
struct OutboxItem {
  AccountId peer;
  vl::Bytes payload;
  std::uint64_t seq = 0;
  // How many flushes the relay refused this envelope for good (runtime: not in the snapshot).
  std::uint32_t refusals = 0;
  // Whether a submit of it may have reached the relay: an answer that left it open, or (for one
  // read back from disk, the default) a run that may have handed it over before it stopped.
  // Runtime only, and no part of what two items compare by.
  bool maybe_taken = true;
  // When (controller seconds) the relay began answering it with server errors, 0 while it does
  // not. Runtime only, like `refusals`.
  std::int64_t failing_since = 0;
  // Its key among the account's stored records, from the first write that holds it on (runtime:
  // not in the snapshot, so two items compare equal without it).
  std::uint64_t record = 0;
  // Nonzero while a command hands it to the relay with the account given over to other
  // commands: that command alone submits it and applies the answer, so a flush meanwhile passes
  // it (and its peer's later items) over. The number tells the item apart from every other
  // until it is back. Runtime only.
  std::uint64_t handing = 0;
  friend bool operator==(const OutboxItem& a, const OutboxItem& b) {
    return a.peer == b.peer && a.payload == b.payload && a.seq == b.seq && a.refusals == b.refusals;
  }
};

// One chunked attachment being received: what its first piece announced and the pieces so far.
struct InboundTransfer {
  std::string name;
  std::string mime;
  std::map<std::uint32_t, vl::Bytes> parts;
  std::uint64_t received_bytes = 0;  // the sizes of `parts`, summed
  std::int64_t started_at = 0;
  std::uint32_t total = 0;
  // The digest of the last-index piece's plaintext: the one the sender stored for its message,
  // so the receipt matches whatever order the pieces arrived in.
  std::string last_piece_digest;
  // Which change of the holder this value is, for telling what to write (runtime: not in the
  // snapshot, so two transfers compare equal without it).
  std::uint64_t revision = 0;
  friend bool operator==(const InboundTransfer& a, const InboundTransfer& b) {
    return a.name == b.name && a.mime == b.mime && a.parts == b.parts &&
           a.received_bytes == b.received_bytes && a.started_at == b.started_at &&
           a.total == b.total && a.last_piece_digest == b.last_piece_digest;
  }
};

// A transfer being received, under its sender and the id the sender gave it.
struct HeldTransfer {
  AccountId sender;
  std::string id;
  InboundTransfer transfer;
  friend bool operator==(const HeldTransfer&, const HeldTransfer&) = default;
};

// The fields of a queued envelope and of a transfer being received, each once, in the order of
// their records' bytes (velsora-store's records.cpp); in the snapshot each is one JSON array
// ("outbox" [peer, payload, seq]; "transfers" [sender, id, then the transfer's fields]). A new
// field is one line here with its member, at the end of both; the records and snapshots written
// before it do not hold it, so their reading must then take the shorter form as well.
namespace described::outbox {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    field<Id<AccountIdTag>>("peer", &OutboxItem::peer, value()),
    field<U64>("seq", &OutboxItem::seq, value()).placed(2),
    field<Bytes>("payload", &OutboxItem::payload, value()).placed(1));
// clang-format on
}  // namespace described::outbox
inline constexpr auto kOutboxItemFields = described::outbox::kFields;

// The transfer's own fields; who sent it and the id they gave it (its key) stand ahead of them.
namespace described::transfers {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    field<Text>("name", &InboundTransfer::name, value()),
    field<Text>("mime", &InboundTransfer::mime, value()),
    field<I64>("started_at", &InboundTransfer::started_at, value()),
    field<U32>("total", &InboundTransfer::total, value()),
    field<Text>("last_piece_digest", &InboundTransfer::last_piece_digest, value()),
    field<Pieces>("parts", &InboundTransfer::parts, value()));
// clang-format on
}  // namespace described::transfers
inline constexpr auto kTransferFields = described::transfers::kFields;

// Sums the pieces' sizes into received_bytes, which is not stored; false where a piece lies at
// or past the total, which no sender's transfer has.
[[nodiscard]] bool count_pieces(InboundTransfer& transfer) noexcept;

// A plain value that lives only between building and sealing, or opening and restoring. When
// it goes away it first wipes the client pickle, the MLS state and the peer, text and
// attachment name and data of every logged message. The account's settings (seq, the receive
// and receipt flags, the directory pins, the username, the acknowledgements owed) are its
// AccountSettings, and what it keeps of each person, conversation and group is listed in its
// PersonLists, ConversationLists and GroupLists (keyed_records.hpp): members like the others.
struct AppSnapshot : AccountSettings, PersonLists, ConversationLists, GroupLists {
  AppSnapshot() = default;
  AppSnapshot(const AppSnapshot&) = default;
  AppSnapshot(AppSnapshot&&) noexcept = default;
  AppSnapshot& operator=(const AppSnapshot&) = default;
  AppSnapshot& operator=(AppSnapshot&&) noexcept = default;
  ~AppSnapshot();

  vl::Bytes client_pickle;
  std::vector<std::pair<AccountId, ContactCard>> contacts;
  std::vector<ChatMessage> log;
  std::vector<OutboxItem> outbox;
  std::optional<vl::Bytes> mls_state;
  // The chunked attachments partly received, so that one whose pieces come on both sides of a
  // restart is still put together. Written only when there are any, so older files read the
  // same.
  std::vector<HeldTransfer> transfers;

  friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

// The data model's own 6 members, the account's settings and the people's, conversations' and
// groups' lists.
inline constexpr std::size_t kSnapshotFields =
    6 + kAccountSettingsCount + kPersonFieldsCount + kConversationFieldsCount + kGroupFieldsCount;
// Returns the index of an AppSnapshot key in the text's order ("client_pickle" 0 ..
// "transfers" 22, then the settings and the people's, conversations' and groups' fields added
// later), byte for byte, or kIgnoreField.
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

// Where an attachment's body goes in a written text: the body of the attachment of message
// `seq`, which the account keeps apart (Attachment::held_size), stands right after byte `at`
// (inside the quotes of its "data_b64").
struct SnapshotHole {
  std::size_t at = 0;
  std::uint64_t seq = 0;
};

// Appends the snapshot's compact text, its members in the order of snapshot.cpp's member table
// (18 always, the later five and any setting added since only when they hold something). The buffer
// is grown once, before writing, so no partial copy of the text is left behind in freed memory. An
// attachment whose body is held apart is written with an empty "data_b64" and its place noted in
// `holes`, when given (else written as it is held: empty). `log`, when given, is written in place
// of snapshot.log. With `held` References, a body in the account's body store is written by its
// reference instead of a hole. Writing cannot fail.
void write_app_snapshot_json(const AppSnapshot& snapshot, std::string& out,
                             std::vector<SnapshotHole>* holes = nullptr,
                             const std::vector<ChatMessage>* log = nullptr,
                             HeldBodies held = HeldBodies::Holes);

// An upper bound of the length of write_app_snapshot_json's text of the same arguments.
std::size_t app_snapshot_json_bound(const AppSnapshot& snapshot,
                                    const std::vector<ChatMessage>* log = nullptr);

// The same text as write_app_snapshot_json, handed to `put` a piece at a time (pieces of about
// `piece_bytes`, larger where one member or message is), so that a caller that keeps or seals it
// holds no second copy of the whole. Each hole's `at` is a place in the whole text. Every piece
// is wiped once put returns.
void write_app_snapshot_json_in_pieces(const AppSnapshot& snapshot,
                                       const std::function<void(std::string_view)>& put,
                                       std::vector<SnapshotHole>* holes = nullptr,
                                       const std::vector<ChatMessage>* log = nullptr,
                                       HeldBodies held = HeldBodies::Holes,
                                       std::size_t piece_bytes = 256 * 1024);

// Returns the "conversation_flags" entry of a group: its id as 64 lower-case hex digits and
// the object {"name", "creator", "members", "pending", "ended"} with ids as hex texts.
std::pair<std::string, vl::json::Value> group_entry_to_value(const GroupId& id,
                                                             const GroupMeta& group);

}  // namespace velsora::model
