/*
 * Checks the text forms of bytes: plain hex, a SHA-256 digest in hex, an account id parsed back
 * from hex, and the shortened id shown as a fingerprint. The encoder is held against a
 * byte-by-byte snprintf, and the parser against ids it must take and texts it must refuse with one
 * fixed message.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <velsora/model/hex_text.hpp>
#include <vl/crypto/encoding.hpp>

#include "fixtures.hpp"

namespace velsora::model {
namespace {

using testing::counting_id;

// Ids, digests and routes are written with vl::crypto::hex_encode: lower case, in byte order,
// the same text as a byte-by-byte "%02x".
TEST(Hex, EncodesLowerCaseInByteOrder) {
  auto by_byte = [](vl::ByteView bytes) {
    std::string out;
    // Room for two hex digits and the NUL that snprintf writes after them; only the two digits are
    // appended.
    char pair[3];
    for (std::uint8_t b : bytes) {
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(b));
      out.append(pair, 2);
    }
    return out;
  };
  const vl::Bytes bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(vl::crypto::hex_encode(bytes), "00abff");
  EXPECT_EQ(by_byte(bytes), "00abff");
  EXPECT_EQ(vl::crypto::hex_encode(vl::Bytes{}), "");
  // Covers all 256 byte values, so bytes below 0x10 must keep their leading zero.
  vl::Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(vl::crypto::hex_encode(all), by_byte(all));
}

TEST(Hex, Sha256HexOfTheStandardMessage) {
  EXPECT_EQ(sha256_hex(vl::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseAccountId, AcceptsEitherCaseAndGivesTheSameBytes) {
  const std::string lower = vl::crypto::hex_encode(counting_id());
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
  // Apart from the 63-byte, 65-byte and empty texts, each case keeps the full 64 bytes, so a wrong
  // character has to be caught and not just a wrong length.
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
  // The expected literal is split after the ellipsis because a \x escape takes in every hex digit
  // that follows it, here 1e1f.
  const std::string fp = short_fingerprint(AccountId(counting_id()));
  EXPECT_EQ(fp,
            "000102\xE2\x80\xA6"
            "1e1f");
  // Six digits, three UTF-8 bytes for the ellipsis and four digits make 13 bytes.
  EXPECT_EQ(fp.size(), 13u);
}

}  // namespace
}  // namespace velsora::model
