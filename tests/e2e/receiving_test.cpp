// Nothing a person is sent is lost without a word, on the receiving side: velsora-app-server
// processes against the dev service on loopback (scripted to fail where a test says so). First
// messages that cross, a chosen contact's groups, a stranger's files and a flood of throwaway
// accounts after it, a directory that fails once while a first message is opened, and a relay
// that hands out one envelope for ever.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/hex_text.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/json/json.hpp>

#include "app_server_process.hpp"

namespace {

namespace ds = velsora::devservice;
using namespace velsora::e2e;
using namespace std::chrono_literals;

std::string add_body(const std::string& id) {
  return R"({"cmd":"add_contact","account_id":")" + id + R"("})";
}

bool holds(const std::vector<std::string>& texts, const std::string& want) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(want) != std::string::npos; });
}

// Polls (a bounded number of times) until the history with peer holds every text of `want`
// (as a part of a message's text, so that a file's name finds its message).
bool arrives(const Server& s, const std::string& peer, const std::vector<std::string>& want) {
  for (int i = 0; i < 40; ++i) {
    (void)s.command(R"({"cmd":"poll"})");
    const std::vector<std::string> got = history(s, peer);
    if (std::all_of(want.begin(), want.end(), [&](const auto& w) { return holds(got, w); }))
      return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The texts of one history that are not there.
std::vector<std::string> missing(const Server& s, const std::string& peer,
                                 const std::vector<std::string>& want) {
  const std::vector<std::string> got = history(s, peer);
  std::vector<std::string> out;
  for (const std::string& w : want)
    if (!holds(got, w)) out.push_back(w);
  return out;
}

velsora::model::AccountId route_of(const std::string& hex) {
  return *velsora::model::parse_account_id(hex);
}

// An account in this process on the dev service, for the many others a test needs (a group's
// members, throwaway accounts): the account under test is always a velsora-app-server.
struct Peer {
  velsora::controller::AppController c;
  std::string id;
  explicit Peer(const std::string& relay)
      : c(velsora::controller::new_controller(
            std::make_unique<velsora::client::HttpRelayTransport>(relay))),
        id(vl::crypto::hex_encode(c.account_id().view())) {}
  Value run(const std::string& body) {
    auto v = vl::json::parse(velsora::controller::handle_command_json(c, body));
    if (!v) throw std::runtime_error("no reply to " + body);
    return *v;
  }
  Value result(const std::string& body) {
    Value v = run(body);
    if (!ok(v)) throw std::runtime_error("refused: " + body + " -> " + vl::json::write(v));
    return *v.find("result");
  }
};

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ds::DevService::start(ds::Config{});
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }
  void TearDown() override {
    if (service) service->release_holds();
  }
  std::string relay() const { return service->base_url(); }
  // An account with its card published, on a folder of its own.
  std::unique_ptr<Server> account(const fs::path& data) {
    auto s = std::make_unique<Server>(relay(), data);
    if (s->port() <= 0) throw std::runtime_error("velsora-app-server did not start");
    s->result(R"({"cmd":"publish_self"})");
    return s;
  }
  // Stops the server as a person's exit does, and starts it again on the same folder.
  std::unique_ptr<Server> restart(std::unique_ptr<Server> s, const fs::path& data) {
    s->stop(SIGTERM);
    s.reset();
    auto again = std::make_unique<Server>(relay(), data);
    if (again->port() <= 0) throw std::runtime_error("velsora-app-server did not start again");
    return again;
  }
  std::unique_ptr<ds::DevService> service;
};

// A adds B and sends a file (or a text) and two texts; B, who added A too, writes twice before
// its first poll, so that the two first messages cross. Whichever account id is the smaller,
// whichever kind went first, with or without both programs restarting between the polls, each
// side gets everything the other sent, and both go on writing on one session.
TEST_F(Receiving, CrossedFirstMessagesLoseNothing) {
  struct Case {
    bool attachment;
    bool first_writer_smaller;
    bool restart;
  };
  const Case cases[] = {{true, true, false},   {true, false, false}, {false, true, false},
                        {false, false, false}, {true, true, true},   {true, false, true},
                        {false, true, true},   {false, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("attachment " + std::to_string(c.attachment) + ", first writer smaller " +
                 std::to_string(c.first_writer_smaller) + ", restart " + std::to_string(c.restart));
    TempDir dir;
    const fs::path px = dir.path / "x", py = dir.path / "y";
    auto x = account(px);
    auto y = account(py);
    const bool x_smaller = x->id() < y->id();  // lower-case hex orders as the bytes do
    const bool x_first = x_smaller == c.first_writer_smaller;
    std::unique_ptr<Server>& a = x_first ? x : y;
    std::unique_ptr<Server>& b = x_first ? y : x;
    const fs::path& pa = x_first ? px : py;
    const fs::path& pb = x_first ? py : px;
    const std::string ida = a->id(), idb = b->id();
    const std::string tag = std::to_string(++n);
    a->result(add_body(idb));
    b->result(add_body(ida));
    std::vector<std::string> from_a;
    if (c.attachment) {
      a->result(attachment_body(idb, "photo-" + tag + ".bin", 1'500'000));
      from_a.push_back("photo-" + tag + ".bin");
    } else {
      a->result(send_body(idb, "a1-" + tag));
      from_a.push_back("a1-" + tag);
    }
    for (const char* t : {"a2-", "a3-"}) {
      a->result(send_body(idb, t + tag));
      from_a.push_back(t + tag);
    }
    std::vector<std::string> from_b;
    for (const char* t : {"b1-", "b2-"}) {
      b->result(send_body(ida, t + tag));
      from_b.push_back(t + tag);
    }
    (void)a->command(R"({"cmd":"poll"})");
    if (c.restart) {
      a = restart(std::move(a), pa);
      b = restart(std::move(b), pb);
    }
    (void)b->command(R"({"cmd":"poll"})");
    if (c.restart) {
      a = restart(std::move(a), pa);
      b = restart(std::move(b), pb);
    }
    EXPECT_TRUE(arrives(*b, ida, from_a))
        << "missing at B: " << ::testing::PrintToString(missing(*b, ida, from_a))
        << "; B holds: " << ::testing::PrintToString(history(*b, ida));
    EXPECT_TRUE(arrives(*a, idb, from_b))
        << "missing at A: " << ::testing::PrintToString(missing(*a, idb, from_b))
        << "; A holds: " << ::testing::PrintToString(history(*a, idb));
    // One working session: both go on writing, each way.
    a->result(send_body(idb, "a4-" + tag));
    b->result(send_body(ida, "b3-" + tag));
    EXPECT_TRUE(arrives(*b, ida, {"a4-" + tag}));
    EXPECT_TRUE(arrives(*a, idb, {"b3-" + tag}));
    a->result(send_body(idb, "a5-" + tag));
    EXPECT_TRUE(arrives(*b, ida, {"a5-" + tag}));
  }
}

// The directory fails while the first message of someone new is opened (one 503, two resets in
// a row, or down across a kill and a start): the poll says so and acknowledges nothing of it,
// and the message arrives once the directory answers again.
TEST_F(Receiving, AFirstMessageWaitsOutAFailingDirectory) {
  struct Case {
    const char* name;
    int times;
    ds::Fault::Act act;
    int status;
    bool kill;
  };
  const Case cases[] = {{"one 503", 1, ds::Fault::Act::Answer, 503, false},
                        {"two resets", 2, ds::Fault::Act::Close, 0, false},
                        {"down across a kill", -1, ds::Fault::Act::Answer, 503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto x = account(dir.path / "x");
    auto s = account(dir.path / "s");
    const std::string idx = x->id(), ids = s->id();
    s->result(add_body(idx));
    s->result(send_body(idx, std::string("hello from ") + c.name));
    s->result(send_body(idx, std::string("and again from ") + c.name));
    ds::Fault fault;
    fault.method = "GET";
    fault.path = "/directory/fetch/" + ids;
    fault.times = c.times;
    fault.act = c.act;
    fault.status = c.status;
    if (c.status != 0) fault.body = R"({"reason":"unavailable"})";
    service->script(fault);
    const Value failed = x->command(R"({"cmd":"poll"})");
    EXPECT_FALSE(ok(failed)) << vl::json::write(failed);
    EXPECT_FALSE(service->queue(route_of(idx)).empty()) << "the relay still holds it";
    if (c.kill) {
      x->stop(SIGKILL);
      x = std::make_unique<Server>(relay(), dir.path / "x");
      (void)x->command(R"({"cmd":"poll"})");
    }
    service->clear_faults();
    const std::vector<std::string> sent = {std::string("hello from ") + c.name,
                                           std::string("and again from ") + c.name};
    EXPECT_TRUE(arrives(*x, ids, sent)) << missing(*x, ids, sent).size() << " of 2 missing";
    EXPECT_EQ(count_of(history(*x, ids), std::string("hello from ") + c.name), 1u);
  }
}

// A relay that hands out one envelope however often it is acknowledged: the first poll takes it
// once and the next ends with an error within its bound, and the account goes on answering
// other commands.
TEST_F(Receiving, ARelayThatRepeatsAnEnvelopeEndsThePoll) {
  TempDir dir;
  auto x = account(dir.path / "x");
  auto s = account(dir.path / "s");
  const std::string idx = x->id(), ids = s->id();
  s->result(add_body(idx));
  s->result(send_body(idx, "once"));
  const std::vector<vl::Bytes> queued = service->queue(route_of(idx));
  ASSERT_EQ(queued.size(), 1u);
  ds::Fault repeat;
  repeat.method = "GET";
  repeat.path = "/relay/poll/" + idx;
  repeat.times = -1;
  repeat.status = 200;
  repeat.body = R"({"ciphertext":")" + vl::crypto::hex_encode(queued[0]) + R"(","id":")" +
                vl::crypto::hex_encode(vl::crypto::sha256(queued[0])) + R"("})";
  repeat.headers = {{"Content-Type", "application/json"}};
  service->script(repeat);
  service->clear_requests();
  const auto started = std::chrono::steady_clock::now();
  const auto first = x->try_command(R"({"cmd":"poll"})");
  const auto reply = x->try_command(R"({"cmd":"poll"})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(first.has_value() && reply.has_value()) << "the poll never answered";
  EXPECT_TRUE(ok(*first)) << vl::json::write(*first);
  EXPECT_EQ(count_of(history(*x, ids), "once"), 1u);
  EXPECT_FALSE(ok(*reply)) << vl::json::write(*reply);
  EXPECT_NE(error_of(*reply).find("handed out again"), std::string::npos) << error_of(*reply);
  EXPECT_LT(took, 30s);
  EXPECT_LE(service->count("GET", "/relay/poll/"), 5u);
  EXPECT_TRUE(ok(x->command(R"({"cmd":"account_id"})")));
  service->clear_faults();
  EXPECT_TRUE(arrives(*x, ids, {"once"}));
  EXPECT_EQ(count_of(history(*x, ids), "once"), 1u);
}

// A contact the person chose makes two full groups (sixteen members each, the person one of
// them, the others strangers to it). Over five rounds every other member writes once in each,
// and every one of those messages reaches the person.
TEST_F(Receiving, AChosenContactsGroupsKeepEveryMember) {
  TempDir dir;
  auto x = account(dir.path / "x");
  const std::string idx = x->id();
  Peer chosen(relay());
  chosen.result(R"({"cmd":"publish_self"})");
  x->result(add_body(chosen.id));
  x->result(send_body(chosen.id, "hello"));
  (void)chosen.run(R"({"cmd":"poll"})");
  std::vector<std::unique_ptr<Peer>> members;
  std::vector<std::string> groups;
  for (int g = 0; g < 2; ++g) {
    Value list = Value::array();
    list.push_back(Value::string(idx));
    for (int i = 0; i < 14; ++i) {
      members.push_back(std::make_unique<Peer>(relay()));
      members.back()->result(R"({"cmd":"publish_self"})");
      chosen.result(add_body(members.back()->id));
      members.back()->result(add_body(chosen.id));
      list.push_back(Value::string(members.back()->id));
    }
    Value body = Value::object();
    body.set("cmd", Value::string("create_group"));
    body.set("members", std::move(list));
    body.set("name", Value::string("kin " + std::to_string(g)));
    groups.push_back(*chosen.result(vl::json::write_sorted(body)).find("group")->as_string());
  }
  // Everyone polls until every member has joined both groups it is in.
  const auto joined = [&](const std::string& group, const std::vector<std::string>& texts) {
    (void)group;
    return holds(texts, "You joined");
  };
  bool all_in = false;
  for (int i = 0; i < 40 && !all_in; ++i) {
    (void)x->command(R"({"cmd":"poll"})");
    for (auto& m : members) (void)m->run(R"({"cmd":"poll"})");
    (void)chosen.run(R"({"cmd":"poll"})");
    all_in = joined(groups[0], history(*x, groups[0])) && joined(groups[1], history(*x, groups[1]));
    for (std::size_t k = 0; k < members.size() && all_in; ++k) {
      Value h = members[k]->result(R"({"cmd":"history","peer":")" + groups[k / 14] + R"("})");
      std::vector<std::string> texts;
      for (const Value& m : *h.find("messages")->as_array())
        texts.push_back(*m.find("text")->as_string());
      all_in = joined(groups[k / 14], texts);
    }
  }
  ASSERT_TRUE(all_in) << "not every member joined";
  for (int round = 0; round < 5; ++round) {
    // The person writes in both, and everyone reads, as people in a group do.
    for (const std::string& group : groups)
      x->result(group_send_body(group, "round " + std::to_string(round) + " from the person"));
    for (auto& m : members) (void)m->run(R"({"cmd":"poll"})");
    (void)chosen.run(R"({"cmd":"poll"})");
    std::vector<std::vector<std::string>> sent(2);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::string text =
          "round " + std::to_string(round) + " from member " + std::to_string(k) + ".";
      members[k]->result(group_send_body(groups[k / 14], text));
      sent[k / 14].push_back(text);
    }
    std::size_t got = 0;
    for (int g = 0; g < 2; ++g) {
      (void)arrives(*x, groups[static_cast<std::size_t>(g)], sent[static_cast<std::size_t>(g)]);
      got += sent[static_cast<std::size_t>(g)].size() -
             missing(*x, groups[static_cast<std::size_t>(g)], sent[static_cast<std::size_t>(g)])
                 .size();
    }
    EXPECT_EQ(got, 28u) << "round " << round << ": " << got << " of 28 arrived";
  }
}

// Someone adds the person by id and sends three files of 4 MiB and a text before an answer; a
// hundred throwaway accounts write once each after them. The first contact keeps every file
// and stays answerable; the throwaways stay bounded, and those not kept are told, each by a
// line of the account's own.
TEST_F(Receiving, AFloodAfterAFirstContactLeavesItWhole) {
  TempDir dir;
  auto x = account(dir.path / "x");
  auto s = account(dir.path / "s");
  const std::string idx = x->id(), ids = s->id();
  s->result(add_body(idx));
  s->result(send_body(idx, "hi, it is me"));
  for (int i = 0; i < 3; ++i)
    s->result(attachment_body(idx, "big-" + std::to_string(i) + ".bin", 4'194'304));
  const std::vector<std::string> first = {"hi, it is me", "big-0.bin", "big-1.bin", "big-2.bin"};
  EXPECT_TRUE(arrives(*x, ids, first)) << missing(*x, ids, first).size() << " missing";
  for (int i = 0; i < 100; ++i) {
    Peer throwaway(relay());
    throwaway.result(R"({"cmd":"publish_self"})");
    throwaway.result(add_body(idx));
    throwaway.result(send_body(idx, "throwaway #" + std::to_string(i)));
    // A card opens a bounded number of first messages before a poll replaces it.
    if (i % 40 == 39) (void)x->command(R"({"cmd":"poll"})");
  }
  for (int i = 0; i < 2; ++i) {
    const Value polled = x->command(R"({"cmd":"poll"})");
    EXPECT_TRUE(ok(polled)) << vl::json::write(polled).substr(0, 400);
  }
  EXPECT_TRUE(missing(*x, ids, first).empty())
      << missing(*x, ids, first).size() << " missing after the flood";
  // What the account holds of the throwaways is bounded, and every one not kept is told.
  const Value log = x->result(R"({"cmd":"log","bytes":false})");
  std::set<std::string> kept, told;
  for (const Value& m : *log.find("messages")->as_array()) {
    const std::string peer = *m.find("peer")->as_string();
    const std::string text = *m.find("text")->as_string();
    if (peer == ids) continue;
    const Value* notice = m.find("notice");
    if (notice != nullptr && notice->as_string() != nullptr && *notice->as_string() == "system") {
      told.insert(peer);
    } else if (text.starts_with("throwaway #")) {
      kept.insert(peer);
    }
  }
  EXPECT_GE(kept.size(), 5u) << kept.size() << " kept, " << told.size() << " told";
  EXPECT_LE(kept.size(), 25u);
  EXPECT_GE(told.size(), 1u);
  EXPECT_LE(told.size(), 32u);
  // The first contact can be answered, and hears it.
  x->result(send_body(ids, "welcome"));
  EXPECT_TRUE(arrives(*s, idx, {"welcome"}));
}

}  // namespace
