// Base64 against the RFC 4648 section 10 test strings, with the refusals that make it
// canonical; hex (RFC 4648 base16 forms) in both cases on input, lower case on output.

#include <string>
#include <vl/crypto/encoding.hpp>

#include "test_util.hpp"

namespace vl::crypto {
namespace {

struct Pair {
  const char* plain;
  const char* encoded;
};

const Pair kRfc4648Base64[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648TestStrings) {
  for (const auto& v : kRfc4648Base64) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.encoded);
    auto d = base64_decode(v.encoded);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(as_string(*d), v.plain);
    auto s = base64_decode_secret(v.encoded);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(as_string(s->view()), v.plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = base64_encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  auto back = base64_decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

const char* const kNotCanonical[] = {
    // missing or wrong padding
    "Zg", "Zg=", "Zm8", "Zm9vYg", "Zm9vYmE", "Zg===", "Z===", "====", "=", "Zm8==",
    // padding inside the text
    "Zg==Zg==", "Zm=v", "Z=9v",
    // non-zero trailing bits ("f" is Zg==, "fo" is Zm8=)
    "Zh==", "Zv==", "Zm9=", "Zm+=",
    // white space anywhere
    " Zm9v", "Zm9v ", "Zm 9v", "Zm9v\n", "Zm9v\r\n", "\tZm9v", "Zm9v\nYmFy",
    // characters outside the standard alphabet (URL-safe ones included)
    "Zm9-", "Zm9_", "Zm9v!", "Zm9.", "Zm9\x80", "Zm9\xff", "\xc1\xc1\xc1\xc1", "Zm9\xbd"};

TEST(Base64, RefusesEverythingNotCanonical) {
  for (const char* t : kNotCanonical) {
    SCOPED_TRACE(testing::PrintToString(std::string(t)));
    auto r = base64_decode(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::BadBase64);
    EXPECT_FALSE(base64_decode_secret(t).has_value());
  }
  // A NUL byte inside the text (string_view keeps it).
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
  EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0\0\0\0", 8)).has_value());
}

// The constant-time codec and the one by table for public data agree on everything.
using Encode = std::string (*)(ByteView);
using Decode = std::expected<Bytes, Error> (*)(std::string_view);
const std::pair<Encode, Decode> kHexCodecs[] = {{hex_encode, hex_decode},
                                                {hex_encode_public, hex_decode_public}};

TEST(Hex, Rfc4648Base16AndCases) {
  for (const auto& [encode, decode] : kHexCodecs) {
    EXPECT_EQ(encode(as_bytes("foobar")), "666f6f626172");
    EXPECT_EQ(encode({}), "");
    for (const char* t : {"666F6F626172", "666f6f626172", "666F6f626172"}) {
      auto d = decode(t);
      ASSERT_TRUE(d.has_value()) << t;
      EXPECT_EQ(as_string(*d), "foobar");
    }
    const Bytes every = test::counting(0, 256);
    auto back = decode(encode(every));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, every);
    EXPECT_EQ(encode(Bytes{0xab, 0xcd, 0xef}), "abcdef");
  }
}

TEST(Hex, RefusesOddLengthsAndOtherCharacters) {
  for (const auto& [encode, decode] : kHexCodecs) {
    for (const char* t : {"6", "666", "zz", "6g", " 66", "66 ", "6 6", "0x66", "66\n", "+6", "-6",
                          "6\xb6", "\xe6\xe6", "6:", "6@", "6`", "6G", "6/"}) {
      SCOPED_TRACE(t);
      auto r = decode(t);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::BadHex);
    }
    EXPECT_FALSE(decode(std::string_view("6\0", 2)).has_value());
    EXPECT_TRUE(decode("").has_value());
  }
}

}  // namespace
}  // namespace vl::crypto
