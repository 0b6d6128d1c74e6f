#pragma once
// What the tests of velsora-app-server processes share: temporary folders, a small file system
// that can fill up or turn read-only, one server process with its standard error, the commands
// and histories they read, and two accounts that have answered each other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace velsora::e2e {

namespace fs = std::filesystem;
namespace ds = velsora::devservice;
using vl::json::Value;
using namespace std::chrono_literals;

using vl::test_support::TempDir;

// A small tmpfs the test mounts (it runs as root in CI); unmounted when it goes.
struct SmallDisk {
  TempDir dir;
  bool mounted = false;
  explicit SmallDisk(const char* size) {
    const std::string opts = std::string("size=") + size + ",mode=0700";
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  bool set_read_only(bool ro) {
    const unsigned long flags =
        static_cast<unsigned long>(MS_REMOUNT) | (ro ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
    return ::mount("tmpfs", dir.path.c_str(), "tmpfs", flags, nullptr) == 0;
  }
  // Takes every free byte with one filler file.
  void fill() {
    const int fd = ::open((dir.path / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    for (int i = 0; i < 1 << 20; ++i)
      if (::write(fd, block.data(), block.size()) <= 0) break;
    ::close(fd);
  }
  void unfill() { fs::remove(dir.path / "filler"); }
};

// One velsora-app-server process, with its standard error kept.
class Server {
 public:
  // `state`: the mirror's folder, when the server is to keep one.
  Server(const std::string& relay, const fs::path& data,
         const std::optional<fs::path>& state = std::nullopt)
      : data_(data) {
    // Kept off the data folder, whose file system a test may fill or make read-only.
    static int serial = 0;
    err_path_ = fs::temp_directory_path() / ("vl-durable-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++serial) + ".stderr");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      // VELSORA_APP_SERVER_BIN runs the same tests on another build (an older one, say).
      const char* other = std::getenv("VELSORA_APP_SERVER_BIN");
      std::vector<std::string> args = {
          other != nullptr && *other != '\0' ? other : VL_APP_SERVER_BIN,
          "--listen",
          "127.0.0.1:0",
          "--relay",
          relay,
          "--data",
          data.string(),
          "--web",
          VL_TEST_WEB_DIR};
      if (state) {
        args.push_back("--state");
        args.push_back(state->string());
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    char ch;
    while (::read(out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.starts_with(prefix)) {
      port_ = std::stoi(line.substr(prefix.size()));
      // The next line is the address a person opens; its fragment holds the commands' token.
      std::string open;
      while (::read(out_, &ch, 1) == 1 && ch != '\n') open.push_back(ch);
      if (const auto at = open.find("#token="); at != std::string::npos)
        token_ = open.substr(at + 7);
    }
  }
  ~Server() {
    stop(SIGTERM);
    std::error_code ec;
    fs::remove(err_path_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int stop(int sig) {
    if (pid_ <= 0) return status_;
    if (sig != 0) ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(out_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  int wait_exit() { return stop(0); }
  int port() const { return port_; }
  std::string stderr_text() const {
    std::ifstream f(err_path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The reply envelope, or nullopt when the process went away before answering.
  std::optional<Value> try_command(const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto res = c.Post("/command", {{"X-Velsora-Token", token_}}, body, "application/json");
    if (!res || res->status != 200) return std::nullopt;
    auto v = vl::json::parse(res->body);
    if (!v) return std::nullopt;
    return *v;
  }
  Value command(const std::string& body) const {
    auto v = try_command(body);
    if (!v) throw std::runtime_error("no answer to " + body);
    return *v;
  }
  Value result(const std::string& body) const {
    Value v = command(body);
    if (v.find("ok") == nullptr || v.find("ok")->as_bool() != true)
      throw std::runtime_error("refused: " + body + " -> " + vl::json::write(v));
    return *v.find("result");
  }
  std::string id() const {
    return *result(R"({"cmd":"account_id"})").find("account_id")->as_string();
  }

 private:
  fs::path data_, err_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
  int status_ = -1;
};

inline std::string send_body(const std::string& peer, const std::string& text) {
  Value b = Value::object();
  b.set("cmd", Value::string("send"));
  b.set("peer", Value::string(peer));
  b.set("text", Value::string(text));
  return vl::json::write_sorted(b);
}

inline std::string error_of(const Value& reply) {
  const Value* e = reply.find("error");
  return e != nullptr && e->is_string() ? *e->as_string() : std::string();
}
inline std::string code_of(const Value& reply) {
  const Value* c = reply.find("code");
  return c != nullptr && c->is_string() ? *c->as_string() : std::string();
}
inline bool ok(const Value& reply) {
  return reply.find("ok") != nullptr && reply.find("ok")->as_bool() == true;
}

// Texts of a conversation's history, in order.
inline std::vector<std::string> history(const Server& s, const std::string& peer) {
  std::vector<std::string> out;
  Value r = s.result(R"({"cmd":"history","peer":")" + peer + R"("})");
  for (const Value& m : *r.find("messages")->as_array())
    out.push_back(*m.find("text")->as_string());
  return out;
}

inline std::size_t count_of(const std::vector<std::string>& texts, const std::string& t) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), t));
}

// Polls until `want` is in the history with peer (bounded).
inline void poll_until(const Server& s, const std::string& peer, const std::string& want) {
  for (int i = 0; i < 60; ++i) {
    (void)s.command(R"({"cmd":"poll"})");
    if (count_of(history(s, peer), want) > 0) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("never received: " + want);
}

// Waits (bounded) until pred holds.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline ds::AccountId route_of(const std::string& hex) {
  ds::AccountId id{};
  for (std::size_t i = 0; i < 32; ++i)
    id.raw()[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return id;
}

class Durability : public ::testing::Test {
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

  // Two accounts whose session has been answered both ways.
  void converse(Server& a, Server& b) {
    ida = a.id();
    idb = b.id();
    a.result(R"({"cmd":"publish_self"})");
    b.result(R"({"cmd":"publish_self"})");
    a.result(R"({"cmd":"add_contact","account_id":")" + idb + R"("})");
    a.result(send_body(idb, "hello"));
    poll_until(b, ida, "hello");
    b.result(send_body(ida, "hello back"));
    poll_until(a, idb, "hello back");
  }

  // `a` sends `n` messages to `b`, and both take what follows from them: on such a log most
  // writes are state records in the journal beside the snapshot.
  void send_fillers(Server& a, Server& b, int n) {
    for (int i = 0; i < n; ++i) a.result(send_body(idb, "filler " + std::to_string(i)));
    if (n > 0) poll_until(b, ida, "filler " + std::to_string(n - 1));
    (void)a.command(R"({"cmd":"poll"})");
  }

  // `a` sends `n` texts ("`tag` 0", ...) to `b`, whose poll is killed once it has taken every
  // one: they are in b's journal alone (the relay, told they were kept, holds none of them).
  // The texts; none when the poll never got that far.
  std::vector<std::string> kill_poll_after(Server& a, Server& b, int n, const std::string& tag) {
    (void)a.command(R"({"cmd":"poll"})");
    (void)b.command(R"({"cmd":"poll"})");
    if (!service->queue(route_of(idb)).empty()) return {};
    std::vector<std::string> sent;
    for (int i = 0; i < n; ++i) {
      sent.push_back(tag + " " + std::to_string(i));
      a.result(send_body(idb, sent.back()));
    }
    // The poll fetches the n and hears that none is left (n + 1 requests), journals them, and
    // then tells the relay they were kept: that request is held, and goes through once the
    // receiver is gone.
    ds::Fault hold = ds::Fault::hold("GET", "/relay/poll/*", 600s, ds::Fault::Act::Proceed);
    hold.route = route_of(idb);
    hold.skip = n + 1;
    service->script(hold);
    const std::size_t before = service->count("GET", "/relay/poll/" + idb);
    std::thread poller([&] { (void)b.try_command(R"({"cmd":"poll"})"); });
    const bool held = eventually([&] {
      return service->count("GET", "/relay/poll/" + idb) >=
             before + static_cast<std::size_t>(n) + 2;
    });
    b.stop(SIGKILL);
    poller.join();
    service->clear_faults();
    service->release_holds();
    if (!held) return {};
    return sent;
  }

  // Every text in `sent` is exactly once in both histories; then both sides write once more.
  void check_whole(Server& a, Server& b, const std::vector<std::string>& sent,
                   const std::string& tag) {
    a.result(send_body(idb, "after " + tag));
    poll_until(b, ida, "after " + tag);
    const auto at_b = history(b, ida);
    const auto at_a = history(a, idb);
    for (const std::string& t : sent) {
      EXPECT_EQ(count_of(at_b, t), 1u) << t << " at the receiver";
      EXPECT_EQ(count_of(at_a, t), 1u) << t << " at the sender";
    }
    b.result(send_body(ida, "reply after " + tag));
    poll_until(a, idb, "reply after " + tag);
  }

  std::unique_ptr<ds::DevService> service;
  std::string ida, idb;
};

// Where each record of a journal starts, for the first `records` of them.
inline std::vector<std::size_t> record_starts(const std::string& all, std::size_t records) {
  std::vector<std::size_t> at = {0};
  for (std::size_t i = 0; i < records && at.back() + 4 <= all.size(); ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + at.back());
    at.push_back(at.back() + 4 +
                 (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24));
  }
  return at;
}

// Where each of the last `records` records of a journal starts, and where the last one ends.
inline std::vector<std::size_t> last_record_starts(const std::string& all, std::size_t records) {
  std::vector<std::size_t> at = {0};
  while (at.back() + 4 <= all.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + at.back());
    const std::size_t n = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    if (n == 0 || at.back() + 4 + n > all.size()) break;  // the zeros written ahead
    at.push_back(at.back() + 4 + n);
  }
  if (at.size() > records + 1)
    at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(records + 1));
  return at;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string group_send_body(const std::string& group, const std::string& text) {
  Value b = Value::object();
  b.set("cmd", Value::string("group_send"));
  b.set("group", Value::string(group));
  b.set("text", Value::string(text));
  return vl::json::write_sorted(b);
}

inline std::string attachment_body(const std::string& peer, const std::string& name,
                                   std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i % 26);
  Value b = Value::object();
  b.set("cmd", Value::string("send_attachment"));
  b.set("data_b64", Value::string(vl::crypto::base64_encode(vl::as_bytes(data))));
  b.set("mime", Value::string("text/plain"));
  b.set("name", Value::string(name));
  b.set("peer", Value::string(peer));
  return vl::json::write_sorted(b);
}

}  // namespace velsora::e2e
