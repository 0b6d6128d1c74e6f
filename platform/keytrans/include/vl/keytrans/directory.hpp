#pragma once
// The prover: a directory of labels with versioned values, published in epochs, answering
// lookups with proofs that verify_lookup accepts. Holds no files, threads or clocks; the
// service that runs it keeps the history and restores from it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/keytrans/error.hpp>
#include <vl/keytrans/lookup.hpp>
#include <vl/keytrans/tree.hpp>
#include <vl/keytrans/vrf.hpp>

namespace vl::keytrans {

// One published version of a label.
struct VersionRecord {
  std::uint64_t version;
  std::vector<std::uint8_t> value;
  std::uint64_t epoch;  // the epoch that published it
  friend bool operator==(const VersionRecord&, const VersionRecord&) = default;
};

// Every version of one label, oldest first.
struct LabelHistory {
  std::vector<std::uint8_t> label;
  std::vector<VersionRecord> versions;
  friend bool operator==(const LabelHistory&, const LabelHistory&) = default;
};

class Directory {
 public:
  struct Update {
    std::vector<std::uint8_t> label, value;
  };

  // An empty directory at epoch 0 (root EMPTY[256]). `domain` must outlive it.
  Directory(Domain domain, VrfSecretKey vrf_key, vl::crypto::Secret<32> commitment_key);
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();

  // Publishes the batch as exactly one new epoch: a new label gets version 1, a known one its
  // next version (and the stale leaf of the one before). BadUpdate, with nothing changed, for
  // an empty batch, a label given twice or a value outside 1..1024 bytes.
  [[nodiscard]] std::expected<void, Error> publish(std::span<const Update> updates);

  // The newest epoch (0 before the first publication), the tree's root as of it, and the
  // VRF public key that clients verify the positions with.
  std::uint64_t epoch() const noexcept;
  Hash root() const;
  VrfPublicKey vrf_public_key() const noexcept;

  // Returns the proof of version v (default: the newest) of a label against the current root
  // and epoch; nullopt when the label or that version was never published. For a superseded
  // version the proof is built all the same, and its freshness part does not verify. Const
  // calls may run on several threads at once; publish needs the directory to itself.
  std::optional<LookupProof> prove_lookup(ByteView label,
                                          std::optional<std::uint64_t> version = {}) const;

  // Every label's versions, labels in ascending byte order.
  std::vector<LabelHistory> history() const;

  // Rebuilds a directory from its history; StateInconsistent unless the histories are well
  // formed (versions 1, 2, ... with rising epochs, values of 1..1024 bytes, labels distinct,
  // every epoch 1..epoch used) and reproduce exactly `epoch` and `expected_root`.
  [[nodiscard]] static std::expected<Directory, Error> restore(
      Domain domain, VrfSecretKey vrf_key, vl::crypto::Secret<32> commitment_key,
      std::uint64_t epoch, std::span<const LabelHistory> histories, const Hash& expected_root);

 private:
  struct State;
  explicit Directory(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Signs tree-head messages; the log's implementation holds its identity key.
class HeadSigner {
 public:
  virtual ~HeadSigner() = default;
  // Returns the signature of message.
  virtual std::vector<std::uint8_t> sign(ByteView message) const = 0;
};

// Returns signer.sign(tree_head_message(domain, tree_size, root, timestamp_s)).
std::vector<std::uint8_t> sign_head(const Domain& domain, std::uint64_t tree_size, const Hash& root,
                                    std::int64_t timestamp_s, const HeadSigner& signer);

}  // namespace vl::keytrans
