/*
 * Checks how a received file gets its name and reaches the disk: the wanted name is cleaned, a
 * number is added while the name is taken, and the decoded bytes are written to a new file. The
 * two naming functions are tested on plain strings, while save_file runs on real files in
 * temporary folders. Its failures are compared by their exact text, and some are provoked through
 * a wrapper around the file operations that makes a chosen step fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <velsora/desktop/core/file_save.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;

// The page shows a received file under the name it will be saved under: both read this table.
TEST(SanitizeSavedFileName, Table) {
  std::ifstream in(VL_SOURCE_DIR "/velsora-desktop/core/tests/saved_file_names.json");
  ASSERT_TRUE(in) << "the table of saved file names is missing";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = vl::json::parse(text);
  ASSERT_TRUE(doc.has_value());
  const auto* cases = doc->find("cases");
  ASSERT_NE(cases, nullptr);
  ASSERT_NE(cases->as_array(), nullptr);
  // Without a lower bound, a table emptied by mistake would pass with nothing compared.
  ASSERT_GT(cases->as_array()->size(), 30u);
  for (const auto& c : *cases->as_array()) {
    const auto& pair = *c.as_array();
    const std::string& wanted = *pair.at(0).as_string();
    EXPECT_EQ(sanitize_saved_file_name(wanted), *pair.at(1).as_string()) << wanted;
  }
  EXPECT_EQ(sanitize_saved_file_name(std::string(130, 'a')), std::string(120, 'a'));
  // Two bytes each in UTF-8, so 240 bytes come back whole: the limit of 120 counts characters, not
  // bytes.
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "\u00e9";
  EXPECT_EQ(sanitize_saved_file_name(e120), e120);
  // The cut can leave a dot at the end: it goes too.
  EXPECT_EQ(sanitize_saved_file_name(std::string(119, 'a') + ". b"), std::string(119, 'a'));
  // Three bytes each: 120 characters pass the count but take 360 bytes, so a second limit, in
  // bytes, cuts them.
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "\u4e2d";
  auto cut = sanitize_saved_file_name(cjk);
  EXPECT_EQ(cut.size(), 240u);  // 80 characters: the name must fit the 255-byte limit with a suffix
}

TEST(CollisionName, SplitsAtTheLastDotUnlessItLeads) {
  EXPECT_EQ(collision_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(collision_name("notes", 1), "notes (1)");
  EXPECT_EQ(collision_name("velsora-file.bin", 1), "velsora-file (1).bin");
  EXPECT_EQ(collision_name(".txt", 1), ".txt (1)");
  EXPECT_EQ(collision_name("report.pdf", 12), "report (12).pdf");
}

TEST(SaveFile, NeverReplacesAndWrites0600) {
  TempDir d;
  auto& ops = vl::webshell::posix_file_ops();
  auto data = vl::crypto::base64_encode(vl::to_bytes("%PDF"));
  // The folder travels as an expected, so a failed lookup reaches save_file, which puts its reason
  // into the error text.
  std::expected<fs::path, std::string> folder = d.path;
  // The same name is saved each time, so the files left by earlier rounds force the numbers 1 and
  // 2.
  for (auto want : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    auto r = save_file(ops, folder, "report.pdf", data);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (d.path / want).string());
    EXPECT_EQ(mode_of(*r), 0600u);
    EXPECT_EQ(slurp(*r), "%PDF");
  }
  TempDir e;
  // A taken number does not matter while the plain name is free.
  std::ofstream(e.path / "report (1).pdf") << "x";
  EXPECT_EQ(*save_file(ops, std::expected<fs::path, std::string>(e.path), "report.pdf", data),
            (e.path / "report.pdf").string());
  // Empty text is valid base64 for no bytes, so it gives an empty file, not an error.
  auto empty = save_file(ops, std::expected<fs::path, std::string>(e.path), "empty.bin", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST(SaveFile, Failures) {
  TempDir d;
  std::expected<fs::path, std::string> folder = d.path;
  auto& ops = vl::webshell::posix_file_ops();
  // "aGk=" is "hi"; a trailing newline or missing padding is refused, and no file appears.
  EXPECT_EQ(save_file(ops, folder, "a.txt", "aGk=\n").error(), "invalid file data");
  EXPECT_EQ(save_file(ops, folder, "a.txt", "aGk").error(), "invalid file data");
  EXPECT_TRUE(fs::is_empty(d.path));
  EXPECT_EQ(
      save_file(ops, std::unexpected(std::string("none configured")), "a.txt", "aGk=").error(),
      "no Downloads folder: none configured");
  EXPECT_EQ(
      save_file(ops, std::expected<fs::path, std::string>(d.path / "missing"), "a.txt", "aGk=")
          .error(),
      "could not save: No such file or directory");
  // A write that fails half-way leaves no partial file behind.
  vl::webshell::FaultyFileOps faulty(ops);
  faulty.cut_write(1, 1);
  EXPECT_EQ(save_file(faulty, folder, "a.txt", "aGk=").error(),
            "could not save: Input/output error");
  EXPECT_TRUE(fs::is_empty(d.path));
  // A name taken between the existence test and the creation moves on to the next one.
  std::ofstream(d.path / "race.txt") << "x";
  // lstat claims race.txt is absent though it exists, so only a creation that refuses existing
  // files keeps its content.
  faulty.fail(vl::webshell::FileOp::lstat, 1, ENOENT);
  auto r = save_file(faulty, folder, "race.txt", "aGk=");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (d.path / "race (1).txt").string());
}
