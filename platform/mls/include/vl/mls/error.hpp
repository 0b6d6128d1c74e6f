#pragma once
// The one error enumeration of vl::mls, with fixed English messages.

#include <cstdint>
#include <string_view>

namespace vl::mls {

enum class Error : std::uint8_t {
  Malformed,
  Unsupported,
  PolicyRefused,
  WrongGroup,
  WrongEpoch,
  NotMember,
  DecryptFailed,
  Generation,
  BadSignature,
  InvalidKeyPackage,
  IdentityMismatch,
  InvalidProposal,
  InvalidPath,
  BadConfirmation,
  InvalidTree,
  NoKeyPackage,
  PskRequired,
  GroupExists,
  GroupNotFound,
  Inactive,
  BadRecord,
  EpochBeforeJoin,
};

// Returns the fixed message of e (static storage).
[[nodiscard]] std::string_view message(Error e) noexcept;

}  // namespace vl::mls
