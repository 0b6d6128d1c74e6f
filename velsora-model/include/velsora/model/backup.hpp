#pragma once
// The backup file's header ("VELSBAK2", and the older read-only "VELSBAK1") and the two
// passphrase key derivations. The body after the header is a SealedBlob of the snapshot text
// under the derived key; nothing here opens it.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <velsora/model/backup_policy.hpp>
#include <velsora/model/error.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::model {

inline constexpr std::string_view kBackupMagicV2 = "VELSBAK2";
inline constexpr std::string_view kBackupMagicV1 = "VELSBAK1";
inline constexpr std::size_t kBackupSaltLen = 16;
inline constexpr std::size_t kBackupHeaderV2Len = 37;
inline constexpr std::size_t kBackupHeaderV1Len = 24;
inline constexpr std::uint8_t kBackupKdfArgon2id = 1;
// The current Argon2id figures, written by every export.
inline constexpr std::uint32_t kBackupMemoryKib = 65'536;
inline constexpr std::uint32_t kBackupPasses = 3;
inline constexpr std::uint32_t kBackupLanes = 1;
// What a version-2 header may ask for.
inline constexpr std::uint32_t kBackupMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kBackupMaxPasses = 64;
inline constexpr std::uint32_t kBackupMaxLanes = 16;
// Version 1's PBKDF2-HMAC-SHA512 iteration count.
inline constexpr std::uint32_t kBackupPbkdf2Iterations = 210'000;

using BackupSalt = std::array<std::uint8_t, kBackupSaltLen>;

// A parsed header. `sealed_body` points into the caller's file bytes and lives as long as
// they do.
struct BackupHeader {
  std::uint8_t format_version = 0;
  BackupSalt salt{};
  vl::ByteView sealed_body;
  std::string_view kdf_name;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string_view label;
  bool current_params = false;
  bool reseal_recommended = false;
  KdfPolicyVerdict verdict = KdfPolicyVerdict::Accepted;
  bool policy_accepted = false;
};

// Returns the header of a backup file, or BackupOpen for a file shorter than its version's
// header, another magic, a KDF id other than 1, or Argon2 figures out of range (memory above
// 1 GiB, passes 0 or above 64, lanes 0 or above 16). Copies nothing but the salt.
[[nodiscard]] std::expected<BackupHeader, AppError> parse_backup_header(vl::ByteView file);

// Returns the 32-byte Argon2id (v0x13) key of the passphrase bytes and salt, or BackupOpen
// when lanes are 0 or above 16,777,215, passes 0, memory below 8 KiB or below 8 KiB per lane,
// or the computation fails, memory that cannot be allocated included.
[[nodiscard]] std::expected<vl::crypto::Secret<32>, AppError> derive_backup_key_argon2(
    vl::ByteView passphrase, vl::ByteView salt, std::uint32_t memory_kib, std::uint32_t passes,
    std::uint32_t lanes);
// Returns the first 32 bytes of PBKDF2-HMAC-SHA512 (210,000 iterations) of the passphrase
// bytes and salt. It does not fail.
[[nodiscard]] vl::crypto::Secret<32> derive_backup_key_pbkdf2(vl::ByteView passphrase,
                                                              const BackupSalt& salt);
// Returns the key a parsed header asks for: PBKDF2 for version 1, Argon2id with the header's
// figures for version 2 (whatever the header rules let it ask, up to 1 GiB over 64 passes);
// BackupOpen as derive_backup_key_argon2 gives it.
[[nodiscard]] std::expected<vl::crypto::Secret<32>, AppError> derive_backup_key(
    const BackupHeader& header, vl::ByteView passphrase);

// Appends the 37-byte version-2 header of an export: the magic, KDF id 1, the current figures
// (little-endian) and the salt. The sealed body follows it.
void write_backup_header_v2(const BackupSalt& salt, vl::Bytes& out);

}  // namespace velsora::model
