#pragma once
// The MLS client: one signer and identity over a byte-keyed storage, offering the group
// operations a messenger needs for ciphersuite 1 (key packages, create, add and remove by
// commit, Welcome and join, process commits, application messages, members, delete).
// Every operation loads what it needs, works on decoded copies and writes back only at its
// end, so a failure writes nothing. Own commits are staged first and merged by the caller once
// the commit and Welcome bytes exist.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/mls/error.hpp>

namespace vl::mls {

using GroupId = ByteView;
using LeafIndex = std::uint32_t;

// How far past the next expected generation a receiver still accepts a sender's message.
inline constexpr std::uint32_t kForwardGenerations = 1000;

// How many epochs back a member's application message still opens. A commit by one member
// while another is writing is ordinary (an add or removal crossing a text), and a busy group
// can take several commits in a row (the creator adding invitees one by one as their key
// packages come in), so one epoch is too few; each kept epoch is a window in which a stolen
// device could read late texts, so the bound stays small.
inline constexpr std::uint32_t kMaxPastEpochs = 5;

// A byte-keyed map owned by the caller; values are secret.
class Storage {
 public:
  virtual ~Storage() = default;
  [[nodiscard]] virtual std::optional<crypto::SecretBytes> get(ByteView key) const = 0;
  virtual void put(ByteView key, ByteView value) = 0;
  virtual void erase(ByteView key) = 0;
  // Returns every key that starts with prefix, in plain lexicographic byte order.
  [[nodiscard]] virtual std::vector<Bytes> keys_with_prefix(ByteView prefix) const = 0;
};

// The one Ed25519 signer (scheme 0x0807): a 32-byte RFC 8032 seed and its public key.
class Signer {
 public:
  static constexpr std::uint16_t kScheme = 0x0807;
  // A signer whose seed is drawn from random.
  static Signer generate(crypto::Random& random);
  // A signer over seed; nothing unless seed has 32 bytes.
  static std::optional<Signer> from_seed(ByteView seed);
  [[nodiscard]] ByteView seed() const noexcept { return seed_.view(); }
  [[nodiscard]] const Bytes& public_key() const noexcept { return public_key_; }
  // The storage key of this signer's record: "sig/" || u16 scheme || public key.
  [[nodiscard]] Bytes storage_key() const;

 private:
  crypto::SecretBytes seed_;
  Bytes public_key_;
};

struct Member {
  LeafIndex leaf = 0;
  std::uint16_t credential_type = 0;  // 1 basic
  Bytes identity;                     // the basic credential's content
};

struct KeyPackageInfo {
  std::uint16_t credential_type = 0;
  Bytes identity;
};

enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5
};
enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

struct MessageInfo {
  WireFormat wire_format = WireFormat::PrivateMessage;
  std::optional<ContentType> content_type;  // public and private messages
  Bytes group_id;                           // public and private messages
};

struct CommitOutcome {
  bool active = true;  // false when the commit removed us
};

struct Received {
  Member sender;
  crypto::SecretBytes plaintext;
};

// An own commit built on one epoch: the bytes to send, and the group record to write.
class StagedCommit {
 public:
  StagedCommit(StagedCommit&&) noexcept = default;
  StagedCommit& operator=(StagedCommit&&) noexcept = default;
  StagedCommit(const StagedCommit&) = delete;
  StagedCommit& operator=(const StagedCommit&) = delete;
  [[nodiscard]] const Bytes& commit() const noexcept { return commit_; }
  [[nodiscard]] const std::optional<Bytes>& welcome() const noexcept { return welcome_; }

 private:
  friend class Client;
  StagedCommit() = default;
  Bytes group_id_;
  std::uint64_t epoch_ = 0;
  Bytes commit_;
  std::optional<Bytes> welcome_;
  crypto::SecretBytes record_;
};

// A verified Welcome: the group to write and the key package to delete.
class StagedJoin {
 public:
  StagedJoin(StagedJoin&&) noexcept = default;
  StagedJoin& operator=(StagedJoin&&) noexcept = default;
  StagedJoin(const StagedJoin&) = delete;
  StagedJoin& operator=(const StagedJoin&) = delete;
  [[nodiscard]] ByteView group_id() const noexcept { return group_id_; }

 private:
  friend class Client;
  StagedJoin() = default;
  Bytes group_id_;
  Bytes key_package_key_;
  crypto::SecretBytes record_;
};

// Ties a leaf's signature key to the identity its basic credential names, through a leaf node
// extension the application defines (a private-use type). A client given one puts the
// extension, and its type in the capabilities, into every leaf of its own, and accepts a leaf
// of anyone else only when the extension verifies: every leaf of a Welcome's tree, every added
// key package, every committer's new leaf.
class LeafBinding {
 public:
  virtual ~LeafBinding() = default;
  [[nodiscard]] virtual std::uint16_t extension_type() const = 0;
  // The extension data of our own leaves; empty when this side cannot vouch for its key.
  [[nodiscard]] virtual Bytes own(ByteView identity, ByteView signature_key) const = 0;
  [[nodiscard]] virtual bool verify(ByteView identity, ByteView signature_key,
                                    ByteView data) const = 0;
};

class Client {
 public:
  // Borrows storage, signer, random and binding (when given) for the client's lifetime.
  Client(Storage& storage, const Signer& signer, ByteView identity, crypto::Random& random,
         const LeafBinding* binding = nullptr);

  // Stores the signer's record (its private seed) so that an import can find it.
  void store_signer();
  // Returns true when the signer's record is in storage.
  [[nodiscard]] bool has_signer_record() const;

  // Returns a fresh bare KeyPackage and stores its private parts; at most 100 unused ones are
  // kept (expired ones dropped first, then the oldest).
  [[nodiscard]] std::expected<Bytes, Error> create_key_package(std::uint64_t now);
  // Creates a group with us as the only member; GroupExists when one is stored under the id.
  [[nodiscard]] std::expected<void, Error> create_group(GroupId id, std::uint64_t now);
  // Checks a key package and its identity, then builds the Add commit (with a path) and the
  // Welcome; nothing is written. GroupNotFound, Inactive, Malformed, InvalidKeyPackage,
  // IdentityMismatch.
  [[nodiscard]] std::expected<StagedCommit, Error> stage_add(GroupId id, ByteView key_package,
                                                             ByteView expected_identity,
                                                             std::uint64_t now);
  // Builds a Remove commit for the leaves (with a path); nothing is written. GroupNotFound,
  // Inactive, InvalidProposal.
  [[nodiscard]] std::expected<StagedCommit, Error> stage_remove(GroupId id,
                                                                std::span<const LeafIndex> leaves);
  // Writes the staged group state; a Fault when the group has moved since it was staged.
  void merge(StagedCommit&& staged);
  // Verifies a Welcome against our stored key packages; nothing is written. Malformed,
  // NoKeyPackage, PskRequired, DecryptFailed, InvalidTree, BadSignature, InvalidPath,
  // BadConfirmation, Unsupported, GroupExists (a group is stored under the id, active or not).
  [[nodiscard]] std::expected<StagedJoin, Error> stage_join(ByteView welcome);
  // Writes the joined group and deletes the key package it used.
  void complete_join(StagedJoin&& staged);
  // Verifies and merges a member's commit at once. GroupNotFound, Inactive, Malformed,
  // PolicyRefused, WrongGroup, WrongEpoch, NotMember, DecryptFailed, Generation, BadSignature,
  // InvalidProposal, InvalidKeyPackage, InvalidPath, BadConfirmation, Unsupported.
  [[nodiscard]] std::expected<CommitOutcome, Error> process_commit(GroupId id, ByteView message,
                                                                   std::uint64_t now);
  // Returns an MLSMessage(PrivateMessage) of application data. GroupNotFound, Inactive.
  [[nodiscard]] std::expected<Bytes, Error> encrypt(GroupId id, ByteView plaintext);
  // Opens a member's application message. GroupNotFound, Inactive, Malformed, PolicyRefused,
  // WrongGroup, WrongEpoch, NotMember, DecryptFailed, Generation, BadSignature.
  [[nodiscard]] std::expected<Received, Error> decrypt(GroupId id, ByteView message);
  // Returns the members in leaf order. GroupNotFound, BadRecord.
  [[nodiscard]] std::expected<std::vector<Member>, Error> members(GroupId id) const;
  // Returns true when the group is stored and active.
  [[nodiscard]] std::expected<bool, Error> is_active(GroupId id) const;
  // Returns the current epoch and epoch authenticator. GroupNotFound, BadRecord.
  [[nodiscard]] std::expected<std::pair<std::uint64_t, Bytes>, Error> epoch(GroupId id) const;
  // Erases the group's record (nothing when there is none).
  void delete_group(GroupId id);
  [[nodiscard]] bool has_group(GroupId id) const;
  // Moves our own sending ratchets (application and handshake) of every active group
  // `generations` ahead, so that no generation sent from an older copy of this state is used
  // again.
  void skip_own_generations(std::uint32_t generations);

 private:
  Storage& storage_;
  const Signer& signer_;
  Bytes identity_;
  crypto::Random& random_;
  const LeafBinding* binding_;
};

// Returns the wire format and, for framed messages, the clear content type and group id.
// Malformed when the bytes are no MLSMessage.
[[nodiscard]] std::expected<MessageInfo, Error> inspect(ByteView message);
// Returns the credential of a bare KeyPackage. Malformed when it does not decode.
[[nodiscard]] std::expected<KeyPackageInfo, Error> inspect_key_package(ByteView key_package);
// Returns the credential of a bare KeyPackage that passes every check an Add needs (version,
// suite, signatures, capabilities, distinct keys, lifetime against now). Malformed,
// InvalidKeyPackage.
[[nodiscard]] std::expected<KeyPackageInfo, Error> check_key_package(ByteView key_package,
                                                                     std::uint64_t now);

}  // namespace vl::mls
