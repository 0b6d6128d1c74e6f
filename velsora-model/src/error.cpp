/*
 * Turns an AppError into readable text: its kind selects an entry in a fixed table, and for some
 * kinds the error's own detail follows.
 */
#include <array>
#include <velsora/model/error.hpp>

namespace velsora::model {

namespace {

// Fixed messages by kind; for the three kinds with a payload, the prefix in front of it.
constexpr std::array<std::string_view, kAppErrorKinds> kMessages = {
    "client error: ",
    "transport failed: ",
    "no session or contact card for that peer",
    "account id must be 32-byte lowercase hex",
    "encrypted snapshot could not be restored",
    "that contact is blocked",
    "attachment data is not valid base64",
    "attachment is empty or larger than the 4 MiB limit",
    "backup could not be opened (wrong passphrase or damaged file)",
    "backup passphrase must be at least 9 characters",
    "group error: ",
    "",
};

}  // namespace

// Appends to whatever sink already holds and returns the same string, so a caller can build a
// longer line around it.
std::string& fmt_app_error(const AppError& error, std::string& sink) {
  // The kind's number is the index, so the table must stay in the order of the kind values.
  sink.append(kMessages[static_cast<std::size_t>(error.kind())]);
  switch (error.kind()) {
    case AppErrorKind::Client:
    case AppErrorKind::Transport:
    case AppErrorKind::Group:
    case AppErrorKind::Save:
      sink.append(error.detail());
      break;
    default:
      break;
  }
  return sink;
}

std::string message(const AppError& error) {
  std::string out;
  fmt_app_error(error, out);
  return out;
}

}  // namespace velsora::model
