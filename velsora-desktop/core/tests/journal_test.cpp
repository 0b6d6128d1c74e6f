#include <gtest/gtest.h>
#include <sys/stat.h>

#include <velsora/desktop/core/journal.hpp>
#include <vl/crypto/random.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;

namespace {

vl::Bytes envelope(std::size_t i) {
  // Sizes that cross the file's written-ahead zeros at different points.
  vl::Bytes b(200 + (i * 37) % 3000);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i + k);
  return b;
}

struct Journal {
  TempDir dir;
  fs::path path = dir.path / "velsora-snapshot.journal";
  DeviceKey key = vl::crypto::os_random().secret<32>();
  SnapshotHash base = snapshot_hash(vl::to_bytes("snapshot one"));

  void append(vl::shell::FileOps& files, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      ASSERT_TRUE(journal_append(files, path, key, base, i, envelope(i))) << i;
  }
  void expect_holds(std::size_t n) {
    auto got = journal_read(vl::shell::posix_file_ops(), path, key, base);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], envelope(i)) << i;
  }
};

}  // namespace

// Appends over the zeros written ahead read back in order, through many extensions; a new
// start (index 0) and a journal on top of another snapshot leave nothing of the old one.
TEST(ReceiveJournal, AppendsReadBackInOrderAcrossTheWrittenAheadZeros) {
  Journal j;
  auto& files = vl::shell::posix_file_ops();
  j.append(files, 0, 400);
  j.expect_holds(400);
  EXPECT_GE(fs::file_size(j.path), 400u * 200);

  EXPECT_TRUE(journal_read(files, j.path, j.key, snapshot_hash(vl::to_bytes("other"))).empty());
  j.base = snapshot_hash(vl::to_bytes("snapshot two"));
  j.append(files, 0, 3);
  j.expect_holds(3);
}

// A file the writer no longer knows (replaced, cut short by a crash, written by an earlier run
// or by the old appending code) is continued after its last good record, and a failed flush
// leaves the next append of the same index to succeed.
TEST(ReceiveJournal, ContinuesAFileItDidNotWriteLastAndAfterAFailedFlush) {
  auto& files = vl::shell::posix_file_ops();
  {
    Journal j;
    j.append(files, 0, 10);
    // Replaced by a copy of itself: another inode, the same records.
    const fs::path copy = j.dir.path / "copy";
    fs::copy_file(j.path, copy);
    fs::rename(copy, j.path);
    j.append(files, 10, 20);
    j.expect_holds(20);
  }
  {
    Journal j;
    j.append(files, 0, 5);
    // Torn in the middle of record 4 (as a crash leaves it, without the zeros past it).
    const std::string all = slurp(j.path);
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i)
      at += 4 + vl::get_u32le(reinterpret_cast<const std::uint8_t*>(all.data() + at));
    fs::resize_file(j.path, at + 10);
    j.expect_holds(4);
    j.append(files, 4, 8);
    j.expect_holds(8);
  }
  {
    Journal j;
    vl::shell::FaultyFileOps faulty(files);
    j.append(faulty, 0, 3);
    faulty.fail(vl::shell::FileOp::fsync, 1, EIO);
    EXPECT_FALSE(journal_append(faulty, j.path, j.key, j.base, 3, envelope(3)));
    j.append(faulty, 3, 6);
    j.expect_holds(6);
  }
}
