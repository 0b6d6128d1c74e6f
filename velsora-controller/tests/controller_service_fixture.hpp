#pragma once
// Accounts on real controllers against the local service on loopback, driven as the shell
// drives them: a JSON body in, the reply out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller::testing {

inline const std::string kNull = R"({"ok":true,"result":null})";

struct ServiceAccount {
  std::unique_ptr<TestClock> clock = std::make_unique<TestClock>();
  std::string base;
  AppController c;
  std::string id;

  explicit ServiceAccount(const std::string& base_url)
      : base(base_url),
        c(new_controller(std::make_unique<client::HttpRelayTransport>(base_url), env_with(*clock))),
        id(vl::crypto::hex_encode(c.account_id().view())) {}

  const AccountId& account() const { return c.account_id(); }
  std::string run(const std::string& body) { return testing::run(c, body); }
  vl::json::Value result(const std::string& body) { return testing::result_of(c, body); }
  std::string add(const ServiceAccount& other) {
    return run(R"({"cmd":"add_contact","account_id":")" + other.id + R"("})");
  }
  std::string send(const ServiceAccount& to, const std::string& text) {
    vl::json::Value body = vl::json::Value::object();
    body.set("cmd", vl::json::Value::string("send"));
    body.set("peer", vl::json::Value::string(to.id));
    body.set("text", vl::json::Value::string(text));
    return run(vl::json::write_sorted(body));
  }
  // A command whose only field is the peer.
  std::string peer_cmd(std::string_view cmd, const ServiceAccount& other) {
    return run(std::string(R"({"cmd":")") + std::string(cmd) + R"(","peer":")" + other.id +
               R"("})");
  }
  // The messages of one poll, which must succeed.
  std::vector<vl::json::Value> poll() {
    vl::json::Value r = result(R"({"cmd":"poll"})");
    return *r.find("messages")->as_array();
  }
  // The texts of one poll's messages.
  std::vector<std::string> poll_texts() {
    std::vector<std::string> out;
    for (const vl::json::Value& m : poll()) out.push_back(*m.find("text")->as_string());
    return out;
  }
  std::vector<ChatMessage> conversation(const std::string& conversation_id) const {
    std::vector<ChatMessage> out;
    for (const ChatMessage& m : c.messages()) {
      if (m.peer == conversation_id) out.push_back(m);
    }
    return out;
  }
  std::vector<ChatMessage> conversation(const ServiceAccount& other) const {
    return conversation(other.id);
  }
  // Through a snapshot under key into a fresh controller, as a restart of the program does.
  void restart(vl::crypto::FixedView<32> key) {
    const vl::Bytes sealed = build_snapshot(c, key);
    auto restored = restore_controller(
        sealed, key, std::make_unique<client::HttpRelayTransport>(base), env_with(*clock));
    ASSERT_TRUE(restored.has_value());
    drop_controller_state(std::move(c));
    c = std::move(*restored);
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devservice::DevService::start(devservice::Config{});
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }

  // A fresh account with its card published.
  std::unique_ptr<ServiceAccount> account() {
    auto a = std::make_unique<ServiceAccount>(service->base_url());
    EXPECT_EQ(a->run(R"({"cmd":"publish_self"})"), kNull);
    return a;
  }

  std::unique_ptr<devservice::DevService> service;
};

// The text of a control message as a peer would send it.
inline std::string control_text(const vl::json::Value& body) {
  const vl::Bytes bytes = build_control_message(body);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velsora::controller::testing
