// XChaCha20-Poly1305 against draft-irtf-cfrg-xchacha-03 Appendix A.3.1, and its refusals.

#include <sodium.h>

#include <array>
#include <string>
#include <vl/crypto/aead.hpp>

#include "test_util.hpp"

namespace vl::crypto {
namespace {

using test::counting;
using test::hex;
using test::unhex;

const std::string kPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const char* kAad = "50515253c0c1c2c3c4c5c6c7";
const char* kCiphertext =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
    "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
    "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
    "21f9664c97637da9768812f615c68b13b52e";
const char* kTag = "c0875924c1c7987947deafd8780acf49";

struct Fixture {
  Secret<32> key = Secret<32>::from_exact(counting(0x80, 32));
  Bytes nonce_bytes = counting(0x40, 24);
  FixedView<24> nonce() const { return FixedView<24>(nonce_bytes.data(), 24); }
};

TEST(XChaCha20Poly1305, DraftAppendixA31) {
  Fixture f;
  const Bytes sealed =
      xchacha20poly1305_encrypt(f.key.view(), f.nonce(), as_bytes(kPlaintext), unhex(kAad));
  EXPECT_EQ(hex(sealed), std::string(kCiphertext) + kTag);
  auto opened = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, unhex(kAad));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_string(opened->view()), kPlaintext);
}

TEST(XChaCha20Poly1305, AnyChangeFailsToOpen) {
  Fixture f;
  const Bytes sealed = unhex(std::string(kCiphertext) + kTag);
  const Bytes aad = unhex(kAad);
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto r = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), bad, aad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), Error::Decrypt);
  }
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, bad_aad).has_value());
  EXPECT_FALSE(xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, {}).has_value());
  Secret<32> other = f.key.clone();
  other[0] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_decrypt(other.view(), f.nonce(), sealed, aad).has_value());
}

TEST(XChaCha20Poly1305, ShorterThanTagIsRefusedAndEmptyPlaintextRoundTrips) {
  Fixture f;
  auto r = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), Bytes(15, 0), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::Decrypt);
  const Bytes sealed = xchacha20poly1305_encrypt(f.key.view(), f.nonce(), {}, {});
  EXPECT_EQ(sealed.size(), kXChaCha20Poly1305TagSize);
  auto opened = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// Long inputs take another code path than short ones: at every size it seals what libsodium's
// one-call construction seals, opens that, and refuses any change of it.
TEST(XChaCha20Poly1305, EverySizeSealsAsTheOneCallConstruction) {
  Fixture f;
  const Bytes aad = unhex(kAad);
  for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{65536 + 13}, std::size_t{3 << 20}}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    for (const Bytes& ad : {Bytes{}, aad}) {
      Bytes expected(size + kXChaCha20Poly1305TagSize);
      unsigned long long written = 0;
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &written, plain.data(),
                                                           plain.size(), ad.data(), ad.size(),
                                                           nullptr, f.nonce().data(), f.key.data()),
                0);
      const Bytes sealed = xchacha20poly1305_encrypt(f.key.view(), f.nonce(), plain, ad);
      ASSERT_EQ(sealed, expected) << size;
      Bytes into(size + kXChaCha20Poly1305TagSize);
      xchacha20poly1305_encrypt_into(f.key.view(), f.nonce(), plain, ad, into);
      ASSERT_EQ(into, expected) << size;

      auto opened = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, ad);
      ASSERT_TRUE(opened.has_value()) << size;
      EXPECT_TRUE(
          std::equal(plain.begin(), plain.end(), opened->view().begin(), opened->view().end()));
      // Checking alone says what opening says.
      EXPECT_TRUE(xchacha20poly1305_verify(f.key.view(), f.nonce(), sealed, ad)) << size;
      for (std::size_t at :
           {std::size_t{0}, size / 2, size, size + kXChaCha20Poly1305TagSize - 1}) {
        Bytes bad = sealed;
        bad[at] ^= 0x01;
        auto r = xchacha20poly1305_decrypt(f.key.view(), f.nonce(), bad, ad);
        ASSERT_FALSE(r.has_value()) << size << " " << at;
        EXPECT_EQ(r.error(), Error::Decrypt);
        EXPECT_FALSE(xchacha20poly1305_verify(f.key.view(), f.nonce(), bad, ad))
            << size << " " << at;
      }
      const Bytes other_ad = ad.empty() ? aad : Bytes{};
      EXPECT_FALSE(
          xchacha20poly1305_decrypt(f.key.view(), f.nonce(), sealed, other_ad).has_value());
      EXPECT_FALSE(xchacha20poly1305_verify(f.key.view(), f.nonce(), sealed, other_ad));
      EXPECT_FALSE(
          xchacha20poly1305_verify(f.key.view(), f.nonce(), ByteView(sealed).first(15), ad));
    }
  }
}

// The stream in pieces of every awkward length gives the one-shot bytes and tag, opens them back
// and refuses a change anywhere; any part decrypts at its own offset without the rest.
TEST(XChaCha20Poly1305, PiecesAndPartsAreTheOneShotText) {
  Fixture f;
  const Bytes aad = unhex(kAad);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4097}, std::size_t{200'003}}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    const Bytes whole = xchacha20poly1305_encrypt(f.key.view(), f.nonce(), plain, aad);
    const ByteView tag = ByteView(whole).subspan(size);
    EXPECT_TRUE(xchacha20poly1305_verify(f.key.view(), f.nonce(), whole, aad)) << size;
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{17}, std::size_t{64}, std::size_t{65537}}) {
      auto seal = XChaCha20Poly1305Stream::sealing(f.key.view(), f.nonce(), aad);
      Bytes sealed(size);
      for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        seal.update(ByteView(plain).subspan(at, n), std::span(sealed).subspan(at, n));
      }
      const auto t = seal.seal_tag();
      ASSERT_TRUE(std::equal(sealed.begin(), sealed.end(), whole.begin())) << size << " " << piece;
      ASSERT_TRUE(std::equal(t.begin(), t.end(), tag.begin())) << size << " " << piece;

      for (std::size_t flip : {std::size_t{0}, size / 2, size}) {
        Bytes bad = sealed;
        if (flip < size) bad[flip] ^= 0x40;
        Bytes badtag(tag.begin(), tag.end());
        if (flip == size) badtag[3] ^= 1;
        const bool intact = flip < size ? bad == sealed : badtag == Bytes(tag.begin(), tag.end());
        auto open = XChaCha20Poly1305Stream::opening(f.key.view(), f.nonce(), aad,
                                                     FixedView<16>(badtag.data(), 16));
        Bytes opened(size);
        for (std::size_t at = 0; at < size; at += piece) {
          const std::size_t n = std::min(piece, size - at);
          open.update(ByteView(bad).subspan(at, n), std::span(opened).subspan(at, n));
        }
        EXPECT_EQ(open.open_verified(), intact) << size << " " << piece << " " << flip;
        if (intact) {
          EXPECT_EQ(opened, plain);
        }
      }
    }
    for (auto [at, n] : {std::pair<std::size_t, std::size_t>{0, size},
                         {size / 3, size / 3},
                         {size > 70 ? 65 : 0, size > 70 ? 5 : 0}}) {
      Bytes part(n);
      xchacha20_decrypt_at(f.key.view(), f.nonce(), at, ByteView(whole).subspan(at, n), part);
      EXPECT_TRUE(
          std::equal(part.begin(), part.end(), plain.begin() + static_cast<std::ptrdiff_t>(at)))
          << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace vl::crypto
