#include <algorithm>
#include <array>
#include <mutex>
#include <vl/pq/detail/ct.hpp>
#include <vl/pq/keccak.hpp>
#include <vl/pq/mlkem768.hpp>

#include "wiped.hpp"

namespace vl::pq {
namespace detail {

using KemPoly = std::array<std::int16_t, 256>;
using KemVec = std::array<KemPoly, 3>;

struct KemPublicState {
  std::array<std::uint8_t, kMlKem768PublicKeyBytes> bytes;
  std::array<std::uint8_t, 32> hash;
  KemVec t_hat;                  // coefficients in [0, q)
  std::array<KemPoly, 9> a_hat;  // Â[i][j] at 3i + j, as sampled
};

struct KemSecretState {
  vl::crypto::Secret<64> seed;  // d ‖ z
  KemVec s_hat;                 // NTT form of s
  // Set only where the pair is made: ŝ and the public key wait for their first use.
  bool deferred = false;
  std::once_flag expanded;
  KemSecretState() = default;
  KemSecretState(const KemSecretState&) = delete;
  KemSecretState& operator=(const KemSecretState&) = delete;
  ~KemSecretState() { vl::crypto::wipe(&s_hat, sizeof s_hat); }
};

}  // namespace detail

namespace {

using detail::KemPoly;
using detail::KemPublicState;
using detail::KemSecretState;
using detail::KemVec;
using detail::Wiped;

constexpr std::int16_t kQ = 3329;
constexpr std::int16_t kQinv = -3327;    // q^-1 mod 2^16
constexpr std::int16_t kMont2 = 1353;    // 2^32 mod q: turns a Montgomery product back
constexpr std::int16_t kInvNttF = 1441;  // 2^32 / 128 mod q
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients at 12 bits
constexpr std::size_t kCtUBytes = 960;   // three polynomials at 10 bits

constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// Centred representative of a mod q.
constexpr std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = ((v * a + (1 << 25)) >> 26) * kQ;
  return static_cast<std::int16_t>(a - t);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Maps a centred value in (-q, q) to [0, q) with a mask.
constexpr std::int16_t to_positive(std::int16_t a) noexcept {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// 17^bitrev7(i) in Montgomery form, centred.
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned rev = 0;
    for (unsigned b = 0; b < 7; ++b) rev |= ((i >> b) & 1U) << (6 - b);
    std::int64_t p = 1;
    for (unsigned e = 0; e < rev; ++e) p = (p * 17) % kQ;
    std::int64_t m = (p * 2285) % kQ;  // 2285 = 2^16 mod q
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int16_t>(m);
  }
  return z;
}();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

// round(x * 2^d / q) mod 2^d for x in [0, q), by multiply and shift (no divide on secrets).
template <unsigned D>
constexpr std::uint16_t compress(std::int16_t x) noexcept {
  constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  const std::uint64_t y = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << D) + 1664;
  return static_cast<std::uint16_t>(((y * m) >> 40) & ((1U << D) - 1U));
}

template <unsigned D>
constexpr bool compress_is_exact() {
  for (std::int32_t x = 0; x < kQ; ++x) {
    const std::int32_t want = ((x << D) * 2 + kQ) / (2 * kQ) % (1 << D);
    if (compress<D>(static_cast<std::int16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<10>());

template <unsigned D>
constexpr std::int16_t decompress(std::uint32_t y) noexcept {
  return static_cast<std::int16_t>((y * static_cast<std::uint32_t>(kQ) + (1U << (D - 1))) >> D);
}

void poly_reduce(KemPoly& r) noexcept {
  for (auto& c : r) c = barrett_reduce(c);
}

void poly_to_positive(KemPoly& r) noexcept {
  for (auto& c : r) c = to_positive(c);
}

void poly_add(KemPoly& r, const KemPoly& a) noexcept {
  for (std::size_t i = 0; i < 256; ++i) r[i] = static_cast<std::int16_t>(r[i] + a[i]);
}

void poly_sub_from(KemPoly& r, const KemPoly& a) noexcept {  // r = a - r
  for (std::size_t i = 0; i < 256; ++i) r[i] = static_cast<std::int16_t>(a[i] - r[i]);
}

// Forward NTT; output reduced to centred values, in bit-reversed order.
void ntt(KemPoly& r) noexcept {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  poly_reduce(r);
}

// Inverse NTT, also removing the Montgomery factor left by the base multiplications.
void inv_ntt(KemPoly& r) noexcept {
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kInvNttF);
}

// r += a ∘ b in the NTT domain (degree-one products modulo X^2 - gamma).
void poly_basemul_acc(KemPoly& r, const KemPoly& a, const KemPoly& b) noexcept {
  for (std::size_t i = 0; i < 64; ++i) {
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t o = 4 * i + 2 * half;
      const std::int16_t zeta =
          half == 0 ? kZetas[64 + i] : static_cast<std::int16_t>(-kZetas[64 + i]);
      const std::int16_t r0 =
          static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), zeta) + fqmul(a[o], b[o]));
      const std::int16_t r1 =
          static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<std::int16_t>(r[o] + r0);
      r[o + 1] = static_cast<std::int16_t>(r[o + 1] + r1);
    }
  }
}

// Centred binomial distribution with eta = 2 from 128 bytes.
void cbd2(KemPoly& r, const std::uint8_t* buf) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint32_t t = get_u32le(buf + 4 * i);
    const std::uint32_t d = (t & 0x55555555U) + ((t >> 1) & 0x55555555U);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3U);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3U);
      r[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// s ← CBD2(PRF(seed, nonce)) with PRF = SHAKE256(seed ‖ nonce) to 128 bytes.
void sample_noise(KemPoly& r, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) noexcept {
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span<const std::uint8_t>(&nonce, 1));
  Wiped<std::array<std::uint8_t, 128>> buf;
  prf.squeeze(buf.v);
  cbd2(r, buf.v.data());
}

// Â[i][j] = SampleNTT(SHAKE128(rho ‖ j ‖ i)); rho is public. Every candidate is written and the
// count advanced by its acceptance bit, which avoids a hard-to-predict branch per value.
void sample_ntt(KemPoly& r, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  Shake128 xof;
  xof.absorb(rho);
  const std::uint8_t idx[2] = {j, i};
  xof.absorb(idx);
  std::array<std::uint8_t, Shake128::kRate> block;
  std::array<std::int16_t, 256 + 2 * (Shake128::kRate / 3)> out;
  std::size_t ctr = 0;
  while (ctr < 256) {
    xof.squeeze_blocks(block);
    for (std::size_t p = 0; p < block.size(); p += 3) {
      const auto d1 = static_cast<std::int16_t>(block[p] | ((block[p + 1] & 0x0F) << 8));
      const auto d2 = static_cast<std::int16_t>((block[p + 1] >> 4) | (block[p + 2] << 4));
      out[ctr] = d1;
      ctr += static_cast<std::size_t>(d1 < kQ);
      out[ctr] = d2;
      ctr += static_cast<std::size_t>(d2 < kQ);
    }
  }
  std::copy(out.begin(), out.begin() + 256, r.begin());
}

void encode12(std::uint8_t* out, const KemPoly& a) noexcept {
  for (std::size_t i = 0; i < 128; ++i) {
    const auto t0 = static_cast<std::uint16_t>(a[2 * i]);
    const auto t1 = static_cast<std::uint16_t>(a[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// Decodes 256 12-bit values without reducing them.
void decode12(KemPoly& a, const std::uint8_t* in) noexcept {
  for (std::size_t i = 0; i < 128; ++i) {
    a[2 * i] = static_cast<std::int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xFFF);
    a[2 * i + 1] = static_cast<std::int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xFFF);
  }
}

void compress10_pack(std::uint8_t* out, const KemPoly& a) noexcept {
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint16_t t[4];
    for (std::size_t k = 0; k < 4; ++k) t[k] = compress<10>(a[4 * i + k]);
    std::uint8_t* o = out + 5 * i;
    o[0] = static_cast<std::uint8_t>(t[0]);
    o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress10_unpack(KemPoly& a, const std::uint8_t* in) noexcept {
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t* p = in + 5 * i;
    const std::uint32_t t[4] = {
        (p[0] | (static_cast<std::uint32_t>(p[1]) << 8)) & 0x3FFU,
        ((p[1] >> 2) | (static_cast<std::uint32_t>(p[2]) << 6)) & 0x3FFU,
        ((p[2] >> 4) | (static_cast<std::uint32_t>(p[3]) << 4)) & 0x3FFU,
        ((p[3] >> 6) | (static_cast<std::uint32_t>(p[4]) << 2)) & 0x3FFU,
    };
    for (std::size_t k = 0; k < 4; ++k) a[4 * i + k] = decompress<10>(t[k]);
  }
}

void compress4_pack(std::uint8_t* out, const KemPoly& a) noexcept {
  for (std::size_t i = 0; i < 128; ++i)
    out[i] = static_cast<std::uint8_t>(compress<4>(a[2 * i]) | (compress<4>(a[2 * i + 1]) << 4));
}

void decompress4_unpack(KemPoly& a, const std::uint8_t* in) noexcept {
  for (std::size_t i = 0; i < 128; ++i) {
    a[2 * i] = decompress<4>(in[i] & 0x0FU);
    a[2 * i + 1] = decompress<4>(static_cast<std::uint32_t>(in[i] >> 4));
  }
}

void message_to_poly(KemPoly& r, std::span<const std::uint8_t, 32> m) noexcept {
  for (std::size_t i = 0; i < 32; ++i)
    for (std::size_t j = 0; j < 8; ++j) {
      const auto bit = static_cast<std::int16_t>((m[i] >> j) & 1);
      r[8 * i + j] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    }
}

void poly_to_message(std::span<std::uint8_t, 32> m, const KemPoly& a) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j)
      byte |= static_cast<std::uint32_t>(compress<1>(a[8 * i + j])) << j;
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

void expand_matrix(KemPublicState& pub) {
  const std::span<const std::uint8_t, 32> rho(pub.bytes.data() + 3 * kPolyBytes, 32);
  for (std::uint8_t i = 0; i < 3; ++i)
    for (std::uint8_t j = 0; j < 3; ++j) sample_ntt(pub.a_hat[3 * i + j], rho, j, i);
}

// Fills t̂, H(ek) and Â from the encoding in pub.bytes; false when a value is q or more
// (the value is then kept reduced, so that an unchecked expanded key still works).
bool finish_public_state(KemPublicState& pub) {
  bool reduced = true;
  for (std::size_t i = 0; i < 3; ++i) {
    decode12(pub.t_hat[i], pub.bytes.data() + i * kPolyBytes);
    for (auto& c : pub.t_hat[i]) {
      if (c >= kQ) {
        reduced = false;
        c = static_cast<std::int16_t>(c - kQ);
      }
    }
  }
  pub.hash = sha3_256(pub.bytes);
  expand_matrix(pub);
  return reduced;
}

// K-PKE.Encrypt(ek, m, coins) into c.
void pke_encrypt(std::span<std::uint8_t, kMlKem768CiphertextBytes> c, const KemPublicState& pub,
                 std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> coins) {
  Wiped<KemVec> y;
  Wiped<KemVec> e1;
  Wiped<KemPoly> e2;
  for (std::uint8_t i = 0; i < 3; ++i) sample_noise(y.v[i], coins, i);
  for (std::uint8_t i = 0; i < 3; ++i)
    sample_noise(e1.v[i], coins, static_cast<std::uint8_t>(3 + i));
  sample_noise(e2.v, coins, 6);
  for (auto& p : y.v) ntt(p);

  Wiped<KemPoly> acc;
  for (std::size_t i = 0; i < 3; ++i) {
    acc.v.fill(0);
    for (std::size_t j = 0; j < 3; ++j) poly_basemul_acc(acc.v, pub.a_hat[3 * j + i], y.v[j]);
    poly_reduce(acc.v);
    inv_ntt(acc.v);
    poly_add(acc.v, e1.v[i]);
    poly_reduce(acc.v);
    poly_to_positive(acc.v);
    compress10_pack(c.data() + 320 * i, acc.v);
  }

  acc.v.fill(0);
  for (std::size_t j = 0; j < 3; ++j) poly_basemul_acc(acc.v, pub.t_hat[j], y.v[j]);
  poly_reduce(acc.v);
  inv_ntt(acc.v);
  Wiped<KemPoly> mu;
  message_to_poly(mu.v, m);
  poly_add(acc.v, e2.v);
  poly_add(acc.v, mu.v);
  poly_reduce(acc.v);
  poly_to_positive(acc.v);
  compress4_pack(c.data() + kCtUBytes, acc.v);
}

// K-PKE.Decrypt(ŝ, c) into m.
void pke_decrypt(std::span<std::uint8_t, 32> m, const KemVec& s_hat,
                 const std::uint8_t* c) noexcept {
  Wiped<KemPoly> w;
  KemPoly u;
  for (std::size_t i = 0; i < 3; ++i) {
    decompress10_unpack(u, c + 320 * i);
    ntt(u);
    poly_basemul_acc(w.v, s_hat[i], u);
  }
  poly_reduce(w.v);
  inv_ntt(w.v);
  KemPoly v;
  decompress4_unpack(v, c + kCtUBytes);
  poly_sub_from(w.v, v);
  poly_reduce(w.v);
  poly_to_positive(w.v);
  poly_to_message(m, w.v);
}

MlKem768Encapsulation encapsulate_with(const KemPublicState& pub,
                                       std::span<const std::uint8_t, 32> m) {
  Wiped<std::array<std::uint8_t, 64>> g_in;
  std::copy(m.begin(), m.end(), g_in.v.begin());
  std::copy(pub.hash.begin(), pub.hash.end(), g_in.v.begin() + 32);
  Wiped<std::array<std::uint8_t, 64>> kr;  // K ‖ r
  kr.v = sha3_512(g_in.v);
  MlKem768Encapsulation out{};
  pke_encrypt(out.ciphertext, pub, m, std::span<const std::uint8_t, 32>(kr.v.data() + 32, 32));
  std::copy(kr.v.begin(), kr.v.begin() + 32, out.shared_secret.data());
  detail::declassify(out.ciphertext.data(), out.ciphertext.size());
  return out;
}

// Decaps_internal with ŝ, ek (with its hash) and z given; c has 1088 bytes.
vl::crypto::Secret<32> decapsulate_with(const KemVec& s_hat, const KemPublicState& pub,
                                        std::span<const std::uint8_t, 32> z, ByteView c) {
  Wiped<std::array<std::uint8_t, 64>> g_in;  // m' ‖ h
  pke_decrypt(std::span<std::uint8_t, 32>(g_in.v.data(), 32), s_hat, c.data());
  std::copy(pub.hash.begin(), pub.hash.end(), g_in.v.begin() + 32);
  Wiped<std::array<std::uint8_t, 64>> kr;  // K' ‖ r'
  kr.v = sha3_512(g_in.v);

  Wiped<std::array<std::uint8_t, 32>> k_bar;
  {
    Shake256 j;
    j.absorb(z);
    j.absorb(c);
    j.squeeze(k_bar.v);
  }

  Wiped<std::array<std::uint8_t, kMlKem768CiphertextBytes>> c_prime;
  pke_encrypt(c_prime.v, pub, std::span<const std::uint8_t, 32>(g_in.v.data(), 32),
              std::span<const std::uint8_t, 32>(kr.v.data() + 32, 32));

  // All 1088 bytes are compared and the key chosen with a mask: no early exit, no branch.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kMlKem768CiphertextBytes; ++i)
    diff = static_cast<std::uint8_t>(diff | (c[i] ^ c_prime.v[i]));
  const std::uint8_t equal = detail::zero_mask(diff);
  vl::crypto::Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i)
    k[i] = static_cast<std::uint8_t>((kr.v[i] & equal) |
                                     (k_bar.v[i] & static_cast<std::uint8_t>(~equal)));
  return k;
}

}  // namespace

MlKem768PublicKey::MlKem768PublicKey(std::unique_ptr<detail::KemPublicState> state) noexcept
    : state_(std::move(state)) {}
MlKem768PublicKey::MlKem768PublicKey(const MlKem768PublicKey& other)
    : state_(std::make_unique<KemPublicState>(*other.state_)) {}
MlKem768PublicKey& MlKem768PublicKey::operator=(const MlKem768PublicKey& other) {
  if (this != &other) state_ = std::make_unique<KemPublicState>(*other.state_);
  return *this;
}
MlKem768PublicKey::MlKem768PublicKey(MlKem768PublicKey&&) noexcept = default;
MlKem768PublicKey& MlKem768PublicKey::operator=(MlKem768PublicKey&&) noexcept = default;
MlKem768PublicKey::~MlKem768PublicKey() = default;

std::span<const std::uint8_t, kMlKem768PublicKeyBytes> MlKem768PublicKey::bytes() const noexcept {
  return state_->bytes;
}
std::span<const std::uint8_t, 32> MlKem768PublicKey::hash() const noexcept { return state_->hash; }

MlKem768KeyPair::MlKem768KeyPair(std::unique_ptr<detail::KemSecretState> secret,
                                 MlKem768PublicKey pub) noexcept
    : secret_(std::move(secret)), public_(std::move(pub)) {}
MlKem768KeyPair::MlKem768KeyPair(MlKem768KeyPair&&) noexcept = default;
MlKem768KeyPair& MlKem768KeyPair::operator=(MlKem768KeyPair&&) noexcept = default;
MlKem768KeyPair::~MlKem768KeyPair() = default;

std::span<const std::uint8_t, kMlKem768SeedBytes> MlKem768KeyPair::seed_bytes() const noexcept {
  return secret_->seed.view();
}

namespace {

// KeyGen_internal(d, z) for the seed already in `secret`: ŝ into it, the public key into `pub`.
void expand_pair(KemSecretState& secret, KemPublicState& pub) {
  const std::span<const std::uint8_t, 64> seed = secret.seed.view();

  // (rho, sigma) = G(d ‖ k)
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  {
    Sha3_512 g;
    g.absorb(seed.first<32>());
    const std::uint8_t k = 3;
    g.absorb(std::span<const std::uint8_t>(&k, 1));
    g.squeeze(rho_sigma.v);
  }
  detail::declassify(rho_sigma.v.data(), 32);  // rho is published in ek
  std::copy(rho_sigma.v.begin(), rho_sigma.v.begin() + 32, pub.bytes.begin() + 3 * kPolyBytes);
  expand_matrix(pub);

  const std::span<const std::uint8_t, 32> sigma(rho_sigma.v.data() + 32, 32);
  Wiped<KemVec> e;
  for (std::uint8_t i = 0; i < 3; ++i) sample_noise(secret.s_hat[i], sigma, i);
  for (std::uint8_t i = 0; i < 3; ++i)
    sample_noise(e.v[i], sigma, static_cast<std::uint8_t>(3 + i));
  for (auto& p : secret.s_hat) ntt(p);
  for (auto& p : e.v) ntt(p);

  for (std::size_t i = 0; i < 3; ++i) {
    KemPoly& t = pub.t_hat[i];
    t.fill(0);
    for (std::size_t j = 0; j < 3; ++j) poly_basemul_acc(t, pub.a_hat[3 * i + j], secret.s_hat[j]);
    poly_reduce(t);
    for (auto& c : t) c = fqmul(c, kMont2);
    poly_add(t, e.v[i]);
    poly_reduce(t);
    poly_to_positive(t);
    detail::declassify(t.data(), sizeof t);  // t̂ is the public key
    encode12(pub.bytes.data() + i * kPolyBytes, t);
  }
  pub.hash = sha3_256(pub.bytes);
}

MlKem768KeyPair pair_of(std::span<const std::uint8_t, 64> seed, bool deferred) {
  auto secret = std::make_unique<KemSecretState>();
  secret->seed = vl::crypto::Secret<64>(seed);
  secret->deferred = deferred;
  auto pub = std::make_unique<KemPublicState>();
  if (!deferred) expand_pair(*secret, *pub);
  return MlKem768KeyPair(std::move(secret), MlKem768PublicKey(std::move(pub)));
}

}  // namespace

void MlKem768KeyPair::expand() const noexcept {
  if (!secret_->deferred) return;
  // The public state is this pair's own, allocated with it and filled here, once.
  std::call_once(secret_->expanded,
                 [this] { expand_pair(*secret_, const_cast<KemPublicState&>(public_.state())); });
}

const MlKem768PublicKey& MlKem768KeyPair::public_key() const noexcept {
  expand();
  return public_;
}

const detail::KemSecretState& MlKem768KeyPair::secret_state() const noexcept {
  expand();
  return *secret_;
}

MlKem768KeyPair mlkem768_keypair_from_seed(std::span<const std::uint8_t, 64> seed) {
  return pair_of(seed, false);
}

MlKem768KeyPair mlkem768_keypair_deferred(std::span<const std::uint8_t, 64> seed) {
  return pair_of(seed, true);
}

MlKem768KeyPair mlkem768_generate(vl::crypto::Random& rng) {
  auto seed = rng.secret<64>();
  return mlkem768_keypair_from_seed(seed.view());
}

std::expected<MlKem768PublicKey, Error> mlkem768_parse_public_key(ByteView ek) {
  if (ek.size() != kMlKem768PublicKeyBytes) return std::unexpected(Error::InvalidLength);
  auto pub = std::make_unique<KemPublicState>();
  std::copy(ek.begin(), ek.end(), pub->bytes.begin());
  if (!finish_public_state(*pub)) return std::unexpected(Error::KeyNotReduced);
  return MlKem768PublicKey(std::move(pub));
}

MlKem768Encapsulation mlkem768_encapsulate(const MlKem768PublicKey& pk, vl::crypto::Random& rng) {
  auto m = rng.secret<32>();
  return encapsulate_with(pk.state(), m.view());
}

std::expected<vl::crypto::Secret<32>, Error> mlkem768_decapsulate(const MlKem768KeyPair& key,
                                                                  ByteView ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextBytes) return std::unexpected(Error::InvalidLength);
  const auto& s = key.secret_state();
  return decapsulate_with(s.s_hat, key.public_key().state(),
                          std::span<const std::uint8_t, 32>(s.seed.data() + 32, 32), ciphertext);
}

namespace detail {

MlKem768Encapsulation encapsulate_internal(const MlKem768PublicKey& pk,
                                           std::span<const std::uint8_t, 32> m) {
  return encapsulate_with(pk.state(), m);
}

std::expected<vl::crypto::Secret<32>, Error> decapsulate_expanded(ByteView dk, ByteView c) {
  if (dk.size() != kMlKem768DecapsulationKeyBytes || c.size() != kMlKem768CiphertextBytes)
    return std::unexpected(Error::InvalidLength);
  const ByteView ek = dk.subspan(3 * kPolyBytes, kMlKem768PublicKeyBytes);
  const ByteView stored_hash = dk.subspan(3 * kPolyBytes + kMlKem768PublicKeyBytes, 32);
  const std::span<const std::uint8_t, 32> z(dk.data() + kMlKem768DecapsulationKeyBytes - 32, 32);

  KemPublicState pub;
  std::copy(ek.begin(), ek.end(), pub.bytes.begin());
  (void)finish_public_state(pub);  // decapsulation checks the hash, not the modulus
  if (!std::equal(pub.hash.begin(), pub.hash.end(), stored_hash.begin()))
    return std::unexpected(Error::KeyHashMismatch);

  Wiped<KemVec> s_hat;
  for (std::size_t i = 0; i < 3; ++i) decode12(s_hat.v[i], dk.data() + i * kPolyBytes);
  return decapsulate_with(s_hat.v, pub, z, c);
}

vl::crypto::SecretBytes expanded_decapsulation_key(const MlKem768KeyPair& key) {
  vl::crypto::SecretBytes dk(kMlKem768DecapsulationKeyBytes);
  const auto& s = key.secret_state();
  Wiped<KemPoly> p;
  for (std::size_t i = 0; i < 3; ++i) {
    p.v = s.s_hat[i];
    poly_to_positive(p.v);
    encode12(dk.data() + i * kPolyBytes, p.v);
  }
  const auto& pub = key.public_key().state();
  std::copy(pub.bytes.begin(), pub.bytes.end(), dk.data() + 3 * kPolyBytes);
  std::copy(pub.hash.begin(), pub.hash.end(), dk.data() + 3 * kPolyBytes + kMlKem768PublicKeyBytes);
  std::copy(s.seed.data() + 32, s.seed.data() + 64,
            dk.data() + kMlKem768DecapsulationKeyBytes - 32);
  return dk;
}

}  // namespace detail
}  // namespace vl::pq
