// The controller end to end against the in-process service on loopback: the sealed snapshot
// built and restored as the account's state grows (sessions, logged messages, queued items),
// the latency of one send, a group send to fifteen members, and a 4 MiB attachment from the
// sender's command to the receipt that marks it delivered.
//
// Every figure is wall time (the relay runs on its own threads), so each benchmark uses real
// time. Accounts are made once per benchmark, outside the timed loop; the relay's queues are
// drained with the timer paused so they never grow towards its limits. An account that holds a
// long log has it from its snapshot: the log is written into the record, and the account
// restarted from it, as a start finds a grown account.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <velsora/client/peer.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/snapshots.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/clock.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace {

using velsora::controller::AppController;
using velsora::controller::testing::append_message;
using velsora::controller::testing::restored_with;
using velsora::model::AppSnapshot;
using vl::json::Value;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "app_bench: %s\n", what.c_str());
  std::abort();
}

// One service for the whole program: starting it per benchmark would only add noise.
velsora::devservice::DevService& service() {
  static std::unique_ptr<velsora::devservice::DevService> s = [] {
    auto started = velsora::devservice::DevService::start(velsora::devservice::Config{});
    if (!started) fail("dev service: " + started.error());
    return std::move(*started);
  }();
  return *s;
}

std::unique_ptr<velsora::client::RelayTransport> relay() {
  return std::make_unique<velsora::client::HttpRelayTransport>(service().base_url());
}

// Port 9 on loopback: nothing answers, so every submit fails as unreachable.
std::unique_ptr<velsora::client::RelayTransport> unreachable() {
  return std::make_unique<velsora::client::HttpRelayTransport>("http://127.0.0.1:9");
}

const std::string kNull = R"({"ok":true,"result":null})";

struct Account {
  AppController c;
  std::string id;

  Account()
      : c(velsora::controller::new_controller(relay())),
        id(vl::crypto::hex_encode(c.account_id().view())) {
    must(R"({"cmd":"publish_self"})");
  }

  std::string run(const std::string& body) {
    return velsora::controller::handle_command_json(c, body);
  }
  // Runs a body whose reply must be the plain success.
  void must(const std::string& body) {
    const std::string reply = run(body);
    if (reply != kNull) fail(body.substr(0, 80) + " -> " + reply);
  }
  Value result(const std::string& body) {
    const std::string text = run(body);
    auto reply = vl::json::parse(text);
    if (!reply || reply->find("ok") == nullptr || reply->find("ok")->as_bool() != true) {
      fail(body.substr(0, 80) + " -> " + text.substr(0, 200));
    }
    return *reply->find("result");
  }
  void add(const Account& other) {
    must(R"({"cmd":"add_contact","account_id":")" + other.id + R"("})");
  }
  std::size_t poll() { return result(R"({"cmd":"poll"})").find("messages")->as_array()->size(); }
};

std::string send_body(const std::string& peer, const std::string& text) {
  Value body = Value::object();
  body.set("cmd", Value::string("send"));
  body.set("peer", Value::string(peer));
  body.set("text", Value::string(text));
  return vl::json::write_sorted(body);
}

std::string group_send_body(const std::string& gid, const std::string& text) {
  Value body = Value::object();
  body.set("cmd", Value::string("group_send"));
  body.set("group", Value::string(gid));
  body.set("text", Value::string(text));
  return vl::json::write_sorted(body);
}

// Two accounts whose sessions have been answered both ways, so every send is an ordinary one.
struct Pair {
  std::unique_ptr<Account> a = std::make_unique<Account>();
  std::unique_ptr<Account> b = std::make_unique<Account>();
  Pair() {
    a->add(*b);
    a->must(send_body(b->id, "hi"));
    (void)b->poll();
    (void)a->poll();
    b->must(send_body(a->id, "hi back"));
    (void)a->poll();
    (void)b->poll();
  }
  void drain() {
    (void)b->poll();
    (void)a->poll();
  }
};

const std::string kText = "A line of ordinary length, about as long as most chat messages are.";

// ---------------------------------------------------------------------------------------------
// Snapshot against state size

// Published accounts to open sessions to, shared by every state size.
std::vector<std::unique_ptr<Account>>& peers(std::size_t n) {
  static std::vector<std::unique_ptr<Account>> pool;
  while (pool.size() < n) pool.push_back(std::make_unique<Account>());
  return pool;
}

// An account holding `sessions` outbound sessions, `messages` logged messages spread over them
// and `outbox` items queued while the relay was unreachable.
Account& account_with(std::size_t sessions, std::size_t messages, std::size_t outbox) {
  static std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::unique_ptr<Account>> made;
  auto& slot = made[{sessions, messages, outbox}];
  if (slot) return *slot;
  slot = std::make_unique<Account>();
  Account& x = *slot;
  auto& pool = peers(sessions);
  for (std::size_t i = 0; i < sessions; ++i) {
    x.add(*pool[i]);
    x.must(send_body(pool[i]->id, kText));  // the first message opens the session
  }
  // Every other message outgoing, and taken by the relay at once.
  const std::string digest(64, 'a');
  const std::int64_t now = x.c.now();
  x.c = restored_with(std::move(x.c), [&](AppSnapshot& s) {
    while (s.log.size() < messages) {
      const std::size_t n = s.log.size();
      const auto direction =
          (n % 2 == 0) ? velsora::model::Direction::Outgoing : velsora::model::Direction::Incoming;
      velsora::model::ChatMessage& m = append_message(
          s, direction, velsora::model::ConversationId(pool[n % sessions]->c.account_id()),
          kText + " #" + std::to_string(n), now);
      if (direction == velsora::model::Direction::Outgoing) m.digest = digest;
    }
  });
  // Queued for real: the first send finds the relay unreachable, the rest wait behind it.
  (void)x.c.swap_transport(unreachable());
  for (std::size_t i = 0; i < outbox; ++i) {
    (void)x.result(send_body(pool[0]->id, kText));
  }
  (void)x.c.swap_transport(relay());
  if (x.c.outbox().size() != outbox) fail("outbox holds " + std::to_string(x.c.outbox().size()));
  return x;
}

vl::crypto::Secret<32> snapshot_key() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5A);
  return vl::crypto::Secret<32>(vl::crypto::FixedView<32>(raw));
}

void state_counters(benchmark::State& state, const Account& x, std::size_t snapshot_bytes) {
  state.counters["sessions"] = static_cast<double>(state.range(0));
  state.counters["messages"] = static_cast<double>(x.c.messages().size());
  state.counters["outbox"] = static_cast<double>(x.c.outbox().size());
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
}

void BM_SnapshotBuild(benchmark::State& state) {
  Account& x = account_with(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(1)),
                            static_cast<std::size_t>(state.range(2)));
  const auto key = snapshot_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    vl::Bytes sealed = velsora::controller::build_snapshot(x.c, key.view());
    bytes = sealed.size();
    benchmark::DoNotOptimize(sealed.data());
  }
  state_counters(state, x, bytes);
  // How much of the snapshot is the client's own pickle (the sessions live there).
  state.counters["client_pickle_bytes"] =
      static_cast<double>(velsora::controller::snapshot_of(x.c, key.view()).client_pickle.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_SnapshotRestore(benchmark::State& state) {
  Account& x = account_with(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(1)),
                            static_cast<std::size_t>(state.range(2)));
  const auto key = snapshot_key();
  const vl::Bytes sealed = velsora::controller::build_snapshot(x.c, key.view());
  for (auto _ : state) {
    auto restored = velsora::controller::restore_controller(sealed, key.view(), unreachable());
    state.PauseTiming();
    if (!restored || restored->messages().size() != x.c.messages().size() ||
        restored->outbox().size() != x.c.outbox().size()) {
      fail("restore did not give the state back");
    }
    velsora::controller::drop_controller_state(std::move(*restored));
    state.ResumeTiming();
  }
  state_counters(state, x, sealed.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(sealed.size()) * state.iterations());
}

// One size at a time moves from the middle case (10 sessions, 1000 messages, nothing queued).
void state_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sessions", "messages", "outbox"});
  for (std::int64_t s : {1, 10, 100}) b->Args({s, 1000, 0});
  for (std::int64_t m : {100, 10000}) b->Args({10, m, 0});
  b->Args({10, 1000, 100});
  b->Args({100, 10000, 100});
}

BENCHMARK(BM_SnapshotBuild)
    ->Apply(state_sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_SnapshotRestore)
    ->Apply(state_sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// ---------------------------------------------------------------------------------------------
// Sending

// The send command on an answered session: encrypt, submit over loopback, log.
void BM_Send(benchmark::State& state) {
  Pair p;
  const std::string body = send_body(p.b->id, kText);
  std::int64_t n = 0;
  for (auto _ : state) {
    p.a->must(body);
    if (++n % 100 == 0) {
      state.PauseTiming();
      p.drain();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

// From the sender's command to the receiver's poll that returns the message.
void BM_SendAndReceive(benchmark::State& state) {
  Pair p;
  const std::string body = send_body(p.b->id, kText);
  for (auto _ : state) {
    p.a->must(body);
    if (p.b->poll() != 1) fail("the message did not arrive");
    state.PauseTiming();
    (void)p.a->poll();  // the receipt, outside the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendAndReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// A creator and fifteen members (the cap of sixteen), every Welcome processed.
struct Group {
  std::unique_ptr<Account> a = std::make_unique<Account>();
  std::vector<std::unique_ptr<Account>> members;
  std::string gid;
  Group() {
    Value list = Value::array();
    for (int i = 0; i < 15; ++i) {
      members.push_back(std::make_unique<Account>());
      a->add(*members.back());
      members.back()->add(*a);
      list.push_back(Value::string(members.back()->id));
    }
    Value body = Value::object();
    body.set("cmd", Value::string("create_group"));
    body.set("members", std::move(list));
    body.set("name", Value::string("Sixteen"));
    gid = *a->result(vl::json::write_sorted(body)).find("group")->as_string();
    for (auto& m : members) (void)m->poll();
    if (a->poll() != 15) fail("not every member joined");
    for (auto& m : members) (void)m->poll();
  }
};

// The group_send command alone: one group message fanned out to fifteen members.
void BM_GroupSend15(benchmark::State& state) {
  Group g;
  const std::string body = group_send_body(g.gid, kText);
  std::int64_t n = 0;
  for (auto _ : state) {
    g.a->must(body);
    if (++n % 20 == 0) {
      state.PauseTiming();
      for (auto& m : g.members) (void)m->poll();
      state.ResumeTiming();
    }
  }
  state.counters["members"] = static_cast<double>(g.members.size());
}
BENCHMARK(BM_GroupSend15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// The group send and then every member's poll that returns it.
void BM_GroupSend15Delivered(benchmark::State& state) {
  Group g;
  const std::string body = group_send_body(g.gid, kText);
  for (auto _ : state) {
    g.a->must(body);
    for (auto& m : g.members) {
      if (m->poll() != 1) fail("a member missed the group message");
    }
  }
  state.counters["members"] = static_cast<double>(g.members.size());
}
BENCHMARK(BM_GroupSend15Delivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// ---------------------------------------------------------------------------------------------
// A 4 MiB attachment: eleven pieces out, reassembled on the other side, the receipt back.

void BM_Attachment4MiBRoundTrip(benchmark::State& state) {
  Pair p;
  constexpr std::size_t kSize = 4'194'304;
  vl::Bytes data(kSize);
  for (std::size_t i = 0; i < kSize; ++i)
    data[i] = static_cast<std::uint8_t>(i * 31 + 7 + (i >> 11));
  Value body = Value::object();
  body.set("cmd", Value::string("send_attachment"));
  body.set("data_b64", Value::string(vl::crypto::base64_encode(data)));
  body.set("mime", Value::string("application/octet-stream"));
  body.set("name", Value::string("four.bin"));
  body.set("peer", Value::string(p.b->id));
  const std::string text = vl::json::write_sorted(body);

  using Clock = std::chrono::steady_clock;
  double send_ms = 0, receive_ms = 0, receipt_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string sent = p.a->run(text);
    const auto t1 = Clock::now();
    const std::string got = p.b->run(R"({"cmd":"poll"})");
    const auto t2 = Clock::now();
    (void)p.a->poll();
    const auto t3 = Clock::now();
    state.PauseTiming();
    send_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    receive_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    receipt_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    auto reply = vl::json::parse(got);
    const Value* messages = reply ? reply->find("result")->find("messages") : nullptr;
    if (messages == nullptr || messages->as_array()->size() != 1)
      fail("attachment did not arrive: " + sent);
    auto decoded = vl::crypto::base64_decode(
        *(*messages->as_array())[0].find("att")->find("data_b64")->as_string());
    if (!decoded || *decoded != data) fail("attachment arrived changed");
    if (!p.a->c.messages().back().delivered) fail("no receipt for the attachment");
    // Keep both logs from growing by 4 MiB an iteration.
    p.a->must(R"({"cmd":"clear_history","peer":")" + p.b->id + R"("})");
    p.b->must(R"({"cmd":"clear_history","peer":")" + p.a->id + R"("})");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["send_ms"] = send_ms / n;
  state.counters["receive_ms"] = receive_ms / n;
  state.counters["receipt_ms"] = receipt_ms / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
}
BENCHMARK(BM_Attachment4MiBRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// ---------------------------------------------------------------------------------------------
// A build after one session moved on: the other sessions' pickles are taken as they were.

void BM_SnapshotBuildAfterOneChange(benchmark::State& state) {
  Account& x = account_with(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(1)), 0);
  const auto key = snapshot_key();
  auto& pool = peers(static_cast<std::size_t>(state.range(0)));
  (void)velsora::controller::build_snapshot(x.c, key.view());
  std::size_t bytes = 0;
  std::size_t n = 0;
  const std::size_t logged = x.c.messages().size();
  for (auto _ : state) {
    state.PauseTiming();
    // One session moves on, as a send to that peer moves it: the relay refuses the envelope
    // for good, so the message leaves the log again and nothing waits in the outbox.
    service().script(
        velsora::devservice::Fault::reject("POST", "/relay/submit", 400, "bad_envelope"));
    const std::string& peer = pool[n++ % static_cast<std::size_t>(state.range(0))]->id;
    const std::string reply = x.run(send_body(peer, "x"));
    if (reply.find(R"("ok":false)") == std::string::npos || x.c.messages().size() != logged ||
        !x.c.outbox().empty())
      fail("the refused send left something behind: " + reply);
    state.ResumeTiming();
    vl::Bytes sealed = velsora::controller::build_snapshot(x.c, key.view());
    bytes = sealed.size();
    benchmark::DoNotOptimize(sealed.data());
  }
  state_counters(state, x, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SnapshotBuildAfterOneChange)
    ->ArgNames({"sessions", "messages"})
    ->Args({10, 1000})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// ---------------------------------------------------------------------------------------------
// A send as the web-mode server runs it: the command, then the snapshot built for the disk,
// with `messages` already stored.

void BM_SendAndSnapshot(benchmark::State& state) {
  Pair p;
  const auto key = snapshot_key();
  const velsora::model::ConversationId conv(p.b->c.account_id());
  const std::int64_t now = p.a->c.now();
  p.a->c = restored_with(std::move(p.a->c), [&](AppSnapshot& s) {
    while (s.log.size() < static_cast<std::size_t>(state.range(0))) {
      append_message(s, velsora::model::Direction::Incoming, conv,
                     kText + " #" + std::to_string(s.log.size()), now);
    }
  });
  const std::string body = send_body(p.b->id, kText);
  std::int64_t n = 0;
  for (auto _ : state) {
    p.a->must(body);
    vl::Bytes sealed = velsora::controller::build_snapshot(p.a->c, key.view());
    benchmark::DoNotOptimize(sealed.data());
    if (++n % 100 == 0) {
      state.PauseTiming();
      p.drain();
      state.ResumeTiming();
    }
  }
  state.counters["messages"] = static_cast<double>(p.a->c.messages().size());
}
BENCHMARK(BM_SendAndSnapshot)
    ->ArgName("stored")
    ->Arg(100)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);

// ---------------------------------------------------------------------------------------------
// Memory kept per stored message, as the web-mode server keeps it: each message taken by a poll
// is followed by a snapshot built on one of eight threads in turn (the server's pool), so what
// every thread's allocator holds on to counts. Runs after the benchmarks above, since it
// changes the allocator's setting for the whole program.

// A relay of the receiving account's own, so that nothing but the account grows: each poll is
// handed the envelope put in `next` (the sender's, written before the count starts), and what
// the account sends (its receipts) is taken and kept nowhere.
class HandOverRelay final : public velsora::client::RelayTransport {
 public:
  std::optional<vl::Bytes> next;

  using Route = velsora::client::RouteIdView;
  template <class T>
  using Result = velsora::client::TransportResult<T>;
  Result<void> submit_envelope(Route, vl::ByteView) override { return {}; }
  Result<std::optional<vl::Bytes>> poll_relay(Route, const velsora::client::RoutePop&) override {
    return std::exchange(next, std::nullopt);
  }
  Result<void> publish_card(velsora::client::HybridPublicKeyView, vl::ByteView,
                            velsora::client::HybridSignatureView) override {
    return {};
  }
  Result<std::optional<vl::Bytes>> fetch_card(Route) override { return std::nullopt; }
  std::int64_t server_time() override {
    return static_cast<std::int64_t>(velsora::model::unix_now_secs());
  }
  Result<bool> wait_relay(Route, const velsora::client::RoutePop&) override {
    return next.has_value();
  }
  Result<std::string> publish_pairing(velsora::client::HybridPublicKeyView, vl::ByteView,
                                      velsora::client::HybridSignatureView) override {
    return std::unexpected(velsora::client::TransportError::network("no broker"));
  }
  Result<std::optional<vl::Bytes>> fetch_pairing(std::string_view) override { return std::nullopt; }
  Result<velsora::client::ClaimOutcome> post_username_claim(
      velsora::client::HybridPublicKeyView, std::string_view,
      velsora::client::HybridSignatureView) override {
    return std::unexpected(velsora::client::TransportError::network("no registry"));
  }
  Result<std::optional<velsora::client::UsernameLookup>> lookup_username(
      std::string_view) override {
    return std::nullopt;
  }
  Result<std::optional<velsora::client::KtKeys>> fetch_kt_keys() override { return std::nullopt; }
  Result<std::optional<velsora::client::SignedTreeHead>> fetch_sth() override {
    return std::nullopt;
  }
  Result<std::optional<velsora::client::WitnessedTreeHead>> fetch_witnessed_sth() override {
    return std::nullopt;
  }
};

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2
             ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))
             : 0;
}

void BM_MemoryPerStoredMessage(benchmark::State& state) {
  // The allocator setting both programs make at start (the desktop core's map_large_blocks,
  // which this bench does not link); it stays for the rest of this program.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  double per_message = 0;
  for (auto _ : state) {
    Pair p;
    const auto key = snapshot_key();
    // The sender's envelopes, written while its relay is out of reach (so they wait in its
    // outbox, in order), then handed to the receiver one a poll.
    (void)p.b->c.swap_transport(unreachable());
    std::vector<vl::Bytes> envelopes;
    for (std::size_t i = 0; i < count; ++i)
      (void)p.b->result(send_body(p.a->id, kText + " #" + std::to_string(i)));
    for (const velsora::controller::OutboxItem& item : p.b->c.outbox())
      envelopes.push_back(item.payload);
    if (envelopes.size() != count) fail("the sender queued " + std::to_string(envelopes.size()));
    auto own = std::make_unique<HandOverRelay>();
    HandOverRelay& relay_of_a = *own;
    (void)p.a->c.swap_transport(std::move(own));
    constexpr std::size_t kThreads = 8;
    std::mutex lock;
    std::condition_variable turn;
    std::size_t next = 0;
    std::size_t text_bytes = 0;
    // Both readings come after what the allocator holds of freed blocks went back: the figure is
    // what the messages keep, not what the sending before them left behind.
    malloc_trim(0);
    const std::size_t before = resident_bytes();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < count; i += kThreads) {
          std::unique_lock<std::mutex> hold(lock);
          turn.wait(hold, [&] { return next == i; });
          text_bytes += (kText + " #" + std::to_string(i)).size();
          relay_of_a.next = envelopes[i];  // a copy: the batch stays whole in both readings
          if (p.a->poll() != 1) fail("the message did not arrive");
          vl::Bytes sealed = velsora::controller::build_snapshot(p.a->c, key.view());
          benchmark::DoNotOptimize(sealed.data());
          ++next;
          turn.notify_all();
        }
      });
    }
    for (auto& t : pool) t.join();
    malloc_trim(0);
    const std::size_t after = resident_bytes();
    per_message = (static_cast<double>(after) - static_cast<double>(before) -
                   static_cast<double>(text_bytes)) /
                  static_cast<double>(count);
  }
  state.counters["bytes_per_message_beyond_text"] = per_message;
}
BENCHMARK(BM_MemoryPerStoredMessage)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---------------------------------------------------------------------------------------------
// Per-conversation reads: one conversation of 20 messages while the account holds `stored`.

void BM_HistoryOfOneConversation(benchmark::State& state) {
  Pair p;
  const std::size_t stored = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, 32> other{};
  other.fill(0x33);
  const velsora::model::ConversationId busy(other);
  const velsora::model::ConversationId quiet(p.b->c.account_id());
  std::size_t in_quiet = 0;
  const std::int64_t now = p.a->c.now();
  p.a->c = restored_with(std::move(p.a->c), [&](AppSnapshot& s) {
    while (s.log.size() < stored) {
      const bool q = s.log.size() % (stored / 20) == 0 && in_quiet < 20;
      if (q) ++in_quiet;
      append_message(s, velsora::model::Direction::Incoming, q ? quiet : busy, kText, now);
    }
  });
  const std::string history = R"({"cmd":"history","peer":")" + p.b->id + R"("})";
  const std::string decisions = R"({"cmd":"decisions","peer":")" + p.b->id + R"("})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.a->run(history));
    benchmark::DoNotOptimize(p.a->run(decisions));
  }
  state.counters["conversation"] = static_cast<double>(in_quiet);
}
BENCHMARK(BM_HistoryOfOneConversation)
    ->ArgName("stored")
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// 1,000 envelopes waiting at the relay, taken by one poll (each answered with its receipt).

void BM_Receive1000Waiting(benchmark::State& state) {
  Pair p;
  const std::string body = send_body(p.a->id, kText);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) p.b->must(body);
    state.ResumeTiming();
    if (p.a->poll() != 1000) fail("not all 1000 arrived");
    state.PauseTiming();
    (void)p.b->poll();  // the receipts
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Receive1000Waiting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
