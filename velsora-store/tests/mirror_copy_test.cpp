#include <gtest/gtest.h>

#include <fstream>
#include <velsora/store/account_paths.hpp>
#include <velsora/store/mirror_copy.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/random.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/crash_file_ops.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

namespace {

namespace fs = std::filesystem;
using namespace velsora::store;

void seal(const fs::path& to, const DeviceKey& key, std::string_view text) {
  SnapshotText t;
  t.text = vl::crypto::SecretBytes(vl::as_bytes(text));
  MemoryBodies none;
  ASSERT_TRUE(write_snapshot_file(vl::webshell::posix_file_ops(), to, key, t, none,
                                  vl::crypto::os_random()));
}

// A power cut at any step of making the mirror again leaves a mirror that opens, as the copy
// that was there or as the new one, never one cut short under the mirror's name.
TEST(MirrorCopy, APowerCutAtAnyStepLeavesTheOldMirrorOrTheNew) {
  vl::test_support::TempDir dir;
  const fs::path data = dir.path / "data", state = dir.path / "state";
  fs::create_directories(data);
  fs::create_directories(state);
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  // Large enough that the copy takes several writes.
  seal(data / "velsora-snapshot.bin", key, std::string(3u << 20, 'n'));
  seal(state / "velsora-account.mirror", key, "old");
  auto& posix = vl::webshell::posix_file_ops();
  const auto old_base = base_of_file(posix, state / "velsora-account.mirror");
  const auto new_base = base_of_file(posix, data / "velsora-snapshot.bin");

  vl::webshell::RecordingFileOps rec(posix, {data, state});
  ASSERT_TRUE(
      put_mirror_copy(rec, data / "velsora-snapshot.bin", state / "velsora-account.mirror"));
  EXPECT_FALSE(fs::exists(tmp_of(state / "velsora-account.mirror")));

  vl::webshell::CrashModel model(rec.initial());
  const auto steps = rec.steps();
  for (std::size_t n = 0; n <= steps.size(); ++n) {
    if (n > 0) model.apply(steps[n - 1]);
    for (const auto& crashed : model.states()) {
      vl::test_support::TempDir again;
      const fs::path d = again.path / "data", s = again.path / "state";
      vl::webshell::materialise(crashed, {d, s});
      const fs::path mirror = s / "velsora-account.mirror";
      EXPECT_TRUE(sealed_file_opens(posix, mirror, key)) << "step " << n << ": " << crashed.kept;
      const auto base = base_of_file(posix, mirror);
      EXPECT_TRUE(base == old_base || base == new_base) << "step " << n;
    }
  }
}

// A copy that fails (the disk full under the tmp, the rename refused) leaves the mirror that
// was there and no tmp.
TEST(MirrorCopy, AFailedCopyLeavesTheOldMirrorAndNoTmp) {
  for (const auto op :
       {vl::webshell::FileOp::pwrite, vl::webshell::FileOp::fsync, vl::webshell::FileOp::rename}) {
    vl::test_support::TempDir dir;
    const DeviceKey key = vl::crypto::os_random().secret<32>();
    const fs::path snapshot = dir.path / "velsora-snapshot.bin";
    const fs::path mirror = dir.path / "velsora-account.mirror";
    seal(snapshot, key, "new");
    seal(mirror, key, "old");
    auto& posix = vl::webshell::posix_file_ops();
    const auto old_base = base_of_file(posix, mirror);
    vl::webshell::FaultyFileOps faulty(posix);
    faulty.fail(op, 1, ENOSPC);
    EXPECT_FALSE(put_mirror_copy(faulty, snapshot, mirror));
    EXPECT_EQ(base_of_file(posix, mirror), old_base);
    EXPECT_TRUE(sealed_file_opens(posix, mirror, key));
    EXPECT_FALSE(fs::exists(tmp_of(mirror)));
  }
}

}  // namespace
