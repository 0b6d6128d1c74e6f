#include <algorithm>
#include <velsora/client/cards.hpp>
#include <velsora/session/bundle.hpp>
#include <velsora/session/proofs.hpp>

namespace velsora::client {
namespace {

vl::ByteView text_bytes(const std::string& text) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::array<std::uint8_t, model::HYBRID_VK_LEN> own_public_key(const Client& client) {
  return session::hybrid_public_key_bytes(session::identity_public_key(client.identity));
}

using Signer = session::HybridSignature (*)(const session::HybridIdentity&, vl::ByteView);

// The card bytes a fetch returned, read strictly and verified.
std::expected<ContactCard, ClientError> read_fetched(
    const TransportResult<std::optional<vl::Bytes>>& fetched, const AccountId* expected) {
  if (!fetched) return std::unexpected(ClientError(ClientErrorKind::Transport));
  if (!fetched->has_value()) return std::unexpected(ClientError(ClientErrorKind::NoContactCard));
  auto card = model::parse_contact_card_json(**fetched);
  if (!card) return std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  if (expected != nullptr && card->bundle.account_id != *expected) {
    return std::unexpected(ClientError(ClientErrorKind::CardAccountMismatch));
  }
  auto verified = session::verify_prekey_bundle(card->bundle);
  if (!verified) return std::unexpected(ClientError::from(verified.error()));
  return std::move(*card);
}

}  // namespace

ContactCard make_contact_card(Client& client, vl::crypto::Random& rng) {
  session::KemKeyPair pair = session::generate_kem_keypair(rng);
  ContactCard card;
  card.bundle = session::create_prekey_bundle(client.account, client.identity,
                                              session::kem_encapsulation_key(pair), 1, rng);
  card.device_pub = session::x25519_public_key(client.device.view());
  // A card already retired by an accepted first message is in previous_kems: no second shift.
  if (client.retained_kem) retire_retained_card(client);
  client.retained_kem = std::move(pair);
  client.card_use[0] = CardUse{card.bundle.one_time_key, {}};
  return card;
}

namespace {

template <class Publish>
auto publish_card_with(Client& client, Signer sign, Publish publish) {
  const ContactCard card = make_contact_card(client);
  const std::string json = contact_card_json(card);
  const session::HybridSignature sig = sign(client.identity, text_bytes(json));
  const auto pub = own_public_key(client);
  return publish(HybridPublicKeyView(pub), text_bytes(json), HybridSignatureView(sig));
}

}  // namespace

std::expected<void, ClientError> publish_directory_card(Client& client, RelayTransport& transport) {
  auto sent =
      publish_card_with(client, session::sign_directory_publish,
                        [&](HybridPublicKeyView pub, vl::ByteView json, HybridSignatureView sig) {
                          return transport.publish_card(pub, json, sig);
                        });
  // A publish whose answer was lost may still have reached the directory: that card is kept as
  // long as any pairing card all the same.
  if (!sent) return std::unexpected(ClientError(ClientErrorKind::Transport));
  client.card_use[0].directory = true;
  return {};
}

namespace {

// Which retained card the directory serves, asked of the directory when none is known to be
// (after a restart, or a publish whose answer was lost). A card it cannot name stays unknown.
void learn_directory_card(Client& client, RelayTransport& transport) {
  if (std::ranges::any_of(client.card_use, [](const CardUse& u) { return u.directory; })) return;
  auto served = fetch_contact_card(transport, client.account_id);
  if (!served) return;
  for (CardUse& use : client.card_use) {
    if (use.one_time_key && *use.one_time_key == served->bundle.one_time_key) {
      use.directory = true;
      return;
    }
  }
}

}  // namespace

std::expected<std::string, ClientError> publish_pairing_card(Client& client,
                                                             RelayTransport& transport) {
  // The pairing card must not push out the card anyone may still fetch from the directory.
  learn_directory_card(client, transport);
  auto code =
      publish_card_with(client, session::sign_pairing_publish,
                        [&](HybridPublicKeyView pub, vl::ByteView json, HybridSignatureView sig) {
                          // The card just made: its first message will not retire it.
                          client.card_use[0].pairing = true;
                          return transport.publish_pairing(pub, json, sig);
                        });
  if (!code) return std::unexpected(ClientError(ClientErrorKind::Transport));
  return std::move(*code);
}

std::expected<ContactCard, ClientError> fetch_pairing_card(RelayTransport& transport,
                                                           std::string_view code) {
  // The broker forgets a code once used or expired, so it cannot tell those from a typing slip:
  // all three are a code with no card, and the page words that for the person.
  return read_fetched(transport.fetch_pairing(code), nullptr);
}

std::expected<ContactCard, ClientError> fetch_contact_card(RelayTransport& transport,
                                                           const AccountId& account_id) {
  return read_fetched(transport.fetch_card(RouteIdView(account_id.raw())), &account_id);
}

std::expected<ClaimOutcome, ClientError> claim_username_with_pop(const Client& client,
                                                                 RelayTransport& transport,
                                                                 std::string_view username) {
  auto name = session::normalize_username(username);
  if (!name) return ClaimOutcome::Refused;
  const session::HybridSignature sig = session::sign_username_claim(client.identity, *name);
  const auto pub = own_public_key(client);
  auto outcome =
      transport.post_username_claim(HybridPublicKeyView(pub), *name, HybridSignatureView(sig));
  if (!outcome) return std::unexpected(ClientError(ClientErrorKind::Transport));
  return *outcome;
}

RoutePop make_route_pop(const Client& client, std::int64_t timestamp) {
  RoutePop pop;
  pop.identity_pub = own_public_key(client);
  pop.timestamp = timestamp;
  // The message carries the timestamp's two's-complement bytes.
  pop.signature = session::sign_route_pop(client.identity, client.account_id, 1,
                                          static_cast<std::uint64_t>(timestamp));
  return pop;
}

bool has_session(const Client& client, const AccountId& peer) {
  return client.sessions.contains(peer);
}

std::optional<session::SafetyNumberResult> contact_safety_number(const Client& client,
                                                                 const ContactCard& card) {
  auto peer_key = session::decode_hybrid_public_key(card.bundle.identity_ed25519);
  if (!peer_key) return std::nullopt;
  return session::compute_safety_number(client.account_id,
                                        session::identity_public_key(client.identity),
                                        card.bundle.account_id, *peer_key);
}

}  // namespace velsora::client
