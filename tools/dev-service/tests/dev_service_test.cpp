// The service over real HTTP on loopback: every check of every endpoint in order, route proofs,
// waits and expiry, the key-transparency answers and persistence.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <velsora/client/kt_domain.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/card.hpp>
#include <velsora/sealedbox/envelope.hpp>
#include <velsora/session/bundle.hpp>
#include <velsora/session/identity.hpp>
#include <velsora/session/kem.hpp>
#include <velsora/session/olm_account.hpp>
#include <velsora/session/proofs.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/x25519.hpp>
#include <vl/json/json.hpp>
#include <vl/keytrans/keytrans.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace velsora::devservice {
namespace {

namespace session = velsora::session;
namespace json = vl::json;
using namespace std::chrono_literals;

// Hex text is how bytes travel in the JSON bodies, headers and paths of these tests, and how they
// show in failure messages.
std::string hex(vl::ByteView b) { return vl::crypto::hex_encode(b); }
std::string hex(const AccountId& id) { return hex(id.view()); }

// DevService::start reports failure as a value. Throwing its text here makes a test whose service
// did not come up fail with the service's own reason instead of on a null pointer.
std::unique_ptr<DevService> start(Config config = {}) {
  auto s = DevService::start(std::move(config));
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// Sixty seconds is far above the one-second hold that WaitsAndExpiry sets, so a wait the service
// holds open is not cut off from the client's side, while a service that hangs still ends the
// test.
httplib::Client client(const DevService& s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(60, 0);
  return c;
}

// Needs a result that holds a response, since `r` is read without a check. A body that is not JSON
// gives "<not json>" and a missing or non-string reason gives "", so a comparison with the
// expected reason fails readably instead of crashing.
std::string reason_of(const httplib::Result& r) {
  auto v = json::parse(r->body);
  if (!v) return "<not json>";
  const json::Value* why = v->find("reason");
  return why && why->is_string() ? *why->as_string() : "";
}

// An account as a client would hold it: identity, Olm account, a published card.
struct Account {
  // The order of the three members matters: they are initialised in the order they are declared,
  // and both `pub` and `id` are computed from `identity`. Whoever replaces `identity` later has to
  // recompute the other two, as account_of does.
  session::HybridIdentity identity = session::generate_identity();
  std::array<std::uint8_t, 1344> pub =
      session::hybrid_public_key_bytes(session::identity_public_key(identity));
  AccountId id = session::derive_account_id(session::identity_public_key(identity));

  // Each call makes a new Olm account and a new KEM key pair, so two calls on one Account give two
  // different cards of the same identity. The directory tests use this to replace one card by
  // another. The secrets behind the card are dropped on return, so it can be published and fetched
  // but not used to open a session.
  std::string card_json() {
    auto olm = session::new_olm_account();
    auto kem = session::generate_kem_keypair();
    model::ContactCard card;
    card.bundle =
        session::create_prekey_bundle(olm, identity, session::kem_encapsulation_key(kem), 1);
    card.device_pub.fill(9);
    return model::contact_card_json(card);
  }
  // The signature is made over the card's own bytes, while the body carries them as hex. The two
  // signing functions are not interchangeable: PairingCodes posts a body signed for the directory
  // to the pairing endpoint and expects 403. Sorted keys without spaces let the tests find and
  // edit a member by its exact text.
  std::string publish_body(const std::string& card, bool pairing = false) {
    const auto sig = pairing ? session::sign_pairing_publish(identity, vl::as_bytes(card))
                             : session::sign_directory_publish(identity, vl::as_bytes(card));
    json::Value b = json::Value::object();
    b.set("card", json::Value::string(hex(vl::as_bytes(card))));
    b.set("identity_pub", json::Value::string(hex(pub)));
    b.set("pop_sig", json::Value::string(hex(sig)));
    return json::write_sorted(b);
  }
  // The timestamp goes both into the signature and into a header, so changing one without the
  // other makes the proof fail. `flip` changes one bit after signing: the header keeps its length
  // and its digits, and the signature check is what has to refuse it.
  httplib::Headers pop(std::int64_t ts, bool flip = false) {
    auto sig = session::sign_route_pop(identity, id, 0x01, static_cast<std::uint64_t>(ts));
    if (flip) sig[100] ^= 1;
    return {{"x-velsora-identity-pub", hex(pub)},
            {"x-velsora-pop-timestamp", std::to_string(ts)},
            {"x-velsora-route-pop", hex(sig)}};
  }
  // Signs the name exactly as given, whether or not it is a permitted one, so that a refusal of
  // "Alice" comes from the name's form and not from a signature that fails.
  std::string claim_body(const std::string& name) {
    const auto sig = session::sign_username_claim(identity, name);
    json::Value b = json::Value::object();
    b.set("identity_pub", json::Value::string(hex(pub)));
    b.set("pop_sig", json::Value::string(hex(sig)));
    b.set("username", json::Value::string(name));
    return json::write_sorted(b);
  }
};

// This is the real clock in whole seconds and knows nothing of advance_clock on a service. A test
// that has moved the service's clock must add the same amount itself, as WaitsAndExpiry does with
// now() + 86400.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The recipient key is made up, since these tests need a well-formed envelope and do not open it.
// AKilledServiceKeepsEveryEnvelope... also relies on two calls giving different bytes: it tells
// envelopes apart by their content and reports a repeated one as kept twice. Failure throws
// because gtest's ASSERT macros cannot be used in a function that returns a value.
vl::Bytes envelope() {
  std::array<std::uint8_t, 32> recipient{};
  recipient[0] = 9;
  sealedbox::EnvelopeHeader header;
  auto env = sealedbox::seal_envelope(recipient, vl::as_bytes("hello"), header,
                                      sealedbox::EnvelopeProfile{});
  if (!env) throw std::runtime_error("seal failed");
  return sealedbox::encode_sealed_envelope(*env);
}

// `token_byte` fills the whole 32-byte replay token, so the same number means the same token and
// another number a fresh one. Two submits that both leave it at 1 collide on one service, which is
// how the replay case below is made.
std::string submit_body(const AccountId& route, vl::ByteView ct, std::uint8_t token_byte = 1) {
  json::Value verdict = json::Value::object();
  verdict.set("accepted", json::Value::boolean(true));
  verdict.set("can_persist_ciphertext", json::Value::boolean(true));
  verdict.set("can_send", json::Value::boolean(true));
  verdict.set("reason_code", json::Value::number(0));
  verdict.set("requires_user_action", json::Value::boolean(false));
  std::array<std::uint8_t, 32> token{};
  token.fill(token_byte);
  // Filler of the right length; the tests vary the ciphertext, the route and the token and leave
  // this alone.
  std::array<std::uint8_t, 96> header{};
  header.fill(5);
  json::Value b = json::Value::object();
  b.set("ciphertext", json::Value::string(hex(ct)));
  // This is 1 MiB, one byte less than the ciphertext `big` in SubmitChecksInOrder, which is
  // refused with 413.
  b.set("max_ciphertext_len", json::Value::number(1048576));
  b.set("max_queue_ttl_s", json::Value::number(86400));
  b.set("outbound_send", std::move(verdict));
  b.set("padding_bucket", json::Value::number(3));
  b.set("queue_ttl_s", json::Value::number(300));
  b.set("replay_token", json::Value::string(hex(token)));
  b.set("route_id", json::Value::string(hex(route)));
  b.set("sealed_header", json::Value::string(hex(header)));
  return json::write_sorted(b);
}

// The cases run in order against one service and build on each other. The malformed, empty,
// oversized and bad-envelope submits carry token 1, as `good` does, and `good` still gets 200
// after them: a refused submit does not use up its token. Sending `good` again then gets 409.
TEST(DevService, SubmitChecksInOrder) {
  auto s = start();
  auto c = client(*s);
  Account a;
  const vl::Bytes env = envelope();
  std::string good = submit_body(a.id, env);
  std::string bad_route = good;
  // A route id is 64 digits. Its replacement has 62, an even count of valid digits, so the length
  // is the one thing wrong with it.
  bad_route.replace(bad_route.find(hex(a.id)), 64, std::string(62, 'a'));
  const vl::Bytes big(1048577, 1);
  // The envelope's digits: an odd count or a non-digit is a bad request; upper case is taken.
  const std::string env_hex = hex(env);
  // `upper` takes token 9 because token 1 has been spent by `good` when its turn comes; with token
  // 1 it would be answered 409 and say nothing about upper-case digits.
  std::string odd_digits = good, bad_digit = good, upper = submit_body(a.id, env, 9);
  // Dropping the first digit leaves an odd count, whereas the next edit keeps the count even and
  // spoils one digit, so each body breaks a single rule.
  odd_digits.replace(odd_digits.find(env_hex), env_hex.size(), env_hex.substr(1));
  bad_digit.replace(bad_digit.find(env_hex) + 10, 1, "g");
  std::string upper_hex = env_hex;
  for (auto& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.find(env_hex), env_hex.size(), upper_hex);
  struct Case {
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"not json", 400, "bad_request"},
      {"{}", 400, "bad_request"},
      {bad_route, 400, "bad_request"},
      {submit_body(a.id, vl::Bytes{}), 400, "empty_ciphertext"},
      {submit_body(a.id, big), 413, "ciphertext_too_large"},
      {submit_body(a.id, vl::Bytes{1, 2, 3}), 400, "bad_envelope"},
      {odd_digits, 400, "bad_request"},
      {bad_digit, 400, "bad_request"},
      {good, 200, nullptr},
      {good, 409, "replay_token_reused"},
      {upper, 200, nullptr},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/relay/submit", cs.body, "application/json");
    ASSERT_TRUE(r);
    // The body is cut to 60 characters in the message because the oversized case is more than two
    // million digits long.
    EXPECT_EQ(r->status, cs.status) << cs.body.substr(0, 60);
    if (cs.reason) {
      EXPECT_EQ(reason_of(r), cs.reason);
    }
  }
  // Two submits were answered 200, `good` and `upper`, so two envelopes are queued. The second
  // came in as upper-case digits and equals the original bytes, so what is queued is the decoded
  // envelope and not the text that was sent.
  ASSERT_EQ(s->queue(a.id).size(), 2u);
  EXPECT_EQ(s->queue(a.id).at(1), env);
}

// No envelope is queued in this test, so a poll whose proof holds is answered 404. Here 404 means
// that the proof was accepted, and the refusals are told apart by their reason.
TEST(DevService, RouteProofs) {
  Config cfg;
  cfg.hold = 0s;
  auto s = start(cfg);
  auto c = client(*s);
  Account a, b;
  const std::string path = "/relay/poll/" + hex(a.id);
  auto poll = [&](httplib::Headers h) {
    auto r = c.Get(path.c_str(), h);
    return std::pair{r->status, reason_of(r)};
  };
  // Taken once, so that the window checks at the end measure the age of the proofs from a single
  // moment.
  const std::int64_t t = now();
  // Headers is a multimap: emplace alone would add a second value beside the old one and turn the
  // request into the repeated-header case below. Hence the erase first.
  auto with = [](httplib::Headers h, const std::string& name, const std::string& value) {
    h.erase(name);
    h.emplace(name, value);
    return h;
  };
  EXPECT_EQ(poll({}), std::pair(401, std::string("missing_route_pop")));
  // A header sent twice is treated like a missing one, even though both values here are the same
  // and valid.
  auto twice = a.pop(t);
  twice.emplace("x-velsora-pop-timestamp", std::to_string(t));
  EXPECT_EQ(poll(twice).second, "missing_route_pop");
  // The key is 1344 bytes, or 2688 digits; without the first there are 2687, which cannot be
  // decoded to bytes.
  EXPECT_EQ(poll(with(a.pop(t), "x-velsora-identity-pub", hex(a.pub).substr(1))).second,
            "bad_route_pop");
  // These read as 5, 0 and 5 to a lenient number parser and would then be far too old. The answer
  // is bad_route_pop and not route_pop_expired, so the spelling of the number is judged before its
  // age.
  for (const char* ts : {"+5", "-0", "05"}) {
    EXPECT_EQ(poll(with(a.pop(t), "x-velsora-pop-timestamp", ts)).second, "bad_route_pop") << ts;
  }
  // The proof of `b` is genuine, but for the account of `b`: the key it carries does not lead to
  // the account id in the path.
  EXPECT_EQ(poll(b.pop(t)).second, "route_pop_account_mismatch");
  EXPECT_EQ(poll(a.pop(t, true)).second, "bad_route_pop");
  // Properly signed but 200 seconds old, beyond the 120-second window, so the reason is its age
  // and not its signature.
  EXPECT_EQ(poll(a.pop(t - 200)).second, "route_pop_expired");
  // A proof that held is taken again as it stands (a poll repeats it for every envelope), but
  // for its own route only and within its window only.
  const httplib::Headers held = a.pop(t);
  EXPECT_EQ(poll(held).first, 404);
  EXPECT_EQ(poll(held).first, 404);
  auto other = c.Get(("/relay/poll/" + hex(b.id)).c_str(), held);
  EXPECT_EQ(reason_of(other), "route_pop_account_mismatch");
  // Exactly the window passes (a generous margin for the clock ticking during the test).
  s->advance_clock(120 - 2);
  EXPECT_EQ(poll(a.pop(t)).first, 404);
  EXPECT_EQ(poll(held).first, 404);
  // The clock is now 128 seconds ahead of the proofs, past the window. `held` has to expire as
  // well: having been accepted earlier does not lengthen its life.
  s->advance_clock(10);
  EXPECT_EQ(poll(a.pop(t)).second, "route_pop_expired");
  EXPECT_EQ(poll(held).second, "route_pop_expired");
  // Four digits are no route id. The request is refused as malformed although the proof headers
  // are well formed.
  EXPECT_EQ(c.Get("/relay/poll/ABCD", a.pop(t))->status, 400);
}

// These polls carry no x-velsora-ack header, so each one takes the oldest envelope off the queue.
// Once the three are gone the answer is 404 with an empty object.
TEST(DevService, PollHandsOutEnvelopesInOrderOnce) {
  auto s = start();
  auto c = client(*s);
  Account a;
  // Holds each byte value from 0 to 255 once, so the comparison of the answer covers the hex form
  // of all of them.
  vl::Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  // seed_envelope puts bytes on the queue without the checks of a submit; a ciphertext as short as
  // this one would be refused there as bad_envelope.
  s->seed_envelope(a.id, vl::Bytes{1});
  s->seed_envelope(a.id, vl::Bytes{2});
  s->seed_envelope(a.id, every);
  const std::string path = "/relay/poll/" + hex(a.id);
  for (std::string want : {std::string("01"), std::string("02"), hex(every)}) {
    auto r = c.Get(path.c_str(), a.pop(now()));
    ASSERT_EQ(r->status, 200);
    // The whole body is compared and not just one member, so an id slipping into the plain answer
    // would be noticed.
    EXPECT_EQ(r->body, "{\"ciphertext\":\"" + want + "\"}");
  }
  EXPECT_EQ(c.Get(path.c_str(), a.pop(now()))->status, 404);
  EXPECT_EQ(c.Get(path.c_str(), a.pop(now()))->body, "{}");
}

// A poll that acknowledges: each envelope is handed out with its digest as id and stays queued
// (handed out again) until a poll names that id; every copy of it then goes, and the removal is
// on disk before the answer. A poll without the header still takes each envelope once.
TEST(DevService, AcknowledgingPollsKeepEachEnvelopeUntilItIsAcknowledged) {
  namespace fs = std::filesystem;
  // The process id keeps two test processes running at once out of each other's directory.
  const fs::path dir =
      fs::temp_directory_path() / ("vl-devservice-ack-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would otherwise be loaded as the state
  // of this test.
  fs::remove_all(dir);
  Config cfg;
  cfg.state_file = dir / "state.json";
  Account a;
  const vl::Bytes one{1}, two{2}, three{3};
  // An envelope's id is the SHA-256 of its bytes, so equal envelopes share one id. That is why a
  // single acknowledgement removes both copies of `one`.
  auto id_of = [](const vl::Bytes& b) { return hex(vl::crypto::sha256(b)); };
  const std::string path = "/relay/poll/" + hex(a.id);
  // Takes the service as a parameter and makes a client for each call, because the test restarts
  // the service and the port may change. "none" acknowledges nothing but still selects the
  // acknowledging kind of poll.
  auto poll = [&](const DevService& s, const std::string& acks) {
    auto c = client(s);
    httplib::Headers h = a.pop(now());
    h.emplace("x-velsora-ack", acks);
    return c.Get(path.c_str(), h);
  };
  auto answer = [&](const vl::Bytes& b) {
    return "{\"ciphertext\":\"" + hex(b) + "\",\"id\":\"" + id_of(b) + "\"}";
  };
  {
    auto s = start(cfg);
    // `one` is queued first and third. After its id is acknowledged the queue must be two, three;
    // removing just the first copy would leave two, one, three.
    for (const auto* b : {&one, &two, &one, &three}) s->seed_envelope(a.id, *b);
    // Two polls in a row get the same envelope, and the count of four below confirms that neither
    // of them took anything.
    for (int i = 0; i < 2; ++i) {
      auto r = poll(*s, "none");
      ASSERT_EQ(r->status, 200);
      EXPECT_EQ(r->body, answer(one));
    }
    EXPECT_EQ(s->queue(a.id).size(), 4u);
    // An id nobody holds changes nothing; the copy of `one` goes with it.
    auto r = poll(*s, id_of(one) + "," + id_of(vl::Bytes{9}));
    ASSERT_EQ(r->status, 200);
    // The answer to the poll that acknowledges already carries the next envelope, so a client
    // needs one request for each envelope and not two.
    EXPECT_EQ(r->body, answer(two));
    EXPECT_EQ(s->queue(a.id), (std::vector<vl::Bytes>{two, three}));
  }
  {
    auto s = start(cfg);  // the acknowledgement was on disk
    EXPECT_EQ(s->queue(a.id), (std::vector<vl::Bytes>{two, three}));
    // A batch: each poll names the last envelope it holds and is handed the one behind it,
    // until none is; a name the route does not hold starts from the oldest again.
    auto behind = [&](const std::string& acks, const std::string& after) {
      auto c = client(*s);
      httplib::Headers h = a.pop(now());
      h.emplace("x-velsora-ack", acks);
      h.emplace("x-velsora-after", after);
      return c.Get(path.c_str(), h);
    };
    // The queue is two, three. Behind two lies three, and behind three lies nothing, which is
    // answered 404 although two envelopes are still queued.
    EXPECT_EQ(behind("none", id_of(two))->body, answer(three));
    EXPECT_EQ(behind("none", id_of(three))->status, 404);
    EXPECT_EQ(behind("none", id_of(vl::Bytes{9}))->body, answer(two));
    // The acknowledgement removes two before its place is looked up. The id named in
    // x-velsora-after is then unknown to the route, so the search starts from the oldest envelope,
    // which is now three.
    EXPECT_EQ(behind(id_of(two), id_of(two))->body, answer(three));  // acknowledged first
    EXPECT_EQ(s->queue(a.id), (std::vector<vl::Bytes>{three}));
    // x-velsora-after names exactly one envelope. "none" and a list of ids are both valid in
    // x-velsora-ack but are refused here.
    for (const std::string& bad : {std::string("none"), id_of(one) + "," + id_of(two)}) {
      auto r = behind("none", bad);
      EXPECT_EQ(r->status, 400) << bad;
      EXPECT_EQ(reason_of(r), "bad_after") << bad;
    }
    EXPECT_EQ(poll(*s, "none")->body, answer(three));
    // Acknowledging the last envelope gives the same answer as an empty mailbox, 404 with {}; the
    // removal itself is checked on the queue below.
    auto last = poll(*s, id_of(three));
    EXPECT_EQ(last->status, 404);
    EXPECT_EQ(last->body, "{}");
    EXPECT_TRUE(s->queue(a.id).empty());
    s->seed_envelope(a.id, one);
    // Without the header, as before: handed out once, without an id.
    auto c = client(*s);
    auto plain = c.Get(path.c_str(), a.pop(now()));
    EXPECT_EQ(plain->body, "{\"ciphertext\":\"01\"}");
    EXPECT_TRUE(s->queue(a.id).empty());
    // In turn: the keyword in upper case, a digest one byte short, a list ending in a comma, a
    // list of nothing but a comma, and an id with an odd count of digits.
    for (const std::string& bad : std::vector<std::string>{
             "NONE", hex(vl::Bytes(31, 1)), id_of(one) + ",", ",", id_of(one).substr(1)}) {
      auto r = poll(*s, bad);
      EXPECT_EQ(r->status, 400) << bad;
      EXPECT_EQ(reason_of(r), "bad_ack") << bad;
    }
  }
  fs::remove_all(dir);
}

TEST(DevService, WaitsAndExpiry) {
  Config cfg;
  cfg.hold = 1s;
  auto s = start(cfg);
  Account a;
  const std::string path = "/relay/wait/" + hex(a.id);
  auto c = client(*s);
  // With nothing queued the wait is held for the configured second and then answered 204, which
  // sets it apart from the 404 of a poll.
  EXPECT_EQ(c.Get(path.c_str(), a.pop(now()))->status, 204);

  // The envelope arrives 300 ms into a hold of one second, so the 200 below shows that a request
  // already waiting is woken; one that looked at the queue just once at its start would end in
  // 204.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    s->seed_envelope(a.id, vl::Bytes{7});
  });
  auto woken = c.Get(path.c_str(), a.pop(now()));
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // whole program.
  later.join();
  EXPECT_EQ(woken->status, 200);
  // The same envelope is reported again: a wait tells that something is queued and does not take
  // it.
  EXPECT_EQ(c.Get(path.c_str(), a.pop(now()))->status, 200);  // at once while queued

  // Envelopes leave by expiry after a day.
  s->advance_clock(86400);
  // The proof has to be dated by the service's moved clock. One dated now() would be refused as
  // expired, and the test would learn nothing about the envelope.
  EXPECT_EQ(c.Get(("/relay/poll/" + hex(a.id)).c_str(), a.pop(now() + 86400))->status, 404);
}

// Every row runs against the state the rows before it left. A repeat of the current card is
// accepted, `other` then replaces it, and from there the first card is stale. The card with
// "bundle":1 is correctly signed, so its refusal is about its content; `b` signs a card made by
// `a`, so the proof holds but the identities differ.
TEST(DevService, DirectoryPublishChecks) {
  auto s = start();
  auto c = client(*s);
  Account a, b;
  const std::string card = a.card_json();
  const std::string other = a.card_json();
  std::string bad_sig = a.publish_body(card);
  // The text searched for is 11 characters long, so the edit lands on the first two digits of the
  // signature, its first byte. The card and the key stay as they were.
  bad_sig.replace(bad_sig.find("\"pop_sig\":\"") + 11, 2, "00");
  struct Case {
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"{}", 400, "bad_request"},
      {bad_sig, 403, "bad_pop"},
      {a.publish_body("{\"bundle\":1}"), 400, "bad_card"},
      {b.publish_body(card), 403, "account_mismatch"},
      {a.publish_body(card), 200, nullptr},
      {a.publish_body(card), 200, nullptr},  // a retry is not a replay
      {a.publish_body(other), 200, nullptr},
      {a.publish_body(card), 409, "stale_card"},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/directory/publish", cs.body, "application/json");
    EXPECT_EQ(r->status, cs.status) << cs.body.substr(0, 80);
    if (cs.reason) {
      EXPECT_EQ(reason_of(r), cs.reason);
    }
  }
  auto fetched = c.Get(("/directory/fetch/" + hex(a.id)).c_str());
  ASSERT_EQ(fetched->status, 200);
  auto v = json::parse(fetched->body);
  // The refused stale card did not displace the newer one.
  EXPECT_EQ(*v->find("card")->as_string(), hex(vl::as_bytes(other)));
  // Account `b` tried to publish a card of `a` and was refused, so nothing is stored under its own
  // id either.
  EXPECT_EQ(c.Get(("/directory/fetch/" + hex(b.id)).c_str())->status, 404);
  EXPECT_EQ(c.Get("/directory/fetch/xyz")->status, 400);
}

TEST(DevService, PairingCodes) {
  auto s = start();
  auto c = client(*s);
  Account a;
  const std::string card = a.card_json();
  auto r = c.Post("/pair/publish", a.publish_body(card, true), "application/json");
  ASSERT_EQ(r->status, 200);
  const std::string code = *json::parse(r->body)->find("code")->as_string();
  // Four characters, a dash and four more.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  // The alphabet has 32 symbols, 24 letters and 8 digits. I, O, 0 and 1 are left out.
  for (char ch : code.substr(0, 4) + code.substr(5)) {
    EXPECT_NE(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(ch), std::string::npos) << code;
  }
  // The path takes the eight characters without the dash; the form with the dash is answered 404
  // below. Fetching twice succeeds, so a fetch does not use the code up.
  const std::string path = "/pair/fetch/" + code.substr(0, 4) + code.substr(5);
  EXPECT_EQ(c.Get(path.c_str())->status, 200);
  EXPECT_EQ(c.Get(path.c_str())->status, 200);
  EXPECT_EQ(c.Get(("/pair/fetch/" + code).c_str())->status, 404);
  // A directory proof does not publish a pairing.
  EXPECT_EQ(c.Post("/pair/publish", a.publish_body(card), "application/json")->status, 403);
  // One second past ten minutes, by which time the code no longer answers.
  s->advance_clock(601);
  EXPECT_EQ(c.Get(path.c_str())->status, 404);
}

TEST(DevService, UsernamesAndTheLog) {
  auto s = start();
  auto c = client(*s);
  Account a, b;
  const auto keys = s->keys();
  const auto log_key = session::decode_hybrid_public_key(keys.log_public_key);
  ASSERT_TRUE(log_key);

  // Before the first claim the log has size 0 and the root of an empty tree, the starting point
  // for the counts that follow.
  auto head = json::parse(c.Get("/kt/sth")->body);
  EXPECT_EQ(head->find("tree_size")->as_u64(), 0u);
  EXPECT_EQ(*head->find("root_hash")->as_string(), hex(vl::keytrans::empty_hash(256)));

  // The order of the rows matters. A repeated claim by the same account succeeds with
  // "created":false and adds nothing to the log; a claim by another account is refused. Two rows
  // create a name, alice and bob_2, which is why the epoch is 2 in the lookup below.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{}", 400, "{\"reason\":\"bad_request\"}"},
      {a.claim_body("Alice"), 400, "{\"reason\":\"invalid_username\"}"},
      {a.claim_body("alice"), 200, "{\"created\":true}"},
      {a.claim_body("alice"), 200, "{\"created\":false}"},
      {b.claim_body("alice"), 409, "{\"reason\":\"username_taken\"}"},
      {b.claim_body("bob_2"), 200, "{\"created\":true}"},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/username/claim", cs.body, "application/json");
    EXPECT_EQ(r->status, cs.status) << cs.body.substr(0, 60);
    EXPECT_EQ(r->body, cs.answer);
  }
  std::string forged = a.claim_body("carol");
  // The replaced text, "username":"carol" with its quotes, is 18 characters long. The signature
  // was made for carol, so the changed name no longer matches it and the claim gets 403.
  forged.replace(forged.find("\"username\":\"carol\""), 18, "\"username\":\"carl_\"");
  EXPECT_EQ(c.Post("/username/claim", forged, "application/json")->status, 403);

  auto lookup = c.Get("/username/alice");
  ASSERT_EQ(lookup->status, 200);
  auto v = json::parse(lookup->body);
  EXPECT_EQ(*v->find("account_id")->as_string(), hex(a.id));
  EXPECT_EQ(v->find("epoch")->as_u64(), 2u);
  // The proof is written out again and read with the keytrans library's own parser, then verified
  // against the published VRF key. The answer is thus judged by its mathematics and not by a copy
  // of the service's logic.
  auto proof = vl::keytrans::parse_lookup_proof(json::write_sorted(*v->find("proof")));
  ASSERT_TRUE(proof.has_value());
  auto root = vl::crypto::hex_decode(*v->find("root_hash")->as_string());
  // The root comes from the answer, while the epoch and the label are fixed here; a proof for
  // another name or another version of the log would not verify. The value it yields is the raw
  // account id.
  auto value = vl::keytrans::verify_lookup(client::kt_domain(), keys.vrf_public_key, *root, 2,
                                           vl::as_bytes("username:alice"), *proof);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, vl::Bytes(a.id.raw().begin(), a.id.raw().end()));
  EXPECT_EQ(c.Get("/username/carol")->status, 404);
  // A name of a form that cannot be claimed is simply unknown on lookup: 404, where the claim of
  // the same name got 400.
  EXPECT_EQ(c.Get("/username/Alice")->status, 404);

  // Heads and cosignatures are signed over the same 66 bytes.
  auto w = json::parse(c.Get("/kt/sth/witnessed")->body);
  // The message is rebuilt from the size, root and timestamp in the answer itself, as a client
  // would do. A signature made over other values than those shown would fail.
  const auto message = vl::keytrans::tree_head_message(
      client::kt_domain(), *w->find("tree_size")->as_u64(),
      [&] {
        vl::keytrans::Hash h{};
        auto b2 = vl::crypto::hex_decode(*w->find("root_hash")->as_string());
        std::copy(b2->begin(), b2->end(), h.begin());
        return h;
      }(),
      *w->find("timestamp_s")->as_i64());
  auto sig = vl::crypto::hex_decode(*w->find("log_signature")->as_string());
  EXPECT_TRUE(session::hybrid_verify(*log_key, message, *sig));
  const auto& cosigs = *w->find("cosignatures")->as_array();
  ASSERT_EQ(cosigs.size(), 3u);
  // Witness signatures come in index order, so position i, the witness_index field and
  // keys.witnesses[i] have to agree. The auditor's signature further down is checked for presence,
  // not verified.
  for (std::size_t i = 0; i < cosigs.size(); ++i) {
    EXPECT_EQ(cosigs[i].find("witness_index")->as_u64(), i);
    auto wk = session::decode_hybrid_public_key(keys.witnesses[i].public_key);
    EXPECT_TRUE(session::hybrid_verify(
        *wk, message, *vl::crypto::hex_decode(*cosigs[i].find("signature")->as_string())));
  }
  EXPECT_TRUE(w->find("auditor_signature") != nullptr);
}

TEST(DevService, StateSurvivesRestartAndBadFilesStopStartUp) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vl-devservice-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Config cfg;
  // The folder "sub" does not exist yet, so this also covers the service making the missing
  // folders on the way to its state file.
  cfg.state_file = dir / "sub" / "state.json";
  Account a;
  std::string card = a.card_json();
  Keys keys;
  {
    // The inner block destroys the service before the file is opened again, so what the second one
    // knows can have come only from disk.
    auto s = start(cfg);
    auto c = client(*s);
    ASSERT_EQ(c.Post("/directory/publish", a.publish_body(card), "application/json")->status, 200);
    ASSERT_EQ(c.Post("/username/claim", a.claim_body("alice"), "application/json")->status, 200);
    ASSERT_EQ(c.Post("/relay/submit", submit_body(a.id, envelope()), "application/json")->status,
              200);
    keys = s->keys();
  }
  // Exactly read and write for the owner. The comparison covers the group and other bits as well,
  // so an extra permission fails it.
  EXPECT_EQ(fs::status(*cfg.state_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    auto s = start(cfg);
    auto c = client(*s);
    EXPECT_EQ(s->keys().log_public_key, keys.log_public_key);
    EXPECT_EQ(s->keys().vrf_public_key, keys.vrf_public_key);
    EXPECT_EQ(s->queue(a.id).size(), 1u);
    EXPECT_EQ(c.Get(("/directory/fetch/" + hex(a.id)).c_str())->status, 200);
    // One username was claimed, so the log is at size 1. A fresh state would show 0, and new keys
    // would have failed the comparisons above.
    EXPECT_EQ(json::parse(c.Get("/kt/sth")->body)->find("tree_size")->as_u64(), 1u);
    EXPECT_EQ(c.Get("/username/alice")->status, 200);
  }
  // One text is not JSON at all; the other is JSON that names a format the service does not carry
  // over. Both have to stop the start and stay as they are, without a fresh state being written
  // over them.
  for (std::string corrupt : {std::string("not json"), std::string("{\"format\":2}")}) {
    {
      // The stream is a temporary that is closed at the end of the statement, so the text is on
      // disk before the service opens the file.
      std::ofstream(*cfg.state_file, std::ios::trunc) << corrupt;
    }
    EXPECT_FALSE(DevService::start(cfg).has_value());
    std::ifstream in(*cfg.state_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), corrupt);
  }
  fs::remove_all(dir);
}

TEST(DevService, ScriptedFaultsAndTheLog) {
  auto s = start();
  auto c = client(*s);
  // A scripted fault answers one matching request and is then used up, so the second request
  // reaches the real endpoint.
  s->script(Fault::reject("GET", "/kt/vrf-key", 404, ""));
  EXPECT_EQ(c.Get("/kt/vrf-key")->status, 404);
  EXPECT_EQ(c.Get("/kt/vrf-key")->status, 200);
  // A path ending in an asterisk matches by its beginning, which is how this fault catches
  // /kt/sth/witnessed.
  s->script(Fault::redirect("GET", "/kt/sth*", 302, "/elsewhere"));
  auto r = c.Get("/kt/sth/witnessed");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/elsewhere");
  // count also goes by the start of the path, and requests answered by a fault are counted like
  // the others: two for the VRF key and one for the tree head.
  EXPECT_EQ(s->count("GET", "/kt/"), 3u);
  const auto log = s->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].status, 200);
  // httplib adds such entries to a request's headers on the server side. The log is meant to show
  // what the client sent, so they must not appear in it.
  for (const auto& [name, value] : log[0].headers) {
    EXPECT_NE(name, "REMOTE_ADDR");
    EXPECT_NE(name, "LOCAL_PORT");
  }
  EXPECT_EQ(c.Get("/nowhere")->body, "{}");
}

// The binary on an ephemeral loopback port: its process, the read end of its standard output
// and the first line it wrote there.
struct BinaryRun {
  // A plain record with no destructor: the test that starts a run has to signal the process, wait
  // for `pid` and close `out` itself.
  pid_t pid = -1;
  int out = -1;
  std::string line;
};

// The result goes into `run` because ASSERT macros need a function returning void; callers wrap
// the call in ASSERT_NO_FATAL_FAILURE so that a failed pipe stops them too. Port 0 lets the system
// choose a free port, which the first line of output then tells. The child leaves with _exit when
// exec fails, so it does not go on running the tests of its parent.
void start_binary(const std::string& bin, BinaryRun& run) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(out[1], 1);
    ::execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end by now. With that copy open, a child that died
  // without a word would leave the read below waiting for ever instead of seeing the end of the
  // pipe.
  run.out = out[0];
  char ch;
  while (::read(run.out, &ch, 1) == 1 && ch != '\n') run.line.push_back(ch);
}

// The binary: the first line, refused options, SIGTERM.
TEST(DevServiceBinary, CommandLine) {
  const std::string bin = std::string(VL_DEV_SERVICE_BIN);
  // An address that is not loopback, a host name in place of an address, a hold of 40 seconds and
  // an unknown option. Each must end the program with exit code 2 before it starts to serve;
  // otherwise std::system would not return.
  for (const char* args :
       {"--listen 0.0.0.0:0", "--listen localhost:0", "--hold-seconds 40", "--bogus"}) {
    const std::string cmd = bin + " " + args + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 2) << args;
  }
  BinaryRun run;
  ASSERT_NO_FATAL_FAILURE(start_binary(bin, run));
  const pid_t pid = run.pid;
  const std::string& line = run.line;
  EXPECT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  // The port is what follows the last colon; the chosen number must be reported and not the 0 that
  // was asked for.
  EXPECT_GT(std::stoi(line.substr(line.rfind(':') + 1)), 0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Ended by its own exit and not by the signal: SIGTERM is caught and leads to an orderly stop
  // with code 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(run.out);
}

}  // namespace
}  // namespace velsora::devservice

namespace velsora::devservice {
namespace {

// The three submits carry three different tokens, so the 409 in the middle cannot come from a
// reused token. The submit to `b` neither meets the fault nor uses it up; the first submit to `a`
// does both, and the second goes through.
TEST(DevService, FaultsScopedToARouteMatchOnlyItsSubmits) {
  auto s = start();
  auto c = client(*s);
  Account a, b;
  s->script(Fault::item_already_pending(a.id));
  auto other = c.Post("/relay/submit", submit_body(b.id, envelope(), 1), "application/json");
  EXPECT_EQ(other->status, 200);
  auto refused = c.Post("/relay/submit", submit_body(a.id, envelope(), 2), "application/json");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(reason_of(refused), "item_already_pending");
  EXPECT_EQ(c.Post("/relay/submit", submit_body(a.id, envelope(), 3), "application/json")->status,
            200);
  // The log holds the bodies it was sent.
  EXPECT_FALSE(s->requests().at(1).body.empty());
}

// A write transaction of another connection on the state database, held until destroyed.
class WriteLock {
 public:
  // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
  // first write. When the constructor returns, another connection can no longer write.
  explicit WriteLock(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot hold the state database");
    }
  }
  // Nothing was written under the lock, so the rollback merely gives it up and leaves the database
  // as it was.
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
  // A copy would roll back and close the same connection a second time.
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// A submit is answered 200 only once the envelope is in the state file: while the file cannot be
// written the submit is refused with 503 (the sender keeps it queued) and the service goes on.
TEST(DevService, ASubmitWhoseStateWriteFailsIsRefusedAndTheServiceGoesOn) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("vl-devservice-full-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Config cfg;
  cfg.state_file = dir / "state.json";
  Account a;
  auto s = start(cfg);
  auto c = client(*s);
  // Another writer holds the database: every state write fails.
  auto held = std::make_unique<WriteLock>(*cfg.state_file);
  auto refused = c.Post("/relay/submit", submit_body(a.id, envelope(), 1), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(json::parse(refused->body)->find("reason")->as_string()->c_str(),
            std::string("storage_unavailable"));
  // The queue in memory must not run ahead of the file: an envelope that could not be stored is
  // not handed out either.
  EXPECT_TRUE(s->queue(a.id).empty());
  // failed() tells of the last state write and is no permanent mark: it is false again below, once
  // a submit has been stored. Requests that need no write are answered meanwhile.
  EXPECT_TRUE(s->failed());
  EXPECT_EQ(c.Get("/kt/sth")->status, 200);

  held.reset();
  // The same token again: the refused submit left nothing behind.
  auto taken = c.Post("/relay/submit", submit_body(a.id, envelope(), 1), "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_FALSE(s->failed());
  EXPECT_EQ(s->queue(a.id).size(), 1u);
  // The first service lets go of the database before the second opens it, so the count below is
  // read from disk.
  s.reset();
  auto again = start(cfg);
  EXPECT_EQ(again->queue(a.id).size(), 1u);
  again.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velsora::devservice

#include "raw_http.hpp"

namespace velsora::devservice {
namespace {

namespace raw = velsora::loopback::testing;

// The program, run as scripts/run and the browser suite run it, over ten thousand requests
// with bodies: its memory stays where it was after the first thousand.
TEST(DevServiceBinary, MemoryStaysFlatOverTenThousandRequests) {
  const std::string bin = std::string(VL_DEV_SERVICE_BIN);
  BinaryRun run;
  ASSERT_NO_FATAL_FAILURE(start_binary(bin, run));
  const pid_t pid = run.pid;
  const std::string& line = run.line;
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  httplib::Client c("127.0.0.1", std::stoi(line.substr(line.rfind(':') + 1)));
  // One connection serves the whole run, so the measurement is not clouded by thousands of sockets
  // being opened and closed.
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  const std::string body(8192, 'b');
  // Posts and gets alternate, so the 9,000 later requests carry 4,500 bodies of 8 KiB, about 35
  // MiB. That is still more than twice the 16 MiB of growth the test allows.
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto r = i % 2 == 0 ? c.Post("/no/such/path", body, "application/octet-stream")
                          : c.Get("/no/such/" + std::to_string(i));
      ASSERT_TRUE(r);
    }
  };
  send(1000);
  // Measured after a thousand requests and not at the start, so that threads and buffers set up on
  // first use count as the baseline and not as growth.
  const std::size_t warm = raw::resident_bytes(pid);
  send(9000);
  const std::size_t after = raw::resident_bytes(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(run.out);
  // Guards the comparison below: a reading of zero would make it say nothing about growth.
  ASSERT_GT(warm, 0u);
  // Keeping every request would add 9,000 bodies of 8 KiB (over 70 MB).
  EXPECT_LT(after, warm + 16u * 1024 * 1024) << warm << " -> " << after;
}

// In tests the log keeps the newest requests, its bodies and answers included.
TEST(DevService, TheRequestLogKeepsABoundedTail) {
  Config config;
  config.request_log = 5;
  auto s = start(config);
  auto c = client(*s);
  // Twelve requests, /tail/0 to /tail/11, with room for five: 7 to 11 remain, oldest first, so
  // entry i of the log is request 7 + i.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(c.Post("/tail/" + std::to_string(i), "body " + std::to_string(i), "text/plain"));
  const auto log = s->requests();
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].path, "/tail/" + std::to_string(7 + i));
    EXPECT_EQ(log[i].body, "body " + std::to_string(7 + i));
    EXPECT_EQ(log[i].status, 404);
    EXPECT_EQ(log[i].answer, "{}");
  }
  // The count covers the requests still in the log, hence 5 and not the 12 that were sent.
  EXPECT_EQ(s->count("POST", "/tail/"), 5u);
  s->clear_requests();
  EXPECT_TRUE(s->requests().empty());
  ASSERT_TRUE(c.Get("/kt/sth"));
  // Clearing empties the log without switching it off; the next request is the first entry again.
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].status, 200);
  EXPECT_FALSE(s->requests()[0].answer.empty());
}

// The same bounds as the web-mode backend: a body counted while it streams, and workers that
// slow or idle clients cannot use up (it had 64).
TEST(DevService, HoldsUnderSlowClientsAndEndlessBodies) {
  auto s = start();
  const int port = s->port();
  // A chunked request states no length in advance, so the service can notice an oversized body
  // only by counting what arrives.
  const std::string head =
      "POST /relay/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // 200 MiB are on offer. The 413 shows that the limit was applied, and less than 64 MiB sent
  // shows that the service stopped reading well before the end instead of taking the body in
  // first.
  const raw::Streamed endless = raw::stream_chunked(port, head, 200u * 1024 * 1024);
  EXPECT_EQ(raw::status_of(endless.response), 413) << endless.response.substr(0, 200);
  EXPECT_LT(endless.sent, 64u * 1024 * 1024);
  // substr(4) drops "POST" and keeps the space after it, so this is the same request as PUT. The
  // method is not allowed, and its body must not be read to the end either.
  const raw::Streamed put = raw::stream_chunked(port, "PUT" + head.substr(4), 200u * 1024 * 1024);
  EXPECT_EQ(raw::status_of(put.response), 405);
  EXPECT_LT(put.sent, 64u * 1024 * 1024);

  raw::Hogs hogs(port, 8, 70);
  // Time for the slow connections to be made, so that the request below competes with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c = client(*s);
  const auto start_at = std::chrono::steady_clock::now();
  auto r = c.Get("/kt/sth");
  const auto took = std::chrono::steady_clock::now() - start_at;
  // Released before the assertions, so that a failing one does not leave the slow clients at work
  // while the test ends.
  hogs.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A generous bound: held workers made it wait as long as the slow clients kept sending.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A file that does not exist reads as an empty string, so comparisons fail without throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using vl::test_support::TempDir;

// Builds an Account from a stored secret. The default members first generate a random identity,
// and then all three fields are replaced together so that key and id belong to the given secret.
// The secret must be exactly HYBRID_SK_LEN bytes long, as the fixed-size span requires.
Account account_of(const std::string& secret_hex) {
  const auto secret = vl::crypto::hex_decode(secret_hex).value();
  Account a;
  a.identity = session::identity_from_secret_bytes(
      std::span<const std::uint8_t, session::HYBRID_SK_LEN>(secret.data(), secret.size()));
  a.pub = session::hybrid_public_key_bytes(session::identity_public_key(a.identity));
  a.id = session::derive_account_id(session::identity_public_key(a.identity));
  return a;
}

AccountId id_of(const std::string& hex_text) {
  return *AccountId::from(vl::crypto::hex_decode(hex_text).value());
}

// A state file as the service wrote it before its state was a database (its envelopes, tokens
// and code kept for a century, so that the fixture does not expire), with what its making
// left the test to act with: two accounts' secrets, the publish of a card since replaced, the
// pairing code. It opens once, is carried over whole and is kept aside byte for byte; the
// answers are those of the state it describes, and it is not carried over a second time.
TEST(DevServiceState, AStateFileOfTheOlderFormIsCarriedOverOnce) {
  namespace fs = std::filesystem;
  const fs::path fixtures = VL_DEV_SERVICE_FIXTURES;
  const std::string older = read_file(fixtures / "state-format1.json");
  const auto made = json::parse(read_file(fixtures / "state-format1.companion.json"));
  const auto file = json::parse(older);
  ASSERT_TRUE(file && made);
  Account alice = account_of(*made->find("alice_pop")->as_string());
  Account bob = account_of(*made->find("bob_pop")->as_string());

  TempDir dir("vl-devservice-carried");
  Config cfg;
  cfg.state_file = dir.path / "state.json";
  write_file(*cfg.state_file, older);
  const fs::path aside = dir.path / "state.json.format1";
  // The first round carries the older file over, the second opens the database this made. Both run
  // the same checks, so anything lost or changed between the two shows up in the second.
  for (int start_no = 0; start_no < 2; ++start_no) {
    auto s = start(cfg);
    auto c = client(*s);
    // The length 16 is given explicitly because SQLite's file header ends in a zero byte, at which
    // a plain C string would stop.
    EXPECT_TRUE(read_file(*cfg.state_file).starts_with(std::string("SQLite format 3\0", 16)));
    EXPECT_EQ(read_file(aside), older) << "start " << start_no;
    EXPECT_EQ(fs::status(*cfg.state_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The expected public key is derived from the secret in the older file, so a service that had
    // made itself new keys would be caught.
    const auto log_secret = vl::crypto::hex_decode(*file->find("keys")->find("log")->as_string());
    auto log_id = session::identity_from_secret_bytes(
        std::span<const std::uint8_t, session::HYBRID_SK_LEN>(log_secret->data(), 64));
    const auto log_pub = session::hybrid_public_key_bytes(session::identity_public_key(log_id));
    EXPECT_EQ(s->keys().log_public_key, vl::Bytes(log_pub.begin(), log_pub.end()));
    EXPECT_EQ(s->keys().witnesses.size(), 3u);
    EXPECT_TRUE(s->keys().auditor_public_key.has_value());

    // The log: its head, and the names as the fixture left them (alice moved on to bob).
    const json::Value& kt = *file->find("kt");
    auto head = json::parse(c.Get("/kt/sth")->body);
    EXPECT_EQ(head->find("tree_size")->as_u64(), kt.find("epoch")->as_u64());
    EXPECT_EQ(*head->find("root_hash")->as_string(), *kt.find("root")->as_string());
    // Both names lead to bob. The claim by alice further down is therefore refused as taken,
    // although her own name was once hers.
    for (const auto& [name, who] : {std::pair{"alice", &bob}, std::pair{"bob", &bob}}) {
      auto found = c.Get(("/username/" + std::string(name)).c_str());
      ASSERT_EQ(found->status, 200) << name;
      EXPECT_EQ(*json::parse(found->body)->find("account_id")->as_string(), hex(who->id));
    }
    EXPECT_EQ(c.Post("/username/claim", alice.claim_body("alice"), "application/json")->status,
              409);

    // The mailboxes, in order, and the replay tokens of the submits that filled them.
    // (Alice's first was taken by the poll below, before the restart.)
    for (const auto& r : *file->find("relay")->find("routes")->as_array()) {
      const AccountId route = id_of(*r.find("route")->as_string());
      std::vector<vl::Bytes> want;
      for (const auto& e : *r.find("envelopes")->as_array())
        want.push_back(*vl::crypto::hex_decode(*e.find("ciphertext")->as_string()));
      // The first round ends with a poll that takes the front envelope of alice, so in the second
      // round her mailbox starts one later: two envelopes in place of three.
      if (start_no == 1 && route == alice.id) want.erase(want.begin());
      EXPECT_EQ(s->queue(route), want);
    }
    EXPECT_EQ(s->queue(alice.id).size(), start_no == 0 ? 3u : 2u);
    // Each submit carries a new envelope, so the refusal can come only from the token, which shows
    // that tokens 1 to 4 were carried over. Being refused, these submits leave the queues as
    // compared above.
    for (std::uint8_t token = 1; token <= 4; ++token) {
      auto r =
          c.Post("/relay/submit", submit_body(alice.id, envelope(), token), "application/json");
      EXPECT_EQ(r->status, 409) << int{token};
      EXPECT_EQ(reason_of(r), "replay_token_reused");
    }

    // The directory, with the card it replaced, and the pairing code.
    for (const auto& d : *file->find("directory")->as_array()) {
      auto fetched = c.Get(("/directory/fetch/" + *d.find("account")->as_string()).c_str());
      ASSERT_EQ(fetched->status, 200);
      EXPECT_EQ(*json::parse(fetched->body)->find("card")->as_string(),
                *d.find("card")->as_string());
    }
    // A publish of the card that was replaced, signed when the fixture was made. Refusing it needs
    // the record of replaced cards and not just the current card, so this covers that record too.
    auto stale =
        c.Post("/directory/publish", *made->find("stale_publish")->as_string(), "application/json");
    EXPECT_EQ(stale->status, 409);
    EXPECT_EQ(reason_of(stale), "stale_card");
    std::string code = *made->find("pairing_code")->as_string();
    // Removes the dash, the fifth character, because the fetch path takes the code without it.
    code.erase(4, 1);
    auto paired = c.Get(("/pair/fetch/" + code).c_str());
    ASSERT_EQ(paired->status, 200);
    EXPECT_EQ(*json::parse(paired->body)->find("card")->as_string(),
              *file->find("pairing")->as_array()->front().find("card")->as_string());

    // Handed out as any envelope, and taken for good by an acknowledging poll.
    if (start_no == 0) {
      // This poll carries no x-velsora-ack header, so the envelope leaves the queue when it is
      // handed out. The second round counts on that removal having reached the disk.
      const auto want = s->queue(alice.id).front();
      auto first = c.Get(("/relay/poll/" + hex(alice.id)).c_str(), alice.pop(now()));
      ASSERT_EQ(first->status, 200);
      EXPECT_EQ(*json::parse(first->body)->find("ciphertext")->as_string(), hex(want));
    }
  }
}

// Refused at start with a line saying why, and left byte for byte as it was (the file beside it
// too): another program's database, this service's database damaged or missing part of its
// state, a file of neither kind, and an older file whose place aside is taken.
TEST(DevServiceState, AForeignOrDamagedStateIsRefusedAndLeftUntouched) {
  namespace fs = std::filesystem;
  TempDir dir("vl-devservice-refused");
  Config cfg;
  cfg.state_file = dir.path / "state.db";
  {
    auto s = start(cfg);
    auto c = client(*s);
    Account a;
    ASSERT_EQ(c.Post("/username/claim", a.claim_body("alice"), "application/json")->status, 200);
    // Forty envelopes of 3,000 bytes, about 120 KB, make a database of many pages, so there is
    // something to damage and to cut off beyond its beginning.
    for (std::uint8_t t = 1; t <= 40; ++t) s->seed_envelope(a.id, vl::Bytes(3000, t));
  }
  // Read after the service has been destroyed, so that these bytes are a complete database to base
  // the altered copies on.
  const std::string good = read_file(*cfg.state_file);
  ASSERT_GT(good.size(), 16384u);
  // Works on a copy and returns its bytes, leaving `good` as it is for the next edit. The
  // connection is closed before the copy is read, so that the change is in the file.
  const auto edited = [&](const char* sql) {
    const fs::path copy = dir.path / "edit.db";
    write_file(copy, good);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    std::string text = read_file(copy);
    fs::remove(copy);
    return text;
  };
  // This foreign database has a table named envelopes as well, so a table's name is not enough to
  // take it for the service's own.
  const std::string other = [&] {
    const fs::path p = dir.path / "other.db";
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE envelopes (x); INSERT INTO envelopes VALUES (1)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    std::string text = read_file(p);
    fs::remove(p);
    return text;
  }();
  // The damage starts at byte 4096, so the header of the file stays intact. It still looks like a
  // database of this service, and checking the content has to find the fault.
  std::string torn = good;
  for (std::size_t i = 4096; i < 4096 + 200; ++i) torn[i] = static_cast<char>(0xa5);
  // `said` is a fragment the error must contain, so each row is refused for its own reason. In the
  // edited rows SQLite itself finds nothing wrong: the log holds one name, so it reaches epoch 1
  // and not 2, and eve stands in the table of names without an entry in the log.
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> beside;  // what lies at state.db.format1
    const char* said;
  } cases[] = {
      {"another program's database", other, std::nullopt, "a database of another program"},
      {"a damaged page", torn, std::nullopt, "damaged"},
      {"cut short", good.substr(0, good.size() / 2), std::nullopt, "damaged"},
      {"a key missing", edited("DELETE FROM keys WHERE name = 'vrf'"), std::nullopt, "keys"},
      {"a log that does not reach its head", edited("UPDATE kt_head SET epoch = 2"), std::nullopt,
       "log"},
      {"a username the log never bound", edited("INSERT INTO usernames VALUES ('eve', x'00')"),
       std::nullopt, "username"},
      {"a later version", edited("PRAGMA user_version = 2"), std::nullopt, "another version"},
      {"empty", "", std::nullopt, "neither"},
      {"a text of neither kind", "format 1\n", std::nullopt, "neither"},
      {"an older file whose place aside is taken",
       read_file(std::filesystem::path(VL_DEV_SERVICE_FIXTURES) / "state-format1.json"),
       "something else", "already exists"},
      {"an older file of another format", R"({"format":2})", std::nullopt, "another format"},
  };
  const fs::path aside = dir.path / "state.db.format1";
  for (const auto& cs : cases) {
    write_file(*cfg.state_file, cs.file);
    // Clears what an earlier row may have left, since a file at this place is itself a reason for
    // refusal.
    fs::remove(aside);
    if (cs.beside) write_file(aside, *cs.beside);
    auto s = DevService::start(cfg);
    ASSERT_FALSE(s.has_value()) << cs.what;
    EXPECT_NE(s.error().find(cs.said), std::string::npos) << cs.what << ": " << s.error();
    // The message also has to name the file, so that whoever reads it knows which one was meant.
    EXPECT_NE(s.error().find(cfg.state_file->string()), std::string::npos) << s.error();
    EXPECT_EQ(read_file(*cfg.state_file), cs.file) << cs.what;
    if (cs.beside) {
      EXPECT_EQ(read_file(aside), *cs.beside) << cs.what;
    }
  }
  // The program says so on one line and exits 1.
  write_file(*cfg.state_file, other);
  // Standard error goes to a file to be compared as a whole: one line and nothing more. The exit
  // code is 1, where a refused option gives 2.
  const std::string cmd = std::string(VL_DEV_SERVICE_BIN) + " --state " + cfg.state_file->string() +
                          " 2>" + (dir.path / "err").string();
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  const std::string err = read_file(dir.path / "err");
  EXPECT_EQ(err, "velsora-dev-service: state file " + cfg.state_file->string() +
                     " is a database of another program; it is left as it is\n");
  EXPECT_EQ(read_file(*cfg.state_file), other);
}

// The program on a state file, killed with SIGKILL in the middle of a burst of submits and of
// polls that acknowledge what they were handed, three times over: every envelope it answered
// 200 is there at the next start, unless a poll acknowledged it, and none that an answered poll
// acknowledged comes back.
TEST(DevServiceState, AKilledServiceKeepsEveryEnvelopeItAnsweredAndNoneItWasAcknowledged) {
  TempDir dir("vl-devservice-killed");
  const std::string state = (dir.path / "state.db").string();
  Account a;
  // Guards the three sets below, which the submitting threads and the polling thread change while
  // the service runs.
  std::mutex mu;
  std::set<std::string> taken;  // hex of the envelopes answered 200
  std::set<std::string> acked;  // ids an answered poll acknowledged
  std::set<std::string> sent;   // ids any poll acknowledged, answered or not
  // Counts on through all three rounds. Tokens outlive a restart, so starting again from 1 would
  // have the submits of later rounds refused as replays.
  std::atomic<std::uint32_t> tokens{0};
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The threads of the round before have been joined by now, so the fork happens while none of
    // them could be holding a lock.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(VL_DEV_SERVICE_BIN, VL_DEV_SERVICE_BIN, "--listen", "127.0.0.1:0", "--state",
              state.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
    const int port = std::stoi(line.substr(line.rfind(':') + 1));

    std::atomic<bool> killed{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        while (!killed) {
          const vl::Bytes env = envelope();
          // The increment is atomic, so the three threads do not get the same number. It fills the
          // first four bytes of the token, and the rest stay zero.
          const std::uint32_t n = ++tokens;
          json::Value body = *json::parse(submit_body(a.id, env));
          std::array<std::uint8_t, 32> token{};
          std::memcpy(token.data(), &n, sizeof n);
          body.set("replay_token", json::Value::string(hex(token)));
          auto r = c.Post("/relay/submit", json::write_sorted(body), "application/json");
          // Only an answered 200 is a promise. A submit cut off by the kill may or may not have
          // been stored, so it is not recorded and the checks at the end make no demand about it.
          if (r && r->status == 200) {
            std::lock_guard lock(mu);
            taken.insert(hex(env));
            ++answered;
          }
        }
      });
    }
    workers.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(10, 0);
      // The id of the envelope handed out last, acknowledged by the next poll; "none" while there
      // is nothing to acknowledge.
      std::string holding = "none";
      while (!killed) {
        httplib::Headers h = a.pop(now());
        h.emplace("x-velsora-ack", holding);
        {
          // Noted before the request leaves. The kill can strike after the service has removed the
          // envelope and before its answer arrives, and such an envelope may rightly be missing
          // later.
          std::lock_guard lock(mu);
          if (holding != "none") sent.insert(holding);
        }
        auto r = c.Get(("/relay/poll/" + hex(a.id)).c_str(), h);
        // Without an answer `holding` stays as it is, so the same acknowledgement is sent again
        // until `killed` ends the loop.
        if (!r) continue;
        std::lock_guard lock(mu);
        if (holding != "none") acked.insert(holding);
        holding = r->status == 200 ? *json::parse(r->body)->find("id")->as_string() : "none";
      }
    });
    // Killed once the burst is under way, at a moment the test does not choose.
    while (answered < 40 * (round + 1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Rounds 0, 1 and 2 wait 1, 3572 and 7143 microseconds more, so that the kill falls at
    // different points of the work.
    std::this_thread::sleep_for(std::chrono::microseconds(1 + 3571 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Set after the process is gone, so that requests are still on their way when the kill lands.
    killed = true;
    for (auto& t : workers) t.join();
    // The service must have died of the signal; had it ended by itself before, the round would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  Config cfg;
  cfg.state_file = state;
  auto s = start(cfg);
  std::set<std::string> kept;
  // The queue may also hold envelopes that are not in `taken`, stored just before a kill that
  // swallowed the answer. That is allowed; coming back after an answered acknowledgement or
  // appearing twice is not.
  for (const auto& env : s->queue(a.id)) {
    const std::string id = hex(vl::crypto::sha256(env));
    EXPECT_FALSE(acked.contains(id)) << "acknowledged and answered, yet back";
    EXPECT_TRUE(kept.insert(hex(env)).second) << "kept twice";
  }
  std::size_t held = 0;
  for (const auto& env : taken) {
    const auto bytes = vl::crypto::hex_decode(env).value();
    // An acknowledgement was sent for this one, answered or not, so both its presence and its
    // absence are correct.
    if (sent.contains(hex(vl::crypto::sha256(bytes)))) continue;
    ++held;
    EXPECT_TRUE(kept.contains(env)) << "answered 200, then lost";
  }
  // Makes sure that the loop above had something to check and that some acknowledgements were
  // answered; otherwise the test could pass without having tested anything.
  EXPECT_GT(held, 0u);
  EXPECT_FALSE(acked.empty());
}

// Every kind of change refused because it cannot be stored (another writer holds the database)
// leaves the state as it was, in memory as on disk: the card it would have replaced is still
// served (and the new one is no stale card later), the name it would have bound is unknown and
// the log's head where it was, the envelopes it would have taken or acknowledged still queued.
TEST(DevServiceState, AChangeThatCannotBeStoredLeavesTheStateAsItWas) {
  TempDir dir("vl-devservice-unstored");
  Config cfg;
  cfg.state_file = dir.path / "state.db";
  Account a, b;
  // Two different cards of one identity: `first` is published, and `second` is the replacement
  // that cannot be stored at first.
  const std::string first = a.card_json(), second = a.card_json();
  const vl::Bytes one{1}, two{2};
  const std::string poll_path = "/relay/poll/" + hex(a.id);
  // What the state holds, as its answers tell it.
  const auto holds_as_before = [&](DevService& s, const std::string& when) {
    auto c = client(s);
    auto card = c.Get(("/directory/fetch/" + hex(a.id)).c_str());
    ASSERT_EQ(card->status, 200) << when;
    EXPECT_EQ(*json::parse(card->body)->find("card")->as_string(), hex(vl::as_bytes(first)))
        << when;
    // Size 1 and an unknown bob belong together: a claim adds to the log and binds the name, and a
    // failed one has to undo both.
    EXPECT_EQ(c.Get("/username/bob")->status, 404) << when;
    EXPECT_EQ(json::parse(c.Get("/kt/sth")->body)->find("tree_size")->as_u64(), 1u) << when;
    EXPECT_EQ(s.queue(a.id), (std::vector<vl::Bytes>{one, two})) << when;
  };
  {
    auto s = start(cfg);
    auto c = client(*s);
    ASSERT_EQ(c.Post("/directory/publish", a.publish_body(first), "application/json")->status, 200);
    ASSERT_EQ(c.Post("/username/claim", a.claim_body("alice"), "application/json")->status, 200);
    s->seed_envelope(a.id, one);
    s->seed_envelope(a.id, two);

    const auto acking = [&](const std::string& acks) {
      httplib::Headers h = a.pop(now());
      h.emplace("x-velsora-ack", acks);
      return c.Get(poll_path.c_str(), h);
    };
    const auto id_one = hex(vl::crypto::sha256(one));
    // The requests are functions and not ready-made bodies, so each is signed and dated at the
    // moment it is sent.
    struct Case {
      const char* what;
      std::function<httplib::Result()> send;
    } cases[] = {
        {"a card replacing one",
         [&] { return c.Post("/directory/publish", a.publish_body(second), "application/json"); }},
        {"a claim",
         [&] { return c.Post("/username/claim", b.claim_body("bob"), "application/json"); }},
        {"a pairing code",
         [&] { return c.Post("/pair/publish", a.publish_body(first, true), "application/json"); }},
        {"a submit",
         [&] {
           return c.Post("/relay/submit", submit_body(a.id, envelope(), 7), "application/json");
         }},
        {"an acknowledging poll", [&] { return acking(id_one); }},
        {"a poll that takes", [&] { return c.Get(poll_path.c_str(), a.pop(now())); }},
    };
    {
      // The lock lasts for all six requests. The state is compared after each of them, so a
      // leftover is put down to the request that caused it.
      WriteLock held(*cfg.state_file);
      for (const auto& cs : cases) {
        auto r = cs.send();
        ASSERT_TRUE(r) << cs.what;
        EXPECT_EQ(r->status, 503) << cs.what;
        EXPECT_EQ(reason_of(r), "storage_unavailable") << cs.what;
        holds_as_before(*s, std::string("after ") + cs.what);
      }
    }
    // Acknowledges nothing and so takes nothing, which leaves both envelopes in place for the
    // comparison after the restart.
    EXPECT_EQ(acking("none")->status, 200);  // a read, stored or not
  }
  // The first service ended with the block above, so the same comparison now speaks for what is on
  // disk.
  auto s = start(cfg);
  holds_as_before(*s, "after a restart");
  auto c = client(*s);
  // Accepted as a new card: the refused attempt did not leave `second` among the replaced ones,
  // which would have made this 409 stale_card.
  EXPECT_EQ(c.Post("/directory/publish", a.publish_body(second), "application/json")->status, 200);
  auto claimed = c.Post("/username/claim", b.claim_body("bob"), "application/json");
  // "created":true shows that the failed claim had not bound the name, and the size of 2 that the
  // log goes on from 1 without a gap.
  EXPECT_EQ(claimed->body, "{\"created\":true}");
  EXPECT_EQ(json::parse(c.Get("/kt/sth")->body)->find("tree_size")->as_u64(), 2u);
}

}  // namespace
}  // namespace velsora::devservice
