#pragma once
// Opening a backup file of this system far enough to rebuild its account: the header's rules
// and key derivation are the data model's; a refusal is one of the port's two backup errors.

#include <expected>
#include <string>
#include <string_view>
#include <velsora/desktop/core/controller_port.hpp>

namespace velsora::desktop::core {

// Returns the key the passphrase derives under the header in a file's head (its first
// kBackupHeadBytes, or all of a shorter file) and where its sealed body begins, or
// BackupUnopenable for a header or figures the model refuses: whatever cost the header rules
// accept is derived. For the real controller's ControllerPort::open_backup.
[[nodiscard]] std::expected<OpenedBackup, PortError> open_velsora_backup(
    vl::ByteView head, std::string_view passphrase);

}  // namespace velsora::desktop::core
