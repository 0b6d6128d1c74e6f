// The dispatch and the commands that work on local state only.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <velsora/client/cards.hpp>
#include <velsora/controller/testing/fake_relay.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::env_with;
using testing::inspect;
using testing::result_of;
using testing::run;
using testing::TestClock;

const std::string kLower(64, 'a');
const std::string kUpper(64, 'A');

class LocalCommands : public ::testing::Test {
 protected:
  TestClock clock;
  testing::FakeRelay relay;
  AppController c = new_controller(relay.transport(), env_with(clock));

  std::string body(std::string_view cmd, std::string_view peer) {
    return std::string(R"({"cmd":")") + std::string(cmd) + R"(","peer":")" + std::string(peer) +
           R"("})";
  }
  // The account restarted into its own state as `edit` changes it.
  void restart_with(const testing::SnapshotEdit& edit) {
    c = testing::restored_with(std::move(c), edit, env_with(clock));
  }
  // A message of conv logged now, as a restart finds it; returns its seq.
  std::uint64_t log(model::Direction direction, const ConversationId& conv, std::string text,
                    std::optional<model::Attachment> att = std::nullopt) {
    std::uint64_t seq = 0;
    restart_with([&](model::AppSnapshot& s) {
      ChatMessage& m = testing::append_message(s, direction, conv, text, clock.now);
      m.att = att;
      seq = m.seq;
    });
    return seq;
  }
};

TEST_F(LocalCommands, FreshAccountFlagsAndIdentity) {
  EXPECT_EQ(run(c, R"({"cmd":"conversation_flags"})"),
            R"({"ok":true,"result":{"aliases":{},"blocked":[],"disappearing":{},"groups":{},)"
            R"("muted":[],"my_username":null,"pinned":[],"read_receipts":true,"read_upto":{},)"
            R"("verified":[]}})");
  const std::string id = vl::crypto::hex_encode(c.account_id().view());
  EXPECT_EQ(run(c, R"({"cmd":"account_id"})"),
            R"({"ok":true,"result":{"account_id":")" + id + R"("}})");
  // Undeclared members of a command without fields are ignored.
  EXPECT_EQ(run(c, R"({"cmd":"account_id","extra":1})"), run(c, R"({"cmd":"account_id"})"));
  EXPECT_FALSE(inspect(c).changes.state_changed());
}

TEST_F(LocalCommands, MalformedBodiesAnswerTheFixedEnvelope) {
  const std::vector<std::string> bodies = {
      R"({"cmd":"nope"})",
      R"({"peer":"x"})",
      R"("account_id")",
      R"({"cmd":"account_id"} x)",
      R"({"cmd":"mute"})",
      R"({"cmd":"set_read_receipts","on":"yes"})",
      "",
      "[]",
  };
  for (const std::string& b : bodies) {
    EXPECT_EQ(run(c, b), R"({"ok":false,"error":"malformed or unknown command"})") << b;
  }
}

TEST_F(LocalCommands, FlagCommandsTable) {
  struct Case {
    std::string cmd;
    std::string member;  // flags member that must list the id afterwards ("" = must not)
    std::string extra;   // more members of the body
  };
  const std::vector<Case> cases = {
      {"mute", "muted", ""},
      {"unmute", "", ""},
      {"block", "blocked", ""},
      {"unblock", "", ""},
      {"set_verified", "verified", ""},
      {"unset_verified", "", ""},
      {"set_pinned", "pinned", R"(,"on":true)"},
      {"set_pinned", "", R"(,"on":false)"},
  };
  for (const Case& k : cases) {
    const std::string b = R"({"cmd":")" + k.cmd + R"(","peer":")" + kUpper + "\"" + k.extra + "}";
    EXPECT_EQ(run(c, b), R"({"ok":true,"result":null})") << b;
    if (k.member.empty()) continue;
    const vl::json::Value flags = result_of(c, R"({"cmd":"conversation_flags"})");
    const vl::json::Value* list = flags.find(k.member);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->as_array()->size(), 1u) << k.cmd;
    EXPECT_EQ(*(*list->as_array())[0].as_string(), kLower) << k.cmd;  // listed in lower case
  }
  const vl::json::Value flags = result_of(c, R"({"cmd":"conversation_flags"})");
  for (const char* m : {"muted", "blocked", "verified", "pinned"}) {
    EXPECT_TRUE(flags.find(m)->as_array()->empty()) << m;
  }
  // Removing what is absent is no error either.
  EXPECT_EQ(run(c, body("unmute", kLower)), R"({"ok":true,"result":null})");
}

TEST_F(LocalCommands, BadPeerIdsChangeNothing) {
  const std::vector<std::string> peers = {std::string(63, 'a'), std::string(65, 'a'),
                                          std::string(63, 'a') + "g", " " + std::string(63, 'a')};
  const std::vector<std::string> cmds = {"mute",
                                         "unmute",
                                         "block",
                                         "unblock",
                                         "set_verified",
                                         "unset_verified",
                                         "delete_conversation",
                                         "clear_history",
                                         "safety_number",
                                         "send",
                                         "delete_for_everyone",
                                         "mark_read"};
  for (const std::string& cmd : cmds) {
    for (const std::string& p : peers) {
      std::string b = body(cmd, p);
      if (cmd == "send") b = R"({"cmd":"send","text":"hi","peer":")" + p + R"("})";
      EXPECT_EQ(run(c, b), R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})")
          << b;
    }
  }
  EXPECT_EQ(run(c, R"({"cmd":"set_pinned","peer":"xyz","on":true})"),
            R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})");
  EXPECT_EQ(run(c, R"({"cmd":"set_disappearing","peer":"xyz","secs":5})"),
            R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})");
  EXPECT_EQ(run(c, R"({"cmd":"add_contact","account_id":"xyz"})"),
            R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})");
  EXPECT_TRUE(inspect(c).chats.muted.empty());
  EXPECT_TRUE(inspect(c).chats.disappearing.empty());
}

TEST_F(LocalCommands, ArrayFormAndReadReceipts) {
  EXPECT_EQ(run(c, R"(["mute",")" + kLower + R"("])"), R"({"ok":true,"result":null})");
  EXPECT_EQ(inspect(c).chats.muted.size(), 1u);
  EXPECT_EQ(run(c, R"({"cmd":"set_read_receipts","on":false})"), R"({"ok":true,"result":{}})");
  EXPECT_EQ(result_of(c, R"({"cmd":"conversation_flags"})").find("read_receipts")->as_bool(),
            false);
}

TEST_F(LocalCommands, HistoryMatchesPeerTextAndHidesExpired) {
  AccountId peer;
  peer.raw().fill(0xaa);
  const ConversationId conv(peer);
  EXPECT_EQ(log(model::Direction::Incoming, conv, "first"), 0u);
  clock.now += 100;
  log(model::Direction::Outgoing, conv, "second");
  EXPECT_EQ(result_of(c, body("history", kLower)).find("messages")->as_array()->size(), 2u);
  EXPECT_TRUE(result_of(c, body("history", kUpper)).find("messages")->as_array()->empty());

  // A 120 s timer: the first message (160 s old) is hidden, the second (60 s old) is not.
  restart_with([&](model::AppSnapshot& s) { s.disappearing.emplace_back(conv, 120); });
  clock.now += 60;
  auto history = result_of(c, body("history", kLower));
  ASSERT_EQ(history.find("messages")->as_array()->size(), 1u);
  EXPECT_EQ(*(*history.find("messages")->as_array())[0].find("text")->as_string(), "second");
  // Hidden only: the log still holds it.
  EXPECT_EQ(result_of(c, R"({"cmd":"log"})").find("messages")->as_array()->size(), 2u);
}

// A log read from an old or hand-written file may hold a conversation as a text that is not an
// id as this system writes it. Such a text names only the messages stored with it: no command
// that names the id reaches them, they come back under their own text, and the poll's updated
// list gives the text back as it was stored.
TEST_F(LocalCommands, StoredPeerTextsThatAreNotIdsNameOnlyThemselves) {
  AccountId peer;
  peer.raw().fill(0xaa);
  const ConversationId conv(peer);
  const std::string texts[] = {kLower, kUpper, "p", "\xed\xa0\x80"};
  std::vector<ChatMessage> log;
  for (std::size_t i = 0; i < 2 * std::size(texts); ++i) {
    ChatMessage m;
    m.peer = texts[i % std::size(texts)];
    m.text = "message " + std::to_string(i);
    m.seq = i;
    m.ts = clock.now - 10;
    log.push_back(std::move(m));
  }
  testing::log_to_edit(c) = log;
  auto history = [&](std::string_view peer_text) {
    std::vector<std::string> out;
    for (const ChatMessage* m : testing::indexed(c, model::ConversationKey::of_text(peer_text)))
      out.push_back(m->text);
    return out;
  };
  auto stored = [&](const std::string& peer_text) {
    std::vector<std::string> out;
    for (const ChatMessage& m : c.messages()) {
      if (m.peer == peer_text) out.push_back(m.text);
    }
    return out;
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(history(t), stored(t)) << t;
    EXPECT_EQ(history(t).size(), 2u) << t;
  }
  EXPECT_EQ(testing::indexed(c, model::ConversationKey(conv)),
            testing::indexed(c, model::ConversationKey::of_text(kLower)));
  EXPECT_EQ(result_of(c, body("history", kLower)).find("messages")->as_array()->size(), 2u);
  EXPECT_EQ(result_of(c, body("history", kUpper)).find("messages")->as_array()->size(), 2u);
  EXPECT_EQ(result_of(c, body("history", "p")).find("messages")->as_array()->size(), 2u);

  // Clearing the id's history (named in either case) leaves the texts that are not the id.
  (void)result_of(c, body("clear_history", kUpper));
  EXPECT_TRUE(stored(kLower).empty());
  for (const std::string& t : {kUpper, std::string("p"), texts[3]})
    EXPECT_EQ(stored(t).size(), 2u) << t;

  // A timer on the id reaches the upper-case text too (the timer reads it as the id), and the
  // poll's list names it as stored, beside the id itself.
  testing::log_to_edit(c).push_back([&] {
    ChatMessage m;
    m.peer = kLower;
    m.seq = 100;
    m.ts = clock.now - 10;
    return m;
  }());
  (void)result_of(c, R"({"cmd":"set_disappearing","peer":")" + kLower + R"(","secs":20})");
  (void)result_of(c, R"({"cmd":"poll"})");
  EXPECT_EQ(stored(kUpper).size(), 2u);
  clock.now += 15;
  const vl::json::Value polled = result_of(c, R"({"cmd":"poll"})");
  std::vector<std::string> updated;
  for (const vl::json::Value& k : *polled.find("updated")->as_array())
    updated.push_back(*k.as_string());
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, (std::vector<std::string>{kUpper, kLower}));
  EXPECT_TRUE(stored(kUpper).empty());
  EXPECT_EQ(stored("p").size(), 2u);
  EXPECT_EQ(stored(texts[3]).size(), 2u);
}

// The narrower reads: what came after a seq, one message, and attachments without their data.
TEST_F(LocalCommands, HistoryAnswersTheNewerPartOneMessageAndAttachmentsWithoutBytes) {
  AccountId peer;
  peer.raw().fill(0xaa);
  const ConversationId conv(peer);
  const std::string data = vl::crypto::base64_encode(vl::Bytes(1'000'001, 0x5a));
  log(model::Direction::Incoming, conv, "first");
  const std::uint64_t file_seq =
      log(model::Direction::Incoming, conv, "file", model::Attachment{"a.bin", "x/y", data});
  log(model::Direction::Outgoing, conv, "third");
  const std::string head = R"({"cmd":"history","peer":")" + kLower + "\"";
  auto texts = [&](const std::string& extra) {
    std::vector<std::string> out;
    const vl::json::Value h = result_of(c, head + extra + "}");
    for (const auto& m : *h.find("messages")->as_array()) {
      out.push_back(*m.find("text")->as_string());
    }
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(""), (Texts{"first", "file", "third"}));
  EXPECT_EQ(texts(R"(,"after":)" + std::to_string(file_seq - 1)), (Texts{"file", "third"}));
  EXPECT_EQ(texts(R"(,"after":)" + std::to_string(file_seq + 1)), Texts{});
  EXPECT_EQ(texts(R"(,"seq":)" + std::to_string(file_seq)), Texts{"file"});
  EXPECT_EQ(texts(R"(,"seq":999)"), Texts{});

  // Without bytes, the attachment tells its name, type and size; the same read with bytes (and
  // the plain read, whose reply is unchanged) carries the data.
  const vl::json::Value lean = result_of(c, head + R"(,"bytes":false})");
  const vl::json::Value* att = (*lean.find("messages")->as_array())[1].find("att");
  ASSERT_TRUE(att != nullptr && att->is_object());
  EXPECT_EQ(*att->find("name")->as_string(), "a.bin");
  EXPECT_EQ(*att->find("mime")->as_string(), "x/y");
  EXPECT_EQ(att->find("size")->as_u64(), 1'000'001u);
  EXPECT_EQ(att->find("data_b64"), nullptr);
  EXPECT_TRUE((*lean.find("messages")->as_array())[0].find("att")->is_null());
  const vl::json::Value full = result_of(c, body("history", kLower));
  const vl::json::Value& full_att = *(*full.find("messages")->as_array())[1].find("att");
  EXPECT_EQ(*full_att.find("data_b64")->as_string(), data);
  EXPECT_EQ(full, result_of(c, head + R"(,"bytes":true})"));

  // The log without bytes: the same, over every conversation, and without what has expired.
  EXPECT_EQ(result_of(c, R"({"cmd":"log","bytes":false})"), lean);
  restart_with([&](model::AppSnapshot& s) { s.disappearing.emplace_back(conv, 120); });
  clock.now += 500;
  EXPECT_TRUE(result_of(c, R"({"cmd":"log","bytes":false})").find("messages")->as_array()->empty());
  EXPECT_EQ(result_of(c, R"({"cmd":"log"})").find("messages")->as_array()->size(), 3u);
}

// A conversation's history is read through an index of the log; after every kind of change
// to the log it gives what a scan of the whole log gives.
TEST_F(LocalCommands, HistoryFollowsEveryChangeOfTheLog) {
  AccountId a;
  a.raw().fill(0x11);
  AccountId b;
  b.raw().fill(0x22);
  const std::string ha = vl::crypto::hex_encode(a.view());
  const std::string hb = vl::crypto::hex_encode(b.view());
  auto texts = [&](const std::string& hex) {
    std::vector<std::string> out;
    const vl::json::Value history = result_of(c, body("history", hex));
    for (const auto& m : *history.find("messages")->as_array()) {
      out.push_back(*m.find("text")->as_string());
    }
    return out;
  };
  auto scanned = [&](const std::string& hex) {
    std::vector<std::string> out;
    for (const ChatMessage& m : c.messages()) {
      if (m.peer == hex) out.push_back(m.text);
    }
    return out;
  };
  // Each change goes to the log in place, as the commands' own changes do, so that what is read
  // after it comes from the index that followed it.
  std::uint64_t next = 0;
  auto add = [&](const AccountId& to, const std::string& text) {
    ChatMessage m;
    m.peer = vl::crypto::hex_encode(to.view());
    m.text = text;
    m.seq = next++;
    m.ts = clock.now;
    testing::log_to_edit(c).push_back(std::move(m));
  };
  auto check = [&](const char* step) {
    EXPECT_EQ(texts(ha), scanned(ha)) << step;
    EXPECT_EQ(texts(hb), scanned(hb)) << step;
  };
  for (int i = 0; i < 6; ++i) add(i % 3 == 0 ? a : b, "m" + std::to_string(i));
  check("first read");
  add(a, "appended");
  check("appended");
  EXPECT_EQ(run(c, body("clear_history", hb)), R"({"ok":true,"result":null})");
  check("one conversation cleared");
  add(b, "after the clear");
  add(b, "and another");
  check("appended after the clear");
  MessageLog& edited = testing::log_to_edit(c);
  edited.edit_all().erase(edited.edit_all().begin());
  add(a, "one in, one out");
  check("the oldest removed and one added");
  std::vector<ChatMessage> replaced = c.messages();
  replaced.pop_back();
  testing::log_to_edit(c) = replaced;
  check("the log replaced by a shorter one");
  std::swap(edited.edit_all().front(), edited.edit_all().back());
  check("numbers that do not grow");
}

TEST_F(LocalCommands, DeleteAndClearConversation) {
  client::Client other = client::new_client();
  const AccountId peer = other.account_id;
  const std::string hex = vl::crypto::hex_encode(peer.view());
  AccountId third;
  third.raw().fill(7);
  restart_with([&](model::AppSnapshot& s) {
    s.contacts.emplace_back(peer, client::make_contact_card(other));
    testing::append_message(s, model::Direction::Incoming, ConversationId(peer), "a", clock.now);
    testing::append_message(s, model::Direction::Incoming, ConversationId(third), "b", clock.now);
    testing::append_message(s, model::Direction::Outgoing, ConversationId(peer), "c", clock.now);
  });

  auto sn = result_of(c, body("safety_number", hex));
  EXPECT_EQ(sn.find("digits")->as_string()->size(), 60u);
  EXPECT_EQ(sn.find("grouped")->as_string()->size(), 71u);

  EXPECT_EQ(run(c, body("clear_history", hex)), R"({"ok":true,"result":null})");
  ASSERT_EQ(c.messages().size(), 1u);
  EXPECT_EQ(c.messages()[0].text, "b");
  EXPECT_TRUE(inspect(c).people.contacts.contains(peer));

  log(model::Direction::Incoming, ConversationId(peer), "d");
  EXPECT_EQ(run(c, body("delete_conversation", hex)), R"({"ok":true,"result":null})");
  ASSERT_EQ(c.messages().size(), 1u);
  EXPECT_EQ(c.messages()[0].seq, 1u);
  EXPECT_EQ(inspect(c).chats.seq, 4u);  // deleting never lowers the counter
  EXPECT_FALSE(inspect(c).people.contacts.contains(peer));
  EXPECT_EQ(run(c, body("safety_number", hex)),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  // Nothing to delete is no error.
  EXPECT_EQ(run(c, body("delete_conversation", hex)), R"({"ok":true,"result":null})");
}

TEST_F(LocalCommands, CanSendAndLaterCommands) {
  GroupId gid;
  gid.raw().fill(0x11);
  GroupMeta meta;
  meta.name = "g";
  meta.creator = c.account_id();
  restart_with([&](model::AppSnapshot& s) { s.groups.emplace_back(gid, meta); });
  const std::string ghex = vl::crypto::hex_encode(gid.view());
  EXPECT_EQ(run(c, body("can_send", ghex)), R"({"ok":true,"result":{"can_send":true}})");
  restart_with([&](model::AppSnapshot& s) { s.groups.at(0).second.ended = true; });
  EXPECT_EQ(run(c, body("can_send", ghex)), R"({"ok":true,"result":{"can_send":false}})");
  EXPECT_EQ(run(c, body("can_send", kLower)), R"({"ok":true,"result":{"can_send":false}})");
  EXPECT_EQ(run(c, body("can_send", "zz")), R"({"ok":true,"result":{"can_send":false}})");
  auto flags = result_of(c, R"({"cmd":"conversation_flags"})");
  EXPECT_EQ(flags.find("groups")->find(ghex)->find("ended")->as_bool(), true);

  // A group id in delete_conversation leaves the group: its record goes, the engine is not
  // created for it.
  EXPECT_EQ(run(c, body("delete_conversation", ghex)), R"({"ok":true,"result":null})");
  EXPECT_FALSE(inspect(c).groups.groups.contains(gid));
  EXPECT_FALSE(inspect(c).groups.engine.has_value());
  EXPECT_EQ(run(c, body("delete_conversation", ghex)), R"({"ok":true,"result":null})");
}

TEST_F(LocalCommands, VrfPinIsSetOnce) {
  EXPECT_TRUE(c.pin_kt_vrf_key({}));
  EXPECT_FALSE(inspect(c).identity.kt_vrf_pin->has_value());
  const vl::Bytes first(32, 1), second(32, 2);
  EXPECT_TRUE(c.pin_kt_vrf_key(first));
  EXPECT_FALSE(c.pin_kt_vrf_key(second));
  EXPECT_FALSE(c.pin_kt_vrf_key(first));
  EXPECT_EQ(inspect(c).identity.kt_vrf_pin, first);
}

TEST_F(LocalCommands, SetDisappearingWithoutPeerChangesOnlyTheTimer) {
  EXPECT_EQ(run(c, R"({"cmd":"set_disappearing","peer":")" + kUpper + R"(","secs":30})"),
            R"({"ok":true,"result":null})");
  EXPECT_EQ(result_of(c, R"({"cmd":"conversation_flags"})")
                .find("disappearing")
                ->find(kLower)
                ->number_text(),
            "30");
  EXPECT_EQ(run(c, R"({"cmd":"set_disappearing","peer":")" + kLower + R"(","secs":0})"),
            R"({"ok":true,"result":null})");
  EXPECT_TRUE(inspect(c).chats.disappearing.empty());
}

}  // namespace
}  // namespace velsora::controller
