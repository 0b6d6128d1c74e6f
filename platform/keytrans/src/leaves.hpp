#pragma once
// Private: what a leaf commits to, shared by the verifier and the prover.

#include <cstdint>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/keytrans/lookup.hpp>
#include <vl/keytrans/tree.hpp>

namespace vl::keytrans::internal {

enum class LeafKind : std::uint8_t { fresh = 0x00, stale = 0x01 };

// vrf_input || flag || v (u64) || label.
Bytes vrf_alpha(const Domain& d, LeafKind kind, std::uint64_t version, ByteView label);
// SHA-256(commitment || nonce || v (u64) || len(label) (u32) || label || value); throws
// vl::Fault for a label longer than 2^32 - 1 bytes.
Hash commitment(const Domain& d, const Hash& nonce, std::uint64_t version, ByteView label,
                ByteView value);
// SHA-256(fresh_leaf || commitment || e (u64)), e the epoch that published the version.
Hash fresh_value_hash(const Domain& d, const Hash& commitment, std::uint64_t epoch);
// SHA-256(stale_leaf || e' (u64)), e' the epoch that superseded the version.
Hash stale_value_hash(const Domain& d, std::uint64_t epoch);
// HMAC-SHA256(commitment key, nonce || v (u64) || label).
Hash commitment_nonce(const Domain& d, const vl::crypto::Secret<32>& key, std::uint64_t version,
                      ByteView label);
// The leaf key K = beta[0..32].
Hash position_of(const VrfOutput& beta) noexcept;

}  // namespace vl::keytrans::internal
