#pragma once
// Verified username lookups: the registry's answer is believed only once the directory's
// lookup proof verifies under its VRF key against the root of a signed tree head that verifies
// under the log's key, does not roll back the last head this client saw and, under a witness
// policy, carries an independent witness quorum. A root taken from the answer itself would let
// the directory prove any binding it likes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <velsora/client/client.hpp>
#include <velsora/client/error.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/model/card.hpp>
#include <vl/keytrans/lookup.hpp>

namespace velsora::client {

using HybridPublicKeyBytes = std::array<std::uint8_t, kHybridPublicKeySize>;

struct VerifiedLookup {
  model::ContactCard card;
  vl::Bytes vrf_key;  // the key that verified the proof
  AccountId account_id;
  bool vrf_key_fetched = false;    // no pinned key was given; the key came from the service
  HybridPublicKeyBytes log_key{};  // the key that verified the tree head
  bool log_key_fetched = false;    // no log key was given; the key came from the service
};

// The head fields the log, the witnesses and the auditor sign.
struct TreeHead {
  std::uint64_t tree_size = 0;
  RootHash root_hash{};
  std::int64_t timestamp_s = 0;
};

// What the caller knows of a name beyond the client's own memory of it.
struct LookupOptions {
  // Accounts the caller already knows under this name (from before the client remembered
  // names); used only while the client holds no binding of the name.
  std::vector<AccountId> known_accounts;
  // The person accepts that the name now points at another account than before.
  bool accept_new_account = false;
};

// Looks the name up and verifies the answer, then fetches the bound account's card. Errors:
// MalformedFrame (the name does not normalise; no request), Transport, NoContactCard (no such
// name), NoDirectoryKey (no head, no VRF or log key), ProofInvalid, HeadRolledBack,
// HistoryInconsistent (the name's binding does not go on from the one this client verified
// before), NameRebound (it now names another account than before, and that is not accepted),
// WitnessQuorum, and those of fetch_contact_card. Without a log key the service's is fetched
// with the VRF key (trust on first use: the caller pins what the result names). The verified
// head becomes the client's seen head before the proof is checked, and stays so whatever
// follows; the name's binding is remembered only when the whole lookup succeeds.
[[nodiscard]] std::expected<VerifiedLookup, ClientError> lookup_username_verified(
    Client& client, RelayTransport& transport, std::string_view username,
    const std::optional<vl::Bytes>& pinned_vrf_key,
    const std::optional<HybridPublicKeyBytes>& log_key, const LookupOptions& options = {});

// True when the log key parses and log_signature verifies over the head's 66-byte message.
[[nodiscard]] bool verify_sth_signature(vl::ByteView log_key, const TreeHead& head,
                                        vl::ByteView log_signature);

// Success when no witness policy is installed (no request); otherwise the witnessed head must be
// the lookup's epoch and root, carry an auditor signature and pass evaluate_witness_quorum:
// Transport or WitnessQuorum (also for a missing log key, without a request).
[[nodiscard]] std::expected<void, ClientError> check_witness_quorum(
    const Client& client, RelayTransport& transport, std::uint64_t epoch, vl::ByteView root_hash,
    const std::optional<HybridPublicKeyBytes>& log_key);

struct CosignatureTally {
  bool log_valid = false;
  bool auditor_valid = false;
  std::int32_t witnesses = 0;  // distinct witnesses with a valid cosignature (saturating)
  std::int32_t groups = 0;     // distinct groups among them (saturating)
};

// Counts the valid, distinct cosignatures over the head's message; out-of-range indexes and a
// witness already counted are skipped.
[[nodiscard]] CosignatureTally tally_cosignatures(const session::HybridPublicKey& log_key,
                                                  const session::HybridPublicKey& auditor_key,
                                                  const TreeHead& head, vl::ByteView log_signature,
                                                  vl::ByteView auditor_signature,
                                                  std::span<const WitnessKey> witnesses,
                                                  std::span<const Cosignature> cosignatures);

// True when both keys parse, no witness has the auditor's key, and the log and auditor
// signatures verify with quorum > 0 distinct witnesses from at least two groups.
[[nodiscard]] bool evaluate_witness_quorum(vl::ByteView log_key, const TreeHead& head,
                                           vl::ByteView log_signature, vl::ByteView auditor_key,
                                           vl::ByteView auditor_signature,
                                           std::span<const WitnessKey> witnesses,
                                           std::span<const Cosignature> cosignatures,
                                           std::int32_t quorum);

// True when the proof verifies for the label against root at epoch and proves exactly
// expected_value; an empty key or value fails.
[[nodiscard]] bool verify_lookup_proof(vl::ByteView vrf_key, vl::ByteView root_hash,
                                       std::uint64_t epoch, vl::ByteView label,
                                       vl::ByteView expected_value,
                                       const vl::keytrans::LookupProof& proof);

}  // namespace velsora::client
