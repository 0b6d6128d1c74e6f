#pragma once
// A local stand-in for the service the client talks to: relay mailbox with long poll,
// directory, pairing broker, username registry and key-transparency log, over plain HTTP on
// loopback. A development and test tool: its secrets live in a plain state file.
// The fixture part of this header (faults, seeding, the request log, the clock) is for tests.
//
// Thread-safety: every member of a started DevService may be called from any thread while it
// serves (each takes the service's lock for what it reads or changes); none may race its
// destruction.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::devservice {

// An account's id, which is also its relay route.
using model::AccountId;
using Hash = std::array<std::uint8_t, 32>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Config {
  // "127.a.b.c:PORT" or "[::1]:PORT" only; PORT 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  // Keys and all data are kept in this SQLite database across starts (a state file of the
  // older JSON form found here is carried over, the text kept beside it as FILE.format1); none
  // means a fresh state, never written.
  std::optional<std::filesystem::path> state_file;
  std::chrono::seconds hold{25};          // long-poll hold of a wait, 0 to 39 s
  std::int64_t route_pop_window_s = 120;  // accepted skew of a route proof's time
  std::int64_t retention_s = 86400;       // how long envelopes and replay tokens are kept
  std::int64_t pairing_ttl_s = 600;       // how long a pairing code lives
  bool check_envelopes = true;            // a submit must decode as a sealed envelope
  bool check_bundles = true;              // a published card's bundle must verify
  // Witnesses (by group id) and an auditor made for a new state; no product code installs a
  // witness policy, so only tests use them.
  std::vector<std::uint32_t> witness_groups{1, 2, 2};
  bool auditor = true;
  // How many of the newest requests requests() keeps (their bodies and answers are bounded
  // too); 0 keeps none.
  std::size_t request_log = 4096;
};

// A request as it arrived; status and answer are filled in once decided (0 and empty before).
struct LoggedRequest {
  std::string method, path;
  HeaderList headers;  // as received, sorted case-insensitively by name, no REMOTE_/LOCAL_ ones
  std::string body;
  int status = 0;
  std::string answer;
};

// A scripted departure from normal handling. It applies to a request once that is logged and its
// body read, before any check; the first live fault in script order that matches method, path
// and route wins.
struct Fault {
  std::string method, path;        // path exact, or a prefix ending in '*'
  std::optional<AccountId> route;  // submit: the body's route_id; poll and wait: the path's
  int times = 1;                   // -1: until cleared
  int skip = 0;                    // matching requests let through untouched before it acts
  std::chrono::milliseconds delay{0};
  // The delay comes after the request was handled and logged with its status, before the
  // answer is written (the act is then ignored).
  bool after = false;
  // Answer sends status, headers and body as they stand. Close shuts the connection down before
  // any byte of an answer. Truncate sends the status and the full Content-Length, then half the
  // body, then closes. Proceed handles the request normally after the delay.
  enum class Act { Answer, Close, Truncate, Proceed } act = Act::Answer;
  int status = 500;
  std::string body;
  HeaderList headers;

  // Returns a fault answering status with {"reason":reason} (no body when reason is empty).
  static Fault reject(std::string method, std::string path, int status, std::string reason);
  // Returns a fault answering 409 "item_already_pending" to that route's submits.
  static Fault item_already_pending(const AccountId& route);
  // Returns a fault answering status with a Location header and no body.
  static Fault redirect(std::string method, std::string path, int status, std::string location);
  // Returns a fault that waits delay (ended early by release_holds or stop), then does then.
  static Fault hold(std::string method, std::string path, std::chrono::milliseconds delay,
                    Act then);
};

struct WitnessKey {
  std::uint64_t index = 0;
  vl::Bytes public_key;  // 1344-byte hybrid public key
  std::uint32_t group = 0;
};

struct Keys {
  vl::Bytes vrf_public_key;  // 32 bytes
  vl::Bytes log_public_key;  // 1344 bytes
  std::vector<WitnessKey> witnesses;
  std::optional<vl::Bytes> auditor_public_key;
};

// How a scripted witnessed head departs from an honest one.
struct WitnessedOptions {
  std::optional<std::uint64_t> tree_size;
  std::optional<Hash> root;
  std::optional<std::int64_t> timestamp_s;
  std::vector<std::uint64_t> drop;                                // witnesses left out
  std::vector<std::uint64_t> repeat;                              // witnesses listed twice
  std::vector<std::pair<std::uint64_t, std::uint64_t>> misindex;  // (witness, index written)
  std::vector<std::uint64_t> corrupt;  // witnesses whose signature has a flipped bit
  bool drop_auditor = false;
  bool corrupt_auditor = false;
  bool corrupt_log = false;
};

class DevService {
 public:
  // Returns the service, bound and serving, with its state loaded from config.state_file (or
  // fresh, and then written there at once). Errors are an English text saying why: one that
  // starts "only loopback addresses" for a listen address that is not a loopback literal (a
  // usage error), "hold must be 0 to 39 seconds", a "state file ..." text for a file that
  // cannot be read, parsed or written, is another program's database or a damaged one, or does
  // not reproduce its log (such a file is left untouched), "cannot listen on ...: " and the
  // reason (a port already in use is said so) when the address cannot be bound, as when another
  // server holds the port.
  [[nodiscard]] static std::expected<std::unique_ptr<DevService>, std::string> start(Config config);
  // Stops serving: pending waits answer 204, scripted holds end, the listener is joined.
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Returns "http://127.0.0.1:PORT" (or "http://[::1]:PORT") with the bound port.
  std::string base_url() const;
  // Returns the bound port (never 0).
  std::uint16_t port() const;
  // Returns true while the last state write failed (the requests that needed it were refused
  // with 503 "storage_unavailable"); always false without a state file.
  bool failed() const;
  // Ends the scripted holds that are waiting now; later ones wait as scripted.
  void release_holds();

  // Returns copies of the newest requests (see Config::request_log), oldest first; empty when
  // the log keeps none.
  std::vector<LoggedRequest> requests() const;
  // Empties the log; requests still being answered are then not filled in.
  void clear_requests();
  // Returns how many of the logged requests have exactly method and a path starting with
  // path_prefix.
  std::size_t count(std::string_view method, std::string_view path_prefix) const;
  // Adds fault after the ones already scripted.
  void script(Fault fault);
  // Removes every scripted fault (a hold already waiting goes on).
  void clear_faults();
  // Moves the service clock by seconds (either way): head times, route-proof windows, expiry.
  void advance_clock(std::int64_t seconds);

  // Seeding bypasses every check and takes arbitrary bytes; what it changes is written to the
  // state file like any request's change (a failed write sets failed()).
  // Sets the account's card and proof (no replaced card is remembered).
  void seed_card(const AccountId& account, vl::Bytes card, vl::Bytes pop_sig);
  // Stores a card under code exactly as given (a fetch names it without the dash), live
  // for Config::pairing_ttl_s.
  void seed_pairing(std::string code, vl::Bytes card, vl::Bytes pop_sig);
  // Binds name to account in one new epoch, like a claim; throws vl::Fault when the log refuses
  // the binding.
  void seed_username(std::string name, const AccountId& account);
  // Binds name again (its version + 1; the superseded leaf stays provable); as seed_username.
  void rebind_username(std::string name, const AccountId& account);
  // Queues ciphertext on route for Config::retention_s and wakes its waits.
  void seed_envelope(const AccountId& route, vl::Bytes ciphertext);
  // Returns copies of the route's queued ciphertexts, oldest first (empty for an unknown route).
  std::vector<vl::Bytes> queue(const AccountId& route) const;

  // Answer bodies as the service would write them, for scripting faults with.
  // Returns GET /username/{name}'s body, with the proof of the given version (else the
  // current one) against the current epoch and root; "{}" when name is not bound or has no
  // such version.
  std::string username_answer(std::string_view name,
                              std::optional<std::uint64_t> version = {}) const;
  // Returns a /kt/sth body over these values, signed by the log key.
  std::string sth_answer(std::uint64_t tree_size, const Hash& root, std::int64_t timestamp_s) const;
  // Returns a /kt/sth/witnessed body departing from the honest one as options say (unset
  // values: the current epoch, root and service time).
  std::string witnessed_answer(const WitnessedOptions& options) const;
  // Returns the public keys: VRF, log, witnesses (index, key, group) and auditor.
  Keys keys() const;

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velsora::devservice
