#pragma once
// The state's database: one SQLite file with the keys and a table for each kind of thing the
// service keeps (envelopes, replay tokens, cards and the cards they replaced, pairing codes,
// usernames, the key-transparency log's versions and head). The service serves from memory
// (state.hpp) and stores each change here in one transaction before it answers, so that a
// request costs what it changes rather than what the service holds.

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "state.hpp"

namespace velsora::devservice {

class Store {
 public:
  struct Opened;

  // The state kept at `file`: a database of this service is checked (SQLite's quick check, the
  // keys, the log reproducing its epoch and root, the usernames matching the log) and loaded; a
  // file in the older JSON form is carried over once into a new database at `file`, the old text
  // kept beside it as `file` + ".format1"; no file at all gets a fresh state (new keys). Its
  // folder is made 0700 when missing, the database file 0600. A file that is not a database of
  // this service, is damaged or does not hold a whole state is refused with a line saying so
  // ("state file ...") and left as it was. Envelopes, tokens and codes whose time has passed
  // (by `now`) are dropped.
  [[nodiscard]] static std::expected<Opened, std::string> open(const std::filesystem::path& file,
                                                               const Config& config,
                                                               std::int64_t now);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `changes` (calls of the members below) as one transaction; true once it is committed.
  // False, with nothing of it stored, when a step or the commit failed.
  [[nodiscard]] bool transaction(const std::function<bool()>& changes);

  // Each true when done; only inside transaction().
  bool add_envelope(const AccountId& route, const Envelope& e);
  bool remove_envelope(const Envelope& e);
  bool add_token(const Hash& token, std::int64_t expires);
  bool put_card(const AccountId& account, const CardEntry& entry);
  bool add_replaced(const AccountId& account, const Hash& digest);
  bool put_pairing(const std::string& code, const PairingEntry& entry);
  // Versions one publication added, with the log's epoch and root after it.
  bool add_log_versions(std::span<const deps::LogVersion> added, std::uint64_t epoch,
                        const Hash& root);
  // Removes envelopes, tokens and codes that expired by `upto`.
  bool drop_expired(std::int64_t upto);

  // The log as stored, under the keys of `state`; nullptr when it cannot be read or does not
  // reproduce its head. For going back to what is stored after a publication failed to be.
  std::unique_ptr<deps::Log> stored_log(const State& state);

 private:
  struct Statements;
  explicit Store(sqlite3* db);
  static std::expected<std::unique_ptr<Store>, std::string> connect(
      const std::filesystem::path& file, bool fresh);
  bool write_all(const State& state);
  std::expected<State, std::string> load();

  sqlite3* db_;
  std::unique_ptr<Statements> st_;
};

struct Store::Opened {
  std::unique_ptr<Store> store;
  State state;
};

}  // namespace velsora::devservice
