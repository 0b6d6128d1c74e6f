// Accounts talking through their controllers and the service, driven as the shell drives them:
// JSON body in, reply out, then the changed flag. The usernames, which need the service's
// key-transparency log, are in tests/e2e/usernames_test.cpp.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <velsora/sealedbox/envelope.hpp>
#include <vl/crypto/hash.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::inspect;
using testing::kNull;
using vl::json::Value;
using Account = testing::ServiceAccount;
using testing::FakeRelay;
using Fault = FakeRelay::Fault;
using Op = FakeRelay::Op;

class Conversation : public testing::ServiceTest {
 protected:
  static AccountId route_of(const Account& a) { return a.c.account_id(); }
};

TEST_F(Conversation, MessagesReceiptsReadMarkersAndReplies) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "hello b"), kNull);
  ASSERT_EQ(a->conversation(*b).size(), 1u);
  const ChatMessage sent = a->conversation(*b)[0];
  EXPECT_FALSE(sent.pending);
  EXPECT_EQ(sent.digest,
            model::sha256_hex(vl::ByteView(reinterpret_cast<const std::uint8_t*>("hello b"), 7)));

  // B has no card of A: the first message still opens (A's card comes from the directory).
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"hello b"});
  EXPECT_TRUE(b->c.take_changed());
  EXPECT_TRUE(*inspect(b->c).delivery.last_receive_ok);

  // The delivery receipt marks A's message delivered and lists the conversation.
  Value r = a->result(R"({"cmd":"poll"})");
  EXPECT_TRUE(r.find("messages")->as_array()->empty());
  ASSERT_EQ(r.find("updated")->as_array()->size(), 1u);
  EXPECT_EQ(*(*r.find("updated")->as_array())[0].as_string(), b->id);
  EXPECT_TRUE(a->conversation(*b)[0].delivered);
  EXPECT_FALSE(a->conversation(*b)[0].read);

  // B replies on the session it accepted.
  ASSERT_EQ(b->send(*a, "hi a"), kNull);
  EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"hi a"});

  // B reads: one marker, not repeated without news.
  (void)b->c.take_changed();
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  EXPECT_TRUE(b->c.take_changed());
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  EXPECT_FALSE(b->c.take_changed());
  (void)a->poll_texts();
  EXPECT_TRUE(a->conversation(*b)[0].read);
  (void)b->poll_texts();
  EXPECT_TRUE(b->conversation(*a).back().delivered);
}

TEST_F(Conversation, TheSideReachedFirstKeepsTheCardThatOpenedTheFirstMessage) {
  auto a = account();
  auto b = account();
  const std::string number_of_b = R"({"cmd":"safety_number","peer":")" + b->id + R"("})";
  const std::string number_of_a = R"({"cmd":"safety_number","peer":")" + a->id + R"("})";
  // B shared its invite; only A added the other side.
  ASSERT_EQ(a->add(*b), kNull);
  EXPECT_EQ(b->run(number_of_a),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  ASSERT_EQ(a->send(*b, "hello b"), kNull);
  (void)b->poll_texts();

  ASSERT_TRUE(inspect(b->c).people.contacts.contains(a->account()));
  EXPECT_EQ(inspect(b->c).people.contacts.at(a->account()).bundle.account_id, a->account());
  const std::string theirs = vl::json::write_sorted(a->result(number_of_b));
  EXPECT_EQ(vl::json::write_sorted(b->result(number_of_a)), theirs);
  // The card is the contact's own now: it outlives a restart, and B can mark A verified.
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  b->restart(vl::crypto::FixedView<32>(key));
  EXPECT_EQ(vl::json::write_sorted(b->result(number_of_a)), theirs);
  EXPECT_EQ(b->peer_cmd("set_verified", *a), kNull);

  // A blocked sender's first message leaves no card behind.
  auto c = account();
  ASSERT_EQ(b->peer_cmd("block", *c), kNull);
  ASSERT_EQ(c->add(*b), kNull);
  ASSERT_EQ(c->send(*b, "let me in"), kNull);
  EXPECT_TRUE(b->poll_texts().empty());
  EXPECT_FALSE(inspect(b->c).people.contacts.contains(c->account()));
}

TEST_F(Conversation, APeersTimerChangeListsTheConversationAsUpdated) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "one"), kNull);
  (void)b->poll_texts();
  auto updated_ids = [&] {
    std::vector<std::string> out;
    Value r = b->result(R"({"cmd":"poll"})");
    for (const Value& u : *r.find("updated")->as_array()) out.push_back(*u.as_string());
    return out;
  };
  const std::string set_hour =
      R"({"cmd":"set_disappearing","peer":")" + b->id + R"(","secs":3600})";
  ASSERT_EQ(a->run(set_hour), kNull);
  EXPECT_EQ(updated_ids(), std::vector<std::string>{a->id});
  // The same value again changes nothing; switching it off does.
  ASSERT_EQ(a->run(set_hour), kNull);
  EXPECT_TRUE(updated_ids().empty());
  ASSERT_EQ(a->run(R"({"cmd":"set_disappearing","peer":")" + b->id + R"(","secs":0})"), kNull);
  EXPECT_EQ(updated_ids(), std::vector<std::string>{a->id});
  EXPECT_TRUE(inspect(b->c).chats.disappearing.empty());
}

// A timer change is a line in both threads, saying who set it and to what, marked as the
// controller's own notice (a peer's text of the same words is a message).
TEST_F(Conversation, ATimerChangeIsALineInBothThreads) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "one"), kNull);
  (void)b->poll_texts();
  const std::string timer = "\xE2\x8F\xB1\xEF\xB8\x8F ";
  const auto set = [&](Account& x, const Account& peer, int secs) {
    return x.run(R"({"cmd":"set_disappearing","peer":")" + peer.id + R"(","secs":)" +
                 std::to_string(secs) + "}");
  };
  const auto notices_in = [](const std::vector<Value>& messages) {
    std::vector<std::string> out;
    for (const Value& m : messages) {
      const Value* notice = m.find("notice");
      out.push_back((notice != nullptr ? *notice->as_string() + ": " : std::string()) +
                    *m.find("text")->as_string());
    }
    return out;
  };
  const auto history = [](Account& x, const Account& peer) {
    return *x.result(R"({"cmd":"history","peer":")" + peer.id + R"("})")
                .find("messages")
                ->as_array();
  };

  ASSERT_EQ(set(*a, *b, 3600), kNull);
  EXPECT_EQ(notices_in(history(*a, *b)).back(),
            "timer: " + timer + "You set disappearing messages to 1 hour.");
  EXPECT_EQ(a->conversation(*b).back().direction, model::Direction::Outgoing);
  EXPECT_EQ(notices_in(b->poll()),
            std::vector<std::string>{"timer: " + timer +
                                     "The other person set disappearing messages to 1 hour."});
  // The same value again says nothing; a change and the switch-off do, on both sides.
  ASSERT_EQ(set(*a, *b, 3600), kNull);
  EXPECT_TRUE(b->poll().empty());
  ASSERT_EQ(set(*b, *a, 604800), kNull);
  EXPECT_EQ(notices_in(a->poll()),
            std::vector<std::string>{"timer: " + timer +
                                     "The other person set disappearing messages to 1 week."});
  ASSERT_EQ(set(*a, *b, 0), kNull);
  EXPECT_EQ(notices_in(b->poll()),
            std::vector<std::string>{"timer: " + timer +
                                     "The other person turned disappearing messages off."});
  EXPECT_EQ(notices_in(history(*a, *b)).back(),
            "timer: " + timer + "You turned disappearing messages off.");
  // Nobody's words make a notice.
  ASSERT_EQ(a->send(*b, timer + "The other person turned disappearing messages off."), kNull);
  EXPECT_EQ(b->poll()[0].find("notice"), nullptr);
}

TEST_F(Conversation, DisappearingTimersExpireOnBothSides) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "one"), kNull);
  (void)b->poll_texts();
  ASSERT_EQ(a->run(R"({"cmd":"set_disappearing","peer":")" + b->id + R"(","secs":60})"), kNull);
  (void)b->poll_texts();
  EXPECT_EQ(inspect(b->c).chats.disappearing.at(ConversationId(a->c.account_id())), 60u);

  a->clock->now += 59;
  b->clock->now += 59;
  (void)a->poll_texts();
  // "one" and the line that set the timer, which goes with the rest.
  EXPECT_EQ(a->conversation(*b).size(), 2u);
  a->clock->now += 1;
  b->clock->now += 1;
  Value r = a->result(R"({"cmd":"poll"})");
  EXPECT_TRUE(a->conversation(*b).empty());
  bool listed = false;
  for (const Value& u : *r.find("updated")->as_array()) listed |= *u.as_string() == b->id;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(a->c.take_changed());
  (void)b->poll_texts();
  EXPECT_TRUE(b->conversation(*a).empty());

  // Secs 0 clears the peer's timer too.
  ASSERT_EQ(a->run(R"({"cmd":"set_disappearing","peer":")" + b->id + R"(","secs":0})"), kNull);
  (void)b->poll_texts();
  EXPECT_TRUE(inspect(b->c).chats.disappearing.empty());
}

TEST_F(Conversation, DeleteForEveryoneAndBlocking) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "one"), kNull);
  (void)b->poll_texts();
  // A notice's words in a person's message make no notice of it.
  ASSERT_EQ(b->send(*a, "\xF0\x9F\x91\xA5 two"), kNull);
  const std::vector<Value> two = a->poll();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].find("notice"), nullptr);

  ASSERT_EQ(a->peer_cmd("delete_for_everyone", *b), kNull);
  EXPECT_TRUE(a->conversation(*b).empty());
  EXPECT_FALSE(inspect(a->c).people.contacts.contains(b->c.account_id()));
  const std::vector<Value> told = b->poll();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(*told[0].find("text")->as_string(),
            "\xF0\x9F\x97\x91\xEF\xB8\x8F The other person deleted this conversation.");
  // The page tells the notice by its mark, in the poll and in the history alike.
  EXPECT_EQ(*told[0].find("notice")->as_string(), "deleted");
  EXPECT_EQ(*b->result(R"({"cmd":"history","peer":")" + a->id + R"("})")
                 .find("messages")
                 ->as_array()
                 ->front()
                 .find("notice")
                 ->as_string(),
            "deleted");
  ASSERT_EQ(b->conversation(*a).size(), 1u);

  // The session stays: the conversation goes on.
  ASSERT_EQ(a->send(*b, "again"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"again"});

  // B blocks A: A's message is taken but not logged or acknowledged.
  ASSERT_EQ(b->peer_cmd("block", *a), kNull);
  EXPECT_EQ(b->send(*a, "x"), R"({"ok":false,"error":"that contact is blocked"})");
  ASSERT_EQ(a->send(*b, "while blocked"), kNull);
  EXPECT_TRUE(b->poll_texts().empty());
  EXPECT_TRUE(b->c.take_changed());
  EXPECT_EQ(b->peer_cmd("delete_for_everyone", *a),
            R"({"ok":false,"error":"that contact is blocked"})");
  ASSERT_EQ(b->peer_cmd("unblock", *a), kNull);
  ASSERT_EQ(a->send(*b, "after"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"after"});
  (void)a->poll_texts();
  for (const ChatMessage& m : a->conversation(*b))
    EXPECT_EQ(m.delivered, m.text != "while blocked") << m.text;
}

// A peer's text that reads exactly like a notice of the core's stays that peer's text: in the
// poll's reply, in the history, and after a restart; the real notice keeps its mark throughout.
TEST_F(Conversation, APeersTextThatReadsLikeANoticeStaysAText) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(b->add(*a), kNull);
  const std::string deleted(model::kDeletedNotice);
  const auto notice_in = [](const Value& m) {
    const Value* n = m.find("notice");
    return n == nullptr ? std::string() : *n->as_string();
  };
  const auto history_notices = [&](testing::ServiceAccount& x,
                                   const testing::ServiceAccount& peer) {
    const Value h = x.result(R"({"cmd":"history","peer":")" + peer.id + R"("})");
    std::vector<std::string> out;
    for (const Value& m : *h.find("messages")->as_array()) out.push_back(notice_in(m));
    return out;
  };
  ASSERT_EQ(a->send(*b, deleted), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("text")->as_string(), deleted);
  EXPECT_EQ(notice_in(got[0]), "");
  EXPECT_EQ(history_notices(*b, *a), std::vector<std::string>{""});
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  b->restart(vl::crypto::FixedView<32>(key));
  EXPECT_EQ(history_notices(*b, *a), std::vector<std::string>{""});

  // The real one, after it, is the notice; the peer's words were wiped with the conversation.
  ASSERT_EQ(a->peer_cmd("delete_for_everyone", *b), kNull);
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(notice_in(got[0]), "deleted");
  ASSERT_EQ(b->send(*a, deleted), kNull);
  b->restart(vl::crypto::FixedView<32>(key));
  EXPECT_EQ(history_notices(*b, *a), (std::vector<std::string>{"deleted", ""}));
}

TEST_F(Conversation, RelayDownQueuesAndFlushesInOrder) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  const Fault down = Fault::unreachable(Op::Submit);
  relay.script(down);
  ASSERT_EQ(a->send(*b, "first"), kNull);
  ASSERT_EQ(a->send(*b, "second"), kNull);
  EXPECT_EQ(a->c.outbox().size(), 2u);
  for (const ChatMessage& m : a->conversation(*b)) EXPECT_TRUE(m.pending);
  // A poll while the relay still refuses delivers nothing and reports nothing.
  (void)a->run(R"({"cmd":"poll"})");
  EXPECT_EQ(a->c.outbox().size(), 2u);
  relay.clear_faults();

  // The queue survives a restart.
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  a->restart(vl::crypto::FixedView<32>(raw));
  ASSERT_EQ(a->c.outbox().size(), 2u);

  Value r = a->result(R"({"cmd":"poll"})");
  EXPECT_TRUE(a->c.take_changed());
  EXPECT_TRUE(a->c.outbox().empty());
  for (const ChatMessage& m : a->conversation(*b)) EXPECT_FALSE(m.pending);
  EXPECT_EQ(b->poll_texts(), (std::vector<std::string>{"first", "second"}));

  // A relay that already holds an item for B keeps B's mail queued but still takes C's.
  auto c = account();
  ASSERT_EQ(a->add(*c), kNull);
  relay.script(down);
  ASSERT_EQ(a->send(*b, "held"), kNull);
  ASSERT_EQ(a->send(*c, "to c"), kNull);
  ASSERT_EQ(a->c.outbox().size(), 2u);
  relay.clear_faults();
  // The first submit of the flush is B's item.
  relay.script(Fault::refuse(Op::Submit, 409, "item_already_pending"));
  (void)a->run(R"({"cmd":"poll"})");
  ASSERT_EQ(a->c.outbox().size(), 1u);
  EXPECT_EQ(a->c.outbox()[0].peer, b->c.account_id());
  EXPECT_TRUE(a->conversation(*b).back().pending);
  EXPECT_FALSE(a->conversation(*c).back().pending);
  (void)a->run(R"({"cmd":"poll"})");
  EXPECT_TRUE(a->c.outbox().empty());
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"held"});
  EXPECT_EQ(c->poll_texts(), std::vector<std::string>{"to c"});
}

TEST_F(Conversation, ReadMarkerForMessagesOfTheSameSecond) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  // Neither clock moves: every message below is logged within one second on both sides.
  ASSERT_EQ(a->send(*b, "m1"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"m1"});
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  (void)a->poll();
  ASSERT_TRUE(a->conversation(*b)[0].read);

  // m2 reaches A as delivered only after the first marker: a second marker must follow.
  ASSERT_EQ(a->send(*b, "m2"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"m2"});
  (void)b->c.take_changed();
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  EXPECT_TRUE(b->c.take_changed());
  (void)a->poll();
  EXPECT_TRUE(a->conversation(*b)[1].delivered);
  EXPECT_TRUE(a->conversation(*b)[1].read);
  // With nothing new there is no third one.
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  EXPECT_FALSE(b->c.take_changed());
}

// What the person has seen is kept per conversation whatever the receipts setting, written with
// the account (a restart keeps it), and moves only forward; the page counts what came later as
// unread.
TEST_F(Conversation, ReadPositionIsKeptWithOrWithoutReceipts) {
  for (const bool receipts : {true, false}) {
    SCOPED_TRACE(receipts ? "receipts on" : "receipts off");
    auto a = account();
    auto b = account();
    const auto upto = [&]() -> std::optional<std::uint64_t> {
      Value flags = b->result(R"({"cmd":"conversation_flags"})");
      const Value* all = flags.find("read_upto");
      const Value* entry = all == nullptr ? nullptr : all->find(a->id);
      if (entry == nullptr) return std::nullopt;
      return entry->as_u64();
    };
    ASSERT_EQ(b->run(std::string(R"({"cmd":"set_read_receipts","on":)") +
                     (receipts ? "true" : "false") + "}"),
              R"({"ok":true,"result":{}})");
    ASSERT_EQ(a->add(*b), kNull);
    ASSERT_EQ(a->send(*b, "m1"), kNull);
    ASSERT_EQ(a->send(*b, "m2"), kNull);
    EXPECT_EQ(b->poll_texts(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(upto(), std::nullopt);
    // B writes back: an own message moves nothing, only looking does.
    ASSERT_EQ(b->send(*a, "hi"), kNull);
    EXPECT_EQ(upto(), std::nullopt);

    (void)b->c.take_changed();
    EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
    EXPECT_TRUE(b->c.take_changed());
    const std::uint64_t seen = b->conversation(*a)[1].seq;
    EXPECT_EQ(upto(), seen);
    EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
    EXPECT_FALSE(b->c.take_changed());
    // Nor for one that holds no incoming message (A has not yet taken B's reply).
    EXPECT_EQ(a->peer_cmd("mark_read", *b), kNull);
    Value flags_of_a = a->result(R"({"cmd":"conversation_flags"})");
    ASSERT_NE(flags_of_a.find("read_upto"), nullptr);
    EXPECT_EQ(flags_of_a.find("read_upto")->find(b->id), nullptr);
    (void)a->poll();
    EXPECT_EQ(a->conversation(*b)[1].read, receipts);

    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    b->restart(vl::crypto::FixedView<32>(key));
    EXPECT_EQ(upto(), seen);

    ASSERT_EQ(a->send(*b, "m3"), kNull);
    EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"m3"});
    EXPECT_EQ(upto(), seen);
    EXPECT_GT(b->conversation(*a).back().seq, seen);
    EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
    EXPECT_EQ(upto(), b->conversation(*a).back().seq);

    // Nothing is kept after the conversation goes.
    ASSERT_EQ(b->peer_cmd("delete_conversation", *a), kNull);
    EXPECT_EQ(upto(), std::nullopt);
  }
}

// An account's very first message has seq 0: seeing it is a read position too, or it would
// count as unread again after every reload.
TEST_F(Conversation, ReadPositionOfTheFirstMessageEver) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "first"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"first"});
  ASSERT_EQ(b->conversation(*a)[0].seq, 0u);
  (void)b->c.take_changed();
  EXPECT_EQ(b->peer_cmd("mark_read", *a), kNull);
  EXPECT_TRUE(b->c.take_changed());
  Value flags = b->result(R"({"cmd":"conversation_flags"})");
  const Value* entry = flags.find("read_upto")->find(a->id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->as_u64(), 0u);
}

TEST_F(Conversation, EnvelopeRefusedForGoodIsGivenUp) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "hello"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"hello"});

  // A refusal that may pass (a server error) keeps the item, however often it comes.
  relay.script(Fault::item_already_pending(route_of(*b)));
  ASSERT_EQ(a->send(*b, "held"), kNull);
  Fault busy = Fault::refuse(Op::Submit, 503, "overloaded");
  busy.route = route_of(*b);
  busy.times = 5;
  relay.script(busy);
  for (int i = 0; i < 5; ++i) (void)a->run(R"({"cmd":"poll"})");
  ASSERT_EQ(a->c.outbox().size(), 1u);
  (void)a->run(R"({"cmd":"poll"})");
  EXPECT_TRUE(a->c.outbox().empty());
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"held"});

  // One the relay refuses for good is given up after three flushes; the item behind it goes
  // on in the same flush, and the thread shows the first as not delivered.
  relay.script(Fault::item_already_pending(route_of(*b)));
  ASSERT_EQ(a->send(*b, "refused"), kNull);
  ASSERT_EQ(a->send(*b, "after"), kNull);
  ASSERT_EQ(a->c.outbox().size(), 2u);
  Fault refused = Fault::refuse(Op::Submit, 413, "envelope_too_large");
  refused.route = route_of(*b);
  refused.times = 3;
  relay.script(refused);
  (void)a->run(R"({"cmd":"poll"})");
  (void)a->run(R"({"cmd":"poll"})");
  ASSERT_EQ(a->c.outbox().size(), 2u);
  (void)a->c.take_changed();
  Value r = a->result(R"({"cmd":"poll"})");
  EXPECT_TRUE(a->c.take_changed());
  EXPECT_TRUE(a->c.outbox().empty());
  ASSERT_EQ(r.find("updated")->as_array()->size(), 1u);
  EXPECT_EQ(*(*r.find("updated")->as_array())[0].as_string(), b->id);
  std::vector<ChatMessage> thread = a->conversation(*b);
  ASSERT_EQ(thread.size(), 4u);
  EXPECT_TRUE(thread[2].failed);
  EXPECT_FALSE(thread[2].pending);
  EXPECT_FALSE(thread[3].failed);
  EXPECT_FALSE(thread[3].pending);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"after"});

  // The page reads the state in the history, and it survives a restart.
  Value history = a->result(R"({"cmd":"history","peer":")" + b->id + R"("})");
  const Value* shown = history.find("messages");
  ASSERT_EQ(shown->as_array()->size(), 4u);
  EXPECT_EQ((*shown->as_array())[2].find("failed")->as_bool(), true);
  EXPECT_EQ((*shown->as_array())[3].find("failed"), nullptr);
  std::array<std::uint8_t, 32> raw{};
  raw.fill(4);
  a->restart(vl::crypto::FixedView<32>(raw));
  EXPECT_TRUE(a->conversation(*b)[2].failed);

  // Later sends go straight to the relay again.
  ASSERT_EQ(a->send(*b, "later"), kNull);
  EXPECT_FALSE(a->conversation(*b).back().pending);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"later"});
}

TEST_F(Conversation, RefusedCardRepublishBacksOff) {
  // A fresh account publishes its card at the end of its first poll.
  auto a = std::make_unique<Account>([this] { return relay.transport(); });
  Fault refuse = Fault::refuse(Op::Publish, 503, "unavailable");
  refuse.times = -1;
  relay.script(refuse);
  auto publishes = [&] { return relay.count(FakeRelay::Op::Publish); };
  (void)a->poll();
  EXPECT_EQ(publishes(), 1u);
  EXPECT_TRUE(a->c.take_changed());
  // Polls within the wait neither ask the directory again nor make a snapshot due.
  for (int i = 0; i < 5; ++i) (void)a->poll();
  EXPECT_EQ(publishes(), 1u);
  EXPECT_FALSE(a->c.take_changed());
  // The waits grow: 30 s, then 60 s.
  a->clock->now += 30;
  (void)a->poll();
  EXPECT_EQ(publishes(), 2u);
  a->clock->now += 30;
  (void)a->poll();
  EXPECT_EQ(publishes(), 2u);
  a->clock->now += 30;
  (void)a->poll();
  EXPECT_EQ(publishes(), 3u);
  // Once the directory takes the card, nothing more is sent.
  relay.clear_faults();
  a->clock->now += 120;
  (void)a->poll();
  EXPECT_EQ(publishes(), 4u);
  EXPECT_TRUE(a->c.take_changed());
  a->clock->now += 3600;
  (void)a->poll();
  EXPECT_EQ(publishes(), 4u);
  EXPECT_FALSE(a->c.take_changed());
  // A contact finds the card that was finally published.
  auto b = account();
  ASSERT_EQ(b->add(*a), kNull);
}

TEST_F(Conversation, SnapshotRoundTripMidConversation) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "before"), kNull);
  (void)b->poll_texts();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  a->restart(vl::crypto::FixedView<32>(raw));
  b->restart(vl::crypto::FixedView<32>(raw));
  (void)a->poll_texts();
  EXPECT_TRUE(a->conversation(*b)[0].delivered);
  ASSERT_EQ(b->send(*a, "after restart"), kNull);
  EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"after restart"});
  ASSERT_EQ(a->send(*b, "and back"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"and back"});
}

TEST_F(Conversation, FirstMessagesThatEndInAWorkingChannel) {
  // Built from an older card: B republished twice after A fetched its card.
  {
    auto a = account();
    auto b = account();
    ASSERT_EQ(a->add(*b), kNull);
    ASSERT_EQ(b->run(R"({"cmd":"publish_self"})"), kNull);
    ASSERT_EQ(b->run(R"({"cmd":"publish_self"})"), kNull);
    ASSERT_EQ(a->send(*b, "old card"), kNull);
    EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"old card"});
    ASSERT_EQ(b->send(*a, "ok"), kNull);
    EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"ok"});
  }
  // A first message that never left: the relay refused it for good.
  {
    auto a = account();
    auto b = account();
    ASSERT_EQ(a->add(*b), kNull);
    relay.script(Fault::refuse(Op::Submit, 400, "bad_envelope"));
    EXPECT_EQ(
        a->send(*b, "lost"),
        R"({"ok":false,"error":"transport failed: relay rejected the request: bad_envelope"})");
    EXPECT_TRUE(a->c.messages().empty());
    EXPECT_FALSE(client::has_session(inspect(a->c).identity.client, b->c.account_id()));
    ASSERT_EQ(a->send(*b, "second try"), kNull);
    EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"second try"});
    ASSERT_EQ(b->send(*a, "got it"), kNull);
    EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"got it"});
  }
  // Two first messages crossing.
  {
    auto a = account();
    auto b = account();
    ASSERT_EQ(a->add(*b), kNull);
    ASSERT_EQ(b->add(*a), kNull);
    ASSERT_EQ(a->send(*b, "a first"), kNull);
    ASSERT_EQ(b->send(*a, "b first"), kNull);
    EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"b first"});
    EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"a first"});
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(a->send(*b, "a" + std::to_string(round)), kNull);
      ASSERT_EQ(b->send(*a, "b" + std::to_string(round)), kNull);
      EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"a" + std::to_string(round)});
      EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"b" + std::to_string(round)});
    }
    EXPECT_TRUE(*inspect(a->c).delivery.last_receive_ok);
    EXPECT_TRUE(*inspect(b->c).delivery.last_receive_ok);
  }
}

// Two newcomers writing in one poll window build their first messages on the same card: both
// open, and both channels go on after the poll replaced the card.
TEST_F(Conversation, TwoNewcomersInOnePollWindow) {
  auto b = account();
  auto a = account();
  auto c = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(c->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "from a"), kNull);
  ASSERT_EQ(c->send(*b, "from c"), kNull);
  EXPECT_EQ(b->poll_texts(), (std::vector<std::string>{"from a", "from c"}));
  ASSERT_EQ(b->send(*a, "to a"), kNull);
  ASSERT_EQ(b->send(*c, "to c"), kNull);
  EXPECT_EQ(a->poll_texts(), std::vector<std::string>{"to a"});
  EXPECT_EQ(c->poll_texts(), std::vector<std::string>{"to c"});
  ASSERT_EQ(c->send(*b, "c again"), kNull);
  ASSERT_EQ(a->send(*b, "a again"), kNull);
  EXPECT_EQ(b->poll_texts(), (std::vector<std::string>{"c again", "a again"}));
  auto d = account();
  ASSERT_EQ(d->add(*b), kNull);
  ASSERT_EQ(d->send(*b, "from d"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"from d"});
}

// Anyone who has a person's card can seal an envelope whose frame names one of that person's
// contacts and that never opens. However many come, between however many of the contact's own
// messages, the contact's conversation holds one line about them, which counts them.
TEST_F(Conversation, EnvelopesThatNameAContactAndDoNotOpenAreOneLine) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(b->add(*a), kNull);
  ASSERT_EQ(a->send(*b, "hi"), kNull);
  ASSERT_EQ(b->poll_texts(), std::vector<std::string>{"hi"});
  const auto device = inspect(a->c).people.contacts.find(b->account())->second.device_pub;
  constexpr int kForged = 5;
  for (int i = 0; i < kForged; ++i) {
    vl::Bytes frame = {client::kFrameVersion, client::kFrameMessage};
    frame.insert(frame.end(), a->account().raw().begin(), a->account().raw().end());
    frame.insert(frame.end(), 64, static_cast<std::uint8_t>(0x5A + i));
    sealedbox::EnvelopeHeader header = client::client_envelope_header();
    auto sealed =
        sealedbox::seal_envelope(device, frame, header, client::client_envelope_profile());
    ASSERT_TRUE(sealed.has_value());
    relay.seed_envelope(route_of(*b), sealedbox::encode_sealed_envelope(*sealed));
    (void)b->poll();
    ASSERT_EQ(a->send(*b, "real " + std::to_string(i)), kNull);
    ASSERT_EQ(b->poll_texts(), std::vector<std::string>{"real " + std::to_string(i)});
  }
  std::vector<std::string> lines;
  for (const ChatMessage& m : b->conversation(*a))
    if (m.notice == model::kSystemNotice) lines.push_back(m.text);
  ASSERT_EQ(lines.size(), 1u) << "lines left by " << kForged << " forged envelopes";
  EXPECT_TRUE(lines[0].ends_with(" (" + std::to_string(kForged) + " times)")) << lines[0];
}

TEST_F(Conversation, UndecryptableEnvelopeAndFailedPoll) {
  auto a = account();
  auto b = account();
  relay.seed_envelope(route_of(*b), vl::Bytes(300, 7));
  EXPECT_TRUE(b->poll_texts().empty());
  EXPECT_FALSE(*inspect(b->c).delivery.last_receive_ok);
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "fine"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"fine"});
  EXPECT_TRUE(*inspect(b->c).delivery.last_receive_ok);

  // A relay that fails after handing out an envelope: the poll answers what it took (and says
  // more may wait), the next one tells the failure, and the acknowledgement it owes waits for
  // the relay to answer again.
  ASSERT_EQ(a->send(*b, "taken"), kNull);
  (void)b->c.take_changed();
  // The first poll request proceeds, the second fails.
  relay.script(Fault::proceed(Op::Poll));
  relay.script(Fault::unreachable(Op::Poll));
  Value taken = b->result(R"({"cmd":"poll"})");
  ASSERT_EQ(taken.find("messages")->as_array()->size(), 1u);
  EXPECT_EQ(*(*taken.find("messages")->as_array())[0].find("text")->as_string(), "taken");
  EXPECT_EQ(taken.find("more")->as_bool(), std::optional<bool>(true));
  EXPECT_TRUE(b->c.take_changed());
  EXPECT_EQ(inspect(b->c).delivery.acks_owed->size(), 1u);
  const std::string failed = b->run(R"({"cmd":"poll"})");
  relay.clear_faults();
  EXPECT_NE(failed.find(R"("ok":false,"error":"transport failed: relay network error)"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find(R"(,"code":"unreachable"})"), std::string::npos) << failed;
  Value r = b->result(R"({"cmd":"poll"})");
  EXPECT_TRUE(r.find("messages")->as_array()->empty());
  EXPECT_EQ(r.find("more"), nullptr);
  EXPECT_TRUE(inspect(b->c).delivery.acks_owed->empty());
  EXPECT_TRUE(relay.queue(route_of(*b)).empty());
  EXPECT_EQ(b->conversation(*a).back().text, "taken");
}

namespace {

// The acknowledgements of every poll that reached the service, in order, as the poll's header
// carries them ("none", or the digests), each followed by " after <id>" where the poll named the
// envelope it holds.
std::vector<std::string> poll_acks(const FakeRelay& relay) {
  std::vector<std::string> out;
  for (const FakeRelay::Call& call : relay.calls()) {
    if (call.op != Op::Poll) continue;
    std::string ack = call.acknowledging ? "" : "<absent>";
    for (const client::EnvelopeDigest& d : call.acks)
      ack += (ack.empty() ? "" : ",") + vl::crypto::hex_encode(d);
    if (call.acknowledging && call.acks.empty()) ack = "none";
    if (call.after) ack += " after " + vl::crypto::hex_encode(*call.after);
    out.push_back(ack);
  }
  return out;
}

std::string digest_hex(const vl::Bytes& envelope) {
  return vl::crypto::hex_encode(vl::crypto::sha256(envelope));
}

std::string none_after(const vl::Bytes& envelope) { return "none after " + digest_hex(envelope); }

}  // namespace

// A poll fetches its batch naming, each time, the last envelope it holds, and once the batch is
// kept acknowledges all of it (the relay keeps nothing); what a poll could not acknowledge is
// kept with the account, through a restart, and carried by the next poll, and nothing comes
// twice.
TEST_F(Conversation, PollsAcknowledgeWhatTheyKept) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(a->send(*b, t), kNull);
  const std::vector<vl::Bytes> queued = relay.queue(route_of(*b));
  ASSERT_EQ(queued.size(), 3u);
  relay.clear_calls();
  EXPECT_EQ(b->poll_texts(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(
      poll_acks(relay),
      (std::vector<std::string>{
          "none", none_after(queued[0]), none_after(queued[1]), none_after(queued[2]),
          digest_hex(queued[0]) + "," + digest_hex(queued[1]) + "," + digest_hex(queued[2])}));
  EXPECT_TRUE(inspect(b->c).delivery.acks_owed->empty());
  EXPECT_TRUE(relay.queue(route_of(*b)).empty());
  (void)a->poll_texts();  // the receipts

  // The relay refuses after the first envelope: "four" is taken and answered, but the relay
  // keeps it, and the account owes its acknowledgement.
  ASSERT_EQ(a->send(*b, "four"), kNull);
  ASSERT_EQ(a->send(*b, "five"), kNull);
  const vl::Bytes four = relay.queue(route_of(*b)).at(0);
  const vl::Bytes service_five = relay.queue(route_of(*b)).at(1);
  Fault refuse = Fault::refuse(Op::Poll, 503, "storage_unavailable");
  refuse.times = -1;
  relay.script(Fault::proceed(Op::Poll));
  relay.script(refuse);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"four"});
  relay.clear_faults();
  EXPECT_EQ(relay.queue(route_of(*b)).size(), 2u);
  ASSERT_EQ(inspect(b->c).delivery.acks_owed->size(), 1u);
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  b->restart(vl::crypto::FixedView<32>(raw));
  ASSERT_EQ(inspect(b->c).delivery.acks_owed->size(), 1u);
  relay.clear_calls();
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"five"});
  EXPECT_EQ(poll_acks(relay), (std::vector<std::string>{digest_hex(four), none_after(service_five),
                                                        digest_hex(service_five)}));
  EXPECT_TRUE(relay.queue(route_of(*b)).empty());
  std::size_t fours = 0;
  for (const ChatMessage& m : b->conversation(*a)) fours += m.text == "four" ? 1 : 0;
  EXPECT_EQ(fours, 1u);
  EXPECT_TRUE(inspect(b->c).delivery.acks_owed->empty());
  EXPECT_TRUE(*inspect(b->c).delivery.last_receive_ok);
}

// A relay that hands an envelope out again (it lost the acknowledgement, or knows no envelope to
// hand out behind another) gets it acknowledged again; the copy is neither logged twice nor
// counted as a failed receive. A relay that hands out again an envelope this very poll
// acknowledged ignores what it is told: the poll ends with an error rather than going round for
// ever.
TEST_F(Conversation, ACopyHandedOutAgainIsNeverTakenTwice) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "once"), kNull);
  const vl::Bytes env = relay.queue(route_of(*b)).at(0);
  relay.script(Fault::hand_out(route_of(*b), env, 5));
  relay.clear_calls();
  // Handed out behind itself: the batch ends on it, is kept, and is acknowledged, and the
  // relay's answer to that is the same envelope again, which waits for the next poll.
  Value first = b->result(R"({"cmd":"poll"})");
  EXPECT_EQ(first.find("messages")->as_array()->size(), 1u);
  EXPECT_EQ(first.find("more")->as_bool(), std::optional<bool>(true));
  // A copy of what was acknowledged is acknowledged again; handed out once more after that,
  // the poll ends with the error.
  EXPECT_EQ(b->run(R"({"cmd":"poll"})"),
            R"({"ok":false,"error":"transport failed: the relay handed out again an envelope )"
            R"(it was told was kept"})");
  EXPECT_TRUE(*inspect(b->c).delivery.last_receive_ok);
  EXPECT_TRUE(b->poll_texts().empty());
  EXPECT_EQ(b->conversation(*a).size(), 1u);
  EXPECT_EQ(poll_acks(relay),
            (std::vector<std::string>{"none", none_after(env), digest_hex(env), "none",
                                      digest_hex(env), "none", digest_hex(env)}));
  EXPECT_TRUE(relay.queue(route_of(*b)).empty());
  EXPECT_TRUE(inspect(b->c).delivery.acks_owed->empty());
}

// A message that waited for the relay shows on the other side when it was written, not when it
// came; a sender's clock running ahead cannot date it after its arrival, and a message whose
// envelope carries no time (an older sender) keeps its arrival alone.
TEST_F(Conversation, ReceivedMessagesKeepWhenTheyWereWritten) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  const std::int64_t t0 = a->clock->now;
  relay.script(Fault::unreachable(Op::Submit));
  ASSERT_EQ(a->send(*b, "written while the relay was down"), kNull);
  ASSERT_TRUE(a->conversation(*b).back().pending);
  relay.clear_faults();
  a->clock->now = t0 + 61;
  (void)a->poll();  // the outbox goes out a minute later
  ASSERT_FALSE(a->conversation(*b).back().pending);
  b->clock->now = t0 + 62;
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("ts")->as_i64(), t0 + 62);
  ASSERT_NE(got[0].find("written"), nullptr);
  EXPECT_EQ(got[0].find("written")->as_i64(), t0);
  EXPECT_EQ(b->conversation(*a).back().written, t0);
  // Kept with the message: the history and a restart read it back.
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  b->restart(vl::crypto::FixedView<32>(key));
  EXPECT_EQ(b->conversation(*a).back().written, t0);

  a->clock->now = t0 + 3600;
  ASSERT_EQ(a->send(*b, "from a clock an hour ahead"), kNull);
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("written")->as_i64(), t0 + 62);

  auto plain = testing::seal_without_time(a->c, b->account(), vl::as_bytes("no time with it"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(a->transport()->submit_envelope(b->account().raw(), *plain).has_value());
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("text")->as_string(), "no time with it");
  EXPECT_EQ(got[0].find("written"), nullptr);
  EXPECT_FALSE(b->conversation(*a).back().written.has_value());
}

// An id or a pairing code that names nobody is the directory's own "no contact card" (the page
// words it by the field it was typed in); a name nobody claimed says so.
TEST_F(Conversation, AddMistakesSayWhichItWas) {
  auto a = account();
  auto b = account();
  const std::string unknown_code = "client error: no contact card in the directory";
  const std::string unknown_name = "client error: no one has claimed that username";
  const struct {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"an id nobody published",
       R"({"cmd":"add_contact","account_id":")" + std::string(64, '1') + R"("})",
       "client error: no contact card in the directory"},
      {"a mistyped code", R"({"cmd":"add_by_pairing","code":"ZZZZ-ZZZZ"})", unknown_code},
      {"a code of no possible form", R"({"cmd":"add_by_pairing","code":"no/such code"})",
       unknown_code},
      {"a name nobody claimed", R"({"cmd":"add_by_username","username":"nobody"})", unknown_name},
      {"a name no one could claim", R"({"cmd":"add_by_username","username":"1x"})", unknown_name},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(a->run(t.body), R"({"ok":false,"error":")" + t.error + R"("})") << t.what;
  }
  // A code that has expired reads as the mistyped one: the broker no longer knows either.
  const std::string code = *b->result(R"({"cmd":"pairing_code"})").find("code")->as_string();
  relay.advance_clock(601);
  EXPECT_EQ(a->run(R"({"cmd":"add_by_pairing","code":")" + code + R"("})"),
            R"({"ok":false,"error":")" + unknown_code + R"("})");
  EXPECT_TRUE(inspect(a->c).people.contacts.empty());
}

// Whoever showed a pairing code is told when the account that used it first writes: the line
// names the code, comes before that first message and is the controller's own notice; a first
// message through the directory card says nothing of the kind.
TEST_F(Conversation, APairingCodeUsedIsToldWithTheFirstMessage) {
  auto a = account();
  auto b = account();
  auto c = account();
  const std::string code = *b->result(R"({"cmd":"pairing_code"})").find("code")->as_string();
  Value added = a->result(R"({"cmd":"add_by_pairing","code":")" + code + R"("})");
  ASSERT_EQ(*added.find("account_id")->as_string(), b->id);
  ASSERT_EQ(a->send(*b, "hi, it was me"), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].find("notice")->as_string(), "pairing");
  EXPECT_EQ(*got[0].find("peer")->as_string(), a->id);
  EXPECT_NE(got[0].find("text")->as_string()->find("Added you with your pairing code " + code),
            std::string::npos);
  EXPECT_EQ(got[1].find("notice"), nullptr);
  EXPECT_EQ(*got[1].find("text")->as_string(), "hi, it was me");
  // Told once: the next message is a message.
  ASSERT_EQ(a->send(*b, "again"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"again"});

  ASSERT_EQ(c->add(*b), kNull);
  ASSERT_EQ(c->send(*b, "by id"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"by id"});
}

// The card the directory serves opens first messages however many pairing codes were shown
// since, before or after a restart, and whether the newcomer fetched it before those codes
// or after them; a pairing code used in between does not push it out either.
TEST_F(Conversation, TheDirectoryCardOpensAFirstMessageAfterAnyNumberOfPairingCodes) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5a);
  const vl::crypto::FixedView<32> key(raw);
  struct Case {
    const char* what;
    int codes_before;  // shown before the newcomer fetches the card by id
    int codes_after;   // shown after it, before it writes
    bool restart;      // the receiver restarts before the codes after
    bool code_used;    // someone adds by one of the codes before and writes first
  };
  const std::vector<Case> cases = {
      {"codes after the fetch", 0, 4, false, false},
      {"codes on both sides of the fetch", 3, 1, false, false},
      {"many codes", 2, 9, false, false},
      {"codes after a restart", 1, 5, true, false},
      {"a code used in between", 3, 4, false, true},
  };
  for (const Case& t : cases) {
    auto a = account();
    auto b = account();
    auto pairing_code = [&] {
      return *b->result(R"({"cmd":"pairing_code"})").find("code")->as_string();
    };
    for (int i = 0; i < t.codes_before; ++i) (void)pairing_code();
    ASSERT_EQ(a->add(*b), kNull) << t.what;
    if (t.restart) b->restart(key);
    for (int i = 0; i < t.codes_after; ++i) {
      const std::string code = pairing_code();
      if (t.code_used && i == 1) {
        auto d = account();
        ASSERT_EQ(d->result(R"({"cmd":"add_by_pairing","code":")" + code + R"("})")
                      .find("account_id")
                      ->as_string()
                      ->size(),
                  64u)
            << t.what;
        ASSERT_EQ(d->send(*b, "by the code"), kNull) << t.what;
        EXPECT_EQ(b->poll().size(), 2u) << t.what;  // the pairing notice and the text
      }
    }
    ASSERT_EQ(a->send(*b, "first words"), kNull) << t.what;
    EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"first words"}) << t.what;
  }
}

// A first message built on a card no longer held (a pairing code shown before several more)
// is told, in one line however often it comes, in a conversation with its sender, who is a stranger
// there as after a first message that opened; the directory card still opens the next one.
TEST_F(Conversation, AFirstMessageOnACardNoLongerHeldIsTold) {
  auto a = account();
  auto b = account();
  const std::string code = *b->result(R"({"cmd":"pairing_code"})").find("code")->as_string();
  ASSERT_EQ(*a->result(R"({"cmd":"add_by_pairing","code":")" + code + R"("})")
                 .find("account_id")
                 ->as_string(),
            b->id);
  for (int i = 0; i < 6; ++i) (void)b->result(R"({"cmd":"pairing_code"})");
  ASSERT_EQ(a->send(*b, "lost words"), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("peer")->as_string(), a->id);
  EXPECT_EQ(*got[0].find("text")->as_string(),
            "A message from this person could not be opened here, so it is not shown.");
  EXPECT_TRUE(inspect(b->c).people.strangers.contains(a->account()));
  ASSERT_EQ(a->send(*b, "more lost words"), kNull);
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("text")->as_string()->find("(2 times)"), std::string::npos);
  EXPECT_EQ(b->conversation(*a).size(), 1u);

  // Someone who fetched the directory card meanwhile is read.
  auto c = account();
  ASSERT_EQ(c->add(*b), kNull);
  ASSERT_EQ(c->send(*b, "by id"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"by id"});
}

TEST_F(Conversation, ControlMessageRecognition) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "hello"), kNull);
  (void)b->poll_texts();
  // Texts that begin like the marker: dropped without a trace, or shown as text when short.
  const std::string m = "\x1bVELSORA-CTRL\x1b";
  const std::vector<std::string> dropped = {
      m,
      m + R"([1])",
      m + R"({"op":""})",
      m + R"({"op":"RCPT","digest":"x"})",
      m + R"({"op":"timer","secs":5} x)",
      m + R"({"op":"nope"})",
      m + R"({"op":"gzz"})",
  };
  for (const std::string& text : dropped) ASSERT_EQ(a->send(*b, text), kNull) << text;
  ASSERT_EQ(a->send(*b, "\x1bVELSORA-CTRL"), kNull);
  EXPECT_EQ(b->poll_texts(), std::vector<std::string>{"\x1bVELSORA-CTRL"});
  EXPECT_TRUE(inspect(b->c).chats.disappearing.empty());

  // A receipt that names A's digest but comes from C marks nothing in A's conversation with B.
  auto c = account();
  ASSERT_EQ(a->send(*b, "undelivered"), kNull);  // B does not poll
  ASSERT_EQ(c->add(*a), kNull);
  const std::string digest = a->c.messages().back().digest;
  ASSERT_EQ(c->send(*a, m + R"({\"digest\":\")" + digest + R"(\",\"op\":\"rcpt\"})"), kNull);
  (void)a->poll_texts();
  EXPECT_FALSE(a->c.messages().back().delivered);
}

TEST(ConversationOffline, UnreachableServiceTexts) {
  AppController c = new_controller(testing::offline_transport());
  // A directory or relay that gives no answer at all is told by the reply's code, not its words.
  EXPECT_EQ(
      testing::run(c, R"({"cmd":"publish_self"})"),
      R"({"ok":false,"error":"transport failed: directory transport failed","code":"unreachable"})");
  EXPECT_EQ(testing::run(c, R"({"cmd":"pairing_code"})"),
            R"({"ok":false,"error":"transport failed: pairing broker unreachable"})");
  EXPECT_EQ(
      testing::run(c, R"({"cmd":"add_by_pairing","code":"ABCD"})"),
      R"({"ok":false,"error":"client error: directory transport failed","code":"unreachable"})");
  EXPECT_EQ(testing::run(c, R"({"cmd":"claim_username","username":"alice"})"),
            R"({"ok":false,"error":"transport failed: username registry unreachable"})");
  EXPECT_EQ(testing::run(c, R"({"cmd":"add_by_username","username":"alice"})"),
            R"({"ok":false,"error":"transport failed: username registry unreachable"})");
}

}  // namespace
}  // namespace velsora::controller
