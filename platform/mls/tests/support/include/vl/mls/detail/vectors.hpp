#pragma once
// Checks of the MLS working group's JSON vector files and the RFC 9180 transcription, shared by
// velsora-vectors and the library's own tests. Cases of other cipher suites are skipped; so are
// suite-1 cases that need a protocol feature this library leaves out, each reported on `diag`
// with the feature's name.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>
#include <vl/json/json.hpp>

namespace vl::mls::vectors {

struct Counts {
  std::size_t passed = 0, failed = 0, skipped = 0;
};

enum class Kind {
  TreeMath,
  CryptoBasics,
  SecretTree,
  MessageProtection,
  KeySchedule,
  PskSecret,
  TranscriptHashes,
  Welcome,
  TreeOperations,
  TreeValidation,
  TreeKem,
  Messages,
  Deserialization,
  PassiveClient,  // passive-client-welcome, -handling-commit and -random share one format
  Hpke,
};

// The kind of a vector file from the fields of its first object; nothing when unknown.
std::optional<Kind> detect(const vl::json::Value& doc) noexcept;
// Runs every case of doc as `kind`. Throws std::runtime_error on a structural problem.
Counts run(Kind kind, const vl::json::Value& doc, std::ostream& diag);

}  // namespace vl::mls::vectors
