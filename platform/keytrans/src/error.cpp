/*
 * Turns an Error code into fixed English text for whoever has to show or log the failure.
 */
#include <vl/keytrans/error.hpp>

namespace vl::keytrans {

// Each case returns a string literal, so the view stays valid for the whole run and nothing is
// allocated.
std::string_view message(Error error) noexcept {
  switch (error) {
    case Error::BadVrfKey:
      return "VRF public key is not a valid 32-byte point";
    case Error::BadRoot:
      return "root hash is not 32 bytes";
    case Error::ProofTooLarge:
      // The limit is spelled out here as text, while parse_lookup_proof compares against
      // kMaxProofText, so the two have to change together.
      return "lookup proof text is larger than 131072 bytes";
    case Error::MalformedProof:
      return "lookup proof is malformed";
    case Error::EpochOutOfRange:
      return "lookup proof epoch is outside 1 to the current epoch";
    case Error::ExistenceVrfInvalid:
      return "existence VRF proof did not verify";
    case Error::MarkerVrfInvalid:
      return "marker VRF proof did not verify";
    case Error::FreshnessVrfInvalid:
      return "freshness VRF proof did not verify";
    case Error::CommitmentMismatch:
      return "existence leaf does not match the committed value";
    case Error::ExistencePathInvalid:
      return "existence path does not lead to the root";
    case Error::MarkerPathInvalid:
      return "marker path does not lead to the root";
    case Error::FreshnessPathInvalid:
      return "freshness path does not lead to the root";
    case Error::BadUpdate:
      return "update batch is empty, repeats a label or has a value outside 1 to 1024 bytes";
    case Error::StateInconsistent:
      return "directory state does not reproduce its root";
  }
  // Reached by a value matching no case, such as an integer cast to Error.
  return "unknown key-transparency error";
}

}  // namespace vl::keytrans
