// The account as the desktop program and the web-mode backend run it: each command through the
// shell's command worker, with the sealed snapshot written to a real folder as the worker
// decides. The figures are the latency of one send and the time one poll takes to receive a
// thousand waiting envelopes, both including every write the worker makes.
//
// The folder is under TMPDIR (else /tmp); point TMPDIR at the disk to be measured.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/snapshots.hpp>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/host_probe.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/clock.hpp>
#include <velsora/model/hex_text.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

#include "shell_account.hpp"

namespace {

namespace core = velsora::desktop::core;
namespace fs = std::filesystem;
using vl::json::Value;

using velsora::bench::fail;
using velsora::bench::service;
using velsora::bench::ShellAccount;

const std::string kText = "A line of ordinary length, about as long as most chat messages are.";

// Two accounts whose sessions have been answered both ways.
struct ShellPair {
  ShellAccount a, b;
  ShellPair() { velsora::bench::answer_both_ways(a, b); }
};

// Gives the first account `stored` messages in all: the messages are written into the snapshot
// it holds, and the account put back behind the worker from that, as a program restarted on a
// grown account would hold it.
void grow_log(ShellAccount& x, const std::string& peer, std::size_t stored) {
  auto id = velsora::model::parse_account_id(peer);
  if (!id) fail("peer id");
  const velsora::model::ConversationId conv(*id);
  const auto now = static_cast<std::int64_t>(velsora::model::unix_now_secs());
  const vl::Bytes grown = velsora::controller::testing::edited_snapshot(
      core::AccountHostProbe::snapshot(*x.host), x.key.view(), [&](velsora::model::AppSnapshot& s) {
        while (s.log.size() < stored) {
          velsora::controller::testing::append_message(s, velsora::model::Direction::Incoming, conv,
                                                       kText + " #" + std::to_string(s.log.size()),
                                                       now);
        }
      });
  if (!core::AccountHostProbe::replace_account(*x.host, grown))
    fail("restore of the grown account");
}

// One send on an answered session, with the worker's writes, on an account that holds
// `stored` messages.
void BM_ShellSend(benchmark::State& state) {
  ShellPair p;
  grow_log(p.a, p.b.id, static_cast<std::size_t>(state.range(0)));
  std::int64_t n = 0;
  for (auto _ : state) {
    p.a.send(p.b.id, kText);
    if (++n % 100 == 0) {
      state.PauseTiming();
      (void)p.b.poll();
      (void)p.a.poll();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ShellSend)
    ->ArgName("stored")
    ->Arg(100)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);

// One send on an answered session, with the worker's writes, after `strangers` throwaway
// accounts wrote one first message each to the sending account (taken in polls of fifty, as a
// card opens at most 64 first messages before the poll replaces it). What strangers may make an
// account keep has a budget, so the account, and with it every write a send makes, stays small.
void BM_ShellSendAfterStrangers(benchmark::State& state) {
  ShellPair p;
  const auto strangers = state.range(0);
  for (std::int64_t i = 0; i < strangers; ++i) {
    velsora::controller::AppController s = velsora::controller::new_controller(
        std::make_unique<velsora::client::HttpRelayTransport>(service().base_url()));
    for (const std::string& body :
         {std::string(R"({"cmd":"publish_self"})"),
          R"({"cmd":"add_contact","account_id":")" + p.a.id + R"("})",
          R"({"cmd":"send","peer":")" + p.a.id + R"(","text":")" + kText + R"("})"}) {
      const std::string r = velsora::controller::handle_command_json(s, body);
      if (!r.starts_with(R"({"ok":true)")) fail("stranger: " + r.substr(0, 200));
    }
    velsora::controller::drop_controller_state(std::move(s));
    if ((i + 1) % 50 == 0 || i + 1 == strangers) (void)p.a.poll();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    p.a.send(p.b.id, kText);
    if (++n % 100 == 0) {
      state.PauseTiming();
      (void)p.b.poll();
      (void)p.a.poll();
      state.ResumeTiming();
    }
  }
  state.counters["snapshot_bytes"] =
      static_cast<double>(core::AccountHostProbe::snapshot(*p.a.host).size());
}
BENCHMARK(BM_ShellSendAfterStrangers)
    ->ArgName("strangers")
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);

// One poll that takes a thousand waiting messages (and answers each with its receipt).
void BM_ShellReceive1000(benchmark::State& state) {
  ShellPair p;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) p.a.send(p.b.id, kText);
    state.ResumeTiming();
    if (p.b.poll() != 1000) fail("the thousand messages did not arrive in one poll");
    state.PauseTiming();
    (void)p.a.poll();  // the receipts, outside the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShellReceive1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One poll that takes one waiting message, then the idle poll after it: between them the
// state is written whole and the journal's room for the next envelope is made again.
void BM_ShellReceiveOneThenIdle(benchmark::State& state) {
  ShellPair p;
  for (auto _ : state) {
    state.PauseTiming();
    p.a.send(p.b.id, kText);
    state.ResumeTiming();
    if (p.b.poll() != 1) fail("the message did not arrive");
    if (p.b.poll() != 0) fail("an idle poll took something");
    state.PauseTiming();
    (void)p.a.poll();  // the receipt, outside the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShellReceiveOneThenIdle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);

}  // namespace
