// What strangers (accounts that wrote first, or whose card a group needed) can make an account
// hold, through real controllers and the service: a thousand throwaway accounts writing
// once each, a stranger's attachment, and the contacts the person chose, which nothing of this
// touches.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>
#include <velsora/client/cards.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::inspect;
using testing::kNull;
using testing::ServiceAccount;
using vl::json::Value;

// The bounds the controller keeps strangers to: what all their messages and files may hold, and
// how many forgotten ones keep the line that says who they were.
constexpr std::size_t kStrangerBudgetBytes = 24 * 1024 * 1024;
constexpr std::size_t kMaxForgottenStrangers = 32;

class Strangers : public testing::ServiceTest {
 protected:
  std::array<std::uint8_t, 32> raw_key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    return k;
  }();
  vl::crypto::FixedView<32> key{raw_key};

  std::size_t snapshot_size(ServiceAccount& x) { return build_snapshot(x.c, key).size(); }

  // A throwaway account that writes once to `to` and is gone.
  void write_once(ServiceAccount& to, const std::string& text) {
    auto stranger = account();
    ASSERT_EQ(stranger->add(to), kNull);
    ASSERT_EQ(stranger->send(to, text), kNull);
    drop_controller_state(std::move(stranger->c));
  }

  // Alice and Bob, who chose each other and talk both ways.
  struct Friends {
    std::unique_ptr<ServiceAccount> alice, bob;
  };
  Friends friends() {
    Friends f{account(), account()};
    EXPECT_EQ(f.bob->add(*f.alice), kNull);
    EXPECT_EQ(f.bob->send(*f.alice, "hello alice"), kNull);
    (void)f.alice->poll();
    EXPECT_EQ(f.alice->send(*f.bob, "hello bob"), kNull);
    (void)f.bob->poll();
    (void)f.alice->poll();
    return f;
  }
};

// The lines of the account's own that say a stranger was forgotten.
std::size_t notices(const AppController& c) {
  return static_cast<std::size_t>(std::count_if(
      inspect(c).chats.log.begin(), inspect(c).chats.log.end(), [](const ChatMessage& m) {
        return (m.notice == model::kSystemNotice) &&
               m.text.find(" wrote to you first") != std::string::npos;
      }));
}

// A thousand accounts write one first message each. Bob's files grow by no more than the
// strangers' budget, the newcomers go and the earliest writers stay, each forgotten one leaves
// a line (the oldest lines go beyond a bounded list), and nothing of Alice's (a contact Bob
// chose) changes.
TEST_F(Strangers, AThousandFirstMessagesStayWithinTheBudget) {
  auto [alice, bob] = friends();
  const std::size_t before = snapshot_size(*bob);
  const ContactCard alice_card = inspect(bob->c).people.contacts.at(alice->account());
  const std::vector<ChatMessage> alice_messages = bob->conversation(*alice);
  ASSERT_EQ(alice_messages.size(), 2u);

  // In rounds of fifty: a card opens at most 64 first messages before the poll replaces it.
  constexpr int kRounds = 20, kPerRound = 50;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i)
      write_once(*bob, "first message #" + std::to_string(round * kPerRound + i));
    Value polled = bob->result(R"({"cmd":"poll"})");
    // Each stranger is either kept or told by a line; nothing forgotten again is reported.
    EXPECT_LE(polled.find("messages")->as_array()->size(), static_cast<std::size_t>(kPerRound));
    const std::size_t size = snapshot_size(*bob);
    EXPECT_LE(size, before + kStrangerBudgetBytes)
        << "after " << (round + 1) * kPerRound << " strangers";
    // What the poll reports is still there: nothing it forgot again is news.
    for (const Value& m : *polled.find("messages")->as_array()) {
      const std::string& peer = *m.find("peer")->as_string();
      EXPECT_FALSE(bob->conversation(peer).empty()) << peer;
    }
  }
  // The earliest strangers are kept, the newest went, and a bounded list of lines says so.
  EXPECT_GE(inspect(bob->c).people.strangers.size(), 10u);
  EXPECT_LT(inspect(bob->c).people.strangers.size(), 50u);
  const auto logged = [&](const std::string& text) {
    return std::any_of(inspect(bob->c).chats.log.begin(), inspect(bob->c).chats.log.end(),
                       [&](const ChatMessage& m) { return m.text == text; });
  };
  EXPECT_TRUE(logged("first message #0"));
  EXPECT_FALSE(logged("first message #999"));
  EXPECT_EQ(notices(bob->c), kMaxForgottenStrangers);
  for (const AccountId& s : inspect(bob->c).people.strangers)
    EXPECT_TRUE(inspect(bob->c).people.contacts.contains(s));
  EXPECT_LE(inspect(bob->c).identity.client.sessions.size(),
            inspect(bob->c).people.strangers.size() + 1);

  // Alice's card and messages are as they were, and the two still talk both ways.
  EXPECT_TRUE(inspect(bob->c).people.contacts.at(alice->account()) == alice_card);
  EXPECT_TRUE(bob->conversation(*alice) == alice_messages);
  EXPECT_FALSE(inspect(bob->c).people.strangers.contains(alice->account()));
  ASSERT_EQ(bob->send(*alice, "still there?"), kNull);
  EXPECT_EQ(alice->poll_texts(), std::vector<std::string>{"still there?"});
  ASSERT_EQ(alice->send(*bob, "yes"), kNull);
  EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"yes"});

  // The budget holds across a restart, which reads back what the strangers left.
  bob->restart(key);
  EXPECT_LE(snapshot_size(*bob), before + kStrangerBudgetBytes + 4096);
}

// A stranger's attachment counts like its messages; a stranger the person wrote to, verified
// or added is chosen and never counted, however much the others send.
TEST_F(Strangers, ChosenContactsAreNeverForgottenAndAttachmentsCount) {
  auto bob = account();
  std::vector<std::unique_ptr<ServiceAccount>> chosen;
  for (int i = 0; i < 3; ++i) {
    chosen.push_back(account());
    ASSERT_EQ(chosen.back()->add(*bob), kNull);
    ASSERT_EQ(chosen.back()->send(*bob, "hi, I am chosen #" + std::to_string(i)), kNull);
  }
  ASSERT_EQ(bob->poll().size(), 3u);
  for (const auto& x : chosen) ASSERT_TRUE(inspect(bob->c).people.strangers.contains(x->account()));
  ASSERT_EQ(bob->send(*chosen[0], "welcome"), kNull);           // written to
  ASSERT_EQ(bob->peer_cmd("set_verified", *chosen[1]), kNull);  // verified
  ASSERT_EQ(bob->add(*chosen[2]), kNull);                       // added
  for (const auto& x : chosen)
    ASSERT_FALSE(inspect(bob->c).people.strangers.contains(x->account()));

  // A stranger that writes a lot at once is not held to the receipts the poll owes it: they
  // leave with the poll.
  auto talker = account();
  ASSERT_EQ(talker->add(*bob), kNull);
  for (int i = 0; i < 800; ++i) ASSERT_EQ(talker->send(*bob, "line " + std::to_string(i)), kNull);
  // A poll takes a bounded number; the next ones take the rest.
  std::size_t taken = 0;
  for (std::size_t got = 1; got != 0;) {
    got = bob->poll().size();
    taken += got;
  }
  EXPECT_EQ(taken, 800u);
  EXPECT_TRUE(bob->c.outbox().empty());
  EXPECT_EQ(bob->conversation(*talker).size(), 800u);
  ASSERT_EQ(bob->peer_cmd("delete_conversation", *talker), kNull);

  for (int i = 0; i < 16; ++i) write_once(*bob, "early #" + std::to_string(i));
  (void)bob->poll();
  ASSERT_EQ(inspect(bob->c).people.strangers.size(), 16u);
  ASSERT_EQ(notices(bob->c), 0u);

  // One more stranger sends a file of 4 MiB: it pays for it from its own share, and nobody is
  // forgotten for it.
  auto sender = account();
  ASSERT_EQ(sender->add(*bob), kNull);
  vl::Bytes data(4'194'304);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  Value body = Value::object();
  body.set("cmd", Value::string("send_attachment"));
  body.set("data_b64", Value::string(vl::crypto::base64_encode(data)));
  body.set("mime", Value::string("application/octet-stream"));
  body.set("name", Value::string("big.bin"));
  body.set("peer", Value::string(bob->id));
  ASSERT_EQ(sender->run(vl::json::write_sorted(body)),
            R"({"ok":true,"result":{"pending":false,"seq":0}})");
  (void)bob->poll();
  const std::vector<ChatMessage> got = bob->conversation(*sender);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].att.has_value());
  EXPECT_TRUE(inspect(bob->c).people.strangers.contains(sender->account()));
  EXPECT_EQ(inspect(bob->c).people.strangers.size(), 17u);
  EXPECT_EQ(notices(bob->c), 0u);
  // More newcomers than the strangers' keys fit: the newest of them are forgotten.
  for (int i = 0; i < 10; ++i) write_once(*bob, "late #" + std::to_string(i));
  (void)bob->poll();
  EXPECT_GE(notices(bob->c), 1u);
  EXPECT_EQ(bob->conversation(*sender).size(), 1u);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    EXPECT_TRUE(inspect(bob->c).people.contacts.contains(chosen[i]->account())) << i;
    EXPECT_TRUE(client::has_session(inspect(bob->c).identity.client, chosen[i]->account())) << i;
    EXPECT_EQ(bob->conversation(*chosen[i]).front().text, "hi, I am chosen #" + std::to_string(i))
        << i;
  }

  // A forgotten stranger is only a line: no card, no session, nothing of what it sent; and the
  // person can still write back.
  const auto forgotten =
      std::find_if(inspect(bob->c).chats.log.begin(), inspect(bob->c).chats.log.end(),
                   [](const ChatMessage& m) { return (m.notice == model::kSystemNotice); });
  ASSERT_NE(forgotten, inspect(bob->c).chats.log.end());
  const AccountId gone = *model::parse_account_id(forgotten->peer);
  EXPECT_FALSE(inspect(bob->c).people.contacts.contains(gone));
  EXPECT_FALSE(client::has_session(inspect(bob->c).identity.client, gone));
  EXPECT_EQ(bob->conversation(forgotten->peer).size(), 1u);
  EXPECT_NE(forgotten->text.find("late #"), std::string::npos) << forgotten->text;
  const std::string gone_peer = forgotten->peer;
  EXPECT_TRUE(bob->result(R"({"cmd":"can_send","peer":")" + gone_peer + R"("})")
                  .find("can_send")
                  ->as_bool()
                  .value());
  Value back = Value::object();
  back.set("cmd", Value::string("send"));
  back.set("peer", Value::string(gone_peer));
  back.set("text", Value::string("sorry, who are you?"));
  EXPECT_EQ(bob->run(vl::json::write_sorted(back)), kNull);
  EXPECT_FALSE(inspect(bob->c).people.strangers.contains(gone));
}

}  // namespace
}  // namespace velsora::controller
