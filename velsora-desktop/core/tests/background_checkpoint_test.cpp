// A checkpoint is written while the account's next commands run: the real controller against the
// dev service, with the checkpoint's write held at the file seam for as long as a test likes.
// Commands answer meanwhile, what they did comes back after a restart (from the snapshot or the
// mirror alone), and a quit or a restore during the checkpoint waits for it or drops it, leaving
// no file of it behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>
#include <vl/secretstore/fake_secret_store.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/file_ops.hpp>

#include "host_log.hpp"

namespace velsora::desktop::core {
namespace {

using testing::log_of;

namespace fs = std::filesystem;
using vl::test_support::TempDir;

// How long a command may take before the test counts it as held behind the checkpoint: far
// longer than any command here takes, so that it says "never answered", not "slow".
constexpr auto kNeverAnswered = std::chrono::seconds(20);

// Holds whoever opens the snapshot's tmp (the checkpoint's write), or with `at_bodies` a file of
// the body store (a backup's reading), until released.
class GateFileOps final : public vl::webshell::ForwardingFileOps {
 public:
  using ForwardingFileOps::ForwardingFileOps;
  vl::webshell::FileResult<int> open(const vl::webshell::Path& path, int flags,
                                     mode_t mode) override {
    const std::string name = path.filename().string();
    if (full_disk_at_tmp && name == "velsora-snapshot.tmp") {
      ++refused;
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    if (at_bodies ? name.starts_with("velsora-body-") && (flags & O_ACCMODE) == O_RDONLY
                  : name == "velsora-snapshot.tmp") {
      std::unique_lock lk(m_);
      if (armed_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !armed_; });
        held_ = false;
      }
    }
    return inner().open(path, flags, mode);
  }
  vl::webshell::FileResult<void> rename(const vl::webshell::Path& from,
                                        const vl::webshell::Path& to) override {
    if (fail_mirror_rename.exchange(false) && to.filename() == "velsora-account.mirror")
      return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner().rename(from, to);
  }
  // The next rename of the mirror's copy fails (its half of a checkpoint cut short).
  std::atomic<bool> fail_mirror_rename = false;
  std::atomic<bool> at_bodies = false;
  // The checkpoint's tmp cannot be made (a full disk), and how often that was.
  std::atomic<bool> full_disk_at_tmp = false;
  std::atomic<int> refused = 0;
  void arm() {
    std::lock_guard lk(m_);
    armed_ = true;
  }
  void release() {
    std::lock_guard lk(m_);
    armed_ = false;
    cv_.notify_all();
  }
  [[nodiscard]] bool held() {
    std::lock_guard lk(m_);
    return held_;
  }
  // Waits until a checkpoint is held at the gate, or `f` is ready; true when held.
  template <class F>
  bool held_or_ready(F& f) {
    for (;;) {
      if (held()) return true;
      if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return held();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
};

bool is_ok(const std::string& reply) { return reply.starts_with(R"({"ok":true)"); }

std::string send_body(const std::string& peer, const std::string& text) {
  vl::json::Value b = vl::json::Value::object();
  b.set("cmd", vl::json::Value::string("send"));
  b.set("peer", vl::json::Value::string(peer));
  b.set("text", vl::json::Value::string(text));
  return vl::json::write_sorted(b);
}

std::vector<std::string> history_texts_of(AccountHost& host, const std::string& peer) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"history","peer":")" + peer + R"("})"));
  std::vector<std::string> out;
  if (!v || v->find("result") == nullptr) return out;
  for (const auto& m : *v->find("result")->find("messages")->as_array())
    out.push_back(*m.find("text")->as_string());
  return out;
}

// The files of a checkpoint under way in either folder (its tmps and second journals).
std::vector<std::string> checkpoint_files(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  for (const fs::path& dir : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp") || name.ends_with(".next-journal")) out.push_back(name);
    }
  }
  return out;
}

// One account hosted on gated files with a mirror, whose peer is a controller in memory, and
// whose checkpoints come every few commands.
struct Hosted {
  std::unique_ptr<devservice::DevService> service;
  std::string base;
  std::shared_ptr<RealControllerPort> port = std::make_shared<RealControllerPort>();
  std::unique_ptr<Controller> peer;
  std::string peer_id, own_id;
  TempDir dir;
  GateFileOps gate{vl::webshell::posix_file_ops()};
  DeviceKey key = vl::crypto::os_random().secret<32>();
  vl::secretstore::FakeSecretStore store;
  std::unique_ptr<AccountHost> host;
  // Every text the account sent and was answered ok for.
  std::vector<std::string> sent;

  Hosted() {
    devservice::Config config;
    config.hold = std::chrono::seconds(0);
    auto started = devservice::DevService::start(config);
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    base = service->base_url();
    peer = port->new_controller(base);
    (void)peer->handle_command(R"({"cmd":"publish_self"})");
    peer_id = hex_of(peer->handle_command(R"({"cmd":"account_id"})").value_or(""));
    open(dir.path);
    auto v = vl::json::parse(host->run_command(R"({"cmd":"account_id"})"));
    own_id = *v->find("result")->find("account_id")->as_string();
    if (!is_ok(host->run_command(R"({"cmd":"publish_self"})")) ||
        !is_ok(host->run_command(R"({"cmd":"add_contact","account_id":")" + peer_id + R"("})")))
      throw std::runtime_error("the account could not be set up");
    (void)peer->handle_command(R"({"cmd":"add_contact","account_id":")" + own_id + R"("})");
  }
  static std::string hex_of(const std::string& reply) {
    auto v = vl::json::parse(reply);
    return *v->find("result")->find("account_id")->as_string();
  }
  std::vector<fs::path> folders(const fs::path& at) const { return {at / "data", at / "state"}; }
  AccountHostConfig config_at(const fs::path& at, vl::webshell::FileOps* files) const {
    AccountHostConfig config;
    config.snapshot_path = at / "data" / "velsora-snapshot.bin";
    config.mirror_path = at / "state" / "velsora-account.mirror";
    config.device_key = key.clone();
    config.relay_url = base;
    config.port = port;
    config.files = files;
    config.key_store = &const_cast<vl::secretstore::FakeSecretStore&>(store);
    config.checkpoint_floor_bytes = 16 * 1024;
    return config;
  }
  void open(const fs::path& at) {
    fs::create_directories(at / "data");
    auto opened = AccountHost::open(config_at(at, &gate));
    if (!opened.host) throw std::runtime_error(message(*opened.refusal));
    host = std::move(opened.host);
  }
  std::string send(const std::string& text) {
    const std::string r = host->run_command(send_body(peer_id, text));
    if (is_ok(r)) sent.push_back(text);
    return r;
  }
  // Sends until a checkpoint falls due and is held at the gate; whether the command in which it
  // fell due answered while the checkpoint was still held.
  bool send_until_a_checkpoint_is_held() {
    gate.arm();
    for (int i = 0; i < 2000; ++i) {
      const std::string text = "before the checkpoint " + std::to_string(i);
      auto f = std::async(std::launch::async, [&] { return send(text); });
      if (!gate.held_or_ready(f)) {
        if (!is_ok(f.get())) return false;
        continue;
      }
      const bool answered = f.wait_for(kNeverAnswered) == std::future_status::ready;
      const bool still_held = gate.held();
      if (!answered) {
        gate.release();
        (void)f.get();
      }
      return answered && still_held && is_ok(f.get());
    }
    return false;
  }
  // What an account opened from a copy of `which` folders of this one holds.
  std::vector<std::string> reopened(const std::vector<std::string>& which,
                                    std::vector<std::string>* notices = nullptr) {
    TempDir copy;
    for (const std::string& f : which) fs::copy(dir.path / f, copy.path / f);
    fs::create_directories(copy.path / "data");
    auto opened = AccountHost::open(config_at(copy.path, &vl::webshell::posix_file_ops()));
    if (!opened.host) return {"refused: " + message(*opened.refusal)};
    if (notices != nullptr) *notices = opened.notices;
    return history_texts_of(*opened.host, peer_id);
  }
};

TEST(RealControllerCheckpoint, CommandsAnswerWhileACheckpointIsWrittenAndEveryOneComesBack) {
  Hosted h;
  ASSERT_TRUE(h.send_until_a_checkpoint_is_held())
      << "the command in which the checkpoint fell due waited for its write";
  // Sends, a poll and a read, each answered while the checkpoint's write is still held.
  for (int i = 0; i < 3; ++i) {
    auto f = std::async(std::launch::async,
                        [&] { return h.send("during the checkpoint " + std::to_string(i)); });
    ASSERT_EQ(f.wait_for(kNeverAnswered), std::future_status::ready) << "a send waited";
    EXPECT_TRUE(is_ok(f.get()));
    EXPECT_TRUE(h.gate.held());
  }
  ASSERT_TRUE(h.peer->handle_command(send_body(h.own_id, "from the peer")).has_value());
  {
    auto f =
        std::async(std::launch::async, [&] { return h.host->run_command(R"({"cmd":"poll"})"); });
    ASSERT_EQ(f.wait_for(kNeverAnswered), std::future_status::ready) << "a poll waited";
    EXPECT_TRUE(is_ok(f.get()));
    h.sent.push_back("from the peer");
  }
  EXPECT_TRUE(h.gate.held());
  // Killed here (no exit), the checkpoint half written: the old pair holds everything.
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);  // the mirror alone

  // The write goes on; a command once it is done switches over, and later ones go on the new
  // snapshot.
  h.gate.release();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(is_ok(h.send("after the checkpoint " + std::to_string(i))));
  for (int i = 0; i < 2000 && !checkpoint_files(h.folders(h.dir.path)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(is_ok(h.send("after the checkpoint, more " + std::to_string(i))));
  }
  std::vector<std::string> notices;
  EXPECT_EQ(h.reopened({"data", "state"}, &notices), h.sent);
  EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
  EXPECT_EQ(h.reopened({"state"}), h.sent);
  EXPECT_EQ(h.reopened({"data"}), h.sent);
  EXPECT_TRUE(checkpoint_files(h.folders(h.dir.path)).empty())
      << ::testing::PrintToString(checkpoint_files(h.folders(h.dir.path)));
  // A restart between: the account goes on, and so do its checkpoints.
  h.host.reset();
  h.open(h.dir.path);
  ASSERT_TRUE(h.send_until_a_checkpoint_is_held());
  h.gate.release();
  ASSERT_TRUE(is_ok(h.send("after the second checkpoint")));
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);
}

TEST(RealControllerCheckpoint, AQuitDuringACheckpointWaitsForItAndLeavesNoFileOfIt) {
  Hosted h;
  ASSERT_TRUE(h.send_until_a_checkpoint_is_held());
  ASSERT_TRUE(is_ok(h.send("during the checkpoint")));
  auto quit = std::async(std::launch::async, [&] { h.host->close(); });
  // The quit waits for the write rather than leave it half done.
  EXPECT_EQ(quit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  h.gate.release();
  ASSERT_EQ(quit.wait_for(kNeverAnswered), std::future_status::ready);
  quit.get();
  EXPECT_TRUE(checkpoint_files(h.folders(h.dir.path)).empty())
      << ::testing::PrintToString(checkpoint_files(h.folders(h.dir.path)));
  h.host.reset();
  std::vector<std::string> notices;
  EXPECT_EQ(h.reopened({"data", "state"}, &notices), h.sent);
  EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
  EXPECT_EQ(h.reopened({"state"}), h.sent);
}

TEST(RealControllerCheckpoint, ARestoreOrAnEraseDuringACheckpointDropsIt) {
  Hosted h;
  const fs::path downloads = h.dir.path / "Downloads";
  fs::create_directories(downloads);
  ASSERT_TRUE(is_ok(h.send("in the backup")));
  auto backup = h.host->export_backup(downloads, "b.velsbak", "correct horse battery");
  ASSERT_TRUE(backup) << backup.error();
  const std::vector<std::string> in_backup = h.sent;
  ASSERT_TRUE(h.send_until_a_checkpoint_is_held());
  ASSERT_TRUE(is_ok(h.send("during the checkpoint, before the restore")));
  auto restore = std::async(std::launch::async, [&] {
    return h.host->restore_backup_file(*backup, "correct horse battery");
  });
  h.gate.release();
  ASSERT_EQ(restore.wait_for(kNeverAnswered), std::future_status::ready);
  auto restored = restore.get();
  ASSERT_TRUE(restored) << message(restored.error());
  EXPECT_EQ(history_texts_of(*h.host, h.peer_id), in_backup);
  EXPECT_TRUE(checkpoint_files(h.folders(h.dir.path)).empty())
      << ::testing::PrintToString(checkpoint_files(h.folders(h.dir.path)));
  h.sent = in_backup;
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);

  // An erase while another checkpoint is written leaves no file of the account.
  ASSERT_TRUE(h.send_until_a_checkpoint_is_held());
  auto erase = std::async(std::launch::async, [&] { return h.host->erase("device"); });
  h.gate.release();
  ASSERT_EQ(erase.wait_for(kNeverAnswered), std::future_status::ready);
  (void)erase.get();
  std::vector<std::string> left;
  for (const fs::path& dir : h.folders(h.dir.path)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().starts_with("velsora-"))
        left.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST(RealControllerCheckpoint, ACheckpointThatFailsInTheBackgroundKeepsTheJournalAndIsTriedAgain) {
  Hosted h;
  const fs::path snapshot = h.dir.path / "data" / "velsora-snapshot.bin";
  const auto written = fs::last_write_time(snapshot);
  h.gate.full_disk_at_tmp = true;
  for (int i = 0; i < 2000 && h.gate.refused == 0; ++i)
    ASSERT_TRUE(is_ok(h.send("before the full disk " + std::to_string(i))));
  ASSERT_GT(h.gate.refused, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(is_ok(h.send("on a full disk " + std::to_string(i))));
  EXPECT_EQ(fs::last_write_time(snapshot), written);
  EXPECT_TRUE(checkpoint_files(h.folders(h.dir.path)).empty())
      << ::testing::PrintToString(checkpoint_files(h.folders(h.dir.path)));
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);
  // Room again: a later command's checkpoint goes through.
  h.gate.full_disk_at_tmp = false;
  for (int i = 0; i < 4000 && (fs::last_write_time(snapshot) == written ||
                               !checkpoint_files(h.folders(h.dir.path)).empty());
       ++i)
    ASSERT_TRUE(is_ok(h.send("with room again " + std::to_string(i))));
  EXPECT_NE(fs::last_write_time(snapshot), written);
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);

  // The mirror's half fails: the snapshot goes on, and the mirror is made again from it, so that
  // the mirror alone still holds every message sent after.
  h.gate.fail_mirror_rename = true;
  const auto second = fs::last_write_time(snapshot);
  for (int i = 0;
       i < 4000 && (fs::last_write_time(snapshot) == second || h.gate.fail_mirror_rename); ++i)
    ASSERT_TRUE(is_ok(h.send("the mirror's half fails " + std::to_string(i))));
  ASSERT_FALSE(h.gate.fail_mirror_rename);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(is_ok(h.send("after the mirror's half " + std::to_string(i))));
  EXPECT_EQ(h.reopened({"data", "state"}), h.sent);
  EXPECT_EQ(h.reopened({"state"}), h.sent);
}

TEST(RealControllerCheckpoint, ABackupIsWrittenWhileCommandsRunAndADeleteMeanwhileLeavesItWhole) {
  Hosted h;
  for (std::size_t size : {std::size_t{5}, std::size_t{70'000}, std::size_t{1'000}}) {
    vl::Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + size);
    const std::string sent =
        h.host->run_command(R"({"cmd":"send_attachment","peer":")" + h.peer_id +
                            R"(","name":"f.bin","mime":"x/y","data_b64":")" +
                            vl::crypto::base64_encode(data) + R"("})");
    ASSERT_TRUE(is_ok(sent)) << sent.substr(0, 200);
  }
  const std::vector<std::string> want = log_of(*h.host);
  ASSERT_EQ(want.size(), 3u);
  const fs::path downloads = h.dir.path / "Downloads";
  fs::create_directories(downloads);

  // The export is held as it reads its first body: the account's commands answer meanwhile, a
  // delete for everyone of the conversation among them, and a checkpoint after it.
  h.gate.at_bodies = true;
  h.gate.arm();
  auto backup = std::async(std::launch::async, [&] {
    return h.host->export_backup(downloads, "b.velsbak", "correct horse battery");
  });
  ASSERT_TRUE(h.gate.held_or_ready(backup)) << "the export read no body";
  {
    auto f = std::async(std::launch::async, [&] { return h.send("during the export"); });
    ASSERT_EQ(f.wait_for(kNeverAnswered), std::future_status::ready)
        << "a send waited for the export";
    EXPECT_TRUE(is_ok(f.get()));
  }
  ASSERT_TRUE(
      is_ok(h.host->run_command(R"({"cmd":"delete_for_everyone","peer":")" + h.peer_id + R"("})")));
  const fs::path snapshot = h.dir.path / "data" / "velsora-snapshot.bin";
  const auto written = fs::last_write_time(snapshot);
  for (int i = 0; i < 2000 && (fs::last_write_time(snapshot) == written ||
                               !checkpoint_files(h.folders(h.dir.path)).empty());
       ++i)
    ASSERT_TRUE(is_ok(h.send("after the delete " + std::to_string(i))));
  EXPECT_TRUE(h.gate.held());
  h.gate.release();
  ASSERT_EQ(backup.wait_for(kNeverAnswered), std::future_status::ready);
  auto path = backup.get();
  ASSERT_TRUE(path) << path.error();

  // The backup holds the account as it was when the export began, every file whole.
  TempDir fresh;
  fs::create_directories(fresh.path / "data");
  auto opened = AccountHost::open(h.config_at(fresh.path, &vl::webshell::posix_file_ops()));
  ASSERT_TRUE(opened.host) << message(*opened.refusal);
  auto restored = opened.host->restore_backup_file(*path, "correct horse battery");
  ASSERT_TRUE(restored) << message(restored.error());
  EXPECT_EQ(log_of(*opened.host), want);
  // The bodies the delete let go are removed by the next checkpoint after the export.
  h.gate.at_bodies = false;
  const auto bodies = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(h.dir.path / "data"))
      n += e.path().filename().string().starts_with("velsora-body-") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(bodies(), 3u);
  const auto second = fs::last_write_time(snapshot);
  for (int i = 0; i < 2000 && (fs::last_write_time(snapshot) == second ||
                               !checkpoint_files(h.folders(h.dir.path)).empty());
       ++i)
    ASSERT_TRUE(is_ok(h.send("after the export " + std::to_string(i))));
  EXPECT_EQ(bodies(), 0u);
}

// A file sent takes its pieces through the outbox, written ahead of their submit; a checkpoint
// that falls due then waits for the command's end, when the relay has them, so that the new
// snapshot (read at every start, and its mirror's copy) does not carry pieces already sent.
TEST(RealControllerCheckpoint, ACheckpointDueAsAFileIsSentLeavesItsPiecesOut) {
  Hosted h;
  const fs::path snapshot = h.dir.path / "data" / "velsora-snapshot.bin";
  const auto before = fs::last_write_time(snapshot);
  vl::Bytes data(1'500'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string sent = h.host->run_command(R"({"cmd":"send_attachment","peer":")" + h.peer_id +
                                               R"(","name":"f.bin","mime":"x/y","data_b64":")" +
                                               vl::crypto::base64_encode(data) + R"("})");
  ASSERT_TRUE(is_ok(sent)) << sent.substr(0, 200);
  for (int i = 0; i < 2000 && (fs::last_write_time(snapshot) == before ||
                               !checkpoint_files(h.folders(h.dir.path)).empty());
       ++i)
    ASSERT_TRUE(is_ok(h.send("after the file " + std::to_string(i))));
  ASSERT_NE(fs::last_write_time(snapshot), before) << "no checkpoint came";
  EXPECT_LT(fs::file_size(snapshot), data.size() / 4);
  EXPECT_LT(fs::file_size(h.dir.path / "state" / "velsora-account.mirror"), data.size() / 4);
}

}  // namespace
}  // namespace velsora::desktop::core
