/*
 * Turns error values into text and builds host errors that carry another error as their cause. A
 * host error has a kind and optional slots for causes: each factory fills one slot, and message()
 * picks the text by kind and asks the message function of the cause for the rest. A slot left
 * empty adds empty text instead of failing.
 */
#include <velsora/desktop/core/error.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {

std::string message(const PortError& error) {
  switch (error.kind) {
    case PortErrorKind::Controller:
      // The controller error is optional even for this kind; without it the text is empty.
      return error.controller ? model::message(*error.controller) : std::string();
    case PortErrorKind::PinHeld:
      return "a key-transparency pin is already held";
    case PortErrorKind::BodiesApart:
      return "snapshot text does not parse";
    case PortErrorKind::BackupUnopenable:
      return model::message(model::AppError(model::AppErrorKind::BackupOpen));
  }
  // A value with no case above ends here with empty text. As the switch has no default, compilers
  // can warn when a new kind lacks a case.
  return {};
}

std::string message(const WriteError& error) {
  switch (error.kind) {
    case WriteError::Kind::System:
      return vl::webshell::error_text(error.system);
    case WriteError::Kind::SnapshotProtected:
      return "the snapshot file found at start could not be read and is kept untouched";
    case WriteError::Kind::NoSnapshotYet:
      return "no snapshot written yet";
  }
  return {};
}

HostError HostError::backup(PortError e, HostErrorKind k) {
  HostError out(k);
  out.port = std::move(e);
  return out;
}

// The kind comes from the caller, but the write error shows in the text only for BackupUnreadable,
// NotWritten and NotSaved.
HostError HostError::unwritten(WriteError e, HostErrorKind k) {
  HostError out(k);
  out.write = e;
  return out;
}

HostError HostError::key_not_removed(DeviceKeyError e) {
  HostError out(HostErrorKind::KeyNotRemoved);
  out.key = std::move(e);
  return out;
}

HostError HostError::files_refused(store::StartRefusal refusal) {
  HostError out(HostErrorKind::FilesRefused);
  out.files = std::move(refusal);
  return out;
}

std::string message(const HostError& error) {
  // Built ahead of the switch because three kinds use it. With no write error it is empty, so
  // NotWritten then reads "snapshot persist failed: ".
  const std::string write = error.write ? message(*error.write) : std::string();
  switch (error.kind) {
    case HostErrorKind::BackupNotBase64:
      return "invalid backup file";
    case HostErrorKind::Backup:
      return error.port ? message(*error.port) : std::string();
    case HostErrorKind::BackupUnrestorable:
      // This kind has a fixed text, the one of BackupUnopenable, and does not look at error.port.
      return message(PortError(PortErrorKind::BackupUnopenable));
    case HostErrorKind::BackupUnreadable:
      return "could not read the backup file (" + write + ")";
    case HostErrorKind::Erased:
      return "this account was erased; restart Velsora before restoring a backup";
    case HostErrorKind::Closing:
      return "Velsora is closing";
    case HostErrorKind::NotWritten:
      return "snapshot persist failed: " + write;
    case HostErrorKind::NotSaved:
      return model::message(model::AppError::save(write, ""));
    case HostErrorKind::KeyNotRemoved:
      return "could not remove the device key from the OS keychain (" +
             (error.key ? message(*error.key) : std::string()) +
             "); nothing was deleted \u2014 unlock your system keychain and try again";
    case HostErrorKind::FilesRefused:
      return error.files ? store::refusal_text(*error.files) : std::string();
  }
  return {};
}

}  // namespace velsora::desktop::core
