/*
 * Pins when a chat message counts as expired: its conversation must have a non-zero timer, and
 * that much time must have passed since the message's own timestamp. Many checks go through one
 * lambda that builds a message for a single peer, whose hex id names the conversation the timer
 * table is keyed by.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/disappearing.hpp>
#include <vl/crypto/encoding.hpp>

#include "fixtures.hpp"

namespace velsora::model {
namespace {

using testing::counting_id;

TEST(DisappearingExpired, TimerTableOfCases) {
  const std::string peer = vl::crypto::hex_encode(counting_id());
  const ConversationId conv(counting_id());
  DisappearingTimers timers{{conv, 60}};
  auto at = [&](std::int64_t ts, std::int64_t now, const DisappearingTimers& t) {
    ChatMessage m;
    m.peer = peer;
    m.ts = ts;
    return disappearing_expired(t, m, now);
  };
  // The limit itself counts as expired: 1060 - 1000 equals the timer of 60, while at 1059 only 59
  // have passed.
  EXPECT_TRUE(at(1000, 1060, timers));
  EXPECT_TRUE(at(1000, 5000, timers));
  EXPECT_FALSE(at(1000, 1059, timers));
  EXPECT_FALSE(at(0, 5000, timers));
  EXPECT_FALSE(at(-5, 5000, timers));
  EXPECT_FALSE(at(1000, 0, timers));    // clock before the epoch
  EXPECT_FALSE(at(1000, 999, timers));  // a timestamp in the future
  EXPECT_FALSE(at(1000, 5000, {}));
  EXPECT_FALSE(at(1000, 5000, {{conv, 0}}));
  // Saturation instead of wrapping at the far ends of the clock.
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::min(), timers));
  EXPECT_TRUE(at(1, std::numeric_limits<std::int64_t>::max(), timers));
  // 2^63 is one more than the largest int64, so no elapsed time reaches it; read as a signed
  // number it would turn negative and expire everything.
  const DisappearingTimers huge{{conv, std::uint64_t{1} << 63}};
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::max(), huge));
  EXPECT_FALSE(at(1, std::numeric_limits<std::int64_t>::max(),
                  {{conv, std::numeric_limits<std::uint64_t>::max()}}));

  ChatMessage upper;
  upper.peer = peer;
  for (auto& c : upper.peer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.ts = 1000;
  EXPECT_TRUE(disappearing_expired(timers, upper, 1060));
  ChatMessage bad = upper;
  bad.peer = "not an id";
  EXPECT_FALSE(disappearing_expired(timers, bad, 1060));
}

}  // namespace
}  // namespace velsora::model
