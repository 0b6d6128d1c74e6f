#pragma once
// The files one account is kept in, as the program that holds the account keeps them for the
// life of its process: the sealed snapshot, the journal beside it, the mirror (the same sealed
// snapshot in a second folder) with its own journal, and a lock that keeps a second process off
// the same folder.
//
// Between whole snapshots every write is an append of journal records (journal.hpp), to the
// snapshot's journal and the mirror's alike, one flush each: a change set, a batch of envelopes
// a poll took, the bodies of new attachments. Once the journal outgrows its share of the
// snapshot, the whole snapshot is written again (a checkpoint): a new file streamed from the
// state and the bodies where they lie, a record in the old journal naming it, the rename, and
// the journal started afresh; then the same for the mirror.
//
// It is also where the bodies of attachments live: each complete one in the body store
// (body_store.hpp), a file of its own beside the snapshot written once when the file is whole,
// with a second name beside the mirror; the snapshot and the journal name it by its digest.
// Only a body the store could not take (a full disk) goes the earlier way, in the journal and
// then inline in the next snapshot, where an earlier build's files also hold theirs.
//
// Each job is a room of its own, which this class holds together and calls at the right time:
// the folder's lock (folder_lock.hpp), what a start reads and sets aside (start_reader.hpp,
// set_aside.hpp), a checkpoint written outside the caller's lock (checkpoint_in_flight.hpp), the
// mirror judged and copied again (mirror_copy.hpp) and the body store's sweep (body_store.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/bodies.hpp>
#include <velsora/store/checkpoint_in_flight.hpp>
#include <velsora/store/folder_lock.hpp>
#include <velsora/store/journal.hpp>
#include <velsora/store/legacy_journal.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <velsora/store/start_plan.hpp>
#include <velsora/store/start_reader.hpp>
#include <velsora/store/store_error.hpp>
#include <vl/crypto/random.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

struct BodyPlace;  // where AccountFiles keeps one body (src/body_place.hpp)

// Below this much journal a checkpoint is never due: on a small account rewriting the whole
// snapshot after every few commands would cost more than a start ever saves by it.
inline constexpr std::uint64_t kCheckpointFloorBytes = 4u * 1024 * 1024;

class AccountFiles final : public AttachmentBodies {
 public:
  // Takes the lock of the account's folder (kept until the object goes or the erase), waiting up
  // to `wait` for another holder to let go; the refusal when it does not (FolderInUse), or the
  // folder cannot be used (FolderNotLockable).
  [[nodiscard]] static std::expected<std::unique_ptr<AccountFiles>, StartRefusal> lock(
      vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key,
      std::chrono::milliseconds wait = std::chrono::seconds(3));
  // An object over the files without the lock, for one process that holds the lock itself.
  AccountFiles(vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key);
  ~AccountFiles() override;
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;

  // Reads what the files hold, setting aside (never deleting) whatever cannot be taken: an
  // unopenable snapshot or mirror, a damaged, unreadable or orphaned journal.
  [[nodiscard]] StartRead read_at_start();
  // After the account of `failed` did not restore (its text opened but did not parse): that file
  // goes aside, and the start goes on as if it had not opened (the mirror, else fresh).
  [[nodiscard]] StartRead read_after_unrestorable(StartRead failed);
  // Keeps the journal the start read aside as it is (a copy), telling `what` of it in `read`'s
  // notices; where it cannot be copied, the refusal is set.
  void keep_journal_aside(StartRead& read, std::string_view what);
  // After the account of `read` is restored: the bodies its snapshot held, by the seq of their
  // messages (in the order restore matched them), then the journal's own.
  void place_snapshot_body(std::uint64_t seq, const BodyRange& range);
  // The files go on from what `read` found (the journal is appended to where it ended), or, for
  // a fresh account or one whose files must be written again, from the next checkpoint.
  void started(const StartRead& read);
  // After started: where the start went on from the snapshot, a mirror found missing, not
  // opening (set aside first), behind it or with a journal that lacks its records is made whole
  // again from the snapshot and its journal, and a copy left cut short is removed. A missing or
  // unreadable mirror is told in `read`'s notices, and so is a repair that failed.
  void repair_mirror(StartRead& read);

  // Appends one change set (after the bodies put since the last append), flushed.
  [[nodiscard]] vl::webshell::FileResult<void> append_change_set(const ChangeSet& set);
  // Appends envelopes a poll took, flushed once.
  [[nodiscard]] vl::webshell::FileResult<void> append_envelopes(
      std::span<const vl::ByteView> envelopes);
  // Room for `bytes` more of journal, so that keeping what a poll takes cannot fail for space.
  [[nodiscard]] vl::webshell::FileResult<void> reserve(std::size_t bytes);
  // Writes the whole snapshot of `text` (its holes filled from the bodies as they are kept now)
  // and starts the journal afresh; then the mirror, whose failure is only remembered. On failure
  // nothing the start would read has changed.
  [[nodiscard]] vl::webshell::FileResult<void> checkpoint(const SnapshotText& text,
                                                          vl::crypto::Random& random);
  // The same with the holes filled from `source` (an account that is not yet this one's: a
  // backup being restored, whose bodies lie only in the backup): once it is written, every body
  // is read from the new snapshot, and the bodies kept before are forgotten.
  [[nodiscard]] vl::webshell::FileResult<void> checkpoint_from(const SnapshotText& text,
                                                               AttachmentBodies& source,
                                                               vl::crypto::Random& random);
  // A checkpoint written outside the caller's lock. `begin_checkpoint` takes the text (which
  // must name every body by reference: no holes) and starts a thread of its own that seals it to
  // the snapshot's tmp and copies that to the mirror's; meanwhile every append also goes, on the
  // new snapshot's base, to a second journal beside each (`*.next-journal`), so that whatever
  // the commands wrote after the text was taken lies on both snapshots. `settle_checkpoint`
  // then switches both folders over in a few renames (the writer done, or waited for with
  // `wait`): nullopt while it is still being written, else its outcome; a failed one leaves the
  // old pair as it was (the journal holds everything) and removes what it wrote. False from
  // begin (the text untouched) where it cannot be written so: the caller writes it at once.
  [[nodiscard]] bool begin_checkpoint(SnapshotText& text);
  [[nodiscard]] std::optional<vl::webshell::FileResult<void>> settle_checkpoint(bool wait);
  [[nodiscard]] bool checkpoint_in_flight() const noexcept { return in_flight_ != nullptr; }
  // Waits for a checkpoint in flight and drops it, its files removed (the old pair stays).
  void cancel_checkpoint() noexcept;
  // Writes whole sealed bytes as the snapshot (for a controller that tells no records), as
  // checkpoint does.
  [[nodiscard]] vl::webshell::FileResult<void> checkpoint_sealed(vl::ByteView sealed);

  // Whether there is a snapshot for records to go on.
  [[nodiscard]] bool has_snapshot() const noexcept { return base_.has_value(); }
  // Whether the journal has outgrown its share of the snapshot (a checkpoint is worth it): its
  // records past the floor and half the snapshot, or, with the envelopes polls took, past 16
  // floors and twice the snapshot.
  [[nodiscard]] bool checkpoint_due() const noexcept;
  void set_checkpoint_floor(std::uint64_t bytes) noexcept { checkpoint_floor_ = bytes; }
  // The bytes of the last whole snapshot, and of the journal on it.
  [[nodiscard]] std::uint64_t snapshot_bytes() const noexcept { return sealed_size_; }
  [[nodiscard]] std::uint64_t journal_bytes() const noexcept;

  // Between the two, the mirror's journal takes its records without a flush of its own, and
  // the end flushes them once: for one command, whose steps rely on the journal's own flushes
  // while the mirror, a second copy, needs to be whole by the command's reply.
  void hold_mirror_flushes() noexcept { hold_mirror_ = true; }
  void flush_mirror() noexcept;

  // Every account file (snapshot, journals, mirror, their siblings and the copies set aside) is
  // removed; nothing is written after it.
  void erase_all();
  // The copies set aside next to one file (for the erase and for tests).
  [[nodiscard]] static std::vector<std::filesystem::path> set_aside_copies(
      const std::filesystem::path& file);
  // Nothing is written over a file found present but unreadable at start.
  void protect(bool snapshot, bool mirror) noexcept {
    protect_snapshot_ = snapshot;
    protect_mirror_ = mirror;
  }
  [[nodiscard]] bool snapshot_protected() const noexcept { return protect_snapshot_; }

  // The bodies of `seqs` as they are kept now, for a reader on another thread that does not hold
  // the caller's lock (a backup being written): a body of the store is read later from its file,
  // which no checkpoint removes while the object lives (a message deleted meanwhile keeps its
  // body until then), and any other is read now.
  [[nodiscard]] std::unique_ptr<AttachmentBodies> hold_bodies(std::span<const std::uint64_t> seqs);

  // AttachmentBodies.
  std::expected<void, StoreError> put(std::uint64_t seq, vl::ByteView body) override;
  std::optional<std::string> read_b64(std::uint64_t seq) override;
  void drop(std::uint64_t seq) override;
  std::optional<BodyDigest> stored_digest(std::uint64_t seq) override;
  std::optional<BodyDigest> keep_in_store(std::uint64_t seq) override;
  void stored_at_start(std::uint64_t seq, std::uint64_t size, const BodyDigest& digest) override;

 private:
  [[nodiscard]] vl::webshell::FileResult<void> rebuild_mirror(bool with_snapshot);
  [[nodiscard]] vl::webshell::FileResult<void> append(std::vector<JournalEntry> entries,
                                                      std::size_t bodies,
                                                      const ChangeSet* set = nullptr);
  void mirror_append(std::span<const JournalEntry> entries);
  void mirror_fell_behind() noexcept;
  void after_checkpoint(const WrittenSnapshot& written, const std::vector<std::uint64_t>* seqs);
  void bodies_after_checkpoint();
  void name_bodies_lost_here();
  void name_bodies_in_mirror();
  vl::webshell::FileResult<void> replace_snapshot(const std::filesystem::path& tmp,
                                                  const WrittenSnapshot& written);
  [[nodiscard]] std::filesystem::path folder() const { return paths_.snapshot.parent_path(); }
  // The mirror's folder where it is another than the snapshot's (else the one file serves both).
  [[nodiscard]] std::optional<std::filesystem::path> mirror_folder() const;
  bool store_body(std::uint64_t seq, vl::ByteView body, BodyPlace& place);
  void share_with_mirror(std::uint64_t seq, BodyPlace& place);
  void sweep_bodies(const std::filesystem::path& folder);

  vl::webshell::FileOps& files_;
  AccountPaths paths_;
  DeviceKey key_;
  std::optional<FolderLock> lock_;
  JournalFile journal_;
  std::optional<JournalFile> mirror_journal_;
  bool mirror_current_ = false;  // the mirror holds the last whole snapshot: it gets the records
  // The journal's size from which a mirror left behind is made again at the next append.
  std::uint64_t mirror_retry_at_ = 0;
  std::chrono::steady_clock::time_point mirror_retry_after_{};
  bool hold_mirror_ = false;
  // The snapshot records go on; unset until a checkpoint where the start must write one first.
  std::optional<SnapshotBase> base_;
  std::optional<SnapshotBase> read_base_;  // the snapshot the start read, in that case
  std::uint64_t sealed_size_ = 0;
  // Of the journal's bytes, those of envelope records since the last checkpoint (what the
  // start read of them, then what this process appended).
  std::uint64_t envelope_bytes_ = 0;
  // The index of the last change set in the journal, which the next one follows.
  std::optional<std::uint64_t> last_change_set_;
  // What the start read, until started() takes up where the journals end.
  StartReader start_;
  bool protect_snapshot_ = false;
  bool protect_mirror_ = false;
  bool erased_ = false;
  // The mirror was made again at this start: the bodies the snapshot names are shared with it as
  // the start learns them, not at the next checkpoint.
  bool mirror_made_again_ = false;
  std::uint64_t checkpoint_floor_ = kCheckpointFloorBytes;
  std::unordered_map<std::uint64_t, std::unique_ptr<BodyPlace>> bodies_;
  std::unique_ptr<CheckpointInFlight> in_flight_;
  // Readers of bodies holding their files (hold_bodies): while any lives, none is removed.
  std::shared_ptr<std::atomic<int>> body_readers_ = std::make_shared<std::atomic<int>>(0);
  // A checkpoint put its snapshot in place but its journal could not follow: nothing more is
  // appended (the next start finishes the switch).
  bool journal_switch_failed_ = false;
  // Bodies put since the last append, in the order put: they go out with the next one.
  std::vector<std::uint64_t> unwritten_;
};

}  // namespace velsora::store
