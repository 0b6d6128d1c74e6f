#pragma once
// The array-represented ratchet tree (RFC 9420 sections 4, 7 and appendix C): tree math,
// resolutions, tree and parent hashes, validation, and TreeKEM path creation and processing.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <vl/crypto/random.hpp>
#include <vl/mls/detail/crypto.hpp>
#include <vl/mls/detail/messages.hpp>

namespace vl::mls::detail {

namespace tm {
std::uint32_t level(std::uint32_t x);
std::uint32_t node_width(std::uint32_t n_leaves);
std::uint32_t root(std::uint32_t n_leaves);
std::uint32_t left(std::uint32_t x);
std::uint32_t right(std::uint32_t x);
std::uint32_t parent(std::uint32_t x, std::uint32_t n_leaves);
std::uint32_t sibling(std::uint32_t x, std::uint32_t n_leaves);
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t n_leaves);
// True when x is in the subtree rooted at ancestor (x itself included).
bool in_subtree(std::uint32_t x, std::uint32_t ancestor);
std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y);
}  // namespace tm

class RatchetTree {
 public:
  // A tree whose only node is one leaf.
  static RatchetTree single(LeafNode leaf);
  // The received ratchet_tree list, padded to a full tree; nothing when the list is empty,
  // ends in a blank, or has a node of the wrong kind at a position.
  static std::optional<RatchetTree> from_list(const NodeList& nodes);
  // The list with trailing blanks cut.
  NodeList to_list() const;

  std::uint32_t n_leaves() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const std::optional<Node>& node(std::uint32_t x) const { return nodes_.at(x); }
  std::optional<Node>& node(std::uint32_t x) { return nodes_.at(x); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  bool blank(std::uint32_t x) const { return !nodes_.at(x).has_value(); }

  std::vector<std::uint32_t> resolution(std::uint32_t x) const;
  std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;

  // Tree hash of node x; `excluded` leaves count as blank and vanish from unmerged lists.
  Bytes tree_hash(std::uint32_t x, const std::vector<std::uint32_t>& excluded = {}) const;
  Bytes root_hash() const { return tree_hash(tm::root(n_leaves())); }
  // Every node's hash, index by node (one bottom-up pass).
  std::vector<Bytes> all_hashes() const;
  // ParentHash(P) with S as the co-path child (RFC 9420 section 7.9).
  Bytes parent_hash_of(std::uint32_t p, std::uint32_t s) const;
  // Every non-blank parent is parent-hash valid (section 7.9.2).
  bool parent_hashes_valid() const;

  // Adds leaf into the leftmost blank leaf (extending when none) and records it as unmerged
  // in every non-blank parent above; returns its leaf index.
  std::uint32_t add_leaf(LeafNode leaf);
  // Blanks the leaf and its direct path, then cuts the right half while it is empty.
  void remove_leaf(std::uint32_t leaf_index);
  // Blanks every parent on the leaf's direct path.
  void blank_direct_path(std::uint32_t leaf_index);
  void truncate();

  bool operator==(const RatchetTree&) const = default;

 private:
  void hash_into(std::uint32_t x, std::vector<Bytes>& out) const;
  std::vector<std::optional<Node>> nodes_;
};

// True when no encryption key (leaf or parent) and no signature key appears twice.
bool tree_keys_unique(const RatchetTree& tree);

// Result of creating an UpdatePath for our leaf (section 7.5).
struct PathCreation {
  UpdatePath path;
  SecretBytes commit_secret;
  SecretBytes leaf_secret_key;                            // our new leaf's HPKE private key
  std::map<std::uint32_t, SecretBytes> node_secret_keys;  // node index -> HPKE private key
  std::map<std::uint32_t, SecretBytes> path_secrets;      // node index -> path secret
};

// Applies a fresh path for `leaf_index` to `tree` (which already holds the proposals'
// effects): new keys on the filtered direct path, parent hashes, the re-signed leaf (source
// commit, template `leaf` for everything else), then encrypts the path secrets to the co-path
// resolutions minus `excluded_leaves`, under the context bytes that `context_for(tree_hash)`
// returns. Nothing when a resolution key is of small order.
std::optional<PathCreation> create_path(RatchetTree& tree, std::uint32_t leaf_index,
                                        const LeafNode& leaf, ByteView group_id,
                                        ByteView signature_seed,
                                        const std::vector<std::uint32_t>& excluded_leaves,
                                        const std::function<Bytes(ByteView)>& context_for,
                                        crypto::Random& random);

// Merges a received path from `sender` into tree (public part only): replaces the sender's
// leaf, sets the filtered direct path nodes, blanks the rest. Returns false when the node count
// does not match the filtered direct path or the leaf's parent hash does not verify.
bool merge_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path);
// True when every node of a merged path holds one ciphertext per node of its copath child's
// resolution, leaves in excluded_leaves left out: what every receiver can check, including
// one that decrypts nothing of it.
bool path_fits_resolutions(const RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                           const std::vector<std::uint32_t>& excluded_leaves);

// Finds, for receiver `me`, the node whose resolution entry it holds a key for and decrypts the
// path secret; then derives up to the root and checks every derived public key. Returns the
// commit secret and the new private keys, or nothing on any failure.
struct PathReception {
  SecretBytes commit_secret;
  std::map<std::uint32_t, SecretBytes> node_secret_keys;
  SecretBytes path_secret;  // the one decrypted (at the common ancestor)
};
std::optional<PathReception> receive_path(const RatchetTree& tree_after, std::uint32_t sender,
                                          std::uint32_t me, const UpdatePath& path,
                                          const std::map<std::uint32_t, SecretBytes>& my_keys,
                                          const std::vector<std::uint32_t>& excluded_leaves,
                                          ByteView context);

// Derives path secrets upward from node `start` (holding path_secret) through every non-blank
// ancestor, checking each derived public key against the tree; returns the commit secret and
// the keys, or nothing when a key differs.
std::optional<PathReception> derive_from_path_secret(const RatchetTree& tree, std::uint32_t start,
                                                     ByteView path_secret);

}  // namespace vl::mls::detail
