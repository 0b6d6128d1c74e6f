/*
 * Pins the layout of a sealed blob and the cases in which opening one must fail. A blob is a
 * 24-byte nonce followed by the XChaCha20-Poly1305 output, which is as long as the plaintext plus
 * a 16-byte tag. One test scripts the random source to get fixed bytes; the other leaves that
 * argument out and expects two seals of the same text to differ.
 */
#include <gtest/gtest.h>

#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::model {
namespace {

namespace crypto = vl::crypto;

crypto::Secret<32> key_of(std::uint8_t first) {
  crypto::Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

vl::Bytes counting(std::size_t n, std::uint8_t first) {
  vl::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(SealedBlob, LayoutMatchesAnIndependentImplementation) {
  // Key 80..9f, nonce 40..57, plaintext "snapshot text"; the expected blob was computed with
  // an independent XChaCha20-Poly1305 (@noble/ciphers).
  crypto::ScriptedRandom nonce(counting(24, 0x40));
  const vl::Bytes blob = seal_blob(key_of(0x80).view(), vl::as_bytes("snapshot text"), nonce);
  EXPECT_EQ(crypto::hex_encode(blob),
            "404142434445464748494a4b4c4d4e4f5051525354555657"
            "8262128428989b2edb6612ab82a59d1185383f3d748f7eb0cd8131d731");
  // Nothing is left of the 24 scripted bytes: sealing draws exactly one nonce.
  EXPECT_EQ(nonce.remaining(), 0u);
  auto plain = open_blob(key_of(0x80).view(), blob);
  ASSERT_TRUE(plain);
  EXPECT_EQ(vl::as_string(plain->view()), "snapshot text");
}

TEST(SealedBlob, FreshNoncesAndWhatDoesNotOpen) {
  const auto key = key_of(1);
  const vl::Bytes a = seal_blob(key.view(), vl::as_bytes("same"));
  const vl::Bytes b = seal_blob(key.view(), vl::as_bytes("same"));
  EXPECT_NE(a, b);
  // 4 bytes of text plus 40 of overhead, 24 for the nonce and 16 for the tag.
  EXPECT_EQ(a.size(), 4 + kSealedBlobOverhead);
  for (const auto& blob : {a, b}) {
    auto plain = open_blob(key.view(), blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(vl::as_string(plain->view()), "same");
  }

  const vl::Bytes empty = seal_blob(key.view(), {});
  ASSERT_EQ(empty.size(), 40u);
  auto none = open_blob(key.view(), empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  vl::Bytes damaged = a;
  // Byte 30 lies past the 24-byte nonce, so this changes the sealed part itself.
  damaged[30] ^= 1;
  // 39 bytes, one fewer than an empty plaintext seals to. It gives the same NotOpened as a wrong
  // key or a changed byte, so a caller cannot tell these causes apart.
  const vl::Bytes short_blob(empty.begin(), empty.end() - 1);
  EXPECT_EQ(open_blob(key_of(2).view(), a).error(), SealedBlobError::NotOpened);
  EXPECT_EQ(open_blob(key.view(), damaged).error(), SealedBlobError::NotOpened);
  EXPECT_EQ(open_blob(key.view(), short_blob).error(), SealedBlobError::NotOpened);
  EXPECT_EQ(open_blob(key.view(), {}).error(), SealedBlobError::NotOpened);
}

}  // namespace
}  // namespace velsora::model
