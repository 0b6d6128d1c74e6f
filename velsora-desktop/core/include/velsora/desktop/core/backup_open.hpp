#pragma once
// Opening a backup file of this system far enough to rebuild its account: the header's rules
// and key derivation are the data model's; a refusal is one of the port's two backup errors.

#include <expected>
#include <string>
#include <string_view>
#include <velsora/desktop/core/controller_port.hpp>

namespace velsora::desktop::core {

// Returns the key the passphrase derives under the file's header and the sealed body, or
// BackupUnopenable for a header or parameters the model refuses, or BackupCostRefused before
// any derivation for figures beyond the restore's limits. For the real controller's
// ControllerPort::open_backup.
[[nodiscard]] std::expected<OpenedBackup, PortError> open_velsora_backup(
    vl::ByteView file, std::string_view passphrase);

}  // namespace velsora::desktop::core
