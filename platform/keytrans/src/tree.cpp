/*
 * Computes roots and paths of a 256-level binary hash tree that is almost entirely empty. Empty
 * subtrees take their hash from a shared table, so proofs and storage need to hold just the other
 * nodes. The verifier's side is is_canonical followed by fold; the prover's side is SparseTree,
 * which stores leaves and branch points and uses lift to cross the levels between them. Both sides
 * must agree on tags, bit order and defaults, or their roots differ.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vl/base.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/keytrans/tree.hpp>

#include "tree_internal.hpp"

namespace vl::keytrans {

namespace {

// Entry h is the hash of an empty subtree of height h, starting from 32 zero bytes at height 0.
// The local static is built once, on first use, even with several threads.
const std::array<Hash, 257>& empty_table() {
  static const std::array<Hash, 257> table = [] {
    std::array<Hash, 257> t{};
    for (std::size_t h = 1; h <= 256; ++h) t[h] = interior_node(t[h - 1], t[h - 1]);
    return t;
  }();
  return table;
}

// The leading tag separates leaf input from interior input, so the same 64 bytes hash differently
// in the two roles.
Hash node_hash(std::uint8_t tag, const Hash& a, const Hash& b) noexcept {
  std::array<std::uint8_t, 65> buf;
  buf[0] = tag;
  std::memcpy(buf.data() + 1, a.data(), 32);
  std::memcpy(buf.data() + 33, b.data(), 32);
  return vl::crypto::sha256(buf);
}

// The first bit at which two keys differ, or 256 when they are equal.
unsigned crit_bit(const Hash& a, const Hash& b) noexcept {
  // If the first difference is 0x50 against 0x40 in byte 1, the XOR is 0x10 with three leading
  // zeros, giving bit 11.
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned x = static_cast<unsigned>(a[i] ^ b[i]);
    if (x != 0)
      return i * 8 + static_cast<unsigned>(std::countl_zero(static_cast<std::uint8_t>(x)));
  }
  return 256;
}

}  // namespace

Hash empty_hash(unsigned height) {
  expect_or_fault(height <= 256, "a tree height is at most 256");
  return empty_table()[height];
}

Hash leaf_node(const Hash& key, const Hash& value_hash) noexcept {
  return node_hash(0x00, key, value_hash);
}

Hash interior_node(const Hash& left, const Hash& right) noexcept {
  return node_hash(0x01, left, right);
}

namespace internal {

bool is_canonical(std::span<const Sibling> siblings) {
  if (siblings.size() > 256) return false;
  unsigned last = 0;
  for (const Sibling& s : siblings) {
    if (s.depth <= last || s.depth > 256) return false;
    // A sibling at depth d roots a subtree of height 256 - d. Since fold fills in that default by
    // itself, listing it would give the same path a second encoding.
    if (s.hash == empty_table()[256 - s.depth]) return false;
    last = s.depth;
  }
  return true;
}

Hash fold(const Hash& key, const Hash& node, std::span<const Sibling> siblings) {
  const auto& empty = empty_table();
  Hash cur = node;
  auto next = siblings.rbegin();
  // Here t is the depth of cur, and bit t - 1 of the key says whether cur is the left or right
  // child. The list ascends by depth, so it is consumed from its end.
  for (unsigned t = 256; t >= 1; --t) {
    const Hash* s = &empty[256 - t];
    if (next != siblings.rend() && next->depth == t) {
      s = &next->hash;
      ++next;
    }
    cur = key_bit(key, t - 1) == 0 ? interior_node(cur, *s) : interior_node(*s, cur);
  }
  return cur;
}

Hash lift(const Hash& hash, const Hash& key, unsigned from, unsigned to) {
  const auto& empty = empty_table();
  Hash cur = hash;
  // When from equals to, the loop does not run and the hash comes back unchanged.
  for (unsigned t = from; t > to; --t) {
    const Hash& s = empty[256 - t];
    cur = key_bit(key, t - 1) == 0 ? interior_node(cur, s) : interior_node(s, cur);
  }
  return cur;
}

// An edge begins one level below its parent's branch: a parent at depth 5 gives 6. The root's edge
// reaches depth 0, so its lifted hash is the tree's root.
unsigned SparseTree::edge_top(std::uint32_t n) const noexcept {
  const std::uint32_t p = nodes_[n].parent;
  return p == kNone ? 0u : nodes_[p].depth + 1u;
}

// Needs the node's hash and its parent link to be current, so call it after either changes.
void SparseTree::relift(std::uint32_t n) {
  Node& node = nodes_[n];
  node.lifted = lift(node.hash, node.key, node.depth, edge_top(n));
}

void SparseTree::insert(const Hash& key, const Hash& value_hash) {
  Node leaf;
  leaf.key = key;
  leaf.value_hash = value_hash;
  leaf.hash = leaf_node(key, value_hash);
  const auto leaf_index = static_cast<std::uint32_t>(nodes_.size());
  if (root_ == kNone) {
    nodes_.push_back(leaf);
    root_ = leaf_index;
    relift(leaf_index);
    ++leaves_;
    return;
  }
  // Walk down to the node whose edge the new key leaves (or a leaf it differs from).
  std::uint32_t n = root_;
  unsigned j = 0;
  for (;;) {
    j = crit_bit(key, nodes_[n].key);
    // Thrown before anything is stored, so a duplicate key leaves the tree as it was.
    if (j == 256) throw Fault("two directory leaves share one position");
    // A leaf has depth 256 and j is below that here, so the walk ends at a leaf at the latest.
    if (j < nodes_[n].depth) break;
    n = nodes_[n].child[key_bit(key, nodes_[n].depth)];
  }
  // A new branch at depth j takes n's place under n's parent.
  const auto branch_index = static_cast<std::uint32_t>(nodes_.size() + 1);
  Node branch;
  // Keys below this branch agree on their first j bits, so the new key can stand for all of them
  // above it.
  branch.key = key;
  branch.depth = static_cast<std::uint16_t>(j);
  branch.parent = nodes_[n].parent;
  const unsigned side = key_bit(key, j);
  branch.child[side] = leaf_index;
  branch.child[1 - side] = n;
  leaf.parent = branch_index;
  // The leaf goes in first to match the indexes computed earlier, size() for the leaf and size() +
  // 1 for the branch.
  nodes_.push_back(leaf);
  nodes_.push_back(branch);
  if (branch.parent == kNone) {
    root_ = branch_index;
  } else {
    // This reference is taken after both push_back calls, which may move the nodes.
    Node& p = nodes_[branch.parent];
    p.child[p.child[0] == n ? 0 : 1] = branch_index;
  }
  nodes_[n].parent = branch_index;
  relift(leaf_index);
  // The new parent shortens n's edge, so its cached lifted hash no longer ends at the right depth.
  relift(n);
  // Rehash from the new branch up to the root.
  for (std::uint32_t b = branch_index; b != kNone; b = nodes_[b].parent) {
    Node& node = nodes_[b];
    // Both children's lifted hashes must be current, hence the relifts above and the bottom-up
    // order.
    node.hash = interior_node(nodes_[node.child[0]].lifted, nodes_[node.child[1]].lifted);
    relift(b);
  }
  ++leaves_;
}

Hash SparseTree::root() const {
  if (root_ == kNone) return empty_table()[256];
  return nodes_[root_].lifted;
}

std::vector<Sibling> SparseTree::siblings(const Hash& key) const {
  std::vector<Sibling> out;
  std::uint32_t n = root_;
  while (n != kNone) {
    const Node& node = nodes_[n];
    const unsigned j = crit_bit(key, node.key);
    if (j < node.depth) {
      // The key leaves this node's edge at depth j: the node's subtree, lifted to depth j + 1,
      // is the one non-default sibling below here.
      out.push_back(
          {static_cast<std::uint16_t>(j + 1), lift(node.hash, node.key, node.depth, j + 1)});
      break;
    }
    if (node.depth == 256) break;  // the key's own leaf
    const unsigned side = key_bit(key, node.depth);
    // The other child's lifted hash already sits at depth + 1, so no hashing is needed.
    out.push_back(
        {static_cast<std::uint16_t>(node.depth + 1), nodes_[node.child[1 - side]].lifted});
    n = node.child[side];
  }
  return out;
}

std::optional<Hash> SparseTree::find(const Hash& key) const {
  std::uint32_t n = root_;
  while (n != kNone && nodes_[n].depth != 256) n = nodes_[n].child[key_bit(key, nodes_[n].depth)];
  // The descent looks at branch bits alone, so a key not in the tree can still end at some leaf;
  // the full comparison settles it.
  if (n == kNone || nodes_[n].key != key) return std::nullopt;
  return nodes_[n].value_hash;
}

}  // namespace internal

}  // namespace vl::keytrans
