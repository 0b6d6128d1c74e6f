#pragma once
// Accounts on real controllers, driven as the shell drives them: a JSON body in, the reply out,
// on a clock the test moves. The service they talk to is the caller's: a FakeRelay's transport,
// or the dev service's over loopback (tests/e2e).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller::testing {

inline const std::string kNull = R"({"ok":true,"result":null})";

struct TestClock {
  std::int64_t now = 1'700'000'000;
};

// The controller's environment with the test's clock (the OS generator).
[[nodiscard]] ControllerEnv env_with(TestClock& clock);

// Runs one body and returns the reply text.
[[nodiscard]] std::string run(AppController& c, std::string_view body);

// Runs one body that must succeed and returns its "result"; throws std::runtime_error naming
// the body and the reply when it did not.
[[nodiscard]] vl::json::Value result_of(AppController& c, std::string_view body);

[[nodiscard]] std::string hex_id(const AccountId& id);

// The text of a control message as a peer would send it: the marker, then the body written
// compactly with its keys in ascending order.
[[nodiscard]] std::string control_text(const vl::json::Value& body);

// Makes a transport onto the service the accounts share.
using TransportMaker = std::function<std::unique_ptr<client::RelayTransport>()>;

// A fresh account on its own clock.
struct ServiceAccount {
  std::unique_ptr<TestClock> clock = std::make_unique<TestClock>();
  TransportMaker transport;
  AppController c;
  std::string id;

  explicit ServiceAccount(TransportMaker make);

  [[nodiscard]] const AccountId& account() const { return c.account_id(); }
  std::string run(const std::string& body) { return testing::run(c, body); }
  vl::json::Value result(const std::string& body) { return testing::result_of(c, body); }
  std::string add(const ServiceAccount& other);
  std::string send(const ServiceAccount& to, const std::string& text);
  // A command whose only field is the peer.
  std::string peer_cmd(std::string_view cmd, const ServiceAccount& other);
  // The messages of one poll, which must succeed.
  std::vector<vl::json::Value> poll();
  // The texts of one poll's messages.
  std::vector<std::string> poll_texts();
  [[nodiscard]] std::vector<ChatMessage> conversation(const std::string& conversation_id) const;
  [[nodiscard]] std::vector<ChatMessage> conversation(const ServiceAccount& other) const {
    return conversation(other.id);
  }
  // Through a snapshot under key into a fresh controller, as a restart of the program does;
  // throws std::runtime_error when the snapshot does not restore.
  void restart(vl::crypto::FixedView<32> key);
};

}  // namespace velsora::controller::testing
