// Start at login: an autostart desktop entry that runs the program with the configured
// arguments. Enabled is what a desktop reads it as: present, and neither hidden nor switched off.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "shell_internal.hpp"

namespace vl::webshell::internal {
namespace {

Path autostart_path(const AppCore* core) {
  return core->paths.config / "autostart" / (core->ctx.app.identifier + ".desktop");
}

}  // namespace

bool autostart_enabled(const AppCore* core) {
  std::ifstream in(autostart_path(core));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

std::expected<void, Error> set_autostart(const AppCore* core, bool on) {
  if (!on) {
    if (::unlink(autostart_path(core).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(Error{Errc::io, std::strerror(errno)});
    return {};
  }
  std::string content = "[Desktop Entry]\nType=Application\nName=" + core->ctx.app.product_name +
                        "\nExec=" + exec_line(core->exe, core->autostart_args) +
                        "\nX-GNOME-Autostart-enabled=true\n";
  return write_desktop_file(autostart_path(core), content);
}

}  // namespace vl::webshell::internal
