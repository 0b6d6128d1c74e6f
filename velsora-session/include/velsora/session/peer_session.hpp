#pragma once
// A pairwise session: an Olm session of configuration 2 inside the post-quantum ratchet. Every
// plaintext is Olm-encrypted first; the Olm message with its type byte in front is the
// ratchet's plaintext. A session persists as one byte string, the session pickle: the Olm
// pickle text, then the ratchet's snapshot JSON sealed under the same key.

#include <cstdint>
#include <expected>
#include <velsora/model/card.hpp>
#include <velsora/session/kem.hpp>
#include <velsora/session/pq_ratchet.hpp>
#include <velsora/session/session_error.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/olm/olm.hpp>

namespace velsora::session {

using Key32 = std::array<std::uint8_t, 32>;

// A number no other session state has had in this process; see PeerSession::revision.
[[nodiscard]] std::uint64_t next_session_revision() noexcept;

struct PeerSession {
  vl::olm::Session olm;
  PqRatchet ratchet;
  // Changes whenever the state does (session_encrypt and session_decrypt give it a new one), so
  // that a pickle made at one revision stands for the session as long as it keeps it. Code that
  // changes olm or ratchet in any other way calls next_session_revision itself.
  std::uint64_t revision = next_session_revision();
};

struct OutboundSession {
  PeerSession session;
  PqMessage first_flight;
};

struct AcceptedSession {
  PeerSession session;
  Bytes plaintext;
};

// Returns the ratchet plaintext of an Olm message: its type byte, then its bytes.
[[nodiscard]] Bytes pq_inner_message(const vl::olm::Message& message);

// Verifies bundle and starts a session to its owner, returning it with the first flight for
// plaintext: the bundle's error, InvalidPublicKey (pq_kem does not parse), EstablishmentFailed,
// NotOlmV2, EncryptionFailed or PqRatchetFailed. The account is only read.
[[nodiscard]] std::expected<OutboundSession, SessionError> start_outbound_session(
    const vl::olm::Account& account, const model::SignedPreKeyBundle& bundle, ByteView plaintext,
    vl::crypto::Random& rng = vl::crypto::os_random());

// Opens a first flight with the retained key pair (consumed whatever the outcome) and builds
// the responder's session: PqRatchetFailed, DecryptionFailed, NotPreKeyMessage,
// EstablishmentFailed (the pre-key message names another sender or an unknown one-time key, or
// does not decrypt) or NotOlmV2. Only a success removes the one-time key from the account, and
// only with OneTimeKeyUse::consume: a caller that keeps it removes it itself.
[[nodiscard]] std::expected<AcceptedSession, SessionError> accept_first_flight(
    vl::olm::Account& account, KemKeyPair retained, const Key32& sender_identity_key,
    const PqMessage& message, vl::olm::OneTimeKeyUse use = vl::olm::OneTimeKeyUse::consume);

// Returns the Curve25519 identity key that the Olm pre-key message inside a first flight names,
// without using up the retained key pair or changing anything, so the caller can check the
// sender against its contact card before accept_first_flight consumes a one-time key:
// PqRatchetFailed, DecryptionFailed or NotPreKeyMessage as accept_first_flight would give.
[[nodiscard]] std::expected<Key32, SessionError> first_flight_sender_identity_key(
    const KemKeyPair& retained, const PqMessage& message);

// Returns the next message to the peer; EncryptionFailed or PqRatchetFailed, and then the
// session is unchanged.
[[nodiscard]] std::expected<PqMessage, SessionError> session_encrypt(
    PeerSession& session, ByteView plaintext, vl::crypto::Random& rng = vl::crypto::os_random());

// Returns the plaintext of a message from the peer; PqRatchetFailed or DecryptionFailed, and
// then the session is unchanged (neither layer consumes a key for a refused message).
[[nodiscard]] std::expected<Bytes, SessionError> session_decrypt(PeerSession& session,
                                                                 const PqMessage& message);

// True once the Olm layer has decrypted a message from the peer; until then this side keeps
// sending pre-key messages (used to settle two first flights that cross).
[[nodiscard]] bool session_has_received_message(const PeerSession& session) noexcept;

// Returns the session pickle under key: u32 LE n, the n-byte Olm pickle text, then nonce ||
// XChaCha20-Poly1305 of the ratchet snapshot JSON (empty associated data). The session is only
// read.
[[nodiscard]] Bytes pickle_session(const PeerSession& session, vl::crypto::FixedView<32> key,
                                   vl::crypto::Random& rng = vl::crypto::os_random());

// Returns the session of a pickle made under key; PickleInvalid for anything else.
[[nodiscard]] std::expected<PeerSession, SessionError> unpickle_session(
    ByteView bytes, vl::crypto::FixedView<32> key);

}  // namespace velsora::session
