/*
 * Works on a host's private state directly, holding the controller lock while it reads, seals or
 * swaps the account.
 */
#include <velsora/desktop/core/host_probe.hpp>

#include "shell_state.hpp"

namespace velsora::desktop::core {

vl::Bytes AccountHostProbe::snapshot(AccountHost& host) {
  auto g = host.st_->controller.lock();
  return (*g)->controller->build_snapshot(host.st_->device_key);
}

std::expected<void, PortError> AccountHostProbe::replace_account(AccountHost& host,
                                                                 vl::ByteView snapshot) {
  ShellState& st = *host.st_;
  // Opened before the lock is taken, so a snapshot that does not open returns here with the host's
  // own controller still in place.
  auto restored = st.port->restore_controller(st.relay_url, snapshot, st.device_key);
  if (!restored) return std::unexpected(std::move(restored.error()));
  // The lock covers only the swap.
  auto g = st.controller.lock();
  (*g)->controller = std::move(*restored);
  return {};
}

std::expected<void, HostError> AccountHostProbe::checkpoint(AccountHost& host) {
  auto g = host.st_->controller.lock();
  return persist_snapshot(*host.st_, **g);
}

std::size_t AccountHostProbe::retired(AccountHost& host) {
  auto g = host.st_->controller.lock();
  return (*g)->retired.size();
}

}  // namespace velsora::desktop::core
