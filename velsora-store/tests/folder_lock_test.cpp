#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <velsora/store/folder_lock.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using namespace velsora::store;

// One holder at a time: a second is refused as FolderInUse after its wait, one let go within
// the wait is taken, a folder that is not there is FolderNotLockable; the erase's release
// removes the file, so the next process makes it anew.
TEST(FolderLock, OneHolderAtATimeAndEachRefusalItsMember) {
  vl::test_support::TempDir dir;
  auto& files = vl::webshell::posix_file_ops();
  const fs::path lock = dir.path / "velsora-snapshot.lock";
  std::optional<FolderLock> first;
  if (auto taken = FolderLock::take(files, lock, std::chrono::milliseconds(0)))
    first.emplace(std::move(*taken));
  ASSERT_TRUE(first);
  auto second = FolderLock::take(files, lock, std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error, StoreError::FolderInUse);
  EXPECT_EQ(refusal_text(second.error()), "the account folder " + dir.path.string() +
                                              " is in use by another Velsora (" + lock.string() +
                                              " is held); close it first");

  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  auto third = FolderLock::take(files, lock, std::chrono::seconds(10));
  ending.join();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  // The moved-from lock holds nothing; the one it went to still keeps others off, until the
  // erase's release, which takes the file with it.
  FolderLock moved = std::move(*third);
  EXPECT_FALSE(third->held());
  EXPECT_FALSE(FolderLock::take(files, lock, std::chrono::milliseconds(0)));
  moved.release_and_remove();
  EXPECT_FALSE(fs::exists(lock));

  auto none = FolderLock::take(files, dir.path / "missing" / "velsora-snapshot.lock",
                               std::chrono::milliseconds(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error, StoreError::FolderNotLockable);
  EXPECT_EQ(refusal_text(none.error()), "the account folder " + (dir.path / "missing").string() +
                                            " cannot be locked (No such file or directory)");
}

}  // namespace
