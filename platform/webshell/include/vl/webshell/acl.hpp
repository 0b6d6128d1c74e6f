#pragma once
// Who may call which native command: every call from a page is judged here before dispatch.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vl/webshell/error.hpp>

namespace vl::webshell {

// The caller of one invocation, as the web view reports it.
struct Caller {
  std::string_view window_label;
  bool app_origin = false;  // the calling page is served from the app scheme
  bool top_frame = false;
};

class Acl {
 public:
  // Returns the grants of the program's page: exactly the plugin commands its modules call.
  static Acl standard();
  explicit Acl(std::set<std::string, std::less<>> granted) : granted_(std::move(granted)) {}

  // Returns success when key may run for caller: application commands (no "plugin:" prefix)
  // and granted plugin keys pass only from the app origin, the top frame and window "main";
  // otherwise not_allowed with "Command <key> not allowed by ACL".
  [[nodiscard]] std::expected<void, Error> judge(std::string_view key, const Caller& caller) const;
  // Returns whether the plugin key is granted at all (whoever calls).
  [[nodiscard]] bool grants(std::string_view key) const { return granted_.contains(key); }

 private:
  std::set<std::string, std::less<>> granted_;
};

}  // namespace vl::webshell
