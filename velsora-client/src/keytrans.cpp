/*
 * Resolves a username to a contact card and accepts the answer after a chain of checks. The lookup
 * is tied to a signed tree head, its proof is verified against that head's root, and the binding
 * is compared with what the client saw before; a witness quorum is then required if the client has
 * a policy for one. Two records in the client carry over between lookups: the last accepted head,
 * stored as soon as it passes, and the binding of each name, stored after the whole chain and the
 * card fetch succeed. The signature, quorum and proof checks are also separate functions that take
 * their keys as arguments.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>
#include <velsora/client/cards.hpp>
#include <velsora/client/keytrans.hpp>
#include <velsora/client/kt_domain.hpp>
#include <velsora/session/proofs.hpp>

namespace velsora::client {
namespace {

// Put before the normalized name to form the label the proof is checked for: "alice" becomes
// "username:alice". The label has to match the log's byte for byte, so changing this makes
// existing names fail to verify.
constexpr std::string_view kUsernameLabel = "username:";

// The one message that the log, the auditor and the witnesses are all checked against, so their
// signatures cover the same size, root and timestamp.
vl::Bytes head_message(const TreeHead& head) {
  return vl::keytrans::tree_head_message(kt_domain(), head.tree_size, head.root_hash,
                                         head.timestamp_s);
}

// Stops at the largest value, because overflow of a signed integer is undefined behaviour.
void saturating_increment(std::int32_t& n) {
  if (n < std::numeric_limits<std::int32_t>::max()) ++n;
}

// The roll-back rule: a smaller tree, or the same size with another root, is a log that forked
// or went back in time.
bool rolls_back(const std::optional<DirectoryHead>& seen, const SignedTreeHead& head) {
  // With size 100 seen before, 99 is a roll-back, 100 passes only with the same root, and 101
  // passes on size alone. A client that has seen no head accepts the first one.
  if (!seen) return false;
  if (head.tree_size < seen->tree_size) return true;
  return head.tree_size == seen->tree_size && head.root_hash != seen->root_hash;
}

// Fetches the current signed head and ties the lookup to it. The signature and the match come
// before the roll-back test and the store, so a head that fails them can't move the client's mark.
std::expected<void, ClientError> check_head(Client& client, RelayTransport& transport,
                                            const UsernameLookup& lookup,
                                            const HybridPublicKeyBytes& log_key) {
  // The outer result tells of a failed request, the inner optional of a directory that has no head
  // to give; the two become different errors.
  auto fetched = transport.fetch_sth();
  if (!fetched) return std::unexpected(ClientError(ClientErrorKind::Transport));
  if (!fetched->has_value()) return std::unexpected(ClientError(ClientErrorKind::NoDirectoryKey));
  const SignedTreeHead& head = **fetched;
  if (!verify_sth_signature(log_key, TreeHead{head.tree_size, head.root_hash, head.timestamp_s},
                            head.log_signature)) {
    return std::unexpected(ClientError(ClientErrorKind::ProofInvalid));
  }
  // The sizes are compared first because this form of std::equal reads as many bytes from the
  // second range as the first one holds.
  if (lookup.root_hash.size() != head.root_hash.size() || lookup.epoch != head.tree_size ||
      !std::equal(lookup.root_hash.begin(), lookup.root_hash.end(), head.root_hash.begin())) {
    return std::unexpected(ClientError(ClientErrorKind::ProofInvalid));
  }
  if (rolls_back(client.seen_directory_head, head))
    return std::unexpected(ClientError(ClientErrorKind::HeadRolledBack));
  // Stored before the proof, history and quorum checks run, so a lookup that fails in one of those
  // still moves the mark forward.
  client.seen_directory_head = DirectoryHead{head.tree_size, head.root_hash};
  return {};
}

// A name's binding as a lookup proves it, held against what the client verified of the same
// name before. The log never removes a leaf, and the proof shows the version it proves, the
// epoch that published it and that it is not superseded in this tree: the version seen before
// must still be there from the same epoch with the same account, and a newer one must have
// been published after the tree in which the older was shown fresh. Anything else is a log
// that does not extend the one seen, whatever its size.
std::expected<void, ClientError> check_name_history(const Client& client, const std::string& name,
                                                    std::uint64_t tree_size,
                                                    const vl::keytrans::LookupProof& proof,
                                                    const AccountId& account,
                                                    const LookupOptions& options) {
  // Set when the name now leads to an account the client did not expect; unlike a broken history,
  // the caller may choose to accept that.
  bool rebound = false;
  if (auto seen = client.seen_names.find(name); seen != client.seen_names.end()) {
    const NameBinding& was = seen->second;
    // Say version 2 was published at epoch 40 and seen at tree size 50. At size 60, version 2
    // passes with epoch 40 and the same account, and version 3 passes with epoch 55. Version 3
    // with epoch 45 fails, since version 2 was shown fresh at 50, and so does version 1.
    const bool extends = tree_size >= was.seen_at &&
                         (proof.version > was.version
                              ? proof.epoch > was.seen_at
                              : proof.version == was.version && proof.epoch == was.published &&
                                    account == was.account_id);
    // Returned before accept_new_account is looked at, so that option can't override it.
    if (!extends) return std::unexpected(ClientError(ClientErrorKind::HistoryInconsistent));
    // Can be true only for a newer version, since the same version had to keep its account to get
    // here.
    rebound = account != was.account_id;
  } else if (!options.known_accounts.empty()) {
    // Without a record of its own the client falls back on the accounts the caller knows under
    // this name. If there are none either, this is a first contact and nothing counts as rebound.
    rebound = std::find(options.known_accounts.begin(), options.known_accounts.end(), account) ==
              options.known_accounts.end();
  }
  if (rebound && !options.accept_new_account)
    return std::unexpected(ClientError(ClientErrorKind::NameRebound));
  return {};
}

}  // namespace

// Each step relies on the ones before it: the proof is checked against a root that check_head has
// matched to a signed head, and the history check reads version and epoch from a proof already
// verified. Keys that are not pinned come from the service and are handed back flagged, so the
// caller can tell them from pinned ones.
std::expected<VerifiedLookup, ClientError> lookup_username_verified(
    Client& client, RelayTransport& transport, std::string_view username,
    const std::optional<vl::Bytes>& pinned_vrf_key,
    const std::optional<HybridPublicKeyBytes>& log_key, const LookupOptions& options) {
  // A name that breaks the rules can have no owner either.
  auto name = session::normalize_username(username);
  if (!name) return std::unexpected(ClientError(ClientErrorKind::UnknownUsername));
  // From here on the normalized form is used for the request, the proof label and the key in
  // seen_names, so different spellings of one name share a record.
  auto answered = transport.lookup_username(*name);
  if (!answered) return std::unexpected(ClientError(ClientErrorKind::Transport));
  if (!answered->has_value()) return std::unexpected(ClientError(ClientErrorKind::UnknownUsername));
  const UsernameLookup& lookup = **answered;

  // The service's keys are asked for once, and only for what is not pinned yet; with a pinned
  // log key the head comes first, as it always has.
  std::optional<KtKeys> served;
  // Fills served on success and leaves it empty on failure, which the test before the second use
  // relies on.
  const auto fetch_keys = [&]() -> std::expected<void, ClientError> {
    auto keys = transport.fetch_kt_keys();
    if (!keys) return std::unexpected(ClientError(ClientErrorKind::Transport));
    if (!keys->has_value()) return std::unexpected(ClientError(ClientErrorKind::NoDirectoryKey));
    served = std::move(**keys);
    return {};
  };
  HybridPublicKeyBytes head_key{};
  if (log_key) {
    head_key = *log_key;
  } else {
    if (auto got = fetch_keys(); !got) return std::unexpected(got.error());
    // The copy below writes into a fixed-size array, so a key of another length has to be refused
    // first.
    if (served->log_public_key.size() != head_key.size()) {
      return std::unexpected(ClientError(ClientErrorKind::NoDirectoryKey));
    }
    std::copy(served->log_public_key.begin(), served->log_public_key.end(), head_key.begin());
  }
  if (auto head = check_head(client, transport, lookup, head_key); !head)
    return std::unexpected(head.error());

  vl::Bytes vrf_key;
  if (pinned_vrf_key) {
    vrf_key = *pinned_vrf_key;
  } else {
    // Already filled if the log key was not pinned; otherwise this is the first request for the
    // keys.
    if (!served) {
      if (auto got = fetch_keys(); !got) return std::unexpected(got.error());
    }
    vrf_key = std::move(served->vrf_public_key);
  }

  auto proof = vl::keytrans::parse_lookup_proof(lookup.proof);
  // Refuses a proof that does not parse, or a root that is not 32 bytes, before verification sees
  // either.
  if (!proof || lookup.root_hash.size() != 32)
    return std::unexpected(ClientError(ClientErrorKind::ProofInvalid));
  std::string label(kUsernameLabel);
  label += *name;
  const vl::ByteView label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  if (!verify_lookup_proof(vrf_key, lookup.root_hash, lookup.epoch, label_bytes, lookup.account_id,
                           *proof)) {
    return std::unexpected(ClientError(ClientErrorKind::ProofInvalid));
  }

  // The proof has just shown that these bytes are the value held under the label, so the account
  // can be used from here on.
  const AccountId account_id(lookup.account_id);
  if (auto history = check_name_history(client, *name, lookup.epoch, *proof, account_id, options);
      !history) {
    return std::unexpected(history.error());
  }

  // Asks for the same epoch and root the proof was verified against, so the witnesses vouch for
  // that very tree.
  auto quorum = check_witness_quorum(client, transport, lookup.epoch, lookup.root_hash, head_key);
  if (!quorum) return std::unexpected(quorum.error());

  auto card = fetch_contact_card(transport, account_id);
  if (!card) return std::unexpected(card.error());
  // Left until nothing more can fail, so a refused lookup keeps the earlier record. It replaces
  // that record, and lookup.epoch becomes the seen_at that the next lookup is measured from.
  client.seen_names.insert_or_assign(
      *name, NameBinding{account_id, proof->version, proof->epoch, lookup.epoch});
  // The two flags are true when the key beside them came from the service in this lookup and not
  // from a pin.
  return VerifiedLookup{std::move(*card), std::move(vrf_key),
                        account_id,       !pinned_vrf_key.has_value(),
                        head_key,         !log_key.has_value()};
}

// A key that does not parse gives false, the same as a signature that does not match.
bool verify_sth_signature(vl::ByteView log_key, const TreeHead& head, vl::ByteView log_signature) {
  auto key = session::parse_hybrid_public_key(log_key);
  if (!key) return false;
  return session::hybrid_verify(*key, head_message(head), log_signature);
}

std::expected<void, ClientError> check_witness_quorum(
    const Client& client, RelayTransport& transport, std::uint64_t epoch, vl::ByteView root_hash,
    const std::optional<HybridPublicKeyBytes>& log_key) {
  // Without a policy no quorum is asked for and no request is made; with one, a missing log key is
  // a refusal.
  if (!client.witness_policy) return {};
  const ClientError quorum(ClientErrorKind::WitnessQuorum);
  if (!log_key) return std::unexpected(quorum);
  auto fetched = transport.fetch_witnessed_sth();
  if (!fetched) return std::unexpected(ClientError(ClientErrorKind::Transport));
  if (!fetched->has_value()) return std::unexpected(quorum);
  const WitnessedTreeHead& w = **fetched;
  // The witnessed head must be the tree of the lookup, with the same size and root, and must carry
  // an auditor signature, which is dereferenced below.
  if (w.tree_size != epoch ||
      !std::equal(root_hash.begin(), root_hash.end(), w.root_hash.begin(), w.root_hash.end()) ||
      !w.auditor_signature) {
    return std::unexpected(quorum);
  }
  const WitnessPolicy& policy = *client.witness_policy;
  if (!evaluate_witness_quorum(*log_key, TreeHead{w.tree_size, w.root_hash, w.timestamp_s},
                               w.log_signature, policy.auditor_key, *w.auditor_signature,
                               policy.witnesses, w.cosignatures, policy.quorum)) {
    return std::unexpected(quorum);
  }
  return {};
}

// Counts valid cosignatures by distinct key and by distinct group. The log and auditor results are
// recorded without stopping the count; evaluate_witness_quorum decides what they mean.
CosignatureTally tally_cosignatures(const session::HybridPublicKey& log_key,
                                    const session::HybridPublicKey& auditor_key,
                                    const TreeHead& head, vl::ByteView log_signature,
                                    vl::ByteView auditor_signature,
                                    std::span<const WitnessKey> witnesses,
                                    std::span<const Cosignature> cosignatures) {
  const vl::Bytes message = head_message(head);
  CosignatureTally tally;
  tally.log_valid = session::hybrid_verify(log_key, message, log_signature);
  std::vector<HybridPublicKeyBytes> counted;
  std::vector<std::uint32_t> groups;
  for (const Cosignature& cosig : cosignatures) {
    // The index comes with the cosignature, so one beyond the list is skipped and does not fail
    // the rest.
    if (cosig.witness_index >= witnesses.size()) continue;
    const WitnessKey& witness = witnesses[static_cast<std::size_t>(cosig.witness_index)];
    const HybridPublicKeyBytes encoding = session::hybrid_public_key_bytes(witness.key);
    // A witness counts once, however often it is listed or cosigns.
    if (std::find(counted.begin(), counted.end(), encoding) != counted.end()) continue;
    if (!session::hybrid_verify(witness.key, message, cosig.signature)) continue;
    // Marked as counted only after its signature verifies, so a bad cosignature does not shut out
    // a good one from the same witness later in the list.
    counted.push_back(encoding);
    saturating_increment(tally.witnesses);
    // Three valid witnesses in groups 1, 1 and 2 give witnesses 3 and groups 2.
    if (std::find(groups.begin(), groups.end(), witness.group) == groups.end()) {
      groups.push_back(witness.group);
      saturating_increment(tally.groups);
    }
  }
  tally.auditor_valid = session::hybrid_verify(auditor_key, message, auditor_signature);
  return tally;
}

bool evaluate_witness_quorum(vl::ByteView log_key, const TreeHead& head, vl::ByteView log_signature,
                             vl::ByteView auditor_key, vl::ByteView auditor_signature,
                             std::span<const WitnessKey> witnesses,
                             std::span<const Cosignature> cosignatures, std::int32_t quorum) {
  auto log = session::parse_hybrid_public_key(log_key);
  auto auditor = session::parse_hybrid_public_key(auditor_key);
  if (!log || !auditor) return false;
  // An auditor that also counts as a witness would not be independent of the quorum it audits.
  const HybridPublicKeyBytes auditor_encoding = session::hybrid_public_key_bytes(*auditor);
  // Compared by encoded key over the whole list, so an overlap refuses the quorum even if that
  // witness did not cosign.
  for (const WitnessKey& w : witnesses) {
    if (session::hybrid_public_key_bytes(w.key) == auditor_encoding) return false;
  }
  const CosignatureTally t = tally_cosignatures(*log, *auditor, head, log_signature,
                                                auditor_signature, witnesses, cosignatures);
  // A quorum of zero or less is refused rather than met by nobody. As each witness adds at most
  // one group, the two-group rule means that even a quorum of 1 needs two valid witnesses.
  return t.log_valid && t.auditor_valid && quorum > 0 && t.witnesses >= quorum && t.groups >= 2;
}

bool verify_lookup_proof(vl::ByteView vrf_key, vl::ByteView root_hash, std::uint64_t epoch,
                         vl::ByteView label, vl::ByteView expected_value,
                         const vl::keytrans::LookupProof& proof) {
  // An empty expected value is refused up front, as it would compare equal to an empty proven one.
  if (vrf_key.empty() || expected_value.empty()) return false;
  auto proven = vl::keytrans::verify_lookup(kt_domain(), vrf_key, root_hash, epoch, label, proof);
  if (!proven) return false;
  // The proof yields the value the log holds, and it must equal the expected one in length as well
  // as in content.
  return std::equal(proven->begin(), proven->end(), expected_value.begin(), expected_value.end());
}

}  // namespace velsora::client
