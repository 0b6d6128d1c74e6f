/*
 * Gives Unix time in whole seconds, returning 0 for times before the epoch, where the unsigned
 * cast would wrap.
 */
#include <velsora/model/clock.hpp>

namespace velsora::model {

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace velsora::model
