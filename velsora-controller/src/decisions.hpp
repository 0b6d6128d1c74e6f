#pragma once
// The platform decision records the page asks for with "decisions": whether the client may
// start, whether a conversation can be sent to, and whether the last receive went through.
// They are computed from the controller on each call and never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <velsora/controller/controller.hpp>
#include <velsora/model/command_results.hpp>

namespace velsora::controller {

// Bits of the packed decision word read by the two word decoders.
inline constexpr std::uint64_t kDecisionAccepted = 1ULL << 0;
inline constexpr std::uint64_t kDecisionBit8 = 1ULL << 8;
inline constexpr std::uint64_t kDecisionBit16 = 1ULL << 16;
inline constexpr std::uint64_t kDecisionOpenMessageUi = 1ULL << 24;
inline constexpr std::uint64_t kDecisionBit32 = 1ULL << 32;
inline constexpr std::uint64_t kDecisionBit40 = 1ULL << 40;
inline constexpr std::uint64_t kDecisionBit48 = 1ULL << 48;

// Returns the "client_bootstrap" record of a word: bit 0 accepted, 8 can_start_sync,
// 24 can_open_message_ui, 32 requires_sync, 40 requires_recovery, 48 requires_user_action, the
// reason code in bits 56-63. A code outside the stage's table (0-20) gives an empty label.
[[nodiscard]] model::PlatformDecisionView client_bootstrap_decision(std::uint64_t word) noexcept;

// Returns the "client_receive" record of a word: bit 0 accepted, 8 can_receive,
// 16 can_persist_ciphertext, 24 can_open_message_ui, 32 requires_client_retry,
// 40 requires_user_action, the reason code in bits 48-55. A code outside the stage's table
// (0-12) gives an empty label.
[[nodiscard]] model::PlatformDecisionView client_receive_decision(std::uint64_t word) noexcept;

// Returns the "outbound_send" record for a conversation: accepted when peer_can_send holds
// for it, otherwise (no peer, a malformed id, nothing to send with) "DEVICE_TRUST_REJECTED".
[[nodiscard]] model::PlatformDecisionView outbound_decision(const AppController& controller,
                                                            const std::optional<std::string>& peer);

// Returns the "decisions" result {"bootstrap", "outbound", "receive"} of the controller.
[[nodiscard]] vl::json::Value decisions_result(const AppController& controller,
                                               const std::optional<std::string>& peer);

}  // namespace velsora::controller
