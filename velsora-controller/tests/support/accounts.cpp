#include <stdexcept>
#include <utility>
#include <velsora/controller/testing/accounts.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::controller::testing {

ControllerEnv env_with(TestClock& clock) {
  ControllerEnv env;
  env.clock = [&clock] { return clock.now; };
  return env;
}

std::string run(AppController& c, std::string_view body) { return handle_command_json(c, body); }

vl::json::Value result_of(AppController& c, std::string_view body) {
  const std::string text = run(c, body);
  auto reply = vl::json::parse(text);
  if (!reply || reply->find("ok") == nullptr || reply->find("ok")->as_bool() != true) {
    throw std::runtime_error("command failed: " + std::string(body) + " -> " + text);
  }
  return *reply->find("result");
}

std::string hex_id(const AccountId& id) { return vl::crypto::hex_encode(id.view()); }

std::string control_text(const vl::json::Value& body) {
  return "\x1b"
         "VELSORA-CTRL"
         "\x1b" +
         vl::json::write_sorted(body);
}

ServiceAccount::ServiceAccount(TransportMaker make)
    : transport(std::move(make)),
      c(new_controller(transport(), env_with(*clock))),
      id(hex_id(c.account_id())) {}

std::string ServiceAccount::add(const ServiceAccount& other) {
  return run(R"({"cmd":"add_contact","account_id":")" + other.id + R"("})");
}

std::string ServiceAccount::send(const ServiceAccount& to, const std::string& text) {
  vl::json::Value body = vl::json::Value::object();
  body.set("cmd", vl::json::Value::string("send"));
  body.set("peer", vl::json::Value::string(to.id));
  body.set("text", vl::json::Value::string(text));
  return run(vl::json::write_sorted(body));
}

std::string ServiceAccount::peer_cmd(std::string_view cmd, const ServiceAccount& other) {
  return run(std::string(R"({"cmd":")") + std::string(cmd) + R"(","peer":")" + other.id + R"("})");
}

std::vector<vl::json::Value> ServiceAccount::poll() {
  vl::json::Value r = result(R"({"cmd":"poll"})");
  return *r.find("messages")->as_array();
}

std::vector<std::string> ServiceAccount::poll_texts() {
  std::vector<std::string> out;
  for (const vl::json::Value& m : poll()) out.push_back(*m.find("text")->as_string());
  return out;
}

std::vector<ChatMessage> ServiceAccount::conversation(const std::string& conversation_id) const {
  std::vector<ChatMessage> out;
  for (const ChatMessage& m : c.messages()) {
    if (m.peer == conversation_id) out.push_back(m);
  }
  return out;
}

void ServiceAccount::restart(vl::crypto::FixedView<32> key) {
  const vl::Bytes sealed = build_snapshot(c, key);
  auto restored = restore_controller(sealed, key, transport(), env_with(*clock));
  if (!restored) throw std::runtime_error("the account's snapshot did not restore");
  drop_controller_state(std::move(c));
  c = std::move(*restored);
}

}  // namespace velsora::controller::testing
