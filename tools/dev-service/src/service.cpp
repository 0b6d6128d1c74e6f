#include <httplib.h>
#include <sys/socket.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <cstdint>
#include <deque>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/loopback/server_limits.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

#include "state.hpp"

namespace velsora::devservice {
namespace {

namespace json = vl::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 4u * 1024 * 1024;
// What the request log may hold of bodies and answers, beyond its count of entries.
constexpr std::size_t kMaxLogBytes = 32u * 1024 * 1024;
constexpr std::size_t kMaxCiphertext = 1048576;
constexpr std::size_t kMaxQueueItems = 10000;
constexpr std::size_t kMaxQueueBytes = 64u * 1024 * 1024;
constexpr std::size_t kMaxCard = 65536;
constexpr std::size_t kPubSize = 1344;
constexpr std::size_t kSigSize = 2484;
constexpr char kPairingAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string hex(vl::ByteView b) { return vl::crypto::hex_encode(b); }

std::optional<vl::Bytes> unhex(std::string_view s) {
  auto b = vl::crypto::hex_decode(s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// A 64-digit lower-case hex id of a path.
std::optional<AccountId> path_id(const std::string& s) {
  if (s.size() != 64) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto b = unhex(s);
  AccountId id{};
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

void answer(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::write_sorted(body), "application/json");
}

void reason(httplib::Response& res, int status, std::string_view why) {
  json::Value body = json::Value::object();
  body.set("reason", json::Value::string(std::string(why)));
  answer(res, status, body);
}

void empty_object(httplib::Response& res, int status) { answer(res, status, json::Value::object()); }

bool fault_path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

// The descriptor of the connection a request arrived on, found by its two addresses.
int connection_fd(const httplib::Request& req) {
  const std::string local_port = req.get_header_value("LOCAL_PORT");
  const std::string remote_port = std::to_string(req.remote_port);
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (std::to_string(port_of(local)) == local_port && std::to_string(port_of(peer)) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The sequence number of the request this thread is answering, in the log's numbering.
thread_local std::size_t t_log_index = 0;
// A hold scripted to come after the request was handled (and logged with its status), before
// its answer is written.
thread_local std::chrono::milliseconds t_after_hold{0};

std::size_t entry_bytes(const LoggedRequest& e) { return e.body.size() + e.answer.size(); }

}  // namespace

struct DevService::Impl {
  Config config;
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::string host;
  std::atomic<bool> write_failed{false};

  mutable std::mutex mu;  // all state below
  std::condition_variable arrivals;
  bool stopping = false;
  std::int64_t clock_offset = 0;
  std::uint64_t release_gen = 0;
  State state;

  // Route proofs that held (their three header texts), with the route each proved: a client
  // sends the same proof with every request of one poll, and checking one expands a
  // post-quantum public key. The time window is checked on every request all the same.
  std::mutex proofs_mu;
  std::deque<std::pair<std::string, AccountId>> proofs_held;
  static constexpr std::size_t kProofsHeld = 64;

  mutable std::mutex log_mu;
  // The newest requests only: at most config.request_log of them and kMaxLogBytes of their
  // bodies and answers, so that a long run keeps its memory. log_first numbers log.front().
  std::deque<LoggedRequest> log;
  std::size_t log_first = 0;
  std::size_t log_bytes = 0;
  std::vector<Fault> faults;

  // Under log_mu: the entry of sequence number n, when it is still kept.
  LoggedRequest* log_entry(std::size_t n) {
    if (n < log_first || n - log_first >= log.size()) return nullptr;
    return &log[n - log_first];
  }

  // Under log_mu: drops the oldest entries until the log is within its bounds.
  void trim_log() {
    while (!log.empty() && (log.size() > config.request_log || log_bytes > kMaxLogBytes)) {
      log_bytes -= entry_bytes(log.front());
      log.pop_front();
      ++log_first;
    }
  }

  // Under log_mu: sets the answer of entry n.
  void set_answer(std::size_t n, const std::string& text) {
    LoggedRequest* e = log_entry(n);
    if (e == nullptr) return;
    log_bytes = log_bytes - e->answer.size() + text.size();
    e->answer = text;
    trim_log();
  }

  std::int64_t now() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return static_cast<std::int64_t>(secs) + clock_offset;
  }

  // Rewrites the state file; false when it could not (the service goes on: the request that
  // needed the write is refused instead, and the next write tries again).
  [[nodiscard]] bool persist() {
    if (!config.state_file) return true;
    if (!write_state_file(*config.state_file, state)) {
      write_failed = true;
      std::fprintf(stderr, "velsora-dev-service: could not write the state file\n");
      return false;
    }
    write_failed = false;
    return true;
  }

  // Waits up to d unless the service stops (or the test releases its holds) first.
  void sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    const std::uint64_t gen = release_gen;
    arrivals.wait_for(lock, d, [&] { return stopping || release_gen != gen; });
  }

  std::optional<Fault> take_fault(const httplib::Request& req, const std::optional<AccountId>& route) {
    std::lock_guard lock(log_mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != req.method || !fault_path_matches(it->path, req.path)) continue;
      if (it->route && (!route || *it->route != *route)) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
      Fault f = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // The route a fault may be scoped to: the body's route_id of a submit, the path's of a poll or
  // wait.
  static std::optional<AccountId> request_route(const httplib::Request& req) {
    if (req.method == "POST" && req.path == "/relay/submit") {
      auto v = json::parse(req.body);
      if (!v) return std::nullopt;
      const json::Value* r = v->find("route_id");
      if (r == nullptr || !r->is_string()) return std::nullopt;
      return path_id(lower(*r->as_string()));
    }
    for (const char* prefix : {"/relay/poll/", "/relay/wait/"}) {
      if (req.path.starts_with(prefix)) return path_id(req.path.substr(std::string_view(prefix).size()));
    }
    return std::nullopt;
  }

  // Logs the request and applies the first matching scripted fault; true when the fault
  // answered. Runs inside each handler, once the body has been read.
  bool intercept(const httplib::Request& req, httplib::Response& res) {
    return pre_routing(req, res) == httplib::Server::HandlerResponse::Handled;
  }

  httplib::Server::HandlerResponse pre_routing(const httplib::Request& req, httplib::Response& res) {
    if (config.request_log > 0) {
      LoggedRequest entry;
      entry.method = req.method;
      entry.path = req.path;
      for (const auto& [k, v] : req.headers) {
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        entry.headers.emplace_back(k, v);
      }
      std::stable_sort(entry.headers.begin(), entry.headers.end(),
                       [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
      entry.body = req.body;
      std::lock_guard lock(log_mu);
      t_log_index = log_first + log.size();
      log_bytes += entry_bytes(entry);
      log.push_back(std::move(entry));
      trim_log();
    } else {
      t_log_index = SIZE_MAX;
    }
    auto fault = take_fault(req, request_route(req));
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    if (fault->after) {
      t_after_hold = fault->delay;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (fault->delay.count() > 0) sleep_for(fault->delay);
    switch (fault->act) {
      case Fault::Act::Proceed:
        return httplib::Server::HandlerResponse::Unhandled;
      case Fault::Act::Answer:
        res.status = fault->status;
        for (const auto& [k, v] : fault->headers) res.set_header(k, v);
        if (!fault->body.empty()) res.set_content(fault->body, "application/json");
        return httplib::Server::HandlerResponse::Handled;
      case Fault::Act::Close: {
        const int fd = connection_fd(req);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
      }
      case Fault::Act::Truncate: {
        auto body = std::make_shared<std::string>(fault->body);
        res.status = fault->status;
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0 && body->size() > 1) {
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                   }
                                   return false;
                                 });
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void logged(const httplib::Request&, const httplib::Response& res) {
    std::lock_guard lock(log_mu);
    if (LoggedRequest* e = log_entry(t_log_index)) {
      e->status = res.status;
      // Streamed answers (a poll's envelope) were logged when they were built.
      if (!res.body.empty() || e->answer.empty()) set_answer(t_log_index, res.body);
    }
  }

  // --- relay ---------------------------------------------------------------------------------

  void submit(const httplib::Request& req, httplib::Response& res) {
    auto v = json::parse(req.body);
    const json::Value* o = v ? &*v : nullptr;
    auto str = [&](const char* k) -> const std::string* {
      const json::Value* f = o ? o->find(k) : nullptr;
      return f ? f->as_string() : nullptr;
    };
    auto num = [&](const json::Value* obj, const char* k) {
      const json::Value* f = obj ? obj->find(k) : nullptr;
      return f != nullptr && f->is_number();
    };
    auto boolean = [&](const json::Value* obj, const char* k) {
      const json::Value* f = obj ? obj->find(k) : nullptr;
      return f != nullptr && f->is_bool();
    };
    const json::Value* verdict = o && o->is_object() ? o->find("outbound_send") : nullptr;
    const bool shape = o && o->is_object() && str("ciphertext") && num(o, "max_ciphertext_len") &&
                       num(o, "max_queue_ttl_s") && verdict && verdict->is_object() &&
                       boolean(verdict, "accepted") && boolean(verdict, "can_persist_ciphertext") &&
                       boolean(verdict, "can_send") && num(verdict, "reason_code") &&
                       boolean(verdict, "requires_user_action") && num(o, "padding_bucket") &&
                       num(o, "queue_ttl_s") && str("replay_token") && str("route_id") && str("sealed_header");
    if (!shape) return reason(res, 400, "bad_request");
    auto route = unhex(*str("route_id"));
    auto token = unhex(*str("replay_token"));
    auto header = unhex(*str("sealed_header"));
    auto ct = unhex(*str("ciphertext"));
    if (!route || route->size() != 32 || !token || token->size() != 32 || !header || header->size() != 96 || !ct) {
      return reason(res, 400, "bad_request");
    }
    if (ct->empty()) return reason(res, 400, "empty_ciphertext");
    if (ct->size() > kMaxCiphertext) return reason(res, 413, "ciphertext_too_large");
    if (config.check_envelopes && !deps::envelope_decodes(*ct)) return reason(res, 400, "bad_envelope");
    AccountId rid{};
    std::copy(route->begin(), route->end(), rid.begin());
    Hash tid{};
    std::copy(token->begin(), token->end(), tid.begin());

    std::unique_lock lock(mu);
    const std::int64_t t = now();
    drop_expired(state, t);
    if (state.tokens.contains(tid)) return reason(res, 409, "replay_token_reused");
    auto& q = state.routes[rid];
    std::size_t bytes = 0;
    for (const auto& e : q) bytes += e.ciphertext.size();
    if (q.size() >= kMaxQueueItems || bytes + ct->size() > kMaxQueueBytes) {
      if (q.empty()) state.routes.erase(rid);
      return reason(res, 503, "queue_full");
    }
    state.tokens[tid] = t + config.retention_s;
    state.tokens_expire_from = std::min(state.tokens_expire_from, t + config.retention_s);
    q.push_back({std::move(*ct), t + config.retention_s});
    // Accepted only once stored: a sender told "taken" never sends the envelope again.
    if (!persist()) {
      q.pop_back();
      if (q.empty()) state.routes.erase(rid);
      state.tokens.erase(tid);
      return reason(res, 503, "storage_unavailable");
    }
    arrivals.notify_all();
    empty_object(res, 200);
  }

  // The route proof of a poll or wait; the refusal reason, or nothing when it holds.
  std::optional<std::string_view> check_route_pop(const httplib::Request& req, const AccountId& route) {
    for (const char* h : {"x-velsora-identity-pub", "x-velsora-pop-timestamp", "x-velsora-route-pop"}) {
      if (req.get_header_value_count(h) != 1) return "missing_route_pop";
    }
    auto key = unhex(req.get_header_value("x-velsora-identity-pub"));
    auto sig = unhex(req.get_header_value("x-velsora-route-pop"));
    const std::string ts_text = req.get_header_value("x-velsora-pop-timestamp");
    static const std::regex canonical("^(0|-?[1-9][0-9]*)$");
    if (!key || key->size() != kPubSize || !sig || sig->size() != kSigSize ||
        !std::regex_match(ts_text, canonical)) {
      return "bad_route_pop";
    }
    std::int64_t ts = 0;
    try {
      std::size_t used = 0;
      ts = std::stoll(ts_text, &used);
      if (used != ts_text.size()) return "bad_route_pop";
    } catch (...) {
      return "bad_route_pop";
    }
    const std::string proof = req.get_header_value("x-velsora-identity-pub") + ' ' + ts_text + ' ' +
                              req.get_header_value("x-velsora-route-pop");
    bool held = false;
    {
      std::lock_guard hold(proofs_mu);
      held = std::any_of(proofs_held.begin(), proofs_held.end(),
                         [&](const auto& p) { return p.first == proof && p.second == route; });
    }
    if (!held && deps::account_id_of(*key) != route) return "route_pop_account_mismatch";
    std::int64_t t;
    {
      std::lock_guard lock(mu);
      t = now();
    }
    // |t - ts| without overflow: a difference that does not fit 64 bits is beyond any window.
    std::int64_t skew = 0;
    if (__builtin_sub_overflow(t, ts, &skew) || skew == INT64_MIN ||
        (skew < 0 ? -skew : skew) > config.route_pop_window_s) {
      return "route_pop_expired";
    }
    if (held) return std::nullopt;
    if (!deps::verify(*key, deps::route_pop_message(route, ts), *sig)) return "bad_route_pop";
    std::lock_guard hold(proofs_mu);
    proofs_held.emplace_back(proof, route);
    if (proofs_held.size() > kProofsHeld) proofs_held.pop_front();
    return std::nullopt;
  }

  void poll(const httplib::Request& req, httplib::Response& res) {
    auto route = path_id(req.matches[1]);
    if (!route) return reason(res, 400, "bad_route");
    if (auto why = check_route_pop(req, *route)) return reason(res, 401, *why);
    std::unique_lock lock(mu);
    drop_expired(state, now());
    auto it = state.routes.find(*route);
    if (it == state.routes.end() || it->second.empty()) return empty_object(res, 404);
    auto env = std::make_shared<Envelope>(std::move(it->second.front()));
    it->second.pop_front();
    if (it->second.empty()) state.routes.erase(it);
    if (!persist()) {
      state.routes[*route].push_front(std::move(*env));
      return reason(res, 503, "storage_unavailable");
    }
    lock.unlock();

    json::Value body = json::Value::object();
    body.set("ciphertext", json::Value::string(hex(env->ciphertext)));
    auto text = std::make_shared<std::string>(json::write_sorted(body));
    res.status = 200;
    res.set_content_provider(
        text->size(), "application/json",
        [text](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, std::min(length, text->size() - offset));
        },
        [this, env, r = *route](bool success) {
          if (success) return;
          // The client is gone before it had the envelope: it goes back to the head.
          std::lock_guard relock(mu);
          state.routes[r].push_front(std::move(*env));
          (void)persist();
          arrivals.notify_all();
        });
    logged_answer(*text);
  }

  void logged_answer(const std::string& text) {
    std::lock_guard lock(log_mu);
    set_answer(t_log_index, text);
  }

  void wait(const httplib::Request& req, httplib::Response& res) {
    auto route = path_id(req.matches[1]);
    if (!route) return reason(res, 400, "bad_route");
    if (auto why = check_route_pop(req, *route)) return reason(res, 401, *why);
    std::unique_lock lock(mu);
    const auto deadline = Clock::now() + config.hold;
    auto has_item = [&] {
      drop_expired(state, now());
      auto it = state.routes.find(*route);
      return it != state.routes.end() && !it->second.empty();
    };
    const bool ready = arrivals.wait_until(lock, deadline, [&] { return stopping || has_item(); });
    if (ready && !stopping) return empty_object(res, 200);
    res.status = 204;
  }

  // --- directory and pairing -----------------------------------------------------------------

  struct Publish {
    vl::Bytes card, key, sig;
  };

  // Steps 1 to 5 of a publish; the refusal is written into res.
  std::optional<Publish> check_publish(const httplib::Request& req, httplib::Response& res,
                                       vl::Bytes (*message)(vl::ByteView)) {
    auto v = json::parse(req.body);
    auto get = [&](const char* k) -> std::optional<vl::Bytes> {
      const json::Value* f = v && v->is_object() ? v->find(k) : nullptr;
      if (f == nullptr || !f->is_string()) return std::nullopt;
      return unhex(*f->as_string());
    };
    auto card = get("card");
    auto key = get("identity_pub");
    auto sig = get("pop_sig");
    if (!card || !key || !sig || key->size() != kPubSize || sig->size() != kSigSize || card->empty() ||
        card->size() > kMaxCard) {
      reason(res, 400, "bad_request");
      return std::nullopt;
    }
    if (!deps::verify(*key, message(*card), *sig)) {
      reason(res, 403, "bad_pop");
      return std::nullopt;
    }
    switch (deps::check_card(*card, *key, config.check_bundles)) {
      case deps::CardVerdict::Ok:
        break;
      case deps::CardVerdict::BadCard:
        reason(res, 400, "bad_card");
        return std::nullopt;
      case deps::CardVerdict::AccountMismatch:
        reason(res, 403, "account_mismatch");
        return std::nullopt;
      case deps::CardVerdict::BadBundle:
        reason(res, 400, "bad_bundle");
        return std::nullopt;
    }
    return Publish{std::move(*card), std::move(*key), std::move(*sig)};
  }

  void publish_card(const httplib::Request& req, httplib::Response& res) {
    auto p = check_publish(req, res, deps::directory_publish_message);
    if (!p) return;
    const AccountId account = deps::account_id_of(p->key);
    std::lock_guard lock(mu);
    auto& entry = state.directory[account];
    if (entry.card == p->card) return empty_object(res, 200);
    const Hash digest = vl::crypto::sha256(p->card);
    if (std::find(entry.replaced.begin(), entry.replaced.end(), digest) != entry.replaced.end()) {
      return reason(res, 409, "stale_card");
    }
    if (!entry.card.empty()) entry.replaced.push_back(vl::crypto::sha256(entry.card));
    entry.card = std::move(p->card);
    entry.pop_sig = std::move(p->sig);
    if (!persist()) return reason(res, 503, "storage_unavailable");
    empty_object(res, 200);
  }

  static json::Value card_answer(const vl::Bytes& card, const vl::Bytes& sig) {
    json::Value body = json::Value::object();
    body.set("card", json::Value::string(hex(card)));
    body.set("pop_sig", json::Value::string(hex(sig)));
    return body;
  }

  void fetch_card(const httplib::Request& req, httplib::Response& res) {
    auto account = path_id(req.matches[1]);
    if (!account) return reason(res, 400, "bad_account");
    std::lock_guard lock(mu);
    auto it = state.directory.find(*account);
    if (it == state.directory.end() || it->second.card.empty()) return empty_object(res, 404);
    answer(res, 200, card_answer(it->second.card, it->second.pop_sig));
  }

  void publish_pairing(const httplib::Request& req, httplib::Response& res) {
    auto p = check_publish(req, res, deps::pairing_publish_message);
    if (!p) return;
    std::lock_guard lock(mu);
    const std::int64_t t = now();
    drop_expired(state, t);
    std::string code;
    do {
      code.clear();
      std::array<std::uint8_t, 5> bits{};
      vl::crypto::os_random().fill(bits);
      std::uint64_t v = 0;
      for (auto b : bits) v = (v << 8) | b;
      for (int i = 0; i < 8; ++i) code.push_back(kPairingAlphabet[(v >> (35 - 5 * i)) & 31]);
    } while (state.pairing.contains(code));
    state.pairing[code] = {std::move(p->card), std::move(p->sig), t + config.pairing_ttl_s};
    if (!persist()) {
      state.pairing.erase(code);
      return reason(res, 503, "storage_unavailable");
    }
    json::Value body = json::Value::object();
    body.set("code", json::Value::string(code.substr(0, 4) + "-" + code.substr(4)));
    answer(res, 200, body);
  }

  void fetch_pairing(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1];
    static const std::regex form("^[A-Z0-9]{1,64}$");
    if (!std::regex_match(code, form)) return empty_object(res, 404);
    std::lock_guard lock(mu);
    drop_expired(state, now());
    auto it = state.pairing.find(code);
    if (it == state.pairing.end()) return empty_object(res, 404);
    answer(res, 200, card_answer(it->second.card, it->second.pop_sig));
  }

  // --- usernames and the log -----------------------------------------------------------------

  void claim(const httplib::Request& req, httplib::Response& res) {
    auto v = json::parse(req.body);
    auto field = [&](const char* k) -> const std::string* {
      const json::Value* f = v && v->is_object() ? v->find(k) : nullptr;
      return f ? f->as_string() : nullptr;
    };
    const std::string* name = field("username");
    const std::string* key_hex = field("identity_pub");
    const std::string* sig_hex = field("pop_sig");
    if (!name || !key_hex || !sig_hex) return reason(res, 400, "bad_request");
    auto key = unhex(*key_hex);
    auto sig = unhex(*sig_hex);
    if (!key || key->size() != kPubSize || !sig || sig->size() != kSigSize) return reason(res, 400, "bad_request");
    if (deps::normalize_username(*name) != *name) return reason(res, 400, "invalid_username");
    if (!deps::verify(*key, deps::username_claim_message(*name), *sig)) return reason(res, 403, "bad_pop");
    const AccountId account = deps::account_id_of(*key);
    std::lock_guard lock(mu);
    if (auto bound = state.log->bound(*name)) {
      if (*bound != account) return reason(res, 409, "username_taken");
      json::Value body = json::Value::object();
      body.set("created", json::Value::boolean(false));
      return answer(res, 200, body);
    }
    const std::pair<std::string, AccountId> binding{*name, account};
    if (!state.log->publish(std::span(&binding, 1))) return reason(res, 400, "invalid_username");
    if (!persist()) return reason(res, 503, "storage_unavailable");
    json::Value body = json::Value::object();
    body.set("created", json::Value::boolean(true));
    answer(res, 200, body);
  }

  // The lookup answer for a bound name, under the lock.
  std::optional<std::string> lookup_answer(std::string_view name, std::optional<std::uint64_t> version) const {
    auto bound = state.log->bound(name);
    if (!bound) return std::nullopt;
    auto proof = state.log->prove(name, version);
    if (!proof) return std::nullopt;
    auto parsed = json::parse(*proof);
    if (!parsed) return std::nullopt;
    json::Value body = json::Value::object();
    body.set("account_id", json::Value::string(hex(*bound)));
    body.set("epoch", json::Value::number(state.log->epoch()));
    const Hash root = state.log->root();
    body.set("root_hash", json::Value::string(hex(root)));
    body.set("proof", std::move(*parsed));
    return json::write_sorted(body);
  }

  void lookup(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::lock_guard lock(mu);
    if (deps::normalize_username(name) != name) return empty_object(res, 404);
    auto text = lookup_answer(name, std::nullopt);
    if (!text) return empty_object(res, 404);
    res.status = 200;
    res.set_content(*text, "application/json");
  }

  json::Value head(std::uint64_t size, const Hash& root, std::int64_t ts, bool corrupt = false) const {
    vl::Bytes sig = state.log_key->sign(state.log->head_message(size, root, ts));
    if (corrupt) sig[0] ^= 1;
    json::Value body = json::Value::object();
    body.set("log_signature", json::Value::string(hex(sig)));
    body.set("root_hash", json::Value::string(hex(root)));
    body.set("timestamp_s", json::Value::number(ts));
    body.set("tree_size", json::Value::number(size));
    return body;
  }

  void vrf_key(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    json::Value body = json::Value::object();
    body.set("log_public_key", json::Value::string(hex(state.log_key->public_key())));
    body.set("vrf_public_key", json::Value::string(hex(state.log->vrf_public_key())));
    answer(res, 200, body);
  }

  void sth(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    answer(res, 200, head(state.log->epoch(), state.log->root(), now()));
  }

  std::string witnessed(const WitnessedOptions& o) const {
    const std::uint64_t size = o.tree_size.value_or(state.log->epoch());
    const Hash root = o.root.value_or(state.log->root());
    const std::int64_t ts = o.timestamp_s.value_or(now());
    json::Value body = head(size, root, ts, o.corrupt_log);
    const vl::Bytes message = state.log->head_message(size, root, ts);
    auto has = [](const std::vector<std::uint64_t>& list, std::uint64_t i) {
      return std::find(list.begin(), list.end(), i) != list.end();
    };
    json::Value cosigs = json::Value::array();
    for (std::uint64_t i = 0; i < state.witnesses.size(); ++i) {
      if (has(o.drop, i)) continue;
      vl::Bytes sig = state.witnesses[i].identity->sign(message);
      if (has(o.corrupt, i)) sig[0] ^= 1;
      std::uint64_t index = i;
      for (const auto& [w, written] : o.misindex) {
        if (w == i) index = written;
      }
      const int copies = has(o.repeat, i) ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        json::Value el = json::Value::object();
        el.set("signature", json::Value::string(hex(sig)));
        el.set("witness_index", json::Value::number(index));
        cosigs.push_back(std::move(el));
      }
    }
    body.set("cosignatures", std::move(cosigs));
    if (state.auditor && !o.drop_auditor) {
      vl::Bytes sig = state.auditor->sign(message);
      if (o.corrupt_auditor) sig[0] ^= 1;
      body.set("auditor_signature", json::Value::string(hex(sig)));
    }
    return json::write_sorted(body);
  }

  void witnessed_sth(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = 200;
    res.set_content(witnessed({}), "application/json");
  }

  void install_routes() {
    velsora::loopback::Limits limits;
    limits.max_body = kMaxBody;
    // Every long poll holds a worker for up to the hold time.
    limits.max_workers = 512;
    velsora::loopback::apply(server, limits);
    // Any other method's body would be read whole before routing.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (velsora::loopback::is_served_method(req.method)) return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("Allow", "GET, HEAD, POST");
      res.set_header("Connection", "close");
      empty_object(res, 405);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Recorded before the answer is written, so a client that has its answer finds it logged.
    server.set_post_routing_handler([this](const auto& req, auto& res) { logged(req, res); });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty() && res.status == 404) res.set_content("{}", "application/json");
    });
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    auto route = [this](Handler h) {
      return [this, h](const httplib::Request& req, httplib::Response& res) {
        t_after_hold = std::chrono::milliseconds(0);
        if (intercept(req, res)) return;
        (this->*h)(req, res);
        if (t_after_hold.count() > 0) {
          logged(req, res);
          sleep_for(std::exchange(t_after_hold, std::chrono::milliseconds(0)));
        }
      };
    };
    // A POST's body is read here, bounded while it streams, before the request is logged.
    auto post = [this](Handler h) {
      return [this, h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        switch (velsora::loopback::read_body(req, reader, kMaxBody, body)) {
          case velsora::loopback::Body::read:
            break;
          case velsora::loopback::Body::too_large:
            res.set_header("Connection", "close");
            return empty_object(res, 413);
          case velsora::loopback::Body::broken:
            res.set_header("Connection", "close");
            return reason(res, 400, "bad_request");
        }
        // The request is the server's own, handed over as const; the handlers read the body
        // from it as from any other request.
        const_cast<httplib::Request&>(req).body = std::move(body);
        if (!intercept(req, res)) (this->*h)(req, res);
      };
    };
    server.Post("/relay/submit", post(&Impl::submit));
    server.Get(R"(/relay/poll/([^/]*))", route(&Impl::poll));
    server.Get(R"(/relay/wait/([^/]*))", route(&Impl::wait));
    server.Post("/directory/publish", post(&Impl::publish_card));
    server.Get(R"(/directory/fetch/([^/]*))", route(&Impl::fetch_card));
    server.Post("/pair/publish", post(&Impl::publish_pairing));
    server.Get(R"(/pair/fetch/([^/]*))", route(&Impl::fetch_pairing));
    server.Post("/username/claim", post(&Impl::claim));
    server.Get("/kt/vrf-key", route(&Impl::vrf_key));
    server.Get("/kt/sth", route(&Impl::sth));
    server.Get("/kt/sth/witnessed", route(&Impl::witnessed_sth));
    server.Get(R"(/username/([^/]*))", route(&Impl::lookup));
    // Everything else is logged (and can be scripted) too, and answers 404 {}.
    server.Get(".*", route(&Impl::not_found));
    server.Post(".*", post(&Impl::not_found));
  }

  void not_found(const httplib::Request&, httplib::Response& res) { empty_object(res, 404); }
};

namespace {

// Splits "127.0.0.1:PORT" or "[::1]:PORT"; only loopback literals are taken.
std::optional<std::pair<std::string, int>> parse_listen(const std::string& listen) {
  static const std::regex v4(R"(^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5})$)");
  static const std::regex v6(R"(^\[::1\]:(\d{1,5})$)");
  std::smatch m;
  if (std::regex_match(listen, m, v4)) {
    std::string host = m[1];
    std::istringstream parts(host);
    std::string part;
    while (std::getline(parts, part, '.')) {
      if (std::stoi(part) > 255) return std::nullopt;
    }
    const int port = std::stoi(m[2]);
    if (port > 65535) return std::nullopt;
    return std::pair{host, port};
  }
  if (std::regex_match(listen, m, v6)) {
    const int port = std::stoi(m[1]);
    if (port > 65535) return std::nullopt;
    return std::pair{std::string("::1"), port};
  }
  return std::nullopt;
}

}  // namespace

Fault Fault::reject(std::string method, std::string path, int status, std::string why) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  if (!why.empty()) {
    json::Value body = json::Value::object();
    body.set("reason", json::Value::string(std::move(why)));
    f.body = json::write_sorted(body);
  }
  return f;
}

Fault Fault::item_already_pending(const AccountId& route) {
  Fault f = reject("POST", "/relay/submit", 409, "item_already_pending");
  f.route = route;
  return f;
}

Fault Fault::redirect(std::string method, std::string path, int status, std::string location) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.headers = {{"Location", std::move(location)}};
  return f;
}

Fault Fault::hold(std::string method, std::string path, std::chrono::milliseconds delay, Act then) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.delay = delay;
  f.act = then;
  return f;
}

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<DevService>, std::string> DevService::start(Config config) {
  auto where = parse_listen(config.listen);
  if (!where) return std::unexpected("only loopback addresses may be listened on: " + config.listen);
  if (config.hold.count() < 0 || config.hold.count() > 39) return std::unexpected("hold must be 0 to 39 seconds");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);

  if (impl->config.state_file && std::filesystem::exists(*impl->config.state_file)) {
    std::ifstream in(*impl->config.state_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("state file cannot be read");
    std::string content = text.str();
    auto state = decode_state(content);
    json::wipe(content);
    if (!state) return std::unexpected(state.error());
    impl->state = std::move(*state);
    drop_expired(impl->state, impl->now());
  } else {
    impl->state = fresh_state(impl->config);
    if (impl->config.state_file && !write_state_file(*impl->config.state_file, impl->state)) {
      return std::unexpected("state file cannot be written");
    }
  }

  impl->install_routes();
  impl->host = where->first;
  if (where->second == 0) {
    impl->port = impl->server.bind_to_any_port(where->first);
  } else {
    impl->port = impl->server.bind_to_port(where->first, where->second) ? where->second : -1;
  }
  if (impl->port <= 0) return std::unexpected("cannot bind " + impl->config.listen);
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  while (!raw->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

DevService::~DevService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->arrivals.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string DevService::base_url() const {
  const std::string host = impl_->host == "::1" ? "[::1]" : impl_->host;
  return "http://" + host + ":" + std::to_string(impl_->port);
}
std::uint16_t DevService::port() const { return static_cast<std::uint16_t>(impl_->port); }
bool DevService::failed() const { return impl_->write_failed; }

void DevService::release_holds() {
  std::lock_guard lock(impl_->mu);
  ++impl_->release_gen;
  impl_->arrivals.notify_all();
}

std::vector<LoggedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}
void DevService::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log_first += impl_->log.size();
  impl_->log.clear();
  impl_->log_bytes = 0;
}
std::size_t DevService::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(impl_->log_mu);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
    return r.method == method && std::string_view(r.path).starts_with(path_prefix);
  }));
}
void DevService::script(Fault fault) {
  std::lock_guard lock(impl_->log_mu);
  impl_->faults.push_back(std::move(fault));
}
void DevService::clear_faults() {
  std::lock_guard lock(impl_->log_mu);
  impl_->faults.clear();
}
void DevService::advance_clock(std::int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset += seconds;
}

void DevService::seed_card(const AccountId& account, vl::Bytes card, vl::Bytes pop_sig) {
  std::lock_guard lock(impl_->mu);
  auto& e = impl_->state.directory[account];
  e.card = std::move(card);
  e.pop_sig = std::move(pop_sig);
  (void)impl_->persist();
}
void DevService::seed_pairing(std::string code, vl::Bytes card, vl::Bytes pop_sig) {
  std::lock_guard lock(impl_->mu);
  impl_->state.pairing[std::move(code)] = {std::move(card), std::move(pop_sig),
                                           impl_->now() + impl_->config.pairing_ttl_s};
  (void)impl_->persist();
}
void DevService::seed_username(std::string name, const AccountId& account) {
  std::lock_guard lock(impl_->mu);
  const std::pair<std::string, AccountId> binding{std::move(name), account};
  if (!impl_->state.log->publish(std::span(&binding, 1))) throw vl::Fault("seeded username is refused by the log");
  (void)impl_->persist();
}
void DevService::rebind_username(std::string name, const AccountId& account) { seed_username(std::move(name), account); }
void DevService::seed_envelope(const AccountId& route, vl::Bytes ciphertext) {
  std::lock_guard lock(impl_->mu);
  impl_->state.routes[route].push_back({std::move(ciphertext), impl_->now() + impl_->config.retention_s});
  (void)impl_->persist();
  impl_->arrivals.notify_all();
}
std::vector<vl::Bytes> DevService::queue(const AccountId& route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<vl::Bytes> out;
  if (auto it = impl_->state.routes.find(route); it != impl_->state.routes.end()) {
    for (const auto& e : it->second) out.push_back(e.ciphertext);
  }
  return out;
}
std::string DevService::username_answer(std::string_view name, std::optional<std::uint64_t> version) const {
  std::lock_guard lock(impl_->mu);
  return impl_->lookup_answer(name, version).value_or("{}");
}
std::string DevService::sth_answer(std::uint64_t tree_size, const Hash& root, std::int64_t timestamp_s) const {
  std::lock_guard lock(impl_->mu);
  return json::write_sorted(impl_->head(tree_size, root, timestamp_s));
}
std::string DevService::witnessed_answer(const WitnessedOptions& options) const {
  std::lock_guard lock(impl_->mu);
  return impl_->witnessed(options);
}
Keys DevService::keys() const {
  std::lock_guard lock(impl_->mu);
  Keys k;
  k.vrf_public_key = impl_->state.log->vrf_public_key();
  k.log_public_key = impl_->state.log_key->public_key();
  for (std::size_t i = 0; i < impl_->state.witnesses.size(); ++i) {
    k.witnesses.push_back({i, impl_->state.witnesses[i].identity->public_key(), impl_->state.witnesses[i].group});
  }
  if (impl_->state.auditor) k.auditor_public_key = impl_->state.auditor->public_key();
  return k;
}

}  // namespace velsora::devservice
