#include <velsora/store/start_plan.hpp>

namespace velsora::store {

namespace {

// What a start from the mirror says: healed, or restored from a mirror that something shows to
// be older than the account had become (what came after it is then kept apart and told).
constexpr std::string_view kHealedLine =
    "primary snapshot missing \u2014 self-healed from the durable mirror";
constexpr std::string_view kOlderMirrorLine =
    "primary snapshot missing \u2014 restored from the durable mirror, which is older than the "
    "account's last changes";
constexpr std::string_view kOlderMirrorSuffix =
    "; restored from the durable mirror, which is older than the account's last changes";

}  // namespace

MirrorFound judge_mirror(bool exists, bool opens, bool same_base) {
  if (!exists) return MirrorFound::Missing;
  if (!opens) return MirrorFound::Unreadable;
  return same_base ? MirrorFound::Same : MirrorFound::Older;
}

JournalFacts JournalFacts::of(const JournalScan& scan, const SnapshotBase& base) {
  JournalFacts f;
  f.missing = scan.missing;
  f.unreadable = scan.unreadable;
  f.damaged = scan.damaged;
  f.legacy = scan.legacy;
  f.has_records = !scan.records.empty();
  f.other_base = scan.other_base.has_value();
  f.foreign = scan.other_base && scan.superseded_by != base;
  return f;
}

InterruptedCheckpoint plan_interrupted_checkpoint(bool next_exists, bool snapshot_base_known,
                                                  const JournalFacts& next) {
  if (!next_exists) return InterruptedCheckpoint::None;
  const bool committed =
      snapshot_base_known && next.has_records && !next.legacy && !next.unreadable;
  return committed ? InterruptedCheckpoint::Commit : InterruptedCheckpoint::Discard;
}

bool orphan_journal_kept(const JournalFacts& j) {
  // Empty or zeros: nothing to keep.
  return !(j.missing || (!j.has_records && !j.other_base && !j.unreadable && !j.legacy));
}

JournalOfMissingSnapshot plan_journal_of_missing_snapshot(const JournalFacts& b) {
  JournalOfMissingSnapshot out;
  if (b.foreign || b.unreadable || b.legacy) {
    // One that lies on another snapshot may still hold what the account did after it.
    out.take = JournalOfMissingSnapshot::Take::SetAside;
    out.mirror_older = b.other_base && !b.unreadable && !b.legacy;
  } else if (b.missing) {
    out.take = JournalOfMissingSnapshot::Take::Drop;
  }
  return out;
}

JournalPlan plan_journal(const JournalFacts& first, bool gaps, std::size_t left_out,
                         bool second_added, bool second_damaged, bool from_mirror) {
  JournalPlan out;
  if (first.unreadable) out.keep.push_back({"unreadable (no record in it opens)", {}});
  if (first.foreign) {
    out.keep.push_back({"belongs to a snapshot that is not here", {}});
    out.checkpoint_due = true;
  }
  if (first.damaged || gaps || left_out > 0) {
    std::string after = "; what could be read of it was restored";
    if (left_out > 0)
      after +=
          " (" + std::to_string(left_out) + " later changes behind the damage are kept only there)";
    out.keep.push_back({"damaged", std::move(after)});
    out.checkpoint_due = true;
  }
  // The snapshot's journal lacking what the mirror's holds is damage worth telling; the other way
  // round (the mirror used, and its journal behind the snapshot's) is what a mirror is for.
  out.tell_second_added = second_added && !from_mirror;
  if (second_added || second_damaged) out.checkpoint_due = true;
  return out;
}

std::string mirror_start_line(bool older) {
  return std::string(older ? kOlderMirrorLine : kHealedLine);
}

bool is_older_mirror_line(const std::string& line) { return line == kOlderMirrorLine; }

void tell_what_took_its_place(std::vector<std::string>& notices, bool from_mirror, bool fresh) {
  if (from_mirror) {
    const bool older = is_older_mirror_line(notices[1]);
    notices.erase(notices.begin() + 1);  // the mirror's own line
    notices.front() += older ? kOlderMirrorSuffix : "; self-healed from the durable mirror";
  } else if (fresh) {
    notices.front() += " and starting fresh";
  }
}

MirrorRepairPlan plan_mirror_repair(MirrorFound found, bool copy_interrupted, bool journals_written,
                                    bool has_base) {
  MirrorRepairPlan out;
  switch (found) {
    case MirrorFound::NotLooked:
    case MirrorFound::Same:
      return out;
    case MirrorFound::Missing:
      // A copy cut short leaves its tmp, and a first one cut short leaves nothing yet beside
      // the mirror or on the snapshot: an interrupted write, not a loss to tell.
      if (!copy_interrupted && journals_written) out.line = "mirror missing";
      break;
    case MirrorFound::Unreadable:
      out.set_aside = true;
      break;
    case MirrorFound::Older:
    case MirrorFound::JournalBehind:
      // Behind what the snapshot holds: a copy that was cut short, or an append it missed. It
      // is made whole again without a word, as the write that failed would have left it.
      break;
  }
  out.rebuild = has_base;
  out.with_snapshot = found != MirrorFound::JournalBehind;
  return out;
}

}  // namespace velsora::store
