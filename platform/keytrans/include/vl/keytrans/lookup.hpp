#pragma once
// Lookup proofs: their JSON form, their verification, and the signed tree-head message.
//
// A passing proof shows, relative to the root R it is checked against, that the label has a
// fresh leaf for version v at the position its VRF output fixes, that the leaf commits to the
// proven value and to a publishing epoch 1..E, that version 2^floor(log2 v) was published (the
// marker), and that version v is not superseded (its stale position is empty).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include <vl/base.hpp>
#include <vl/keytrans/error.hpp>
#include <vl/keytrans/tree.hpp>
#include <vl/keytrans/vrf.hpp>

namespace vl::keytrans {

// The product's domain-separation labels (raw ASCII, no terminator). The views must outlive
// every object built with the Domain (string literals do).
struct Domain {
  std::string_view vrf_input, commitment, fresh_leaf, stale_leaf, nonce, tree_head;
};

struct LookupProof {
  std::uint64_t epoch = 0;  // the epoch that published `version`
  std::vector<std::uint8_t> value;
  std::uint64_t version = 0;
  VrfProof existence_vrf_proof{};
  Path existence_proof;
  VrfProof marker_vrf_proof{};
  Path marker_proof;
  VrfProof freshness_vrf_proof{};
  std::vector<Sibling> freshness_proof;
  Hash commitment_nonce{};
  friend bool operator==(const LookupProof&, const LookupProof&) = default;
};

inline constexpr std::size_t kMaxProofText = 131072;
inline constexpr std::size_t kMaxValueSize = 1024;

// Reads the JSON text of a lookup proof: ProofTooLarge above 131,072 bytes, MalformedProof for
// any other departure from the form (a member missing or given twice, a wrong hex length,
// a number that is not a plain integer in range, more than 256 siblings, nesting deeper than
// 8 levels, anything but white space after the object). Unknown members are ignored.
[[nodiscard]] std::expected<LookupProof, Error> parse_lookup_proof(std::string_view text);

// The compact JSON text of a proof, keys in ascending byte order at every level, hex in lower
// case.
std::string write_lookup_proof(const LookupProof& proof);

// Verifies a proof for `label` against `root` with `current_epoch` as the newest epoch and
// returns the proven value; the first failing check gives its error (BadVrfKey, BadRoot,
// MalformedProof for non-canonical sibling lists, a version of 0 or a value outside 1..1024
// bytes, EpochOutOfRange, then the existence, marker and freshness errors in that order). The
// caller compares the value with what it expects, length included.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> verify_lookup(
    const Domain& domain, ByteView vrf_pk, ByteView root, std::uint64_t current_epoch,
    ByteView label, const LookupProof& proof);

// The 66 bytes the log, every witness and the auditor sign: tree_head label (17 bytes), 0x00,
// tree_size (u64 LE), root, timestamp_s (i64 LE). Throws vl::Fault unless domain.tree_head is
// 17 bytes long.
std::vector<std::uint8_t> tree_head_message(const Domain& domain, std::uint64_t tree_size,
                                            const Hash& root, std::int64_t timestamp_s);

}  // namespace vl::keytrans
