#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>
#include <vl/pq/detail/ct.hpp>
#include <vl/pq/mlkem768.hpp>

namespace {

using vl::Bytes;
namespace pq = vl::pq;

std::array<std::uint8_t, 64> seed_of(std::uint8_t tag) {
  std::array<std::uint8_t, 64> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag + 3 * i);
  return s;
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Sets 12-bit value number `index` of an encoded key to v.
void set_value12(Bytes& ek, std::size_t index, std::uint16_t v) {
  const std::size_t at = 3 * (index / 2);
  if (index % 2 == 0) {
    ek[at] = static_cast<std::uint8_t>(v);
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xF0) | (v >> 8));
  } else {
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0F) | ((v & 0x0F) << 4));
    ek[at + 2] = static_cast<std::uint8_t>(v >> 4);
  }
}

TEST(MlKem768, SameSeedSameKeyAndSeedKept) {
  const auto seed = seed_of(1);
  const auto a = pq::mlkem768_keypair_from_seed(seed);
  const auto b = pq::mlkem768_keypair_from_seed(seed);
  EXPECT_EQ(bytes_of(a.seed_bytes()), bytes_of(seed));
  EXPECT_EQ(bytes_of(a.public_key().bytes()), bytes_of(b.public_key().bytes()));
  EXPECT_NE(bytes_of(a.public_key().bytes()),
            bytes_of(pq::mlkem768_keypair_from_seed(seed_of(2)).public_key().bytes()));
}

// A deferred pair is the same pair: its first use, from several threads at once, computes it
// exactly once and every thread sees the whole of it.
TEST(MlKem768, DeferredPairIsTheSamePairWhicheverThreadUsesItFirst) {
  const auto seed = seed_of(7);
  const auto eager = pq::mlkem768_keypair_from_seed(seed);
  std::array<std::uint8_t, 32> m{};
  m[5] = 9;
  const auto e = pq::detail::encapsulate_internal(eager.public_key(), m);
  for (int round = 0; round < 8; ++round) {
    const auto deferred = pq::mlkem768_keypair_deferred(seed);
    EXPECT_EQ(bytes_of(deferred.seed_bytes()), bytes_of(seed));
    std::vector<Bytes> keys(4), secrets(4), hashes(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < keys.size(); ++t) {
      threads.emplace_back([&, t] {
        // Half start from the secret side, half from the public side.
        if (t % 2 == 0) {
          auto k = pq::mlkem768_decapsulate(deferred, e.ciphertext);
          if (k) secrets[t] = bytes_of(k->view());
          keys[t] = bytes_of(deferred.public_key().bytes());
        } else {
          keys[t] = bytes_of(deferred.public_key().bytes());
          auto k = pq::mlkem768_decapsulate(deferred, e.ciphertext);
          if (k) secrets[t] = bytes_of(k->view());
        }
        hashes[t] = bytes_of(deferred.public_key().hash());
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t t = 0; t < keys.size(); ++t) {
      EXPECT_EQ(keys[t], bytes_of(eager.public_key().bytes()));
      EXPECT_EQ(hashes[t], bytes_of(eager.public_key().hash()));
      EXPECT_EQ(secrets[t], bytes_of(e.shared_secret.view()));
    }
  }
  // Moved before its first use, it is still the same pair.
  auto moved_from = pq::mlkem768_keypair_deferred(seed);
  const auto moved = std::move(moved_from);
  EXPECT_EQ(bytes_of(pq::detail::expanded_decapsulation_key(moved).view()),
            bytes_of(pq::detail::expanded_decapsulation_key(eager).view()));
}

TEST(MlKem768, ParseChecksLengthAndModulusAndReencodesExactly) {
  const auto pair = pq::mlkem768_keypair_from_seed(seed_of(3));
  const Bytes ek = bytes_of(pair.public_key().bytes());
  auto parsed = pq::mlkem768_parse_public_key(ek);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(bytes_of(parsed->bytes()), ek);
  EXPECT_EQ(bytes_of(parsed->hash()), bytes_of(pair.public_key().hash()));

  for (std::size_t len : {std::size_t{0}, std::size_t{1183}, std::size_t{1185}}) {
    Bytes wrong = ek;
    wrong.resize(len);
    EXPECT_EQ(pq::mlkem768_parse_public_key(wrong).error(), pq::Error::InvalidLength) << len;
  }
  struct Case {
    std::size_t index;
    std::uint16_t value;
    bool accepted;
  };
  for (const Case c : {Case{0, 3328, true}, Case{0, 3329, false}, Case{767, 4095, false},
                       Case{401, 3329, false}, Case{402, 0, true}}) {
    Bytes k = ek;
    set_value12(k, c.index, c.value);
    auto r = pq::mlkem768_parse_public_key(k);
    EXPECT_EQ(r.has_value(), c.accepted) << c.index << " " << c.value;
    if (r) {
      EXPECT_EQ(bytes_of(r->bytes()), k);
    } else {
      EXPECT_EQ(r.error(), pq::Error::KeyNotReduced);
    }
  }
}

TEST(MlKem768, EncapsulateDecapsulateRoundTrip) {
  const auto pair = pq::mlkem768_keypair_from_seed(seed_of(4));
  std::array<std::uint8_t, 32> m1{}, m2{};
  m2[0] = 1;
  const auto e1 = pq::detail::encapsulate_internal(pair.public_key(), m1);
  const auto e2 = pq::detail::encapsulate_internal(pair.public_key(), m2);
  EXPECT_NE(e1.ciphertext, e2.ciphertext);
  EXPECT_NE(bytes_of(e1.shared_secret.view()), bytes_of(e2.shared_secret.view()));
  for (const auto* e : {&e1, &e2}) {
    auto k = pq::mlkem768_decapsulate(pair, e->ciphertext);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(bytes_of(k->view()), bytes_of(e->shared_secret.view()));
    auto k2 = pq::detail::decapsulate_expanded(pq::detail::expanded_decapsulation_key(pair).view(),
                                               e->ciphertext);
    ASSERT_TRUE(k2.has_value());
    EXPECT_EQ(bytes_of(k2->view()), bytes_of(e->shared_secret.view()));
  }
}

TEST(MlKem768, AlteredCiphertextGivesStableRejectionKeyAndWrongLengthFails) {
  const auto pair = pq::mlkem768_keypair_from_seed(seed_of(5));
  std::array<std::uint8_t, 32> m{};
  const auto e = pq::detail::encapsulate_internal(pair.public_key(), m);
  Bytes c(e.ciphertext.begin(), e.ciphertext.end());
  c[500] ^= 0x10;
  auto a = pq::mlkem768_decapsulate(pair, c);
  auto b = pq::mlkem768_decapsulate(pair, c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytes_of(a->view()), bytes_of(b->view()));
  EXPECT_NE(bytes_of(a->view()), bytes_of(e.shared_secret.view()));

  for (std::size_t len : {std::size_t{1087}, std::size_t{1089}, std::size_t{0}}) {
    Bytes w(e.ciphertext.begin(), e.ciphertext.end());
    w.resize(len);
    EXPECT_EQ(pq::mlkem768_decapsulate(pair, w).error(), pq::Error::InvalidLength) << len;
  }
}

TEST(MlKem768, ExpandedKeyHashCheck) {
  const auto pair = pq::mlkem768_keypair_from_seed(seed_of(6));
  auto dk = pq::detail::expanded_decapsulation_key(pair);
  ASSERT_EQ(dk.size(), pq::kMlKem768DecapsulationKeyBytes);
  const Bytes c(pq::kMlKem768CiphertextBytes, 0);
  EXPECT_TRUE(pq::detail::decapsulate_expanded(dk.view(), c).has_value());
  dk[2400 - 33] ^= 1;  // inside the stored H(ek)
  EXPECT_EQ(pq::detail::decapsulate_expanded(dk.view(), c).error(), pq::Error::KeyHashMismatch);
  EXPECT_EQ(pq::detail::decapsulate_expanded(vl::ByteView(dk.data(), 2399), c).error(),
            pq::Error::InvalidLength);
}

TEST(MlKem768, GenerateDrawsDThenZFromTheRandomSource) {
  const auto seed = seed_of(7);
  vl::crypto::ScriptedRandom rng(seed);
  const auto pair = pq::mlkem768_generate(rng);
  EXPECT_EQ(bytes_of(pair.seed_bytes()), bytes_of(seed));
  std::array<std::uint8_t, 32> m;
  std::fill(m.begin(), m.end(), 0x5A);
  vl::crypto::ScriptedRandom rm(m);
  const auto e = pq::mlkem768_encapsulate(pair.public_key(), rm);
  EXPECT_EQ(e.ciphertext, pq::detail::encapsulate_internal(pair.public_key(), m).ciphertext);
}

TEST(PqError, FixedMessages) {
  EXPECT_EQ(pq::message(pq::Error::InvalidLength), "post-quantum input has the wrong length");
  EXPECT_EQ(pq::message(pq::Error::KeyNotReduced),
            "ML-KEM encapsulation key is not reduced modulo q");
  EXPECT_EQ(pq::message(pq::Error::KeyHashMismatch), "ML-KEM decapsulation key hash check failed");
  EXPECT_EQ(pq::message(pq::Error::ContextTooLong), "ML-DSA context is longer than 255 bytes");
}

}  // namespace
