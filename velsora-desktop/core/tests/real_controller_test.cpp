// The port over the real controller, against the local dev service on loopback: what the
// shell's workers rely on (envelopes, pin, snapshot round trip, ids, delete, route proof and
// the delivery wait).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/host_probe.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/backup.hpp>
#include <velsora/store/journal.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/faulty_file_ops.hpp>
#include <vl/webshell/file_ops.hpp>

#include "host_log.hpp"

namespace velsora::desktop::core {
namespace {

using testing::log_of;
using vl::test_support::TempDir;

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
  ASSERT_TRUE(back.has_value()) << message(back.error());
  EXPECT_EQ((*back)->account_id(), id);
  // The pin came back with the account, so the restored one refuses another as well.
  EXPECT_FALSE((*back)->set_kt_vrf_pin(other).has_value());

  DeviceKey wrong = vl::crypto::os_random().secret<32>();
  auto refused = port.restore_controller("http://127.0.0.1:9", sealed, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "encrypted snapshot could not be restored");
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
  EXPECT_EQ(message(bad.error()), "account id must be 32-byte lowercase hex");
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
  EXPECT_NE(message(gone.error()).find("no such group"), std::string::npos)
      << message(gone.error());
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
  ASSERT_TRUE(restored.has_value()) << message(restored.error());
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
  ASSERT_TRUE(again.has_value()) << message(again.error());
  (*again)->restart_sessions();
  auto kept = history_texts(**again, a_id);
  EXPECT_EQ(kept.back(), "while you were away");
  EXPECT_TRUE(poll_texts(*a).empty());
  ASSERT_TRUE(send(**again, a_id, "still here"));
  EXPECT_EQ(poll_texts(*a), std::vector<std::string>{"still here"});
}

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

// A host's folder of its own, the port it opens the account through, and file operations that a
// test can make fail.
struct HostFiles {
  TempDir dir;
  std::shared_ptr<RealControllerPort> port = std::make_shared<RealControllerPort>();
  vl::webshell::FaultyFileOps files{vl::webshell::posix_file_ops()};

  // A host's configuration on them, its mirror beside the snapshot where `mirror` says.
  AccountHostConfig config(const std::string& base, bool mirror = false) {
    AccountHostConfig c = config_at(dir.path, base, port);
    if (mirror) c.mirror_path = dir.path / "mirror" / "velsora-account.mirror";
    c.files = &files;
    return c;
  }
};

std::string file_text(const std::filesystem::path& path) {
  auto bytes = vl::webshell::posix_file_ops().read_all(path);
  return bytes ? std::string(vl::as_string(vl::ByteView(*bytes))) : std::string();
}

// What a host's account holds, through its commands.
std::vector<std::string> history_texts_of(AccountHost& host, const std::string& peer) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"history","peer":")" + peer + R"("})"));
  std::vector<std::string> out;
  for (const auto& m : *v->find("result")->find("messages")->as_array())
    out.push_back(*m.find("text")->as_string());
  return out;
}
std::string flags_of(AccountHost& host) {
  return host.run_command(R"({"cmd":"conversation_flags"})");
}

// The id of the account behind a host, as its own command says it.
std::string own_id_of(AccountHost& host) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"account_id"})"));
  return *v->find("result")->find("account_id")->as_string();
}

// The relay keeps what `route`'s next submit brings and holds its answer back until the test
// releases it; what it counted of submits before.
std::size_t hold_next_submit_answer(devservice::DevService& service, const AccountId& route) {
  devservice::Fault hold = devservice::Fault::hold(
      "POST", "/relay/submit", std::chrono::seconds(600), devservice::Fault::Act::Proceed);
  hold.after = true;
  hold.route = route;
  service.script(hold);
  return service.count("POST", "/relay/submit");
}

// Until the relay has seen a submit after the `before` it had.
void wait_for_submit(devservice::DevService& service, std::size_t before) {
  for (int i = 0; i < 1000 && service.count("POST", "/relay/submit") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A restore whose account cannot be written takes nothing from the relay and tells no peer of
// a new session; once it can be written, the restart goes on from the saved account.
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

  TempDir dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  vl::webshell::FaultyFileOps full(vl::webshell::posix_file_ops());
  AccountHostConfig config = config_at(dir.path, base, shared_port);
  config.files = &full;
  const std::filesystem::path snapshot_path = config.snapshot_path;
  const DeviceKey key = config.device_key.clone();
  AccountHost host(std::move(config), shared_port->new_controller(base));
  full.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);

  const std::size_t waiting = service->queue(b_route).size();
  const std::size_t submits = service->count("POST", "/relay/submit");
  auto refused = host.restore_backup(data, "correct horse battery");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "snapshot persist failed: No space left on device");
  EXPECT_EQ(service->queue(b_route).size(), waiting);
  EXPECT_EQ(service->count("POST", "/relay/submit"), submits);

  ASSERT_TRUE(host.restore_backup(data, "correct horse battery"));
  EXPECT_TRUE(service->queue(b_route).empty());
  EXPECT_EQ(own_id_of(host), hex(b_route));
  EXPECT_EQ(history_texts_of(host, a_id),
            (std::vector<std::string>{"before the backup", "waiting for the restore"}));
  // What the restart took and the sessions it started are on disk.
  auto on_disk = shared_port->restore_controller(
      base, *vl::webshell::posix_file_ops().read_all(snapshot_path), key);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(history_texts(**on_disk, a_id),
            (std::vector<std::string>{"before the backup", "waiting for the restore"}));
}

// A poll whose answer the relay holds back holds no other command; a restore or a close that
// comes meanwhile makes it drop what the relay handed out, which the next poll takes once.
TEST(RealControllerPort, ARestoreOrACloseWhileAPollWaitsForTheRelayTakesNothingTwice) {
  using namespace std::chrono_literals;
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "a restore" : "a close");
    TwoAccounts two(std::chrono::seconds(0));
    auto& [service, base, port, a, b, a_id, b_id] = two;
    TempDir dir;
    auto shared_port = std::make_shared<RealControllerPort>();
    AccountHost host(config_at(dir.path, base, shared_port), shared_port->new_controller(base));
    const auto answered = [](const std::string& text) {
      auto v = vl::json::parse(text);
      return v && v->find("ok") && v->find("ok")->as_bool() == true;
    };
    ASSERT_TRUE(answered(host.run_command(R"({"cmd":"publish_self"})")));
    const std::string host_id = own_id_of(host);
    const AccountId route = *devservice::AccountId::from(vl::crypto::hex_decode(host_id).value());
    auto exported = vl::json::parse(
        host.run_command(R"({"cmd":"backup_export","passphrase":"correct horse battery"})"));
    const std::string data = *exported->find("result")->find("data_b64")->as_string();
    ASSERT_TRUE(ok(*b, R"({"cmd":"add_contact","account_id":")" + host_id + R"("})"));
    ASSERT_TRUE(ok(*b, R"({"cmd":"send","peer":")" + host_id + R"(","text":"while it waits"})"));

    // The relay hands the envelope out, then holds its answer back.
    devservice::Fault hold =
        devservice::Fault::hold("GET", "/relay/poll/*", 600s, devservice::Fault::Act::Proceed);
    hold.after = true;
    hold.route = route;
    service->script(hold);
    const std::size_t before = service->count("GET", "/relay/poll/" + host_id);
    std::string polled;
    std::thread poller([&] { polled = host.run_command(R"({"cmd":"poll"})"); });
    for (int i = 0; i < 1000 && service->count("GET", "/relay/poll/" + host_id) == before; ++i)
      std::this_thread::sleep_for(10ms);
    // Meanwhile the account answers: a read, and the restore or the close.
    auto read = std::async(std::launch::async, [&] { return flags_of(host); });
    const bool read_answered = read.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(read_answered) << "a read waited for the poll's answer";
    if (restore) {
      auto restored = std::async(
          std::launch::async, [&] { return host.restore_backup(data, "correct horse battery"); });
      EXPECT_EQ(restored.wait_for(30s), std::future_status::ready);
      service->release_holds();
      EXPECT_TRUE(restored.get());
    } else {
      auto closed = std::async(std::launch::async, [&] { host.close(); });
      EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
      service->release_holds();
    }
    service->clear_faults();
    poller.join();
    if (read_answered) {
      EXPECT_TRUE(answered(read.get()));
    }
    EXPECT_EQ(polled, restore ? std::string(kReplaced) : std::string(kClosing));
    // Not acknowledged by the poll that dropped it: after a close the relay still holds it, and
    // a restore's account takes it (once) as it starts again.
    if (!restore) {
      EXPECT_EQ(service->queue(route).size(), 1u);
    } else {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(host.run_command(R"({"cmd":"poll"})")));
      EXPECT_EQ(history_texts_of(host, b_id), std::vector<std::string>{"while it waits"});
      EXPECT_TRUE(service->queue(route).empty());
      EXPECT_EQ(AccountHostProbe::retired(host), 0u);
    }
  }
}

// The texts of a host's messages to peer still shown pending, failed or "may have been sent".
std::vector<std::string> unsettled_texts_of(AccountHost& host, const std::string& peer) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"history","peer":")" + peer + R"("})"));
  std::vector<std::string> out;
  for (const auto& m : *v->find("result")->find("messages")->as_array()) {
    for (const char* flag : {"pending", "failed", "maybe_sent"}) {
      const auto* f = m.find(flag);
      if (f != nullptr && f->as_bool() == true) {
        out.push_back(*m.find("text")->as_string());
        break;
      }
    }
  }
  return out;
}

// The host writes the backup itself, sealed as it goes; another device takes it in pieces and
// restores every file from it. A write that fails leaves no file, and a piece out of place
// drops what came.
TEST(RealControllerPort, ABackupTheHostWritesRestoresElsewhereWithEveryFile) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  TempDir dir_a, dir_c;
  auto shared_port = std::make_shared<RealControllerPort>();
  vl::webshell::FaultyFileOps faulty(vl::webshell::posix_file_ops());
  AccountHostConfig config = config_at(dir_a.path, base, shared_port);
  config.files = &faulty;
  AccountHost host(std::move(config), shared_port->new_controller(base));
  ASSERT_TRUE(host.run_command(R"({"cmd":"publish_self"})").starts_with(R"({"ok":true)"));
  ASSERT_TRUE(host.run_command(R"({"cmd":"add_contact","account_id":")" + b_id + R"("})")
                  .starts_with(R"({"ok":true)"));
  for (std::size_t size : {std::size_t{5}, std::size_t{1'000'000}}) {
    vl::Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
    const std::string sent = host.run_command(R"({"cmd":"send_attachment","peer":")" + b_id +
                                              R"(","name":"f.bin","mime":"x/y","data_b64":")" +
                                              vl::crypto::base64_encode(data) + R"("})");
    ASSERT_TRUE(sent.starts_with(R"({"ok":true)")) << sent.substr(0, 200);
  }
  const auto want = log_of(host);
  ASSERT_EQ(want.size(), 2u);

  const std::filesystem::path downloads = dir_a.path / "Downloads";
  std::filesystem::create_directories(downloads);
  EXPECT_EQ(host.export_backup(downloads, "b.velsbak", "12345678").error(),
            "backup passphrase must be at least 9 characters");
  faulty.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);
  EXPECT_EQ(host.export_backup(downloads, "b.velsbak", "correct horse battery").error(),
            "could not save: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
  auto path = host.export_backup(downloads, "b.velsbak", "correct horse battery");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (downloads / "b.velsbak").string());
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto file = *vl::webshell::posix_file_ops().read_all(*path);
  EXPECT_GT(file.size(), 1'333'000u);

  AccountHost fresh(config_at(dir_c.path, base, shared_port), shared_port->new_controller(base));
  constexpr std::size_t kPiece = 256 * 1024;
  const auto piece = [&](std::size_t at) {
    return vl::crypto::base64_encode(
        vl::ByteView(file).subspan(at, std::min(kPiece, file.size() - at)));
  };
  ASSERT_TRUE(fresh.upload_backup_piece(0, piece(0)));
  auto skipped = fresh.upload_backup_piece(2 * kPiece, piece(2 * kPiece));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(message(skipped.error()), "invalid backup file");
  for (std::size_t at = 0; at < file.size(); at += kPiece)
    ASSERT_TRUE(fresh.upload_backup_piece(at, piece(at))) << at;
  auto restored = fresh.restore_uploaded_backup("correct horse battery");
  ASSERT_TRUE(restored) << message(restored.error());
  EXPECT_EQ(log_of(fresh), want);
  EXPECT_FALSE(std::filesystem::exists(dir_c.path / "velsora-backup-upload.tmp"));
}

// A header may ask for any cost its rules accept, far above what an export writes: each limit
// (1 GiB of memory, 64 passes, 16 lanes, and memory times passes past 1 GiB) restores, read from
// a file on disk. The 1 GiB derivation is paid once here.
TEST(RealControllerPort, EveryCostTheHeaderRulesAcceptRestores) {
  struct Case {
    std::uint32_t m, t, p;
  };
  const Case cases[] = {
      {1'048'576, 1, 1},  // the most memory
      {8, 64, 1},         // the most passes, with the least memory
      {128, 1, 16},       // the most lanes, with the least memory they allow
      {65'537, 16, 1},    // memory times passes past 1 GiB
  };
  RealControllerPort port;
  for (const auto& c : cases) {
    auto account = port.new_controller("http://127.0.0.1:9");
    const velsora::model::BackupSalt salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto key = velsora::model::derive_backup_key_argon2(vl::as_bytes("correct horse battery"), salt,
                                                        c.m, c.t, c.p);
    ASSERT_TRUE(key) << c.m;
    vl::Bytes file = vl::to_bytes("VELSBAK2");
    file.push_back(1);
    vl::put_u32le(file, c.m);
    vl::put_u32le(file, c.t);
    vl::put_u32le(file, c.p);
    file.insert(file.end(), salt.begin(), salt.end());
    vl::append(file, account->build_snapshot(*key));

    TempDir dir;
    const auto path = dir.path / "costly.velsbak";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    auto shared_port = std::make_shared<RealControllerPort>();
    AccountHost host(config_at(dir.path, "http://127.0.0.1:9", shared_port),
                     shared_port->new_controller("http://127.0.0.1:9"));
    auto r = host.restore_backup_file(path, "correct horse battery");
    ASSERT_TRUE(r) << c.m << " x " << c.t << " x " << c.p << ": " << message(r.error());
    auto id = vl::json::parse(host.run_command(R"({"cmd":"account_id"})"));
    EXPECT_EQ(*id->find("result")->find("account_id")->as_string(), hex(account->account_id()));
    // And the wrong passphrase under the same figures is the fixed text, nothing else.
    auto wrong = host.restore_backup_file(path, "not the passphrase");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(message(wrong.error()),
              "backup could not be opened (wrong passphrase or damaged file)");
  }
}

// A send whose submit the relay took and then holds its answer back holds no other command: a
// read, a second send to the same person (queued behind it) and a poll (whose flush passes over
// both) answer meanwhile. What comes then loses and doubles nothing: the answer taken as it
// comes, or dropped by a close (the envelope goes again as the same bytes after the start, and
// the receiver takes it once) or a restore (the send ends as the poll does).
TEST(RealControllerPort, ASendWhoseSubmitWaitsForTheRelayHoldsNoOtherCommand) {
  using namespace std::chrono_literals;
  enum class Then { Answer, Close, Restore };
  for (const Then then : {Then::Answer, Then::Close, Then::Restore}) {
    SCOPED_TRACE(then == Then::Answer  ? "the answer"
                 : then == Then::Close ? "a close"
                                       : "a restore");
    TwoAccounts two(std::chrono::seconds(0));
    auto& [service, base, port, a, b, a_id, b_id] = two;
    TempDir dir;
    auto shared_port = std::make_shared<RealControllerPort>();
    AccountHostConfig config = config_at(dir.path, base, shared_port);
    const DeviceKey key = config.device_key.clone();
    auto host = std::make_unique<AccountHost>(std::move(config), shared_port->new_controller(base));
    const auto answered = [](const std::string& text) { return text.starts_with(R"({"ok":true)"); };
    ASSERT_TRUE(answered(host->run_command(R"({"cmd":"publish_self"})")));
    const std::string host_id = own_id_of(*host);
    const auto send = [&](const std::string& text) {
      return host->run_command(R"({"cmd":"send","peer":")" + b_id + R"(","text":")" + text +
                               R"("})");
    };
    ASSERT_TRUE(
        answered(host->run_command(R"({"cmd":"add_contact","account_id":")" + b_id + R"("})")));
    ASSERT_TRUE(answered(send("first")));
    EXPECT_EQ(poll_texts(*b), std::vector<std::string>{"first"});
    auto exported = reply(*b, R"({"cmd":"backup_export","passphrase":"correct horse battery"})");
    const std::string data = *exported.find("result")->find("data_b64")->as_string();

    // The relay keeps the envelope, then holds its answer back.
    const std::size_t submits = hold_next_submit_answer(*service, b->account_id());
    std::string held_reply;
    std::thread sender([&] { held_reply = send("held"); });
    wait_for_submit(*service, submits);
    std::this_thread::sleep_for(100ms);
    auto read = std::async(std::launch::async, [&] { return history_texts_of(*host, b_id); });
    auto behind = std::async(std::launch::async, [&] { return send("behind"); });
    auto polled =
        std::async(std::launch::async, [&] { return host->run_command(R"({"cmd":"poll"})"); });
    const bool read_quick = read.wait_for(10s) == std::future_status::ready;
    const bool send_quick = behind.wait_for(10s) == std::future_status::ready;
    const bool poll_quick = polled.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(read_quick) << "a read waited for the submit";
    EXPECT_TRUE(send_quick) << "a send waited for the submit";
    EXPECT_TRUE(poll_quick) << "a poll waited for the submit";
    if (!read_quick || !send_quick || !poll_quick) service->release_holds();
    // The held message is shown (pending) already; "behind" may come before the read or not.
    const std::vector<std::string> shown = read.get();
    EXPECT_EQ(std::vector<std::string>(shown.begin(),
                                       shown.begin() + std::min<std::size_t>(2, shown.size())),
              (std::vector<std::string>{"first", "held"}));
    EXPECT_TRUE(answered(behind.get()));
    EXPECT_TRUE(answered(polled.get()));
    // The flush meanwhile handed over neither: only the held submit reached the relay.
    EXPECT_EQ(service->count("POST", "/relay/submit"), submits + 1);

    if (then == Then::Close) {
      auto closed = std::async(std::launch::async, [&] { host->close(); });
      EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    } else if (then == Then::Restore) {
      auto restored = std::async(
          std::launch::async, [&] { return host->restore_backup(data, "correct horse battery"); });
      EXPECT_EQ(restored.wait_for(30s), std::future_status::ready);
      service->release_holds();
      EXPECT_TRUE(restored.get());
    }
    service->release_holds();
    service->clear_faults();
    sender.join();
    if (then == Then::Answer) {
      EXPECT_TRUE(answered(held_reply)) << held_reply;
      EXPECT_EQ(unsettled_texts_of(*host, b_id), std::vector<std::string>{"behind"});
    } else if (then == Then::Close) {
      EXPECT_EQ(held_reply, std::string(kClosing));
      host.reset();
      AccountHostConfig again = config_at(dir.path, base, shared_port);
      again.device_key = key.clone();
      auto opened = AccountHost::open(std::move(again));
      ASSERT_TRUE(opened.host) << message(*opened.refusal);
      host = std::move(opened.host);
    } else {
      EXPECT_EQ(held_reply, std::string(kReplaced));
      EXPECT_EQ(AccountHostProbe::retired(*host), 0u);
      continue;
    }
    // The next polls hand over what waits; the receiver has each message once.
    std::vector<std::string> seen;
    for (int i = 0; i < 5 && seen.size() < 2; ++i) {
      ASSERT_TRUE(answered(host->run_command(R"({"cmd":"poll"})")));
      for (auto& t : poll_texts(*b)) seen.push_back(std::move(t));
    }
    for (int i = 0; i < 2; ++i) {
      (void)host->run_command(R"({"cmd":"poll"})");
      for (auto& t : poll_texts(*b)) seen.push_back(std::move(t));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"held", "behind"}));
    EXPECT_EQ(history_texts_of(*host, b_id), (std::vector<std::string>{"first", "held", "behind"}));
    EXPECT_EQ(unsettled_texts_of(*host, b_id), std::vector<std::string>{});
  }
}

// A group text whose submit to one member the relay holds back holds no other command, and the
// poll meanwhile hands over none of its envelopes (the other member's waits its turn): each
// member then has it once, and it is not pending.
TEST(RealControllerPort, AGroupTextWhoseSubmitWaitsHandsEachMemberItOnce) {
  using namespace std::chrono_literals;
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  TempDir dir;
  auto shared_port = std::make_shared<RealControllerPort>();
  AccountHost host(config_at(dir.path, base, shared_port), shared_port->new_controller(base));
  const auto answered = [](const std::string& text) { return text.starts_with(R"({"ok":true)"); };
  ASSERT_TRUE(answered(host.run_command(R"({"cmd":"publish_self"})")));
  const std::string host_id = own_id_of(host);
  for (const std::string& peer : {a_id, b_id})
    ASSERT_TRUE(
        answered(host.run_command(R"({"cmd":"add_contact","account_id":")" + peer + R"("})")));
  for (Controller* c : {a.get(), b.get()})
    ASSERT_TRUE(ok(*c, R"({"cmd":"add_contact","account_id":")" + host_id + R"("})"));
  auto made = vl::json::parse(host.run_command(
      R"({"cmd":"create_group","name":"kin","members":[")" + a_id + R"(",")" + b_id + R"("]})"));
  ASSERT_TRUE(made && made->find("result")) << vl::json::write_sorted(*made);
  const std::string group = *made->find("result")->find("group")->as_string();
  const auto group_send = [&](const std::string& text) {
    return host.run_command(R"({"cmd":"group_send","group":")" + group + R"(","text":")" + text +
                            R"("})");
  };
  std::vector<std::string> at_a, at_b;
  const auto take = [&] {
    for (auto& t : poll_texts(*a)) at_a.push_back(std::move(t));
    for (auto& t : poll_texts(*b)) at_b.push_back(std::move(t));
  };
  for (int round = 0; round < 6; ++round) {
    take();
    (void)host.run_command(R"({"cmd":"poll"})");
  }
  at_a.clear();
  at_b.clear();
  ASSERT_TRUE(answered(group_send("all in"))) << "the group never filled";
  take();
  ASSERT_EQ(at_a, std::vector<std::string>{"all in"});
  ASSERT_EQ(at_b, std::vector<std::string>{"all in"});
  at_a.clear();
  at_b.clear();

  const std::size_t submits = hold_next_submit_answer(*service, a->account_id());
  std::string held_reply;
  std::thread sender([&] { held_reply = group_send("held"); });
  wait_for_submit(*service, submits);
  auto polled =
      std::async(std::launch::async, [&] { return host.run_command(R"({"cmd":"poll"})"); });
  const bool quick = polled.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(quick) << "a poll waited for the group text's submit";
  EXPECT_EQ(service->count("POST", "/relay/submit"), submits + 1);
  service->release_holds();
  service->clear_faults();
  sender.join();
  EXPECT_TRUE(answered(polled.get()));
  EXPECT_TRUE(answered(held_reply)) << held_reply;
  for (int i = 0; i < 3; ++i) {
    (void)host.run_command(R"({"cmd":"poll"})");
    take();
  }
  EXPECT_EQ(at_a, std::vector<std::string>{"held"});
  EXPECT_EQ(at_b, std::vector<std::string>{"held"});
  EXPECT_EQ(unsettled_texts_of(host, group), std::vector<std::string>{});
}

// The page polls every second: a poll with nothing to keep leaves the files alone, and one
// after a change, or with a message to take, writes first.
TEST(RealControllerPort, APollWithNothingNewWritesNothing) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  HostFiles on;
  auto& [dir, shared_port, files] = on;
  AccountHostConfig config = on.config(base);
  AccountHost host(std::move(config), shared_port->new_controller(base));
  // Every write: a whole snapshot's or a journal record's.
  const auto writes = [&] {
    return files.calls(vl::webshell::FileOp::write_all) + files.calls(vl::webshell::FileOp::pwrite);
  };
  const auto poll = [&] { return host.run_command(R"({"cmd":"poll"})"); };
  const std::string own_id = own_id_of(host);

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
  files.fail(vl::webshell::FileOp::pwrite, 1, ENOSPC);
  files.fail(vl::webshell::FileOp::rename, 1, ENOSPC);
  EXPECT_EQ(
      host.run_command(R"({"cmd":"set_pinned","peer":")" + a_id + R"(","on":false})"),
      R"x({"ok":false,"error":"could not save this account (No space left on device)","code":"save_failed"})x");
  // What is on disk is not the state now: the poll must write before it takes anything.
  ASSERT_TRUE(poll().starts_with(R"({"ok":true)"));
  EXPECT_GT(writes(), after_pin);
}

// A backlog comes in batches: each poll takes a bounded number of envelopes, answers them and
// says more waits, and costs a few flushes whatever its size (the batch's envelopes in one
// record run, the state after them in one change set), not one or more per envelope.
TEST(RealControllerPort, ABacklogIsTakenInBatchesOfAFewFlushesEach) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  HostFiles on;
  auto& [dir, shared_port, files] = on;
  AccountHostConfig config = on.config(base);
  AccountHost host(std::move(config), shared_port->new_controller(base));
  const std::string own_id = own_id_of(host);
  ASSERT_TRUE(host.run_command(R"({"cmd":"poll"})").starts_with(R"({"ok":true)"));
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  constexpr int kWaiting = 150;
  for (int i = 0; i < kWaiting; ++i)
    ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"waiting )" +
                           std::to_string(i) + R"("})"));
  const auto flushes = [&] { return files.calls(vl::webshell::FileOp::fsync); };
  std::vector<std::string> texts;
  std::vector<bool> more;
  std::vector<int> flushed;
  for (int polls = 0; polls < 10 && texts.size() < kWaiting; ++polls) {
    const int before = flushes();
    auto reply = vl::json::parse(host.run_command(R"({"cmd":"poll"})"));
    ASSERT_TRUE(reply && reply->find("result"));
    flushed.push_back(flushes() - before);
    const vl::json::Value& result = *reply->find("result");
    for (const auto& m : *result.find("messages")->as_array())
      texts.push_back(*m.find("text")->as_string());
    more.push_back(result.find("more") != nullptr);
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kWaiting));
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(texts[i], "waiting " + std::to_string(i));
  // Every poll but the last says more waits (a loaded machine may cut a batch short by time).
  ASSERT_GE(more.size(), 3u);
  EXPECT_FALSE(more.back());
  more.pop_back();
  for (bool m : more) EXPECT_TRUE(m);
  // A flush per envelope would be 64 a batch; the first batch also grows the journal's room.
  for (int f : flushed) EXPECT_LE(f, 16) << ::testing::PrintToString(flushed);
  const auto route = devservice::AccountId::from(vl::crypto::hex_decode(own_id).value());
  EXPECT_TRUE(service->queue(route.value()).empty());
}

// A command's change goes to the journal as a change set: the whole snapshot is not written
// again. A start applies the change sets and then takes again the envelopes a poll journaled
// after the last one, and the mirror, which gets every record too, holds all of it as well.
TEST(RealControllerPort, ChangesJournaledAfterTheSnapshotComeBackAtStart) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  HostFiles on;
  auto& [dir, shared_port, files] = on;
  AccountHostConfig config = on.config(base, true);
  const DeviceKey key = config.device_key.clone();
  auto opened = AccountHost::open(std::move(config));
  ASSERT_TRUE(opened.host) << message(*opened.refusal);
  auto host = std::move(opened.host);
  const auto run = [&](const std::string& body) {
    const std::string r = host->run_command(body);
    EXPECT_TRUE(r.starts_with(R"({"ok":true)")) << body << " -> " << r;
  };
  const std::string own_id = own_id_of(*host);
  run(R"({"cmd":"publish_self"})");
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"filler )" +
                           std::to_string(i) + R"("})"));
  // A poll takes a bounded number of envelopes; the next ones take the rest.
  for (int i = 0; i < 5; ++i) run(R"({"cmd":"poll"})");
  ASSERT_TRUE(poll_texts(*a).empty());  // the receipts

  // No whole snapshot: each send and the mute are change sets in the journal.
  const int whole = files.calls(vl::webshell::FileOp::rename);
  for (int i = 0; i < 3; ++i)
    run(R"({"cmd":"send","peer":")" + a_id + R"(","text":"kept )" + std::to_string(i) + R"("})");
  run(R"({"cmd":"mute","peer":")" + a_id + R"("})");
  EXPECT_EQ(files.calls(vl::webshell::FileOp::rename), whole);
  const std::filesystem::path snapshot_path = dir.path / "velsora-snapshot.bin";
  EXPECT_TRUE(
      std::filesystem::exists(vl::webshell::sibling_with_extension(snapshot_path, "journal")));

  // One more message is taken and journaled, and the change set after it never reaches the
  // disk before the program stops (its append fails: the envelope's own went through).
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"taken last"})"));
  const int appends = files.calls(vl::webshell::FileOp::pwrite);
  files.fail(vl::webshell::FileOp::pwrite, 3, EIO);  // the envelope, its mirror copy, then this
  files.fail(vl::webshell::FileOp::rename, 1, EIO);  // and the whole snapshot tried after it
  (void)host->run_command(R"({"cmd":"poll"})");
  EXPECT_GE(files.calls(vl::webshell::FileOp::pwrite) - appends, 3);
  std::vector<std::string> before;
  std::string flags_before;
  before = history_texts_of(*host, a_id);
  flags_before = flags_of(*host);
  ASSERT_EQ(before.size(), 204u);
  EXPECT_NE(flags_before.find(a_id), std::string::npos) << flags_before;  // the mute
  EXPECT_EQ(before.back(), "taken last");
  host.reset();  // no exit: the program is killed

  // With the snapshot's folder gone, the mirror and its journal hold everything.
  {
    TempDir lost;
    std::filesystem::copy(dir.path / "mirror", lost.path / "mirror");
    AccountHostConfig healed_config = config_at(lost.path, base, shared_port);
    healed_config.mirror_path = lost.path / "mirror" / "velsora-account.mirror";
    healed_config.device_key = key.clone();
    auto healed = AccountHost::open(std::move(healed_config));
    ASSERT_TRUE(healed.host) << message(*healed.refusal);
    EXPECT_EQ(history_texts_of(*healed.host, a_id), before);
    EXPECT_EQ(flags_of(*healed.host), flags_before);
  }

  AccountHostConfig again_config = config_at(dir.path, base, shared_port);
  again_config.mirror_path = dir.path / "mirror" / "velsora-account.mirror";
  again_config.device_key = key.clone();
  auto again = AccountHost::open(std::move(again_config));
  ASSERT_TRUE(again.host) << message(*again.refusal);
  EXPECT_TRUE(again.notices.empty()) << ::testing::PrintToString(again.notices);
  EXPECT_EQ(history_texts_of(*again.host, a_id), before);
  EXPECT_EQ(flags_of(*again.host), flags_before);
  // The restarted account goes on writing records on the same snapshot.
  const std::string snapshot_bytes = file_text(snapshot_path);
  EXPECT_EQ(
      again.host->run_command(R"({"cmd":"send","peer":")" + a_id + R"(","text":"after the start"})")
          .substr(0, 10),
      R"({"ok":true)");
  EXPECT_TRUE(file_text(snapshot_path) == snapshot_bytes);
  std::vector<std::string> seen;
  for (int i = 0; i < 5 && (seen.empty() || seen.back() != "after the start"); ++i) {
    (void)again.host->run_command(R"({"cmd":"poll"})");  // hands over what waits in the outbox
    for (auto& t : poll_texts(*a)) seen.push_back(std::move(t));
  }
  ASSERT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
            (std::vector<std::string>{"kept 0", "kept 1", "kept 2", "after the start"}));
}

// A change set that opens but does not apply leaves the account on the change sets before it.
// The envelopes journaled after those were acknowledged to the relay long ago, so the journal is
// their only copy: the start takes them again, keeps the journal aside and says so.
TEST(RealControllerPort, EnvelopesBehindAChangeSetThatDoesNotApplyAreTakenAgain) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  HostFiles on;
  auto& [dir, shared_port, files] = on;
  AccountHostConfig config = on.config(base);
  const DeviceKey key = config.device_key.clone();
  auto opened = AccountHost::open(std::move(config));
  ASSERT_TRUE(opened.host) << message(*opened.refusal);
  auto host = std::move(opened.host);
  const auto run = [&](const std::string& body) {
    const std::string r = host->run_command(body);
    EXPECT_TRUE(r.starts_with(R"({"ok":true)")) << body << " -> " << r;
    return r;
  };
  const std::string own_id = own_id_of(*host);
  run(R"({"cmd":"publish_self"})");
  ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"one"})"));
  EXPECT_NE(run(R"({"cmd":"poll"})").find("\"one\""), std::string::npos);
  // The next message is journaled, and the change set after it is lost.
  ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"two"})"));
  files.fail(vl::webshell::FileOp::pwrite, 2, EIO);
  files.fail(vl::webshell::FileOp::rename, 1, EIO);
  (void)host->run_command(R"({"cmd":"poll"})");
  host.reset();

  // In its place, a change set that opens (sealed under the key, on this snapshot, following the
  // last one) but does not apply: a session no pickle of which it is.
  const std::filesystem::path snapshot_path = dir.path / "velsora-snapshot.bin";
  const std::filesystem::path journal =
      vl::webshell::sibling_with_extension(snapshot_path, "journal");
  const vl::Bytes sealed = *vl::webshell::posix_file_ops().read_all(snapshot_path);
  const auto base_of = store::snapshot_base(sealed, sealed.size());
  store::JournalScan scan =
      store::scan_journal(vl::webshell::posix_file_ops(), journal, key, base_of);
  std::uint64_t last = store::kNoChangeSet;
  for (const auto& [i, r] : scan.records)
    if (r.type == store::JournalRecordType::ChangeSet) last = i;
  {
    store::JournalFile j(vl::webshell::posix_file_ops(), journal, key);
    j.resume(base_of, scan.next, scan.end);
    store::ChangeSet unfit;
    unfit.put(store::RecordKey::of(store::RecordKind::Session, a->account_id()),
              vl::crypto::SecretBytes(vl::Bytes(40, 7)));
    const auto e = store::change_set_entry(last, unfit);
    ASSERT_TRUE(j.append(std::span(&e, 1)));
  }
  const std::string journal_bytes = file_text(journal);

  AccountHostConfig again_config = config_at(dir.path, base, shared_port);
  again_config.device_key = key.clone();
  auto again = AccountHost::open(std::move(again_config));
  ASSERT_TRUE(again.host) << message(*again.refusal);
  const std::filesystem::path aside =
      vl::webshell::sibling_with_extension(journal, "damaged-journal");
  ASSERT_EQ(again.notices.size(), 1u) << ::testing::PrintToString(again.notices);
  EXPECT_EQ(again.notices[0],
            "velsora-desktop: journal holds changes that did not apply (what it had taken from "
            "the relay was taken again) \u2014 preserved at " +
                aside.string());
  EXPECT_TRUE(file_text(aside) == journal_bytes);  // byte for byte (not printed: sealed)
  const std::vector<std::string> texts = history_texts_of(*again.host, a_id);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

// An account as the program before the typed records left it: a snapshot with a journal of
// state records of its time and an envelope taken after the last of them, and the mirror with
// its own journal. It opens with every message, and from then on in the journal's new form.
TEST(RealControllerPort, AJournalOfTheEarlierFormStillOpensWhole) {
  const std::filesystem::path golden =
      std::filesystem::path(VL_SOURCE_DIR) / "velsora-store" / "tests" / "golden" / "legacy";
  TempDir dir;
  std::filesystem::copy(golden, dir.path, std::filesystem::copy_options::recursive);
  const std::string peer = file_text(dir.path / "peer.txt");
  auto expected = vl::json::parse(file_text(dir.path / "history.json"));
  ASSERT_TRUE(expected);
  std::vector<std::string> want;
  for (const auto& m : *expected->find("result")->find("messages")->as_array())
    want.push_back(*m.find("text")->as_string());
  ASSERT_EQ(want.size(), 45u);
  auto key_bytes = vl::crypto::hex_decode(file_text(dir.path / "device-key.hex").substr(0, 64));
  ASSERT_TRUE(key_bytes);
  auto shared_port = std::make_shared<RealControllerPort>();
  const auto config = [&] {
    AccountHostConfig c;
    c.snapshot_path = dir.path / "data" / "velsora-snapshot.bin";
    c.mirror_path = dir.path / "state" / "velsora-account.mirror";
    c.device_key = DeviceKey(vl::crypto::FixedView<32>(key_bytes->data(), 32));
    c.relay_url = "http://127.0.0.1:9";
    c.port = shared_port;
    return c;
  };
  for (int start = 0; start < 2; ++start) {
    auto opened = AccountHost::open(config());
    ASSERT_TRUE(opened.host) << message(*opened.refusal);
    EXPECT_TRUE(opened.notices.empty()) << ::testing::PrintToString(opened.notices);
    EXPECT_EQ(history_texts_of(*opened.host, peer), want) << "start " << start;
    // The attachment's body comes back too.
    auto file = vl::json::parse(
        opened.host->run_command(R"({"cmd":"history","peer":")" + peer + R"(","seq":40})"));
    ASSERT_TRUE(file);
    const auto* att = (*file->find("result")->find("messages")->as_array())[0].find("att");
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(*att->find("data_b64")->as_string(), "aGVsbG8gZnJvbSB0aGUgb2xkIGpvdXJuYWw=");
  }
}

// Every message of an account as its "log" command gives it: seq, peer, text, direction, and
// for a file its name, size and the SHA-256 of its body.
std::vector<std::string> log_lines_of(AccountHost& host) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"log"})"));
  std::vector<std::string> out;
  if (!v || v->find("result") == nullptr) return out;
  for (const auto& m : *v->find("result")->find("messages")->as_array()) {
    std::string line = std::to_string(*m.find("seq")->as_u64()) + " " +
                       *m.find("peer")->as_string() + " " + *m.find("direction")->as_string() +
                       " " + *m.find("text")->as_string();
    if (const auto* att = m.find("att"); att != nullptr && !att->is_null()) {
      const auto* data = att->find("data_b64");
      auto body = data != nullptr ? vl::crypto::base64_decode(*data->as_string())
                                  : std::expected<vl::Bytes, vl::crypto::Error>(
                                        std::unexpected(vl::crypto::Error::BadBase64));
      line += " | " + *att->find("name")->as_string() + " " +
              (body ? std::to_string(body->size()) + " " +
                          vl::crypto::hex_encode(vl::crypto::sha256(*body))
                    : std::string("no body"));
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::size_t body_files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("velsora-body-")) ++n;
  return n;
}

// Accounts an earlier build wrote, with files: one whose bodies lie in its journal (made by
// that build's account maker, with what that build read of it, message by message, in
// log.json), and one snapshot with its body inline (the controller's golden account). Each is
// read by this build message by message, again once its first checkpoint has moved the bodies
// into the body store, and again from the mirror alone.
TEST(RealControllerPort, AccountsOfTheEarlierFormWithFilesOpenMessageByMessage) {
  const std::filesystem::path src(VL_SOURCE_DIR);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> lay_out;
    std::function<std::vector<std::string>(const std::filesystem::path&)> expected;
    std::string key_hex;
    std::size_t files;
  };
  const auto maker_log = [](const std::filesystem::path& dir) {
    auto log = vl::json::parse(file_text(dir / "log.json"));
    std::vector<std::string> out;
    for (const auto& m : *log->as_array()) {
      std::string line = std::to_string(*m.find("seq")->as_u64()) + " " +
                         *m.find("peer")->as_string() + " " + *m.find("direction")->as_string() +
                         " " + *m.find("text")->as_string();
      if (const auto* att = m.find("att"))
        line += " | " + *att->find("name")->as_string() + " " +
                std::to_string(*att->find("size")->as_u64()) + " " +
                *att->find("sha256")->as_string();
      out.push_back(std::move(line));
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"journal bodies",
       [&](const std::filesystem::path& dir) {
         std::filesystem::copy(src / "velsora-store/tests/golden/with-files", dir,
                               std::filesystem::copy_options::recursive);
       },
       maker_log, file_text(src / "velsora-store/tests/golden/with-files/device-key.hex"), 4},
      {"inline body",
       [&](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "data");
         std::filesystem::copy_file(src / "velsora-controller/tests/golden/account.snapshot",
                                    dir / "data" / "velsora-snapshot.bin");
       },
       // The golden account's key: 32 bytes of 0x5A.
       {},
       [] {
         std::string k;
         for (int i = 0; i < 32; ++i) k += "5a";
         return k;
       }(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.lay_out(dir.path);
    auto key_bytes = vl::crypto::hex_decode(c.key_hex.substr(0, 64));
    ASSERT_TRUE(key_bytes);
    auto shared_port = std::make_shared<RealControllerPort>();
    const auto config = [&](bool mirror) {
      AccountHostConfig cfg;
      cfg.snapshot_path = dir.path / "data" / "velsora-snapshot.bin";
      if (mirror) cfg.mirror_path = dir.path / "state" / "velsora-account.mirror";
      cfg.device_key = DeviceKey(vl::crypto::FixedView<32>(key_bytes->data(), 32));
      cfg.relay_url = "http://127.0.0.1:9";
      cfg.port = shared_port;
      return cfg;
    };
    std::vector<std::string> want;
    if (c.expected) want = c.expected(dir.path);
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      auto opened = AccountHost::open(config(true));
      ASSERT_TRUE(opened.host) << message(*opened.refusal);
      const std::vector<std::string> got = log_lines_of(*opened.host);
      if (want.empty()) want = got;
      EXPECT_EQ(got, want);
      EXPECT_EQ(std::count_if(got.begin(), got.end(),
                              [](const std::string& l) {
                                return l.find(" | ") != std::string::npos &&
                                       l.find("no body") == std::string::npos;
                              }),
                static_cast<std::ptrdiff_t>(c.files));
      if (start == 0) {
        // A whole snapshot, as the first checkpoint writes it.
        ASSERT_TRUE(AccountHostProbe::checkpoint(*opened.host));
        // The bodies lie in the store now, beside the snapshot and the mirror, and the
        // snapshot holds none of them.
        EXPECT_EQ(body_files_in(dir.path / "data"), c.files);
        EXPECT_EQ(body_files_in(dir.path / "state"), c.files);
      }
      if (start == 1) {
        // The snapshot's folder lost: the mirror restores the account alone, bodies and all.
        opened.host.reset();
        std::filesystem::remove_all(dir.path / "data");
        std::filesystem::create_directories(dir.path / "data");
      }
    }
  }
}

// The body store's two edges through the host: a body the store cannot take (a full disk) goes
// the earlier way, in the journal, comes back from there after a restart and is moved into the
// store by the next checkpoint; a body whose message is deleted stays on disk until a
// checkpoint no longer names it (a start before that still finds every file it names), and then
// goes from both folders.
TEST(RealControllerPort, ABodyTheStoreCannotTakeIsJournaledAndADeletedOneGoesAtTheCheckpoint) {
  TwoAccounts two(std::chrono::seconds(0));
  auto& [service, base, port, a, b, a_id, b_id] = two;
  HostFiles on;
  auto& [dir, shared_port, files] = on;
  AccountHostConfig config = on.config(base, true);
  const DeviceKey key = config.device_key.clone();
  std::unique_ptr<AccountHost> host;
  const auto start = [&] {
    AccountHostConfig c = on.config(base, true);
    c.device_key = key.clone();
    host.reset();
    auto opened = AccountHost::open(std::move(c));
    ASSERT_TRUE(opened.host) << message(*opened.refusal);
    EXPECT_TRUE(opened.notices.empty()) << ::testing::PrintToString(opened.notices);
    host = std::move(opened.host);
  };
  const auto checkpoint = [&] { ASSERT_TRUE(AccountHostProbe::checkpoint(*host)); };
  const std::string body = vl::crypto::base64_encode(vl::as_bytes(std::string(5000, 'q')));
  const auto file_back = [&](std::uint64_t seq) {
    auto v = vl::json::parse(host->run_command(R"({"cmd":"history","peer":")" + a_id +
                                               R"(","seq":)" + std::to_string(seq) + "}"));
    const auto& m = (*v->find("result")->find("messages")->as_array())[0];
    const auto* data = m.find("att") != nullptr ? m.find("att")->find("data_b64") : nullptr;
    return data != nullptr && *data->as_string() == body;
  };
  start();
  ASSERT_TRUE(host->run_command(R"({"cmd":"add_contact","account_id":")" + a_id + R"("})")
                  .starts_with(R"({"ok":true)"));
  // The store's file cannot even be made: the disk is full.
  files.fail(vl::webshell::FileOp::open, 1, ENOSPC);
  ASSERT_TRUE(
      host->run_command(R"({"cmd":"send_attachment","peer":")" + a_id +
                        R"(","name":"f.bin","mime":"application/octet-stream","data_b64":")" +
                        body + R"("})")
          .starts_with(R"({"ok":true)"));
  auto v = vl::json::parse(host->run_command(R"({"cmd":"history","peer":")" + a_id + R"("})"));
  const std::uint64_t seq =
      *(*v->find("result")->find("messages")->as_array()).back().find("seq")->as_u64();
  EXPECT_EQ(body_files_in(dir.path), 0u);
  start();  // no exit: the body lies in the journal alone
  EXPECT_TRUE(file_back(seq));
  checkpoint();
  EXPECT_EQ(body_files_in(dir.path), 1u);
  EXPECT_EQ(body_files_in(dir.path / "mirror"), 1u);
  start();
  EXPECT_TRUE(file_back(seq));

  ASSERT_TRUE(host->run_command(R"({"cmd":"clear_history","peer":")" + a_id + R"("})")
                  .starts_with(R"({"ok":true)"));
  EXPECT_EQ(body_files_in(dir.path), 1u);
  start();
  checkpoint();
  EXPECT_EQ(body_files_in(dir.path), 0u);
  EXPECT_EQ(body_files_in(dir.path / "mirror"), 0u);
}

// The bytes of envelope records in a journal lying on the snapshot beside it.
std::size_t envelope_bytes_in(const std::filesystem::path& snapshot,
                              const std::filesystem::path& journal, const DeviceKey& key) {
  const auto sealed = vl::webshell::posix_file_ops().read_all(snapshot);
  if (!sealed) return 0;
  const auto base = store::snapshot_base(*sealed, sealed->size());
  const store::JournalScan scan =
      store::scan_journal(vl::webshell::posix_file_ops(), journal, key, base);
  std::size_t n = 0;
  for (const auto& [i, r] : scan.records)
    if (r.type == store::JournalRecordType::Envelope) n += r.body_size;
  return n;
}

// A file in pieces comes in one large batch: what the batch made (the message naming the body,
// the session) is written before the relay hears it was kept, so the file goes to disk once, as
// its body, and neither journal holds its pieces. Where that write fails, the pieces go to the
// journal after all; where that fails too, the relay is not told and hands them out again. After
// a kill at each, the file is there once and whole, from the snapshot's folder or the mirror's.
TEST(RealControllerPort, AReceivedFileGoesToDiskOnceAsItsBody) {
  struct Case {
    std::string name;
    // Counted from the poll that takes the file: its body's file and the body's copy beside the
    // mirror come first (these file operations give no second name), then the change set, then
    // the whole snapshot tried after it (its tmp, its rename), then the pieces in the journal.
    std::vector<int> failed_pwrites;
    int failed_rename;  // 0: none
    bool journaled;     // its pieces in the journal
    bool told;          // the relay was told by that poll
  };
  const std::vector<Case> cases = {
      {"its state written", {}, 0, false, true},
      {"its state not written", {3}, 3, true, true},
      {"neither its state nor its pieces written", {3, 4, 5}, 3, false, false},
  };
  std::string data(3 * 393'216 + 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  const std::string b64 = vl::crypto::base64_encode(vl::as_bytes(data));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoAccounts two(std::chrono::seconds(0));
    auto& [service, base, port, a, b, a_id, b_id] = two;
    TempDir dir;
    auto shared_port = std::make_shared<RealControllerPort>();
    vl::webshell::FaultyFileOps files(vl::webshell::posix_file_ops());
    const DeviceKey key = vl::crypto::os_random().secret<32>();
    const auto config = [&](const std::filesystem::path& at, bool faulty) {
      AccountHostConfig cfg = config_at(at, base, shared_port);
      cfg.mirror_path = at / "mirror" / "velsora-account.mirror";
      cfg.device_key = key.clone();
      if (faulty) cfg.files = &files;
      return cfg;
    };
    auto opened = AccountHost::open(config(dir.path, true));
    ASSERT_TRUE(opened.host) << message(*opened.refusal);
    auto host = std::move(opened.host);
    std::string own_id;
    {
      auto v = vl::json::parse(host->run_command(R"({"cmd":"account_id"})"));
      own_id = *v->find("result")->find("account_id")->as_string();
    }
    ASSERT_TRUE(host->run_command(R"({"cmd":"publish_self"})").starts_with(R"({"ok":true)"));
    ASSERT_TRUE(host->run_command(R"({"cmd":"add_contact","account_id":")" + a_id + R"("})")
                    .starts_with(R"({"ok":true)"));
    ASSERT_TRUE(ok(*a, R"({"cmd":"add_contact","account_id":")" + own_id + R"("})"));
    ASSERT_TRUE(ok(*a, R"({"cmd":"send","peer":")" + own_id + R"(","text":"before"})"));
    ASSERT_TRUE(host->run_command(R"({"cmd":"poll"})").starts_with(R"({"ok":true)"));
    ASSERT_TRUE(ok(*a, R"({"cmd":"send_attachment","peer":")" + own_id +
                           R"(","name":"big.bin","mime":"application/octet-stream","data_b64":")" +
                           b64 + R"("})"));
    const auto route = devservice::AccountId::from(vl::crypto::hex_decode(own_id).value());
    ASSERT_EQ(service->queue(route.value()).size(), 4u);
    files.fail(vl::webshell::FileOp::pwrite, c.failed_pwrites, EIO);
    if (c.failed_rename > 0) files.fail(vl::webshell::FileOp::rename, c.failed_rename, EIO);
    const std::string took = host->run_command(R"({"cmd":"poll"})");
    if (c.told) {
      EXPECT_NE(took.find("big.bin"), std::string::npos) << took.substr(0, 300);
    } else {
      EXPECT_EQ(took.substr(0, 200),
                R"({"ok":false,"error":"could not save this account (Input/output error); nothing )"
                R"(more was taken from the relay","code":"save_failed"})");
    }
    files.fail(vl::webshell::FileOp::pwrite, std::vector<int>{}, EIO);
    files.fail(vl::webshell::FileOp::rename, std::vector<int>{}, EIO);
    EXPECT_EQ(service->queue(route.value()).empty(), c.told);
    const std::filesystem::path snapshot = dir.path / "velsora-snapshot.bin";
    const std::size_t journaled =
        envelope_bytes_in(snapshot, dir.path / "velsora-snapshot.journal", key);
    // The text taken before is journaled as it always was (a few kilobytes).
    if (c.journaled) {
      EXPECT_GE(journaled, data.size());
    } else {
      EXPECT_LT(journaled, 16u * 1024);
      EXPECT_LT(envelope_bytes_in(dir.path / "mirror" / "velsora-account.mirror",
                                  dir.path / "mirror" / "velsora-account.journal", key),
                16u * 1024);
    }
    host.reset();  // no exit: the program is killed

    // Started again, from both folders and then from the mirror's alone: the file is there once
    // and whole once the relay has handed out what it still held.
    const auto file_once = [&](AccountHost& h) {
      for (int i = 0; i < 3; ++i) (void)h.run_command(R"({"cmd":"poll"})");
      auto v = vl::json::parse(h.run_command(R"({"cmd":"history","peer":")" + a_id + R"("})"));
      int files_seen = 0;
      bool whole = false;
      for (const auto& m : *v->find("result")->find("messages")->as_array()) {
        if (m.find("att") == nullptr || m.find("att")->is_null()) continue;
        ++files_seen;
        auto one =
            vl::json::parse(h.run_command(R"({"cmd":"history","peer":")" + a_id + R"(","seq":)" +
                                          std::to_string(*m.find("seq")->as_u64()) + "}"));
        const auto& got = (*one->find("result")->find("messages")->as_array())[0];
        const auto* d = got.find("att")->find("data_b64");
        whole = d != nullptr && *d->as_string() == b64;
      }
      EXPECT_EQ(files_seen, 1);
      EXPECT_TRUE(whole);
      EXPECT_TRUE(service->queue(route.value()).empty());
    };
    {
      TempDir lost;
      std::filesystem::copy(dir.path / "mirror", lost.path / "mirror");
      auto healed = AccountHost::open(config(lost.path, false));
      ASSERT_TRUE(healed.host) << message(*healed.refusal);
      if (c.told) {
        SCOPED_TRACE("the mirror alone");
        file_once(*healed.host);
      }
    }
    auto again = AccountHost::open(config(dir.path, false));
    ASSERT_TRUE(again.host) << message(*again.refusal);
    file_once(*again.host);
    EXPECT_EQ(body_files_in(dir.path), 1u);
  }
}

}  // namespace
}  // namespace velsora::desktop::core
