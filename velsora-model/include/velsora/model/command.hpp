#pragma once
// The controller's command protocol: the request `Command` (alternatives tagged by "cmd"), its
// decoder, and the reply envelope `CommandResponse` with its writer.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <velsora/model/error.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

namespace command {

// One field of a command: its key on the wire and the member it fills. The member's type
// decides which JSON kind it takes (text, unsigned number, boolean, list of texts; optional:
// may be absent or null).
template <class Alt, class T>
struct Field {
  std::string_view key;
  T Alt::*member;
};
template <class Alt, class T>
Field(std::string_view, T Alt::*) -> Field<Alt, T>;

namespace detail {
// Stands in for any member in the brace count below; never evaluated.
struct AnyMember {
  template <class T>
  operator T() const;
};
template <class Alt, std::size_t... I>
constexpr bool brace_initializable(std::index_sequence<I...>) {
  return requires { Alt{(void(I), AnyMember{})...}; };
}
// The number of data members of an aggregate whose members are no aggregates themselves.
template <class Alt, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (brace_initializable<Alt>(std::make_index_sequence<N + 1>{})) {
    return member_count<Alt, N + 1>();
  } else {
    return N;
  }
}
template <class Alt, class T>
constexpr bool is_field_of(const Field<Alt, T>&) {
  return true;
}
template <class Alt, class F>
constexpr bool is_field_of(const F&) {
  return false;
}
// Every data member is listed once, under a key of its own that is not "cmd".
template <class Alt>
constexpr bool fields_cover_members() {
  return std::apply(
      [](const auto&... field) {
        const std::array<std::string_view, sizeof...(field)> keys{field.key...};
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i].empty() || keys[i] == "cmd") return false;
          for (std::size_t j = 0; j < i; ++j) {
            if (keys[i] == keys[j]) return false;
          }
        }
        return (is_field_of<Alt>(field) && ...) && sizeof...(field) == member_count<Alt>();
      },
      Alt::fields());
}
}  // namespace detail

// What every command is, in one place, its struct: its name on the wire (`kName`), whether
// running it may change the account's state so that its host writes the state after it
// (`kChangesState`; a poll also says for itself whether it changed anything), and its fields in
// order (`fields()`, the array form's order). A struct that lacks a part, or a data member that
// its fields leave out, does not compile as a command.
template <class Alt>
concept Definition = std::is_aggregate_v<Alt> && std::default_initializable<Alt> &&
                     std::equality_comparable<Alt> && requires {
                       { Alt::kName } -> std::convertible_to<std::string_view>;
                       { Alt::kChangesState } -> std::same_as<const bool&>;
                       Alt::fields();
                     } && detail::fields_cover_members<Alt>();

// The alternatives, one struct each, named as the protocol names them ("account_id", which
// asks for this account's own id, is OwnAccountId: AccountId is the id itself). Fields are held
// as the page sent them: ids, base64 and names are checked by the controller, not here.
struct OwnAccountId {
  static constexpr std::string_view kName = "account_id";
  static constexpr bool kChangesState = false;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const OwnAccountId&) const = default;
};
struct PublishSelf {
  static constexpr std::string_view kName = "publish_self";
  static constexpr bool kChangesState = true;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const PublishSelf&) const = default;
};
struct AddContact {
  static constexpr std::string_view kName = "add_contact";
  static constexpr bool kChangesState = true;
  std::string account_id;
  static constexpr auto fields() {
    return std::tuple{Field{"account_id", &AddContact::account_id}};
  }
  bool operator==(const AddContact&) const = default;
};
struct CanSend {
  static constexpr std::string_view kName = "can_send";
  static constexpr bool kChangesState = false;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &CanSend::peer}}; }
  bool operator==(const CanSend&) const = default;
};
struct Send {
  static constexpr std::string_view kName = "send";
  static constexpr bool kChangesState = true;
  std::string peer;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"peer", &Send::peer}, Field{"text", &Send::text}};
  }
  bool operator==(const Send&) const = default;
};
struct Poll {
  static constexpr std::string_view kName = "poll";
  static constexpr bool kChangesState = true;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Poll&) const = default;
};
// The narrower reads are for a page that holds a conversation already: `after` answers only
// the messages logged after that seq, `seq` only that one message, and `bytes` false answers
// each attachment without its data (its name, its type and its "size" in bytes instead).
// Left out, they answer the whole conversation as before.
struct History {
  static constexpr std::string_view kName = "history";
  static constexpr bool kChangesState = false;
  std::string peer;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> seq;
  std::optional<bool> bytes;
  static constexpr auto fields() {
    return std::tuple{Field{"peer", &History::peer}, Field{"after", &History::after},
                      Field{"seq", &History::seq}, Field{"bytes", &History::bytes}};
  }
  bool operator==(const History&) const = default;
};
// `bytes` false: every message still shown (expired ones left out, as history does), each
// attachment without its data; left out, the whole log as before.
struct Log {
  static constexpr std::string_view kName = "log";
  static constexpr bool kChangesState = false;
  std::optional<bool> bytes;
  static constexpr auto fields() { return std::tuple{Field{"bytes", &Log::bytes}}; }
  bool operator==(const Log&) const = default;
};
struct Decisions {
  static constexpr std::string_view kName = "decisions";
  static constexpr bool kChangesState = false;
  std::optional<std::string> peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &Decisions::peer}}; }
  bool operator==(const Decisions&) const = default;
};
struct SafetyNumber {
  static constexpr std::string_view kName = "safety_number";
  static constexpr bool kChangesState = false;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &SafetyNumber::peer}}; }
  bool operator==(const SafetyNumber&) const = default;
};
struct DeleteConversation {
  static constexpr std::string_view kName = "delete_conversation";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &DeleteConversation::peer}}; }
  bool operator==(const DeleteConversation&) const = default;
};
struct ClearHistory {
  static constexpr std::string_view kName = "clear_history";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &ClearHistory::peer}}; }
  bool operator==(const ClearHistory&) const = default;
};
struct DeleteForEveryone {
  static constexpr std::string_view kName = "delete_for_everyone";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &DeleteForEveryone::peer}}; }
  bool operator==(const DeleteForEveryone&) const = default;
};
struct Mute {
  static constexpr std::string_view kName = "mute";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &Mute::peer}}; }
  bool operator==(const Mute&) const = default;
};
struct Unmute {
  static constexpr std::string_view kName = "unmute";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &Unmute::peer}}; }
  bool operator==(const Unmute&) const = default;
};
struct Block {
  static constexpr std::string_view kName = "block";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &Block::peer}}; }
  bool operator==(const Block&) const = default;
};
struct Unblock {
  static constexpr std::string_view kName = "unblock";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &Unblock::peer}}; }
  bool operator==(const Unblock&) const = default;
};
struct ConversationFlags {
  static constexpr std::string_view kName = "conversation_flags";
  static constexpr bool kChangesState = false;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ConversationFlags&) const = default;
};
struct SetDisappearing {
  static constexpr std::string_view kName = "set_disappearing";
  static constexpr bool kChangesState = true;
  std::string peer;
  std::uint64_t secs = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"peer", &SetDisappearing::peer}, Field{"secs", &SetDisappearing::secs}};
  }
  bool operator==(const SetDisappearing&) const = default;
};
struct PairingCode {
  static constexpr std::string_view kName = "pairing_code";
  static constexpr bool kChangesState = true;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const PairingCode&) const = default;
};
struct AddByPairing {
  static constexpr std::string_view kName = "add_by_pairing";
  static constexpr bool kChangesState = true;
  std::string code;
  static constexpr auto fields() { return std::tuple{Field{"code", &AddByPairing::code}}; }
  bool operator==(const AddByPairing&) const = default;
};
struct ClaimUsername {
  static constexpr std::string_view kName = "claim_username";
  static constexpr bool kChangesState = true;
  std::string username;
  static constexpr auto fields() { return std::tuple{Field{"username", &ClaimUsername::username}}; }
  bool operator==(const ClaimUsername&) const = default;
};
struct AddByUsername {
  static constexpr std::string_view kName = "add_by_username";
  static constexpr bool kChangesState = true;
  std::string username;
  // Add the account the name now points at even when it pointed at another before (optional;
  // absent or null is false).
  std::optional<bool> accept_new_account;
  static constexpr auto fields() {
    return std::tuple{Field{"username", &AddByUsername::username},
                      Field{"accept_new_account", &AddByUsername::accept_new_account}};
  }
  bool operator==(const AddByUsername&) const = default;
};
struct SetVerified {
  static constexpr std::string_view kName = "set_verified";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &SetVerified::peer}}; }
  bool operator==(const SetVerified&) const = default;
};
struct UnsetVerified {
  static constexpr std::string_view kName = "unset_verified";
  static constexpr bool kChangesState = true;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &UnsetVerified::peer}}; }
  bool operator==(const UnsetVerified&) const = default;
};
struct SendAttachment {
  static constexpr std::string_view kName = "send_attachment";
  static constexpr bool kChangesState = true;
  std::string peer;
  std::string name;
  std::string mime;
  std::string data_b64;
  static constexpr auto fields() {
    return std::tuple{Field{"peer", &SendAttachment::peer}, Field{"name", &SendAttachment::name},
                      Field{"mime", &SendAttachment::mime},
                      Field{"data_b64", &SendAttachment::data_b64}};
  }
  bool operator==(const SendAttachment&) const = default;
};
// The passphrase is wiped when the command is released.
struct BackupExport {
  static constexpr std::string_view kName = "backup_export";
  static constexpr bool kChangesState = false;
  std::string passphrase;
  ~BackupExport();
  static constexpr auto fields() {
    return std::tuple{Field{"passphrase", &BackupExport::passphrase}};
  }
  bool operator==(const BackupExport&) const = default;
};
struct CreateGroup {
  static constexpr std::string_view kName = "create_group";
  static constexpr bool kChangesState = true;
  std::string name;
  std::vector<std::string> members;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &CreateGroup::name}, Field{"members", &CreateGroup::members}};
  }
  bool operator==(const CreateGroup&) const = default;
};
struct GroupSend {
  static constexpr std::string_view kName = "group_send";
  static constexpr bool kChangesState = true;
  std::string group;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"group", &GroupSend::group}, Field{"text", &GroupSend::text}};
  }
  bool operator==(const GroupSend&) const = default;
};
struct LeaveGroup {
  static constexpr std::string_view kName = "leave_group";
  static constexpr bool kChangesState = true;
  std::string group;
  static constexpr auto fields() { return std::tuple{Field{"group", &LeaveGroup::group}}; }
  bool operator==(const LeaveGroup&) const = default;
};
struct MarkRead {
  static constexpr std::string_view kName = "mark_read";
  static constexpr bool kChangesState = false;
  std::string peer;
  static constexpr auto fields() { return std::tuple{Field{"peer", &MarkRead::peer}}; }
  bool operator==(const MarkRead&) const = default;
};
struct SetReadReceipts {
  static constexpr std::string_view kName = "set_read_receipts";
  static constexpr bool kChangesState = true;
  bool on = false;
  static constexpr auto fields() { return std::tuple{Field{"on", &SetReadReceipts::on}}; }
  bool operator==(const SetReadReceipts&) const = default;
};
struct SetPinned {
  static constexpr std::string_view kName = "set_pinned";
  static constexpr bool kChangesState = true;
  std::string peer;
  bool on = false;
  static constexpr auto fields() {
    return std::tuple{Field{"peer", &SetPinned::peer}, Field{"on", &SetPinned::on}};
  }
  bool operator==(const SetPinned&) const = default;
};
// Answered by the account's host: what the start told of the account's files.
struct StartNotices {
  static constexpr std::string_view kName = "start_notices";
  static constexpr bool kChangesState = false;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const StartNotices&) const = default;
};
}  // namespace command

// The variant index of each alternative is its command index.
using Command =
    std::variant<command::OwnAccountId, command::PublishSelf, command::AddContact, command::CanSend,
                 command::Send, command::Poll, command::History, command::Log, command::Decisions,
                 command::SafetyNumber, command::DeleteConversation, command::ClearHistory,
                 command::DeleteForEveryone, command::Mute, command::Unmute, command::Block,
                 command::Unblock, command::ConversationFlags, command::SetDisappearing,
                 command::PairingCode, command::AddByPairing, command::ClaimUsername,
                 command::AddByUsername, command::SetVerified, command::UnsetVerified,
                 command::SendAttachment, command::BackupExport, command::CreateGroup,
                 command::GroupSend, command::LeaveGroup, command::MarkRead,
                 command::SetReadReceipts, command::SetPinned>;

// A new command is its struct (with its parts) and its place here; the controller's dispatch
// over the variant then does not compile until it has the command's arm.
inline constexpr std::size_t kCommandCount = std::variant_size_v<Command>;

// The commands that the account's host answers itself, from what it holds beside the
// controller; they share the decoder and the name space of the controller's.
using HostCommand = std::variant<command::StartNotices>;

namespace detail {
template <class... Alt>
constexpr bool all_defined(std::variant<Alt...>*) {
  return (command::Definition<Alt> && ...);
}
template <class... Alt, class... HostAlt>
constexpr bool names_unique(std::variant<Alt...>*, std::variant<HostAlt...>*) {
  const std::array<std::string_view, sizeof...(Alt) + sizeof...(HostAlt)> names{Alt::kName...,
                                                                                HostAlt::kName...};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::all_defined(static_cast<Command*>(nullptr)) &&
                  detail::all_defined(static_cast<HostCommand*>(nullptr)),
              "every command needs its name, its state flag and all of its fields");
static_assert(detail::names_unique(static_cast<Command*>(nullptr),
                                   static_cast<HostCommand*>(nullptr)),
              "every command needs a name of its own");

// A body that does not decode. Every refusal is answered alike; `named` is only for the host,
// which writes the state after a body that names a state-changing command as if it had run.
struct CommandDecodeError {
  // The command that a JSON object's "cmd" names, when it names one.
  std::optional<std::size_t> named;
  friend bool operator==(const CommandDecodeError&, const CommandDecodeError&) = default;
};

// Returns the "cmd" value of command index i (0..32).
std::string_view command_name(std::size_t index) noexcept;
// True when command index i may change the account's state (false for an index out of range).
[[nodiscard]] bool command_changes_state(std::size_t index) noexcept;
// True when running the command may change the account's state, so that its host writes the
// state after it; a poll reports what it changed on its own as well.
[[nodiscard]] bool changes_state(const Command& command) noexcept;
// Returns the index of a "cmd" value, compared byte for byte (no case folding, no trimming),
// or nullopt.
std::optional<std::size_t> command_index_from_name(std::string_view name) noexcept;
// Returns the command index named by a JSON string value; a decode failure for any other
// value or an unknown name.
[[nodiscard]] std::expected<std::size_t, CommandDecodeError> read_command_tag(
    const vl::json::Value& v);
// Returns the Command of one request body: a strict JSON object tagged by "cmd" with the
// alternative's fields (undeclared members ignored), or an array [name, fields...]; a decode
// failure otherwise (malformed JSON, nesting beyond 127 levels, a missing, repeated or
// unknown "cmd", a missing, repeated or mistyped field, a wrong element count, text after the
// document).
[[nodiscard]] std::expected<Command, CommandDecodeError> parse_command_json(vl::ByteView body);
// The same, for a body held as text.
[[nodiscard]] std::expected<Command, CommandDecodeError> parse_command_json(std::string_view body);
// The HostCommand of a body, decoded by the same rules; nullopt for any other body.
[[nodiscard]] std::optional<HostCommand> parse_host_command_json(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The reply envelope

inline constexpr std::string_view kMalformedCommandText = "malformed or unknown command";

// What a failed reply's "code" says beside its text, for the page to act on without reading
// the text: the command ran or was refused, but the account's state could not be written.
inline constexpr std::string_view kSaveFailedCode = "save_failed";
// The command failed because the relay or the directory could not be reached at all.
inline constexpr std::string_view kUnreachableCode = "unreachable";

// ok is true exactly when result is present and error absent; build it with the functions
// below, which keep that rule. `code`, only on a failure, is one of the codes above.
struct CommandResponse {
  bool ok = false;
  std::optional<vl::json::Value> result;
  std::optional<std::string> error;
  std::optional<std::string_view> code;
  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// Returns {ok true, result}.
CommandResponse success_response(vl::json::Value result);
// Returns {ok false, error text}.
CommandResponse failure_response(std::string error_text);
// Returns the envelope of a body that did not decode.
CommandResponse malformed_command_response();
// Returns {ok true, result null} for success, or what error_to_response returns.
CommandResponse unit_result_to_response(const std::expected<void, AppError>& outcome);
// Returns {ok false, the error's message}, with the save-failed code for a Save error.
CommandResponse error_to_response(AppError error);

// Returns the envelope's compact JSON: "ok", then "result" (keys of every object in ascending
// byte order) only when present, then "error" only when present, then "code" only when
// present. Writing cannot fail.
std::string write_command_response(const CommandResponse& response);

// The command worker's order of use: decodes the body; on failure answers the fixed envelope
// without calling `handle`; otherwise answers what handle(Command&&) returns; then writes it.
template <class Handler>
std::string answer_command_body(std::string_view body, Handler&& handle) {
  auto command = parse_command_json(body);
  if (!command) return write_command_response(malformed_command_response());
  CommandResponse response = std::forward<Handler>(handle)(std::move(*command));
  return write_command_response(response);
}

}  // namespace velsora::model
