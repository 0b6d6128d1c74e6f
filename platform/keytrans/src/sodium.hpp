#pragma once
// Private: libsodium must be initialised before its point and scalar calls are used.

namespace vl::keytrans::internal {

// Initialises libsodium on first call (thread-safe); aborts the process if it cannot.
void ensure_sodium() noexcept;

}  // namespace vl::keytrans::internal
