// Nothing an account acknowledged is lost: velsora-app-server processes (the desktop core's
// command worker and persistence, on the real controller) killed with SIGKILL at chosen
// moments, data folders that fill up or turn read-only, and snapshots that cannot be read at
// start, all against the dev service on loopback. After each, every message answered ok
// reaches the peer exactly once, stays in both histories, and the conversation goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

#include "app_server_process.hpp"

namespace {

using namespace velsora::e2e;

// Run on a short log, where every write is a whole snapshot, and on a long one, where most of
// them are state records in the journal beside it.
class KillWithLog : public Durability, public ::testing::WithParamInterface<int> {
 protected:
  // `a` sends the given number of messages to `b`, and both take what follows from them.
  void fill_logs(Server& a, Server& b) { send_fillers(a, b, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Logs, KillWithLog, ::testing::Values(0, 1200),
                         [](const ::testing::TestParamInfo<int>& log) {
                           return log.param == 0 ? std::string("Short") : std::string("Long");
                         });

// Killed after the relay stored a message and before its answer reached the sender: the
// restarted sender hands the same envelope over again (the receiver keeps one copy), and what
// it encrypts next opens at the peer.
TEST_P(KillWithLog, BetweenTheRelaysAcceptanceAndItsAnswer) {
  TempDir da, db;
  auto a = std::make_unique<Server>(relay(), da.path / "a");
  Server b(relay(), db.path / "b");
  ASSERT_GT(a->port(), 0);
  converse(*a, b);
  fill_logs(*a, b);
  std::vector<std::string> sent = {"one", "two"};
  for (const auto& t : sent) a->result(send_body(idb, t));

  ds::Fault hold = ds::Fault::hold("POST", "/relay/submit", 600s, ds::Fault::Act::Proceed);
  hold.route = route_of(idb);
  hold.after = true;
  service->script(hold);
  // The log keeps only its newest requests: emptied, it numbers this test's from the start.
  service->clear_requests();
  const std::size_t before = 0;
  std::thread sender([&] { (void)a->try_command(send_body(idb, "three")); });
  // Stored and logged with its status; its answer is held back.
  ASSERT_TRUE(eventually([&] {
    const auto log = service->requests();
    for (std::size_t i = before; i < log.size(); ++i)
      if (log[i].path == "/relay/submit" && log[i].status == 200 &&
          log[i].body.find(idb) != std::string::npos)
        return true;
    return false;
  }));
  a->stop(SIGKILL);
  sender.join();
  service->clear_faults();
  service->release_holds();
  // On the long log, "three" was written ahead into the journal, not as a whole snapshot.
  if (GetParam() > 0) {
    EXPECT_TRUE(fs::exists(da.path / "a" / "velsora-snapshot.journal"));
  }

  a = std::make_unique<Server>(relay(), da.path / "a");
  ASSERT_GT(a->port(), 0);
  a->result(send_body(idb, "four"));
  (void)a->command(R"({"cmd":"poll"})");  // hands "three" over again
  sent.push_back("three");
  sent.push_back("four");
  check_whole(*a, b, sent, "the kill");
}

// Killed in the middle of a poll, after it journaled its batch and before the relay heard that
// it was kept: the restarted receiver has every one of them, once, though the relay (its
// acknowledgement let through after the kill) holds none of them any more.
TEST_P(KillWithLog, DuringAPollAfterSomeEnvelopesWereTaken) {
  TempDir da, db;
  Server a(relay(), da.path / "a");
  auto b = std::make_unique<Server>(relay(), db.path / "b");
  ASSERT_GT(b->port(), 0);
  converse(a, *b);
  fill_logs(a, *b);
  // A change of its own just before the poll: on the long log it lies in the journal ahead of
  // the envelopes the poll takes.
  b->result(R"({"cmd":"mute","peer":")" + ida + R"("})");
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("queued " + std::to_string(i));
    a.result(send_body(idb, sent.back()));
  }
  const std::size_t waiting = service->queue(route_of(idb)).size();  // a receipt, then the ten
  // The batch's fetches and the answer that none is left go through; the acknowledgement after
  // them is held.
  ds::Fault hold = ds::Fault::hold("GET", "/relay/poll/*", 600s, ds::Fault::Act::Proceed);
  hold.route = route_of(idb);
  hold.skip = static_cast<int>(waiting) + 1;
  service->script(hold);
  const std::size_t before = service->count("GET", "/relay/poll/" + idb);
  std::thread poller([&] { (void)b->try_command(R"({"cmd":"poll"})"); });
  ASSERT_TRUE(eventually(
      [&] { return service->count("GET", "/relay/poll/" + idb) >= before + waiting + 2; }));
  b->stop(SIGKILL);
  poller.join();
  service->clear_faults();
  service->release_holds();
  ASSERT_TRUE(eventually([&] { return service->queue(route_of(idb)).empty(); }));

  b = std::make_unique<Server>(relay(), db.path / "b");
  ASSERT_GT(b->port(), 0);
  const std::string muted =
      vl::json::write_sorted(*b->result(R"({"cmd":"conversation_flags"})").find("muted"));
  EXPECT_EQ(muted, "[\"" + ida + "\"]");
  check_whole(a, *b, sent, "the kill");
}

// Killed in a poll after it journaled six envelopes, the receiver's journal is then damaged
// ahead of good records: the restart keeps the file as it was under a name of its own, says
// so on standard error and to the page, and takes every message whose record still opens;
// the relay, told they were kept, hands out none of them again.
TEST_F(Durability, ADamagedJournalIsKeptToldAndReadPastTheDamage) {
  struct Case {
    std::string name;
    std::function<void(std::string&, const std::vector<std::size_t>&)> damage;
    std::vector<int> destroyed;  // the records whose bytes are gone
  };
  const std::vector<Case> cases = {
      {"a flipped byte in an early record",
       [](std::string& f, const auto& at) {
         f[at[1] + 70] = static_cast<char>(f[at[1] + 70] ^ 0x20);
       },
       {1}},
      {"a changed length",
       [](std::string& f, const auto& at) { f[at[1]] = static_cast<char>(f[at[1]] + 9); },
       {}},
      {"a zeroed block in the middle",
       [](std::string& f, const auto& at) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(at[2] + 40),
                   f.begin() + static_cast<std::ptrdiff_t>(at[3] + 40), '\0');
       },
       {2, 3}},
  };
  for (const Case& c : cases) {
    TempDir da, db;
    Server a(relay(), da.path / "a");
    auto b = std::make_unique<Server>(relay(), db.path / "b");
    ASSERT_GT(b->port(), 0);
    converse(a, *b);
    const std::vector<std::string> sent = kill_poll_after(a, *b, 6, c.name);
    ASSERT_EQ(sent.size(), 6u) << c.name;

    const fs::path journal = db.path / "b" / "velsora-snapshot.journal";
    std::string bytes = slurp(journal);
    const auto at = last_record_starts(bytes, 6);
    ASSERT_EQ(at.size(), 7u) << c.name;
    c.damage(bytes, at);
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;

    b = std::make_unique<Server>(relay(), db.path / "b");
    ASSERT_GT(b->port(), 0) << c.name << ": " << b->stderr_text();
    const fs::path aside = db.path / "b" / "velsora-snapshot.damaged-journal";
    EXPECT_TRUE(slurp(aside) == bytes) << c.name << ": the copy is not the file as it was";
    const std::string notice = "velsora-app-server: journal damaged \u2014 preserved at " +
                               aside.string() + "; what could be read of it was restored";
    EXPECT_NE(b->stderr_text().find(notice), std::string::npos)
        << c.name << ": " << b->stderr_text();
    const Value told = b->result(R"({"cmd":"start_notices"})");
    const auto* lines = told.find("notices")->as_array();
    ASSERT_EQ(lines->size(), 1u) << c.name;
    EXPECT_EQ(*(*lines)[0].as_string(), notice) << c.name;

    (void)b->command(R"({"cmd":"poll"})");
    const auto at_b = history(*b, ida);
    for (int i = 0; i < 6; ++i) {
      const bool gone = std::find(c.destroyed.begin(), c.destroyed.end(), i) != c.destroyed.end();
      EXPECT_EQ(count_of(at_b, sent[static_cast<std::size_t>(i)]), gone ? 0u : 1u)
          << c.name << " " << i;
    }
    const auto at_a = history(a, idb);
    for (const std::string& t : sent) EXPECT_EQ(count_of(at_a, t), 1u) << t << " at the sender";
    check_whole(a, *b, {}, c.name);
  }
}

// A group of a and b, made by a; returns its id once b has joined.
std::string make_group(Server& a, Server& b) {
  Value made = a.result(R"({"cmd":"create_group","members":[")" + b.id() + R"("],"name":"kin"})");
  const std::string group = *made.find("group")->as_string();
  for (int i = 0; i < 20; ++i) {
    (void)b.command(R"({"cmd":"poll"})");
    (void)a.command(R"({"cmd":"poll"})");
    (void)b.command(R"({"cmd":"poll"})");
    for (const std::string& t : history(b, group))
      if (t.find("You joined") != std::string::npos) return group;
  }
  throw std::runtime_error("b never joined the group");
}

// Killed while the relay's answer to the first envelope of a group text or an attachment is
// held: the message is already in the sender's history (pending) after the restart, and the
// receiver ends up with it exactly once.
TEST_F(Durability, EveryKindOfSendIsInTheHistoryBeforeTheRelayAnswers) {
  TempDir da, db;
  auto a = std::make_unique<Server>(relay(), da.path / "a");
  Server b(relay(), db.path / "b");
  ASSERT_GT(a->port(), 0);
  converse(*a, b);
  const std::string group = make_group(*a, b);
  struct Case {
    std::string name, conversation, body, text;
  };
  const std::vector<Case> cases = {
      {"group text", group, group_send_body(group, "to the group"), "to the group"},
      {"attachment", idb, attachment_body(idb, "small.txt", 1000), "\xF0\x9F\x93\x8E small.txt"},
      {"chunked attachment", idb, attachment_body(idb, "large.txt", 600'000),
       "\xF0\x9F\x93\x8E large.txt"},
  };
  for (const Case& c : cases) {
    ds::Fault hold = ds::Fault::hold("POST", "/relay/submit", 600s, ds::Fault::Act::Proceed);
    hold.route = route_of(idb);
    hold.after = true;
    service->script(hold);
    service->clear_requests();
    std::thread sender([&] { (void)a->try_command(c.body); });
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : service->requests())
        if (r.path == "/relay/submit" && r.status == 200) return true;
      return false;
    })) << c.name;
    a->stop(SIGKILL);
    sender.join();
    service->clear_faults();
    service->release_holds();

    a = std::make_unique<Server>(relay(), da.path / "a");
    ASSERT_GT(a->port(), 0) << c.name;
    EXPECT_EQ(count_of(history(*a, c.conversation), c.text), 1u) << c.name << " at the sender";
    (void)a->command(R"({"cmd":"poll"})");  // hands the rest over again
    poll_until(b, c.conversation == group ? group : ida, c.text);
    (void)b.command(R"({"cmd":"poll"})");
    EXPECT_EQ(count_of(history(b, c.conversation == group ? group : ida), c.text), 1u)
        << c.name << " at the receiver";
    EXPECT_EQ(count_of(history(*a, c.conversation), c.text), 1u) << c.name << " at the sender";
  }
  check_whole(*a, b, {}, "every kind of send");
}

// Three messages wait at the relay when the receiver's data folder, with its state on disk,
// becomes full or read-only: its polls take nothing they cannot keep, and neither a SIGKILL nor
// a clean SIGTERM before room returns loses any of them.
TEST_F(Durability, APollTakesNothingItCannotKeep) {
  struct Case {
    std::string name;
    bool read_only;
    int signal;
  };
  for (const Case& c :
       {Case{"full, killed", false, SIGKILL}, Case{"full, stopped", false, SIGTERM},
        Case{"read-only, killed", true, SIGKILL}, Case{"read-only, stopped", true, SIGTERM}}) {
    SmallDisk disk("8m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    TempDir db;
    auto a = std::make_unique<Server>(relay(), disk.dir.path / "a");
    Server b(relay(), db.path / "b");
    ASSERT_GT(a->port(), 0);
    converse(*a, b);
    (void)a->command(R"({"cmd":"poll"})");
    const std::vector<std::string> sent = {c.name + " 1", c.name + " 2", c.name + " 3"};
    for (const std::string& t : sent) b.result(send_body(ida, t));
    if (c.read_only) {
      ASSERT_TRUE(disk.set_read_only(true));
    } else {
      disk.fill();
    }
    // What the journal already had room for may be kept and answered by the first poll; past
    // that, a poll says why and takes nothing.
    (void)a->command(R"({"cmd":"poll"})");
    for (int i = 0; i < 2; ++i) {
      const Value poll = a->command(R"({"cmd":"poll"})");
      EXPECT_FALSE(ok(poll)) << c.name << ": " << vl::json::write(poll);
    }
    a->stop(c.signal);
    if (c.read_only) {
      ASSERT_TRUE(disk.set_read_only(false));
    } else {
      disk.unfill();
    }
    a = std::make_unique<Server>(relay(), disk.dir.path / "a");
    ASSERT_GT(a->port(), 0) << c.name;
    poll_until(*a, idb, sent.back());
    for (const std::string& t : sent) EXPECT_EQ(count_of(history(*a, idb), t), 1u) << t;
    EXPECT_TRUE(service->queue(route_of(ida)).empty()) << c.name;
  }
}

// A data folder that fills up, then turns read-only: nothing reaches the relay and every
// command that would send or take says why; once writing works again all goes on without a
// restart.
TEST_F(Durability, AFullOrReadOnlyFolderSendsNothingAndResumes) {
  SmallDisk disk("8m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir db;
  Server a(relay(), disk.dir.path / "a");
  Server b(relay(), db.path / "b");
  ASSERT_GT(a.port(), 0);
  converse(a, b);
  std::vector<std::string> sent;

  b.result(send_body(ida, "waiting at the relay"));
  const std::size_t waiting = service->queue(route_of(ida)).size();
  disk.fill();
  // What the journal already holds room for still goes out, each send written before it leaves;
  // past that room nothing does.
  Value refused;
  std::size_t submits = 0;
  std::string not_sent;
  for (int i = 0; i < 200; ++i) {
    submits = service->count("POST", "/relay/submit");
    not_sent = "while full " + std::to_string(i);
    refused = a.command(send_body(idb, not_sent));
    if (!ok(refused)) break;
    sent.push_back(not_sent);
  }
  EXPECT_FALSE(ok(refused));
  EXPECT_EQ(error_of(refused),
            "could not save this account (No space left on device); nothing was sent");
  Value poll = a.command(R"({"cmd":"poll"})");
  EXPECT_FALSE(ok(poll));
  EXPECT_TRUE(error_of(poll).starts_with("could not save this account (No space left on device)"))
      << error_of(poll);
  EXPECT_EQ(service->queue(route_of(ida)).size(), waiting);
  EXPECT_EQ(service->count("POST", "/relay/submit"), submits);
  // A fresh card carries keys that must be on disk before any peer can fetch it: where its
  // smaller record still fits in what the journal has room for, it is written and goes out,
  // else neither.
  const std::size_t publishes = service->count("POST", "/directory/publish");
  Value card = a.command(R"({"cmd":"publish_self"})");
  if (!ok(card)) {
    EXPECT_TRUE(error_of(card).starts_with("could not save this account (No space left on device)"))
        << error_of(card);
    EXPECT_EQ(code_of(card), "save_failed");
    EXPECT_EQ(service->count("POST", "/directory/publish"), publishes);
  } else {
    EXPECT_EQ(service->count("POST", "/directory/publish"), publishes + 1);
  }
  for (const Value* reply : {&refused, &poll}) EXPECT_EQ(code_of(*reply), "save_failed");
  disk.unfill();

  a.result(send_body(idb, "after the disk was freed"));
  sent.push_back("after the disk was freed");
  poll_until(a, idb, "waiting at the relay");

  ASSERT_TRUE(disk.set_read_only(true));
  refused = a.command(send_body(idb, "not sent either"));
  EXPECT_EQ(error_of(refused),
            "could not save this account (Read-only file system); nothing was sent");
  ASSERT_TRUE(disk.set_read_only(false));
  a.result(send_body(idb, "writable again"));
  sent.push_back("writable again");
  check_whole(a, b, sent, "the full disk");
  EXPECT_EQ(count_of(history(b, ida), not_sent), 0u);
  EXPECT_EQ(count_of(history(b, ida), "not sent either"), 0u);
  EXPECT_EQ(count_of(history(a, idb), not_sent), 0u);
}

// A snapshot that cannot be read and cannot be set aside: the server does not run an account
// it could never save.
TEST_F(Durability, AnUnreadableSnapshotThatCannotBeSetAsideStopsTheStart) {
  SmallDisk disk("1m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path data = disk.dir.path / "a";
  {
    Server a(relay(), data);
    ASSERT_GT(a.port(), 0);
  }
  fs::remove(data / "velsora-snapshot.bin");
  fs::create_directory(data / "velsora-snapshot.bin");  // a folder in its place
  ASSERT_TRUE(disk.set_read_only(true));
  Server again(relay(), data);
  EXPECT_EQ(again.port(), 0);
  EXPECT_EQ(again.wait_exit(), 1);
  ASSERT_TRUE(disk.set_read_only(false));
  EXPECT_TRUE(fs::is_directory(data / "velsora-snapshot.bin"));
}

// Each unreadable snapshot met at start is set aside under a name of its own.
TEST_F(Durability, EveryUnreadableSnapshotIsKeptUnderItsOwnName) {
  TempDir d;
  const fs::path data = d.path / "a";
  const fs::path snapshot = data / "velsora-snapshot.bin";
  std::vector<std::string> damaged = {"first damaged account", "second damaged account", "third"};
  for (const std::string& text : damaged) {
    {
      Server a(relay(), data);
      ASSERT_GT(a.port(), 0);
      a.result(R"({"cmd":"publish_self"})");
      EXPECT_TRUE(a.result(R"({"cmd":"start_notices"})").find("notices")->as_array()->empty());
    }
    std::ofstream(snapshot, std::ios::trunc) << text;
    Server a(relay(), data);
    ASSERT_GT(a.port(), 0) << a.stderr_text();
    // The page is told as standard error is, with where the old account was kept.
    const Value told = a.result(R"({"cmd":"start_notices"})");
    const auto* lines = told.find("notices")->as_array();
    // The snapshot's line, and the journal's: what was written on the old snapshot is kept too.
    ASSERT_EQ(lines->size(), 2u) << text;
    EXPECT_TRUE((*lines)[1].as_string()->starts_with(
        "velsora-app-server: journal of a missing or unreadable snapshot \u2014 preserved at "))
        << *(*lines)[1].as_string();
    const std::string line = *(*lines)[0].as_string();
    EXPECT_NE(a.stderr_text().find(line), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" and starting fresh")) << line;
    bool names_it = false;
    for (const auto& e : fs::directory_iterator(data))
      names_it = names_it ||
                 (e.path().filename().string().find("unreadable") != std::string::npos &&
                  slurp(e.path()) == text && line.find(e.path().string()) != std::string::npos);
    EXPECT_TRUE(names_it) << line;
  }
  std::map<std::string, int> kept;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().find("unreadable") == std::string::npos) continue;
    std::ifstream f(e.path());
    kept[std::string(std::istreambuf_iterator<char>(f), {})]++;
  }
  for (const std::string& text : damaged) EXPECT_EQ(kept[text], 1) << text;
  EXPECT_TRUE(fs::exists(data / "velsora-snapshot.unreadable"));
}

}  // namespace

// An account of a hundred sessions, whose every write is a journal record on a large snapshot,
// killed at random moments while it sends and polls: after each restart every send it answered
// ok is in its history once, and at the end each has reached the peer once.
TEST_F(Durability, AHundredSessionsKilledAtRandomKeepEveryAnsweredSend) {
  TempDir da, db;
  auto a = std::make_unique<Server>(relay(), da.path / "a");
  Server b(relay(), db.path / "b");
  ASSERT_GT(a->port(), 0);
  converse(*a, b);
  for (int i = 0; i < 99; ++i) {
    velsora::controller::AppController peer = velsora::controller::new_controller(
        std::make_unique<velsora::client::HttpRelayTransport>(relay()));
    const std::string peer_id = vl::crypto::hex_encode(peer.account_id().view());
    ASSERT_TRUE(velsora::controller::handle_command_json(peer, R"({"cmd":"publish_self"})")
                    .starts_with(R"({"ok":true)"));
    velsora::controller::drop_controller_state(std::move(peer));
    a->result(R"({"cmd":"add_contact","account_id":")" + peer_id + R"("})");
    a->result(send_body(peer_id, "a first message"));
  }

  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  std::vector<std::string> answered;
  for (int round = 0; round < 6; ++round) {
    std::mutex m;
    std::atomic<bool> stopping{false};
    std::thread sender([&] {
      for (int i = 0; !stopping; ++i) {
        const std::string text = "round " + std::to_string(round) + " message " + std::to_string(i);
        auto reply =
            a->try_command(i % 4 == 3 ? std::string(R"({"cmd":"poll"})") : send_body(idb, text));
        if (!reply) return;  // killed
        if (i % 4 != 3 && ok(*reply)) {
          const std::lock_guard hold(m);
          answered.push_back(text);
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    a->stop(SIGKILL);
    stopping = true;
    sender.join();
    a = std::make_unique<Server>(relay(), da.path / "a");
    ASSERT_GT(a->port(), 0);
    const auto at_a = history(*a, idb);
    for (const std::string& t : answered)
      ASSERT_EQ(count_of(at_a, t), 1u) << t << " after round " << round;
  }
  ASSERT_FALSE(answered.empty());
  (void)a->command(R"({"cmd":"poll"})");  // hands over what the kills left in the outbox
  poll_until(b, ida, answered.back());
  check_whole(*a, b, answered, "the kills");
}
