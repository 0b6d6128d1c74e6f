// The port over the real controller, against the local dev service on loopback: what the
// shell's workers rely on (envelopes, pin, snapshot round trip, ids, delete, route proof and
// the delivery wait).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/shell_state.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>
#include <vl/webshell/faulty_file_ops.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {
namespace {

std::string hex(const AccountId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : id.raw()) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

vl::json::Value reply(Controller& c, const std::string& body) {
  auto r = c.handle_command(body);
  EXPECT_TRUE(r.has_value()) << body;
  auto v = vl::json::parse(r.value_or("{}"));
  EXPECT_TRUE(v.has_value());
  return v.value_or(vl::json::Value::null());
}

bool ok(Controller& c, const std::string& body) {
  auto v = reply(c, body);
  const auto* f = v.find("ok");
  if (f == nullptr || !f->as_bool() || !*f->as_bool()) {
    ADD_FAILURE() << body << " -> " << vl::json::write_sorted(v);
    return false;
  }
  return true;
}

// The texts of the messages that one poll took.
std::vector<std::string> poll_texts(Controller& c) {
  auto v = reply(c, R"({"cmd":"poll"})");
  std::vector<std::string> out;
  const auto* result = v.find("result");
  const auto* messages = result ? result->find("messages") : nullptr;
  if (messages == nullptr || messages->as_array() == nullptr) {
    ADD_FAILURE() << vl::json::write_sorted(v);
    return out;
  }
  for (const auto& m : *messages->as_array()) out.push_back(*m.find("text")->as_string());
  return out;
}

std::vector<std::string> history_texts(Controller& c, const std::string& peer) {
  auto v = reply(c, R"({"cmd":"history","peer":")" + peer + R"("})");
  std::vector<std::string> out;
  for (const auto& m : *v.find("result")->find("messages")->as_array())
    out.push_back(*m.find("text")->as_string());
  return out;
}

TEST(RealControllerPort, EnvelopesPinAndSnapshotRoundTrip) {
  RealControllerPort port;
  auto c = port.new_controller("http://127.0.0.1:9");
  const AccountId id = c->account_id();
  EXPECT_NE(id, AccountId{});
  EXPECT_FALSE(c->take_state_changed());

  // A body that does not decode is told apart from a command that fails.
  EXPECT_FALSE(c->handle_command("").has_value());
  EXPECT_FALSE(c->handle_command(R"({"cmd":"poll"} x)").has_value());
  auto v = reply(*c, R"({"cmd":"account_id"})");
  EXPECT_EQ(vl::json::write_sorted(v),
            R"({"ok":true,"result":{"account_id":")" + hex(id) + R"("}})");
  v = reply(*c, R"({"cmd":"add_contact","account_id":"nothex"})");
  EXPECT_EQ(*v.find("ok")->as_bool(), false);

  // The first pin holds; a second one is refused and changes nothing; empty is a no-op.
  const vl::Bytes pin(32, 7), other(32, 9);
  EXPECT_TRUE(c->set_kt_vrf_pin({}).has_value());
  EXPECT_TRUE(c->set_kt_vrf_pin(pin).has_value());
  EXPECT_FALSE(c->set_kt_vrf_pin(other).has_value());
  EXPECT_TRUE(c->set_kt_vrf_pin({}).has_value());

  DeviceKey key = vl::crypto::os_random().secret<32>();
  vl::Bytes sealed = c->build_snapshot(key);
  EXPECT_NE(sealed, c->build_snapshot(key));  // a fresh nonce every time
  auto back = port.restore_controller("http://127.0.0.1:9", sealed, key);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ((*back)->account_id(), id);
  // The pin came back with the account, so the restored one refuses another as well.
  EXPECT_FALSE((*back)->set_kt_vrf_pin(other).has_value());

  DeviceKey wrong = vl::crypto::os_random().secret<32>();
  auto refused = port.restore_controller("http://127.0.0.1:9", sealed, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "encrypted snapshot could not be restored");
  EXPECT_FALSE(port.restore_controller("http://127.0.0.1:9", vl::Bytes(39, 1), key).has_value());

  // No relay: the wait gives up without an error.
  EXPECT_FALSE(port.wait_relay("http://127.0.0.1:9", id, c->route_proof()));
}

// Two accounts that have published their cards, on a dev service of their own.
struct TwoAccounts {
  std::unique_ptr<devservice::DevService> service;
  std::string base;
  RealControllerPort port;
  std::unique_ptr<Controller> a, b;
  std::string a_id, b_id;

  explicit TwoAccounts(std::chrono::seconds hold) {
    devservice::Config config;
    config.hold = hold;
    auto started = devservice::DevService::start(config);
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    base = service->base_url();
    a = port.new_controller(base);
    b = port.new_controller(base);
    a_id = hex(a->account_id());
    b_id = hex(b->account_id());
    if (!ok(*a, R"({"cmd":"publish_self"})") || !ok(*b, R"({"cmd":"publish_self"})"))
      throw std::runtime_error("publish_self failed");
  }
};

TEST(RealControllerPort, DeliveryWaitContactsAndDeleteOverTheService) {
  TwoAccounts two(std::chrono::seconds(1));
  auto& [service, base, port, a, b, a_id, b_id] = two;

  // Nothing waiting: the relay holds the wait, then says no.
  EXPECT_FALSE(port.wait_relay(base, a->account_id(), a->route_proof()));

  ASSERT_TRUE(ok(*b, R"({"cmd":"add_contact","account_id":")" + a_id + R"("})"));
  EXPECT_EQ(b->contact_ids(), std::vector<std::string>{a_id});
  ASSERT_TRUE(ok(*b, R"({"cmd":"send","peer":")" + a_id + R"(","text":"hi"})"));
  // An envelope waits for a: its own proof wakes it; b's proof for a's route does not.
  EXPECT_FALSE(port.wait_relay(base, a->account_id(), b->route_proof()));
  EXPECT_TRUE(port.wait_relay(base, a->account_id(), a->route_proof()));

  auto polled = reply(*a, R"({"cmd":"poll"})");
  const auto* messages = polled.find("result")->find("messages")->as_array();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(*(*messages)[0].find("text")->as_string(), "hi");
  EXPECT_TRUE(a->take_state_changed());
  EXPECT_FALSE(a->take_state_changed());

  // The erase's road: a delete for everyone reaches the peer and drops the contact here.
  ASSERT_TRUE(b->send_delete_for_everyone(a_id).has_value());
  EXPECT_TRUE(b->contact_ids().empty());
  auto bad = b->send_delete_for_everyone("zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "account id must be 32-byte lowercase hex");
  EXPECT_TRUE(port.wait_relay(base, a->account_id(), a->route_proof()));

  // The erase's other road: a group is ended by its creator and dropped.
  EXPECT_TRUE(b->group_ids().empty());
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + b_id + R"("})"));
  auto made =
      reply(*a, R"({"cmd":"create_group","name":"erase test","members":[")" + b_id + R"("]})");
  ASSERT_TRUE(made.find("result") != nullptr) << vl::json::write_sorted(made);
  const std::string group = *made.find("result")->find("group")->as_string();
  EXPECT_EQ(a->group_ids(), std::vector<std::string>{group});
  EXPECT_TRUE(a->leave_or_end_group(group).has_value());
  EXPECT_TRUE(a->group_ids().empty());
  auto gone = a->leave_or_end_group(group);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().find("no such group"), std::string::npos) << gone.error();
}

// A backup keeps the sessions of its export; traffic after that moves both ratchets on. The
// account rebuilt from it must still talk with the contact both ways.
TEST(RealControllerPort, RestartedSessionsOfARestoredBackupOutliveTrafficSinceTheExport) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  auto send = [](Controller& c, const std::string& peer, const std::string& text) {
    return ok(c, R"({"cmd":"send","peer":")" + peer + R"(","text":")" + text + R"("})");
  };
  ASSERT_TRUE(ok(*b, R"({"cmd":"add_contact","account_id":")" + a_id + R"("})"));
  ASSERT_TRUE(send(*b, a_id, "one"));
  EXPECT_EQ(poll_texts(*a), std::vector<std::string>{"one"});
  ASSERT_TRUE(send(*a, b_id, "two"));
  EXPECT_EQ(poll_texts(*b), std::vector<std::string>{"two"});
  EXPECT_TRUE(poll_texts(*a).empty());  // the receipt

  DeviceKey key = vl::crypto::os_random().secret<32>();
  const vl::Bytes backup = b->build_snapshot(key);
  // After the export: a message and its receipt move both sides on.
  ASSERT_TRUE(send(*a, b_id, "after the backup"));
  EXPECT_EQ(poll_texts(*b), std::vector<std::string>{"after the backup"});
  EXPECT_TRUE(poll_texts(*a).empty());
  b.reset();  // the device is lost

  auto restored = port.restore_controller(base, backup, key);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  auto& r = **restored;
  r.restart_sessions();
  EXPECT_TRUE(r.take_state_changed());
  EXPECT_TRUE(poll_texts(*a).empty());  // the new session's first message shows nothing
  ASSERT_TRUE(send(*a, b_id, "welcome back"));
  EXPECT_EQ(poll_texts(r), std::vector<std::string>{"welcome back"});
  ASSERT_TRUE(send(r, a_id, "restored and talking"));
  EXPECT_EQ(poll_texts(*a), std::vector<std::string>{"restored and talking"});
  EXPECT_EQ(history_texts(*a, b_id),
            (std::vector<std::string>{"one", "two", "after the backup", "welcome back",
                                      "restored and talking"}));

  // Restored right after its export, nothing moved on: what waited at the relay, written on
  // the old session, is still taken before the new one replaces it.
  const vl::Bytes fresh = r.build_snapshot(key);
  ASSERT_TRUE(send(*a, b_id, "while you were away"));
  restored->reset();
  auto again = port.restore_controller(base, fresh, key);
  ASSERT_TRUE(again.has_value()) << again.error();
  (*again)->restart_sessions();
  auto kept = history_texts(**again, a_id);
  EXPECT_EQ(kept.back(), "while you were away");
  EXPECT_TRUE(poll_texts(*a).empty());
  ASSERT_TRUE(send(**again, a_id, "still here"));
  EXPECT_EQ(poll_texts(*a), std::vector<std::string>{"still here"});
}

// A restore whose account cannot be written takes nothing from the relay and tells no peer of
// a new session; once it can be written, the restart goes on from the saved account.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "vlreal-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A host's files in `folder`, a fresh device key and the service at `base`.
AccountHostConfig config_at(const std::filesystem::path& folder, const std::string& base,
                            const std::shared_ptr<RealControllerPort>& port) {
  AccountHostConfig config;
  config.snapshot_path = folder / "velsora-snapshot.bin";
  config.device_key = vl::crypto::os_random().secret<32>();
  config.relay_url = base;
  config.port = port;
  return config;
}

TEST(RealControllerPort, RestoreWritesTheAccountBeforeItsFirstNetworkStep) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  auto send = [](Controller& c, const std::string& peer, const std::string& text) {
    return ok(c, R"({"cmd":"send","peer":")" + peer + R"(","text":")" + text + R"("})");
  };
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + b_id + R"("})"));
  ASSERT_TRUE(send(*a, b_id, "before the backup"));
  EXPECT_EQ(poll_texts(*b), std::vector<std::string>{"before the backup"});
  auto exported = reply(*b, R"({"cmd":"backup_export","passphrase":"correct horse battery"})");
  const std::string data = *exported.find("result")->find("data_b64")->as_string();
  ASSERT_TRUE(send(*a, b_id, "waiting for the restore"));
  AccountId b_route = b->account_id();

  TempFolder dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  AccountHost host(config_at(dir.path, base, shared_port), shared_port->new_controller(base));
  ShellState& st = AccountHostProbe::state(host);
  vl::webshell::FaultyFileOps full(vl::webshell::posix_file_ops());
  full.fail(vl::webshell::FileOp::write_all, 1, ENOSPC);
  st.files = &full;

  const std::size_t waiting = service->queue(b_route).size();
  const std::size_t submits = service->count("POST", "/relay/submit");
  auto refused = host.restore_backup(data, "correct horse battery");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "snapshot persist failed: No space left on device");
  EXPECT_EQ(service->queue(b_route).size(), waiting);
  EXPECT_EQ(service->count("POST", "/relay/submit"), submits);

  st.files = &vl::webshell::posix_file_ops();
  ASSERT_TRUE(host.restore_backup(data, "correct horse battery"));
  EXPECT_TRUE(service->queue(b_route).empty());
  auto g = st.controller.lock();
  Controller& restored = *(*g)->controller;
  EXPECT_EQ(restored.account_id(), b_route);
  EXPECT_EQ(history_texts(restored, a_id),
            (std::vector<std::string>{"before the backup", "waiting for the restore"}));
  // What the restart took and the sessions it started are on disk.
  auto on_disk = shared_port->restore_controller(
      base, *vl::webshell::posix_file_ops().read_all(st.snapshot_path), st.device_key);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(history_texts(**on_disk, a_id),
            (std::vector<std::string>{"before the backup", "waiting for the restore"}));
}

// The page polls every second: a poll with nothing to keep leaves the files alone, and one
// after a change, or with a message to take, writes first.
TEST(RealControllerPort, APollWithNothingNewWritesNothing) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  TempFolder dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  AccountHost host(config_at(dir.path, base, shared_port), shared_port->new_controller(base));
  ShellState& st = AccountHostProbe::state(host);
  vl::webshell::FaultyFileOps files(vl::webshell::posix_file_ops());
  st.files = &files;
  // Every write: a whole snapshot's or a journal record's.
  const auto writes = [&] { return files.calls(vl::webshell::FileOp::write_all); };
  const auto poll = [&] { return host.run_command(R"({"cmd":"poll"})"); };
  std::string own_id;
  {
    auto g = st.controller.lock();
    own_id = hex((*g)->controller->account_id());
  }

  ASSERT_TRUE(poll().starts_with(R"({"ok":true)"));  // nothing known on disk yet: written
  const int after_first = writes();
  EXPECT_GT(after_first, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll().starts_with(R"({"ok":true)"));
  EXPECT_EQ(writes(), after_first);

  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"one to keep"})"));
  const std::string took = poll();
  EXPECT_NE(took.find("one to keep"), std::string::npos) << took;
  EXPECT_GT(writes(), after_first);
  const int after_message = writes();
  ASSERT_TRUE(poll().starts_with(R"({"ok":true)"));
  EXPECT_EQ(writes(), after_message);
  // A state-changing command leaves the next poll to write again.
  ASSERT_TRUE(host.run_command(R"({"cmd":"set_pinned","peer":")" + a_id + R"(","on":true})")
                  .starts_with(R"({"ok":true)"));
  const int after_pin = writes();
  EXPECT_GT(after_pin, after_message);
  // A full disk: the record fails, and so does the whole snapshot tried after it.
  files.fail(vl::webshell::FileOp::write_all, 1, ENOSPC);
  files.fail(vl::webshell::FileOp::rename, 1, ENOSPC);
  EXPECT_EQ(
      host.run_command(R"({"cmd":"set_pinned","peer":")" + a_id + R"(","on":false})"),
      R"x({"ok":false,"error":"could not save this account (No space left on device)","code":"save_failed"})x");
  // What is on disk is not the state now: the poll must write before it takes anything.
  ASSERT_TRUE(poll().starts_with(R"({"ok":true)"));
  EXPECT_GT(writes(), after_pin);
}

// Where the log is most of the account, a command's change goes to the journal as a state
// record instead of a whole snapshot. A start applies the records and then the envelopes a poll
// journaled after them, as if the whole snapshots had been written, and its own whole snapshot
// takes the journal's place.
TEST(RealControllerPort, ChangesJournaledAfterTheSnapshotComeBackAtStart) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  TempFolder dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  AccountHostConfig config = config_at(dir.path, base, shared_port);
  config.mirror_path = dir.path / "mirror" / "velsora-account.mirror";
  auto host = std::make_unique<AccountHost>(std::move(config), shared_port->new_controller(base));
  ShellState* st = &AccountHostProbe::state(*host);
  const DeviceKey key = st->device_key.clone();
  vl::webshell::FaultyFileOps files(vl::webshell::posix_file_ops());
  st->files = &files;
  const auto run = [&](const std::string& body) {
    const std::string r = host->run_command(body);
    EXPECT_TRUE(r.starts_with(R"({"ok":true)")) << body << " -> " << r;
  };
  std::string own_id;
  {
    auto g = st->controller.lock();
    own_id = hex((*g)->controller->account_id());
  }
  run(R"({"cmd":"publish_self"})");
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"filler )" +
                           std::to_string(i) + R"("})"));
  // A poll takes a bounded number of envelopes; the next ones take the rest.
  for (int i = 0; i < 5; ++i) run(R"({"cmd":"poll"})");
  ASSERT_TRUE(poll_texts(*a).empty());  // the receipts

  // Seven writes: each send writes ahead of its submit and after it.
  const int whole = files.calls(vl::webshell::FileOp::rename);
  for (int i = 0; i < 3; ++i)
    run(R"({"cmd":"send","peer":")" + a_id + R"(","text":"kept )" + std::to_string(i) + R"("})");
  run(R"({"cmd":"mute","peer":")" + a_id + R"("})");
  EXPECT_LE(files.calls(vl::webshell::FileOp::rename) - whole, 2);
  EXPECT_TRUE(std::filesystem::exists(journal_path(*st)));
  EXPECT_GE(st->state_records, 2u);

  // One more message is taken and journaled, and then nothing reaches the snapshot any more
  // before the program stops.
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"taken last"})"));
  st->protect_snapshot = true;
  (void)host->run_command(R"({"cmd":"poll"})");
  std::vector<std::string> before;
  std::string flags_before;
  {
    auto g = st->controller.lock();
    before = history_texts(*(*g)->controller, a_id);
    flags_before =
        vl::json::write_sorted(reply(*(*g)->controller, R"({"cmd":"conversation_flags"})"));
  }
  ASSERT_EQ(before.size(), 1004u);
  EXPECT_NE(flags_before.find(a_id), std::string::npos) << flags_before;  // the mute
  EXPECT_EQ(before.back(), "taken last");
  const std::filesystem::path snapshot_path = st->snapshot_path;
  host.reset();

  // The mirror keeps up through its own journal of state records (envelopes are journaled
  // beside the snapshot only): with the snapshot's folder gone, it has everything but the
  // message taken last.
  {
    TempFolder lost;
    std::filesystem::copy(dir.path / "mirror", lost.path / "mirror");
    StartupAccount healed = open_account(
        *shared_port, vl::webshell::posix_file_ops(), lost.path / "velsora-snapshot.bin",
        lost.path / "mirror" / "velsora-account.mirror", key, base);
    ASSERT_TRUE(healed.controller);
    EXPECT_EQ(history_texts(*healed.controller, a_id),
              std::vector<std::string>(before.begin(), before.end() - 1));
    EXPECT_EQ(vl::json::write_sorted(reply(*healed.controller, R"({"cmd":"conversation_flags"})")),
              flags_before);
  }

  StartupAccount account = open_account(*shared_port, vl::webshell::posix_file_ops(), snapshot_path,
                                        std::nullopt, key, base);
  ASSERT_TRUE(account.controller);
  EXPECT_TRUE(account.notices.empty());
  AccountHostConfig again_config = config_at(dir.path, base, shared_port);
  again_config.device_key = key.clone();
  AccountHost again_host(std::move(again_config), std::move(account.controller));
  ShellState& again = AccountHostProbe::state(again_host);
  ASSERT_TRUE(settle_account_at_start(again, std::move(account.journaled)).has_value());
  EXPECT_FALSE(std::filesystem::exists(journal_path(again)));
  {
    auto g = again.controller.lock();
    EXPECT_EQ(history_texts(*(*g)->controller, a_id), before);
    EXPECT_EQ(vl::json::write_sorted(reply(*(*g)->controller, R"({"cmd":"conversation_flags"})")),
              flags_before);
  }
  // The restarted account goes on writing records against its own whole snapshot.
  EXPECT_EQ(
      again_host.run_command(R"({"cmd":"send","peer":")" + a_id + R"(","text":"after the start"})")
          .substr(0, 10),
      R"({"ok":true)");
  EXPECT_GE(again.state_records, 1u);
  std::vector<std::string> seen;
  for (int i = 0; i < 5 && (seen.empty() || seen.back() != "after the start"); ++i) {
    (void)again_host.run_command(R"({"cmd":"poll"})");  // hands over what waits in the outbox
    for (auto& t : poll_texts(*a)) seen.push_back(std::move(t));
  }
  ASSERT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
            (std::vector<std::string>{"kept 0", "kept 1", "kept 2", "after the start"}));
}

std::string file_text(const std::filesystem::path& path) {
  auto bytes = vl::webshell::posix_file_ops().read_all(path);
  return bytes ? std::string(vl::as_string(vl::ByteView(*bytes))) : std::string();
}

// A state record that opens but does not apply leaves the account on the records before it. The
// envelopes it held the work of were acknowledged to the relay long ago, so the journal is their
// only copy: the start takes them again, keeps the journal aside and says so.
TEST(RealControllerPort, EnvelopesBehindAStateRecordThatDoesNotApplyAreTakenAgain) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  TempFolder dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  auto host = std::make_unique<AccountHost>(config_at(dir.path, base, shared_port),
                                            shared_port->new_controller(base));
  ShellState* st = &AccountHostProbe::state(*host);
  const DeviceKey key = st->device_key.clone();
  const auto run = [&](const std::string& body) {
    const std::string r = host->run_command(body);
    EXPECT_TRUE(r.starts_with(R"({"ok":true)")) << body << " -> " << r;
    return r;
  };
  std::string own_id;
  {
    auto g = st->controller.lock();
    own_id = hex((*g)->controller->account_id());
  }
  run(R"({"cmd":"publish_self"})");
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  // Enough log that a change goes to the journal.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"filler )" +
                           std::to_string(i) + R"("})"));
  run(R"({"cmd":"poll"})");
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"one"})"));
  EXPECT_NE(run(R"({"cmd":"poll"})").find("\"one\""), std::string::npos);
  ASSERT_TRUE(st->written);
  const std::uint64_t records = st->journal_records;
  ASSERT_GE(st->state_records, 1u);

  // The next message is journaled, and the state record after it is one that opens (sealed
  // under the key, on this snapshot, at its place) but fits no text.
  st->protect_snapshot = true;
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"two"})"));
  (void)host->run_command(R"({"cmd":"poll"})");  // taken and journaled; no state written
  ASSERT_EQ(st->journal_records, records + 1);
  vl::Bytes unfit;
  vl::put_u64le(unfit, UINT64_MAX);
  vl::put_u64le(unfit, 2);
  for (int text = 0; text < 2; ++text)
    for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{0}, std::uint64_t{0}})
      vl::put_u64le(unfit, v);
  ASSERT_TRUE(journal_append_state(vl::webshell::posix_file_ops(), journal_path(*st), key,
                                   *st->written, st->journal_records, unfit));
  const std::filesystem::path snapshot_path = st->snapshot_path;
  const std::string journal_bytes = file_text(journal_path(*st));
  host.reset();

  StartupAccount account = open_account(*shared_port, vl::webshell::posix_file_ops(), snapshot_path,
                                        std::nullopt, key, base);
  ASSERT_TRUE(account.controller);
  const std::filesystem::path aside =
      vl::webshell::sibling_with_extension(snapshot_path, "damaged-journal");
  ASSERT_EQ(account.notices.size(), 1u) << ::testing::PrintToString(account.notices);
  EXPECT_EQ(account.notices[0],
            "velsora-desktop: the journal's later changes did not apply \u2014 preserved at " +
                aside.string() + "; the messages it held were taken again");
  EXPECT_TRUE(file_text(aside) == journal_bytes);  // byte for byte (not printed: sealed)
  AccountHostConfig again_config = config_at(dir.path, base, shared_port);
  again_config.device_key = key.clone();
  AccountHost again_host(std::move(again_config), std::move(account.controller));
  ShellState& again = AccountHostProbe::state(again_host);
  ASSERT_TRUE(settle_account_at_start(again, std::move(account.journaled)).has_value());
  auto g = again.controller.lock();
  const std::vector<std::string> texts = history_texts(*(*g)->controller, a_id);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace velsora::desktop::core
