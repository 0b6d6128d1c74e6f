// Verified username lookups through the real client against the local service's log: the end
// to end path, each tampering of the answer, the head and roll-back checks, the witness quorum,
// the missing keys, and exactly which requests each kind of lookup makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/client/keytrans.hpp>
#include <velsora/client/kt_domain.hpp>
#include <velsora/client/transport.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>
#include <vl/keytrans/lookup.hpp>

#include "print.hpp"

namespace velsora::client {
namespace {

using devservice::DevService;
namespace json = vl::json;
using vl::crypto::hex_encode;

// The transport with the lookup's proof text altered after it was read; everything else goes
// over HTTP unchanged.
class AlteredProof final : public RelayTransport {
 public:
  AlteredProof(RelayTransport& inner, std::function<void(std::string&)> alter)
      : inner_(inner), alter_(std::move(alter)) {}
  TransportResult<void> submit_envelope(RouteIdView r, vl::ByteView c) override {
    return inner_.submit_envelope(r, c);
  }
  TransportResult<std::optional<vl::Bytes>> poll_relay(RouteIdView r, const RoutePop& p) override {
    return inner_.poll_relay(r, p);
  }
  TransportResult<void> publish_card(HybridPublicKeyView k, vl::ByteView c,
                                     HybridSignatureView s) override {
    return inner_.publish_card(k, c, s);
  }
  TransportResult<std::optional<vl::Bytes>> fetch_card(RouteIdView id) override {
    return inner_.fetch_card(id);
  }
  std::int64_t server_time() override { return inner_.server_time(); }
  TransportResult<bool> wait_relay(RouteIdView r, const RoutePop& p) override {
    return inner_.wait_relay(r, p);
  }
  TransportResult<std::string> publish_pairing(HybridPublicKeyView k, vl::ByteView c,
                                               HybridSignatureView s) override {
    return inner_.publish_pairing(k, c, s);
  }
  TransportResult<std::optional<vl::Bytes>> fetch_pairing(std::string_view c) override {
    return inner_.fetch_pairing(c);
  }
  TransportResult<ClaimOutcome> post_username_claim(HybridPublicKeyView k, std::string_view u,
                                                    HybridSignatureView s) override {
    return inner_.post_username_claim(k, u, s);
  }
  TransportResult<std::optional<UsernameLookup>> lookup_username(std::string_view u) override {
    auto got = inner_.lookup_username(u);
    if (got && got->has_value()) alter_((*got)->proof);
    return got;
  }
  TransportResult<std::optional<KtKeys>> fetch_kt_keys() override { return inner_.fetch_kt_keys(); }
  TransportResult<std::optional<SignedTreeHead>> fetch_sth() override { return inner_.fetch_sth(); }
  TransportResult<std::optional<WitnessedTreeHead>> fetch_witnessed_sth() override {
    return inner_.fetch_witnessed_sth();
  }

 private:
  RelayTransport& inner_;
  std::function<void(std::string&)> alter_;
};

devservice::Fault answer(std::string method, std::string path, std::string body, int status = 200) {
  devservice::Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  return f;
}

json::Value parse(const std::string& text) { return json::parse(text).value(); }

RootHash hash_of(const std::string& hex) {
  auto b = from_hex(hex).value();
  RootHash h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

class KeyTransparency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = DevService::start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    service = std::move(*s);
    transport.emplace(service->base_url());
    ASSERT_TRUE(publish_directory_card(alice, *transport).has_value());
    // Other names, so that the proofs carry siblings.
    for (const char* name : {"bob", "carol", "dave", "erin"}) {
      Client other = new_client();
      service->seed_username(name, other.account_id);
    }
    ASSERT_EQ(claim_username_with_pop(alice, *transport, "alice").value(), ClaimOutcome::Created);
    keys = service->keys();
    log_key.emplace();
    std::copy(keys.log_public_key.begin(), keys.log_public_key.end(), log_key->begin());
    service->clear_requests();
  }

  std::expected<VerifiedLookup, ClientError> lookup(const std::optional<vl::Bytes>& pin,
                                                    const std::optional<HybridPublicKeyBytes>& log,
                                                    std::string_view name = "alice") {
    return lookup_username_verified(me, *transport, name, pin, log);
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : service->requests()) out.push_back(r.method + " " + r.path);
    service->clear_requests();
    return out;
  }
  // The current head as the service would sign it, with its root and size.
  json::Value honest_answer() { return parse(service->username_answer("alice")); }
  std::uint64_t epoch() { return *honest_answer().find("epoch")->as_u64(); }
  RootHash root() { return hash_of(*honest_answer().find("root_hash")->as_string()); }
  WitnessPolicy policy(std::int32_t quorum) {
    WitnessPolicy p;
    for (const auto& w : keys.witnesses)
      p.witnesses.push_back({*session::parse_hybrid_public_key(w.public_key), w.group});
    std::copy(keys.auditor_public_key->begin(), keys.auditor_public_key->end(),
              p.auditor_key.begin());
    p.quorum = quorum;
    return p;
  }
  std::string alice_card_path() {
    return "GET /directory/fetch/" + hex_encode(alice.account_id.view());
  }

  std::unique_ptr<DevService> service;
  std::optional<HttpRelayTransport> transport;
  devservice::Keys keys;
  std::optional<HybridPublicKeyBytes> log_key;
  Client alice = new_client();
  Client me = new_client();
};

TEST_F(KeyTransparency, ClaimedNameVerifiesEndToEnd) {
  auto found = lookup(std::nullopt, std::nullopt, "  Alice ");
  ASSERT_TRUE(found.has_value()) << fmt_client_error(found.error());
  EXPECT_EQ(found->account_id, alice.account_id);
  EXPECT_EQ(found->card.bundle.account_id, alice.account_id);
  EXPECT_EQ(found->vrf_key, keys.vrf_public_key);
  EXPECT_TRUE(found->vrf_key_fetched);
  EXPECT_TRUE(found->log_key_fetched);
  EXPECT_EQ(found->log_key, *log_key);
  // Without a log key the service's is fetched with the VRF key, and the head is still required.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /username/alice", "GET /kt/vrf-key",
                                               "GET /kt/sth", alice_card_path()}));
  EXPECT_EQ(me.seen_directory_head, (DirectoryHead{epoch(), root()}));

  auto pinned = lookup(keys.vrf_public_key, std::nullopt);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_FALSE(pinned->vrf_key_fetched);
  EXPECT_TRUE(pinned->log_key_fetched);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /username/alice", "GET /kt/vrf-key",
                                               "GET /kt/sth", alice_card_path()}));

  auto both = lookup(keys.vrf_public_key, log_key);
  ASSERT_TRUE(both.has_value());
  EXPECT_FALSE(both->log_key_fetched);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /username/alice", "GET /kt/sth", alice_card_path()}));

  ASSERT_TRUE(lookup(std::nullopt, log_key).has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /username/alice", "GET /kt/sth",
                                               "GET /kt/vrf-key", alice_card_path()}));
  EXPECT_EQ(me.seen_directory_head, (DirectoryHead{epoch(), root()}));

  me.witness_policy = policy(2);
  ASSERT_TRUE(lookup(std::nullopt, log_key).has_value());
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /username/alice", "GET /kt/sth", "GET /kt/vrf-key",
                                      "GET /kt/sth/witnessed", alice_card_path()}));
}

TEST_F(KeyTransparency, NamesAndMissingEntries) {
  for (const char* name : {"ab", "1abc", "\xC3\xA5lice", ""}) {
    EXPECT_EQ(lookup(std::nullopt, log_key, name).error(), ClientErrorKind::UnknownUsername)
        << name;
  }
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(lookup(std::nullopt, log_key, "nobody").error(), ClientErrorKind::UnknownUsername);
  EXPECT_EQ(paths().size(), 1u);
  service->script(devservice::Fault::reject("GET", "/username/alice", 500, ""));
  EXPECT_EQ(lookup(std::nullopt, std::nullopt).error(), ClientErrorKind::Transport);
  // A name bound to an account without a card: the proof verifies, then the card is missing.
  Client cardless = new_client();
  ASSERT_EQ(claim_username_with_pop(cardless, *transport, "frank").value(), ClaimOutcome::Created);
  EXPECT_EQ(lookup(keys.vrf_public_key, std::nullopt, "frank").error(),
            ClientErrorKind::NoContactCard);
}

TEST_F(KeyTransparency, MissingKeys) {
  service->script(devservice::Fault::reject("GET", "/kt/vrf-key", 404, ""));
  EXPECT_EQ(lookup(std::nullopt, std::nullopt).error(), ClientErrorKind::NoDirectoryKey);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /username/alice", "GET /kt/vrf-key"}));
  service->script(devservice::Fault::reject("GET", "/kt/vrf-key", 500, ""));
  EXPECT_EQ(lookup(std::nullopt, std::nullopt).error(), ClientErrorKind::Transport);
  service->script(devservice::Fault::reject("GET", "/kt/sth", 404, ""));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::NoDirectoryKey);
  service->script(devservice::Fault::reject("GET", "/kt/sth", 503, ""));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::Transport);
  // A served log key that is no hybrid key verifies no head.
  service->script(answer("GET", "/kt/vrf-key",
                         R"({"log_public_key":")" + std::string(2 * kHybridPublicKeySize, '0') +
                             R"(","vrf_public_key":")" + hex_encode(keys.vrf_public_key) +
                             R"("})"));
  EXPECT_EQ(lookup(std::nullopt, std::nullopt).error(), ClientErrorKind::ProofInvalid);
  EXPECT_FALSE(me.seen_directory_head.has_value());
  // An empty pinned key, or another directory's key, verifies nothing.
  EXPECT_EQ(lookup(vl::Bytes{}, std::nullopt).error(), ClientErrorKind::ProofInvalid);
  vl::Bytes other_key = keys.vrf_public_key;
  auto other = DevService::start({});
  ASSERT_TRUE(other.has_value());
  other_key = (*other)->keys().vrf_public_key;
  EXPECT_EQ(lookup(other_key, std::nullopt).error(), ClientErrorKind::ProofInvalid);
  // A log key that does not parse fails the head's signature.
  HybridPublicKeyBytes bad_log{};
  bad_log.fill(0xFF);
  EXPECT_EQ(lookup(keys.vrf_public_key, bad_log).error(), ClientErrorKind::ProofInvalid);
}

TEST_F(KeyTransparency, TamperedAnswersAreProofInvalid) {
  using Tamper = std::function<void(json::Value & answer, vl::keytrans::LookupProof & proof)>;
  const auto flip_hex = [](json::Value& v) {
    std::string& s = *v.as_string();
    s[0] = s[0] == '0' ? '1' : '0';
  };
  const std::pair<const char*, Tamper> table[] = {
      {"value", [](json::Value&, vl::keytrans::LookupProof& p) { p.value[0] ^= 1; }},
      {"version", [](json::Value&, vl::keytrans::LookupProof& p) { p.version += 1; }},
      {"existence sibling", [](json::Value&, vl::keytrans::LookupProof& p) {
         ASSERT_FALSE(p.existence_proof.siblings.empty());
         p.existence_proof.siblings[0].hash[3] ^= 1;
       }},
      {"marker sibling", [](json::Value&, vl::keytrans::LookupProof& p) {
         ASSERT_FALSE(p.marker_proof.siblings.empty());
         p.marker_proof.siblings.back().hash[3] ^= 1;
       }},
      {"freshness sibling", [](json::Value&, vl::keytrans::LookupProof& p) {
         ASSERT_FALSE(p.freshness_proof.empty());
         p.freshness_proof[0].hash[3] ^= 1;
       }},
      {"existence vrf", [](json::Value&, vl::keytrans::LookupProof& p) { p.existence_vrf_proof[40] ^= 1; }},
      {"marker vrf", [](json::Value&, vl::keytrans::LookupProof& p) { p.marker_vrf_proof[40] ^= 1; }},
      {"freshness vrf", [](json::Value&, vl::keytrans::LookupProof& p) { p.freshness_vrf_proof[40] ^= 1; }},
      {"nonce", [](json::Value&, vl::keytrans::LookupProof& p) { p.commitment_nonce[0] ^= 1; }},
      {"proof epoch", [](json::Value&, vl::keytrans::LookupProof& p) { p.epoch += 100; }},
      {"root", [&](json::Value& a, vl::keytrans::LookupProof&) { flip_hex(*a.find("root_hash")); }},
      {"proof epoch lower", [](json::Value&, vl::keytrans::LookupProof& p) { p.epoch -= 1; }},
      // An answer naming a later epoch than the proof's is still consistent; an earlier one is not.
      {"epoch", [](json::Value& a, vl::keytrans::LookupProof& p) { a.set("epoch", json::Value::number(p.epoch - 1)); }},
      {"short root", [](json::Value& a, vl::keytrans::LookupProof&) {
         a.set("root_hash", json::Value::string(a.find("root_hash")->as_string()->substr(2)));
       }},
      {"account", [&](json::Value& a, vl::keytrans::LookupProof&) { flip_hex(*a.find("account_id")); }},
  };
  for (const auto& [what, tamper] : table) {
    json::Value a = honest_answer();
    auto proof = vl::keytrans::parse_lookup_proof(json::write_sorted(*a.find("proof")));
    ASSERT_TRUE(proof.has_value());
    tamper(a, *proof);
    a.set("proof", parse(vl::keytrans::write_lookup_proof(*proof)));
    service->script(answer("GET", "/username/alice", json::write_sorted(a)));
    EXPECT_EQ(lookup(keys.vrf_public_key, std::nullopt).error(), ClientErrorKind::ProofInvalid)
        << what;
  }
  // Proofs that are no proof at all.
  for (const char* proof : {"null", "\"text\"", "{}", "[1,2]"}) {
    json::Value a = honest_answer();
    a.set("proof", parse(proof));
    service->script(answer("GET", "/username/alice", json::write_sorted(a)));
    EXPECT_EQ(lookup(keys.vrf_public_key, std::nullopt).error(), ClientErrorKind::ProofInvalid)
        << proof;
  }
  // A superseded version of the name.
  Client newer = new_client();
  service->rebind_username("alice", newer.account_id);
  json::Value stale = parse(service->username_answer("alice", 1));
  stale.set("account_id", json::Value::string(hex_encode(alice.account_id.view())));
  service->script(answer("GET", "/username/alice", json::write_sorted(stale)));
  EXPECT_EQ(lookup(keys.vrf_public_key, std::nullopt).error(), ClientErrorKind::ProofInvalid);
  // Trailing text after the proof's JSON.
  AlteredProof trailing(*transport, [](std::string& p) { p += " x"; });
  EXPECT_EQ(
      lookup_username_verified(me, trailing, "alice", keys.vrf_public_key, std::nullopt).error(),
      ClientErrorKind::ProofInvalid);
  AlteredProof spaced(*transport, [](std::string& p) { p += " \n"; });
  EXPECT_EQ(
      lookup_username_verified(me, spaced, "alice", keys.vrf_public_key, std::nullopt).error(),
      ClientErrorKind::NoContactCard);  // the proof holds; the new owner has no card
}

TEST_F(KeyTransparency, SignedHeadChecks) {
  const std::uint64_t e = epoch();
  const RootHash r = root();
  const auto head_is = [&](const std::string& body) {
    service->script(answer("GET", "/kt/sth", body));
  };

  json::Value forged = parse(service->sth_answer(e, r, 1700000000));
  std::string& sig = *forged.find("log_signature")->as_string();
  sig[5] = sig[5] == 'a' ? 'b' : 'a';
  head_is(json::write_sorted(forged));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::ProofInvalid);
  head_is(service->sth_answer(e + 1, r, 1700000000));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::ProofInvalid);
  RootHash other = r;
  other[0] ^= 1;
  head_is(service->sth_answer(e, other, 1700000000));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::ProofInvalid);
  EXPECT_FALSE(me.seen_directory_head.has_value());

  // Accepted once: the head is remembered.
  ASSERT_TRUE(lookup(keys.vrf_public_key, log_key).has_value());
  EXPECT_EQ(me.seen_directory_head, (DirectoryHead{e, r}));
  // The same head again passes; its timestamp plays no part.
  head_is(service->sth_answer(e, r, -1));
  EXPECT_TRUE(lookup(keys.vrf_public_key, log_key).has_value());

  // Roll-back: a smaller tree, or the same size with another root, however well signed. The
  // registry's answer is made to agree with the head so that only the roll-back rule can fire.
  const auto answer_at = [&](std::uint64_t size, const RootHash& root_hash) {
    json::Value a = honest_answer();
    a.set("epoch", json::Value::number(size));
    a.set("root_hash", json::Value::string(hex_encode(root_hash)));
    service->script(answer("GET", "/username/alice", json::write_sorted(a)));
    head_is(service->sth_answer(size, root_hash, 1700000000));
  };
  answer_at(e - 1, other);
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::HeadRolledBack);
  answer_at(e, other);
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::HeadRolledBack);
  EXPECT_EQ(me.seen_directory_head, (DirectoryHead{e, r}));

  // A larger tree passes whatever its root; it is stored before the proof is checked, so a
  // proof that then fails leaves the new head behind.
  Client gina = new_client();
  service->seed_username("gina", gina.account_id);
  json::Value tampered = honest_answer();
  auto proof =
      vl::keytrans::parse_lookup_proof(json::write_sorted(*tampered.find("proof"))).value();
  proof.commitment_nonce[1] ^= 1;
  tampered.set("proof", parse(vl::keytrans::write_lookup_proof(proof)));
  service->script(answer("GET", "/username/alice", json::write_sorted(tampered)));
  EXPECT_EQ(lookup(keys.vrf_public_key, log_key).error(), ClientErrorKind::ProofInvalid);
  EXPECT_EQ(me.seen_directory_head, (DirectoryHead{e + 1, root()}));
  EXPECT_TRUE(lookup(keys.vrf_public_key, log_key).has_value());
}

// What a lookup verified of a name holds every later tree to it: the same version still from
// the same epoch with the same account, or a newer one published after the tree in which the
// older was shown fresh. Copies of the service's own state (same keys, so their heads are
// validly signed) grow the other way and answer for it; each is a history that does not
// extend the one seen. A real rebinding is refused until the caller accepts it.
TEST(KeyTransparencyHistory, ANameGoesOnFromWhatALookupVerified) {
  namespace fs = std::filesystem;
  const fs::path dir = ::testing::TempDir() + "kt-history-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  devservice::Config config;
  config.state_file = dir / "honest.json";
  auto honest = DevService::start(config);
  ASSERT_TRUE(honest.has_value()) << honest.error();
  HttpRelayTransport transport((*honest)->base_url());
  Client alice = new_client(), mallory = new_client(), me = new_client();
  ASSERT_TRUE(publish_directory_card(alice, transport).has_value());
  ASSERT_TRUE(publish_directory_card(mallory, transport).has_value());
  const auto keep_state = [&](const char* name) {
    fs::copy_file(dir / "honest.json", dir / name);
    return dir / name;
  };
  const fs::path before_claim = keep_state("before-claim.json");
  ASSERT_EQ(claim_username_with_pop(alice, transport, "alice").value(), ClaimOutcome::Created);
  const fs::path after_claim = keep_state("after-claim.json");
  (*honest)->seed_username("bob", new_client().account_id);

  const devservice::Keys keys = (*honest)->keys();
  HybridPublicKeyBytes log_key{};
  std::copy(keys.log_public_key.begin(), keys.log_public_key.end(), log_key.begin());
  const auto look = [&](bool accept = false) {
    LookupOptions options;
    options.accept_new_account = accept;
    return lookup_username_verified(me, transport, "alice", keys.vrf_public_key, log_key, options);
  };
  ASSERT_TRUE(look().has_value());
  ASSERT_EQ(me.seen_names.size(), 1u);
  const NameBinding first = me.seen_names.at("alice");
  EXPECT_EQ(first.account_id, alice.account_id);
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.seen_at, first.published + 1);

  // A copy of a kept state grown by `grow` answers the next lookup, head included.
  std::vector<std::unique_ptr<DevService>> forks;
  const auto answered_by_fork = [&](const fs::path& from,
                                    const std::function<void(DevService&)>& grow) {
    const fs::path file = dir / ("fork-" + std::to_string(forks.size()) + ".json");
    fs::copy_file(from, file);
    devservice::Config fork_config;
    fork_config.state_file = file;
    auto fork = DevService::start(fork_config);
    ASSERT_TRUE(fork.has_value()) << fork.error();
    grow(**fork);
    const json::Value a = parse((*fork)->username_answer("alice"));
    (*honest)->script(answer("GET", "/username/alice", json::write_sorted(a)));
    (*honest)->script(
        answer("GET", "/kt/sth",
               (*fork)->sth_answer(*a.find("epoch")->as_u64(),
                                   hash_of(*a.find("root_hash")->as_string()), 1700000000)));
    forks.push_back(std::move(*fork));
  };
  // Other names until the service's tree is larger than the last head the client accepted, so
  // that only the name's history can refuse what it answers.
  int others = 0;
  const auto grow_past_seen = [&](DevService& s) {
    while (*parse(s.username_answer("alice")).find("epoch")->as_u64() <=
           me.seen_directory_head->tree_size) {
      s.seed_username("other" + std::to_string(others++), new_client().account_id);
    }
  };
  const auto refused_as_history = [&](const char* what) {
    const auto held = me.seen_names;
    auto got = look(true);
    ASSERT_FALSE(got.has_value()) << what << ": alice mapped to "
                                  << hex_encode(got->account_id.view());
    EXPECT_EQ(got.error(), ClientErrorKind::HistoryInconsistent) << what;
    EXPECT_EQ(me.seen_names, held) << what;
  };

  answered_by_fork(before_claim, [&](DevService& s) {
    s.seed_username("alice", mallory.account_id);
    grow_past_seen(s);
  });
  refused_as_history("the same version bound to another account");
  answered_by_fork(after_claim, [&](DevService& s) {
    s.rebind_username("alice", mallory.account_id);
    grow_past_seen(s);
  });
  refused_as_history("a newer version published in a tree already seen");

  // The honest log moves the name on: refused as a new account until that is accepted.
  grow_past_seen(**honest);
  (*honest)->rebind_username("alice", mallory.account_id);
  auto rebound = look();
  ASSERT_FALSE(rebound.has_value());
  EXPECT_EQ(rebound.error(), ClientErrorKind::NameRebound);
  EXPECT_EQ(me.seen_names.at("alice"), first);
  auto accepted = look(true);
  ASSERT_TRUE(accepted.has_value()) << fmt_client_error(accepted.error());
  EXPECT_EQ(accepted->account_id, mallory.account_id);
  EXPECT_EQ(me.seen_names.at("alice").account_id, mallory.account_id);
  EXPECT_EQ(me.seen_names.at("alice").version, 2u);
  EXPECT_TRUE(look().has_value());

  answered_by_fork(after_claim, grow_past_seen);
  refused_as_history("the older version again in a larger tree");

  // What the client saw of its names survives its pickle.
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  const vl::crypto::FixedView<32> key(raw);
  auto restored = restore_client(save_client(me, key), key);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->seen_names, me.seen_names);
  forks.clear();
  honest->reset();
  fs::remove_all(dir);
}

// A directory that holds the VRF key can prove any binding against a root of its own making.
// A copy of the service's state (same keys) rebinds "alice" to Mallory, and the service answers
// with that copy's lookup: a valid proof against a root the log never signed.
TEST(KeyTransparencyForgery, ARootTheLogNeverSignedIsRefusedFromTheFirstLookup) {
  const std::string dir = ::testing::TempDir() + "kt-forged-root-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::filesystem::path honest_file = dir + "/honest.json",
                              forger_file = dir + "/forger.json";
  std::filesystem::remove(honest_file);
  std::filesystem::remove(forger_file);
  devservice::Config config;
  config.state_file = honest_file;
  auto honest = DevService::start(config);
  ASSERT_TRUE(honest.has_value()) << honest.error();
  HttpRelayTransport transport((*honest)->base_url());
  Client alice = new_client(), mallory = new_client();
  ASSERT_TRUE(publish_directory_card(alice, transport).has_value());
  ASSERT_TRUE(publish_directory_card(mallory, transport).has_value());
  ASSERT_EQ(claim_username_with_pop(alice, transport, "alice").value(), ClaimOutcome::Created);
  std::filesystem::copy_file(honest_file, forger_file);
  config.state_file = forger_file;
  auto forger = DevService::start(config);
  ASSERT_TRUE(forger.has_value()) << forger.error();
  (*forger)->rebind_username("alice", mallory.account_id);
  const std::string forged = (*forger)->username_answer("alice");
  ASSERT_EQ(*parse(forged).find("account_id")->as_string(), hex_encode(mallory.account_id.view()));

  const devservice::Keys keys = (*honest)->keys();
  HybridPublicKeyBytes log_key{};
  std::copy(keys.log_public_key.begin(), keys.log_public_key.end(), log_key.begin());
  const std::optional<vl::Bytes> no_vrf_pin, vrf_pin = keys.vrf_public_key;
  const std::optional<HybridPublicKeyBytes> no_log_pin, log_pin = log_key;
  struct Case {
    const char* what;
    const std::optional<vl::Bytes>& vrf;
    const std::optional<HybridPublicKeyBytes>& log;
  };
  for (const Case& c :
       {Case{"nothing pinned", no_vrf_pin, no_log_pin}, Case{"VRF key pinned", vrf_pin, no_log_pin},
        Case{"both pinned", vrf_pin, log_pin}}) {
    Client me = new_client();
    (*honest)->script(answer("GET", "/username/alice", forged));
    auto found = lookup_username_verified(me, transport, "alice", c.vrf, c.log);
    ASSERT_FALSE(found.has_value())
        << c.what << ": alice mapped to " << hex_encode(found->account_id.view());
    EXPECT_EQ(found.error(), ClientErrorKind::ProofInvalid) << c.what;
    // The honest answer still verifies.
    auto real = lookup_username_verified(me, transport, "alice", c.vrf, c.log);
    ASSERT_TRUE(real.has_value()) << c.what;
    EXPECT_EQ(real->account_id, alice.account_id) << c.what;
  }
  // Once pinned, a head signed by another log key is refused too, even when it names the
  // forged root: the forger's own log would sign it.
  auto other = DevService::start({});
  ASSERT_TRUE(other.has_value());
  const json::Value forged_answer = parse(forged);
  Client me = new_client();
  (*honest)->script(answer("GET", "/username/alice", forged));
  (*honest)->script(answer(
      "GET", "/kt/sth",
      (*other)->sth_answer(*forged_answer.find("epoch")->as_u64(),
                           hash_of(*forged_answer.find("root_hash")->as_string()), 1700000000)));
  EXPECT_EQ(lookup_username_verified(me, transport, "alice", vrf_pin, log_pin).error(),
            ClientErrorKind::ProofInvalid);
  honest->reset();
  forger->reset();
  std::filesystem::remove_all(dir);
}

TEST_F(KeyTransparency, WitnessQuorumRules) {
  const auto witnessed_is = [&](const devservice::WitnessedOptions& o) {
    service->script(answer("GET", "/kt/sth/witnessed", service->witnessed_answer(o)));
  };
  const auto check = [&](const WitnessPolicy& p) {
    me.witness_policy = p;
    return lookup(keys.vrf_public_key, log_key);
  };
  EXPECT_TRUE(check(policy(2)).has_value());
  EXPECT_TRUE(check(policy(3)).has_value());

  // Policies that can never pass.
  for (std::int32_t q : {0, -1, 4})
    EXPECT_EQ(check(policy(q)).error(), ClientErrorKind::WitnessQuorum) << q;
  WitnessPolicy none = policy(1);
  none.witnesses.clear();
  EXPECT_EQ(check(none).error(), ClientErrorKind::WitnessQuorum);
  WitnessPolicy one_group = policy(2);
  for (auto& w : one_group.witnesses) w.group = 7;
  EXPECT_EQ(check(one_group).error(), ClientErrorKind::WitnessQuorum);
  WitnessPolicy auditor_too = policy(2);
  auditor_too.witnesses.push_back({*session::parse_hybrid_public_key(*keys.auditor_public_key), 9});
  EXPECT_EQ(check(auditor_too).error(), ClientErrorKind::WitnessQuorum);

  // What the witnessed head carries.
  devservice::WitnessedOptions misindexed;
  misindexed.misindex = {{2, 99}};
  witnessed_is(misindexed);
  EXPECT_TRUE(check(policy(2)).has_value());  // the out-of-range one is ignored, two remain
  witnessed_is(misindexed);
  EXPECT_EQ(check(policy(3)).error(), ClientErrorKind::WitnessQuorum);
  devservice::WitnessedOptions repeated;
  repeated.repeat = {1};
  repeated.drop = {2};
  witnessed_is(repeated);
  EXPECT_EQ(check(policy(3)).error(), ClientErrorKind::WitnessQuorum);  // a repeat counts once
  devservice::WitnessedOptions only_group_two;
  only_group_two.corrupt = {0};
  witnessed_is(only_group_two);
  EXPECT_EQ(check(policy(2)).error(), ClientErrorKind::WitnessQuorum);
  for (auto mutate : std::initializer_list<std::function<void(devservice::WitnessedOptions&)>>{
           [](auto& o) { o.drop_auditor = true; }, [](auto& o) { o.corrupt_auditor = true; },
           [](auto& o) { o.corrupt_log = true; }, [&](auto& o) { o.tree_size = epoch() + 1; },
           [&](auto& o) {
             RootHash other = root();
             other[31] ^= 1;
             o.root = other;
           }}) {
    devservice::WitnessedOptions o;
    mutate(o);
    witnessed_is(o);
    EXPECT_EQ(check(policy(2)).error(), ClientErrorKind::WitnessQuorum);
  }
  service->script(devservice::Fault::reject("GET", "/kt/sth/witnessed", 404, ""));
  EXPECT_EQ(check(policy(2)).error(), ClientErrorKind::WitnessQuorum);
  service->script(devservice::Fault::reject("GET", "/kt/sth/witnessed", 500, ""));
  EXPECT_EQ(check(policy(2)).error(), ClientErrorKind::Transport);

  // Without the log key the quorum cannot be judged, and nothing is fetched for it.
  service->clear_requests();
  me.witness_policy = policy(2);
  EXPECT_EQ(check_witness_quorum(me, *transport, epoch(), root(), std::nullopt).error(),
            ClientErrorKind::WitnessQuorum);
  EXPECT_TRUE(paths().empty());
  // A lookup without a pinned log key judges it with the key the service names.
  ASSERT_TRUE(lookup(keys.vrf_public_key, std::nullopt).has_value());
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /username/alice", "GET /kt/vrf-key", "GET /kt/sth",
                                      "GET /kt/sth/witnessed", alice_card_path()}));
}

TEST(WitnessTally, CountsEachWitnessAndGroupOnce) {
  // Pure counting, with keys made here: two witnesses in one group, one in another.
  std::vector<session::HybridIdentity> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(session::generate_identity());
  const TreeHead head{5, RootHash{9}, 42};
  const vl::Bytes message = vl::keytrans::tree_head_message(kt_domain(), head.tree_size,
                                                            head.root_hash, head.timestamp_s);
  const auto sign = [&](int i) {
    auto s = session::hybrid_sign(ids[static_cast<std::size_t>(i)], message);
    return vl::Bytes(s.begin(), s.end());
  };
  const auto pub = [&](int i) {
    return session::identity_public_key(ids[static_cast<std::size_t>(i)]);
  };
  const std::vector<WitnessKey> witnesses{{pub(1), 1}, {pub(2), 1}, {pub(3), 2}, {pub(1), 1}};
  const std::vector<Cosignature> cosigs{
      {0, sign(1)}, {3, sign(1)}, {1, sign(2)}, {2, sign(0)}, {7, sign(3)}};
  const CosignatureTally t =
      tally_cosignatures(pub(0), pub(4), head, sign(0), sign(4), witnesses, cosigs);
  EXPECT_TRUE(t.log_valid);
  EXPECT_TRUE(t.auditor_valid);
  EXPECT_EQ(t.witnesses, 2);  // witness 1 listed twice, witness 3's signature is the log's
  EXPECT_EQ(t.groups, 1);
  const auto log = session::hybrid_public_key_bytes(pub(0));
  const auto auditor = session::hybrid_public_key_bytes(pub(4));
  EXPECT_FALSE(evaluate_witness_quorum(log, head, sign(0), auditor, sign(4), witnesses, cosigs, 2));
  std::vector<Cosignature> with_group_two = cosigs;
  with_group_two.push_back({2, sign(3)});
  EXPECT_TRUE(
      evaluate_witness_quorum(log, head, sign(0), auditor, sign(4), witnesses, with_group_two, 3));
  EXPECT_FALSE(
      evaluate_witness_quorum(log, head, sign(0), auditor, sign(4), witnesses, with_group_two, 4));
  EXPECT_TRUE(verify_sth_signature(log, head, sign(0)));
  EXPECT_FALSE(verify_sth_signature(log, TreeHead{5, RootHash{9}, 43}, sign(0)));
}

}  // namespace
}  // namespace velsora::client
