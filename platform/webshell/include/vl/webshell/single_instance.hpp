#pragma once
// One running instance per user: a lock file decides who is primary; a later launch hands
// its arguments to the primary over a Unix socket (same uid only) and exits.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vl::webshell {

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  std::string activation_token;
};

// The primary's hold on the instance: the locked file and the listening socket.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();  // stops listening, unlinks the socket, releases the lock

  // Returns the listening socket, for the event loop to watch (-1 once released).
  [[nodiscard]] int listen_fd() const noexcept { return listen_fd_; }
  // Accepts one pending connection: a peer of another uid, a line over 64 KiB or a malformed
  // message gives nullopt; a valid hand-over is acknowledged with "ok".
  [[nodiscard]] std::optional<Handover> accept_one();
  // Ends the hold now (before a restart spawns its successor); a second call does nothing.
  void release();

 private:
  friend struct InstanceAcquire;
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

struct HandedOver {};

// Becomes primary (the lock was free) or hands self to the primary (acknowledged), trying for
// up to `patience`; an error text when neither worked. dir is created 0700.
[[nodiscard]] std::expected<std::variant<InstanceLock, HandedOver>, std::string> acquire_instance(
    const std::filesystem::path& dir, const Handover& self,
    std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace vl::webshell
