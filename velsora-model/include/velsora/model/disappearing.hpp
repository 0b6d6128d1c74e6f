#pragma once
// Disappearing messages: the timers per conversation and the test of whether a logged
// message has outlived its conversation's timer.

#include <cstdint>
#include <unordered_map>
#include <velsora/model/ids.hpp>

namespace velsora::model {

struct ChatMessage;

// The controller's disappearing-message timers, in seconds per conversation.
using DisappearingTimers = std::unordered_map<ConversationId, std::uint64_t>;

// Returns true when `message` has outlived its conversation's timer at `now` (signed Unix
// seconds); false for anything it cannot read (ts <= 0, a peer that is not a 64-digit id,
// no timer or a zero one, a timestamp in the future).
bool disappearing_expired(const DisappearingTimers& timers, const ChatMessage& message,
                          std::int64_t now) noexcept;

}  // namespace velsora::model
