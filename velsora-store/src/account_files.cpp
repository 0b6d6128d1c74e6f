#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <unordered_set>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/store/account_files.hpp>
#include <velsora/store/body_store.hpp>
#include <velsora/store/start_plan.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

#include "read_file.hpp"

namespace velsora::store {

using vl::webshell::error_text;
using vl::webshell::FileResult;
using vl::webshell::sibling_with_extension;

namespace {

// Far more copies than anyone keeps; past it nothing more is set aside (and the start stops).
constexpr int kMaxSetAside = 1000;
// The second journal a checkpoint in flight keeps beside each journal, on the new snapshot.
constexpr std::string_view kNextJournal = "next-journal";

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }
// The extensions of the copies set aside: an unreadable snapshot (or mirror) is moved away, a
// damaged journal copied (it is cut only once the snapshot written at start covers it), and a
// journal whose snapshot is gone moved away.
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kDamagedJournal = "damaged-journal";
constexpr std::string_view kOrphanJournal = "orphaned-journal";
constexpr std::array<std::string_view, 3> kAsideKinds = {kUnreadable, kDamagedJournal,
                                                         kOrphanJournal};

// Whether the mirror's journal (`mirror`, read on the same snapshot) holds what the snapshot's
// does, record for record: one that lacks some, or whose records differ, is no copy to go on
// appending to.
bool holds_the_same_records(const JournalScan& own, const std::optional<JournalScan>& mirror) {
  if (!mirror) return own.records.empty();
  if (mirror->damaged || mirror->unreadable || mirror->next != own.next ||
      mirror->records.size() != own.records.size())
    return false;
  for (const auto& [index, r] : own.records) {
    const auto it = mirror->records.find(index);
    if (it == mirror->records.end() || it->second.type != r.type ||
        it->second.body_size != r.body_size || it->second.body().size() != r.body().size() ||
        !std::equal(r.body().begin(), r.body().end(), it->second.body().begin()))
      return false;
  }
  return true;
}

// Past the floor, the journal may grow to this share of the snapshot: a start then reads at
// most the snapshot and half as much again, and a checkpoint's cost is spread over the many
// records before it.
constexpr std::uint64_t kJournalShareDivisor = 2;
// With the envelopes a poll took, the journal may grow to this many floors, or twice the
// snapshot, whichever is more: a start still reads a bounded journal, whatever files came.
constexpr std::uint64_t kEnvelopeShareOfFloor = 16;

// A mirror that could not be made again is tried once more when the journal has grown by this
// share of the snapshot (the copies then cost at most that many times what the commands wrote),
// or after this long, whichever comes first.
constexpr std::uint64_t kMirrorRetryDivisor = 8;
constexpr std::chrono::seconds kMirrorRetryWait{60};

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view kind, int n) {
  return sibling_with_extension(
      path, n == 1 ? std::string(kind) : std::string(kind) + "-" + std::to_string(n));
}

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

// Moves a file to the first set-aside name of `kind` that is free; the new path, or the error.
FileResult<std::filesystem::path> move_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& path,
                                             std::string_view kind) {
  auto aside = free_aside_name(files, path, kind);
  if (!aside) return aside;
  if (auto r = files.rename(path, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(path.parent_path());
  return aside;
}

// Copies a file, byte for byte, to the first free set-aside name (never over a file that is
// there); the copy's path, or the error.
FileResult<std::filesystem::path> copy_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& path,
                                             std::string_view kind) {
  auto aside = free_aside_name(files, path, kind);
  if (!aside) return aside;
  auto there = files.lstat(*aside);
  if (!there) return std::unexpected(there.error());
  if (auto r = copy_file_flushed(files, path, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(path.parent_path());
  return aside;
}

bool exists(vl::webshell::FileOps& files, const std::filesystem::path& p) {
  auto there = files.lstat(p);
  return !there || *there;  // a file that cannot even be looked at is taken to be there
}

// The base a sealed file would name, read from its first bytes and its size; nullopt when it
// cannot be read.
std::optional<SnapshotBase> base_of_file(vl::webshell::FileOps& files,
                                         const std::filesystem::path& p) {
  auto fd = files.open(p, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return std::nullopt;
  std::optional<SnapshotBase> out;
  std::array<std::uint8_t, 24> nonce{};
  auto st = files.fstat(*fd);
  auto got = files.pread(*fd, 0, nonce);
  if (st && got && *got == nonce.size()) out = snapshot_base(nonce, st->size);
  (void)files.close(*fd);
  return out;
}

// Whether the sealed file at `p` opens under the key, read a piece at a time and nothing of it
// kept: what a mirror must do to be of any use the day the snapshot is gone.
bool sealed_file_opens(vl::webshell::FileOps& files, const std::filesystem::path& p,
                       const DeviceKey& key) {
  constexpr std::size_t kNonce = vl::crypto::kXChaCha20Poly1305NonceSize;
  constexpr std::size_t kTag = vl::crypto::kXChaCha20Poly1305TagSize;
  auto file = ReadFile::open(files, p);
  if (!file || file->size() < kNonce + kTag) return false;
  std::array<std::uint8_t, kNonce> nonce{};
  std::array<std::uint8_t, kTag> tag{};
  const std::uint64_t end = file->size() - kTag;
  if (!file->read(0, nonce) || !file->read(end, tag)) return false;
  auto stream = vl::crypto::XChaCha20Poly1305Stream::opening(
      key.view(), vl::crypto::FixedView<24>(nonce.data(), kNonce), {},
      vl::crypto::FixedView<16>(tag.data(), kTag));
  auto piece = vl::crypto::SecretBytes::for_overwrite(std::min<std::uint64_t>(end, 1u << 20));
  for (std::uint64_t at = kNonce; at < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, piece.size()));
    const std::span<std::uint8_t> part = piece.mutable_view().first(n);
    if (!file->read(at, part)) return false;
    stream.update(part, part);
    at += n;
  }
  return stream.open_verified();
}

// Copies the first `bytes` of `from` to `to` (created 0600 or cut to nothing first), flushed
// with its folder: a journal's records as they lie, for a second journal on the same snapshot.
FileResult<void> copy_records_flushed(vl::webshell::FileOps& files,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to, std::uint64_t bytes) {
  auto out = files.open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out) return std::unexpected(out.error());
  FileResult<void> r;
  if (bytes > 0) {
    auto in = ReadFile::open(files, from);
    if (!in) r = std::unexpected(in.error());
    vl::Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 20)));
    for (std::uint64_t at = 0; r && at < bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - at, piece.size()));
      const std::span<std::uint8_t> part(piece.data(), n);
      r = in->read(at, part);
      if (r) r = files.pwrite_all(*out, at, part);
      at += n;
    }
  }
  if (r) r = files.fsync(*out);
  auto c = files.close(*out);
  if (r && !c) r = c;
  if (r) r = files.fsync_dir(to.parent_path());
  return r;
}

}  // namespace

std::filesystem::path AccountPaths::journal() const {
  return sibling_with_extension(snapshot, "journal");
}

std::optional<std::filesystem::path> AccountPaths::mirror_journal() const {
  if (!mirror) return std::nullopt;
  return sibling_with_extension(*mirror, "journal");
}

std::filesystem::path AccountPaths::lock() const {
  return sibling_with_extension(snapshot, "lock");
}

struct AccountFiles::Place {
  enum class In : std::uint8_t { Memory, Snapshot, MirrorSnapshot, Journal, MirrorJournal, Store };
  In in = In::Memory;
  BodyRange range;     // Snapshot, MirrorSnapshot
  SnapshotBase base;   // the file a Snapshot or MirrorSnapshot range lies in
  RecordPlace record;  // Journal, MirrorJournal
  vl::crypto::SecretBytes memory;
  BodyDigest digest{};     // Store
  bool in_mirror = false;  // Store: known to have its name beside the mirror too
};

struct AccountFiles::InFlightWritten {
  std::expected<WrittenSnapshot, std::error_code> main = std::unexpected(io_error());
  bool mirror = false;  // the mirror's tmp holds the same bytes, flushed
};

struct AccountFiles::InFlight {
  InFlight(vl::webshell::FileOps& files, const std::filesystem::path& path, const DeviceKey& key)
      : next(files, path, key) {}
  SnapshotText text;
  std::array<std::uint8_t, vl::crypto::kXChaCha20Poly1305NonceSize> nonce{};
  SnapshotBase base;
  std::uint64_t sealed_size = 0;
  // The records appended since the text was taken, on the new base, beside each journal.
  JournalFile next;
  std::optional<JournalFile> mirror_next;
  bool with_mirror = false;  // fixed before the writer starts
  std::optional<std::uint64_t> last_change_set;
  std::uint64_t envelope_bytes = 0;
  // Bodies a full disk sent into the journal meanwhile, and their places in `next`.
  std::vector<std::pair<std::uint64_t, RecordPlace>> body_places;
  bool broken = false;         // an append to `next` failed: the checkpoint is dropped
  bool mirror_broken = false;  // one to `mirror_next` failed: the mirror stays behind
  std::future<InFlightWritten> writer;
};

AccountFiles::AccountFiles(vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key)
    : files_(files),
      paths_(std::move(paths)),
      key_(key.clone()),
      journal_(files_, paths_.journal(), key_) {
  if (auto mj = paths_.mirror_journal()) mirror_journal_.emplace(files_, *mj, key_);
}

AccountFiles::~AccountFiles() {
  cancel_checkpoint();
  flush_mirror();
  journal_.close();
  if (mirror_journal_) mirror_journal_->close();
  if (lock_fd_ >= 0) (void)files_.close(lock_fd_);
}

std::expected<std::unique_ptr<AccountFiles>, std::string> AccountFiles::lock(
    vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key,
    std::chrono::milliseconds wait) {
  const std::filesystem::path lock_path = paths.lock();
  const std::string folder = lock_path.parent_path().string();
  // Read-only: a lock needs no writing, and a file held open for writing would keep the file
  // system from being remounted read-only while the program runs.
  auto fd = files.open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd)
    return std::unexpected("the account folder " + folder + " cannot be locked (" +
                           error_text(fd.error()) + ")");
  // A program that restarts itself starts the new process before the old one has ended: the
  // lock is waited for a moment before the folder counts as taken.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto l = files.lock_exclusive(*fd);
    if (l) break;
    if (l.error().value() != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      (void)files.close(*fd);
      if (l.error().value() == EWOULDBLOCK)
        return std::unexpected("the account folder " + folder + " is in use by another Velsora (" +
                               lock_path.string() + " is held); close it first");
      return std::unexpected("the account folder " + folder + " cannot be locked (" +
                             error_text(l.error()) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto out = std::make_unique<AccountFiles>(files, std::move(paths), key);
  out->lock_fd_ = *fd;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Start.

namespace {

// Keeps a file aside by moving it; false (the refusal set) where it cannot be. `what` says what
// was found ("snapshot unreadable under the current key"), `refused` why the account then cannot
// run ("cannot be opened under the current key").
bool move_away(vl::webshell::FileOps& files, StartRead& out, const std::filesystem::path& p,
               std::string_view kind, std::string_view noun, std::string_view what,
               std::string_view refused, bool& protect) {
  auto aside = move_aside(files, p, kind);
  if (aside) {
    out.notices.push_back(std::string(what) + " \u2014 preserved at " + aside->string());
    return true;
  }
  protect = true;
  out.refusal = StartRefusal{StoreError::AccountFileNotSetAside, p, std::string(refused),
                             error_text(aside.error())};
  out.notices.push_back(std::string(noun) + " unreadable and could not be preserved (" +
                        error_text(aside.error()) + ")");
  return false;
}

// What the start says of a snapshot (or mirror) that did not open, and why it cannot run then.
std::pair<std::string, std::string> open_failure(std::string_view file,
                                                 const SnapshotOpenError& e) {
  if (e.failure == SnapshotOpenFailure::Unreadable) {
    const std::string why = "could not be read (" + error_text(e.error) + ")";
    return {std::string(file) + " " + why, why};
  }
  return {std::string(file) + " unreadable under the current key",
          "cannot be opened under the current key"};
}

}  // namespace

// What reading a snapshot's journals found, before anything is taken from them.
struct AccountFiles::ScannedJournals {
  SnapshotBase base;
  JournalScan first;
  std::optional<JournalScan> second;
  // The mirror beside a snapshot read as the account (not looked at when the mirror is read).
  MirrorFound mirror = MirrorFound::NotLooked;
};

AccountFiles::ScannedJournals AccountFiles::scan_journals(
    const SnapshotBase& base, const std::filesystem::path& first,
    const std::optional<std::filesystem::path>& second,
    const std::optional<std::filesystem::path>& second_snapshot) {
  ScannedJournals out{base, scan_journal(files_, first, key_, base), std::nullopt};
  if (!out.first.legacy && second && second_snapshot) {
    // The mirror's journal counts only where the mirror holds the very same snapshot.
    const auto other = base_of_file(files_, *second_snapshot);
    const bool same = other && *other == base;
    if (same) out.second = scan_journal(files_, *second, key_, base);
    // A mirror is checked whole, here beside the snapshot's own reading: one that does not open
    // would be found out only the day it is needed. It is opened under the key, never compared
    // with the snapshot, which would read the snapshot a second time: every seal draws its own
    // nonce, so one on the snapshot's very base (nonce and size) that opens is that same seal.
    const bool there = exists(files_, *second_snapshot);
    out.mirror =
        judge_mirror(there, there && sealed_file_opens(files_, *second_snapshot, key_), same);
  }
  return out;
}

std::expected<OpenedSnapshot, SnapshotOpenError> AccountFiles::open_with_journals(
    const std::filesystem::path& snapshot, const std::filesystem::path& first,
    const std::optional<std::filesystem::path>& second,
    const std::optional<std::filesystem::path>& second_snapshot,
    std::unique_ptr<ScannedJournals>& early) {
  // The journals are read on a thread of their own while the snapshot opens: on an account
  // with files each is a large share of a start, and the journals need nothing of the snapshot
  // but its base, which its head and size give before the rest is read. The reading only reads,
  // so where the snapshot then does not open, what it found is simply not used.
  std::future<ScannedJournals> scans;
  auto opened = open_snapshot_file(files_, snapshot, key_, [&](const SnapshotBase& base) {
    try {
      scans = std::async(std::launch::async, [this, base, first, second, second_snapshot] {
        return scan_journals(base, first, second, second_snapshot);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the journals are read after the snapshot instead.
    }
  });
  if (scans.valid()) {
    try {
      early = std::make_unique<ScannedJournals>(scans.get());
    } catch (...) {
      // Read again where the journals are taken, so that whatever failed fails there.
      early.reset();
    }
  }
  return opened;
}

void AccountFiles::take_journals(StartRead& out, const std::filesystem::path& first,
                                 const std::optional<std::filesystem::path>& second,
                                 const std::optional<std::filesystem::path>& second_snapshot,
                                 std::unique_ptr<ScannedJournals> early) {
  std::vector<std::string>& notices = out.notices;
  const SnapshotBase base = out.snapshot->base;
  ScannedJournals scanned = early && early->base == base
                                ? std::move(*early)
                                : scan_journals(base, first, second, second_snapshot);
  early.reset();
  JournalScan a = std::move(scanned.first);
  if (a.legacy) {
    take_legacy(out, first);
    return;
  }
  std::optional<JournalScan> b = std::move(scanned.second);
  mirror_found_ = scanned.mirror;
  if (mirror_found_ == MirrorFound::Same && !holds_the_same_records(a, b)) {
    mirror_found_ = MirrorFound::JournalBehind;
  }
  if (out.from_mirror) {
    // A copy of the snapshot under way (its tmp, or the journal's record naming what replaces
    // it) says the mirror is older than the last snapshot, whatever the journals still hold.
    mirror_older_ = exists(files_, sibling_with_extension(*paths_.mirror, "tmp")) ||
                    std::any_of(a.records.begin(), a.records.end(), [](const auto& r) {
                      return r.second.type == JournalRecordType::Superseded;
                    });
  }
  if (second && !second_snapshot) {
    // The snapshot is gone, but its journal may lie on the same bytes as the mirror. One that
    // lies on another snapshot may still hold what the account did after it: it is moved aside
    // before anything is written in its place.
    b = scan_journal(files_, *second, key_, base);
    const JournalOfMissingSnapshot plan =
        plan_journal_of_missing_snapshot(JournalFacts::of(*b, base));
    mirror_older_ = mirror_older_ || plan.mirror_older;
    if (plan.take == JournalOfMissingSnapshot::Take::SetAside) {
      bool unused = false;
      (void)move_away(files_, out, *second, kOrphanJournal, "journal",
                      "journal of a missing or unreadable snapshot",
                      "holds a journal without its snapshot", unused);
    }
    if (plan.take != JournalOfMissingSnapshot::Take::Use) b.reset();
  }
  bool kept = false;
  const auto keep_copy = [&](const std::filesystem::path& p, std::string_view what,
                             std::string_view after = {}) {
    if (kept) return;
    auto aside = copy_aside(files_, p, kDamagedJournal);
    if (aside) {
      notices.push_back("journal " + std::string(what) + " \u2014 preserved at " + aside->string() +
                        std::string(after));
      kept = true;
      return;
    }
    out.refusal = StartRefusal{StoreError::JournalNotPreserved, p, std::string(what),
                               error_text(aside.error())};
    notices.push_back("journal " + std::string(what) + " and could not be preserved (" +
                      error_text(aside.error()) + ")");
  };
  out.journal = journal_contents(a, b ? &*b : nullptr);
  const JournalPlan plan =
      plan_journal(JournalFacts::of(a, base), out.journal.gaps, out.journal.left_out,
                   out.journal.second_added, b && (b->damaged || b->unreadable), out.from_mirror);
  for (const JournalKeep& k : plan.keep) keep_copy(first, k.what, k.after);
  if (plan.tell_second_added) {
    notices.push_back(
        "the journal lacked records that its copy beside the mirror held; they "
        "were taken from there");
  }
  if (plan.checkpoint_due) out.checkpoint_due = true;
  // Of the journal the account goes on with, how much is envelopes (a checkpoint weighs them
  // apart).
  journal_envelope_bytes_ = 0;
  for (const auto& [index, record] : a.records)
    if (record.type == JournalRecordType::Envelope)
      journal_envelope_bytes_ += record.body_size + kJournalRecordOverhead;
  // What the records held is in the contents now; where each file ends is all that is kept.
  a.records.clear();
  if (b) b->records.clear();
  journal_first_.emplace(std::move(a));
  journal_second_.reset();
  if (b) journal_second_.emplace(std::move(*b));
}

bool AccountFiles::read_main(StartRead& out) {
  std::unique_ptr<ScannedJournals> early;
  auto main = open_with_journals(paths_.snapshot, paths_.journal(), paths_.mirror_journal(),
                                 paths_.mirror, early);
  if (main) {
    out.snapshot = std::move(*main);
    take_journals(out, paths_.journal(), paths_.mirror_journal(), paths_.mirror, std::move(early));
    return true;
  }
  if (main.error().failure != SnapshotOpenFailure::Missing) {
    const auto [what, refused] = open_failure("snapshot", main.error());
    (void)move_away(files_, out, paths_.snapshot, kUnreadable, "snapshot", what, refused,
                    out.protect_snapshot);
  }
  return false;
}

void AccountFiles::read_mirror_or_fresh(StartRead& out) {
  if (out.refusal) return;
  if (paths_.mirror) {
    std::unique_ptr<ScannedJournals> early;
    auto mirror = open_with_journals(*paths_.mirror, *paths_.mirror_journal(), std::nullopt,
                                     std::nullopt, early);
    if (mirror) {
      out.snapshot = std::move(*mirror);
      out.from_mirror = true;
      out.checkpoint_due = true;
      const std::size_t line = out.notices.size();
      out.notices.push_back(mirror_start_line(false));
      mirror_older_ = false;
      take_journals(out, *paths_.mirror_journal(), paths_.journal(), std::nullopt,
                    std::move(early));
      // Healed only where nothing says the mirror is behind what the account had become.
      if (mirror_older_) out.notices[line] = mirror_start_line(true);
      return;
    }
    if (mirror.error().failure != SnapshotOpenFailure::Missing) {
      const auto [what, refused] = open_failure("mirror", mirror.error());
      if (!move_away(files_, out, *paths_.mirror, kUnreadable, "mirror", what, refused,
                     out.protect_mirror))
        return;
    }
  }
  // A fresh account: a journal left without its snapshot may still hold what the account did,
  // so it is moved aside, never cut.
  for (const auto& j : {std::optional(paths_.journal()), paths_.mirror_journal()}) {
    if (!j || !exists(files_, *j)) continue;
    if (!orphan_journal_kept(
            JournalFacts::of(scan_journal(files_, *j, key_, SnapshotBase{}), SnapshotBase{})))
      continue;
    bool unused = false;
    if (!move_away(files_, out, *j, kOrphanJournal, "journal",
                   "journal of a missing or unreadable snapshot",
                   "holds a journal without its snapshot", unused))
      return;
  }
}

StartRead AccountFiles::read_at_start() {
  StartRead out;
  finish_interrupted_checkpoint(out);
  if (out.refusal) return out;
  if (read_main(out)) return out;
  const bool set_aside = !out.notices.empty();
  read_mirror_or_fresh(out);
  // The line of a snapshot set aside says what took its place: the mirror, or a new account.
  if (set_aside && !out.refusal)
    tell_what_took_its_place(out.notices, out.from_mirror, !out.snapshot);
  return out;
}

StartRead AccountFiles::read_after_unrestorable(StartRead failed) {
  StartRead out;
  out.notices = std::move(failed.notices);
  bodies_.clear();
  const std::filesystem::path& file = failed.from_mirror ? *paths_.mirror : paths_.snapshot;
  bool& protect = failed.from_mirror ? out.protect_mirror : out.protect_snapshot;
  if (!move_away(files_, out, file, kUnreadable, failed.from_mirror ? "mirror" : "snapshot",
                 failed.from_mirror ? "mirror does not restore" : "snapshot does not restore",
                 "does not restore", protect))
    return out;
  if (failed.from_mirror) {
    // Nothing is left to restore from: the journals go aside with it.
    const auto mirror = paths_.mirror;
    paths_.mirror.reset();
    read_mirror_or_fresh(out);
    paths_.mirror = mirror;
    return out;
  }
  read_mirror_or_fresh(out);
  return out;
}

void AccountFiles::take_legacy(StartRead& out, const std::filesystem::path& journal) {
  out.legacy = true;
  out.checkpoint_due = true;
  // Records of the earlier form change the whole text, bodies and all, and name the SHA-256 of
  // the sealed file: the snapshot is read again whole for them.
  const std::filesystem::path& from = out.from_mirror ? *paths_.mirror : paths_.snapshot;
  auto sealed = files_.read_all(from);
  if (!sealed) return;  // it was read a moment ago: the text as read stands
  legacy::JournalContents held =
      legacy::journal_read_all(files_, journal, key_, legacy::snapshot_hash(*sealed));
  auto text = model::open_blob(key_.view(), *sealed);
  if (!text) return;
  const std::size_t states = held.states.size();
  legacy::ReplayedText replayed =
      legacy::apply_state_records(text->view(), held.states, key_, vl::crypto::os_random());
  out.snapshot->text = std::move(replayed.text);
  out.snapshot->bodies.clear();
  out.legacy_envelopes = legacy::envelopes_to_take(held, replayed.applied);
  if (held.damaged || replayed.applied != states) {
    auto aside = copy_aside(files_, journal, kDamagedJournal);
    std::string line = "journal damaged";
    if (aside) line += " \u2014 preserved at " + aside->string();
    if (replayed.applied != states)
      line += " (" + std::to_string(states - replayed.applied) +
              " later changes behind the damage did not come back)";
    out.notices.push_back(std::move(line));
  }
}

void AccountFiles::keep_journal_aside(StartRead& read, std::string_view what) {
  const std::filesystem::path journal =
      read.from_mirror ? *paths_.mirror_journal() : paths_.journal();
  auto aside = copy_aside(files_, journal, kDamagedJournal);
  if (aside) {
    read.notices.push_back("journal " + std::string(what) + " \u2014 preserved at " +
                           aside->string());
    return;
  }
  read.refusal = StartRefusal{StoreError::JournalNotPreserved, journal, std::string(what),
                              error_text(aside.error())};
}

void AccountFiles::place_snapshot_body(std::uint64_t seq, const BodyRange& range) {
  auto p = std::make_unique<Place>();
  p->in = Place::In::Snapshot;
  p->range = range;
  bodies_.insert_or_assign(seq, std::move(p));
}

void AccountFiles::started(const StartRead& read) {
  protect_snapshot_ = read.protect_snapshot;
  protect_mirror_ = read.protect_mirror;
  if (!read.snapshot) {
    journal_first_.reset();
    journal_second_.reset();
    return;
  }
  const SnapshotBase base = read.snapshot->base;
  // Where the snapshot's bodies lie: the file it was read from.
  for (auto& [seq, place] : bodies_) {
    if (place->in == Place::In::Snapshot) {
      place->base = base;
      if (read.from_mirror) place->in = Place::In::MirrorSnapshot;
    }
  }
  // The journal files as read, for the bodies their records hold.
  JournalFile& first = read.from_mirror ? *mirror_journal_ : journal_;
  JournalFile* second =
      read.from_mirror ? &journal_ : (mirror_journal_ ? &*mirror_journal_ : nullptr);
  first.resume(base, journal_first_ ? journal_first_->next : 0,
               journal_first_ ? journal_first_->end : 0,
               journal_first_ ? journal_first_->zeros_to : 0);
  if (second != nullptr && journal_second_)
    second->resume(base, journal_second_->next, journal_second_->end, journal_second_->zeros_to);
  if (!read.journal.change_sets.empty()) last_change_set_ = read.journal.change_sets.back().index;
  for (const auto& b : read.journal.bodies) {
    auto p = std::make_unique<Place>();
    const bool in_mirror = b.in_second != read.from_mirror;
    p->in = in_mirror ? Place::In::MirrorJournal : Place::In::Journal;
    p->record = b.place;
    bodies_.insert_or_assign(b.seq, std::move(p));
  }
  if (!read.from_mirror && !read.checkpoint_due && !read.legacy) {
    base_ = base;
    sealed_size_ = read.snapshot->sealed_size;
    envelope_bytes_ = journal_envelope_bytes_;
    // The mirror gets the records only where it holds this very snapshot and its journal all
    // of this one's; else repair_mirror makes it so first.
    mirror_current_ = paths_.mirror && !protect_mirror_ && mirror_found_ == MirrorFound::Same &&
                      base_of_file(files_, *paths_.mirror) == base;
    if (mirror_current_ && !journal_second_) mirror_journal_->resume(base, 0, 0);
  } else {
    // Nothing is appended before the checkpoint the start owes: the files read stay as they are.
    base_.reset();
    read_base_ = base;
    sealed_size_ = read.snapshot->sealed_size;
    mirror_current_ = false;
  }
  journal_first_.reset();
  journal_second_.reset();
}

void AccountFiles::repair_mirror(StartRead& read) {
  const MirrorFound found = std::exchange(mirror_found_, MirrorFound::NotLooked);
  if (!paths_.mirror || protect_mirror_ || erased_ || !read.snapshot || read.from_mirror) return;
  const std::filesystem::path tmp = sibling_with_extension(*paths_.mirror, "tmp");
  const bool interrupted = exists(files_, tmp);
  const MirrorRepairPlan plan =
      plan_mirror_repair(found, interrupted,
                         found == MirrorFound::Missing &&
                             (exists(files_, *paths_.mirror_journal()) || journal_.bytes() > 0),
                         base_.has_value());
  std::string line = plan.line;
  if (plan.set_aside) {
    auto aside = move_aside(files_, *paths_.mirror, kUnreadable);
    if (!aside) {
      protect_mirror_ = true;
      mirror_current_ = false;
      read.notices.push_back(
          "mirror unreadable under the current key and could not be preserved (" +
          error_text(aside.error()) + "); the account runs without a mirror");
      return;
    }
    line = "mirror unreadable under the current key \u2014 preserved at " + aside->string();
  }
  if (plan.rebuild) {
    if (auto r = rebuild_mirror(plan.with_snapshot); !r) {
      read.notices.push_back((line.empty() ? std::string("mirror behind the snapshot") : line) +
                             " and could not be made again (" + error_text(r.error()) +
                             "); it is tried again with the next change");
      return;
    }
  }
  // Where the start writes the whole account, that write makes the mirror.
  if (!line.empty()) read.notices.push_back(line + "; made again from the snapshot");
  if (interrupted) (void)files_.unlink(tmp);
}

FileResult<void> AccountFiles::rebuild_mirror(bool with_snapshot) {
  const std::filesystem::path& mirror = *paths_.mirror;
  mirror_current_ = false;
  // A second journal a checkpoint left beside the mirror would be put in place by a start over
  // what is written here.
  (void)files_.unlink(sibling_with_extension(mirror, kNextJournal));
  if (auto r = files_.mkdir_p(mirror.parent_path(), 0700); !r) return r;
  if (with_snapshot) {
    const std::filesystem::path tmp = sibling_with_extension(mirror, "tmp");
    if (auto r = copy_file_flushed(files_, paths_.snapshot, tmp); !r) return r;
    if (auto r = files_.rename(tmp, mirror); !r) {
      (void)files_.unlink(tmp);
      return r;
    }
    if (auto r = files_.fsync_dir(mirror.parent_path()); !r) return r;
    // A mirror made again restores the account alone only with every body named beside it: a
    // folder lost or replaced lost those names too.
    for (auto& [seq, place] : bodies_) {
      if (place->in == Place::In::Store) share_with_mirror(seq, *place);
    }
    mirror_made_again_ = true;
  }
  // The journal's records lie on the same snapshot with the same indices: as they are, they are
  // the mirror's journal, and it goes on from where the snapshot's does.
  mirror_journal_->close();
  if (auto r = copy_records_flushed(files_, paths_.journal(), *paths_.mirror_journal(),
                                    journal_.bytes());
      !r)
    return r;
  mirror_journal_->resume(*base_, journal_.next_index(), journal_.bytes());
  mirror_current_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing.

std::uint64_t AccountFiles::journal_bytes() const noexcept { return journal_.bytes(); }

bool AccountFiles::checkpoint_due() const noexcept {
  if (!base_) return true;
  const std::uint64_t all = journal_.bytes();
  // The envelopes a poll took are passed over at start once a change set after them holds what
  // they did (only a batch's last few are taken again): they count against a wider bound, so
  // that a file received, most of whose bytes are its envelopes, does not bring a checkpoint
  // of the whole state every few files.
  const std::uint64_t records = all - std::min(envelope_bytes_, all);
  return records > std::max(checkpoint_floor_, sealed_size_ / kJournalShareDivisor) ||
         all > std::max(checkpoint_floor_ * kEnvelopeShareOfFloor, sealed_size_ * 2);
}

FileResult<void> AccountFiles::append(std::vector<JournalEntry> entries, std::size_t bodies,
                                      const ChangeSet* set) {
  if (erased_) return {};
  if (!base_ || protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  if (journal_switch_failed_) return std::unexpected(io_error());
  std::vector<RecordPlace> placed;
  if (auto r = journal_.append(entries, &placed); !r) return r;
  if (in_flight_) in_flight_append(entries, bodies, set);
  for (std::size_t i = 0; i < bodies && i < unwritten_.size(); ++i) {
    auto it = bodies_.find(unwritten_[i]);
    if (it == bodies_.end()) continue;
    it->second->in = Place::In::Journal;
    it->second->record = placed[i];
    it->second->memory = vl::crypto::SecretBytes();
  }
  unwritten_.clear();
  mirror_append(entries);
  return {};
}

void AccountFiles::mirror_append(std::span<const JournalEntry> entries) {
  if (!paths_.mirror || !mirror_journal_ || protect_mirror_) return;
  if (!mirror_current_) {
    // A checkpoint in flight makes the mirror whole as it ends.
    if (in_flight_) return;
    // A mirror that a write of this run failed on is made again at the next write, from the
    // snapshot and the journal that now holds these records too; after another failure, only
    // once the journal has grown by a share of the snapshot or a while has passed.
    if (journal_.bytes() < mirror_retry_at_ &&
        std::chrono::steady_clock::now() < mirror_retry_after_)
      return;
    if (!rebuild_mirror(true)) {
      mirror_retry_at_ = journal_.bytes() + sealed_size_ / kMirrorRetryDivisor;
      mirror_retry_after_ = std::chrono::steady_clock::now() + kMirrorRetryWait;
    }
    return;
  }
  // A mirror that misses a record keeps what it has, and a start reads it as the older state
  // it is until it is made again.
  if (!mirror_journal_->append(entries, nullptr, !hold_mirror_)) mirror_fell_behind();
}

void AccountFiles::mirror_fell_behind() noexcept {
  mirror_current_ = false;
  mirror_retry_at_ = 0;
  mirror_retry_after_ = {};
}

void AccountFiles::flush_mirror() noexcept {
  hold_mirror_ = false;
  if (mirror_journal_ && !mirror_journal_->flush()) mirror_fell_behind();
  if (in_flight_ && in_flight_->mirror_next && !in_flight_->mirror_broken &&
      !in_flight_->mirror_next->flush())
    in_flight_->mirror_broken = true;
}

namespace {

std::vector<JournalEntry> with_bodies(std::vector<JournalEntry> bodies, JournalEntry last) {
  bodies.push_back(std::move(last));
  return bodies;
}

}  // namespace

FileResult<void> AccountFiles::append_change_set(const ChangeSet& set) {
  std::vector<JournalEntry> entries;
  for (std::uint64_t seq : unwritten_) {
    auto it = bodies_.find(seq);
    if (it != bodies_.end()) entries.push_back(body_entry(seq, it->second->memory.view()));
  }
  const std::size_t bodies = entries.size();
  const std::uint64_t follows = last_change_set_.value_or(kNoChangeSet);
  const std::uint64_t index = journal_.next_index() + bodies;
  auto r = append(with_bodies(std::move(entries), change_set_entry(follows, set)), bodies, &set);
  if (r) last_change_set_ = index;
  return r;
}

FileResult<void> AccountFiles::append_envelopes(std::span<const vl::ByteView> envelopes) {
  std::vector<JournalEntry> entries;
  entries.reserve(envelopes.size());
  for (const auto& e : envelopes) entries.push_back(envelope_entry(e));
  const std::uint64_t before = journal_.bytes();
  auto r = append(std::move(entries), 0);
  if (r && journal_.bytes() > before) envelope_bytes_ += journal_.bytes() - before;
  return r;
}

FileResult<void> AccountFiles::reserve(std::size_t bytes) {
  if (erased_) return {};
  if (!base_ || protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return journal_.reserve(bytes);
}

FileResult<void> AccountFiles::replace_snapshot(const std::filesystem::path& tmp,
                                                const WrittenSnapshot& written) {
  // The journal names what replaces it before the rename, so that a start after a crash between
  // the two knows it for covered rather than lost.
  if (base_ && journal_.bytes() > 0) {
    const JournalEntry superseded = superseded_entry(written.base);
    if (auto r = journal_.append(std::span(&superseded, 1)); !r) {
      (void)files_.unlink(tmp);
      return r;
    }
  }
  if (auto r = files_.rename(tmp, paths_.snapshot); !r) {
    (void)files_.unlink(tmp);
    return r;
  }
  if (auto r = files_.fsync_dir(paths_.snapshot.parent_path()); !r) return r;
  base_ = written.base;
  sealed_size_ = written.sealed_size;
  read_base_.reset();
  journal_.restart(*base_);
  if (journal_switch_failed_) {
    // The second journal an earlier switch left lies on a snapshot that is no longer there.
    (void)files_.unlink(sibling_with_extension(paths_.snapshot, kNextJournal));
    journal_switch_failed_ = false;
  }
  envelope_bytes_ = 0;
  last_change_set_.reset();
  return {};
}

void AccountFiles::after_checkpoint(const WrittenSnapshot& written,
                                    const std::vector<std::uint64_t>* seqs) {
  // Every body the text named now lies in the new snapshot; one it did not name belongs to no
  // message any more.
  std::unordered_map<std::uint64_t, std::unique_ptr<Place>> placed;
  if (seqs != nullptr) {
    for (std::size_t i = 0; i < seqs->size() && i < written.bodies.size(); ++i) {
      auto p = std::make_unique<Place>();
      p->in = Place::In::Snapshot;
      p->range = written.bodies[i];
      p->base = written.base;
      placed.insert_or_assign((*seqs)[i], std::move(p));
    }
  }
  // A body in the store stays where it is: the text names it by reference.
  for (auto& [seq, place] : bodies_) {
    if (place->in == Place::In::Store && !placed.contains(seq))
      placed.insert_or_assign(seq, std::move(place));
  }
  bodies_ = std::move(placed);
  unwritten_.clear();
  name_bodies_lost_here();
  // What the snapshot just written names is all the store must keep.
  sweep_bodies(folder());
  // Then the mirror: a copy of the file just written, named in its journal first likewise.
  if (!paths_.mirror || protect_mirror_) return;
  (void)files_.mkdir_p(paths_.mirror->parent_path(), 0700);
  name_bodies_in_mirror();
  const std::filesystem::path tmp = sibling_with_extension(*paths_.mirror, "tmp");
  mirror_fell_behind();  // until the copy below is whole
  if (!copy_file_flushed(files_, paths_.snapshot, tmp)) return;
  if (mirror_journal_->base() && mirror_journal_->bytes() > 0) {
    const JournalEntry superseded = superseded_entry(written.base);
    if (!mirror_journal_->append(std::span(&superseded, 1))) {
      (void)files_.unlink(tmp);
      return;
    }
  }
  if (!files_.rename(tmp, *paths_.mirror)) {
    (void)files_.unlink(tmp);
    return;
  }
  (void)files_.fsync_dir(paths_.mirror->parent_path());
  mirror_journal_->restart(written.base);
  mirror_current_ = true;
  if (auto mirror = mirror_folder()) sweep_bodies(*mirror);
}

FileResult<void> AccountFiles::checkpoint(const SnapshotText& text, vl::crypto::Random& random) {
  return checkpoint_from(text, *this, random);
}

FileResult<void> AccountFiles::checkpoint_from(const SnapshotText& text, AttachmentBodies& source,
                                               vl::crypto::Random& random) {
  // A whole snapshot written now holds all that one in flight would have.
  cancel_checkpoint();
  if (erased_) return {};
  if (protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  const std::filesystem::path tmp = sibling_with_extension(paths_.snapshot, "tmp");
  auto written = write_snapshot_file(files_, tmp, key_, text, source, random);
  if (!written) return std::unexpected(written.error());
  if (auto r = replace_snapshot(tmp, *written); !r) return r;
  std::vector<std::uint64_t> seqs;
  seqs.reserve(text.holes.size());
  for (const auto& h : text.holes) seqs.push_back(h.seq);
  after_checkpoint(*written, &seqs);
  return {};
}

FileResult<void> AccountFiles::checkpoint_sealed(vl::ByteView sealed) {
  cancel_checkpoint();
  if (erased_) return {};
  if (protect_snapshot_)
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  const std::filesystem::path tmp = sibling_with_extension(paths_.snapshot, "tmp");
  auto fd = files_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto w = files_.pwrite_all(*fd, 0, sealed);
  if (w) w = files_.fsync(*fd);
  auto c = files_.close(*fd);
  if (w && !c) w = c;
  if (!w) {
    (void)files_.unlink(tmp);
    return w;
  }
  WrittenSnapshot written;
  written.base = snapshot_base(sealed, sealed.size());
  written.sealed_size = sealed.size();
  if (auto r = replace_snapshot(tmp, written); !r) return r;
  after_checkpoint(written, nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------
// A checkpoint written outside the lock.

namespace {

// The nonce a checkpoint in flight draws before its writer starts: its base (the nonce and the
// sealed size) names the records the second journals take while the snapshot is written.
class DrawnNonce final : public vl::crypto::Random {
 public:
  explicit DrawnNonce(std::span<const std::uint8_t> nonce) : nonce_(nonce) {}
  void fill(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), nonce_.size());
    std::copy_n(nonce_.begin(), n, out.begin());
    nonce_ = nonce_.subspan(n);
    if (n < out.size()) vl::crypto::os_random().fill(out.subspan(n));
  }

 private:
  std::span<const std::uint8_t> nonce_;
};

// Creates an empty file, flushed (the folder is flushed by the caller).
FileResult<void> create_empty(vl::webshell::FileOps& files, const std::filesystem::path& p) {
  auto fd = files.open(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto r = files.fsync(*fd);
  auto c = files.close(*fd);
  if (r && !c) r = c;
  return r;
}

}  // namespace

bool AccountFiles::begin_checkpoint(SnapshotText& text) {
  if (erased_ || protect_snapshot_ || !base_ || in_flight_ || journal_switch_failed_ ||
      !text.holes.empty())
    return false;
  const std::filesystem::path next = sibling_with_extension(paths_.snapshot, kNextJournal);
  auto f = std::make_unique<InFlight>(files_, next, key_);
  vl::crypto::os_random().fill(f->nonce);
  f->sealed_size = f->nonce.size() + text.text.size() + vl::crypto::kXChaCha20Poly1305TagSize;
  f->base = snapshot_base(f->nonce, f->sealed_size);
  if (!create_empty(files_, next)) {
    (void)files_.unlink(next);
    return false;
  }
  f->next.restart(f->base);
  if (paths_.mirror && !protect_mirror_ && mirror_journal_) {
    const std::filesystem::path mirror_next = sibling_with_extension(*paths_.mirror, kNextJournal);
    if (files_.mkdir_p(paths_.mirror->parent_path(), 0700) && create_empty(files_, mirror_next) &&
        files_.fsync_dir(paths_.mirror->parent_path())) {
      f->mirror_next.emplace(files_, mirror_next, key_);
      f->mirror_next->restart(f->base);
      f->with_mirror = true;
    } else {
      (void)files_.unlink(mirror_next);
    }
  }
  if (!files_.fsync_dir(folder())) {
    drop_in_flight(*f);
    return false;
  }
  f->text = std::move(text);
  try {
    const InFlight* raw = f.get();
    f->writer = std::async(std::launch::async, [this, raw] { return write_in_flight(*raw); });
  } catch (const std::system_error&) {
    text = std::move(f->text);
    drop_in_flight(*f);
    return false;
  }
  in_flight_ = std::move(f);
  return true;
}

AccountFiles::InFlightWritten AccountFiles::write_in_flight(const InFlight& f) {
  // Only the tmps are written here, and only the text and the key read: everything else of the
  // files stays with the thread that holds the lock.
  InFlightWritten out;
  DrawnNonce nonce(f.nonce);
  MemoryBodies none;
  const std::filesystem::path tmp = sibling_with_extension(paths_.snapshot, "tmp");
  out.main = write_snapshot_file(files_, tmp, key_, f.text, none, nonce);
  if (out.main && f.with_mirror) {
    out.mirror =
        copy_file_flushed(files_, tmp, sibling_with_extension(*paths_.mirror, "tmp")).has_value();
  }
  return out;
}

void AccountFiles::in_flight_append(std::span<const JournalEntry> entries, std::size_t bodies,
                                    const ChangeSet* set) {
  InFlight& f = *in_flight_;
  // The same records on the new base; a change set follows the last one written since the text
  // was taken (the first follows none: the snapshot holds what came before it).
  std::vector<JournalEntry> again;
  again.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (set != nullptr && i + 1 == entries.size()) {
      again.push_back(change_set_entry(f.last_change_set.value_or(kNoChangeSet), *set));
    } else {
      again.push_back(
          JournalEntry{entries[i].type, vl::crypto::SecretBytes(entries[i].body.view())});
    }
  }
  const std::uint64_t index = f.next.next_index() + entries.size() - 1;
  const std::uint64_t before = f.next.bytes();
  if (!f.broken) {
    std::vector<RecordPlace> placed;
    if (f.next.append(again, &placed)) {
      for (std::size_t i = 0; i < bodies && i < unwritten_.size() && i < placed.size(); ++i)
        f.body_places.emplace_back(unwritten_[i], placed[i]);
      if (set != nullptr) f.last_change_set = index;
      if (set == nullptr && bodies == 0) f.envelope_bytes += f.next.bytes() - before;
    } else {
      f.broken = true;
    }
  }
  if (f.mirror_next && !f.mirror_broken && !f.broken &&
      !f.mirror_next->append(again, nullptr, !hold_mirror_))
    f.mirror_broken = true;
}

void AccountFiles::drop_in_flight(InFlight& f) noexcept {
  f.next.close();
  (void)files_.unlink(sibling_with_extension(paths_.snapshot, kNextJournal));
  (void)files_.unlink(sibling_with_extension(paths_.snapshot, "tmp"));
  (void)files_.fsync_dir(folder());
  if (f.mirror_next) {
    f.mirror_next->close();
    (void)files_.unlink(sibling_with_extension(*paths_.mirror, kNextJournal));
    (void)files_.unlink(sibling_with_extension(*paths_.mirror, "tmp"));
    (void)files_.fsync_dir(paths_.mirror->parent_path());
  }
}

void AccountFiles::cancel_checkpoint() noexcept {
  if (!in_flight_) return;
  std::unique_ptr<InFlight> f = std::move(in_flight_);
  if (f->writer.valid()) {
    try {
      (void)f->writer.get();
    } catch (...) {
      // Whatever the writer left, its files go below.
    }
  }
  drop_in_flight(*f);
}

std::optional<FileResult<void>> AccountFiles::settle_checkpoint(bool wait) {
  if (!in_flight_) return std::nullopt;
  if (!wait && in_flight_->writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return std::nullopt;
  std::unique_ptr<InFlight> f = std::move(in_flight_);
  InFlightWritten w;
  try {
    w = f->writer.get();
  } catch (...) {
    w.main = std::unexpected(io_error());
  }
  const auto dropped = [&](std::error_code ec) -> FileResult<void> {
    drop_in_flight(*f);
    return std::unexpected(ec);
  };
  if (!w.main) return dropped(w.main.error());
  if (erased_ || protect_snapshot_ || f->broken || w.main->base != f->base ||
      w.main->sealed_size != f->sealed_size)
    return dropped(io_error());
  // Everything the second journal holds is on disk before the snapshot it lies on is.
  if (auto r = f->next.flush(); !r) return dropped(r.error());
  const std::filesystem::path tmp = sibling_with_extension(paths_.snapshot, "tmp");
  const std::filesystem::path next = sibling_with_extension(paths_.snapshot, kNextJournal);
  if (journal_.bytes() > 0) {
    const JournalEntry superseded = superseded_entry(f->base);
    if (auto r = journal_.append(std::span(&superseded, 1)); !r) return dropped(r.error());
  }
  if (auto r = files_.rename(tmp, paths_.snapshot); !r) return dropped(r.error());
  // From here the new snapshot is the account's; its journal is the second one, which a start
  // puts in place itself where the rename below never happened.
  (void)files_.fsync_dir(folder());
  f->next.close();
  journal_.close();
  if (auto r = files_.rename(next, paths_.journal()); !r) {
    journal_switch_failed_ = true;
    base_ = f->base;
    sealed_size_ = f->sealed_size;
    return std::unexpected(r.error());
  }
  (void)files_.fsync_dir(folder());
  base_ = f->base;
  sealed_size_ = f->sealed_size;
  read_base_.reset();
  journal_.resume(f->base, f->next.next_index(), f->next.bytes());
  envelope_bytes_ = f->envelope_bytes;
  last_change_set_ = f->last_change_set;
  for (const auto& [seq, place] : f->body_places) {
    auto it = bodies_.find(seq);
    if (it != bodies_.end() && it->second->in == Place::In::Journal) it->second->record = place;
  }
  commit_mirror(*f, w.mirror);
  bodies_after_checkpoint();
  return FileResult<void>{};
}

void AccountFiles::commit_mirror(InFlight& f, bool written) {
  if (!f.mirror_next) return;
  const std::filesystem::path tmp = sibling_with_extension(*paths_.mirror, "tmp");
  const std::filesystem::path next = sibling_with_extension(*paths_.mirror, kNextJournal);
  const auto behind = [&] {
    // The mirror keeps its old snapshot, without the records from here on: it is made again from
    // the new pair at the next append, and until then its tmp, left where it is, tells a start
    // from the mirror that it is older than the account (as a copy cut short does).
    f.mirror_next->close();
    (void)files_.unlink(next);
    (void)files_.fsync_dir(paths_.mirror->parent_path());
    mirror_fell_behind();
  };
  if (!written || f.mirror_broken || !f.mirror_next->flush()) return behind();
  if (mirror_journal_->base() && mirror_journal_->bytes() > 0) {
    const JournalEntry superseded = superseded_entry(f.base);
    if (!mirror_journal_->append(std::span(&superseded, 1))) return behind();
  }
  if (!files_.rename(tmp, *paths_.mirror)) return behind();
  (void)files_.fsync_dir(paths_.mirror->parent_path());
  f.mirror_next->close();
  mirror_journal_->close();
  if (!files_.rename(next, *paths_.mirror_journal())) {
    // The mirror's journal on its new snapshot lies under the second name, which a start puts
    // in place; this run makes the mirror again at the next append.
    mirror_fell_behind();
    return;
  }
  (void)files_.fsync_dir(paths_.mirror->parent_path());
  mirror_journal_->resume(f.base, f.mirror_next->next_index(), f.mirror_next->bytes());
  mirror_current_ = true;
}

// A body the snapshot's folder lost but the mirror's holds (a start from the mirror) has its
// name back beside the snapshot that now names it.
void AccountFiles::name_bodies_lost_here() {
  const auto mirror = mirror_folder();
  if (!mirror) return;
  for (auto& [seq, place] : bodies_) {
    if (place->in != Place::In::Store) continue;
    const std::string name = body_file_name(key_, seq, place->digest);
    auto here = files_.lstat(folder() / name);
    if (here && !*here && share_body_file(files_, *mirror, folder(), name)) place->in_mirror = true;
  }
}

// The mirror restores the account alone: every body the snapshot names has a name beside it.
void AccountFiles::name_bodies_in_mirror() {
  for (auto& [seq, place] : bodies_) {
    if (place->in == Place::In::Store && !place->in_mirror) share_with_mirror(seq, *place);
  }
}

void AccountFiles::bodies_after_checkpoint() {
  // As after_checkpoint: a body the data folder lost has its name back, what no message names
  // goes, and the mirror gets a name of each body it lacks.
  name_bodies_lost_here();
  sweep_bodies(folder());
  if (!paths_.mirror || protect_mirror_) return;
  name_bodies_in_mirror();
  if (mirror_current_) {
    if (auto mirror = mirror_folder()) sweep_bodies(*mirror);
  }
}

void AccountFiles::finish_interrupted_checkpoint(StartRead& out) {
  const auto finish = [&](const std::filesystem::path& snapshot,
                          const std::filesystem::path& journal) {
    const std::filesystem::path next = sibling_with_extension(snapshot, kNextJournal);
    if (!exists(files_, next)) return;
    // Its records lie on the new snapshot: where that is the file in place, the switch had
    // begun and is finished; else the snapshot never replaced the old one, whose journal holds
    // every record too, and what the checkpoint wrote goes.
    const auto base = base_of_file(files_, snapshot);
    const JournalFacts found =
        base ? JournalFacts::of(scan_journal(files_, next, key_, *base), *base) : JournalFacts{};
    if (plan_interrupted_checkpoint(true, base.has_value(), found) ==
        InterruptedCheckpoint::Commit) {
      if (auto r = files_.rename(next, journal); !r) {
        out.refusal =
            StartRefusal{StoreError::JournalNotPutInPlace, next, {}, error_text(r.error())};
        return;
      }
    } else {
      (void)files_.unlink(next);
      (void)files_.unlink(sibling_with_extension(snapshot, "tmp"));
    }
    (void)files_.fsync_dir(snapshot.parent_path());
  };
  finish(paths_.snapshot, paths_.journal());
  if (paths_.mirror) finish(*paths_.mirror, *paths_.mirror_journal());
}

// ---------------------------------------------------------------------------------------------
// Bodies.

std::optional<std::filesystem::path> AccountFiles::mirror_folder() const {
  if (!paths_.mirror) return std::nullopt;
  const std::filesystem::path mirror = paths_.mirror->parent_path();
  std::error_code ec;
  if (mirror.lexically_normal() == folder().lexically_normal() ||
      std::filesystem::equivalent(mirror, folder(), ec))
    return std::nullopt;
  return mirror;
}

bool AccountFiles::store_body(std::uint64_t seq, vl::ByteView body, Place& place) {
  if (erased_) return false;
  const BodyDigest digest = vl::crypto::sha256(body);
  if (!write_body_file(files_, folder(), key_, seq, digest, body, vl::crypto::os_random()))
    return false;
  place = Place{};
  place.in = Place::In::Store;
  place.digest = digest;
  share_with_mirror(seq, place);
  return true;
}

void AccountFiles::share_with_mirror(std::uint64_t seq, Place& place) {
  const auto mirror = mirror_folder();
  if (!mirror) {
    // No mirror, or one in the same folder, which the one file serves.
    place.in_mirror = paths_.mirror.has_value();
    return;
  }
  if (protect_mirror_ || erased_) return;
  (void)files_.mkdir_p(*mirror, 0700);
  // Where it fails, the mirror's next checkpoint tries again; meanwhile a start reads the body
  // from whichever folder holds it.
  place.in_mirror =
      share_body_file(files_, folder(), *mirror, body_file_name(key_, seq, place.digest))
          .has_value();
}

void AccountFiles::sweep_bodies(const std::filesystem::path& dir) {
  if (erased_ || body_readers_->load() > 0) return;
  // A journal kept aside may name bodies the account let go since: while one is there (a
  // person may yet want it), nothing of the store is removed.
  if (!set_aside_copies(paths_.snapshot).empty() ||
      (paths_.mirror && !set_aside_copies(*paths_.mirror).empty()))
    return;
  std::unordered_set<std::string> live;
  for (const auto& [seq, place] : bodies_) {
    if (place->in == Place::In::Store) live.insert(body_file_name(key_, seq, place->digest));
  }
  std::error_code ec;
  std::vector<std::filesystem::path> gone;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_body_store_name(name) && !live.contains(name)) gone.push_back(it->path());
  }
  for (const auto& f : gone) (void)files_.unlink(f);
  if (!gone.empty()) (void)files_.fsync_dir(dir);
}

std::expected<void, std::string> AccountFiles::put(std::uint64_t seq, vl::ByteView body) {
  auto p = std::make_unique<Place>();
  std::erase(unwritten_, seq);
  if (store_body(seq, body, *p)) {
    bodies_.insert_or_assign(seq, std::move(p));
    return {};
  }
  // The store could not take it (a full disk, say): it goes with the next append, as a record
  // of the journal, and inline in the next whole snapshot.
  p->memory = vl::crypto::SecretBytes(body);
  bodies_.insert_or_assign(seq, std::move(p));
  unwritten_.push_back(seq);
  return {};
}

std::optional<BodyDigest> AccountFiles::stored_digest(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end() || it->second->in != Place::In::Store) return std::nullopt;
  return it->second->digest;
}

std::optional<BodyDigest> AccountFiles::keep_in_store(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end()) return std::nullopt;
  if (it->second->in == Place::In::Store) return it->second->digest;
  auto b64 = read_b64(seq);
  if (!b64) return std::nullopt;
  auto raw = vl::crypto::base64_decode_secret(*b64);
  vl::crypto::wipe(b64->data(), b64->size());
  if (!raw) return std::nullopt;
  Place stored;
  if (!store_body(seq, raw->view(), stored)) return std::nullopt;
  *it->second = std::move(stored);
  std::erase(unwritten_, seq);
  return it->second->digest;
}

void AccountFiles::stored_at_start(std::uint64_t seq, std::uint64_t size,
                                   const BodyDigest& digest) {
  (void)size;
  if (bodies_.contains(seq)) return;
  auto p = std::make_unique<Place>();
  p->in = Place::In::Store;
  p->digest = digest;
  if (mirror_made_again_) share_with_mirror(seq, *p);
  bodies_.insert_or_assign(seq, std::move(p));
}

std::optional<std::string> AccountFiles::read_b64(std::uint64_t seq) {
  auto it = bodies_.find(seq);
  if (it == bodies_.end()) return std::nullopt;
  const Place& p = *it->second;
  switch (p.in) {
    case Place::In::Store: {
      auto body = read_body_file(files_, folder(), key_, seq, p.digest);
      // The mirror's name of it, where the snapshot's folder lost it.
      if (!body && paths_.mirror)
        body = read_body_file(files_, paths_.mirror->parent_path(), key_, seq, p.digest);
      if (!body) return std::nullopt;
      return vl::crypto::base64_encode(body->view());
    }
    case Place::In::Memory:
      return vl::crypto::base64_encode(p.memory.view());
    case Place::In::Snapshot:
      return read_snapshot_body(files_, paths_.snapshot, key_, p.base, p.range);
    case Place::In::MirrorSnapshot:
      if (!paths_.mirror) return std::nullopt;
      return read_snapshot_body(files_, *paths_.mirror, key_, p.base, p.range);
    case Place::In::Journal:
    case Place::In::MirrorJournal: {
      JournalFile* file =
          p.in == Place::In::Journal ? &journal_ : (mirror_journal_ ? &*mirror_journal_ : nullptr);
      if (file == nullptr) return std::nullopt;
      auto body = file->read_body(p.record, seq);
      if (!body) return std::nullopt;
      return vl::crypto::base64_encode(body->view());
    }
  }
  return std::nullopt;
}

namespace {

// Bodies as hold_bodies took them: where each store file lies, or its base64 read then.
class HeldBodies final : public AttachmentBodies {
 public:
  HeldBodies(vl::webshell::FileOps& files, const DeviceKey& key,
             std::shared_ptr<std::atomic<int>> readers)
      : files_(files), key_(key.clone()), readers_(std::move(readers)) {
    ++*readers_;
  }
  ~HeldBodies() override { --*readers_; }
  HeldBodies(const HeldBodies&) = delete;
  HeldBodies& operator=(const HeldBodies&) = delete;

  struct Stored {
    std::vector<std::filesystem::path> folders;  // where its file may lie, in order
    BodyDigest digest{};
  };
  std::unordered_map<std::uint64_t, Stored> stored;
  MemoryBodies read;

  std::expected<void, std::string> put(std::uint64_t seq, vl::ByteView body) override {
    stored.erase(seq);
    return read.put(seq, body);
  }
  std::optional<std::string> read_b64(std::uint64_t seq) override {
    auto it = stored.find(seq);
    if (it == stored.end()) return read.read_b64(seq);
    for (const auto& dir : it->second.folders) {
      if (auto body = read_body_file(files_, dir, key_, seq, it->second.digest))
        return vl::crypto::base64_encode(body->view());
    }
    return std::nullopt;
  }
  void drop(std::uint64_t seq) override {
    stored.erase(seq);
    read.drop(seq);
  }

 private:
  vl::webshell::FileOps& files_;
  DeviceKey key_;
  std::shared_ptr<std::atomic<int>> readers_;
};

}  // namespace

std::unique_ptr<AttachmentBodies> AccountFiles::hold_bodies(std::span<const std::uint64_t> seqs) {
  auto out = std::make_unique<HeldBodies>(files_, key_, body_readers_);
  for (const std::uint64_t seq : seqs) {
    auto it = bodies_.find(seq);
    if (it == bodies_.end()) continue;
    if (it->second->in == Place::In::Store) {
      HeldBodies::Stored s;
      s.folders.push_back(folder());
      if (paths_.mirror) s.folders.push_back(paths_.mirror->parent_path());
      s.digest = it->second->digest;
      out->stored.insert_or_assign(seq, std::move(s));
    } else if (auto b64 = read_b64(seq)) {
      (void)out->read.put_b64(seq, *b64);
      vl::crypto::wipe(b64->data(), b64->size());
    }
  }
  return out;
}

void AccountFiles::drop(std::uint64_t seq) {
  bodies_.erase(seq);
  std::erase(unwritten_, seq);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::filesystem::path> AccountFiles::set_aside_copies(
    const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const std::filesystem::path& base : {file, sibling_with_extension(file, "journal")}) {
    for (int n = 1; n <= kMaxSetAside; ++n) {
      bool any = false;
      for (const std::string_view kind : kAsideKinds) {
        auto aside = aside_name(base, kind, n);
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) {
          out.push_back(aside);
          any = true;
        }
      }
      if (!any && n > 1) break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void AccountFiles::erase_all() {
  cancel_checkpoint();
  erased_ = true;
  journal_.close();
  if (mirror_journal_) mirror_journal_->close();
  bodies_.clear();
  unwritten_.clear();
  std::vector<std::filesystem::path> gone = {
      paths_.snapshot, sibling_with_extension(paths_.snapshot, "tmp"), paths_.journal()};
  gone.push_back(sibling_with_extension(paths_.snapshot, kNextJournal));
  for (auto& aside : set_aside_copies(paths_.snapshot)) gone.push_back(std::move(aside));
  if (paths_.mirror) {
    gone.push_back(sibling_with_extension(*paths_.mirror, kNextJournal));
    gone.push_back(*paths_.mirror);
    gone.push_back(sibling_with_extension(*paths_.mirror, "tmp"));
    gone.push_back(*paths_.mirror_journal());
    for (auto& aside : set_aside_copies(*paths_.mirror)) gone.push_back(std::move(aside));
  }
  // The body store's files, in both folders.
  for (const auto& dir : {std::optional(folder()), mirror_folder()}) {
    if (!dir) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (is_body_store_name(it->path().filename().string())) gone.push_back(it->path());
    }
  }
  for (const auto& f : gone) (void)files_.unlink(f);
  (void)files_.fsync_dir(paths_.snapshot.parent_path());
  if (paths_.mirror) (void)files_.fsync_dir(paths_.mirror->parent_path());
  // The program restarts after an erase: the lock goes now, so that the new process is not
  // refused by the one that is ending.
  if (lock_fd_ >= 0) {
    (void)files_.unlink(paths_.lock());
    (void)files_.close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace velsora::store
