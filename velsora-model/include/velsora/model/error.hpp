#pragma once
// AppError: the one error of the controller and of the routines around it. Its message is the
// text a failed reply carries and the page shows unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velsora::model {

enum class AppErrorKind : std::uint8_t {
  Client = 0,     // carries the client error's rendered message
  Transport = 1,  // carries the relay transport error's rendered message
  NoSessionOrCard = 2,
  BadAccountId = 3,
  SnapshotRestore = 4,
  Blocked = 5,
  BadAttachmentData = 6,
  AttachmentSize = 7,
  BackupOpen = 8,
  BackupPassphraseTooShort = 9,
  Group = 10,  // carries a text the controller composes
  Save = 11,   // the account's state could not be written; carries the whole text
};

inline constexpr std::size_t kAppErrorKinds = 12;

// An AppError value: its kind and, for Client, Transport and Group, the inner text. The
// client's and the transport's errors belong to the client layer above this one, so they
// arrive here already rendered.
class AppError {
 public:
  // Whether the service answered at all: a failure to reach it (the network, not a refusal) is
  // shown as being offline, and what was sent waits in the outbox.
  enum class Reach : std::uint8_t { Answered, Unreachable };

  // A variant without payload; the detail of Client, Transport and Group is then empty.
  constexpr explicit AppError(AppErrorKind kind) noexcept : kind_(kind) {}

  static AppError client(std::string client_error_message, Reach reach = Reach::Answered) {
    return AppError(AppErrorKind::Client, std::move(client_error_message), reach);
  }
  static AppError transport(std::string transport_error_message, Reach reach = Reach::Answered) {
    return AppError(AppErrorKind::Transport, std::move(transport_error_message), reach);
  }
  static AppError group(std::string text) { return AppError(AppErrorKind::Group, std::move(text)); }
  // "could not save this account (<reason>)", then "; " and what it means for the command.
  static AppError save(std::string_view reason, std::string_view consequence) {
    std::string text = "could not save this account (";
    text += reason;
    text += ")";
    if (!consequence.empty()) {
      text += "; ";
      text += consequence;
    }
    return AppError(AppErrorKind::Save, std::move(text));
  }

  AppErrorKind kind() const noexcept { return kind_; }
  // The inner text of Client, Transport, Group and Save; empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  // Whether the failure was that the service could not be reached.
  bool unreachable() const noexcept { return reach_ == Reach::Unreachable; }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(AppErrorKind kind, std::string detail, Reach reach = Reach::Answered)
      : kind_(kind), detail_(std::move(detail)), reach_(reach) {}

  AppErrorKind kind_;
  std::string detail_;
  Reach reach_ = Reach::Answered;
};

// Appends the error's message to `sink` and returns it; rendering cannot fail.
std::string& fmt_app_error(const AppError& error, std::string& sink);
// Returns the error's message.
std::string message(const AppError& error);

}  // namespace velsora::model
