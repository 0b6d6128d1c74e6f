// The decision records: two packed-word decoders for the client stages and the outbound test.

#include "decisions.hpp"

#include <array>
#include <string_view>

#include "controller_core.hpp"
#include "controller_outbound.hpp"

namespace velsora::controller {

namespace {

// Builds the three platform decision records from the controller's present state. decisions_result
// packs the bootstrap and receive states into 64-bit words, which the two word decoders turn back
// into named flags, a reason code and its label; the outbound record is filled straight from
// peer_can_send. A reason code is an index into its stage's label table, so the order of a table
// is part of what a word means.
constexpr std::array<std::string_view, 21> kBootstrapLabels = {
    "ACCEPTED",
    "MISSING_ACCOUNT_ID",
    "MISSING_DEVICE_ID",
    "RECOVERY_REQUIRED",
    "PLAINTEXT_CACHE_FORBIDDEN",
    "LOCAL_DEVICE_TRUST_REJECTED",
    "KEY_TRANSPARENCY_NOT_READY",
    "KEY_TRANSPARENCY_REJECTED",
    "ACCOUNT_SECRET_MISSING",
    "ACCOUNT_SECRET_CORRUPT",
    "DEVICE_SECRET_MISSING",
    "DEVICE_SECRET_CORRUPT",
    "ROOM_STATE_MISSING",
    "ROOM_STATE_CORRUPT",
    "PLAINTEXT_SECRET_FORBIDDEN",
    "REPLAY_CHECKPOINT_MISSING",
    "REPLAY_CHECKPOINT_STALE",
    "REPLAY_GAP_DETECTED",
    "SYNC_INCOMPLETE",
    "SYNC_GAP_DETECTED",
    "SYNC_FAILED",
};

constexpr std::array<std::string_view, 13> kReceiveLabels = {
    "ACCEPTED",
    "RELAY_DELIVERY_REJECTED",
    "RELAY_DELIVERY_NOT_DELIVERED",
    "DELIVERY_ACK_REJECTED",
    "DUPLICATE_DELIVERY_ACK",
    "SENDER_DEVICE_TRUST_REJECTED",
    "MESSAGE_POLICY_REJECTED",
    "LOCAL_STORE_SEALING_REJECTED",
    "REPLAY_DUPLICATE",
    "REPLAY_STALE",
    "ORDERING_GAP",
    "BAD_CIPHERTEXT_DIGEST_LENGTH",
    "PLAINTEXT_IDENTITY_FORBIDDEN",
};

template <std::size_t N>
std::string_view label_of(const std::array<std::string_view, N>& table,
                          std::uint8_t code) noexcept {
  // The bound is checked first, so a code past the table reads nothing outside it. The label is a
  // view into a constant table and stays valid for the whole run.
  return code < N ? table[code] : std::string_view();
}

bool bit(std::uint64_t word, std::uint64_t mask) noexcept { return (word & mask) != 0; }

}  // namespace

model::PlatformDecisionView client_bootstrap_decision(std::uint64_t word) noexcept {
  const auto code = static_cast<std::uint8_t>(word >> 56);
  model::PlatformDecisionView v;
  v.source = "client_bootstrap";
  v.accepted = bit(word, kDecisionAccepted);
  v.reason_code = code;
  v.reason_label = label_of(kBootstrapLabels, code);
  v.can_start_sync = bit(word, kDecisionBit8);
  v.can_open_message_ui = bit(word, kDecisionOpenMessageUi);
  v.requires_sync = bit(word, kDecisionBit32);
  v.requires_recovery = bit(word, kDecisionBit40);
  v.requires_user_action = bit(word, kDecisionBit48);
  return v;
}

model::PlatformDecisionView client_receive_decision(std::uint64_t word) noexcept {
  // The cast keeps eight bits and drops whatever lies above bit 55. Bit 48 is a flag in the
  // bootstrap word but the lowest bit of the code here, so the two decoders cannot read each
  // other's words.
  const auto code = static_cast<std::uint8_t>(word >> 48);
  model::PlatformDecisionView v;
  v.source = "client_receive";
  v.accepted = bit(word, kDecisionAccepted);
  v.reason_code = code;
  v.reason_label = label_of(kReceiveLabels, code);
  v.can_receive = bit(word, kDecisionBit8);
  v.can_persist_ciphertext = bit(word, kDecisionBit16);
  v.can_open_message_ui = bit(word, kDecisionOpenMessageUi);
  v.requires_client_retry = bit(word, kDecisionBit32);
  v.requires_user_action = bit(word, kDecisionBit40);
  return v;
}

model::PlatformDecisionView outbound_decision(const AppController& controller,
                                              const std::optional<std::string>& peer) {
  model::PlatformDecisionView v;
  v.source = "outbound_send";
  if (peer && peer_can_send(controller, *peer)) {
    v.accepted = true;
    v.reason_code = 0;
    v.reason_label = "ACCEPTED";
    v.can_send = true;
    v.can_persist_ciphertext = true;
  } else {
    v.reason_code = 1;
    v.reason_label = "DEVICE_TRUST_REJECTED";
    v.requires_user_action = true;
  }
  return v;
}

vl::json::Value decisions_result(const AppController& controller,
                                 const std::optional<std::string>& peer) {
  // The code bits stay zero, so both decoders give code 0, "ACCEPTED". Bit 16 means something only
  // to the receive decoder.
  constexpr std::uint64_t kAllClear =
      kDecisionAccepted | kDecisionBit8 | kDecisionBit16 | kDecisionOpenMessageUi;
  // Without an account id the word has code 1 on top, "MISSING_ACCOUNT_ID", and bit 48 asks for a
  // user action; the accepted bit stays clear.
  const std::uint64_t bootstrap_word = in(controller).identity.client.account_id.is_zero()
                                           ? (kDecisionBit48 | (1ULL << 56))
                                           : kAllClear;
  // Code 10 in bits 48-55 gives "ORDERING_GAP", and bit 32 asks the client to retry.
  const std::uint64_t receive_word =
      *in(controller).delivery.last_receive_ok ? kAllClear : (kDecisionBit32 | (10ULL << 48));
  return model::decisions_to_json(client_bootstrap_decision(bootstrap_word),
                                  outbound_decision(controller, peer),
                                  client_receive_decision(receive_word));
}

}  // namespace velsora::controller
