/*
 * Fixes the exact JSON that command results are turned into: platform decisions, chat messages,
 * lists and group entries. Each test builds a model value, converts it to a JSON tree and compares
 * the text from write_sorted, which orders object keys by name, so the expected strings do not
 * depend on the order of insertion. Arrays keep the order they were given.
 */
#include <gtest/gtest.h>

#include <velsora/model/command_results.hpp>
#include <velsora/model/snapshot.hpp>

namespace velsora::model {
namespace {

namespace json = vl::json;

// Sixty-four characters, the length of an account id written in hex.
const std::string P(64, 'c');

// Sets the fields that differ from a refusal; the flags not named here keep their default of
// false, as the expected text shows.
PlatformDecisionView accepted_outbound() {
  PlatformDecisionView v;
  v.source = "outbound_send";
  v.accepted = true;
  v.reason_code = 0;
  v.reason_label = "ACCEPTED";
  v.can_send = true;
  v.can_persist_ciphertext = true;
  return v;
}

// Keys stand in alphabetical order because the text is compared with sorted output. The pieces
// join into one string without spaces, so a change to a key name or a flag must be made here too.
const std::string kAcceptedOutbound =
    R"({"accepted":true,"can_open_message_ui":false,"can_persist_ciphertext":true,)"
    R"("can_receive":false,"can_send":true,"can_start_sync":false,"reason_code":0,)"
    R"("reason_label":"ACCEPTED","requires_client_retry":false,"requires_recovery":false,)"
    R"("requires_sync":false,"requires_user_action":false,"source":"outbound_send"})";

TEST(DecisionView, WrittenWithItsThirteenKeysInOrder) {
  json::Value v = decision_view_to_value(accepted_outbound());
  // Counting the keys on the tree itself catches an added or lost field before the long text
  // comparison.
  EXPECT_EQ(v.as_object()->size(), 13u);
  EXPECT_EQ(json::write_sorted(v), kAcceptedOutbound);

  PlatformDecisionView negative = accepted_outbound();
  // The code is signed, and a negative one must be written as -1 and not as a large unsigned
  // number.
  negative.reason_code = -1;
  EXPECT_NE(json::write_sorted(decision_view_to_value(negative)).find(R"("reason_code":-1,)"),
            std::string::npos);
}

TEST(DecisionView, DecisionsResultInStageOrder) {
  PlatformDecisionView boot;
  boot.source = "client_bootstrap";
  boot.reason_code = 1;
  boot.reason_label = "MISSING_ACCOUNT_ID";
  boot.requires_user_action = true;
  PlatformDecisionView receive;
  receive.source = "client_receive";
  receive.reason_code = 10;
  receive.reason_label = "ORDERING_GAP";
  receive.requires_client_retry = true;
  const std::string text =
      json::write_sorted(decisions_to_json(boot, accepted_outbound(), receive));
  // The names bootstrap, outbound and receive already sort into stage order, so sorted output
  // keeps the stages in sequence. The brace in the pattern also shows that each stage holds an
  // object.
  const auto b = text.find(R"("bootstrap":{)");
  const auto o = text.find(R"("outbound":{)");
  const auto r = text.find(R"("receive":{)");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, o);
  EXPECT_LT(o, r);
  EXPECT_NE(text.find(R"("outbound":)" + kAcceptedOutbound), std::string::npos);
  EXPECT_NE(
      text.find(R"("reason_code":10,"reason_label":"ORDERING_GAP","requires_client_retry":true)"),
      std::string::npos);
}

// An absent attachment or sender is written as null and not left out, so a reader finds the same
// keys in both cases. An empty digest stays an empty string.
TEST(ResultValues, MessageObjectKeysAndNulls) {
  ChatMessage m;
  m.direction = Direction::Incoming;
  m.peer = P;
  m.text = "hi";
  m.seq = 7;
  m.ts = 900;
  EXPECT_EQ(
      json::write_sorted(chat_message_to_value(m)),
      R"({"att":null,"delivered":false,"digest":"","direction":"incoming","from":null,"peer":")" +
          P + R"(","pending":false,"read":false,"seq":7,"text":"hi","ts":900})");

  m.att = Attachment{"n", "m", "d"};
  m.from = "f";
  // Timestamps are signed, so a time before the epoch keeps its sign.
  m.ts = -3;
  EXPECT_EQ(json::write_sorted(chat_message_to_value(m)),
            R"({"att":{"data_b64":"d","mime":"m","name":"n"},"delivered":false,"digest":"",)"
            R"("direction":"incoming","from":"f","peer":")" +
                P + R"(","pending":false,"read":false,"seq":7,"text":"hi","ts":-3})");

  // A notice says so beside its text; a message carries no such member.
  m.att.reset();
  m.from.reset();
  for (auto [notice, member] : {std::pair{Notice::Group, R"("notice":"group")"},
                                std::pair{Notice::Deleted, R"("notice":"deleted")"},
                                std::pair{Notice::Timer, R"("notice":"timer")"},
                                std::pair{Notice::Pairing, R"("notice":"pairing")"}}) {
    const std::string text = json::write_sorted(chat_message_to_value(m, notice));
    EXPECT_NE(text.find(member), std::string::npos) << text;
  }
  // Notice::None gives the same form as a plain message: the member is left out, not written as
  // null.
  EXPECT_EQ(json::write_sorted(chat_message_to_value(m, Notice::None)).find("notice"),
            std::string::npos);
}

TEST(ResultValues, ListsKeepTheirOrder) {
  EXPECT_EQ(json::write_sorted(strings_to_value_array(std::vector<std::string>{})), "[]");
  // The repeated "a" shows that equal entries are kept and nothing is sorted.
  EXPECT_EQ(json::write_sorted(strings_to_value_array(std::vector<std::string>{"a", "b", "a"})),
            R"(["a","b","a"])");
  EXPECT_EQ(json::write_sorted(chat_messages_to_value({})), "[]");
  std::vector<ChatMessage> log(3);
  // Gives the sequence numbers 10, 9 and 8, falling so that sorting by them would be noticed.
  for (std::size_t i = 0; i < log.size(); ++i) log[i].seq = 10 - i;
  const json::Value all = chat_messages_to_value(log);
  // Leaves out the first message without copying the log: the tail holds 9 and 8, so its second
  // entry must be 8.
  const json::Value tail = chat_message_slice_to_value(std::span(log).subspan(1));
  ASSERT_EQ(all.as_array()->size(), 3u);
  ASSERT_EQ(tail.as_array()->size(), 2u);
  EXPECT_EQ((*all.as_array())[0].find("seq")->as_u64(), 10u);
  EXPECT_EQ((*tail.as_array())[1].find("seq")->as_u64(), 8u);
}

// The second insert under "n" replaces the first, even though the number's type differs, so the
// object never holds the key twice. An empty optional is stored as null and does not skip the key.
TEST(ResultValues, BuildersReplaceAKeyAlreadyPresent) {
  json::Value o = json::Value::object();
  value_map_insert_u64(o, "n", 1);
  value_map_insert_i32(o, "n", -2);
  value_map_insert_opt_string(o, "s", std::nullopt);
  EXPECT_EQ(json::write_sorted(o), R"({"n":-2,"s":null})");
}

TEST(ResultValues, GroupEntriesForConversationFlags) {
  GroupMeta g;
  g.name = "Team";
  // Raw{0xab} fills the remaining bytes with zeros, so the id reads as "ab" and 62 zeros. The
  // creator must be set before the next line copies it into the members.
  g.creator = AccountId(AccountId::Raw{0xab});
  g.members = {g.creator, AccountId(AccountId::Raw{0x01})};
  g.pending = {AccountId(AccountId::Raw{0x02})};
  auto [key_b, value_b] = group_entry_to_value(GroupId(GroupId::Raw{0xbb}), g);
  auto [key_a, value_a] = group_entry_to_value(GroupId(GroupId::Raw{0xaa}), GroupMeta{});
  EXPECT_EQ(key_a, "aa" + std::string(62, '0'));
  json::Value groups = json::Value::object();
  // Added in reverse: "aa" still comes first in the text because keys are sorted. The members stay
  // as ab, 01, since sorting does not reach into arrays.
  groups.set(key_b, value_b);
  groups.set(key_a, value_a);
  const std::string z62(62, '0');
  // The default group shows the empty form: a creator of 64 zeros and empty lists, with no key
  // left out.
  EXPECT_EQ(json::write_sorted(groups),
            R"({"aa)" + z62 + R"(":{"creator":")" + std::string(64, '0') +
                R"(","ended":false,"members":[],"name":"","pending":[]},"bb)" + z62 +
                R"(":{"creator":"ab)" + z62 + R"(","ended":false,"members":["ab)" + z62 +
                R"(","01)" + z62 + R"("],"name":"Team","pending":["02)" + z62 + R"("]}})");
}

}  // namespace
}  // namespace velsora::model
