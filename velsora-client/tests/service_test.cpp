// The real client over real HTTP against the local service: cards in the directory and the
// pairing broker, usernames, first and established messages through the relay mailbox with
// route proofs, the long poll and the server clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/session/pq_ratchet.hpp>
#include <vl/crypto/encoding.hpp>

#include "print.hpp"

namespace velsora::client {
namespace {

using devservice::DevService;
using session::SessionError;
using namespace std::chrono_literals;
using vl::crypto::hex_encode;

vl::ByteView bytes_of(std::string_view s) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::string text_of(const vl::Bytes& b) { return std::string(b.begin(), b.end()); }

std::int64_t local_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(devservice::Config config) {
    auto s = DevService::start(std::move(config));
    ASSERT_TRUE(s.has_value()) << s.error();
    service = std::move(*s);
    transport.emplace(service->base_url());
  }

  std::unique_ptr<DevService> service;
  std::optional<HttpRelayTransport> transport;
  Client a = new_client();
  Client b = new_client();

  SenderCards directory() { return SenderCards{{}, &*transport}; }
  void submit(const AccountId& to, const vl::Bytes& envelope) {
    ASSERT_TRUE(transport->submit_envelope(RouteIdView(to.raw()), envelope).has_value());
  }
  std::optional<vl::Bytes> poll(const Client& c) {
    auto got = transport->poll_relay(RouteIdView(c.account_id.raw()),
                                     make_route_pop(c, transport->server_time()));
    EXPECT_TRUE(got.has_value()) << (got ? "" : fmt_transport_error(got.error()));
    return got ? *got : std::nullopt;
  }
  // Takes the one envelope waiting for c and opens it.
  std::string receive(Client& c) {
    auto envelope = poll(c);
    EXPECT_TRUE(envelope.has_value());
    if (!envelope) return {};
    auto opened = decrypt_envelope(c, *envelope, directory());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : fmt_client_error(opened.error()));
    return opened ? text_of(opened->plaintext) : std::string();
  }
  void send(Client& from, const Client& to, std::string_view text) {
    auto envelope = encrypt_for_peer(from, to.account_id, bytes_of(text));
    ASSERT_TRUE(envelope.has_value());
    submit(to.account_id, *envelope);
  }
  ContactCard card_of(const Client& c) {
    return fetch_contact_card(*transport, c.account_id).value();
  }
};

TEST_F(Service, CardsInTheDirectoryAndThePairingBroker) {
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  auto card = fetch_contact_card(*transport, a.account_id);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->bundle.account_id, a.account_id);
  const auto ek =
      session::kem_encapsulation_key_bytes(session::kem_encapsulation_key(*a.retained_kem));
  EXPECT_EQ(card->bundle.pq_kem, vl::Bytes(ek.begin(), ek.end()));
  EXPECT_EQ(fetch_contact_card(*transport, b.account_id).error(), ClientErrorKind::NoContactCard);

  // The directory's answers are checked, not believed.
  const std::string json = contact_card_json(*card);
  service->seed_card(b.account_id, vl::Bytes(json.begin(), json.end()), vl::Bytes(2484, 0));
  EXPECT_EQ(fetch_contact_card(*transport, b.account_id).error(),
            ClientErrorKind::CardAccountMismatch);
  service->seed_card(b.account_id, vl::Bytes{'{', '}'}, vl::Bytes(2484, 0));
  EXPECT_EQ(fetch_contact_card(*transport, b.account_id).error(), ClientErrorKind::MalformedFrame);
  ContactCard tampered = *card;
  tampered.bundle.one_time_key[0] ^= 1;
  const std::string tampered_json = contact_card_json(tampered);
  service->seed_card(a.account_id, vl::Bytes(tampered_json.begin(), tampered_json.end()),
                     vl::Bytes(2484, 0));
  EXPECT_EQ(fetch_contact_card(*transport, a.account_id).error(),
            SessionError::BundleSignatureInvalid);

  auto code = publish_pairing_card(b, *transport);
  ASSERT_TRUE(code.has_value());
  std::string messy = " " + *code + " ";
  for (char& ch : messy) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto paired = fetch_pairing_card(*transport, messy);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->bundle.account_id, b.account_id);
  EXPECT_EQ(fetch_pairing_card(*transport, "ZZZZ-ZZZZ").error(), ClientErrorKind::NoContactCard);

  service->script(devservice::Fault::reject("POST", "/directory/publish", 503, "down"));
  EXPECT_EQ(publish_directory_card(a, *transport).error(), ClientErrorKind::Transport);
  EXPECT_TRUE(has_retained_kem(a));
}

TEST_F(Service, UsernameClaims) {
  EXPECT_EQ(claim_username_with_pop(a, *transport, "  Alice_1 ").value(), ClaimOutcome::Created);
  EXPECT_EQ(claim_username_with_pop(a, *transport, "alice_1").value(), ClaimOutcome::NotCreated);
  EXPECT_EQ(claim_username_with_pop(b, *transport, "ALICE_1").value(), ClaimOutcome::Taken);
  service->clear_requests();
  EXPECT_EQ(claim_username_with_pop(a, *transport, "ab").value(), ClaimOutcome::Refused);
  EXPECT_EQ(claim_username_with_pop(a, *transport, "1abc").value(), ClaimOutcome::Refused);
  EXPECT_TRUE(service->requests().empty());
  auto lookup = transport->lookup_username("Alice_1");
  ASSERT_TRUE(lookup.has_value() && lookup->has_value());
  EXPECT_EQ(AccountId((*lookup)->account_id), a.account_id);
}

// Two first messages cross, and each side writes again on its own session before it hears of
// the other's: whichever account id is the smaller, and with both clients saved and restored
// between, every message opens, and both go on on one session.
TEST_F(Service, CrossedFirstMessagesOpenWhatFollowedThem) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const vl::crypto::FixedView<32> key{raw};
  for (const bool restart : {false, true}) {
    Client x = new_client();
    Client y = new_client();
    ASSERT_TRUE(publish_directory_card(x, *transport).has_value());
    ASSERT_TRUE(publish_directory_card(y, *transport).has_value());
    auto to_y = encrypt_first_message(x, card_of(y), bytes_of("x1"));
    auto to_x = encrypt_first_message(y, card_of(x), bytes_of("y1"));
    ASSERT_TRUE(to_y && to_x);
    submit(y.account_id, to_y->envelope);
    submit(x.account_id, to_x->envelope);
    send(x, y, "x2");
    send(y, x, "y2");
    const auto again = [&](Client& c) {
      if (restart) c = std::move(*restore_client(save_client(c, key), key));
    };
    EXPECT_EQ(receive(x), "y1");
    again(x);
    EXPECT_EQ(receive(x), "y2");
    // The side whose session goes on keeps the other's only until that opens from the peer.
    EXPECT_EQ(x.crossed.size() + y.crossed.size(), AccountIdLess{}(x.account_id, y.account_id));
    send(x, y, "x3");
    again(x);
    EXPECT_EQ(receive(y), "x1");
    again(y);
    EXPECT_EQ(receive(y), "x2");
    EXPECT_EQ(receive(y), "x3");
    send(y, x, "y3");
    EXPECT_EQ(receive(x), "y3");
    EXPECT_TRUE(x.crossed.empty());
    EXPECT_TRUE(y.crossed.empty());
    send(x, y, "x4");
    EXPECT_EQ(receive(y), "x4");
  }
}

TEST_F(Service, MessagesThroughTheRelay) {
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  // Both start at once: two first messages cross in the relay.
  auto to_b = encrypt_first_message(a, card_of(b), bytes_of("hello b"));
  auto to_a = encrypt_first_message(b, card_of(a), bytes_of("hello a"));
  ASSERT_TRUE(to_b && to_a);
  submit(b.account_id, to_b->envelope);
  submit(a.account_id, to_a->envelope);
  EXPECT_EQ(receive(b), "hello b");
  EXPECT_EQ(receive(a), "hello a");
  EXPECT_FALSE(poll(a).has_value());
  for (int round = 0; round < 3; ++round) {
    send(a, b, "a" + std::to_string(round));
    send(b, a, "b" + std::to_string(round));
    EXPECT_EQ(receive(b), "a" + std::to_string(round));
    EXPECT_EQ(receive(a), "b" + std::to_string(round));
  }
  // Two queued messages come out in order, one per poll.
  send(a, b, "first");
  send(a, b, "second");
  EXPECT_EQ(receive(b), "first");
  EXPECT_EQ(receive(b), "second");
  EXPECT_FALSE(poll(b).has_value());

  // A third account whose card B fetches from the directory; B answers on the new session.
  Client c = new_client();
  ASSERT_TRUE(publish_directory_card(c, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  auto to_b_from_c = encrypt_first_message(c, card_of(b), bytes_of("from c"));
  submit(b.account_id, to_b_from_c->envelope);
  EXPECT_EQ(receive(b), "from c");
  send(b, c, "hi c");
  EXPECT_EQ(receive(c), "hi c");

  // The route proof is checked: another account's proof does not open A's mailbox.
  send(b, a, "private");
  auto stolen = transport->poll_relay(RouteIdView(a.account_id.raw()),
                                      make_route_pop(b, transport->server_time()));
  ASSERT_FALSE(stolen.has_value());
  EXPECT_EQ(fmt_transport_error(stolen.error()), "relay rejected the request: poll refused");
  EXPECT_EQ(receive(a), "private");
}

TEST_F(Service, SnapshotCarriesTheConversation) {
  const std::array<std::uint8_t, 32> key{1, 2, 3, 4};
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  auto first = encrypt_first_message(a, card_of(b), bytes_of("before"));
  submit(b.account_id, first->envelope);
  // B goes down with a first message waiting and comes back from its pickle.
  const vl::Bytes pickle = save_client(b, key);
  const std::array<std::uint8_t, 32> wrong{1, 2, 3, 5};
  EXPECT_EQ(restore_client(pickle, wrong).error(), ClientErrorKind::PickleInvalid);
  b = std::move(restore_client(pickle, key).value());
  EXPECT_EQ(receive(b), "before");
  send(b, a, "after");
  EXPECT_EQ(receive(a), "after");
  a = std::move(restore_client(save_client(a, key), key).value());
  send(a, b, "still");
  EXPECT_EQ(receive(b), "still");
}

TEST_F(Service, FirstMessageSenderIsCheckedAgainstTheDirectory) {
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  const ContactCard card_b = card_of(b);
  Client mallory = new_client();

  // Mallory's first message under A's account id.
  auto outbound =
      session::start_outbound_session(mallory.account, card_b.bundle, bytes_of("trust me"));
  ASSERT_TRUE(outbound.has_value());
  auto frame_of = [&](const session::Key32& identity_key, const vl::Bytes& pq) {
    vl::Bytes frame{1, 0};
    frame.insert(frame.end(), a.account_id.view().begin(), a.account_id.view().end());
    frame.insert(frame.end(), identity_key.begin(), identity_key.end());
    const auto device = session::x25519_public_key(mallory.device.view());
    frame.insert(frame.end(), device.begin(), device.end());
    frame.insert(frame.end(), pq.begin(), pq.end());
    sealedbox::EnvelopeHeader h = client_envelope_header();
    return sealedbox::encode_sealed_envelope(
        *sealedbox::seal_envelope(card_b.device_pub, frame, h, client_envelope_profile()));
  };
  const vl::Bytes pq = session::encode_pq_message(outbound->first_flight);
  submit(b.account_id, frame_of(mallory.account.identity_keys().curve25519, pq));
  service->clear_requests();
  auto forged = decrypt_envelope(b, *poll(b), directory());
  EXPECT_EQ(forged.error(), ClientErrorKind::Envelope);
  EXPECT_EQ(service->count("GET", "/directory/fetch/" + hex_encode(a.account_id.view())), 1u);
  EXPECT_TRUE(has_retained_kem(b));

  // Junk under A's real identity key: refused, and the card's key pair stays usable.
  vl::Bytes junk = pq;
  junk[junk.size() - 20] ^= 0x10;
  submit(b.account_id, frame_of(a.account.identity_keys().curve25519, junk));
  EXPECT_EQ(decrypt_envelope(b, *poll(b), directory()).error(), SessionError::PqRatchetFailed);
  EXPECT_TRUE(has_retained_kem(b));
  EXPECT_FALSE(has_session(b, a.account_id));

  // A directory that cannot be reached refuses the first message without burning the key pair.
  auto genuine = encrypt_first_message(a, card_b, bytes_of("really me"));
  submit(b.account_id, genuine->envelope);
  const vl::Bytes waiting = *poll(b);
  service->script(devservice::Fault::reject("GET", "/directory/fetch/*", 500, ""));
  EXPECT_EQ(decrypt_envelope(b, waiting, directory()).error(), ClientErrorKind::Transport);
  EXPECT_TRUE(has_retained_kem(b));
  auto opened = decrypt_envelope(b, waiting, directory());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(text_of(opened->plaintext), "really me");
  EXPECT_EQ(opened->sender, a.account_id);
}

TEST_F(Service, FirstMessageFromThePreviousCardOpens) {
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  const ContactCard old_card = card_of(b);
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  EXPECT_NE(card_of(b), old_card);
  auto first = encrypt_first_message(a, old_card, bytes_of("from the old card"));
  submit(b.account_id, first->envelope);
  EXPECT_EQ(receive(b), "from the old card");
  // The current card's key pair is untouched.
  EXPECT_TRUE(has_retained_kem(b));
  send(b, a, "got it");
  EXPECT_EQ(receive(a), "got it");
}

TEST_F(Service, LongPoll) {
  devservice::Config config;
  config.hold = 1s;
  start(config);
  const RouteIdView route(b.account_id.raw());
  const RoutePop pop = make_route_pop(b, transport->server_time());
  EXPECT_FALSE(transport->wait_relay(route, pop).value());  // held, then 204
  // Another transport waits while this one submits.
  devservice::Config long_hold;
  long_hold.hold = 20s;
  start(long_hold);
  HttpRelayTransport waiter(service->base_url());
  const RoutePop pop2 = make_route_pop(b, waiter.server_time());
  auto waiting = std::async(std::launch::async, [&] { return waiter.wait_relay(route, pop2); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(publish_directory_card(a, *transport).has_value());
  ASSERT_TRUE(publish_directory_card(b, *transport).has_value());
  auto first = encrypt_first_message(a, card_of(b), bytes_of("wake up"));
  submit(b.account_id, first->envelope);
  EXPECT_TRUE(waiting.get().value());
  // Something is waiting: the answer is at once.
  EXPECT_TRUE(waiter.wait_relay(route, pop2).value());
  // A wait with another account's proof is refused, which reads as false.
  EXPECT_FALSE(waiter.wait_relay(route, make_route_pop(a, waiter.server_time())).value());
  EXPECT_EQ(receive(b), "wake up");
}

TEST_F(Service, ServerClockOffset) {
  service->advance_clock(1000);
  const RouteIdView route(a.account_id.raw());
  // A proof stamped with the local clock is outside the relay's window.
  auto refused = transport->poll_relay(route, make_route_pop(a, local_seconds()));
  EXPECT_EQ(refused.error(), TransportError::rejected("poll refused"));
  EXPECT_FALSE(transport->clock_offset().has_value());

  const std::int64_t server = transport->server_time();
  ASSERT_TRUE(transport->clock_offset().has_value());
  EXPECT_NEAR(static_cast<double>(*transport->clock_offset()), 1000.0, 5.0);
  EXPECT_NEAR(static_cast<double>(server - local_seconds()), 1000.0, 5.0);
  auto empty = transport->poll_relay(route, make_route_pop(a, server));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  // Measured once: later calls ask nothing.
  const std::size_t heads = service->count("GET", "/kt/sth");
  (void)transport->server_time();
  EXPECT_EQ(service->count("GET", "/kt/sth"), heads);
}

}  // namespace
}  // namespace velsora::client
