#pragma once
// A controller on a transport that reaches nothing, with a clock the test moves.

#include <memory>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/accounts.hpp>

// The controller's own tests reach into its inside (the steps its files share); no other
// component includes a src/ header of the controller.
#include "../src/controller_internal.hpp"
#include "controller_probe.hpp"

namespace velsora::controller::testing {

inline std::unique_ptr<client::RelayTransport> offline_transport() {
  // Port 9 on loopback: nothing answers, and the local commands never call it.
  return std::make_unique<client::HttpRelayTransport>("http://127.0.0.1:9");
}

}  // namespace velsora::controller::testing
