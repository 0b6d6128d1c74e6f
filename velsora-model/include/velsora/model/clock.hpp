#pragma once
// The clock as the records hold it: whole Unix seconds.

#include <chrono>
#include <cstdint>

namespace velsora::model {

// Returns whole seconds since 1970-01-01 00:00:00 UTC by the system clock; 0 before then.
std::uint64_t unix_now_secs();
// The same reading of a given clock value (the clock is a parameter so tests can set it).
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now);

}  // namespace velsora::model
