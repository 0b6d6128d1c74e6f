// What a start reads of the account's files, carrying out the decisions of start_plan.hpp:
// the snapshot with its journals (read beside it on a thread of their own), else the mirror with
// its, else a fresh account; what cannot be taken is set aside (set_aside.hpp), never written
// over.

#include <algorithm>
#include <future>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/legacy_journal.hpp>
#include <velsora/store/mirror_copy.hpp>
#include <velsora/store/set_aside.hpp>
#include <velsora/store/start_plan.hpp>
#include <velsora/store/start_reader.hpp>

#include "present.hpp"

namespace velsora::store {

using vl::webshell::error_text;

namespace {

// Keeps a file aside by moving it; false (the refusal set) where it cannot be. `what` says what
// was found ("snapshot unreadable under the current key"), `refused` why the account then cannot
// run ("cannot be opened under the current key").
bool move_away(vl::webshell::FileOps& files, StartRead& out, const std::filesystem::path& p,
               AsideKind kind, std::string_view noun, std::string_view what,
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

StartReader::StartReader(vl::webshell::FileOps& files, AccountPaths paths, const DeviceKey& key)
    : files_(files), paths_(std::move(paths)), key_(key.clone()) {}

StartReader::~StartReader() = default;

// What reading a snapshot's journals found, before anything is taken from them.
struct StartReader::ScannedJournals {
  SnapshotBase base;
  JournalScan first;
  std::optional<JournalScan> second;
  // The mirror beside a snapshot read as the account (not looked at when the mirror is read).
  MirrorFound mirror = MirrorFound::NotLooked;
};

StartReader::ScannedJournals StartReader::scan_journals(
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

std::expected<OpenedSnapshot, SnapshotOpenError> StartReader::open_with_journals(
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

void StartReader::take_journals(StartRead& out, const std::filesystem::path& first,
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
  found_.mirror = scanned.mirror;
  if (found_.mirror == MirrorFound::Same && !holds_the_same_records(a, b)) {
    found_.mirror = MirrorFound::JournalBehind;
  }
  if (out.from_mirror) {
    // A copy of the snapshot under way (its tmp, or the journal's record naming what replaces
    // it) says the mirror is older than the last snapshot, whatever the journals still hold.
    mirror_older_ = exists(files_, tmp_of(*paths_.mirror)) ||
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
      (void)move_away(files_, out, *second, AsideKind::OrphanedJournal, "journal",
                      "journal of a missing or unreadable snapshot",
                      "holds a journal without its snapshot", unused);
    }
    if (plan.take != JournalOfMissingSnapshot::Take::Use) b.reset();
  }
  bool kept = false;
  const auto keep_copy = [&](const std::filesystem::path& p, std::string_view what,
                             std::string_view after = {}) {
    if (kept) return;
    auto aside = copy_aside(files_, p, AsideKind::DamagedJournal);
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
  found_.envelope_bytes = 0;
  for (const auto& [index, record] : a.records)
    if (record.type == JournalRecordType::Envelope)
      found_.envelope_bytes += record.body_size + kJournalRecordOverhead;
  // What the records held is in the contents now; where each file ends is all that is kept.
  a.records.clear();
  if (b) b->records.clear();
  found_.first.emplace(std::move(a));
  found_.second.reset();
  if (b) found_.second.emplace(std::move(*b));
}

bool StartReader::read_main(StartRead& out) {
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
    (void)move_away(files_, out, paths_.snapshot, AsideKind::Unreadable, "snapshot", what, refused,
                    out.protect_snapshot);
  }
  return false;
}

void StartReader::read_mirror_or_fresh(StartRead& out) {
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
      if (!move_away(files_, out, *paths_.mirror, AsideKind::Unreadable, "mirror", what, refused,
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
    if (!move_away(files_, out, *j, AsideKind::OrphanedJournal, "journal",
                   "journal of a missing or unreadable snapshot",
                   "holds a journal without its snapshot", unused))
      return;
  }
}

StartRead StartReader::read_at_start() {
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

StartRead StartReader::read_after_unrestorable(StartRead failed) {
  StartRead out;
  out.notices = std::move(failed.notices);
  const std::filesystem::path& file = failed.from_mirror ? *paths_.mirror : paths_.snapshot;
  bool& protect = failed.from_mirror ? out.protect_mirror : out.protect_snapshot;
  if (!move_away(files_, out, file, AsideKind::Unreadable,
                 failed.from_mirror ? "mirror" : "snapshot",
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

void StartReader::take_legacy(StartRead& out, const std::filesystem::path& journal) {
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
    auto aside = copy_aside(files_, journal, AsideKind::DamagedJournal);
    std::string line = "journal damaged";
    if (aside) line += " \u2014 preserved at " + aside->string();
    if (replayed.applied != states)
      line += " (" + std::to_string(states - replayed.applied) +
              " later changes behind the damage did not come back)";
    out.notices.push_back(std::move(line));
  }
}

void StartReader::keep_journal_aside(StartRead& read, std::string_view what) {
  const std::filesystem::path journal =
      read.from_mirror ? *paths_.mirror_journal() : paths_.journal();
  auto aside = copy_aside(files_, journal, AsideKind::DamagedJournal);
  if (aside) {
    read.notices.push_back("journal " + std::string(what) + " \u2014 preserved at " +
                           aside->string());
    return;
  }
  read.refusal = StartRefusal{StoreError::JournalNotPreserved, journal, std::string(what),
                              error_text(aside.error())};
}

void StartReader::finish_interrupted_checkpoint(StartRead& out) {
  const auto finish = [&](const std::filesystem::path& snapshot,
                          const std::filesystem::path& journal) {
    const std::filesystem::path next = next_journal_of(snapshot);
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
      (void)files_.unlink(tmp_of(snapshot));
    }
    (void)files_.fsync_dir(snapshot.parent_path());
  };
  finish(paths_.snapshot, paths_.journal());
  if (paths_.mirror) finish(*paths_.mirror, *paths_.mirror_journal());
}

}  // namespace velsora::store
