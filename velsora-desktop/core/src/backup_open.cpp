#include <velsora/desktop/core/backup_open.hpp>
#include <velsora/model/backup.hpp>

namespace velsora::desktop::core {

std::expected<OpenedBackup, PortError> open_velsora_backup(vl::ByteView file,
                                                           std::string_view passphrase) {
  auto header = velsora::model::parse_backup_header(file);
  if (!header) return std::unexpected(PortErrorKind::BackupUnopenable);
  if (!header->cost_within_limits) return std::unexpected(PortErrorKind::BackupCostRefused);
  auto key = velsora::model::derive_backup_key(*header, vl::as_bytes(passphrase));
  if (!key) return std::unexpected(PortErrorKind::BackupUnopenable);
  return OpenedBackup{std::move(*key),
                      vl::Bytes(header->sealed_body.begin(), header->sealed_body.end())};
}

}  // namespace velsora::desktop::core
