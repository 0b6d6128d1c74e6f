/*
 * Decides whether a message has outlived its conversation's timer, found by the message's peer id.
 */
#include <limits>
#include <velsora/model/conversation_records.hpp>
#include <velsora/model/disappearing.hpp>
#include <velsora/model/hex_text.hpp>

namespace velsora::model {

bool disappearing_expired(const DisappearingTimers& timers, const ChatMessage& message,
                          std::int64_t now) noexcept {
  if (message.ts <= 0) return false;
  auto raw = parse_id_hex(message.peer);
  if (!raw) return false;
  auto it = timers.find(ConversationId(*raw));
  if (it == timers.end() || it->second == 0) return false;
  std::int64_t elapsed;
  // With ts above zero, only a far negative now can overflow; elapsed then becomes the minimum and
  // the message is kept.
  if (__builtin_sub_overflow(now, message.ts, &elapsed)) {
    elapsed = now < 0 ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  }
  if (elapsed < 0) return false;
  // Reaching the timer exactly counts: ts 100 with a timer of 60 expires at 160.
  return static_cast<std::uint64_t>(elapsed) >= it->second;
}

}  // namespace velsora::model
