/*
 * Builds the byte strings and hashes that tie a directory entry to its place and content in the
 * tree. A label and version pass through vrf_alpha and the VRF, and position_of cuts the output to
 * a tree key. The value passes through commitment and then fresh_value_hash to become the leaf's
 * value hash. Prover and verifier must hash identical bytes, so field order and integer widths are
 * part of the format.
 */
#include "leaves.hpp"

#include <algorithm>
#include <limits>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/hmac.hpp>

namespace vl::keytrans::internal {

Bytes vrf_alpha(const Domain& d, LeafKind kind, std::uint64_t version, ByteView label) {
  Bytes a;
  // The 9 is one flag byte plus the eight-byte version.
  a.reserve(d.vrf_input.size() + 9 + label.size());
  append(a, as_bytes(d.vrf_input));
  a.push_back(static_cast<std::uint8_t>(kind));
  put_u64le(a, version);
  append(a, label);
  return a;
}

Hash commitment(const Domain& d, const Hash& nonce, std::uint64_t version, ByteView label,
                ByteView value) {
  expect_or_fault(label.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "a directory label is shorter than 2^32 bytes");
  Bytes lengths;
  put_u64le(lengths, version);
  // Hashing the length keeps label "ab" with value "c" distinct from label "a" with value "bc".
  put_u32le(lengths, static_cast<std::uint32_t>(label.size()));
  vl::crypto::Sha256 h;
  h.update(as_bytes(d.commitment)).update(nonce).update(lengths).update(label).update(value);
  return h.finish();
}

Hash fresh_value_hash(const Domain& d, const Hash& commitment, std::uint64_t epoch) {
  Bytes e;
  put_u64le(e, epoch);
  vl::crypto::Sha256 h;
  h.update(as_bytes(d.fresh_leaf)).update(commitment).update(e);
  return h.finish();
}

Hash stale_value_hash(const Domain& d, std::uint64_t epoch) {
  Bytes e;
  put_u64le(e, epoch);
  vl::crypto::Sha256 h;
  h.update(as_bytes(d.stale_leaf)).update(e);
  return h.finish();
}

Hash commitment_nonce(const Domain& d, const vl::crypto::Secret<32>& key, std::uint64_t version,
                      ByteView label) {
  Bytes msg;
  append(msg, as_bytes(d.nonce));
  put_u64le(msg, version);
  append(msg, label);
  const auto tag = vl::crypto::hmac_sha256(key.view(), msg);
  Hash n;
  std::copy(tag.view().begin(), tag.view().end(), n.begin());
  return n;
}

Hash position_of(const VrfOutput& beta) noexcept {
  Hash k;
  // Keeps the first half of the 64-byte SHA-512 output.
  std::copy(beta.begin(), beta.begin() + 32, k.begin());
  return k;
}

}  // namespace vl::keytrans::internal
