// verify_lookup and the tree-head message.

#include <sodium.h>

#include <bit>
#include <vl/keytrans/lookup.hpp>

#include "leaves.hpp"
#include "sodium.hpp"
#include "tree_internal.hpp"

namespace vl::keytrans {

namespace {

using internal::LeafKind;
using Failure = std::unexpected<Error>;

// Recomputes the root from one node at the leaf level. The four-iterator form of equal also
// returns false when the lengths differ.
bool leads_to(const Hash& key, const Hash& node, std::span<const Sibling> siblings, ByteView root) {
  const Hash top = internal::fold(key, node, siblings);
  return std::equal(top.begin(), top.end(), root.begin(), root.end());
}

}  // namespace

// The first failing check decides the error: inputs, then existence, marker and freshness. Tree
// positions come from verified VRF outputs, not from the proof's own claims, and the three paths
// must fold to the same root.
std::expected<std::vector<std::uint8_t>, Error> verify_lookup(const Domain& d, ByteView vrf_pk,
                                                              ByteView root,
                                                              std::uint64_t current_epoch,
                                                              ByteView label,
                                                              const LookupProof& p) {
  internal::ensure_sodium();
  // The size test comes first because the libsodium call reads 32 bytes.
  if (vrf_pk.size() != 32 || crypto_core_ed25519_is_valid_point(vrf_pk.data()) != 1)
    return Failure(Error::BadVrfKey);
  if (root.size() != 32) return Failure(Error::BadRoot);
  // A proof built in code is held to the same form as a parsed one.
  if (!internal::is_canonical(p.existence_proof.siblings) ||
      !internal::is_canonical(p.marker_proof.siblings) ||
      !internal::is_canonical(p.freshness_proof) || p.version == 0 || p.value.empty() ||
      p.value.size() > kMaxValueSize || label.size() > 0xffffffffu)
    return Failure(Error::MalformedProof);
  // With a current epoch of 0 this rejects every proof.
  if (p.epoch < 1 || p.epoch > current_epoch) return Failure(Error::EpochOutOfRange);

  // Existence: the fresh leaf of version v commits to the value and the publishing epoch.
  const auto beta = vrf_verify(vrf_pk, internal::vrf_alpha(d, LeafKind::fresh, p.version, label),
                               p.existence_vrf_proof);
  if (!beta) return Failure(Error::ExistenceVrfInvalid);
  const Hash key = internal::position_of(*beta);
  // Rebuilt from the claimed value, nonce, version and epoch, so altering one of them gives a hash
  // that differs from the leaf in the path.
  const Hash vh = internal::fresh_value_hash(
      d, internal::commitment(d, p.commitment_nonce, p.version, label, p.value), p.epoch);
  if (vh != p.existence_proof.leaf) return Failure(Error::CommitmentMismatch);
  if (!leads_to(key, leaf_node(key, vh), p.existence_proof.siblings, root))
    return Failure(Error::ExistencePathInvalid);

  // Marker: version 2^floor(log2 v) was published, so versions cannot be skipped unseen.
  const std::uint64_t marker = std::bit_floor(p.version);
  // Version 6 has marker 4; version 4 is its own marker. The earlier rejection of version 0 keeps
  // the marker at 1 or more.
  const auto beta_m = vrf_verify(vrf_pk, internal::vrf_alpha(d, LeafKind::fresh, marker, label),
                                 p.marker_vrf_proof);
  if (!beta_m) return Failure(Error::MarkerVrfInvalid);
  const Hash key_m = internal::position_of(*beta_m);
  // The proof carries no value for the marker version, so its leaf hash is taken as given. The
  // path then shows that a leaf exists at the marker's position, not what it commits to.
  if (p.marker_proof.leaf == Hash{} ||
      !leads_to(key_m, leaf_node(key_m, p.marker_proof.leaf), p.marker_proof.siblings, root))
    return Failure(Error::MarkerPathInvalid);

  // Freshness: version v's stale position is empty, so v is the newest as of this root.
  const auto beta_f = vrf_verify(vrf_pk, internal::vrf_alpha(d, LeafKind::stale, p.version, label),
                                 p.freshness_vrf_proof);
  if (!beta_f) return Failure(Error::FreshnessVrfInvalid);
  // An empty position holds the bare height-0 default, so it is folded directly and not wrapped by
  // leaf_node.
  if (!leads_to(internal::position_of(*beta_f), empty_hash(0), p.freshness_proof, root))
    return Failure(Error::FreshnessPathInvalid);

  return p.value;
}

std::vector<std::uint8_t> tree_head_message(const Domain& d, std::uint64_t tree_size,
                                            const Hash& root, std::int64_t timestamp_s) {
  expect_or_fault(d.tree_head.size() == 17, "the tree-head label is 17 bytes");
  Bytes m;
  // 17 label bytes, 1 zero byte, 8 for the size, 32 for the root and 8 for the time make 66.
  m.reserve(66);
  append(m, as_bytes(d.tree_head));
  m.push_back(0x00);
  put_u64le(m, tree_size);
  append(m, root);
  // The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
  put_u64le(m, static_cast<std::uint64_t>(timestamp_s));
  return m;
}

}  // namespace vl::keytrans
