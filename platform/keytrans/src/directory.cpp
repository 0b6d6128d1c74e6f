// The prover. Leaves are recomputed from the label histories, so nothing but the histories
// (and the two keys) needs to be kept; nonces come from the commitment key.

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vl/keytrans/directory.hpp>

#include "leaves.hpp"
#include "tree_internal.hpp"

namespace vl::keytrans {

using internal::LeafKind;

namespace {
// A VRF proof and the leaf position its output gives.
struct Proved {
  VrfProof pi;
  Hash key;
};
}  // namespace

struct Directory::State {
  Domain domain;
  VrfSecretKey vrf_key;
  vl::crypto::Secret<32> commitment_key;
  std::uint64_t epoch = 0;
  std::map<Bytes, std::vector<VersionRecord>, std::less<>> labels;
  internal::SparseTree tree;
  // Proofs are deterministic, so each alpha is proved once. prove_lookup is const and a
  // service may call it from several threads at once, hence the lock.
  mutable std::mutex proofs_lock;
  mutable std::map<Bytes, Proved, std::less<>> proofs;

  State(Domain d, VrfSecretKey k, vl::crypto::Secret<32> ck)
      : domain(d), vrf_key(std::move(k)), commitment_key(std::move(ck)) {}

  Hash fresh_leaf(ByteView label, const VersionRecord& r) const {
    const Hash nonce = internal::commitment_nonce(domain, commitment_key, r.version, label);
    return internal::fresh_value_hash(
        domain, internal::commitment(domain, nonce, r.version, label, r.value), r.epoch);
  }

  Hash position(LeafKind kind, std::uint64_t version, ByteView label) const {
    return internal::position_of(vrf_key.output(internal::vrf_alpha(domain, kind, version, label)));
  }

  // Inserts the leaves of publishing `r` (and of superseding the version before it, if any).
  void insert_version(ByteView label, const VersionRecord& r) {
    if (r.version > 1)
      tree.insert(position(LeafKind::stale, r.version - 1, label),
                  internal::stale_value_hash(domain, r.epoch));
    tree.insert(position(LeafKind::fresh, r.version, label), fresh_leaf(label, r));
  }

  Proved proof(LeafKind kind, std::uint64_t version, ByteView label) const {
    Bytes alpha = internal::vrf_alpha(domain, kind, version, label);
    {
      const std::lock_guard lock(proofs_lock);
      if (const auto it = proofs.find(alpha); it != proofs.end()) return it->second;
    }
    // Outside the lock: the slow part.
    Proved p{vrf_key.prove(alpha), {}};
    const auto beta = vrf_proof_to_hash(p.pi);
    if (!beta) throw Fault("an ECVRF prover step does not fail for a valid seed");
    p.key = internal::position_of(*beta);
    const std::lock_guard lock(proofs_lock);
    proofs.emplace(std::move(alpha), p);
    return p;
  }
};

Directory::Directory(Domain domain, VrfSecretKey vrf_key, vl::crypto::Secret<32> commitment_key)
    : state_(std::make_unique<State>(domain, std::move(vrf_key), std::move(commitment_key))) {}
Directory::Directory(std::unique_ptr<State> state) : state_(std::move(state)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

std::uint64_t Directory::epoch() const noexcept { return state_->epoch; }
Hash Directory::root() const { return state_->tree.root(); }
VrfPublicKey Directory::vrf_public_key() const noexcept { return state_->vrf_key.public_key(); }

std::expected<void, Error> Directory::publish(std::span<const Update> updates) {
  if (updates.empty()) return std::unexpected(Error::BadUpdate);
  std::set<std::string_view> seen;
  for (const Update& u : updates) {
    if (u.value.empty() || u.value.size() > kMaxValueSize ||
        !seen.insert(as_string(u.label)).second)
      return std::unexpected(Error::BadUpdate);
  }
  const std::uint64_t e = state_->epoch + 1;
  for (const Update& u : updates) {
    auto& versions = state_->labels[u.label];
    versions.push_back({versions.size() + 1, u.value, e});
    state_->insert_version(u.label, versions.back());
  }
  state_->epoch = e;
  return {};
}

std::optional<LookupProof> Directory::prove_lookup(ByteView label,
                                                   std::optional<std::uint64_t> version) const {
  const State& s = *state_;
  const auto it = s.labels.find(Bytes(label.begin(), label.end()));
  if (it == s.labels.end()) return std::nullopt;
  const auto& versions = it->second;
  const std::uint64_t v = version.value_or(versions.size());
  if (v == 0 || v > versions.size()) return std::nullopt;
  const VersionRecord& r = versions[v - 1];
  const std::uint64_t m = std::bit_floor(v);

  LookupProof p;
  p.epoch = r.epoch;
  p.value = r.value;
  p.version = v;
  p.commitment_nonce = internal::commitment_nonce(s.domain, s.commitment_key, v, label);
  const Proved existence = s.proof(LeafKind::fresh, v, label);
  p.existence_vrf_proof = existence.pi;
  p.existence_proof = {s.fresh_leaf(label, r), s.tree.siblings(existence.key)};
  const Proved marker = s.proof(LeafKind::fresh, m, label);
  p.marker_vrf_proof = marker.pi;
  p.marker_proof = {s.fresh_leaf(label, versions[m - 1]), s.tree.siblings(marker.key)};
  const Proved freshness = s.proof(LeafKind::stale, v, label);
  p.freshness_vrf_proof = freshness.pi;
  p.freshness_proof = s.tree.siblings(freshness.key);
  return p;
}

std::vector<LabelHistory> Directory::history() const {
  std::vector<LabelHistory> out;
  out.reserve(state_->labels.size());
  for (const auto& [label, versions] : state_->labels) out.push_back({label, versions});
  return out;
}

std::expected<Directory, Error> Directory::restore(Domain domain, VrfSecretKey vrf_key,
                                                   vl::crypto::Secret<32> commitment_key,
                                                   std::uint64_t epoch,
                                                   std::span<const LabelHistory> histories,
                                                   const Hash& expected_root) {
  const auto inconsistent = std::unexpected(Error::StateInconsistent);
  auto state = std::make_unique<State>(domain, std::move(vrf_key), std::move(commitment_key));
  // Every epoch up to `epoch` published something, and nothing was published after it.
  std::set<std::uint64_t> epochs;
  for (const LabelHistory& h : histories) {
    if (h.versions.empty() || state->labels.contains(h.label)) return inconsistent;
    std::uint64_t last_epoch = 0;
    for (std::size_t i = 0; i < h.versions.size(); ++i) {
      const VersionRecord& r = h.versions[i];
      if (r.version != i + 1 || r.epoch <= last_epoch || r.epoch > epoch || r.value.empty() ||
          r.value.size() > kMaxValueSize)
        return inconsistent;
      last_epoch = r.epoch;
      epochs.insert(r.epoch);
    }
    state->labels.emplace(h.label, h.versions);
  }
  if (epochs.size() != epoch) return inconsistent;
  for (const auto& [label, versions] : state->labels)
    for (const VersionRecord& r : versions) state->insert_version(label, r);
  state->epoch = epoch;
  if (state->tree.root() != expected_root) return inconsistent;
  return Directory(std::move(state));
}

std::vector<std::uint8_t> sign_head(const Domain& domain, std::uint64_t tree_size, const Hash& root,
                                    std::int64_t timestamp_s, const HeadSigner& signer) {
  return signer.sign(tree_head_message(domain, tree_size, root, timestamp_s));
}

}  // namespace vl::keytrans
