#pragma once
// Shows the user a folder in the desktop's file manager, the one that holds a file the program
// wrote itself. The opener is the desktop's own "xdg-open", started with an argument vector and
// no shell, so that nothing in the name can become a command of its own.

#include <expected>
#include <filesystem>
#include <string>

namespace vl::webshell {

// The folder of `file` opened for the user. `file` must be an absolute path naming a regular
// file (not a link to one) that exists now; the opener is started and not waited for (a child
// thread reaps it). An error text when the file is not there, or the opener cannot start.
[[nodiscard]] std::expected<void, std::string> open_containing_folder(
    const std::filesystem::path& file);

}  // namespace vl::webshell
