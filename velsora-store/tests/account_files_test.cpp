#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <velsora/store/account_files.hpp>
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

Held read_back(const AccountPaths& paths, const DeviceKey& key) {
  AccountFiles files(vl::webshell::posix_file_ops(), paths, key);
  StartRead read = files.read_at_start();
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
    vl::webshell::FaultyFileOps faulty(vl::webshell::posix_file_ops());
    {
      AccountFiles files(faulty, f.paths(), key);
      files.started(StartRead{});
      ASSERT_TRUE(files.checkpoint(text_holding({}), vl::crypto::os_random()));
      const std::string before = "before";
      const vl::ByteView a = vl::as_bytes(before);
      ASSERT_TRUE(files.append_envelopes(std::span(&a, 1)));
      SnapshotText text = text_holding({"before"});
      ASSERT_TRUE(files.begin_checkpoint(text));
      const std::string during = "during";
      const vl::ByteView b = vl::as_bytes(during);
      ASSERT_TRUE(files.append_envelopes(std::span(&b, 1)));
      faulty.fail(vl::webshell::FileOp::rename, c.nth, EIO);
      const auto settled = files.settle_checkpoint(true);
      ASSERT_TRUE(settled.has_value());
      EXPECT_EQ(settled->has_value(), c.settles);
    }
    for (const bool mirror_alone : {false, true}) {
      if (mirror_alone) fs::remove(f.data / "velsora-snapshot.bin");
      const Held held = read_back(f.paths(), key);
      EXPECT_FALSE(held.refused);
      EXPECT_EQ(held.envelopes, (std::set<std::string>{"before", "during"}))
          << (mirror_alone ? "from the mirror" : "from the snapshot");
    }
  }
}

}  // namespace
