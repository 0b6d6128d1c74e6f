// "backup_export": the whole account sealed under a key derived from the user's passphrase,
// behind the version-2 backup header, handed back as base64.

#include "backup_export.hpp"

#include <velsora/model/backup.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_core.hpp"

namespace velsora::controller {

namespace {

constexpr std::size_t kMinPassphraseChars = 9;

std::size_t code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char ch : text) {
    if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::expected<BackupExportParts, AppError> backup_export_parts(AppController& c,
                                                               std::string_view passphrase) {
  if (code_points(passphrase) < kMinPassphraseChars)
    return std::unexpected(AppError(model::AppErrorKind::BackupPassphraseTooShort));
  model::BackupSalt salt{};
  try {
    c.random().fill(salt);
  } catch (const std::exception&) {
    return std::unexpected(AppError(model::AppErrorKind::SnapshotRestore));
  }
  auto key =
      model::derive_backup_key_argon2(vl::as_bytes(passphrase), salt, model::kBackupMemoryKib,
                                      model::kBackupPasses, model::kBackupLanes);
  if (!key) return std::unexpected(key.error());
  BackupExportParts parts{{}, std::move(*key), {}};
  model::write_backup_header_v2(salt, parts.header);
  parts.text = snapshot_text(c, parts.key.view());
  return parts;
}

CommandResponse backup_export_command(AppController& c, const std::string& passphrase) {
  auto parts = backup_export_parts(c, passphrase);
  if (!parts) return model::error_to_response(parts.error());
  vl::Bytes file = std::move(parts->header);
  {
    // A body that no longer reads back is written empty, as build_snapshot writes it, rather
    // than the whole backup refused.
    auto sealed =
        store::seal_snapshot_text(parts->key.view(), parts->text, *in(c).host.bodies, c.random());
    const vl::Bytes body = sealed ? std::move(*sealed) : build_snapshot(c, parts->key.view());
    parts->key.clear();  // wiped as soon as the body is sealed
    file.reserve(file.size() + body.size());
    vl::append(file, body);
  }
  vl::json::Value out = vl::json::Value::object();
  out.set("data_b64", vl::json::Value::string(vl::crypto::base64_encode(file)));
  return model::success_response(std::move(out));
}

}  // namespace velsora::controller
