// ECVRF against RFC 9381 Appendix B.3 (Examples 16-18), and the refusals the RFC leaves out.

#include <gtest/gtest.h>
#include <sodium.h>

#include <vl/keytrans/vrf.hpp>

#include "kt_fixture.hpp"

namespace {

using kt_fixture::hex;
using kt_fixture::hex_of;

// Runs the VRF through three published examples and then through inputs it must refuse. Each
// example derives the public key from the secret one, encodes alpha to a curve point, proves, and
// reaches beta by three routes that must agree. The refusal tests start from a good example and
// spoil the proof, the key or alpha, mostly one at a time. Helpers rewrite the scalar at the end
// of a proof, which is laid out as Gamma in bytes 0 to 31, c in 32 to 47 and s in 48 to 79.
struct Example {
  int number;
  std::string_view sk, pk, alpha;
  unsigned ctr;
  std::string_view h, pi, beta;
};

constexpr Example kExamples[] = {
    {16, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "", 0,
     "91bbed02a99461df1ad4c6564a5f5d829d0b90cfc7903e7a5797bd658abf3318",
     "8657106690b5526245a92b003bb079ccd1a92130477671f6fc01ad16f26f723f26f8a57ccaed74ee1b190bed1f47"
     "9d9727d2d0f9b005a6e456a35d4fb0daab1268a1b0db10836d9826a528ca76567805",
     "90cf1df3b703cce59e2a35b925d411164068269d7b2d29f3301c03dd757876ff66b71dda49d2de59d03450451af0"
     "26798e8f81cd2e333de5cdf4f3e140fdd8ae"},
    {17, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72", 1,
     "5b659fc3d4e9263fd9a4ed1d022d75eaacc20df5e09f9ea937502396598dc551",
     "f3141cd382dc42909d19ec5110469e4feae18300e94f304590abdced48aed5933bf0864a62558b3ed7f2fea45c92"
     "a465301b3bbf5e3e54ddf2d935be3b67926da3ef39226bbc355bdc9850112c8f4b02",
     "eb4440665d3891d668e7e0fcaf587f1b4bd7fbfe99d0eb2211ccec90496310eb5e33821bc613efb94db5e5b54c70"
     "a848a0bef4553a41befc57663b56373a5031"},
    {18, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82", 0,
     "bf4339376f5542811de615e3313d2b36f6f53c0acfebb482159711201192576a",
     "9bc0f79119cc5604bf02d23b4caede71393cedfbb191434dd016d30177ccbf8096bb474e53895c362d8628ee9f9e"
     "a3c0e52c7a5c691b6c18c9979866568add7a2d41b00b05081ed0f58ee5e31b3a970e",
     "645427e5d00c62a23fb703732fa5d892940935942101e456ecca7bb217c61c452118fec1219202a0edcf038bb6373"
     "241578be7217ba85a2687f7a0310b2df19f"},
};

TEST(Vrf, Rfc9381ExamplesProveEncodeAndVerify) {
  for (const Example& ex : kExamples) {
    // Adds the example number to any failure message inside the loop.
    SCOPED_TRACE(ex.number);
    const vl::keytrans::VrfSecretKey key(vl::crypto::Secret<32>::from_exact(hex(ex.sk)));
    EXPECT_EQ(hex_of(key.public_key()), ex.pk);
    const vl::Bytes alpha = hex(ex.alpha);
    const auto h = vl::keytrans::vrf_encode_to_curve(hex(ex.pk), alpha);
    ASSERT_TRUE(h);
    EXPECT_EQ(hex_of(h->point), ex.h);
    // The counter of the try that gave a valid point; example 17 expects 1, so its first
    // candidate, counter 0, was rejected.
    EXPECT_EQ(h->ctr, ex.ctr);
    const auto pi = key.prove(alpha);
    EXPECT_EQ(hex_of(pi), ex.pi);
    EXPECT_EQ(hex_of(key.output(alpha)), ex.beta);
    // Derives beta from the proof alone, with neither key nor alpha, so it says nothing about
    // whether the proof verifies.
    EXPECT_EQ(hex_of(vl::keytrans::vrf_proof_to_hash(pi).value()), ex.beta);
    const auto beta = vl::keytrans::vrf_verify(hex(ex.pk), alpha, pi);
    ASSERT_TRUE(beta);
    EXPECT_EQ(hex_of(*beta), ex.beta);
  }
}

// Takes the proof by value, so the caller's copy stays intact. The scalar must have 32 bytes, or
// the copy would not exactly fill the tail of the 80-byte proof.
vl::Bytes with_scalar(vl::Bytes pi, const vl::Bytes& s) {
  std::copy(s.begin(), s.end(), pi.begin() + 48);
  return pi;
}

// Adds two 32-byte little-endian numbers (no overflow for the values used here).
vl::Bytes add_le(const vl::Bytes& a, const vl::Bytes& b) {
  vl::Bytes r(32);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0xf0 + 0x20 =
    // 0x110 stores 0x10 and carries 1.
    const unsigned t = a[i] + b[i] + carry;
    r[i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }
  return r;
}

TEST(Vrf, RefusesTamperedProofsAndBadKeys) {
  const Example& ex = kExamples[2];
  const vl::Bytes pk = hex(ex.pk), alpha = hex(ex.alpha), pi = hex(ex.pi);
  // The group order L in little-endian form, as the scalar in a proof is stored.
  const vl::Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const vl::Bytes order_minus_one =
      hex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const vl::Bytes s(pi.begin() + 48, pi.end());
  // A point of order 8, and a valid key with it added (outside the prime-order subgroup).
  const vl::Bytes order8 = hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  vl::Bytes mixed(32);
  // The sum is still a point on the curve, so a check for curve membership alone would not refuse
  // it.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), order8.data()), 0);

  auto flip = [&](std::size_t i) {
    vl::Bytes t = pi;
    t[i] ^= 0x01;
    return t;
  };
  vl::Bytes gamma_big_y = pi;  // y = p + 1, not a canonical encoding
  std::fill(gamma_big_y.begin(), gamma_big_y.begin() + 32, 0xff);
  // In little-endian form p is ed, thirty bytes of ff, then 7f, so p + 1 starts with ee. It
  // reduces to y = 1, a second spelling of the identity's y.
  gamma_big_y[0] = 0xee;
  gamma_big_y[31] = 0x7f;
  vl::Bytes identity(32, 0);
  // The identity point has y = 1 and x = 0, which encodes as a 1 followed by 31 zero bytes.
  identity[0] = 1;

  struct Case {
    const char* what;
    vl::Bytes pk, alpha, pi;
  };
  // Adding L to s leaves the curve equation unchanged, since L times a point of the prime-order
  // subgroup is the identity, so only a range check on s can refuse that case. L - 1 is in range
  // and must fail the equation instead.
  const Case cases[] = {
      {"bit of Gamma", pk, alpha, flip(0)},
      {"bit of c", pk, alpha, flip(40)},
      {"bit of s", pk, alpha, flip(60)},
      {"s = L", pk, alpha, with_scalar(pi, order)},
      {"s + L", pk, alpha, with_scalar(pi, add_le(s, order))},
      {"s = L - 1", pk, alpha, with_scalar(pi, order_minus_one)},
      {"Gamma with y >= p", pk, alpha, gamma_big_y},
      {"wrong alpha", pk, hex("af83"), pi},
      {"short proof", pk, alpha, vl::Bytes(pi.begin(), pi.end() - 1)},
      {"31-byte key", vl::Bytes(pk.begin(), pk.end() - 1), alpha, pi},
      {"33-byte key",
       [&] {
         // The first 32 bytes remain the good key, so the length is the only thing wrong.
         auto k = pk;
         k.push_back(0);
         return k;
       }(),
       alpha, pi},
      {"all-zero key", vl::Bytes(32, 0), alpha, pi},
      {"identity key", identity, alpha, pi},
      {"order-8 key", order8, alpha, pi},
      {"key plus an order-8 point", mixed, alpha, pi},
      {"another example's key", hex(kExamples[0].pk), alpha, pi},
  };
  // The unspoiled inputs must verify first, or the refusals below would prove nothing about the
  // changes made.
  ASSERT_TRUE(vl::keytrans::vrf_verify(pk, alpha, pi));
  for (const Case& c : cases) {
    EXPECT_FALSE(vl::keytrans::vrf_verify(c.pk, c.alpha, c.pi)) << c.what;
  }
}

TEST(Vrf, ProofToHashRefusesAnInvalidGamma) {
  vl::Bytes pi = hex(kExamples[0].pi);
  // Byte 31 also holds the sign of x in its top bit, so ff here means the same y = p + 1 as above
  // with the sign bit set.
  pi[31] = 0xff;
  pi[0] = 0xee;
  std::fill(pi.begin() + 1, pi.begin() + 31, 0xff);
  EXPECT_FALSE(vl::keytrans::vrf_proof_to_hash(pi));
  // One byte short of a full 80-byte proof; the next check is likewise one byte short of a 32-byte
  // key.
  EXPECT_FALSE(vl::keytrans::vrf_proof_to_hash(vl::Bytes(79)));
  EXPECT_FALSE(vl::keytrans::vrf_encode_to_curve(vl::Bytes(31), {}));
}

}  // namespace
