#pragma once
// Stored records: u8 kind || u8 version || a TLS-encoded struct in a fixed field order, every
// list sorted by its numeric key. Decoding is strict (known kind and version, exact end,
// sorted unique keys), so decoding then encoding reproduces a record.

#include <cstdint>
#include <optional>
#include <vl/crypto/secret.hpp>
#include <vl/mls/detail/group.hpp>

namespace vl::mls::detail {

inline constexpr std::uint8_t kRecordKeyPackage = 1;
inline constexpr std::uint8_t kRecordGroup = 2;
inline constexpr std::uint8_t kRecordSigner = 3;
inline constexpr std::uint8_t kRecordMeta = 4;
inline constexpr std::uint8_t kRecordVersion = 1;
// Group records: version 2 adds the epoch we joined at and the past epochs kept; version 1
// still reads, as a group joined at epoch 0 that keeps no past epoch.
inline constexpr std::uint8_t kGroupRecordVersion = 2;

struct KeyPackageRecord {
  std::uint64_t sequence = 0;
  std::uint64_t not_after = 0;
  SecretBytes init_secret_key, leaf_secret_key;
  Bytes key_package;
};

SecretBytes encode_group(const GroupState& g);
std::optional<GroupState> decode_group(ByteView record);
SecretBytes encode_key_package_record(const KeyPackageRecord& r);
std::optional<KeyPackageRecord> decode_key_package_record(ByteView record);
SecretBytes encode_signer_record(ByteView seed);
std::optional<SecretBytes> decode_signer_record(ByteView record);
Bytes encode_meta(std::uint64_t next_sequence);
std::optional<std::uint64_t> decode_meta(ByteView record);

}  // namespace vl::mls::detail
