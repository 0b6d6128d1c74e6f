#pragma once
// ECVRF-EDWARDS25519-SHA512-TAI (RFC 9381, suite 0x03): a verifiable random function whose
// output fixes where a label sits in the directory's tree, so that the tree's hashes reveal
// nothing about which names it holds.

#include <array>
#include <cstdint>
#include <optional>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace vl::keytrans {

using VrfProof = std::array<std::uint8_t, 80>;   // Gamma (32) || c (16, LE) || s (32, LE)
using VrfOutput = std::array<std::uint8_t, 64>;  // beta
using VrfPublicKey = std::array<std::uint8_t, 32>;

// Returns beta when pi is a valid proof for alpha under the 32-byte key pk, nullopt (INVALID)
// for anything else: a key or Gamma that is not a canonical point of the prime-order subgroup,
// s not below the group order, or a challenge that does not match.
[[nodiscard]] std::optional<VrfOutput> vrf_verify(ByteView pk, ByteView alpha, ByteView pi);

// Returns beta = proof_to_hash(pi) (RFC 9381 section 5.2) without checking the proof; nullopt
// unless pi is 80 bytes with a Gamma that is a valid point.
[[nodiscard]] std::optional<VrfOutput> vrf_proof_to_hash(ByteView pi);

// The try-and-increment result, for vector runs: the encoded point H and the counter at which
// it was found.
struct CurvePoint {
  std::array<std::uint8_t, 32> point;
  unsigned ctr;
};
// Returns encode_to_curve(pk, alpha) (RFC 9381 section 5.4.1.1, salt = pk); nullopt unless pk
// is 32 bytes, or when no counter up to 255 gives a point (for honest input about 2^-256).
[[nodiscard]] std::optional<CurvePoint> vrf_encode_to_curve(ByteView pk, ByteView alpha);

// The prover's key: an RFC 8032 seed. The expanded hash and the nonce are wiped after each use.
class VrfSecretKey {
 public:
  explicit VrfSecretKey(vl::crypto::Secret<32> seed);
  VrfSecretKey(VrfSecretKey&&) noexcept = default;
  VrfSecretKey& operator=(VrfSecretKey&&) noexcept = default;

  // The public key Y = x·B.
  VrfPublicKey public_key() const noexcept { return public_key_; }
  // Returns the deterministic proof for alpha (RFC 9381 section 5.1).
  VrfProof prove(ByteView alpha) const;
  // Returns beta of prove(alpha) without building the proof (the prover places leaves with it).
  VrfOutput output(ByteView alpha) const;

 private:
  vl::crypto::Secret<32> seed_;
  VrfPublicKey public_key_{};
};

}  // namespace vl::keytrans
