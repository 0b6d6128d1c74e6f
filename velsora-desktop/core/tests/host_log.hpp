#pragma once
// What a host's account shows of its messages, for tests that compare it across a restart, a
// checkpoint or a backup.

#include <string>
#include <vector>
#include <velsora/desktop/core/account_host.hpp>
#include <vl/json/json.hpp>

namespace velsora::desktop::core::testing {

// The log as a person would miss it: each message's text and its file's bytes, as base64.
inline std::vector<std::string> log_of(AccountHost& host) {
  auto v = vl::json::parse(host.run_command(R"({"cmd":"log"})"));
  std::vector<std::string> out;
  for (const auto& m : *v->find("result")->find("messages")->as_array()) {
    std::string line = *m.find("text")->as_string();
    if (const auto* att = m.find("att"); att != nullptr && att->is_object())
      line += " " + *att->find("data_b64")->as_string();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace velsora::desktop::core::testing
