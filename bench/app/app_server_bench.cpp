// The web-mode backend as a browser meets it: reading back a conversation that holds one 2 MB
// attachment through POST /command, with the Accept-Encoding a browser sends and with none.
// What is timed is the whole exchange on loopback (the server's work, any compression, the
// transfer and the client's decoding), so each benchmark uses real time. And one send as the
// page makes it, on an account whose log was filled by real sends; and a backlog of texts taken
// by the page's polls.
//
// VELSORA_APP_SERVER_BIN names another velsora-app-server to measure (an older build, say).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "app_server_bench: %s\n", what.c_str());
  std::abort();
}

// One server process on a data folder of its own; stopped with SIGTERM at exit.
class ServerProcess {
 public:
  ServerProcess(const std::string& relay, const fs::path& data) {
    const char* other = std::getenv("VELSORA_APP_SERVER_BIN");
    const std::string bin = other != nullptr && *other != '\0' ? other : VL_APP_SERVER_BIN;
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", "--relay", relay.c_str(),
              "--data", data.c_str(), "--web", VL_BENCH_WEB_DIR, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    const std::string first = line();
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!first.starts_with(prefix)) fail("no address from " + bin + ": " + first);
    port_ = std::stoi(first.substr(prefix.size()));
    // A build that draws a token prints it in its second line, at once; an older one prints none.
    pollfd ready{out_, POLLIN, 0};
    const std::string open = ::poll(&ready, 1, 2000) == 1 ? line() : std::string();
    if (const auto at = open.find("#token="); at != std::string::npos) token_ = open.substr(at + 7);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  httplib::Headers headers(const std::string& accept_encoding) const {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("X-Velsora-Token", token_);
    if (!accept_encoding.empty()) h.emplace("Accept-Encoding", accept_encoding);
    return h;
  }

  std::string post(httplib::Client& c, const std::string& body,
                   const std::string& accept_encoding = "") const {
    auto r = c.Post("/command", headers(accept_encoding), body, "application/json");
    if (!r || r->status != 200) fail("command failed: " + body.substr(0, 80));
    return std::move(r->body);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // An older server takes a whole backlog in one poll: a thousand took minutes.
    c.set_read_timeout(900, 0);
    c.set_keep_alive(true);
    return c;
  }

 private:
  std::string line() {
    std::string s;
    char ch;
    while (::read(out_, &ch, 1) == 1 && ch != '\n') s.push_back(ch);
    return s;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
};

std::string field(const std::string& reply, const char* name) {
  auto v = vl::json::parse(reply);
  const vl::json::Value* result = v ? v->find("result") : nullptr;
  const vl::json::Value* f = result ? result->find(name) : nullptr;
  if (f == nullptr || !f->is_string())
    fail(std::string("no ") + name + " in " + reply.substr(0, 200));
  return *f->as_string();
}

// Two accounts and one conversation in which the first sent a 2 MB file (random bytes: no
// compression shrinks them, as with most photos).
struct Conversation {
  std::unique_ptr<velsora::devservice::DevService> service;
  fs::path dir;
  std::unique_ptr<ServerProcess> a, b;
  std::string peer;

  Conversation() {
    auto started = velsora::devservice::DevService::start(velsora::devservice::Config{});
    if (!started) fail("dev service: " + started.error());
    service = std::move(*started);
    std::string tmpl = (fs::temp_directory_path() / "vl-appsrv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    dir = tmpl;
    a = std::make_unique<ServerProcess>(service->base_url(), dir / "a");
    b = std::make_unique<ServerProcess>(service->base_url(), dir / "b");
    auto ca = a->client(), cb = b->client();
    a->post(ca, R"({"cmd":"publish_self"})");
    b->post(cb, R"({"cmd":"publish_self"})");
    peer = field(b->post(cb, R"({"cmd":"account_id"})"), "account_id");
    a->post(ca, R"({"cmd":"add_contact","account_id":")" + peer + R"("})");
    const vl::Bytes file = vl::crypto::os_random().bytes(2u * 1024 * 1024);
    a->post(ca, R"({"cmd":"send_attachment","peer":")" + peer +
                    R"(","name":"photo.jpg","mime":"image/jpeg","data_b64":")" +
                    vl::crypto::base64_encode(file) + R"("})");
  }
  ~Conversation() {
    a.reset();
    b.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Conversation& conversation() {
  static Conversation c;
  return c;
}

void read_back(benchmark::State& state, const std::string& accept_encoding) {
  Conversation& conv = conversation();
  auto c = conv.a->client();
  const std::string history = R"({"cmd":"history","peer":")" + conv.peer + R"("})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = conv.a->post(c, history, accept_encoding);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  if (bytes < 2u * 1024 * 1024) fail("the history holds no attachment");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// What chromium sends.
void BM_HistoryWithAttachment_BrowserEncodings(benchmark::State& state) {
  read_back(state, "gzip, deflate, br");
}
void BM_HistoryWithAttachment_NoEncoding(benchmark::State& state) { read_back(state, ""); }

BENCHMARK(BM_HistoryWithAttachment_BrowserEncodings)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_HistoryWithAttachment_NoEncoding)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Two accounts on an answered session, the first holding `stored` messages, every one of them
// sent through its server (the second polls now and then, so that the relay does not pile up).
struct SendingPair {
  std::unique_ptr<velsora::devservice::DevService> service;
  fs::path dir;
  std::unique_ptr<ServerProcess> a, b;
  std::string peer, self;

  explicit SendingPair(std::size_t stored) {
    auto started = velsora::devservice::DevService::start(velsora::devservice::Config{});
    if (!started) fail("dev service: " + started.error());
    service = std::move(*started);
    std::string tmpl = (fs::temp_directory_path() / "vl-appsrv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    dir = tmpl;
    a = std::make_unique<ServerProcess>(service->base_url(), dir / "a");
    b = std::make_unique<ServerProcess>(service->base_url(), dir / "b");
    auto ca = client(*a), cb = client(*b);
    a->post(ca, R"({"cmd":"publish_self"})");
    b->post(cb, R"({"cmd":"publish_self"})");
    peer = field(b->post(cb, R"({"cmd":"account_id"})"), "account_id");
    self = field(a->post(ca, R"({"cmd":"account_id"})"), "account_id");
    a->post(ca, R"({"cmd":"add_contact","account_id":")" + peer + R"("})");
    send(ca, "hi");
    b->post(cb, R"({"cmd":"poll"})");
    b->post(cb, R"({"cmd":"send","peer":")" + self + R"(","text":"hi back"})");
    a->post(ca, R"({"cmd":"poll"})");
    for (std::size_t i = 3; i < stored; ++i) {
      send(ca, "a message of an ordinary length, as people write them #" + std::to_string(i));
      if (i % 200 == 0) b->post(cb, R"({"cmd":"poll"})");
    }
    b->post(cb, R"({"cmd":"poll"})");
    a->post(ca, R"({"cmd":"poll"})");
  }
  ~SendingPair() {
    a.reset();
    b.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A page's request goes out in one piece; without this the body waits for the acknowledgement
  // of the headers (tens of milliseconds) and the figure is the network stack's, not the server's.
  static httplib::Client client(const ServerProcess& s) {
    httplib::Client c = s.client();
    c.set_tcp_nodelay(true);
    return c;
  }
  void send(httplib::Client& ca, const std::string& text) const {
    const std::string reply =
        a->post(ca, R"({"cmd":"send","peer":")" + peer + R"(","text":")" + text + R"("})");
    if (!reply.starts_with(R"({"ok":true)")) fail("send refused: " + reply.substr(0, 200));
  }
};

// One send through the server on an account that holds `stored` messages; the figure of note
// is the median (the mean carries the odd slow fsync).
void BM_ServerSend(benchmark::State& state) {
  SendingPair p(static_cast<std::size_t>(state.range(0)));
  auto ca = SendingPair::client(*p.a);
  std::vector<double> took;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.send(ca, "a message of an ordinary length, as people write them");
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(d.count());
    took.push_back(d.count() * 1e3);
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) state.counters["median_ms"] = took[took.size() / 2];
}

BENCHMARK(BM_ServerSend)
    ->ArgName("stored")
    ->Arg(100)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

// A backlog of `waiting` texts taken by the page's polls through the server, each poll sent as
// soon as the one before it answered (as the page does while more waits): the time until the
// first answer that carries messages, and until every one has come. An older server that takes
// the whole backlog in one poll answers only then.
void BM_ServerPollBacklog(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  SendingPair p(3);
  auto ca = SendingPair::client(*p.a);
  auto cb = SendingPair::client(*p.b);
  std::vector<double> first_ms;
  std::vector<double> polls;
  for (auto _ : state) {
    for (std::size_t i = 0; i < waiting; ++i) p.send(ca, "waiting #" + std::to_string(i));
    std::size_t taken = 0;
    std::size_t asked = 0;
    double first = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (taken < waiting && asked < 10 * waiting) {
      const std::string reply = p.b->post(cb, R"({"cmd":"poll"})");
      ++asked;
      auto v = vl::json::parse(reply);
      if (!v || v->find("result") == nullptr) fail("poll refused: " + reply.substr(0, 200));
      const auto* got = v->find("result")->find("messages")->as_array();
      if (!got->empty() && first == 0) {
        first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      taken += got->size();
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (taken < waiting) fail("the backlog never came");
    state.SetIterationTime(d.count());
    first_ms.push_back(first * 1e3);
    polls.push_back(static_cast<double>(asked));
    p.a->post(ca, R"({"cmd":"poll"})");  // the receipts
  }
  std::sort(first_ms.begin(), first_ms.end());
  state.counters["first_answer_ms"] = first_ms[first_ms.size() / 2];
  state.counters["polls"] = polls.back();
}

BENCHMARK(BM_ServerPollBacklog)
    ->ArgName("waiting")
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
