// Peer encryption between clients held in memory: first messages and their sender check, the
// card key pairs they use, replays, established messages, and every malformed frame.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/session/pq_ratchet.hpp>
#include <vl/json/json.hpp>

#include "print.hpp"

namespace velsora::client {
namespace {

using session::SessionError;

vl::ByteView bytes_of(std::string_view s) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::string text_of(const vl::Bytes& b) { return std::string(b.begin(), b.end()); }

// The cards each test client stores for the others, as the controller keeps its contacts.
struct Directory {
  std::map<AccountId, ContactCard> cards;
  SenderCards senders() {
    return SenderCards{[this](const AccountId& id) -> std::optional<ContactCard> {
                         auto it = cards.find(id);
                         if (it == cards.end()) return std::nullopt;
                         return it->second;
                       },
                       nullptr};
  }
  ContactCard publish(Client& c) {
    ContactCard card = make_contact_card(c);
    cards.insert_or_assign(c.account_id, card);
    return card;
  }
};

// An envelope the way the client seals one, around any frame.
vl::Bytes seal_frame(const ContactCard& to, const vl::Bytes& frame) {
  sealedbox::EnvelopeHeader h = client_envelope_header();
  auto sealed = sealedbox::seal_envelope(to.device_pub, frame, h, client_envelope_profile());
  EXPECT_TRUE(sealed.has_value());
  return sealedbox::encode_sealed_envelope(*sealed);
}

// A first-flight frame from `from` built on `to`'s card that names `claimed` and `identity_key`.
vl::Bytes first_flight_frame(Client& from, const ContactCard& to, const AccountId& claimed,
                             const session::Key32& identity_key, std::string_view text = "hello") {
  auto out = session::start_outbound_session(from.account, to.bundle, bytes_of(text));
  EXPECT_TRUE(out.has_value());
  const auto device = session::x25519_public_key(from.device.view());
  const vl::Bytes pq = session::encode_pq_message(out->first_flight);
  // Appended into one reserved buffer: GCC 12 at -O2 misjudges inserts into a two-byte vector.
  vl::Bytes frame;
  frame.reserve(2 + 32 + identity_key.size() + device.size() + pq.size());
  frame.push_back(1);
  frame.push_back(0);
  vl::append(frame, claimed.view());
  vl::append(frame, identity_key);
  vl::append(frame, device);
  vl::append(frame, pq);
  return frame;
}

class Peers : public ::testing::Test {
 protected:
  Directory dir;
  Client a = new_client();
  Client b = new_client();

  Opened open(Client& c, const vl::Bytes& envelope) {
    auto got = decrypt_envelope(c, envelope, dir.senders());
    EXPECT_TRUE(got.has_value()) << (got ? "" : fmt_client_error(got.error()));
    return got ? std::move(*got) : Opened{};
  }
  void talk(Client& x, Client& y, std::string_view text) {
    auto env = encrypt_for_peer(x, y.account_id, bytes_of(text));
    ASSERT_TRUE(env.has_value());
    Opened got = open(y, *env);
    EXPECT_EQ(got.sender, x.account_id);
    EXPECT_EQ(text_of(got.plaintext), text);
  }
};

TEST_F(Peers, FirstMessageOpensAndBothSidesContinue) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  auto first = encrypt_first_message(a, card_b, bytes_of("hi B"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->peer, b.account_id);
  EXPECT_TRUE(has_session(a, b.account_id));
  EXPECT_EQ(a.peer_device.at(b.account_id), card_b.device_pub);

  Opened got = open(b, first->envelope);
  EXPECT_EQ(got.sender, a.account_id);
  EXPECT_EQ(text_of(got.plaintext), "hi B");
  EXPECT_TRUE(has_session(b, a.account_id));
  EXPECT_EQ(b.peer_device.at(a.account_id), session::x25519_public_key(a.device.view()));
  EXPECT_FALSE(has_retained_kem(b));

  for (int round = 0; round < 3; ++round) {
    talk(b, a, "answer " + std::to_string(round));
    talk(a, b, "more " + std::to_string(round));
  }
  talk(a, b, "twice in a row");
  talk(a, b, "and again");
}

// The writing time travels inside the envelope, for the first message and later ones alike; an
// envelope without it (an older sender) or with a time before 1970 says nothing, and a message
// that fills the largest envelope still goes, without the time.
TEST_F(Peers, WritingTimeTravelsWithTheEnvelope) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  auto first = encrypt_first_message(a, card_b, bytes_of("hi B"), 1'700'000'123);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(open(b, first->envelope).written_at, 1'700'000'123);
  auto later = encrypt_for_peer(a, b.account_id, bytes_of("later"), 1'700'000'456);
  ASSERT_TRUE(later.has_value());
  Opened got = open(b, *later);
  EXPECT_EQ(text_of(got.plaintext), "later");
  EXPECT_EQ(got.written_at, 1'700'000'456);
  for (const std::optional<std::int64_t> none :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(-5)}) {
    auto env = encrypt_for_peer(a, b.account_id, bytes_of("undated"), none);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(open(b, *env).written_at, 0);
  }
  // Up to 786,172 bytes of frame fit the largest envelope; a kind-1 frame of n bytes of text is
  // 2,548 + 16 * (n / 16) bytes, so this one leaves 8 bytes, too few for the time.
  const std::string big(783'616, 'x');
  auto full = encrypt_for_peer(a, b.account_id, bytes_of(big), 1'700'000'789);
  ASSERT_TRUE(full.has_value()) << fmt_client_error(full.error());
  got = open(b, *full);
  EXPECT_EQ(got.plaintext.size(), big.size());
  EXPECT_EQ(got.written_at, 0);
}

TEST_F(Peers, ForgedSenderIsRefusedAndBurnsNothing) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  Client mallory = new_client();
  dir.publish(mallory);

  // Mallory's own keys under A's name.
  const vl::Bytes forged =
      seal_frame(card_b, first_flight_frame(mallory, card_b, a.account_id,
                                            mallory.account.identity_keys().curve25519));
  EXPECT_EQ(decrypt_envelope(b, forged, dir.senders()).error(), ClientErrorKind::Envelope);
  // A's identity key claimed, but the Olm message is Mallory's.
  const vl::Bytes borrowed = seal_frame(
      card_b,
      first_flight_frame(mallory, card_b, a.account_id, a.account.identity_keys().curve25519));
  EXPECT_EQ(decrypt_envelope(b, borrowed, dir.senders()).error(),
            SessionError::EstablishmentFailed);
  // No card of the claimed account at all.
  Client stranger = new_client();
  const vl::Bytes unknown =
      seal_frame(card_b, first_flight_frame(stranger, card_b, stranger.account_id,
                                            stranger.account.identity_keys().curve25519));
  EXPECT_EQ(decrypt_envelope(b, unknown, dir.senders()).error(), ClientErrorKind::Envelope);

  EXPECT_TRUE(has_retained_kem(b));
  EXPECT_FALSE(has_session(b, a.account_id));
  auto genuine = encrypt_first_message(a, card_b, bytes_of("it is me"));
  EXPECT_EQ(text_of(open(b, genuine->envelope).plaintext), "it is me");
}

TEST_F(Peers, JunkFirstMessageLeavesTheKeyPairUsable) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  vl::Bytes frame =
      first_flight_frame(a, card_b, a.account_id, a.account.identity_keys().curve25519);
  frame.back() ^= 0x01;  // the ratchet's tag
  EXPECT_EQ(decrypt_envelope(b, seal_frame(card_b, frame), dir.senders()).error(),
            SessionError::PqRatchetFailed);
  EXPECT_TRUE(has_retained_kem(b));
  auto genuine = encrypt_first_message(a, card_b, bytes_of("second try"));
  EXPECT_EQ(text_of(open(b, genuine->envelope).plaintext), "second try");
}

TEST_F(Peers, RecentCardsOpenForEveryNewcomerUntilTheyAgeOut) {
  dir.publish(a);
  std::vector<ContactCard> cards;
  for (int i = 0; i < 5; ++i) cards.push_back(dir.publish(b));  // cards[4] is the current one

  Client a2 = new_client();
  Client a3 = new_client();
  Client a4 = new_client();
  Client a5 = new_client();
  dir.publish(a2);
  dir.publish(a3);
  dir.publish(a4);
  dir.publish(a5);
  // Built from a card replaced three times since: still opens, and the current pair stays.
  auto from_old = encrypt_first_message(a, cards[1], bytes_of("old card"));
  EXPECT_EQ(text_of(open(b, from_old->envelope).plaintext), "old card");
  EXPECT_TRUE(has_retained_kem(b));
  // Someone else who fetched the same card.
  auto again = encrypt_first_message(a2, cards[1], bytes_of("again"));
  EXPECT_EQ(text_of(open(b, again->envelope).plaintext), "again");
  talk(b, a, "to a");
  talk(b, a2, "to a2");
  // Five cards back is too old.
  auto too_old = encrypt_first_message(a3, cards[0], bytes_of("too old"));
  EXPECT_EQ(decrypt_envelope(b, too_old->envelope, dir.senders()).error(),
            SessionError::PqRatchetFailed);
  // The current card: once used it is retired (the next poll replaces it) and the oldest one,
  // cards[1], ages out with its one-time key.
  auto current = encrypt_first_message(a4, cards[4], bytes_of("current"));
  EXPECT_EQ(text_of(open(b, current->envelope).plaintext), "current");
  EXPECT_FALSE(has_retained_kem(b));
  auto aged_out = encrypt_first_message(a5, cards[1], bytes_of("late"));
  EXPECT_EQ(decrypt_envelope(b, aged_out->envelope, dir.senders()).error(),
            SessionError::PqRatchetFailed);
  auto retired = encrypt_first_message(a5, cards[4], bytes_of("retired but kept"));
  EXPECT_EQ(text_of(open(b, retired->envelope).plaintext), "retired but kept");
  // A new card does not push the retired one out a second time.
  dir.publish(b);
  ASSERT_TRUE(b.previous_kems[0].has_value());
  const auto ek =
      session::kem_encapsulation_key_bytes(session::kem_encapsulation_key(*b.previous_kems[0]));
  EXPECT_TRUE(std::ranges::equal(ek, cards[4].bundle.pq_kem));
  EXPECT_EQ(b.card_use[1].opened.size(), 2u);
}

TEST_F(Peers, NewcomersShareACardAndReplaysAreRefused) {
  const std::array<std::uint8_t, 32> key{4, 2};
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  Client a2 = new_client();
  dir.publish(a2);
  auto first = encrypt_first_message(a, card_b, bytes_of("one"));
  auto second = encrypt_first_message(a2, card_b, bytes_of("two"));
  EXPECT_EQ(text_of(open(b, first->envelope).plaintext), "one");
  EXPECT_EQ(text_of(open(b, second->envelope).plaintext), "two");
  talk(b, a, "to a");
  talk(b, a2, "to a2");
  talk(a, b, "from a");

  // The same first messages again, before and after B's state went through its pickle: each
  // would start its session over, so each is refused and the sessions carry on.
  for (int restored = 0; restored < 2; ++restored) {
    if (restored == 1) b = std::move(*restore_client(save_client(b, key), key));
    EXPECT_EQ(decrypt_envelope(b, first->envelope, dir.senders()).error(),
              SessionError::EstablishmentFailed);
    EXPECT_EQ(decrypt_envelope(b, second->envelope, dir.senders()).error(),
              SessionError::EstablishmentFailed);
    talk(a, b, "still on the session");
    talk(b, a2, "still on the other");
  }

  Client fresh = new_client();
  EXPECT_EQ(
      decrypt_envelope(
          fresh,
          seal_frame(
              ContactCard{card_b.bundle, session::x25519_public_key(fresh.device.view())},
              first_flight_frame(a, card_b, a.account_id, a.account.identity_keys().curve25519)),
          dir.senders())
          .error(),
      ClientErrorKind::NoRetainedKey);
}

// Every first message a retained card opens leaves its digest behind for as long as the card is
// kept, in every snapshot and backup; the list is bounded by refusing first messages past it.
TEST_F(Peers, ARetainedCardOpensABoundedNumberOfFirstMessages) {
  const std::array<std::uint8_t, 32> key{4, 2};
  const ContactCard card_b = dir.publish(b);
  dir.publish(b);  // card_b is now retained, not current: using it retires nothing
  ASSERT_TRUE(b.previous_kems[0].has_value());
  std::vector<std::array<std::uint8_t, 32>> earlier(kMaxFirstMessagesPerCard - 1);
  for (std::size_t i = 0; i < earlier.size(); ++i) earlier[i][0] = static_cast<std::uint8_t>(i + 1);
  b.card_use[1].opened = earlier;

  dir.publish(a);
  auto last = encrypt_first_message(a, card_b, bytes_of("the last one"));
  EXPECT_EQ(text_of(open(b, last->envelope).plaintext), "the last one");
  EXPECT_EQ(b.card_use[1].opened.size(), kMaxFirstMessagesPerCard);
  Client late = new_client();
  dir.publish(late);
  auto refused = encrypt_first_message(late, card_b, bytes_of("one too many"));
  EXPECT_EQ(decrypt_envelope(b, refused->envelope, dir.senders()).error(),
            SessionError::EstablishmentFailed);
  EXPECT_EQ(b.card_use[1].opened.size(), kMaxFirstMessagesPerCard);
  talk(b, a, "the accepted session carries on");
  // The current card still opens first messages.
  auto current =
      encrypt_first_message(late, dir.cards.at(b.account_id), bytes_of("on the current card"));
  EXPECT_EQ(text_of(open(b, current->envelope).plaintext), "on the current card");

  // A snapshot written before the bound, with more digests than that, still reads in full.
  b.card_use[2].opened.assign(3 * kMaxFirstMessagesPerCard, std::array<std::uint8_t, 32>{9});
  auto back = restore_client(save_client(b, key), key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->card_use[2].opened.size(), 3 * kMaxFirstMessagesPerCard);
}

TEST_F(Peers, CrossingFirstMessagesSettleOnOneSession) {
  const ContactCard card_a = dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  auto to_b = encrypt_first_message(a, card_b, bytes_of("from a"));
  auto to_a = encrypt_first_message(b, card_a, bytes_of("from b"));
  EXPECT_EQ(text_of(open(a, to_a->envelope).plaintext), "from b");
  EXPECT_EQ(text_of(open(b, to_b->envelope).plaintext), "from a");
  for (int round = 0; round < 2; ++round) {
    talk(a, b, "a says");
    talk(b, a, "b says");
  }
}

TEST_F(Peers, NewFirstMessageReplacesAnEstablishedSession) {
  dir.publish(a);
  ContactCard card_b = dir.publish(b);
  auto first = encrypt_first_message(a, card_b, bytes_of("one"));
  (void)open(b, first->envelope);
  talk(b, a, "reply");
  // A starts over (say, after losing its session) from B's next card.
  card_b = dir.publish(b);
  auto restart = encrypt_first_message(a, card_b, bytes_of("restart"));
  EXPECT_EQ(text_of(open(b, restart->envelope).plaintext), "restart");
  talk(b, a, "on the new session");
  talk(a, b, "both ways");
}

TEST_F(Peers, MalformedFrames) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  auto own = [&](std::uint8_t version, std::uint8_t kind, std::size_t size) {
    vl::Bytes f(size, 0);
    if (size > 0) f[0] = version;
    if (size > 1) f[1] = kind;
    for (std::size_t i = 2; i < std::min<std::size_t>(size, 34); ++i)
      f[i] = a.account_id.raw()[i - 2];
    return f;
  };
  const std::pair<vl::Bytes, ClientError> table[] = {
      {own(1, 1, 0), ClientErrorKind::MalformedFrame},
      {own(1, 1, 1), ClientErrorKind::MalformedFrame},
      {own(1, 1, 33), ClientErrorKind::MalformedFrame},
      {own(1, 0, 97), ClientErrorKind::MalformedFrame},
      {own(1, 1, 34), ClientError::from(SessionError::PqRatchetFailed)},
      {own(1, 0, 98), ClientError::from(SessionError::PqRatchetFailed)},
      {own(2, 1, 3000), ClientErrorKind::MalformedFrame},
      {own(1, 2, 3000), ClientErrorKind::MalformedFrame},
      {first_flight_frame(a, card_b, b.account_id, b.account.identity_keys().curve25519),
       ClientErrorKind::MalformedFrame},
  };
  for (const auto& [frame, error] : table) {
    EXPECT_EQ(decrypt_envelope(b, seal_frame(card_b, frame), dir.senders()).error(), error)
        << frame.size();
  }
  // A message on a session that does not exist.
  vl::Bytes kind1 = own(1, 1, 34);
  const vl::Bytes pq =
      first_flight_frame(a, card_b, a.account_id, a.account.identity_keys().curve25519);
  kind1.insert(kind1.end(), pq.begin() + 98, pq.end());
  EXPECT_EQ(decrypt_envelope(b, seal_frame(card_b, kind1), dir.senders()).error(),
            ClientErrorKind::NoSession);
  EXPECT_TRUE(has_retained_kem(b));
  EXPECT_TRUE(b.sessions.empty());
}

TEST_F(Peers, EnvelopesThatDoNotOpen) {
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  Client other = new_client();
  auto to_other = encrypt_first_message(
      a, ContactCard{card_b.bundle, session::x25519_public_key(other.device.view())},
      bytes_of("x"));
  ASSERT_TRUE(to_other.has_value());
  EXPECT_EQ(decrypt_envelope(b, to_other->envelope, dir.senders()).error(),
            ClientErrorKind::Envelope);
  EXPECT_EQ(decrypt_envelope(b, vl::Bytes(100, 3), dir.senders()).error(),
            ClientErrorKind::Envelope);
  EXPECT_EQ(decrypt_envelope(b, {}, dir.senders()).error(), ClientErrorKind::Envelope);
}

TEST_F(Peers, EncryptionRefusals) {
  const ContactCard card_b = dir.publish(b);
  EXPECT_EQ(encrypt_for_peer(a, b.account_id, bytes_of("x")).error(), ClientErrorKind::NoSession);

  ContactCard forged = card_b;
  forged.bundle.signature[10] ^= 1;
  EXPECT_EQ(encrypt_first_message(a, forged, bytes_of("x")).error(),
            SessionError::BundleSignatureInvalid);
  EXPECT_TRUE(a.sessions.empty());
  EXPECT_TRUE(a.peer_device.empty());

  const std::string huge(786432, 'x');
  EXPECT_EQ(encrypt_first_message(a, card_b, bytes_of(huge)).error(), ClientErrorKind::Envelope);
  EXPECT_TRUE(a.sessions.empty());

  ASSERT_TRUE(encrypt_first_message(a, card_b, bytes_of("x")).has_value());
  a.peer_device.clear();
  EXPECT_EQ(encrypt_for_peer(a, b.account_id, bytes_of("x")).error(), ClientErrorKind::NoSession);
  a.peer_device.insert_or_assign(b.account_id, card_b.device_pub);
  a.sessions.clear();
  EXPECT_EQ(encrypt_for_peer(a, b.account_id, bytes_of("x")).error(), ClientErrorKind::NoSession);
}

// Each session's pickle in a client pickle, by peer.
std::map<AccountId, vl::Bytes> session_pickles(const vl::Bytes& pickle,
                                               vl::crypto::FixedView<32> key) {
  std::map<AccountId, vl::Bytes> out;
  auto plain = open_blob(key, pickle);
  EXPECT_TRUE(plain.has_value());
  if (!plain) return out;
  auto tree = vl::json::parse(plain->view(), model::stored_parse_options(true));
  EXPECT_TRUE(tree.has_value());
  if (!tree) return out;
  for (const vl::json::Value& entry : *tree->find("sessions")->as_array()) {
    auto peer = model::read_json_id<model::AccountIdTag>((*entry.as_array())[0]);
    auto bytes = model::read_json_byte_string((*entry.as_array())[1]);
    if (peer && bytes) out.insert_or_assign(*peer, std::move(*bytes));
  }
  return out;
}

// A save pickles again only the sessions that moved on since the last one under its key; a
// save under another key (a backup) makes its own, and a client restored from either goes on.
TEST_F(Peers, SavesPickleOnlyTheSessionsThatChanged) {
  const std::array<std::uint8_t, 32> key{9, 9, 9};
  const std::array<std::uint8_t, 32> other_key{7, 7, 7};
  Client c = new_client();
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  const ContactCard card_c = dir.publish(c);
  (void)open(b, encrypt_first_message(a, card_b, bytes_of("to b"))->envelope);
  (void)open(c, encrypt_first_message(a, card_c, bytes_of("to c"))->envelope);
  talk(b, a, "from b");

  const auto first = session_pickles(save_client(a, key), key);
  talk(a, b, "moves the session with b");
  talk(b, a, "and back");
  const vl::Bytes second_blob = save_client(a, key);
  const auto second = session_pickles(second_blob, key);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at(c.account_id), first.at(c.account_id));
  EXPECT_NE(second.at(b.account_id), first.at(b.account_id));

  const vl::Bytes backup = save_client(a, other_key);
  const auto backed = session_pickles(backup, other_key);
  EXPECT_NE(backed.at(c.account_id), second.at(c.account_id));
  EXPECT_EQ(session_pickles(save_client(a, key), key).at(c.account_id), second.at(c.account_id));

  Client restored = std::move(*restore_client(second_blob, key));
  talk(restored, b, "after the restore");
  talk(b, restored, "heard");
  talk(restored, c, "to c again");
  Client from_backup = std::move(*restore_client(backup, other_key));
  EXPECT_EQ(from_backup.sessions.size(), 2u);
}

TEST_F(Peers, StateSurvivesThePickle) {
  const std::array<std::uint8_t, 32> key{9, 9, 9};
  dir.publish(a);
  const ContactCard card_b = dir.publish(b);
  auto first = encrypt_first_message(a, card_b, bytes_of("before save"));
  // B restored from its pickle still holds the card's key pair and accepts the first message.
  b = std::move(*restore_client(save_client(b, key), key));
  EXPECT_EQ(text_of(open(b, first->envelope).plaintext), "before save");
  talk(b, a, "answer");
  a = std::move(*restore_client(save_client(a, key), key));
  b = std::move(*restore_client(save_client(b, key), key));
  talk(a, b, "after both restored");
  talk(b, a, "and back");
}

}  // namespace
}  // namespace velsora::client
