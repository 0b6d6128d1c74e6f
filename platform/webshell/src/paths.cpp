/*
 * Works out the per-user folders the program keeps its files in, taking an environment variable
 * only when it holds an absolute path and otherwise building on HOME. resolve_paths comes first,
 * because download_dir needs the config folder it found to read the desktop's own list of user
 * folders. Both hand problems back as text.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vl/webshell/paths.hpp>

namespace vl::webshell {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

// An empty result means neither the variable nor HOME gave a base, and the caller has to test for
// it.
std::filesystem::path or_home(const char* name, const std::filesystem::path& home,
                              const char* rel) {
  auto p = absolute_env(name);
  if (!p.empty()) return p;
  if (home.empty()) return {};
  return home / rel;
}

}  // namespace

std::expected<Paths, std::string> resolve_paths() {
  auto home = absolute_env("HOME");
  Paths p;
  p.data = or_home("XDG_DATA_HOME", home, ".local/share");
  p.state = or_home("XDG_STATE_HOME", home, ".local/state");
  p.config = or_home("XDG_CONFIG_HOME", home, ".config");
  p.cache = or_home("XDG_CACHE_HOME", home, ".cache");
  p.runtime = absolute_env("XDG_RUNTIME_DIR");
  if (p.runtime.empty()) p.runtime = p.cache;
  if (p.data.empty()) return std::unexpected(std::string("no home folder"));
  return p;
}

std::expected<std::filesystem::path, std::string> download_dir(const Paths& paths) {
  if (auto p = absolute_env("XDG_DOWNLOAD_DIR"); !p.empty()) return p;
  std::ifstream in(paths.config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    // Cuts off the key and the closing quote: the line XDG_DOWNLOAD_DIR="$HOME/Dl" leaves
    // $HOME/Dl, which becomes /home/u/Dl when HOME is /home/u.
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.starts_with("$HOME")) {
      auto home = absolute_env("HOME");
      if (home.empty()) break;
      v = home.string() + v.substr(5);
    }
    if (!v.starts_with('/')) break;
    return std::filesystem::path(v);
  }
  // Desktops without user folders: the folder other programs use then, made private when it
  // has to be made at all.
  auto home = absolute_env("HOME");
  if (home.empty()) {
    return std::unexpected(
        std::string("no download folder is configured (XDG_DOWNLOAD_DIR) and no home folder"));
  }
  std::filesystem::path fallback = home / "Downloads";
  // An existing entry is no error here; the stat below follows links and settles whether it is a
  // folder.
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + fallback.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fallback.string() + " is not a folder");
  }
  return fallback;
}

}  // namespace vl::webshell
