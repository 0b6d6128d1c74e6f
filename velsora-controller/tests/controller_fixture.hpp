#pragma once
// A controller on a transport that reaches nothing, with a clock the test moves.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <velsora/controller/controller.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

// The controller's own tests reach into its inside (the steps its files share); no other
// component includes a src/ header of the controller.
#include "../src/controller_internal.hpp"
#include "controller_probe.hpp"

namespace velsora::controller::testing {

struct TestClock {
  std::int64_t now = 1'700'000'000;
};

inline std::unique_ptr<client::RelayTransport> offline_transport() {
  // Port 9 on loopback: nothing answers, and the local commands never call it.
  return std::make_unique<client::HttpRelayTransport>("http://127.0.0.1:9");
}

inline ControllerEnv env_with(TestClock& clock) {
  ControllerEnv env;
  env.clock = [&clock] { return clock.now; };
  return env;
}

// Runs one body and returns the reply text.
inline std::string run(AppController& c, std::string_view body) {
  return handle_command_json(c, body);
}

// Runs one body that must succeed and returns its "result".
inline vl::json::Value result_of(AppController& c, std::string_view body) {
  const std::string text = run(c, body);
  auto reply = vl::json::parse(text);
  if (!reply || reply->find("ok") == nullptr || reply->find("ok")->as_bool() != true) {
    throw std::runtime_error("command failed: " + std::string(body) + " -> " + text);
  }
  return *reply->find("result");
}

inline std::string hex_id(const AccountId& id) { return vl::crypto::hex_encode(id.view()); }

}  // namespace velsora::controller::testing
