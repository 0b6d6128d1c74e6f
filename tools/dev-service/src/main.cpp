// velsora-dev-service [--listen HOST:PORT] [--state FILE] [--hold-seconds N] [--route-pop-window S]
//                     [--rebind-username NAME=ACCOUNT]...
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/hex_text.hpp>

namespace {

// Turns the command line into a Config, starts the service and keeps it running until SIGINT or
// SIGTERM. Each option takes one value, and a bad one ends the program through usage before
// anything is started. The signals must be blocked before start, and the names are rebound before
// the listening line is printed. Exit code 2 stands for wrong usage, 1 for another failed start or
// a failed rebind, and 0 for a stop by signal.
int usage(const char* why) {
  std::fprintf(stderr, "velsora-dev-service: %s\n", why);
  std::fprintf(
      stderr,
      "usage: velsora-dev-service [--listen 127.0.0.1:PORT] [--state FILE] [--hold-seconds N]"
      " [--route-pop-window S] [--rebind-username NAME=ACCOUNT]...\n");
  return 2;
}

bool parse_int(const char* text, long long lo, long long hi, long long& out) {
  // strtoll reads an empty text as 0 and leaves end at the terminator, which the checks below
  // would accept.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  velsora::devservice::Config config;
  config.witness_groups = {1, 2, 2};
  // Names moved to another account once the state is loaded, as a directory that lets a name
  // change hands would: what a client that knew the name before must refuse.
  std::vector<std::pair<std::string, velsora::devservice::AccountId>> rebinds;
  // Nothing reads the request log of the program.
  config.request_log = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long n = 0;
    if (arg == "--listen" && value) {
      config.listen = value;
    } else if (arg == "--state" && value) {
      config.state_file = value;
    } else if (arg == "--hold-seconds" && value) {
      if (!parse_int(value, 0, 39, n)) return usage("--hold-seconds takes 0 to 39");
      config.hold = std::chrono::seconds(n);
    } else if (arg == "--route-pop-window" && value) {
      if (!parse_int(value, 0, 86400, n)) return usage("--route-pop-window takes 0 to 86400");
      config.route_pop_window_s = n;
    } else if (arg == "--rebind-username" && value) {
      const std::string binding = value;
      const std::size_t eq = binding.find('=');
      auto account = eq == std::string::npos
                         ? std::nullopt
                         : velsora::model::parse_id_hex(std::string_view(binding).substr(eq + 1));
      // The first = splits the text: =abc has eq at 0 and so no name, and a text without = has no
      // account.
      if (eq == 0 || !account) return usage("--rebind-username takes NAME=ACCOUNT (64 hex digits)");
      rebinds.emplace_back(binding.substr(0, eq), velsora::devservice::AccountId(*account));
    } else {
      return usage(("unknown or incomplete option " + arg).c_str());
    }
    // Steps over the value; the loop itself steps over the option.
    ++i;
  }
  if (config.listen.find("127.") != 0 && config.listen.find("[::1]:") != 0) {
    return usage("only loopback addresses (127.0.0.0/8, [::1]) may be listened on");
  }

  // The signals are taken by this thread alone, so the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit this mask when they are created, so it must be set before start.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = velsora::devservice::DevService::start(config);
  if (!service) {
    std::fprintf(stderr, "velsora-dev-service: %s\n", service.error().c_str());
    return service.error().starts_with("only loopback") ? 2 : 1;
  }
  try {
    for (auto& [name, account] : rebinds) (*service)->rebind_username(std::move(name), account);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velsora-dev-service: %s\n", e.what());
    return 1;
  }
  std::printf("listening on %s\n", (*service)->base_url().c_str());
  // Piped stdout is buffered, so without the flush a program waiting for this line would not see
  // it yet.
  std::fflush(stdout);

  const timespec tick{0, 200 * 1000 * 1000};
  while (true) {
    // A timeout returns -1 and the loop goes on; a signal taken returns its number, which is above
    // 0.
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }
  service->reset();
  return 0;
}
