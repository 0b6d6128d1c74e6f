#pragma once
// The two stages of the backup key-derivation policy: a gate over the account-recovery claim
// and the policy proper, whose verdict every parsed backup header reports. Both are total,
// pure functions.

#include <cstdint>
#include <string_view>

namespace velsora::model {

// The policy's verdict codes, 0 to 22.
enum class KdfPolicyVerdict : std::uint8_t {
  Accepted = 0,
  AccountRecoveryRejected = 1,
  ScopeRejected = 2,
  TransportRejected = 3,
  EnvelopeSuiteRejected = 4,
  BackupKeyTooWeak = 5,
  BackupKeyDigestMissing = 6,
  KdfPolicyMissing = 7,
  DeviceApprovalMissing = 8,
  ThresholdQuorumMissing = 9,
  ServerAuthenticationMissing = 10,
  ServerRateLimitMissing = 11,
  OpaqueIdentifierMissing = 12,
  BackupEncryptionMissing = 13,
  PlaintextExportForbidden = 14,
  OsBackupPolicyRejected = 15,
  MlsStateNotSealed = 16,
  MlsEpochBindingMissing = 17,
  RestoreRekeyMissing = 18,
  TamperEvidenceMissing = 19,
  ReplayProtectionMissing = 20,
  AuditDigestMissing = 21,
  RetentionPolicyRejected = 22,
};

inline constexpr std::size_t kKdfPolicyVerdicts = 23;

// Returns the verdict's name ("ACCEPTED", "ACCOUNT_RECOVERY_REJECTED", ...).
std::string_view kdf_policy_verdict_name(KdfPolicyVerdict verdict) noexcept;

struct BackupGateRecord {
  std::int32_t key_bits = 0;
  std::int32_t key_digest_len = 0;
  std::int32_t quorum_size = 0;
  std::int32_t quorum_threshold = 0;
  std::int32_t quorum_devices = 0;
  std::int32_t plaintext_copies = 0;
  std::int32_t sealing_key_len = 0;
  std::uint8_t mode = 0;
  bool enabled = false;
  std::uint8_t level = 0;
  bool approval = false;
  bool server_authentication = false;
  bool server_rate_limit = false;
  bool opaque_identifier = false;
  bool level_binding = false;
};

struct BackupGateVerdict {
  std::uint8_t code = 0;  // 0 accepted, else the number of the first test that failed (1..12)
  bool accepted = false;
  friend bool operator==(const BackupGateVerdict&, const BackupGateVerdict&) = default;
};

struct BackupPolicyRequest {
  std::int32_t key_bits = 0;
  std::int32_t key_digest_len = 0;
  std::int32_t kdf_memory_mib = 0;
  std::int32_t kdf_time_cost = 0;
  std::int32_t quorum_size = 0;
  std::int32_t quorum_threshold = 0;
  std::int32_t quorum_devices = 0;
  std::int32_t plaintext_exports = 0;
  std::int32_t replay_window = 0;
  std::int32_t audit_digest_len = 0;
  std::uint32_t retention_min = 0;
  std::int32_t retention_max = 0;
  std::uint8_t backup_scope = 0;
  std::uint8_t transport_kind = 0;
  std::uint8_t envelope_suite = 0;
  BackupGateVerdict gate;
  bool strict = false;
  bool device_approval = false;
  bool server_authentication = false;
  bool server_rate_limit = false;
  bool opaque_identifier = false;
  bool backup_encryption = false;
  bool os_backup_policy = false;
  bool mls_state_included = false;
  bool mls_state_sealed = false;
  bool mls_epoch_binding = false;
  bool restore_rekey = false;
  bool restore_rekey_mls = false;
  bool tamper_evidence = false;
};

struct BackupPolicyVerdict {
  KdfPolicyVerdict code = KdfPolicyVerdict::Accepted;
  std::uint8_t backup_scope = 0;
  std::uint8_t transport_kind = 0;
  std::uint8_t envelope_suite = 0;
  friend bool operator==(const BackupPolicyVerdict&, const BackupPolicyVerdict&) = default;
};

// Returns the gate's verdict: the first failing test's code, or 0 and accepted.
BackupGateVerdict evaluate_backup_gate(const BackupGateRecord& record) noexcept;
// Returns the policy's verdict: the first failing test's code, or Accepted.
BackupPolicyVerdict evaluate_backup_policy(const BackupPolicyRequest& request) noexcept;

// Returns the verdict a backup header's KDF figures get (memory in whole MiB, passes), with
// the request a header makes: its key-strength claims are left unset.
KdfPolicyVerdict backup_kdf_verdict(std::uint32_t memory_mib, std::uint32_t passes) noexcept;

}  // namespace velsora::model
