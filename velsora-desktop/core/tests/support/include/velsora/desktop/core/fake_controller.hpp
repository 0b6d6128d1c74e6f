#pragma once
// A stand-in controller behind the port: it speaks the command protocol's envelope, keeps a
// small state sealed for real under the key, and lets tests block, fault and count.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>

namespace velsora::desktop::core {

// Knobs and records shared by a fake port and every controller it makes.
struct FakeHooks {
  std::atomic<int> snapshot_builds{0};
  std::atomic<int> wait_calls{0};
  std::atomic<int> session_restarts{0};
  std::atomic<bool> wait_answer{true};
  std::mutex mutex;
  std::string fault_on;               // a command name whose handling throws vl::Fault
  std::set<std::string> changes;      // command names after which the changed flag is set
  std::set<std::string> unreachable;  // contact ids whose delete fails
  std::vector<std::string> deletes_sent;
  std::vector<std::string> groups_left;
  // Called at the start of every command and of every long poll (tests block in it).
  std::function<void(std::string_view)> on_enter;
};

class FakeControllerPort final : public ControllerPort {
 public:
  explicit FakeControllerPort(std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>())
      : hooks_(std::move(hooks)) {}
  std::unique_ptr<Controller> new_controller(std::string relay_base) override;
  std::expected<std::unique_ptr<Controller>, PortError> restore_controller(
      std::string relay_base, vl::ByteView sealed, const DeviceKey& key) override;
  std::expected<OpenedBackup, PortError> open_backup(vl::ByteView head,
                                                     std::string_view passphrase) override;
  bool wait_relay(std::string_view relay_base, const AccountId& route,
                  const model::RoutePop& proof) override;
  [[nodiscard]] FakeHooks& hooks() { return *hooks_; }

  // A backup file of the fake's own format ("FAKEBAK1", salt, body sealed under the key the
  // passphrase derives), holding an account with the given id.
  [[nodiscard]] static vl::Bytes make_backup(const AccountId& id, std::string_view passphrase);

 private:
  std::shared_ptr<FakeHooks> hooks_;
};

}  // namespace velsora::desktop::core
