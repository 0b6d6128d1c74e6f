#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>
#include <vl/http/client.hpp>

namespace vl::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses an absolute URL and checks that the rules allow it.
std::expected<Origin, Failure> checked_origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(Failure{"invalid URL"});
  }
  Origin o;
  o.scheme = lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  o.host = lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  o.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (o.scheme != "https" && o.scheme != "http") {
    return std::unexpected(Failure{"unsupported URL scheme"});
  }
  if (o.host.empty()) return std::unexpected(Failure{"URL has no host"});
  if (o.scheme == "http" && !is_loopback_host(o.host)) {
    return std::unexpected(Failure{"plain http is allowed only to loopback hosts"});
  }
  return o;
}

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

struct Hop {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
  std::optional<std::string> location;
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A handle for one exchange: an idle one of the cache (its open connections come with it) or a
// fresh one. Back in the cache it goes after the exchange, whatever its outcome; curl itself
// drops a connection that broke or that the server closed.
class Lease {
 public:
  Lease(ConnectionCache* cache, Easy easy) : cache_(cache), easy_(std::move(easy)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (cache_ != nullptr && easy_) cache_->give_back(easy_.release());
  }
  CURL* get() const noexcept { return easy_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(easy_); }

 private:
  ConnectionCache* cache_;
  Easy easy_;
};

Lease lease(const ClientOptions& opts) {
  if (opts.connections) {
    if (CURL* idle = opts.connections->take()) {
      // Every option goes back to its default; the connections and caches stay.
      curl_easy_reset(idle);
      return Lease(opts.connections.get(), Easy(idle));
    }
    return Lease(opts.connections.get(), Easy(curl_easy_init()));
  }
  return Lease(nullptr, Easy(curl_easy_init()));
}

std::expected<Hop, Failure> one_exchange(const Request& req, const std::string& url,
                                         const ClientOptions& opts,
                                         std::chrono::steady_clock::time_point deadline,
                                         bool has_deadline, bool tls) {
  const Lease easy = lease(opts);
  if (!easy) return std::unexpected(Failure{"could not create an HTTP client"});
  CURL* c = easy.get();
  Hop hop;
  Sink sink{&hop.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxy settings of the environment are never consulted.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(req.connect_timeout).count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  if (has_deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Failure{"request timed out"});
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // Only https reads the roots: copied into every plain loopback request (a poll makes one
  // per envelope), they cost more than the rest of the request's set-up.
  if (tls) {
    const std::string_view roots =
        opts.roots_pem ? std::string_view(*opts.roots_pem) : builtin_roots_pem();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise ask for 100-continue on larger bodies and wait for it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    return std::unexpected(Failure{"unsupported request method"});
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  if (rc != CURLE_OK) {
    if (sink.too_large) {
      hop.body_error = "response body exceeds " + std::to_string(req.max_body) + " bytes";
    } else if (hop.status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                                   rc == CURLE_OPERATION_TIMEDOUT)) {
      hop.body_error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    } else {
      return std::unexpected(Failure{errbuf[0] ? errbuf : curl_easy_strerror(rc)});
    }
  }
  if (hop.status >= 300 && hop.status < 400 && !hop.body_error) {
    char* loc = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.location = loc;
  }
  return hop;
}

}  // namespace

struct ConnectionCache::Idle {
  std::mutex lock;
  std::vector<CURL*> handles;
};

ConnectionCache::ConnectionCache() : idle_(std::make_unique<Idle>()) { global_init(); }

ConnectionCache::~ConnectionCache() {
  for (CURL* c : idle_->handles) curl_easy_cleanup(c);
}

CURL* ConnectionCache::take() {
  const std::lock_guard<std::mutex> hold(idle_->lock);
  if (idle_->handles.empty()) return nullptr;
  CURL* c = idle_->handles.back();
  idle_->handles.pop_back();
  return c;
}

void ConnectionCache::give_back(CURL* c) {
  {
    const std::lock_guard<std::mutex> hold(idle_->lock);
    if (idle_->handles.size() < kMaxIdle) {
      idle_->handles.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  h = lower(h);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

std::expected<Response, Failure> perform(const Request& request, const ClientOptions& options) {
  global_init();
  auto first = checked_origin(request.url);
  if (!first) return std::unexpected(first.error());
  const Origin origin = *first;
  std::optional<std::chrono::milliseconds> limit = request.overall_timeout;
  if (options.deadline && (!limit || *options.deadline < *limit)) limit = options.deadline;
  const bool has_deadline = limit.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + (has_deadline ? *limit : std::chrono::milliseconds(0));

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    // Redirects stay within the origin, so its scheme is every hop's.
    auto hop =
        one_exchange(request, url, options, deadline, has_deadline, origin.scheme == "https");
    if (!hop) return std::unexpected(hop.error());
    if (!hop->location) {
      return Response{hop->status, std::move(hop->body), std::move(hop->body_error)};
    }
    if (redirects >= request.max_redirects) {
      return std::unexpected(Failure{"too many redirects"});
    }
    auto next = checked_origin(*hop->location);
    if (!next) return std::unexpected(Failure{"redirect refused: " + next.error().what});
    if (!(*next == origin)) {
      // Covers https to http as well: the scheme is part of the origin.
      return std::unexpected(Failure{"redirect to another origin refused"});
    }
    url = *hop->location;
  }
}

}  // namespace vl::http
