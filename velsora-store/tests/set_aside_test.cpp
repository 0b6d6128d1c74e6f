#include <gtest/gtest.h>

#include <fstream>
#include <velsora/store/set_aside.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

namespace {

namespace fs = std::filesystem;
using namespace velsora::store;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Copies and moves take the first free name of their kind, never one already there, and the
// list of copies finds them beside the file and beside its journal; a move that fails leaves
// the file where it was.
TEST(SetAside, NamesAreNeverReusedAndAFailedMoveKeepsTheFile) {
  vl::test_support::TempDir dir;
  auto& files = vl::webshell::posix_file_ops();
  const fs::path snapshot = dir.path / "velsora-snapshot.bin";
  const fs::path journal = dir.path / "velsora-snapshot.journal";
  std::ofstream(journal) << "records";
  // Someone's file already stands under the first name: it is passed over, never written.
  std::ofstream(aside_name(journal, AsideKind::DamagedJournal, 1)) << "a person's file";

  auto copy = copy_aside(files, journal, AsideKind::DamagedJournal);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, dir.path / "velsora-snapshot.damaged-journal-2");
  EXPECT_EQ(contents(*copy), "records");
  EXPECT_EQ(contents(aside_name(journal, AsideKind::DamagedJournal, 1)), "a person's file");
  EXPECT_EQ(contents(journal), "records");

  std::ofstream(snapshot) << "sealed";
  vl::webshell::FaultyFileOps stuck(files);
  stuck.fail(vl::webshell::FileOp::rename, 1, EROFS);
  auto failed = move_aside(stuck, snapshot, AsideKind::Unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(EROFS, std::generic_category()));
  EXPECT_EQ(contents(snapshot), "sealed");

  auto moved = move_aside(files, snapshot, AsideKind::Unreadable);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path / "velsora-snapshot.unreadable");
  EXPECT_FALSE(fs::exists(snapshot));
  auto orphan = move_aside(files, journal, AsideKind::OrphanedJournal);
  ASSERT_TRUE(orphan);

  EXPECT_EQ(set_aside_copies(snapshot),
            (std::vector<fs::path>{aside_name(journal, AsideKind::DamagedJournal, 1), *copy,
                                   *orphan, *moved}));
}

}  // namespace
