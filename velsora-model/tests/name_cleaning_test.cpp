#include <gtest/gtest.h>

#include <string>
#include <velsora/model/name_cleaning.hpp>

namespace velsora::model {
namespace {

TEST(SanitizeAttachmentName, CleansByTheRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/home/x/..report?*.pdf", "report.pdf"},
      {"C:\\Users\\x\\Desktop\\notes.txt", "notes.txt"},
      {"dir/sub/", "attachment.bin"},
      {"", "attachment.bin"},
      {"...", "attachment.bin"},
      {"???", "attachment.bin"},
      {"  .notes.txt  ", "notes.txt"},
      {"|.env", ".env"},
      {". x", " x"},
      {std::string(200, '?') + "a.txt", "a.txt"},
      {std::string(130, 'b'), std::string(120, 'b')},
      {"a\tb\x7f"
       "c\xc2\x85"
       "d",
       "abcd"},
      // Non-breaking spaces around a name are white space; the limit counts characters.
      {"\xc2\xa0name\xc2\xa0", "name"},
      {std::string(125, 'x').replace(0, 2, "\xc3\xa9"), "\xc3\xa9" + std::string(119, 'x')},
      // Bytes that are not UTF-8 become U+FFFD rather than being cut mid-character.
      {"a\xff.txt", "a\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.in), c.out) << c.in;
}

TEST(NormalizeGroupName, FoldsSpacesAndDropsControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  Team\tAlpha \n", "Team Alpha"},
      {"Ops\x07Team", "OpsTeam"},
      {"", "Group"},
      {"   ", "Group"},
      {"\x01\x02\x1f\x7f", "Group"},
      {std::string(60, 'g'), std::string(48, 'g')},
      {std::string(47, 'g') + " h", std::string(47, 'g') + " "},
      {"a\xc2\x85"
       "b\xc2\xa0\xe2\x80\x83"
       "c",
       "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_group_name(c.in), c.out) << c.in;
}

// A peer's words inside a line of the account's own: one line, no direction controls, at most
// the characters asked for (the last an ellipsis when cut), whole characters only.
TEST(QuotePeerWords, OneLineShortenedWithoutDirectionControls) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"  two\nlines\r\n\tand\x01more  ", 40, "two lines and more"},
      {"a\xE2\x80\xAE"
       "evil\xE2\x80\xAC"
       "b",
       40, "aevilb"},                                              // U+202E, U+202C
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", 40, "x"},  // U+2066..9, RLM, ALM
      {"para\xE2\x80\xA8"
       "graph",
       40, "para graph"},  // U+2028
      {"abcdefghij", 5, "abcd" + ellipsis},
      {"abc defghij", 5, "abc" + ellipsis},                                    // no space before it
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9" + ellipsis},  // whole characters
      {"abcdefghij", 10, "abcdefghij"},
      {"\xFF"
       "x",
       10, "\xEF\xBF\xBDx"},  // not UTF-8
      {"\n\n", 10, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_peer_words(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace velsora::model
