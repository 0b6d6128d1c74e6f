// Groups between velsora-app-server processes on the dev service: invitations to people who have
// not added the creator yet (and one who restarts before adding it), and a group of five made
// from the ids the members handed out, one of whom never wrote back.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <vl/json/json.hpp>

#include "app_server_process.hpp"

namespace {

using namespace velsora::e2e;
using namespace std::chrono_literals;

std::string add_body(const std::string& id) {
  return R"({"cmd":"add_contact","account_id":")" + id + R"("})";
}

std::string create_body(const std::string& name, const std::vector<std::string>& members) {
  Value list = Value::array();
  for (const std::string& m : members) list.push_back(Value::string(m));
  Value b = Value::object();
  b.set("cmd", Value::string("create_group"));
  b.set("members", std::move(list));
  b.set("name", Value::string(name));
  return vl::json::write_sorted(b);
}

bool holds(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Every server polls, a bounded number of rounds, until `done` holds.
bool settle(const std::vector<Server*>& all, const std::function<bool()>& done) {
  for (int round = 0; round < 60; ++round) {
    for (Server* s : all) (void)s->command(R"({"cmd":"poll"})");
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The group's entry in conversation_flags (null when the account holds none).
Value group_entry(const Server& s, const std::string& gid) {
  Value flags = s.result(R"({"cmd":"conversation_flags"})");
  const Value* entry = flags.find("groups")->find(gid);
  return entry == nullptr ? Value::null() : *entry;
}

std::vector<std::string> ids_of(const Value& entry, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = entry.find(key);
  if (list == nullptr || list->as_array() == nullptr) return out;
  for (const Value& id : *list->as_array()) out.push_back(*id.as_string());
  return out;
}

class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ds::DevService::start(ds::Config{});
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }
  std::unique_ptr<Server> account(const fs::path& data) {
    auto s = std::make_unique<Server>(service->base_url(), data);
    if (s->port() <= 0) throw std::runtime_error("velsora-app-server did not start");
    s->result(R"({"cmd":"publish_self"})");
    return s;
  }
  std::unique_ptr<ds::DevService> service;
};

// X adds Y by its id, writes to it and makes a group with it before Y has added X. Y's
// conversation with X says X invited it; X's panel reads that it never heard from Y. Y joins once
// it adds X; or, when Y restarted before adding X (the invitation held no longer), once it adds
// X and writes to it. Then the group's texts reach Y.
TEST_F(Groups, AnInvitationReachesSomeoneWhoHasNotAddedTheCreator) {
  for (const bool restart_first : {false, true}) {
    SCOPED_TRACE(restart_first ? "Y restarts before adding X" : "Y adds X");
    TempDir dir;
    auto x = account(dir.path / "x");
    auto y = account(dir.path / "y");
    const std::string idx = x->id();
    const std::string idy = y->id();
    x->result(add_body(idy));
    x->result(send_body(idy, "hi from x"));
    const std::string gid = *x->result(create_body("Walk", {idy})).find("group")->as_string();
    ASSERT_TRUE(settle({y.get(), x.get()}, [&] {
      return holds(history(*y, idx), "Invited you to the group \xE2\x80\x9CWalk\xE2\x80\x9D");
    }));
    EXPECT_TRUE(holds(history(*y, idx), "hi from x"));
    EXPECT_TRUE(group_entry(*y, gid).is_null());
    EXPECT_EQ(ids_of(group_entry(*x, gid), "pending"), std::vector<std::string>{idy});
    EXPECT_EQ(ids_of(group_entry(*x, gid), "unheard"), std::vector<std::string>{idy});

    if (restart_first) {
      y->stop(SIGTERM);
      y = std::make_unique<Server>(service->base_url(), dir.path / "y");
      ASSERT_GT(y->port(), 0);
      y->result(add_body(idx));
      y->result(send_body(idx, "hello back"));
    } else {
      y->result(add_body(idx));
    }
    ASSERT_TRUE(settle({x.get(), y.get()}, [&] {
      return holds(history(*y, gid), "You joined \xE2\x80\x9CWalk\xE2\x80\x9D");
    }));
    EXPECT_TRUE(holds(history(*x, gid), " joined."));
    EXPECT_TRUE(ids_of(group_entry(*x, gid), "pending").empty());
    EXPECT_EQ(ids_of(group_entry(*x, gid), "members"), (std::vector<std::string>{idx, idy}));
    x->result(group_send_body(gid, "first in the group"));
    ASSERT_TRUE(settle({y.get()}, [&] { return holds(history(*y, gid), "first in the group"); }));
  }
}

// Five people: X opened the links the four others handed out (it added them by id); three of
// them added X and wrote to it, the fourth did neither. X makes a group of all five: the three
// join at once, the fourth once it adds X, and every member's text reaches every other.
TEST_F(Groups, AGroupOfFiveFromInviteLinksHasEveryoneIn) {
  TempDir dir;
  auto x = account(dir.path / "x");
  const std::string idx = x->id();
  std::vector<std::unique_ptr<Server>> others;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    others.push_back(account(dir.path / ("m" + std::to_string(i))));
    ids.push_back(others.back()->id());
    x->result(add_body(ids.back()));
  }
  for (int i = 0; i < 3; ++i) {
    others[static_cast<std::size_t>(i)]->result(add_body(idx));
    others[static_cast<std::size_t>(i)]->result(send_body(idx, "hi, it is " + std::to_string(i)));
  }
  std::vector<Server*> all = {x.get()};
  for (auto& o : others) all.push_back(o.get());
  ASSERT_TRUE(settle(all, [&] { return holds(history(*x, ids[2]), "hi, it is 2"); }));

  const std::string gid = *x->result(create_body("Five", ids)).find("group")->as_string();
  const auto joined = [&](std::size_t k) {
    return holds(history(*others[k], gid),
                 "You joined \xE2\x80\x9C"
                 "Five\xE2\x80\x9D");
  };
  ASSERT_TRUE(settle(all, [&] { return joined(0) && joined(1) && joined(2); }));
  EXPECT_FALSE(joined(3));
  EXPECT_EQ(ids_of(group_entry(*x, gid), "unheard"), std::vector<std::string>{ids[3]});
  EXPECT_TRUE(holds(history(*others[3], idx),
                    "Invited you to the group \xE2\x80\x9C"
                    "Five"));

  others[3]->result(add_body(idx));
  ASSERT_TRUE(settle(all, [&] {
    for (std::size_t k = 0; k < others.size(); ++k) {
      if (!joined(k) || ids_of(group_entry(*others[k], gid), "members").size() != 5) return false;
    }
    return true;
  }));
  EXPECT_EQ(ids_of(group_entry(*x, gid), "members").size(), 5u);
  EXPECT_TRUE(ids_of(group_entry(*x, gid), "pending").empty());

  // Everyone writes once; every text reaches the four others.
  for (std::size_t k = 0; k < all.size(); ++k)
    all[k]->result(group_send_body(gid, "round from " + std::to_string(k)));
  ASSERT_TRUE(settle(all, [&] {
    for (std::size_t r = 0; r < all.size(); ++r) {
      const std::vector<std::string> seen = history(*all[r], gid);
      for (std::size_t k = 0; k < all.size(); ++k) {
        if (std::count(seen.begin(), seen.end(), "round from " + std::to_string(k)) != 1)
          return false;
      }
    }
    return true;
  })) << "a group text did not reach every member once";
}

// C makes a group of A, B and, not yet joined, D and E (they have not added C). A and B join.
// Then D (and, in one round, E) adds C, and C's commits go out while A, who has not polled
// since, writes in the epoch it still holds. B takes the commits first, then A's text; in two
// rounds B restarts between the two, or is killed. A's text reaches B and C (who moved by its own
// commits), and the members agree on the group once A catches up.
TEST_F(Groups, AGroupTextThatCrossesACommitReachesEveryMember) {
  struct Round {
    const char* name;
    bool second_commit;
    int stop_between;  // the signal B is stopped with between the commit and the text, or 0
  };
  for (const Round round : {Round{"one commit", false, 0}, Round{"two commits", true, 0},
                            Round{"B restarts between", false, SIGTERM},
                            Round{"B is killed between", false, SIGKILL}}) {
    SCOPED_TRACE(round.name);
    TempDir dir;
    auto a = account(dir.path / "a");
    auto b = account(dir.path / "b");
    auto c = account(dir.path / "c");
    auto d = account(dir.path / "d");
    auto e = account(dir.path / "e");
    const std::string idc = c->id();
    for (Server* m : {a.get(), b.get(), d.get(), e.get()}) c->result(add_body(m->id()));
    for (Server* m : {a.get(), b.get()}) {
      m->result(add_body(idc));
      m->result(send_body(idc, "hello c"));
    }
    const std::string gid =
        *c->result(create_body("Crossing", {a->id(), b->id(), d->id(), e->id()}))
             .find("group")
             ->as_string();
    const auto members = [&](const Server& s) {
      return ids_of(group_entry(s, gid), "members").size();
    };
    ASSERT_TRUE(settle({c.get(), a.get(), b.get(), d.get(), e.get()},
                       [&] { return members(*a) == 3 && members(*b) == 3; }));

    // The commits that add D (and E) go out; A does not poll.
    const std::size_t want = round.second_commit ? 5 : 4;
    d->result(add_body(idc));
    if (round.second_commit) e->result(add_body(idc));
    ASSERT_TRUE(settle({d.get(), e.get(), c.get(), b.get()}, [&] { return members(*b) == want; }));
    if (round.stop_between != 0) {
      b->stop(round.stop_between);
      b = std::make_unique<Server>(service->base_url(), dir.path / "b");
      ASSERT_GT(b->port(), 0);
    }
    a->result(group_send_body(gid, "written before the news"));
    ASSERT_TRUE(settle({b.get(), c.get()}, [&] {
      return holds(history(*b, gid), "written before the news") &&
             holds(history(*c, gid), "written before the news");
    })) << "the late text was lost";
    EXPECT_FALSE(holds(history(*b, gid), "could not be opened"));
    ASSERT_TRUE(settle({a.get(), b.get(), c.get(), d.get(), e.get()},
                       [&] { return members(*a) == want && members(*d) == want; }));
    d->result(group_send_body(gid, "after the news"));
    ASSERT_TRUE(settle({a.get(), b.get(), c.get()}, [&] {
      return holds(history(*a, gid), "after the news") && holds(history(*b, gid), "after the news");
    }));
  }
}

}  // namespace
