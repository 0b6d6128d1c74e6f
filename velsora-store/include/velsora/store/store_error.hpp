#pragma once
// Why the store refuses what it is asked: the folder's lock, a file that may hold the account
// and could not be kept at start, a body it could not keep. Each is one of these; a refusal that
// names a file carries it, and its text is fixed by the kind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velsora::store {

enum class StoreError : std::uint8_t {
  // A snapshot or mirror that did not open (or did not restore) could not be moved aside.
  AccountFileNotSetAside,
  // A journal to be kept aside as it is could not be copied.
  JournalNotPreserved,
  // The second journal of an interrupted checkpoint, on the snapshot in place, could not be put
  // in place of the first.
  JournalNotPutInPlace,
  // Another process holds the account folder's lock (past the wait).
  FolderInUse,
  // The lock file could not be made or locked (the folder missing, not writable, ...).
  FolderNotLockable,
  // A body could not be kept, so nothing can name it.
  BodyNotKept,
};

// The fixed words of each kind, said after the file (and what was found of it).
[[nodiscard]] std::string_view message(StoreError error);

struct StartRefusal {
  StoreError error = StoreError::AccountFileNotSetAside;
  // The file named: the one that could not be kept, or the folder's lock file.
  std::filesystem::path file;
  // What was found of the file ("cannot be opened under the current key"); empty where the kind
  // says it all.
  std::string found;
  // Why the keeping failed, as the system said it (none for FolderInUse).
  std::string cause;
};

// The line a person reads: the file, what was found, the kind's words and the cause; of the
// lock, the folder and (in use) the lock file.
[[nodiscard]] std::string refusal_text(const StartRefusal& refusal);

}  // namespace velsora::store
