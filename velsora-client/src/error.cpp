/*
 * Turns a ClientError into an English sentence fragment by switching on its kind. Each case
 * returns its own text, and session errors also carry the detail of the session layer.
 */
#include <velsora/client/error.hpp>

namespace velsora::client {

std::string fmt_client_error(const ClientError& error) {
  switch (error.kind) {
    // The one case that reads more than the kind: error.session is rendered by the session layer
    // and appended, so it has to be set whenever the kind is Session.
    case ClientErrorKind::Session:
      return "session error: " + std::string(session::fmt_session_error(error.session));
    case ClientErrorKind::Envelope:
      return "sealed-sender envelope failed";
    case ClientErrorKind::MalformedFrame:
      return "malformed client frame";
    case ClientErrorKind::NoSession:
      return "no session established with peer";
    case ClientErrorKind::NoRetainedKey:
      return "no retained one-time key to accept a session";
    case ClientErrorKind::PickleInvalid:
      return "client pickle invalid";
    case ClientErrorKind::Transport:
      return "directory transport failed";
    case ClientErrorKind::NoContactCard:
      return "no contact card in the directory";
    case ClientErrorKind::CardAccountMismatch:
      return "fetched contact card account id mismatch";
    case ClientErrorKind::ProofInvalid:
      return "username transparency proof did not verify";
    case ClientErrorKind::NoDirectoryKey:
      return "no directory key to verify the username proof";
    case ClientErrorKind::WitnessQuorum:
      return "username head lacks the required independent witness quorum";
    case ClientErrorKind::HeadRolledBack:
      return "directory signed tree head rolled back (non-monotonic)";
    case ClientErrorKind::UnknownUsername:
      return "no one has claimed that username";
    case ClientErrorKind::NameRebound:
      // The adjacent literals join into one string, so the space that ends each piece keeps the
      // words apart.
      return "this username now points at another account than the one added under it: the name "
             "changed hands or the directory moved it, so that account is not the person you knew "
             "by this name until you have compared safety numbers with it";
    case ClientErrorKind::HistoryInconsistent:
      return "directory history of this username does not extend what this client saw before";
  }
  // Each case returns, so this is reached when kind holds a value that no case names; the caller
  // then gets the Envelope text. Leaving out a default lets compilers that check enum switches
  // warn about an unhandled kind.
  return "sealed-sender envelope failed";
}

}  // namespace velsora::client
