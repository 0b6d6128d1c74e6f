/*
 * Turns errors into the text a caller reads and decides, against a fixed grant list, whether a
 * page's command may run.
 */
#include <vl/webshell/acl.hpp>

namespace vl::webshell {

// Details that already read as whole sentences pass unchanged; the others get a prefix, so an io
// error with detail "disk full" becomes "io error: disk full".
std::string message(const Error& e) {
  switch (e.code) {
    case Errc::not_allowed:
    case Errc::not_found:
    case Errc::bad_argument:
      return e.detail;
    case Errc::task_failed:
      return "task failed: " + e.detail;
    case Errc::window:
      return "window error: " + e.detail;
    case Errc::tray:
      return "tray error: " + e.detail;
    case Errc::io:
      return "io error: " + e.detail;
    case Errc::update:
      return e.detail;
    case Errc::config:
      return "configuration error: " + e.detail;
  }
  // Reached only if code holds a value outside the cases above.
  return e.detail;
}

Acl Acl::standard() {
  return Acl({
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
      "plugin:window|is_maximized",
      "plugin:window|is_visible",
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:deep-link|get_current",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
      "plugin:autostart|is_enabled",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
      "plugin:process|exit",
      "plugin:notification|is_permission_granted",
      "plugin:app|version",
      "plugin:app|name",
  });
}

// All three caller conditions must hold, whatever the key. The grant list then matters for
// "plugin:" keys alone: "greet" from the main page passes unlisted, while "plugin:fs|read" is
// refused.
std::expected<void, Error> Acl::judge(std::string_view key, const Caller& caller) const {
  bool plugin = key.starts_with("plugin:");
  bool caller_ok = caller.app_origin && caller.top_frame && caller.window_label == "main";
  if (caller_ok && (!plugin || granted_.contains(key))) return {};
  return std::unexpected(
      Error{Errc::not_allowed, "Command " + std::string(key) + " not allowed by ACL"});
}

}  // namespace vl::webshell
