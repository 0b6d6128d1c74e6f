// The folder opener. The folder is handed over as the opener's one argument; being an absolute
// path it begins with "/" and cannot be taken for an option (not every opener knows "--").

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include <vl/webshell/opener.hpp>

extern char** environ;

namespace vl::webshell {

std::expected<void, std::string> open_containing_folder(const std::filesystem::path& file) {
  if (!file.is_absolute() || !file.has_filename()) return std::unexpected("not a saved file");
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("the saved file is no longer there");
  }
  const std::string folder = file.parent_path().string();
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return std::unexpected("cannot open the folder");
  // The opener's chatter is not ours to show, and it reads nothing.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = folder;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    return std::unexpected(std::string("cannot open the folder: ") + std::strerror(failed));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vl::webshell
