// Group operations over GroupState: create, commit (Add/Remove by value, always with a path),
// process a received commit, Welcome and join (RFC 9420 sections 11, 12).

#include <algorithm>
#include <set>
#include <vl/crypto/secret.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/detail/group.hpp>

namespace vl::mls::detail {
namespace {

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Bytes mls_message(WireFormat wf, auto body) {
  MlsMessage m;
  m.wire_format = wf;
  m.body = std::move(body);
  return encode_one(m);
}

// Moves secrets out of s, so the moved ones cannot be read from s afterwards. g.tree must already
// be the new epoch's tree, because the secret tree is sized by its leaf count.
void install_epoch(GroupState& g, EpochSecrets& s) {
  g.init_secret = std::move(s.init_secret);
  g.sender_data_secret = std::move(s.sender_data_secret);
  g.epoch_authenticator = std::move(s.epoch_authenticator);
  g.membership_key = std::move(s.membership_key);
  g.secret_tree = SecretTree(s.encryption_secret.view(), g.tree.n_leaves());
}

// Drops private keys whose node changed or vanished in this epoch's tree.
void prune_keys(GroupState& g, const std::vector<std::uint32_t>& touched) {
  // Keys are indexed by node, and leaf i sits at node 2i. Own leaf 3 thus means node 6, which
  // survives even when listed in touched. A key kept for a replaced node would no longer match its
  // public key.
  for (auto it = g.keys.begin(); it != g.keys.end();) {
    bool gone = it->first >= g.tree.width() || g.tree.blank(it->first) ||
                (it->first != 2 * g.own_leaf && contains(touched, it->first));
    it = gone ? g.keys.erase(it) : std::next(it);
  }
}

// Unmerged leaves must be non-blank descendants, listed at every non-blank parent between the
// leaf and the node that lists them.
bool unmerged_leaves_valid(const RatchetTree& t) {
  for (std::uint32_t p = 1; p < t.width(); p += 2) {
    if (t.blank(p)) continue;
    const auto& u = t.node(p)->parent().unmerged_leaves;
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (i > 0 && u[i] <= u[i - 1]) return false;
      std::uint32_t leaf = 2 * u[i];
      if (leaf >= t.width() || t.blank(leaf) || !tm::in_subtree(leaf, p) || leaf == p) return false;
      // Walks up from the leaf and stops at p. In a tree of four leaves, leaf 1 is node 2 with
      // path 1, 3: if node 3 lists it and node 1 is not blank, node 1 must list it too.
      for (auto q : tm::direct_path(leaf, t.n_leaves())) {
        if (q == p) break;
        if (!t.blank(q) && !contains(t.node(q)->parent().unmerged_leaves, u[i])) return false;
      }
    }
  }
  return true;
}

// Secrets are copied through explicit clone calls, member by member; a field added to Ratchet must
// be added here too or the copy silently loses it.
Ratchet copy_ratchet(const Ratchet& r) {
  Ratchet c;
  c.generation = r.generation;
  c.secret = r.secret.clone();
  for (const auto& [gen, kn] : r.retained)
    c.retained.emplace(gen, KeyNonce{kn.key.clone(), kn.nonce.clone()});
  return c;
}

}  // namespace

PastEpoch PastEpoch::clone() const {
  PastEpoch p;
  p.context = context;
  p.sender_data_secret = sender_data_secret.clone();
  for (const auto& [leaf, s] : senders) {
    p.senders.emplace(
        leaf, Sender{s.signature_key, s.credential_type, s.identity, copy_ratchet(s.application)});
  }
  return p;
}

// Keeps what is needed to open late application messages of the epoch being left, and consumes
// left. The own leaf is skipped, as own messages are not opened. next.context must be set already,
// since its epoch decides which older epochs are dropped.
void keep_past_epoch(GroupState& next, GroupState&& left) {
  PastEpoch p;
  p.context = left.context;
  p.sender_data_secret = std::move(left.sender_data_secret);
  for (std::uint32_t l = 0; l < left.tree.n_leaves(); ++l) {
    const LeafNode* leaf = left.tree.leaf(l);
    if (!leaf || l == left.own_leaf) continue;
    p.senders.emplace(
        l, PastEpoch::Sender{leaf->signature_key, leaf->credential.type, leaf->credential.identity,
                             left.secret_tree.take_application(l)});
  }
  next.first_epoch = left.first_epoch;
  next.past = std::move(left.past);
  next.past.push_back(std::move(p));
  // The subtraction is unsigned, so no kept epoch may be newer than next. With next at epoch 10
  // and a limit of, say, 3, epoch 7 stays and epoch 6 goes.
  std::erase_if(next.past, [&](const PastEpoch& e) {
    return next.context.epoch - e.context.epoch > kMaxPastEpochs;
  });
}

// Deep copy that lets create_commit and apply_commit build the next epoch while g stays untouched.
// Fields are copied one by one, so a new member must be added here or the next epoch starts with
// its default.
GroupState GroupState::clone() const {
  GroupState g;
  g.active = active;
  g.context = context;
  g.tree = tree;
  g.interim_transcript_hash = interim_transcript_hash;
  g.own_leaf = own_leaf;
  for (const auto& [k, v] : keys) g.keys.emplace(k, v.clone());
  g.init_secret = init_secret.clone();
  g.sender_data_secret = sender_data_secret.clone();
  g.epoch_authenticator = epoch_authenticator.clone();
  g.membership_key = membership_key.clone();
  g.secret_tree.n_leaves = secret_tree.n_leaves;
  for (const auto& [k, v] : secret_tree.node_secrets)
    g.secret_tree.node_secrets.emplace(k, v.clone());
  for (const auto& [leaf, pair] : secret_tree.ratchets) {
    g.secret_tree.ratchets.emplace(
        leaf, std::make_pair(copy_ratchet(pair.first), copy_ratchet(pair.second)));
  }
  g.first_epoch = first_epoch;
  for (const auto& p : past) g.past.push_back(p.clone());
  return g;
}

// Replaces the leaf and blanks its ancestors, whose private keys the old leaf's holder may have
// known. The leaf is not validated here, so it must be checked first.
void apply_update(RatchetTree& tree, std::uint32_t sender, const LeafNode& leaf) {
  tree.node(2 * sender) = Node{leaf};
  tree.blank_direct_path(sender);
}

// Checks a leaf on its own, with a signature by the key it contains. For leaves from an update or
// commit, the signed bytes include group_id and leaf_index, so they do not pass at another
// position; a key package leaf has neither yet.
bool leaf_valid(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  const auto& caps = leaf.capabilities;
  if (!contains(caps.versions, kVersionMls10) || !contains(caps.cipher_suites, kSuite1))
    return false;
  if (!contains(caps.credentials, leaf.credential.type)) return false;
  if (leaf.encryption_key.size() != 32 || leaf.signature_key.size() != 32) return false;
  return verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.tbs(group_id, leaf_index),
                           leaf.signature);
}

// Two signatures are checked with the same key: the leaf's and the package's. Without now the
// lifetime is not checked at all.
std::expected<void, Error> validate_key_package(const KeyPackage& kp,
                                                std::optional<std::uint64_t> now,
                                                std::uint64_t slack) {
  const LeafNode& leaf = kp.leaf_node;
  if (kp.version != kVersionMls10 || kp.cipher_suite != kSuite1)
    return std::unexpected(Error::InvalidKeyPackage);
  if (leaf.source != LeafNodeSource::KeyPackage || kp.init_key.size() != 32 ||
      kp.init_key == leaf.encryption_key)
    return std::unexpected(Error::InvalidKeyPackage);
  if (!leaf_valid(leaf, {}, 0)) return std::unexpected(Error::InvalidKeyPackage);
  if (!verify_with_label(leaf.signature_key, "KeyPackageTBS", kp.tbs(), kp.signature))
    return std::unexpected(Error::InvalidKeyPackage);
  if (!now) return {};
  const auto& lt = leaf.lifetime;
  // Comparing before subtracting keeps the unsigned difference from wrapping. With not_after 1000
  // and slack 60, a now of 1060 passes and 1061 is refused.
  bool too_early = *now < lt.not_before && lt.not_before - *now > slack;
  bool too_late = *now > lt.not_after && *now - lt.not_after > slack;
  if (too_early || too_late) return std::unexpected(Error::InvalidKeyPackage);
  return {};
}

// The first epoch has no commit or pre-shared key behind it, so a random init secret is combined
// with zero secrets in their place. The tree hash must be set before the key schedule reads the
// context.
GroupState create_group(ByteView group_id, const LeafNode& leaf, ByteView leaf_secret_key,
                        crypto::Random& random) {
  GroupState g;
  g.tree = RatchetTree::single(leaf);
  g.own_leaf = 0;
  g.keys.emplace(0, SecretBytes(leaf_secret_key));
  g.context.group_id.assign(group_id.begin(), group_id.end());
  g.context.epoch = 0;
  g.context.tree_hash = g.tree.root_hash();
  SecretBytes init = random.secret_bytes(kNh);
  auto s = key_schedule(init.view(), zero_secret().view(), zero_secret().view(), g.context.bytes());
  SecretBytes tag = mac(s.confirmation_key.view(), g.context.confirmed_transcript_hash);
  g.interim_transcript_hash =
      interim_transcript_hash(g.context.confirmed_transcript_hash, tag.view());
  install_epoch(g, s);
  return g;
}

// Builds the commit, a Welcome if there are adds, and the state that follows, leaving g as it was.
// The caller moves to the new epoch by adopting out.state.
std::expected<CommitResult, Error> create_commit(const GroupState& g,
                                                 const std::vector<KeyPackage>& adds,
                                                 const std::vector<std::uint32_t>& removes,
                                                 ByteView signature_seed, crypto::Random& random,
                                                 WireFormat wire_format,
                                                 const LeafNode* path_leaf_template) {
  if (!g.active) return std::unexpected(Error::Inactive);
  RatchetTree tree = g.tree;
  std::vector<std::uint32_t> seen;
  Commit commit;
  // Removes go before adds, and apply_commit uses the same order, so both sides give new members
  // the same leaves.
  for (auto r : removes) {
    if (r == g.own_leaf || !tree.leaf(r) || contains(seen, r))
      return std::unexpected(Error::InvalidProposal);
    seen.push_back(r);
    tree.remove_leaf(r);
    Proposal p;
    p.type = ProposalType::Remove;
    p.removed = r;
    commit.proposals.push_back(ProposalOrRef{p, {}});
  }
  std::vector<std::uint32_t> joiners;
  for (const auto& kp : adds) {
    // joiners[i] is the leaf given to adds[i]; the Welcome loop relies on that pairing.
    joiners.push_back(tree.add_leaf(kp.leaf_node));
    Proposal p;
    p.type = ProposalType::Add;
    p.add = kp;
    commit.proposals.push_back(ProposalOrRef{p, {}});
  }
  if (!tree_keys_unique(tree)) return std::unexpected(Error::InvalidKeyPackage);

  GroupContext provisional = g.context;
  provisional.epoch = g.context.epoch + 1;
  // Path secrets are encrypted under the new context, whose tree hash depends on the path's own
  // public keys. The callback closes that circle: create_path hands over the hash and gets the
  // context bytes. The transcript hash in them is still the old one, as the commit is not signed
  // yet.
  auto created = create_path(
      tree, g.own_leaf, path_leaf_template ? *path_leaf_template : *g.tree.leaf(g.own_leaf),
      g.context.group_id, signature_seed, joiners,
      [&](ByteView th) {
        provisional.tree_hash.assign(th.begin(), th.end());
        return provisional.bytes();
      },
      random);
  if (!created) return std::unexpected(Error::InvalidKeyPackage);
  commit.path = created->path;

  FramedContent fc;
  fc.content_type = ContentType::Commit;
  fc.commit = std::move(commit);
  // Signed over the old context, because receivers verify it before they move to the new epoch.
  Authenticated a = sign_content(g, std::move(fc), signature_seed, wire_format);

  GroupState next = g.clone();
  GroupContext ctx = g.context;
  ctx.epoch = g.context.epoch + 1;
  ctx.tree_hash = tree.root_hash();
  // The transcript hash covers the signature, the key schedule covers that hash, and the
  // confirmation tag comes from the key schedule, so the order of these steps cannot change.
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(
      g.interim_transcript_hash, a.wire_format, a.content, a.auth.signature);
  Bytes ctx_bytes = ctx.bytes();
  auto s = key_schedule(g.init_secret.view(), created->commit_secret.view(), zero_secret().view(),
                        ctx_bytes);
  SecretBytes tag = mac(s.confirmation_key.view(), ctx.confirmed_transcript_hash);
  a.auth.confirmation_tag.assign(tag.view().begin(), tag.view().end());

  CommitResult out;
  if (wire_format == WireFormat::PublicMessage) {
    // A commit is not application data, so protect_public returns a value here.
    out.commit = mls_message(WireFormat::PublicMessage, *protect_public(g, a));
  } else {
    // next still holds the old epoch's secret tree, which receivers use to open the commit; g is
    // const, so the ratchet step happens on the copy. This must stay ahead of install_epoch.
    auto sealed = seal_private(next, a, random);
    if (!sealed) return std::unexpected(sealed.error());
    out.commit = mls_message(WireFormat::PrivateMessage, std::move(*sealed));
  }

  // The Welcome carries the new context and full tree, encrypted once under a key from the welcome
  // secret; each new member gets its own encrypted GroupSecrets to reach that key.
  if (!adds.empty()) {
    GroupInfo gi;
    gi.group_context = ctx;
    Writer tw;
    encode_node_list(tw, tree.to_list());
    gi.extensions.push_back(Extension{kExtRatchetTree, std::move(tw).take()});
    gi.confirmation_tag = a.auth.confirmation_tag;
    gi.signer = g.own_leaf;
    gi.signature = sign_with_label(signature_seed, "GroupInfoTBS", gi.tbs());
    SecretBytes wk = welcome_key(s.welcome_secret.view());
    SecretBytes wn = welcome_nonce(s.welcome_secret.view());
    Welcome w;
    w.encrypted_group_info = aead_seal(wk.view(), wn.view(), {}, encode_one(gi));
    for (std::size_t i = 0; i < adds.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret.assign(s.joiner_secret.view().begin(), s.joiner_secret.view().end());
      // A new member gets the path secret of the lowest node it shares with the committer. With
      // committer leaf 0 and new leaf 1, nodes 0 and 2 meet at node 1. If the path holds no secret
      // for that node, none is sent.
      std::uint32_t lca = tm::common_ancestor(2 * g.own_leaf, 2 * joiners[i]);
      auto ps = created->path_secrets.find(lca);
      if (ps != created->path_secrets.end())
        gs.path_secret = Bytes(ps->second.view().begin(), ps->second.view().end());
      Bytes plain = encode_one(gs);
      auto ct =
          encrypt_with_label(adds[i].init_key, "Welcome", w.encrypted_group_info, plain, random);
      // Wiped before ct is looked at, so the failing return leaves no plain copies either.
      crypto::wipe(plain);
      crypto::wipe(gs.joiner_secret);
      if (gs.path_secret) crypto::wipe(*gs.path_secret);
      if (!ct) return std::unexpected(Error::InvalidKeyPackage);
      Bytes kp_bytes = encode_one(adds[i]);
      w.secrets.push_back(EncryptedGroupSecrets{key_package_ref(kp_bytes), std::move(*ct)});
    }
    out.welcome = mls_message(WireFormat::Welcome, std::move(w));
  }

  next.tree = std::move(tree);
  next.context = std::move(ctx);
  next.interim_transcript_hash =
      interim_transcript_hash(next.context.confirmed_transcript_hash, tag.view());
  prune_keys(next, tm::direct_path(2 * g.own_leaf, g.tree.n_leaves()));
  // prune_keys spares the own leaf, so its key is replaced by hand. The erase is needed because
  // emplace keeps an existing entry.
  next.keys.erase(2 * g.own_leaf);
  next.keys.emplace(2 * g.own_leaf, std::move(created->leaf_secret_key));
  for (auto& [node, key] : created->node_secret_keys) {
    next.keys.erase(node);
    next.keys.emplace(node, std::move(key));
  }
  install_epoch(next, s);
  out.state = std::move(next);
  return out;
}

// Applies a commit by another member without touching g, so on error the caller still has its old
// state. The signature is not checked here; that must have happened already, as in open_private or
// open_public.
std::expected<GroupState, Error> apply_commit(const GroupState& g, const Authenticated& a,
                                              std::optional<std::uint64_t> now,
                                              std::uint64_t add_slack,
                                              const std::vector<PskInput>* psks) {
  if (!g.active) return std::unexpected(Error::Inactive);
  if (a.content.content_type != ContentType::Commit || !a.content.commit)
    return std::unexpected(Error::Malformed);
  if (a.content.sender.type != SenderType::Member) return std::unexpected(Error::Unsupported);
  std::uint32_t sender = a.content.sender.index;
  // The committer gets its new state from create_commit, so own commits are refused here.
  if (!g.tree.leaf(sender) || sender == g.own_leaf) return std::unexpected(Error::NotMember);
  const Commit& commit = *a.content.commit;

  std::vector<std::uint32_t> removes;
  std::vector<const KeyPackage*> adds;
  std::vector<PskInput> used_psks;
  for (const auto& por : commit.proposals) {
    if (!por.proposal) return std::unexpected(Error::Unsupported);
    const Proposal& p = *por.proposal;
    switch (p.type) {
      case ProposalType::Add:
        adds.push_back(&*p.add);
        break;
      case ProposalType::Remove:
        // Targets are checked against the old tree, before any change, and a leaf may be named
        // once. The own leaf is allowed; that case is handled below.
        if (p.removed == sender || !g.tree.leaf(p.removed) || contains(removes, p.removed))
          return std::unexpected(Error::InvalidProposal);
        removes.push_back(p.removed);
        break;
      case ProposalType::Psk: {
        // A null list makes any pre-shared key unsupported; a list without the id gives
        // PskRequired. The id from the commit is kept and paired with the local secret.
        if (!psks) return std::unexpected(Error::Unsupported);
        auto it = std::find_if(psks->begin(), psks->end(), [&](const PskInput& in) {
          return in.id.psk_type == kPskExternal && p.psk->psk_type == kPskExternal &&
                 in.id.psk_id == p.psk->psk_id;
        });
        if (it == psks->end()) return std::unexpected(Error::PskRequired);
        used_psks.push_back(PskInput{*p.psk, it->psk});
        break;
      }
      case ProposalType::Update:
        return std::unexpected(Error::InvalidProposal);
      default:
        return std::unexpected(Error::Unsupported);
    }
  }
  // Without a path the commit secret is all zero, so a removed member could compute the next
  // epoch.
  if (!removes.empty() && !commit.path) return std::unexpected(Error::InvalidPath);
  for (const auto* kp : adds) {
    if (auto v = validate_key_package(*kp, now, add_slack); !v) return std::unexpected(v.error());
  }

  RatchetTree tree = g.tree;
  for (auto r : removes) tree.remove_leaf(r);
  std::vector<std::uint32_t> joiners;
  for (const auto* kp : adds) joiners.push_back(tree.add_leaf(kp->leaf_node));
  if (!tree_keys_unique(tree)) return std::unexpected(Error::InvalidProposal);

  if (commit.path) {
    const LeafNode& ln = commit.path->leaf_node;
    if (!leaf_valid(ln, g.context.group_id, sender) ||
        ln.credential != g.tree.leaf(sender)->credential ||
        ln.encryption_key == g.tree.leaf(sender)->encryption_key)
      return std::unexpected(Error::InvalidPath);
    // merge_path changes tree, which is a local copy. Joiners are passed along because they get
    // their secret through the Welcome, not through the path's ciphertexts.
    if (!merge_path(tree, sender, *commit.path) ||
        !path_fits_resolutions(tree, sender, *commit.path, joiners))
      return std::unexpected(Error::InvalidPath);
    if (!tree_keys_unique(tree)) return std::unexpected(Error::InvalidPath);
  }

  if (contains(removes, g.own_leaf)) {
    // Removed: keep the member list current, forget every secret. Everything a removed member
    // can check has been checked by now (framing, signature, proposals, the path's leaf,
    // parent hashes and ciphertext shape); the path secrets, and so the new epoch and its
    // confirmation tag, are encrypted to the remaining members only.
    GroupState out;
    // With active false, later create_commit and apply_commit calls return Inactive. Past epochs
    // are not carried over either.
    out.active = false;
    out.context = g.context;
    out.context.epoch = g.context.epoch + 1;
    out.tree = std::move(tree);
    out.own_leaf = g.own_leaf;
    return out;
  }

  GroupContext ctx = g.context;
  ctx.epoch = g.context.epoch + 1;
  ctx.tree_hash = tree.root_hash();
  SecretBytes commit_secret = zero_secret();
  std::map<std::uint32_t, SecretBytes> new_keys;
  if (commit.path) {
    // Runs with the old transcript hash in ctx, matching the context under which create_commit
    // encrypted the path; the update of that hash must come after.
    auto got = receive_path(tree, sender, g.own_leaf, *commit.path, g.keys, joiners, ctx.bytes());
    if (!got) return std::unexpected(Error::InvalidPath);
    commit_secret = std::move(got->commit_secret);
    new_keys = std::move(got->node_secret_keys);
  }
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(
      g.interim_transcript_hash, a.wire_format, a.content, a.auth.signature);
  SecretBytes psk = psk_secret(used_psks);
  auto s = key_schedule(g.init_secret.view(), commit_secret.view(), psk.view(), ctx.bytes());
  SecretBytes tag = mac(s.confirmation_key.view(), ctx.confirmed_transcript_hash);
  // A matching tag shows that sender and receiver derived the same epoch secrets. The next state
  // is built after this check.
  if (!crypto::constant_time_equal(tag.view(), a.auth.confirmation_tag))
    return std::unexpected(Error::BadConfirmation);

  GroupState next = g.clone();
  std::vector<std::uint32_t> touched = tm::direct_path(2 * sender, g.tree.n_leaves());
  next.tree = std::move(tree);
  next.context = std::move(ctx);
  next.interim_transcript_hash =
      interim_transcript_hash(next.context.confirmed_transcript_hash, tag.view());
  prune_keys(next, touched);
  for (auto& [node, key] : new_keys) {
    next.keys.erase(node);
    next.keys.emplace(node, std::move(key));
  }
  install_epoch(next, s);
  return next;
}

// Builds a member's first state from a Welcome. Secrets open in stages: the init key opens
// GroupSecrets, the joiner secret in it leads to the key for GroupInfo, and the confirmation tag
// is compared once the epoch secrets are derived.
std::expected<GroupState, Error> join(const Welcome& w, const JoinInputs& in) {
  if (w.cipher_suite != kSuite1) return std::unexpected(Error::Unsupported);
  Bytes ref = key_package_ref(encode_one(*in.key_package));
  auto entry = std::find_if(w.secrets.begin(), w.secrets.end(),
                            [&](const EncryptedGroupSecrets& e) { return e.new_member == ref; });
  if (entry == w.secrets.end()) return std::unexpected(Error::NoKeyPackage);
  auto plain = decrypt_with_label(in.init_secret_key, "Welcome", w.encrypted_group_info,
                                  entry->encrypted_group_secrets.kem_output,
                                  entry->encrypted_group_secrets.ciphertext);
  if (!plain) return std::unexpected(Error::DecryptFailed);
  auto gs = decode_all<GroupSecrets>(plain->view());
  if (!gs) return std::unexpected(Error::Malformed);
  // Wipes the decrypted secrets on every return, early or not. It is declared after gs and so
  // destroyed before it.
  struct Wiper {
    GroupSecrets& g;
    ~Wiper() {
      crypto::wipe(g.joiner_secret);
      if (g.path_secret) crypto::wipe(*g.path_secret);
    }
  } wiper{*gs};

  std::vector<PskInput> psks;
  for (const auto& id : gs->psks) {
    if (!in.psks) return std::unexpected(Error::PskRequired);
    if (id.psk_type != kPskExternal) return std::unexpected(Error::Unsupported);
    auto it = std::find_if(in.psks->begin(), in.psks->end(),
                           [&](const PskInput& p) { return p.id.psk_id == id.psk_id; });
    if (it == in.psks->end()) return std::unexpected(Error::PskRequired);
    // Keeps the order of the Welcome, because the combined secret depends on it. A wrong
    // pre-shared key shows up as DecryptFailed when GroupInfo is opened.
    psks.push_back(PskInput{id, it->psk});
  }
  SecretBytes psk = psk_secret(psks);
  SecretBytes ws = welcome_secret_of(gs->joiner_secret, psk.view());
  SecretBytes wk = welcome_key(ws.view());
  SecretBytes wn = welcome_nonce(ws.view());
  auto gi_plain = aead_open(wk.view(), wn.view(), {}, w.encrypted_group_info);
  if (!gi_plain) return std::unexpected(Error::DecryptFailed);
  auto gi = decode_all<GroupInfo>(gi_plain->view());
  if (!gi) return std::unexpected(Error::Malformed);
  const GroupContext& ctx = gi->group_context;
  if (ctx.version != kVersionMls10 || ctx.cipher_suite != kSuite1)
    return std::unexpected(Error::Unsupported);

  std::optional<RatchetTree> tree;
  for (const auto& ext : gi->extensions) {
    if (ext.type != kExtRatchetTree) continue;
    Reader r(ext.data);
    NodeList nl = decode_node_list(r);
    if (!r.done()) return std::unexpected(Error::InvalidTree);
    tree = RatchetTree::from_list(nl);
    if (!tree) return std::unexpected(Error::InvalidTree);
  }
  if (!tree && in.external_tree) tree = *in.external_tree;
  if (!tree) return std::unexpected(Error::InvalidTree);
  // The hash ties the tree, whether sent along or supplied by the caller, to the context. It does
  // not show that the tree is well formed, hence the further tests.
  if (tree->root_hash() != ctx.tree_hash || !tree->parent_hashes_valid() ||
      !tree_keys_unique(*tree) || !unmerged_leaves_valid(*tree))
    return std::unexpected(Error::InvalidTree);
  for (std::uint32_t l = 0; l < tree->n_leaves(); ++l) {
    const LeafNode* leaf = tree->leaf(l);
    if (leaf && !leaf_valid(*leaf, ctx.group_id, l)) return std::unexpected(Error::InvalidTree);
  }
  // The signer's key comes from the tree, so this check has to wait until the tree itself has
  // passed.
  const LeafNode* signer = tree->leaf(gi->signer);
  if (!signer) return std::unexpected(Error::InvalidTree);
  if (!verify_with_label(signer->signature_key, "GroupInfoTBS", gi->tbs(), gi->signature))
    return std::unexpected(Error::BadSignature);

  GroupState g;
  bool found = false;
  for (std::uint32_t l = 0; l < tree->n_leaves() && !found; ++l) {
    const LeafNode* leaf = tree->leaf(l);
    // The whole leaf is compared, as the Welcome does not tell the new member its index.
    if (leaf && *leaf == in.key_package->leaf_node) {
      g.own_leaf = l;
      found = true;
    }
  }
  if (!found) return std::unexpected(Error::InvalidTree);
  g.keys.emplace(2 * g.own_leaf, SecretBytes(in.leaf_secret_key));
  // Same common ancestor as in create_commit. This secret yields the keys from that node upwards;
  // without it the member starts with its leaf key alone.
  if (gs->path_secret) {
    std::uint32_t lca = tm::common_ancestor(2 * g.own_leaf, 2 * gi->signer);
    auto got = derive_from_path_secret(*tree, lca, *gs->path_secret);
    if (!got) return std::unexpected(Error::InvalidPath);
    for (auto& [node, key] : got->node_secret_keys) g.keys.emplace(node, std::move(key));
  }
  // Starts from the joiner secret because a new member does not know the previous init secret.
  auto s = key_schedule_from_joiner(gs->joiner_secret, psk.view(), ctx.bytes());
  SecretBytes tag = mac(s.confirmation_key.view(), ctx.confirmed_transcript_hash);
  if (!crypto::constant_time_equal(tag.view(), gi->confirmation_tag))
    return std::unexpected(Error::BadConfirmation);
  g.context = ctx;
  // open_past_application compares against this to tell epochs before the join from expired ones.
  g.first_epoch = ctx.epoch;
  g.tree = std::move(*tree);
  g.interim_transcript_hash = interim_transcript_hash(ctx.confirmed_transcript_hash, tag.view());
  install_epoch(g, s);
  return g;
}

}  // namespace vl::mls::detail
