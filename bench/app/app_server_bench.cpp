// The web-mode backend as a browser meets it: reading back a conversation that holds one 2 MB
// attachment through POST /command, with the Accept-Encoding a browser sends and with none.
// What is timed is the whole exchange on loopback (the server's work, any compression, the
// transfer and the client's decoding), so each benchmark uses real time. And one send as the
// page makes it, on an account whose log was filled by real sends; and a backlog of texts taken
// by the page's polls, against the dev service program as scripts/run starts it (with its state
// kept) and without; and a submit to that program as its mailboxes fill.
//
// VELSORA_APP_SERVER_BIN names another velsora-app-server to measure (an older build, say);
// VELSORA_DEV_SERVICE_OTHER_BIN another velsora-dev-service, measured beside this build's in the
// same run (the benchmarks with other_build:1).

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
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/sealedbox/envelope.hpp>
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

// The dev service program on a port of its own, with its state in `state` when one is given;
// stopped with SIGTERM at exit. `other` runs the build VELSORA_DEV_SERVICE_OTHER_BIN names.
class ServiceProcess {
 public:
  static const char* other_bin() {
    const char* other = std::getenv("VELSORA_DEV_SERVICE_OTHER_BIN");
    return other != nullptr && *other != '\0' ? other : nullptr;
  }

  ServiceProcess(bool other, const std::optional<fs::path>& state) {
    const std::string bin = other ? other_bin() : VL_DEV_SERVICE_BIN;
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (state) {
        ::execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", "--state", state->c_str(),
                static_cast<char*>(nullptr));
      } else {
        ::execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    std::string first;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') first.push_back(ch);
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (!first.starts_with(prefix)) fail("no address from " + bin + ": " + first);
    url_ = first.substr(prefix.size());
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
};

// A fresh temporary folder, removed at exit.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "vl-appsrv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The benchmarks of another build are skipped when none is named.
bool skipped_without_other(benchmark::State& state, bool other) {
  if (!other || ServiceProcess::other_bin() != nullptr) return false;
  state.SkipWithError("VELSORA_DEV_SERVICE_OTHER_BIN names no other build");
  return true;
}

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

  // Over an in-process service, or the one at `relay`.
  explicit SendingPair(std::size_t stored, std::string relay = "") {
    if (relay.empty()) {
      auto started = velsora::devservice::DevService::start(velsora::devservice::Config{});
      if (!started) fail("dev service: " + started.error());
      service = std::move(*started);
      relay = service->base_url();
    }
    std::string tmpl = (fs::temp_directory_path() / "vl-appsrv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    dir = tmpl;
    a = std::make_unique<ServerProcess>(relay, dir / "a");
    b = std::make_unique<ServerProcess>(relay, dir / "b");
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
// the whole backlog in one poll answers only then. The relay is the dev service program, with
// its state kept in a file as scripts/run has it (state:1) or none.
void BM_ServerPollBacklog(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  const bool other = state.range(2) != 0;
  if (skipped_without_other(state, other)) return;
  TempFolder folder;
  std::optional<fs::path> kept;
  if (state.range(1) != 0) kept = folder.path / "service" / "state.json";
  ServiceProcess service(other, kept);
  SendingPair p(3, service.url());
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
    ->ArgNames({"waiting", "state", "other_build"})
    ->ArgsProduct({{200, 1000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// A submit body of one sealed envelope to `route` under a replay token of its own.
std::string submit_body(const std::string& route, const std::string& envelope_hex,
                        std::uint64_t token) {
  std::array<std::uint8_t, 32> t{};
  for (int i = 0; i < 8; ++i)
    t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(token >> (8 * i));
  return R"({"ciphertext":")" + envelope_hex +
         R"(","max_ciphertext_len":1048576,"max_queue_ttl_s":86400,"outbound_send":{"accepted":true,)"
         R"("can_persist_ciphertext":true,"can_send":true,"reason_code":0,"requires_user_action":false},)"
         R"("padding_bucket":3,"queue_ttl_s":86400,"replay_token":")" +
         vl::crypto::hex_encode(t) + R"(","route_id":")" + route + R"(","sealed_header":")" +
         std::string(192, '5') + R"("})";
}

std::string route_hex(std::uint64_t n) {
  std::array<std::uint8_t, 32> r{};
  r.fill(0x11);
  for (int i = 0; i < 8; ++i)
    r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return vl::crypto::hex_encode(r);
}

// The sealed envelope a client sends for a short text; the service checks that it decodes.
std::string sealed_envelope_hex() {
  std::array<std::uint8_t, 32> recipient{};
  recipient[0] = 9;
  velsora::sealedbox::EnvelopeHeader header;
  auto env = velsora::sealedbox::seal_envelope(recipient, vl::as_bytes("a short text"), header,
                                               velsora::sealedbox::EnvelopeProfile{});
  if (!env) fail("seal");
  return vl::crypto::hex_encode(velsora::sealedbox::encode_sealed_envelope(*env));
}

// One submit to the dev service program while `waiting` envelopes wait in it (over ten other
// routes, as many people's mailboxes), with its state kept in a file (state:1) or none. With a
// state, the envelopes are put in the older state file's form, which either build opens (this
// one carries it over): submitting ten thousand through a service that rewrites its whole file
// each time would take hours. The figure of note is the median.
void BM_DevServiceSubmit(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  const bool kept = state.range(1) != 0;
  const bool other = state.range(2) != 0;
  if (skipped_without_other(state, other)) return;
  TempFolder folder;
  const std::string envelope = sealed_envelope_hex();
  std::optional<fs::path> file;
  if (kept) {
    file = folder.path / "service" / "state.json";
    fs::create_directories(file->parent_path());
    std::ifstream in(fs::path(VL_DEV_SERVICE_FIXTURES) / "state-format1.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto root = vl::json::parse(text.str());
    if (!root) fail("the older state file's fixture does not parse");
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         86400;
    vl::json::Value routes = vl::json::Value::array();
    for (std::uint64_t r = 0; r < 10; ++r) {
      vl::json::Value envs = vl::json::Value::array();
      for (std::size_t i = r; i < waiting; i += 10) {
        vl::json::Value e = vl::json::Value::object();
        e.set("ciphertext", vl::json::Value::string(envelope));
        e.set("expires", vl::json::Value::number(static_cast<std::int64_t>(expires)));
        envs.push_back(std::move(e));
      }
      vl::json::Value o = vl::json::Value::object();
      o.set("route", vl::json::Value::string(route_hex(r)));
      o.set("envelopes", std::move(envs));
      routes.push_back(std::move(o));
    }
    vl::json::Value relay = vl::json::Value::object();
    relay.set("routes", std::move(routes));
    relay.set("tokens", vl::json::Value::array());
    root->set("relay", std::move(relay));
    std::ofstream(*file, std::ios::binary) << vl::json::write(*root);
  }
  ServiceProcess service(other, file);
  httplib::Client c("127.0.0.1", service.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(120, 0);
  std::uint64_t token = 1;
  const auto submit = [&](const std::string& route) {
    auto r = c.Post("/relay/submit", submit_body(route, envelope, token++), "application/json");
    if (!r || r->status != 200) fail("submit refused: " + (r ? r->body : std::string("no answer")));
  };
  if (!kept) {
    for (std::size_t i = 0; i < waiting; ++i) submit(route_hex(i % 10));
  }
  std::vector<double> took;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    submit(route_hex(10));
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(d.count());
    took.push_back(d.count() * 1e3);
  }
  std::sort(took.begin(), took.end());
  state.counters["median_ms"] = took[took.size() / 2];
}

BENCHMARK(BM_DevServiceSubmit)
    ->ArgNames({"waiting", "state", "other_build"})
    ->ArgsProduct({{10, 10000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace
