#pragma once
// The decisions a start makes from what it found in the account's files, apart from the reading
// and the moving that carry them out (account_files.cpp): each is a function of a few facts, so
// that every case a start can meet is tried without a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <velsora/store/journal.hpp>

namespace velsora::store {

// What a start found of the mirror beside the snapshot it read.
enum class MirrorFound : std::uint8_t {
  NotLooked,
  Same,           // the same snapshot, opening, its journal holding the same records
  JournalBehind,  // the same snapshot, its journal lacking or differing
  Older,          // another snapshot that opens: a copy not finished
  Missing,
  Unreadable,
};

// The mirror as found beside the snapshot, before its journal is compared.
[[nodiscard]] MirrorFound judge_mirror(bool exists, bool opens, bool same_base);

// What a scan of one journal found, as far as the start's decisions go.
struct JournalFacts {
  bool missing = false;
  bool unreadable = false;
  bool damaged = false;
  bool legacy = false;
  bool has_records = false;
  // Its records name another snapshot; `foreign` when that one was not replaced by the snapshot
  // the scan was made for.
  bool other_base = false;
  bool foreign = false;
  [[nodiscard]] static JournalFacts of(const JournalScan& scan, const SnapshotBase& base);
};

// A checkpoint a kill interrupted left a second journal beside a snapshot: put in place where
// its records lie on the snapshot now in place (the switch had begun), else removed with the
// snapshot's tmp.
enum class InterruptedCheckpoint : std::uint8_t { None, Commit, Discard };
[[nodiscard]] InterruptedCheckpoint plan_interrupted_checkpoint(bool next_exists,
                                                                bool snapshot_base_known,
                                                                const JournalFacts& next);

// A journal met on a fresh start (no snapshot opened): kept aside unless it holds nothing.
[[nodiscard]] bool orphan_journal_kept(const JournalFacts& journal);

// The snapshot's journal when the account is read from the mirror: used beside the mirror's,
// dropped (nothing there), or moved aside (it lies on another snapshot, or cannot be read).
struct JournalOfMissingSnapshot {
  enum class Take : std::uint8_t { Use, Drop, SetAside } take = Take::Use;
  // It shows the mirror to be older than what the account had become.
  bool mirror_older = false;
};
[[nodiscard]] JournalOfMissingSnapshot plan_journal_of_missing_snapshot(const JournalFacts& b);

// What the journal read is kept aside as (a copy; only the first copy made is told) and what
// else the start owes, from its scan and what the contents put together from both journals.
struct JournalKeep {
  std::string what;
  std::string after;
};
struct JournalPlan {
  std::vector<JournalKeep> keep;
  bool checkpoint_due = false;
  bool tell_second_added = false;
};
[[nodiscard]] JournalPlan plan_journal(const JournalFacts& first, bool gaps, std::size_t left_out,
                                       bool second_added, bool second_damaged, bool from_mirror);

// The line a start from the mirror says, healed or restored from an older copy.
[[nodiscard]] std::string mirror_start_line(bool older);
[[nodiscard]] bool is_older_mirror_line(const std::string& line);
// Where the snapshot was set aside (its line first, then the mirror's if it was read), the one
// line then says what took its place: the mirror, or a new account.
void tell_what_took_its_place(std::vector<std::string>& notices, bool from_mirror, bool fresh);

// After a start from the snapshot, what is done to the mirror beside it.
struct MirrorRepairPlan {
  bool set_aside = false;  // it does not open: moved aside first
  std::string line;        // what is told of it, before what the repair did
  bool rebuild = false;
  bool with_snapshot = false;
};
[[nodiscard]] MirrorRepairPlan plan_mirror_repair(MirrorFound found, bool copy_interrupted,
                                                  bool journals_written, bool has_base);

}  // namespace velsora::store
