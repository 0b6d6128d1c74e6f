#include <algorithm>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/session/kem.hpp>
#include <velsora/session/peer_session.hpp>
#include <velsora/session/pq_ratchet.hpp>
#include <vl/crypto/hash.hpp>

namespace velsora::client {
namespace {

using session::SessionError;

vl::Bytes written_at_tail(std::int64_t written_at) {
  vl::Bytes tail(kWrittenAtMark.begin(), kWrittenAtMark.end());
  const auto u = static_cast<std::uint64_t>(written_at);
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return tail;
}

std::int64_t read_written_at(vl::ByteView padding) {
  if (padding.size() < kWrittenAtSize ||
      !std::equal(kWrittenAtMark.begin(), kWrittenAtMark.end(), padding.begin())) {
    return 0;
  }
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 8; ++i)
    u |= static_cast<std::uint64_t>(padding[kWrittenAtMark.size() + i]) << (8 * i);
  const auto t = static_cast<std::int64_t>(u);
  return t > 0 ? t : 0;
}

std::expected<vl::Bytes, ClientError> seal_frame(const DevicePublicKey& recipient,
                                                 vl::ByteView frame,
                                                 std::optional<std::int64_t> written_at) {
  const vl::Bytes tail = written_at ? written_at_tail(*written_at) : vl::Bytes{};
  sealedbox::EnvelopeHeader header = client_envelope_header();
  auto sealed =
      sealedbox::seal_envelope_with_tail(recipient, frame, tail, header, client_envelope_profile());
  // A frame that fills the largest envelope goes without the time rather than not at all.
  if (!sealed && !tail.empty()) {
    header = client_envelope_header();
    sealed = sealedbox::seal_envelope(recipient, frame, header, client_envelope_profile());
  }
  if (!sealed) return std::unexpected(ClientError(ClientErrorKind::Envelope));
  return sealedbox::encode_sealed_envelope(*sealed);
}

void append(vl::Bytes& out, vl::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

vl::Bytes frame_head(std::uint8_t kind, const AccountId& sender) {
  vl::Bytes frame{kFrameVersion, kind};
  append(frame, sender.view());
  return frame;
}

// The verified card of the account a first message claims; a card that cannot be had is a
// refusal like any envelope that does not open, except a directory that cannot be reached.
std::expected<model::ContactCard, ClientError> sender_card(const SenderCards& cards,
                                                           const AccountId& sender) {
  if (cards.stored) {
    if (auto stored = cards.stored(sender)) return std::move(*stored);
  }
  if (cards.directory == nullptr) return std::unexpected(ClientError(ClientErrorKind::Envelope));
  auto fetched = fetch_contact_card(*cards.directory, sender);
  if (fetched) return std::move(*fetched);
  if (fetched.error().kind == ClientErrorKind::Transport) return std::unexpected(fetched.error());
  return std::unexpected(ClientError(ClientErrorKind::Envelope));
}

std::expected<Opened, ClientError> open_message(Client& client, vl::ByteView frame) {
  if (frame.size() < kMessageHeader)
    return std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  const AccountId sender = *AccountId::from(frame.subspan(2, 32));
  auto message = session::decode_pq_message(frame.subspan(kMessageHeader));
  if (!message) return std::unexpected(ClientError::from(message.error()));
  auto held = client.sessions.find(sender);
  auto crossed = client.crossed.find(sender);
  if (held == client.sessions.end() && crossed == client.crossed.end())
    return std::unexpected(ClientError(ClientErrorKind::NoSession));
  std::optional<SessionError> refusal;
  if (held != client.sessions.end()) {
    auto plain = session::session_decrypt(*client.sessions.edit(sender), *message);
    if (plain) {
      // The peer writes on the kept session now, and sent everything of the other before it.
      if (crossed != client.crossed.end()) client.crossed.erase(sender);
      return Opened{sender, std::move(*plain), std::nullopt};
    }
    refusal = plain.error();
  }
  if (crossed != client.crossed.end()) {
    auto plain = session::session_decrypt(client.crossed.edit(sender)->session, *message);
    if (plain) return Opened{sender, std::move(*plain), std::nullopt};
    if (!refusal) refusal = plain.error();
  }
  return std::unexpected(ClientError::from(*refusal));
}

std::expected<Opened, ClientError> open_first_flight(Client& client, vl::ByteView frame,
                                                     const SenderCards& cards) {
  if (frame.size() < kFirstFlightHeader)
    return std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  const AccountId sender = *AccountId::from(frame.subspan(2, 32));
  session::Key32 identity_key{};
  DevicePublicKey device_pub{};
  std::copy_n(frame.begin() + 34, 32, identity_key.begin());
  std::copy_n(frame.begin() + 66, 32, device_pub.begin());
  if (sender == client.account_id)
    return std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  auto message = session::decode_pq_message(frame.subspan(kFirstFlightHeader));
  if (!message) return std::unexpected(ClientError::from(message.error()));

  std::array<std::optional<session::KemKeyPair>*, kRetainedCards> pairs{};
  pairs[0] = &client.retained_kem;
  for (std::size_t i = 0; i < client.previous_kems.size(); ++i)
    pairs[i + 1] = &client.previous_kems[i];
  if (std::none_of(pairs.begin(), pairs.end(), [](const auto* p) { return p->has_value(); })) {
    return std::unexpected(ClientError(ClientErrorKind::NoRetainedKey));
  }

  // The frame's claim of who sent it is believed only when the identity key it carries is the
  // one that account signed into its card; the Olm layer then proves the sender holds that key.
  auto card = sender_card(cards, sender);
  if (!card) return std::unexpected(card.error());
  if (card->bundle.account_id != sender || card->bundle.curve25519 != identity_key) {
    return std::unexpected(ClientError(ClientErrorKind::Envelope));
  }

  // A first message opened before would start its session over again: refused like any other
  // that does not open.
  const auto digest = vl::crypto::sha256(message->epoch_ct);
  for (const CardUse& use : client.card_use) {
    if (std::ranges::find(use.opened, digest) != use.opened.end()) {
      return std::unexpected(ClientError::from(SessionError::EstablishmentFailed));
    }
  }

  // Each pair is tried on a copy, so that a message that opens with none of them burns nothing.
  std::optional<SessionError> refusal;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto* slot = pairs[i];
    if (!slot->has_value()) continue;
    auto copy = session::kem_keypair_from_seed((*slot)->seed_bytes());
    vl::expect_or_fault(copy.has_value(), "a held seed makes its key pair");
    auto accepted = session::accept_first_flight(client.account, std::move(*copy), identity_key,
                                                 *message, vl::olm::OneTimeKeyUse::keep);
    if (!accepted) {
      // A failure past the post-quantum layer says more than a key that did not fit.
      if (!refusal || *refusal == SessionError::PqRatchetFailed) refusal = accepted.error();
      continue;
    }
    // A card that has opened its share of first messages opens no more (the session just made
    // is dropped); older snapshots may hold more digests than that, all still kept for replays.
    if (client.card_use[i].opened.size() >= kMaxFirstMessagesPerCard) {
      return std::unexpected(ClientError::from(SessionError::EstablishmentFailed));
    }
    client.card_use[i].opened.push_back(digest);
    // The last card has been used: it stays able to open first messages from others who fetched
    // it, and the next poll publishes a fresh one. A pairing card stays where it is: the
    // directory's card is untouched, and the next card made retires it.
    if (i == 0 && !client.card_use[0].pairing) retire_retained_card(client);
    auto held = client.sessions.find(sender);
    // Two first messages that cross: each side holds the session it started and has heard
    // nothing on it. Both sides go on with the one started by the smaller account id, so that
    // they end up on the same session. The side that keeps its own also keeps the peer's, which
    // opens whatever else the peer sent on it before it heard of ours.
    const bool crossed =
        held != client.sessions.end() && !session::session_has_received_message(held->second);
    if (crossed && AccountIdLess{}(client.account_id, sender)) {
      client.crossed.insert_or_assign(sender, Client::CrossedSession(std::move(accepted->session)));
    } else {
      client.sessions.insert_or_assign(sender, std::move(accepted->session));
      client.peer_device.insert_or_assign(sender, device_pub);
      client.crossed.erase(sender);
    }
    return Opened{sender, std::move(accepted->plaintext), std::move(*card)};
  }
  return std::unexpected(ClientError::from(*refusal));
}

}  // namespace

sealedbox::EnvelopeHeader client_envelope_header() noexcept {
  sealedbox::EnvelopeHeader h;
  h.version = 1;
  h.suite = sealedbox::Suite::s0101;
  h.size_a = h.size_b = h.size_c = 32;
  h.profile_a = h.profile_b = 1;
  h.mode = sealedbox::Mode::m1;
  h.aux_a = h.aux_b = 0;
  h.length = 0;
  return h;
}

sealedbox::EnvelopeProfile client_envelope_profile() noexcept {
  sealedbox::EnvelopeProfile p;
  p.profile_a = 1;
  p.profile_b = 1;
  p.max_length = 0xC0000;
  p.min_suite = sealedbox::Suite::s0101;
  return p;
}

std::expected<vl::Bytes, ClientError> encrypt_for_peer(Client& client, const AccountId& peer,
                                                       vl::ByteView plaintext,
                                                       std::optional<std::int64_t> written_at) {
  auto device = client.peer_device.find(peer);
  auto held = client.sessions.find(peer);
  if (device == client.peer_device.end() || held == client.sessions.end()) {
    return std::unexpected(ClientError(ClientErrorKind::NoSession));
  }
  auto message = session::session_encrypt(*client.sessions.edit(peer), plaintext);
  if (!message) return std::unexpected(ClientError::from(message.error()));
  vl::Bytes frame = frame_head(kFrameMessage, client.account_id);
  append(frame, session::encode_pq_message(*message));
  return seal_frame(device->second, frame, written_at);
}

std::expected<FirstMessage, ClientError> encrypt_first_message(
    Client& client, const model::ContactCard& card, vl::ByteView plaintext,
    std::optional<std::int64_t> written_at) {
  auto outbound = session::start_outbound_session(client.account, card.bundle, plaintext);
  if (!outbound) return std::unexpected(ClientError::from(outbound.error()));
  vl::Bytes frame = frame_head(kFrameFirstFlight, client.account_id);
  append(frame, client.account.identity_keys().curve25519);
  append(frame, session::x25519_public_key(client.device.view()));
  append(frame, session::encode_pq_message(outbound->first_flight));
  auto envelope = seal_frame(card.device_pub, frame, written_at);
  if (!envelope) return std::unexpected(envelope.error());
  const AccountId peer = card.bundle.account_id;
  client.sessions.insert_or_assign(peer, std::move(outbound->session));
  client.peer_device.insert_or_assign(peer, card.device_pub);
  client.crossed.erase(peer);
  return FirstMessage{peer, std::move(*envelope)};
}

std::expected<Opened, ClientError> decrypt_envelope(Client& client, vl::ByteView envelope,
                                                    const SenderCards& cards) {
  auto decoded = sealedbox::decode_sealed_envelope(envelope);
  if (!decoded) return std::unexpected(ClientError(ClientErrorKind::Envelope));
  auto opened_box = sealedbox::open_sealed_envelope_with_padding(client.device.view(), *decoded,
                                                                 client_envelope_profile());
  if (!opened_box) return std::unexpected(ClientError(ClientErrorKind::Envelope));
  const vl::Bytes& frame = opened_box->payload;
  if (frame.size() < 2 || frame[0] != kFrameVersion) {
    return std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  }
  std::expected<Opened, ClientError> opened =
      std::unexpected(ClientError(ClientErrorKind::MalformedFrame));
  switch (frame[1]) {
    case kFrameMessage:
      opened = open_message(client, frame);
      break;
    case kFrameFirstFlight:
      opened = open_first_flight(client, frame, cards);
      break;
    default:
      break;
  }
  if (opened) opened->written_at = read_written_at(opened_box->padding);
  return opened;
}

std::optional<AccountId> envelope_sender_claim(const Client& client, vl::ByteView envelope) {
  auto decoded = sealedbox::decode_sealed_envelope(envelope);
  if (!decoded) return std::nullopt;
  auto opened_box = sealedbox::open_sealed_envelope_with_padding(client.device.view(), *decoded,
                                                                 client_envelope_profile());
  if (!opened_box) return std::nullopt;
  const vl::Bytes& frame = opened_box->payload;
  if (frame.size() < kMessageHeader || frame[0] != kFrameVersion) return std::nullopt;
  if (frame[1] != kFrameMessage && frame[1] != kFrameFirstFlight) return std::nullopt;
  return *AccountId::from(vl::ByteView(frame).subspan(2, 32));
}

std::optional<model::ContactCard> first_message_sender_card(const Client& client,
                                                            vl::ByteView envelope,
                                                            const SenderCards& cards) {
  auto decoded = sealedbox::decode_sealed_envelope(envelope);
  if (!decoded) return std::nullopt;
  auto opened_box = sealedbox::open_sealed_envelope_with_padding(client.device.view(), *decoded,
                                                                 client_envelope_profile());
  if (!opened_box) return std::nullopt;
  const vl::ByteView frame(opened_box->payload);
  if (frame.size() < kFirstFlightHeader || frame[0] != kFrameVersion ||
      frame[1] != kFrameFirstFlight) {
    return std::nullopt;
  }
  const AccountId sender = *AccountId::from(frame.subspan(2, 32));
  if (sender == client.account_id) return std::nullopt;
  auto card = sender_card(cards, sender);
  if (!card || card->bundle.account_id != sender ||
      !std::equal(card->bundle.curve25519.begin(), card->bundle.curve25519.end(),
                  frame.begin() + 34) ||
      !std::equal(card->device_pub.begin(), card->device_pub.end(), frame.begin() + 66)) {
    return std::nullopt;
  }
  return std::move(*card);
}

}  // namespace velsora::client
