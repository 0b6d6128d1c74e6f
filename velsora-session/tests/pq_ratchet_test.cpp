#include <gtest/gtest.h>

#include <velsora/session/pq_ratchet.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/kdf.hpp>

namespace velsora::session {
namespace {

using vl::crypto::SeededRandom;

// Every field of a ratchet as bytes, so that "unchanged" is a byte comparison.
Bytes state_of(const PqRatchet& r) {
  Bytes b;
  vl::append(b, r.root.view());
  b.push_back(r.self_kp ? 1 : 0);
  if (r.self_kp) vl::append(b, r.self_kp->seed_bytes());
  b.push_back(r.peer_pub ? 1 : 0);
  if (r.peer_pub) vl::append(b, r.peer_pub->bytes());
  b.push_back(r.need_send_ratchet ? 1 : 0);
  b.push_back(r.send ? 1 : 0);
  if (r.send) {
    vl::append(b, r.send->chain_key.view());
    vl::put_u32le(b, r.send->index);
    vl::append(b, r.send->epoch_pub);
    vl::append(b, r.send->epoch_ct);
  }
  b.push_back(r.recv ? 1 : 0);
  if (r.recv) {
    vl::append(b, r.recv->chain_key.view());
    vl::put_u32le(b, r.recv->index);
    vl::append(b, r.recv->epoch_id);
  }
  vl::put_u32le(b, r.prev_send_count);
  for (const auto& [id, k] : r.skipped) {
    vl::append(b, id.epoch_id);
    vl::put_u32le(b, id.index);
    vl::append(b, k.message_key.view());
    vl::put_u64le(b, k.seq);
  }
  vl::put_u64le(b, r.skip_seq);
  for (const auto& e : r.retired_epochs) vl::append(b, e);
  return b;
}

Bytes text(std::string_view s) { return vl::to_bytes(s); }

template <class T>
T value(std::expected<T, SessionError> r) {
  if (!r) throw std::runtime_error(std::string(fmt_session_error(r.error())));
  return std::move(*r);
}

struct Pair {
  explicit Pair(std::uint64_t seed = 1)
      : rng(seed), a(init(rng)), b(pq_ratchet_init_responder(std::move(*kp))) {}

  PqRatchet init(SeededRandom& r) {
    kp = vl::pq::mlkem768_generate(r);
    published = kp->public_key();
    return pq_ratchet_init_initiator(kp->public_key());
  }
  std::vector<PqMessage> send(PqRatchet& from, std::size_t n) {
    std::vector<PqMessage> out;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes plain = text("msg");
      vl::put_u32le(plain, static_cast<std::uint32_t>(i));
      out.push_back(value(pq_ratchet_encrypt(from, plain, rng)));
    }
    return out;
  }
  void refused(PqRatchet& r, const PqMessage& m) {
    const Bytes before = state_of(r);
    auto got = pq_ratchet_decrypt(r, m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SessionError::PqRatchetFailed);
    EXPECT_EQ(state_of(r), before);
  }
  // One full turn: a sends one message, b replies; both epochs advance.
  void turn() {
    EXPECT_TRUE(pq_ratchet_decrypt(b, send(a, 1)[0]));
    EXPECT_TRUE(pq_ratchet_decrypt(a, send(b, 1)[0]));
  }

  SeededRandom rng;
  std::optional<vl::pq::MlKem768KeyPair> kp;
  std::optional<vl::pq::MlKem768PublicKey> published;
  PqRatchet a;  // initiator
  PqRatchet b;  // responder
};

TEST(PqRatchet, StartAndFirstExchange) {
  Pair p;
  EXPECT_EQ(Bytes(p.a.root.view().begin(), p.a.root.view().end()),
            Bytes(p.b.root.view().begin(), p.b.root.view().end()));
  EXPECT_EQ(pq_ratchet_encrypt(p.b, text("too early"), p.rng).error(),
            SessionError::PqRatchetFailed);

  const PqMessage first = p.send(p.a, 1)[0];
  // The peer's key has been encapsulated to; nothing needs it until the peer's next epoch
  // brings another one.
  EXPECT_FALSE(p.a.peer_pub);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.prev_send_count, 0u);
  EXPECT_EQ(first.epoch_pub.size(), 1184u);
  EXPECT_EQ(first.epoch_ct.size(), 1088u);
  EXPECT_EQ(encode_pq_message(first).size(), kPqMessageOverhead + 7);
  EXPECT_EQ(value(pq_ratchet_decrypt(p.b, first)), Bytes({'m', 's', 'g', 0, 0, 0, 0}));
  ASSERT_TRUE(p.b.peer_pub);
  EXPECT_TRUE(std::ranges::equal(p.b.peer_pub->bytes(), first.epoch_pub));
  EXPECT_TRUE(p.b.need_send_ratchet);

  const PqMessage reply = p.send(p.b, 1)[0];
  EXPECT_FALSE(p.b.peer_pub);
  EXPECT_NE(reply.epoch_pub, first.epoch_pub);
  EXPECT_NE(reply.epoch_ct, first.epoch_ct);
  EXPECT_TRUE(pq_ratchet_decrypt(p.a, reply));

  // Epochs interleave: a's next message opens a new epoch, b's stays in its own until it hears.
  const PqMessage a2 = p.send(p.a, 1)[0];
  EXPECT_NE(a2.epoch_pub, first.epoch_pub);
  EXPECT_EQ(a2.prev_send_count, 1u);
  const PqMessage b2 = p.send(p.b, 1)[0];
  EXPECT_EQ(b2.epoch_pub, reply.epoch_pub);
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, a2));
  EXPECT_TRUE(pq_ratchet_decrypt(p.a, b2));
  for (int i = 0; i < 5; ++i) p.turn();
}

TEST(PqRatchet, FreshInitiatorCannotOpenANewEpoch) {
  Pair p;
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, p.send(p.a, 1)[0]));
  const PqMessage reply = p.send(p.b, 1)[0];
  PqRatchet fresh = pq_ratchet_init_initiator(*p.published);
  p.refused(fresh, reply);
  EXPECT_TRUE(pq_ratchet_decrypt(p.a, reply));
}

TEST(PqRatchet, OutOfOrderWithinAnEpochAndReplays) {
  Pair p;
  auto m = p.send(p.a, 3);
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[2]));
  EXPECT_EQ(p.b.skipped.size(), 2u);
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[0]));
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[1]));
  EXPECT_TRUE(p.b.skipped.empty());
  for (const auto& x : m) p.refused(p.b, x);
}

TEST(PqRatchet, GapLimitInTheCurrentEpoch) {
  Pair p;
  auto m = p.send(p.a, 1027);
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[0]));
  p.refused(p.b, m[1026]);                        // 1025 above the expected index
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[1025]));  // exactly 1024 above
  EXPECT_EQ(p.b.skipped.size(), 1024u);
}

TEST(PqRatchet, GapLimitsOfANewEpoch) {
  {
    Pair p;
    auto m = p.send(p.a, 1026);
    p.refused(p.b, m[1025]);
    EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[1024]));
    EXPECT_EQ(p.b.skipped.size(), 1024u);
  }
  // The old epoch's unseen messages are counted by prev_send_count.
  for (const std::size_t sent : {1025u, 1026u}) {
    Pair p;
    auto old = p.send(p.a, sent);
    EXPECT_TRUE(pq_ratchet_decrypt(p.b, old[0]));
    EXPECT_TRUE(pq_ratchet_decrypt(p.a, p.send(p.b, 1)[0]));
    const PqMessage next = p.send(p.a, 1)[0];
    EXPECT_EQ(next.prev_send_count, sent);
    if (sent == 1026) {
      p.refused(p.b, next);  // 1025 keys of the old epoch would be skipped
    } else {
      EXPECT_TRUE(pq_ratchet_decrypt(p.b, next));
      EXPECT_EQ(p.b.skipped.size(), 1024u);
      EXPECT_TRUE(pq_ratchet_decrypt(p.b, old[1024]));  // its key came from prev_send_count
    }
  }
}

TEST(PqRatchet, SkippedStoreEvictsTheOldestKey) {
  Pair p;
  // Three epochs of a's, each read only at its last message: 1024 + 1024 + 1 skipped keys.
  std::vector<PqMessage> firsts;
  for (int epoch = 0; epoch < 3; ++epoch) {
    auto m = p.send(p.a, epoch < 2 ? 1025 : 2);
    firsts.push_back(m[0]);
    EXPECT_TRUE(pq_ratchet_decrypt(p.b, m.back()));
    EXPECT_TRUE(pq_ratchet_decrypt(p.a, p.send(p.b, 1)[0]));
    EXPECT_LE(p.b.skipped.size(), kPqMaxSkipped);
  }
  EXPECT_EQ(p.b.skipped.size(), 2048u);
  EXPECT_EQ(p.b.skip_seq, 2049u);
  p.refused(p.b, firsts[0]);  // evicted: it had sequence number 0
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, firsts[1]));
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, firsts[2]));
}

TEST(PqRatchet, RetiredEpochsAreRefusedAndBounded) {
  Pair p;
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, p.send(p.a, 1)[0]));
  EXPECT_TRUE(pq_ratchet_decrypt(p.a, p.send(p.b, 1)[0]));
  const PqMessage stale = p.send(p.a, 2)[1];  // an epoch b will move past
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, stale));
  for (int i = 0; i < 258; ++i) {
    EXPECT_TRUE(pq_ratchet_decrypt(p.a, p.send(p.b, 1)[0]));
    EXPECT_TRUE(pq_ratchet_decrypt(p.b, p.send(p.a, 1)[0]));
    if (i == 0) p.refused(p.b, stale);  // a replay of a retired epoch
  }
  EXPECT_EQ(p.b.retired_epochs.size(), kPqMaxRetiredEpochs);
}

TEST(PqRatchet, TamperingConsumesNothing) {
  Pair p;
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, p.send(p.a, 1)[0]));
  auto m = p.send(p.a, 2);
  struct Case {
    const char* name;
    void (*change)(PqMessage&);
  };
  const Case cases[] = {
      {"tag", [](PqMessage& x) { x.body.back() ^= 1; }},
      {"nonce", [](PqMessage& x) { x.body[0] ^= 1; }},
      {"ciphertext", [](PqMessage& x) { x.body[30] ^= 1; }},
      {"index", [](PqMessage& x) { x.index += 1; }},
      {"prev_send_count", [](PqMessage& x) { x.prev_send_count += 1; }},
      {"epoch_pub", [](PqMessage& x) { x.epoch_pub[5] ^= 1; }},
      {"epoch_pub length", [](PqMessage& x) { x.epoch_pub.pop_back(); }},
      {"epoch_ct length", [](PqMessage& x) { x.epoch_ct.push_back(0); }},
      {"short body", [](PqMessage& x) { x.body.resize(39); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PqMessage t = m[1];
    c.change(t);
    p.refused(p.b, t);
  }
  // Within the current epoch the ciphertext of the epoch is not used again.
  PqMessage other_ct = m[1];
  other_ct.epoch_ct[0] ^= 1;
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, other_ct));
  EXPECT_TRUE(pq_ratchet_decrypt(p.b, m[0]));
}

TEST(PqRatchet, MessageCodec) {
  Pair p;
  PqMessage m = p.send(p.a, 1)[0];
  m.prev_send_count = 0x01020304;
  m.index = 0x0A0B0C0D;
  const Bytes wire = encode_pq_message(m);
  ASSERT_EQ(wire.size(), 2321u + 7);
  EXPECT_EQ(wire[0], 1);
  EXPECT_TRUE(std::equal(m.epoch_pub.begin(), m.epoch_pub.end(), wire.begin() + 1));
  EXPECT_TRUE(std::equal(m.epoch_ct.begin(), m.epoch_ct.end(), wire.begin() + 1185));
  EXPECT_EQ(Bytes(wire.begin() + 2273, wire.begin() + 2281),
            Bytes({4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(value(decode_pq_message(wire)), m);

  EXPECT_FALSE(decode_pq_message(Bytes(wire.begin(), wire.begin() + 2320)));
  Bytes v2 = wire;
  v2[0] = 2;
  EXPECT_FALSE(decode_pq_message(v2));
  const PqMessage empty = value(decode_pq_message(Bytes(wire.begin(), wire.begin() + 2321)));
  EXPECT_EQ(empty.body.size(), 40u);
}

// The key schedule and associated data, rebuilt from the primitives.
TEST(PqRatchet, KeyScheduleFixture) {
  SeededRandom rng(9);
  vl::pq::MlKem768KeyPair kp = vl::pq::mlkem768_generate(rng);
  const Bytes k(kp.public_key().bytes().begin(), kp.public_key().bytes().end());
  PqRatchet a = pq_ratchet_init_initiator(kp.public_key());
  const PqMessage m = value(pq_ratchet_encrypt(a, text("fixture"), rng));

  auto expand = [](vl::ByteView prk, std::string_view info, std::size_t n) {
    return vl::crypto::hkdf_sha256_expand(prk, vl::as_bytes(info), n);
  };
  const auto prk0 =
      vl::crypto::hkdf_sha256_extract(vl::as_bytes("velsora-pq-ratchet-root-seed-v1"), k);
  const auto root0 = expand(prk0.view(), "velsora-pq-ratchet-root-seed-v1", 32);
  const auto ss = *vl::pq::mlkem768_decapsulate(kp, m.epoch_ct);
  const auto prk1 = vl::crypto::hkdf_sha256_extract(root0.view(), ss.view());
  const auto okm = expand(prk1.view(), "velsora-pq-ratchet-root-step-v1", 64);
  EXPECT_TRUE(std::ranges::equal(a.root.view(), okm.view().first(32)));
  const auto mk = expand(okm.view().subspan(32), "velsora-pq-ratchet-chain-msg-v1", 32);
  const auto ck1 = expand(okm.view().subspan(32), "velsora-pq-ratchet-chain-step-v1", 32);
  EXPECT_TRUE(std::ranges::equal(a.send->chain_key.view(), ck1.view()));

  Bytes id_input = text("velsora-pq-ratchet-epoch-id-v1");
  vl::append(id_input, m.epoch_pub);
  const EpochId e = pq_epoch_id(m.epoch_pub);
  EXPECT_EQ(e, vl::crypto::sha256(id_input));
  Bytes aad = text("velsora-pq-ratchet-msg-aad-v1");
  vl::append(aad, e);
  vl::put_u32le(aad, 0);
  vl::put_u32le(aad, 0);
  ASSERT_EQ(aad.size(), 69u);
  const auto plain = vl::crypto::xchacha20poly1305_decrypt(
      vl::crypto::FixedView<32>(mk.data(), 32), vl::crypto::FixedView<24>(m.body.data(), 24),
      vl::ByteView(m.body).subspan(24), aad);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::ranges::equal(plain->view(), text("fixture")));
}

TEST(SessionError, FixedTexts) {
  const std::pair<SessionError, std::string_view> texts[] = {
      {SessionError::BundleSignatureInvalid, "pre-key bundle signature invalid"},
      {SessionError::BundleAccountIdMismatch,
       "pre-key bundle account id does not match identity key"},
      {SessionError::InvalidPublicKey, "invalid public key in bundle or message"},
      {SessionError::EstablishmentFailed, "session establishment failed"},
      {SessionError::NotOlmV2, "established session is not Olm v2 (downgrade rejected)"},
      {SessionError::EncryptionFailed, "session encryption failed"},
      {SessionError::DecryptionFailed, "session decryption failed"},
      {SessionError::PickleInvalid, "session/account pickle invalid"},
      {SessionError::NotPreKeyMessage, "ciphertext is not a pre-key message"},
      {SessionError::PqFirstFlightFailed, "post-quantum hybrid first-flight failed"},
      {SessionError::PqChainMessageFailed, "post-quantum hybrid chain message failed"},
      {SessionError::PqRatchetFailed, "post-quantum ratchet message failed"},
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(texts[i].first), i);
    EXPECT_EQ(fmt_session_error(texts[i].first), texts[i].second);
  }
}

}  // namespace
}  // namespace velsora::session
