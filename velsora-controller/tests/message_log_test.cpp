// The message log's kept stored text: after every kind of change it is exactly what writing
// the whole log afresh gives, and the snapshot built with it is the snapshot built without it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <velsora/controller/message_log.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::env_with;
using testing::offline_transport;
using testing::result_of;
using testing::TestClock;

std::string fresh_text(const std::vector<ChatMessage>& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (i > 0) out.push_back(',');
    model::write_chat_message_json(log[i], out);
  }
  return out;
}

ChatMessage message(std::uint64_t seq, const std::string& peer) {
  ChatMessage m;
  m.peer = peer;
  m.text = "message " + std::to_string(seq) + " \"quoted\" \xc3\xa9\n";
  m.seq = seq;
  m.ts = 1'700'000'000 + static_cast<std::int64_t>(seq);
  return m;
}

// What a scan of the whole log gives for one conversation: what the log's index must give.
std::vector<const ChatMessage*> scanned(const MessageLog& log, const std::string& peer) {
  std::vector<const ChatMessage*> out;
  for (const ChatMessage& m : log) {
    if (m.peer == peer) out.push_back(&m);
  }
  return out;
}

// Every change the log allows, each at the start, the middle and the end, with a build (the
// kept text read) between any two; the per-conversation index follows each one too.
TEST(MessageLog, KeptTextFollowsEveryKindOfChange) {
  using Change = std::function<void(MessageLog&, std::size_t)>;
  const std::string pa(64, 'a'), pb(64, 'b');
  const std::vector<std::pair<const char*, Change>> changes = {
      {"delivered", [](MessageLog& l, std::size_t i) { l.edit(i).delivered = true; }},
      {"read", [](MessageLog& l, std::size_t i) { l.edit(i).read = true; }},
      {"pending", [](MessageLog& l, std::size_t i) { l.edit(i).pending = !l[i].pending; }},
      {"failed", [](MessageLog& l, std::size_t i) { l.edit(i).failed = true; }},
      {"digest", [](MessageLog& l, std::size_t i) { l.edit(i).digest = std::string(64, 'f'); }},
      {"text", [](MessageLog& l, std::size_t i) { l.edit(i).text += " edited"; }},
      {"attachment",
       [](MessageLog& l, std::size_t i) {
         l.edit(i).att = model::Attachment{"a.bin", "x/y", "AAEC"};
       }},
      {"from", [](MessageLog& l, std::size_t i) { l.edit(i).from = std::string(64, 'c'); }},
      {"direction",
       [](MessageLog& l, std::size_t i) { l.edit(i).direction = model::Direction::Outgoing; }},
      {"erased one",
       [](MessageLog& l, std::size_t i) {
         const std::uint64_t seq = l[i].seq;
         EXPECT_EQ(l.erase_if([&](const ChatMessage& m) { return m.seq == seq; }), 1u);
       }},
      {"erased a conversation",
       [pa](MessageLog& l, std::size_t) {
         (void)l.erase_if([&](const ChatMessage& m) { return m.peer == pa; });
       }},
      {"edited as a whole",
       [](MessageLog& l, std::size_t i) {
         auto& all = l.edit_all();
         std::swap(all[i], all.back());
       }},
      {"replaced",
       [](MessageLog& l, std::size_t) {
         std::vector<ChatMessage> shorter = l;
         shorter.resize(shorter.size() / 2);
         l = shorter;
       }},
      {"moved",
       [](MessageLog& l, std::size_t) {
         MessageLog other(std::move(l));
         l = std::move(other);
       }},
      {"copied",
       [](MessageLog& l, std::size_t) {
         const MessageLog copy(l);
         l = copy;
       }},
  };
  for (const auto& [name, change] : changes) {
    MessageLog log;
    std::uint64_t seq = 0;
    for (; seq < 12; ++seq) log.push_back(message(seq, seq % 3 == 0 ? pa : pb));
    EXPECT_EQ(std::string(log.stored_text()), fresh_text(log)) << "first build";
    for (const char* where : {"first", "middle", "last"}) {
      if (log.empty()) break;
      const std::size_t at = where[0] == 'f'   ? 0
                             : where[0] == 'm' ? log.size() / 2
                                               : log.size() - 1;
      (void)log.conversation(pa);  // the index is made before the change
      change(log, at);
      EXPECT_EQ(log.conversation(pa), scanned(log, pa)) << name << " at the " << where;
      EXPECT_EQ(log.conversation(pb), scanned(log, pb)) << name << " at the " << where;
      EXPECT_EQ(std::string(log.stored_text()), fresh_text(log)) << name << " at the " << where;
      log.push_back(message(seq++, pb));
      EXPECT_EQ(std::string(log.stored_text()), fresh_text(log))
          << name << " at the " << where << ", then one more";
    }
    // Two changes between builds, the later one further back.
    log.push_back(message(seq++, pa));
    if (log.size() > 2) log.edit(1).delivered = true;
    EXPECT_EQ(std::string(log.stored_text()), fresh_text(log)) << name << ", two changes";
  }
  MessageLog emptied;
  emptied.push_back(message(0, pa));
  (void)emptied.stored_text();
  (void)emptied.erase_if([](const ChatMessage&) { return true; });
  EXPECT_EQ(emptied.stored_text(), "");
}

// The controller's own paths, each followed by a build with the kept text and one that writes
// the log afresh; the two snapshot texts are the same bytes.
TEST(MessageLog, SnapshotWithKeptTextIsTheSnapshotWrittenAfresh) {
  TestClock clock;
  AppController c = new_controller(offline_transport(), env_with(clock));
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x42);
  const vl::crypto::Secret<32> key{vl::crypto::FixedView<32>(raw)};
  model::ConversationId a, b;
  a.raw().fill(0x11);
  b.raw().fill(0x22);
  const std::string ha = vl::crypto::hex_encode(a.view()), hb = vl::crypto::hex_encode(b.view());
  auto same = [&](const char* step) {
    const model::AppSnapshot s = snapshot_of(c, key.view());
    std::string afresh, kept;
    model::write_app_snapshot_json(s, afresh);
    model::AppSnapshot without_log = s;
    without_log.log.clear();
    model::write_app_snapshot_json(without_log, probe(c).chats.log.stored_text(), kept);
    EXPECT_EQ(kept, afresh) << step;
  };
  auto body = [](const char* cmd, const std::string& peer) {
    return std::string(R"({"cmd":")") + cmd + R"(","peer":")" + peer + R"("})";
  };
  same("empty");
  for (int i = 0; i < 5; ++i)
    log_message(c, model::Direction::Incoming, i % 2 ? a : b, "in " + std::to_string(i), {}, {});
  same("logged");
  const ChatMessage sent = log_message(c, model::Direction::Outgoing, a, "out", {}, {});
  same("sent");
  set_message_digest(c, sent.seq, model::sha256_hex({}), false);
  same("digest of the newest");
  set_message_digest(c, 1, model::sha256_hex({}), true);
  same("digest of an older one");
  probe(c).delivery.outbox.push_back(OutboxItem{AccountId(a), vl::Bytes{1, 2, 3}, sent.seq});
  (void)flush_outbox(c);  // the relay is unreachable: nothing changes
  same("flush that reached nothing");
  probe(c).chats.disappearing.insert_or_assign(b, 30);
  clock.now += 60;
  EXPECT_TRUE(expire_disappearing(c, c.now()));
  same("expired");
  log_message(c, model::Direction::Incoming, b, "after the expiry", {}, {});
  (void)result_of(c, body("clear_history", ha));
  same("one conversation cleared");
  log_message(c, model::Direction::Incoming, a, "again", {}, {});
  (void)result_of(c, body("delete_conversation", hb));
  same("a conversation deleted");
  probe(c).chats.log = std::vector<ChatMessage>{};
  same("replaced");
}

}  // namespace
}  // namespace velsora::controller
