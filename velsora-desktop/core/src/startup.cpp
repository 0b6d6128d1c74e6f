#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <thread>
#include <velsora/desktop/core/journal.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::desktop::core {
namespace {

using vl::webshell::error_text;
using vl::webshell::FileResult;
using vl::webshell::sibling_with_extension;

// Far more copies than anyone keeps; past it nothing more is set aside (and the start stops).
constexpr int kMaxSetAside = 1000;
// The extensions of the copies set aside: an unreadable snapshot or mirror is moved, a damaged
// journal copied (it stays where it is until the snapshot written at start covers what it
// held), and the journal of a snapshot that is missing or was set aside moved: nothing the
// start writes covers it.
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kDamagedJournal = "damaged-journal";
constexpr std::string_view kOrphanedJournal = "orphaned-journal";
constexpr std::string_view kDash = " \u2014 ";

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view kind, int n) {
  return sibling_with_extension(
      path, n == 1 ? std::string(kind) : std::string(kind) + "-" + std::to_string(n));
}

// The first set-aside name of `path` that is free; the error where none is.
FileResult<std::filesystem::path> free_aside_name(vl::webshell::FileOps& files,
                                                  const std::filesystem::path& path,
                                                  std::string_view kind) {
  for (int n = 1; n <= kMaxSetAside; ++n) {
    auto aside = aside_name(path, kind, n);
    auto there = files.lstat(aside);
    if (!there) return std::unexpected(there.error());
    if (!*there) return aside;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Moves `path` to the first set-aside name of `kind` that is free; the new path, or the error.
FileResult<std::filesystem::path> move_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& path,
                                             std::string_view kind) {
  auto aside = free_aside_name(files, path, kind);
  if (!aside) return aside;
  if (auto r = files.rename(path, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(path.parent_path());
  return aside;
}

// Copies the journal, byte for byte, to the first set-aside name that is free (never over a
// file that is there); the copy's path, or the error.
FileResult<std::filesystem::path> copy_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& journal) {
  auto bytes = files.read_all(journal);
  if (!bytes) return std::unexpected(bytes.error());
  auto aside = free_aside_name(files, journal, kDamagedJournal);
  if (!aside) return aside;
  auto fd = files.open(*aside, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto w = files.write_all(*fd, *bytes);
  if (w) w = files.fsync(*fd);
  auto c = files.close(*fd);
  if (w) w = c;
  if (w) w = files.fsync_dir(journal.parent_path());
  if (!w) {
    // What was written is no copy; the journal itself is left as it is.
    (void)files.unlink(*aside);
    return std::unexpected(w.error());
  }
  return aside;
}

bool zeros(vl::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether a journal holds nothing but zeros (or is not there at all).
bool only_zeros(vl::webshell::FileOps& files, const std::filesystem::path& journal) {
  auto bytes = files.read_all(journal);
  if (!bytes) return bytes.error().value() == ENOENT;
  return zeros(*bytes);
}

// Whether a journal in which no record opens on its snapshot, anywhere, is one whose first
// append was cut short before its flush returned: its first block never written, or a length
// that fits with nothing but zeros behind the record it names and a part of that record
// missing (a 4 KiB block of it still zeros, or its end past the file's). A record is relied on
// only once flushed, and an append lays its bytes over zeros: one that is whole but does not
// open is damage.
bool torn_first_append(vl::webshell::FileOps& files, const std::filesystem::path& journal) {
  constexpr std::size_t kBlock = 4096;
  auto bytes = files.read_all(journal);
  if (!bytes) return bytes.error().value() == ENOENT;
  const vl::ByteView all(*bytes);
  if (all.size() < 4) return true;
  const std::uint32_t n = vl::get_u32le(all.data());
  if (n == 0) return true;
  if (n < kJournalRecordOverhead - 4 || n > kJournalRecordLimit) return false;
  const std::size_t end = 4 + std::size_t{n};
  if (!zeros(all.subspan(std::min(all.size(), end)))) return false;
  if (end > all.size()) return true;
  for (std::size_t at = 0; at < end; at += kBlock)
    if (zeros(all.subspan(at, std::min(end, at + kBlock) - at))) return true;
  return false;
}

// Which journal is kept aside: the snapshot's, which the start's first write removes (so that
// where it cannot be kept the account does not run), or the mirror's, which is left untouched
// instead, with the mirror, where it cannot be.
enum class Beside : std::uint8_t { snapshot, mirror };

// Sets a journal that no snapshot the start keeps lies on (its own is missing or was set aside)
// aside under a name of its own, unless it holds nothing but zeros: without its snapshot nothing
// tells what it holds. False where it cannot be (the refusal set, or the mirror protected).
bool keep_orphaned_journal(vl::webshell::FileOps& files, const std::filesystem::path& journal,
                           Beside beside, StartupAccount& out) {
  if (only_zeros(files, journal)) return true;
  auto aside = move_aside(files, journal, kOrphanedJournal);
  if (!aside) {
    const std::string why = " and could not be set aside (" + error_text(aside.error()) + ")";
    if (beside == Beside::mirror) {
      out.protect_mirror = true;
      out.notices.push_back("velsora-desktop: journal of the mirror" + why +
                            "; it is kept untouched");
      return false;
    }
    out.refusal = "the journal " + journal.string() +
                  " holds changes of a snapshot that is missing or unreadable" + why;
    out.notices.push_back("velsora-desktop: journal of a missing or unreadable snapshot" + why);
    return false;
  }
  out.notices.push_back("velsora-desktop: journal of a missing or unreadable snapshot" +
                        std::string(kDash) + "preserved at " + aside->string());
  return true;
}

// Whether a journal read on top of a snapshot held anything at all.
bool read_anything(const JournalContents& held) {
  return held.damaged || !held.states.empty() || !held.envelopes.empty() || !held.covered.empty();
}

// The account of one sealed snapshot with the state records journaled on top of it (`held`,
// read from `journal`), and (in `out.journaled`) the envelopes to take on it. Records that do
// not apply, or a text that does not restore, leave the account on what did: the changes after
// that are lost then, never the account, and never an envelope (the relay has let go of it):
// each is taken again.
// A damaged journal is kept as it is before anything is read from it, or the account does not
// run: the start's first write would leave nothing of it. So is one whose state records do not
// all apply, as it alone still holds what they said, and one in which no record opens at all.
std::expected<std::unique_ptr<Controller>, std::string> restore_with_records(
    ControllerPort& port, vl::webshell::FileOps& files, const std::filesystem::path& journal,
    JournalContents held, vl::ByteView sealed, const DeviceKey& key, const std::string& relay_base,
    StartupAccount& out) {
  std::vector<std::string>& notices = out.notices;
  std::optional<std::filesystem::path> kept;
  // Copies the journal aside once; false (the refusal set) where that cannot be done.
  const auto keep_aside = [&](std::string_view refused, std::string_view told) {
    if (kept) return true;
    auto aside = copy_aside(files, journal);
    if (!aside) {
      const std::string why = " and could not be preserved (" + error_text(aside.error()) + ")";
      out.refusal = "the journal " + journal.string() + " " + std::string(refused) + why;
      notices.push_back("velsora-desktop: journal " + std::string(told) + why);
      return false;
    }
    kept = std::move(*aside);
    return true;
  };
  if (held.damaged && keep_aside("is damaged", "damaged")) {
    std::string line = "velsora-desktop: journal damaged" + std::string(kDash) + "preserved at " +
                       kept->string() + "; what could be read of it was restored";
    if (held.left_out > 0)
      line += " (" + std::to_string(held.left_out) +
              " later changes behind the damage are kept only there)";
    notices.push_back(std::move(line));
  }
  // A journal one of whose records lies on an earlier snapshot is one a checkpoint covered and
  // left behind; one in which nothing opens at all may have held anything.
  if (!read_anything(held) && !held.stale && !torn_first_append(files, journal) &&
      keep_aside("holds no record that opens", "unreadable (no record in it opens)")) {
    notices.push_back("velsora-desktop: journal unreadable (no record in it opens)" +
                      std::string(kDash) + "preserved at " + kept->string());
  }
  // Tells that the state records after the first `applied` were left out (`what` did not come
  // back), keeping the journal that still holds them.
  const auto left_out = [&](std::size_t applied, std::string_view what) {
    const std::size_t again = envelopes_taken_again(held, applied);
    const bool kept_before = kept.has_value();
    if (!keep_aside("holds changes that did not come back", "changes did not come back")) return;
    std::string line = "velsora-desktop: " + std::string(what);
    line +=
        kept_before ? " and were left out" : std::string(kDash) + "preserved at " + kept->string();
    if (again > 0) line += "; the messages it held were taken again";
    notices.push_back(std::move(line));
  };
  if (held.states.empty()) {
    out.journaled = envelopes_to_take(held, 0);
    return port.restore_controller(relay_base, sealed, key);
  }
  if (auto opened = model::open_blob(key.view(), sealed)) {
    ReplayedState replayed = apply_state_records(opened->view(), held.states, key);
    *opened = vl::crypto::SecretBytes();
    auto restored = replayed.split
                        ? port.restore_controller_from_parts(relay_base, replayed.outer.view(),
                                                             replayed.pickle.view(), key)
                        : port.restore_controller_from_text(relay_base, replayed.text.view(), key);
    if (restored) {
      if (replayed.applied != held.states.size())
        left_out(replayed.applied, "the journal's later changes did not apply");
      out.journaled = envelopes_to_take(held, replayed.applied);
      return restored;
    }
    left_out(0, "the changes journaled after the snapshot did not restore");
  }
  out.journaled = envelopes_to_take(held, 0);
  return port.restore_controller(relay_base, sealed, key);
}

// The start from the mirror, once the snapshot is missing or was set aside: its account with
// what journal records lie on it, or nullptr when it does not restore (it is then set aside,
// with its journal, so that the fresh account's first write replaces neither). The snapshot's
// own journal is read on the mirror first: while the mirror holds the snapshot that journal
// lies on, it holds all the mirror's own journal does, and the envelopes besides.
std::unique_ptr<Controller> restore_mirror(ControllerPort& port, vl::webshell::FileOps& files,
                                           const std::filesystem::path& snapshot_journal,
                                           const std::filesystem::path& mirror_path,
                                           const DeviceKey& key, const std::string& relay_base,
                                           StartupAccount& out) {
  const auto mirror_journal = sibling_with_extension(mirror_path, "journal");
  auto mirror = files.read_all(mirror_path);
  if (!mirror && mirror.error().value() == ENOENT) {
    (void)keep_orphaned_journal(files, mirror_journal, Beside::mirror, out);
    return nullptr;
  }
  std::string why;
  if (mirror) {
    const SnapshotHash base = snapshot_hash(*mirror);
    JournalContents held = journal_read_all(files, snapshot_journal, key, base);
    const bool own = read_anything(held);
    if (!own) held = journal_read_all(files, mirror_journal, key, base);
    const std::filesystem::path& journal = own ? snapshot_journal : mirror_journal;
    if (auto restored = restore_with_records(port, files, journal, std::move(held), *mirror, key,
                                             relay_base, out)) {
      out.restored_from = base;
      if (!own && !keep_orphaned_journal(files, snapshot_journal, Beside::snapshot, out))
        return nullptr;
      return std::move(*restored);
    }
    out.journaled.clear();
    if (out.refusal) return nullptr;
    why = "unreadable under the current key";
  } else {
    why = "could not be read (" + error_text(mirror.error()) + ")";
  }
  // A mirror that might still hold the account is never replaced by a fresh one.
  auto aside = move_aside(files, mirror_path, kUnreadable);
  if (!aside) {
    // Its journal stays with it: a protected mirror's is never written either.
    out.protect_mirror = true;
    out.notices.push_back("velsora-desktop: mirror " + why + " and could not be set aside (" +
                          error_text(aside.error()) + "); it is kept untouched");
    return nullptr;
  }
  out.notices.push_back("velsora-desktop: mirror " + why + std::string(kDash) + "preserved at " +
                        aside->string());
  (void)keep_orphaned_journal(files, mirror_journal, Beside::mirror, out);
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<Controller>, std::string>
ControllerPort::restore_controller_from_text(std::string relay_base, vl::ByteView text,
                                             const DeviceKey& key) {
  const vl::Bytes sealed = model::seal_blob(key.view(), text);
  return restore_controller(std::move(relay_base), sealed, key);
}

std::expected<std::unique_ptr<Controller>, std::string>
ControllerPort::restore_controller_from_parts(std::string relay_base, vl::ByteView outer,
                                              vl::ByteView pickle, const DeviceKey& key) {
  const std::string_view o = vl::as_string(outer);
  if (!o.starts_with(model::kSnapshotPickleKey))
    return std::unexpected(std::string("snapshot text does not parse"));
  const vl::Bytes sealed_pickle = model::seal_blob(key.view(), pickle);
  std::string text;
  text.reserve(o.size() + model::json_byte_array_bound(sealed_pickle.size()));
  text.append(o.substr(0, model::kSnapshotPickleAt));
  model::write_json_byte_array(sealed_pickle, text);
  text.append(o.substr(model::kSnapshotPickleAt));
  auto restored = restore_controller_from_text(std::move(relay_base), vl::as_bytes(text), key);
  vl::crypto::wipe(text.data(), text.size());
  return restored;
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& snapshot_path) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (int n = 1; n <= kMaxSetAside; ++n) {
    for (const std::string_view kind : {kUnreadable, kDamagedJournal, kOrphanedJournal}) {
      auto aside = aside_name(snapshot_path, kind, n);
      if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) out.push_back(aside);
    }
  }
  return out;
}

StartupAccount open_account(ControllerPort& port, vl::webshell::FileOps& files,
                            const std::filesystem::path& snapshot_path,
                            const std::optional<std::filesystem::path>& mirror_path,
                            const DeviceKey& key, const std::string& relay_base) {
  StartupAccount out;
  const std::filesystem::path journal = sibling_with_extension(snapshot_path, "journal");
  // What the start says of a snapshot it set aside, finished once it knows what took its place.
  std::optional<std::string> set_aside_line;
  auto snapshot = files.read_all(snapshot_path);
  if (snapshot) {
    const SnapshotHash base = snapshot_hash(*snapshot);
    auto restored =
        restore_with_records(port, files, journal, journal_read_all(files, journal, key, base),
                             *snapshot, key, relay_base, out);
    if (restored) {
      out.controller = std::move(*restored);
      out.restored_from = base;
      return out;
    }
    out.journaled.clear();
    if (out.refusal) {
      out.controller = port.new_controller(relay_base);
      return out;
    }
    auto aside = move_aside(files, snapshot_path, kUnreadable);
    if (!aside) {
      out.protect_snapshot = true;
      out.refusal = "the account file " + snapshot_path.string() +
                    " cannot be opened under the current key and could not be set aside (" +
                    error_text(aside.error()) + ")";
      out.notices.push_back("velsora-desktop: snapshot unreadable and could not be preserved (" +
                            error_text(aside.error()) + ")");
      out.controller = port.new_controller(relay_base);
      return out;
    }
    set_aside_line = "velsora-desktop: snapshot unreadable under the current key" +
                     std::string(kDash) + "preserved at " + aside->string();
  } else if (snapshot.error().value() != ENOENT) {
    // A file that is there but cannot be read may still hold the account: it is moved aside
    // untouched, and the mirror or a fresh account go on; where it cannot be moved, nothing
    // runs.
    auto aside = move_aside(files, snapshot_path, kUnreadable);
    if (aside) {
      out.notices.push_back("velsora-desktop: snapshot could not be read (" +
                            error_text(snapshot.error()) + ")" + std::string(kDash) +
                            "preserved at " + aside->string());
    } else {
      out.protect_snapshot = true;
      out.refusal = "the account file " + snapshot_path.string() + " could not be read (" +
                    error_text(snapshot.error()) + ") and could not be set aside (" +
                    error_text(aside.error()) + ")";
      out.controller = port.new_controller(relay_base);
      return out;
    }
  }
  // From here the snapshot is missing or set aside, and nothing the start writes covers what
  // its journal holds: the mirror may lie under it, else it is kept aside.
  const std::size_t told = out.notices.size();
  if (mirror_path) {
    if (auto restored = restore_mirror(port, files, journal, *mirror_path, key, relay_base, out)) {
      out.controller = std::move(restored);
      if (set_aside_line) {
        out.notices.insert(out.notices.begin() + static_cast<std::ptrdiff_t>(told),
                           *set_aside_line + "; self-healed from the durable mirror");
      } else {
        out.notices.insert(out.notices.begin() + static_cast<std::ptrdiff_t>(told),
                           "velsora-desktop: primary snapshot missing" + std::string(kDash) +
                               "self-healed from the durable mirror");
      }
      return out;
    }
  }
  if (!out.refusal) (void)keep_orphaned_journal(files, journal, Beside::snapshot, out);
  if (set_aside_line)
    out.notices.insert(out.notices.begin() + static_cast<std::ptrdiff_t>(told),
                       *set_aside_line + " and starting fresh");
  out.controller = port.new_controller(relay_base);
  return out;
}

FolderLock::~FolderLock() { release(); }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : files_(std::exchange(other.files_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    files_ = std::exchange(other.files_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FolderLock::release() {
  if (fd_ >= 0) (void)files_->close(fd_);
  fd_ = -1;
}

std::expected<FolderLock, std::string> lock_account_folder(
    vl::webshell::FileOps& files, const std::filesystem::path& snapshot_path,
    std::chrono::milliseconds patience) {
  const std::filesystem::path lock = sibling_with_extension(snapshot_path, "lock");
  // Read-only: a lock needs no write access, and a descriptor open for writing would keep the
  // folder's file system from being made read-only under the running program.
  auto fd = files.open(lock, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd)
    return std::unexpected("the account folder " + snapshot_path.parent_path().string() +
                           " cannot be locked (" + error_text(fd.error()) + ")");
  FolderLock held(files, *fd);
  // A program that restarts itself starts its successor while it ends: the lock it held goes
  // moments later.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto r = files.lock_exclusive(*fd);
    if (r) return held;
    if (r.error().value() != EWOULDBLOCK)
      return std::unexpected("the account folder " + snapshot_path.parent_path().string() +
                             " cannot be locked (" + error_text(r.error()) + ")");
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected("the account folder " + snapshot_path.parent_path().string() +
                             " is in use by another Velsora (" + lock.string() +
                             " is held); close it first");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void map_large_blocks() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace velsora::desktop::core
