// The prover: batches and their refusals, markers across versions, proofs of many names, and
// restoring from history.

#include <gtest/gtest.h>

#include <thread>
#include <vl/crypto/random.hpp>
#include <vl/keytrans/keytrans.hpp>

#include "kt_fixture.hpp"

namespace {

using namespace kt_fixture;
using vl::keytrans::Directory;
using vl::keytrans::Error;

// Proves the label, sends the proof through its text form and verifies it against the directory's
// own root and epoch. A missing proof or a failed round trip throws, so an error in the result is
// one the verifier gave. Without v the proof is for the label's latest version.
std::expected<std::vector<std::uint8_t>, Error> check(const Directory& d, std::string_view label,
                                                      std::optional<std::uint64_t> v = {}) {
  const auto p = d.prove_lookup(vl::as_bytes(label), v);
  if (!p) throw std::runtime_error("no proof");
  // Through the text, as the client receives it.
  const auto parsed = vl::keytrans::parse_lookup_proof(vl::keytrans::write_lookup_proof(*p));
  if (!parsed || !(*parsed == *p)) throw std::runtime_error("proof text does not round-trip");
  const auto root = d.root();
  return vl::keytrans::verify_lookup(kDomain, d.vrf_public_key(), root, d.epoch(),
                                     vl::as_bytes(label), *p);
}

TEST(Directory, RefusedBatchesChangeNothing) {
  auto d = three_epochs();
  using U = Directory::Update;
  // The last batch puts a valid update for carol before a 1025-byte value for dave, so a publish
  // that applied updates while still checking them would leave carol behind.
  const std::vector<std::vector<U>> bad = {
      {},
      {{vl::to_bytes("username:carol"), filled(1)}, {vl::to_bytes("username:carol"), filled(2)}},
      {{vl::to_bytes("username:carol"), {}}},
      {{vl::to_bytes("username:carol"), filled(1)},
       {vl::to_bytes("username:dave"), filled(1, 1025)}},
  };
  for (const auto& batch : bad) {
    const auto r = d.publish(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::BadUpdate);
    EXPECT_EQ(d.epoch(), 3u);
    EXPECT_EQ(hex_of(d.root()), kRoot3);
  }
  // Carol was named in three of the refused batches, so a proof for her would mean that something
  // was stored.
  EXPECT_FALSE(d.prove_lookup(vl::as_bytes("username:carol")));
  // Versions count from 1 and Alice has two, so 0 and 3 lie just outside her range.
  EXPECT_FALSE(d.prove_lookup(vl::as_bytes(kAlice), 0));
  EXPECT_FALSE(d.prove_lookup(vl::as_bytes(kAlice), 3));

  // One batch of several labels is one epoch; a 1024-byte value is allowed.
  const std::vector<U> good = {{vl::to_bytes("username:carol"), filled(7, 1024)},
                               {vl::to_bytes(kBob), filled(8)},
                               {vl::to_bytes("username:dave"), filled(9, 1)}};
  // The labels are not in byte order and mix new with known ones: Bob gets version 2, carol and
  // dave version 1.
  ASSERT_TRUE(d.publish(good));
  EXPECT_EQ(d.epoch(), 4u);
  EXPECT_EQ(check(d, "username:carol").value(), filled(7, 1024));
  EXPECT_EQ(check(d, kBob).value(), filled(8));
  EXPECT_EQ(check(d, "username:dave").value(), filled(9, 1));
  // Alice is not in this batch, yet her epoch 3 value must also prove against the root of epoch 4.
  EXPECT_EQ(check(d, kAlice).value(), filled(0x33));
  EXPECT_EQ(check(d, kBob, 1).error(), Error::FreshnessPathInvalid);
}

TEST(Directory, MarkersAcrossVersions) {
  auto d = make_directory();
  for (std::uint8_t v = 1; v <= 9; ++v) {
    publish(d, kAlice, filled(v));
    const auto r = check(d, kAlice);
    ASSERT_TRUE(r) << int(v) << ": " << vl::keytrans::message(r.error());
    EXPECT_EQ(*r, filled(v));
    // Earlier versions are proved again after each publish, against the newest root. Over nine
    // versions that makes 0 + 1 + ... + 8 = 36 refusals.
    for (std::uint8_t old = 1; old < v; ++old)
      EXPECT_EQ(check(d, kAlice, old).error(), Error::FreshnessPathInvalid) << int(old);
  }
  // Version 6's marker is version 4: a prover that points the marker elsewhere is caught.
  auto p = d.prove_lookup(vl::as_bytes(kAlice), 9).value();
  // Version 5 is superseded, but its existence leaf is still in the tree, so this proof supplies a
  // genuine leaf and path under the same root.
  const auto p5 = d.prove_lookup(vl::as_bytes(kAlice), 5).value();
  const auto root = d.root();
  auto verify = [&](const vl::keytrans::LookupProof& q) {
    return vl::keytrans::verify_lookup(kDomain, d.vrf_public_key(), root, d.epoch(),
                                       vl::as_bytes(kAlice), q);
  };
  EXPECT_NE(p.marker_vrf_proof, p.existence_vrf_proof);
  auto other = p;
  // The VRF proof and the path move together, so they agree with each other. The refusal comes
  // from the version the verifier expects the marker to have.
  other.marker_vrf_proof = p5.existence_vrf_proof;  // version 5 is no marker of version 9
  other.marker_proof = p5.existence_proof;
  EXPECT_EQ(verify(other).error(), Error::MarkerVrfInvalid);
  other = p;
  // Here the marker's VRF proof stays good and just the leaf hash is foreign, so the check gets as
  // far as the path.
  other.marker_proof.leaf = p.existence_proof.leaf;
  EXPECT_EQ(verify(other).error(), Error::MarkerPathInvalid);
}

TEST(Directory, ManyNamesOverManyEpochs) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  vl::crypto::SeededRandom rng(11);
  auto d = make_directory();
  std::map<std::string, vl::Bytes> current;
  for (int epoch = 0; epoch < 8; ++epoch) {
    std::vector<Directory::Update> batch;
    // Epoch 0 publishes n0 to n11. Epoch 1 publishes n12 to n20 and gives n9 to n11 a second
    // version. No name occurs twice within a batch, which publish would refuse.
    for (int i = 0; i < 12; ++i) {
      // New names, and updates of a few older ones.
      const std::string name = i < 9 || epoch == 0
                                   ? "username:n" + std::to_string(epoch * 12 + i)
                                   : "username:n" + std::to_string((epoch - 1) * 12 + i);
      vl::Bytes value = rng.bytes(32);
      batch.push_back({vl::to_bytes(name), value});
      // Assignment overwrites an earlier value, so the map ends with what a lookup of the latest
      // version has to return.
      current[name] = value;
    }
    ASSERT_TRUE(d.publish(batch));
  }
  // The lookups run after the last publish, so names from epoch 0 are proved against the root of
  // epoch 8.
  for (const auto& [name, value] : current) {
    const auto r = check(d, name);
    ASSERT_TRUE(r) << name << ": " << vl::keytrans::message(r.error());
    EXPECT_EQ(*r, value);
  }
}

TEST(Directory, RestoreReproducesEpochRootAndProofs) {
  const auto d = three_epochs();
  const auto history = d.history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].label, vl::to_bytes(kAlice));  // labels in ascending byte order
  // Restore takes the keys, the epoch, the history and the root that the rebuilt tree has to
  // reach.
  auto r = Directory::restore(kDomain, vrf_key(), commitment_key(), 3, history, d.root());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->epoch(), 3u);
  EXPECT_EQ(hex_of(r->root()), kRoot3);
  EXPECT_EQ(r->history(), history);
  // Equal proofs need the same VRF proofs and commitment nonces. This works because both follow
  // from the keys and the inputs, with no fresh randomness.
  EXPECT_EQ(r->prove_lookup(vl::as_bytes(kAlice)), d.prove_lookup(vl::as_bytes(kAlice)));
  publish(*r, kBob, filled(0x44));  // and it carries on publishing
  EXPECT_EQ(r->epoch(), 4u);
  EXPECT_EQ(check(*r, kBob).value(), filled(0x44));

  // With no history the expected root is that of an empty tree of 256 levels.
  const auto empty = Directory::restore(kDomain, vrf_key(), commitment_key(), 0, {},
                                        vl::keytrans::empty_hash(256));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->epoch(), 0u);
}

TEST(Directory, RestoreRefusesInconsistentState) {
  const auto d = three_epochs();
  const auto good = d.history();
  const auto root = d.root();
  using H = std::vector<vl::keytrans::LabelHistory>;
  // Each edit works on its own copy of the good history, so the cases do not affect one another.
  auto edit = [&](auto f) {
    H h = good;
    f(h);
    return h;
  };
  vl::keytrans::Hash other_root = root;
  other_root[3] ^= 1;
  // h[0] is Alice, with version 1 from epoch 1 and version 2 from epoch 3. Claiming epoch 4 leaves
  // an epoch without updates, and claiming epoch 2 leaves her second version in the future.
  const struct {
    const char* what;
    std::uint64_t epoch;
    H history;
    vl::keytrans::Hash root;
  } cases[] = {
      {"another root", 3, good, other_root},
      {"an epoch that published nothing", 4, good, root},
      {"an epoch beyond the directory's", 2, good, root},
      {"a changed value", 3, edit([](H& h) { h[0].versions[0].value[0] ^= 1; }), root},
      {"versions out of order", 3,
       edit([](H& h) { std::swap(h[0].versions[0], h[0].versions[1]); }), root},
      {"a misnumbered version", 3, edit([](H& h) { h[0].versions[1].version = 3; }), root},
      {"epochs not rising", 3, edit([](H& h) { h[0].versions[1].epoch = 1; }), root},
      {"a label twice", 3, edit([](H& h) { h.push_back(h[0]); }), root},
      {"a label without versions", 3, edit([](H& h) {
         h.push_back({vl::to_bytes("username:x"), {}});
       }),
       root},
      {"an empty value", 3, edit([](H& h) { h[0].versions[0].value.clear(); }), root},
      {"a dropped label", 3, edit([](H& h) { h.erase(h.begin()); }), root},
  };
  for (const auto& c : cases) {
    const auto r =
        Directory::restore(kDomain, vrf_key(), commitment_key(), c.epoch, c.history, c.root);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Error::StateInconsistent) << c.what;
  }
}

TEST(Directory, ConcurrentLookupsAgreeWithSequentialOnes) {
  auto d = make_directory();
  std::vector<Directory::Update> batch;
  for (int i = 0; i < 16; ++i)
    batch.push_back({vl::to_bytes("username:t" + std::to_string(i)), filled(1)});
  ASSERT_TRUE(d.publish(batch));
  // The expected proofs come from a restored twin that the threads never touch, so they cannot be
  // affected by the concurrent calls.
  const auto twin =
      Directory::restore(kDomain, vrf_key(), commitment_key(), 1, d.history(), d.root());
  ASSERT_TRUE(twin);
  std::vector<std::optional<vl::keytrans::LookupProof>> got(16);
  {
    // The jthreads join when this block ends, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 16; ++i) {
          // The threads start four labels apart: thread 3 begins at t12 and wraps round to t11.
          auto p = d.prove_lookup(vl::as_bytes("username:t" + std::to_string((i + 4 * t) % 16)));
          // Thread 0 alone writes to got, so the slots need no lock. Its offset is 0, so slot i
          // holds the proof of label i.
          if (t == 0) got[static_cast<std::size_t>(i)] = std::move(p);
        }
      });
  }
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)],
              twin->prove_lookup(vl::as_bytes("username:t" + std::to_string(i))));
}

TEST(Directory, SignHeadSignsTheTreeHeadMessage) {
  struct Recorder final : vl::keytrans::HeadSigner {
    // Mutable because sign is const in the interface but has to record the message.
    mutable vl::Bytes seen;
    std::vector<std::uint8_t> sign(vl::ByteView message) const override {
      seen.assign(message.begin(), message.end());
      return {0xaa, 0xbb};
    }
  } signer;
  const auto root = fixed<32>(kRoot3);
  // The signer's bytes come back unchanged, and the message it saw must equal the one built from
  // the same arguments.
  EXPECT_EQ(vl::keytrans::sign_head(kDomain, 3, root, 1700000000, signer), (vl::Bytes{0xaa, 0xbb}));
  EXPECT_EQ(signer.seen, vl::keytrans::tree_head_message(kDomain, 3, root, 1700000000));
}

}  // namespace
