// How the account's files go on from what the start read (start_reader.hpp): where each body
// lies, where each journal is appended to, and the mirror beside the snapshot judged and made
// whole again.

#include <velsora/store/account_files.hpp>
#include <velsora/store/mirror_copy.hpp>
#include <velsora/store/set_aside.hpp>
#include <velsora/store/start_plan.hpp>

#include "body_place.hpp"
#include "present.hpp"

namespace velsora::store {

using vl::webshell::error_text;

StartRead AccountFiles::read_at_start() { return start_.read_at_start(); }

StartRead AccountFiles::read_after_unrestorable(StartRead failed) {
  bodies_.clear();
  return start_.read_after_unrestorable(std::move(failed));
}

void AccountFiles::keep_journal_aside(StartRead& read, std::string_view what) {
  start_.keep_journal_aside(read, what);
}

void AccountFiles::place_snapshot_body(std::uint64_t seq, const BodyRange& range) {
  auto p = std::make_unique<BodyPlace>();
  p->in = BodyPlace::In::Snapshot;
  p->range = range;
  bodies_.insert_or_assign(seq, std::move(p));
}

void AccountFiles::started(const StartRead& read) {
  protect_snapshot_ = read.protect_snapshot;
  protect_mirror_ = read.protect_mirror;
  if (!read.snapshot) {
    start_.found().first.reset();
    start_.found().second.reset();
    return;
  }
  const SnapshotBase base = read.snapshot->base;
  // Where the snapshot's bodies lie: the file it was read from.
  for (auto& [seq, place] : bodies_) {
    if (place->in == BodyPlace::In::Snapshot) {
      place->base = base;
      if (read.from_mirror) place->in = BodyPlace::In::MirrorSnapshot;
    }
  }
  // The journal files as read, for the bodies their records hold.
  JournalFile& first = read.from_mirror ? *mirror_journal_ : journal_;
  JournalFile* second =
      read.from_mirror ? &journal_ : (mirror_journal_ ? &*mirror_journal_ : nullptr);
  first.resume(base, start_.found().first ? start_.found().first->next : 0,
               start_.found().first ? start_.found().first->end : 0,
               start_.found().first ? start_.found().first->zeros_to : 0);
  if (second != nullptr && start_.found().second)
    second->resume(base, start_.found().second->next, start_.found().second->end,
                   start_.found().second->zeros_to);
  if (!read.journal.change_sets.empty()) last_change_set_ = read.journal.change_sets.back().index;
  for (const auto& b : read.journal.bodies) {
    auto p = std::make_unique<BodyPlace>();
    const bool in_mirror = b.in_second != read.from_mirror;
    p->in = in_mirror ? BodyPlace::In::MirrorJournal : BodyPlace::In::Journal;
    p->record = b.place;
    bodies_.insert_or_assign(b.seq, std::move(p));
  }
  if (!read.from_mirror && !read.checkpoint_due && !read.legacy) {
    base_ = base;
    sealed_size_ = read.snapshot->sealed_size;
    envelope_bytes_ = start_.found().envelope_bytes;
    // The mirror gets the records only where it holds this very snapshot and its journal all
    // of this one's; else repair_mirror makes it so first.
    mirror_current_ = paths_.mirror && !protect_mirror_ &&
                      start_.found().mirror == MirrorFound::Same &&
                      base_of_file(files_, *paths_.mirror) == base;
    if (mirror_current_ && !start_.found().second) mirror_journal_->resume(base, 0, 0);
  } else {
    // Nothing is appended before the checkpoint the start owes: the files read stay as they are.
    base_.reset();
    read_base_ = base;
    sealed_size_ = read.snapshot->sealed_size;
    mirror_current_ = false;
  }
  start_.found().first.reset();
  start_.found().second.reset();
}

void AccountFiles::repair_mirror(StartRead& read) {
  const MirrorFound found = std::exchange(start_.found().mirror, MirrorFound::NotLooked);
  if (!paths_.mirror || protect_mirror_ || erased_ || !read.snapshot || read.from_mirror) return;
  const std::filesystem::path tmp = tmp_of(*paths_.mirror);
  const bool interrupted = exists(files_, tmp);
  const MirrorRepairPlan plan =
      plan_mirror_repair(found, interrupted,
                         found == MirrorFound::Missing &&
                             (exists(files_, *paths_.mirror_journal()) || journal_.bytes() > 0),
                         base_.has_value());
  std::string line = plan.line;
  if (plan.set_aside) {
    auto aside = move_aside(files_, *paths_.mirror, AsideKind::Unreadable);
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

}  // namespace velsora::store
