#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/store/journal.hpp>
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
  EXPECT_FALSE(a.files->snapshot_protected());
  EXPECT_FALSE(a.checkpoint_due);
}

// A snapshot that does not open is set aside, and the mirror, which may well hold the account
// intact, is tried before anything fresh.
TEST(OpenAccount, SnapshotUnderAnotherKeyIsSetAsideAndTheMirrorGoesOn) {
  Disk d;
  auto old = d.seal_account(d.snapshot, vl::crypto::os_random().secret<32>());
  auto mirror = d.seal_account(d.mirror, d.key);
  auto older = vl::webshell::sibling_with_extension(d.snapshot, "unreadable");
  std::ofstream(older) << "older";
  auto aside = vl::webshell::sibling_with_extension(d.snapshot, "unreadable-2");
  auto bytes = slurp(d.snapshot);
  auto a = d.open();
  EXPECT_EQ(Shell::account_hex(*a.controller), mirror);
  EXPECT_TRUE(a.checkpoint_due);
  EXPECT_FALSE(fs::exists(d.snapshot));
  EXPECT_EQ(slurp(older), "older");  // an earlier copy is never replaced
  EXPECT_EQ(slurp(aside), bytes);
  ASSERT_EQ(a.notices.size(), 2u);
  EXPECT_EQ(a.notices[0],
            "velsora-desktop: snapshot unreadable under the current key \u2014 preserved at " +
                aside.string());
  EXPECT_EQ(a.notices[1],
            "velsora-desktop: primary snapshot missing \u2014 self-healed from the durable mirror");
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
  const auto aside = velsora::store::AccountFiles::set_aside_copies(d.snapshot);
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

TEST(OpenAccount, FreshAccountWhenNothingOpensAndNothingOfItIsLost) {
  {
    Disk d;  // first start
    auto a = d.open();
    EXPECT_TRUE(a.notices.empty());
    EXPECT_NE(a.controller, nullptr);
    EXPECT_TRUE(a.checkpoint_due);
  }
  {
    Disk d;  // mirror under another key
    auto other = d.seal_account(d.mirror, vl::crypto::os_random().secret<32>());
    auto a = d.open();
    EXPECT_NE(Shell::account_hex(*a.controller), other);
    ASSERT_EQ(a.notices.size(), 1u);  // set aside, not started over
    EXPECT_TRUE(fs::exists(vl::webshell::sibling_with_extension(d.mirror, "unreadable")));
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
  ops.fail(vl::webshell::FileOp::pread, 1, EIO);
  AccountHostConfig config;
  config.snapshot_path = d.snapshot;
  config.mirror_path = d.mirror;
  config.device_key = d.key.clone();
  config.port = std::make_shared<FakeControllerPort>();
  config.files = &ops;
  auto opened = AccountHost::open(std::move(config));
  ASSERT_TRUE(opened.host) << opened.refusal;
  EXPECT_EQ(slurp(vl::webshell::sibling_with_extension(d.snapshot, "unreadable")), bytes);
  auto on_disk =
      d.port.restore_controller("", *vl::webshell::posix_file_ops().read_all(d.snapshot), d.key);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(Shell::account_hex(**on_disk), want);
  opened.host.reset();

  // And an account that cannot be written where it must be is refused with the reason.
  fs::remove(d.snapshot);
  vl::webshell::FaultyFileOps full(vl::webshell::posix_file_ops());
  full.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);
  AccountHostConfig again;
  again.snapshot_path = d.snapshot;
  again.mirror_path = d.mirror;
  again.device_key = d.key.clone();
  again.port = std::make_shared<FakeControllerPort>();
  again.files = &full;
  auto refused = AccountHost::open(std::move(again));
  ASSERT_FALSE(refused.host);
  EXPECT_EQ(refused.refusal, "could not save this account (No space left on device)");
}

// A journal damaged behind its first record is copied aside, byte for byte and under a name of
// its own each time, and said so; where no copy can be made the account does not run. A torn
// journal is neither copied nor told of.
TEST(OpenAccount, ADamagedJournalIsKeptUnderItsOwnNameAndTold) {
  Disk d;
  auto want = d.seal_account(d.snapshot, d.key);
  const vl::Bytes sealed = *vl::webshell::posix_file_ops().read_all(d.snapshot);
  const auto base = velsora::store::snapshot_base(sealed, sealed.size());
  const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
  auto& files = vl::webshell::posix_file_ops();
  {
    velsora::store::JournalFile j(files, journal, d.key);
    j.restart(base);
    for (std::uint8_t i = 0; i < 4; ++i) {
      const auto e = velsora::store::envelope_entry(vl::Bytes(300, i));
      ASSERT_TRUE(j.append(std::span(&e, 1)));
    }
  }
  std::string whole = slurp(journal);
  whole.resize(whole.size() -
               static_cast<std::size_t>(std::count(whole.rbegin(), whole.rend(), '\0')));
  std::string torn = whole;
  torn.resize(4 + vl::get_u32le(reinterpret_cast<const std::uint8_t*>(torn.data())) + 100);
  std::string damaged = slurp(journal);
  damaged[60] ^= 0x01;  // inside record 0

  std::ofstream(journal, std::ios::binary | std::ios::trunc) << damaged;
  for (const char* name : {"damaged-journal", "damaged-journal-2"}) {
    auto a = d.open();
    EXPECT_EQ(Shell::account_hex(*a.controller), want);
    EXPECT_FALSE(a.refusal);
    EXPECT_TRUE(a.checkpoint_due);
    EXPECT_EQ(a.journaled.size(), 3u) << name;  // records 1 to 3 are whole and taken again
    const fs::path aside = vl::webshell::sibling_with_extension(journal, name);
    ASSERT_EQ(a.notices.size(), 1u) << name;
    EXPECT_EQ(a.notices[0], "velsora-desktop: journal damaged \u2014 preserved at " +
                                aside.string() + "; what could be read of it was restored");
    EXPECT_EQ(slurp(aside), damaged) << name;
    EXPECT_EQ(slurp(journal), damaged) << name;
  }
  const auto copies = velsora::store::AccountFiles::set_aside_copies(d.snapshot);
  EXPECT_EQ(copies.size(), 2u);

  vl::webshell::FaultyFileOps full(files);
  full.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);
  auto refused = d.open(full);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(*refused.refusal, "the journal " + journal.string() +
                                  " damaged and could not be preserved (No space left on device)");

  std::ofstream(journal, std::ios::binary | std::ios::trunc) << torn;
  for (const auto& c : copies) fs::remove(c);
  auto quiet = d.open();
  EXPECT_TRUE(quiet.notices.empty());
  EXPECT_FALSE(quiet.checkpoint_due);
  EXPECT_TRUE(velsora::store::AccountFiles::set_aside_copies(d.snapshot).empty());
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
