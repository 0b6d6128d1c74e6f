// The sparse Merkle tree: default hashes, the canonical form of paths, and the prover's trie
// against a naive evaluation over the sorted leaf list.

#include <gtest/gtest.h>

#include <algorithm>
#include <vl/crypto/random.hpp>
#include <vl/keytrans/tree.hpp>

#include "kt_fixture.hpp"
#include "tree_internal.hpp"

namespace {

using vl::keytrans::Hash;
using vl::keytrans::Sibling;
using namespace vl::keytrans::internal;
using kt_fixture::hex_of;

// Checks the sparse Merkle tree from three sides: the default hashes of empty subtrees, the rules
// a sibling list must meet, and the trie itself. The trie's roots are compared with a slow
// recursive evaluation over a sorted copy of the same leaves. The paths it returns are then folded
// back to that root, from a leaf node for stored keys and from the empty leaf for absent ones.
// Altered paths must miss the root.
TEST(Tree, DefaultHashes) {
  EXPECT_EQ(hex_of(vl::keytrans::empty_hash(0)), std::string(64, '0'));
  EXPECT_EQ(hex_of(vl::keytrans::empty_hash(1)),
            "ae0798d0ecaed2b778eddebf18f071a561c53658c05e76cedecc27cafbdbc577");
  EXPECT_EQ(hex_of(vl::keytrans::empty_hash(256)),
            "6155289130893872355eac98042d22aefa2c2e708bea169402760e3b55f9a2dc");
  // The argument is a height above the leaves, so 256 is the whole empty tree and the largest one
  // accepted.
  EXPECT_THROW((void)vl::keytrans::empty_hash(257), vl::Fault);
  EXPECT_EQ(hex_of(SparseTree().root()), hex_of(vl::keytrans::empty_hash(256)));
}

TEST(Tree, CanonicalSiblingLists) {
  const Hash h = kt_fixture::fixed<32>(std::string(64, 'a'));
  std::vector<Sibling> full;
  for (std::uint16_t t = 1; t <= 256; ++t) full.push_back({t, h});
  auto longer = full;
  // Breaks two rules at once: one entry too many, and depth 256 repeated.
  longer.push_back({256, h});
  struct Case {
    const char* what;
    std::vector<Sibling> siblings;
    bool canonical;
  };
  // Depths must lie in 1 to 256 and strictly ascend, and no entry may carry the default hash of
  // its own height. Depth 10 roots a subtree of height 256 - 10 = 246, hence empty_hash(246) in
  // the last case.
  const Case cases[] = {
      {"empty", {}, true},
      {"ascending", {{1, h}, {7, h}, {256, h}}, true},
      {"all 256 depths", full, true},
      {"depth 0", {{0, h}}, false},
      {"depth 257", {{257, h}}, false},
      {"repeated depth", {{3, h}, {3, h}}, false},
      {"descending", {{5, h}, {4, h}}, false},
      {"257 entries", longer, false},
      {"a default hash", {{2, h}, {10, vl::keytrans::empty_hash(246)}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_canonical(c.siblings), c.canonical) << c.what;
}

struct Leaf {
  Hash key, value_hash;
};

// The root of the leaves whose keys share `depth` leading bits, evaluated level by level.
Hash naive_root(std::span<const Leaf> leaves, unsigned depth) {
  if (leaves.empty()) return vl::keytrans::empty_hash(256 - depth);
  if (depth == 256) return vl::keytrans::leaf_node(leaves[0].key, leaves[0].value_hash);
  // The binary search needs the leaves sorted by key, so that those with a 0 at this bit come
  // first.
  const auto split = std::partition_point(
      leaves.begin(), leaves.end(), [&](const Leaf& l) { return key_bit(l.key, depth) == 0; });
  const auto n = static_cast<std::size_t>(split - leaves.begin());
  return vl::keytrans::interior_node(naive_root(leaves.first(n), depth + 1),
                                     naive_root(leaves.subspan(n), depth + 1));
}

// Needs n of at least 3, because the first three entries are written by index.
std::vector<Leaf> random_leaves(vl::crypto::Random& rng, std::size_t n) {
  std::vector<Leaf> leaves(n);
  for (Leaf& l : leaves) {
    rng.fill(l.key);
    rng.fill(l.value_hash);
  }
  // A few keys that share long prefixes, so that deep branches and long edges both occur.
  leaves[1].key = leaves[0].key;
  // Flips the final key bit, so keys 0 and 1 share 255 bits and part only at the last level.
  leaves[1].key[31] ^= 0x01;
  leaves[2].key = leaves[0].key;
  // Flips the top bit of byte 16, so this key parts from key 0 after 128 bits.
  leaves[2].key[16] ^= 0x80;
  return leaves;
}

TEST(Tree, TrieMatchesNaiveEvaluationAndPathsFold) {
  vl::crypto::SeededRandom rng(7);
  auto leaves = random_leaves(rng, 200);
  SparseTree tree;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    tree.insert(leaves[i].key, leaves[i].value_hash);
    if (i < 20 || i + 1 == leaves.size()) {  // the root after each early insert, and at the end
      std::vector<Leaf> sorted(leaves.begin(), leaves.begin() + static_cast<long>(i) + 1);
      std::sort(sorted.begin(), sorted.end(),
                [](const Leaf& a, const Leaf& b) { return a.key < b.key; });
      ASSERT_EQ(hex_of(tree.root()), hex_of(naive_root(sorted, 0))) << "after " << i + 1;
    }
  }
  const Hash root = tree.root();
  for (const Leaf& l : leaves) {
    const auto path = tree.siblings(l.key);
    ASSERT_TRUE(is_canonical(path));
    ASSERT_EQ(tree.find(l.key), l.value_hash);
    ASSERT_EQ(fold(l.key, vl::keytrans::leaf_node(l.key, l.value_hash), path), root);
    ASSERT_NE(fold(l.key, vl::keytrans::empty_hash(0), path), root);  // a member is not absent
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto broken = path;
      // A path can hold more than 32 entries, so the modulo keeps the byte index inside the hash.
      broken[i].hash[i % 32] ^= 0x04;
      ASSERT_NE(fold(l.key, vl::keytrans::leaf_node(l.key, l.value_hash), broken), root);
    }
  }
  for (int i = 0; i < 200; ++i) {
    Hash absent;
    rng.fill(absent);
    // Parts from key 0 at bit 30 * 8 + 3 = 243, inside the stretch that keys 0 and 1 share.
    if (i == 0) absent = leaves[0].key, absent[30] ^= 0x10;  // leaves a long shared edge
    const auto path = tree.siblings(absent);
    ASSERT_TRUE(is_canonical(path));
    ASSERT_FALSE(tree.find(absent));
    ASSERT_EQ(fold(absent, vl::keytrans::empty_hash(0), path), root) << i;
    if (!path.empty()) {
      auto broken = path;
      broken.back().hash[0] ^= 0x01;
      ASSERT_NE(fold(absent, vl::keytrans::empty_hash(0), broken), root);
    }
  }
  // A key that is already stored is refused even with a different value, and the size stays at
  // 200.
  EXPECT_THROW(tree.insert(leaves[5].key, leaves[6].value_hash), vl::Fault);
  EXPECT_EQ(tree.size(), 200u);
}

}  // namespace
