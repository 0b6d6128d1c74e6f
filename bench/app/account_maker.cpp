// velsora-bench-account: makes an account in the desktop program's own files, for the start
// bench (tests/e2e/measure_start.py) to open: N contacts each added and written to once, or one
// contact written to with T texts and F files, every command through the account host as the
// program runs it, against the dev service at --relay. It prints, every 100 conversations, what
// add_contact + send cost at that size (median of the hundred, through the host with its writes,
// then each command's own median and the pair's CPU time on this thread, which leaves out what
// the pair waited for: the service, the disk), so that one run tells how a command's cost grows
// with the account.
//
// usage: velsora-bench-account --relay URL --snapshot PATH --mirror PATH
//                              (--conversations N | --texts T --files F [--file-bytes B])
// The device key is read from standard input as 64 hex digits (the program's own key, out of
// the session's secret store).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

namespace {

namespace core = velsora::desktop::core;
namespace ctl = velsora::controller;
using vl::json::Value;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "velsora-bench-account: " << what << "\n";
  std::exit(1);
}

const std::string kText = "A line of ordinary length, about as long as most chat messages are.";

std::string body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  Value v = Value::object();
  for (const auto& [k, s] : fields) v.set(k, Value::string(s));
  return vl::json::write_sorted(v);
}

void run(core::AccountHost& host, const std::string& command) {
  const std::string reply = host.run_command(command);
  if (!reply.starts_with(R"({"ok":true)"))
    fail(command.substr(0, 80) + " -> " + reply.substr(0, 200));
}

// A peer with a published card, its state dropped: only its card in the directory is needed.
std::string new_peer(const std::string& relay) {
  ctl::AppController peer =
      ctl::new_controller(std::make_unique<velsora::client::HttpRelayTransport>(relay));
  auto id = vl::json::parse(ctl::handle_command_json(peer, R"({"cmd":"account_id"})"));
  const std::string r = ctl::handle_command_json(peer, R"({"cmd":"publish_self"})");
  if (!id || !r.starts_with(R"({"ok":true)")) fail("peer: " + r.substr(0, 200));
  std::string out = *id->find("result")->find("account_id")->as_string();
  ctl::drop_controller_state(std::move(peer));
  return out;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  core::map_large_blocks();
  std::string relay, snapshot, mirror;
  long conversations = 0, texts = 0, files = 0, file_bytes = 2'500'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--relay")
      relay = v;
    else if (k == "--snapshot")
      snapshot = v;
    else if (k == "--mirror")
      mirror = v;
    else if (k == "--conversations")
      conversations = std::stol(v);
    else if (k == "--texts")
      texts = std::stol(v);
    else if (k == "--files")
      files = std::stol(v);
    else if (k == "--file-bytes")
      file_bytes = std::stol(v);
    else
      fail("unknown option " + k);
  }
  if (relay.empty() || snapshot.empty()) fail("--relay and --snapshot are needed");
  std::string hex;
  std::getline(std::cin, hex);
  auto key_bytes = vl::crypto::hex_decode(hex);
  if (!key_bytes || key_bytes->size() != 32) fail("the device key is 64 hex digits on stdin");

  std::filesystem::create_directories(std::filesystem::path(snapshot).parent_path());
  core::AccountHostConfig config;
  config.snapshot_path = snapshot;
  if (!mirror.empty()) {
    std::filesystem::create_directories(std::filesystem::path(mirror).parent_path());
    config.mirror_path = mirror;
  }
  config.device_key = core::DeviceKey::from_exact(*key_bytes);
  config.relay_url = relay;
  config.port = std::make_shared<core::RealControllerPort>();
  auto opened = core::AccountHost::open(std::move(config));
  if (!opened.host) fail(core::message(*opened.refusal));
  core::AccountHost& host = *opened.host;
  run(host, R"({"cmd":"publish_self"})");

  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  std::vector<double> hundred, adds, sends, cpu;
  for (long i = 0; i < conversations; ++i) {
    const std::string peer = new_peer(relay);
    const double c0 = thread_cpu_ms();
    const auto t0 = clock::now();
    run(host, body({{"cmd", "add_contact"}, {"account_id", peer}}));
    const auto t1 = clock::now();
    run(host, body({{"cmd", "send"}, {"peer", peer}, {"text", kText}}));
    const auto t2 = clock::now();
    cpu.push_back(thread_cpu_ms() - c0);
    hundred.push_back(ms(t0, t2));
    adds.push_back(ms(t0, t1));
    sends.push_back(ms(t1, t2));
    if (i == 0) std::printf("conversation 1: add_contact + send %.1f ms\n", hundred.back());
    if (hundred.size() == 100 || i + 1 == conversations) {
      std::printf(
          "conversations %ld-%ld: add_contact + send, median %.1f ms (add_contact %.1f, send %.1f; "
          "CPU of the pair %.1f ms)\n",
          i + 2 - static_cast<long>(hundred.size()), i + 1, median_ms(hundred), median_ms(adds),
          median_ms(sends), median_ms(cpu));
      std::fflush(stdout);
      hundred.clear();
      adds.clear();
      sends.clear();
      cpu.clear();
    }
  }
  if (texts > 0 || files > 0) {
    // The peer stays, and takes what waits for it now and then: the relay holds only so much
    // for one account.
    ctl::AppController peer =
        ctl::new_controller(std::make_unique<velsora::client::HttpRelayTransport>(relay));
    auto id = vl::json::parse(ctl::handle_command_json(peer, R"({"cmd":"account_id"})"));
    if (!id ||
        !ctl::handle_command_json(peer, R"({"cmd":"publish_self"})").starts_with(R"({"ok":true)"))
      fail("peer");
    const std::string peer_id = *id->find("result")->find("account_id")->as_string();
    const auto drain = [&] {
      const std::string r = ctl::handle_command_json(peer, R"({"cmd":"poll"})");
      if (!r.starts_with(R"({"ok":true)")) fail("peer poll: " + r.substr(0, 200));
    };
    run(host, body({{"cmd", "add_contact"}, {"account_id", peer_id}}));
    const long every = files > 0 ? std::max(1L, texts / files) : 0;
    long sent_files = 0;
    vl::Bytes data(static_cast<std::size_t>(file_bytes));
    for (long i = 0; i < texts; ++i) {
      run(host,
          body({{"cmd", "send"}, {"peer", peer_id}, {"text", kText + " #" + std::to_string(i)}}));
      if (every > 0 && (i + 1) % every == 0 && sent_files < files) {
        vl::crypto::os_random().fill(data);
        run(host, body({{"cmd", "send_attachment"},
                        {"peer", peer_id},
                        {"name", "file-" + std::to_string(++sent_files) + ".bin"},
                        {"mime", "application/octet-stream"},
                        {"data_b64", vl::crypto::base64_encode(data)}}));
        drain();
      }
      if ((i + 1) % 50 == 0) drain();
    }
    drain();
    ctl::drop_controller_state(std::move(peer));
  }
  host.close();
  std::printf("made: %s\n", snapshot.c_str());
  return 0;
}
