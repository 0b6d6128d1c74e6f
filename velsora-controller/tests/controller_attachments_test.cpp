// Attachments between two accounts through their controllers and the service: the
// boundary sizes, the refusals, a relay that was down, pieces out of order, and the rules the
// receiving side holds chunks to.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>
#include <vl/crypto/encoding.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::control_text;
using testing::inspect;
using testing::kNull;
using testing::ServiceAccount;
using vl::json::Value;

class Attachments : public testing::ServiceTest {};

vl::Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  vl::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 11));
  return out;
}

std::string send_attachment_body(const ServiceAccount& to, const std::string& name,
                                 const std::string& mime, const std::string& data_b64) {
  Value body = Value::object();
  body.set("cmd", Value::string("send_attachment"));
  body.set("data_b64", Value::string(data_b64));
  body.set("mime", Value::string(mime));
  body.set("name", Value::string(name));
  body.set("peer", Value::string(to.id));
  return vl::json::write_sorted(body);
}

Value chunk(const std::string& id, std::uint64_t idx, std::uint64_t total,
            const std::string& data_b64) {
  Value body = Value::object();
  body.set("data", Value::string(data_b64));
  body.set("id", Value::string(id));
  body.set("idx", Value::number(idx));
  body.set("mime", Value::string("text/plain"));
  body.set("name", Value::string("notes.txt"));
  body.set("op", Value::string("attc"));
  body.set("total", Value::number(total));
  return body;
}

// Two accounts with a working session both ways.
struct Pair {
  std::unique_ptr<ServiceAccount> a, b;
};

class AttachmentPair : public Attachments {
 protected:
  Pair pair() {
    Pair p{account(), account()};
    EXPECT_EQ(p.a->add(*p.b), kNull);
    EXPECT_EQ(p.a->send(*p.b, "hi"), kNull);
    (void)p.b->poll();
    (void)p.a->poll();  // the receipt: A's session has heard from B
    return p;
  }
};

TEST_F(AttachmentPair, BoundarySizesArriveByteExact) {
  auto [a, b] = pair();
  struct Case {
    std::size_t size;
    std::size_t envelopes;
  };
  const Case cases[] = {{1, 1}, {524'288, 1}, {524'289, 2}, {4'194'304, 11}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const vl::Bytes data = pattern(k.size);
    const std::string b64 = vl::crypto::base64_encode(data);
    const std::size_t submits = relay.count(testing::FakeRelay::Op::Submit);
    Value r = a->result(send_attachment_body(*b, "../dir/..report.bin", "  text/plain\x01 ", b64));
    EXPECT_EQ(r.find("pending")->as_bool(), false);
    EXPECT_EQ(relay.count(testing::FakeRelay::Op::Submit) - submits, k.envelopes);
    const ChatMessage sent = a->c.messages().back();
    EXPECT_EQ(sent.text, "\xF0\x9F\x93\x8E report.bin");
    EXPECT_EQ(r.find("seq")->as_u64(), sent.seq);
    ASSERT_TRUE(sent.att.has_value());
    EXPECT_EQ(sent.att->mime, "text/plain");

    std::vector<Value> got = b->poll();
    ASSERT_EQ(got.size(), 1u);
    const Value* att = got[0].find("att");
    ASSERT_TRUE(att != nullptr && att->is_object());
    EXPECT_EQ(*att->find("name")->as_string(), "report.bin");
    EXPECT_EQ(*att->find("mime")->as_string(), "text/plain");
    auto decoded = vl::crypto::base64_decode(*att->find("data_b64")->as_string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == data);
    EXPECT_TRUE(inspect(b->c).delivery.chunks.empty());

    (void)a->poll();
    EXPECT_TRUE(a->c.messages().back().delivered);
  }
}

TEST_F(AttachmentPair, RefusedInputsLeaveNoTrace) {
  auto [a, b] = pair();
  const std::string size_error =
      R"({"ok":false,"error":"attachment is empty or larger than the 4 MiB limit"})";
  const std::string b64_error = R"({"ok":false,"error":"attachment data is not valid base64"})";
  const std::string too_big = vl::crypto::base64_encode(pattern(4'194'305));
  struct Case {
    std::string data_b64;
    std::string reply;
  };
  const Case cases[] = {
      {"", size_error},      {too_big, size_error}, {"QQ", b64_error},
      {"QQ==\n", b64_error}, {"QR==", b64_error},   {"QU FB", b64_error},
  };
  const std::uint64_t seq = *inspect(a->c).chats.seq;
  for (const Case& k : cases) {
    EXPECT_EQ(a->run(send_attachment_body(*b, "x", "", k.data_b64)), k.reply)
        << k.data_b64.substr(0, 8);
  }
  GroupId group;
  group.raw().fill(0x42);
  Value to_group = Value::object();
  to_group.set("cmd", Value::string("send_attachment"));
  to_group.set("data_b64", Value::string("QUFB"));
  to_group.set("mime", Value::string(""));
  to_group.set("name", Value::string("x"));
  to_group.set("peer", Value::string(vl::crypto::hex_encode(group.view())));
  EXPECT_EQ(a->run(vl::json::write_sorted(to_group)),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  EXPECT_EQ(inspect(a->c).chats.seq, seq);
  EXPECT_TRUE(a->c.outbox().empty());
}

TEST_F(AttachmentPair, QueuedWhileTheRelayIsDownAndDeliveredOutOfOrder) {
  auto [a, b] = pair();
  const testing::FakeRelay::Fault down =
      testing::FakeRelay::Fault::unreachable(testing::FakeRelay::Op::Submit);

  // Two pieces queued; the next poll hands them over and clears pending.
  const vl::Bytes two = pattern(524'289, 1);
  relay.script(down);
  Value r = a->result(send_attachment_body(*b, "two.bin", "", vl::crypto::base64_encode(two)));
  EXPECT_EQ(r.find("pending")->as_bool(), true);
  EXPECT_EQ(a->c.outbox().size(), 2u);
  EXPECT_TRUE(a->c.messages().back().pending);
  relay.clear_faults();
  (void)a->poll();
  EXPECT_TRUE(a->c.outbox().empty());
  EXPECT_FALSE(a->c.messages().back().pending);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("att")->find("mime")->as_string(), "application/octet-stream");
  EXPECT_TRUE(
      vl::crypto::base64_decode(*got[0].find("att")->find("data_b64")->as_string()).value() == two);
  (void)a->poll();
  EXPECT_TRUE(a->c.messages().back().delivered);

  // Three pieces that the relay hands out in the order 2, 0, 1: logged once, bytes in index
  // order, and the receipt still marks the sender's message delivered.
  const vl::Bytes three = pattern(2 * 393'216 + 5, 9);
  relay.script(down);
  (void)a->result(send_attachment_body(*b, "three.bin", "", vl::crypto::base64_encode(three)));
  ASSERT_EQ(a->c.outbox().size(), 3u);
  relay.clear_faults();
  (void)a->poll();
  ASSERT_EQ(relay.queue(b->account()).size(), 3u);
  relay.rotate_queue(b->account(), 2);
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      vl::crypto::base64_decode(*got[0].find("att")->find("data_b64")->as_string()).value() ==
      three);
  (void)a->poll();
  EXPECT_TRUE(a->c.messages().back().delivered);
}

TEST_F(AttachmentPair, ReceivingSideHoldsChunksToItsRules) {
  auto [a, b] = pair();
  const std::string h = a->id;
  const AccountId from = a->account();
  auto entry = [&](const std::string& id) -> const InboundTransfer* {
    auto it = inspect(b->c).delivery.chunks.find({from, id});
    return it == inspect(b->c).delivery.chunks.end() ? nullptr : &it->second;
  };
  const std::string p0 = vl::crypto::base64_encode(pattern(10, 1));
  const std::string p1 = vl::crypto::base64_encode(pattern(20, 2));
  const std::string p2 = vl::crypto::base64_encode(pattern(5, 3));

  // Out of order, with malformed chunks in between that leave the transfer alone.
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 2, 3, p2))), kNull);
  const std::uint64_t last_piece_seq = a->c.messages().back().seq;
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 0, 3, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 3, 3, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 1, 12, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk(std::string(33, 't'), 0, 3, p0))), kNull);
  EXPECT_TRUE(b->poll().empty());
  ASSERT_NE(entry("t"), nullptr);
  EXPECT_EQ(entry("t")->parts.size(), 2u);
  EXPECT_EQ(inspect(b->c).delivery.chunks.size(), 1u);
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 1, 3, p1))), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  vl::Bytes whole = pattern(10, 1);
  vl::append(whole, pattern(20, 2));
  vl::append(whole, pattern(5, 3));
  EXPECT_TRUE(
      vl::crypto::base64_decode(*got[0].find("att")->find("data_b64")->as_string()).value() ==
      whole);
  EXPECT_EQ(*got[0].find("text")->as_string(), "\xF0\x9F\x93\x8E notes.txt");
  EXPECT_TRUE(inspect(b->c).delivery.chunks.empty());
  // The receipt carries the digest of the last-index piece: the text A sent with it.
  (void)a->poll();
  for (const ChatMessage& m : a->conversation(b->id))
    EXPECT_EQ(m.delivered, m.seq == last_piece_seq || m.text == "hi");

  // A repeated chunk discards the transfer; a later chunk of that id starts afresh. Bad
  // base64 discards it too.
  ASSERT_EQ(a->send(*b, control_text(chunk("r", 0, 2, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("r", 0, 2, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("r", 1, 2, p1))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("s", 0, 2, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("s", 1, 2, "QQ"))), kNull);
  EXPECT_TRUE(b->poll().empty());
  ASSERT_NE(entry("r"), nullptr);
  EXPECT_EQ(entry("r")->parts.count(1), 1u);
  EXPECT_EQ(entry("r")->parts.count(0), 0u);
  EXPECT_EQ(entry("s"), nullptr);

  // Two transfers per sender; a third waits its turn.
  ASSERT_EQ(a->send(*b, control_text(chunk("u", 0, 2, p0))), kNull);
  ASSERT_EQ(a->send(*b, control_text(chunk("v", 0, 2, p0))), kNull);
  EXPECT_TRUE(b->poll().empty());
  EXPECT_NE(entry("u"), nullptr);
  EXPECT_EQ(entry("v"), nullptr);

  // Transfers age out at 600 seconds, checked when the next chunk arrives from anyone.
  b->clock->now += 599;
  ASSERT_EQ(a->send(*b, control_text(chunk("w", 0, 2, "QQ"))), kNull);
  (void)b->poll();
  EXPECT_NE(entry("r"), nullptr);
  b->clock->now += 1;
  ASSERT_EQ(a->send(*b, control_text(chunk("v", 0, 2, p0))), kNull);
  (void)b->poll();
  EXPECT_EQ(entry("r"), nullptr);
  EXPECT_EQ(entry("u"), nullptr);
  EXPECT_NE(entry("v"), nullptr);
  // None of the files that will never be whole went without a word: the conversation says so
  // in a line of the account's own, which the sender never got a receipt for.
  const std::vector<ChatMessage> told = b->conversation(h);
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(told.back().notice == model::kSystemNotice);
  EXPECT_NE(told.back().text.find("did not arrive whole"), std::string::npos) << told.back().text;
  EXPECT_EQ(std::count_if(told.begin(), told.end(),
                          [](const ChatMessage& m) { return (m.notice == model::kSystemNotice); }),
            std::count_if(told.begin(), told.end(), [](const ChatMessage& m) {
              return m.text.find("did not arrive whole") != std::string::npos;
            }));

  // Eight transfers in all: with the store full of others' transfers a new one is ignored.
  testing::drop_transfers(b->c);
  for (std::uint8_t i = 0; i < 8; ++i) {
    AccountId other;
    other.raw().fill(i);
    InboundTransfer t;
    t.total = 2;
    t.started_at = b->clock->now;
    testing::hold_transfer(b->c, other, "x", std::move(t));
  }
  ASSERT_EQ(a->send(*b, control_text(chunk("y", 0, 2, p0))), kNull);
  (void)b->poll();
  EXPECT_EQ(entry("y"), nullptr);
  EXPECT_EQ(inspect(b->c).delivery.chunks.size(), 8u);
}

// A stranger that begins thousands of files and finishes none leaves one line, which counts
// them and names the last on one line, shortened, without the characters that would turn the
// line around; the line is the stranger's to pay for, like its messages.
TEST_F(AttachmentPair, AStrangersUnfinishedFilesAreOneLine) {
  auto [a, b] = pair();
  ASSERT_TRUE(inspect(b->c).people.strangers.contains(a->account()));
  constexpr int kFiles = 2000;
  const std::string p0 = vl::crypto::base64_encode(pattern(10, 1));
  for (int i = 0; i < kFiles; ++i) {
    Value body = chunk("f" + std::to_string(i), 0, 2, p0);
    body.set("name", Value::string("line one\nline two \xE2\x80\xAE" + std::to_string(i) +
                                   std::string(80, 'x') + ".txt"));
    ASSERT_EQ(a->send(*b, control_text(body)), kNull);
  }
  for (int i = 0; i < 200; ++i) {
    Value r = b->result(R"({"cmd":"poll"})");
    if (r.find("more") == nullptr) break;
  }
  EXPECT_TRUE(relay.queue(b->account()).empty());
  std::vector<ChatMessage> lines;
  for (const ChatMessage& m : b->conversation(*a))
    if (m.notice == model::kSystemNotice) lines.push_back(m);
  // Two transfers are held (a sender's most); every later one is told, in one line.
  ASSERT_EQ(lines.size(), 1u) << "lines left by " << kFiles << " unfinished files";
  const std::string& text = lines[0].text;
  EXPECT_TRUE(text.ends_with(" (" + std::to_string(kFiles - 2) + " times)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
  EXPECT_NE(text.find("two 1999x"), std::string::npos) << text;
  EXPECT_LT(text.size(), 300u) << text;
}

// A file whose pieces come on both sides of a restart (the receiver's poll ended between them,
// or the program was closed) is put together all the same, byte for byte, and its receipt goes
// to the sender; a restart after the file is whole holds no transfer any more.
TEST_F(AttachmentPair, AFileBegunBeforeARestartArrivesWhole) {
  auto [a, b] = pair();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x33);
  const vl::crypto::FixedView<32> key(raw);
  const std::string p0 = vl::crypto::base64_encode(pattern(10, 1));
  const std::string p1 = vl::crypto::base64_encode(pattern(20, 2));
  const std::string p2 = vl::crypto::base64_encode(pattern(5, 3));
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 2, 3, p2))), kNull);
  const std::uint64_t last_piece_seq = a->c.messages().back().seq;
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 0, 3, p0))), kNull);
  EXPECT_TRUE(b->poll().empty());
  b->restart(key);
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 1, 3, p1))), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  vl::Bytes whole = pattern(10, 1);
  vl::append(whole, pattern(20, 2));
  vl::append(whole, pattern(5, 3));
  EXPECT_TRUE(
      vl::crypto::base64_decode(*got[0].find("att")->find("data_b64")->as_string()).value() ==
      whole);
  for (const ChatMessage& m : b->conversation(a->id))
    EXPECT_TRUE(m.notice.empty()) << "told: " << m.text;
  (void)a->poll();
  for (const ChatMessage& m : a->conversation(b->id))
    EXPECT_EQ(m.delivered, m.seq == last_piece_seq || m.text == "hi") << m.text;
  b->restart(key);
  ASSERT_EQ(a->send(*b, control_text(chunk("t", 1, 3, p1))), kNull);
  EXPECT_TRUE(b->poll().empty());
  EXPECT_EQ(b->c.messages().back().text, "\xF0\x9F\x93\x8E notes.txt");
}

// Four throwaway accounts could once hold all eight slots. Strangers (no stored card) now share
// half the table, and a contact's transfer takes the slot of the stranger who began first.
TEST_F(AttachmentPair, StrangersCannotHoldTheSlotsOfContacts) {
  auto [a, b] = pair();
  ASSERT_EQ(b->add(*a), kNull);
  const std::string piece = vl::crypto::base64_encode(pattern(10, 1));
  const auto from = [&](const AccountId& sender) {
    return static_cast<std::size_t>(
        std::count_if(inspect(b->c).delivery.chunks.begin(), inspect(b->c).delivery.chunks.end(),
                      [&](const auto& e) { return e.first.first == sender; }));
  };
  std::vector<std::unique_ptr<ServiceAccount>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(account());
    ASSERT_EQ(strangers.back()->add(*b), kNull);
  }
  for (auto& s : strangers) {
    ASSERT_EQ(s->send(*b, control_text(chunk("one", 0, 2, piece))), kNull);
    ASSERT_EQ(s->send(*b, control_text(chunk("two", 0, 2, piece))), kNull);
    (void)b->poll();
    b->clock->now += 1;
  }
  std::size_t held = 0;
  for (auto& s : strangers) held += from(s->account());
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(inspect(b->c).delivery.chunks.size(), 4u);

  ASSERT_EQ(a->send(*b, control_text(chunk("c1", 0, 2, piece))), kNull);
  (void)b->poll();
  EXPECT_EQ(from(a->account()), 1u);

  // Other contacts fill the table; the next contact transfer pushes out the oldest stranger's.
  std::vector<std::unique_ptr<ServiceAccount>> contacts;
  for (int i = 0; i < 3; ++i) {
    contacts.push_back(account());
    ASSERT_EQ(b->add(*contacts.back()), kNull);
    ASSERT_EQ(contacts.back()->add(*b), kNull);
    ASSERT_EQ(contacts.back()->send(*b, control_text(chunk("x", 0, 2, piece))), kNull);
  }
  (void)b->poll();
  ASSERT_EQ(inspect(b->c).delivery.chunks.size(), 8u);
  ASSERT_EQ(from(strangers[0]->account()), 2u);
  ASSERT_EQ(a->send(*b, control_text(chunk("c2", 0, 2, piece))), kNull);
  (void)b->poll();
  EXPECT_EQ(from(a->account()), 2u);
  EXPECT_EQ(from(strangers[0]->account()), 1u);
  EXPECT_EQ(inspect(b->c).delivery.chunks.size(), 8u);
  // A stranger finds no room in a full table, and a contact none among contacts alone.
  ASSERT_EQ(strangers[3]->send(*b, control_text(chunk("three", 0, 2, piece))), kNull);
  (void)b->poll();
  EXPECT_EQ(from(strangers[3]->account()), 0u);
}

TEST_F(AttachmentPair, PeerMimeAndSizeOfASingleMessage) {
  auto [a, b] = pair();
  auto att = [](const std::optional<std::string>& mime, const std::string& data) {
    Value body = Value::object();
    body.set("data", Value::string(data));
    if (mime) body.set("mime", Value::string(*mime));
    body.set("name", Value::string("f"));
    body.set("op", Value::string("att"));
    return control_text(body);
  };
  const std::string small = vl::crypto::base64_encode(pattern(3));
  const std::string long_mime = "image/" + std::string(300, 'x');
  // An empty type stays empty (also when only control characters made it up); only a missing
  // one is filled in.
  ASSERT_EQ(a->send(*b, att("", small)), kNull);
  ASSERT_EQ(a->send(*b, att("\x07", small)), kNull);
  ASSERT_EQ(a->send(*b, att(std::nullopt, small)), kNull);
  ASSERT_EQ(a->send(*b, att("text/html\x07\xC2\x85;q", small)), kNull);
  ASSERT_EQ(a->send(*b, att(long_mime, small)), kNull);
  ASSERT_EQ(a->send(*b, att("x", vl::crypto::base64_encode(pattern(524'289)))), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(*got[0].find("att")->find("mime")->as_string(), "");
  EXPECT_EQ(*got[1].find("att")->find("mime")->as_string(), "");
  EXPECT_EQ(*got[2].find("att")->find("mime")->as_string(), "application/octet-stream");
  EXPECT_EQ(*got[3].find("att")->find("mime")->as_string(), "text/html;q");
  EXPECT_EQ(*got[4].find("att")->find("mime")->as_string(), long_mime.substr(0, 255));
  // Each logged attachment earned a receipt; the oversized one did not.
  (void)a->poll();
  const std::vector<ChatMessage> sent = a->conversation(b->id);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_TRUE(sent[5].delivered);
  EXPECT_FALSE(sent[6].delivered);
  // A chunked transfer keeps an empty type as well.
  Value one_piece = chunk("e", 0, 1, small);
  one_piece.set("mime", Value::string(""));
  ASSERT_EQ(a->send(*b, control_text(one_piece)), kNull);
  got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("att")->find("mime")->as_string(), "");
}

}  // namespace
}  // namespace velsora::controller
