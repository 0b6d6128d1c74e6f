#pragma once
// The device account's cryptographic state: hybrid identity, Olm account, one session and one
// device public key per peer, the ML-KEM key pairs of its recent contact cards, the last
// verified directory head and the usernames it verified. It holds no transport, file, thread or
// lock: the operations that reach the service are handed a RelayTransport, and the key that seals
// the client pickle is handed in on every save and restore.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <velsora/client/error.hpp>
#include <velsora/client/peer_map.hpp>
#include <velsora/model/ids.hpp>
#include <velsora/session/identity.hpp>
#include <velsora/session/kem.hpp>
#include <velsora/session/peer_session.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/olm/olm.hpp>

namespace velsora::client {

using model::AccountId;
using DevicePublicKey = std::array<std::uint8_t, 32>;
using RootHash = std::array<std::uint8_t, 32>;

// Orders account ids by their bytes (written out: not every standard library compares arrays
// with <=>).

// The last signed tree head a username lookup accepted.
struct DirectoryHead {
  std::uint64_t tree_size = 0;
  RootHash root_hash{};
  friend bool operator==(const DirectoryHead&, const DirectoryHead&) = default;
};

// What a verified username lookup showed a name bound to: the account, the version of the
// binding and the epoch that published it, and the size of the signed tree it was proven in.
// Kept so that a later lookup can be held to it: the same version must still name the same
// account from the same epoch, and a newer one must have been published after that tree.
struct NameBinding {
  AccountId account_id;
  std::uint64_t version = 0;
  std::uint64_t published = 0;
  std::uint64_t seen_at = 0;
  friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

struct WitnessKey {
  session::HybridPublicKey key;
  std::uint32_t group = 0;  // the independence group the witness belongs to
};

// Whose cosignatures a witnessed head needs. Never persisted; nothing in the product installs
// one.
struct WitnessPolicy {
  std::vector<WitnessKey> witnesses;  // a cosignature's witness_index is a position here
  std::array<std::uint8_t, model::HYBRID_VK_LEN> auditor_key{};
  std::int32_t quorum = 0;
};

// How many recent cards' key pairs stay able to accept a first message: the last card's and
// those of the three before it, so that a first message built from a card that was replaced a
// moment ago still opens.
inline constexpr std::size_t kRetainedCards = 4;

// What is kept of a recent card besides its key pair. Several newcomers may fetch the same card
// before its owner polls, so a card keeps accepting first messages (each with its own
// encapsulation) for as long as its key pair is retained; its one-time key stays in the Olm
// account until then and is removed with the pair. Each accepted first message is remembered,
// so that one replayed while the card is still retained cannot reset the session it began.
// A retained card opens at most this many first messages: each one's digest is kept (and
// written into every snapshot and backup) while the card is retained, so without a bound
// strangers could grow that list at will. An honest card is used by few before it is replaced.
inline constexpr std::size_t kMaxFirstMessagesPerCard = 64;

struct CardUse {
  std::optional<vl::olm::PublicKey> one_time_key;  // unknown for cards of older snapshots
  std::vector<std::array<std::uint8_t, 32>>
      opened;  // SHA-256 of each accepted first message's encapsulation
  // Published to the directory. Anyone may fetch such a card until the next one replaces it and
  // write on it much later, while a pairing card is fetched only by whoever was shown its code:
  // pairing cards make room first. Never persisted: after a restart the directory is asked
  // which card it serves before a pairing card is made.
  bool directory = false;
  // Made for a pairing code in this run (never persisted, like `directory`). A first message on
  // it does not retire it: the directory still serves its own card, so nothing needs replacing,
  // and retiring it would push out an older card whose code someone may still write on.
  bool pairing = false;
};

struct Client {
  Client(session::HybridIdentity identity, vl::olm::Account account, vl::crypto::Secret<32> device);
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  session::HybridIdentity identity;
  AccountId account_id;  // derive_account_id of identity; computed, never read from storage
  vl::olm::Account account;
  vl::crypto::Secret<32>
      device;  // the X25519 device secret; its public key is every card's device_pub
  // Each change of a session, a device key or a crossed session is noted by peer (peer_map.hpp).
  struct SessionRevision {
    std::uint64_t operator()(const session::PeerSession& s) const noexcept { return s.revision; }
  };
  struct DeviceKey {
    DevicePublicKey operator()(const DevicePublicKey& d) const noexcept { return d; }
  };
  PeerMap<session::PeerSession, SessionRevision> sessions;
  PeerMap<DevicePublicKey, DeviceKey> peer_device;
  // Where two first messages crossed and this side kept the session it started, the one the
  // peer started: it still opens what the peer sent on it before it heard of ours, and goes
  // once the kept session opens something from the peer (or a new session replaces it).
  struct CrossedSession {
    explicit CrossedSession(session::PeerSession s) : session(std::move(s)) {}
    session::PeerSession session;
    // Its pickle under the key of the last save, made at `pickled` (the session's revision).
    mutable std::uint64_t pickled = 0;
    mutable std::array<std::uint8_t, 32> key_digest{};
    mutable vl::Bytes pickle;
  };
  struct CrossedRevision {
    std::uint64_t operator()(const CrossedSession& c) const noexcept { return c.session.revision; }
  };
  PeerMap<CrossedSession, CrossedRevision> crossed;
  // The key pair of the last card made; moved to previous_kems once a first message built on it
  // was accepted, so that the card gets replaced.
  std::optional<session::KemKeyPair> retained_kem;
  // The key pairs of the cards made before it, newest first.
  std::array<std::optional<session::KemKeyPair>, kRetainedCards - 1> previous_kems;
  // card_use[0] goes with retained_kem, card_use[i + 1] with previous_kems[i].
  std::array<CardUse, kRetainedCards> card_use;
  std::optional<DirectoryHead> seen_directory_head;
  // Each username a lookup verified (normalised) and what it was bound to then.
  std::map<std::string, NameBinding> seen_names;
  std::optional<WitnessPolicy> witness_policy;
  // Each session's pickle as last saved or restored, and the revision it was made at; a save
  // under the same key takes it as it is for a session still at that revision.
  struct SavedSession {
    std::uint64_t revision = 0;
    vl::Bytes pickle;
  };
  struct SavedSessions {
    std::array<std::uint8_t, 32> key_digest{};  // SHA-256 of the key they were made under
    std::map<AccountId, SavedSession, AccountIdLess> entries;
  };
  mutable SavedSessions saved_sessions;
};

// Returns a fresh client: new identity, Olm account and device secret; no sessions, no card
// key pairs, no seen head, no witness policy.
[[nodiscard]] Client new_client(vl::crypto::Random& rng = vl::crypto::os_random());

// Returns the client pickle: the SealedBlob under key of the ClientSnapshot JSON, whose Olm
// account and session pickles are made under the same key. It does not fail.
[[nodiscard]] vl::Bytes save_client(const Client& client, vl::crypto::FixedView<32> key);

// The pickle of the session with peer under key (the peer must have one): the one last made
// while the session is still at that revision, else made now and kept for the next ask.
[[nodiscard]] const vl::Bytes& session_pickle(const Client& client, const AccountId& peer,
                                              vl::crypto::FixedView<32> key);

// The pickle of a crossed session under key: the one last made while it is still at that
// revision, else made now and kept for the next ask.
[[nodiscard]] const vl::Bytes& crossed_session_pickle(const Client::CrossedSession& crossed,
                                                      vl::crypto::FixedView<32> key);

// The device account's own state, as one record of the account's store: everything a client
// pickle holds but the sessions and the peers' device keys (the identity, the device secret, the
// Olm account pickled under key, the card key pairs and what they opened, the directory head and
// the names seen), in a binary form that opens with its version.
[[nodiscard]] vl::crypto::SecretBytes account_record(const Client& client,
                                                     vl::crypto::FixedView<32> key);
// A digest that changes whenever account_record's content would, made without pickling.
[[nodiscard]] std::array<std::uint8_t, 32> account_stamp(const Client& client);
// Puts the state of an account_record made under key in place of the client's own (its
// sessions and device keys are left as they are); PickleInvalid for bytes it did not make, and
// then the client is unchanged.
[[nodiscard]] std::expected<void, ClientError> apply_account_record(Client& client,
                                                                    vl::ByteView record,
                                                                    vl::crypto::FixedView<32> key);

// Returns the client of a pickle made under key; PickleInvalid for every failure (short or
// unauthentic blob, wrong key, bad JSON, a wrong length, an account or session pickle that
// does not open). Nothing of a failed restore survives.
[[nodiscard]] std::expected<Client, ClientError> restore_client(vl::ByteView pickle,
                                                                vl::crypto::FixedView<32> key);

// Returns nonce ‖ XChaCha20-Poly1305(plaintext) ‖ tag under key, with a fresh random nonce.
[[nodiscard]] vl::Bytes seal_blob(vl::crypto::FixedView<32> key, vl::ByteView plaintext);
// Returns the plaintext (wiping storage) of a blob sealed under key; PickleInvalid when it is
// under 40 bytes or does not authenticate.
[[nodiscard]] std::expected<vl::crypto::SecretBytes, ClientError> open_blob(
    vl::crypto::FixedView<32> key, vl::ByteView blob);

// Releases a held key pair; its destructor zeroes the secret vector, the implicit-rejection
// value and the seed.
void drop_kem_keypair(std::optional<session::KemKeyPair>& pair) noexcept;

// Moves the last card's key pair (if any) to the front of previous_kems; the oldest retained
// card falls off (the oldest pairing card while there is one, so that directory cards stay as
// long as they can), and its one-time key leaves the Olm account with it.
void retire_retained_card(Client& client) noexcept;

// True while the last card made can still accept a first message (the controller publishes a
// fresh card when it cannot).
[[nodiscard]] inline bool has_retained_kem(const Client& client) noexcept {
  return client.retained_kem.has_value();
}

}  // namespace velsora::client
