#pragma once
// The one error type of the desktop framework: a code and a detail text.

#include <cstdint>
#include <string>

namespace vl::webshell {

enum class Errc : std::uint8_t {
  not_allowed,
  not_found,
  bad_argument,
  task_failed,
  window,
  tray,
  io,
  update,
  config
};

struct Error {
  Errc code;
  std::string detail;
};

// Returns the text of an error as the page or standard error sees it: the code's fixed prefix
// and the detail ("io error: ..."); not_allowed, not_found, bad_argument and update return
// detail alone, which carries their whole text.
std::string message(const Error& e);

}  // namespace vl::webshell
