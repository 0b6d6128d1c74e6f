#pragma once
// ClientError: the one error of every client operation. Codes 0 to 11 are the session layer's
// errors carried whole; 12 to 26 are the client's own. Each code has a fixed English text.

#include <cstdint>
#include <string>
#include <velsora/session/session_error.hpp>

namespace velsora::client {

enum class ClientErrorKind : std::uint8_t {
  Session,              // 0-11: the carried SessionError's own code
  Envelope,             // 12
  MalformedFrame,       // 13
  NoSession,            // 14
  NoRetainedKey,        // 15
  PickleInvalid,        // 16
  Transport,            // 17
  NoContactCard,        // 18
  CardAccountMismatch,  // 19
  ProofInvalid,         // 20
  NoDirectoryKey,       // 21
  WitnessQuorum,        // 22
  HeadRolledBack,       // 23
  // What a person typed to add someone that names nobody: each says which it was.
  UnknownUsername,      // 24
  NameRebound,          // 25
  HistoryInconsistent,  // 26
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Envelope;
  session::SessionError session = session::SessionError::BundleSignatureInvalid;  // Session only

  ClientError() = default;
  // A client error of one of the client's own kinds (not Session).
  constexpr ClientError(ClientErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  // The session error carried as code 0-11.
  constexpr ClientError(session::SessionError e) noexcept  // NOLINT: implicit on purpose
      : kind(ClientErrorKind::Session), session(e) {}
  static constexpr ClientError from(session::SessionError e) noexcept { return ClientError(e); }

  // Returns the code: the session error's own code for Session, else 12-25.
  [[nodiscard]] constexpr std::uint8_t code() const noexcept {
    if (kind == ClientErrorKind::Session) return static_cast<std::uint8_t>(session);
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 11);
  }
  friend constexpr bool operator==(const ClientError& a, const ClientError& b) noexcept {
    return a.code() == b.code();
  }
};

// Returns the fixed text: "session error: " followed by the session error's text for codes
// 0-11, else the kind's own text ("sealed-sender envelope failed", ...).
[[nodiscard]] std::string fmt_client_error(const ClientError& error);

}  // namespace velsora::client
