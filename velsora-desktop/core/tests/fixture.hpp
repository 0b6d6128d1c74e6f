#pragma once
// An account host over real files in a temporary folder, with the fake controller behind it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/fake_controller.hpp>
#include <velsora/desktop/core/host_probe.hpp>
#include <vl/crypto/random.hpp>
#include <vl/secretstore/fake_secret_store.hpp>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

namespace velsora::desktop::core::testing {

namespace fs = std::filesystem;

using vl::test_support::TempDir;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Shell {
  TempDir dir;
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeControllerPort> port = std::make_shared<FakeControllerPort>(hooks);
  vl::secretstore::FakeSecretStore store;
  // Every file step of the host goes through it: a test makes any of them fail.
  vl::webshell::FaultyFileOps faulty{vl::webshell::posix_file_ops()};
  std::unique_ptr<AccountHost> host;
  // Where the host keeps the account, and under what key.
  fs::path snapshot_path;
  std::optional<fs::path> mirror_path;
  DeviceKey device_key;

  explicit Shell(bool with_mirror = true) {
    fs::create_directories(dir.path / "data");
    AccountHostConfig config;
    config.snapshot_path = dir.path / "data" / "velsora-snapshot.bin";
    if (with_mirror) config.mirror_path = dir.path / "state" / "velsora-account.mirror";
    config.device_key = vl::crypto::os_random().secret<32>();
    config.relay_url = "https://relay.test/";
    config.port = port;
    config.key_store = &store;
    config.files = &faulty;
    (void)store.write("com.velsora.messaging", "device-root", config.device_key.view());
    snapshot_path = config.snapshot_path;
    mirror_path = config.mirror_path;
    device_key = config.device_key.clone();
    host = std::make_unique<AccountHost>(std::move(config),
                                         port->new_controller("https://relay.test"));
  }
  fs::path snapshot() const { return snapshot_path; }
  fs::path mirror() const { return *mirror_path; }
  std::string run(std::string_view body) { return host->run_command(body); }
  // The account id (hex) the snapshot on disk holds, opened under the device key.
  std::string account_on_disk(const fs::path& file) {
    auto bytes = vl::webshell::posix_file_ops().read_all(file);
    if (!bytes) return "missing";
    auto c = port->restore_controller("", *bytes, device_key);
    if (!c) return "unopenable";
    return account_hex(**c);
  }
  static std::string account_hex(Controller& c) {
    auto r = c.handle_command(R"({"cmd":"account_id"})");
    return r ? *r : "";
  }
  // The account id (hex) the host holds now, also after its close.
  std::string current_account() {
    auto c = port->restore_controller("", AccountHostProbe::snapshot(*host), device_key);
    return c ? account_hex(**c) : "unopenable";
  }
};

}  // namespace velsora::desktop::core::testing
