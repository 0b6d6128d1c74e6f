/*
 * Holds the stored JSON form of an account's state to a fixed text and checks that reading gives
 * the state back. States built by example(), full() and golden_state() go through the writer, the
 * reader and a comparison; other tests feed the reader hand-made texts it must accept or refuse.
 * The later tests compare two readers, one taking the message log straight from the text and one
 * building a whole tree first, which must agree on values and on errors. The builders feed one
 * another and a stored file, so a change in one reaches many expectations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <velsora/model/snapshot.hpp>

#include "fixtures.hpp"

namespace velsora::model {
namespace {

namespace json = vl::json;
using testing::pattern;

// The exact text written for example(), with members in the writer's order and no white space.
// Many tests splice into it, so a field that is always written must be added here too.
const std::string kExample =
    R"({"client_pickle":[1,2,3],"contacts":[],"log":[],"seq":0,"last_receive_ok":true,)"
    R"("muted":[],"blocked":[],"disappearing":[],"kt_vrf_pin":null,"kt_log_pin":null,)"
    R"("verified":[],"aliases":[],"my_username":null,"outbox":[],"send_read_receipts":true,)"
    R"("pinned":[],"mls_state":null,"groups":[]})";

// The five members a snapshot cannot do without. The others fall back to their defaults, so this
// text reads as the same state as kExample.
const std::string kRequired =
    R"({"client_pickle":[1,2,3],"contacts":[],"log":[],"seq":0,"last_receive_ok":true})";

// Leaves each field but the pickle at its default, so it also shows what the defaults are when
// compared with a text that omits them.
AppSnapshot example() {
  AppSnapshot s;
  s.client_pickle = {1, 2, 3};
  return s;
}

std::string written(const AppSnapshot& s) {
  std::string out;
  write_app_snapshot_json(s, out);
  return out;
}

ReadResult<AppSnapshot> read(std::string_view text) {
  return parse_app_snapshot_json(vl::as_bytes(text));
}

// The example with one member's value replaced (or added when the key is new).
std::string with_member(std::string_view key, std::string_view value) {
  auto t = json::parse(kExample);
  EXPECT_TRUE(t);
  auto v = json::parse(value, stored_parse_options(false));
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. A value that does not parse is reported here and then replaced by a default Value, so a
  // text still comes back.
  EXPECT_TRUE(v) << value;
  t->set(std::string(key), v ? std::move(*v) : json::Value());
  return json::write(*t);
}

// A JSON list of n copies of one text: numbers(2) is [7,7], numbers(0) is [], and numbers(1,
// numbers(33)) is a list holding one 33-element list, which serves as an id of the wrong length.
std::string numbers(std::size_t n, std::string_view each = "7") {
  std::string t = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) t += ",";
    t += each;
  }
  return t + "]";
}

// Sets the fields from client_pickle to groups away from their defaults, so one that the writer or
// reader drops shows up in a comparison. The later fields, from strangers to transfers, stay empty
// on purpose: the test of those fields needs a base text without them. The golden file is built on
// this state as well.
AppSnapshot full() {
  AppSnapshot s;
  s.client_pickle = {0, 255, 9};
  s.contacts = {{AccountId(pattern<32>(1)), testing::sample_card(1)},
                {AccountId(pattern<32>(2)), testing::sample_card(2)}};
  ChatMessage m;
  m.direction = Direction::Outgoing;
  m.peer = std::string(64, 'a');
  m.text = "hello\n\"there\"";
  m.seq = 41;
  m.ts = 1'700'000'000;
  m.delivered = true;
  m.att = Attachment{"f.bin", "application/octet-stream", "AAEC"};
  m.digest = std::string(64, 'e');
  m.from = std::string(64, 'b');
  // A message with everything at its default follows the filled one, so absent attachments and
  // empty texts are covered too.
  s.log = {m, ChatMessage{}};
  s.seq = 42;
  s.last_receive_ok = false;
  s.muted = {ConversationId(pattern<32>(3))};
  // The same id twice: the list must come back with its repeat, not as a set.
  s.blocked = {AccountId(pattern<32>(4)), AccountId(pattern<32>(4))};
  s.disappearing = {{ConversationId(pattern<32>(5)), 3600}, {ConversationId(pattern<32>(6)), 0}};
  s.kt_vrf_pin = vl::Bytes{1, 2, 3, 4, 5};
  s.kt_log_pin = pattern<HYBRID_VK_LEN>(8);
  s.verified = {AccountId(pattern<32>(9))};
  s.aliases = {{AccountId(pattern<32>(10)), "Ann \xc3\xa9"}};
  s.my_username = "ann";
  // The second entry is the empty edge: a default id, no payload bytes and seq 0.
  s.outbox = {{AccountId(pattern<32>(11)), vl::Bytes{9, 8, 7}, 40}, {AccountId(), {}, 0}};
  s.send_read_receipts = false;
  s.pinned = {ConversationId(pattern<32>(12))};
  // Present but empty, which has to stay distinct from the null written when there is no state at
  // all.
  s.mls_state = vl::Bytes{};
  s.groups = {{GroupId(pattern<32>(13)),
               GroupMeta{"G", AccountId(pattern<32>(14)), {AccountId(pattern<32>(14))}, {}, true}}};
  return s;
}

TEST(AppSnapshotJson, ExampleIsWrittenExactlyAndReadsBack) {
  EXPECT_EQ(written(example()), kExample);
  // Write and read are checked apart, against the fixed text and the fixed state. A round trip
  // alone would pass if both sides changed in the same way.
  auto back = read(kExample);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, example());
}

TEST(AppSnapshotJson, EveryFieldRoundTripsWithoutReallocating) {
  const AppSnapshot s = full();
  std::string out;
  write_app_snapshot_json(s, out);
  const std::size_t capacity = out.capacity();
  auto back = read(out);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, s);
  std::string again;
  again.reserve(capacity);
  write_app_snapshot_json(*back, again);
  EXPECT_EQ(again, out);
  EXPECT_EQ(again.capacity(), capacity) << "the writer grew its buffer while writing";
}

// Every field filled, with texts that need each kind of escape, written once into
// tests/golden by the disabled generator below and never remade: the writer must go on giving
// those bytes, and the reader must go on reading them.
const std::filesystem::path kGoldenFull = "tests/golden/snapshot_full.json";

// The stored golden file was written from this state, so neither this function nor what it uses,
// full(), sample_card() and pattern(), can change its values without the golden test failing. New
// cases belong in a state of their own.
AppSnapshot golden_state() {
  AppSnapshot s = full();
  ChatMessage m;
  m.direction = Direction::Incoming;
  m.peer = std::string(64, 'c');
  // The NUL is added as a single char because inside a literal it would end the string. Around it
  // stand control characters with and without a short escape, DEL, which JSON does not require to
  // be escaped, and characters of two, three and four UTF-8 bytes.
  m.text = std::string("tab\t nul ") + '\0' +
           " \x01\x1f\x7f slash\\ \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 /";
  m.seq = 7;
  m.ts = -5;
  m.read = true;
  m.from = std::string(64, 'd');
  s.log.push_back(m);
  // The flags repeat with different periods, so they occur in different combinations: message 0 is
  // both delivered and pending, 4 only delivered, 5 only pending and 1 neither. Each text is also
  // longer than the one before, through i added letters.
  for (int i = 0; i < 40; ++i) {
    ChatMessage n;
    n.direction = i % 2 == 0 ? Direction::Outgoing : Direction::Incoming;
    n.peer = std::string(64, i % 3 == 0 ? 'a' : 'b');
    n.text = "message number " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
    n.seq = static_cast<std::uint64_t>(100 + i);
    n.ts = 1'700'000'000 + i;
    n.delivered = i % 4 == 0;
    n.pending = i % 5 == 0;
    s.log.push_back(n);
  }
  // The loop overwrites the three bytes taken from full() as well. The values run 17, 148, 23 and
  // so on, and as 131 is odd, all 256 byte values appear before the sequence repeats, which gives
  // numbers of one, two and three digits.
  s.client_pickle.resize(3000);
  for (std::size_t i = 0; i < s.client_pickle.size(); ++i) {
    s.client_pickle[i] = static_cast<std::uint8_t>(i * 131 + 17);
  }
  return s;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the golden test reports as missing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AppSnapshotJson, GoldenTextIsWrittenByteForByteAndReadsBack) {
  // The path is relative, so the test has to run from the directory that contains tests/golden.
  const std::string golden = read_text(kGoldenFull);
  ASSERT_FALSE(golden.empty()) << "missing " << kGoldenFull;
  const AppSnapshot s = golden_state();
  // Comparing inside EXPECT_TRUE makes a mismatch print this short message instead of two very
  // long texts.
  EXPECT_TRUE(written(s) == golden) << "the writer's bytes differ from the stored ones";
  auto back = read(golden);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, s);
}

// The text handed over in pieces is the whole text, each hole at its place in the whole, at
// any piece size: pieces smaller than one message, about a message, and larger than the text.
TEST(AppSnapshotJson, TheTextInPiecesIsTheWholeText) {
  // The client's state is written a run of its bytes at a time: none, one run exactly, several.
  for (const std::size_t pickle : {std::size_t{0}, std::size_t{16384}, std::size_t{40000}}) {
    AppSnapshot s = golden_state();
    s.client_pickle.resize(pickle);
    for (std::size_t i = 0; i < pickle; ++i) s.client_pickle[i] = static_cast<std::uint8_t>(i * 7);
    // The changed messages go into a copy that is handed to the writer beside the snapshot. The
    // snapshot's own log has no held bodies, so the holes found below can only come from this
    // copy.
    std::vector<ChatMessage> log = s.log;
    // The log has 43 messages, and each third one gets a held body: indexes 0, 3, 6 up to 42. Even
    // indexes also carry a digest and odd ones do not, so both kinds occur whichever HeldBodies
    // mode is used.
    for (std::size_t i = 0; i < log.size(); i += 3) {
      Attachment a;
      a.name = "file " + std::to_string(i);
      a.mime = "application/octet-stream";
      a.held_size = 10 + i;  // a body kept apart: a hole
      if (i % 2 == 0) a.held_digest = pattern<32>(static_cast<std::uint8_t>(i));  // by reference
      log[i].att = a;
    }
    for (const HeldBodies held : {HeldBodies::Holes, HeldBodies::References}) {
      std::string whole;
      std::vector<SnapshotHole> whole_holes;
      // The text written in one go, with its holes, is the reference for each piece size below.
      write_app_snapshot_json(s, whole, &whole_holes, &log, held);
      ASSERT_FALSE(whole_holes.empty());
      // The bound has to cover the held bodies' messages too, which is why it is given the same
      // log as the writer.
      EXPECT_LE(whole.size(), app_snapshot_json_bound(s, &log));
      for (const std::size_t piece : {std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
        std::string joined;
        std::size_t pieces = 0;
        std::vector<SnapshotHole> holes;
        write_app_snapshot_json_in_pieces(
            s,
            [&](std::string_view p) {
              // The view is copied into the joined text before the callback returns, so nothing
              // here relies on the piece's memory staying valid.
              joined.append(p);
              ++pieces;
            },
            &holes, &log, held, piece);
        EXPECT_TRUE(joined == whole) << "piece " << piece << ", pickle " << pickle;
        ASSERT_EQ(holes.size(), whole_holes.size()) << "piece " << piece;
        for (std::size_t i = 0; i < holes.size(); ++i) {
          EXPECT_EQ(holes[i].at, whole_holes[i].at) << "piece " << piece << ", hole " << i;
          EXPECT_EQ(holes[i].seq, whole_holes[i].seq);
        }
        // With a piece size of 1 the text must arrive in more than eight pieces. Otherwise the
        // offsets compared above could be right merely because everything came in a single piece,
        // where a place in the piece and a place in the whole are the same.
        if (piece == 1) {
          EXPECT_GT(pieces, 8u) << "the holes were not spread over many pieces";
        }
      }
    }
  }
}

// Later fields: a file without one reads as none, and none is written as nothing at all, so files
// of accounts that never met a stranger, owe the relay no acknowledgement or created no group
// keep their bytes.
TEST(AppSnapshotJson, LaterFieldsAreWrittenOnlyWhenThereAreAny) {
  const std::vector<std::pair<std::string, std::function<void(AppSnapshot&)>>> cases = {
      {"strangers",
       [](AppSnapshot& s) {
         s.strangers = {AccountId(pattern<32>(15)), AccountId(pattern<32>(16))};
       }},
      {"acks_owed", [](AppSnapshot& s) { s.acks_owed = {EnvelopeId(pattern<32>(17))}; }},
      {"both",
       [](AppSnapshot& s) {
         s.strangers = {AccountId(pattern<32>(15))};
         s.acks_owed = {EnvelopeId(pattern<32>(17)), EnvelopeId(pattern<32>(18))};
       }},
      {"group_salts",
       [](AppSnapshot& s) {
         s.group_salts = {{GroupId(pattern<32>(19)), pattern<32>(20)},
                          {GroupId(pattern<32>(21)), pattern<32>(22)}};
       }},
      {"all three",
       [](AppSnapshot& s) {
         s.strangers = {AccountId(pattern<32>(15))};
         s.acks_owed = {EnvelopeId(pattern<32>(17))};
         s.group_salts = {{GroupId(pattern<32>(19)), pattern<32>(20)}};
       }},
      {"read_upto",
       [](AppSnapshot& s) {
         s.read_upto = {{ConversationId(pattern<32>(23)), 7},
                        {ConversationId(pattern<32>(24)), 1u << 31}};
       }},
      {"all four",
       [](AppSnapshot& s) {
         s.strangers = {AccountId(pattern<32>(15))};
         s.acks_owed = {EnvelopeId(pattern<32>(17))};
         s.group_salts = {{GroupId(pattern<32>(19)), pattern<32>(20)}};
         s.read_upto = {{ConversationId(pattern<32>(23)), 7}};
       }},
      {"transfers",
       [](AppSnapshot& s) {
         // The same object is pushed twice. The first copy has two separate pieces out of 11, the
         // second another sender and no pieces at all. The quote in its id must be escaped.
         HeldTransfer t{AccountId(pattern<32>(25)), "0a1b\"2c", {}};
         t.transfer.name = "r\u00e9sum\u00e9.pdf";
         t.transfer.mime = "application/pdf";
         t.transfer.started_at = -3;
         t.transfer.total = 11;
         t.transfer.last_piece_digest = std::string(64, 'e');
         t.transfer.parts.emplace(0, vl::Bytes{0, 1, 2});
         // Index 10 is the highest that a total of 11 allows, and the gap from 1 to 9 must survive
         // as missing pieces.
         t.transfer.parts.emplace(10, vl::Bytes(1000, 0xFF));
         // The written entry has no place for this sum, so the reader has to rebuild it from the
         // pieces: 3 + 1000 = 1003. A count that did not match the parts would break the round
         // trip.
         t.transfer.received_bytes = 1003;
         s.transfers.push_back(t);
         t.sender = AccountId(pattern<32>(26));
         t.transfer.parts.clear();
         t.transfer.received_bytes = 0;
         s.transfers.push_back(t);
       }},
  };
  AppSnapshot base = full();
  const std::string without = written(base);
  EXPECT_EQ(without.find("\"strangers\""), std::string::npos);
  EXPECT_EQ(without.find("\"acks_owed\""), std::string::npos);
  EXPECT_EQ(without.find("\"group_salts\""), std::string::npos);
  EXPECT_EQ(without.find("\"read_upto\""), std::string::npos);
  EXPECT_EQ(without.find("\"transfers\""), std::string::npos);
  for (const auto& [name, add] : cases) {
    AppSnapshot s = full();
    add(s);
    const std::string with = written(s);
    // Leaving off the closing brace, the old text must be a prefix of the new one. Later fields
    // therefore come after groups and change nothing before them.
    EXPECT_EQ(with.substr(0, without.size() - 1), without.substr(0, without.size() - 1)) << name;
    auto back = read(with);
    ASSERT_TRUE(back) << name << ": " << back.error().description;
    EXPECT_EQ(*back, s) << name;
  }
}

// The outbox's and the transfers' entries are the arrays every earlier build wrote: the
// envelope's payload before its seq, a transfer's pieces as [index, base64] in index order.
TEST(AppSnapshotJson, OutboxAndTransferEntriesKeepTheirText) {
  // An id of 32 sevens is written as the text that numbers(32) gives, so the expected entries can
  // be put together from it.
  AccountId::Raw sevens{};
  sevens.fill(7);
  AppSnapshot s;
  s.client_pickle = {1};
  s.outbox = {OutboxItem{AccountId(sevens), {9, 8}, 5}};
  HeldTransfer t{AccountId(sevens), "t\"1", {}};
  t.transfer.name = "n";
  t.transfer.mime = "m";
  t.transfer.started_at = -3;
  t.transfer.total = 11;
  t.transfer.last_piece_digest = "d";
  // Piece 10 goes in before piece 0, yet the expected text lists 0 first: order follows the index,
  // not the insertion.
  t.transfer.parts.emplace(10, vl::Bytes{0xFF});
  t.transfer.parts.emplace(0, vl::Bytes{0, 1, 2});
  t.transfer.received_bytes = 4;
  // The second transfer has only its sender set and shows what the defaults look like: empty
  // texts, zeros and an empty list of pieces.
  s.transfers = {t, HeldTransfer{AccountId(sevens), "", {}}};
  const std::string text = written(s);
  EXPECT_NE(text.find("\"outbox\":[[" + numbers(32) + ",[9,8],5]]"), std::string::npos) << text;
  // The bytes 0, 1, 2 become AAEC and the single byte 0xFF becomes /w==, padding included. The
  // final brace in the expected text also pins transfers as the last member.
  EXPECT_NE(text.find("\"transfers\":[[" + numbers(32) +
                      R"(,"t\"1","n","m",-3,11,"d",[[0,"AAEC"],[10,"/w=="]]],[)" + numbers(32) +
                      R"(,"","","",0,0,"",[]]]})"),
            std::string::npos)
      << text;
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(*back, s);
}

// GoogleTest skips a test whose name starts with DISABLED_ unless it is run with
// --gtest_also_run_disabled_tests. Only the file name of the golden path is used, so the output
// lands directly in the folder given by VL_GOLDEN_OUT.
TEST(AppSnapshotJson, DISABLED_WriteTheGoldenText) {
  const char* out = std::getenv("VL_GOLDEN_OUT");
  ASSERT_NE(out, nullptr) << "set VL_GOLDEN_OUT to the folder to write into";
  std::ofstream file(std::filesystem::path(out) / kGoldenFull.filename(), std::ios::binary);
  file << written(golden_state());
  ASSERT_TRUE(file.good());
}

// The writer puts U+FFFD where bytes are not UTF-8, so the text stays valid JSON and can be read.
// The state read back then differs from the one written, which is why single fields are compared
// here and not the whole snapshot.
TEST(AppSnapshotJson, TextsThatAreNotUtf8AlwaysReadBack) {
  AppSnapshot s = full();
  s.log[0].text =
      "a\xff"
      "b";                                   // a stray byte
  s.log[0].peer = "\xed\xa0\x80";            // an encoded surrogate
  s.log[0].att->name = "\xc0\x80.txt";       // an overlong form
  s.log[1].digest = "\xe2\x82";              // a cut sequence
  s.aliases[0].second = "\xf4\x90\x80\x80";  // above U+10FFFF
  s.my_username = "x\x80";
  s.groups[0].second.name = "\xfe";
  const std::string text = written(s);
  EXPECT_TRUE(json::is_valid_utf8(text));
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(back->log[0].text,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(back->my_username, "x\xef\xbf\xbd");
  EXPECT_EQ(back->groups[0].second.name, "\xef\xbf\xbd");
  // What was read back is stable from then on.
  EXPECT_EQ(written(*back), text);
}

TEST(AppSnapshotJson, RequiredKeysDefaultsAndForms) {
  const AppSnapshot expected = example();
  std::string reversed =
      R"({"last_receive_ok":true,"seq":0,"log":[],"contacts":[],"client_pickle":[1,2,3]})";
  // Each of these must read as example(): members in another order, unknown members of whatever
  // value, even with a key repeated inside, and white space around the text. A snapshot may also
  // be a plain list of values in field order, here with just the five required ones or with 18, up
  // to groups.
  const std::string accepted[] = {
      kRequired,
      reversed,
      with_member("zz", R"({"a":[1,{"b":null}],"a":2})"),
      with_member("other", "[1,2,3]"),
      with_member("n", "-1.5e3"),
      with_member("my_username", "null"),
      R"([[1,2,3],[],[],0,true])",
      R"([[1,2,3],[],[],0,true,[],[],[],null,null,[],[],null,[],true,[],null,[]])",
      "\n\t " + kExample + " \r\n\t",
  };
  for (const auto& t : accepted) {
    auto s = read(t);
    ASSERT_TRUE(s) << t << ": " << s.error().description;
    EXPECT_EQ(*s, expected) << t;
    // This default is true, so a missing member must not come out as a zero-initialised false.
    EXPECT_TRUE(s->send_read_receipts);
    EXPECT_FALSE(s->my_username);
  }
}

TEST(AppSnapshotJson, RefusedTexts) {
  // Each text breaks one rule. Numbers must be written as integers, so 1.0 and 1e2 are refused
  // although their values are whole, and they must fit: 256 for a byte, 2^64 for seq and 2^32 for
  // a transfer's total are each one too many. Ids need exactly 32 bytes, known members may not
  // repeat, and nothing but white space may follow the value. The replace(1, 0, ...) call inserts
  // a second copy of a member right after the opening brace.
  const std::string refused[] = {
      R"({"client_pickle":[1,2,3],"contacts":[],"log":[],"seq":0})",
      R"({"client_pickle":[1,2,3],"contacts":[],"log":[],"seq":0,"seq":0,"last_receive_ok":true})",
      with_member("send_read_receipts", "true").replace(1, 0, R"("send_read_receipts":true,)"),
      R"([[1,2,3],[],[],0])",
      R"([[1,2,3],[],[],0,true,[],[],[],null,null,[],[],null,[],true,[],null,[],1])",
      with_member("client_pickle", "[256]"),
      with_member("client_pickle", "[-1]"),
      with_member("client_pickle", "[1.0]"),
      with_member("client_pickle", R"(["1"])"),
      with_member("client_pickle", "null"),
      with_member("muted", numbers(1, numbers(31))),
      with_member("muted", numbers(1, numbers(33))),
      with_member("muted", "null"),
      with_member("blocked", "[[]]"),
      with_member("seq", "18446744073709551616"),
      with_member("seq", "-1"),
      with_member("seq", "1e2"),
      with_member("last_receive_ok", "1"),
      with_member("disappearing", "[[" + numbers(32) + ",-1]]"),
      with_member("disappearing", "[[" + numbers(32) + "]]"),
      with_member("aliases", "[[" + numbers(32) + ",null]]"),
      with_member("my_username", "5"),
      with_member("kt_vrf_pin", "[1,300]"),
      with_member("outbox", "[[" + numbers(32) + ",[]]]"),
      with_member("outbox", "[[" + numbers(32) + ",[],1,2]]"),
      with_member("outbox", R"([{"peer":)" + numbers(32) + R"(,"payload":[],"seq":1}])"),
      with_member("groups", "[[" + numbers(32) + "]]"),
      with_member("groups", "[[" + numbers(32) + R"(,{"name":"g"}]])"),
      with_member("log", R"([{"direction":"incoming"}])"),
      with_member("contacts", "[[" + numbers(32) + ",{}]]"),
      // A transfer's piece at or past its total, given twice, or not base64.
      with_member("transfers", "[[" + numbers(32) + R"(,"t","n","m",0,2,"",[[2,"AA=="]]]])"),
      with_member("transfers",
                  "[[" + numbers(32) + R"(,"t","n","m",0,2,"",[[1,"AA=="],[1,"AA=="]]]])"),
      with_member("transfers", "[[" + numbers(32) + R"(,"t","n","m",0,2,"",[[0,"A"]]]])"),
      with_member("transfers", "[[" + numbers(32) + R"(,"t","n","m",0,4294967296,"",[]]])"),
      with_member("transfers", "[[" + numbers(32) + R"(,"t","n","m",0,2,""]])"),
      kExample + "x",
      kExample + kExample,
      "\xEF\xBB\xBF" + kExample,
      "",
      "null",
      R"("text")",
  };
  // The text is cut to 160 characters in the failure message, as some cases hold the whole
  // example.
  for (const auto& t : refused) EXPECT_FALSE(read(t)) << t.substr(0, 160);
}

TEST(AppSnapshotJson, SurrogateEscapesOnlyInPairs) {
  // The text is left open after the key, so each case adds its value and the closing brace.
  const std::string head =
      R"({"client_pickle":[],"contacts":[],"log":[],"seq":0,"last_receive_ok":true,"my_username":)";
  auto pair = read(head + R"("\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  // The two halves combine as 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8. A half alone, or the two in the wrong order, names no character and makes the whole
  // text unreadable.
  EXPECT_EQ(pair->my_username, "\xf0\x9f\x98\x80");
  for (std::string_view lone : {R"("\ud800")", R"("\udc00x")", R"("\ude00\ud83d")"}) {
    EXPECT_FALSE(read(head + std::string(lone) + "}")) << lone;
  }
}

TEST(AppSnapshotJson, ByteAndNumberLimitsAreRead) {
  auto s = read(with_member("client_pickle", "[0,255]"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client_pickle, (vl::Bytes{0, 255}));
  // 2^64 - 1 is the largest seq that reads; the next number up is among the refused texts.
  auto max = read(with_member("seq", "18446744073709551615"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->seq, 18446744073709551615u);
  // Both lengths are accepted, so this pin has no fixed size, unlike kt_log_pin below.
  for (std::size_t n : {32u, 5u}) {
    auto pin = read(with_member("kt_vrf_pin", numbers(n)));
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->kt_vrf_pin->size(), n);
  }
}

TEST(AppSnapshotJson, KtLogPinMustHoldExactly1344Bytes) {
  auto ok = read(with_member("kt_log_pin", numbers(1344)));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok->kt_log_pin)[1343], 7);
  // One short, one over and empty. An empty list is not the same as null, which means no pin and
  // is accepted.
  for (std::size_t n : {1343u, 1345u, 0u}) {
    auto bad = read(with_member("kt_log_pin", numbers(n)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description, kKtLogPinLengthMessage);
  }
}

TEST(AppSnapshotJson, ContactsKeepRepeatsAndTheirCardChecks) {
  AppSnapshot s = example();
  const AccountId id(pattern<32>(1));
  // Two cards under one id: both entries must come back, in order, rather than the second
  // replacing the first.
  s.contacts = {{id, testing::sample_card(1)}, {id, testing::sample_card(2)}};
  auto back = read(written(s));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->contacts.size(), 2u);
  EXPECT_EQ(back->contacts[1].second, testing::sample_card(2));

  auto tree = json::parse(written(s));
  ASSERT_TRUE(tree);
  // Steps to the first contact's [id, card] pair and takes the card by reference, so that the
  // removal below changes the tree that is written out again.
  auto& card = (*(*tree->find("contacts")->as_array())[0].as_array())[1];
  // One byte short of a full signature. The snapshot reader must pass on the card's own error
  // message unchanged.
  card.find("bundle")->find("signature")->as_array()->pop_back();
  auto bad = read(json::write(*tree));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().description, kSignatureLengthMessage);
}

TEST(AppSnapshotJson, FieldIndexInDeclarationOrder) {
  // This order is also that of the written members and of the values in the list form, so a new
  // field belongs at the end; the static_assert catches one that was left out here.
  const std::string_view keys[] = {
      "client_pickle", "contacts",  "log",          "seq",        "last_receive_ok",
      "muted",         "blocked",   "disappearing", "kt_vrf_pin", "kt_log_pin",
      "verified",      "aliases",   "my_username",  "outbox",     "send_read_receipts",
      "pinned",        "mls_state", "groups",       "strangers",  "acks_owed",
      "group_salts",   "read_upto", "transfers"};
  static_assert(std::size(keys) == kSnapshotFields);
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(snapshot_field_index(keys[i]), i);
  // Keys must match exactly: another case or a trailing space makes them unknown, and unknown
  // members are skipped.
  EXPECT_EQ(snapshot_field_index("Seq"), kIgnoreField);
  EXPECT_EQ(snapshot_field_index("seq "), kIgnoreField);
}

TEST(AppSnapshotJson, KtLogPinWriter) {
  std::string out;
  write_kt_log_pin(std::nullopt, out);
  EXPECT_EQ(out, "null");
  out.clear();
  write_kt_log_pin(pattern<HYBRID_VK_LEN>(0), out);
  auto v = json::parse(out);
  ASSERT_TRUE(v);
  auto pin = read_kt_log_pin(*v);
  ASSERT_TRUE(pin);
  // The first star opens the read result and the second the optional pin inside it.
  EXPECT_EQ(**pin, pattern<HYBRID_VK_LEN>(0));
}

// The log is read straight from the text; whatever the text, that must come to what reading the
// whole text as one tree gives: the same snapshot, or the same refusal.
// Returns whether the text was read.
bool expect_read_as_the_tree_reads(const std::string& t) {
  const auto straight = read(t);
  const auto tree = detail::parse_app_snapshot_json_as_tree(vl::as_bytes(t));
  EXPECT_EQ(straight.has_value(), tree.has_value())
      << (tree ? std::string("the tree reads it") : tree.error().description);
  // Snapshots are compared when both readers succeed, and errors when both refuse. When only one
  // succeeds, the check above has already reported it.
  if (straight && tree) {
    EXPECT_EQ(*straight, *tree);
  } else if (!straight && !tree) {
    EXPECT_EQ(straight.error(), tree.error());
  }
  return straight.has_value();
}

// A written snapshot's text around its log's elements.
struct AroundLog {
  std::string head;
  std::string tail;
};

AroundLog around_log(const AppSnapshot& s) {
  const std::string t = written(s);
  // 8 is the length of the searched text, so head ends just after the log's opening bracket. The
  // tail starts with the closing one, and head + elements + tail is a full snapshot with those
  // elements as its log.
  const std::size_t at = t.find(R"(,"log":[)") + 8;
  const std::size_t end = t.find(R"(],"seq":)", at);
  return {t.substr(0, at), t.substr(end)};
}

TEST(SnapshotReading, TheLogReadStraightIsTheLogReadAsATree) {
  const AroundLog x = around_log(full());
  std::string canonical;
  write_chat_message_json(full().log[0], canonical);
  // The four members a message needs. msg() adds further members after them, so a case spells out
  // only what it is about.
  const std::string req = R"("direction":"incoming","peer":"p","text":"t","seq":1)";
  const auto msg = [&](std::string_view more) { return "{" + req + std::string(more) + "}"; };
  // k lists inside one another. The root object, the log and the message already make three
  // levels, so 124 reaches 127 and is read, while 125 reaches 128 and is refused.
  const auto nested = [](std::size_t k) { return std::string(k, '[') + std::string(k, ']'); };
  struct Case {
    std::string elements;
    bool read;
  };
  const Case cases[] = {
      {canonical, true},
      {canonical + "," + canonical + ",[\"incoming\",\"p\",\"t\",1]," + canonical, true},
      {" \t\r\n", true},
      {R"({"seq":1,"text":"t","peer":"p","direction":"outgoing"})", true},
      {" { \"direction\" :\t\"outgoing\" ,\n\"peer\":\"p\" ,\"text\" : \"t\",\"seq\":1\r} ", true},
      {R"({"\u0064irection":"incoming","peer":"p","text":"t","seq":1})", true},
      {msg(R"(,"extra":{"a":[1,2,{"b":null}]},"extra":5,"":"")"), true},
      {R"({"direction":{"outgoing":null},"peer":"p","text":"t","seq":1})", true},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,true])", true},
      {msg(R"(,"att":["n","m","ZGF0YQ=="])"), true},
      {msg(R"(,"att":{"data_b64":"x","mime":"m","name":"n","z":1})"), true},
      {msg(R"(,"att":null,"from":"ff","ts":-0,"failed":false,"read":true)"), true},
      {R"({"direction":"incoming","peer":"p\u00e9\ud83d\ude00","text":"a\"\\\/\b\f\n\r\t\u0001",)"
       R"("seq":18446744073709551615,"ts":-9223372036854775808})",
       true},
      {msg(",\"x\":" + nested(124)), true},
      {msg(",\"x\":" + nested(125)), false},
      {msg(R"(,"from":null,"digest":"","delivered":true,"pending":true)"), true},
      {R"({"direction":"incoming","peer":"p","text":"t"})", false},
      {R"({"direction":"incoming","peer":null,"text":"t","seq":1})", false},
      {R"({"direction":"incoming","peer":"p","text":5,"seq":1})", false},
      {msg(R"(,"digest":null)"), false},
      {msg(R"(,"pending":"true")"), false},
      {msg(R"(,"failed":null)"), false},
      {msg(R"(,"seq":1)"), false},
      {msg(R"(,"\u0073eq":2)"), false},
      {R"({"direction":"sideways","peer":"p","text":"t","seq":1})", false},
      {R"({"direction":{"outgoing":1},"peer":"p","text":"t","seq":1})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":1.0})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":-1})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":1e2})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":18446744073709551616})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":01})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":"1"})", false},
      {msg(R"(,"ts":9223372036854775808)"), false},
      {msg(R"(,"delivered":1)"), false},
      {msg(R"(,"read":null)"), false},
      {msg(R"(,"att":{"name":"n","mime":"m"})"), false},
      {msg(R"(,"att":[])"), false},
      {msg(R"(,"from":5)"), false},
      {msg(","), false},
      {msg("") + ",", false},
      {msg("") + msg(""), false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq" 1})", false},
      {msg(R"(,"digest":"\x")"), false},
      {msg(",\"digest\":\"\x01\""), false},
      {msg(",\"digest\":\"\xff\""), false},
      {msg(",\"from\":\"\xc3\""), false},
      {R"({"direction":"incoming","peer":"p","text":"\ud800","seq":1})", false},
      {R"({"direction":"incoming","peer":"p","text":"t,"seq":1})", false},
      {"5", false},
      {"null", false},
      {"[]", false},
      // One element more than the record has fields.
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,true,1,"timer",2])", false},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,true,1,"timer"])", true},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,true,1])", true},
      {msg(R"(,"notice":"timer")"), true},
      {msg(R"(,"notice":5)"), false},
      {msg(R"(,"notice":"a","notice":"b")"), false},
      {msg(R"(,"written":1700000000)"), true},
      {msg(R"(,"written":1.5)"), false},
      {msg(R"(,"written":null)"), false},
      {msg(R"(,"written":1,"written":2)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements.substr(0, 200));
    const std::string t = x.head + c.elements + x.tail;
    // The stated outcome is checked as well as the agreement, because two readers making the same
    // mistake would still agree.
    EXPECT_EQ(read(t).has_value(), c.read);
    expect_read_as_the_tree_reads(t);
  }
  // The log's own place: twice, missing, not a list, last, or spread out with white space.
  const std::string log = R"("log":[)" + canonical + "]";
  // For these only the agreement counts, not a stated outcome. In the first, the log is closed by
  // hand and a second one follows, so the tail is used without its leading bracket.
  const std::string whole[] = {
      x.head + canonical + "]," + log + x.tail.substr(1),
      R"({"client_pickle":[],"contacts":[],"seq":0,"last_receive_ok":true})",
      R"({"client_pickle":[],"contacts":[],"log":null,"seq":0,"last_receive_ok":true})",
      R"({"client_pickle":[],"contacts":[],"log":{},"seq":0,"last_receive_ok":true})",
      R"({"client_pickle":[],"contacts":[],"seq":0,"last_receive_ok":true,)" + log + "}",
      R"( { "client_pickle" : [ ] , "contacts" :[],)" + log +
          R"( , "seq":0,"last_receive_ok":true } )",
      R"({"client_pickle":[],"contacts":[],)" + log + R"(,"seq":0,"last_receive_ok":true} x)",
      R"({"client_pickle":[],"contacts":[],)" + log + R"(,"seq":0,"last_receive_ok":true)",
      "\xEF\xBB\xBF" + x.head + canonical + x.tail,
  };
  for (const auto& t : whole) {
    SCOPED_TRACE(t.substr(0, 200));
    expect_read_as_the_tree_reads(t);
  }
}

TEST(SnapshotReading, EveryEditOfAWrittenLogReadsAsTheTreeReadsIt) {
  // One character taken out, put in or changed at every place in and around the log of a
  // written snapshot: most edits are refused, some still read, and either way alike.
  AppSnapshot s = example();
  // Only the log comes from full(); the rest stays small, since the work grows with each place
  // that is edited.
  s.log = full().log;
  s.log.push_back(s.log[0]);
  // Characters of two bytes and escaped ones, so that edits also fall inside a UTF-8 sequence or
  // an escape.
  s.log.back().text = "\xc3\xa9t\xc3\xa9 \\ \"\t\x01";
  s.log.back().att.reset();
  s.log.back().failed = true;
  const std::string t = written(s);
  // Starts two characters before the log's key, at the end of the contacts list. The end is 12
  // past the closing bracket: 8 for the searched text and 4 more, which reach the seq value and
  // the start of the next key.
  const std::size_t from = t.find(R"("log":[)") - 2;
  const std::size_t to = t.find(R"(],"seq":)", from) + 12;
  const std::string_view odd[] = {" ", "\"", "\\", ",", "}", "]", "1", "\xff"};
  std::size_t still_read = 0;
  for (std::size_t i = from; i < to; ++i) {
    // 17 texts for each place: one with the character removed, then for each of the eight odd ones
    // an insertion and a replacement.
    std::vector<std::string> edits = {t.substr(0, i) + t.substr(i + 1)};
    for (std::string_view c : odd) {
      edits.push_back(t.substr(0, i) + std::string(c) + t.substr(i));
      edits.push_back(t.substr(0, i) + std::string(c) + t.substr(i + 1));
    }
    for (const auto& e : edits) {
      SCOPED_TRACE(::testing::Message()
                   << "edit at " << i << ": " << e.substr(from, to - from + 2));
      still_read += expect_read_as_the_tree_reads(e) ? 1 : 0;
      if (HasFatalFailure()) return;
    }
  }
  // If each edit were refused, the two readers would have agreed on errors alone, without a
  // changed log ever being read.
  EXPECT_GT(still_read, 0u);
}

TEST(SnapshotReading, ALongLogOfShortRecordsKeepsNoRoomToSpare) {
  // Records shorter than any the writer writes outgrow the first guess at the list's length.
  const AroundLog x = around_log(example());
  std::string elements;
  for (int i = 0; i < 3000; ++i) {
    if (i != 0) elements += ',';
    elements += "[\"incoming\",\"p\",\"" + std::to_string(i) + "\"," + std::to_string(i) + "]";
  }
  const std::string t = x.head + elements + x.tail;
  expect_read_as_the_tree_reads(t);
  const auto s = read(t);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->log.size(), 3000u);
  EXPECT_EQ(s->log[2999].text, "2999");
  // For 3000 messages at most 3000 + 375 = 3375 places may be held. A vector that had merely
  // doubled its room as it grew, say to 4096, would fail this.
  EXPECT_LE(s->log.capacity(), s->log.size() + s->log.size() / 8);
}

}  // namespace
}  // namespace velsora::model
