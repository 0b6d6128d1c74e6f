#pragma once
// The account's stored form between two whole snapshots: typed records, each a complete value
// of one part of the state under a key that says what it is, grouped into the change sets that
// commands make. A change set holds only what changed, so writing it costs what the command
// changed; a start applies the latest value of every record on top of the snapshot.
//
// Each payload opens with the version of its codec. The records of the data model (cards,
// messages, groups, queued envelopes, the people and conversations an account keeps settings
// for, and the account's own settings) are encoded here; sessions, the device account and the
// group engine make their own payloads, as they always pickled themselves.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/model/account_settings.hpp>
#include <velsora/model/card.hpp>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/described.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/model/keyed_records.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::store {

// What a record holds. The numbers are written in every record: never reused or changed.
enum class RecordKind : std::uint8_t {
  Account = 1,          // the device account's keys (the client's own payload); no key
  Session = 2,          // a pairwise session's pickle, by peer
  Device = 3,           // a peer's device key, by peer
  Contact = 4,          // a contact card, by account
  Person = 5,           // blocked, verified, alias, stranger: by account
  Conversation = 6,     // muted, pinned, disappearing timer, read position: by conversation
  Message = 7,          // one logged message, by seq
  Group = 8,            // a group's record and salt, by group
  Outbox = 9,           // one queued envelope, by its place in the queue
  Settings = 10,        // the account's own settings and counters; no key
  Groups = 11,          // the group engine's state; no key
  CrossedSession = 12,  // the session a peer started while ours crossed it, by peer
  Transfer = 13,        // a chunked attachment partly received, by transfer_key
};

// How a kind is keyed: by a 32-byte id, by a number, or not at all (one record of the kind).
enum class KeyForm : std::uint8_t { Id, Number, None };
[[nodiscard]] KeyForm key_form(RecordKind kind) noexcept;
// False for a number that names no kind.
[[nodiscard]] bool known_kind(std::uint8_t kind) noexcept;

struct RecordKey {
  RecordKind kind = RecordKind::Settings;
  model::Key32 id{};         // KeyForm::Id
  std::uint64_t number = 0;  // KeyForm::Number
  [[nodiscard]] static RecordKey of(RecordKind kind) { return {kind, {}, 0}; }
  template <class Tag>
  [[nodiscard]] static RecordKey of(RecordKind kind, const model::Id32<Tag>& id) {
    return {kind, id.raw(), 0};
  }
  [[nodiscard]] static RecordKey of(RecordKind kind, std::uint64_t number) {
    return {kind, {}, number};
  }
  friend bool operator==(const RecordKey&, const RecordKey&) = default;
  friend auto operator<=>(const RecordKey&, const RecordKey&) = default;
};

// One record's new value, or its removal.
struct RecordChange {
  RecordKey key;
  bool removed = false;
  vl::crypto::SecretBytes payload;  // empty when removed
};

// What one write makes durable: every record that changed since the last write.
struct ChangeSet {
  std::vector<RecordChange> changes;
  [[nodiscard]] bool empty() const noexcept { return changes.empty(); }
  void put(RecordKey key, vl::crypto::SecretBytes payload);
  void remove(RecordKey key);
  // The bytes its changes' payloads take.
  [[nodiscard]] std::size_t payload_bytes() const noexcept;
};

// The change set's own bytes (version, count, then each change: kind, put or remove, key,
// payload length and payload). Encoding cannot fail.
[[nodiscard]] vl::crypto::SecretBytes encode_change_set(const ChangeSet& set);
// The size encode_change_set gives.
[[nodiscard]] std::size_t change_set_size(const ChangeSet& set) noexcept;
// The change set of those bytes; nullopt for anything else (a later version, an unknown kind, a
// length past the end, bytes left over).
[[nodiscard]] std::optional<ChangeSet> decode_change_set(vl::ByteView bytes);

// ---------------------------------------------------------------------------------------------
// The data model's records. Each encode_* gives the payload (version byte first); each decode_*
// reads exactly one payload and refuses anything else with nullopt.

// What an account keeps of a person besides the card, of a conversation besides its messages,
// and of a group (its record, and its salt for a group this account created): their fields are
// described once with the snapshot's lists of them (model::kPersonFields,
// model::kConversationFields, model::kGroupFields in keyed_records.hpp), and their bytes follow
// that description (a person's or a conversation's: a flags byte, then each value present; a
// group's: each part after a presence byte of its own).
using PersonRecord = model::PersonRecord;
using ConversationRecord = model::ConversationRecord;
using GroupRecord = model::GroupRecord;
using model::kConversationFields;
using model::kGroupFields;
using model::kPersonFields;

// The account's own settings and counters, described once with the snapshot's members
// (model::kAccountSettingsFields): its bytes follow that description.
using SettingsRecord = model::AccountSettings;

// A logged message. Its attachment's body is not in it: the bodies are kept by the message's
// seq (see bodies.hpp), and the record holds the body's size.
[[nodiscard]] vl::crypto::SecretBytes encode_message(const model::ChatMessage& m);
[[nodiscard]] std::optional<model::ChatMessage> decode_message(vl::ByteView payload);

[[nodiscard]] vl::crypto::SecretBytes encode_contact(const model::ContactCard& card);
[[nodiscard]] std::optional<model::ContactCard> decode_contact(vl::ByteView payload);

[[nodiscard]] vl::crypto::SecretBytes encode_person(const PersonRecord& p);
[[nodiscard]] std::optional<PersonRecord> decode_person(vl::ByteView payload);

[[nodiscard]] vl::crypto::SecretBytes encode_conversation(const ConversationRecord& c);
[[nodiscard]] std::optional<ConversationRecord> decode_conversation(vl::ByteView payload);

[[nodiscard]] vl::crypto::SecretBytes encode_group(const GroupRecord& g);
[[nodiscard]] std::optional<GroupRecord> decode_group(vl::ByteView payload);

// One queued envelope (its refusals are not kept, as in the snapshot): its fields are described
// once with the snapshot's entry (model::kOutboxItemFields), each a value in the listed order.
[[nodiscard]] vl::crypto::SecretBytes encode_outbox_item(const model::OutboxItem& item);
[[nodiscard]] std::optional<model::OutboxItem> decode_outbox_item(vl::ByteView payload);

[[nodiscard]] vl::crypto::SecretBytes encode_settings(const SettingsRecord& s);
[[nodiscard]] std::optional<SettingsRecord> decode_settings(vl::ByteView payload);

// A peer's device key.
[[nodiscard]] vl::crypto::SecretBytes encode_device(const model::Key32& device);
[[nodiscard]] std::optional<model::Key32> decode_device(vl::ByteView payload);

// The key of a transfer's record: a digest of its sender and the id the sender gave it (ids
// are the sender's text of any length, keys are 32 bytes).
[[nodiscard]] RecordKey transfer_key(const model::AccountId& sender, std::string_view id);
// A transfer being received with the pieces so far (its revision is not kept): its sender and
// id, then its fields as described with the snapshot's entry (model::kTransferFields).
// decode_transfer refuses a piece index at or past the announced total, and a piece given twice.
[[nodiscard]] vl::crypto::SecretBytes encode_transfer(const model::AccountId& sender,
                                                      std::string_view id,
                                                      const model::InboundTransfer& transfer);
[[nodiscard]] std::optional<model::HeldTransfer> decode_transfer(vl::ByteView payload);

}  // namespace velsora::store
