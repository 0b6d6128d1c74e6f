#pragma once
// A checkpoint written outside the caller's lock: a writer thread seals the snapshot's text to
// the snapshot's tmp and copies it to the mirror's, touching nothing else, while every append
// the caller makes meanwhile also goes, on the new snapshot's base, to a second journal beside
// each journal (`*.next-journal`), so that whatever was written after the text was taken lies
// on both snapshots. Once the writer is done the caller switches each folder over in a few
// renames: a superseded record in the old journal, the tmp over the snapshot, the second journal
// over the journal. A kill at any step leaves a pair (snapshot, journal) that holds every
// record appended: the old one until the snapshot's rename, the new one after it.

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/journal.hpp>
#include <velsora/store/records.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

class CheckpointInFlight {
 public:
  // What the writer left: the snapshot's tmp (or its error) and whether the mirror's tmp holds
  // the same bytes, flushed.
  struct Written {
    std::expected<WrittenSnapshot, std::error_code> main =
        std::unexpected(std::make_error_code(std::errc::io_error));
    bool mirror = false;
  };
  // How switching a folder over went.
  enum class Switch : std::uint8_t {
    Done,
    // Nothing was put in place: the old pair stands, and what the checkpoint wrote is gone.
    Dropped,
    // The snapshot is in place but its second journal could not follow: the caller appends no
    // more (the next start puts the second journal in place).
    JournalNotSwitched,
  };

  // Creates the second journals (the mirror's with `with_mirror`, where its folder takes one),
  // each flushed with its folder, draws the new snapshot's nonce and starts the writer on
  // `text`, which must name every body by reference (no holes). Null where it cannot begin,
  // and then `text` is untouched and nothing of it is left on disk.
  [[nodiscard]] static std::unique_ptr<CheckpointInFlight> begin(vl::webshell::FileOps& files,
                                                                 const AccountPaths& paths,
                                                                 const DeviceKey& key,
                                                                 bool with_mirror,
                                                                 SnapshotText& text);
  CheckpointInFlight(const CheckpointInFlight&) = delete;
  CheckpointInFlight& operator=(const CheckpointInFlight&) = delete;
  // Waits for the writer (its files stay: drop() or a switch decides them).
  ~CheckpointInFlight();

  // The same records the journal just took, on the new base: a change set (the last entry, when
  // `set` is given) follows the last one written since the text was taken (the first follows
  // none); the first `body_seqs.size()` entries are bodies of those messages. A failed append
  // drops the checkpoint's main half (broken()); one of the mirror's leaves the mirror behind.
  // Unless `flush_mirror`, the mirror's second journal is flushed by flush_mirror().
  void append(std::span<const JournalEntry> entries, const ChangeSet* set,
              std::span<const std::uint64_t> body_seqs, bool flush_mirror);
  void flush_mirror() noexcept;

  // Whether the writer is done, and its outcome (waiting for it where it is not).
  [[nodiscard]] bool ready() const;
  [[nodiscard]] Written wait();

  // The snapshot's folder over: the second journal flushed, a superseded record in `journal`
  // (where it holds any), the tmp renamed over the snapshot, the second journal over the
  // journal, each step's folder flushed. On Done and JournalNotSwitched `journal` is closed;
  // on Dropped every file of the checkpoint is removed, the mirror's too.
  [[nodiscard]] std::pair<Switch, std::error_code> switch_snapshot(JournalFile& journal);
  // Then the mirror's folder, the same way from the writer's `written` copy: true when the
  // mirror is on the new snapshot with the second journal in place of `mirror_journal` (closed
  // then), false when it stays behind (its second journal removed, unless only its rename
  // failed). Only where the checkpoint has a mirror half.
  [[nodiscard]] bool switch_mirror(JournalFile& mirror_journal, bool written);
  [[nodiscard]] bool has_mirror() const noexcept { return mirror_next_.has_value(); }

  // Removes every file of the checkpoint (the writer waited for first): the old pair stays.
  void drop() noexcept;

  [[nodiscard]] const SnapshotBase& base() const noexcept { return base_; }
  [[nodiscard]] std::uint64_t sealed_size() const noexcept { return sealed_size_; }
  [[nodiscard]] bool broken() const noexcept { return broken_; }
  [[nodiscard]] const JournalFile& next() const noexcept { return next_; }
  [[nodiscard]] const std::optional<JournalFile>& mirror_next() const noexcept {
    return mirror_next_;
  }
  [[nodiscard]] std::optional<std::uint64_t> last_change_set() const noexcept {
    return last_change_set_;
  }
  [[nodiscard]] std::uint64_t envelope_bytes() const noexcept { return envelope_bytes_; }
  // Bodies the journal took meanwhile (a full disk kept them from the store), and their places
  // in the second journal.
  [[nodiscard]] const std::vector<std::pair<std::uint64_t, RecordPlace>>& body_places()
      const noexcept {
    return body_places_;
  }

 private:
  CheckpointInFlight(vl::webshell::FileOps& files, const AccountPaths& paths, const DeviceKey& key);
  [[nodiscard]] Written write() const;

  vl::webshell::FileOps& files_;
  AccountPaths paths_;
  DeviceKey key_;  // before the journals, which hold a reference to it
  SnapshotText text_;
  std::array<std::uint8_t, 24> nonce_{};
  SnapshotBase base_;
  std::uint64_t sealed_size_ = 0;
  JournalFile next_;
  std::optional<JournalFile> mirror_next_;
  bool with_mirror_ = false;  // fixed before the writer starts
  std::optional<std::uint64_t> last_change_set_;
  std::uint64_t envelope_bytes_ = 0;
  std::vector<std::pair<std::uint64_t, RecordPlace>> body_places_;
  bool broken_ = false;
  bool mirror_broken_ = false;
  std::future<Written> writer_;
};

}  // namespace velsora::store
