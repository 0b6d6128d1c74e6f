// The message log: every kind of change is noted by seq for the next write (or makes the next
// write whole), its per-conversation index follows each one, and attachments' bodies go to the
// account's bodies and away with their messages.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <velsora/controller/message_log.hpp>
#include <velsora/store/bodies.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::controller {
namespace {

using model::ChatMessage;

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

// What differs between two logs, by seq: the messages added or changed, and those removed.
std::pair<std::set<std::uint64_t>, std::set<std::uint64_t>> differences(
    const std::vector<ChatMessage>& before, const std::vector<ChatMessage>& after) {
  std::map<std::uint64_t, const ChatMessage*> was, now;
  for (const auto& m : before) was[m.seq] = &m;
  for (const auto& m : after) now[m.seq] = &m;
  std::set<std::uint64_t> changed, removed;
  for (const auto& [seq, m] : now)
    if (!was.contains(seq) || !(*was[seq] == *m)) changed.insert(seq);
  for (const auto& [seq, m] : was)
    if (!now.contains(seq)) removed.insert(seq);
  return {changed, removed};
}

// Every change the log allows, each at the start, the middle and the end: what it noted holds
// every message that differs (or the next write is whole), and the per-conversation index
// follows each one.
TEST(MessageLog, EveryKindOfChangeIsNotedForTheNextWrite) {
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
         l.edit(i).att = model::Attachment{"a.bin", "x/y", "", 3};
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
    log.changes_written();
    for (const char* where : {"first", "middle", "last"}) {
      if (log.empty()) break;
      const std::size_t at = where[0] == 'f'   ? 0
                             : where[0] == 'm' ? log.size() / 2
                                               : log.size() - 1;
      (void)log.conversation(pa);  // the index is made before the change
      const std::vector<ChatMessage> before = log;
      change(log, at);
      log.push_back(message(seq++, pb));
      EXPECT_EQ(log.conversation(pa), scanned(log, pa)) << name << " at the " << where;
      EXPECT_EQ(log.conversation(pb), scanned(log, pb)) << name << " at the " << where;
      if (!log.rewritten()) {
        const auto [changed, removed] = differences(before, log);
        const std::set<std::uint64_t> noted_changed(log.changed_seqs().begin(),
                                                    log.changed_seqs().end());
        const std::set<std::uint64_t> noted_removed(log.removed_seqs().begin(),
                                                    log.removed_seqs().end());
        for (auto s : changed) EXPECT_TRUE(noted_changed.contains(s)) << name << " " << s;
        for (auto s : removed) EXPECT_TRUE(noted_removed.contains(s)) << name << " " << s;
        for (auto s : noted_removed) EXPECT_FALSE(noted_changed.contains(s)) << name << " " << s;
      }
      log.changes_written();
      EXPECT_TRUE(log.changed_seqs().empty());
    }
  }
}

// A message logged with an attachment hands its body to the bodies and keeps its size; the body
// goes when its message does, and a body that is no canonical base64 stays where it is.
// A removal followed by a message that carries the removed one's number (a log edited by hand,
// or a writer that gave a number back) must not leave the index trusting its old entry: the new
// message is filed under its own conversation.
TEST(MessageLog, TheIndexDoesNotTrustAPositionAfterARemoval) {
  const std::string pa(64, 'a'), pc(64, 'c');
  for (const bool same_number : {true, false}) {
    SCOPED_TRACE(same_number ? "same number" : "next number");
    MessageLog log;
    log.push_back(message(0, pa));
    log.push_back(message(1, pc));
    (void)log.conversation(pc);
    (void)log.erase_if([](const ChatMessage& m) { return m.seq == 1; });
    log.push_back(message(same_number ? 1 : 2, pa));
    EXPECT_EQ(log.conversation(pc), scanned(log, pc));
    EXPECT_EQ(log.conversation(pa), scanned(log, pa));
    EXPECT_TRUE(log.conversation(pc).empty());
  }
}

TEST(MessageLog, AttachmentsBodiesAreHeldApartAndGoWithTheirMessages) {
  store::MemoryBodies bodies;
  MessageLog log;
  log.set_bodies(&bodies);
  ChatMessage m = message(1, std::string(64, 'a'));
  m.att = model::Attachment{"f.bin", "x/y", "AAECAw=="};
  log.push_back(m);
  ASSERT_TRUE(log[0].att->held_size);
  EXPECT_EQ(*log[0].att->held_size, 4u);
  EXPECT_TRUE(log[0].att->data_b64.empty());
  EXPECT_EQ(bodies.read_b64(1), "AAECAw==");
  ChatMessage odd = message(2, std::string(64, 'a'));
  odd.att = model::Attachment{"g.bin", "x/y", "not base64"};
  log.push_back(odd);
  EXPECT_FALSE(log[1].att->held_size);
  EXPECT_EQ(log[1].att->data_b64, "not base64");
  (void)log.erase_if([](const ChatMessage& x) { return x.seq == 1; });
  EXPECT_FALSE(bodies.read_b64(1));
  // A log assigned whole hands its bodies over once it is told where they go.
  MessageLog restored(std::vector<ChatMessage>{m});
  store::MemoryBodies others;
  restored.set_bodies(&others);
  EXPECT_EQ(others.read_b64(1), "AAECAw==");
  EXPECT_EQ(*restored[0].att->held_size, 4u);
}

}  // namespace
}  // namespace velsora::controller
