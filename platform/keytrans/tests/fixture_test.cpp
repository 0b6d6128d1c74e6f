// Known answers of both halves on the three-epoch fixture: the leaf hashes, the prover's roots
// and written proofs, the verifier's acceptance, and the tree-head message.

#include <gtest/gtest.h>

#include <vl/keytrans/keytrans.hpp>

#include "kt_fixture.hpp"
#include "leaves.hpp"

namespace {

using namespace kt_fixture;
using vl::keytrans::internal::LeafKind;

// Pins the intermediate values on the way to a leaf: VRF input to tree position, then nonce,
// commitment and leaf hash. The first line to fail shows which step has changed.
TEST(Fixture, LeafHashesOfAlicesFirstVersion) {
  const vl::ByteView label = vl::as_bytes(kAlice);
  const auto key = vrf_key();
  EXPECT_EQ(hex_of(key.public_key()), kPkHex);
  const auto k = vl::keytrans::internal::position_of(
      key.output(vl::keytrans::internal::vrf_alpha(kDomain, LeafKind::fresh, 1, label)));
  EXPECT_EQ(hex_of(k), "5f7b9e724aa725ea937d2d5d6e5c7893c0d1a54747c907c47f9c2ebfe70eee99");
  const auto nonce = vl::keytrans::internal::commitment_nonce(kDomain, commitment_key(), 1, label);
  EXPECT_EQ(hex_of(nonce), "df1e4c3421ad20d7dbff6db95352f4fbd19794ea3964c12410dd5b1cdf76718c");
  const auto c = vl::keytrans::internal::commitment(kDomain, nonce, 1, label, filled(0x11));
  EXPECT_EQ(hex_of(c), "53c02e852357fe657825e03021bde1dd6e4915904b89a27ab000f367a2c63be1");
  EXPECT_EQ(hex_of(vl::keytrans::internal::fresh_value_hash(kDomain, c, 1)),
            "774c274de10166842bb510a48182e3e4fda99fc6dd2a2476e4a311e8a24d72aa");
  // Same key, kind and version as for Alice above; the label alone moves the position, from
  // 5f7b... to e891..., which already differ in the first bit.
  const auto kb = vl::keytrans::internal::position_of(key.output(
      vl::keytrans::internal::vrf_alpha(kDomain, LeafKind::fresh, 1, vl::as_bytes(kBob))));
  EXPECT_EQ(hex_of(kb), "e89179568de3c2303a5cf8cea8284fc14e2b71efe8b21038d354d2a22e0efcab");
}

TEST(Fixture, ProverRootsAndWrittenProofs) {
  auto d = make_directory();
  EXPECT_EQ(d.epoch(), 0u);
  // Before the first publish the root is the hash of an empty tree of 256 levels.
  EXPECT_EQ(hex_of(d.root()), hex_of(vl::keytrans::empty_hash(256)));
  // The order of these calls is part of the known answers, since each publish is one epoch and the
  // roots are compared after each.
  publish(d, kAlice, filled(0x11));
  EXPECT_EQ(hex_of(d.root()), kRoot1);
  publish(d, kBob, filled(0x22));
  EXPECT_EQ(hex_of(d.root()), kRoot2);
  publish(d, kAlice, filled(0x33));
  EXPECT_EQ(hex_of(d.root()), kRoot3);
  EXPECT_EQ(d.epoch(), 3u);

  const std::string alice =
      vl::keytrans::write_lookup_proof(d.prove_lookup(vl::as_bytes(kAlice)).value());
  const std::string bob =
      vl::keytrans::write_lookup_proof(d.prove_lookup(vl::as_bytes(kBob)).value());
  EXPECT_EQ(alice.size(), 1582u);
  // The digest covers the whole text, so a change of member order, hex case or spacing in the
  // writer shows up here even if the proof still parses.
  EXPECT_EQ(sha256_hex(alice), "2793c9b6fe4d132390082a7186b2f4a9dc512a5c1a078c67810c9bc2f5cb30fc");
  EXPECT_EQ(bob.size(), 1582u);
  EXPECT_EQ(sha256_hex(bob), "aca9ff2ab5fe73395ad0494bddcf36d2bf0f49da212666e5326894fc25032617");
  // The prover still writes a proof for a superseded version; refusing it is the verifier's work.
  const std::string old =
      vl::keytrans::write_lookup_proof(d.prove_lookup(vl::as_bytes(kAlice), 1).value());
  EXPECT_EQ(sha256_hex(old), "4070f23cf6f5bf71d948e42e519cd105c15bd490a9e81f5346dbf2113761f954");
}

TEST(Fixture, VerifierAcceptsTheWrittenProofs) {
  const auto d = three_epochs();
  const struct {
    std::string_view label;
    std::uint8_t value;
    // The epoch in a proof is the one in which that version was published, not the directory's:
    // Bob's says 2 although the tree is at epoch 3.
    std::uint64_t epoch, version;
  } cases[] = {{kAlice, 0x33, 3, 2}, {kBob, 0x22, 2, 1}};
  for (const auto& c : cases) {
    const std::string text =
        vl::keytrans::write_lookup_proof(d.prove_lookup(vl::as_bytes(c.label)).value());
    const auto proof = vl::keytrans::parse_lookup_proof(text);
    ASSERT_TRUE(proof) << c.label;
    EXPECT_EQ(proof->epoch, c.epoch);
    EXPECT_EQ(proof->version, c.version);
    EXPECT_EQ(vl::keytrans::write_lookup_proof(*proof), text);  // the text survives a round trip
    // The caller's epoch is an upper bound for the proof's epoch, so the same proof and root pass
    // at 3, 4 and 1000.
    for (std::uint64_t current : {3u, 4u, 1000u}) {
      const auto value = vl::keytrans::verify_lookup(kDomain, hex(kPkHex), hex(kRoot3), current,
                                                     vl::as_bytes(c.label), *proof);
      ASSERT_TRUE(value) << c.label << ": " << vl::keytrans::message(value.error());
      EXPECT_EQ(*value, filled(c.value));
    }
  }
}

TEST(Fixture, SupersededVersionFailsFreshness) {
  const auto d = three_epochs();
  const auto old = d.prove_lookup(vl::as_bytes(kAlice), 1).value();
  // Freshness is the error reported, so version 1 still passes the existence checks: publishing
  // version 2 did not take its leaf away.
  const auto r =
      vl::keytrans::verify_lookup(kDomain, hex(kPkHex), hex(kRoot3), 3, vl::as_bytes(kAlice), old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vl::keytrans::Error::FreshnessPathInvalid);
  // The same version proved at epoch 2 was fresh then.
  auto d2 = make_directory();
  // This directory stops before Alice's second value, so version 1 is her latest and the root is
  // kRoot2.
  publish(d2, kAlice, filled(0x11));
  publish(d2, kBob, filled(0x22));
  const auto then = d2.prove_lookup(vl::as_bytes(kAlice)).value();
  EXPECT_TRUE(vl::keytrans::verify_lookup(kDomain, hex(kPkHex), hex(kRoot2), 2,
                                          vl::as_bytes(kAlice), then));
}

TEST(Fixture, TreeHeadMessage) {
  const auto root = fixed<32>(kRoot3);
  // The message is the 17-byte domain text and a zero byte, the epoch as 8 little-endian bytes,
  // the 32-byte root, and the time as 8 little-endian bytes. 1700000000 is 0x6553f100, hence
  // 00f15365 and four zero bytes.
  EXPECT_EQ(hex_of(vl::keytrans::tree_head_message(kDomain, 3, root, 1700000000)),
            std::string("76656c736f72612f6b742f7374682f7631000300000000000000") +
                std::string(kRoot3) + "00f1536500000000");
  // The length is 18 + 8 + 32 + 8 = 66, so the time starts at byte 58 and the epoch at 18. A time
  // of -1 is written in two's complement as eight ff bytes.
  const auto m = vl::keytrans::tree_head_message(kDomain, 0, vl::keytrans::empty_hash(256), -1);
  ASSERT_EQ(m.size(), 66u);
  EXPECT_EQ(hex_of(vl::ByteView(m).subspan(58)), "ffffffffffffffff");
  EXPECT_EQ(hex_of(vl::ByteView(m).subspan(18, 8)), "0000000000000000");
}

}  // namespace
