#include <gtest/gtest.h>

#include <limits>
#include <velsora/model/name_cleaning.hpp>
#include <velsora/model/conversation_records.hpp>

namespace velsora::model {
namespace {

AccountId::Raw counting_id() {
  AccountId::Raw raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  return raw;
}

TEST(Hex, EncodesLowerCaseInByteOrder) {
  const vl::Bytes bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_encode_fmt(bytes), "00abff");
  EXPECT_EQ(hex_encode(vl::Bytes{}), "");
  EXPECT_EQ(hex_encode_fmt(vl::Bytes{}), "");
  vl::Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_encode(all), hex_encode_fmt(all));
}

TEST(Hex, Sha256HexOfTheStandardMessage) {
  EXPECT_EQ(sha256_hex(vl::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseAccountId, AcceptsEitherCaseAndGivesTheSameBytes) {
  const std::string lower = hex_encode(counting_id());
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
  for (const auto& text : {lower, upper, mixed}) {
    auto id = parse_account_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->raw(), counting_id());
  }
}

TEST(ParseAccountId, RefusesEverythingElseWithBadAccountId) {
  const std::string good(64, 'a');
  const std::string cases[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      "g" + good.substr(1),
      " " + good.substr(1),
      good.substr(1) + "\n",
      "0x" + good.substr(2),
      // 64 bytes holding a two-byte character.
      "\xc3\xa9" + good.substr(2),
      "",
  };
  for (const auto& text : cases) {
    auto id = parse_account_id(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(message(id.error()), "account id must be 32-byte lowercase hex");
  }
}

TEST(ShortFingerprint, FirstSixEllipsisLastFour) {
  const std::string fp = short_fingerprint(AccountId(counting_id()));
  EXPECT_EQ(fp,
            "000102\xE2\x80\xA6"
            "1e1f");
  EXPECT_EQ(fp.size(), 13u);
}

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

TEST(DisappearingExpired, TimerTableOfCases) {
  const std::string peer = hex_encode(counting_id());
  const ConversationId conv(counting_id());
  DisappearingTimers timers{{conv, 60}};
  auto at = [&](std::int64_t ts, std::int64_t now, const DisappearingTimers& t) {
    ChatMessage m;
    m.peer = peer;
    m.ts = ts;
    return disappearing_expired(t, m, now);
  };
  EXPECT_TRUE(at(1000, 1060, timers));
  EXPECT_TRUE(at(1000, 5000, timers));
  EXPECT_FALSE(at(1000, 1059, timers));
  EXPECT_FALSE(at(0, 5000, timers));
  EXPECT_FALSE(at(-5, 5000, timers));
  EXPECT_FALSE(at(1000, 0, timers));    // clock before the epoch
  EXPECT_FALSE(at(1000, 999, timers));  // a timestamp in the future
  EXPECT_FALSE(at(1000, 5000, {}));
  EXPECT_FALSE(at(1000, 5000, {{conv, 0}}));
  // Saturation instead of wrapping at the far ends of the clock.
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::min(), timers));
  EXPECT_TRUE(at(1, std::numeric_limits<std::int64_t>::max(), timers));
  const DisappearingTimers huge{{conv, std::uint64_t{1} << 63}};
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::max(), huge));
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::max(),
                  {{conv, std::numeric_limits<std::uint64_t>::max()}}));

  ChatMessage upper;
  upper.peer = peer;
  for (auto& c : upper.peer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.ts = 1000;
  EXPECT_TRUE(disappearing_expired(timers, upper, 1060));
  ChatMessage bad = upper;
  bad.peer = "not an id";
  EXPECT_FALSE(disappearing_expired(timers, bad, 1060));
}

TEST(UnixSecs, WholeSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_secs_at(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} - seconds(5)), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} + seconds(1'700'000'000)), 1'700'000'000u);
  EXPECT_GT(unix_now_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace velsora::model
