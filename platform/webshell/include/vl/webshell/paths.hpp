#pragma once
// The per-user folders of the XDG base-directory and user-dirs conventions. A relative value
// of a variable is ignored, as the convention says.

#include <expected>
#include <filesystem>
#include <string>

namespace vl::webshell {

struct Paths {
  std::filesystem::path data;     // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path state;    // $XDG_STATE_HOME or ~/.local/state
  std::filesystem::path config;   // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path cache;    // $XDG_CACHE_HOME or ~/.cache
  std::filesystem::path runtime;  // $XDG_RUNTIME_DIR, else the cache folder
};

// Resolves the folders from the environment; an error when neither the variable nor HOME is
// an absolute path for the data folder.
[[nodiscard]] std::expected<Paths, std::string> resolve_paths();

// The user's download folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of user-dirs.dirs in
// the config folder ("$HOME/..." expanded), else $HOME/Downloads, created 0700 when missing;
// an error when there is no home folder or that folder cannot be made.
[[nodiscard]] std::expected<std::filesystem::path, std::string> download_dir(const Paths& paths);

}  // namespace vl::webshell
