#pragma once
// What the benchmarks of the desktop core share: the in-process dev service, a folder of their
// own under TMPDIR (else /tmp; point TMPDIR at the disk to be measured), and an account behind
// the account host, persisting into that folder as the programs do.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/host_probe.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

namespace velsora::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::abort();
}

// One service for the whole program: starting it per benchmark would only add noise.
inline devservice::DevService& service() {
  static std::unique_ptr<devservice::DevService> s = [] {
    auto started = devservice::DevService::start(devservice::Config{});
    if (!started) fail("dev service: " + started.error());
    return std::move(*started);
  }();
  return *s;
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        (std::filesystem::path(base != nullptr ? base : "/tmp") / "vl-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// Where an account keeps its files, and through what it writes them.
struct AccountFiles {
  vl::webshell::FileOps* files = nullptr;  // the real calls when null
  bool mirror = false;
};

// One account behind the account host, persisting into its own folder.
struct ShellAccount {
  Folder folder;
  std::shared_ptr<desktop::core::ControllerPort> port =
      std::make_shared<desktop::core::RealControllerPort>();
  std::unique_ptr<desktop::core::AccountHost> host;
  // Where the host keeps the account and under what key, for growing it behind the host
  // (desktop::core::AccountHostProbe) and opening its files as a start does.
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> mirror_path;
  desktop::core::DeviceKey key;
  std::string id;

  explicit ShellAccount(AccountFiles where = {}) {
    desktop::core::AccountHostConfig config;
    if (where.mirror) {
      config.snapshot_path = folder.path / "data" / "velsora-snapshot.bin";
      config.mirror_path = folder.path / "mirror" / "velsora-snapshot.bin";
      std::filesystem::create_directories(config.snapshot_path.parent_path());
    } else {
      config.snapshot_path = folder.path / "velsora-snapshot.bin";
    }
    config.device_key = vl::crypto::os_random().secret<32>();
    config.relay_url = service().base_url();
    config.port = port;
    if (where.files != nullptr) config.files = where.files;
    snapshot_path = config.snapshot_path;
    mirror_path = config.mirror_path;
    key = config.device_key.clone();
    host = std::make_unique<desktop::core::AccountHost>(std::move(config),
                                                        port->new_controller(service().base_url()));
    id = *result(R"({"cmd":"account_id"})").find("account_id")->as_string();
    (void)result(R"({"cmd":"publish_self"})");
  }

  vl::json::Value result(const std::string& body) {
    const std::string text = host->run_command(body);
    auto reply = vl::json::parse(text);
    if (!reply || reply->find("ok") == nullptr || reply->find("ok")->as_bool() != true)
      fail(body.substr(0, 80) + " -> " + text.substr(0, 200));
    return *reply->find("result");
  }
  std::size_t poll() { return result(R"({"cmd":"poll"})").find("messages")->as_array()->size(); }
  void send(const std::string& peer, const std::string& text) {
    vl::json::Value body = vl::json::Value::object();
    body.set("cmd", vl::json::Value::string("send"));
    body.set("peer", vl::json::Value::string(peer));
    body.set("text", vl::json::Value::string(text));
    (void)result(vl::json::write_sorted(body));
  }
};

// Makes a's and b's sessions answered both ways.
inline void answer_both_ways(ShellAccount& a, ShellAccount& b) {
  (void)a.result(R"({"cmd":"add_contact","account_id":")" + b.id + R"("})");
  a.send(b.id, "hi");
  (void)b.poll();
  (void)a.poll();
  b.send(a.id, "hi back");
  (void)a.poll();
  (void)b.poll();
}

}  // namespace velsora::bench
