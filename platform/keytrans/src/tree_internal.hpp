#pragma once
// Private: path folding, the canonical form of sibling lists, and the prover's compressed
// binary trie over 256-bit keys.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <vl/keytrans/tree.hpp>

namespace vl::keytrans::internal {

// Bit i (0 = the most significant bit of byte 0) of a key.
inline unsigned key_bit(const Hash& key, unsigned i) noexcept {
  return (key[i / 8] >> (7 - i % 8)) & 1u;
}

// Depths strictly ascending within 1..256, at most 256 entries, no hash equal to its depth's
// default: the one encoding each path has.
bool is_canonical(std::span<const Sibling> siblings);

// Folds `node` (at depth 256, the leaf level) up to the root along key's path; depths missing
// from `siblings` take the default. `siblings` must be canonical.
Hash fold(const Hash& key, const Hash& node, std::span<const Sibling> siblings);

// Folds `hash`, the node at depth `from` on key's path, up to depth `to` (< from) with default
// siblings all the way.
Hash lift(const Hash& hash, const Hash& key, unsigned from, unsigned to);

// A crit-bit trie whose nodes cache their own hash and that hash lifted to the top of their
// incoming edge, so an insert costs one hash per level of the new leaf's path and a member's
// path reads O(log N) cached hashes.
class SparseTree {
 public:
  // Inserts a leaf; throws vl::Fault when the key is present already (two VRF outputs that
  // agree in 256 bits).
  void insert(const Hash& key, const Hash& value_hash);
  // The root (EMPTY[256] when empty).
  Hash root() const;
  // The non-default siblings of key's path, depths ascending: a membership path when the key
  // is present, else the non-membership path whose fold of EMPTY[0] gives the root when the
  // position is empty.
  std::vector<Sibling> siblings(const Hash& key) const;
  // The value hash stored at key, if any.
  std::optional<Hash> find(const Hash& key) const;
  std::size_t size() const noexcept { return leaves_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Node {
    Hash key;         // a leaf's key; for a branch, the key of one leaf below it
    Hash value_hash;  // leaves only
    Hash hash;        // the node's own hash at its depth
    Hash lifted;      // `hash` lifted to the top of the incoming edge
    std::uint32_t child[2] = {kNone, kNone};
    std::uint32_t parent = kNone;
    std::uint16_t depth = 256;  // 256 for a leaf, else the crit bit: children at depth + 1
  };
  unsigned edge_top(std::uint32_t n) const noexcept;
  void relift(std::uint32_t n);

  std::vector<Node> nodes_;
  std::uint32_t root_ = kNone;
  std::size_t leaves_ = 0;
};

}  // namespace vl::keytrans::internal
