#pragma once
// The one error enumeration of vl::keytrans, with its fixed messages.

#include <cstdint>
#include <string_view>

namespace vl::keytrans {

enum class Error : std::uint8_t {
  BadVrfKey,
  BadRoot,
  ProofTooLarge,
  MalformedProof,
  EpochOutOfRange,
  ExistenceVrfInvalid,
  MarkerVrfInvalid,
  FreshnessVrfInvalid,
  CommitmentMismatch,
  ExistencePathInvalid,
  MarkerPathInvalid,
  FreshnessPathInvalid,
  BadUpdate,
  StateInconsistent,
};

// The fixed English text of an error, e.g. "lookup proof is malformed".
std::string_view message(Error error) noexcept;

}  // namespace vl::keytrans
