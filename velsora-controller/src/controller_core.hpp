#pragma once
// The controller's core, for its own sources only: the parts as they reach them (in(c)), and
// what every road shares: the errors it answers, the write before anything leaves, the log and
// the lines of the account's own, the control messages. Each road declares the rest in its own
// header (controller_outbound.hpp, controller_inbound.hpp, controller_contacts.hpp,
// controller_groups.hpp, controller_strangers.hpp, controller_attachments.hpp, backup_export.hpp).
// Only velsora-controller's sources and the seams of its test support include them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/controller/controller.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {

// The controller's parts as its own sources reach them: in(c).people.contacts, say. Each part
// keeps what holds between its own members (the log with its index, the group engine with its
// last export, the republish wait, the changed flag); what holds across parts is kept by the
// operations below and by those of the roads.
struct ControllerCoreView {
  const AppController::Identity& identity;
  const AppController::People& people;
  const AppController::Chats& chats;
  const AppController::Groups& mls;
  const AppController::Delivery& delivery;
  const ChangeTracking& changes;
  const AppController::Host& host;
};
struct ControllerCore {
  AppController::Identity& identity;
  AppController::People& people;
  AppController::Chats& chats;
  AppController::Groups& mls;
  AppController::Delivery& delivery;
  ChangeTracking& changes;
  AppController::Host& host;

  static ControllerCore of(AppController& c) noexcept {
    return {c.identity_, c.people_, c.chats_, c.groups_, c.delivery_, c.changes_, c.host_};
  }
  static ControllerCoreView of(const AppController& c) noexcept {
    return {c.identity_, c.people_, c.chats_, c.groups_, c.delivery_, c.changes_, c.host_};
  }
};
inline ControllerCore in(AppController& c) noexcept { return ControllerCore::of(c); }
inline ControllerCoreView in(const AppController& c) noexcept { return ControllerCore::of(c); }

// The controller's error for a client's or a transport's: its text, and whether the failure was
// that the directory or the relay could not be reached (which the page shows as offline).
[[nodiscard]] inline model::AppError client_app_error(const client::ClientError& e) {
  return model::AppError::client(client::fmt_client_error(e),
                                 e.kind == client::ClientErrorKind::Transport
                                     ? model::AppError::Reach::Unreachable
                                     : model::AppError::Reach::Answered);
}
[[nodiscard]] inline model::AppError transport_app_error(const client::TransportError& e) {
  return model::AppError::transport(client::fmt_transport_error(e),
                                    e.kind == client::TransportErrorKind::Network
                                        ? model::AppError::Reach::Unreachable
                                        : model::AppError::Reach::Answered);
}

// What a failed write means for the command that needed it.
inline constexpr std::string_view kNothingSent = "nothing was sent";
inline constexpr std::string_view kNothingTaken = "nothing more was taken from the relay";

// Asks the host to write the whole state now; Save (with the consequence) when it could not.
[[nodiscard]] std::expected<void, AppError> persist_now(AppController& controller,
                                                        std::string_view consequence);

// Appends a message with the next seq and the controller's time; returns a copy.
ChatMessage log_message(AppController& controller, model::Direction direction,
                        const ConversationId& peer, std::string text,
                        std::optional<model::Attachment> att, std::optional<std::string> from);

// Sets the digest of the message with that seq and its pending flag to !taken_at_once.
void set_message_digest(AppController& controller, std::uint64_t seq, std::string digest,
                        bool taken_at_once);

// Logs a line of the account's own in a person's conversation (ChatMessage::system) and lists
// the conversation for the page; nothing when the last thing there is that same line.
std::optional<ChatMessage> log_system_line(AppController& controller, const ConversationId& peer,
                                           std::string text);

// The same for a line that may come again and again (a stranger's files that never come whole,
// envelopes that do not open): every earlier line of its kind in the conversation, those whose
// text begins with `kind`, goes, and this one ends with how many it stands for, " (N times)".
std::optional<ChatMessage> log_folded_line(AppController& controller, const ConversationId& peer,
                                           std::string_view kind, std::string text);

// The line for a message that does not open, in a person's conversation or a group's, and
// the kind its lines fold under.
inline constexpr std::string_view kUnopenedKind = "A message from this person could not be opened";
inline constexpr std::string_view kUnopenedText =
    "A message from this person could not be opened here, so it is not shown.";

// Appends a notice of the controller's own, marked with its kind (model::kTimerNotice, ...),
// to a conversation: Outgoing where it tells of this account's doing, Incoming of the other
// side's. Unlike log_message it makes no one a chosen contact.
ChatMessage log_marked_notice(AppController& c, model::Direction direction,
                              const ConversationId& conv, std::string text, std::string_view kind);
// The line a timer change leaves in its conversation: who set it (this account or the other
// person) and to what; a group's timer is this device's alone.
std::string timer_notice_text(bool own, std::uint64_t secs, bool group);

// Returns the log messages of one conversation, oldest first.
[[nodiscard]] inline std::vector<const ChatMessage*> conversation_messages(
    AppController& controller, const model::ConversationKey& key) {
  return in(controller).chats.log.conversation(key);
}

// The same for a reader: the log's index is a cache its reading builds, so asking changes
// nothing the controller holds.
[[nodiscard]] inline std::vector<const ChatMessage*> conversation_messages(
    const AppController& controller, const model::ConversationKey& key) {
  return const_cast<MessageLog&>(in(controller).chats.log).conversation(key);
}
// Whether the log holds anything of a conversation.
[[nodiscard]] inline bool has_conversation(const AppController& controller,
                                           const model::ConversationKey& key) {
  return !conversation_messages(controller, key).empty();
}

// Returns what a logged message is, its conversation judged by the groups held now.
[[nodiscard]] model::Notice notice_of(const AppController& controller, const ChatMessage& message);

// The 14-byte marker that starts every control message.
inline constexpr std::string_view kControlMarker =
    "\x1b"
    "VELSORA-CTRL"
    "\x1b";
// Returns marker ‖ the object written compactly with its keys in ascending byte order.
[[nodiscard]] vl::Bytes build_control_message(const vl::json::Value& object);

// The quotation marks the lines of the account's own put around a name or a text.
inline constexpr std::string_view kOpenQuote = "\xE2\x80\x9C";   // U+201C
inline constexpr std::string_view kCloseQuote = "\xE2\x80\x9D";  // U+201D

}  // namespace velsora::controller
