/*
 * Judges backup settings against a fixed list of requirements and reports the first one that is
 * not met. evaluate_backup_gate checks a gate record and yields a numeric code, where 0 means
 * accepted. evaluate_backup_policy takes a request that already carries such a gate verdict, so
 * the gate has to be evaluated first. backup_kdf_verdict joins the two for a caller that knows
 * just the memory and pass count of a key derivation. The functions keep no state, so equal input
 * gives an equal verdict.
 */
#include <array>
#include <limits>
#include <velsora/model/backup_policy.hpp>

namespace velsora::model {

namespace {

// Looked up by the enumerator's numeric value, so the order here must follow the enum. A surplus
// name fails to compile, but a missing one would leave an empty string at the end.
constexpr std::array<std::string_view, kKdfPolicyVerdicts> kVerdictNames = {
    "ACCEPTED",
    "ACCOUNT_RECOVERY_REJECTED",
    "SCOPE_REJECTED",
    "TRANSPORT_REJECTED",
    "ENVELOPE_SUITE_REJECTED",
    "BACKUP_KEY_TOO_WEAK",
    "BACKUP_KEY_DIGEST_MISSING",
    "KDF_POLICY_MISSING",
    "DEVICE_APPROVAL_MISSING",
    "THRESHOLD_QUORUM_MISSING",
    "SERVER_AUTHENTICATION_MISSING",
    "SERVER_RATE_LIMIT_MISSING",
    "OPAQUE_IDENTIFIER_MISSING",
    "BACKUP_ENCRYPTION_MISSING",
    "PLAINTEXT_EXPORT_FORBIDDEN",
    "OS_BACKUP_POLICY_REJECTED",
    "MLS_STATE_NOT_SEALED",
    "MLS_EPOCH_BINDING_MISSING",
    "RESTORE_REKEY_MISSING",
    "TAMPER_EVIDENCE_MISSING",
    "REPLAY_PROTECTION_MISSING",
    "AUDIT_DIGEST_MISSING",
    "RETENTION_POLICY_REJECTED",
};

// The first failing check decides the code, so reordering the checks changes what is reported for
// a record with several faults. The key size needed grows with the level: level 0 asks for 128
// bits, level 1 for 192 and level 2 for 256.
std::uint8_t gate_code(const BackupGateRecord& r) noexcept {
  // A threshold of 2 with size 3 passes with 2 devices and falls short with 1; a threshold of 1
  // falls short whatever the other figures are.
  auto quorum_short = [&] {
    return r.quorum_threshold < 2 || r.quorum_size < r.quorum_threshold ||
           r.quorum_devices < r.quorum_threshold;
  };
  if (!r.enabled) return 1;
  if (r.mode == 3) return 2;
  // Widened so that a level near 255 cannot overflow the threshold.
  if (static_cast<std::int64_t>(r.key_bits) < (static_cast<std::int64_t>(r.level) + 2) * 64) {
    return 3;
  }
  if (r.key_digest_len != 32) return 4;
  if (r.mode == 1 && quorum_short()) return 5;
  if (r.mode == 2 && !r.approval) return 6;
  if (!r.server_authentication) return 7;
  if (!r.server_rate_limit) return 8;
  if (!r.opaque_identifier) return 9;
  if (r.plaintext_copies != 0) return 10;
  if (r.level != 0 && !r.level_binding) return 11;
  if (r.sealing_key_len != 32) return 12;
  return 0;
}

// As in gate_code, the first unmet requirement wins, so the result names one problem even when
// several exist. Strict mode raises the minimum key size from 192 to 256 bits and the minimum
// memory from 64 to 128 MiB.
KdfPolicyVerdict policy_code(const BackupPolicyRequest& r) noexcept {
  using V = KdfPolicyVerdict;
  // Scopes 1 and 3 bring in the MLS checks even when mls_state_included is false.
  const bool mls = (r.backup_scope == 1 || r.backup_scope == 3) || r.mls_state_included;
  const std::int32_t min_key_bits = r.strict ? 256 : 192;
  const std::int32_t min_memory_mib = r.strict ? 128 : 64;
  const bool remote = r.transport_kind == 1 || r.transport_kind == 3;
  if (!r.gate.accepted) return V::AccountRecoveryRejected;
  if (r.backup_scope == 4) return V::ScopeRejected;
  if (r.transport_kind == 4) return V::TransportRejected;
  if (r.envelope_suite >= 2) return V::EnvelopeSuiteRejected;
  if (r.key_bits < min_key_bits) return V::BackupKeyTooWeak;
  if (r.key_digest_len != 32) return V::BackupKeyDigestMissing;
  if (r.kdf_memory_mib < min_memory_mib || r.kdf_time_cost < 3) return V::KdfPolicyMissing;
  if (r.transport_kind == 2 && !r.device_approval) return V::DeviceApprovalMissing;
  if (r.transport_kind == 1 && (r.quorum_threshold < 2 || r.quorum_size < r.quorum_threshold ||
                                r.quorum_devices < r.quorum_threshold)) {
    return V::ThresholdQuorumMissing;
  }
  if (remote && !r.server_authentication) return V::ServerAuthenticationMissing;
  if (remote && !r.server_rate_limit) return V::ServerRateLimitMissing;
  if (remote && !r.opaque_identifier) return V::OpaqueIdentifierMissing;
  if (!r.backup_encryption) return V::BackupEncryptionMissing;
  if (r.plaintext_exports != 0) return V::PlaintextExportForbidden;
  if (!r.os_backup_policy) return V::OsBackupPolicyRejected;
  if (mls && !r.mls_state_sealed) return V::MlsStateNotSealed;
  if (mls && !r.mls_epoch_binding) return V::MlsEpochBindingMissing;
  if (!r.restore_rekey || (mls && !r.restore_rekey_mls)) return V::RestoreRekeyMissing;
  if (!r.tamper_evidence) return V::TamperEvidenceMissing;
  if (r.replay_window < 24) return V::ReplayProtectionMissing;
  if (r.audit_digest_len != 32) return V::AuditDigestMissing;
  // The sign test must come first: a maximum of -1 would turn into 4294967295 in the cast and
  // accept nearly every minimum. Equal minimum and maximum pass.
  if (r.retention_max <= 0 || r.retention_min > static_cast<std::uint32_t>(r.retention_max)) {
    return V::RetentionPolicyRejected;
  }
  return V::Accepted;
}

// Saturates, because 3000000000 would otherwise become negative and fail the minimum checks; here
// it becomes 2147483647.
std::int32_t clamp_i32(std::uint32_t v) noexcept {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(v > kMax ? kMax : v);
}

}  // namespace

// A value outside the table gives an empty name instead of reading past its end.
std::string_view kdf_policy_verdict_name(KdfPolicyVerdict verdict) noexcept {
  auto i = static_cast<std::size_t>(verdict);
  return i < kVerdictNames.size() ? kVerdictNames[i] : std::string_view();
}

BackupGateVerdict evaluate_backup_gate(const BackupGateRecord& record) noexcept {
  std::uint8_t code = gate_code(record);
  return BackupGateVerdict{code, code == 0};
}

BackupPolicyVerdict evaluate_backup_policy(const BackupPolicyRequest& request) noexcept {
  return BackupPolicyVerdict{policy_code(request), request.backup_scope, request.transport_kind,
                             request.envelope_suite};
}

// The remaining settings are constants or struct defaults, so between calls the verdict can change
// only with the two arguments.
KdfPolicyVerdict backup_kdf_verdict(std::uint32_t memory_mib, std::uint32_t passes) noexcept {
  BackupGateRecord gate;
  gate.sealing_key_len = 32;
  gate.enabled = true;
  gate.opaque_identifier = true;
  gate.level_binding = true;

  BackupPolicyRequest request;
  request.kdf_memory_mib = clamp_i32(memory_mib);
  request.kdf_time_cost = clamp_i32(passes);
  // 24 is the lowest replay window that policy_code accepts, so raising that limit there means
  // raising this value too.
  request.replay_window = 24;
  request.audit_digest_len = 32;
  request.retention_min = 30;
  request.retention_max = 90;
  request.backup_scope = 1;
  // Kind 0 skips the approval, quorum and server checks, which apply to kinds 1 to 3.
  request.transport_kind = 0;
  request.envelope_suite = 0;
  request.gate = evaluate_backup_gate(gate);
  request.opaque_identifier = true;
  request.backup_encryption = true;
  request.os_backup_policy = true;
  request.mls_state_included = true;
  request.mls_state_sealed = true;
  request.mls_epoch_binding = true;
  request.restore_rekey = true;
  request.restore_rekey_mls = true;
  request.tamper_evidence = true;
  return evaluate_backup_policy(request).code;
}

}  // namespace velsora::model
