#pragma once
// What the controller's tests share: accounts driven through their commands on a clock the test
// moves, a transport that reaches nothing, accounts made from an edited snapshot, and the seams
// (a read-only view of the parts, and the few changes no command makes).

#include <memory>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/accounts.hpp>
#include <velsora/controller/testing/seams.hpp>
#include <velsora/controller/testing/snapshots.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller::testing {

inline std::unique_ptr<client::RelayTransport> offline_transport() {
  // Port 9 on loopback: nothing answers, and the local commands never call it.
  return std::make_unique<client::HttpRelayTransport>("http://127.0.0.1:9");
}

}  // namespace velsora::controller::testing
