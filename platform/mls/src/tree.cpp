// Ratchet tree, tree hashes, parent hashes and TreeKEM (RFC 9420 sections 4, 7, appendix C).

#include <algorithm>
#include <set>
#include <string>
#include <vl/crypto/secret.hpp>
#include <vl/mls/detail/tree.hpp>

namespace vl::mls::detail {

namespace tm {
// Counts the trailing one bits, which is a node's height in the in-order numbering: leaves are
// even and give 0, while 11 (binary 1011) gives 2.
std::uint32_t level(std::uint32_t x) {
  std::uint32_t k = 0;
  while (((x >> k) & 1u) == 1u) ++k;
  return k;
}
// Four leaves take 7 slots. Zero is handled apart because n - 1 would wrap.
std::uint32_t node_width(std::uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }
// Finds the largest k with 2^k no greater than the width and returns 2^k - 1: for four leaves the
// width is 7, k is 2 and the root is 3.
std::uint32_t root(std::uint32_t n) {
  std::uint32_t w = node_width(n);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}
// A leaf has no children; it is its own answer.
std::uint32_t left(std::uint32_t x) {
  std::uint32_t k = level(x);
  // Clearing the bit below the trailing ones' top goes left: 3 has level 2, and 3 ^ 2 = 1. The
  // right child flips two bits: 3 ^ 6 = 5.
  return k == 0 ? x : x ^ (1u << (k - 1));
}
std::uint32_t right(std::uint32_t x) {
  std::uint32_t k = level(x);
  return k == 0 ? x : x ^ (3u << (k - 1));
}
// Sets the lowest zero bit and clears the one above it: for 5, k is 1 and b is 1, so 7 ^ 4 = 3.
// The root is not recognised, so callers must stop there themselves.
std::uint32_t parent(std::uint32_t x, std::uint32_t /*n_leaves*/) {
  std::uint32_t k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}
std::uint32_t sibling(std::uint32_t x, std::uint32_t n) {
  std::uint32_t p = parent(x, n);
  // In-order numbering puts a left child below its parent and a right child above it, so this
  // comparison tells which side x is on.
  return x < p ? right(p) : left(p);
}
// Runs bottom up, leaves out x and ends with the root; leaf node 0 of four leaves gives 1, 3. It
// is empty when x is the root. x must lie inside the tree, or the climb need not meet r.
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t n) {
  std::vector<std::uint32_t> d;
  std::uint32_t r = root(n);
  while (x != r) {
    x = parent(x, n);
    d.push_back(x);
  }
  return d;
}
// Compares the bits above a's level, so a counts as inside its own subtree. x must not be higher
// than a: 7 >> 2 equals 5 >> 2 although 7 is above 5. The callers here pass leaves.
bool in_subtree(std::uint32_t x, std::uint32_t a) {
  std::uint32_t k = level(a);
  return (x >> (k + 1)) == (a >> (k + 1));
}
// Takes node indices of leaves. Shifts both until the common prefix is left, then rebuilds the
// node from it: 4 and 6 meet after two shifts at 1, giving 4 + 2 - 1 = 5.
std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y) {
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  return k == 0 ? x : (x << k) + (1u << (k - 1)) - 1;
}
}  // namespace tm

RatchetTree RatchetTree::single(LeafNode leaf) {
  RatchetTree t;
  t.nodes_.emplace_back(Node{std::move(leaf)});
  return t;
}

std::optional<RatchetTree> RatchetTree::from_list(const NodeList& nodes) {
  // A list must end in a present node, the form to_list produces, so a tree has just one accepted
  // length.
  if (nodes.empty() || !nodes.back().has_value()) return std::nullopt;
  // A tree's width is odd, and the cap keeps the rounding up below well within 32 bits.
  if (nodes.size() % 2 == 0 || nodes.size() > (1u << 30)) return std::nullopt;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Leaves sit at even slots and parents at odd ones. Later code picks leaf() or parent() from
    // the index alone and relies on this.
    if (nodes[i] && nodes[i]->is_leaf() != (i % 2 == 0)) return std::nullopt;
  }
  RatchetTree t;
  t.nodes_ = nodes;
  // Rounds up to a power of two leaves, so that the index arithmetic for children stays inside
  // nodes_: 5 nodes hold 3 leaves and are widened with blanks to 7.
  std::uint32_t leaves = 1;
  while (leaves < t.n_leaves()) leaves *= 2;
  t.nodes_.resize(tm::node_width(leaves));
  return t;
}

NodeList RatchetTree::to_list() const {
  NodeList out = nodes_;
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  // The product is 64 bits wide because in 32 bits leaf index 2^31 would wrap to node 0 and pass
  // the range check.
  std::uint64_t x = 2ull * leaf_index;
  if (x >= nodes_.size() || !nodes_[x]) return nullptr;
  return &nodes_[x]->leaf();
}

// Lists the nodes whose keys together reach everyone below x. The order is part of the protocol:
// create_path emits ciphertexts in it and receive_path finds its own by position.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t x) const {
  if (nodes_[x]) {
    std::vector<std::uint32_t> r{x};
    if (!nodes_[x]->is_leaf()) {
      // Unmerged leaves were added after this node's key was set and do not hold its private key,
      // so they are listed separately, converted from leaf to node index.
      for (auto u : nodes_[x]->parent().unmerged_leaves) r.push_back(2 * u);
    }
    return r;
  }
  if (tm::level(x) == 0) return {};
  auto l = resolution(tm::left(x));
  auto r = resolution(tm::right(x));
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

std::vector<std::uint32_t> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  std::uint32_t x = 2 * leaf_index;
  std::uint32_t n = n_leaves();
  std::uint32_t r = tm::root(n);
  while (x != r) {
    std::uint32_t p = tm::parent(x, n);
    std::uint32_t s = tm::sibling(x, n);
    // A parent whose off-path child resolves to nothing has nobody to receive its secret and is
    // left out. With leaf 1 blank, leaf 0 skips node 1 and goes on to node 3.
    if (!resolution(s).empty()) out.push_back(p);
    x = p;
  }
  return out;
}

// Hashes the subtree as if the excluded leaves were blank, dropping them from the unmerged lists
// too. With nothing excluded it hashes the same bytes as hash_into.
Bytes RatchetTree::tree_hash(std::uint32_t x, const std::vector<std::uint32_t>& excluded) const {
  Writer w;
  auto is_excluded = [&](std::uint32_t leaf) {
    return std::find(excluded.begin(), excluded.end(), leaf) != excluded.end();
  };
  if (tm::level(x) == 0) {
    w.u8(1);
    w.u32(x / 2);
    bool present = nodes_[x].has_value() && !is_excluded(x / 2);
    w.boolean(present);
    if (present) nodes_[x]->leaf().encode(w);
  } else {
    w.u8(2);
    w.boolean(nodes_[x].has_value());
    if (nodes_[x]) {
      // Works on a copy, since the erase below must not touch the tree.
      ParentNode p = nodes_[x]->parent();
      std::erase_if(p.unmerged_leaves, is_excluded);
      p.encode(w);
    }
    w.opaque(tree_hash(tm::left(x), excluded));
    w.opaque(tree_hash(tm::right(x), excluded));
  }
  return hash(w.bytes());
}

void RatchetTree::hash_into(std::uint32_t x, std::vector<Bytes>& out) const {
  Writer w;
  if (tm::level(x) == 0) {
    w.u8(1);
    w.u32(x / 2);
    w.boolean(nodes_[x].has_value());
    if (nodes_[x]) nodes_[x]->leaf().encode(w);
  } else {
    // Children go first, because their slots in out are read below.
    hash_into(tm::left(x), out);
    hash_into(tm::right(x), out);
    w.u8(2);
    w.boolean(nodes_[x].has_value());
    if (nodes_[x]) nodes_[x]->parent().encode(w);
    w.opaque(out[tm::left(x)]);
    w.opaque(out[tm::right(x)]);
  }
  out[x] = hash(w.bytes());
}

std::vector<Bytes> RatchetTree::all_hashes() const {
  // One slot per node index, so each subtree is hashed once and its result reused by the parent.
  std::vector<Bytes> out(nodes_.size());
  hash_into(tm::root(n_leaves()), out);
  return out;
}

// p must be a present parent and s its child on the side away from the node that will carry the
// hash. Leaves unmerged at p are excluded from the sibling's hash, so adding a leaf later does not
// break hashes already stored.
Bytes RatchetTree::parent_hash_of(std::uint32_t p, std::uint32_t s) const {
  const ParentNode& pn = nodes_[p]->parent();
  Writer w;
  w.opaque(pn.encryption_key);
  w.opaque(pn.parent_hash);
  w.opaque(tree_hash(s, pn.unmerged_leaves));
  return hash(w.bytes());
}

namespace {
const Bytes& parent_hash_field(const Node& n) {
  return n.is_leaf() ? n.leaf().parent_hash : n.parent().parent_hash;
}
}  // namespace

bool RatchetTree::parent_hashes_valid() const {
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    if (!nodes_[p]) continue;
    const auto& unmerged = nodes_[p]->parent().unmerged_leaves;
    bool valid = false;
    // Nothing records from which side p was last set, so both children are tried and one match is
    // enough.
    for (int side = 0; side < 2 && !valid; ++side) {
      std::uint32_t c = side == 0 ? tm::left(p) : tm::right(p);
      std::uint32_t s = side == 0 ? tm::right(p) : tm::left(p);
      Bytes ph = parent_hash_of(p, s);
      for (auto d : resolution(c)) {
        // A leaf unmerged at p came after p's key and cannot vouch for it.
        if (tm::level(d) == 0 &&
            std::find(unmerged.begin(), unmerged.end(), d / 2) != unmerged.end()) {
          continue;
        }
        const Node& dn = *nodes_[d];
        // A leaf's parent hash has meaning only when the leaf came from a commit.
        if (dn.is_leaf() && dn.leaf().source != LeafNodeSource::Commit) continue;
        if (parent_hash_field(dn) == ph) {
          valid = true;
          break;
        }
      }
    }
    if (!valid) return false;
  }
  return true;
}

// Takes the leftmost blank leaf. A full tree doubles: with four leaves the new one gets index 4
// and the width goes from 7 to 15, existing nodes keeping their indices.
std::uint32_t RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t index = 0;
  while (index < n_leaves() && nodes_[2 * index]) ++index;
  if (index == n_leaves()) {
    std::uint32_t leaves = n_leaves() == 0 ? 1 : n_leaves() * 2;
    nodes_.resize(tm::node_width(leaves));
  }
  nodes_[2 * index] = Node{std::move(leaf)};
  for (auto p : tm::direct_path(2 * index, n_leaves())) {
    if (nodes_[p]) {
      auto& u = nodes_[p]->parent().unmerged_leaves;
      // Inserting at the upper bound keeps the list sorted, provided it was sorted before.
      u.insert(std::upper_bound(u.begin(), u.end(), index), index);
    }
  }
  return index;
}

void RatchetTree::blank_direct_path(std::uint32_t leaf_index) {
  for (auto p : tm::direct_path(2 * leaf_index, n_leaves())) nodes_[p].reset();
}

// The index must be in range. The path is blanked because the removed member may know its private
// keys, and before truncation, while those indices still exist.
void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  nodes_[2 * leaf_index].reset();
  blank_direct_path(leaf_index);
  truncate();
}

// Halves the tree while the right half has no leaf. Eight leaves with only 0 to 2 present shrink
// to four and stop there, as leaf 2 lies in the new right half.
void RatchetTree::truncate() {
  while (n_leaves() > 1) {
    std::uint32_t half = n_leaves() / 2;
    bool right_empty = true;
    for (std::uint32_t l = half; l < n_leaves(); ++l) {
      if (nodes_[2 * l]) right_empty = false;
    }
    if (!right_empty) break;
    nodes_.resize(tm::node_width(half));
  }
}

// Encryption keys are compared across leaves and parents together, signature keys among leaves
// only; the two kinds are not compared with each other.
bool tree_keys_unique(const RatchetTree& tree) {
  std::set<std::string, std::less<>> enc, sig;
  for (std::uint32_t x = 0; x < tree.width(); ++x) {
    const auto& n = tree.node(x);
    if (!n) continue;
    if (!enc.emplace(as_string(n->encryption_key())).second) return false;
    if (n->is_leaf() && !sig.emplace(as_string(n->leaf().signature_key)).second) return false;
  }
  return true;
}

// Changes the tree in place, and has done so even when it returns nullopt, so the caller needs a
// copy if it wants the old tree back.
std::optional<PathCreation> create_path(RatchetTree& tree, std::uint32_t leaf_index,
                                        const LeafNode& leaf, ByteView group_id,
                                        ByteView signature_seed,
                                        const std::vector<std::uint32_t>& excluded_leaves,
                                        const std::function<Bytes(ByteView)>& context_for,
                                        crypto::Random& random) {
  PathCreation out;
  std::uint32_t me = 2 * leaf_index;
  tree.blank_direct_path(leaf_index);
  auto fdp = tree.filtered_direct_path(leaf_index);

  SecretBytes secret = random.secret_bytes(kNh);
  {
    // The leaf key comes from the starting secret itself, which is sent to nobody; the path nodes
    // use secrets derived from it.
    SecretBytes node_secret = derive_secret(secret.view(), "node");
    auto kp = hpke_derive_key_pair(node_secret.view());
    out.leaf_secret_key = std::move(kp.secret_key);
    out.path.leaf_node = leaf;
    out.path.leaf_node.encryption_key = kp.public_key;
  }
  std::vector<SecretBytes> secrets;
  for (auto p : fdp) {
    // Each step is one-way: whoever learns the secret of one node can derive those above it but
    // not those below.
    secret = derive_secret(secret.view(), "path");
    SecretBytes node_secret = derive_secret(secret.view(), "node");
    auto kp = hpke_derive_key_pair(node_secret.view());
    ParentNode pn;
    pn.encryption_key = kp.public_key;
    tree.node(p) = Node{pn};
    out.node_secret_keys.emplace(p, std::move(kp.secret_key));
    out.path_secrets.emplace(p, secret.clone());
    secrets.push_back(secret.clone());
  }
  // One step beyond the last path node, or beyond the leaf's own secret when the filtered path is
  // empty.
  out.commit_secret = derive_secret(secret.view(), "path");

  // Parent hashes, from the root down: each node binds the one above it on the path.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    Bytes ph;
    if (i + 1 < fdp.size()) {
      std::uint32_t above = fdp[i + 1];
      // Uses the subtree test instead of sibling() because filtering may have skipped levels. For
      // node 0 with path 1, 7, the copath child of 7 is 11.
      std::uint32_t s = tm::in_subtree(me, tm::left(above)) ? tm::right(above) : tm::left(above);
      ph = tree.parent_hash_of(above, s);
    }
    tree.node(fdp[i])->parent().parent_hash = ph;
  }
  LeafNode& ln = out.path.leaf_node;
  ln.source = LeafNodeSource::Commit;
  ln.lifetime = {};
  ln.parent_hash.clear();
  if (!fdp.empty()) {
    std::uint32_t p = fdp[0];
    std::uint32_t s = tm::in_subtree(me, tm::left(p)) ? tm::right(p) : tm::left(p);
    ln.parent_hash = tree.parent_hash_of(p, s);
  }
  // Signed last, as the signature covers the new key, source and parent hash set above.
  ln.signature = sign_with_label(signature_seed, "LeafNodeTBS", ln.tbs(group_id, leaf_index));
  tree.node(me) = Node{ln};

  // Taken only now, when the path nodes and the new leaf are all in place, because the root hash
  // covers them.
  Bytes context = context_for(tree.root_hash());
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    std::uint32_t p = fdp[i];
    std::uint32_t c = tm::in_subtree(me, tm::left(p)) ? tm::right(p) : tm::left(p);
    UpdatePathNode upn;
    upn.encryption_key = tree.node(p)->parent().encryption_key;
    for (auto r : tree.resolution(c)) {
      // Excluded leaves leave no gap in the ciphertext list, so receivers must filter with the
      // same set to keep positions aligned.
      if (tm::level(r) == 0 && std::find(excluded_leaves.begin(), excluded_leaves.end(), r / 2) !=
                                   excluded_leaves.end()) {
        continue;
      }
      auto ct = encrypt_with_label(tree.node(r)->encryption_key(), "UpdatePathNode", context,
                                   secrets[i].view(), random);
      if (!ct) return std::nullopt;
      upn.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.path.nodes.push_back(std::move(upn));
  }
  return out;
}

// Writes to the tree before its last check, so on false the tree may be half changed and should be
// discarded.
bool merge_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path) {
  std::uint32_t me = 2 * sender;
  if (me >= tree.width() || tree.blank(me)) return false;
  tree.blank_direct_path(sender);
  auto fdp = tree.filtered_direct_path(sender);
  if (fdp.size() != path.nodes.size()) return false;
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    ParentNode pn;
    pn.encryption_key = path.nodes[i].encryption_key;
    tree.node(fdp[i]) = Node{pn};
  }
  // The path carries only public keys for its nodes, so their parent hashes are recomputed here,
  // top down because each hash includes the one above.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    Bytes ph;
    if (i + 1 < fdp.size()) {
      std::uint32_t above = fdp[i + 1];
      std::uint32_t s = tm::in_subtree(me, tm::left(above)) ? tm::right(above) : tm::left(above);
      ph = tree.parent_hash_of(above, s);
    }
    tree.node(fdp[i])->parent().parent_hash = ph;
  }
  Bytes leaf_ph;
  if (!fdp.empty()) {
    std::uint32_t p = fdp[0];
    std::uint32_t s = tm::in_subtree(me, tm::left(p)) ? tm::right(p) : tm::left(p);
    leaf_ph = tree.parent_hash_of(p, s);
  }
  // The leaf's hash covers the lowest path node, which in turn binds those above, so this one
  // comparison checks the chain. With an empty path the field must be empty.
  if (path.leaf_node.source != LeafNodeSource::Commit || path.leaf_node.parent_hash != leaf_ph) {
    return false;
  }
  tree.node(me) = Node{path.leaf_node};
  return true;
}

// Expects a tree that already holds the sender's new public keys, with path_secret belonging to
// node start.
std::optional<PathReception> derive_from_path_secret(const RatchetTree& tree, std::uint32_t start,
                                                     ByteView path_secret) {
  PathReception out;
  out.path_secret = SecretBytes(path_secret);
  SecretBytes secret(path_secret);
  std::uint32_t n = tree.n_leaves();
  std::uint32_t r = tm::root(n);
  std::uint32_t x = start;
  while (true) {
    if (tree.blank(x)) return std::nullopt;
    SecretBytes node_secret = derive_secret(secret.view(), "node");
    auto kp = hpke_derive_key_pair(node_secret.view());
    // Each derived key must match the public key in the tree, so a secret that does not fit the
    // path is refused.
    if (kp.public_key != tree.node(x)->encryption_key()) return std::nullopt;
    out.node_secret_keys.emplace(x, std::move(kp.secret_key));
    // Next non-blank ancestor: the blanks in between were skipped by the filtered path.
    std::uint32_t next = x;
    while (next != r) {
      next = tm::parent(next, n);
      if (!tree.blank(next)) break;
    }
    // Stops when x is the root, or when the climb ended on a blank root.
    if (next == x || tree.blank(next)) break;
    secret = derive_secret(secret.view(), "path");
    x = next;
  }
  out.commit_secret = derive_secret(secret.view(), "path");
  return out;
}

// Only counts ciphertexts against recipients, so it needs no private key.
bool path_fits_resolutions(const RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                           const std::vector<std::uint32_t>& excluded_leaves) {
  std::uint32_t s = 2 * sender;
  auto fdp = tree.filtered_direct_path(sender);
  if (fdp.size() != path.nodes.size()) return false;
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    std::uint32_t p = fdp[i];
    std::uint32_t c = tm::in_subtree(s, tm::left(p)) ? tm::right(p) : tm::left(p);
    std::size_t expected = 0;
    for (auto r : tree.resolution(c)) {
      bool excluded = tm::level(r) == 0 && std::find(excluded_leaves.begin(), excluded_leaves.end(),
                                                     r / 2) != excluded_leaves.end();
      if (!excluded) ++expected;
    }
    if (path.nodes[i].encrypted_path_secret.size() != expected) return false;
  }
  return true;
}

std::optional<PathReception> receive_path(const RatchetTree& tree, std::uint32_t sender,
                                          std::uint32_t me, const UpdatePath& path,
                                          const std::map<std::uint32_t, SecretBytes>& my_keys,
                                          const std::vector<std::uint32_t>& excluded_leaves,
                                          ByteView context) {
  std::uint32_t s = 2 * sender;
  std::uint32_t m = 2 * me;
  auto fdp = tree.filtered_direct_path(sender);
  if (fdp.size() != path.nodes.size()) return std::nullopt;
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    std::uint32_t p = fdp[i];
    std::uint32_t c = tm::in_subtree(s, tm::left(p)) ? tm::right(p) : tm::left(p);
    // Only at the lowest common ancestor of sender and receiver does the off-path child cover the
    // receiver.
    if (!tm::in_subtree(m, c)) continue;
    std::vector<std::uint32_t> res;
    for (auto r : tree.resolution(c)) {
      if (tm::level(r) == 0 && std::find(excluded_leaves.begin(), excluded_leaves.end(), r / 2) !=
                                   excluded_leaves.end()) {
        continue;
      }
      res.push_back(r);
    }
    if (res.size() != path.nodes[i].encrypted_path_secret.size()) return std::nullopt;
    for (std::size_t j = 0; j < res.size(); ++j) {
      // If node 5 has leaf 3 unmerged, the resolution is 5, 6; a member holding only the key of 6
      // takes the second ciphertext.
      auto key = my_keys.find(res[j]);
      if (key == my_keys.end()) continue;
      const auto& ct = path.nodes[i].encrypted_path_secret[j];
      auto secret = decrypt_with_label(key->second.view(), "UpdatePathNode", context, ct.kem_output,
                                       ct.ciphertext);
      if (!secret) return std::nullopt;
      // The decrypted secret belongs to p, so derivation starts there and not at the receiver's
      // leaf.
      return derive_from_path_secret(tree, p, secret->view());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vl::mls::detail
