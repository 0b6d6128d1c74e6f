// velsora-app-server as a process: who may call it, how it holds under hostile local clients,
// a conversation through POST /command alone, and the account surviving a restart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <vl/json/json.hpp>
#include <vl/test_support/temp_dir.hpp>

#include "raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using vl::json::Value;
namespace raw = velsora::loopback::testing;

using vl::test_support::TempDir;

// One velsora-app-server process; stopped with SIGTERM (and reaped) when it goes.
class Server {
 public:
  Server(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      static std::string bin = VL_APP_SERVER_BIN;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    auto read_line = [this] {
      std::string line;
      char ch;
      while (::read(out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      return line;
    };
    first_line_ = read_line();
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!first_line_.starts_with(prefix)) return;
    port_ = std::stoi(first_line_.substr(prefix.size()));
    // The second line comes at once with the first.
    pollfd ready{out_, POLLIN, 0};
    const std::string open = ::poll(&ready, 1, 5000) == 1 ? read_line() : std::string();
    if (open.starts_with("open ")) open_address_ = open.substr(5);
    if (const auto at = open_address_.find("#token="); at != std::string::npos)
      token_ = open_address_.substr(at + 7);
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The exit status after SIGTERM (or after the process ended by itself).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(out_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits for a process that is expected to end by itself.
  int wait_exit() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(out_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  // The address printed for a person to open, and the token it carries.
  const std::string& open_address() const { return open_address_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

  // POSTs a command as the page does and returns the envelope.
  Value command(const std::string& body) const {
    auto c = client();
    auto res = c.Post("/command", {{"Origin", origin()}, {"X-Velsora-Token", token_}}, body,
                      "application/json");
    if (!res || res->status != 200) throw std::runtime_error("command failed: " + body);
    auto v = vl::json::parse(res->body);
    if (!v) throw std::runtime_error("not JSON: " + res->body);
    return *v;
  }
  // The "result" of a command that must succeed.
  Value result(const std::string& body) const {
    Value v = command(body);
    if (v.find("ok") == nullptr || v.find("ok")->as_bool() != true)
      throw std::runtime_error("command refused: " + body + " -> " + vl::json::write(v));
    return *v.find("result");
  }
  std::string account_id() const {
    return std::string(*result(R"({"cmd":"account_id"})").find("account_id")->as_string());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string first_line_, open_address_, token_;
};

std::vector<std::string> args_for(const std::string& relay, const fs::path& data) {
  return {"--listen", "127.0.0.1:0", "--relay", relay,
          "--data",   data.string(), "--web",   VL_TEST_WEB_DIR};
}

class AppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velsora::devservice::DevService::start(velsora::devservice::Config{});
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }
  std::unique_ptr<velsora::devservice::DevService> service;
};

TEST_F(AppServer, RefusesOtherHostsOriginsAndBodiesThatAreNotJson) {
  TempDir data;
  Server s(args_for(service->base_url(), data.path));
  ASSERT_GT(s.port(), 0) << s.first_line();
  auto c = s.client();
  const std::string body = R"({"cmd":"account_id"})";
  const std::string own_host = "127.0.0.1:" + std::to_string(s.port());

  // A rebinding page reaches the port under its own name; another page names its origin.
  const std::vector<std::string> hosts = {"attacker.example:" + std::to_string(s.port()),
                                          "localhost:" + std::to_string(s.port()), "127.0.0.1:1"};
  for (const std::string& host : hosts) {
    auto r = c.Post("/command", {{"Host", host}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << host;
    auto page = c.Get("/", {{"Host", host}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << host;
  }
  const std::vector<std::string> origins = {"http://attacker.example", "null", "http://127.0.0.1:1",
                                            "https://" + own_host};
  for (const std::string& origin : origins) {
    auto r = c.Post("/command", {{"Origin", origin}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << origin;
  }
  // What a cross-site form can send without asking first.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=x", "application/jsonp"}) {
    auto r = c.Post("/command", {{"Origin", s.origin()}}, body, type);
    ASSERT_TRUE(r);
    // The server's own parser already refuses a multipart body that is not one (400).
    if (std::string_view(type).starts_with("multipart/"))
      EXPECT_TRUE(r->status == 400 || r->status == 415) << r->status;
    else
      EXPECT_EQ(r->status, 415) << type;
  }
  auto untyped = c.Post("/command", httplib::Headers{}, body.data(), body.size(), "");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 415);

  // The page itself, and a tool without an Origin, are served, both with the token.
  for (const httplib::Headers& h :
       {httplib::Headers{{"Origin", s.origin()}, {"X-Velsora-Token", s.token()}},
        httplib::Headers{{"X-Velsora-Token", s.token()}}}) {
    auto r = c.Post("/command", h, body, "application/json; charset=utf-8");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with(R"({"ok":true,"result":{"account_id":")")) << r->body;
  }
  // A command's reply travels as it is, whatever the client accepts.
  const std::string plainly = raw::exchange(
      s.port(), "POST /command HTTP/1.1\r\nHost: " + own_host +
                    "\r\nContent-Type: application/json\r\nX-Velsora-Token: " + s.token() +
                    "\r\nAccept-Encoding: gzip, deflate, br\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(raw::status_of(plainly), 200) << plainly;
  EXPECT_EQ(plainly.find("Content-Encoding"), std::string::npos) << plainly;
  EXPECT_TRUE(raw::body_of(plainly).starts_with(R"({"ok":true,"result":{"account_id":")"))
      << plainly;
  auto bad = c.Post("/command", {{"Origin", s.origin()}, {"X-Velsora-Token", s.token()}},
                    "{\"cmd\":", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, R"({"ok":false,"error":"malformed or unknown command"})");

  // The page: its index with the policy, its assets, nothing outside its folder.
  auto index = c.Get("/?backend=" + s.origin());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string csp = index->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.Get("/assets/missing-0000.js")->status, 404);
  EXPECT_EQ(c.Get("/conversation/anything")->body, index->body);
  for (const char* path :
       {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fCMakeLists.txt", "//etc/passwd"}) {
    auto r = c.Get(path);
    if (r && r->status == 200) {
      EXPECT_EQ(r->body, index->body) << path;
    }
  }
}

// A second Host, Origin or content type behind an own first one is refused as a foreign one
// would be, with the same words.
TEST_F(AppServer, RepeatedCallerHeadersAreRefusedAsForeignOnes) {
  TempDir data;
  Server s(args_for(service->base_url(), data.path));
  ASSERT_GT(s.port(), 0) << s.first_line();
  const std::string body = R"({"cmd":"account_id"})";
  auto post = [&](const std::string& headers) {
    return raw::exchange(s.port(), "POST /command HTTP/1.1\r\n" + headers +
                                       "X-Velsora-Token: " + s.token() +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body);
  };
  const std::string own = "Host: " + s.host() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string own_origin = "Origin: " + s.origin() + "\r\n";
  ASSERT_EQ(raw::status_of(post(own + own_origin + json)), 200);

  struct Case {
    std::string repeated, foreign;
    int status;
  };
  const std::vector<Case> cases = {
      {own + "Host: attacker.example\r\n" + json, "Host: attacker.example\r\n" + json, 403},
      {"Host: attacker.example\r\n" + own + json, "Host: attacker.example\r\n" + json, 403},
      {own + own_origin + "Origin: http://attacker.example\r\n" + json,
       own + "Origin: http://attacker.example\r\n" + json, 403},
      {own + own_origin + own_origin + json, own + "Origin: http://attacker.example\r\n" + json,
       403},
      {own + json + "Content-Type: text/plain\r\n", own + "Content-Type: text/plain\r\n", 415},
      {own + "Content-Type: text/plain\r\n" + json, own + "Content-Type: text/plain\r\n", 415},
  };
  for (const Case& c : cases) {
    const std::string repeated = post(c.repeated), foreign = post(c.foreign);
    EXPECT_EQ(raw::status_of(foreign), c.status) << c.foreign;
    // HTTP/1.1 asks for 400 on a second Host.
    const bool hosts = c.repeated.find("Host: attacker") != std::string::npos;
    EXPECT_EQ(raw::status_of(repeated), hosts ? 400 : c.status) << c.repeated;
    EXPECT_EQ(raw::body_of(repeated), raw::body_of(foreign)) << c.repeated;
    EXPECT_FALSE(raw::body_of(repeated).empty());
  }
  // No Host at all is a 400 too.
  EXPECT_EQ(raw::status_of(post(json)), 400);
}

// Only the holder of the printed address drives the account: every command carries the token
// that the server drew at start, and a new start draws a new one.
TEST_F(AppServer, CommandsNeedTheTokenOfThePrintedAddress) {
  TempDir data;
  std::string first_token;
  {
    Server s(args_for(service->base_url(), data.path));
    ASSERT_GT(s.port(), 0) << s.first_line();
    EXPECT_EQ(s.open_address().substr(0, s.open_address().find("#token=")),
              s.origin() + "/?backend=" + s.origin());
    ASSERT_EQ(s.token().size(), 64u) << s.open_address();
    EXPECT_EQ(s.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    first_token = s.token();

    auto c = s.client();
    const std::string body = R"({"cmd":"account_id"})";
    std::string wrong = s.token();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
      httplib::Headers headers;
      std::string text;
    };
    const std::string missing = "request refused: the command carries no token";
    const std::string bad = "request refused: the token is not this server's";
    const std::vector<Case> cases = {
        {{}, missing},
        {{{"Origin", s.origin()}}, missing},
        {{{"X-Velsora-Token", ""}}, missing},  // an empty header is not sent at all
        {{{"X-Velsora-Token", wrong}}, bad},
        {{{"X-Velsora-Token", s.token().substr(0, 63)}}, bad},
        {{{"X-Velsora-Token", s.token() + "0"}}, bad},
        {{{"X-Velsora-Token", s.token()}, {"X-Velsora-Token", wrong}}, bad},
    };
    for (const Case& k : cases) {
      auto r = c.Post("/command", k.headers, body, "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_TRUE(r->body.starts_with(k.text)) << r->body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    auto ok = c.Post("/command", {{"X-Velsora-Token", s.token()}}, body, "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The page needs none to load.
    EXPECT_EQ(c.Get("/")->status, 200);
  }
  Server again(args_for(service->base_url(), data.path));
  ASSERT_GT(again.port(), 0);
  EXPECT_EQ(again.token().size(), 64u);
  EXPECT_NE(again.token(), first_token);
  auto c = again.client();
  auto old = c.Post("/command", {{"X-Velsora-Token", first_token}}, R"({"cmd":"account_id"})",
                    "application/json");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 403);
}

// A body is counted while it streams, whatever its framing: an endless chunked body is refused
// once it passes the limit, without the server holding it; so is one that a few bytes of gzip
// would inflate past it. Other methods' bodies are never read.
TEST_F(AppServer, BodiesPastTheLimitAreRefusedWhileTheyStream) {
  TempDir data;
  Server s(args_for(service->base_url(), data.path));
  ASSERT_GT(s.port(), 0) << s.first_line();
  const std::size_t before = raw::resident_bytes(s.pid());
  ASSERT_GT(before, 0u);
  const std::size_t limit = 200u * 1024 * 1024;
  auto head = [&](const std::string& method) {
    return method + " /command HTTP/1.1\r\nHost: " + s.host() +
           "\r\nContent-Type: application/json\r\nX-Velsora-Token: " + s.token() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  const raw::Streamed endless = raw::stream_chunked(s.port(), head("POST"), limit);
  EXPECT_EQ(raw::status_of(endless.response), 413) << endless.response.substr(0, 200);
  EXPECT_TRUE(
      raw::body_of(endless.response).starts_with("request refused: the body is larger than 8 MiB"));
  // The server stops reading soon after 8 MiB (the rest sits in socket buffers).
  EXPECT_LT(endless.sent, 64u * 1024 * 1024);
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    const raw::Streamed other = raw::stream_chunked(s.port(), head(method), limit);
    EXPECT_EQ(raw::status_of(other.response), 405) << method;
    EXPECT_LT(other.sent, 64u * 1024 * 1024) << method;
  }
  const std::size_t after = raw::resident_bytes(s.pid());
  EXPECT_LT(after, before + 48u * 1024 * 1024) << before << " -> " << after;

  // A chunked command within the limit is taken.
  const std::string body = R"({"cmd":"account_id"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked = raw::exchange(
      s.port(), head("POST").substr(0, head("POST").size() - 2) + "Connection: close\r\n\r\n" +
                    size + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(raw::status_of(chunked), 200) << chunked;

  // 9 MiB of JSON that gzip makes a few kilobytes of.
  auto c = s.client();
  c.set_compress(true);
  const std::string inflating =
      R"({"cmd":"send","peer":"00","text":")" + std::string(9u * 1024 * 1024, 'a') + "\"}";
  auto r = c.Post("/command", {{"X-Velsora-Token", s.token()}}, inflating, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // A declared length past the limit is refused before it is sent.
  const std::string declared = raw::exchange(
      s.port(), "POST /command HTTP/1.1\r\nHost: " + s.host() +
                    "\r\nContent-Type: application/json\r\nX-Velsora-Token: " + s.token() +
                    "\r\nContent-Length: 209715200\r\n\r\n");
  EXPECT_EQ(raw::status_of(declared), 413);
  // And the server still answers.
  EXPECT_EQ(s.account_id().size(), 64u);
}

// Connections that send nothing, or a byte now and then, hold no worker that a command needs.
TEST_F(AppServer, SlowAndIdleConnectionsDoNotHoldUpACommand) {
  TempDir data;
  Server s(args_for(service->base_url(), data.path));
  ASSERT_GT(s.port(), 0) << s.first_line();
  s.account_id();  // the account is open
  raw::Hogs hogs(s.port(), 8, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them reach the workers
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.account_id().size(), 64u);
  const auto took = std::chrono::steady_clock::now() - start;
  hogs.release();
  // A generous bound: held workers made a command wait for as long as the slow clients kept
  // sending (here up to a minute); a free worker answers it at once.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Without --web the server serves the page that the build made.
TEST_F(AppServer, ServesThePageTheBuildMadeByDefault) {
#ifndef VL_BUILT_PAGE_DIR
  GTEST_SKIP() << "this build makes no page";
#else
  if (!fs::exists(fs::path(VL_BUILT_PAGE_DIR) / "index.html"))
    GTEST_SKIP() << "the page was not built";
  TempDir data;
  Server s(
      {"--listen", "127.0.0.1:0", "--relay", service->base_url(), "--data", data.path.string()});
  ASSERT_GT(s.port(), 0) << s.first_line();
  auto c = s.client();
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  // The built messenger, not the tests' stand-in page.
  EXPECT_EQ(index->body.find("index-test.js"), std::string::npos);
  const auto at = index->body.find("/assets/index-");
  ASSERT_NE(at, std::string::npos) << index->body;
  const std::string script = index->body.substr(at, index->body.find('"', at) - at);
  auto js = c.Get(script);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_GT(js->body.size(), 10000u);
  EXPECT_EQ(s.account_id().size(), 64u);
#endif
}

TEST(AppServerCommandLine, RefusesNonLoopbackAndMissingSettings) {
  TempDir data;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "0.0.0.0:0", "--relay", "http://127.0.0.1:9", "--data",
                                 data.path.string()},
        {"--listen", "localhost:0", "--relay", "http://127.0.0.1:9", "--data", data.path.string()},
        {"--listen", "127.0.0.1:0", "--relay", "http://127.0.0.1:9"},
        {"--listen", "127.0.0.1:0", "--data", data.path.string(), "--bogus", "x"}}) {
    std::string cmd = std::string(VL_APP_SERVER_BIN);
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    ::unsetenv("VELSORA_RELAY_URL");
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 2) << cmd;
  }
}

// Two accounts, each behind its own server, talk through the dev service with nothing but
// POST /command; then one restarts and the conversation goes on.
TEST_F(AppServer, TwoAccountsConverseAndOneSurvivesARestart) {
  TempDir da, db;
  auto a = std::make_unique<Server>(args_for(service->base_url(), da.path));
  Server b(args_for(service->base_url(), db.path));
  ASSERT_GT(a->port(), 0) << a->first_line();
  ASSERT_GT(b.port(), 0) << b.first_line();
  const std::string ida = a->account_id(), idb = b.account_id();
  ASSERT_EQ(ida.size(), 64u);
  EXPECT_NE(ida, idb);
  EXPECT_TRUE(a->result(R"({"cmd":"publish_self"})").is_null());
  EXPECT_TRUE(b.result(R"({"cmd":"publish_self"})").is_null());

  a->result(R"({"cmd":"add_contact","account_id":")" + idb + R"("})");
  a->result(R"({"cmd":"send","peer":")" + idb + R"(","text":"hello from a"})");

  // The poll that brings the message in; the envelopes may arrive over more than one poll.
  auto poll_until = [](const Server& s, const std::string& want) {
    for (int i = 0; i < 50; ++i) {
      Value r = s.result(R"({"cmd":"poll"})");
      for (const Value& m : *r.find("messages")->as_array())
        if (m.find("text") && m.find("text")->is_string() && *m.find("text")->as_string() == want)
          return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("never received: " + want);
  };
  Value got = poll_until(b, "hello from a");
  EXPECT_EQ(*got.find("peer")->as_string(), ida);

  b.result(R"({"cmd":"send","peer":")" + ida + R"(","text":"hello from b"})");
  poll_until(*a, "hello from b");

  // A stops (SIGTERM persists), comes back from its folder as the same account with its
  // session, and writes again.
  EXPECT_EQ(a->stop(), 0);
  EXPECT_TRUE(fs::exists(da.path / "velsora-snapshot.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((da.path / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  a = std::make_unique<Server>(args_for(service->base_url(), da.path));
  ASSERT_GT(a->port(), 0) << a->first_line();
  EXPECT_EQ(a->account_id(), ida);
  Value history = a->result(R"({"cmd":"history","peer":")" + idb + R"("})");
  ASSERT_NE(history.find("messages"), nullptr);
  EXPECT_EQ(history.find("messages")->as_array()->size(), 2u);
  a->result(R"({"cmd":"send","peer":")" + idb + R"(","text":"after the restart"})");
  poll_until(b, "after the restart");
}

// The account is only ever opened with its own key: a folder whose key went missing is not
// started over.
TEST_F(AppServer, RefusesAnAccountWhoseKeyIsGone) {
  TempDir data;
  {
    Server s(args_for(service->base_url(), data.path));
    ASSERT_GT(s.port(), 0);
    s.result(R"({"cmd":"publish_self"})");
  }
  ASSERT_TRUE(fs::exists(data.path / "velsora-snapshot.bin"));
  fs::remove(data.path / "device.key");
  Server again(args_for(service->base_url(), data.path));
  EXPECT_EQ(again.port(), 0);
  EXPECT_EQ(again.wait_exit(), 1);
  EXPECT_TRUE(fs::exists(data.path / "velsora-snapshot.bin"));
  EXPECT_FALSE(fs::exists(data.path / "device.key"));
}

}  // namespace
