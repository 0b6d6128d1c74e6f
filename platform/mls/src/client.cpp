// The client over storage: each operation loads decoded copies and writes back at its end.

#include <algorithm>
#include <vl/mls/client.hpp>
#include <vl/mls/detail/group.hpp>

#include "state.hpp"

namespace vl::mls {
namespace {

using namespace detail;

// Runs the group operations over a key-value storage, where "grp/" records hold encoded groups,
// "kp/" records hold key packages with their secret keys, "sig/" holds the signer and "meta" the
// next key package sequence. An operation decodes a copy of the group, works on it and writes it
// back last, so an error return leaves the stored group as it was. Adding, removing and joining
// take two calls: the stage call returns the new state as an encoded record and stores nothing,
// and merge or complete_join stores it. With a binding set, leaves that come from others must pass
// leaf_bound first.
constexpr std::uint64_t kLifetimeBefore = 3600;
constexpr std::uint64_t kLifetimeAfter = 7257600;
// This is 86400, handed to apply_commit for commits we receive; stage_add and check_key_package
// pass 0 to validate_key_package instead.
constexpr std::uint64_t kReceivedAddSlack = 24 * 3600;
constexpr std::size_t kMaxKeyPackages = 100;
// The two constants must stay equal, so changing one alone stops the build.
static_assert(kForwardGenerations == kMaximumForwardDistance);

// The text prefix keeps record kinds apart in one key space and lets keys_with_prefix list a
// single kind.
Bytes key_with(std::string_view prefix, ByteView rest) {
  Bytes k = to_bytes(prefix);
  append(k, rest);
  return k;
}
Bytes group_key(GroupId id) { return key_with("grp/", id); }
Bytes kp_key(ByteView ref) { return key_with("kp/", ref); }
// It has no slash, so neither the "kp/" scan nor the "grp/" scan picks it up.
const Bytes kMetaKey = to_bytes("meta");

// No extension types are listed here; bind_own_leaf adds the binding's type when it puts one into
// the leaf.
Capabilities our_capabilities() {
  Capabilities c;
  c.versions = {kVersionMls10};
  c.cipher_suites = {kSuite1};
  c.credentials = {kCredentialBasic};
  return c;
}

// The identity stays empty for a credential that is not basic, and decrypt follows the same rule
// for senders of past epochs.
Member member_of(const LeafNode& leaf, LeafIndex index) {
  Member m;
  m.leaf = index;
  m.credential_type = leaf.credential.type;
  if (leaf.credential.type == kCredentialBasic) m.identity = leaf.credential.identity;
  return m;
}

}  // namespace

Signer Signer::generate(crypto::Random& random) {
  crypto::SecretBytes seed = random.secret_bytes(32);
  // The dereference holds because from_seed refuses only a seed that is not 32 bytes, and 32 were
  // just asked for.
  return *from_seed(seed.view());
}
// The size is checked first because ed25519_public faults on any other length. The public key is
// derived from the seed, so the two cannot disagree.
std::optional<Signer> Signer::from_seed(ByteView seed) {
  if (seed.size() != 32) return std::nullopt;
  Signer s;
  s.seed_ = crypto::SecretBytes(seed);
  s.public_key_ = ed25519_public(seed);
  return s;
}
// The key is "sig/", the scheme as two bytes with the high one first, then the public key, so
// signers with different keys have separate records.
Bytes Signer::storage_key() const {
  Bytes k = to_bytes("sig/");
  k.push_back(static_cast<std::uint8_t>(kScheme >> 8));
  k.push_back(static_cast<std::uint8_t>(kScheme));
  append(k, public_key_);
  return k;
}

Client::Client(Storage& storage, const Signer& signer, ByteView identity, crypto::Random& random,
               const LeafBinding* binding)
    : storage_(storage),
      signer_(signer),
      identity_(identity.begin(), identity.end()),
      random_(random),
      binding_(binding) {}

void Client::store_signer() {
  storage_.put(signer_.storage_key(), encode_signer_record(signer_.seed()).view());
}
// A record that exists but does not decode counts as absent.
bool Client::has_signer_record() const {
  auto v = storage_.get(signer_.storage_key());
  return v && decode_signer_record(v->view()).has_value();
}

namespace {
// Puts our binding into a leaf of ours (replacing any older one); the leaf must be signed after.
void bind_own_leaf(LeafNode& leaf, const LeafBinding* binding, ByteView identity) {
  if (!binding) return;
  Bytes data = binding->own(identity, leaf.signature_key);
  // With no binding data the leaf stays exactly as it was, an older binding included.
  if (data.empty()) return;
  const std::uint16_t type = binding->extension_type();
  // The old entry must go before the new one is added, since leaf_bound refuses a leaf that
  // carries the type twice.
  std::erase_if(leaf.extensions, [&](const Extension& e) { return e.type == type; });
  leaf.extensions.push_back(Extension{type, std::move(data)});
  // MLS requires a leaf to list in its capabilities the extension types it carries; the search
  // avoids listing the type a second time.
  auto& caps = leaf.capabilities.extensions;
  if (std::find(caps.begin(), caps.end(), type) == caps.end()) caps.push_back(type);
}

// True when the leaf's signature key is bound to its basic credential's identity; every leaf
// passes when the client has no binding.
bool leaf_bound(const LeafNode& leaf, const LeafBinding* binding) {
  if (!binding) return true;
  // The binding ties a key to a basic identity, so another credential type has nothing to verify
  // against.
  if (leaf.credential.type != kCredentialBasic) return false;
  const std::uint16_t type = binding->extension_type();
  const Extension* found = nullptr;
  for (const auto& e : leaf.extensions) {
    if (e.type != type) continue;
    if (found) return false;  // one binding per leaf, or none is believed
    found = &e;
  }
  // A leaf without the extension fails here as well, not just one whose data does not verify.
  return found && binding->verify(leaf.credential.identity, leaf.signature_key, found->data);
}

// Builds and signs a leaf for a key package or for the first member of a new group. The binding
// goes in before the signature, which has to cover the extensions and capabilities it changes.
LeafNode fresh_leaf(const Signer& signer, ByteView identity, ByteView encryption_key,
                    std::uint64_t now, const LeafBinding* binding) {
  LeafNode leaf;
  leaf.encryption_key.assign(encryption_key.begin(), encryption_key.end());
  leaf.signature_key = signer.public_key();
  leaf.credential.type = kCredentialBasic;
  leaf.credential.identity.assign(identity.begin(), identity.end());
  leaf.capabilities = our_capabilities();
  bind_own_leaf(leaf, binding, identity);
  leaf.source = LeafNodeSource::KeyPackage;
  // The start is moved back an hour but stops at 0 instead of wrapping: now = 10000 gives 6400,
  // now = 1000 gives 0.
  leaf.lifetime.not_before = now > kLifetimeBefore ? now - kLifetimeBefore : 0;
  // The end lies 7257600 seconds ahead, which is 84 days.
  leaf.lifetime.not_after = now + kLifetimeAfter;
  // A leaf from a key package belongs to no group yet, so the group id is passed empty and the
  // index as 0.
  leaf.signature = sign_with_label(signer.seed(), "LeafNodeTBS", leaf.tbs({}, 0));
  return leaf;
}

// A missing record and one that does not decode give different errors, GroupNotFound and
// BadRecord.
std::expected<GroupState, Error> load(const Storage& s, GroupId id) {
  auto rec = s.get(group_key(id));
  if (!rec) return std::unexpected(Error::GroupNotFound);
  auto g = decode_group(rec->view());
  if (!g) return std::unexpected(Error::BadRecord);
  return std::move(*g);
}
// For operations that need us to be a member. The queries members, is_active and epoch use load
// instead, so they still answer for a group we were removed from.
std::expected<GroupState, Error> load_active(const Storage& s, GroupId id) {
  auto g = load(s, id);
  if (g && !g->active) return std::unexpected(Error::Inactive);
  return g;
}
}  // namespace

// Clears out old key packages, then makes a new one and stores its secret keys under the reference
// that a Welcome will name. The returned bytes are the ones to publish; the secrets stay in
// storage until complete_join erases them or a later call here does.
std::expected<Bytes, Error> Client::create_key_package(std::uint64_t now) {
  // Unused key packages are capped: expired ones go first, then the oldest.
  std::vector<std::pair<std::uint64_t, Bytes>> live;
  // The keys come back as a separate list, so erasing records inside the loop does not disturb the
  // iteration.
  for (auto& key : storage_.keys_with_prefix(as_bytes("kp/"))) {
    auto v = storage_.get(key);
    auto rec = v ? decode_key_package_record(v->view()) : std::nullopt;
    // A record that does not decode is dropped like an expired one; one with not_after equal to
    // now is kept.
    if (!rec || rec->not_after < now) {
      storage_.erase(key);
    } else {
      live.emplace_back(rec->sequence, std::move(key));
    }
  }
  // Pairs sort by sequence first, so the oldest package comes to the front.
  std::sort(live.begin(), live.end());
  // Leaves at most 99, making room for the one about to be added: with 100 live, i = 0 erases one
  // as 99 < 100, and i = 1 stops as 100 < 100 is false.
  for (std::size_t i = 0; i + (kMaxKeyPackages - 1) < live.size(); ++i)
    storage_.erase(live[i].second);

  // A missing or undecodable counter restarts at 0; the number only decides which packages are
  // dropped first.
  std::uint64_t sequence = 0;
  if (auto m = storage_.get(kMetaKey)) sequence = decode_meta(m->view()).value_or(0);

  // Each key pair gets its own random input, so the init key and the leaf key are independent.
  SecretBytes init_ikm = random_.secret_bytes(32);
  SecretBytes leaf_ikm = random_.secret_bytes(32);
  auto init = hpke_derive_key_pair(init_ikm.view());
  auto enc = hpke_derive_key_pair(leaf_ikm.view());
  KeyPackage kp;
  kp.init_key = init.public_key;
  kp.leaf_node = fresh_leaf(signer_, identity_, enc.public_key, now, binding_);
  // This signature covers the whole leaf with its own signature, so the leaf must be finished
  // first.
  kp.signature = sign_with_label(signer_.seed(), "KeyPackageTBS", kp.tbs());
  Bytes bytes = encode_one(kp);

  KeyPackageRecord rec;
  rec.sequence = sequence;
  rec.not_after = kp.leaf_node.lifetime.not_after;
  rec.init_secret_key = std::move(init.secret_key);
  rec.leaf_secret_key = std::move(enc.secret_key);
  rec.key_package = bytes;
  // The reference is a hash of exactly the bytes returned, which is how stage_join finds this
  // record again.
  storage_.put(kp_key(key_package_ref(bytes)), encode_key_package_record(rec).view());
  storage_.put(kMetaKey, encode_meta(sequence + 1));
  return bytes;
}

// Stores a new group with us as its first member. Any record under the id blocks it, even one of a
// group we were removed from, until delete_group erases it.
std::expected<void, Error> Client::create_group(GroupId id, std::uint64_t now) {
  if (storage_.get(group_key(id))) return std::unexpected(Error::GroupExists);
  SecretBytes ikm = random_.secret_bytes(32);
  auto enc = hpke_derive_key_pair(ikm.view());
  LeafNode leaf = fresh_leaf(signer_, identity_, enc.public_key, now, binding_);
  GroupState g = detail::create_group(id, leaf, enc.secret_key.view(), random_);
  storage_.put(group_key(id), encode_group(g).view());
  return {};
}

namespace {
// Our leaf as the next path leaf should carry it: with our binding, when our current leaf
// (of a group joined or created before bindings existed) lacks it. Nothing when it has it.
std::optional<LeafNode> path_leaf_template(const GroupState& g, const LeafBinding* binding,
                                           ByteView identity) {
  // The signature copied from the current leaf does not cover the added binding, so the result is
  // a template to sign again and not a finished leaf.
  const LeafNode* own = g.tree.leaf(g.own_leaf);
  if (!binding || !own || leaf_bound(*own, binding)) return std::nullopt;
  LeafNode leaf = *own;
  bind_own_leaf(leaf, binding, identity);
  return leaf;
}
}  // namespace

// Prepares a commit that adds one member and returns it with its Welcome. The stored group does
// not change until merge, so dropping the result abandons the add.
std::expected<StagedCommit, Error> Client::stage_add(GroupId id, ByteView key_package,
                                                     ByteView expected_identity,
                                                     std::uint64_t now) {
  auto g = load_active(storage_, id);
  if (!g) return std::unexpected(g.error());
  auto kp = decode_all<KeyPackage>(key_package);
  if (!kp) return std::unexpected(Error::Malformed);
  if (auto v = validate_key_package(*kp, now, 0); !v) return std::unexpected(v.error());
  const Credential& cred = kp->leaf_node.credential;
  // The type is checked before the bytes, so a credential of another type cannot match by its
  // contents. The comparison makes sure the package belongs to the person the caller meant to add.
  if (cred.type != kCredentialBasic ||
      !std::equal(cred.identity.begin(), cred.identity.end(), expected_identity.begin(),
                  expected_identity.end()))
    return std::unexpected(Error::IdentityMismatch);
  if (!leaf_bound(kp->leaf_node, binding_)) return std::unexpected(Error::InvalidKeyPackage);
  auto tmpl = path_leaf_template(*g, binding_, identity_);
  auto r = create_commit(*g, {*kp}, {}, signer_.seed(), random_, detail::WireFormat::PrivateMessage,
                         tmpl ? &*tmpl : nullptr);
  if (!r) return std::unexpected(r.error());
  StagedCommit s;
  s.group_id_.assign(id.begin(), id.end());
  // The epoch we commit from, not the new one; merge compares it with the stored group.
  s.epoch_ = g->context.epoch;
  s.commit_ = std::move(r->commit);
  s.welcome_ = std::move(r->welcome);
  r->state.past.clear();  // filled from the stored group at merge
  s.record_ = encode_group(r->state);
  return s;
}

// Works like stage_add but passes leaves to remove and sets no Welcome, as nobody joins.
std::expected<StagedCommit, Error> Client::stage_remove(GroupId id,
                                                        std::span<const LeafIndex> leaves) {
  auto g = load_active(storage_, id);
  if (!g) return std::unexpected(g.error());
  auto tmpl = path_leaf_template(*g, binding_, identity_);
  auto r = create_commit(*g, {}, std::vector<std::uint32_t>(leaves.begin(), leaves.end()),
                         signer_.seed(), random_, detail::WireFormat::PrivateMessage,
                         tmpl ? &*tmpl : nullptr);
  if (!r) return std::unexpected(r.error());
  StagedCommit s;
  s.group_id_.assign(id.begin(), id.end());
  s.epoch_ = g->context.epoch;
  s.commit_ = std::move(r->commit);
  r->state.past.clear();  // filled from the stored group at merge
  s.record_ = encode_group(r->state);
  return s;
}

// Makes a staged commit the stored state. The group must still be active and in the epoch it was
// staged from: if another commit was processed in between, this faults instead of overwriting the
// newer state.
void Client::merge(StagedCommit&& staged) {
  auto g = load(storage_, staged.group_id_);
  expect_or_fault(g.has_value() && g->active && g->context.epoch == staged.epoch_,
                  "staged commit merged onto a group that has moved");
  // The epoch we leave is kept as it stands now, not as it stood when the commit was
  // staged: a key used since must not come back.
  auto next = decode_group(staged.record_.view());
  expect_or_fault(next.has_value(), "staged commit record does not decode");
  // The epoch being left goes into the new state, so decrypt can still open messages sealed before
  // the commit.
  keep_past_epoch(*next, std::move(*g));
  storage_.put(group_key(staged.group_id_), encode_group(*next).view());
  // The record holds group secrets and is of no use once stored.
  staged.record_.clear();
}

// Opens a Welcome with the key package it was made for and returns the group as a record, leaving
// storage untouched. The key package is erased only in complete_join, so a join that fails or is
// dropped can be tried again.
std::expected<StagedJoin, Error> Client::stage_join(ByteView welcome) {
  auto m = decode_all<MlsMessage>(welcome);
  if (!m || m->wire_format != detail::WireFormat::Welcome) return std::unexpected(Error::Malformed);
  const auto& w = std::get<detail::Welcome>(m->body);
  std::optional<KeyPackageRecord> rec;
  Bytes found_key;
  // A Welcome may serve several new members; the first entry whose reference matches a stored key
  // package is taken as ours.
  for (const auto& e : w.secrets) {
    Bytes k = kp_key(e.new_member);
    if (auto v = storage_.get(k)) {
      rec = decode_key_package_record(v->view());
      if (!rec) return std::unexpected(Error::BadRecord);
      found_key = std::move(k);
      break;
    }
  }
  if (!rec) return std::unexpected(Error::NoKeyPackage);
  auto kp = decode_all<KeyPackage>(rec->key_package);
  JoinInputs in;
  in.key_package = &*kp;
  in.init_secret_key = rec->init_secret_key.view();
  in.leaf_secret_key = rec->leaf_secret_key.view();
  auto g = join(w, in);
  if (!g) return std::unexpected(g.error());
  // Each occupied leaf is checked, not only the sender's, because we take over the whole tree from
  // the Welcome. Blank leaves are null and are passed over.
  for (std::uint32_t l = 0; l < g->tree.n_leaves(); ++l) {
    const LeafNode* leaf = g->tree.leaf(l);
    if (leaf && !leaf_bound(*leaf, binding_)) return std::unexpected(Error::InvalidTree);
  }
  // A group we were removed from keeps its record: a Welcome must not replace it either.
  if (storage_.get(group_key(g->context.group_id))) return std::unexpected(Error::GroupExists);
  StagedJoin s;
  s.group_id_ = g->context.group_id;
  s.key_package_key_ = std::move(found_key);
  s.record_ = encode_group(*g);
  return s;
}

void Client::complete_join(StagedJoin&& staged) {
  // The group is stored before the key package is erased. In the other order, a stop between the
  // two steps would lose the keys needed to open the Welcome again.
  storage_.put(group_key(staged.group_id_), staged.record_.view());
  storage_.erase(staged.key_package_key_);
  staged.record_.clear();
}

namespace {
// Decodes a message and lets only a PrivateMessage through. A PublicMessage gives PolicyRefused,
// and other kinds, such as a Welcome, give Malformed.
std::expected<PrivateMessage, Error> private_message(ByteView message) {
  // The wire format is refused on sight, whatever follows it.
  if (message.size() >= 4 && message[0] == 0 && message[1] == kVersionMls10 && message[2] == 0 &&
      message[3] == static_cast<std::uint8_t>(detail::WireFormat::PublicMessage))
    return std::unexpected(Error::PolicyRefused);
  auto m = decode_all<MlsMessage>(message);
  if (!m) return std::unexpected(Error::Malformed);
  if (m->wire_format == detail::WireFormat::PublicMessage)
    return std::unexpected(Error::PolicyRefused);
  if (m->wire_format != detail::WireFormat::PrivateMessage)
    return std::unexpected(Error::Malformed);
  return std::get<PrivateMessage>(std::move(m->body));
}
}  // namespace

// Applies another member's commit: open it, check the leaves it brings in, move to the next epoch
// and store that. The work happens on a clone, and a refusal at any step returns before the one
// write.
std::expected<CommitOutcome, Error> Client::process_commit(GroupId id, ByteView message,
                                                           std::uint64_t now) {
  auto g = load_active(storage_, id);
  if (!g) return std::unexpected(g.error());
  auto pm = private_message(message);
  if (!pm) return std::unexpected(pm.error());
  if (pm->content_type != detail::ContentType::Commit) return std::unexpected(Error::Malformed);
  GroupState work = g->clone();
  auto a = open_private(work, *pm);
  if (!a) return std::unexpected(a.error());
  if (const auto& commit = a->content.commit) {
    for (const auto& por : commit->proposals) {
      // Only proposals carried inside the commit are looked at here; an entry without one is
      // passed over.
      if (por.proposal && por.proposal->add && !leaf_bound(por.proposal->add->leaf_node, binding_))
        return std::unexpected(Error::InvalidProposal);
    }
    // A path gives the committer a new leaf, which has to be bound just as an added one does.
    if (commit->path && !leaf_bound(commit->path->leaf_node, binding_))
      return std::unexpected(Error::InvalidPath);
  }
  auto next = apply_commit(work, *a, now, kReceivedAddSlack);
  if (!next) return std::unexpected(next.error());
  // A member removed keeps nothing of the group's secrets, past epochs included.
  if (next->active) keep_past_epoch(*next, std::move(work));
  // Also written when we were removed, so the record stays as inactive and later operations on it
  // return Inactive.
  storage_.put(group_key(id), encode_group(*next).view());
  return CommitOutcome{next->active};
}

// Signs the text, seals it with our next message key and stores the group, whose key state has
// moved on, before the message is handed out.
std::expected<Bytes, Error> Client::encrypt(GroupId id, ByteView plaintext) {
  auto g = load_active(storage_, id);
  if (!g) return std::unexpected(g.error());
  FramedContent fc;
  fc.content_type = detail::ContentType::Application;
  fc.application_data.assign(plaintext.begin(), plaintext.end());
  Authenticated a = sign_content(*g, std::move(fc), signer_.seed());
  auto pm = seal_private(*g, a, random_);
  // Done before the error check, so the copy of the plaintext is wiped on both outcomes.
  crypto::wipe(a.content.application_data);
  if (!pm) return std::unexpected(pm.error());
  MlsMessage m;
  m.wire_format = detail::WireFormat::PrivateMessage;
  m.body = std::move(*pm);
  // Without this write the next call would start from the old state and seal a second message with
  // the same key.
  storage_.put(group_key(id), encode_group(*g).view());
  return encode_one(m);
}

// Opens an application message of the current epoch or of a past one still kept, and returns the
// text with its sender. The group is stored only after success, so a message that fails leaves the
// stored keys as they were.
std::expected<Received, Error> Client::decrypt(GroupId id, ByteView message) {
  auto g = load_active(storage_, id);
  if (!g) return std::unexpected(g.error());
  auto pm = private_message(message);
  if (!pm) return std::unexpected(pm.error());
  if (pm->content_type != detail::ContentType::Application)
    return std::unexpected(Error::Malformed);
  // A text sealed in an epoch we have since left (a commit crossed it) opens with what is
  // kept of that epoch.
  const bool past = pm->epoch < g->context.epoch;
  auto a = past ? open_past_application(*g, *pm) : open_private(*g, *pm);
  if (!a) return std::unexpected(a.error());
  Received r;
  const std::uint32_t leaf = a->content.sender.index;
  if (past) {
    // The sender is read from the list kept with that epoch, because the leaf may since have been
    // blanked or given to someone else in the current tree.
    const auto& sender = std::ranges::find(g->past, pm->epoch, [](const auto& p) {
                           return p.context.epoch;
                         })->senders.at(leaf);
    r.sender = Member{leaf, sender.credential_type,
                      sender.credential_type == kCredentialBasic ? sender.identity : Bytes{}};
  } else {
    r.sender = member_of(*g->tree.leaf(leaf), leaf);
  }
  r.plaintext = SecretBytes(a->content.application_data);
  crypto::wipe(a->content.application_data);
  // Stores the key state as it stands after opening, so the used key does not come back with the
  // next load.
  storage_.put(group_key(id), encode_group(*g).view());
  return r;
}

// Blank leaves are left out, so the leaf indexes may have gaps and a position in the list is not a
// leaf index.
std::expected<std::vector<Member>, Error> Client::members(GroupId id) const {
  auto g = load(storage_, id);
  if (!g) return std::unexpected(g.error());
  std::vector<Member> out;
  for (std::uint32_t l = 0; l < g->tree.n_leaves(); ++l) {
    if (const LeafNode* leaf = g->tree.leaf(l)) out.push_back(member_of(*leaf, l));
  }
  return out;
}

std::expected<bool, Error> Client::is_active(GroupId id) const {
  auto g = load(storage_, id);
  if (!g) return std::unexpected(g.error());
  return g->active;
}

// Members in the same state of an epoch have the same authenticator, so it can be compared between
// them.
std::expected<std::pair<std::uint64_t, Bytes>, Error> Client::epoch(GroupId id) const {
  auto g = load(storage_, id);
  if (!g) return std::unexpected(g.error());
  ByteView ea = g->epoch_authenticator.view();
  return std::make_pair(g->context.epoch, Bytes(ea.begin(), ea.end()));
}

void Client::delete_group(GroupId id) { storage_.erase(group_key(id)); }

// Moves our own handshake and application ratchets forward in each active group, so the
// generations passed over are not used for sealing. This matters when the stored state may be
// older than the messages already sent from it. Inactive and undecodable records stay as they are.
void Client::skip_own_generations(std::uint32_t generations) {
  for (const auto& key : storage_.keys_with_prefix(as_bytes("grp/"))) {
    auto rec = storage_.get(key);
    auto g = rec ? decode_group(rec->view()) : std::nullopt;
    if (!g || !g->active) continue;
    g->secret_tree.skip(g->own_leaf, RatchetKind::Handshake, generations);
    g->secret_tree.skip(g->own_leaf, RatchetKind::Application, generations);
    storage_.put(key, encode_group(*g).view());
  }
}
bool Client::has_group(GroupId id) const { return storage_.get(group_key(id)).has_value(); }

// Reads the routing fields without any group state, as a PrivateMessage carries its group id and
// content type in the clear. Nothing is authenticated here, and other message kinds set only the
// wire format.
std::expected<MessageInfo, Error> inspect(ByteView message) {
  auto m = decode_all<MlsMessage>(message);
  if (!m) return std::unexpected(Error::Malformed);
  MessageInfo info;
  info.wire_format = static_cast<mls::WireFormat>(m->wire_format);
  if (const auto* pm = std::get_if<PrivateMessage>(&m->body)) {
    info.content_type = static_cast<mls::ContentType>(pm->content_type);
    info.group_id = pm->group_id;
  } else if (const auto* pub = std::get_if<PublicMessage>(&m->body)) {
    info.content_type = static_cast<mls::ContentType>(pub->content.content_type);
    info.group_id = pub->content.group_id;
  }
  return info;
}

// Only decodes: neither the signature nor the lifetime is checked, unlike in check_key_package.
std::expected<KeyPackageInfo, Error> inspect_key_package(ByteView key_package) {
  auto kp = decode_all<KeyPackage>(key_package);
  if (!kp) return std::unexpected(Error::Malformed);
  return KeyPackageInfo{kp->leaf_node.credential.type, kp->leaf_node.credential.identity};
}

// Applies the same validation as stage_add, with no slack, but not the leaf binding, so a package
// that passes here may still be refused there.
std::expected<KeyPackageInfo, Error> check_key_package(ByteView key_package, std::uint64_t now) {
  auto kp = decode_all<KeyPackage>(key_package);
  if (!kp) return std::unexpected(Error::Malformed);
  if (auto v = validate_key_package(*kp, now, 0); !v) return std::unexpected(v.error());
  return KeyPackageInfo{kp->leaf_node.credential.type, kp->leaf_node.credential.identity};
}

}  // namespace vl::mls
