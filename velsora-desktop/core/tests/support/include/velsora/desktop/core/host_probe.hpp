#pragma once
// Test support: what the core's tests and the benchmarks reach of a host, its private state.
// No program includes it.

#include <velsora/desktop/core/account_host.hpp>

#include "shell_state.hpp"

namespace velsora::desktop::core {

struct AccountHostProbe {
  static ShellState& state(AccountHost& host) { return *host.st_; }
};

}  // namespace velsora::desktop::core
