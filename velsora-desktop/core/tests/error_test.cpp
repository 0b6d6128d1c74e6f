// The texts of the core's errors as the page and standard error read them, byte for byte: each
// kind once, with what it carries rendered behind its fixed part.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>
#include <velsora/desktop/core/error.hpp>

namespace {

using namespace velsora::desktop::core;
using velsora::model::AppError;
using velsora::model::AppErrorKind;

// Shared by both tests. The generic category makes the code's message the C library's text for
// ENOSPC, which the rows below expect word for word.
const WriteError kFull{WriteError::Kind::System, std::error_code(ENOSPC, std::generic_category())};

TEST(CoreErrors, EachKindSaysItsFixedText) {
  struct Case {
    std::string text, want;
  };
  // Every text is rendered while the table is built, before the first comparison. The rows with
  // kFull show the two ways a system error is placed: in parentheses when a kind is passed along,
  // after "snapshot persist failed: " when none is. In the last row the lock file is the one path
  // handed over, so the folder "/x" in the text has to come from "/x/velsora-snapshot.lock".
  const std::vector<Case> cases = {
      {message(PortError(AppError::transport("unreachable"))), "transport failed: unreachable"},
      {message(PortError(PortErrorKind::PinHeld)), "a key-transparency pin is already held"},
      {message(PortError(PortErrorKind::BodiesApart)), "snapshot text does not parse"},
      {message(PortError(PortErrorKind::BackupUnopenable)),
       "backup could not be opened (wrong passphrase or damaged file)"},
      {message(kFull), "No space left on device"},
      {message(WriteError{WriteError::Kind::SnapshotProtected, {}}),
       "the snapshot file found at start could not be read and is kept untouched"},
      {message(WriteError{WriteError::Kind::NoSnapshotYet, {}}), "no snapshot written yet"},
      {message(HostError(HostErrorKind::BackupNotBase64)), "invalid backup file"},
      {message(HostError::backup(PortErrorKind::BackupUnopenable)),
       "backup could not be opened (wrong passphrase or damaged file)"},
      {message(HostError::unwritten(kFull, HostErrorKind::BackupUnreadable)),
       "could not read the backup file (No space left on device)"},
      // The controller's reason for a body that does not open is kept, but not shown.
      {message(HostError::backup(AppError(AppErrorKind::SnapshotRestore),
                                 HostErrorKind::BackupUnrestorable)),
       "backup could not be opened (wrong passphrase or damaged file)"},
      {message(HostError(HostErrorKind::Erased)),
       "this account was erased; restart Velsora before restoring a backup"},
      {message(HostError(HostErrorKind::Closing)), "Velsora is closing"},
      {message(HostError::unwritten(kFull)), "snapshot persist failed: No space left on device"},
      {message(HostError::unwritten(kFull, HostErrorKind::NotSaved)),
       "could not save this account (No space left on device)"},
      {message(HostError::key_not_removed(
           DeviceKeyError{DeviceKeyError::Kind::Keychain, "The collection is locked"})),
       "could not remove the device key from the OS keychain (keychain backend error: The "
       "collection is locked); nothing was deleted \u2014 unlock your system keychain and try "
       "again"},
      {message(HostError::files_refused(velsora::store::StartRefusal{
           velsora::store::StoreError::FolderInUse, "/x/velsora-snapshot.lock", {}, {}})),
       "the account folder /x is in use by another Velsora (/x/velsora-snapshot.lock is held); "
       "close it first"},
  };
  // EXPECT rather than ASSERT, so one run reports each text that differs; rows have no name, and
  // the printed text tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);
}

// Rendering flattens a failure into one string and may drop its cause, as the BackupUnrestorable
// row above does. This holds the other half: the cause stays readable in the error, so code can
// branch on it without parsing text.
TEST(CoreErrors, WhatAFailureCarriesStaysAField) {
  const HostError e = HostError::unwritten(kFull);
  // Has to stop the test when empty, since the next line dereferences it.
  ASSERT_TRUE(e.write);
  // Compares an error_code with a portable condition, so the category decides the match, not the
  // bare number.
  EXPECT_EQ(e.write->system, std::errc::no_space_on_device);
  const HostError b =
      HostError::backup(AppError(AppErrorKind::SnapshotRestore), HostErrorKind::BackupUnrestorable);
  // Tested from the outside in: the controller's error is looked up only once the port error is
  // known to be there.
  ASSERT_TRUE(b.port && b.port->controller);
  EXPECT_EQ(b.port->controller->kind(), AppErrorKind::SnapshotRestore);
}

}  // namespace
