#pragma once
// The errors of the desktop core's two seams, the controller port and the account host, each
// with its fixed texts. They become text only where a program answers the page or writes its
// line to standard error (message()); what a failure carries from below (the controller's error,
// a file step's system error, the key store's) stays a field.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <velsora/desktop/core/device_key.hpp>
#include <velsora/model/error.hpp>
#include <velsora/store/store_error.hpp>

namespace velsora::desktop::core {

enum class PortErrorKind : std::uint8_t {
  Controller,        // the controller's own error, carried whole
  PinHeld,           // "a key-transparency pin is already held"
  BodiesApart,       // "snapshot text does not parse"
  BackupUnopenable,  // "backup could not be opened (wrong passphrase or damaged file)"
};

// What the controller port and its controllers fail with.
struct PortError {
  PortErrorKind kind;
  std::optional<model::AppError> controller;  // Controller only

  PortError(PortErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  PortError(model::AppError e)                      // NOLINT: implicit on purpose
      : kind(PortErrorKind::Controller), controller(std::move(e)) {}
  friend bool operator==(const PortError&, const PortError&) = default;
};

// The kind's fixed text; for Controller, the controller's message.
[[nodiscard]] std::string message(const PortError& error);

// Why the account's files could not be written.
struct WriteError {
  enum class Kind : std::uint8_t {
    System,             // a file step failed: the system's text of its error
    SnapshotProtected,  // "the snapshot file found at start could not be read and is kept
                        //  untouched"
    NoSnapshotYet,      // "no snapshot written yet"
  };
  Kind kind = Kind::System;
  std::error_code system;  // System only

  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// The system's text of the failed step ("No space left on device"), or the kind's fixed text.
[[nodiscard]] std::string message(const WriteError& error);

enum class HostErrorKind : std::uint8_t {
  BackupNotBase64,     // "invalid backup file"
  Backup,              // the port's refusal of the backup file, as the port says it
  BackupUnrestorable,  // "backup could not be opened (wrong passphrase or damaged file)"
  BackupUnreadable,    // "could not read the backup file (" + the read's text + ")"
  Erased,              // "this account was erased; restart Velsora before restoring a backup"
  Closing,             // "Velsora is closing"
  NotWritten,          // "snapshot persist failed: " + the write's text
  NotSaved,            // "could not save this account (" + the write's text + ")"
  KeyNotRemoved,       // "could not remove the device key from the OS keychain (" + the key
                       //  store's text + "); nothing was deleted — unlock your system keychain
                       //  and try again"
  FilesRefused,        // the account's files refuse to be run: the store's refusal's text
};

// What the account host fails with.
struct HostError {
  HostErrorKind kind;
  std::optional<PortError> port;             // Backup; BackupUnrestorable (not shown)
  std::optional<WriteError> write;           // NotWritten, NotSaved, BackupUnreadable (the read)
  std::optional<DeviceKeyError> key;         // KeyNotRemoved
  std::optional<store::StartRefusal> files;  // FilesRefused

  HostError(HostErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static HostError backup(PortError e, HostErrorKind k = HostErrorKind::Backup);
  static HostError unwritten(WriteError e, HostErrorKind k = HostErrorKind::NotWritten);
  static HostError key_not_removed(DeviceKeyError e);
  static HostError files_refused(store::StartRefusal refusal);
};

// The kind's fixed text with what it carries, as the page and standard error read it.
[[nodiscard]] std::string message(const HostError& error);

}  // namespace velsora::desktop::core
