#pragma once
// A local stand-in for the service the client talks to: relay mailbox with long poll,
// directory, pairing broker, username registry and key-transparency log, over plain HTTP on
// loopback. A development and test tool: its secrets live in a plain state file.
// The fixture part of this header (faults, seeding, the request log, the clock) is for tests.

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

#include <vl/base.hpp>

namespace velsora::devservice {

using AccountId = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Config {
  std::string listen = "127.0.0.1:0";
  std::optional<std::filesystem::path> state_file;
  std::chrono::seconds hold{25};
  std::int64_t route_pop_window_s = 120;
  std::int64_t retention_s = 86400;
  std::int64_t pairing_ttl_s = 600;
  bool check_envelopes = true;
  bool check_bundles = true;
  // Witnesses (by group id) and an auditor made for a new state; no product code installs a
  // witness policy, so only tests use them.
  std::vector<std::uint32_t> witness_groups{1, 2, 2};
  bool auditor = true;
  // How many of the newest requests requests() keeps (their bodies and answers are bounded
  // too); 0 keeps none.
  std::size_t request_log = 4096;
};

struct LoggedRequest {
  std::string method, path;
  HeaderList headers;  // as received, sorted case-insensitively by name
  std::string body;
  int status = 0;
  std::string answer;
};

struct Fault {
  std::string method, path;          // path exact, or a prefix ending in '*'
  std::optional<AccountId> route;    // submit: the body's route_id; poll and wait: the path's
  int times = 1;                     // -1: until cleared
  int skip = 0;                      // matching requests let through untouched before it acts
  std::chrono::milliseconds delay{0};
  // The delay comes after the request was handled and logged with its status, before the
  // answer is written (the act is then ignored).
  bool after = false;
  enum class Act { Answer, Close, Truncate, Proceed } act = Act::Answer;
  int status = 500;
  std::string body;
  HeaderList headers;

  static Fault reject(std::string method, std::string path, int status, std::string reason);
  // 409 "item_already_pending" on that route's submits.
  static Fault item_already_pending(const AccountId& route);
  static Fault redirect(std::string method, std::string path, int status, std::string location);
  static Fault hold(std::string method, std::string path, std::chrono::milliseconds delay, Act then);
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
  std::vector<std::uint64_t> drop;         // witnesses left out
  std::vector<std::uint64_t> repeat;       // witnesses listed twice
  std::vector<std::pair<std::uint64_t, std::uint64_t>> misindex;  // (witness, index written)
  std::vector<std::uint64_t> corrupt;      // witnesses whose signature has a flipped bit
  bool drop_auditor = false;
  bool corrupt_auditor = false;
  bool corrupt_log = false;
};

class DevService {
 public:
  // Binds, loads or creates the state and starts serving; the error says why it could not.
  [[nodiscard]] static std::expected<std::unique_ptr<DevService>, std::string> start(Config config);
  // Answers pending waits with 204 and joins the listener.
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // "http://127.0.0.1:PORT" (or "http://[::1]:PORT").
  std::string base_url() const;
  std::uint16_t port() const;
  // Set while the last state write failed (the requests that needed it were refused with 503).
  bool failed() const;
  // Ends every scripted hold now.
  void release_holds();

  // The newest requests (see Config::request_log), oldest first; count() counts among them.
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  std::size_t count(std::string_view method, std::string_view path_prefix) const;
  void script(Fault fault);
  void clear_faults();
  void advance_clock(std::int64_t seconds);

  void seed_card(const AccountId& account, vl::Bytes card, vl::Bytes pop_sig);
  void seed_pairing(std::string code, vl::Bytes card, vl::Bytes pop_sig);
  void seed_username(std::string name, const AccountId& account);
  void rebind_username(std::string name, const AccountId& account);
  void seed_envelope(const AccountId& route, vl::Bytes ciphertext);
  std::vector<vl::Bytes> queue(const AccountId& route) const;

  // Answer bodies as the service would write them, for scripting faults with.
  std::string username_answer(std::string_view name, std::optional<std::uint64_t> version = {}) const;
  std::string sth_answer(std::uint64_t tree_size, const Hash& root, std::int64_t timestamp_s) const;
  std::string witnessed_answer(const WitnessedOptions& options) const;
  Keys keys() const;

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velsora::devservice
