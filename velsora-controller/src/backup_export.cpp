// "backup_export": the whole account sealed under a key derived from the user's passphrase,
// behind the version-2 backup header, handed back as base64.

#include "backup_export.hpp"

#include <velsora/model/backup.hpp>
#include <vl/crypto/encoding.hpp>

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

CommandResponse backup_export_command(AppController& c, const std::string& passphrase) {
  if (code_points(passphrase) < kMinPassphraseChars) {
    return model::error_to_response(AppError(model::AppErrorKind::BackupPassphraseTooShort));
  }
  model::BackupSalt salt{};
  try {
    c.random().fill(salt);
  } catch (const std::exception&) {
    return model::error_to_response(AppError(model::AppErrorKind::SnapshotRestore));
  }
  vl::Bytes body;
  {
    auto key =
        model::derive_backup_key_argon2(vl::as_bytes(passphrase), salt, model::kBackupMemoryKib,
                                        model::kBackupPasses, model::kBackupLanes);
    if (!key) return model::error_to_response(key.error());
    body = build_snapshot(c, key->view());
  }  // the derived key is wiped here, as soon as the body is sealed
  vl::Bytes file;
  file.reserve(model::kBackupHeaderV2Len + body.size());
  model::write_backup_header_v2(salt, file);
  vl::append(file, body);
  vl::json::Value out = vl::json::Value::object();
  out.set("data_b64", vl::json::Value::string(vl::crypto::base64_encode(file)));
  return model::success_response(std::move(out));
}

}  // namespace velsora::controller
