/*
 * Gets from the head of a backup and a passphrase the key and the count of bytes in front of the
 * sealed body; a failed parse and a failed derivation give the same error.
 */
#include <velsora/desktop/core/backup_open.hpp>
#include <velsora/model/backup.hpp>

namespace velsora::desktop::core {

std::expected<OpenedBackup, PortError> open_velsora_backup(vl::ByteView head,
                                                           std::string_view passphrase) {
  auto header = velsora::model::parse_backup_header(head);
  if (!header) return std::unexpected(PortErrorKind::BackupUnopenable);
  auto key = velsora::model::derive_backup_key(*header, vl::as_bytes(passphrase));
  if (!key) return std::unexpected(PortErrorKind::BackupUnopenable);
  // With 100 bytes of head and 60 of sealed body, the second value is 40.
  return OpenedBackup{std::move(*key), head.size() - header->sealed_body.size()};
}

}  // namespace velsora::desktop::core
