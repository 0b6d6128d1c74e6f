#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/x25519.hpp>

#include "olm_fixture.hpp"

namespace vl::olm::test {
namespace {

using crypto::ScriptedRandom;
using crypto::SeededRandom;

const std::array<std::uint8_t, 32> kPickleKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();

Message normal(ByteView bytes) { return value(Message::from_parts(1, bytes)); }

class Conversation : public ::testing::TestWithParam<SessionConfig> {};

TEST_P(Conversation, BothDirectionsAcrossRatchetStepsAndPickles) {
  Pair p(GetParam());
  EXPECT_EQ(p.first->type(), MessageType::PreKey);
  EXPECT_EQ(p.first->sender_identity_key(), p.alice_account.identity_keys().curve25519);
  EXPECT_TRUE(p.bob.has_received_message());
  EXPECT_FALSE(p.alice.has_received_message());
  EXPECT_EQ(p.bob.config(), GetParam());
  EXPECT_TRUE(p.bob_account.one_time_keys().empty());

  // Until Alice hears back she repeats the pre-key wrapper, which Bob's session opens.
  auto again = value(p.alice.encrypt(text("still there?"), p.rng));
  EXPECT_EQ(again.type(), MessageType::PreKey);
  EXPECT_EQ(value(p.bob.decrypt(again)), text("still there?"));

  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 65536};
  const std::vector<int> bursts = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 1};  // 40 messages in all
  Session* from = &p.bob;
  Session* to = &p.alice;
  std::size_t n = 0;
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    for (int i = 0; i < bursts[b]; ++i, ++n) {
      Bytes plain(sizes[n % sizes.size()], static_cast<std::uint8_t>(n));
      auto m = value(from->encrypt(plain, p.rng));
      EXPECT_EQ(m.type(), MessageType::Normal) << n;
      EXPECT_EQ(value(to->decrypt(m)), plain) << n;
    }
    std::swap(from, to);
    if (b == 5) {
      // Both sides and both accounts restore mid-conversation and carry on.
      p.alice = value(Session::unpickle(p.alice.pickle(kPickleKey, p.rng), kPickleKey));
      p.bob = value(Session::unpickle(p.bob.pickle(kPickleKey, p.rng), kPickleKey));
      const Bytes before = account_bytes(p.bob_account);
      p.bob_account = value(Account::unpickle(p.bob_account.pickle(kPickleKey, p.rng), kPickleKey));
      EXPECT_EQ(account_bytes(p.bob_account), before);
    }
  }
  EXPECT_EQ(n, 40u);
  EXPECT_TRUE(p.alice.has_received_message());
}

INSTANTIATE_TEST_SUITE_P(Configs, Conversation,
                         ::testing::Values(SessionConfig::v1, SessionConfig::v2),
                         [](const auto& param_info) {
                           return param_info.param == SessionConfig::v1 ? "v1" : "v2";
                         });

TEST(OlmWire, ConfigsDifferOnlyInVersionByteAndMacLength) {
  // The same random bytes give the same keys, so only the version and MAC may differ.
  Pair v1(SessionConfig::v1, 7);
  Pair v2(SessionConfig::v2, 7);
  const Bytes a = Bytes(v1.first->bytes().begin(), v1.first->bytes().end());
  const Bytes b = Bytes(v2.first->bytes().begin(), v2.first->bytes().end());
  // Pre-key wrapper: 0x03, three tagged 32-byte keys, then the embedded message.
  ASSERT_EQ(b.size(), a.size() + 24);
  EXPECT_EQ(a[0], 0x03);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 103, b.begin()));
  EXPECT_EQ(ByteView(a).subspan(1, 2)[0], 0x0A);
  EXPECT_EQ(a[35], 0x12);
  EXPECT_EQ(a[69], 0x1A);
  EXPECT_EQ(a[103], 0x22);
  EXPECT_EQ(a[104] + 24, b[104]);
  const ByteView ia = ByteView(a).subspan(105), ib = ByteView(b).subspan(105);
  EXPECT_EQ(ia[0], 0x03);
  EXPECT_EQ(ib[0], 0x04);
  EXPECT_TRUE(std::equal(ia.begin() + 1, ia.end() - 8, ib.begin() + 1));
  EXPECT_EQ(std::vector<std::uint8_t>(ia.begin() + 1, ia.begin() + 3),
            (std::vector<std::uint8_t>{0x0A, 0x20}));
  EXPECT_EQ(ia[35], 0x10);  // chain index 0
  EXPECT_EQ(ia[36], 0x00);
  EXPECT_EQ(ia[37], 0x22);  // ciphertext: "hello bob" pads to one block
  EXPECT_EQ(ia[38], 16);
  EXPECT_EQ(ia.size(), 39u + 16 + 8);
}

// ---- out of order ----

struct Conv {
  Conv() : p(SessionConfig::v2) {
    // Settle the handshake so both sides send normal messages.
    auto r = value(p.bob.encrypt(text("hi alice"), p.rng));
    EXPECT_EQ(value(p.alice.decrypt(r)), text("hi alice"));
  }
  std::vector<Message> send(Session& s, std::size_t n) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes plain = text("m");
      put_u32le(plain, static_cast<std::uint32_t>(i));
      out.push_back(value(s.encrypt(plain, p.rng)));
    }
    return out;
  }
  void expect_refused(Session& s, const Message& m, Error e) {
    const Bytes before = session_bytes(s);
    auto r = s.decrypt(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e);
    EXPECT_EQ(session_bytes(s), before);
  }
  Pair p;
};

TEST(OlmOrder, WithinAChainAndReplays) {
  Conv c;
  auto m = c.send(c.p.alice, 3);
  for (std::size_t i : {2u, 0u, 1u}) EXPECT_TRUE(c.p.bob.decrypt(m[i])) << i;
  for (const auto& x : m) c.expect_refused(c.p.bob, x, Error::MessageKeyUnavailable);
}

TEST(OlmOrder, LateMessageOnAChainThreeRatchetStepsOld) {
  Conv c;
  auto old = c.send(c.p.alice, 2);
  EXPECT_TRUE(c.p.bob.decrypt(old[0]));
  for (int step = 0; step < 3; ++step) {
    EXPECT_TRUE(c.p.alice.decrypt(c.send(c.p.bob, 1)[0]));
    EXPECT_TRUE(c.p.bob.decrypt(c.send(c.p.alice, 1)[0]));
  }
  // The held message is the last of its chain: no skipped key, only the kept chain opens it.
  EXPECT_TRUE(c.p.bob.decrypt(old[1]));
  c.expect_refused(c.p.bob, old[1], Error::MessageKeyUnavailable);
}

TEST(OlmOrder, GapLimitAndSkippedStoreEviction) {
  Conv c;
  auto m = c.send(c.p.alice, 2051);
  c.expect_refused(c.p.bob, m[2049], Error::GapTooLarge);  // 2049 keys skipped
  EXPECT_TRUE(c.p.bob.decrypt(m[2048]));                   // 2048 skipped: the limit
  EXPECT_TRUE(c.p.bob.decrypt(m[2050]));                   // a 2049th key evicts m[0]'s
  c.expect_refused(c.p.bob, m[0], Error::MessageKeyUnavailable);
  for (std::size_t i : {1u, 2047u, 2049u}) EXPECT_TRUE(c.p.bob.decrypt(m[i])) << i;
  c.expect_refused(c.p.bob, m[2049], Error::MessageKeyUnavailable);
}

TEST(OlmOrder, KnownChainGapLimit) {
  Conv c;
  auto m = c.send(c.p.alice, 2051);
  EXPECT_TRUE(c.p.bob.decrypt(m[0]));
  c.expect_refused(c.p.bob, m[2050], Error::GapTooLarge);  // 2049 keys skipped
  EXPECT_TRUE(c.p.bob.decrypt(m[2049]));
  EXPECT_TRUE(c.p.bob.decrypt(m[1]));
}

// ---- tampering ----

struct Tamper {
  const char* name;
  std::function<void(Bytes&)> change;
  Error error;
};

TEST(OlmTamper, NormalMessageFieldsAreRefusedAndChangeNothing) {
  // Bob has a sender chain and has not seen Alice's newest ratchet key, so a changed key is
  // taken for a new one and fails its MAC.
  Conv c;
  const Message genuine = c.send(c.p.alice, 1)[0];
  const Bytes g(genuine.bytes().begin(), genuine.bytes().end());
  const std::size_t ct_len = g[38];
  ASSERT_EQ(g.size(), 39 + ct_len + 32);
  const auto body = [&](std::initializer_list<std::uint8_t> index, std::uint8_t key_len) {
    Bytes b{0x04, 0x0A, key_len};
    for (std::uint8_t i = 0; i < key_len; ++i) b.push_back(g[3 + (i % 32)]);
    b.push_back(0x10);
    b.insert(b.end(), index);
    b.insert(b.end(), g.begin() + 37, g.end());
    return b;
  };
  std::vector<Tamper> cases = {
      {"unknown version", [](Bytes& b) { b[0] = 0x05; }, Error::BadMessageFormat},
      {"v1 version byte", [](Bytes& b) { b[0] = 0x03; }, Error::BadMessageFormat},
      {"ratchet key", [](Bytes& b) { b[10] ^= 1; }, Error::BadMac},
      {"chain index", [](Bytes& b) { b[36] = 1; }, Error::BadMac},
      {"ciphertext", [](Bytes& b) { b[40] ^= 0x80; }, Error::BadMac},
      {"truncated", [](Bytes& b) { b.pop_back(); }, Error::BadMessageFormat},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, Error::BadMessageFormat},
      {"non-minimal varint",
       [&](Bytes& b) {
         b = body({0x80, 0x00}, 32);
       },
       Error::BadMessageFormat},
      {"index over 32 bits",
       [&](Bytes& b) {
         b = body({0x80, 0x80, 0x80, 0x80, 0x10}, 32);
       },
       Error::BadMessageFormat},
      {"key of 31 bytes", [&](Bytes& b) { b = body({0x00}, 31); }, Error::BadMessageFormat},
      {"key of 33 bytes", [&](Bytes& b) { b = body({0x00}, 33); }, Error::BadMessageFormat},
      {"duplicated field",
       [](Bytes& b) {
         b.insert(b.begin() + 37, {0x10, 0x00});
       },
       Error::BadMessageFormat},
      {"reordered fields",
       [&](Bytes& b) {
         b = Bytes{0x04, 0x10, 0x00, 0x0A, 0x20};
         b.insert(b.end(), g.begin() + 3, g.begin() + 35);
         b.insert(b.end(), g.begin() + 37, g.end());
       },
       Error::BadMessageFormat},
      {"empty ciphertext",
       [&](Bytes& b) {
         b = Bytes(g.begin(), g.begin() + 37);
         b.insert(b.end(), {0x22, 0x00});
         b.insert(b.end(), g.end() - 32, g.end());
       },
       Error::BadMessageFormat},
  };
  for (std::size_t i = 0; i < 32; ++i)
    cases.push_back({"mac byte", [i](Bytes& b) { b[b.size() - 32 + i] ^= 0x01; }, Error::BadMac});

  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Bytes b = g;
    t.change(b);
    auto m = Message::from_parts(1, b);
    const Bytes before = session_bytes(c.p.bob);
    const auto r = m ? c.p.bob.decrypt(*m) : std::unexpected(m.error());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t.error);
    EXPECT_EQ(session_bytes(c.p.bob), before);
  }
  EXPECT_TRUE(c.p.bob.decrypt(genuine));
}

TEST(OlmTamper, MessageParsingAndVersionChecks) {
  EXPECT_EQ(Message::from_parts(2, Bytes{}).error(), Error::UnknownMessageType);
  EXPECT_EQ(Message::from_parts(0, Bytes{}).error(), Error::BadMessageFormat);
  EXPECT_EQ(Message::from_parts(1, Bytes{0x04}).error(), Error::BadMessageFormat);

  // A v1 message offered to a v2 session, directly or inside a pre-key wrapper.
  Pair v1(SessionConfig::v1, 3);
  Pair v2(SessionConfig::v2, 3);
  const Bytes before = session_bytes(v2.bob);
  auto m1 = value(v1.bob.encrypt(text("x"), v1.rng));
  EXPECT_EQ(v2.bob.decrypt(m1).error(), Error::WrongVersion);
  EXPECT_EQ(v2.bob.decrypt(*v1.first).error(), Error::WrongVersion);
  EXPECT_EQ(session_bytes(v2.bob), before);
  // A pre-key message from another session.
  Pair other(SessionConfig::v2, 4);
  EXPECT_EQ(v2.bob.decrypt(*other.first).error(), Error::SessionMismatch);
  EXPECT_EQ(session_bytes(v2.bob), before);
}

TEST(OlmTamper, MessageKeyFromAReflectedMessage) {
  // Alice's own message sent back to her is a new ratchet key to her and fails its MAC.
  Conv c;
  auto own = c.send(c.p.alice, 1)[0];
  c.expect_refused(c.p.alice, own, Error::BadMac);
}

// ---- session creation ----

struct Inbound {
  Inbound() : rng(11), alice(Account::create(rng)), bob(Account::create(rng)) {
    otk = value(bob.generate_one_time_keys(1, rng)).front();
  }
  Message first(SessionConfig config, const PublicKey& one_time_key) {
    auto s = value(
        Session::create_outbound(alice, config, bob.identity_keys().curve25519, one_time_key, rng));
    return value(s.encrypt(text("first"), rng));
  }
  std::optional<Error> refused(SessionConfig config, const PublicKey& sender, const Message& m) {
    const Bytes before = account_bytes(bob);
    auto r = Session::create_inbound(bob, config, sender, m);
    EXPECT_EQ(account_bytes(bob), before);
    if (r) return std::nullopt;
    return r.error();
  }
  SeededRandom rng;
  Account alice;
  Account bob;
  PublicKey otk{};
};

TEST(OlmInbound, RefusalsLeaveTheAccountUnchanged) {
  Inbound t;
  const PublicKey alice_id = t.alice.identity_keys().curve25519;
  const Message good = t.first(SessionConfig::v2, t.otk);

  PublicKey stranger = alice_id;
  stranger[0] ^= 1;
  EXPECT_EQ(t.refused(SessionConfig::v2, stranger, good), Error::IdentityMismatch);
  PublicKey unknown{};
  unknown[0] = 9;
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, t.first(SessionConfig::v2, unknown)),
            Error::UnknownOneTimeKey);
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, t.first(SessionConfig::v1, t.otk)),
            Error::ConfigRefused);
  EXPECT_EQ(t.refused(SessionConfig::v1, alice_id, good), Error::ConfigRefused);

  Bytes zero_base(good.bytes().begin(), good.bytes().end());
  std::fill(zero_base.begin() + 37, zero_base.begin() + 69, 0);
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, value(Message::from_parts(0, zero_base))),
            Error::KeyAgreement);

  Bytes broken(good.bytes().begin(), good.bytes().end());
  broken[broken.size() - 40] ^= 1;  // inside the embedded ciphertext
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, value(Message::from_parts(0, broken))),
            Error::BadMac);

  const Bytes normal_bytes(good.bytes().begin() + 105, good.bytes().end());
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, normal(normal_bytes)), Error::BadMessageFormat);

  // The genuine sender still gets through, and only once.
  auto in = value(Session::create_inbound(t.bob, SessionConfig::v2, alice_id, good));
  EXPECT_EQ(in.plaintext, text("first"));
  EXPECT_TRUE(t.bob.one_time_keys().empty());
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, good), Error::UnknownOneTimeKey);
  EXPECT_EQ(t.refused(SessionConfig::v2, alice_id, t.first(SessionConfig::v2, t.otk)),
            Error::UnknownOneTimeKey);
}

TEST(OlmInbound, AKeptOneTimeKeyServesSeveralSendersUntilRemoved) {
  Inbound t;
  SeededRandom carol_rng(77);
  Account carol = Account::create(carol_rng);
  const PublicKey alice_id = t.alice.identity_keys().curve25519;
  const PublicKey carol_id = carol.identity_keys().curve25519;
  auto carol_first = [&] {
    Session out = value(Session::create_outbound(
        carol, SessionConfig::v2, t.bob.identity_keys().curve25519, t.otk, carol_rng));
    return value(out.encrypt(text("from carol"), carol_rng));
  };

  auto from_alice = value(Session::create_inbound(
      t.bob, SessionConfig::v2, alice_id, t.first(SessionConfig::v2, t.otk), OneTimeKeyUse::keep));
  EXPECT_EQ(from_alice.plaintext, text("first"));
  EXPECT_EQ(t.bob.one_time_keys(), std::vector<PublicKey>{t.otk});
  auto from_carol = value(Session::create_inbound(t.bob, SessionConfig::v2, carol_id, carol_first(),
                                                  OneTimeKeyUse::keep));
  EXPECT_EQ(from_carol.plaintext, text("from carol"));

  PublicKey other = t.otk;
  other[5] ^= 1;
  EXPECT_FALSE(t.bob.remove_one_time_key(other));
  EXPECT_TRUE(t.bob.remove_one_time_key(t.otk));
  EXPECT_TRUE(t.bob.one_time_keys().empty());
  EXPECT_EQ(t.refused(SessionConfig::v2, carol_id, carol_first()), Error::UnknownOneTimeKey);
}

TEST(OlmInbound, OutboundRefusesKeysWithAnAllZeroSecret) {
  Inbound t;
  const PublicKey zero{};
  EXPECT_EQ(Session::create_outbound(t.alice, SessionConfig::v2, zero, t.otk, t.rng).error(),
            Error::KeyAgreement);
  EXPECT_EQ(Session::create_outbound(t.alice, SessionConfig::v2, t.bob.identity_keys().curve25519,
                                     zero, t.rng)
                .error(),
            Error::KeyAgreement);
}

// ---- account ----

TEST(OlmAccount, OneTimeKeys) {
  SeededRandom rng(5);
  Account a = Account::create(rng);
  const Bytes before = account_bytes(a);
  EXPECT_EQ(a.generate_one_time_keys(0, rng).error(), Error::KeyCount);
  EXPECT_EQ(a.generate_one_time_keys(101, rng).error(), Error::KeyCount);
  EXPECT_EQ(account_bytes(a), before);

  // Keys come from 32 random bytes each, in creation order.
  Bytes script(96);
  for (std::size_t i = 0; i < script.size(); ++i) script[i] = static_cast<std::uint8_t>(i * 7);
  ScriptedRandom scripted(script);
  auto three = value(a.generate_one_time_keys(3, scripted));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(three[i],
              crypto::x25519_public_key(crypto::FixedView<32>(script.data() + 32 * i, 32)));
  EXPECT_EQ(a.one_time_keys(), three);

  // The pool keeps 100: the oldest go, never the ones just made.
  auto hundred = value(a.generate_one_time_keys(100, rng));
  EXPECT_EQ(a.one_time_keys(), hundred);
  auto more = value(a.generate_one_time_keys(2, rng));
  auto now = a.one_time_keys();
  ASSERT_EQ(now.size(), 100u);
  EXPECT_EQ(now.front(), hundred[2]);
  EXPECT_EQ(now.back(), more[1]);

  // Published flags are part of the record (and of the pickle).
  const Bytes unpublished = account_bytes(a);
  a.mark_keys_as_published();
  EXPECT_NE(account_bytes(a), unpublished);
}

// ---- pickles ----

TEST(OlmPickle, LayoutOfAnAccountPickle) {
  SeededRandom rng(6);
  Account a = Account::create(rng);
  (void)value(a.generate_one_time_keys(2, rng));
  Bytes nonce(24, 0x5A);
  ScriptedRandom scripted(nonce);
  const std::string text_form = a.pickle(kPickleKey, scripted);
  const Bytes raw = value(crypto::base64_decode(text_form));
  ASSERT_EQ(raw.size(), 2 + 24 + (1 + 32 + 32 + 2 + 2 * 33) + 16);
  EXPECT_EQ(raw[0], 0x01);
  EXPECT_EQ(raw[1], 0x41);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), raw.begin() + 2));
  Bytes ad = to_bytes("vl-olm-pickle");
  ad.insert(ad.end(), {0x01, 0x41});
  auto plain = value(crypto::xchacha20poly1305_decrypt(
      kPickleKey, crypto::FixedView<24>(raw.data() + 2, 24), ByteView(raw).subspan(26), ad));
  EXPECT_TRUE(std::equal(plain.view().begin(), plain.view().end(),
                         detail::account_record(a).view().begin()));
  EXPECT_EQ(plain[0], 1);   // record version
  EXPECT_EQ(plain[65], 2);  // u16 count, little-endian
  EXPECT_EQ(plain[66], 0);
  EXPECT_EQ(plain[67], 0);  // first key not yet published
}

TEST(OlmPickle, SessionLayoutAndRoundTrip) {
  Conv c;
  auto held = c.send(c.p.alice, 3);
  EXPECT_TRUE(c.p.bob.decrypt(held[2]));  // two skipped keys stored
  const auto rec = detail::session_record(c.p.bob);
  // version, config, flags, 4 keys, root, no sender chain (Alice's new key dropped it),
  // two receiver chains, two skipped keys.
  ASSERT_EQ(rec.size(), 3 + 128 + 32 + 1 + 1 + 2 * 68 + 2 + 2 * 68);
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[2], 0x01);  // received, not the initiator
  EXPECT_EQ(rec[163], 0);
  EXPECT_EQ(rec[164], 2);
  EXPECT_EQ(rec[301], 2);  // u16 skipped count
  EXPECT_EQ(rec[302], 0);
  const std::string a = c.p.bob.pickle(kPickleKey, c.p.rng);
  const std::string b = c.p.bob.pickle(kPickleKey, c.p.rng);
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    Session restored = value(Session::unpickle(t, kPickleKey));
    EXPECT_EQ(session_bytes(restored), session_bytes(c.p.bob));
    EXPECT_TRUE(restored.decrypt(held[0]));
    EXPECT_TRUE(restored.decrypt(held[1]));
  }
}

TEST(OlmPickle, RefusesEverythingElse) {
  SeededRandom rng(8);
  Account a = Account::create(rng);
  const std::string good = a.pickle(kPickleKey, rng);
  auto refused = [&](std::string_view t, PickleKey key = kPickleKey) {
    auto r = Account::unpickle(t, key);
    return !r && r.error() == Error::BadPickle;
  };
  std::array<std::uint8_t, 32> other = kPickleKey;
  other[31] ^= 1;
  EXPECT_TRUE(refused(good, other));
  EXPECT_TRUE(refused(""));
  EXPECT_TRUE(refused("not base64!"));
  EXPECT_TRUE(refused(crypto::base64_encode(rng.bytes(120))));
  for (std::size_t n = 0; n < good.size(); n += 7)
    EXPECT_TRUE(refused(std::string_view(good).substr(0, n))) << n;
  EXPECT_TRUE(refused(good + "AAAA"));
  // Every single-character change, the padding bits of the last character included.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::size_t tried = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (char ch : {'A', 'B', 'f', '/', '=', '-'}) {
      if (ch == good[i]) continue;
      std::string t = good;
      t[i] = ch;
      EXPECT_TRUE(refused(t)) << i << ch;
      ++tried;
    }
  }
  EXPECT_GT(tried, good.size() * 4);
  // An account pickle is not a session pickle, nor the other way round.
  EXPECT_EQ(Session::unpickle(good, kPickleKey).error(), Error::BadPickle);
  Pair p(SessionConfig::v2);
  EXPECT_TRUE(refused(p.bob.pickle(kPickleKey, rng)));
  EXPECT_TRUE(value(Account::unpickle(good, kPickleKey)).identity_keys().curve25519 ==
              a.identity_keys().curve25519);
}

// Seals a hand-made record the way our pickles are sealed, to reach states and damage that
// no honest writer produces.
std::string reseal(std::uint8_t kind, ByteView record) {
  Bytes raw{0x01, kind};
  const Bytes nonce(24, 0x11);
  raw.insert(raw.end(), nonce.begin(), nonce.end());
  Bytes ad = to_bytes("vl-olm-pickle");
  ad.insert(ad.end(), {0x01, kind});
  const Bytes sealed = crypto::xchacha20poly1305_encrypt(
      kPickleKey, crypto::FixedView<24>(nonce.data(), 24), record, ad);
  raw.insert(raw.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(raw);
}

TEST(OlmPickle, RecordChecks) {
  Pair p(SessionConfig::v2);
  const Bytes alice = session_bytes(p.alice);  // initiator: sender chain, no receiver chain
  ASSERT_EQ(alice.size(), 3u + 128 + 32 + 69 + 1 + 2);
  EXPECT_EQ(alice[2], 0x02);
  EXPECT_TRUE(Session::unpickle(reseal(0x53, alice), kPickleKey));

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  const std::vector<Case> cases = {
      {"record version", [](Bytes& b) { b[0] = 2; }},
      {"config", [](Bytes& b) { b[1] = 3; }},
      {"unknown flag", [](Bytes& b) { b[2] |= 0x04; }},
      {"sender flag", [](Bytes& b) { b[163] = 2; }},
      {"no chain at all",
       [](Bytes& b) {
         b.erase(b.begin() + 164, b.begin() + 232);
         b[163] = 0;
       }},
      {"33 receiver chains", [](Bytes& b) { b[232] = 33; }},
      {"receiver chain missing", [](Bytes& b) { b[232] = 1; }},
      {"2049 skipped keys",
       [](Bytes& b) {
         b[233] = 0x01;
         b[234] = 0x08;
       }},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"truncated", [](Bytes& b) { b.pop_back(); }},
  };
  for (const auto& c : cases) {
    Bytes b = alice;
    c.change(b);
    EXPECT_EQ(Session::unpickle(reseal(0x53, b), kPickleKey).error(), Error::BadPickle) << c.name;
  }
  Bytes acc = account_bytes(p.alice_account);
  acc[65] = 101;  // more than 100 one-time keys
  EXPECT_EQ(Account::unpickle(reseal(0x41, acc), kPickleKey).error(), Error::BadPickle);
}

TEST(OlmPickle, SendingChainStopsAtTheLastIndex) {
  Pair p(SessionConfig::v2);
  Bytes alice = session_bytes(p.alice);
  for (std::size_t i = 228; i < 232; ++i) alice[i] = 0xFF;  // sender chain index
  Session s = value(Session::unpickle(reseal(0x53, alice), kPickleKey));
  const Bytes before = session_bytes(s);
  EXPECT_EQ(s.encrypt(text("x"), p.rng).error(), Error::CounterExhausted);
  EXPECT_EQ(session_bytes(s), before);
}

TEST(OlmErrors, FixedTexts) {
  const std::map<Error, std::string_view> texts = {
      {Error::BadMessageFormat, "olm message is malformed"},
      {Error::UnknownMessageType, "olm message type is unknown"},
      {Error::WrongVersion, "olm message version does not match the session"},
      {Error::ConfigRefused, "olm session configuration refused"},
      {Error::BadMac, "olm message authentication failed"},
      {Error::GapTooLarge, "olm message skips too many keys"},
      {Error::MessageKeyUnavailable, "olm message key is not available"},
      {Error::UnknownRatchetKey, "olm message ratchet key is unknown"},
      {Error::SessionMismatch, "olm pre-key message belongs to another session"},
      {Error::IdentityMismatch, "olm sender identity key does not match"},
      {Error::UnknownOneTimeKey, "olm one-time key is unknown"},
      {Error::KeyAgreement, "olm key agreement gave an all-zero secret"},
      {Error::CounterExhausted, "olm chain index exhausted"},
      {Error::KeyCount, "olm one-time key count out of range"},
      {Error::BadPickle, "olm pickle is invalid"},
  };
  for (const auto& [e, t] : texts) EXPECT_EQ(message(e), t);
}

}  // namespace
}  // namespace vl::olm::test
