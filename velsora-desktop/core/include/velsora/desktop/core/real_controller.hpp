/*
 * Overrides every virtual operation of ControllerPort and keeps no data members, so callers hold
 * it only through that interface.
 */
#pragma once
// The port over the account's real controller (velsora::controller) and the real HTTP transport.

#include <velsora/desktop/core/controller_port.hpp>

namespace velsora::desktop::core {

class RealControllerPort final : public ControllerPort {
 public:
  std::unique_ptr<Controller> new_controller(std::string relay_base) override;
  std::expected<std::unique_ptr<Controller>, PortError> restore_controller(
      std::string relay_base, vl::ByteView sealed, const DeviceKey& key) override;
  // Without this override the base would seal the text again, and refuse with BodiesApart once any
  // body was cut out.
  std::expected<std::unique_ptr<Controller>, PortError> restore_controller_from_text(
      std::string relay_base, vl::ByteView text, std::span<const store::BodyRange> bodies,
      const DeviceKey& key, std::vector<std::pair<std::uint64_t, std::size_t>>& placed) override;
  // The base version holds the text until the account is rebuilt; letting it go earlier takes an
  // override.
  std::expected<std::unique_ptr<Controller>, PortError> restore_controller_from_owned_text(
      std::string relay_base, vl::crypto::SecretBytes text,
      std::span<const store::BodyRange> bodies, const DeviceKey& key,
      std::vector<std::pair<std::uint64_t, std::size_t>>& placed) override;
  std::expected<OpenedBackup, PortError> open_backup(vl::ByteView head,
                                                     std::string_view passphrase) override;
  // Takes a finished proof, not a Controller, so the 40 s poll needs no controller mutex.
  bool wait_relay(std::string_view relay_base, const AccountId& route,
                  const model::RoutePop& proof) override;
};

}  // namespace velsora::desktop::core
