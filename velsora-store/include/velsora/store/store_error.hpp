#pragma once
// Why the store refuses to run an account at start: a file that may hold it could not be kept.
// Each refusal is one of these, with the file it names; its text is fixed by the kind.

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
};

// The fixed words of each kind, said after the file (and what was found of it).
[[nodiscard]] std::string_view message(StoreError error);

struct StartRefusal {
  StoreError error = StoreError::AccountFileNotSetAside;
  std::filesystem::path file;
  // What was found of the file ("cannot be opened under the current key"); empty where the kind
  // says it all.
  std::string found;
  // Why the keeping failed, as the system said it.
  std::string cause;
};

// The line a person reads: the file, what was found, the kind's words and the cause.
[[nodiscard]] std::string refusal_text(const StartRefusal& refusal);

}  // namespace velsora::store
