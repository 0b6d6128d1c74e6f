#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/store/account_files.hpp>
#include <velsora/store/journal.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;
using velsora::store::refusal_text;
using velsora::store::StoreError;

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

// A snapshot that does not open is set aside and the mirror's account goes on; where the mirror
// does not open either, it is set aside as well before a fresh account starts.
TEST(OpenAccount, SnapshotUnderAnotherKeyIsSetAsideAndTheMirrorTakesOver) {
  Disk d;
  auto old = d.seal_account(d.snapshot, vl::crypto::os_random().secret<32>());
  auto mirror = d.seal_account(d.mirror, d.key);
  auto older = vl::webshell::sibling_with_extension(d.snapshot, "unreadable");
  std::ofstream(older) << "older";
  auto aside = vl::webshell::sibling_with_extension(d.snapshot, "unreadable-2");
  auto bytes = slurp(d.snapshot);
  auto a = d.open();
  EXPECT_EQ(Shell::account_hex(*a.controller), mirror);
  EXPECT_FALSE(fs::exists(d.snapshot));
  EXPECT_EQ(slurp(older), "older");  // an earlier copy is never replaced
  EXPECT_EQ(slurp(aside), bytes);
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0], "snapshot unreadable under the current key \u2014 preserved at " +
                              aside.string() + "; self-healed from the durable mirror");
  a.files.reset();  // the folder's lock goes with them

  d.seal_account(d.snapshot, vl::crypto::os_random().secret<32>());
  d.seal_account(d.mirror, vl::crypto::os_random().secret<32>());
  const std::string mirror_bytes = slurp(d.mirror);
  auto fresh = d.open();
  EXPECT_NE(Shell::account_hex(*fresh.controller), mirror);
  const fs::path mirror_aside = vl::webshell::sibling_with_extension(d.mirror, "unreadable");
  EXPECT_EQ(slurp(mirror_aside), mirror_bytes);
  EXPECT_FALSE(fs::exists(d.mirror));
  EXPECT_EQ(
      fresh.notices,
      (std::vector<std::string>{
          "snapshot unreadable under the current key \u2014 preserved at " +
              vl::webshell::sibling_with_extension(d.snapshot, "unreadable-3").string() +
              " and starting fresh",
          "mirror unreadable under the current key \u2014 preserved at " + mirror_aside.string()}));
}

// An account whose every write would fail (or destroy the only copy of the old one) is not run.
TEST(OpenAccount, SnapshotThatCannotBeSetAsideRefusesTheStart) {
  Disk d;
  std::ofstream(d.snapshot) << "garbage that does not open";
  vl::webshell::FaultyFileOps ops(vl::webshell::posix_file_ops());
  ops.fail(vl::webshell::FileOp::rename, 1, EACCES);
  auto a = d.open(ops);
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0], "snapshot unreadable and could not be preserved (Permission denied)");
  ASSERT_TRUE(a.refusal);
  EXPECT_EQ(a.refusal->error, StoreError::AccountFileNotSetAside);
  EXPECT_EQ(refusal_text(*a.refusal),
            "the account file " + d.snapshot.string() +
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
  EXPECT_EQ(refusal_text(*b.refusal),
            "the account file " + d.snapshot.string() +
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
  EXPECT_EQ(a.notices[0], "primary snapshot missing \u2014 self-healed from the durable mirror");
}

TEST(OpenAccount, FreshAccountWithoutMessageWhenNothingIsThere) {
  {
    Disk d;  // first start
    auto a = d.open();
    EXPECT_TRUE(a.notices.empty());
    EXPECT_NE(a.controller, nullptr);
    EXPECT_TRUE(a.checkpoint_due);
  }
  {
    Disk d;  // a mirror under another key is kept, not replaced
    auto other = d.seal_account(d.mirror, vl::crypto::os_random().secret<32>());
    auto a = d.open();
    EXPECT_EQ(a.notices.size(), 1u);
    EXPECT_NE(Shell::account_hex(*a.controller), other);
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
  ASSERT_TRUE(opened.host) << message(*opened.refusal);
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
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(message(*refused.refusal), "could not save this account (No space left on device)");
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
    auto a = d.open(vl::webshell::posix_file_ops(), false);
    EXPECT_EQ(Shell::account_hex(*a.controller), want);
    EXPECT_FALSE(a.refusal);
    EXPECT_TRUE(a.checkpoint_due);
    EXPECT_EQ(a.journaled.size(), 3u) << name;  // records 1 to 3 are whole and taken again
    const fs::path aside = vl::webshell::sibling_with_extension(journal, name);
    ASSERT_EQ(a.notices.size(), 1u) << name;
    EXPECT_EQ(a.notices[0], "journal damaged \u2014 preserved at " + aside.string() +
                                "; what could be read of it was restored");
    EXPECT_EQ(slurp(aside), damaged) << name;
    EXPECT_EQ(slurp(journal), damaged) << name;
  }
  const auto copies = velsora::store::AccountFiles::set_aside_copies(d.snapshot);
  EXPECT_EQ(copies.size(), 2u);

  vl::webshell::FaultyFileOps full(files);
  full.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);
  auto refused = d.open(full, false);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->error, StoreError::JournalNotPreserved);
  EXPECT_EQ(refusal_text(*refused.refusal),
            "the journal " + journal.string() +
                " damaged and could not be preserved (No space left on device)");

  std::ofstream(journal, std::ios::binary | std::ios::trunc) << torn;
  for (const auto& c : copies) fs::remove(c);
  auto quiet = d.open(vl::webshell::posix_file_ops(), false);
  EXPECT_TRUE(quiet.notices.empty());
  EXPECT_FALSE(quiet.checkpoint_due);
  EXPECT_TRUE(velsora::store::AccountFiles::set_aside_copies(d.snapshot).empty());
}

namespace {

// The base journal records name for the sealed file `on`.
velsora::store::SnapshotBase base_of(const fs::path& on) {
  const vl::Bytes sealed = *vl::webshell::posix_file_ops().read_all(on);
  return velsora::store::snapshot_base(sealed, sealed.size());
}

// A journal of `records` envelope records of 300 bytes on top of the sealed file `on` (and,
// when given, a last record saying which snapshot replaced it), with the zeros written ahead.
std::string journal_on(const Disk& d, const fs::path& on, const fs::path& journal, int records,
                       std::optional<velsora::store::SnapshotBase> superseded_by = {}) {
  {
    velsora::store::JournalFile j(vl::webshell::posix_file_ops(), journal, d.key);
    j.restart(base_of(on));
    for (int i = 0; i < records; ++i) {
      const auto e = velsora::store::envelope_entry(vl::Bytes(300, static_cast<std::uint8_t>(i)));
      EXPECT_TRUE(j.append(std::span(&e, 1)));
    }
    if (superseded_by) {
      const auto e = velsora::store::superseded_entry(*superseded_by);
      EXPECT_TRUE(j.append(std::span(&e, 1)));
    }
  }
  return slurp(journal);
}

}  // namespace

// A snapshot that is missing or set aside does not take its journal with it: on the mirror it
// lies on, its records are taken; else it is moved aside under a name of its own and told.
TEST(OpenAccount, AJournalWithoutItsSnapshotIsTakenOnTheMirrorOrKeptAside) {
  Disk d;
  const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
  auto want = d.seal_account(d.snapshot, d.key);
  fs::copy_file(d.snapshot, d.mirror);  // the mirror holds what the snapshot does
  journal_on(d, d.snapshot, journal, 3);
  fs::remove(d.snapshot);
  auto healed = d.open();
  EXPECT_EQ(Shell::account_hex(*healed.controller), want);
  EXPECT_EQ(healed.journaled.size(), 3u);
  EXPECT_EQ(healed.notices, std::vector<std::string>{"primary snapshot missing \u2014 self-healed "
                                                     "from the durable mirror"});
  healed.files.reset();

  // A journal on another snapshot than the mirror's: the mirror goes on, the journal is kept,
  // and the start says the mirror was behind.
  fs::remove(d.mirror);
  d.seal_account(d.snapshot, d.key);
  const std::string bytes = journal_on(d, d.snapshot, journal, 2);
  fs::remove(d.snapshot);
  auto mirror = d.seal_account(d.mirror, d.key);
  const fs::path aside = vl::webshell::sibling_with_extension(d.snapshot, "orphaned-journal");
  auto kept = d.open();
  EXPECT_EQ(Shell::account_hex(*kept.controller), mirror);
  EXPECT_TRUE(kept.journaled.empty());
  EXPECT_TRUE(slurp(aside) == bytes);  // (not printed: sealed)
  EXPECT_FALSE(fs::exists(journal));
  // The mirror is older than what the journal holds: the start restores it, and never calls it
  // healed.
  EXPECT_EQ(kept.notices, (std::vector<std::string>{
                              "primary snapshot missing \u2014 restored from the durable mirror, "
                              "which is older than the account's last changes",
                              "journal of a missing or unreadable snapshot \u2014 preserved at " +
                                  aside.string()}));
  kept.files.reset();

  // No mirror: a fresh account, the journal kept under the next free name.
  d.seal_account(d.snapshot, d.key);
  const std::string again = journal_on(d, d.snapshot, journal, 1);
  fs::remove(d.snapshot);
  auto fresh = d.open(vl::webshell::posix_file_ops(), false);
  EXPECT_TRUE(fresh.journaled.empty());
  const fs::path second = vl::webshell::sibling_with_extension(d.snapshot, "orphaned-journal-2");
  EXPECT_TRUE(slurp(second) == again);
  EXPECT_EQ(fresh.notices, std::vector<std::string>{"journal of a missing or unreadable snapshot "
                                                    "\u2014 preserved at " +
                                                    second.string()});
  fresh.files.reset();
  EXPECT_EQ(velsora::store::AccountFiles::set_aside_copies(d.snapshot).size(), 2u);

  // Where it cannot be moved aside, the account does not run.
  d.seal_account(d.snapshot, d.key);
  journal_on(d, d.snapshot, journal, 1);
  fs::remove(d.snapshot);
  vl::webshell::FaultyFileOps stuck(vl::webshell::posix_file_ops());
  stuck.fail(vl::webshell::FileOp::rename, 1, EROFS);
  auto refused = d.open(stuck, false);
  ASSERT_TRUE(refused.refusal);
  EXPECT_TRUE(fs::exists(journal));
}

// A journal in which no record opens is copied aside and told; one that holds nothing ever
// relied on (zeros, a first append cut short) or that a checkpoint covered is dropped quietly.
TEST(OpenAccount, AJournalInWhichNothingOpensIsKeptUnlessItHoldsNothing) {
  Disk d;
  const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
  const fs::path aside = vl::webshell::sibling_with_extension(d.snapshot, "damaged-journal");
  d.seal_account(d.snapshot, d.key);
  const std::string whole = journal_on(d, d.snapshot, journal, 2);
  const std::uint32_t first = vl::get_u32le(reinterpret_cast<const std::uint8_t*>(whole.data()));
  // A first record cut short by the end of the file, one with a block never written, and one
  // whole that does not open.
  std::string torn = whole.substr(0, 4 + first - 10);
  std::string unwritten_head = whole;
  std::fill(unwritten_head.begin(), unwritten_head.begin() + 4096, '\0');
  std::string flipped = whole.substr(0, 4 + first);
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  flipped.resize(whole.size(), '\0');
  std::string noise(whole.size(), '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    std::string name;
    std::string journal;
    bool kept;
  };
  for (const Case& c :
       {Case{"zeros", std::string(5000, '\0'), false}, Case{"a torn first append", torn, false},
        Case{"a first block never written", unwritten_head, false},
        Case{"a whole first record damaged", flipped, true},
        Case{"bytes from elsewhere", noise, true}}) {
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << c.journal;
    auto a = d.open(vl::webshell::posix_file_ops(), false);
    EXPECT_FALSE(a.refusal) << c.name;
    EXPECT_EQ(fs::exists(aside), c.kept) << c.name;
    if (c.kept) {
      EXPECT_TRUE(slurp(aside) == c.journal) << c.name;
      EXPECT_EQ(a.notices, std::vector<std::string>{"journal unreadable (no record in it opens) "
                                                    "\u2014 preserved at " +
                                                    aside.string()})
          << c.name;
      fs::remove(aside);
    } else {
      EXPECT_TRUE(a.notices.empty()) << c.name;
    }
  }
  // Records of the snapshot a checkpoint replaced, which say so: covered, and left quietly.
  const fs::path before = d.dir.path / "before.bin";
  fs::copy_file(d.snapshot, before);
  d.seal_account(d.snapshot, d.key);
  journal_on(d, before, journal, 1, base_of(d.snapshot));
  auto a = d.open(vl::webshell::posix_file_ops(), false);
  EXPECT_TRUE(a.notices.empty());
  EXPECT_TRUE(a.journaled.empty());
  EXPECT_FALSE(fs::exists(aside));
  a.files.reset();  // the folder's lock goes with them
  // Without that word, records of another snapshot are kept aside and told.
  const std::string other = journal_on(d, before, journal, 1);
  auto b = d.open(vl::webshell::posix_file_ops(), false);
  EXPECT_TRUE(b.journaled.empty());
  EXPECT_TRUE(slurp(aside) == other);
  EXPECT_EQ(b.notices, std::vector<std::string>{"journal belongs to a snapshot "
                                                "that is not here \u2014 preserved at " +
                                                aside.string()});
}

// One process per account folder: a second lock waits, then is refused with the reason; one
// let go within the wait is taken.
TEST(FolderLock, OneHolderAtATime) {
  TempDir dir;
  const fs::path snapshot = dir.path / "velsora-snapshot.bin";
  auto& files = vl::webshell::posix_file_ops();
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  using velsora::store::AccountFiles;
  auto first =
      AccountFiles::lock(files, {snapshot, std::nullopt}, key, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << refusal_text(first.error());
  EXPECT_EQ(mode_of(dir.path / "velsora-snapshot.lock"), 0600u);
  const auto started = std::chrono::steady_clock::now();
  auto second =
      AccountFiles::lock(files, {snapshot, std::nullopt}, key, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(second.error().error, StoreError::FolderInUse);
  EXPECT_EQ(refusal_text(second.error()),
            "the account folder " + dir.path.string() + " is in use by another Velsora (" +
                (dir.path / "velsora-snapshot.lock").string() + " is held); close it first");
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->reset();
  });
  auto third = AccountFiles::lock(files, {snapshot, std::nullopt}, key, std::chrono::seconds(10));
  ending.join();
  EXPECT_TRUE(third);
  auto none =
      AccountFiles::lock(files, {dir.path / "missing" / "velsora-snapshot.bin", std::nullopt}, key,
                         std::chrono::milliseconds(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error, StoreError::FolderNotLockable);
  EXPECT_EQ(refusal_text(none.error()), "the account folder " + (dir.path / "missing").string() +
                                            " cannot be locked (No such file or directory)");
}

// The host holds its folder's lock for its life; the erase lets it go at once, so the program
// that restarts after it opens the folder while the old process is still ending.
TEST(FolderLock, TheHostHoldsItUntilTheErase) {
  TempDir dir;
  auto port = std::make_shared<FakeControllerPort>();
  vl::secretstore::FakeSecretStore store;
  const auto config = [&] {
    AccountHostConfig c;
    c.snapshot_path = dir.path / "velsora-snapshot.bin";
    c.device_key = vl::crypto::os_random().secret<32>();
    c.port = port;
    c.key_store = &store;
    return c;
  };
  auto first = AccountHost::open(config());
  ASSERT_TRUE(first.host) << message(*first.refusal);
  auto second = AccountHost::open(config());
  EXPECT_FALSE(second.host);
  ASSERT_TRUE(second.refusal);
  ASSERT_TRUE(second.refusal->files) << message(*second.refusal);
  EXPECT_EQ(second.refusal->files->error, StoreError::FolderInUse) << message(*second.refusal);
  ASSERT_TRUE(first.host->erase("local"));
  auto after = AccountHost::open(config());
  EXPECT_TRUE(after.host) << message(*after.refusal);
}

namespace {

long resident_pages() {
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident;
}

// Whether `pages` made resident (before -> held) went back to the system once freed (-> after);
// what they did not is told.
bool went_back(int round, long before, long held, long after, long pages) {
  if (held - before >= pages * 9 / 10 && after - before <= pages / 10) return true;
  std::fprintf(stderr, "round %d: %ld pages held, %ld left after the free\n", round, held - before,
               after - before);
  return false;
}

// Runs `check` on a thread of a process of its own that maps large blocks first, as the program
// does before any thread runs: blocks the tests before it freed into the heap would otherwise be
// handed out again, already resident. The test holds when `check` is true.
void expect_on_a_fresh_thread(const std::function<bool()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    map_large_blocks();
    bool ok = false;
    std::thread([&] { ok = check(); }).join();
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A reply carrying a file is a block of megabytes made on a worker thread and dropped once sent:
// freed, it leaves the process, the second time as the first (the allocator's own threshold would
// have risen after the first and kept the second in that thread's heap).
TEST(MapLargeBlocks, AFreedLargeBlockGoesBackToTheSystemEveryTime) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  expect_on_a_fresh_thread([] {
    constexpr std::size_t kBlock = 4u << 20;
    const long pages = static_cast<long>(kBlock / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
      const long before = resident_pages();
      auto* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) std::abort();
      // Volatile, so that the block is neither left untouched nor taken away as unused.
      volatile char* touch = block;
      for (std::size_t i = 0; i < kBlock; i += 1024) touch[i] = 1;
      const long held = resident_pages();
      std::free(block);
      ok = went_back(round, before, held, resident_pages(), pages) && ok;
    }
    return ok;
  });
}

// A poll takes a batch of envelopes, each carrying a piece of a file and under a mebibyte, and
// while it opens them the account keeps a few small records of its own (where each body lies,
// its message). Freed, the batch must leave the process even though those records were made
// after it on the same thread: kept in that thread's heap, it would stay resident under them.
TEST(MapLargeBlocks, ABatchOfPiecesFreedUnderSmallRecordsGoesBackToTheSystem) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  expect_on_a_fresh_thread([] {
    // A piece's envelope, a piece and its base64, a file's short last piece, the largest
    // envelope the relay hands out.
    constexpr std::size_t kSizes[] = {544u << 10, 384u << 10, 512u << 10, 160u << 10,
                                      (1u << 20) - 64};
    constexpr int kBatch = 20;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bool ok = true;
    std::vector<void*> records;
    for (int round = 0; round < 3; ++round) {
      const long before = resident_pages();
      std::vector<char*> batch;
      std::size_t bytes = 0;
      for (int i = 0; i < kBatch; ++i) {
        const std::size_t size = kSizes[static_cast<std::size_t>(i) % std::size(kSizes)];
        auto* block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) std::abort();
        volatile char* touch = block;
        for (std::size_t at = 0; at < size; at += page) touch[at] = 1;
        batch.push_back(block);
        bytes += size;
        records.push_back(std::malloc(144));
      }
      const long held = resident_pages();
      for (char* block : batch) std::free(block);
      ok = went_back(round, before, held, resident_pages(), static_cast<long>(bytes / page)) && ok;
    }
    for (void* r : records) std::free(r);
    return ok;
  });
}

// A mirror that does not open is never written over: it is set aside and told even where the
// start writes the whole account anyway (here for a journal of another snapshot), and where it
// cannot be set aside the account runs without a mirror, which is told, and the file is kept.
TEST(OpenAccount, AMirrorThatDoesNotOpenIsSetAsideBeforeAnythingIsWrittenOverIt) {
  Disk d;
  const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
  const fs::path aside = vl::webshell::sibling_with_extension(d.mirror, "unreadable");
  const fs::path before = d.dir.path / "before.bin";
  d.seal_account(before, d.key);
  d.seal_account(d.snapshot, d.key);
  std::string damaged = slurp(d.snapshot);
  damaged[damaged.size() / 2] ^= 0x10;
  std::ofstream(d.mirror, std::ios::binary) << damaged;
  journal_on(d, before, journal, 1);
  auto a = d.open();
  EXPECT_TRUE(a.checkpoint_due);
  EXPECT_TRUE(slurp(aside) == damaged);
  EXPECT_FALSE(fs::exists(d.mirror));
  EXPECT_NE(std::find(a.notices.begin(), a.notices.end(),
                      "mirror unreadable under the current key \u2014 preserved at " +
                          aside.string() + "; made again from the snapshot"),
            a.notices.end())
      << a.notices.size();
  a.files.reset();
  fs::remove(aside);
  fs::remove(journal);

  std::ofstream(d.mirror, std::ios::binary) << damaged;
  vl::webshell::FaultyFileOps stuck(vl::webshell::posix_file_ops());
  stuck.fail(vl::webshell::FileOp::rename, 1, EACCES);
  auto b = d.open(stuck);
  EXPECT_FALSE(b.refusal);
  EXPECT_TRUE(b.controller);
  ASSERT_EQ(b.notices.size(), 1u);
  EXPECT_TRUE(b.notices[0].starts_with(
      "mirror unreadable under the current key and could not be preserved ("))
      << b.notices[0];
  const std::string sealed = slurp(d.snapshot);
  ASSERT_TRUE(b.files->checkpoint_sealed(vl::as_bytes(sealed)));
  EXPECT_TRUE(slurp(d.mirror) == damaged) << "written over by a checkpoint";
}

// A mirror behind the snapshot is made whole again at start without a word: one left on the
// snapshot before (a copy cut short, its tmp left or not), and one whose journal lacks the
// snapshot journal's records. Afterwards the mirror holds the snapshot's bytes and its journal
// the same records, and no tmp is left.
TEST(OpenAccount, AMirrorBehindTheSnapshotIsMadeWholeWithoutAWord) {
  struct Case {
    const char* name;
    bool older;          // the mirror lies on the snapshot before
    bool tmp;            // half a copy left beside it
    int mirror_records;  // records its journal holds (of the snapshot journal's three)
  };
  for (const Case& c : {Case{"an older mirror and its tmp", true, true, 0},
                        Case{"an older mirror, no tmp", true, false, 0},
                        Case{"its journal lacking a record", false, false, 2},
                        Case{"its journal missing", false, false, -1}}) {
    SCOPED_TRACE(c.name);
    Disk d;
    const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
    const fs::path mirror_journal = vl::webshell::sibling_with_extension(d.mirror, "journal");
    const fs::path tmp = vl::webshell::sibling_with_extension(d.mirror, "tmp");
    d.seal_account(d.snapshot, d.key);
    if (c.older) {
      d.seal_account(d.mirror, d.key);
      journal_on(d, d.mirror, mirror_journal, 1);
    } else {
      fs::copy_file(d.snapshot, d.mirror);
      if (c.mirror_records >= 0) journal_on(d, d.snapshot, mirror_journal, c.mirror_records);
    }
    if (c.tmp) std::ofstream(tmp, std::ios::binary) << slurp(d.snapshot).substr(0, 100);
    const std::string records = journal_on(d, d.snapshot, journal, 3);
    auto a = d.open();
    EXPECT_FALSE(a.refusal);
    EXPECT_FALSE(a.checkpoint_due);
    EXPECT_TRUE(a.notices.empty()) << a.notices.front();
    EXPECT_TRUE(slurp(d.mirror) == slurp(d.snapshot));
    const auto scan = [&](const fs::path& p) {
      return velsora::store::scan_journal(vl::webshell::posix_file_ops(), p, d.key,
                                          base_of(d.snapshot));
    };
    EXPECT_EQ(scan(mirror_journal).next, 3u);
    EXPECT_EQ(scan(mirror_journal).end, scan(journal).end);
    EXPECT_FALSE(fs::exists(tmp));
  }
}

namespace {

// Counts the bytes read from each file through it (the journals are read on a thread of their
// own while the snapshot opens).
class ReadCountingDisk final : public vl::webshell::ForwardingFileOps {
 public:
  ReadCountingDisk() : ForwardingFileOps(vl::webshell::posix_file_ops()) {}
  vl::webshell::FileResult<int> open(const vl::webshell::Path& path, int flags,
                                     mode_t mode) override {
    auto fd = inner().open(path, flags, mode);
    if (fd) {
      std::lock_guard hold(mu_);
      paths_[*fd] = path;
    }
    return fd;
  }
  vl::webshell::FileResult<std::size_t> pread(int fd, std::uint64_t offset,
                                              std::span<std::uint8_t> out) override {
    auto got = inner().pread(fd, offset, out);
    std::lock_guard hold(mu_);
    if (got) read_[paths_[fd]] += *got;
    return got;
  }
  vl::webshell::FileResult<vl::Bytes> read_all(const vl::webshell::Path& path) override {
    auto got = inner().read_all(path);
    std::lock_guard hold(mu_);
    if (got) read_[path] += got->size();
    return got;
  }
  std::uint64_t read_of(const fs::path& p) {
    std::lock_guard hold(mu_);
    return read_[p];
  }

 private:
  std::mutex mu_;
  std::map<int, fs::path> paths_;
  std::map<fs::path, std::uint64_t> read_;
};

}  // namespace

// A start reads the snapshot once and a whole mirror once: a mirror on the snapshot's very base
// that opens under the key is that same seal, so it is checked by opening it, never by reading
// the snapshot a second time beside it. One that does not open is still told, wherever the
// damage lies.
TEST(OpenAccount, AStartReadsTheSnapshotAndItsMirrorOnceEach) {
  struct Case {
    const char* name;
    std::ptrdiff_t flip;  // the byte of the mirror changed, from the end; 0 for none
  };
  for (const Case& c :
       {Case{"the mirror whole", 0}, Case{"its tag damaged", 1}, Case{"its text damaged", 100}}) {
    SCOPED_TRACE(c.name);
    Disk d;
    const fs::path journal = vl::webshell::sibling_with_extension(d.snapshot, "journal");
    const fs::path mirror_journal = vl::webshell::sibling_with_extension(d.mirror, "journal");
    d.seal_account(d.snapshot, d.key);
    std::string copy = slurp(d.snapshot);
    if (c.flip > 0) copy[copy.size() - static_cast<std::size_t>(c.flip)] ^= 0x01;
    std::ofstream(d.mirror, std::ios::binary) << copy;
    journal_on(d, d.snapshot, journal, 2);
    journal_on(d, d.snapshot, mirror_journal, 2);
    const std::uint64_t size = fs::file_size(d.snapshot);
    ReadCountingDisk disk;
    auto a = d.open(disk);
    EXPECT_FALSE(a.refusal);
    if (c.flip == 0) {
      EXPECT_TRUE(a.notices.empty()) << a.notices.front();
      EXPECT_EQ(disk.read_of(d.snapshot), size);
      // (and the mirror's head, which names its base, beside)
      EXPECT_LE(disk.read_of(d.mirror), size + 64);
    } else {
      // (made again from the snapshot, which is read for it)
      const fs::path aside = vl::webshell::sibling_with_extension(d.mirror, "unreadable");
      EXPECT_TRUE(slurp(aside) == copy);
      EXPECT_NE(std::find_if(a.notices.begin(), a.notices.end(),
                             [](const std::string& n) {
                               return n.starts_with("mirror unreadable under the current key");
                             }),
                a.notices.end());
    }
  }
}

// The web process's memory setting: a whole number of MiB (0 leaves the engine its own), and
// anything else keeps the default rather than a limit nobody asked for.
TEST(WebMemory, TheSettingGivesTheLimitAndAnythingElseKeepsTheDefault) {
  const struct {
    const char* setting;
    unsigned limit;
  } cases[] = {
      {nullptr, 1024},
      {"", 1024},
      {"512", 512},
      {"0", 0},
      {"2048", 2048},
      {"1048576", 1U << 20},
      {"1048577", 1024},
      {"-1", 1024},
      {"12abc", 1024},
      {" 512", 1024},
      {"99999999999999999999", 1024},
  };
  for (const auto& c : cases) {
    const auto m = web_memory(c.setting);
    EXPECT_EQ(m.limit_mib, c.limit) << (c.setting ? c.setting : "(unset)");
    // The thresholds and the poll do not follow the setting: caches go first, then free pages.
    EXPECT_DOUBLE_EQ(m.conservative, 0.25);
    EXPECT_DOUBLE_EQ(m.strict, 0.35);
    EXPECT_DOUBLE_EQ(m.poll_seconds, 3);
  }
}
