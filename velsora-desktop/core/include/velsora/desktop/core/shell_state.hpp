#pragma once
// What an AccountHost keeps private: the controller slot, the files and the write bookkeeping.
// Only the host's own code reads it; tests and benchmarks reach it through AccountHostProbe,
// programs never.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/desktop/core/journal.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/poison_mutex.hpp>

namespace velsora::desktop::core {

// What the controller mutex guards: the controller and what every persist must know.
struct ControllerSlot {
  std::unique_ptr<Controller> controller;
  // Set by the erase; from then on no persist of this process writes any account file.
  bool erased = false;
  // Set by the persist at exit: no command, wait or restore starts after it.
  bool closed = false;
};

struct ShellState {
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> mirror_path;
  vl::webshell::PoisonMutex<ControllerSlot> controller;
  DeviceKey device_key;
  std::string relay_url;  // as configured, trailing "/" kept
  std::string wait_base;  // relay_url without trailing "/": the delivery wait's transport
  std::shared_ptr<ControllerPort> port;
  DeviceKeyStore* key_store = nullptr;  // the erase removes the key through it
  vl::webshell::FileOps* files = &vl::webshell::posix_file_ops();
  // The account folder's lock, taken by AccountHost::open and let go by the erase: from then on
  // this process writes no account file, and the restart that follows must find it free.
  FolderLock lock;
  // Files found present but unreadable (or not set aside) at start: never overwritten.
  bool protect_snapshot = false;
  bool protect_mirror = false;
  // What the start told of the files it found (a snapshot or journal set aside, the mirror
  // used): the page asks for them with the command "start_notices", in either host.
  std::vector<std::string> start_notices;
  // What the receive journal lies on top of: the SHA-256 of the sealed snapshot last written
  // (or read at start), the records journaled since, and whether a journal file may be there.
  // Guarded by the controller mutex, as every persist is.
  std::optional<SnapshotHash> written;
  std::uint64_t journal_records = 0;
  bool journal_on_disk = true;
  // Where the log lies in the plain text that the snapshot and the state records after it
  // make, when this process wrote that text from the controller now in the slot: a state
  // record is told against it, and without it the next write is a whole snapshot. Of the
  // journal's records, `state_records` are state records; `state_bytes` is what the journal
  // holds in all.
  std::optional<model::SnapshotLayout> written_layout;
  std::uint64_t state_records = 0;
  std::size_t state_bytes = 0;
  // The size of the sealed snapshot last written whole, which the journal's records are
  // weighed against (0: none yet), and the state records in the mirror's journal.
  std::size_t checkpoint_bytes = 0;
  std::uint64_t mirror_records = 0;
  // Whether the files hold the controller's state as it is now: set by every successful
  // write, cleared by a failed one and by every command that may change the state, so that a
  // poll with nothing new to keep does not write the whole account again.
  bool current_on_disk = false;

  ShellState(ControllerSlot slot) : controller(std::move(slot)) {}
};

// Seals the slot's controller under the device key and replaces the snapshot (then the
// mirror) through its "tmp" sibling; succeeds without writing after an erase. The caller
// holds the controller mutex. Fails with "snapshot persist failed: " + the system's text.
[[nodiscard]] std::expected<void, std::string> persist_snapshot(ShellState& state,
                                                                ControllerSlot& slot);

// The receive journal beside the snapshot.
[[nodiscard]] std::filesystem::path journal_path(const ShellState& state);

// After open_account: takes the envelopes its journal held (StartupAccount::journaled), then
// writes the account at once, so that the program never runs an account it cannot save; the
// reason else.
[[nodiscard]] std::expected<void, std::string> settle_account_at_start(
    ShellState& state, std::vector<vl::Bytes> journaled);

// What tests and benchmarks reach of a host: its private state.
struct AccountHostProbe {
  static ShellState& state(AccountHost& host) { return *host.st_; }
};

}  // namespace velsora::desktop::core
