// The client's own state: its error texts, the client pickle and its reader, and the cards it
// makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/client/client.hpp>
#include <velsora/client/error.hpp>
#include <velsora/model/stored_json.hpp>
#include <velsora/session/bundle.hpp>
#include <velsora/session/olm_account.hpp>
#include <velsora/session/proofs.hpp>

#include "print.hpp"

namespace velsora::client {
namespace {

using session::SessionError;

// The bytes run from 0xA0 to 0xBF (0xA0 + 31), so the sum stays within one byte for each index and
// no two key bytes are equal.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();
// Differs from kKey in one bit (0xA0 becomes 0xA1), so a refusal under it shows that a single key
// bit matters. It copies kKey while it is being initialized, so it has to stay below kKey in this
// file.
const std::array<std::uint8_t, 32> kOtherKey = [] {
  auto k = kKey;
  k[0] ^= 1;
  return k;
}();

// The view owns nothing: the string has to outlive it. A temporary passed in lasts until the end
// of the full expression, which is enough for a call that takes the view as an argument, but a
// view kept in a variable needs a named string.
vl::ByteView bytes_of(const std::string& s) {
  return vl::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Gives the JSON text of an array of n equal numbers, so byte_array(3) is an array of three
// sevens. The snapshot tests vary n to get a length just off the accepted one, and v to tell two
// peers apart.
std::string byte_array(std::size_t n, std::uint8_t v = 7) {
  std::string out;
  model::write_json_byte_array(vl::Bytes(n, v), out);
  return out;
}

TEST(ClientError, CodesAndTexts) {
  EXPECT_EQ(ClientError::from(SessionError::EstablishmentFailed).code(), 3);
  EXPECT_EQ(fmt_client_error(ClientError::from(SessionError::EstablishmentFailed)),
            "session error: session establishment failed");
  const std::pair<ClientErrorKind, const char*> table[] = {
      {ClientErrorKind::Envelope, "sealed-sender envelope failed"},
      {ClientErrorKind::MalformedFrame, "malformed client frame"},
      {ClientErrorKind::NoSession, "no session established with peer"},
      {ClientErrorKind::NoRetainedKey, "no retained one-time key to accept a session"},
      {ClientErrorKind::PickleInvalid, "client pickle invalid"},
      {ClientErrorKind::Transport, "directory transport failed"},
      {ClientErrorKind::NoContactCard, "no contact card in the directory"},
      {ClientErrorKind::CardAccountMismatch, "fetched contact card account id mismatch"},
      {ClientErrorKind::ProofInvalid, "username transparency proof did not verify"},
      {ClientErrorKind::NoDirectoryKey, "no directory key to verify the username proof"},
      {ClientErrorKind::WitnessQuorum,
       "username head lacks the required independent witness quorum"},
      {ClientErrorKind::HeadRolledBack, "directory signed tree head rolled back (non-monotonic)"},
      {ClientErrorKind::UnknownUsername, "no one has claimed that username"},
      {ClientErrorKind::NameRebound,
       "this username now points at another account than the one added under it: the name changed "
       "hands or the directory moved it, so that account is not the person you knew by this name "
       "until you have compared safety numbers with it"},
      {ClientErrorKind::HistoryInconsistent,
       "directory history of this username does not extend what this client saw before"},
  };
  // The codes are checked by position: the first row has to be 12 and each row after it one more,
  // up to 26 for the fifteenth. A row added in the middle or moved shifts the expected code of
  // those below it, so the table's order is part of the test.
  std::uint8_t code = 12;
  for (const auto& [kind, text] : table) {
    EXPECT_EQ(ClientError(kind).code(), code++);
    EXPECT_EQ(fmt_client_error(kind), text);
  }
}

TEST(ClientPickle, NewClientRoundTrips) {
  Client c = new_client();
  const vl::Bytes pickle = save_client(c, kKey);
  auto back = restore_client(pickle, kKey);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->account_id, c.account_id);
  // Compares the secrets byte by byte through views of temporaries, which live until the whole
  // statement has run.
  EXPECT_TRUE(std::ranges::equal(session::identity_secret_bytes(back->identity).view(),
                                 session::identity_secret_bytes(c.identity).view()));
  EXPECT_TRUE(
      std::equal(back->device.view().begin(), back->device.view().end(), c.device.view().begin()));
  EXPECT_EQ(back->account.identity_keys().curve25519, c.account.identity_keys().curve25519);
  EXPECT_TRUE(back->sessions.empty());
  EXPECT_TRUE(back->peer_device.empty());
  EXPECT_FALSE(back->retained_kem.has_value());
  EXPECT_FALSE(back->seen_directory_head.has_value());

  // Opens the pickle with the same key to look at the JSON inside, because the round trip alone
  // would not show how unset members are written: these two as an explicit null.
  auto text = open_blob(kKey, pickle);
  ASSERT_TRUE(text.has_value());
  const std::string json(text->view().begin(), text->view().end());
  EXPECT_NE(json.find("\"inbound_pq_seed\":null"), std::string::npos);
  EXPECT_NE(json.find("\"seen_directory_head\":null"), std::string::npos);
  // A client that never verified a name writes what clients always wrote.
  EXPECT_EQ(json.find("seen_names"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this pins identity as
  // the first member and its value as an array.
  EXPECT_EQ(json.rfind("{\"identity\":[", 0), 0u);
}

// Fills the optional state with values that differ from a new client's, including a gap among the
// older key pairs, so that a member lost or moved to another slot on the way through the pickle
// shows up.
TEST(ClientPickle, KeepsCardKeyPairsAndHead) {
  Client c = new_client();
  // Three cards leave the newest key pair in retained_kem and the two before it in
  // previous_kems[0] and [1]; slot [2] was never filled.
  for (int i = 0; i < 3; ++i) (void)make_contact_card(c);
  // Empties a slot that has a filled one behind it. The pickle has to keep the gap: if the older
  // pairs moved up on restore, the checks of slots 0 and 1 below would fail.
  drop_kem_keypair(c.previous_kems[0]);
  c.seen_directory_head = DirectoryHead{7, RootHash{1, 2, 3}};
  c.card_use[1].opened = {{5, 6}, {7}};
  AccountId::Raw carol{};
  carol.fill(0xCA);
  c.seen_names = {{"carol", NameBinding{AccountId(carol), 2, 5, 9}},
                  {"dave", NameBinding{AccountId(), 1, 1, 1}}};
  auto back = restore_client(save_client(c, kKey), kKey);
  ASSERT_TRUE(back.has_value());
  for (std::size_t i = 0; i < c.card_use.size(); ++i) {
    EXPECT_EQ(back->card_use[i].one_time_key, c.card_use[i].one_time_key) << i;
    EXPECT_EQ(back->card_use[i].opened, c.card_use[i].opened) << i;
  }
  // card_use[0] belongs to the newest card. With three cards made, indexes 0 to 2 have been used
  // and index 3 has not, so both the set and the unset form of the key go through the comparison
  // above.
  EXPECT_TRUE(c.card_use[0].one_time_key.has_value());
  EXPECT_FALSE(c.card_use[3].one_time_key.has_value());
  ASSERT_TRUE(back->retained_kem.has_value());
  EXPECT_TRUE(std::ranges::equal(back->retained_kem->seed_bytes(), c.retained_kem->seed_bytes()));
  EXPECT_FALSE(back->previous_kems[0].has_value());
  ASSERT_TRUE(back->previous_kems[1].has_value());
  EXPECT_TRUE(
      std::ranges::equal(back->previous_kems[1]->seed_bytes(), c.previous_kems[1]->seed_bytes()));
  EXPECT_FALSE(back->previous_kems[2].has_value());
  EXPECT_EQ(back->seen_directory_head, c.seen_directory_head);
  EXPECT_EQ(back->seen_names, c.seen_names);
}

TEST(ClientPickle, RefusesWrongKeyAndShortBlobs) {
  Client c = new_client();
  const vl::Bytes pickle = save_client(c, kKey);
  EXPECT_EQ(restore_client(pickle, kOtherKey).error(), ClientErrorKind::PickleInvalid);
  // One byte less than the 40 that sealing an empty text takes, as the size check below shows, so
  // this blob is too short to hold even an empty snapshot.
  EXPECT_EQ(restore_client(vl::Bytes(39, 0), kKey).error(), ClientErrorKind::PickleInvalid);
  // This blob opens correctly under the key, so the refusal has to come from reading the snapshot:
  // an empty text is not a client.
  const vl::Bytes empty = seal_blob(kKey, {});
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(open_blob(kKey, empty).has_value());
  EXPECT_EQ(restore_client(empty, kKey).error(), ClientErrorKind::PickleInvalid);
  // Flips one bit in the middle of a good pickle. Restore has to fail as a whole and not return a
  // client with one value changed.
  vl::Bytes damaged = pickle;
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(restore_client(damaged, kKey).error(), ClientErrorKind::PickleInvalid);
}

// Equal text under an equal key has to seal to different bytes and still open to the same text.
// The size is the 40 bytes of an empty blob plus the 4 of the text, 44.
TEST(ClientPickle, SealsWithFreshNonces) {
  const vl::Bytes a = seal_blob(kKey, bytes_of("same"));
  const vl::Bytes b = seal_blob(kKey, bytes_of("same"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 44u);
  EXPECT_TRUE(std::ranges::equal(open_blob(kKey, a)->view(), open_blob(kKey, b)->view()));
}

// Snapshot texts written by hand, each sealed and restored.
class SnapshotText : public ::testing::Test {
 protected:
  // Pickled under kKey because restore() hands that same key to restore_client. GoogleTest builds
  // a new fixture for each test, so each test gets an account of its own, the same one in all the
  // snapshots it writes.
  std::string account = [] {
    std::string out;
    model::write_json_text(session::pickle_olm_account(session::new_olm_account(), kKey), out);
    return out;
  }();
  // Unlike the account pickle, which goes into the snapshot as a JSON string, this one is written
  // as an array of byte values.
  std::string session_pickle = [] {
    // A session pickle from a real pair of clients.
    Client a = new_client();
    Client b = new_client();
    const ContactCard card = make_contact_card(b);
    auto s = session::start_outbound_session(a.account, card.bundle, bytes_of("x"));
    std::string out;
    model::write_json_byte_array(session::pickle_session(s->session, kKey), out);
    return out;
  }();

  // Seals and opens with one key, so a refusal comes from the JSON text or from a pickle inside
  // it, not from the outer seal.
  std::expected<Client, ClientError> restore(const std::string& json) {
    return restore_client(seal_blob(kKey, bytes_of(json)), kKey);
  }
  // seed and extra are pasted in as they stand, so each has to be empty or begin with its own
  // comma. An empty seed leaves the member out altogether, which is not the same as writing null.
  std::string snapshot(const std::string& identity, const std::string& device,
                       const std::string& seed, const std::string& sessions = "[]",
                       const std::string& extra = "") {
    return "{\"identity\":" + identity + ",\"device\":" + device + seed +
           ",\"account_pickle\":" + account + ",\"sessions\":" + sessions + ",\"peer_device\":[]" +
           extra + "}";
  }
};

TEST_F(SnapshotText, LengthsAreChecked) {
  const std::string ok_seed = ",\"inbound_pq_seed\":" + byte_array(64);
  // The baseline has to be accepted first; otherwise the refusals below could all have one
  // unrelated cause.
  EXPECT_TRUE(restore(snapshot(byte_array(64), byte_array(32), ok_seed)).has_value());
  // Each row but the last departs from the accepted baseline in one place: a length off by one, a
  // list with more entries than the client has slots (four previous seeds for three, five card
  // uses for four), a wrong type, a missing or negative number, a repeated member or text after
  // the closing brace. A new row should also change one thing only, or its refusal proves little.
  const std::string bad[] = {
      snapshot(byte_array(63), byte_array(32), ok_seed),
      snapshot(byte_array(65), byte_array(32), ok_seed),
      snapshot(byte_array(64), byte_array(31), ok_seed),
      snapshot(byte_array(64), byte_array(32), ",\"inbound_pq_seed\":" + byte_array(63)),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]", ",\"seen_directory_head\":[1]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"previous_pq_seeds\":[null,null,null,null]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"card_use\":[[null,[]],[null,[]],[null,[]],[null,[]],[null,[]]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"card_use\":[[" + byte_array(31) + ",[]]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"card_use\":[[null,[" + byte_array(33) + "]]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]", ",\"card_use\":[[null,null]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"seen_names\":[[\"carol\"," + byte_array(31) + ",1,1,1]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"seen_names\":[[\"carol\"," + byte_array(32) + ",1,1]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"seen_names\":[[5," + byte_array(32) + ",1,1,1]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]",
               ",\"seen_names\":[[\"carol\"," + byte_array(32) + ",-1,1,1]]"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]", ",\"seen_names\":{}"),
      snapshot(byte_array(64), byte_array(32), ok_seed, "[]", ",\"device\":" + byte_array(32)),
      snapshot(byte_array(64), byte_array(32), ok_seed) + " x",
      "[1,2,3]",
  };
  for (const std::string& text : bad) {
    EXPECT_EQ(restore(text).error(), ClientErrorKind::PickleInvalid) << text.substr(0, 80);
  }
}

// Leaves out the seed and the head and adds a member the reader does not know: the missing ones
// come back unset and the unknown one is passed over, nested value included.
TEST_F(SnapshotText, OptionalMembersAndUnknownKeys) {
  auto c = restore(snapshot(byte_array(64), byte_array(32), "", "[]", ",\"later\":{\"x\":[1]}"));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->retained_kem.has_value());
  EXPECT_FALSE(c->seen_directory_head.has_value());
  // The array form of the seven members.
  auto arr =
      restore("[" + byte_array(64) + "," + byte_array(32) + ",null," + account + ",[],[],null]");
  ASSERT_TRUE(arr.has_value());
  // Both snapshots carry the same identity bytes, so both forms have to arrive at the same
  // account.
  EXPECT_EQ(arr->account_id, c->account_id);
}

TEST_F(SnapshotText, SessionPairs) {
  const std::string peer = byte_array(32, 9);
  auto c = restore(
      snapshot(byte_array(64), byte_array(32), "",
               "[[" + peer + "," + session_pickle + "],[" + peer + "," + session_pickle + "]]"));
  ASSERT_TRUE(c.has_value());
  // The two pairs name the same peer, so they end up as one session and are not refused. They hold
  // the same pickle, so this does not settle which of them is kept.
  EXPECT_EQ(c->sessions.size(), 1u);
  // One pickle that does not open makes the whole restore fail.
  EXPECT_EQ(restore(snapshot(byte_array(64), byte_array(32), "",
                             "[[" + peer + "," + session_pickle + "],[" + byte_array(32, 8) + "," +
                                 byte_array(80) + "]]"))
                .error(),
            ClientErrorKind::PickleInvalid);
}

TEST(ContactCards, MadeCardsVerifyAndRotateKeyPairs) {
  Client c = new_client();
  const ContactCard first = make_contact_card(c);
  EXPECT_FALSE(first.bundle.fallback.has_value());
  EXPECT_EQ(first.bundle.pq_kem.size(), 1184u);
  EXPECT_EQ(first.bundle.account_id, c.account_id);
  EXPECT_EQ(first.device_pub, session::x25519_public_key(c.device.view()));
  EXPECT_TRUE(session::verify_prekey_bundle(first.bundle).has_value());
  const std::string json = contact_card_json(first);
  EXPECT_NE(json.find("\"fallback\":null"), std::string::npos);
  // The card has to survive its own JSON unchanged, with the null fallback read back as absent.
  EXPECT_EQ(model::parse_contact_card_json(bytes_of(json)).value(), first);

  std::vector<ContactCard> cards{first};
  for (int i = 0; i < 4; ++i) cards.push_back(make_contact_card(c));
  // Gives the public half of a key pair as bytes, the form a card carries in pq_kem, so a pair the
  // client holds can be matched to the card it was made for.
  const auto ek = [](const session::KemKeyPair& p) {
    auto b = session::kem_encapsulation_key_bytes(session::kem_encapsulation_key(p));
    return vl::Bytes(b.begin(), b.end());
  };
  EXPECT_EQ(ek(*c.retained_kem), cards[4].bundle.pq_kem);
  // Of five cards the client keeps four key pairs: cards[4] in retained_kem, then cards[3], [2]
  // and [1] in slots 0, 1 and 2. The pair of cards[0] has been pushed out.
  for (std::size_t i = 0; i < c.previous_kems.size(); ++i) {
    ASSERT_TRUE(c.previous_kems[i].has_value());
    EXPECT_EQ(ek(*c.previous_kems[i]), cards[3 - i].bundle.pq_kem);
  }
  EXPECT_NE(cards[0].bundle.one_time_key, cards[1].bundle.one_time_key);
}

// Cards published to the directory outlast the pairing cards made after them: those make room
// among themselves, and the oldest directory card goes only when no pairing card is left.
TEST(ContactCards, PairingCardsMakeRoomBeforeDirectoryCards) {
  Client c = new_client();
  const auto ek = [](const session::KemKeyPair& p) {
    auto b = session::kem_encapsulation_key_bytes(session::kem_encapsulation_key(p));
    return vl::Bytes(b.begin(), b.end());
  };
  // Tells whether the client still has the key pair of a card. It captures c by reference, so each
  // call looks at the state of that moment.
  const auto held = [&](const ContactCard& card) {
    if (c.retained_kem && ek(*c.retained_kem) == card.bundle.pq_kem) return true;
    return std::ranges::any_of(c.previous_kems, [&](const auto& p) {
      return p.has_value() && ek(*p) == card.bundle.pq_kem;
    });
  };
  // The mark has to be set before another card is made, while index 0 still belongs to this one.
  // Later cards move the entry along together with its key pair.
  const auto directory_card = [&] {
    ContactCard card = make_contact_card(c);
    c.card_use[0].directory = true;  // as a publish the directory took marks it
    return card;
  };
  const ContactCard d0 = directory_card();
  std::vector<ContactCard> pairing;
  for (int i = 0; i < 7; ++i) pairing.push_back(make_contact_card(c));
  EXPECT_TRUE(held(d0));
  // Of the four places d0 keeps one, which leaves three for pairing cards: the newest three,
  // numbers 4, 5 and 6.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(held(pairing[i]), i >= 4) << i;
  // As the oldest card still held, d0 has moved to the last index and its mark has moved with it.
  EXPECT_TRUE(c.card_use[3].directory);

  // From newest to oldest the client now holds d1, 6, 5, d0, since pairing card 4 made room. p7
  // then pushes out 5 and p8 pushes out 6, which leaves p8, p7, d1, d0.
  const ContactCard d1 = directory_card();
  const ContactCard p7 = make_contact_card(c);
  const ContactCard p8 = make_contact_card(c);
  EXPECT_TRUE(held(d0) && held(d1) && held(p7) && held(p8));
  EXPECT_FALSE(held(pairing[6]));
  // Only directory cards left to go: the oldest of them does.
  const ContactCard d2 = directory_card();
  const ContactCard d3 = directory_card();
  const ContactCard d4 = directory_card();
  // d2 pushed out p7 and d3 pushed out p8, the older pairing card first. By d4 no pairing card was
  // left, so d0 went and d1 to d4 remain.
  EXPECT_FALSE(held(d0) || held(p7) || held(p8));
  EXPECT_TRUE(held(d1) && held(d2) && held(d3) && held(d4));
}

TEST(ContactCards, RouteProofAndSafetyNumber) {
  Client a = new_client();
  Client b = new_client();
  // A negative time is kept as given in the proof, while the signed message takes it as an
  // unsigned 64-bit number: -5 becomes 18446744073709551611. The check below has to make the same
  // conversion or the signature will not match.
  const RoutePop pop = make_route_pop(a, -5);
  EXPECT_EQ(pop.timestamp, -5);
  auto key = session::parse_hybrid_public_key(pop.identity_pub);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(session::derive_account_id(*key), a.account_id);
  EXPECT_TRUE(session::hybrid_verify(
      *key,
      session::route_pop_message(a.account_id, 1, static_cast<std::uint64_t>(std::int64_t{-5})),
      pop.signature));

  const ContactCard card_a = make_contact_card(a);
  const ContactCard card_b = make_contact_card(b);
  // Each side combines its own identity with the other's card, and both have to get the same 60
  // digits, or two people comparing them would see a mismatch.
  auto ab = contact_safety_number(a, card_b);
  auto ba = contact_safety_number(b, card_a);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->digits, ba->digits);
  EXPECT_EQ(ab->digits.size(), 60u);
  // Works on a copy, so card_b stays intact. With its Ed25519 key overwritten the card has to give
  // no number at all.
  ContactCard broken = card_b;
  broken.bundle.identity_ed25519.fill(0xFF);
  EXPECT_FALSE(contact_safety_number(a, broken).has_value());
  // Making cards and comparing safety numbers does not set up a session.
  EXPECT_FALSE(has_session(a, b.account_id));
}

}  // namespace
}  // namespace velsora::client
