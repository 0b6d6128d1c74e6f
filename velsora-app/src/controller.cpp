// The controller's state as a whole: making one, its clock and randomness, its log of
// messages, and releasing it. What it sends and takes is in controller_outbound.cpp and
// controller_inbound.cpp.

#include <algorithm>
#include <utility>

#include <velsora/app/controller.hpp>
#include <velsora/client/cards.hpp>
#include <velsora/client/peer.hpp>
#include <vl/json/json.hpp>

#include "controller_internal.hpp"

namespace velsora::app {

AppController::AppController(client::Client c, std::unique_ptr<client::RelayTransport> t,
                             ControllerEnv e)
    : client(std::move(c)), transport(std::move(t)), env(std::move(e)) {}

std::int64_t AppController::now() const {
  if (env.clock) return env.clock();
  return static_cast<std::int64_t>(model::unix_now_secs());
}

vl::crypto::Random& AppController::random() const {
  return env.random != nullptr ? *env.random : vl::crypto::os_random();
}

AppController new_controller(std::unique_ptr<client::RelayTransport> transport, ControllerEnv env) {
  vl::crypto::Random& rng = env.random != nullptr ? *env.random : vl::crypto::os_random();
  client::Client c = client::new_client(rng);
  return AppController(std::move(c), std::move(transport), std::move(env));
}

void set_kt_vrf_pin(AppController& controller, vl::ByteView key) {
  if (key.empty() || controller.kt_vrf_pin.has_value()) return;
  controller.kt_vrf_pin = vl::Bytes(key.begin(), key.end());
}

bool take_changed(AppController& controller) noexcept {
  return std::exchange(controller.changed, false);
}

ChatMessage log_message(AppController& controller, model::Direction direction,
                        const ConversationId& peer, std::string text,
                        std::optional<model::Attachment> att, std::optional<std::string> from) {
  ChatMessage m;
  m.direction = direction;
  m.peer = vl::crypto::hex_encode(peer.view());
  m.text = std::move(text);
  m.seq = controller.seq;
  m.ts = controller.now();
  m.att = std::move(att);
  m.from = std::move(from);
  // Writing to someone who reached us first makes them a contact this account chose.
  if (direction == model::Direction::Outgoing) controller.strangers.erase(AccountId(peer));
  controller.log.push_back(m);
  ++controller.seq;
  return m;
}

void drop_controller_state(AppController&& controller) noexcept {
  // The client's keys are wiped by its own release; take it down before anything else.
  AppController gone = std::move(controller);
  { client::Client keys = std::move(gone.client); }
}

}  // namespace velsora::app
