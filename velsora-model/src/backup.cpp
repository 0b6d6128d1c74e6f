/*
 * Reads and writes the header of a backup file and turns a passphrase into the 32-byte key for it.
 * Opening a file goes through parse_backup_header, which bounds the figures stored there, and then
 * derive_backup_key, which picks the key derivation from the parsed version.
 * write_backup_header_v2 emits the layout that the version 2 branch of the parser reads back. The
 * refusals share one error kind, so a caller cannot tell a wrong magic from an excessive cost.
 */
#include <algorithm>
#include <new>
#include <velsora/model/backup.hpp>
#include <vl/crypto/argon2.hpp>
#include <vl/crypto/kdf.hpp>

namespace velsora::model {

namespace crypto = vl::crypto;

namespace {

AppError backup_open() { return AppError(AppErrorKind::BackupOpen); }

bool starts_with(vl::ByteView file, std::string_view magic) {
  return file.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), file.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Copies without a length check; parse_backup_header compares the file size with the header length
// before each call.
BackupSalt salt_at(vl::ByteView file, std::size_t offset) {
  BackupSalt salt;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), salt.size(), salt.begin());
  return salt;
}

}  // namespace

std::expected<BackupHeader, AppError> parse_backup_header(vl::ByteView file) {
  if (file.size() < kBackupMagicV2.size()) return std::unexpected(backup_open());
  BackupHeader h;
  if (starts_with(file, kBackupMagicV2)) {
    if (file.size() < kBackupHeaderV2Len) return std::unexpected(backup_open());
    if (file[8] != kBackupKdfArgon2id) return std::unexpected(backup_open());
    // Byte 8 names the KDF. Three little-endian words at 9, 13 and 17 follow and end at 21, where
    // the salt starts.
    const std::uint32_t m = vl::get_u32le(file.data() + 9);
    const std::uint32_t t = vl::get_u32le(file.data() + 13);
    const std::uint32_t p = vl::get_u32le(file.data() + 17);
    // The file must not dictate unbounded work, so the upper limits apply before a key is derived.
    // Too little memory is not refused here: m = 0 passes and is turned down later by
    // derive_backup_key_argon2.
    if (m > kBackupMaxMemoryKib) return std::unexpected(backup_open());
    if (t == 0 || t > kBackupMaxPasses) return std::unexpected(backup_open());
    if (p == 0 || p > kBackupMaxLanes) return std::unexpected(backup_open());
    h.format_version = 2;
    h.salt = salt_at(file, 21);
    // A view into the caller's buffer, so the file bytes must outlive the header.
    h.sealed_body = file.subspan(kBackupHeaderV2Len);
    h.kdf_name = "argon2id";
    h.memory_kib = m;
    h.passes = t;
    h.lanes = p;
    h.label = "ACCEPTED_COMPATIBILITY_RESTORE";
    h.current_params = m == kBackupMemoryKib && t == kBackupPasses && p == kBackupLanes;
    h.reseal_recommended = !h.current_params;
    // KiB are cut to whole MiB, so 65535 KiB counts as 63. The verdict is recorded, not enforced:
    // a header that fails the policy still parses, with policy_accepted false.
    h.verdict = backup_kdf_verdict(m / 1024, t);
  } else if (starts_with(file, kBackupMagicV1)) {
    if (file.size() < kBackupHeaderV1Len) return std::unexpected(backup_open());
    h.format_version = 1;
    h.salt = salt_at(file, 8);
    h.sealed_body = file.subspan(kBackupHeaderV1Len);
    h.kdf_name = "pbkdf2-hmac-sha512";
    h.memory_kib = 0;
    h.passes = kBackupPbkdf2Iterations;
    h.lanes = 1;
    h.label = "ACCEPTED_LEGACY_RESEAL_RECOMMENDED";
    h.current_params = false;
    h.reseal_recommended = true;
    // PBKDF2 has no memory cost, and 0 MiB is below either policy minimum, so a version 1 file
    // parses with policy_accepted false.
    h.verdict = backup_kdf_verdict(0, kBackupPbkdf2Iterations);
  } else {
    return std::unexpected(backup_open());
  }
  h.policy_accepted = h.verdict == KdfPolicyVerdict::Accepted;
  return h;
}

std::expected<crypto::Secret<32>, AppError> derive_backup_key_argon2(vl::ByteView passphrase,
                                                                     vl::ByteView salt,
                                                                     std::uint32_t memory_kib,
                                                                     std::uint32_t passes,
                                                                     std::uint32_t lanes) {
  constexpr std::uint32_t kMaxLanes = 0xFF'FFFF;
  // Argon2 needs 8 KiB per lane: 4 lanes take at least 32 KiB, and 31 is refused here.
  if (lanes == 0 || lanes > kMaxLanes || passes == 0 || memory_kib < 8 ||
      static_cast<std::uint64_t>(memory_kib) < 8 * static_cast<std::uint64_t>(lanes)) {
    return std::unexpected(backup_open());
  }
  // The figures come from a file: up to 1 GiB may be asked for, and memory that cannot be had
  // is a backup that cannot be opened like any other.
  try {
    auto key =
        crypto::argon2id(passphrase, salt, crypto::Argon2idParams{passes, memory_kib, lanes}, 32);
    if (!key) return std::unexpected(backup_open());
    return crypto::Secret<32>::from_exact(key->view());
  } catch (const std::bad_alloc&) {
    return std::unexpected(backup_open());
  }
}

crypto::Secret<32> derive_backup_key_pbkdf2(vl::ByteView passphrase, const BackupSalt& salt) {
  auto key = crypto::pbkdf2_hmac_sha512(passphrase, salt, kBackupPbkdf2Iterations, 32);
  return crypto::Secret<32>::from_exact(key.view());
}

// Version 1 ignores the cost fields of the header and uses the fixed iteration count; other
// versions derive with the figures the file carried.
std::expected<crypto::Secret<32>, AppError> derive_backup_key(const BackupHeader& header,
                                                              vl::ByteView passphrase) {
  if (header.format_version == 1) return derive_backup_key_pbkdf2(passphrase, header.salt);
  return derive_backup_key_argon2(passphrase, header.salt, header.memory_kib, header.passes,
                                  header.lanes);
}

// Appends to out without clearing it. Order and widths must stay in step with the offsets in
// parse_backup_header.
void write_backup_header_v2(const BackupSalt& salt, vl::Bytes& out) {
  out.insert(out.end(), kBackupMagicV2.begin(), kBackupMagicV2.end());
  out.push_back(kBackupKdfArgon2id);
  vl::put_u32le(out, kBackupMemoryKib);
  vl::put_u32le(out, kBackupPasses);
  vl::put_u32le(out, kBackupLanes);
  out.insert(out.end(), salt.begin(), salt.end());
}

}  // namespace velsora::model
