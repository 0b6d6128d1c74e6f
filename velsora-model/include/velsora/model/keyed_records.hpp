#pragma once
// What an account keeps of each person, conversation and group besides their cards and
// messages: one record of the store per key (its Person, Conversation and Group records), and
// the snapshot's members that list each field for every key, described once (kPersonFields,
// kConversationFields, kGroupFields) for both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/described.hpp>
#include <velsora/model/ids.hpp>

namespace velsora::model {

// A person's marks and alias, by account.
struct PersonRecord {
  bool blocked = false;
  bool verified = false;
  bool stranger = false;
  std::optional<std::string> alias;
  friend bool operator==(const PersonRecord&, const PersonRecord&) = default;
};

// The same for every person, as the snapshot lists them.
struct PersonLists {
  std::vector<AccountId> blocked;
  std::vector<AccountId> verified;
  std::vector<std::pair<AccountId, std::string>> aliases;
  // Contacts whose card came with their own first message, before this account added, wrote
  // to or verified them. Written only when there are any, so older files read the same.
  std::vector<AccountId> strangers;
  friend bool operator==(const PersonLists&, const PersonLists&) = default;
};

// A conversation's settings and read position, by conversation.
struct ConversationRecord {
  bool muted = false;
  bool pinned = false;
  std::optional<std::uint64_t> disappearing;  // seconds, as set (0 included)
  std::optional<std::uint64_t> read_upto;
  friend bool operator==(const ConversationRecord&, const ConversationRecord&) = default;
};

// The same for every conversation, as the snapshot lists them.
struct ConversationLists {
  std::vector<ConversationId> muted;
  std::vector<std::pair<ConversationId, std::uint64_t>> disappearing;
  std::vector<ConversationId> pinned;
  // For each conversation the person has looked at, the seq of the newest incoming message it
  // showed them, whether or not read receipts go out: what came in after it is unread. Written
  // only when there are any, so older files read the same.
  std::vector<std::pair<ConversationId, std::uint64_t>> read_upto;
  friend bool operator==(const ConversationLists&, const ConversationLists&) = default;
};

// Each field once, in the order of the record's bytes: the snapshot member that lists it, its
// form there, its place in the record. The fields described so far stand in the snapshot at the
// places the data model gave them; a field added here goes at the snapshot's end, written only
// when some key has it (Presence::UnlessDefault), and at the record's end (described::later()),
// so the files that do not use it keep their bytes. A new field is this line, its member in the
// record and in the lists above, and the controller's binding (record_binding.hpp there).
namespace described::people {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    keyed<Marks<AccountIdTag>>("blocked", &PersonRecord::blocked, &PersonLists::blocked, bit(1)),
    keyed<Marks<AccountIdTag>>("verified", &PersonRecord::verified, &PersonLists::verified,
                               bit(2)),
    keyed<Marks<AccountIdTag>>("strangers", &PersonRecord::stranger, &PersonLists::strangers, bit(4),
                               Presence::UnlessDefault),
    keyed<Entries<AccountIdTag, Text>>("aliases", &PersonRecord::alias, &PersonLists::aliases,
                                       optional(8)));
// clang-format on
}  // namespace described::people
inline constexpr auto kPersonFields = described::people::kFields;

namespace described::conversations {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    keyed<Marks<ConversationIdTag>>("muted", &ConversationRecord::muted, &ConversationLists::muted,
                                    bit(1)),
    keyed<Marks<ConversationIdTag>>("pinned", &ConversationRecord::pinned,
                                    &ConversationLists::pinned, bit(2)),
    keyed<Entries<ConversationIdTag, U64>>("disappearing", &ConversationRecord::disappearing,
                                           &ConversationLists::disappearing, optional(4)),
    keyed<Entries<ConversationIdTag, U64>>("read_upto", &ConversationRecord::read_upto,
                                           &ConversationLists::read_upto, optional(8),
                                           Presence::UnlessDefault));
// clang-format on
}  // namespace described::conversations
inline constexpr auto kConversationFields = described::conversations::kFields;

// The salt a group's id was made from, for a group this account created.
using GroupSalt = std::array<std::uint8_t, 32>;

// A group as held: its record, and its salt for a group this account created.
struct GroupRecord {
  std::optional<GroupMeta> meta;
  std::optional<GroupSalt> salt;
  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

// The same for every group, as the snapshot lists them.
struct GroupLists {
  std::vector<std::pair<GroupId, GroupMeta>> groups;
  // For each group this account created, the salt its id was made from (the id is SHA-256 of
  // "velsora-group-id-v1", the creator's account id and the salt), which invitations and
  // Welcomes carry. Written only when there are any, so older files read the same.
  std::vector<std::pair<GroupId, GroupSalt>> group_salts;
  friend bool operator==(const GroupLists&, const GroupLists&) = default;
};

namespace described {
// A group's record in the snapshot: the object write_group_meta_json writes.
struct GroupMetaObject {
  using Value = GroupMeta;
  static void write(const Value& v, std::string& out) { write_group_meta_json(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_group_meta_json(v); }
  static std::size_t bound(const Value& v) { return group_meta_json_bound(v); }
};
}  // namespace described

// The group's record inside the Group record's bytes, each field in its place; its snapshot
// form is GroupMetaObject's, one object.
namespace described::group_meta {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    field<Text>("name", &GroupMeta::name, value()),
    field<Id<AccountIdTag>>("creator", &GroupMeta::creator, value()),
    field<IdList<AccountIdTag>>("members", &GroupMeta::members, value()),
    field<IdList<AccountIdTag>>("pending", &GroupMeta::pending, value()),
    field<Flag>("ended", &GroupMeta::ended, value()));
// clang-format on
}  // namespace described::group_meta
inline constexpr auto kGroupMetaFields = described::group_meta::kFields;

// Each part of a group stands in the record's bytes after a presence byte of its own (value():
// an optional's presence, then its value).
namespace described::groups {
inline constexpr auto kFields = std::make_tuple(
    // clang-format off
    keyed<Entries<GroupIdTag, GroupMetaObject>>("groups", &GroupRecord::meta, &GroupLists::groups,
                                                value()),
    keyed<Entries<GroupIdTag, Fixed<32>>>("group_salts", &GroupRecord::salt,
                                          &GroupLists::group_salts, value(),
                                          Presence::UnlessDefault));
// clang-format on
}  // namespace described::groups
inline constexpr auto kGroupFields = described::groups::kFields;

inline constexpr std::size_t kPersonFieldsCount =
    std::tuple_size_v<std::remove_const_t<decltype(kPersonFields)>>;
inline constexpr std::size_t kConversationFieldsCount =
    std::tuple_size_v<std::remove_const_t<decltype(kConversationFields)>>;
inline constexpr std::size_t kGroupFieldsCount =
    std::tuple_size_v<std::remove_const_t<decltype(kGroupFields)>>;
// The fields of each that stand at the data model's own places in the snapshot; the rest
// follow its last member.
inline constexpr std::size_t kPlacedPersonFields = 4;
inline constexpr std::size_t kPlacedConversationFields = 4;
inline constexpr std::size_t kPlacedGroupFields = 2;

}  // namespace velsora::model
