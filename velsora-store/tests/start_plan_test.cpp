// The start's decisions, case by case from what a start can find in the files: what is kept
// aside, what is told (the exact lines a person reads), what the start owes before it goes on.
// The reading and the moving that carry them out are tried on real files by the controller's
// start tests.

#include <gtest/gtest.h>

#include <velsora/store/start_plan.hpp>
#include <velsora/store/store_error.hpp>

namespace velsora::store {
namespace {

// Bases made from different bytes differ in both parts: base_of(1) is 24 bytes of 1 with 1001,
// base_of(2) is 24 bytes of 2 with 1002. The values only have to be told apart; no file stands
// behind them.
SnapshotBase base_of(std::uint8_t b) {
  std::array<std::uint8_t, 24> nonce{};
  nonce.fill(b);
  return snapshot_base(nonce, 1000 + b);
}

// The flags are passed by position and all have the same type, so two swapped arguments still
// compile and quietly change what a constant below stands for. Check each constant against this
// order when a flag is added.
JournalFacts facts(bool missing, bool unreadable, bool damaged, bool legacy, bool has_records,
                   bool other_base, bool foreign) {
  JournalFacts f;
  f.missing = missing;
  f.unreadable = unreadable;
  f.damaged = damaged;
  f.legacy = legacy;
  f.has_records = has_records;
  f.other_base = other_base;
  f.foreign = foreign;
  return f;
}
const JournalFacts kMissing = facts(true, false, false, false, false, false, false);
// With no flag set, the journal is there and opens but gives no record. That differs from
// kMissing, and some plans below treat the two differently.
const JournalFacts kEmpty = facts(false, false, false, false, false, false, false);
const JournalFacts kRecords = facts(false, false, false, false, true, false, false);
const JournalFacts kUnreadable = facts(false, true, false, false, false, false, false);
// Damage does not rule out records: has_records stays true because what precedes the damage can
// still be restored. kLegacy sets it too, so a plan that refuses the earlier form has to look at
// the legacy flag and not just at whether records exist.
const JournalFacts kDamaged = facts(false, false, true, false, true, false, false);
const JournalFacts kLegacy = facts(false, false, false, true, true, false, false);
// Left behind by a checkpoint that replaced its snapshot with this one.
const JournalFacts kSuperseded = facts(false, false, false, false, false, true, false);
// Of a snapshot that is not here.
const JournalFacts kForeign = facts(false, false, false, false, false, true, true);

// One scan is changed step by step, so the order of the assignments matters. Lying on another base
// is not enough to make a journal foreign; what decides is whether the checkpoint it names as its
// successor wrote the snapshot in place.
TEST(StoreStartPlan, JournalFactsTellAJournalOfAnotherSnapshotFromOneItsCheckpointReplaced) {
  const SnapshotBase here = base_of(1);
  JournalScan scan;
  scan.other_base = base_of(2);
  EXPECT_TRUE(JournalFacts::of(scan, here).foreign);
  // A successor is named, but it is base 3 while the snapshot in place is base 1, so the journal
  // stays foreign.
  scan.superseded_by = base_of(3);
  EXPECT_TRUE(JournalFacts::of(scan, here).foreign);
  // Now the named successor is the snapshot in place. other_base stays true, since the records
  // still lie on base 2, but foreign turns false: those records are already superseded and nothing
  // would be lost with them.
  scan.superseded_by = here;
  const JournalFacts f = JournalFacts::of(scan, here);
  EXPECT_TRUE(f.other_base);
  EXPECT_FALSE(f.foreign);
  EXPECT_FALSE(f.has_records);
  // An empty scan names no base at all, and that must not count as naming a different one.
  EXPECT_FALSE(JournalFacts::of(JournalScan{}, here).other_base);
}

// Commit needs everything at once: the second journal exists, the base of the snapshot in place is
// known, and the journal holds readable records of the current form on that base. If the journal
// exists and one of these fails, the answer is Discard; None is kept for there being no second
// journal.
TEST(StoreStartPlan, InterruptedCheckpointIsFinishedOnlyWhereItsRecordsLieOnTheSnapshotInPlace) {
  struct Case {
    const char* name;
    bool next_exists;
    bool base_known;
    JournalFacts next;
    InterruptedCheckpoint want;
  };
  // Several rows reuse kRecords, so the two booleans alone separate them: false, true gives None,
  // true, true gives Commit, and true, false gives Discard.
  const Case cases[] = {
      {"no second journal: nothing was interrupted", false, true, kRecords,
       InterruptedCheckpoint::None},
      {"its records on the snapshot in place: the switch had begun", true, true, kRecords,
       InterruptedCheckpoint::Commit},
      {"none on the snapshot in place: it never replaced the old one", true, true, kEmpty,
       InterruptedCheckpoint::Discard},
      {"its records name the new snapshot, not the one in place", true, true, kForeign,
       InterruptedCheckpoint::Discard},
      {"the snapshot in place cannot be read", true, false, kRecords,
       InterruptedCheckpoint::Discard},
      {"the second journal does not open", true, true, kUnreadable, InterruptedCheckpoint::Discard},
      {"a record of the earlier form", true, true, kLegacy, InterruptedCheckpoint::Discard},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_interrupted_checkpoint(c.next_exists, c.base_known, c.next), c.want) << c.name;
}

// The flags are weighed from left to right. In the second call the last flag is true, yet the
// mirror is Unreadable, because a comparison means nothing for a mirror that did not open.
TEST(StoreStartPlan, MirrorBesideTheSnapshotIsJudgedMissingUnreadableOlderOrTheSame) {
  EXPECT_EQ(judge_mirror(false, false, false), MirrorFound::Missing);
  EXPECT_EQ(judge_mirror(true, false, true), MirrorFound::Unreadable);
  EXPECT_EQ(judge_mirror(true, true, false), MirrorFound::Older);
  EXPECT_EQ(judge_mirror(true, true, true), MirrorFound::Same);
}

// Being kept aside and owing a checkpoint are separate outcomes. An unreadable journal is kept but
// owes none, while records added from the second journal owe one with nothing kept. A foreign
// journal brings both, even when it is unreadable as well.
TEST(StoreStartPlan, JournalReadIsKeptAsideAndOwesACheckpointWhereItCannotBeGoneOnWith) {
  struct Case {
    const char* name;
    JournalFacts first;
    bool gaps;
    std::size_t left_out;
    bool second_added;
    bool second_damaged;
    bool from_mirror;
    // Pairs of what is wrong and the words that follow it, in the order they are told. One journal
    // can have two entries, so the order is part of what is expected.
    std::vector<std::pair<std::string, std::string>> keep;
    bool checkpoint_due;
    bool tell_second_added;
  };
  // Shared by the damaged rows. A gap between change sets gives the same words as damage, and a
  // left_out of 3 appends the count in brackets, while 0 appends nothing.
  const std::string restored = "; what could be read of it was restored";
  const std::vector<Case> cases = {
      {"snapshot and its journal", kRecords, false, 0, false, false, false, {}, false, false},
      {"fresh journal after a checkpoint", kEmpty, false, 0, false, false, false, {}, false, false},
      {"journal left by the checkpoint that wrote this snapshot",
       kSuperseded,
       false,
       0,
       false,
       false,
       false,
       {},
       false,
       false},
      {"journal of another snapshot",
       kForeign,
       false,
       0,
       false,
       false,
       false,
       {{"belongs to a snapshot that is not here", ""}},
       true,
       false},
      {"journal that does not open",
       kUnreadable,
       false,
       0,
       false,
       false,
       false,
       {{"unreadable (no record in it opens)", ""}},
       false,
       false},
      {"damaged journal",
       kDamaged,
       false,
       0,
       false,
       false,
       false,
       {{"damaged", restored}},
       true,
       false},
      {"a change set missing between two",
       kRecords,
       true,
       0,
       false,
       false,
       false,
       {{"damaged", restored}},
       true,
       false},
      {"later changes behind the damage",
       kRecords,
       false,
       3,
       false,
       false,
       false,
       {{"damaged", restored + " (3 later changes behind the damage are kept only there)"}},
       true,
       false},
      {"unreadable and of another snapshot: kept once, told in order",
       facts(false, true, false, false, false, true, true),
       false,
       0,
       false,
       false,
       false,
       {{"unreadable (no record in it opens)", ""}, {"belongs to a snapshot that is not here", ""}},
       true,
       false},
      {"the mirror's journal held records the snapshot's lacked",
       kRecords,
       false,
       0,
       true,
       false,
       false,
       {},
       true,
       true},
      {"read from the mirror, the snapshot's journal ahead of it",
       kRecords,
       false,
       0,
       true,
       false,
       true,
       {},
       true,
       false},
      {"the journal beside the mirror damaged",
       kRecords,
       false,
       0,
       false,
       true,
       false,
       {},
       true,
       false},
  };
  for (const Case& c : cases) {
    const JournalPlan plan =
        plan_journal(c.first, c.gaps, c.left_out, c.second_added, c.second_damaged, c.from_mirror);
    // The plan's entries are flattened into plain pairs, so one comparison checks their number,
    // order and wording together.
    std::vector<std::pair<std::string, std::string>> keep;
    for (const auto& k : plan.keep) keep.emplace_back(k.what, k.after);
    EXPECT_EQ(keep, c.keep) << c.name;
    EXPECT_EQ(plan.checkpoint_due, c.checkpoint_due) << c.name;
    EXPECT_EQ(plan.tell_second_added, c.tell_second_added) << c.name;
  }
}

// What decides is the foreign flag, not other_base: kSuperseded has other_base set and is still
// used. A foreign journal is also the one case that shows the mirror to be older; one that does
// not open, or is of the earlier form, is set aside without saying anything about the mirror's
// age.
TEST(StoreStartPlan, JournalOfTheMissingSnapshotIsUsedOnlyWhereItLiesOnTheMirrorsSnapshot) {
  using Take = JournalOfMissingSnapshot::Take;
  struct Case {
    const char* name;
    JournalFacts b;
    Take take;
    bool mirror_older;
  };
  const Case cases[] = {
      {"no journal", kMissing, Take::Drop, false},
      {"on the mirror's snapshot", kRecords, Take::Use, false},
      {"left by the checkpoint that wrote the mirror's snapshot", kSuperseded, Take::Use, false},
      {"on a later snapshot: the mirror is older", kForeign, Take::SetAside, true},
      {"does not open", kUnreadable, Take::SetAside, false},
      {"of the earlier form", kLegacy, Take::SetAside, false},
  };
  for (const Case& c : cases) {
    const auto plan = plan_journal_of_missing_snapshot(c.b);
    EXPECT_EQ(plan.take, c.take) << c.name;
    EXPECT_EQ(plan.mirror_older, c.mirror_older) << c.name;
  }
}

// has_records alone cannot decide this. kForeign and kUnreadable both have it false and must still
// be kept, because their content would otherwise be lost when a new account starts.
TEST(StoreStartPlan, FreshStartKeepsAsideEveryJournalThatHoldsAnything) {
  struct Case {
    const char* name;
    JournalFacts j;
    bool kept;
  };
  const Case cases[] = {
      {"no file", kMissing, false},         {"empty or zeros", kEmpty, false},
      {"records", kRecords, true},          {"of another snapshot", kForeign, true},
      {"does not open", kUnreadable, true}, {"of the earlier form", kLegacy, true},
  };
  for (const Case& c : cases) EXPECT_EQ(orphan_journal_kept(c.j), c.kept) << c.name;
}

TEST(StoreStartPlan, LineOfASnapshotSetAsideSaysWhatTookItsPlace) {
  // The line is built without an ending, because the call under test appends one to it, depending
  // on what replaced the snapshot.
  const std::string aside = "snapshot unreadable under the current key \u2014 preserved at /a/s.1";
  EXPECT_EQ(mirror_start_line(false),
            "primary snapshot missing \u2014 self-healed from the durable mirror");
  EXPECT_EQ(mirror_start_line(true),
            "primary snapshot missing \u2014 restored from the durable mirror, which is older "
            "than the account's last changes");
  // The older mirror is recognised from the wording of its line, so a change to that text has to
  // keep this pair of checks true.
  EXPECT_TRUE(is_older_mirror_line(mirror_start_line(true)));
  EXPECT_FALSE(is_older_mirror_line(mirror_start_line(false)));
  struct Case {
    const char* name;
    std::vector<std::string> notices;
    bool from_mirror;
    bool fresh;
    std::vector<std::string> want;
  };
  // When a mirror line follows the set-aside line, the two become one: the part after the dash is
  // joined on with a semicolon and the separate entry disappears. Unrelated notices such as
  // "journal damaged" keep their place after it. With both flags false the list stays as it was.
  const std::vector<Case> cases = {
      {"healed from the mirror",
       {aside, mirror_start_line(false), "journal damaged"},
       true,
       false,
       {aside + "; self-healed from the durable mirror", "journal damaged"}},
      {"restored from an older mirror",
       {aside, mirror_start_line(true)},
       true,
       false,
       {aside + "; restored from the durable mirror, which is older than the account's last "
                "changes"}},
      {"no mirror to take it: a new account",
       {aside},
       false,
       true,
       {aside + " and starting fresh"}},
      {"the snapshot read after all (nothing said)", {aside}, false, false, {aside}},
  };
  // Each case is taken by value because the call edits the notices in place, and the table itself
  // is const.
  for (Case c : cases) {
    tell_what_took_its_place(c.notices, c.from_mirror, c.fresh);
    EXPECT_EQ(c.notices, c.want) << c.name;
  }
}

// The loss is told only when the mirror is missing, no copy was interrupted and the journals had
// been written. Telling is independent of rebuilding: without a base the line is still given, but
// rebuild is false because the checkpoint that is owed makes the mirror.
TEST(StoreStartPlan, MirrorIsMadeAgainWhereItIsNotTheSnapshotsCopyAndItsLossToldOnlyWhereReal) {
  struct Case {
    const char* name;
    MirrorFound found;
    bool interrupted;
    bool journals_written;
    bool has_base;
    MirrorRepairPlan want;
  };
  const Case cases[] = {
      {"not looked at (read from the mirror)", MirrorFound::NotLooked, false, true, true, {}},
      {"the same", MirrorFound::Same, true, true, true, {}},
      {"missing after the account wrote",
       MirrorFound::Missing,
       false,
       true,
       true,
       {false, "mirror missing", true, true}},
      {"missing, its copy cut short",
       MirrorFound::Missing,
       true,
       true,
       true,
       {false, "", true, true}},
      {"missing, never written yet",
       MirrorFound::Missing,
       false,
       false,
       true,
       {false, "", true, true}},
      {"does not open: set aside first",
       MirrorFound::Unreadable,
       false,
       true,
       true,
       {true, "", true, true}},
      {"an older snapshot: made again without a word",
       MirrorFound::Older,
       false,
       true,
       true,
       {false, "", true, true}},
      {"its journal behind: only the journal copied",
       MirrorFound::JournalBehind,
       false,
       true,
       true,
       {false, "", true, false}},
      {"the start owes a checkpoint: that makes the mirror",
       MirrorFound::Missing,
       false,
       true,
       false,
       {false, "mirror missing", false, true}},
  };
  for (const Case& c : cases) {
    const MirrorRepairPlan plan =
        plan_mirror_repair(c.found, c.interrupted, c.journals_written, c.has_base);
    EXPECT_EQ(plan.set_aside, c.want.set_aside) << c.name;
    EXPECT_EQ(plan.line, c.want.line) << c.name;
    EXPECT_EQ(plan.rebuild, c.want.rebuild) << c.name;
    // with_snapshot has a meaning only when something is rebuilt, so the value in the last row,
    // where rebuild is false, is deliberately not compared.
    if (plan.rebuild) {
      EXPECT_EQ(plan.with_snapshot, c.want.with_snapshot) << c.name;
    }
  }
}

// The kind selects the opening noun and the closing words; the file, its state and the system's
// reason are filled in between. With an empty state, as in the last row, the joining "and" has to
// go too, giving "the journal ... could not be put in place".
TEST(StoreStartPlan, EachRefusalIsOneKindWithItsFixedWordsAroundTheFile) {
  struct Case {
    StartRefusal refusal;
    std::string want;
  };
  const Case cases[] = {
      {{StoreError::AccountFileNotSetAside, "/d/velsora-snapshot.bin",
        "cannot be opened under the current key", "Permission denied"},
       "the account file /d/velsora-snapshot.bin cannot be opened under the current key and "
       "could not be set aside (Permission denied)"},
      {{StoreError::JournalNotPreserved, "/d/velsora-snapshot.journal", "damaged",
        "No space left on device"},
       "the journal /d/velsora-snapshot.journal damaged and could not be preserved (No space "
       "left on device)"},
      {{StoreError::JournalNotPutInPlace, "/d/velsora-snapshot.next-journal", "",
        "Read-only file system"},
       "the journal /d/velsora-snapshot.next-journal could not be put in place (Read-only file "
       "system)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_text(c.refusal), c.want);
}

}  // namespace
}  // namespace velsora::store
