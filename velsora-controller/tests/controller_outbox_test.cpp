// What the relay answered is what the sender is told: for a text, a file and a group text, every
// kind of answer to a submit (none, a reset after the relay kept it, a server error before or
// after, a refusal for good) leaves the sender's history true and the receiver with the message
// once or not at all; and a send that fails after its message was logged leaves no number behind
// for the next message to be filed under.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>
#include <vl/crypto/encoding.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::FakeRelay;
using testing::kNull;
using testing::ServiceAccount;
using vl::json::Value;
using Fault = FakeRelay::Fault;
using Op = FakeRelay::Op;

enum class Kind { Text, File, GroupText };

const char* name_of(Kind k) {
  switch (k) {
    case Kind::Text:
      return "text";
    case Kind::File:
      return "file";
    case Kind::GroupText:
      return "group text";
  }
  return "?";
}

std::string send_body(Kind kind, const std::string& to, const std::string& text) {
  Value body = Value::object();
  switch (kind) {
    case Kind::Text:
      body.set("cmd", Value::string("send"));
      body.set("peer", Value::string(to));
      body.set("text", Value::string(text));
      break;
    case Kind::File:
      body.set("cmd", Value::string("send_attachment"));
      body.set("peer", Value::string(to));
      body.set("name", Value::string(text + ".bin"));
      body.set("mime", Value::string("application/octet-stream"));
      body.set("data_b64", Value::string(vl::crypto::base64_encode(vl::as_bytes(text))));
      break;
    case Kind::GroupText:
      body.set("cmd", Value::string("group_send"));
      body.set("group", Value::string(to));
      body.set("text", Value::string(text));
      break;
  }
  return vl::json::write_sorted(body);
}

// The texts of a conversation as the page reads it (the history command, through the log's
// per-conversation index), the account's own notices left out.
std::vector<std::string> history_texts(ServiceAccount& x, const std::string& conv) {
  std::vector<std::string> out;
  Value h = x.result(R"({"cmd":"history","peer":")" + conv + R"("})");
  for (const Value& m : *h.find("messages")->as_array()) {
    if (m.find("notice") != nullptr) continue;
    out.push_back(*m.find("text")->as_string());
  }
  return out;
}

// The sender's record of its own message with `text` in its conversation.
std::vector<Value> own_records(ServiceAccount& x, const std::string& conv,
                               const std::string& text) {
  std::vector<Value> out;
  Value h = x.result(R"({"cmd":"history","peer":")" + conv + R"("})");
  for (const Value& m : *h.find("messages")->as_array()) {
    if (*m.find("direction")->as_string() == "outgoing" && *m.find("text")->as_string() == text)
      out.push_back(m);
  }
  return out;
}

bool flag(const Value& m, const char* key) {
  const Value* v = m.find(key);
  return v != nullptr && v->as_bool() == true;
}

class Outbox : public testing::ServiceTest {
 protected:
  // A and B, contacts of each other, in a group of the two that A made, everything delivered.
  struct Pair {
    std::unique_ptr<ServiceAccount> a, b;
    std::string gid;
  };
  Pair pair() {
    Pair p{account(), account(), ""};
    EXPECT_EQ(p.a->add(*p.b), kNull);
    EXPECT_EQ(p.b->add(*p.a), kNull);
    Value members = Value::array();
    members.push_back(Value::string(p.b->id));
    Value body = Value::object();
    body.set("cmd", Value::string("create_group"));
    body.set("members", std::move(members));
    body.set("name", Value::string("pair"));
    p.gid = *p.a->result(vl::json::write_sorted(body)).find("group")->as_string();
    for (int i = 0; i < 3; ++i) {
      (void)p.b->poll();
      (void)p.a->poll();
    }
    return p;
  }
  static void settle(Pair& p) {
    for (int i = 0; i < 4; ++i) {
      (void)p.a->poll();
      (void)p.b->poll();
    }
  }
};

struct Answer {
  const char* row;
  Fault fault;
  bool ok;  // the command answers ok (the envelope stays queued, or went)
};

std::vector<Answer> answers() {
  Fault reset_after = Fault::after_taking_it(Fault::unreachable(Op::Submit));
  reset_after.times = 1;
  Fault reset_before = Fault::unreachable(Op::Submit);
  reset_before.times = 1;
  return {
      {"reset before the relay", reset_before, true},
      {"reset after the relay kept it", reset_after, true},
      {"500 before the relay", Fault::refuse(Op::Submit, 500, "rejected"), true},
      {"502 before the relay", Fault::refuse(Op::Submit, 502, "rejected"), true},
      {"502 after the relay kept it",
       Fault::after_taking_it(Fault::refuse(Op::Submit, 502, "rejected")), true},
      {"503 queue full", Fault::refuse(Op::Submit, 503, "queue_full"), true},
      // The HTTP client sent the request again after a reset: the relay has it already.
      {"409 replay token reused, after the relay kept it",
       Fault::after_taking_it(Fault::refuse(Op::Submit, 409, "replay_token_reused")), true},
      {"429 too many", Fault::refuse(Op::Submit, 429, "rate_limited"), true},
      {"413 refused for good", Fault::refuse(Op::Submit, 413, "ciphertext_too_large"), false},
  };
}

// Every kind of send, every kind of answer: the reply and the histories after both sides settle.
TEST_F(Outbox, WhatTheRelayAnsweredIsWhatTheSenderIsTold) {
  for (const Kind kind : {Kind::Text, Kind::File, Kind::GroupText}) {
    for (const Answer& row : answers()) {
      SCOPED_TRACE(std::string(name_of(kind)) + ", " + row.row);
      Pair p = pair();
      relay.clear_faults();
      const std::string to = kind == Kind::GroupText ? p.gid : p.b->id;
      const std::string at_a = to;
      const std::string at_b = kind == Kind::GroupText ? p.gid : p.a->id;
      const std::string text = std::string("m ") + row.row;
      const std::string shown = kind == Kind::File ? "\xF0\x9F\x93\x8E " + text + ".bin" : text;
      Fault once = row.fault;
      once.route = p.b->account();
      relay.script(once);
      const Value reply = vl::json::parse(p.a->run(send_body(kind, to, text))).value();
      EXPECT_EQ(reply.find("ok")->as_bool(), row.ok) << vl::json::write_sorted(reply);
      settle(p);

      const std::vector<Value> mine = own_records(*p.a, at_a, shown);
      const std::vector<std::string> theirs = history_texts(*p.b, at_b);
      const auto copies = std::count(theirs.begin(), theirs.end(), shown);
      if (row.ok) {
        // Answered ok: it arrives once and is shown as sent, never pending for ever.
        EXPECT_EQ(mine.size(), 1u);
        for (const Value& m : mine) {
          EXPECT_FALSE(flag(m, "pending"));
          EXPECT_FALSE(flag(m, "failed"));
        }
        EXPECT_EQ(copies, 1);
      } else {
        // Answered with an error: the relay refused it, so nobody has it and nothing claims so.
        EXPECT_EQ(copies, 0);
        for (const Value& m : mine) EXPECT_FALSE(flag(m, "pending"));
      }
      EXPECT_TRUE(p.a->c.outbox().empty());
      // Written again by the person, it arrives once more: a new message, not a resent copy.
      relay.clear_faults();
      EXPECT_EQ(vl::json::parse(p.a->run(send_body(kind, to, text + " again")))
                    .value()
                    .find("ok")
                    ->as_bool(),
                true);
      settle(p);
      const std::vector<std::string> later = history_texts(*p.b, at_b);
      EXPECT_EQ(std::count(later.begin(), later.end(), shown), copies);
    }
  }
}

// An envelope whose answer left open whether the relay had it, and that the relay then refuses
// for good, is given up as "may have been sent", never as not delivered: here it did arrive. One
// the relay never had is not delivered. Both stay so across a restart.
TEST_F(Outbox, AGivenUpEnvelopeTellsWhetherItMayHaveGone) {
  Pair p = pair();
  const Fault refused = [&] {
    Fault f = Fault::refuse(Op::Submit, 400, "bad_request");
    f.route = p.b->account();
    f.times = -1;
    return f;
  }();
  Fault gateway = Fault::after_taking_it(Fault::refuse(Op::Submit, 502, "rejected"));
  gateway.route = p.b->account();
  relay.script(gateway);
  ASSERT_EQ(p.a->send(*p.b, "maybe"), kNull);
  // Queued behind it without a try.
  ASSERT_EQ(p.a->send(*p.b, "held back"), kNull);
  ASSERT_EQ(p.a->c.outbox().size(), 2u);
  relay.script(refused);
  for (int i = 0; i < 5; ++i) (void)p.a->poll();
  relay.clear_faults();
  EXPECT_TRUE(p.a->c.outbox().empty());
  settle(p);
  const std::vector<std::string> theirs = history_texts(*p.b, p.a->id);
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "maybe"), 1);
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "held back"), 0);
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) p.a->restart(vl::crypto::FixedView<32>(key));
    const std::vector<Value> maybe = own_records(*p.a, p.b->id, "maybe");
    const std::vector<Value> held = own_records(*p.a, p.b->id, "held back");
    ASSERT_EQ(maybe.size(), 1u);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(flag(maybe[0], "maybe_sent"));
    EXPECT_FALSE(flag(maybe[0], "failed"));
    EXPECT_FALSE(flag(maybe[0], "pending"));
    EXPECT_TRUE(flag(held[0], "failed"));
    EXPECT_FALSE(flag(held[0], "maybe_sent"));
    EXPECT_FALSE(flag(held[0], "pending"));
  }
}

// A relay that answers an envelope with server errors for longer than any restart or overload
// lasts is failing on it for good: the message is then told as "may have been sent" (a gateway
// may have failed after the relay acted), never left pending for ever. A relay out of reach is
// no such answer: its items wait however long.
TEST_F(Outbox, ServerErrorsWithoutEndGiveAnEnvelopeUp) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "server errors" : "out of reach");
    Pair p = pair();
    Fault failing =
        reachable ? Fault::refuse(Op::Submit, 500, "rejected") : Fault::unreachable(Op::Submit);
    failing.route = p.b->account();
    failing.times = -1;
    relay.script(failing);
    ASSERT_EQ(p.a->send(*p.b, "stuck"), kNull);
    for (int minutes = 0; minutes <= 70; minutes += 10) {
      p.a->clock->now += 600;
      (void)p.a->poll();
    }
    const std::vector<Value> mine = own_records(*p.a, p.b->id, "stuck");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(flag(mine[0], "pending"), !reachable);
    EXPECT_EQ(flag(mine[0], "maybe_sent"), reachable);
    EXPECT_FALSE(flag(mine[0], "failed"));
    EXPECT_EQ(p.a->c.outbox().size(), reachable ? 0u : 1u);
    relay.clear_faults();
  }
}

// The same envelope handed over again after the receiver took the first copy and restarted (so
// that what it last acknowledged is no longer in its memory), or after the sender restarted with
// it queued: it still arrives once.
TEST_F(Outbox, ACopyAfterARestartOnEitherSideArrivesOnce) {
  for (const bool receiver_restarts : {true, false}) {
    SCOPED_TRACE(receiver_restarts ? "the receiver restarts" : "the sender restarts");
    Pair p = pair();
    Fault gateway = Fault::after_taking_it(Fault::refuse(Op::Submit, 502, "rejected"));
    gateway.route = p.b->account();
    relay.script(gateway);
    ASSERT_EQ(p.a->send(*p.b, "once"), kNull);
    ASSERT_EQ(p.a->c.outbox().size(), 1u);
    std::array<std::uint8_t, 32> key{};
    key.fill(6);
    EXPECT_EQ(p.b->poll_texts(), std::vector<std::string>{"once"});
    if (receiver_restarts) {
      p.b->restart(vl::crypto::FixedView<32>(key));
    } else {
      p.a->restart(vl::crypto::FixedView<32>(key));
    }
    settle(p);
    EXPECT_TRUE(p.a->c.outbox().empty());
    std::size_t copies = 0, lines = 0;
    Value h = p.b->result(R"({"cmd":"history","peer":")" + p.a->id + R"("})");
    for (const Value& m : *h.find("messages")->as_array()) {
      if (m.find("notice") != nullptr) {
        ++lines;
      } else if (*m.find("text")->as_string() == "once") {
        ++copies;
      }
    }
    EXPECT_EQ(copies, 1u);
    // What a receiver last acknowledged is held while it runs only: one that restarted between
    // the two copies cannot open the second (its keys are spent) and says so in one line. The
    // message is there once all the same.
    EXPECT_EQ(lines, receiver_restarts ? 1u : 0u) << vl::json::write_sorted(h);
    const std::vector<Value> mine = own_records(*p.a, p.b->id, "once");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_FALSE(flag(mine[0], "pending"));
    EXPECT_TRUE(flag(mine[0], "delivered"));
  }
}

// A send that fails after its message was logged (a file without a card, a text or a group text
// the relay refuses for good) must leave no number behind: the next message logged (here, one
// someone else sends) is filed under its own conversation, never under the failed one's.
TEST_F(Outbox, AFailedSendLeavesNoNumberForTheNextMessage) {
  struct Failing {
    const char* row;
    bool refuse;  // the relay refuses it for good (else it fails for want of a card)
    Kind kind;
  };
  for (const Failing& f : {Failing{"file without a card", false, Kind::File},
                           Failing{"text refused for good", true, Kind::Text},
                           Failing{"file refused for good", true, Kind::File},
                           Failing{"group text refused for good", true, Kind::GroupText}}) {
    SCOPED_TRACE(f.row);
    Pair p = pair();
    auto c = account();
    // C is a stranger to B (neither a card nor a session), or a contact the relay refuses.
    if (f.refuse) {
      ASSERT_EQ(p.b->add(*c), kNull);
    }
    const std::string to = f.kind == Kind::GroupText ? p.gid : c->id;
    ASSERT_EQ(p.a->send(*p.b, "hello after pairing"), kNull);
    // The page reads the conversation the failed send goes to (its index is then built).
    (void)history_texts(*p.b, to);
    if (f.refuse) {
      Fault refused = Fault::refuse(Op::Submit, 400, "bad_request");
      refused.route = f.kind == Kind::GroupText ? p.a->account() : c->account();
      relay.script(refused);
    }
    const std::uint64_t taken = *testing::inspect(p.b->c).chats.seq;
    const Value reply = vl::json::parse(p.b->run(send_body(f.kind, to, "lost"))).value();
    EXPECT_EQ(reply.find("ok")->as_bool(), false) << vl::json::write_sorted(reply);
    relay.clear_faults();
    EXPECT_EQ(p.b->poll_texts(), std::vector<std::string>{"hello after pairing"});
    EXPECT_EQ(history_texts(*p.b, p.a->id), std::vector<std::string>{"hello after pairing"});
    EXPECT_TRUE(history_texts(*p.b, c->id).empty());
    if (f.kind == Kind::GroupText) {
      for (const std::string& t : history_texts(*p.b, p.gid)) EXPECT_NE(t, "hello after pairing");
    }
    // The failed send's number (when it had one) is not handed out again.
    if (f.refuse) {
      EXPECT_GT(p.b->c.messages().back().seq, taken);
    }
    // Numbers only grow, and none is handed out twice.
    std::vector<std::uint64_t> seqs;
    for (const ChatMessage& m : p.b->c.messages()) seqs.push_back(m.seq);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
  }
}

// A deletion for everyone and a timer change are control sends, told like a text: whatever the
// relay answered, the one told ok sees it happen on both sides, and the one told it failed sees
// it happen on neither; the peer gets it after every message written before it, also when one
// of those still waits in the outbox, and also after a restart of the sender in between.
TEST_F(Outbox, ADeletionOrTimerForEveryoneHappensOnBothSidesOrNeither) {
  std::array<std::uint8_t, 32> key{};
  key.fill(8);
  for (const bool deletion : {true, false}) {
    for (const bool queued_before : {false, true}) {
      for (const bool restart : {false, true}) {
        for (const Answer& row : answers()) {
          SCOPED_TRACE(std::string(deletion ? "deletion" : "timer") +
                       (queued_before ? ", a text still queued before it" : "") +
                       (restart ? ", the sender restarts after" : "") + ", " + row.row);
          Pair p = pair();
          relay.clear_faults();
          ASSERT_EQ(p.a->send(*p.b, "earlier"), kNull);
          (void)p.b->poll();
          if (queued_before) {
            // The relay kept it, but A was not told so: it waits to go again.
            Fault lost = Fault::after_taking_it(Fault::unreachable(Op::Submit));
            lost.times = 1;
            lost.route = p.b->account();
            relay.script(lost);
            ASSERT_EQ(p.a->send(*p.b, "queued"), kNull);
            ASSERT_EQ(p.a->c.outbox().size(), 1u);
          }
          Fault once = row.fault;
          once.route = p.b->account();
          relay.script(once);
          const std::string body =
              deletion ? R"({"cmd":"delete_for_everyone","peer":")" + p.b->id + R"("})"
                       : R"({"cmd":"set_disappearing","peer":")" + p.b->id + R"(","secs":3600})";
          const Value reply = vl::json::parse(p.a->run(body)).value();
          const bool ok = reply.find("ok")->as_bool() == true;
          if (!queued_before) {
            EXPECT_EQ(ok, row.ok) << vl::json::write_sorted(reply);
          }
          if (restart) p.a->restart(vl::crypto::FixedView<32>(key));
          relay.clear_faults();
          settle(p);
          EXPECT_TRUE(p.a->c.outbox().empty());
          const std::vector<std::string> mine = history_texts(*p.a, p.b->id);
          const std::vector<std::string> theirs = history_texts(*p.b, p.a->id);
          std::vector<std::string> written = {"earlier"};
          if (queued_before) written.push_back("queued");
          if (deletion) {
            EXPECT_EQ(mine, ok ? std::vector<std::string>{} : written);
            EXPECT_EQ(theirs, ok ? std::vector<std::string>{} : written);
          } else {
            const auto timer = [](ServiceAccount& x, const std::string& conv) {
              const Value f = x.result(R"({"cmd":"conversation_flags"})");
              const Value* secs = f.find("disappearing")->find(conv);
              return secs == nullptr ? std::uint64_t{0} : secs->as_u64().value_or(0);
            };
            EXPECT_EQ(timer(*p.a, p.b->id), ok ? 3600u : 0u);
            EXPECT_EQ(timer(*p.b, p.a->id), ok ? 3600u : 0u);
            EXPECT_EQ(theirs, written);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velsora::controller
