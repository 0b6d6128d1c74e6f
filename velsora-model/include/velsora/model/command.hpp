#pragma once
// The controller's command protocol: the request `Command` (33 alternatives tagged by "cmd"),
// its decoder, and the reply envelope `CommandResponse` with its writer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <velsora/model/error.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

// The alternatives, one struct each, named as the protocol names them ("account_id", which
// asks for this account's own id, is OwnAccountId: AccountId is the id itself). Fields are held
// as the page sent them: ids, base64 and names are checked by the controller, not here.
namespace command {
struct OwnAccountId {
  bool operator==(const OwnAccountId&) const = default;
};
struct PublishSelf {
  bool operator==(const PublishSelf&) const = default;
};
struct AddContact {
  std::string account_id;
  bool operator==(const AddContact&) const = default;
};
struct CanSend {
  std::string peer;
  bool operator==(const CanSend&) const = default;
};
struct Send {
  std::string peer;
  std::string text;
  bool operator==(const Send&) const = default;
};
struct Poll {
  bool operator==(const Poll&) const = default;
};
// The narrower reads are for a page that holds a conversation already: `after` answers only
// the messages logged after that seq, `seq` only that one message, and `bytes` false answers
// each attachment without its data (its name, its type and its "size" in bytes instead).
// Left out, they answer the whole conversation as before.
struct History {
  std::string peer;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> seq;
  std::optional<bool> bytes;
  bool operator==(const History&) const = default;
};
// `bytes` false: every message still shown (expired ones left out, as history does), each
// attachment without its data; left out, the whole log as before.
struct Log {
  std::optional<bool> bytes;
  bool operator==(const Log&) const = default;
};
struct Decisions {
  std::optional<std::string> peer;
  bool operator==(const Decisions&) const = default;
};
struct SafetyNumber {
  std::string peer;
  bool operator==(const SafetyNumber&) const = default;
};
struct DeleteConversation {
  std::string peer;
  bool operator==(const DeleteConversation&) const = default;
};
struct ClearHistory {
  std::string peer;
  bool operator==(const ClearHistory&) const = default;
};
struct DeleteForEveryone {
  std::string peer;
  bool operator==(const DeleteForEveryone&) const = default;
};
struct Mute {
  std::string peer;
  bool operator==(const Mute&) const = default;
};
struct Unmute {
  std::string peer;
  bool operator==(const Unmute&) const = default;
};
struct Block {
  std::string peer;
  bool operator==(const Block&) const = default;
};
struct Unblock {
  std::string peer;
  bool operator==(const Unblock&) const = default;
};
struct ConversationFlags {
  bool operator==(const ConversationFlags&) const = default;
};
struct SetDisappearing {
  std::string peer;
  std::uint64_t secs = 0;
  bool operator==(const SetDisappearing&) const = default;
};
struct PairingCode {
  bool operator==(const PairingCode&) const = default;
};
struct AddByPairing {
  std::string code;
  bool operator==(const AddByPairing&) const = default;
};
struct ClaimUsername {
  std::string username;
  bool operator==(const ClaimUsername&) const = default;
};
struct AddByUsername {
  std::string username;
  // Add the account the name now points at even when it pointed at another before (optional;
  // absent or null is false).
  std::optional<bool> accept_new_account;
  bool operator==(const AddByUsername&) const = default;
};
struct SetVerified {
  std::string peer;
  bool operator==(const SetVerified&) const = default;
};
struct UnsetVerified {
  std::string peer;
  bool operator==(const UnsetVerified&) const = default;
};
struct SendAttachment {
  std::string peer;
  std::string name;
  std::string mime;
  std::string data_b64;
  bool operator==(const SendAttachment&) const = default;
};
// The passphrase is wiped when the command is released.
struct BackupExport {
  std::string passphrase;
  ~BackupExport();
  bool operator==(const BackupExport&) const = default;
};
struct CreateGroup {
  std::string name;
  std::vector<std::string> members;
  bool operator==(const CreateGroup&) const = default;
};
struct GroupSend {
  std::string group;
  std::string text;
  bool operator==(const GroupSend&) const = default;
};
struct LeaveGroup {
  std::string group;
  bool operator==(const LeaveGroup&) const = default;
};
struct MarkRead {
  std::string peer;
  bool operator==(const MarkRead&) const = default;
};
struct SetReadReceipts {
  bool on = false;
  bool operator==(const SetReadReceipts&) const = default;
};
struct SetPinned {
  std::string peer;
  bool on = false;
  bool operator==(const SetPinned&) const = default;
};
}  // namespace command

// The variant index of each alternative is its command index.
using Command = std::variant<
    command::OwnAccountId, command::PublishSelf, command::AddContact, command::CanSend,
    command::Send, command::Poll, command::History, command::Log, command::Decisions,
    command::SafetyNumber, command::DeleteConversation, command::ClearHistory,
    command::DeleteForEveryone, command::Mute, command::Unmute, command::Block, command::Unblock,
    command::ConversationFlags, command::SetDisappearing, command::PairingCode,
    command::AddByPairing, command::ClaimUsername, command::AddByUsername, command::SetVerified,
    command::UnsetVerified, command::SendAttachment, command::BackupExport, command::CreateGroup,
    command::GroupSend, command::LeaveGroup, command::MarkRead, command::SetReadReceipts,
    command::SetPinned>;

// A new command is its struct and its place here, and its row (name, whether it changes
// state) in command.cpp's table, which refuses to compile without it; the controller's dispatch
// over the variant then does not compile until it has the command's arm.
inline constexpr std::size_t kCommandCount = std::variant_size_v<Command>;
static_assert(kCommandCount == 33);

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

// ---------------------------------------------------------------------------------------------
// The reply envelope

inline constexpr std::string_view kMalformedCommandText = "malformed or unknown command";

// ok is true exactly when result is present and error absent; build it with the functions
// below, which keep that rule.
struct CommandResponse {
  bool ok = false;
  std::optional<vl::json::Value> result;
  std::optional<std::string> error;
  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// Returns {ok true, result}.
CommandResponse success_response(vl::json::Value result);
// Returns {ok false, error text}.
CommandResponse failure_response(std::string error_text);
// Returns the envelope of a body that did not decode.
CommandResponse malformed_command_response();
// Returns {ok true, result null} for success, or {ok false, the error's message}.
CommandResponse unit_result_to_response(const std::expected<void, AppError>& outcome);
// Returns {ok false, the error's message}.
CommandResponse error_to_response(AppError error);

// Returns the envelope's compact JSON: "ok", then "result" (keys of every object in ascending
// byte order) only when present, then "error" only when present. Writing cannot fail.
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
