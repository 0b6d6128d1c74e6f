#pragma once
// What a start reads of one account's files: the snapshot with its journal (and the mirror's
// journal on the same snapshot), else the mirror with its journal, else nothing, setting aside
// (never deleting) whatever cannot be taken. It only reads, moves aside and copies aside; the
// decisions are start_plan.hpp's, and AccountFiles goes on from what it found.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/journal.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <velsora/store/start_plan.hpp>
#include <velsora/store/store_error.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

// What a start found in the files: the account to restore (its text without its bodies, or,
// from a journal of the earlier form, the whole text), what the journal adds, and what the
// person is to be told.
struct StartRead {
  // The text to restore from; empty when there is no account to restore (start fresh).
  std::optional<OpenedSnapshot> snapshot;
  bool from_mirror = false;
  // Typed records on top of it.
  JournalContents journal;
  // A journal of the earlier form: its envelopes to take (the text already has its states).
  std::vector<vl::Bytes> legacy_envelopes;
  bool legacy = false;
  // The start must write the whole snapshot before anything else (the files it read are not
  // ones the next records can go on: a journal kept aside, the mirror used, an earlier form).
  bool checkpoint_due = false;
  // Present but not readable, and not set aside: never written over.
  bool protect_snapshot = false;
  bool protect_mirror = false;
  // What the start found, a line each, for standard error (behind the program's name) and the
  // page's start notices.
  std::vector<std::string> notices;
  // Set when the account must not run (a file that may hold it could not be kept aside).
  std::optional<StartRefusal> refusal;
};

// What the reading found beyond what it tells: where each journal read ends, the mirror as it
// was judged, and the envelopes' share of the journal the account goes on with.
struct StartFound {
  MirrorFound mirror = MirrorFound::NotLooked;
  std::optional<JournalScan> first;   // the journal read with the account (its records dropped)
  std::optional<JournalScan> second;  // the other folder's, on the same snapshot
  std::uint64_t envelope_bytes = 0;
};

class StartReader {
 public:
  StartReader(vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key);
  ~StartReader();
  StartReader(const StartReader&) = delete;
  StartReader& operator=(const StartReader&) = delete;

  // First finishes or undoes a checkpoint a kill interrupted, then reads what the files hold,
  // setting aside (never deleting) whatever cannot be taken: an unopenable snapshot or mirror,
  // a damaged, unreadable or orphaned journal. The refusal is set where a file that may hold the
  // account could not be kept; nothing has been written over then.
  [[nodiscard]] StartRead read_at_start();
  // After the account of `failed` did not restore (its text opened but did not parse): that file
  // goes aside, and the start goes on as if it had not opened (the mirror, else fresh).
  [[nodiscard]] StartRead read_after_unrestorable(StartRead failed);
  // Keeps the journal the start read aside as it is (a copy), telling `what` of it in `read`'s
  // notices; where it cannot be copied, the refusal is set.
  void keep_journal_aside(StartRead& read, std::string_view what);
  // What the last read found, for the files to go on from.
  [[nodiscard]] StartFound& found() noexcept { return found_; }

 private:
  struct ScannedJournals;
  void take_legacy(StartRead& out, const std::filesystem::path& journal);
  bool read_main(StartRead& out);
  void read_mirror_or_fresh(StartRead& out);
  [[nodiscard]] ScannedJournals scan_journals(
      const SnapshotBase& base, const std::filesystem::path& first,
      const std::optional<std::filesystem::path>& second,
      const std::optional<std::filesystem::path>& second_snapshot);
  [[nodiscard]] std::expected<OpenedSnapshot, SnapshotOpenError> open_with_journals(
      const std::filesystem::path& snapshot, const std::filesystem::path& first,
      const std::optional<std::filesystem::path>& second,
      const std::optional<std::filesystem::path>& second_snapshot,
      std::unique_ptr<ScannedJournals>& early);
  void take_journals(StartRead& out, const std::filesystem::path& first,
                     const std::optional<std::filesystem::path>& second,
                     const std::optional<std::filesystem::path>& second_snapshot,
                     std::unique_ptr<ScannedJournals> early);
  void finish_interrupted_checkpoint(StartRead& out);

  vl::webshell::FileOps& files_;
  AccountPaths paths_;
  DeviceKey key_;
  StartFound found_;
  bool mirror_older_ = false;  // a start from the mirror found it behind the account
};

}  // namespace velsora::store
