#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <velsora/desktop/core/startup.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;

namespace {

struct Disk {
  TempDir dir;
  FakeControllerPort port;
  DeviceKey key = vl::crypto::os_random().secret<32>();
  fs::path snapshot = dir.path / "data" / "velsora-snapshot.bin";
  fs::path mirror = dir.path / "state" / "velsora-account.mirror";
  Disk() {
    fs::create_directories(snapshot.parent_path());
    fs::create_directories(mirror.parent_path());
  }
  // Writes a sealed account under key to file and returns its account_id reply.
  std::string seal_account(const fs::path& file, const DeviceKey& k) {
    auto c = port.new_controller("");
    std::ofstream(file, std::ios::binary) << vl::as_string(c->build_snapshot(k));
    return Shell::account_hex(*c);
  }
  StartupAccount open(vl::webshell::FileOps& ops = vl::webshell::posix_file_ops(),
                      bool with_mirror = true) {
    return open_account(port, ops, snapshot, with_mirror ? std::optional(mirror) : std::nullopt,
                        key, "https://r");
  }
};

}  // namespace

TEST(OpenAccount, SnapshotRestoresSilently) {
  Disk d;
  auto want = d.seal_account(d.snapshot, d.key);
  d.seal_account(d.mirror, d.key);
  auto a = d.open();
  EXPECT_EQ(Shell::account_hex(*a.controller), want);
  EXPECT_TRUE(a.notices.empty());
  EXPECT_FALSE(a.protect_snapshot);
}

TEST(OpenAccount, SnapshotUnderAnotherKeyIsSetAsideAndTheMirrorIsNotUsed) {
  Disk d;
  auto old = d.seal_account(d.snapshot, vl::crypto::os_random().secret<32>());
  auto mirror = d.seal_account(d.mirror, d.key);
  auto older = vl::webshell::sibling_with_extension(d.snapshot, "unreadable");
  std::ofstream(older) << "older";
  auto aside = vl::webshell::sibling_with_extension(d.snapshot, "unreadable-2");
  auto bytes = slurp(d.snapshot);
  auto a = d.open();
  EXPECT_NE(Shell::account_hex(*a.controller), mirror);
  EXPECT_FALSE(fs::exists(d.snapshot));
  EXPECT_EQ(slurp(older), "older");  // an earlier copy is never replaced
  EXPECT_EQ(slurp(aside), bytes);
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0],
            "velsora-desktop: snapshot unreadable under the current key \u2014 preserved at " +
                aside.string() + " and starting fresh");
}

// An account whose every write would fail (or destroy the only copy of the old one) is not run.
TEST(OpenAccount, SnapshotThatCannotBeSetAsideRefusesTheStart) {
  Disk d;
  std::ofstream(d.snapshot) << "garbage that does not open";
  vl::webshell::FaultyFileOps ops(vl::webshell::posix_file_ops());
  ops.fail(vl::webshell::FileOp::rename, 1, EACCES);
  auto a = d.open(ops);
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0],
            "velsora-desktop: snapshot unreadable and could not be preserved (Permission denied)");
  ASSERT_TRUE(a.refusal);
  EXPECT_EQ(*a.refusal, "the account file " + d.snapshot.string() +
                            " cannot be opened under the current key and could not be set aside "
                            "(Permission denied)");
  EXPECT_TRUE(a.protect_snapshot);
  EXPECT_TRUE(fs::exists(d.snapshot));

  // A snapshot that cannot even be read (an I/O error, a folder in its place) and not moved.
  fs::remove(d.snapshot);
  fs::create_directory(d.snapshot);
  vl::webshell::FaultyFileOps stuck(vl::webshell::posix_file_ops());
  stuck.fail(vl::webshell::FileOp::rename, 1, EROFS);
  auto b = d.open(stuck);
  ASSERT_TRUE(b.refusal);
  EXPECT_EQ(*b.refusal, "the account file " + d.snapshot.string() +
                            " could not be read (Is a directory) and could not be set aside "
                            "(Read-only file system)");
  EXPECT_TRUE(fs::is_directory(d.snapshot));
}

// A second (and third) unreadable snapshot never replaces the copy set aside before it.
TEST(OpenAccount, EverySetAsideCopyKeepsItsOwnName) {
  Disk d;
  for (const char* text : {"first", "second", "third"}) {
    std::ofstream(d.snapshot, std::ios::trunc) << text;
    auto a = d.open();
    EXPECT_FALSE(a.refusal);
  }
  const auto aside = set_aside_copies(d.snapshot);
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(slurp(aside[0]), "first");
  EXPECT_EQ(slurp(aside[1]), "second");
  EXPECT_EQ(slurp(aside[2]), "third");
  EXPECT_EQ(aside[0], vl::webshell::sibling_with_extension(d.snapshot, "unreadable"));
  EXPECT_EQ(aside[1], vl::webshell::sibling_with_extension(d.snapshot, "unreadable-2"));
}

TEST(OpenAccount, MissingSnapshotSelfHealsFromTheMirror) {
  Disk d;
  auto want = d.seal_account(d.mirror, d.key);
  auto a = d.open();
  EXPECT_EQ(Shell::account_hex(*a.controller), want);
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0],
            "velsora-desktop: primary snapshot missing \u2014 self-healed from the durable mirror");
}

TEST(OpenAccount, FreshAccountWithoutMessageWhenNothingOpens) {
  {
    Disk d;  // first start
    auto a = d.open();
    EXPECT_TRUE(a.notices.empty());
    EXPECT_NE(a.controller, nullptr);
  }
  {
    Disk d;  // mirror under another key
    auto other = d.seal_account(d.mirror, vl::crypto::os_random().secret<32>());
    auto a = d.open();
    EXPECT_TRUE(a.notices.empty());
    EXPECT_NE(Shell::account_hex(*a.controller), other);
    EXPECT_FALSE(a.protect_mirror);
  }
  {
    Disk d;  // no mirror path
    d.seal_account(d.mirror, d.key);
    auto a = d.open(vl::webshell::posix_file_ops(), false);
    EXPECT_TRUE(a.notices.empty());
  }
}

// A snapshot that is there but cannot be read is moved aside untouched; the mirror's account
// goes on, and it is written again at once.
TEST(OpenAccount, SnapshotPresentButUnreadableIsSetAsideAndTheMirrorIsSavedAtOnce) {
  Disk d;
  d.seal_account(d.snapshot, d.key);
  auto want = d.seal_account(d.mirror, d.key);
  auto bytes = slurp(d.snapshot);
  vl::webshell::FaultyFileOps ops(vl::webshell::posix_file_ops());
  ops.fail(vl::webshell::FileOp::read_all, 1, EIO);
  auto a = d.open(ops);
  EXPECT_EQ(Shell::account_hex(*a.controller), want);
  EXPECT_FALSE(a.refusal);
  EXPECT_FALSE(a.protect_snapshot);
  EXPECT_EQ(slurp(vl::webshell::sibling_with_extension(d.snapshot, "unreadable")), bytes);
  ASSERT_TRUE(a.restored_from);

  AccountHostConfig config;
  config.snapshot_path = d.snapshot;
  config.mirror_path = d.mirror;
  config.device_key = d.key.clone();
  AccountHost host(std::move(config), std::move(a.controller));
  ShellState& st = AccountHostProbe::state(host);
  ASSERT_TRUE(settle_account_at_start(st, std::move(a.journaled)));
  auto on_disk =
      d.port.restore_controller("", *vl::webshell::posix_file_ops().read_all(d.snapshot), d.key);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(Shell::account_hex(**on_disk), want);

  // And an account that cannot be written at start is refused with the reason.
  vl::webshell::FaultyFileOps full(vl::webshell::posix_file_ops());
  full.fail(vl::webshell::FileOp::write_all, 1, ENOSPC);
  st.files = &full;
  auto refused = settle_account_at_start(st, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not save this account (No space left on device)");
}

// A journal damaged behind its first record is copied aside, byte for byte and under a name of
// its own each time, and said so; where no copy can be made the account does not run. A torn
// journal is neither copied nor told of.
TEST(OpenAccount, ADamagedJournalIsKeptUnderItsOwnNameAndTold) {
  Disk d;
  auto want = d.seal_account(d.snapshot, d.key);
  const SnapshotHash base = snapshot_hash(*vl::webshell::posix_file_ops().read_all(d.snapshot));
  const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
  auto& files = vl::webshell::posix_file_ops();
  for (std::uint64_t i = 0; i < 4; ++i)
    ASSERT_TRUE(journal_append(files, journal, d.key, base, i,
                               vl::Bytes(300, static_cast<std::uint8_t>(i))));
  std::string torn = slurp(journal);
  torn.resize(4 + vl::get_u32le(reinterpret_cast<const std::uint8_t*>(torn.data())) + 100);
  std::string damaged = slurp(journal);
  damaged[60] ^= 0x01;  // inside record 0

  std::ofstream(journal, std::ios::binary | std::ios::trunc) << damaged;
  for (const char* name : {"damaged-journal", "damaged-journal-2"}) {
    auto a = d.open();
    EXPECT_EQ(Shell::account_hex(*a.controller), want);
    EXPECT_FALSE(a.refusal);
    const fs::path aside = vl::webshell::sibling_with_extension(d.snapshot, name);
    ASSERT_EQ(a.notices.size(), 1u) << name;
    EXPECT_EQ(a.notices[0], "velsora-desktop: journal damaged \u2014 preserved at " +
                                aside.string() + "; what could be read of it was restored");
    EXPECT_EQ(slurp(aside), damaged) << name;
    EXPECT_EQ(slurp(journal), damaged) << name;
  }
  const auto copies = set_aside_copies(d.snapshot);
  EXPECT_EQ(copies.size(), 2u);

  vl::webshell::FaultyFileOps full(files);
  full.fail(vl::webshell::FileOp::write_all, 1, ENOSPC);
  auto refused = d.open(full);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(*refused.refusal,
            "the journal " + journal.string() +
                " is damaged and could not be preserved (No space left on device)");

  std::ofstream(journal, std::ios::binary | std::ios::trunc) << torn;
  for (const auto& c : copies) fs::remove(c);
  auto quiet = d.open();
  EXPECT_TRUE(quiet.notices.empty());
  EXPECT_TRUE(set_aside_copies(d.snapshot).empty());
}

namespace {

long resident_pages() {
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident;
}

}  // namespace

// A reply carrying a file is a block of megabytes made on a worker thread and dropped once sent:
// freed, it leaves the process, the second time as the first (the allocator's own threshold would
// have risen after the first and kept the second in that thread's heap).
TEST(MapLargeBlocks, AFreedLargeBlockGoesBackToTheSystemEveryTime) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  map_large_blocks();
  constexpr std::size_t kBlock = 4u << 20;
  const long pages = static_cast<long>(kBlock / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  std::thread([&] {
    for (int round = 0; round < 3; ++round) {
      const long before = resident_pages();
      auto* block = static_cast<char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      // Volatile, so that the block is neither left untouched nor taken away as unused.
      volatile char* touch = block;
      for (std::size_t i = 0; i < kBlock; i += 1024) touch[i] = 1;
      const long held = resident_pages();
      std::free(block);
      const long after = resident_pages();
      EXPECT_GE(held - before, pages * 9 / 10) << "round " << round;
      EXPECT_LE(after - before, pages / 10) << "round " << round;
    }
  }).join();
}
