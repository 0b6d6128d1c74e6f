#pragma once
// The sparse Merkle tree: depth 256, SHA-256, with a default hash for every empty subtree.
// A leaf's position is the first 32 bytes of its VRF output, read from the most significant
// bit of byte 0 down (bit i chooses the child at depth i + 1: 0 left, 1 right).

#include <array>
#include <cstdint>
#include <vector>

namespace vl::keytrans {

using Hash = std::array<std::uint8_t, 32>;

// Returns EMPTY[height]: 32 zero bytes at height 0, SHA-256(0x01 || EMPTY[h-1] || EMPTY[h-1])
// above; throws vl::Fault for a height above 256.
Hash empty_hash(unsigned height);
// Returns the leaf node SHA-256(0x00 || key || value_hash).
Hash leaf_node(const Hash& key, const Hash& value_hash) noexcept;
// Returns the interior node SHA-256(0x01 || left || right).
Hash interior_node(const Hash& left, const Hash& right) noexcept;

// A non-default sibling on a path: the sibling of the path's node at `depth` (1..256).
struct Sibling {
  std::uint16_t depth;
  Hash hash;
  friend bool operator==(const Sibling&, const Sibling&) = default;
};

// A membership path: the leaf's value hash and its non-default siblings, depths ascending.
struct Path {
  Hash leaf;
  std::vector<Sibling> siblings;
  friend bool operator==(const Path&, const Path&) = default;
};

}  // namespace vl::keytrans
