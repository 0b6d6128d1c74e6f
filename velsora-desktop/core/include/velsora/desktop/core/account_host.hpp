#pragma once
// One account as a program hosts it for the life of the process: the controller behind its
// mutex, the files it is kept in and how they are written. Both programs (the desktop shell
// and the web-mode backend) open, drive and close their account through it alone.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/desktop/core/error.hpp>
#include <velsora/store/account_files.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {

struct ShellState;
class AccountHost;

// What a program knows of its account before it opens it.
struct AccountHostConfig {
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> mirror_path;
  DeviceKey device_key;
  std::string relay_url;  // as configured, trailing "/" kept
  std::shared_ptr<ControllerPort> port;
  DeviceKeyStore* key_store = nullptr;  // the erase removes the key through it
  vl::webshell::FileOps* files = &vl::webshell::posix_file_ops();
  // The key-transparency VRF key pinned before the account's first write (empty: none).
  vl::Bytes kt_vrf_pin;
  // Below this much journal the whole snapshot is not written again (see store::AccountFiles).
  std::uint64_t checkpoint_floor_bytes = store::kCheckpointFloorBytes;
  // What opens each line the host writes to standard error, and each of its start notices: the
  // program's name.
  std::string diagnostics_prefix = "velsora-desktop: ";
};

// What AccountHost::open found: the host, or why the account must not run; either way what the
// start told of the files it found, as whole lines for standard error (each opened by the
// configured prefix).
struct OpenedAccountHost {
  std::unique_ptr<AccountHost> host;
  std::vector<std::string> notices;
  // Set when host is null: FilesRefused (another process holds the folder, or a file that may
  // hold the account could not be set aside) or NotSaved (the account could not be written).
  std::optional<HostError> refusal;
};

class AccountHost {
 public:
  // Opens the account in the configured files (snapshot, else mirror, with what the journal
  // holds on it), pins the configured VRF key, and writes it at once, so that the program never
  // runs an account it cannot save.
  [[nodiscard]] static OpenedAccountHost open(AccountHostConfig config);

  // A host around a controller already made (nothing is read or written yet); `notices` is
  // what the page's "start_notices" command answers.
  // `files`, when given, are the account's (locked, gone on from a start); else the host works
  // on the configured paths unlocked and writes the account whole first.
  AccountHost(AccountHostConfig config, std::unique_ptr<Controller> controller,
              std::vector<std::string> notices = {},
              std::unique_ptr<store::AccountFiles> files = nullptr);
  ~AccountHost();
  AccountHost(const AccountHost&) = delete;
  AccountHost& operator=(const AccountHost&) = delete;

  // One command body: lock, decode, handle (the controller writes ahead of its network steps
  // through the host), persist when due, release; returns the reply envelope. A change that
  // could not be written is not answered as a plain success. A poll lets the lock go while it
  // asks the relay (polls take turns), so no other command waits for its answer; one that the
  // account was closed or replaced under answers kClosing or kReplaced and writes nothing more.
  // Throws vl::Fault("controller mutex poisoned").
  [[nodiscard]] std::string run_command(std::string_view body);

  // The delivery wait: under the lock only the id and the route proof, then the long poll.
  // Throws vl::Fault("controller mutex poisoned").
  [[nodiscard]] bool wait_for_delivery();

  // Restores the account of a backup file (base64) and swaps it in after it is on disk, its
  // files' bodies written from the backup into this device's files; else BackupNotBase64,
  // Backup (the port's refusal), BackupUnrestorable, Erased, Closing or NotWritten, and the
  // account in use is unchanged. Throws vl::Fault("controller mutex poisoned").
  [[nodiscard]] std::expected<void, HostError> restore_backup(std::string_view data_b64,
                                                              std::string_view passphrase);
  // The same of the backup file at `file`, read a piece at a time (never held whole); also
  // BackupUnreadable when it cannot be read.
  [[nodiscard]] std::expected<void, HostError> restore_backup_file(
      const std::filesystem::path& file, std::string_view passphrase);

  // A backup file the page hands over a piece at a time (base64), kept beside the account until
  // restore_uploaded_backup reads it: `at` is where the piece goes, which must be where the last
  // one ended (0 begins a new file). BackupNotBase64 for a piece that is not base64 or out of
  // place, BackupUnreadable when it cannot be kept; what was handed over is then dropped.
  [[nodiscard]] std::expected<void, HostError> upload_backup_piece(std::uint64_t at,
                                                                   std::string_view piece_b64);
  // restore_backup_file of the file handed over; it is removed whatever the outcome.
  [[nodiscard]] std::expected<void, HostError> restore_uploaded_backup(std::string_view passphrase);

  // Writes a backup of the account under a free name in `folder` (the save's name rules, 0600),
  // sealed under the passphrase as it is written, each file's body read from where it is kept,
  // so that the backup is never whole in memory; returns the written path, else the
  // controller's refusal (the reply's text: a short passphrase) or the save's text (a failed
  // write leaves no file). The controller is held only while the state and where each body lies
  // are taken: the bodies are read and the backup sealed and written while other commands run.
  // Throws vl::Fault("controller mutex poisoned").
  [[nodiscard]] std::expected<std::string, std::string> export_backup(
      const std::expected<std::filesystem::path, std::string>& folder, std::string_view name,
      std::string_view passphrase);

  // Erases the account (key, optionally contacts and groups for scope "everyone", files) and
  // marks it erased; KeyNotRemoved, deleting nothing, when the key cannot be removed. Throws
  // vl::Fault on a poisoned mutex.
  [[nodiscard]] std::expected<void, HostError> erase(std::string_view scope);

  // The persist at exit: waits for the lock (so for the command that holds it), skips a
  // poisoned mutex or an erased account, ignores the outcome; nothing that needs the
  // controller starts after it.
  void close();

 private:
  friend struct AccountHostProbe;
  std::unique_ptr<ShellState> st_;
};

// relay_url with every trailing "/" removed.
[[nodiscard]] std::string trim_relay_url(std::string_view relay_url);

// True when the command the body names changes state by the model's command table: the
// command it decodes to, or, when it does not decode, the "cmd" of a JSON object.
[[nodiscard]] bool is_state_changing_command(std::string_view body);

// Fixed texts: the replies the host gives for the controller, and the fault of a poisoned mutex.
inline constexpr std::string_view kMalformedCommand =
    R"({"ok":false,"error":"malformed or unknown command"})";
inline constexpr std::string_view kPoisoned = "controller mutex poisoned";
inline constexpr std::string_view kClosing = R"({"ok":false,"error":"Velsora is closing"})";
inline constexpr std::string_view kReplaced =
    R"({"ok":false,"error":"the account was replaced while this command waited for the relay"})";

}  // namespace velsora::desktop::core
