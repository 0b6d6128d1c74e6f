#pragma once
// One member's view of a group and the protocol steps over it: framing (PrivateMessage and,
// for the vectors, PublicMessage), commits by value with Add and Remove, Welcome, join.
// Every step works on a copy and returns the new state, so a failure changes nothing.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>
#include <vl/crypto/random.hpp>
#include <vl/mls/detail/crypto.hpp>
#include <vl/mls/detail/messages.hpp>
#include <vl/mls/detail/schedule.hpp>
#include <vl/mls/detail/tree.hpp>
#include <vl/mls/error.hpp>

namespace vl::mls::detail {

// What is kept of an epoch the group has moved past: what opens its members' application
// messages (the sender-data secret, each member's application ratchet, the context and
// signature keys their signatures are over) and nothing that opens or makes a handshake.
struct PastEpoch {
  struct Sender {
    Bytes signature_key;
    std::uint16_t credential_type = 0;
    Bytes identity;
    Ratchet application;
  };
  GroupContext context;
  SecretBytes sender_data_secret;
  std::map<std::uint32_t, Sender> senders;  // by leaf; our own leaf is not among them

  PastEpoch clone() const;
};

struct GroupState {
  bool active = true;
  GroupContext context;
  RatchetTree tree;
  Bytes interim_transcript_hash;
  std::uint32_t own_leaf = 0;
  std::map<std::uint32_t, SecretBytes> keys;  // node index -> HPKE private key
  SecretBytes init_secret, sender_data_secret, epoch_authenticator, membership_key;
  SecretTree secret_tree;
  // The epoch we joined at (0 for the creator, and for records that predate it): messages of
  // earlier epochs were never ours to open.
  std::uint64_t first_epoch = 0;
  std::vector<PastEpoch> past;  // oldest first, each within kMaxPastEpochs of the current

  GroupState clone() const;
};

// Moves what opens application messages of `left` (the state a commit leaves) into `next`,
// with the epochs `left` kept, dropping those that fall out of the bound.
void keep_past_epoch(GroupState& next, GroupState&& left);

// Replaces the sender's leaf with an Update's leaf node and blanks its direct path.
void apply_update(RatchetTree& tree, std::uint32_t sender, const LeafNode& leaf);

// What a framed message says once its protection is removed.
struct Authenticated {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;
};

Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const GroupContext& ctx);

// PrivateMessage protect/unprotect with the current epoch's secret tree (section 6.3).
[[nodiscard]] std::expected<PrivateMessage, Error> seal_private(GroupState& g,
                                                                const Authenticated& a,
                                                                crypto::Random& random);
[[nodiscard]] std::expected<Authenticated, Error> open_private(GroupState& g,
                                                               const PrivateMessage& m);
// PublicMessage protect/unprotect with the membership tag (vectors only); application data
// is never sent as a PublicMessage, so protecting it gives nothing.
std::optional<PublicMessage> protect_public(const GroupState& g, const Authenticated& a);
[[nodiscard]] std::expected<Authenticated, Error> open_public(const GroupState& g,
                                                              const PublicMessage& m);
// Opens an application message of one of the past epochs g keeps, using up its key; the
// sender is that epoch's member. An epoch not kept is WrongEpoch, or EpochBeforeJoin when it
// is older than our joining.
[[nodiscard]] std::expected<Authenticated, Error> open_past_application(GroupState& g,
                                                                        const PrivateMessage& m);

// Frames content as ours for the current epoch and signs it (FramedContentTBS with the
// group context) for wire format wf.
Authenticated sign_content(const GroupState& g, FramedContent content, ByteView signature_seed,
                           WireFormat wf = WireFormat::PrivateMessage);

// Key package checks (section 10.1 and the leaf checks of 7.3): version, suite, both
// signatures, capabilities, init_key != encryption_key, and, when now is given, the lifetime
// against it with `slack` seconds either side.
[[nodiscard]] std::expected<void, Error> validate_key_package(const KeyPackage& kp,
                                                              std::optional<std::uint64_t> now,
                                                              std::uint64_t slack);
// The leaf checks of section 7.3 other than lifetime, for a leaf at `leaf_index`.
bool leaf_valid(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);

// A group with us as the only member at epoch 0.
GroupState create_group(ByteView group_id, const LeafNode& leaf, ByteView leaf_secret_key,
                        crypto::Random& random);

struct CommitResult {
  GroupState state;
  Bytes commit;                  // MLSMessage(PrivateMessage)
  std::optional<Bytes> welcome;  // MLSMessage(Welcome), when something was added
};
// Builds and encodes a commit of Adds and Removes (always with a path), and the Welcome. The
// path's new leaf copies our current leaf, or path_leaf_template when given.
// Live groups send PrivateMessage only; PublicMessage framing is there for the tests that
// follow the vectors' path.
[[nodiscard]] std::expected<CommitResult, Error> create_commit(
    const GroupState& g, const std::vector<KeyPackage>& adds,
    const std::vector<std::uint32_t>& removes, ByteView signature_seed, crypto::Random& random,
    WireFormat wire_format = WireFormat::PrivateMessage,
    const LeafNode* path_leaf_template = nullptr);

// Applies a received commit. `psks` resolves PreSharedKey proposals (vectors only); the live
// path passes nothing and PSK proposals are Unsupported. `add_slack` is the lifetime slack
// for added key packages; nullopt skips lifetime checks.
[[nodiscard]] std::expected<GroupState, Error> apply_commit(
    const GroupState& g, const Authenticated& a, std::optional<std::uint64_t> now,
    std::uint64_t add_slack, const std::vector<PskInput>* psks = nullptr);

struct JoinInputs {
  const KeyPackage* key_package = nullptr;
  ByteView init_secret_key, leaf_secret_key;
  const RatchetTree* external_tree = nullptr;   // vectors only
  const std::vector<PskInput>* psks = nullptr;  // vectors only
};
[[nodiscard]] std::expected<GroupState, Error> join(const Welcome& w, const JoinInputs& in);

}  // namespace vl::mls::detail
