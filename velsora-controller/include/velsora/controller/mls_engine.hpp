#pragma once
// The MLS group engine: the account's one handle on the MLS library. It holds the storage,
// one Ed25519 signer and the owner's identity bytes, and offers the few group operations the
// controller needs, each on a 32-byte group id. All group state lives in the storage, so the
// whole engine exports to one byte string (secret: it holds the signer's private key and the
// groups' secrets) and imports again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>
#include <velsora/session/identity.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/mls/client.hpp>

namespace velsora::controller {

enum class MlsEngineError : std::uint8_t {
  SignerGeneration,
  KeyPackageBuild,
  GroupCreation,
  AddMember,
  IdentifierLength,
  Serialization,
  JoinFromWelcome,
  Encryption,
  Parse,
  Decryption,
  MemberNotFound,
  RemoveMember,
  ProviderEvidence,
  CommitProcessing,
  GroupNotFound,
  NotBasicCredential,
  GroupDeletion,
  StateExport,
  StateRejected,
  GroupMismatch,
};

// Returns the fixed message of e, with nothing before or after it.
[[nodiscard]] std::string_view message(MlsEngineError e) noexcept;

// Where the engine draws randomness and reads the time (Unix seconds); the defaults are the
// operating system's generator and clock.
struct MlsEngineEnvironment {
  vl::crypto::Random* random = nullptr;
  std::function<std::uint64_t()> clock;
  // The account whose id is the engine's identity, borrowed for the call that makes the engine:
  // it signs, once, that the engine's signature key is the account's, and every leaf of ours
  // carries that statement. Without it our leaves carry none, and other engines refuse them.
  const velsora::session::HybridIdentity* account = nullptr;
};

// The leaf node extension (private-use type) that binds a leaf's signature key to its account:
// the account's hybrid public key (1344 bytes) followed by its hybrid signature (2484 bytes)
// over kLeafKeyLabel, the 32-byte account id and the 32-byte Ed25519 signature key. A leaf is
// believed only when the key hashes to the credential's account id and the signature verifies.
inline constexpr std::uint16_t kLeafKeyExtension = 0xF0A1;
inline constexpr std::string_view kLeafKeyLabel = "velsora-mls-leaf-key-v1";

class MlsEngine {
 public:
  MlsEngine(MlsEngine&&) noexcept;
  MlsEngine& operator=(MlsEngine&&) noexcept;
  ~MlsEngine();

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  friend std::expected<MlsEngine, MlsEngineError> new_mls_engine(vl::ByteView,
                                                                 MlsEngineEnvironment);
  friend std::expected<MlsEngine, MlsEngineError> import_engine_state(vl::ByteView,
                                                                      MlsEngineEnvironment);
  explicit MlsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct MlsAddResult {
  vl::Bytes commit;           // MLSMessage(PrivateMessage) carrying the Commit
  vl::Bytes welcome;          // MLSMessage(Welcome)
  vl::Bytes member_identity;  // the added key package's basic credential
};

struct MlsDecrypted {
  vl::Bytes sender_identity;
  vl::crypto::SecretBytes plaintext;
};

// Returns a new engine with a fresh signer, stored in its storage. SignerGeneration.
[[nodiscard]] std::expected<MlsEngine, MlsEngineError> new_mls_engine(
    vl::ByteView identity, MlsEngineEnvironment env = {});
// Returns the engine state blob (secret). StateExport.
[[nodiscard]] std::expected<vl::crypto::SecretBytes, MlsEngineError> export_engine_state(
    const MlsEngine& engine);
// Returns the engine of a blob; StateRejected for any malformation or a missing signer record.
[[nodiscard]] std::expected<MlsEngine, MlsEngineError> import_engine_state(
    vl::ByteView blob, MlsEngineEnvironment env = {});
// Returns a bare KeyPackage whose private parts stay in storage. KeyPackageBuild,
// Serialization.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> mls_key_package(MlsEngine& engine);
// Creates a group with us alone. GroupCreation (already stored, or an id not of 32 bytes).
[[nodiscard]] std::expected<void, MlsEngineError> mls_create_group(MlsEngine& engine,
                                                                   vl::ByteView group_id);
// Adds the key package's owner; the group has moved to the new epoch only when this
// succeeds. GroupNotFound, Parse, AddMember, NotBasicCredential, Serialization.
[[nodiscard]] std::expected<MlsAddResult, MlsEngineError> mls_add_member(MlsEngine& engine,
                                                                         vl::ByteView group_id,
                                                                         vl::ByteView key_package);
// Removes every member whose basic credential is identity; returns the commit.
// GroupNotFound, MemberNotFound, RemoveMember, Serialization.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> mls_remove_member(MlsEngine& engine,
                                                                         vl::ByteView group_id,
                                                                         vl::ByteView identity);
// Joins from a Welcome to the group it was announced for, and returns the 32-byte group id.
// Parse, JoinFromWelcome (also when the engine holds a group under that id, even one it was
// removed from), IdentifierLength, GroupMismatch (the Welcome is for another group); nothing is
// stored unless it joins.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> mls_join_from_welcome(
    MlsEngine& engine, vl::ByteView welcome, vl::ByteView announced_group);
// Processes and merges a member's commit. GroupNotFound, Parse, CommitProcessing.
[[nodiscard]] std::expected<void, MlsEngineError> mls_process_commit(MlsEngine& engine,
                                                                     vl::ByteView group_id,
                                                                     vl::ByteView message);
// Returns an application message. GroupNotFound, Encryption, Serialization.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> mls_encrypt(MlsEngine& engine,
                                                                   vl::ByteView group_id,
                                                                   vl::ByteView plaintext);
// Opens a member's application message. GroupNotFound, Parse, Decryption, NotBasicCredential.
// On Decryption, `before_join` (when given) says whether the message is of an epoch before this
// member joined: one it never had the keys for, so nothing of its own was lost.
[[nodiscard]] std::expected<MlsDecrypted, MlsEngineError> mls_decrypt(MlsEngine& engine,
                                                                      vl::ByteView group_id,
                                                                      vl::ByteView message,
                                                                      bool* before_join = nullptr);
// Returns the members' identities in leaf order. GroupNotFound, NotBasicCredential.
[[nodiscard]] std::expected<std::vector<vl::Bytes>, MlsEngineError> mls_group_members(
    const MlsEngine& engine, vl::ByteView group_id);
// Deletes the group's stored state. GroupNotFound, GroupDeletion.
[[nodiscard]] std::expected<void, MlsEngineError> mls_delete_group(MlsEngine& engine,
                                                                   vl::ByteView group_id);
// Returns the identity in the group's first leaf, where its creator sits for the group's life
// (the creator is never removed). GroupNotFound, MemberNotFound (the leaf is empty),
// NotBasicCredential.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> mls_group_creator(const MlsEngine& engine,
                                                                         vl::ByteView group_id);
// Returns true when the engine stores a group under the id (active or not).
[[nodiscard]] bool mls_has_group(const MlsEngine& engine, vl::ByteView group_id);
// Moves our own sending position in every group as far ahead as receivers accept, so that a
// state restored from an older copy never sends on a generation it already used.
void mls_skip_own_generations(MlsEngine& engine);
// The binding of an engine's leaves, for a client outside an engine (tests); account may be null.
[[nodiscard]] std::unique_ptr<vl::mls::LeafBinding> account_leaf_binding(
    const velsora::session::HybridIdentity* account, vl::ByteView signature_key);
// Returns the identity of a basic credential. NotBasicCredential.
[[nodiscard]] std::expected<vl::Bytes, MlsEngineError> identity_of_credential(
    const vl::mls::Member& member);

}  // namespace velsora::controller
