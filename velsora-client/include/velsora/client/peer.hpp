#pragma once
// Encryption to and decryption from peers. Every one-to-one message travels as a sealed
// envelope to the recipient's device public key; inside it is a client frame: version 1, a kind
// (0 opens a session, 1 continues one), the sender's account id, and for kind 0 the sender's
// Curve25519 identity key and device public key, then the post-quantum ratchet message.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <velsora/client/client.hpp>
#include <velsora/client/error.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/model/card.hpp>
#include <velsora/sealedbox/envelope.hpp>

namespace velsora::client {

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::uint8_t kFrameFirstFlight = 0;
inline constexpr std::uint8_t kFrameMessage = 1;
inline constexpr std::size_t kFirstFlightHeader = 98;
inline constexpr std::size_t kMessageHeader = 34;

// The header the client writes and the profile it holds every envelope to, sealing and opening.
[[nodiscard]] sealedbox::EnvelopeHeader client_envelope_header() noexcept;
[[nodiscard]] sealedbox::EnvelopeProfile client_envelope_profile() noexcept;

struct FirstMessage {
  AccountId peer;
  vl::Bytes envelope;
};

// When the sender wrote a message (Unix seconds by its clock), carried in the envelope's padding
// after the frame: receivers that do not know it ignore it, and the relay never sees it.
inline constexpr std::array<std::uint8_t, 4> kWrittenAtMark = {'V', 'L', 'W', '1'};
inline constexpr std::size_t kWrittenAtSize = kWrittenAtMark.size() + 8;

struct Opened {
  AccountId sender;
  vl::Bytes plaintext;
  // For a first message: the verified card of the sender that authenticated it.
  std::optional<model::ContactCard> sender_card;
  // When the sender says it wrote the message (Unix seconds); 0 when the envelope carries no
  // such time (an older sender) or one at or before 1970.
  std::int64_t written_at = 0;
};

// Where decrypt_envelope finds the verified contact card of the account that a first message
// claims to come from: the caller's own stored card first, then the directory.
struct SenderCards {
  // The stored card of an account, verified when it was fetched; nullopt when none is stored.
  std::function<std::optional<model::ContactCard>(const AccountId&)> stored;
  // The directory to fetch a card from when none is stored; null for no fetch.
  RelayTransport* directory = nullptr;
};

// Returns the envelope of plaintext on the session held for peer: NoSession (no session or no
// device public key), Session (the session's refusal), Envelope (sealing failed; the session has
// then advanced).
// written_at, when given, travels with the envelope (Opened::written_at); it is left out only
// when the message alone already fills the largest envelope.
[[nodiscard]] std::expected<vl::Bytes, ClientError> encrypt_for_peer(
    Client& client, const AccountId& peer, vl::ByteView plaintext,
    std::optional<std::int64_t> written_at = std::nullopt);

// Verifies the card's bundle, starts a session to its owner and returns the owner's account id
// with the envelope of the first message; Session (bundle or session refusal) or Envelope, and
// then the client is unchanged. On success the session and the card's device public key are
// stored.
[[nodiscard]] std::expected<FirstMessage, ClientError> encrypt_first_message(
    Client& client, const model::ContactCard& card, vl::ByteView plaintext,
    std::optional<std::int64_t> written_at = std::nullopt);

// Opens an incoming envelope and returns the sender its frame names with the plaintext:
// Envelope (does not parse or open, or a first message whose sender's identity key is not the
// curve25519 of that account's verified card), MalformedFrame, Session, NoSession,
// NoRetainedKey (no card key pair left), Transport (the sender's card could not be fetched).
// Only an accepted first message uses up the card key pair it was built on.
[[nodiscard]] std::expected<Opened, ClientError> decrypt_envelope(Client& client,
                                                                  vl::ByteView envelope,
                                                                  const SenderCards& cards);

// Returns the account id that the frame inside an envelope names as its sender, without
// opening the frame itself: a claim that only decrypt_envelope proves, for telling where an
// envelope that did not open came from. Nothing when the sealed box does not open to a frame.
[[nodiscard]] std::optional<AccountId> envelope_sender_claim(const Client& client,
                                                             vl::ByteView envelope);

// For an envelope holding a first message: the card of the account it names as its sender,
// when the identity and device keys the frame carries are the ones that account's card (stored
// or fetched from the directory) names. Still only a claim, as anyone can copy those public
// keys, but one about a real account; nothing for any other envelope.
[[nodiscard]] std::optional<model::ContactCard> first_message_sender_card(const Client& client,
                                                                          vl::ByteView envelope,
                                                                          const SenderCards& cards);

}  // namespace velsora::client
