#pragma once
// Test support: the few things the core's tests and the benchmarks do to a host that no command
// does (read the account whole, put an edited or grown one behind it, write a checkpoint now,
// count what a restore keeps for the commands still out). The host's private state stays its
// own. No program links it.

#include <cstddef>
#include <expected>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/desktop/core/error.hpp>
#include <vl/base.hpp>

namespace velsora::desktop::core {

struct AccountHostProbe {
  // The account behind the host, sealed under the host's device key as a snapshot is; also
  // after close().
  [[nodiscard]] static vl::Bytes snapshot(AccountHost& host);
  // Puts the account sealed in `snapshot` (under the host's device key) behind the host in
  // place of its own, as a restart on it would hold it: nothing is written, no one is told. The
  // port's error, the host's account unchanged, when it does not open.
  [[nodiscard]] static std::expected<void, PortError> replace_account(AccountHost& host,
                                                                      vl::ByteView snapshot);
  // A checkpoint now: the account written whole to the host's files, the journal started
  // afresh. The write's error otherwise.
  [[nodiscard]] static std::expected<void, HostError> checkpoint(AccountHost& host);
  // The controllers a restore took out and keeps until the commands still out on them end.
  [[nodiscard]] static std::size_t retired(AccountHost& host);
};

}  // namespace velsora::desktop::core
