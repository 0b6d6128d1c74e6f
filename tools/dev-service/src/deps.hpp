#pragma once
// Everything the service borrows from the product's libraries, in one place: hybrid identities
// and signatures, account ids, usernames, the proof-of-possession messages, the sealed envelope
// and contact-card readers, and the key-transparency directory with its stored form.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace velsora::devservice::deps {

// A hybrid signing identity (Ed25519 + ML-DSA-44).
class Identity {
 public:
  virtual ~Identity() = default;
  // The 64-byte stored form.
  virtual vl::crypto::SecretBytes secret() const = 0;
  // The 1344-byte public key.
  virtual vl::Bytes public_key() const = 0;
  // A 2484-byte signature over message.
  virtual vl::Bytes sign(vl::ByteView message) const = 0;
};

std::unique_ptr<Identity> new_identity();
// Nullptr unless secret is 64 bytes.
std::unique_ptr<Identity> identity_from_secret(vl::ByteView secret);

// True when sig (2484 bytes) verifies under the 1344-byte public key.
bool verify(vl::ByteView public_key, vl::ByteView message, vl::ByteView sig);
AccountId account_id_of(vl::ByteView public_key);
std::optional<std::string> normalize_username(std::string_view name);

vl::Bytes route_pop_message(const AccountId& route, std::int64_t timestamp);
vl::Bytes directory_publish_message(vl::ByteView card);
vl::Bytes pairing_publish_message(vl::ByteView card);
vl::Bytes username_claim_message(std::string_view name);

// True when the bytes decode as a sealed envelope this system writes.
bool envelope_decodes(vl::ByteView envelope);

enum class CardVerdict { Ok, BadCard, AccountMismatch, BadBundle };
// The card checks of a publish, after its proof verified: the strict card reader, the bundle's
// account id and identity key against the publisher's key, then (when asked) the bundle's own
// signature.
CardVerdict check_card(vl::ByteView card, vl::ByteView public_key, bool check_bundle);

// One version of one label as the log published it: the raw label and value the tree commits
// to, and the username binding they stand for.
struct LogVersion {
  vl::Bytes label, value;
  std::uint64_t version = 0;
  std::uint64_t epoch = 0;
  std::string name;
  AccountId account{};
};

// The key-transparency log: a directory of username bindings with proofs and signed heads.
class Log {
 public:
  virtual ~Log() = default;
  virtual std::uint64_t epoch() const = 0;
  virtual Hash root() const = 0;
  // The account a name is bound to now.
  virtual std::optional<AccountId> bound(std::string_view name) const = 0;
  // Binds (or rebinds) names in one new epoch and returns the versions that epoch added;
  // nothing, with the log unchanged, when the batch is refused.
  virtual std::optional<std::vector<LogVersion>> publish(
      std::span<const std::pair<std::string, AccountId>> bindings) = 0;
  // The lookup proof's compact JSON for the name's current (or given) version.
  virtual std::optional<std::string> prove(std::string_view name,
                                           std::optional<std::uint64_t> version) const = 0;
  // The 66-byte message every head signature covers.
  virtual vl::Bytes head_message(std::uint64_t tree_size, const Hash& root,
                                 std::int64_t timestamp_s) const = 0;
  virtual vl::Bytes vrf_public_key() const = 0;
  // Every version of every label, labels in ascending byte order, oldest version first.
  virtual std::vector<LogVersion> versions() const = 0;
};

// A fresh, empty log under the given keys.
std::unique_ptr<Log> new_log(const vl::crypto::Secret<32>& vrf_seed,
                             const vl::crypto::Secret<32>& commitment_key);
// The log the older state file's form describes (epoch, root, every label's history); nullptr
// when it is malformed or does not reproduce its root.
std::unique_ptr<Log> restore_log(const vl::crypto::Secret<32>& vrf_seed,
                                 const vl::crypto::Secret<32>& commitment_key,
                                 const vl::json::Value& stored);
// The log of these versions (labels and values only are read; any order); nullptr unless they
// are well formed and reproduce exactly `epoch` and `root`.
std::unique_ptr<Log> restore_log(const vl::crypto::Secret<32>& vrf_seed,
                                 const vl::crypto::Secret<32>& commitment_key, std::uint64_t epoch,
                                 const Hash& root, std::span<const LogVersion> versions);

}  // namespace velsora::devservice::deps
