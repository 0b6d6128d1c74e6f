#pragma once
// What an AccountHost keeps private: the controller slot, the account's files and what the
// host knows of what they hold. Only the host's own code reads it (and the four operations of
// the test support's AccountHostProbe); tests, benchmarks and programs go through the host.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/store/account_files.hpp>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/poison_mutex.hpp>

namespace velsora::desktop::core {

// What the controller mutex guards: the controller and what every write must know.
struct ControllerSlot {
  std::unique_ptr<Controller> controller;
  // Set by the erase; from then on no write of this process touches any account file.
  bool erased = false;
  // Set by the write at exit: no command, wait or restore starts after it.
  bool closed = false;
  // Counts the controllers a restore has put in; a command that gave the account over while it
  // asked the relay goes on only with the controller it started with.
  std::uint64_t generation = 0;
  // Commands out asking the relay, the account given over, and the controllers a restore took
  // out meanwhile: kept until the last of those commands is back, since it still runs on one.
  int outside = 0;
  std::vector<std::unique_ptr<Controller>> retired = {};
};

struct ShellState {
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> mirror_path;
  vl::webshell::PoisonMutex<ControllerSlot> controller;
  // Polls take turns here before they take the controller: a poll gives the controller over
  // while it asks the relay, and two at once would both take and acknowledge one batch.
  std::mutex poll_turn;
  DeviceKey device_key;
  // As configured, without trailing "/": what the controller and the delivery wait are given.
  std::string relay_url;
  std::shared_ptr<ControllerPort> port;
  DeviceKeyStore* key_store = nullptr;  // the erase removes the key through it
  vl::webshell::FileOps* files = &vl::webshell::posix_file_ops();
  // The account's files (with the folder's lock), guarded by the controller mutex as every
  // write is.
  std::unique_ptr<store::AccountFiles> account;
  // What the start told of the files it found (a snapshot or journal set aside, the mirror
  // used): the page asks for them with the command "start_notices", in either host.
  std::vector<std::string> start_notices;
  // What opens each line the host writes to standard error: the program's name.
  std::string diagnostics_prefix;
  // Whether the files hold the controller's state as it is now: set by every successful
  // write, cleared by a failed one and by every command that may change the state, so that a
  // poll with nothing new to keep does not write again.
  bool current_on_disk = false;
  // A checkpoint that failed (a full disk) is tried again only once the journal has grown past
  // this many bytes, so that a command does not pay for a whole snapshot that cannot be written.
  std::uint64_t retry_checkpoint_at = 0;
  // A backup the page hands over a piece at a time: how much of it is kept so far. Pieces and
  // the restore that reads them take this lock, never the controller's, so that commands go on
  // while a large file comes in.
  std::mutex upload_mutex;
  std::uint64_t upload_bytes = 0;

  explicit ShellState(ControllerSlot slot) : controller(std::move(slot)) {}
};

// Writes the slot's controller whole (a checkpoint) and starts the journal afresh; succeeds
// without writing after an erase. The caller holds the controller mutex. Fails with
// NotWritten.
[[nodiscard]] std::expected<void, HostError> persist_snapshot(ShellState& state,
                                                              ControllerSlot& slot);

}  // namespace velsora::desktop::core
