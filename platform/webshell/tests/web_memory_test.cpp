// What the web context is given for the page's memory: the configured limit, thresholds and
// poll interval reach the engine's settings as they are, a zero limit leaves the engine its own,
// and no configuration ever asks for the web process to be killed.
#include <gtest/gtest.h>

#include "../src/shell_internal.hpp"

namespace vl::webshell::internal {
namespace {

TEST(WebMemory, ConfiguredLimitsReachTheEngineAndNothingKillsTheWebProcess) {
  struct Case {
    WebMemoryConfig config;
  };
  const Case cases[] = {
      {{.limit_mib = 1024, .conservative = 0.25, .strict = 0.5, .poll_seconds = 2}},
      {{.limit_mib = 1, .conservative = 0.1, .strict = 0.9, .poll_seconds = 0.5}},
      {{.limit_mib = 65536, .conservative = 0.33, .strict = 0.5, .poll_seconds = 30}},
  };
  for (const auto& c : cases) {
    WebKitMemoryPressureSettings* s = memory_pressure_settings(c.config);
    ASSERT_NE(s, nullptr) << c.config.limit_mib;
    EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(s), c.config.limit_mib);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(s),
                     c.config.conservative);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(s), c.config.strict);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(s), c.config.poll_seconds);
    EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(s), 0.0) << c.config.limit_mib;
    webkit_memory_pressure_settings_free(s);
  }
}

TEST(WebMemory, AZeroLimitLeavesTheEngineItsOwnSettings) {
  EXPECT_EQ(memory_pressure_settings(WebMemoryConfig{}), nullptr);
  EXPECT_EQ(memory_pressure_settings({.limit_mib = 0, .conservative = 0.1}), nullptr);
}

}  // namespace
}  // namespace vl::webshell::internal
