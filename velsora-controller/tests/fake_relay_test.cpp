// The service held in memory refuses what the service refuses: every controller test leans on
// it, so a check it skipped would let a controller pass that the service turns away.

#include <gtest/gtest.h>

#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/client/client.hpp>
#include <velsora/controller/testing/fake_relay.hpp>
#include <velsora/session/identity.hpp>
#include <velsora/session/proofs.hpp>

namespace velsora::controller::testing {
namespace {

using client::TransportError;

// A published-card call's three parts, as a client makes them.
struct Publication {
  std::array<std::uint8_t, model::HYBRID_VK_LEN> key{};
  std::string card;
  session::HybridSignature sig{};
};

Publication publication(client::Client& owner, client::Client& signer) {
  Publication p;
  p.key = session::hybrid_public_key_bytes(session::identity_public_key(signer.identity));
  p.card = model::contact_card_json(client::make_contact_card(owner));
  p.sig = session::sign_directory_publish(signer.identity, vl::as_bytes(p.card));
  return p;
}

TEST(FakeRelay, RefusesWhatTheServiceRefuses) {
  FakeRelay relay;
  auto t = relay.transport();
  client::Client alice = client::new_client();
  client::Client bob = client::new_client();
  const auto route = client::RouteIdView(alice.account_id.raw());

  // Submits: empty, too large, not an envelope.
  EXPECT_EQ(t->submit_envelope(route, {}).error(), TransportError::rejected("empty_ciphertext"));
  EXPECT_EQ(t->submit_envelope(route, vl::Bytes(client::kMaxEnvelopeBytes + 1, 1)).error(),
            TransportError::rejected("ciphertext_too_large"));
  EXPECT_EQ(t->submit_envelope(route, vl::Bytes(300, 7)).error(),
            TransportError::rejected("bad_envelope"));
  relay.seed_envelope(alice.account_id, vl::Bytes(300, 7));

  // Polls: only the route's own proof, and only within its window.
  const auto refused = TransportError::rejected("poll refused");
  EXPECT_EQ(
      t->poll_relay_acknowledging(route, client::make_route_pop(bob, relay.now()), {}, {}).error(),
      refused);
  EXPECT_EQ(
      t->poll_relay_acknowledging(route, client::make_route_pop(alice, relay.now() - 121), {}, {})
          .error(),
      refused);
  auto got = t->poll_relay_acknowledging(route, client::make_route_pop(alice, relay.now()), {}, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, vl::Bytes(300, 7));
  EXPECT_EQ(relay.queue(alice.account_id).size(), 1u);  // kept until acknowledged

  // Cards: the proof must be the card owner's, over this very card.
  Publication other = publication(alice, bob);
  EXPECT_EQ(t->publish_card(other.key, vl::as_bytes(other.card), other.sig).error(),
            TransportError::rejected("account_mismatch"));
  Publication own = publication(alice, alice);
  Publication forged = own;
  forged.sig = publication(bob, bob).sig;
  EXPECT_EQ(t->publish_card(forged.key, vl::as_bytes(forged.card), forged.sig).error(),
            TransportError::rejected("bad_pop"));
  EXPECT_EQ(t->fetch_card(route).value(), std::nullopt);
  ASSERT_TRUE(t->publish_card(own.key, vl::as_bytes(own.card), own.sig).has_value());
  EXPECT_EQ(t->fetch_card(route).value(), vl::Bytes(own.card.begin(), own.card.end()));

  // A pairing code lives ten minutes by the service's clock.
  auto code = client::publish_pairing_card(bob, *t);
  ASSERT_TRUE(code.has_value());
  relay.advance_clock(599);
  EXPECT_TRUE(client::fetch_pairing_card(*t, *code).has_value());
  relay.advance_clock(1);
  EXPECT_EQ(client::fetch_pairing_card(*t, *code).error().kind,
            client::ClientErrorKind::NoContactCard);
}

}  // namespace
}  // namespace velsora::controller::testing
