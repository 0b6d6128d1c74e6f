// Groups end to end over the client API, with each decision checked against the storage map.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/detail/group.hpp>
#include <vl/mls/memory_storage.hpp>

#include "../src/state.hpp"

namespace {

using namespace vl;
using namespace vl::mls;

class MapStorage final : public MemoryStorage {
 public:
  std::map<Bytes, Bytes> dump() const {
    std::map<Bytes, Bytes> out;
    for (const auto& [k, v] : records()) out.emplace(k, Bytes(v.view().begin(), v.view().end()));
    return out;
  }
  std::size_t count_prefix(std::string_view p) const {
    return keys_with_prefix(as_bytes(p)).size();
  }
};

constexpr std::uint64_t kNow = 1'800'000'000;

struct Party {
  explicit Party(std::string name, std::uint64_t seed = 0)
      : random(seed == 0 ? std::hash<std::string>{}(name) : seed),
        signer(Signer::generate(random)),
        id(to_bytes(name)),
        client(storage, signer, id, random) {
    client.store_signer();
  }
  MapStorage storage;
  crypto::SeededRandom random;
  Signer signer;
  Bytes id;
  Client client;
};

const Bytes kGroup(32, 0x42);

std::vector<Bytes> identities(const Client& c, ByteView gid) {
  std::vector<Bytes> out;
  auto members = c.members(gid);
  for (const auto& m : *members) out.push_back(m.identity);
  return out;
}

// Adds joiner to the group owned by adder; every other party in `others` processes the commit.
void add(Party& adder, Party& joiner, std::vector<Party*> others = {}) {
  auto kp = joiner.client.create_key_package(kNow);
  ASSERT_TRUE(kp);
  auto staged = adder.client.stage_add(kGroup, *kp, joiner.id, kNow);
  ASSERT_TRUE(staged) << message(staged.error());
  Bytes commit = staged->commit();
  Bytes welcome = *staged->welcome();
  adder.client.merge(std::move(*staged));
  for (auto* o : others) {
    auto r = o->client.process_commit(kGroup, commit, kNow);
    ASSERT_TRUE(r) << message(r.error());
  }
  auto sj = joiner.client.stage_join(welcome);
  ASSERT_TRUE(sj) << message(sj.error());
  EXPECT_TRUE(std::equal(sj->group_id().begin(), sj->group_id().end(), kGroup.begin()));
  joiner.client.complete_join(std::move(*sj));
}

void expect_same_epoch(const Party& a, const Party& b) {
  auto ea = a.client.epoch(kGroup);
  auto eb = b.client.epoch(kGroup);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(*ea, *eb);
  EXPECT_EQ(identities(a.client, kGroup), identities(b.client, kGroup));
}

void expect_delivers(Party& from, Party& to, std::string_view text) {
  auto ct = from.client.encrypt(kGroup, as_bytes(text));
  ASSERT_TRUE(ct);
  auto pt = to.client.decrypt(kGroup, *ct);
  ASSERT_TRUE(pt) << message(pt.error());
  EXPECT_EQ(as_string(pt->plaintext.view()), text);
  EXPECT_EQ(pt->sender.identity, from.id);
}

TEST(MlsGroup, CreateAddMessageRemove) {
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  expect_same_epoch(a, b);
  expect_delivers(a, b, "hello bob");
  expect_delivers(b, a, "hello alice");
  add(a, c, {&b});
  expect_same_epoch(a, c);
  expect_same_epoch(b, c);
  expect_delivers(c, b, "from carol");

  // bob removes carol; alice follows; carol learns she is out.
  auto staged = b.client.stage_remove(kGroup, std::vector<LeafIndex>{2});
  ASSERT_TRUE(staged) << message(staged.error());
  Bytes commit = staged->commit();
  b.client.merge(std::move(*staged));
  ASSERT_TRUE(a.client.process_commit(kGroup, commit, kNow));
  auto out = c.client.process_commit(kGroup, commit, kNow);
  ASSERT_TRUE(out) << message(out.error());
  EXPECT_FALSE(out->active);
  EXPECT_EQ(identities(c.client, kGroup), (std::vector<Bytes>{a.id, b.id}));
  EXPECT_EQ(c.client.encrypt(kGroup, as_bytes("x")).error(), Error::Inactive);
  EXPECT_EQ(c.client.stage_remove(kGroup, std::vector<LeafIndex>{0}).error(), Error::Inactive);
  expect_same_epoch(a, b);
  expect_delivers(a, b, "just us");
}

TEST(MlsGroup, SixteenMembers) {
  std::vector<std::unique_ptr<Party>> p;
  for (int i = 0; i < 16; ++i) p.push_back(std::make_unique<Party>("member" + std::to_string(i)));
  ASSERT_TRUE(p[0]->client.create_group(kGroup, kNow));
  for (int i = 1; i < 16; ++i) {
    std::vector<Party*> others;
    for (int j = 1; j < i; ++j) others.push_back(p[static_cast<std::size_t>(j)].get());
    add(*p[0], *p[static_cast<std::size_t>(i)], others);
  }
  for (int i = 1; i < 16; ++i) expect_same_epoch(*p[0], *p[static_cast<std::size_t>(i)]);
  expect_delivers(*p[15], *p[3], "sixteen");
  auto staged = p[5]->client.stage_remove(kGroup, std::vector<LeafIndex>{0, 9});
  ASSERT_TRUE(staged);
  Bytes commit = staged->commit();
  p[5]->client.merge(std::move(*staged));
  for (int i = 1; i < 16; ++i) {
    if (i == 5) continue;
    auto r = p[static_cast<std::size_t>(i)]->client.process_commit(kGroup, commit, kNow);
    ASSERT_TRUE(r) << i << ": " << message(r.error());
    EXPECT_EQ(r->active, i != 9);
  }
  expect_same_epoch(*p[5], *p[15]);
  expect_delivers(*p[15], *p[1], "fourteen left");
}

// 5.1: a refused add changes nothing, and neither does a dropped staged commit.
TEST(MlsDecisions, FailedOrDroppedAddLeavesStorage) {
  Party a("alice"), b("bob");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  auto kp = *b.client.create_key_package(kNow);
  auto before = a.storage.dump();
  EXPECT_EQ(a.client.stage_add(kGroup, kp, to_bytes("mallory"), kNow).error(),
            Error::IdentityMismatch);
  Bytes broken = kp;
  broken[broken.size() - 1] ^= 1;
  EXPECT_EQ(a.client.stage_add(kGroup, broken, b.id, kNow).error(), Error::InvalidKeyPackage);
  EXPECT_EQ(a.client.stage_add(kGroup, Bytes{1, 2, 3}, b.id, kNow).error(), Error::Malformed);
  {
    auto dropped = a.client.stage_add(kGroup, kp, b.id, kNow);
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(a.storage.dump(), before);
}

TEST(MlsDecisions, MergingOntoAMovedGroupIsAFault) {
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  auto first = a.client.stage_add(kGroup, *b.client.create_key_package(kNow), b.id, kNow);
  auto second = a.client.stage_add(kGroup, *c.client.create_key_package(kNow), c.id, kNow);
  ASSERT_TRUE(first && second);
  a.client.merge(std::move(*first));
  EXPECT_THROW(a.client.merge(std::move(*second)), vl::Fault);
}

// 5.2: lifetimes bind new key packages, never a received tree.
TEST(MlsDecisions, Lifetimes) {
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  auto kp = *b.client.create_key_package(kNow);
  constexpr std::uint64_t kDay = 24 * 3600;
  EXPECT_EQ(a.client.stage_add(kGroup, kp, b.id, kNow + 85 * kDay).error(),
            Error::InvalidKeyPackage);
  add(a, b);
  // A year on, the leaves in the tree have long expired; joining still works.
  auto kpc = *c.client.create_key_package(kNow + 365 * kDay);
  auto staged = a.client.stage_add(kGroup, kpc, c.id, kNow + 365 * kDay);
  ASSERT_TRUE(staged);
  Bytes commit = staged->commit();
  Bytes welcome = *staged->welcome();
  a.client.merge(std::move(*staged));
  EXPECT_TRUE(c.client.stage_join(welcome));
  // The received Add is judged with a day of slack: 23 hours out passes, 25 hours fails.
  auto before = b.storage.dump();
  EXPECT_EQ(b.client.process_commit(kGroup, commit, kNow + 365 * kDay - 3600 - 25 * 3600).error(),
            Error::InvalidKeyPackage);
  EXPECT_EQ(b.storage.dump(), before);
  EXPECT_TRUE(b.client.process_commit(kGroup, commit, kNow + 365 * kDay - 3600 - 23 * 3600));
}

// 5.3: a used key package is deleted; unused ones are capped at 100, expired ones first.
TEST(MlsDecisions, KeyPackagesSingleUseAndCapped) {
  Party a("alice"), b("bob");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  EXPECT_EQ(b.storage.count_prefix("kp/"), 0u);
  Bytes first = *b.client.create_key_package(kNow);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(b.client.create_key_package(kNow + 1000));
  EXPECT_EQ(b.storage.count_prefix("kp/"), 100u);
  ASSERT_TRUE(b.client.create_key_package(kNow + 1000));
  EXPECT_EQ(b.storage.count_prefix("kp/"), 100u);
  Bytes ref_key = to_bytes("kp/");
  append(ref_key, vl::mls::detail::key_package_ref(first));
  EXPECT_FALSE(b.storage.get(ref_key).has_value());
  // Far in the future every one has expired: only the new one remains.
  ASSERT_TRUE(b.client.create_key_package(kNow + 200 * 24 * 3600));
  EXPECT_EQ(b.storage.count_prefix("kp/"), 1u);
}

TEST(MlsFraming, GenerationWindowAndReplay) {
  Party a("alice"), b("bob");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  std::vector<Bytes> msgs;
  for (int i = 0; i < 1002; ++i) msgs.push_back(*a.client.encrypt(kGroup, as_bytes("m")));
  EXPECT_EQ(b.client.decrypt(kGroup, msgs[1001]).error(), Error::Generation);  // 1001 ahead
  ASSERT_TRUE(b.client.decrypt(kGroup, msgs[1000]));                           // 1000 ahead
  EXPECT_TRUE(b.client.decrypt(kGroup, msgs[995]));                            // 5 back
  EXPECT_EQ(b.client.decrypt(kGroup, msgs[995]).error(), Error::Generation);   // replay
  EXPECT_EQ(b.client.decrypt(kGroup, msgs[994]).error(), Error::Generation);   // 6 back
  EXPECT_EQ(b.client.decrypt(kGroup, msgs[1000]).error(), Error::Generation);
  EXPECT_TRUE(b.client.decrypt(kGroup, msgs[1001]));
}

TEST(MlsFraming, RefusedMessagesChangeNothing) {
  Party a("alice"), b("bob");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  Bytes msg = *a.client.encrypt(kGroup, as_bytes("hi"));
  auto before = b.storage.dump();
  Bytes tampered = msg;
  tampered[tampered.size() - 3] ^= 1;
  EXPECT_EQ(b.client.decrypt(kGroup, tampered).error(), Error::DecryptFailed);
  // Our own message comes back to us: refused.
  EXPECT_EQ(a.client.decrypt(kGroup, msg).error(), Error::NotMember);
  EXPECT_EQ(b.client.process_commit(kGroup, msg, kNow).error(), Error::Malformed);
  Bytes public_message = msg;
  public_message[3] = 1;
  EXPECT_EQ(b.client.decrypt(kGroup, public_message).error(), Error::PolicyRefused);
  EXPECT_EQ(b.client.decrypt(Bytes(32, 9), msg).error(), Error::GroupNotFound);
  EXPECT_EQ(b.storage.dump(), before);
  // A commit with a flipped bit anywhere in its ciphertext is refused and changes nothing.
  Party c("carol");
  auto staged = a.client.stage_add(kGroup, *c.client.create_key_package(kNow), c.id, kNow);
  Bytes commit = staged->commit();
  for (std::size_t at : {commit.size() - 1, commit.size() / 2, std::size_t{60}}) {
    Bytes bad = commit;
    bad[at] ^= 0x10;
    EXPECT_FALSE(b.client.process_commit(kGroup, bad, kNow));
  }
  EXPECT_EQ(b.storage.dump(), before);
  EXPECT_TRUE(b.client.process_commit(kGroup, commit, kNow));
}

// Commits that are correctly encrypted and signed but lie about their content.
TEST(MlsFraming, InvalidCommitsAreRefused) {
  using namespace vl::mls::detail;
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  add(a, c, {&b});
  auto a_state = *decode_group(a.storage.get(to_bytes("grp/" + std::string(32, 0x42)))->view());
  auto seal = [&](Commit commit, bool fix_tag) {
    FramedContent fc;
    fc.content_type = vl::mls::detail::ContentType::Commit;
    fc.commit = std::move(commit);
    GroupState g = a_state.clone();
    Authenticated au = sign_content(g, std::move(fc), a.signer.seed());
    au.auth.confirmation_tag = Bytes(32, fix_tag ? 1 : 0);
    MlsMessage m;
    m.body = *seal_private(g, au, a.random);
    return encode_one(m);
  };
  Proposal remove;
  remove.type = ProposalType::Remove;
  remove.removed = 2;
  Commit no_path;
  no_path.proposals.push_back(ProposalOrRef{remove, {}});
  EXPECT_EQ(b.client.process_commit(kGroup, seal(no_path, true), kNow).error(), Error::InvalidPath);
  Commit by_ref;
  by_ref.proposals.push_back(ProposalOrRef{std::nullopt, Bytes(32, 3)});
  EXPECT_EQ(b.client.process_commit(kGroup, seal(by_ref, true), kNow).error(), Error::Unsupported);
  // An add-only commit without a path is accepted as far as its confirmation tag.
  Party d("dave");
  auto kp = decode_all<KeyPackage>(*d.client.create_key_package(kNow));
  Proposal addp;
  addp.type = ProposalType::Add;
  addp.add = *kp;
  Commit add_only;
  add_only.proposals.push_back(ProposalOrRef{addp, {}});
  EXPECT_EQ(b.client.process_commit(kGroup, seal(add_only, true), kNow).error(),
            Error::BadConfirmation);
}

// A member being removed cannot reach the new epoch (its path secrets go to the others only),
// so it checks all it can: a removal whose path lacks the ciphertexts the remaining members need
// is refused by the removed member too, not taken as its removal.
TEST(MlsFraming, RemovedMemberChecksThePath) {
  using namespace vl::mls::detail;
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  add(a, c, {&b});
  const Bytes key = to_bytes("grp/" + std::string(32, 0x42));
  const GroupState as = *decode_group(a.storage.get(key)->view());
  auto made = create_commit(as, {}, {1}, a.signer.seed(), a.random,
                            vl::mls::detail::WireFormat::PublicMessage);
  ASSERT_TRUE(made);
  const auto pub = std::get<PublicMessage>(decode_all<MlsMessage>(made->commit)->body);
  auto reseal = [&](Commit commit) {
    FramedContent fc;
    fc.content_type = vl::mls::detail::ContentType::Commit;
    fc.commit = std::move(commit);
    GroupState g = as.clone();
    Authenticated au = sign_content(g, std::move(fc), a.signer.seed());
    au.auth.confirmation_tag = pub.auth.confirmation_tag;
    MlsMessage m;
    m.body = *seal_private(g, au, a.random);
    return encode_one(m);
  };
  Commit short_path = *pub.content.commit;
  ASSERT_EQ(short_path.path->nodes.size(), 1u);
  short_path.path->nodes[0].encrypted_path_secret.clear();
  for (Party* p : {&b, &c}) {
    const auto before = p->storage.dump();
    EXPECT_EQ(p->client.process_commit(kGroup, reseal(short_path), kNow).error(),
              Error::InvalidPath);
    EXPECT_EQ(p->storage.dump(), before);
  }
  auto out = b.client.process_commit(kGroup, reseal(*pub.content.commit), kNow);
  ASSERT_TRUE(out) << message(out.error());
  EXPECT_FALSE(out->active);
}

// The vectors' path: commits framed as PublicMessage (membership tag) are followed by
// unprotecting them and applying the commit, as the passive-client files do.
TEST(MlsFraming, PublicMessageCommitsFollowed) {
  using namespace vl::mls::detail;
  Party a("alice"), b("bob"), c("carol"), d("dave");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  add(a, c, {&b});
  Bytes key = to_bytes("grp/" + std::string(32, 0x42));
  auto as = *decode_group(a.storage.get(key)->view());
  auto bs = *decode_group(b.storage.get(key)->view());
  auto cs = *decode_group(c.storage.get(key)->view());
  auto kp = *decode_all<KeyPackage>(*d.client.create_key_package(kNow));
  for (const auto& [adds, removes] :
       {std::pair{std::vector<KeyPackage>{kp}, std::vector<std::uint32_t>{}},
        std::pair{std::vector<KeyPackage>{}, std::vector<std::uint32_t>{2}}}) {
    auto r = create_commit(as, adds, removes, a.signer.seed(), a.random,
                           vl::mls::detail::WireFormat::PublicMessage);
    ASSERT_TRUE(r);
    auto m = decode_all<MlsMessage>(r->commit);
    ASSERT_TRUE(m && m->wire_format == vl::mls::detail::WireFormat::PublicMessage);
    auto au = open_public(bs, std::get<PublicMessage>(m->body));
    ASSERT_TRUE(au) << message(au.error());
    auto next = apply_commit(bs, *au, std::nullopt, 0);
    ASSERT_TRUE(next) << message(next.error());
    EXPECT_TRUE(vl::crypto::constant_time_equal(next->epoch_authenticator.view(),
                                                r->state.epoch_authenticator.view()));
    if (removes.empty()) {
      // The other follower must process the same bytes too.
      auto other =
          apply_commit(cs, *open_public(cs, std::get<PublicMessage>(m->body)), std::nullopt, 0);
      ASSERT_TRUE(other);
      cs = std::move(*other);
    } else {
      auto removed =
          apply_commit(cs, *open_public(cs, std::get<PublicMessage>(m->body)), std::nullopt, 0);
      ASSERT_TRUE(removed);
      EXPECT_FALSE(removed->active);
    }
    PublicMessage tampered = std::get<PublicMessage>(m->body);
    tampered.membership_tag[0] ^= 1;
    EXPECT_EQ(open_public(bs, tampered).error(), Error::BadSignature);
    as = std::move(r->state);
    bs = std::move(*next);
  }
}

// Determinism: records re-encode exactly, and a replayed history gives the same storage.
TEST(MlsState, DeterministicRecords) {
  auto run = [] {
    Party a("alice", 7), b("bob", 8);
    EXPECT_TRUE(a.client.create_group(kGroup, kNow));
    add(a, b);
    expect_delivers(a, b, "x");
    return std::make_pair(a.storage.dump(), b.storage.dump());
  };
  auto first = run();
  auto second = run();
  EXPECT_EQ(first, second);
  for (const auto& [k, v] : first.first) {
    if (k.size() > 4 && std::string(k.begin(), k.begin() + 4) == "grp/") {
      auto g = vl::mls::detail::decode_group(v);
      ASSERT_TRUE(g);
      auto again = vl::mls::detail::encode_group(*g);
      EXPECT_TRUE(std::equal(v.begin(), v.end(), again.view().begin(), again.view().end()));
      Bytes longer = v;
      longer.push_back(0);
      EXPECT_FALSE(vl::mls::detail::decode_group(longer));
    }
  }
}

TEST(MlsClient, WelcomeMatchingNoKeyPackage) {
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  auto staged = a.client.stage_add(kGroup, *b.client.create_key_package(kNow), b.id, kNow);
  EXPECT_EQ(c.client.stage_join(*staged->welcome()).error(), Error::NoKeyPackage);
  EXPECT_EQ(c.client.stage_join(staged->commit()).error(), Error::Malformed);
  EXPECT_EQ(a.client.create_group(kGroup, kNow).error(), Error::GroupExists);
  auto info = inspect(staged->commit());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->wire_format, WireFormat::PrivateMessage);
  EXPECT_EQ(info->content_type, ContentType::Commit);
}

// Moves the group on by one commit of `committer`: an add of `joiner`, or else the removal of
// leaf `remove`; every party in `others` takes it.
void commit_by(Party& committer, std::vector<Party*> others, Party* joiner, LeafIndex remove = 0) {
  auto staged = joiner ? committer.client.stage_add(
                             kGroup, *joiner->client.create_key_package(kNow), joiner->id, kNow)
                       : committer.client.stage_remove(kGroup, std::vector<LeafIndex>{remove});
  ASSERT_TRUE(staged) << message(staged.error());
  Bytes commit = staged->commit();
  std::optional<Bytes> welcome = staged->welcome();
  committer.client.merge(std::move(*staged));
  for (auto* o : others) {
    auto r = o->client.process_commit(kGroup, commit, kNow);
    ASSERT_TRUE(r) << message(r.error());
  }
  if (joiner) {
    auto sj = joiner->client.stage_join(*welcome);
    ASSERT_TRUE(sj) << message(sj.error());
    joiner->client.complete_join(std::move(*sj));
  }
}

// The text, or the error's text.
std::string opened(Party& to, ByteView msg) {
  auto pt = to.client.decrypt(kGroup, msg);
  return pt ? std::string(as_string(pt->plaintext.view())) : std::string(message(pt.error()));
}

Bytes group_key() {
  std::string k = "grp/";
  k.append(kGroup.begin(), kGroup.end());
  return to_bytes(k);
}

// A writes in epoch n while C adds D; B takes the commit first, then A's texts.
TEST(MlsPastEpochs, LateTextOfThePreviousEpoch) {
  Party a("alice"), b("bob"), c("carol"), d("dave");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  add(a, c, {&b});
  Bytes first = *a.client.encrypt(kGroup, as_bytes("sealed in n"));
  Bytes second = *a.client.encrypt(kGroup, as_bytes("also in n"));
  Bytes stale_commit = a.client.stage_remove(kGroup, std::vector<LeafIndex>{1})->commit();
  commit_by(c, {&b}, &d);
  EXPECT_EQ(opened(b, second), "also in n");  // out of order within the old epoch as well
  EXPECT_EQ(opened(b, first), "sealed in n");
  EXPECT_EQ(opened(c, first), "sealed in n");  // the committer moved on by its own merge
  // Each key opens once: a replay is refused and changes nothing.
  auto before = b.storage.dump();
  EXPECT_EQ(b.client.decrypt(kGroup, first).error(), Error::Generation);
  EXPECT_EQ(b.storage.dump(), before);
  // A commit of a past epoch stays refused.
  EXPECT_EQ(b.client.process_commit(kGroup, stale_commit, kNow).error(), Error::WrongEpoch);
  EXPECT_EQ(b.storage.dump(), before);
  // The joiner never held epoch n: nothing of its own was lost, and that is told apart.
  EXPECT_EQ(d.client.decrypt(kGroup, first).error(), Error::EpochBeforeJoin);
  expect_delivers(d, b, "hello from dave");
}

// Texts of each epoch from n to n + kMaxPastEpochs + 1, read at the end: those within the
// bound open, newest first, with the generation window they had; the oldest does not.
TEST(MlsPastEpochs, BoundOfPastEpochs) {
  Party a("alice"), b("bob");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  std::vector<std::unique_ptr<Party>> joiners;
  std::vector<Bytes> texts;  // texts[k]: sealed by B in epoch n + k
  std::vector<Bytes> ahead;  // in epoch n + 1 after texts[1]: generations 1 to 1002
  const std::uint32_t last = kMaxPastEpochs + 1;
  for (std::uint32_t k = 0;; ++k) {
    texts.push_back(*b.client.encrypt(kGroup, as_bytes("epoch n+" + std::to_string(k))));
    if (k == 1) {
      for (int i = 0; i < 1002; ++i) ahead.push_back(*b.client.encrypt(kGroup, as_bytes("g")));
    }
    if (k == last) break;
    joiners.push_back(std::make_unique<Party>("joiner" + std::to_string(k)));
    commit_by(a, {&b}, joiners.back().get());
  }
  for (std::uint32_t k = last; k >= 1; --k)
    EXPECT_EQ(opened(a, texts[k]), "epoch n+" + std::to_string(k)) << k;
  EXPECT_EQ(a.client.decrypt(kGroup, texts[0]).error(), Error::WrongEpoch);
  EXPECT_EQ(a.client.decrypt(kGroup, ahead[1001]).error(), Error::Generation);  // 1001 ahead
  EXPECT_EQ(opened(a, ahead[1000]), "g");                                       // 1000 ahead
  EXPECT_EQ(opened(a, ahead[995]), "g");                                        // 5 back
  EXPECT_EQ(a.client.decrypt(kGroup, ahead[994]).error(), Error::Generation);   // 6 back
  // One more commit pushes epoch n + 1 out of the bound, with what it still held.
  Party e("erin");
  commit_by(a, {&b}, &e);
  EXPECT_EQ(a.client.decrypt(kGroup, ahead[999]).error(), Error::WrongEpoch);
  EXPECT_EQ(opened(a, texts[2]), std::string(message(Error::Generation)));  // used above
}

// The sender of the late text is the member the commit removed: it wrote while a member.
// The receiver removed itself keeps nothing.
TEST(MlsPastEpochs, RemovedMembers) {
  Party a("alice"), b("bob"), c("carol");
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  add(a, c, {&b});
  Bytes from_c = *c.client.encrypt(kGroup, as_bytes("before I went"));
  Bytes from_a = *a.client.encrypt(kGroup, as_bytes("to all three"));
  commit_by(a, {&b, &c}, nullptr, 2);
  EXPECT_EQ(opened(b, from_c), "before I went");
  EXPECT_EQ(opened(a, from_c), "before I went");
  EXPECT_EQ(c.client.decrypt(kGroup, from_a).error(), Error::Inactive);
}

// A restart between the commit and the late text: a new client over the same storage.
TEST(MlsPastEpochs, PersistedWithTheGroup) {
  Party a("alice", 7), b("bob", 8), c("carol", 9);
  ASSERT_TRUE(a.client.create_group(kGroup, kNow));
  add(a, b);
  Bytes late = *b.client.encrypt(kGroup, as_bytes("across a restart"));
  commit_by(a, {}, &c);
  auto record = *a.storage.get(group_key());
  auto g = vl::mls::detail::decode_group(record.view());
  ASSERT_TRUE(g);
  auto again = vl::mls::detail::encode_group(*g);
  EXPECT_TRUE(std::equal(record.view().begin(), record.view().end(), again.view().begin(),
                         again.view().end()));
  Client restarted(a.storage, a.signer, a.id, a.random);
  auto pt = restarted.decrypt(kGroup, late);
  ASSERT_TRUE(pt) << message(pt.error());
  EXPECT_EQ(as_string(pt->plaintext.view()), "across a restart");
  Client again_restarted(a.storage, a.signer, a.id, a.random);
  EXPECT_EQ(again_restarted.decrypt(kGroup, late).error(), Error::Generation);
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VL_MLS_TEST_DATA_DIR) + "/" + name);
  std::string s;
  in >> s;
  return s;
}

// Group records as the build before past epochs wrote them (version 1): alice made the
// group and added bob; each had sent one text. They read as holding no past epoch, go on in
// their epoch, and keep the epoch they leave from then on.
TEST(MlsState, VersionOneRecordsRead) {
  Party a("alice", 7), b("bob", 8), c("carol", 9);
  const Bytes key = group_key();
  for (auto [party, file] : {std::pair{&a, "group-v1-alice.hex"}, {&b, "group-v1-bob.hex"}}) {
    auto bytes = crypto::hex_decode(read_fixture(file));
    ASSERT_TRUE(bytes) << file;
    ASSERT_EQ((*bytes)[1], 1);
    auto g = vl::mls::detail::decode_group(*bytes);
    ASSERT_TRUE(g) << file;
    EXPECT_TRUE(g->past.empty());
    EXPECT_EQ(vl::mls::detail::encode_group(*g).view()[1], vl::mls::detail::kGroupRecordVersion);
    party->storage.put(key, *bytes);
  }
  EXPECT_EQ(a.client.epoch(kGroup)->first, 1u);
  expect_delivers(a, b, "after the upgrade");
  Bytes late = *b.client.encrypt(kGroup, as_bytes("late, across the first new record"));
  commit_by(a, {&b}, &c);
  EXPECT_EQ(opened(a, late), "late, across the first new record");
  expect_delivers(c, b, "in the epoch after");
}

}  // namespace
