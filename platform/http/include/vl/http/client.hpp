#pragma once
// A blocking HTTP(S) client with the house rules built in: plain http only to loopback hosts,
// https verified against compiled-in roots, redirects only within one origin (method and body
// kept), a connect time-out, a stall time-out, capped answer bodies and no proxy. A call makes a
// fresh connection and keeps nothing, unless its options hold a connection cache.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent for POST
  // No byte for this long fails the request; without it a stalled server holds the caller
  // (and any lock it holds) for ever.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds connect_timeout{30};
  // Overall limit of the whole exchange, redirects included; none when absent.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // Answers whose body grows past this are cut off while they stream.
  std::size_t max_body = 10 * 1024 * 1024;
  // Redirect answers followed in a row; one more fails the request.
  int max_redirects = 4;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the answer arrived but its body could not be read whole (it exceeded max_body,
  // or the transfer broke after the status line); `body` is then incomplete.
  std::optional<std::string> body_error;
};

struct Failure {
  // The request did not complete; `what` is a description for people, never a secret.
  std::string what;
};

// Connections left open by one request for the next one to the same origin, so that a run of
// requests pays for one connection (and one TLS handshake) instead of one each. Every request
// still passes every rule; a connection is only ever reused for its own scheme, host and port.
// Safe to use from several threads at once: each request has a connection of its own.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // For perform: an idle transfer handle (with the connections it keeps), or nullptr.
  void* take();
  // For perform: a handle it is done with; beyond a few idle ones it is closed.
  void give_back(void* handle);

 private:
  static constexpr std::size_t kMaxIdle = 4;
  struct Idle;
  std::unique_ptr<Idle> idle_;
};

// Options of one client; the defaults are the production rules.
struct ClientOptions {
  // PEM roots used instead of the compiled-in set (tests that run their own TLS server).
  std::optional<std::string> roots_pem;
  // Where requests leave their connections open for the next ones; none: every request makes
  // its own connection and closes it.
  std::shared_ptr<ConnectionCache> connections;
  // Caps the overall limit of every request of this client (tests that cannot wait long).
  std::optional<std::chrono::milliseconds> deadline;
};

// Performs one request; returns the final answer (after same-origin redirects), or a Failure
// when no answer was had: a refused URL (not http(s), plain http to a host that is not
// loopback, a redirect to another origin or from https to http), name resolution, connection,
// TLS, time-out, too many redirects or a broken transfer before the status line.
[[nodiscard]] std::expected<Response, Failure> perform(const Request& request,
                                                       const ClientOptions& options = {});

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The compiled-in root certificates (PEM).
[[nodiscard]] std::string_view builtin_roots_pem();

}  // namespace vl::http
