// velsora-command-list: the protocol's commands, the controller's and then the host's, in
// variant order, with the keys of their fields in order, as one line of JSON
// [{"name":"...","fields":["...",...]},...]. Written to OUT when given, else to standard output.
// The build writes it into its tree for the page's check of the commands it sends.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <velsora/model/command.hpp>
#include <vl/json/json.hpp>

namespace {

using velsora::model::Command;
using velsora::model::HostCommand;

void append_separated(std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
}

template <class Alt>
void append_command(std::string& out) {
  out += "{\"name\":";
  vl::json::append_string(out, Alt::kName);
  out += ",\"fields\":[";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        ((append_separated(out, first), vl::json::append_string(out, field.key)), ...);
      },
      Alt::fields());
  out += "]}";
}

template <class... Alt>
void append_commands(std::string& out, bool& first, std::variant<Alt...>*) {
  ((append_separated(out, first), append_command<Alt>(out)), ...);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: velsora-command-list [OUT]\n";
    return 2;
  }
  std::string out = "[";
  bool first = true;
  append_commands(out, first, static_cast<Command*>(nullptr));
  append_commands(out, first, static_cast<HostCommand*>(nullptr));
  out += "]\n";
  if (argc == 1) {
    std::cout << out << std::flush;
    return std::cout ? 0 : 1;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "velsora-command-list: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
