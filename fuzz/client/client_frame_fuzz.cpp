// decrypt_envelope on arbitrary input: after a leading 0 the bytes are the envelope itself;
// otherwise they are a client frame, sealed to the receiver as a peer would, so that the frame
// readers and the first-message checks are reached.
#include <cstdint>
#include <cstdlib>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <vl/crypto/random.hpp>

using namespace velsora;

namespace {

// The two accounts are made once; a receiver that accepted something is made afresh, so every
// input meets the same state.
struct Accounts {
  client::Client receiver;
  client::ContactCard card;
  client::Client sender;
  client::ContactCard sender_card;
};

Accounts make_accounts() {
  vl::crypto::SeededRandom rng(2);
  client::Client receiver = client::new_client(rng);
  client::ContactCard card = client::make_contact_card(receiver, rng);
  client::Client sender = client::new_client(rng);
  client::ContactCard sender_card = client::make_contact_card(sender, rng);
  return Accounts{std::move(receiver), std::move(card), std::move(sender), std::move(sender_card)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Accounts accounts = make_accounts();
  if (size == 0) return 0;
  const client::SenderCards cards{
      [&](const client::AccountId& id) -> std::optional<client::ContactCard> {
        if (id == accounts.sender.account_id) return accounts.sender_card;
        return std::nullopt;
      },
      nullptr};

  const vl::ByteView input(data + 1, size - 1);
  vl::Bytes envelope;
  if (data[0] == 0) {
    envelope.assign(input.begin(), input.end());
  } else {
    sealedbox::EnvelopeHeader header = client::client_envelope_header();
    auto sealed = sealedbox::seal_envelope(accounts.card.device_pub, input, header,
                                           client::client_envelope_profile());
    if (!sealed) return 0;
    envelope = sealedbox::encode_sealed_envelope(*sealed);
  }
  auto opened = client::decrypt_envelope(accounts.receiver, envelope, cards);
  // Only an accepted first message may retire the card's key pair.
  if (!opened && !client::has_retained_kem(accounts.receiver)) std::abort();
  if (opened) accounts = make_accounts();
  return 0;
}
