#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <velsora/store/account_files.hpp>
#include <velsora/store/set_aside.hpp>
#include <velsora/store/start_reader.hpp>
#include <vl/crypto/random.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/crash_file_ops.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

namespace {

namespace fs = std::filesystem;
using namespace velsora::store;
using vl::test_support::TempDir;
using vl::webshell::CrashModel;
using vl::webshell::CrashState;
using vl::webshell::FileResult;

// A snapshot's text that says which envelopes it holds, "...holds:e1,e2,", and no body (long
// enough to seal: a sealed file of a few bytes never opens).
SnapshotText text_holding(const std::vector<std::string>& envelopes) {
  std::string t = "the envelopes this snapshot holds:";
  for (const auto& e : envelopes) t += e + ",";
  SnapshotText out;
  out.text = vl::crypto::SecretBytes(vl::as_bytes(t));
  return out;
}

struct Folders {
  TempDir dir{"vl-store-account"};
  fs::path data = dir.path / "data";
  fs::path state = dir.path / "state";
  Folders() {
    fs::create_directories(data);
    fs::create_directories(state);
  }
  [[nodiscard]] AccountPaths paths(bool with_mirror = true) const {
    return {data / "velsora-snapshot.bin",
            with_mirror ? std::optional(state / "velsora-account.mirror") : std::nullopt};
  }
};

// What a start finds the account to hold: the envelopes its snapshot's text names and those
// its journals add; "refused" when the start would not run it.
struct Held {
  std::set<std::string> envelopes;
  bool refused = false;
  bool from_mirror = false;
};

Held held_by(const StartRead& read) {
  Held out;
  out.refused = read.refusal.has_value();
  out.from_mirror = read.from_mirror;
  if (read.snapshot) {
    const auto text = read.snapshot->text.view();
    std::string t(text.begin(), text.end());
    if (t.starts_with("the envelopes this snapshot holds:")) t.erase(0, 34);
    for (std::size_t at = 0, comma; (comma = t.find(',', at)) != std::string::npos; at = comma + 1)
      out.envelopes.insert(t.substr(at, comma - at));
  }
  for (const auto& e : read.journal.all_envelopes)
    out.envelopes.insert(std::string(e.envelope.begin(), e.envelope.end()));
  return out;
}

Held read_back(const AccountPaths& paths, const DeviceKey& key) {
  AccountFiles files(vl::webshell::posix_file_ops(), paths, key);
  return held_by(files.read_at_start());
}

void append_envelope(AccountFiles& files, const std::string& e) {
  const vl::ByteView bytes = vl::as_bytes(e);
  ASSERT_TRUE(files.append_envelopes(std::span(&bytes, 1)));
}

// "before" appended, a checkpoint that holds it begun, "during" appended while it is written,
// and its switch with the `nth` rename failing; whether the switch then settled ok.
std::optional<bool> switch_with_failed_rename(const Folders& f, const DeviceKey& key, int nth) {
  vl::webshell::FaultyFileOps faulty(vl::webshell::posix_file_ops());
  AccountFiles files(faulty, f.paths(), key);
  files.started(StartRead{});
  if (!files.checkpoint(text_holding({}), vl::crypto::os_random())) return std::nullopt;
  append_envelope(files, "before");
  SnapshotText text = text_holding({"before"});
  if (!files.begin_checkpoint(text)) return std::nullopt;
  append_envelope(files, "during");
  faulty.fail(vl::webshell::FileOp::rename, nth, EIO);
  const auto settled = files.settle_checkpoint(true);
  if (!settled) return std::nullopt;
  return settled->has_value();
}

// A run of the account's files as a program drives them: appends, a whole checkpoint, one
// written in flight while appends go on, and its switch; every step that reaches the disk is
// recorded, with a mark where each append was acknowledged.
struct RecordedRun {
  std::vector<vl::webshell::DiskStep> steps;
  std::vector<vl::webshell::FolderFiles> initial;
  std::vector<std::pair<std::size_t, std::string>> acked;  // step count, envelope
  DeviceKey key = vl::crypto::os_random().secret<32>();
};

RecordedRun record_run(const Folders& f) {
  RecordedRun run;
  vl::webshell::RecordingFileOps rec(vl::webshell::posix_file_ops(), {f.data, f.state});
  AccountFiles files(rec, f.paths(), run.key);
  files.started(StartRead{});
  std::vector<std::string> held;
  const auto append = [&](const std::string& e) {
    const vl::ByteView bytes = vl::as_bytes(e);
    EXPECT_TRUE(files.append_envelopes(std::span(&bytes, 1)));
    run.acked.emplace_back(rec.mark(e), e);
    held.push_back(e);
  };
  EXPECT_TRUE(files.checkpoint(text_holding(held), vl::crypto::os_random()));
  append("e1");
  append("e2");
  SnapshotText in_flight = text_holding(held);
  EXPECT_TRUE(files.begin_checkpoint(in_flight));
  append("e3");
  append("e4");
  EXPECT_TRUE(files.settle_checkpoint(true).value_or(FileResult<void>{}));
  append("e5");
  EXPECT_TRUE(files.checkpoint(text_holding(held), vl::crypto::os_random()));
  append("e6");
  run.steps = rec.steps();
  run.initial = rec.initial();
  return run;
}

// A kill or a power cut at any step of checkpoints (written at once and in flight) and of the
// mirror's copies leaves files a start reads with every acknowledged envelope, from the
// snapshot's pair and, with the data folder then lost, from the mirror's alone.
TEST(AccountFilesCrash, EveryStateAPowerCutLeavesHoldsWhatWasAcknowledged) {
  Folders recorded;
  const RecordedRun run = record_run(recorded);
  std::size_t renames = 0;
  for (const auto& s : run.steps) renames += s.kind == vl::webshell::DiskStep::Kind::rename;
  ASSERT_GE(renames, 6u);  // two snapshots in each folder, a second journal put in place

  CrashModel model(run.initial);
  std::map<std::array<std::uint8_t, 32>, std::string> judged;
  std::size_t states = 0;
  for (std::size_t n = 0; n <= run.steps.size(); ++n) {
    if (n > 0) model.apply(run.steps[n - 1]);
    std::set<std::string> acked;
    for (const auto& [at, e] : run.acked)
      if (at <= n) acked.insert(e);
    for (const CrashState& state : model.states()) {
      ++states;
      const auto digest = vl::webshell::crash_state_digest(state);
      if (judged.contains(digest)) continue;
      std::string wrong;
      for (const bool mirror_alone : {false, true}) {
        Folders opened;
        vl::webshell::materialise(state, {opened.data, opened.state});
        if (mirror_alone) {
          for (const auto& entry : fs::directory_iterator(opened.data)) fs::remove(entry.path());
        }
        const Held held = read_back(opened.paths(), run.key);
        for (const auto& e : acked) {
          if (held.refused || !held.envelopes.contains(e))
            wrong += (mirror_alone ? "mirror alone lost " : "lost ") + e + " (" + state.kept + ") ";
        }
      }
      judged.emplace(digest, wrong);
      EXPECT_EQ(wrong, "") << "after step " << n << " of " << run.steps.size();
    }
  }
  EXPECT_GT(states, run.steps.size());
}

// A rename of the switch that fails leaves a pair holding everything (the old one, or once the
// snapshot is in place the new one, whose second journal the next start puts in place), and a
// mirror that holds it too: nothing acknowledged is lost. The writer renames nothing, so the
// fault falls on the switch whenever the writer ends.
TEST(AccountFilesCheckpoint, AFailedRenameOfTheSwitchLosesNothing) {
  struct Case {
    const char* name;
    int nth;  // which rename of the switch fails
    bool settles;
  };
  const Case cases[] = {
      {"the snapshot's", 1, false},
      {"the second journal's", 2, false},
      {"the mirror's", 3, true},
      {"the mirror's second journal's", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const DeviceKey key = vl::crypto::os_random().secret<32>();
    EXPECT_EQ(switch_with_failed_rename(f, key, c.nth), c.settles);
    for (const bool mirror_alone : {false, true}) {
      if (mirror_alone) fs::remove(f.data / "velsora-snapshot.bin");
      const Held held = read_back(f.paths(), key);
      EXPECT_FALSE(held.refused);
      EXPECT_EQ(held.envelopes, (std::set<std::string>{"before", "during"}))
          << (mirror_alone ? "from the mirror" : "from the snapshot");
    }
  }
}

// What a start reads from each thing it may find, on the store's own floor: which file the
// account comes from, every envelope it holds, what is set aside (never removed), what the
// mirror was judged, and the member of a refusal.
TEST(StartReader, WhatEachFindingIsReadAsAndWhatGoesAside) {
  struct Case {
    const char* name;
    // Changes the files an account left: a snapshot with "s" in its text and "j" in its journal,
    // its mirror the same.
    std::function<void(const Folders&)> found;
    std::optional<vl::webshell::FileOp> failing;  // the first call of it fails with EROFS
    std::set<std::string> held;
    bool from_mirror = false;
    std::size_t aside_data = 0, aside_state = 0;
    MirrorFound mirror = MirrorFound::NotLooked;
    std::optional<StoreError> refused;
  };
  const auto garble = [](const fs::path& p) { std::ofstream(p) << "bytes that never open"; };
  const Case cases[] = {
      {"as a clean run leaves them",
       [](const Folders&) {},
       {},
       {"s", "j"},
       false,
       0,
       0,
       MirrorFound::Same,
       {}},
      {"the mirror unreadable",
       [&](const Folders& f) { garble(f.state / "velsora-account.mirror"); },
       {},
       {"s", "j"},
       false,
       0,
       0,
       MirrorFound::Unreadable,
       {}},
      {"the mirror's journal gone",
       [](const Folders& f) { fs::remove(f.state / "velsora-account.journal"); },
       {},
       {"s", "j"},
       false,
       0,
       0,
       MirrorFound::JournalBehind,
       {}},
      {"the snapshot unreadable",
       [&](const Folders& f) { garble(f.data / "velsora-snapshot.bin"); },
       {},
       {"s", "j"},
       true,
       1,
       0,
       MirrorFound::NotLooked,
       {}},
      {"the snapshot gone, its journal on the mirror's snapshot",
       [](const Folders& f) { fs::remove(f.data / "velsora-snapshot.bin"); },
       {},
       {"s", "j"},
       true,
       0,
       0,
       MirrorFound::NotLooked,
       {}},
      {"both gone, the journals left",
       [](const Folders& f) {
         fs::remove(f.data / "velsora-snapshot.bin");
         fs::remove(f.state / "velsora-account.mirror");
       },
       {},
       {},
       false,
       1,
       1,
       MirrorFound::NotLooked,
       {}},
      {"the snapshot unreadable and not to be moved",
       [&](const Folders& f) { garble(f.data / "velsora-snapshot.bin"); },
       vl::webshell::FileOp::rename,
       {},
       false,
       0,
       0,
       MirrorFound::NotLooked,
       StoreError::AccountFileNotSetAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const DeviceKey key = vl::crypto::os_random().secret<32>();
    {
      AccountFiles files(vl::webshell::posix_file_ops(), f.paths(), key);
      files.started(StartRead{});
      ASSERT_TRUE(files.checkpoint(text_holding({"s"}), vl::crypto::os_random()));
      append_envelope(files, "j");
    }
    c.found(f);
    const auto listed = [](const fs::path& dir) {
      std::set<std::string> out;
      for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
      return out;
    };
    const std::set<std::string> before_data = listed(f.data), before_state = listed(f.state);
    vl::webshell::FaultyFileOps files(vl::webshell::posix_file_ops());
    if (c.failing) files.fail(*c.failing, 1, EROFS);
    StartReader reader(files, f.paths(), key);
    const StartRead read = reader.read_at_start();
    const Held held = held_by(read);
    EXPECT_EQ(read.refusal ? std::optional(read.refusal->error) : std::nullopt, c.refused);
    EXPECT_EQ(held.envelopes, c.held);
    EXPECT_EQ(held.from_mirror, c.from_mirror);
    EXPECT_EQ(reader.found().mirror, c.mirror);
    EXPECT_EQ(set_aside_copies(f.paths().snapshot).size(), c.aside_data);
    EXPECT_EQ(set_aside_copies(*f.paths().mirror).size(), c.aside_state);
    // Whatever was there is still there, under its own name or set aside: a start only reads.
    const std::set<std::string> after_data = listed(f.data), after_state = listed(f.state);
    EXPECT_EQ(after_data.size(), before_data.size());
    EXPECT_EQ(after_state.size(), before_state.size());
  }
}

// A checkpoint whose snapshot was put in place but whose second journal was not is finished by
// the next start, which reads everything from the new pair; where that rename is refused, the
// start refuses too (JournalNotPutInPlace) rather than go on without those records.
TEST(StartReader, AnInterruptedSwitchIsFinishedOrRefused) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the rename refused" : "the rename taken");
    Folders f;
    const DeviceKey key = vl::crypto::os_random().secret<32>();
    ASSERT_EQ(switch_with_failed_rename(f, key, 2), false);  // the second journal's rename
    ASSERT_TRUE(fs::exists(f.data / "velsora-snapshot.next-journal"));
    vl::webshell::FaultyFileOps files(vl::webshell::posix_file_ops());
    if (refused) files.fail(vl::webshell::FileOp::rename, 1, EROFS);
    StartReader reader(files, f.paths(), key);
    const StartRead read = reader.read_at_start();
    if (refused) {
      ASSERT_TRUE(read.refusal);
      EXPECT_EQ(read.refusal->error, StoreError::JournalNotPutInPlace);
      EXPECT_TRUE(fs::exists(f.data / "velsora-snapshot.next-journal"));
      continue;
    }
    EXPECT_FALSE(read.refusal);
    EXPECT_EQ(held_by(read).envelopes, (std::set<std::string>{"before", "during"}));
    EXPECT_FALSE(fs::exists(f.data / "velsora-snapshot.next-journal"));
  }
}

}  // namespace
