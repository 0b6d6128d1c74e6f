/*
 * Keeps the service's state in one SQLite database and turns that database back into a State at
 * start. Store::open judges the path by its first bytes, builds a new database beside it where
 * there is none or only the older text, then connects, checks, loads and only after that switches
 * the journal mode. From then on the small writing methods store one change each through prepared
 * statements, and transaction() groups them. These methods do not touch the State in memory, so a
 * caller has to change both. Failures come back as false or as text that follows the file's name.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vl/json/json.hpp>

namespace velsora::devservice {
namespace {

namespace fs = std::filesystem;

// Marks the file as this service's in the SQLite header ("VLDS"), so that any other database is
// told apart before anything is written to it.
constexpr std::uint32_t kApplicationId = 0x564c4453;
// Goes into user_version when a database is built and is compared in open, which refuses a
// different number and converts nothing. A changed kSchema needs a new number here, or older files
// would pass that comparison.
constexpr int kSchemaVersion = 1;
constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: the header's 16 bytes

// An envelope's seq is its primary key, so a number can be held by one row at a time. The CHECK
// keeps kt_head to a single row. The two expiry indexes serve the deletes of drop_expired, and
// usernames repeats what the log binds so that load can compare the two.
constexpr const char* kSchema = R"(
CREATE TABLE keys (name TEXT PRIMARY KEY, secret BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE witnesses (position INTEGER PRIMARY KEY, witness_group INTEGER NOT NULL,
                        secret BLOB NOT NULL);
CREATE TABLE envelopes (seq INTEGER PRIMARY KEY, route BLOB NOT NULL, ciphertext BLOB NOT NULL,
                        expires INTEGER NOT NULL);
CREATE INDEX envelopes_by_expiry ON envelopes (expires);
CREATE TABLE replay_tokens (token BLOB PRIMARY KEY, expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX replay_tokens_by_expiry ON replay_tokens (expires);
CREATE TABLE cards (account BLOB PRIMARY KEY, card BLOB NOT NULL, pop_sig BLOB NOT NULL)
  WITHOUT ROWID;
CREATE TABLE replaced_cards (account BLOB NOT NULL, digest BLOB NOT NULL,
                             PRIMARY KEY (account, digest)) WITHOUT ROWID;
CREATE TABLE pairing_codes (code TEXT PRIMARY KEY, card BLOB NOT NULL, pop_sig BLOB NOT NULL,
                            expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE usernames (name TEXT PRIMARY KEY, account BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE kt_versions (label BLOB NOT NULL, version INTEGER NOT NULL, value BLOB NOT NULL,
                          epoch INTEGER NOT NULL, PRIMARY KEY (label, version)) WITHOUT ROWID;
CREATE TABLE kt_head (id INTEGER PRIMARY KEY CHECK (id = 1), epoch INTEGER NOT NULL,
                      root BLOB NOT NULL);
)";

// One prepared statement, reset after each use. Every value reaches SQL as a bound parameter.
class Stmt {
 public:
  // A failed prepare, for instance because a table is absent, leaves a null statement instead of
  // throwing. prepared() reports it, and run() and row() then fail.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
      s_ = nullptr;
  }
  // Finalizing a null pointer does nothing, so a statement that was not prepared needs no case of
  // its own.
  ~Stmt() { sqlite3_finalize(s_); }
  // A copy would finalize the same handle a second time.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepared() const { return s_ != nullptr; }

  // Parameters count from 1. A failed bind is remembered in bound_: the later binds of the chain
  // are skipped and run() or row() refuses, so a chain needs only one check at its end.
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the view may end with the call.
  Stmt& bind(int i, vl::ByteView b) {
    // A null pointer would bind NULL, which the NOT NULL columns refuse: an empty value is an
    // empty blob.
    bound_ = bound_ && (b.empty() ? sqlite3_bind_zeroblob(s_, i, 0)
                                  : sqlite3_bind_blob64(s_, i, b.data(), b.size(),
                                                        SQLITE_TRANSIENT)) == SQLITE_OK;
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    bound_ = bound_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  // The length is passed along, so the text needs no terminating zero.
  Stmt& bind_text(int i, std::string_view t) {
    bound_ = bound_ && sqlite3_bind_text64(s_, i, t.data(), t.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8) == SQLITE_OK;
    return *this;
  }

  // Runs a statement that returns no rows.
  bool run() {
    // Only SQLITE_DONE counts as success, so a statement that yields a row fails here. The result
    // is taken before the reset, which runs on failure too and leaves the statement ready for its
    // next use.
    const bool ok = s_ != nullptr && bound_ && sqlite3_step(s_) == SQLITE_DONE;
    reset();
    return ok;
  }
  // Steps to the next row; false at the end or on an error (failed() tells which).
  bool row() {
    // Reported as a failure and not just as the end, or a query that never ran would look like an
    // empty table to load().
    if (s_ == nullptr || !bound_) {
      failed_ = true;
      return false;
    }
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    failed_ = rc != SQLITE_DONE;
    return false;
  }
  bool failed() const { return failed_; }
  // sqlite3_reset alone keeps the bound values, so they are cleared as well. Clearing bound_ and
  // failed_ keeps one failed use from spoiling the next.
  void reset() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    bound_ = true;
    failed_ = false;
  }

  // The bytes are copied because SQLite's pointer lasts only until the next step or reset. An
  // empty blob comes back as a null pointer and gives empty bytes, matching what bind() stores for
  // an empty value.
  vl::Bytes blob(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? vl::Bytes{} : vl::Bytes(p, p + n);
  }
  // Demands a blob of exactly N bytes: a column holding 31 bytes, a number or NULL gives nothing,
  // where a plain copy would read past the end or take converted data.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> fixed(int col) const {
    if (sqlite3_column_type(s_, col) != SQLITE_BLOB ||
        sqlite3_column_bytes(s_, col) != static_cast<int>(N)) {
      return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), sqlite3_column_blob(s_, col), N);
    return out;
  }
  // SQLite converts other types silently, so text without digits would read as 0. Where a stored
  // value has to be trusted as a number, is_integer() is asked first.
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  bool is_integer(int col) const { return sqlite3_column_type(s_, col) == SQLITE_INTEGER; }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool bound_ = true;
  bool failed_ = false;
};

// The text may hold several statements; SQLite stops at the first that fails.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The one-value answer of a pragma, or nothing.
std::optional<std::string> pragma(sqlite3* db, const char* sql) {
  // The statement lives only for this call, so the answer is copied out before it is finalized. An
  // error and an empty answer both give nothing.
  Stmt s(db, sql);
  if (!s.row()) return std::nullopt;
  return s.text(0);
}

// These views borrow the argument's bytes. That is enough for bind(), which has them copied.
vl::ByteView view(const AccountId& id) { return id.view(); }
vl::ByteView view(const Hash& h) { return {h.data(), h.size()}; }

// SQLite stores its header numbers with the highest byte first. The bytes 56 4c 44 53 give
// 0x564c4453 whatever the byte order of the machine.
std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// In open, missing and older_form lead to building a database and ours goes straight to
// connecting. The other three end in an error with the file untouched.
enum class Kind { missing, unreadable, ours, older_form, other_database, other };

// Told from the file's first bytes alone, before SQLite opens it: opening a database of another
// program in this service's journal mode would already change it.
Kind kind_of(const fs::path& file) {
  struct stat st {};
  // Only ENOENT counts as missing. A path that cannot be looked at for another reason, such as a
  // permission, must not be taken for an absent file and replaced by a fresh state with new keys.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? Kind::missing : Kind::unreadable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Kind::unreadable;
  // SQLite's header is 100 bytes long, with the application id in the four bytes from offset 68.
  std::array<unsigned char, 100> header{};
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file shorter than 100 bytes sets the end and fail flags but not the bad flag, so it goes on
  // to the tests below with the bytes it has.
  if (in.bad()) return Kind::unreadable;
  if (got == header.size() && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0) {
    return big_endian(&header[68]) == kApplicationId ? Kind::ours : Kind::other_database;
  }
  // Skips the four whitespace characters JSON allows and decides on the first other byte: a
  // newline and two spaces before a brace still give older_form. An empty file, or one with only
  // whitespace in these bytes, falls through to other.
  for (std::size_t i = 0; i < got; ++i) {
    const unsigned char c = header[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' ? Kind::older_form : Kind::other;
  }
  return Kind::other;
}

// Takes folders as well as files; syncing a folder makes a rename inside it last. The close comes
// first in the result so that the descriptor is given back even when the sync failed.
bool fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return (::close(fd) == 0) && ok;
}

// A bare name such as state.db has an empty parent path, which could not be opened for syncing;
// the current folder stands in for it.
fs::path folder_of(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Appends to the name itself, without a separator: state.db and .new give state.db.new in the same
// folder, which lets a rename replace the file in one step.
fs::path sibling(const fs::path& file, const char* suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

// Opens the messages of Store::open. The errors of load, connect and decode_state are worded to
// follow it.
std::string said(const fs::path& file) { return "state file " + file.string(); }

// Nothing means the file could not be read; an empty file gives an empty text. Callers wipe the
// text once they are done with it.
std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

// Prepared once for each connection and reused for each change. The tables have to exist before
// this is constructed, which is why connect() creates the schema first.
struct Store::Statements {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database shows before a change is
  // made. Plain INSERTs let a duplicate fail the transaction, as for a seq or a label and version;
  // tokens, codes and names replace the earlier row, and a repeated replaced card is ignored.
  // Expiry is inclusive: a row with expires 100 goes when 100 is bound.
  explicit Statements(sqlite3* db)
      : begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        add_envelope(db,
                     "INSERT INTO envelopes (seq, route, ciphertext, expires) VALUES (?, ?, ?, ?)"),
        remove_envelope(db, "DELETE FROM envelopes WHERE seq = ?"),
        add_token(db, "INSERT OR REPLACE INTO replay_tokens (token, expires) VALUES (?, ?)"),
        put_card(db,
                 "INSERT INTO cards (account, card, pop_sig) VALUES (?, ?, ?) "
                 "ON CONFLICT (account) DO UPDATE SET card = excluded.card, "
                 "pop_sig = excluded.pop_sig"),
        add_replaced(db, "INSERT OR IGNORE INTO replaced_cards (account, digest) VALUES (?, ?)"),
        put_pairing(db,
                    "INSERT OR REPLACE INTO pairing_codes (code, card, pop_sig, expires) "
                    "VALUES (?, ?, ?, ?)"),
        add_version(db,
                    "INSERT INTO kt_versions (label, version, value, epoch) VALUES (?, ?, ?, ?)"),
        bind_name(db, "INSERT OR REPLACE INTO usernames (name, account) VALUES (?, ?)"),
        put_head(db, "INSERT OR REPLACE INTO kt_head (id, epoch, root) VALUES (1, ?, ?)"),
        expire_envelopes(db, "DELETE FROM envelopes WHERE expires <= ?"),
        expire_tokens(db, "DELETE FROM replay_tokens WHERE expires <= ?"),
        expire_pairing(db, "DELETE FROM pairing_codes WHERE expires <= ?"),
        add_key(db, "INSERT INTO keys (name, secret) VALUES (?, ?)"),
        add_witness(db,
                    "INSERT INTO witnesses (position, witness_group, secret) VALUES (?, ?, ?)") {}

  // A new statement has to be listed here too, or its failure to prepare would first show when it
  // is run.
  bool prepared() const {
    for (const Stmt* s :
         {&begin, &commit, &rollback, &add_envelope, &remove_envelope, &add_token, &put_card,
          &add_replaced, &put_pairing, &add_version, &bind_name, &put_head, &expire_envelopes,
          &expire_tokens, &expire_pairing, &add_key, &add_witness}) {
      if (!s->prepared()) return false;
    }
    return true;
  }

  Stmt begin, commit, rollback;
  Stmt add_envelope, remove_envelope, add_token, put_card, add_replaced, put_pairing;
  Stmt add_version, bind_name, put_head;
  Stmt expire_envelopes, expire_tokens, expire_pairing;
  Stmt add_key, add_witness;
};

// Takes over the connection and closes it at the end of its life.
Store::Store(sqlite3* db) : db_(db), st_(std::make_unique<Statements>(db)) {}

Store::~Store() {
  // The statements go first: sqlite3_close_v2 puts off the real closing while one is still open,
  // and open() relies on a built database being closed before it is renamed.
  st_.reset();
  sqlite3_close_v2(db_);
}

// Runs the changes between BEGIN and COMMIT and keeps them only if the callback returns true and
// the commit succeeds. It cannot be nested, since a second BEGIN fails. A callback that has also
// changed the memory must undo that itself when this returns false.
bool Store::transaction(const std::function<bool()>& changes) {
  if (!st_->begin.run()) return false;
  if (changes() && st_->commit.run()) return true;
  // After some errors, such as a full disk, SQLite has already rolled back and is in autocommit
  // mode again; a ROLLBACK would then only fail.
  if (sqlite3_get_autocommit(db_) == 0) (void)st_->rollback.run();
  return false;
}

// The seq given in memory is the key, so an envelope handed back keeps its place. Its old row has
// to be removed first, or the insert fails.
bool Store::add_envelope(const AccountId& route, const Envelope& e) {
  return st_->add_envelope.bind(1, e.seq)
      .bind(2, view(route))
      .bind(3, e.ciphertext)
      .bind(4, e.expires)
      .run();
}

// Deleting a seq that has no row succeeds as well.
bool Store::remove_envelope(const Envelope& e) { return st_->remove_envelope.bind(1, e.seq).run(); }

bool Store::add_token(const Hash& token, std::int64_t expires) {
  return st_->add_token.bind(1, view(token)).bind(2, expires).run();
}

// Writes the card and its signature but not entry.replaced; those digests go in one at a time
// through add_replaced.
bool Store::put_card(const AccountId& account, const CardEntry& entry) {
  return st_->put_card.bind(1, view(account)).bind(2, entry.card).bind(3, entry.pop_sig).run();
}

bool Store::add_replaced(const AccountId& account, const Hash& digest) {
  return st_->add_replaced.bind(1, view(account)).bind(2, view(digest)).run();
}

bool Store::put_pairing(const std::string& code, const PairingEntry& entry) {
  return st_->put_pairing.bind_text(1, code)
      .bind(2, entry.card)
      .bind(3, entry.pop_sig)
      .bind(4, entry.expires)
      .run();
}

// Belongs inside one transaction: versions without their head, or the reverse, would not reproduce
// the log at the next start. For a name that occurs twice the later entry wins in usernames, so
// the span has to run from older to newer. Versions and epochs are stored as signed numbers, and
// stored_log refuses negative ones.
bool Store::add_log_versions(std::span<const deps::LogVersion> added, std::uint64_t epoch,
                             const Hash& root) {
  for (const auto& v : added) {
    if (!st_->add_version.bind(1, v.label)
             .bind(2, static_cast<std::int64_t>(v.version))
             .bind(3, v.value)
             .bind(4, static_cast<std::int64_t>(v.epoch))
             .run() ||
        !st_->bind_name.bind_text(1, v.name).bind(2, view(v.account)).run()) {
      return false;
    }
  }
  return st_->put_head.bind(1, static_cast<std::int64_t>(epoch)).bind(2, view(root)).run();
}

// Three separate deletes that stop at the first failure, so they need a transaction around them to
// take effect together.
bool Store::drop_expired(std::int64_t upto) {
  return st_->expire_envelopes.bind(1, upto).run() && st_->expire_tokens.bind(1, upto).run() &&
         st_->expire_pairing.bind(1, upto).run();
}

// Meant for the empty tables of a new database, inside a transaction: keys and witnesses are plain
// inserts, so a second run fails. The auditor is optional, while the log key and the log have to
// be there.
bool Store::write_all(const State& s) {
  auto key = [&](const char* name, vl::ByteView secret) {
    return st_->add_key.bind_text(1, name).bind(2, secret).run();
  };
  if (!key("log", s.log_key->secret().view()) || !key("vrf", s.vrf_seed.view()) ||
      !key("commitment", s.commitment_key.view()) ||
      (s.auditor && !key("auditor", s.auditor->secret().view()))) {
    return false;
  }
  // The index becomes the position, and load() sorts by it, so the witnesses keep their order.
  for (std::size_t i = 0; i < s.witnesses.size(); ++i) {
    if (!st_->add_witness.bind(1, static_cast<std::int64_t>(i))
             .bind(2, static_cast<std::int64_t>(s.witnesses[i].group))
             .bind(3, s.witnesses[i].identity->secret().view())
             .run()) {
      return false;
    }
  }
  for (const auto& [route, q] : s.routes) {
    for (const auto& e : q.items()) {
      if (!add_envelope(route, e)) return false;
    }
  }
  for (const auto& [token, expires] : s.tokens) {
    if (!add_token(token, expires)) return false;
  }
  for (const auto& [account, entry] : s.directory) {
    if (!put_card(account, entry)) return false;
    for (const auto& h : entry.replaced) {
      if (!add_replaced(account, h)) return false;
    }
  }
  for (const auto& [code, entry] : s.pairing) {
    if (!put_pairing(code, entry)) return false;
  }
  const auto versions = s.log->versions();
  for (const auto& v : versions) {
    // A label that is no username would have no row of its own to be checked against.
    if (v.name.empty()) return false;
  }
  return add_log_versions(versions, s.log->epoch(), s.log->root());
}

// Reads the head and the versions and hands both to restore_log, with the stored epoch and root.
// Needs the VRF seed and commitment key already in the state. A null result covers a missing head
// row, a value of the wrong type or size, and a failed restore.
std::unique_ptr<deps::Log> Store::stored_log(const State& state) {
  Stmt head(db_, "SELECT epoch, root FROM kt_head WHERE id = 1");
  if (!head.row() || !head.is_integer(0) || head.integer(0) < 0) return nullptr;
  const auto epoch = static_cast<std::uint64_t>(head.integer(0));
  const auto root = head.fixed<32>(1);
  if (!root) return nullptr;
  std::vector<deps::LogVersion> versions;
  Stmt rows(db_, "SELECT label, version, value, epoch FROM kt_versions");
  while (rows.row()) {
    if (!rows.is_integer(1) || !rows.is_integer(3) || rows.integer(1) < 0 || rows.integer(3) < 0)
      return nullptr;
    // The last two fields, name and account, stay empty because kt_versions has no columns for
    // them.
    versions.push_back({rows.blob(0),
                        rows.blob(2),
                        static_cast<std::uint64_t>(rows.integer(1)),
                        static_cast<std::uint64_t>(rows.integer(3)),
                        {},
                        {}});
  }
  if (rows.failed()) return nullptr;
  return deps::restore_log(state.vrf_seed, state.commitment_key, epoch, *root, versions);
}

// Builds the whole State by reading only, and gives up at the first unusable row instead of
// skipping it. The keys come before the log, which is restored with them, and the usernames come
// last because they are compared with that log.
std::expected<State, std::string> Store::load() {
  // For example "holds a witness that cannot be used", which open() puts after the file's name.
  const auto malformed = [](const char* what) {
    return std::unexpected(std::string("holds ") + what + " that cannot be used");
  };
  // The two expire_from bounds keep their lowest value, which holds for whatever rows are loaded;
  // the first drop_expired starts from there.
  State s;
  {
    Stmt keys(db_, "SELECT name, secret FROM keys");
    while (keys.row()) {
      const std::string name = keys.text(0);
      vl::Bytes secret = keys.blob(1);
      if (name == "log") {
        // Not checked here: the test after the loop catches an unusable key and an absent one
        // alike.
        s.log_key = deps::identity_from_secret(secret);
      } else if (name == "auditor") {
        // A missing auditor is allowed, but one that is stored and unusable is refused.
        s.auditor = deps::identity_from_secret(secret);
        if (!s.auditor) return malformed("an auditor key");
      } else if (name == "vrf" || name == "commitment") {
        auto k = vl::crypto::Secret<32>::from(secret);
        if (!k) return malformed("a key");
        (name == "vrf" ? s.vrf_seed : s.commitment_key) = std::move(*k);
      }
      vl::crypto::wipe(secret);
    }
    // Unlike the log key, these two have no null pointer to show that they were absent, so their
    // rows are counted. The name is the primary key, so 2 means one of each.
    Stmt has(db_, "SELECT count(*) FROM keys WHERE name IN ('vrf', 'commitment')");
    if (keys.failed() || !s.log_key || !has.row() || has.integer(0) != 2) return malformed("keys");
  }
  {
    Stmt w(db_, "SELECT witness_group, secret FROM witnesses ORDER BY position");
    while (w.row()) {
      vl::Bytes secret = w.blob(1);
      auto id = deps::identity_from_secret(secret);
      vl::crypto::wipe(secret);
      // The group is 32 bits wide in memory. Without the range test 4294967296 would be cut to 0
      // and pass for another group.
      if (!id || !w.is_integer(0) || w.integer(0) < 0 || w.integer(0) > 0xffffffff)
        return malformed("a witness");
      s.witnesses.push_back({static_cast<std::uint32_t>(w.integer(0)), std::move(id)});
    }
    if (w.failed()) return malformed("witnesses");
  }
  {
    // Reading in seq order lets push_back rebuild each route's queue with the oldest first.
    Stmt e(db_, "SELECT seq, route, ciphertext, expires FROM envelopes ORDER BY seq");
    while (e.row()) {
      auto route = e.fixed<32>(1);
      if (!route || !e.is_integer(0) || !e.is_integer(3)) return malformed("an envelope");
      const std::int64_t seq = e.integer(0);
      Mailbox& q = s.routes[AccountId(*route)];
      q.push_back({e.blob(2), e.integer(3), seq});
      // Ends one above the highest stored seq: 3 and 7 give 8, and an empty table leaves 1. New
      // envelopes therefore never meet a key still in the table.
      s.next_seq = std::max(s.next_seq, seq + 1);
    }
    if (e.failed()) return malformed("envelopes");
  }
  {
    Stmt t(db_, "SELECT token, expires FROM replay_tokens");
    while (t.row()) {
      auto token = t.fixed<32>(0);
      if (!token || !t.is_integer(1)) return malformed("a replay token");
      s.tokens[*token] = t.integer(1);
    }
    if (t.failed()) return malformed("replay tokens");
  }
  {
    Stmt c(db_, "SELECT account, card, pop_sig FROM cards");
    while (c.row()) {
      auto account = c.fixed<32>(0);
      if (!account) return malformed("a card");
      s.directory[AccountId(*account)] = {c.blob(1), c.blob(2), {}};
    }
    // Has to follow the cards: the assignment above sets a whole entry with an empty list and
    // would discard digests added before it.
    Stmt r(db_, "SELECT account, digest FROM replaced_cards");
    while (r.row()) {
      auto account = r.fixed<32>(0);
      auto digest = r.fixed<32>(1);
      if (!account || !digest) return malformed("a replaced card");
      s.directory[AccountId(*account)].replaced.push_back(*digest);
    }
    if (c.failed() || r.failed()) return malformed("cards");
  }
  {
    Stmt p(db_, "SELECT code, card, pop_sig, expires FROM pairing_codes");
    while (p.row()) {
      if (!p.is_integer(3)) return malformed("a pairing code");
      s.pairing[p.text(0)] = {p.blob(1), p.blob(2), p.integer(3)};
    }
    if (p.failed()) return malformed("pairing codes");
  }
  s.log = stored_log(s);
  if (!s.log) return std::unexpected(std::string("has a log that does not reproduce its head"));
  {
    // The usernames are the log's newest bindings, kept as rows of their own: they must agree.
    Stmt u(db_, "SELECT name, account FROM usernames");
    // Counts the rows that agree with the log. Names are unique, so comparing this with the number
    // of distinct labels also finds a label without a username row: 3 labels and 2 rows are
    // refused.
    std::size_t names = 0;
    while (u.row()) {
      auto account = u.fixed<32>(1);
      if (!account || s.log->bound(u.text(0)) != AccountId(*account))
        return malformed("a username the log does not bind");
      ++names;
    }
    Stmt labels(db_, "SELECT count(DISTINCT label) FROM kt_versions");
    if (u.failed() || !labels.row() || static_cast<std::size_t>(labels.integer(0)) != names)
      return malformed("usernames that differ from the log");
  }
  return s;
}

// With fresh set, the file must exist and be empty, and it gets its header marks and tables here.
// Otherwise nothing in it is changed. An error text is worded to follow the file's name.
std::expected<std::unique_ptr<Store>, std::string> Store::connect(const fs::path& file,
                                                                  bool fresh) {
  sqlite3* db = nullptr;
  // Never created here: a file that went away in between is not replaced by an empty one.
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it carries the message;
    // it is null only when there was no memory for one. Closing null does nothing.
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected("cannot be opened (" + why + ")");
  }
  // Until the file is known to be whole, closing it must not fold a journal into it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_extended_result_codes(db, 1);
  if (fresh) {
    // Built in one transaction in a file no one else knows yet, synced before it is renamed
    // into place.
    const std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    // The synchronous setting cannot change inside a transaction, so it comes before BEGIN. The
    // chain stops at the first failure, which leaves that error's message to be read.
    if (!exec(db, header.c_str()) || !exec(db, "PRAGMA synchronous = FULL") || !exec(db, "BEGIN") ||
        !exec(db, kSchema) || !exec(db, "COMMIT")) {
      // Copied before closing, since the message belongs to the connection.
      std::string why = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return std::unexpected("cannot be written (" + why + ")");
    }
  }
  // The constructor prepares the statements, so for a fresh file the tables are already there.
  // Missing tables in an existing file show later through prepared().
  return std::unique_ptr<Store>(new Store(db));
}

// Works in three stages: make sure a database stands at the path, check and load it without
// changing it, then switch it to its running mode and drop what has expired. The given time serves
// both the memory and the tables.
std::expected<Store::Opened, std::string> Store::open(const fs::path& file, const Config& config,
                                                      std::int64_t now) {
  std::error_code ec;
  const fs::path dir = folder_of(file);
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(said(file) + " cannot be written (no folder)");
    ::chmod(dir.c_str(), 0700);
  }

  // A new database is built beside the file and renamed over it once whole, so that the file
  // only ever holds a complete state.
  const auto build = [&](const State& state) -> std::expected<void, std::string> {
    const fs::path tmp = sibling(file, ".new");
    // What an interrupted start left: never anything but a database of our own in the making.
    for (const char* leftover : {"", "-journal", "-wal", "-shm"})
      fs::remove(sibling(tmp, leftover), ec);
    // connect() does not create files, so this one is made first, readable and writable by its
    // owner alone because it will hold secret keys. O_EXCL fails if a leftover could not be
    // removed, instead of building on it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) return std::unexpected(said(file) + " cannot be written");
    auto store = connect(tmp, true);
    bool ok = store.has_value();
    if (ok) {
      ok = (*store)->transaction([&] { return (*store)->write_all(state); });
      // Closes the database by emptying the pointer inside the result. The result itself still
      // counts as a success, so the test below adds connect's error text only when connect failed.
      store->reset();
    }
    if (!ok) {
      fs::remove(tmp, ec);
      return std::unexpected(said(file) + " cannot be written" +
                             (store ? std::string() : " " + store.error()));
    }
    return {};
  };
  // The rename swaps the file in one step, and syncing the folder makes the new name last. If only
  // the sync fails, an error is returned although the database is in place; the next start then
  // finds it as ours.
  const auto put_in_place = [&]() -> std::expected<void, std::string> {
    if (::rename(sibling(file, ".new").c_str(), file.c_str()) != 0 ||
        !fsync_path(dir, O_RDONLY | O_DIRECTORY)) {
      return std::unexpected(said(file) + " cannot be written");
    }
    return {};
  };

  switch (kind_of(file)) {
    case Kind::missing: {
      State fresh = fresh_state(config);
      if (auto built = build(fresh); !built) return std::unexpected(built.error());
      if (auto placed = put_in_place(); !placed) return std::unexpected(placed.error());
      break;
    }
    // The older file keeps its name until the final rename, so a start interrupted before that
    // finds it again and repeats the work.
    case Kind::older_form: {
      auto text = read_text(file);
      if (!text) return std::unexpected(said(file) + " cannot be read");
      auto older = decode_state(*text);
      if (!older) {
        vl::json::wipe(*text);
        return std::unexpected(said(file) + " " + older.error() + "; it is left as it is");
      }
      (void)devservice::drop_expired(*older, now);
      // The text stays beside the database, byte for byte: carried over, never dropped.
      const fs::path aside = sibling(file, ".format1");
      // An earlier start may have stopped after setting the text aside but before the rename. The
      // same bytes are then accepted; different ones are refused, so that neither text is lost.
      if (fs::exists(aside, ec)) {
        auto kept = read_text(aside);
        const bool same = kept && *kept == *text;
        if (kept) vl::json::wipe(*kept);
        if (!same) {
          vl::json::wipe(*text);
          return std::unexpected(said(file) + " is not carried over: " + aside.string() +
                                 " already exists and holds something else");
        }
      }
      vl::json::wipe(*text);
      if (auto built = build(*older); !built) return std::unexpected(built.error());
      // A hard link gives the older text a second name without copying it, and the rename then
      // takes away only the first.
      if (!fs::exists(aside, ec)) {
        if (::link(file.c_str(), aside.c_str()) != 0) {
          // Where a link cannot be made the text is copied, and synced before the rename removes
          // the original name.
          fs::copy_file(file, aside, ec);
          if (ec || !fsync_path(aside, O_RDONLY))
            return std::unexpected(said(file) + " is not carried over: " + aside.string() +
                                   " cannot be written");
        }
      }
      if (auto placed = put_in_place(); !placed) return std::unexpected(placed.error());
      break;
    }
    case Kind::ours:
      break;
    case Kind::unreadable:
      return std::unexpected(said(file) + " cannot be read");
    case Kind::other_database:
      return std::unexpected(said(file) + " is a database of another program; it is left as it is");
    case Kind::other:
      return std::unexpected(said(file) +
                             " is neither a state database nor a state file; it is left as it is");
  }

  // A database built just now is reopened here and goes through the same checks as one from an
  // earlier run.
  auto store = connect(file, false);
  if (!store) return std::unexpected(said(file) + " " + store.error());
  sqlite3* db = (*store)->db_;
  // Used only before the journal mode changes, while its promise that the file is left as it is
  // still holds.
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(said(file) + " " + why + "; it is left as it is");
  };
  const auto check = pragma(db, "PRAGMA quick_check(1)");
  if (!check || *check != "ok")
    return refuse("is a damaged database (" + check.value_or(sqlite3_errmsg(db)) + ")");
  // Compared as text, here "1"; no answer at all counts as different too.
  if (pragma(db, "PRAGMA user_version") != std::to_string(kSchemaVersion))
    return refuse("is a state database of another version");
  if (!(*store)->st_->prepared()) return refuse("is a state database without all its tables");
  auto state = (*store)->load();
  if (!state) return refuse(state.error());

  // Each commit is written to the journal and folded into the file before the service answers,
  // without waiting for the disk: a kill of the process loses nothing it answered, and the file
  // alone (a copy taken between requests, say) is always the whole state. A power cut may lose
  // the last answers; this is a development tool, and a sync per request would cost more than
  // the request.
  if (pragma(db, "PRAGMA journal_mode = WAL") != "wal" || !exec(db, "PRAGMA synchronous = OFF") ||
      !exec(db, "PRAGMA wal_autocheckpoint = 1")) {
    return std::unexpected(said(file) + " cannot be written (" + sqlite3_errmsg(db) + ")");
  }
  // Waits up to 250 milliseconds for a lock held by another connection, such as a tool reading the
  // file, before a statement fails as busy.
  sqlite3_busy_timeout(db, 250);
  // Takes back the setting made in connect(): the file has been checked, so closing may fold the
  // journal into it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // The memory is cleaned first and tells whether anything had expired; only then is the database
  // written to, with the same time, so that the two stay alike.
  if (devservice::drop_expired(*state, now) &&
      !(*store)->transaction([&] { return (*store)->drop_expired(now); })) {
    return std::unexpected(said(file) + " cannot be written (" + sqlite3_errmsg(db) + ")");
  }
  return Opened{std::move(*store), std::move(*state)};
}

}  // namespace velsora::devservice
