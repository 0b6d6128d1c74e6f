// The crash model that the store's crash-state test stands on: what it lets a power loss keep
// of recorded steps, checked on writes whose outcome is known.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/crash_file_ops.hpp>
#include <vl/webshell/file_ops.hpp>

namespace fs = std::filesystem;
using namespace vl::webshell;

namespace {

using vl::test_support::TempDir;

vl::Bytes text_of(std::size_t n, char c) { return vl::Bytes(n, static_cast<std::uint8_t>(c)); }

// What the file `name` holds in each state a power loss may leave after each prefix of the
// steps: the set of its contents (a missing file as "missing").
std::vector<std::set<std::string>> seen_per_prefix(const RecordingFileOps& rec,
                                                   const std::string& name) {
  std::vector<std::set<std::string>> out;
  CrashModel model(rec.initial());
  const auto steps = rec.steps();
  for (std::size_t n = 0; n <= steps.size(); ++n) {
    if (n > 0) model.apply(steps[n - 1]);
    std::set<std::string> seen;
    for (const CrashState& s : model.states()) {
      auto it = s.folders[0].find(name);
      seen.insert(it == s.folders[0].end() ? std::string("missing")
                                           : std::string(it->second.begin(), it->second.end()));
    }
    out.push_back(std::move(seen));
  }
  return out;
}

}  // namespace

// The atomic write leaves the old file or the new one at every point, and the new one once it
// returned; the model does let a power loss tear and drop what is not flushed, as a write that
// renames before it flushes shows.
TEST(CrashModel, AnAtomicWriteIsOldOrNewAtEveryPointAndAnUnflushedOneIsNot) {
  const vl::Bytes before = text_of(9000, 'o');
  const vl::Bytes after = text_of(10000, 'n');
  const std::string old_text(before.begin(), before.end()), new_text(after.begin(), after.end());
  {
    TempDir d;
    std::ofstream(d.path / "s.bin", std::ios::binary) << old_text;
    RecordingFileOps rec(posix_file_ops(), {d.path});
    ASSERT_TRUE(write_file_atomic(rec, d.path / "s.bin", d.path / "s.tmp", after, 0600));
    const auto seen = seen_per_prefix(rec, "s.bin");
    for (std::size_t n = 0; n < seen.size(); ++n) {
      for (const std::string& s : seen[n])
        EXPECT_TRUE(s == old_text || s == new_text) << "after " << n << " steps: " << s.size();
    }
    EXPECT_EQ(seen.back(), std::set<std::string>{new_text});
    EXPECT_EQ(seen[seen.size() - 2].size(), 2u);  // renamed, the folder not yet flushed
  }
  {
    TempDir d;
    std::ofstream(d.path / "s.bin", std::ios::binary) << old_text;
    RecordingFileOps rec(posix_file_ops(), {d.path});
    auto fd = rec.open(d.path / "s.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(rec.write_all(*fd, vl::ByteView(after).first(5000)));
    ASSERT_TRUE(rec.write_all(*fd, vl::ByteView(after).subspan(5000)));
    ASSERT_TRUE(rec.close(*fd));
    ASSERT_TRUE(rec.rename(d.path / "s.tmp", d.path / "s.bin"));
    ASSERT_TRUE(rec.fsync_dir(d.path));
    // Kept, dropped, and the last write torn at the block boundary 8192 either way.
    std::string torn_tail = new_text;
    torn_tail.replace(5000, 8192 - 5000, std::string(8192 - 5000, '\0'));
    EXPECT_EQ(seen_per_prefix(rec, "s.bin").back(),
              (std::set<std::string>{new_text, "", new_text.substr(0, 8192), torn_tail}));
  }
}

// A made file is only there for sure once its folder was flushed; each entry not yet flushed
// may be kept or lost on its own.
TEST(CrashModel, EntriesNeedTheirFolderFlushed) {
  TempDir d;
  std::ofstream(d.path / "a", std::ios::binary) << "a";
  RecordingFileOps rec(posix_file_ops(), {d.path});
  auto fd = rec.open(d.path / "b", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(rec.write_all(*fd, vl::as_bytes("b")));
  ASSERT_TRUE(rec.fsync(*fd));
  ASSERT_TRUE(rec.close(*fd));
  ASSERT_TRUE(rec.unlink(d.path / "a"));
  const auto names = [&] {
    CrashModel model(rec.initial());
    for (const DiskStep& s : rec.steps()) model.apply(s);
    std::set<std::string> out;
    for (const CrashState& s : model.states()) {
      std::string listed;
      for (const auto& [name, bytes] : s.folders[0])
        listed += name + "=" + std::string(bytes.begin(), bytes.end()) + " ";
      out.insert(listed);
    }
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"", "a=a ", "b=b ", "a=a b=b "}));
  ASSERT_TRUE(rec.fsync_dir(d.path));
  EXPECT_EQ(names(), std::set<std::string>{"b=b "});
}

// A record laid over zeros allocated ahead is whole once its data flush returned, and before
// that any of its 4 KiB blocks may be missing; a cut or extension of the file is like its data.
TEST(CrashModel, PositionalWritesAndSizeChangesAreDurableOnlyOnceFlushed) {
  TempDir d;
  RecordingFileOps rec(posix_file_ops(), {d.path});
  auto fd = rec.open(d.path / "j", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(rec.fallocate(*fd, 0, 16384));
  ASSERT_TRUE(rec.fsync(*fd));
  ASSERT_TRUE(rec.fsync_dir(d.path));
  const vl::Bytes record = text_of(6000, 'r');
  ASSERT_TRUE(rec.pwrite_all(*fd, 100, record));
  const std::string zeros(16384, '\0');
  std::string whole = zeros;
  whole.replace(100, record.size(), std::string(record.begin(), record.end()));
  std::string head = zeros;
  head.replace(100, 4096 - 100, std::string(4096 - 100, 'r'));
  std::string tail = whole;
  tail.replace(100, 4096 - 100, std::string(4096 - 100, '\0'));
  EXPECT_EQ(seen_per_prefix(rec, "j").back(), (std::set<std::string>{zeros, whole, head, tail}));
  ASSERT_TRUE(rec.fdatasync(*fd));
  EXPECT_EQ(seen_per_prefix(rec, "j").back(), std::set<std::string>{whole});
  ASSERT_TRUE(rec.ftruncate(*fd, 0));
  EXPECT_EQ(seen_per_prefix(rec, "j").back(), (std::set<std::string>{whole, ""}));
  ASSERT_TRUE(rec.close(*fd));
}
