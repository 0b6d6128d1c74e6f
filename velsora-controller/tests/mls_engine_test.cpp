// The group engine: its operations, every error it lists, and the state blob.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <velsora/controller/mls_engine.hpp>
#include <vl/mls/detail/crypto.hpp>
#include <vl/mls/detail/messages.hpp>

namespace {

using namespace velsora::controller;
using vl::Bytes;
using vl::ByteView;
using E = MlsEngineError;

constexpr std::uint64_t kNow = 1'800'000'000;

Bytes account_id_of(const velsora::session::HybridIdentity& identity) {
  const auto id =
      velsora::session::derive_account_id(velsora::session::identity_public_key(identity));
  return Bytes(id.view().begin(), id.view().end());
}

struct Account {
  explicit Account(std::uint64_t seed)
      : random(seed),
        identity(velsora::session::generate_identity(random)),
        id(account_id_of(identity)),
        engine(*new_mls_engine(id, MlsEngineEnvironment{&random, [] { return kNow; }, &identity})) {
  }
  vl::crypto::SeededRandom random;
  velsora::session::HybridIdentity identity;
  Bytes id;
  MlsEngine engine;
};

const Bytes kGroup(32, 0x11);

class MapStorage final : public vl::mls::Storage {
 public:
  std::optional<vl::crypto::SecretBytes> get(ByteView key) const override {
    auto it = map_.find(Bytes(key.begin(), key.end()));
    if (it == map_.end()) return std::nullopt;
    return vl::crypto::SecretBytes(it->second);
  }
  void put(ByteView key, ByteView value) override {
    map_.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  void erase(ByteView key) override { map_.erase(Bytes(key.begin(), key.end())); }
  std::vector<Bytes> keys_with_prefix(ByteView) const override { return {}; }

 private:
  std::map<Bytes, Bytes> map_;
};

template <class T>
E error_of(const std::expected<T, E>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? E::ProviderEvidence : r.error();
}

// a creates the group and adds b; returns the Welcome's result.
MlsAddResult make_pair(Account& a, Account& b) {
  EXPECT_TRUE(mls_create_group(a.engine, kGroup));
  auto added = mls_add_member(a.engine, kGroup, *mls_key_package(b.engine));
  EXPECT_TRUE(added);
  auto joined = mls_join_from_welcome(b.engine, added->welcome, kGroup);
  EXPECT_TRUE(joined);
  EXPECT_EQ(*joined, kGroup);
  return *added;
}

// Every error reads as a fixed text of its own, and a value past the last one as the engine's
// general text.
TEST(MlsEngine, EachErrorHasATextOfItsOwn) {
  constexpr auto kLast = static_cast<std::size_t>(E::GroupMismatch);
  const std::string_view general = message(static_cast<E>(kLast + 1));
  EXPECT_EQ(general, "MLS engine error");
  std::set<std::string_view> seen{general};
  for (std::size_t i = 0; i <= kLast; ++i) {
    const std::string_view text = message(static_cast<E>(i));
    EXPECT_TRUE(text.starts_with("MLS ") && !text.ends_with(' ')) << i << ": " << text;
    EXPECT_TRUE(seen.insert(text).second) << i << ": " << text;
  }
}

// What a caller reads of real failures: each names what failed.
TEST(MlsEngine, ARealFailureReadsAsWhatFailed) {
  Account a(1), b(2), c(3);
  const MlsAddResult added = make_pair(a, b);
  const Bytes unknown(32, 0x99), elsewhere(32, 0x22), announced(32, 0x33);
  ASSERT_TRUE(mls_create_group(a.engine, elsewhere));
  const auto welcome_elsewhere = mls_add_member(a.engine, elsewhere, *mls_key_package(c.engine));
  ASSERT_TRUE(welcome_elsewhere);
  Bytes broken = *mls_key_package(c.engine);
  broken.back() ^= 1;
  const Bytes app = *mls_encrypt(a.engine, kGroup, vl::as_bytes("m"));
  auto text = [](const auto& result) { return message(error_of(result)); };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {text(mls_create_group(a.engine, kGroup)), "MLS group creation failed"},
      {text(mls_encrypt(a.engine, unknown, Bytes{1})), "MLS group not found in engine storage"},
      {text(mls_add_member(a.engine, kGroup, Bytes{0, 1, 2})), "MLS message could not be parsed"},
      {text(mls_add_member(a.engine, kGroup, broken)), "MLS add-member failed"},
      {text(mls_remove_member(a.engine, kGroup, Bytes(32, 0x77))),
       "MLS member to remove not found"},
      {text(mls_remove_member(a.engine, kGroup, a.id)), "MLS remove-member failed"},
      {text(mls_process_commit(b.engine, kGroup, app)), "MLS commit processing failed"},
      {text(mls_decrypt(b.engine, kGroup, added.commit)), "MLS message decryption failed"},
      {text(mls_join_from_welcome(c.engine, added.welcome, kGroup)),
       "MLS join-from-Welcome failed"},
      {text(mls_join_from_welcome(c.engine, welcome_elsewhere->welcome, announced)),
       "MLS Welcome is for another group than the one announced"},
      {text(import_engine_state(Bytes{1, 0, 0, 0})), "MLS engine state bytes were rejected"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(MlsEngine, GroupLifecycle) {
  Account a(1), b(2), c(3);
  auto added = make_pair(a, b);
  EXPECT_EQ(added.member_identity, b.id);
  EXPECT_EQ(*mls_group_members(a.engine, kGroup), (std::vector<Bytes>{a.id, b.id}));
  EXPECT_EQ(*mls_group_members(b.engine, kGroup), *mls_group_members(a.engine, kGroup));

  auto ct = mls_encrypt(a.engine, kGroup, vl::as_bytes("hello"));
  auto pt = mls_decrypt(b.engine, kGroup, *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->sender_identity, a.id);
  EXPECT_EQ(vl::as_string(pt->plaintext.view()), "hello");

  auto add_c = mls_add_member(b.engine, kGroup, *mls_key_package(c.engine));
  ASSERT_TRUE(add_c);
  ASSERT_TRUE(mls_process_commit(a.engine, kGroup, add_c->commit));
  ASSERT_TRUE(mls_join_from_welcome(c.engine, add_c->welcome, kGroup));
  auto from_c = mls_encrypt(c.engine, kGroup, vl::as_bytes("c here"));
  EXPECT_EQ(mls_decrypt(a.engine, kGroup, *from_c)->sender_identity, c.id);

  auto removal = mls_remove_member(a.engine, kGroup, b.id);
  ASSERT_TRUE(removal);
  ASSERT_TRUE(mls_process_commit(c.engine, kGroup, *removal));
  ASSERT_TRUE(mls_process_commit(b.engine, kGroup, *removal));
  EXPECT_EQ(*mls_group_members(c.engine, kGroup), (std::vector<Bytes>{a.id, c.id}));
  EXPECT_EQ(error_of(mls_encrypt(b.engine, kGroup, vl::as_bytes("x"))), E::Encryption);

  ASSERT_TRUE(mls_delete_group(b.engine, kGroup));
  EXPECT_EQ(error_of(mls_group_members(b.engine, kGroup)), E::GroupNotFound);
}

// A Welcome joins the group it was announced for, and never one the engine holds already,
// not even one it was removed from; a refused Welcome stores nothing.
TEST(MlsEngine, AWelcomeJoinsOnlyItsAnnouncedGroupAndNoGroupOnceHeld) {
  Account a(1), b(2);
  (void)make_pair(a, b);
  auto removal = mls_remove_member(a.engine, kGroup, b.id);
  ASSERT_TRUE(removal);
  ASSERT_TRUE(mls_process_commit(b.engine, kGroup, *removal));
  auto readded = mls_add_member(a.engine, kGroup, *mls_key_package(b.engine));
  ASSERT_TRUE(readded);
  const auto before = export_engine_state(b.engine);
  EXPECT_EQ(error_of(mls_join_from_welcome(b.engine, readded->welcome, kGroup)),
            E::JoinFromWelcome);
  EXPECT_TRUE(
      vl::crypto::constant_time_equal(export_engine_state(b.engine)->view(), before->view()));
  EXPECT_EQ(error_of(mls_encrypt(b.engine, kGroup, vl::as_bytes("x"))), E::Encryption);

  const Bytes other(32, 0x22), announced(32, 0x33);
  ASSERT_TRUE(mls_create_group(a.engine, other));
  auto welcome = mls_add_member(a.engine, other, *mls_key_package(b.engine));
  ASSERT_TRUE(welcome);
  const auto before_other = export_engine_state(b.engine);
  EXPECT_EQ(error_of(mls_join_from_welcome(b.engine, welcome->welcome, announced)),
            E::GroupMismatch);
  EXPECT_TRUE(
      vl::crypto::constant_time_equal(export_engine_state(b.engine)->view(), before_other->view()));
  EXPECT_FALSE(mls_has_group(b.engine, other));
  EXPECT_FALSE(mls_has_group(b.engine, announced));
  // The same Welcome, announced for its own group, joins.
  EXPECT_EQ(*mls_join_from_welcome(b.engine, welcome->welcome, other), other);
}

TEST(MlsEngine, ErrorsOfEachOperation) {
  Account a(1), b(2), c(3);
  auto added = make_pair(a, b);
  const Bytes other(32, 0x99);
  EXPECT_EQ(error_of(mls_create_group(a.engine, kGroup)), E::GroupCreation);
  EXPECT_EQ(*mls_group_members(a.engine, kGroup), (std::vector<Bytes>{a.id, b.id}));
  EXPECT_EQ(error_of(mls_create_group(a.engine, Bytes(16, 1))), E::GroupCreation);
  for (const auto& gid : {other}) {
    EXPECT_EQ(error_of(mls_add_member(a.engine, gid, *mls_key_package(c.engine))),
              E::GroupNotFound);
    EXPECT_EQ(error_of(mls_remove_member(a.engine, gid, b.id)), E::GroupNotFound);
    EXPECT_EQ(error_of(mls_process_commit(a.engine, gid, added.commit)), E::GroupNotFound);
    EXPECT_EQ(error_of(mls_encrypt(a.engine, gid, Bytes{1})), E::GroupNotFound);
    EXPECT_EQ(error_of(mls_decrypt(a.engine, gid, added.commit)), E::GroupNotFound);
    EXPECT_EQ(error_of(mls_group_members(a.engine, gid)), E::GroupNotFound);
    EXPECT_EQ(error_of(mls_delete_group(a.engine, gid)), E::GroupNotFound);
  }

  Bytes kp = *mls_key_package(c.engine);
  EXPECT_EQ(error_of(mls_add_member(a.engine, kGroup, Bytes{0, 1, 2})), E::Parse);
  Bytes broken = kp;
  broken.back() ^= 1;
  EXPECT_EQ(error_of(mls_add_member(a.engine, kGroup, broken)), E::AddMember);
  Bytes other_suite = kp;
  other_suite[3] = 2;  // cipher_suite
  EXPECT_EQ(error_of(mls_add_member(a.engine, kGroup, other_suite)), E::AddMember);

  auto epoch_before = export_engine_state(a.engine);
  EXPECT_EQ(error_of(mls_remove_member(a.engine, kGroup, Bytes(32, 0x77))), E::MemberNotFound);
  EXPECT_EQ(error_of(mls_remove_member(a.engine, kGroup, a.id)), E::RemoveMember);
  auto epoch_after = export_engine_state(a.engine);
  EXPECT_TRUE(vl::crypto::constant_time_equal(epoch_before->view(), epoch_after->view()));

  Bytes app = *mls_encrypt(a.engine, kGroup, vl::as_bytes("m"));
  EXPECT_EQ(error_of(mls_process_commit(b.engine, kGroup, app)), E::CommitProcessing);
  EXPECT_EQ(error_of(mls_decrypt(b.engine, kGroup, added.commit)), E::Decryption);
  EXPECT_EQ(error_of(mls_process_commit(b.engine, kGroup, added.welcome)), E::Parse);
  EXPECT_EQ(error_of(mls_decrypt(b.engine, kGroup, added.welcome)), E::Parse);
  EXPECT_EQ(error_of(mls_process_commit(b.engine, kGroup, added.commit)), E::CommitProcessing);
  EXPECT_EQ(error_of(mls_join_from_welcome(c.engine, app, kGroup)), E::Parse);
  EXPECT_EQ(error_of(mls_join_from_welcome(c.engine, added.welcome, kGroup)), E::JoinFromWelcome);
}

TEST(MlsEngine, WelcomeWithShortGroupIdIsRefused) {
  Account b(2);
  const Bytes short_id(16, 5);
  // The engine only makes 32-byte ids; a plain client makes the 16-byte group.
  MapStorage storage;
  vl::crypto::SeededRandom random(9);
  auto signer = vl::mls::Signer::generate(random);
  const auto identity = velsora::session::generate_identity(random);
  auto binding = account_leaf_binding(&identity, signer.public_key());
  vl::mls::Client other(storage, signer, account_id_of(identity), random, binding.get());
  ASSERT_TRUE(other.create_group(short_id, kNow));
  auto staged = other.stage_add(short_id, *mls_key_package(b.engine), b.id, kNow);
  ASSERT_TRUE(staged);
  EXPECT_EQ(error_of(mls_join_from_welcome(b.engine, *staged->welcome(), short_id)),
            E::IdentifierLength);
  EXPECT_EQ(error_of(mls_group_members(b.engine, short_id)), E::GroupNotFound);
}

TEST(MlsEngine, OtherCredentialKinds) {
  using namespace vl::mls::detail;
  Account a(1);
  ASSERT_TRUE(mls_create_group(a.engine, kGroup));
  Bytes seed(32, 3);
  KeyPackage kp;
  kp.init_key = hpke_derive_key_pair(Bytes(32, 4)).public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = hpke_derive_key_pair(Bytes(32, 5)).public_key;
  leaf.signature_key = ed25519_public(seed);
  leaf.credential.type = kCredentialX509;
  leaf.credential.certificates = {Bytes{0x30, 0x00}};
  leaf.capabilities.versions = {1};
  leaf.capabilities.cipher_suites = {1};
  leaf.capabilities.credentials = {1, 2};
  leaf.lifetime = {0, UINT64_MAX};
  leaf.signature = sign_with_label(seed, "LeafNodeTBS", leaf.tbs({}, 0));
  kp.signature = sign_with_label(seed, "KeyPackageTBS", kp.tbs());
  EXPECT_EQ(error_of(mls_add_member(a.engine, kGroup, encode_one(kp))), E::NotBasicCredential);
  vl::mls::Member m{0, 2, {}};
  EXPECT_EQ(error_of(identity_of_credential(m)), E::NotBasicCredential);
}

// Every leaf of an engine carries its account's statement for the leaf's signature key; a key
// package without a statement that verifies for its account id is refused.
TEST(MlsEngine, LeavesCarryTheirAccountsStatement) {
  using namespace vl::mls::detail;
  Account a(1), b(2), c(3);
  ASSERT_TRUE(mls_create_group(a.engine, kGroup));
  auto kp = decode_all<KeyPackage>(*mls_key_package(b.engine));
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->leaf_node.extensions.size(), 1u);
  EXPECT_EQ(kp->leaf_node.extensions[0].type, kLeafKeyExtension);
  EXPECT_EQ(kp->leaf_node.extensions[0].data.size(),
            velsora::session::HYBRID_VK_LEN + velsora::session::HYBRID_SIG_LEN);
  EXPECT_EQ(kp->leaf_node.capabilities.extensions, std::vector<std::uint16_t>{kLeafKeyExtension});

  // B's account id on an engine that has no account to vouch for it, or C's account.
  const velsora::session::HybridIdentity* const vouchers[] = {nullptr, &c.identity};
  for (const velsora::session::HybridIdentity* account : vouchers) {
    auto unvouched =
        new_mls_engine(b.id, MlsEngineEnvironment{&b.random, [] { return kNow; }, account});
    ASSERT_TRUE(unvouched);
    auto bare = decode_all<KeyPackage>(*mls_key_package(*unvouched));
    EXPECT_TRUE(bare->leaf_node.extensions.empty());
    EXPECT_EQ(error_of(mls_add_member(a.engine, kGroup, *mls_key_package(*unvouched))),
              E::AddMember);
  }
  EXPECT_EQ(mls_add_member(a.engine, kGroup, encode_one(*kp))->member_identity, b.id);
  EXPECT_EQ(*mls_group_creator(a.engine, kGroup), a.id);
}

TEST(MlsEngine, StateBlob) {
  Account a(1), b(2);
  make_pair(a, b);
  auto blob = export_engine_state(b.engine);
  ASSERT_TRUE(blob);
  Bytes bytes(blob->view().begin(), blob->view().end());
  EXPECT_EQ(bytes[0], 1);
  auto back = import_engine_state(bytes);
  ASSERT_TRUE(back);
  auto again = export_engine_state(*back);
  EXPECT_TRUE(vl::crypto::constant_time_equal(again->view(), bytes));
  // The imported engine goes on where the old one stood.
  auto ct = mls_encrypt(a.engine, kGroup, vl::as_bytes("after import"));
  EXPECT_EQ(mls_decrypt(*back, kGroup, *ct)->sender_identity, a.id);

  auto mutate = [&](auto fn) {
    Bytes m = bytes;
    fn(m);
    return import_engine_state(m);
  };
  EXPECT_EQ(error_of(mutate([](Bytes& m) { m.push_back(0); })), E::StateRejected);
  EXPECT_EQ(error_of(mutate([](Bytes& m) { m.pop_back(); })), E::StateRejected);
  EXPECT_EQ(error_of(mutate([](Bytes& m) { m[0] = 2; })), E::StateRejected);
  // The entry count sits after the identity and the signer text.
  std::size_t id_len = vl::get_u32le(bytes.data() + 1);
  std::size_t signer_len = vl::get_u32le(bytes.data() + 5 + id_len);
  std::size_t count_at = 9 + id_len + signer_len;
  EXPECT_EQ(error_of(mutate([&](Bytes& m) { m[count_at] += 1; })), E::StateRejected);
  EXPECT_EQ(error_of(import_engine_state(Bytes{1, 0, 0, 0})), E::StateRejected);
  // A signer text that is not the three members, or a blob without the signer's record.
  EXPECT_EQ(error_of(mutate([&](Bytes& m) { m[9 + id_len + 2] = 'q'; })), E::StateRejected);
  Bytes no_entries(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count_at));
  vl::put_u32le(no_entries, 0);
  EXPECT_EQ(error_of(import_engine_state(no_entries)), E::StateRejected);
}

}  // namespace
