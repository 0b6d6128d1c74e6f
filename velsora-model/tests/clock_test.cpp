/*
 * Checks that a system clock time becomes whole Unix seconds: fractions are dropped, so 1999 ms
 * gives 1, and times before the epoch give 0 instead of wrapping round.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <velsora/model/clock.hpp>

namespace velsora::model {
namespace {

TEST(UnixSecs, WholeSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_secs_at(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} - seconds(5)), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point{} + seconds(1'700'000'000)), 1'700'000'000u);
  EXPECT_GT(unix_now_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace velsora::model
