#pragma once
// Contact cards: what this account publishes so that others can open a session with it, and
// the fetching and checking of other accounts' cards; the username claim and the relay route
// proof, both signed with the account's identity; and two small queries on the client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <velsora/client/client.hpp>
#include <velsora/client/error.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/model/card.hpp>
#include <velsora/session/safety_number.hpp>

namespace velsora::client {

using model::contact_card_json;
using model::ContactCard;

// Returns a new card: a bundle with one fresh one-time key (marked published in the account)
// and a fresh ML-KEM key pair, which becomes the retained one (the one before moves to the
// previous cards' pairs). It does not fail.
[[nodiscard]] ContactCard make_contact_card(Client& client,
                                            vl::crypto::Random& rng = vl::crypto::os_random());

// Makes a card and publishes it to the directory with its proof of possession; Transport for
// any transport error (the new card's key pair is retained all the same).
[[nodiscard]] std::expected<void, ClientError> publish_directory_card(Client& client,
                                                                      RelayTransport& transport);

// As publish_directory_card, to the pairing broker; returns the broker's code unchanged.
[[nodiscard]] std::expected<std::string, ClientError> publish_pairing_card(
    Client& client, RelayTransport& transport);

// Returns the verified card held for a pairing code: Transport, NoContactCard (no card for the
// code), MalformedFrame (not a card) or the bundle's Session error.
[[nodiscard]] std::expected<ContactCard, ClientError> fetch_pairing_card(RelayTransport& transport,
                                                                         std::string_view code);

// Returns the verified card of an account: Transport, NoContactCard, MalformedFrame,
// CardAccountMismatch (the card names another account, checked before the signature) or the
// bundle's Session error.
[[nodiscard]] std::expected<ContactCard, ClientError> fetch_contact_card(
    RelayTransport& transport, const AccountId& account_id);

// Claims the normalised name with a proof of possession and returns the registry's outcome;
// Refused without a request for a name the username rule refuses; Transport for a transport
// error.
[[nodiscard]] std::expected<ClaimOutcome, ClientError> claim_username_with_pop(
    const Client& client, RelayTransport& transport, std::string_view username);

// Returns the proof that this account owns its route, for the given (server) time.
[[nodiscard]] RoutePop make_route_pop(const Client& client, std::int64_t timestamp);

// True when a session with the account is held.
[[nodiscard]] bool has_session(const Client& client, const AccountId& peer);

// Returns the safety number with the card's owner, or nullopt when the card's identity key does
// not decode. The card is not verified here.
[[nodiscard]] std::optional<session::SafetyNumberResult> contact_safety_number(
    const Client& client, const ContactCard& card);

}  // namespace velsora::client
