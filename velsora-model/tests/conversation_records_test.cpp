/*
 * Covers the stored JSON forms of messages, attachments, directions and group metadata, and the
 * rules that tell a notice from an ordinary message. Most tests parse a text with tree, hand the
 * result to a reader and compare the value; writers are checked against exact strings and then
 * read back. example_message and message_text describe the same message as a struct and as text,
 * except that the text leaves ts out. Lists have a copying and a moving reader, and these are run
 * side by side on the same input.
 */
#include <gtest/gtest.h>

#include <velsora/model/conversation_records.hpp>
#include <velsora/model/hex_text.hpp>
#include <velsora/model/snapshot.hpp>

namespace velsora::model {
namespace {

namespace json = vl::json;

// Sixty-four characters, as long as 32 bytes written in hex. It is pasted straight into JSON
// literals throughout, so it must not contain anything that JSON would need escaped.
const std::string P(64, 'c');

// A text that does not parse is a failure in itself. The refusal tests depend on this: their
// inputs must be valid for the parser, repeated keys included, so that a refusal is known to come
// from the reader under test.
json::Value tree(std::string_view text) {
  auto v = json::parse(text, stored_parse_options(false));
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The timestamp of 900 is not the default. Tests that compare against message_text without a ts
// have to set it to 0 first.
ChatMessage example_message() {
  ChatMessage m;
  m.direction = Direction::Incoming;
  m.peer = P;
  m.text = "hi";
  m.seq = 7;
  m.ts = 900;
  return m;
}

std::string written(const ChatMessage& m) {
  std::string out;
  write_chat_message_json(m, out);
  return out;
}

// The text of a message object with `members` after the four required ones.
std::string message_text(std::string_view members = {}) {
  std::string t = R"({"direction":"incoming","peer":")" + P + R"(","text":"hi","seq":7)";
  if (!members.empty()) t += "," + std::string(members);
  return t + "}";
}

// Which logged messages are notices: the controller's own, told by their stored text, only in
// the conversation they belong to and only from no one.
TEST(Notices, AreToldByTextSenderAndConversation) {
  const std::string group_notice = std::string(kGroupNoticeGlyph) + "bob joined.";
  struct Case {
    Direction direction;
    std::string text;
    bool from;
    bool att;
    bool in_group;
    Notice expected;
  };
  // Each kind starts with an accepted row, and the rows after it change one thing at a time:
  // sender, conversation, direction, attachment or text. A group notice is told by how its text
  // begins, so any words may follow the glyph and its space. The deletion notice must match as a
  // whole, which is why one trailing space is enough to make it an ordinary message.
  const Case cases[] = {
      {Direction::Incoming, group_notice, false, false, true, Notice::Group},
      {Direction::Incoming, group_notice, true, false, true, Notice::None},    // a member wrote it
      {Direction::Incoming, group_notice, false, false, false, Notice::None},  // a person wrote it
      {Direction::Outgoing, group_notice, false, false, true, Notice::None},
      {Direction::Incoming, "\xF0\x9F\x91\xA5", false, false, true, Notice::None},  // no space
      {Direction::Incoming, std::string(kDeletedNotice), false, false, false, Notice::Deleted},
      {Direction::Incoming, std::string(kDeletedNotice), false, true, false, Notice::None},
      {Direction::Incoming, std::string(kDeletedNotice), false, false, true, Notice::None},
      {Direction::Outgoing, std::string(kDeletedNotice), false, false, false, Notice::None},
      {Direction::Incoming, std::string(kDeletedNotice) + " ", false, false, false, Notice::None},
      {Direction::Incoming, "hello", false, false, false, Notice::None},
  };
  for (const Case& c : cases) {
    ChatMessage m;
    m.direction = c.direction;
    m.peer = P;
    m.text = c.text;
    if (c.from) m.from = P;
    if (c.att) m.att = Attachment{"n", "m", "d"};
    EXPECT_EQ(notice_of(m, c.in_group), c.expected) << c.text << " " << c.in_group;
  }
}

// A peer's words that read like a notice of an earlier build's are marked as words: never a
// notice, whatever the conversation.
TEST(Notices, APeersWordsMarkedSoAreNeverANotice) {
  for (const std::string& text :
       {std::string(kDeletedNotice), std::string(kGroupNoticeGlyph) + "bob joined."}) {
    // Both kinds of conversation are tried for both texts, because each text would pass as a
    // notice in one of them: the deletion text with a person, the glyph text in a group.
    for (const bool in_group : {false, true}) {
      ChatMessage m;
      m.peer = P;
      m.text = text;
      m.notice = std::string(kPeerWords);
      EXPECT_EQ(notice_of(m, in_group), Notice::None) << text;
      m.notice.clear();
      // Clearing the mark shows that the mark alone held the notice back. notice_form is not told
      // the conversation, so the same expectation holds in both passes of the inner loop.
      EXPECT_NE(notice_form(m), Notice::None) << text;  // unmarked, it is read by its words
    }
  }
}

// The timer and pairing notices are marked by the controller, on either side's line, whatever
// their words: a peer's text reading like one is a message.
TEST(Notices, TimerAndPairingAreMarkedNotWorded) {
  struct Case {
    Direction direction;
    std::string_view mark;
    bool from;
    bool in_group;
    Notice expected;
  };
  // A timer mark counts on either side's line and in either kind of conversation, a pairing mark
  // only with a person, and a sender in from cancels any mark tried here. The rows with an unknown
  // mark and with an empty one must give None although the text reads like a timer notice.
  const Case cases[] = {
      {Direction::Incoming, kTimerNotice, false, false, Notice::Timer},
      {Direction::Outgoing, kTimerNotice, false, false, Notice::Timer},
      {Direction::Incoming, kPairingNotice, false, false, Notice::Pairing},
      {Direction::Outgoing, kTimerNotice, false, true, Notice::Timer},   // a group's, this device's
      {Direction::Incoming, kPairingNotice, false, true, Notice::None},  // never a group's
      {Direction::Incoming, kTimerNotice, true, false, Notice::None},    // nobody's message
      {Direction::Incoming, "something else", false, false, Notice::None},
      {Direction::Incoming, "", false, false, Notice::None},
      // Group and deletion notices are marked too; a record without the mark is read by its
      // text, as earlier builds wrote them (AreToldByTextSenderAndConversation).
      {Direction::Incoming, kGroupNotice, false, true, Notice::Group},
      {Direction::Incoming, kGroupNotice, false, false, Notice::None},  // not in a person's
      {Direction::Incoming, kGroupNotice, true, true, Notice::None},    // nor a member's
      {Direction::Incoming, kDeletedNoticeKind, false, false, Notice::Deleted},
      {Direction::Incoming, kDeletedNoticeKind, false, true, Notice::None},
  };
  for (const Case& c : cases) {
    ChatMessage m;
    m.direction = c.direction;
    m.peer = P;
    // The same text serves every row, so differences in the outcome can only come from the mark,
    // the sender, the direction and the conversation. It matches neither the group nor the
    // deletion wording and so cannot bring in a notice by its text.
    m.text = "â±ï¸ The other person set disappearing messages to 1 hour.";
    m.notice = std::string(c.mark);
    if (c.from) m.from = P;
    EXPECT_EQ(notice_of(m, c.in_group), c.expected) << c.mark << " " << c.in_group;
  }
}

TEST(ChatMessageJson, ExampleIsWrittenExactlyAndReadsBack) {
  // Pins key order and spacing as well as values. An absent att or from is written as null and an
  // empty digest as "", while failed, written and notice do not appear at all when they are unset.
  const std::string expected =
      R"({"direction":"incoming","peer":")" + P +
      R"(","text":"hi","seq":7,"ts":900,"delivered":false,)"
      R"("pending":false,"att":null,"digest":"","from":null,"read":false})";
  EXPECT_EQ(written(example_message()), expected);
  auto back = read_chat_message_json(tree(expected));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, example_message());
}

TEST(ChatMessageJson, EveryFieldRoundTrips) {
  ChatMessage m = example_message();
  m.direction = Direction::Outgoing;
  // The newline, quotes, backslash and control byte each need an escape, while é must stay as its
  // two raw bytes. The search further down looks for exactly this mixture.
  m.text = "line\n\"quoted\" \\ \x01 \xc3\xa9";
  // The largest unsigned 64-bit value would lose digits if the number passed through a double on
  // either side. The timestamp is signed, so -5 has to survive as well.
  m.seq = 18446744073709551615u;
  m.ts = -5;
  m.delivered = m.pending = m.read = m.failed = true;
  m.att = Attachment{"a.pdf", "application/pdf", "aGk="};
  m.digest = sha256_hex(vl::as_bytes("x"));
  m.from = std::string(64, 'd');
  const std::string text = written(m);
  EXPECT_NE(text.find(R"("ts":-5)"), std::string::npos);
  // failed is written only when it is true, and then after read, where the plain example already
  // ends.
  EXPECT_TRUE(text.ends_with(R"(,"read":true,"failed":true})")) << text;
  EXPECT_NE(text.find("\"text\":\"line\\n\\\"quoted\\\" \\\\ \\u0001 \xc3\xa9\""),
            std::string::npos)
      << text;
  // The search starts at the "att" key because the message text earlier on contains spaces of its
  // own. From there on any space would have to be formatting, and the form has none.
  EXPECT_EQ(text.find(' ', text.find("\"att\"")), std::string::npos);
  auto back = read_chat_message_json(tree(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The writing time of an incoming message comes last, and only when there is one.
  m.written = -7;
  const std::string dated = written(m);
  EXPECT_TRUE(dated.ends_with(R"(,"read":true,"failed":true,"written":-7})")) << dated;
  back = read_chat_message_json(tree(dated));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // So does a notice's mark.
  m.notice = std::string(kTimerNotice);
  // The mark follows written, so each optional member is added at the end and the members ahead of
  // it keep their places.
  const std::string marked = written(m);
  EXPECT_TRUE(marked.ends_with(R"(,"written":-7,"notice":"timer"})")) << marked;
  back = read_chat_message_json(tree(marked));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ChatMessageJson, DefaultsAndIgnoredMembers) {
  ChatMessage defaults = example_message();
  // None of the texts below carries a ts, and a message read without one gets 0 and not the
  // example's 900.
  defaults.ts = 0;
  // Direction, peer, text and seq are enough in either form. An unknown member is skipped even
  // when its value is nested, and an explicit null for att or from means the same as leaving it
  // out.
  const std::string texts[] = {
      message_text(),
      message_text(R"("kind":{"a":[1,2]})"),
      message_text(R"("att":null,"from":null)"),
      // The object keys in another order.
      R"({"seq":7,"text":"hi","peer":")" + P + R"(","direction":"incoming"})",
      R"(["incoming",")" + P + R"(","hi",7])",
  };
  for (const auto& t : texts) {
    auto m = read_chat_message_json(tree(t));
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(*m, defaults) << t;
  }
  // All eleven positions are filled, in the order ChatMessageFieldIndex lists: after seq come ts
  // 1, delivered true, pending false, att null, digest "dd", from "ff" and read true. The short
  // digest and sender show that this reader does not check their length.
  auto eleven = read_chat_message_json(
      tree(R"(["outgoing",")" + P + R"(","hi",7,1,true,false,null,"dd","ff",true])"));
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->digest, "dd");
  EXPECT_EQ(eleven->from, "ff");
  EXPECT_TRUE(eleven->read);
}

TEST(ChatMessageJson, RefusedForms) {
  // Null stands for absence only in att and from, so it is refused for ts, digest and peer. A
  // repeated key is refused even with equal values. The numeric limits are approached from just
  // outside: 9223372036854775808 is one too large for a signed 64-bit ts, and 18446744073709551616
  // one too large for seq. An array needs at least four elements, and a twelfth is refused.
  const std::string refused[] = {
      R"({"direction":"incoming","peer":"p","text":"hi"})",
      message_text(R"("seq":7)"),
      message_text(R"("ts":1,"ts":1)"),
      message_text(R"("digest":null)"),
      message_text(R"("ts":null)"),
      message_text(R"("ts":1.0)"),
      message_text(R"("ts":9223372036854775808)"),
      message_text(R"("delivered":1)"),
      message_text(R"("from":5)"),
      message_text(R"("att":{"name":"a","mime":"b"})"),
      R"({"direction":"incoming","peer":"p","text":"hi","seq":-1})",
      R"({"direction":"incoming","peer":"p","text":"hi","seq":1.0})",
      R"({"direction":"incoming","peer":"p","text":"hi","seq":18446744073709551616})",
      R"({"direction":"incoming","peer":null,"text":"hi","seq":1})",
      R"(["incoming","p","hi"])",
      R"(["incoming","p","hi",7,1,true,false,null,"dd","ff",true,1])",
      "null",
      R"("incoming")",
  };
  for (const auto& t : refused) EXPECT_FALSE(read_chat_message_json(tree(t))) << t;
  // The largest seq is still read, which places the refusal exactly one above it. It also shows
  // that a peer of "p" and an empty text are acceptable, so the refused rows that use "p" fail for
  // another reason.
  auto max = read_chat_message_json(
      tree(R"({"direction":"incoming","peer":"p","text":"","seq":18446744073709551615})"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->seq, 18446744073709551615u);
}

// A list read from a tree that is the reader's own, its texts moved out, is the list read by
// copying: the same messages, and the same refusals with the same descriptions.
TEST(ChatMessageJson, ATakenListIsTheListRead) {
  // One hundred characters do not fit the small-string buffers of the common standard libraries,
  // so moving this text really hands over its storage. A short text would be copied either way and
  // could hide a mistake in the moving reader.
  const std::string long_text(100, 'x');
  // Four messages, chosen so that texts are taken from different places: a bare one, one with from
  // and digest, one with an attachment as an object, and one in array form with its attachment as
  // an array.
  const std::string good =
      "[" + message_text() + "," +
      message_text(R"("from":"ff","digest":")" + P + R"(","read":true)") + "," +
      message_text(R"("att":{"name":"a.txt","mime":"text/plain","data_b64":")" + long_text +
                   R"("})") +
      "," + R"(["outgoing",")" + P + R"(",")" + long_text +
      R"(",9,5,true,false,["n","m","d"],"dd",null,false])" + "]";
  const std::string refused[] = {
      message_text(R"("ts":1,"ts":1)"),
      message_text(R"("from":5)"),
      message_text(R"("digest":null)"),
      message_text(R"("att":{"name":"a","mime":"b"})"),
      message_text(R"("att":{"name":"a","mime":"b","data_b64":7})"),
      R"({"direction":"incoming","peer":null,"text":"hi","seq":1})",
      "null",
      "[]",
  };
  std::vector<std::string> texts = {good, "[]", "{}", "null"};
  // A valid message goes ahead of each refused one, so the moving reader has already taken texts
  // out of the tree when it meets the bad element. It must still fail with the same description as
  // the copying reader.
  for (const auto& r : refused) texts.push_back("[" + message_text() + "," + r + "]");
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The moving reader may empty this tree, so the copying reader is given a fresh parse of the
    // same text instead of sharing it.
    json::Value owned = tree(t);
    const auto read = read_chat_message_list_json(tree(t));
    const auto taken = take_chat_message_list_json(owned);
    // Fatal, because the comparisons below read either both values or both errors and need the two
    // results to be in the same state.
    ASSERT_EQ(read.has_value(), taken.has_value());
    if (read) {
      EXPECT_EQ(*read, *taken);
    } else {
      EXPECT_EQ(read.error(), taken.error());
    }
  }
  // Agreement between the readers does not show that either is right, so the long texts are also
  // checked against the value that went in.
  const auto all = read_chat_message_list_json(tree(good));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[2].att->data_b64, long_text);
  EXPECT_EQ((*all)[3].text, long_text);
}

TEST(DirectionJson, TextOrTaggedObjectOnly) {
  struct Case {
    std::string_view text;
    std::optional<Direction> expected;
  };
  // The tagged form takes exactly one key, and its value must be null: {"incoming":null} is read,
  // while a value of 1 or a second key is refused. Names match byte for byte, and unlike messages
  // and attachments a direction has no array form.
  const Case cases[] = {
      {R"("outgoing")", Direction::Outgoing},
      {R"("incoming")", Direction::Incoming},
      {R"({"incoming":null})", Direction::Incoming},
      {R"({"outgoing":null})", Direction::Outgoing},
      {R"("Outgoing")", std::nullopt},
      {R"(" outgoing")", std::nullopt},
      {R"({"incoming":1})", std::nullopt},
      {R"({"incoming":null,"x":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["incoming"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = read_direction(tree(c.text));
    EXPECT_EQ(d.has_value(), c.expected.has_value()) << c.text;
    if (d && c.expected) {
      EXPECT_EQ(*d, *c.expected) << c.text;
    }
  }
}

TEST(AttachmentJson, ObjectOrArrayOfThreeTexts) {
  const Attachment a{"n.txt", "text/plain", "aGk="};
  std::string out;
  write_attachment_json(a, out);
  EXPECT_EQ(out, R"({"name":"n.txt","mime":"text/plain","data_b64":"aGk="})");
  for (std::string_view t :
       {std::string_view(out), std::string_view(R"(["n.txt","text/plain","aGk="])")}) {
    auto back = read_attachment_json(tree(t));
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, a);
  }
  // Each text breaks the rule of exactly three strings: an object without mime, arrays one short
  // and one too long, and a mime that is null.
  for (std::string_view t :
       {R"({"name":"n","data_b64":"d"})", R"(["n","m"])", R"(["n","m","d","x"])",
        R"({"name":"n","mime":null,"data_b64":"d"})"}) {
    EXPECT_FALSE(read_attachment_json(tree(t))) << t;
  }
  // Two layers are checked: the read succeeds, and what it yields is an empty optional. A null
  // attachment is therefore an answer and not an error.
  auto none = read_opt_attachment_json(tree("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A body in the account's body store stands by its reference: written beside an empty
// "data_b64", read back as the size and digest it names, and refused in any other form.
TEST(AttachmentJson, ABodyInTheStoreStandsByItsReference) {
  Attachment a{"n.bin", "application/octet-stream", ""};
  a.held_size = 5;
  a.held_digest.emplace();
  // Gives the bytes a0 up to bf, since 0xa0 + 31 is 0xbf, which is the hex text below. With 32
  // different values, a swapped or dropped byte would show in the comparison.
  for (std::size_t i = 0; i < 32; ++i) (*a.held_digest)[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  std::string out;
  write_attachment_json(a, out);
  EXPECT_EQ(out, R"({"name":"n.bin","mime":"application/octet-stream","data_b64":"","body":)"
                 R"({"size":5,"sha256":")" +
                     hex + R"("}})");
  auto back = read_attachment_json(tree(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // In a message, as a whole snapshot of the store's form writes it, and with holes asked for.
  ChatMessage m = example_message();
  m.att = a;
  // The same message is written both ways. References puts the body's size and digest into the
  // text and reports no hole; Holes reports one hole and leaves "body" out of the text.
  for (const HeldBodies held : {HeldBodies::References, HeldBodies::Holes}) {
    std::string text;
    std::vector<SnapshotHole> holes;
    write_chat_message_json(m, text, &holes, held);
    EXPECT_EQ(holes.size(), held == HeldBodies::Holes ? 1u : 0u);
    EXPECT_EQ(text.find(R"("body")") != std::string::npos, held == HeldBodies::References);
  }
  const std::string good = R"({"size":5,"sha256":")" + hex + R"("})";
  // Each row spoils one part of a valid form. The digest "A0" is too short, whereas 64 times 'A'
  // has the right length and fails for its upper case. The body must be an object: its array form
  // is refused although the attachment around it may be an array, and null does not count as
  // absent.
  for (const std::string& t : std::vector<std::string>{
           R"({"name":"n","mime":"m","data_b64":"aGk=","body":)" + good +
               "}",  // inline and by reference
           R"({"name":"n","mime":"m","data_b64":"","body":{"size":5}})",
           R"({"name":"n","mime":"m","data_b64":"","body":{"size":-1,"sha256":")" + hex + R"("}})",
           R"({"name":"n","mime":"m","data_b64":"","body":{"size":5,"sha256":"A0"}})",
           R"({"name":"n","mime":"m","data_b64":"","body":{"size":5,"sha256":")" +
               std::string(64, 'A') + R"("}})",
           R"({"name":"n","mime":"m","data_b64":"","body":[5,")" + hex + R"("]})",
           R"({"name":"n","mime":"m","data_b64":"","body":null})",
       }) {
    EXPECT_FALSE(read_attachment_json(tree(t))) << t;
  }
}

// A JSON byte array of n elements, the first one `first`, the rest 0.
std::string byte_array(std::size_t n, int first = 0) {
  std::string t = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) t += ",";
    t += i == 0 ? std::to_string(first) : "0";
  }
  return t + "]";
}

TEST(GroupMetaJson, RoundTripDefaultsAndRefusals) {
  // Raw{1} sets the first byte to 1 and leaves the other 31 at zero, which is the text that
  // byte_array(32, 1) builds for the comparison below.
  AccountId a(AccountId::Raw{1});
  AccountId b(AccountId::Raw{2});
  // The creator is listed twice among the members on purpose: neither writer nor reader may treat
  // the list as a set, so a, b, a has to come back as it was.
  GroupMeta g{"Team", a, {a, b, a}, {b}, true};
  std::string out;
  write_group_meta_json(g, out);
  const std::string one = byte_array(32, 1);
  const std::string two = byte_array(32, 2);
  EXPECT_EQ(out, R"({"name":"Team","creator":)" + one + R"(,"members":[)" + one + "," + two + "," +
                     one + R"(],"pending":[)" + two + R"(],"ended":true})");
  auto back = read_group_meta_json(tree(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);  // repeats kept, order kept

  // Name, creator and members are required, while pending and ended fall back to an empty list and
  // false. The array form may stop after the third element with the same outcome.
  auto minimal =
      read_group_meta_json(tree(R"({"name":"T","creator":)" + one + R"(,"members":[]})"));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->pending.empty());
  EXPECT_FALSE(minimal->ended);
  auto array = read_group_meta_json(tree("[\"T\"," + one + ",[]]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *minimal);

  // An id must have exactly 32 elements, so 31 and 33 both fail, and each element must fit a byte,
  // so 256 fails. Leaving pending out is fine, but null for it is not. The last two arrays have
  // one element too few and one too many, the limits being three and five.
  const std::string refused[] = {
      R"({"name":"T","creator":)" + one + "}",
      R"({"name":"T","creator":)" + byte_array(31) + R"(,"members":[]})",
      R"({"name":"T","creator":)" + byte_array(33) + R"(,"members":[]})",
      R"({"name":"T","creator":)" + one + R"(,"members":null})",
      R"({"name":"T","creator":)" + one + R"(,"members":[],"pending":null})",
      R"({"name":"T","creator":)" + one + R"(,"members":[)" + byte_array(32, 256) + "]}",
      "[\"T\"," + one + "]",
      "[\"T\"," + one + ",[],[],false,1]",
  };
  for (const auto& t : refused) EXPECT_FALSE(read_group_meta_json(tree(t))) << t;
}

TEST(ChatMessageFieldIndex, DeclarationOrderOrIgnore) {
  // A key's place in this list is the index expected for it, and the same order gives the
  // positions of the array form. Moving an entry would change how stored arrays are read.
  const std::string_view keys[] = {"direction", "peer", "text",   "seq",  "ts",  "delivered",
                                   "pending",   "att",  "digest", "from", "read"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(chat_message_field_index(keys[i]), i);
  // Keys are compared with case, so "Peer" is treated like any unknown key: it is ignored, not
  // refused and not taken for peer.
  EXPECT_EQ(chat_message_field_index("Peer"), kIgnoreField);
  EXPECT_EQ(chat_message_field_index("kind"), kIgnoreField);
}

}  // namespace
}  // namespace velsora::model
