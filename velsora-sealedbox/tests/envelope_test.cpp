#include <gtest/gtest.h>

#include <velsora/sealedbox/envelope.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/kdf.hpp>
#include <vl/crypto/x25519.hpp>

namespace velsora::sealedbox {
namespace {

using K = SealedEnvelopeError::Kind;

struct Keys {
  Keys() {
    for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    pub = vl::crypto::x25519_public_key(secret);
  }
  std::array<std::uint8_t, 32> secret{};
  PublicKey pub{};
};

template <class T, class E>
T value(std::expected<T, E> r) {
  if (!r) throw std::runtime_error("unexpected error");
  return std::move(*r);
}

SealedEnvelopeError failure(std::expected<Bytes, SealedEnvelopeError> r) {
  if (r) throw std::runtime_error("unexpected success");
  return r.error();
}

Bytes seal_and_encode(const Keys& k, vl::ByteView payload, EnvelopeHeader h = {}) {
  return encode_sealed_envelope(value(seal_envelope(k.pub, payload, h, EnvelopeProfile{})));
}

std::expected<Bytes, SealedEnvelopeError> decode_and_open(const Keys& k, vl::ByteView wire,
                                                          const EnvelopeProfile& p = {}) {
  auto e = decode_sealed_envelope(wire);
  if (!e) return std::unexpected(e.error());
  return open_sealed_envelope(k.secret, *e, p);
}

TEST(SealedEnvelope, RoundTripsAndSizes) {
  Keys k;
  struct Case {
    std::size_t payload, wire;
  };
  for (const Case c :
       {Case{0, 404}, Case{1, 404}, Case{252, 404}, Case{253, 660}, Case{786172, 44 + 786280}}) {
    const Bytes payload(c.payload, 0x42);
    const Bytes wire = seal_and_encode(k, payload);
    EXPECT_EQ(wire.size(), c.wire) << c.payload;
    EXPECT_EQ(value(decode_and_open(k, wire)), payload);
  }
  // Fresh ephemeral key and nonce every time.
  const Bytes a = seal_and_encode(k, vl::to_bytes("same")),
              b = seal_and_encode(k, vl::to_bytes("same"));
  EXPECT_NE(a, b);
  EXPECT_EQ(value(decode_and_open(k, a)), value(decode_and_open(k, b)));
}

TEST(SealedEnvelope, LargestPayloadForTheClientProfile) {
  Keys k;
  EnvelopeHeader h;
  const Bytes too_big(786173, 0);
  auto r = seal_envelope(k.pub, too_big, h, EnvelopeProfile{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SealedEnvelopeError{K::Incompatible, 10}));
  EXPECT_EQ(h.length, 786432u + 104);  // set before the check refused it
}

TEST(SealedEnvelope, Padding) {
  EXPECT_EQ(pad_sealed_payload({})->size(), 256u);
  const Bytes p = *pad_sealed_payload(vl::to_bytes("abc"));
  Bytes want = {3, 0, 0, 0, 'a', 'b', 'c'};
  want.resize(256, 0);
  EXPECT_EQ(p, want);
  EXPECT_EQ(pad_sealed_payload(Bytes(252))->size(), 256u);
  EXPECT_EQ(pad_sealed_payload(Bytes(253))->size(), 512u);
}

// A tail rides in the padding after the payload: it counts towards the padded length, an
// ordinary opening never sees it, and opening with the padding hands it back.
TEST(SealedEnvelope, TailInThePadding) {
  Keys k;
  const Bytes tail = {'T', 1, 2, 3};
  Bytes want = {3, 0, 0, 0, 'a', 'b', 'c', 'T', 1, 2, 3};
  want.resize(256, 0);
  EXPECT_EQ(*pad_sealed_payload(vl::to_bytes("abc"), tail), want);
  EXPECT_EQ(pad_sealed_payload(Bytes(248), tail)->size(), 256u);
  EXPECT_EQ(pad_sealed_payload(Bytes(249), tail)->size(), 512u);

  EnvelopeHeader h;
  const Bytes wire = encode_sealed_envelope(
      value(seal_envelope_with_tail(k.pub, vl::to_bytes("abc"), tail, h, {})));
  EXPECT_EQ(value(decode_and_open(k, wire)), vl::to_bytes("abc"));
  auto opened =
      value(open_sealed_envelope_with_padding(k.secret, value(decode_sealed_envelope(wire)), {}));
  EXPECT_EQ(opened.payload, vl::to_bytes("abc"));
  ASSERT_EQ(opened.padding.size(), 256u - 7);
  EXPECT_EQ(Bytes(opened.padding.begin(), opened.padding.begin() + 4), tail);
  EXPECT_EQ(opened.padding.back(), 0);

  // The largest payload leaves no room: with a tail it is refused as too long for the profile.
  EnvelopeHeader full;
  auto r = seal_envelope_with_tail(k.pub, Bytes(786172, 0), tail, full, EnvelopeProfile{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SealedEnvelopeError{K::Incompatible, 10}));
}

// The byte layouts: wire header, associated data (length ninth) and the sealed box, rebuilt
// here from the primitives with scripted randomness.
TEST(SealedEnvelope, ByteLayoutFixture) {
  Keys k;
  EnvelopeHeader h;
  h.size_a = 8;
  h.size_b = 9;
  h.size_c = 10;
  h.aux_a = 3;
  h.aux_b = 0xA1B2C3D4;
  Bytes script(56);
  for (std::size_t i = 0; i < script.size(); ++i) script[i] = static_cast<std::uint8_t>(0x80 + i);
  vl::crypto::ScriptedRandom rng(script);
  const auto env = value(seal_envelope(k.pub, vl::to_bytes("hi"), h, EnvelopeProfile{}, rng));
  EXPECT_EQ(rng.remaining(), 0u);
  const Bytes wire = encode_sealed_envelope(env);
  ASSERT_EQ(wire.size(), 44u + 256 + 104);
  const Bytes header_want = {1, 0,  0, 0, 0x01, 0x01, 0,    0,    8,    0,    0,    0,    9, 0, 0,
                             0, 10, 0, 0, 0,    1,    0,    0,    0,    1,    0,    0,    0, 1, 0,
                             0, 0,  3, 0, 0,    0,    0xD4, 0xC3, 0xB2, 0xA1, 0x68, 0x01, 0, 0};
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 44), header_want);

  const HeaderBytes ad_header = envelope_header_ad_bytes(env.header);
  const Bytes ad_header_want = {1, 0,  0,    0,    0x01, 0x01, 0, 0, 8, 0, 0,    0,    9,    0,   0,
                                0, 10, 0,    0,    0,    1,    0, 0, 0, 1, 0,    0,    0,    1,   0,
                                0, 0,  0x68, 0x01, 0,    0,    3, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(Bytes(ad_header.begin(), ad_header.end()), ad_header_want);

  const vl::ByteView box = vl::ByteView(wire).subspan(44);
  const PublicKey eph = vl::crypto::x25519_public_key(vl::crypto::FixedView<32>(script.data(), 32));
  EXPECT_TRUE(std::equal(eph.begin(), eph.end(), box.begin()));
  EXPECT_TRUE(std::equal(script.begin() + 32, script.end(), box.begin() + 64));

  const Bytes aad = sealed_box_aad(eph, k.pub, ad_header);
  ASSERT_EQ(aad.size(), 133u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 25), "velsora-sealed-message-v1");
  EXPECT_TRUE(std::equal(eph.begin(), eph.end(), aad.begin() + 25));
  EXPECT_TRUE(std::equal(k.pub.begin(), k.pub.end(), aad.begin() + 57));
  EXPECT_TRUE(std::equal(ad_header.begin(), ad_header.end(), aad.begin() + 89));

  const auto shared = value(vl::crypto::x25519(k.secret, eph));
  Bytes salt(eph.begin(), eph.end());
  salt.insert(salt.end(), k.pub.begin(), k.pub.end());
  const auto okm =
      vl::crypto::hkdf_sha256(salt, shared.view(), vl::as_bytes("velsora-sealed-message-v1"), 64);
  EXPECT_TRUE(std::equal(okm.view().begin() + 32, okm.view().end(), box.begin() + 32));
  const auto plain = value(vl::crypto::xchacha20poly1305_decrypt(
      vl::crypto::FixedView<32>(okm.data(), 32), vl::crypto::FixedView<24>(box.data() + 64, 24),
      box.subspan(88), aad));
  Bytes padded_want = {2, 0, 0, 0, 'h', 'i'};
  padded_want.resize(256, 0);
  EXPECT_TRUE(
      std::equal(plain.view().begin(), plain.view().end(), padded_want.begin(), padded_want.end()));
}

TEST(SealedEnvelope, HeaderCheckCodes) {
  // Wire order: version, suite, size_a, size_b, size_c, profile_a, profile_b, mode, aux_a,
  // aux_b, length.
  using W = std::array<std::uint32_t, 11>;
  const W base = {1, 257, 32, 32, 32, 1, 1, 1, 0, 0, 360};
  const EnvelopeProfile client;
  EnvelopeProfile strict;
  strict.min_suite = Suite::s0201;
  struct Case {
    const char* name;
    std::size_t word;
    std::uint32_t value;
    const EnvelopeProfile* profile;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"compatible", 0, 1, &client, 0},
      {"version 2", 0, 2, &client, 1},
      {"unknown suite", 1, 258, &client, 2},
      {"suite 513 passes the check", 1, 513, &client, 0},
      {"suite below the minimum", 1, 257, &strict, 3},
      {"size_a 7", 2, 7, &client, 4},
      {"size_a 8", 2, 8, &client, 0},
      {"size_a 129", 2, 129, &client, 4},
      {"size_b 129", 3, 129, &client, 5},
      {"size_c 0", 4, 0, &client, 6},
      {"size_c 128", 4, 128, &client, 0},
      {"profile_a", 5, 2, &client, 7},
      {"profile_b", 6, 0, &client, 8},
      {"mode 0", 7, 0, &client, 9},
      {"mode 4", 7, 4, &client, 9},
      {"mode 2", 7, 2, &client, 0},
      {"mode 3", 7, 3, &client, 12},
      {"aux_a 4", 8, 4, &client, 11},
      {"aux_a 3", 8, 3, &client, 0},
      {"aux_b any", 9, 0xFFFFFFFF, &client, 0},
      {"length at max", 10, 786432, &client, 0},
      {"length over max", 10, 786433, &client, 10},
      {"length negative", 10, 0x80000000, &client, 10},
  };
  for (const auto& c : cases) {
    W w = base;
    w[c.word] = c.value;
    EXPECT_EQ(check_envelope_header(w, *c.profile), c.code) << c.name;
  }
  // Stage order: the first failing stage decides.
  W w = base;
  w[0] = 2;
  w[1] = 999;
  EXPECT_EQ(check_envelope_header(w, client), 1);
  w = base;
  w[1] = 513;
  w[5] = 2;
  EXPECT_EQ(check_envelope_header(w, strict), 7);
  w = base;
  w[7] = 3;
  w[8] = 9;
  w[10] = 0xFFFFFFFF;
  EXPECT_EQ(check_envelope_header(w, client), 12);
  w = base;
  w[8] = 4;
  w[10] = 786433;
  EXPECT_EQ(check_envelope_header(w, client), 10);
  EnvelopeProfile negative;
  negative.max_length = 0x80000000;
  EXPECT_EQ(check_envelope_header(base, negative), 10);
}

SealedEnvelopeError seal_failure(const Keys& k, vl::ByteView payload, EnvelopeHeader h,
                                 const EnvelopeProfile& p = {}) {
  auto r = seal_envelope(k.pub, payload, h, p);
  if (r) throw std::runtime_error("unexpected success");
  return r.error();
}

TEST(SealedEnvelope, SealRefusals) {
  Keys k;
  EnvelopeHeader h;
  h.suite = Suite::s0201;
  EXPECT_EQ(seal_failure(k, {}, h), (SealedEnvelopeError{K::UnsupportedSuite}));
  EnvelopeProfile strict;
  strict.min_suite = Suite::s0201;
  EXPECT_EQ(seal_failure(k, {}, EnvelopeHeader{}, strict),
            (SealedEnvelopeError{K::Incompatible, 3}));
  EnvelopeHeader m3;
  m3.mode = Mode::m3;
  EXPECT_EQ(seal_failure(k, {}, m3), (SealedEnvelopeError{K::Incompatible, 12}));
  const PublicKey zero{};
  EnvelopeHeader ok;
  auto r = seal_envelope(zero, {}, ok, EnvelopeProfile{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SealedEnvelopeError{K::SealFailed, 0, SealedBoxError::KeyAgreement}));
}

TEST(SealedEnvelope, DecodeRefusals) {
  Keys k;
  const Bytes good = seal_and_encode(k, vl::to_bytes("x"));
  auto decode_error = [](Bytes b) {
    auto r = decode_sealed_envelope(b);
    if (r) throw std::runtime_error("unexpected success");
    return r.error().kind;
  };
  EXPECT_EQ(decode_error(Bytes(good.begin(), good.begin() + 43)), K::Malformed);
  Bytes longer = good;
  longer[40] += 1;
  EXPECT_EQ(decode_error(longer), K::Malformed);
  Bytes shorter = good;
  shorter[40] -= 1;
  EXPECT_EQ(decode_error(shorter), K::Malformed);
  EXPECT_EQ(decode_error(Bytes(good.begin(), good.end() - 1)), K::Malformed);
  Bytes suite = good;
  suite[4] = 0x02;  // 258
  EXPECT_EQ(decode_error(suite), K::UnknownSuite);
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{4}}) {
    Bytes m = good;
    m[28] = mode;
    EXPECT_EQ(decode_error(m), K::UnknownMode);
  }
  // Encoding what was decoded gives the same bytes.
  EXPECT_EQ(encode_sealed_envelope(value(decode_sealed_envelope(good))), good);
  // Mode 3 decodes, and the check refuses it on open.
  Bytes m3 = good;
  m3[28] = 3;
  EXPECT_EQ(failure(decode_and_open(k, m3)), (SealedEnvelopeError{K::Incompatible, 12}));
}

TEST(SealedEnvelope, TamperingFailsToOpen) {
  Keys k;
  const Bytes good = seal_and_encode(k, vl::to_bytes("payload"));
  const SealedEnvelopeError decrypt_failed{K::OpenFailed, 0, SealedBoxError::DecryptFailed};
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"ephemeral key", 44 + 5, 0x01},
      {"commitment bit", 44 + 32, 0x01},
      {"commitment end", 44 + 63, 0x80},
      {"nonce", 44 + 70, 0x01},
      {"ciphertext", 44 + 100, 0x01},
      {"tag", good.size() - 1, 0x01},
      {"aux_b", 36, 0x01},
      {"size_a", 8, 0x01},  // 32 -> 33 still passes
      {"aux_a", 32, 0x02},
      {"mode 2", 28, 0x03},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[c.offset] ^= c.mask;
    EXPECT_EQ(failure(decode_and_open(k, b)), decrypt_failed) << c.name;
  }
  Keys other;
  other.secret[0] ^= 0x40;
  EXPECT_EQ(failure(decode_and_open(other, good)), decrypt_failed);
  EXPECT_EQ(value(decode_and_open(k, good)), vl::to_bytes("payload"));
}

TEST(SealedEnvelope, OpenRefusals) {
  Keys k;
  SealedEnvelope e = value(decode_sealed_envelope(seal_and_encode(k, vl::to_bytes("x"))));
  EnvelopeProfile strict;
  strict.min_suite = Suite::s0201;
  EXPECT_EQ(failure(open_sealed_envelope(k.secret, e, strict)),
            (SealedEnvelopeError{K::Incompatible, 3}));

  SealedEnvelope s513 = e;
  s513.header.suite = Suite::s0201;
  EXPECT_EQ(failure(open_sealed_envelope(k.secret, s513, {})),
            (SealedEnvelopeError{K::UnsupportedSuite}));

  SealedEnvelope mismatch = e;
  mismatch.header.length -= 1;
  EXPECT_EQ(failure(open_sealed_envelope(k.secret, mismatch, {})),
            (SealedEnvelopeError{K::LengthMismatch}));

  // A box of 103 bytes, passed through a header that says so.
  SealedEnvelope tiny = e;
  tiny.sealed_box.resize(103);
  tiny.header.length = 103;
  EXPECT_EQ(failure(open_sealed_envelope(k.secret, tiny, {})),
            (SealedEnvelopeError{K::OpenFailed, 0, SealedBoxError::TooShort}));

  // An ephemeral key of small order gives an all-zero secret.
  SealedEnvelope zero = e;
  std::fill(zero.sealed_box.begin(), zero.sealed_box.begin() + 32, 0);
  EXPECT_EQ(failure(open_sealed_envelope(k.secret, zero, {})),
            (SealedEnvelopeError{K::OpenFailed, 0, SealedBoxError::KeyAgreement}));
}

// Plaintexts that authenticate but are not padded payloads.
TEST(SealedEnvelope, PaddingRules) {
  Keys k;
  auto open_plain = [&](Bytes plain) {
    SealedEnvelope e;
    e.header.length = static_cast<std::uint32_t>(plain.size() + kSealedBoxOverhead);
    e.sealed_box = value(seal_box(k.pub, plain, envelope_header_ad_bytes(e.header)));
    return open_sealed_envelope(k.secret, e, {});
  };
  Bytes over(256, 0);
  over[0] = 253;  // 253 + 4 > 256
  EXPECT_EQ(failure(open_plain(over)), (SealedEnvelopeError{K::Malformed}));
  Bytes exact(256, 0xEE);
  exact[0] = 252;
  exact[1] = exact[2] = exact[3] = 0;
  EXPECT_EQ(value(open_plain(exact)), Bytes(252, 0xEE));
  Bytes junk_padding(512, 0x77);  // non-zero padding is accepted
  junk_padding[0] = 1;
  junk_padding[1] = junk_padding[2] = junk_padding[3] = 0;
  EXPECT_EQ(value(open_plain(junk_padding)), Bytes(1, 0x77));
  EXPECT_EQ(failure(open_plain(Bytes(255, 0))), (SealedEnvelopeError{K::Malformed}));
  EXPECT_EQ(failure(open_plain(Bytes{})), (SealedEnvelopeError{K::Malformed}));
}

TEST(SealedBox, DirectUse) {
  Keys k;
  const HeaderBytes h{};
  const Bytes box = value(seal_box(k.pub, vl::to_bytes("m"), h));
  ASSERT_EQ(box.size(), 1u + 104);
  EXPECT_EQ(value(open_box(k.secret, box, h)), vl::to_bytes("m"));
  HeaderBytes other = h;
  other[43] = 1;
  EXPECT_EQ(open_box(k.secret, box, other).error(), SealedBoxError::DecryptFailed);
  EXPECT_EQ(open_box(k.secret, vl::ByteView(box).first(103), h).error(), SealedBoxError::TooShort);
  const Bytes empty = value(seal_box(k.pub, {}, h));
  EXPECT_EQ(empty.size(), 104u);
  EXPECT_TRUE(value(open_box(k.secret, empty, h)).empty());
}

}  // namespace
}  // namespace velsora::sealedbox
