/*
 * Lets one process per directory act as the primary and makes later launches hand it their command
 * line. acquire_instance alternates between taking a file lock and sending one JSON line over a
 * Unix socket, until one of them works or the patience runs out. The lock alone decides who is
 * primary, so the socket file is replaced and removed only while the lock is held. The primary
 * collects a message with accept_one, whose "ok" reply tells the sender to stop retrying.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vl/json/json.hpp>
#include <vl/webshell/single_instance.hpp>

namespace vl::webshell {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

bool make_address(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = p.native();
  // The >= leaves room for a terminating NUL, which the memset above has already written.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// read_line ends a message at the first line feed, so the JSON itself has to stay on one line.
std::string encode(const Handover& h) {
  json::Value argv = json::Value::array();
  for (const auto& a : h.argv) argv.push_back(json::Value::string(json::lossy_utf8(a)));
  json::Value msg = json::Value::object();
  msg.set("argv", std::move(argv));
  msg.set("cwd", json::Value::string(json::lossy_utf8(h.cwd)));
  msg.set("activation_token", json::Value::string(json::lossy_utf8(h.activation_token)));
  return json::write(msg) + "\n";
}

// One non-string in argv rejects the whole message, while cwd and activation_token keep their
// defaults when absent or of another type.
std::optional<Handover> decode(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  Handover h;
  auto argv = v->find("argv");
  if (argv == nullptr || !argv->is_array()) return std::nullopt;
  for (const auto& a : *argv->as_array()) {
    if (!a.is_string()) return std::nullopt;
    h.argv.push_back(*a.as_string());
  }
  if (auto cwd = v->find("cwd"); cwd != nullptr && cwd->is_string()) h.cwd = *cwd->as_string();
  if (auto t = v->find("activation_token"); t != nullptr && t->is_string())
    h.activation_token = *t->as_string();
  return h;
}

// Reads until a line feed, with a deadline; nullopt on timeout, error or an over-long line.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string buf;
  char chunk[4096];
  // The size is tested before each read, so buf can pass kMaxLine by at most one chunk, 65536 +
  // 4096 bytes.
  while (buf.size() <= kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, whose default
    // action ends the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool hand_over(const std::filesystem::path& sock, const Handover& self) {
  sockaddr_un addr;
  if (!make_address(sock, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send_all(fd, encode(self));
  if (ok) {
    // connect succeeds once the connection is queued, before the primary has read anything, so
    // only the "ok" line proves delivery.
    auto ack = read_line(fd, 2000);
    ok = ack && *ack == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct InstanceAcquire {
  static std::optional<InstanceLock> try_primary(const std::filesystem::path& dir) {
    auto lock_path = dir / "instance.lock";
    int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lfd < 0) return std::nullopt;
    // The kernel drops this lock when its holder dies, so an instance.lock file left on disk
    // blocks nobody.
    if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lfd);
      return std::nullopt;
    }
    auto sock_path = dir / "instance.sock";
    ::unlink(sock_path.c_str());  // left behind by a primary that died
    sockaddr_un addr;
    int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // bind creates the socket file with 0777 minus the umask, here 0600. The umask belongs to the
    // whole process, so it is put back on success and failure alike.
    mode_t old = ::umask(0177);
    bool ok = sfd >= 0 && make_address(sock_path, addr) &&
              ::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(sfd, 8) == 0;
    ::umask(old);
    if (!ok) {
      if (sfd >= 0) ::close(sfd);
      ::close(lfd);
      return std::nullopt;
    }
    return InstanceLock(lfd, sfd, sock_path);
  }
};

// Setting the source to -1 keeps its destructor from closing the descriptors and unlinking the
// socket that now belong to the new object.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : lock_fd_(std::exchange(o.lock_fd_, -1)),
      listen_fd_(std::exchange(o.listen_fd_, -1)),
      socket_path_(std::move(o.socket_path_)) {}

InstanceLock::~InstanceLock() { release(); }

// The socket file goes while the lock is still held; in the other order a new primary could
// already have bound that path and would lose its socket.
void InstanceLock::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

std::optional<Handover> InstanceLock::accept_one() {
  // The listening socket is non-blocking, so this returns nullopt at once when nobody is waiting.
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Handover> out;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
    if (auto line = read_line(fd, 2000)) {
      out = decode(*line);
      if (out) (void)send_all(fd, "ok\n");
    }
  }
  ::close(fd);
  return out;
}

std::expected<std::variant<InstanceLock, HandedOver>, std::string> acquire_instance(
    const std::filesystem::path& dir, const Handover& self, std::chrono::milliseconds patience) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto deadline = std::chrono::steady_clock::now() + patience;
  // Retrying covers a primary that has the lock but does not listen yet, and one that exits
  // between the two attempts. Both are tried once even with zero patience.
  for (;;) {
    if (auto lock = InstanceAcquire::try_primary(dir))
      return std::variant<InstanceLock, HandedOver>(std::move(*lock));
    if (hand_over(dir / "instance.sock", self))
      return std::variant<InstanceLock, HandedOver>(HandedOver{});
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(std::string("another instance holds the lock but does not answer"));
}

}  // namespace vl::webshell
