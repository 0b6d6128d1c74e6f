#pragma once
// Test helpers that talk to a loopback server as a careless or hostile client would: raw bytes
// on a socket (repeated headers, chunked bodies that never end, a byte now and then) and the
// resident memory of a server process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velsora::loopback::testing {

inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// Reads until the peer closes or 30 s pass without a byte.
inline std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends request as it stands (nothing added) and answers everything the server wrote back
// until it closed the connection (ask for that with "Connection: close").
inline std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

inline int status_of(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

inline std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

struct Streamed {
  std::string response;  // what the server answered while the body streamed, if anything
  std::size_t sent = 0;  // body bytes the server took before it answered or closed
};

// Sends head, then an endless chunked body in chunks of 64 KiB, until the server answers or
// closes, or `limit` bytes are sent.
inline Streamed stream_chunked(int port, const std::string& head, std::size_t limit) {
  Streamed r;
  const int fd = connect_to(port);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string data(65536, 'x');
  char size_line[32];
  const int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  const std::string chunk =
      std::string(size_line, static_cast<std::size_t>(size_len)) + data + "\r\n";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t at = 0;  // within chunk
  char buf[8192];
  while (r.sent < limit) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        r.response.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      break;
    }
    if (!r.response.empty()) break;
    const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
    r.sent += static_cast<std::size_t>(n);
    if (at == chunk.size()) at = 0;
  }
  // Whatever else the answer holds.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!r.response.empty() && r.response.find("\r\n\r\n") == std::string::npos)
    r.response += read_all(fd);
  ::close(fd);
  return r;
}

// Connections that hold a server's workers: `idle` send nothing, `slow` send a request head one
// byte every 200 ms. They stay open until release() (or the destructor), 60 s at most.
class Hogs {
 public:
  Hogs(int port, int idle, int slow) {
    for (int i = 0; i < idle + slow; ++i) fds_.push_back(connect_to(port));
    for (int i = idle; i < idle + slow; ++i) {
      const int fd = fds_[static_cast<std::size_t>(i)];
      threads_.emplace_back([this, fd] {
        const std::string head = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::size_t k = 0; !released_ && std::chrono::steady_clock::now() < end; ++k) {
          const char c = k < head.size() ? head[k] : 'a';
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
          for (int t = 0; t < 4 && !released_; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~Hogs() { release(); }
  Hogs(const Hogs&) = delete;
  Hogs& operator=(const Hogs&) = delete;
  void release() {
    released_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::atomic<bool> released_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// VmRSS of a process in bytes (0 when it cannot be read).
inline std::size_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace velsora::loopback::testing
