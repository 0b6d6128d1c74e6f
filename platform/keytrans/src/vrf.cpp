// ECVRF-EDWARDS25519-SHA512-TAI on libsodium 1.0.18's edwards25519 point and scalar calls.
// libsodium has no hash-to-curve and no canonical-scalar check, so those steps are ours.

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vl/crypto/secret.hpp>
#include <vl/keytrans/vrf.hpp>

#include "sodium.hpp"

namespace vl::keytrans {

namespace internal {
void ensure_sodium() noexcept {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}
}  // namespace internal

namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

constexpr std::uint8_t kSuite = 0x03;
constexpr char kProverFault[] = "an ECVRF prover step does not fail for a valid seed";

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Scalar kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
constexpr Point kIdentity = {1};

// s < L, compared from the most significant byte down. s is public (part of the proof).
bool below_order(const std::uint8_t* s) noexcept {
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    if (s[k] != kOrder[k]) return s[k] < kOrder[k];
  }
  return false;
}

// RFC 8032 section 5.1.3's rejections that libsodium's decoder lets through: y >= p, and the
// sign bit set on a point with x = 0 (y = 1 or y = p - 1).
bool decodes_canonically(const Point& c) noexcept {
  // y >= p = 2^255 - 19 means y's low byte >= 0xed and every other bit of y set.
  bool all_ones = (c[31] & 0x7f) == 0x7f;
  for (std::size_t i = 1; i < 31 && all_ones; ++i) all_ones = c[i] == 0xff;
  if (all_ones && c[0] >= 0xed) return false;
  if ((c[31] & 0x80) != 0) {
    // y = 1 or y = p - 1 (0xec, 0xff..., 0x7f) have x = 0, whose sign must be 0.
    bool is_one = c[0] == 1 && (c[31] & 0x7f) == 0;
    for (std::size_t i = 1; i < 31 && is_one; ++i) is_one = c[i] == 0;
    bool is_minus_one = c[0] == 0xec && (c[31] & 0x7f) == 0x7f;
    for (std::size_t i = 1; i < 31 && is_minus_one; ++i) is_minus_one = c[i] == 0xff;
    if (is_one || is_minus_one) return false;
  }
  return true;
}

// 8·P by three doublings; the Edwards addition law is complete, so P + P is the double.
// Returns false when P is not on the curve.
bool times_eight(const Point& p, Point& out) noexcept {
  Point a, b;
  if (crypto_core_ed25519_add(a.data(), p.data(), p.data()) != 0) return false;
  if (crypto_core_ed25519_add(b.data(), a.data(), a.data()) != 0) return false;
  if (crypto_core_ed25519_add(out.data(), b.data(), b.data()) != 0) return false;
  return true;
}

std::optional<CurvePoint> encode_to_curve(const std::uint8_t* pk, ByteView alpha) {
  // Branches only on public data (the key and the label).
  for (unsigned ctr = 0; ctr < 256; ++ctr) {
    crypto_hash_sha512_state st;
    const std::uint8_t head[2] = {kSuite, 0x01};
    const std::uint8_t tail[2] = {static_cast<std::uint8_t>(ctr), 0x00};
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, head, 2);
    crypto_hash_sha512_update(&st, pk, 32);
    crypto_hash_sha512_update(&st, alpha.data(), alpha.size());
    crypto_hash_sha512_update(&st, tail, 2);
    std::uint8_t h[64];
    crypto_hash_sha512_final(&st, h);
    Point cand;
    std::memcpy(cand.data(), h, 32);
    if (!decodes_canonically(cand)) continue;
    Point h8;
    if (!times_eight(cand, h8)) continue;  // not on the curve
    if (h8 == kIdentity) continue;
    return CurvePoint{h8, ctr};
  }
  return std::nullopt;
}

// c = SHA-512(0x03 || 0x02 || PK || H || Gamma || U || V || 0x00)[0..16] (RFC 9381 5.4.3).
std::array<std::uint8_t, 16> challenge(const std::uint8_t* pk, const Point& h, const Point& gamma,
                                       const Point& u, const Point& v) noexcept {
  crypto_hash_sha512_state st;
  const std::uint8_t head[2] = {kSuite, 0x02};
  const std::uint8_t tail = 0x00;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, head, 2);
  crypto_hash_sha512_update(&st, pk, 32);
  for (const Point* p : {&h, &gamma, &u, &v}) crypto_hash_sha512_update(&st, p->data(), 32);
  crypto_hash_sha512_update(&st, &tail, 1);
  std::uint8_t out[64];
  crypto_hash_sha512_final(&st, out);
  std::array<std::uint8_t, 16> c;
  std::memcpy(c.data(), out, 16);
  return c;
}

// beta = SHA-512(0x03 || 0x03 || 8·Gamma || 0x00) (RFC 9381 5.2).
std::optional<VrfOutput> output_of_gamma(const Point& gamma) noexcept {
  Point g8;
  if (!times_eight(gamma, g8)) return std::nullopt;
  crypto_hash_sha512_state st;
  const std::uint8_t head[2] = {kSuite, 0x03};
  const std::uint8_t tail = 0x00;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, head, 2);
  crypto_hash_sha512_update(&st, g8.data(), 32);
  crypto_hash_sha512_update(&st, &tail, 1);
  VrfOutput beta;
  crypto_hash_sha512_final(&st, beta.data());
  return beta;
}

// The expanded seed: h = SHA-512(seed), x = clamp(h[0..32]) (RFC 8032 5.1.5), in wiping storage.
struct Expanded {
  vl::crypto::Secret<64> h;
  vl::crypto::Secret<32> x;
};

Expanded expand(const vl::crypto::Secret<32>& seed) noexcept {
  Expanded e;
  crypto_hash_sha512(e.h.data(), seed.data(), 32);
  std::memcpy(e.x.data(), e.h.data(), 32);
  e.x[0] &= 248;
  e.x[31] &= 127;
  e.x[31] |= 64;
  return e;
}

}  // namespace

std::optional<CurvePoint> vrf_encode_to_curve(ByteView pk, ByteView alpha) {
  internal::ensure_sodium();
  if (pk.size() != 32) return std::nullopt;
  return encode_to_curve(pk.data(), alpha);
}

std::optional<VrfOutput> vrf_proof_to_hash(ByteView pi) {
  internal::ensure_sodium();
  if (pi.size() != 80) return std::nullopt;
  Point gamma;
  std::memcpy(gamma.data(), pi.data(), 32);
  if (crypto_core_ed25519_is_valid_point(gamma.data()) != 1) return std::nullopt;
  return output_of_gamma(gamma);
}

std::optional<VrfOutput> vrf_verify(ByteView pk, ByteView alpha, ByteView pi) {
  internal::ensure_sodium();
  if (pk.size() != 32 || pi.size() != 80) return std::nullopt;
  // Stricter than RFC 9381's key check: the key must also lie in the prime-order subgroup.
  // Honest keys (x·B) and honest Gamma (x·H) always do.
  if (crypto_core_ed25519_is_valid_point(pk.data()) != 1) return std::nullopt;
  Point gamma;
  std::memcpy(gamma.data(), pi.data(), 32);
  if (crypto_core_ed25519_is_valid_point(gamma.data()) != 1) return std::nullopt;
  const std::uint8_t* s = pi.data() + 48;
  if (!below_order(s)) return std::nullopt;
  Scalar c{};
  std::memcpy(c.data(), pi.data() + 32, 16);

  const auto h = encode_to_curve(pk.data(), alpha);
  if (!h) return std::nullopt;

  // U = s·B - c·Y and V = s·H - c·Gamma. libsodium refuses a zero scalar or an identity
  // result, which an honest proof hits with negligible chance; it also clears bit 255 of each
  // scalar, harmless since s < 2^253 and c < 2^128.
  Point sb, cy, sh, cg, u, v;
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(cy.data(), c.data(), pk.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(sh.data(), s, h->point.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(cg.data(), c.data(), gamma.data()) != 0)
    return std::nullopt;
  if (crypto_core_ed25519_sub(u.data(), sb.data(), cy.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_sub(v.data(), sh.data(), cg.data()) != 0) return std::nullopt;

  const auto c2 = challenge(pk.data(), h->point, gamma, u, v);
  if (sodium_memcmp(c2.data(), c.data(), 16) != 0) return std::nullopt;
  return output_of_gamma(gamma);
}

VrfSecretKey::VrfSecretKey(vl::crypto::Secret<32> seed) : seed_(std::move(seed)) {
  internal::ensure_sodium();
  vl::crypto::Secret<64> sk;
  crypto_sign_seed_keypair(public_key_.data(), sk.data(), seed_.data());
}

VrfProof VrfSecretKey::prove(ByteView alpha) const {
  internal::ensure_sodium();
  const Expanded e = expand(seed_);
  const auto h = encode_to_curve(public_key_.data(), alpha);
  if (!h) throw Fault(kProverFault);
  Point gamma;
  if (crypto_scalarmult_ed25519_noclamp(gamma.data(), e.x.data(), h->point.data()) != 0)
    throw Fault(kProverFault);

  // k = SHA-512(h[32..64] || H) mod L (RFC 9381 5.4.2.2).
  vl::crypto::Secret<64> k_string;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, e.h.data() + 32, 32);
  crypto_hash_sha512_update(&st, h->point.data(), 32);
  crypto_hash_sha512_final(&st, k_string.data());
  vl::crypto::wipe(&st, sizeof st);
  vl::crypto::Secret<32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), k_string.data());

  Point kb, kh;
  if (crypto_scalarmult_ed25519_base_noclamp(kb.data(), k.data()) != 0) throw Fault(kProverFault);
  if (crypto_scalarmult_ed25519_noclamp(kh.data(), k.data(), h->point.data()) != 0)
    throw Fault(kProverFault);
  const auto c = challenge(public_key_.data(), h->point, gamma, kb, kh);

  // s = k + c·(x mod L).
  vl::crypto::Secret<64> x_wide;
  std::memcpy(x_wide.data(), e.x.data(), 32);
  vl::crypto::Secret<32> x_reduced, cx;
  crypto_core_ed25519_scalar_reduce(x_reduced.data(), x_wide.data());
  Scalar c_scalar{};
  std::memcpy(c_scalar.data(), c.data(), 16);
  crypto_core_ed25519_scalar_mul(cx.data(), c_scalar.data(), x_reduced.data());
  Scalar s;
  crypto_core_ed25519_scalar_add(s.data(), k.data(), cx.data());

  VrfProof pi;
  std::copy(gamma.begin(), gamma.end(), pi.begin());
  std::copy(c.begin(), c.end(), pi.begin() + 32);
  std::copy(s.begin(), s.end(), pi.begin() + 48);
  return pi;
}

VrfOutput VrfSecretKey::output(ByteView alpha) const {
  internal::ensure_sodium();
  const Expanded e = expand(seed_);
  const auto h = encode_to_curve(public_key_.data(), alpha);
  if (!h) throw Fault(kProverFault);
  Point gamma;
  if (crypto_scalarmult_ed25519_noclamp(gamma.data(), e.x.data(), h->point.data()) != 0)
    throw Fault(kProverFault);
  const auto beta = output_of_gamma(gamma);
  if (!beta) throw Fault(kProverFault);
  return *beta;
}

}  // namespace vl::keytrans
