#include <atomic>
#include <velsora/session/bundle.hpp>
#include <velsora/session/olm_account.hpp>
#include <velsora/session/peer_session.hpp>
#include <velsora/session/ratchet_snapshot.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/json/json.hpp>

#include "pq_internal.hpp"

namespace velsora::session {
namespace {

namespace olm = vl::olm;
using vl::crypto::SecretBytes;

// The Olm message inside a ratchet plaintext.
std::expected<olm::Message, SessionError> inner_message(ByteView inner) {
  if (inner.empty()) return std::unexpected(SessionError::DecryptionFailed);
  auto m = olm::Message::from_parts(inner[0], inner.subspan(1));
  if (!m) return std::unexpected(SessionError::DecryptionFailed);
  return std::move(*m);
}

}  // namespace

std::uint64_t next_session_revision() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Bytes pq_inner_message(const olm::Message& message) {
  Bytes out;
  out.reserve(1 + message.bytes().size());
  out.push_back(static_cast<std::uint8_t>(message.type()));
  vl::append(out, message.bytes());
  return out;
}

std::expected<OutboundSession, SessionError> start_outbound_session(
    const olm::Account& account, const model::SignedPreKeyBundle& bundle, ByteView plaintext,
    vl::crypto::Random& rng) {
  if (auto v = verify_prekey_bundle(bundle); !v) return std::unexpected(v.error());
  auto kem = kem_parse_encapsulation_key(bundle.pq_kem);
  if (!kem) return std::unexpected(SessionError::InvalidPublicKey);
  auto o = olm::Session::create_outbound(account, olm::SessionConfig::v2, bundle.curve25519,
                                         bundle.one_time_key, rng);
  if (!o) return std::unexpected(SessionError::EstablishmentFailed);
  if (o->config() != olm::SessionConfig::v2) return std::unexpected(SessionError::NotOlmV2);
  PeerSession s{std::move(*o), pq_ratchet_init_initiator(*kem)};
  auto first = session_encrypt(s, plaintext, rng);
  if (!first) return std::unexpected(first.error());
  return OutboundSession{std::move(s), std::move(*first)};
}

std::expected<AcceptedSession, SessionError> accept_first_flight(olm::Account& account,
                                                                 KemKeyPair retained,
                                                                 const Key32& sender_identity_key,
                                                                 const PqMessage& message,
                                                                 vl::olm::OneTimeKeyUse use) {
  PqRatchet ratchet = pq_ratchet_init_responder(std::move(retained));
  auto inner = pq_ratchet_decrypt(ratchet, message);
  if (!inner) return std::unexpected(inner.error());
  auto m = inner_message(*inner);
  if (!m) return std::unexpected(m.error());
  if (m->type() != olm::MessageType::PreKey) return std::unexpected(SessionError::NotPreKeyMessage);
  // The downgrade guard: the inbound creation refuses any other configuration.
  auto in =
      olm::Session::create_inbound(account, olm::SessionConfig::v2, sender_identity_key, *m, use);
  if (!in) return std::unexpected(SessionError::EstablishmentFailed);
  if (in->session.config() != olm::SessionConfig::v2)
    return std::unexpected(SessionError::NotOlmV2);
  return AcceptedSession{PeerSession{std::move(in->session), std::move(ratchet)},
                         std::move(in->plaintext)};
}

std::expected<Key32, SessionError> first_flight_sender_identity_key(const KemKeyPair& retained,
                                                                    const PqMessage& message) {
  auto copy = kem_keypair_from_seed(kem_seed_bytes(retained).view());
  vl::expect_or_fault(copy.has_value(), "a key pair's seed rebuilds it");
  const PqRatchet ratchet = pq_ratchet_init_responder(std::move(*copy));
  auto staged = pq_stage_decrypt(ratchet, message);
  if (!staged) return std::unexpected(staged.error());
  auto m = inner_message(staged->plaintext);
  if (!m) return std::unexpected(m.error());
  const auto key = m->sender_identity_key();
  if (!key) return std::unexpected(SessionError::NotPreKeyMessage);
  return *key;
}

std::expected<PqMessage, SessionError> session_encrypt(PeerSession& session, ByteView plaintext,
                                                       vl::crypto::Random& rng) {
  // Checked first, so that a refusal leaves the Olm session where it was.
  if (!pq_can_encrypt(session.ratchet)) return std::unexpected(SessionError::PqRatchetFailed);
  auto m = session.olm.encrypt(plaintext, rng);
  if (!m) return std::unexpected(SessionError::EncryptionFailed);
  auto out = pq_ratchet_encrypt(session.ratchet, pq_inner_message(*m), rng);
  vl::expect_or_fault(out.has_value(), "the ratchet was checked to encrypt");
  session.revision = next_session_revision();
  return std::move(*out);
}

std::expected<Bytes, SessionError> session_decrypt(PeerSession& session, const PqMessage& message) {
  auto staged = pq_stage_decrypt(session.ratchet, message);
  if (!staged) return std::unexpected(staged.error());
  auto m = inner_message(staged->plaintext);
  if (!m) return std::unexpected(m.error());
  auto plain = session.olm.decrypt(*m);
  if (!plain) return std::unexpected(SessionError::DecryptionFailed);
  // Both layers opened the message: only now does the ratchet move on.
  (void)pq_commit_decrypt(session.ratchet, std::move(*staged));
  session.revision = next_session_revision();
  return std::move(*plain);
}

bool session_has_received_message(const PeerSession& session) noexcept {
  return session.olm.has_received_message();
}

Bytes pickle_session(const PeerSession& session, vl::crypto::FixedView<32> key,
                     vl::crypto::Random& rng) {
  const std::string olm_text = session.olm.pickle(key, rng);
  const SecretBytes json = write_ratchet_snapshot_json(ratchet_to_snapshot(session.ratchet));
  std::array<std::uint8_t, 24> nonce{};
  rng.fill(nonce);
  const vl::crypto::Secret<32> key_copy(key);
  const Bytes sealed =
      vl::crypto::xchacha20poly1305_encrypt(key_copy.view(), nonce, json.view(), {});
  Bytes out;
  out.reserve(4 + olm_text.size() + 24 + sealed.size());
  vl::put_u32le(out, static_cast<std::uint32_t>(olm_text.size()));
  vl::append(out, vl::as_bytes(olm_text));
  vl::append(out, nonce);
  vl::append(out, sealed);
  return out;
}

std::expected<PeerSession, SessionError> unpickle_session(ByteView bytes,
                                                          vl::crypto::FixedView<32> key) {
  const std::unexpected<SessionError> bad{SessionError::PickleInvalid};
  if (bytes.size() < 4) return bad;
  const std::uint32_t n = vl::get_u32le(bytes.data());
  if (n > bytes.size() - 4) return bad;
  const ByteView text = bytes.subspan(4, n);
  if (!vl::json::is_valid_utf8(text)) return bad;
  auto o = olm::Session::unpickle(vl::as_string(text), key);
  if (!o) return bad;
  const ByteView sealed = bytes.subspan(4 + static_cast<std::size_t>(n));
  if (sealed.size() < 40) return bad;
  const vl::crypto::Secret<32> key_copy(key);
  auto json = vl::crypto::xchacha20poly1305_decrypt(
      key_copy.view(), vl::crypto::FixedView<24>(sealed.data(), 24), sealed.subspan(24), {});
  if (!json) return bad;
  auto snapshot = read_ratchet_snapshot_json(json->view());
  *json = SecretBytes();  // freeing it wipes it
  if (!snapshot) return bad;
  auto ratchet = ratchet_from_snapshot(std::move(*snapshot));
  if (!ratchet) return bad;
  return PeerSession{std::move(*o), std::move(*ratchet)};
}

vl::olm::Account new_olm_account(vl::crypto::Random& rng) { return olm::Account::create(rng); }

std::string pickle_olm_account(const olm::Account& account, vl::crypto::FixedView<32> key,
                               vl::crypto::Random& rng) {
  return account.pickle(key, rng);
}

std::expected<olm::Account, SessionError> unpickle_olm_account(std::string_view text,
                                                               vl::crypto::FixedView<32> key) {
  auto a = olm::Account::unpickle(text, key);
  if (!a) return std::unexpected(SessionError::PickleInvalid);
  return std::move(*a);
}

}  // namespace velsora::session
