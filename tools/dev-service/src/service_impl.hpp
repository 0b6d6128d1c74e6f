#pragma once
// The running service's state and the handlers over it, shared by the files that each serve one
// job: service.cpp (start, routes, stop), relay.cpp, directory.cpp, key_transparency.cpp,
// fixture.cpp (scripted faults and seeding) and request_log.cpp. Private to this tool.

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

#include "state.hpp"
#include "store.hpp"

namespace velsora::devservice {

namespace json = vl::json;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxBody = 4u * 1024 * 1024;
inline constexpr std::size_t kPubSize = 1344;
inline constexpr std::size_t kSigSize = 2484;

inline std::string hex(vl::ByteView b) { return vl::crypto::hex_encode(b); }

inline std::optional<vl::Bytes> unhex(std::string_view s) {
  auto b = vl::crypto::hex_decode(s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// Hex of what is public (envelopes as the relay stores and hands them out) by table: the
// constant-time forms above are for secrets, and an envelope's text is most of a request.
inline std::string public_hex(vl::ByteView b) { return vl::crypto::hex_encode_public(b); }

// Reads what public_hex writes, either case; nothing for an odd length or a non-digit.
inline std::optional<vl::Bytes> public_unhex(std::string_view s) {
  auto b = vl::crypto::hex_decode_public(s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// A 64-digit lower-case hex id of a path.
inline std::optional<AccountId> path_id(const std::string& s) {
  if (s.size() != 64) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto b = unhex(s);
  return AccountId::from(*b);
}

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

inline void answer(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::write_sorted(body), "application/json");
}

inline void reason(httplib::Response& res, int status, std::string_view why) {
  json::Value body = json::Value::object();
  body.set("reason", json::Value::string(std::string(why)));
  answer(res, status, body);
}

inline void empty_object(httplib::Response& res, int status) {
  answer(res, status, json::Value::object());
}

// A hold scripted to come after the request was handled (and logged with its status), before
// its answer is written.
extern thread_local std::chrono::milliseconds t_after_hold;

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
  std::unique_ptr<Store> store;  // none without a state file
  // What was dropped from memory as expired and is still to go from the database (by this
  // time), with the next change stored.
  std::optional<std::int64_t> expired_upto;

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

  // --- the service (service.cpp) -----------------------------------------------------------------

  std::int64_t now() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return static_cast<std::int64_t>(secs) + clock_offset;
  }

  // Stores one request's changes (the calls `changes` makes on the store) in one transaction,
  // with what expired since the last; true without a state file. False when they could not be
  // stored: nothing of them is, the caller puts its memory back as it was and refuses the
  // request, and the service goes on (the next change tries again).
  [[nodiscard]] bool persist(const std::function<bool(Store&)>& changes);
  // Drops from memory what expired by t, for the next stored change to drop too.
  void expire(std::int64_t t);
  // Waits up to d unless the service stops (or the test releases its holds) first.
  void sleep_for(std::chrono::milliseconds d);
  void install_routes();
  void not_found(const httplib::Request&, httplib::Response& res);

  // --- the request log (request_log.cpp) ---------------------------------------------------------

  // Under log_mu: the entry of sequence number n, when it is still kept.
  LoggedRequest* log_entry(std::size_t n);
  // Under log_mu: drops the oldest entries until the log is within its bounds.
  void trim_log();
  // Under log_mu: sets the answer of entry n.
  void set_answer(std::size_t n, const std::string& text);
  // Logs a request on arrival and numbers it for this thread.
  void log_arrival(const httplib::Request& req);
  // Fills in the status and answer of this thread's request.
  void logged(const httplib::Request&, const httplib::Response& res);
  // The answer of this thread's request, for answers that are streamed.
  void logged_answer(const std::string& text);

  // --- scripted faults (fixture.cpp) -------------------------------------------------------------

  std::optional<Fault> take_fault(const httplib::Request& req);
  // The route a fault may be scoped to: the body's route_id of a submit, the path's of a poll or
  // wait.
  static std::optional<AccountId> request_route(const httplib::Request& req);
  // Logs the request and applies the first matching scripted fault; true when the fault
  // answered. Runs inside each handler, once the body has been read.
  bool intercept(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse pre_routing(const httplib::Request& req, httplib::Response& res);

  // --- relay (relay.cpp) -------------------------------------------------------------------------

  void submit(const httplib::Request& req, httplib::Response& res);
  // The route proof of a poll or wait; the refusal reason, or nothing when it holds.
  std::optional<std::string_view> check_route_pop(const httplib::Request& req,
                                                  const AccountId& route);
  void poll(const httplib::Request& req, httplib::Response& res);
  // A poll that names what its client kept: those go, and the oldest left (or the one behind
  // `after`) is handed out and stays queued. Called with the state lock held (in `lock`).
  void poll_acknowledging(httplib::Response& res, const AccountId& route,
                          const std::vector<Hash>& acks, const std::optional<Hash>& after,
                          std::unique_lock<std::mutex>& lock);
  void wait(const httplib::Request& req, httplib::Response& res);

  // --- directory and pairing (directory.cpp) -----------------------------------------------------

  struct Publish {
    vl::Bytes card, key, sig;
  };

  // Steps 1 to 5 of a publish; the refusal is written into res.
  std::optional<Publish> check_publish(const httplib::Request& req, httplib::Response& res,
                                       vl::Bytes (*message)(vl::ByteView));
  void publish_card(const httplib::Request& req, httplib::Response& res);
  static json::Value card_answer(const vl::Bytes& card, const vl::Bytes& sig);
  void fetch_card(const httplib::Request& req, httplib::Response& res);
  void publish_pairing(const httplib::Request& req, httplib::Response& res);
  void fetch_pairing(const httplib::Request& req, httplib::Response& res);

  // --- usernames and the log (key_transparency.cpp) ----------------------------------------------

  enum class Published { refused, unstored, stored };
  // Binds names in one new epoch, stored before it returns `stored`; `refused` (nothing changed)
  // when the log refuses the batch, `unstored` when it could not be stored (and the log is as
  // stored).
  Published publish(std::span<const std::pair<std::string, AccountId>> bindings);
  void claim(const httplib::Request& req, httplib::Response& res);
  // The lookup answer for a bound name, under the lock.
  std::optional<std::string> lookup_answer(std::string_view name,
                                           std::optional<std::uint64_t> version) const;
  void lookup(const httplib::Request& req, httplib::Response& res);
  json::Value head(std::uint64_t size, const Hash& root, std::int64_t ts,
                   bool corrupt = false) const;
  void vrf_key(const httplib::Request&, httplib::Response& res);
  void sth(const httplib::Request&, httplib::Response& res);
  std::string witnessed(const WitnessedOptions& o) const;
  void witnessed_sth(const httplib::Request&, httplib::Response& res);
};

}  // namespace velsora::devservice
