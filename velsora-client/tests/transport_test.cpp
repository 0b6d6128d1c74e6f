// The transport against a scripted HTTP server on loopback: every request it makes and every
// classification of the answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <velsora/client/transport.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

namespace velsora::client {
namespace {

using namespace std::chrono_literals;
using vl::crypto::hex_encode;

// One recorded request. The fields are copies, so a test can still read them after the server has
// dropped the request itself.
struct Seen {
  std::string method, path, body, content_type;
  httplib::Headers headers;
};

// A loopback server whose every answer is set by the test: status, body, content type.
class Scripted {
 public:
  // The port is bound before the listening thread starts, so url() can name it as soon as
  // construction ends. The loop then holds the constructor until the server runs, so that no test
  // sends a request too early.
  Scripted() {
    // Runs on the server's threads, hence the lock. The request is recorded before the answer goes
    // out, so once a client call has its answer, seen() already includes that request.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {req.method, req.path, req.body, req.get_header_value("content-type"), req.headers});
      res.status = status_;
      // With an empty body only the status is set and no content type is given, as after
      // answer(404).
      if (!body_.empty()) res.set_content(body_, "application/json");
      if (!location_.empty()) res.set_header("Location", location_);
    };
    // Both verbs share one handler and the pattern takes any path, so a wrong path is not refused
    // here. Tests have to compare the recorded method and path themselves.
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(2ms);
  }
  // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread that is
  // still joinable would terminate the process.
  ~Scripted() {
    srv_.stop();
    thread_.join();
  }
  // The answer stays in force for every later request until the next call. Leaving out the body
  // clears the previous one.
  void answer(int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock. Keep an element by value, since a reference into the
  // returned temporary dies with the expression.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards the scripted answer and seen_, which the test thread and the server's threads both use.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string location_;
  std::vector<Seen> seen_;
};

// Bytes 0 to 31, each different, so a route that was reordered or cut short would show up in the
// hex of a path.
const std::array<std::uint8_t, 32> kRoute = [] {
  std::array<std::uint8_t, 32> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}();
const std::array<std::uint8_t, kHybridPublicKeySize> kPub{};
const std::array<std::uint8_t, kHybridSignatureSize> kSig{};

// n counts bytes, not digits: hex_of(32) is 64 characters and decodes to 32 bytes of 0xaa.
std::string hex_of(std::size_t n, char digit = 'a') { return std::string(2 * n, digit); }

TEST(Transport, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(HttpRelayTransport("http://h/x///").base_url(), "http://h/x");
  EXPECT_EQ(HttpRelayTransport("///").base_url(), "");
  Scripted s;
  s.answer(404);
  HttpRelayTransport t(s.url() + "//");
  // A 404 is a successful call that found nothing, so the outer result holds a value even though
  // there is no card.
  ASSERT_TRUE(t.fetch_card(kRoute).has_value());
  EXPECT_EQ(s.seen().at(0).path, "/directory/fetch/" + hex_encode(kRoute));
}

TEST(Transport, HexRules) {
  EXPECT_EQ(*from_hex("aBcD"), (vl::Bytes{0xab, 0xcd}));
  EXPECT_EQ(*from_hex("ABCD"), *from_hex("abcd"));
  EXPECT_TRUE(from_hex("")->empty());
  // Besides odd lengths, prefixes and spaces, the list probes the neighbours of the digit ranges:
  // ':' follows '9', '@' precedes 'A', '`' precedes 'a' and 'g' follows 'f'. The byte 0xb0 is '0'
  // with its top bit set, so a decoder that masked that bit would wrongly take it.
  for (const char* bad :
       {"abc", "zz", "0x00", " 00", "00 ", "0g", "g0", "\xb0\xb0", "0:", "@0", "`0"}) {
    EXPECT_EQ(from_hex(bad).error(), TransportError::malformed()) << bad;
  }
}

TEST(Transport, ErrorTexts) {
  EXPECT_EQ(fmt_transport_error(TransportError::network("boom")), "relay network error: boom");
  EXPECT_EQ(fmt_transport_error(TransportError::rejected("poll refused")),
            "relay rejected the request: poll refused");
  EXPECT_EQ(fmt_transport_error(TransportError::malformed()), "malformed relay response");
}

TEST(Transport, SubmitBodyIsFixedButForTokenAndCiphertext) {
  Scripted s;
  s.answer(200);
  HttpRelayTransport t(s.url());
  const vl::Bytes envelope{1, 2, 3};
  ASSERT_TRUE(t.submit_envelope(kRoute, envelope).has_value());
  ASSERT_TRUE(t.submit_envelope(kRoute, envelope).has_value());
  const auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/relay/submit");
  EXPECT_EQ(seen[0].content_type, "application/json");
  auto body = vl::json::parse(seen[0].body);
  ASSERT_TRUE(body.has_value());
  // The token changes with each call, so it is read out of the body and spliced into the expected
  // text below.
  const std::string token = *body->find("replay_token")->as_string();
  // 64 hex digits, which is 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  std::string header;
  for (int i = 0; i < 96; ++i) header += "05";
  // The comparison is byte for byte: keys in alphabetical order, no spaces, and a sealed header of
  // 96 bytes of 05. Renaming, adding or reordering a field in the request fails here.
  const std::string want =
      "{\"ciphertext\":\"010203\",\"max_ciphertext_len\":1048576,\"max_queue_ttl_s\":86400,"
      "\"outbound_send\":{\"accepted\":true,\"can_persist_ciphertext\":true,\"can_send\":true,"
      "\"reason_code\":0,\"requires_user_action\":false},\"padding_bucket\":3,\"queue_ttl_s\":300,"
      "\"replay_token\":\"" +
      token + "\",\"route_id\":\"" + hex_encode(kRoute) + "\",\"sealed_header\":\"" + header +
      "\"}";
  EXPECT_EQ(seen[0].body, want);
  // The second submission differs only in its replay token.
  auto second = vl::json::parse(seen[1].body);
  EXPECT_NE(*second->find("replay_token")->as_string(), token);
  // Each body has its own token cut out, 64 characters from where it starts. What remains must be
  // identical, so nothing else may vary between two submissions of the same envelope.
  std::string a = seen[0].body, b = seen[1].body;
  a.replace(a.find(token), 64, "");
  b.replace(b.find(*second->find("replay_token")->as_string()), 64, "");
  EXPECT_EQ(a, b);
}

TEST(Transport, PostRefusalsCarryTheReason) {
  Scripted s;
  HttpRelayTransport t(s.url());
  // The reason is passed on only when the body is a JSON object whose "reason" is a string. An
  // empty body, text that does not parse or a number falls back to "rejected". A 404 is a refusal
  // here, whereas for the fetches it means that nothing was found.
  struct Case {
    int status;
    std::string body;
    std::string reason;
  } cases[] = {
      {409, R"({"reason":"item_already_pending"})", "item_already_pending"},
      {503, R"({"reason":"busy"})", "busy"},
      {409, "", "rejected"},
      {409, "not json", "rejected"},
      {409, R"({"reason":7})", "rejected"},
      {404, "", "rejected"},
  };
  for (const auto& c : cases) {
    // One scripted answer serves all three calls below, so the three POSTs must classify it alike.
    s.answer(c.status, c.body);
    EXPECT_EQ(t.submit_envelope(kRoute, vl::Bytes{}).error(), TransportError::rejected(c.reason))
        << c.body;
    EXPECT_EQ(t.publish_card(kPub, vl::Bytes{}, kSig).error(), TransportError::rejected(c.reason))
        << c.body;
    EXPECT_EQ(t.publish_pairing(kPub, vl::Bytes{}, kSig).error(),
              TransportError::rejected(c.reason))
        << c.body;
  }
}

// A poll that acknowledges names what was kept in one header ("none" when nothing, at most 64
// digests) and the envelope it holds, to be handed the next, in another (only when there is
// one); the plain poll sends neither; an answer's "id" is read past, in the relay's own form
// and in any other.
TEST(Transport, AcknowledgingPolls) {
  Scripted s;
  HttpRelayTransport t(s.url());
  RoutePop pop;
  // 70 digests are six more than one header may name. Each is filled with its own index, so the
  // header shows which ones were sent and in what order.
  std::vector<EnvelopeDigest> kept(70);
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i].fill(static_cast<std::uint8_t>(i));
  std::string first_64;
  // Digests are joined by commas, with no spaces and no trailing comma.
  for (std::size_t i = 0; i < 64; ++i) first_64 += (i ? "," : "") + hex_encode(kept[i]);
  const std::string id(64, 'e');
  struct Case {
    // A view only: the digests stay owned by the outer vector, which outlives the cases.
    std::span<const EnvelopeDigest> kept;
    std::string header;
    std::optional<EnvelopeDigest> after;
  };
  // Nothing kept, one digest, then all 70. In the last case the envelope held is number 69, which
  // the cut to 64 leaves out of the first header, so the second header must not depend on that
  // cut.
  for (const Case& c :
       {Case{{}, "none", {}}, Case{std::span(kept).first(1), hex_encode(kept[0]), {}},
        Case{kept, first_64, kept[69]}}) {
    s.answer(200, R"({"ciphertext":"c0ff","id":")" + id + R"("})");
    // Two layers are unwrapped: the outer result says whether the poll worked, the inner optional
    // whether an envelope was waiting.
    EXPECT_EQ(**t.poll_relay_acknowledging(kRoute, pop, c.kept, c.after), (vl::Bytes{0xc0, 0xff}));
    const Seen seen = s.seen().back();
    EXPECT_EQ(seen.headers.count("x-velsora-ack"), 1u);
    EXPECT_EQ(seen.headers.find("x-velsora-ack")->second, c.header);
    EXPECT_EQ(seen.headers.count("x-velsora-after"), c.after ? 1u : 0u);
    if (c.after) {
      EXPECT_EQ(seen.headers.find("x-velsora-after")->second, hex_encode(*c.after));
    }
  }
  // The space after the comma departs from the compact form used in the loop, and the answer must
  // still read the same.
  s.answer(200, R"({"ciphertext":"ab", "id":")" + id + R"("})");
  EXPECT_EQ(**t.poll_relay(kRoute, pop), (vl::Bytes{0xab}));
  EXPECT_EQ(s.seen().back().headers.count("x-velsora-ack"), 0u);
  EXPECT_EQ(s.seen().back().headers.count("x-velsora-after"), 0u);
  s.answer(404, "{}");
  EXPECT_FALSE(t.poll_relay_acknowledging(kRoute, pop, kept, {})->has_value());
  // The first answer has an odd number of hex digits, the second a stray brace after the object.
  // An "id" beside them does not make either acceptable.
  for (const char* bad : {R"({"ciphertext":"0","id":"ee"})", R"({"ciphertext":"ab","id":5}})"}) {
    s.answer(200, bad);
    EXPECT_EQ(t.poll_relay_acknowledging(kRoute, pop, {}, {}).error(), TransportError::malformed())
        << bad;
  }
}

TEST(Transport, PollAnswers) {
  Scripted s;
  HttpRelayTransport t(s.url());
  RoutePop pop;
  // A negative time must go out as signed decimal text, "-5".
  pop.timestamp = -5;
  pop.identity_pub.fill(0xab);
  s.answer(200, R"({"ciphertext":"c0ffee","other":1})");
  EXPECT_EQ(**t.poll_relay(kRoute, pop), (vl::Bytes{0xc0, 0xff, 0xee}));
  const Seen first = s.seen().at(0);
  EXPECT_EQ(first.path, "/relay/poll/" + hex_encode(kRoute));
  EXPECT_EQ(first.headers.find("x-velsora-pop-timestamp")->second, "-5");
  EXPECT_EQ(first.headers.find("x-velsora-identity-pub")->second, hex_encode(pop.identity_pub));
  // 4968 digits are 2484 bytes at two digits each, so the whole signature travels in one header.
  EXPECT_EQ(first.headers.find("x-velsora-route-pop")->second.size(), 4968u);

  // Each request carries its own proof, however many went before with another one.
  RoutePop next = pop;
  // One changed byte is enough to tell the proofs apart. With pop already sent above, the loop
  // sends next and then pop again, so a header left over from an earlier request would be caught
  // in either direction.
  next.signature[100] = 0x01;
  for (const RoutePop& p : {next, pop}) {
    s.answer(200, R"({"ciphertext":"00"})");
    ASSERT_TRUE(t.poll_relay(kRoute, p).has_value());
    EXPECT_EQ(s.seen().back().headers.find("x-velsora-route-pop")->second, hex_encode(p.signature));
  }
  // The wait must send the current proof as well, so a fresh timestamp has to reach its header.
  next.timestamp = 7;
  ASSERT_TRUE(t.wait_relay(kRoute, next).has_value());
  EXPECT_EQ(s.seen().back().headers.find("x-velsora-pop-timestamp")->second, "7");
  // A body that is not UTF-8 is read as its lossy text: a bad byte outside the digits does not
  // refuse it, one inside them does.
  s.answer(200, "{\"ciphertext\":\"c0ff\",\"note\":\"\xff\"}");
  EXPECT_EQ(**t.poll_relay(kRoute, pop), (vl::Bytes{0xc0, 0xff}));
  s.answer(200, "{\"ciphertext\":\"c0\xff\"}");
  EXPECT_EQ(t.poll_relay(kRoute, pop).error(), TransportError::malformed());

  // An envelope of no bytes is still an envelope: the optional is filled and its content is empty,
  // unlike the 404 below.
  s.answer(200, R"({"ciphertext":""})");
  EXPECT_TRUE((*t.poll_relay(kRoute, pop))->empty());
  // Any form of the answer reads as the parser reads it: escapes, spaces, repeated keys.
  for (const char* same : {R"({"ciphertext":"\u0061b"})", R"( {"ciphertext" : "ab"})",
                           R"({"ciphertext":"00","ciphertext":"ab"})", R"({"ciphertext":"AB"})"}) {
    s.answer(200, same);
    EXPECT_EQ(**t.poll_relay(kRoute, pop), (vl::Bytes{0xab})) << same;
  }
  // The status decides before the body is looked at: both codes mean no envelope, even though the
  // body carries a readable ciphertext.
  for (int none : {404, 410}) {
    s.answer(none, R"({"ciphertext":"00"})");
    EXPECT_FALSE(t.poll_relay(kRoute, pop)->has_value()) << none;
  }
  s.answer(500);
  EXPECT_EQ(fmt_transport_error(t.poll_relay(kRoute, pop).error()),
            "relay rejected the request: poll refused");
  // Covers a wrong type, answers that are not objects, a missing key, bad digits, a raw tab inside
  // a string and text after the object. The byte 0xff is tolerated inside another field's string,
  // but after the closing brace it is trailing text and refuses the answer.
  for (const char* bad :
       {R"({"ciphertext":5})", "[]", "null", "text", "{}", R"({"ciphertext":"0"})",
        "{\"ciphertext\":\"0\t\"}", R"({"ciphertext":"zz"})", R"({"ciphertext":"ab"}})",
        R"({"ciphertext":"ab"})"
        "\xff"}) {
    s.answer(200, bad);
    EXPECT_EQ(t.poll_relay(kRoute, pop).error(), TransportError::malformed()) << bad;
  }
}

TEST(Transport, WaitIsTrueOnlyFor200) {
  Scripted s;
  HttpRelayTransport t(s.url());
  RoutePop pop;
  // A 204 is a success status and still counts as false. The first element is spelled out as
  // std::pair so that the type of the list can be deduced.
  for (auto [status, want] : {std::pair{200, true}, {204, false}, {404, false}, {500, false}}) {
    s.answer(status);
    EXPECT_EQ(*t.wait_relay(kRoute, pop), want) << status;
  }
  // Nothing is expected to listen on this port, so the connection fails. The wait reports that as
  // false rather than as an error, and the dereference relies on it.
  HttpRelayTransport nobody("http://127.0.0.1:1");
  EXPECT_FALSE(*nobody.wait_relay(kRoute, pop));
}

TEST(Transport, ServerTimeMeasuresTheOffsetOnce) {
  Scripted s;
  vl::crypto::OsRandom random;
  std::int64_t local = 1000;
  // The clock is a lambda that captures local by reference, so the test moves time by assigning to
  // the variable.
  HttpRelayTransport t(s.url(), random, {}, [&] { return local; });
  s.answer(503);
  EXPECT_EQ(t.server_time(), 1000);
  // The timestamp must be written as an integer: 1500.0 and 1.5e3 are whole numbers but are
  // refused, and the local time is returned unchanged.
  for (const char* unusable : {R"({"timestamp_s":1500.0})", R"({"timestamp_s":1.5e3})", "{}"}) {
    s.answer(200, unusable);
    EXPECT_EQ(t.server_time(), 1000) << unusable;
  }
  // Failed attempts leave the offset unset, which is why the next call asks the server again.
  EXPECT_FALSE(t.clock_offset());
  s.answer(200, R"({"timestamp_s":-500})");
  EXPECT_EQ(t.server_time(), -500);
  // Server time minus local time: -500 - 1000 = -1500.
  EXPECT_EQ(t.clock_offset(), -1500);
  const auto asked = s.seen().size();
  // This answer would give 99999 if the server were asked again. Instead the stored offset is
  // applied to the new local time, 2000 - 1500 = 500, and the request count stays put.
  s.answer(200, R"({"timestamp_s":99999})");
  local = 2000;
  EXPECT_EQ(t.server_time(), 500);
  EXPECT_EQ(s.seen().size(), asked);
  EXPECT_EQ(s.seen().back().path, "/kt/sth");
}

TEST(Transport, FetchRefusalsUseTheirFixedTexts) {
  Scripted s;
  HttpRelayTransport t(s.url());
  // Unlike the POSTs, the fetches ignore a reason in the body, and each reports its own fixed
  // text.
  s.answer(500, R"({"reason":"ignored"})");
  EXPECT_EQ(t.fetch_card(kRoute).error(), TransportError::rejected("fetch refused"));
  EXPECT_EQ(t.fetch_pairing("AB12").error(), TransportError::rejected("pairing fetch refused"));
  EXPECT_EQ(t.lookup_username("alice").error(),
            TransportError::rejected("username lookup refused"));
  EXPECT_EQ(t.fetch_kt_keys().error(), TransportError::rejected("vrf-key fetch refused"));
  EXPECT_EQ(t.fetch_sth().error(), TransportError::rejected("sth fetch refused"));
  EXPECT_EQ(t.fetch_witnessed_sth().error(),
            TransportError::rejected("witnessed-head fetch refused"));
  s.answer(404);
  EXPECT_FALSE(t.fetch_card(kRoute)->has_value());
  EXPECT_FALSE(t.fetch_sth()->has_value());
  // The card travels as hex: 7b and 7d are the two braces.
  s.answer(200, R"({"card":"7b7d"})");
  EXPECT_EQ(**t.fetch_card(kRoute), (vl::Bytes{'{', '}'}));
}

TEST(Transport, PairingCodesAreNormalisedBeforeAnyRequest) {
  Scripted s;
  s.answer(404);
  HttpRelayTransport t(s.url());
  // Separators are dropped and letters raised to upper case, so both spellings ask for the same
  // path.
  ASSERT_TRUE(t.fetch_pairing("ab-12 cd").has_value());
  ASSERT_TRUE(t.fetch_pairing("AB12CD").has_value());
  EXPECT_EQ(s.seen().at(0).path, "/pair/fetch/AB12CD");
  EXPECT_EQ(s.seen().at(1).path, "/pair/fetch/AB12CD");
  // Neither input leaves a usable character, the second being a letter outside ASCII. Both report
  // nothing found without a request, so the count below stays at two.
  EXPECT_FALSE(t.fetch_pairing("-- !")->has_value());
  EXPECT_FALSE(t.fetch_pairing("\xc3\xa9")->has_value());
  EXPECT_EQ(s.seen().size(), 2u);

  s.answer(200, R"({"code":5})");
  EXPECT_EQ(t.publish_pairing(kPub, vl::Bytes{}, kSig).error(), TransportError::malformed());
  // The code from the relay is handed back exactly as sent; normalising happens only when a code
  // is fetched.
  s.answer(200, R"({"code":"ab-12"})");
  EXPECT_EQ(*t.publish_pairing(kPub, vl::Bytes{}, kSig), "ab-12");
}

TEST(Transport, UsernameLookups) {
  Scripted s;
  HttpRelayTransport t(s.url());
  s.answer(404);
  // Names that fail the local check count as not found and cost no request, which the empty record
  // confirms.
  EXPECT_FALSE(t.lookup_username("ab")->has_value());
  EXPECT_FALSE(t.lookup_username("1abc")->has_value());
  EXPECT_TRUE(s.seen().empty());
  // Surrounding spaces are trimmed and the letters lowered before the name enters the path.
  ASSERT_TRUE(t.lookup_username("  Alice_1 ").has_value());
  EXPECT_EQ(s.seen().at(0).path, "/username/alice_1");

  const std::string id = hex_of(32);
  s.answer(200, R"({"account_id":")" + id +
                    R"(","epoch":3,"root_hash":"01","proof":{"b":1,"a":[true]}})");
  auto found = t.lookup_username("alice");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->epoch, 3u);
  EXPECT_EQ((*found)->root_hash, (vl::Bytes{1}));
  // The proof comes back as JSON text written anew, with its keys sorted: b before a in the answer
  // becomes a before b here. A null proof is kept as the text "null".
  EXPECT_EQ((*found)->proof, R"({"a":[true],"b":1})");
  s.answer(200, R"({"account_id":")" + id + R"(","epoch":3,"root_hash":"","proof":null})");
  EXPECT_EQ((*t.lookup_username("alice"))->proof, "null");
  // 31 bytes is one short of an account id, and the whole answer is refused.
  s.answer(200, R"({"account_id":")" + hex_of(31) + R"(","epoch":3,"root_hash":"","proof":null})");
  EXPECT_EQ(t.lookup_username("alice").error(), TransportError::malformed());
}

TEST(Transport, KeyTransparencyAnswers) {
  Scripted s;
  HttpRelayTransport t(s.url());
  const std::string sig = hex_of(kHybridSignatureSize), root = hex_of(32);
  // The VRF key may be empty, but a log key one byte short of 1344 is refused.
  s.answer(200, R"({"vrf_public_key":"","log_public_key":")" + hex_of(1344) + "\"}");
  EXPECT_TRUE((*t.fetch_kt_keys())->vrf_public_key.empty());
  s.answer(200, R"({"vrf_public_key":"","log_public_key":")" + hex_of(1343) + "\"}");
  EXPECT_EQ(t.fetch_kt_keys().error(), TransportError::malformed());

  // The fields common to all heads, without braces, so that a tree size can go in front and extra
  // fields behind.
  const std::string head =
      R"("root_hash":")" + root + R"(","timestamp_s":-7,"log_signature":")" + sig + "\"";
  s.answer(200, "{\"tree_size\":2," + head + "}");
  EXPECT_EQ((*t.fetch_sth())->timestamp_s, -7);
  // A tree size may not be negative, though the timestamp may.
  s.answer(200, "{\"tree_size\":-1," + head + "}");
  EXPECT_EQ(t.fetch_sth().error(), TransportError::malformed());

  struct Case {
    // Goes in just before the closing brace, so a non-empty value has to begin with a comma.
    std::string extra;
    bool ok;
    std::size_t cosigs;
    bool auditor;
  } cases[] = {
      {"", true, 0, false},
      {R"(,"cosignatures":null)", true, 0, false},
      {R"(,"cosignatures":{})", true, 0, false},
      {R"(,"cosignatures":[{"witness_index":9,"signature":")" + sig + "\"}]", true, 1, false},
      {R"(,"cosignatures":[{"signature":")" + sig + "\"}]", false, 0, false},
      {R"(,"cosignatures":[5])", false, 0, false},
      {R"(,"auditor_signature":null)", true, 0, false},
      {R"(,"auditor_signature":")" + sig + "\"", true, 0, true},
      {R"(,"auditor_signature":")" + hex_of(2483) + "\"", false, 0, false},
  };
  // Cosignatures that are null or not a list count as none, but one bad entry inside a list
  // refuses the whole head. A null auditor signature counts as absent, while one a byte too short
  // is an error.
  for (const auto& c : cases) {
    s.answer(200, "{\"tree_size\":2," + head + c.extra + "}");
    auto w = t.fetch_witnessed_sth();
    ASSERT_EQ(w.has_value(), c.ok) << c.extra;
    // A refused answer holds no value, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ((*w)->cosignatures.size(), c.cosigs) << c.extra;
    EXPECT_EQ((*w)->auditor_signature.has_value(), c.auditor) << c.extra;
  }
}

TEST(Transport, ClaimOutcomes) {
  Scripted s;
  HttpRelayTransport t(s.url());
  // Only a boolean true under "created" counts as created: a 201 with no body and the string
  // "true" both give NotCreated.
  struct Case {
    int status;
    std::string body;
    ClaimOutcome outcome;
  } cases[] = {
      {200, R"({"created":true})", ClaimOutcome::Created},
      {201, "", ClaimOutcome::NotCreated},
      {200, R"({"created":"true"})", ClaimOutcome::NotCreated},
      {409, "", ClaimOutcome::Taken},
      {400, "", ClaimOutcome::Refused},
      {403, "", ClaimOutcome::Refused},
      {503, "", ClaimOutcome::Unavailable},
  };
  for (const auto& c : cases) {
    s.answer(c.status, c.body);
    EXPECT_EQ(*t.post_username_claim(kPub, "alice", kSig), c.outcome) << c.status << c.body;
  }
  // A 429 is none of the outcomes above, so it comes back as an error with the relay's reason.
  s.answer(429, R"({"reason":"slow down"})");
  EXPECT_EQ(t.post_username_claim(kPub, "alice", kSig).error(),
            TransportError::rejected("slow down"));
  auto body = vl::json::parse(s.seen().back().body);
  EXPECT_EQ(*body->find("username")->as_string(), "alice");
}

TEST(Transport, BodiesUpToTenMebibytesAreRead) {
  httplib::Server srv;
  // This test needs its own server, because the size of the answer depends on the route asked for.
  srv.Get(R"(/directory/fetch/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    // The body is exactly the limit when padded with spaces after the object; one more byte
    // goes over.
    const std::string obj = R"({"card":"00"})";
    // The second route begins with byte 1, so its hex begins with "01"; the all-zero route gets
    // the body of exactly the limit.
    const bool over = req.matches[1].str().starts_with("01");
    // The object is 13 characters, so 10485747 spaces bring it to 10485760 bytes, which is 10 *
    // 1024 * 1024. Trailing spaces are valid JSON, so size alone separates the two answers.
    std::string body = obj + std::string(10485760 - obj.size() + (over ? 1 : 0), ' ');
    res.set_content(body, "application/json");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(2ms);
  HttpRelayTransport t("http://127.0.0.1:" + std::to_string(port));
  std::array<std::uint8_t, 32> exact{}, over{};
  over[0] = 1;
  EXPECT_EQ(**t.fetch_card(exact), (vl::Bytes{0}));
  // An oversized body fails as a network error, not as a malformed answer.
  EXPECT_EQ(t.fetch_card(over).error().kind, TransportErrorKind::Network);
  // The server must stop before the join, or the join would wait forever. The checks above are
  // EXPECTs, which do not return early on failure and skip this cleanup.
  srv.stop();
  th.join();
}

}  // namespace
}  // namespace velsora::client
