#pragma once
// The Olm double ratchet: an account (identity keys and one-time keys) and pairwise sessions
// in two configurations. Configuration 2 is what the messenger speaks; configuration 1 is the
// public Olm wire format, kept so the shared core can be checked against other Olm peers.
// Messages travel as raw binary (type, bytes); pickles are our own authenticated text format.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>

namespace vl::olm {

enum class Error : std::uint8_t {
  BadMessageFormat,
  UnknownMessageType,
  WrongVersion,
  ConfigRefused,
  BadMac,
  GapTooLarge,
  MessageKeyUnavailable,
  UnknownRatchetKey,
  SessionMismatch,
  IdentityMismatch,
  UnknownOneTimeKey,
  KeyAgreement,
  CounterExhausted,
  KeyCount,
  BadPickle,
};

// Returns the fixed English text of e (static storage; never carries key material).
[[nodiscard]] std::string_view message(Error e) noexcept;

// The session configuration, fixed when a session is created.
enum class SessionConfig : std::uint8_t { v1 = 1, v2 = 2 };

using PublicKey = std::array<std::uint8_t, 32>;
using PickleKey = crypto::FixedView<32>;

struct IdentityKeys {
  PublicKey curve25519;
  PublicKey ed25519;
};

enum class MessageType : std::uint8_t { PreKey = 0, Normal = 1 };

// What an inbound session does with the one-time key its pre-key message names: use it up, or
// leave it for the caller to remove once no other first message may still name it.
enum class OneTimeKeyUse : std::uint8_t { consume, keep };

// One Olm message as it travels: its type and its bytes, known to parse as that type.
class Message {
 public:
  // Returns the message; UnknownMessageType for a type other than 0 or 1, BadMessageFormat
  // when bytes do not parse strictly as a message of that type.
  [[nodiscard]] static std::expected<Message, Error> from_parts(std::uint8_t type, ByteView bytes);

  [[nodiscard]] MessageType type() const noexcept { return type_; }
  [[nodiscard]] ByteView bytes() const noexcept { return bytes_; }
  // The Curve25519 identity key the sender of a pre-key message claims; none for a normal
  // message. Lets a caller check the sender before anything is kept.
  [[nodiscard]] std::optional<PublicKey> sender_identity_key() const;

 private:
  friend class Session;
  friend struct Access;
  Message(MessageType type, Bytes bytes) : type_(type), bytes_(std::move(bytes)) {}
  MessageType type_;
  Bytes bytes_;
};

class Session;
struct Access;

class Account {
 public:
  // Returns a fresh account: the Ed25519 seed, then the Curve25519 identity secret, drawn from
  // rng (32 bytes each, in that order); no one-time keys.
  [[nodiscard]] static Account create(crypto::Random& rng);

  Account(Account&&) noexcept;
  Account& operator=(Account&&) noexcept;
  ~Account();

  // Returns the Curve25519 and Ed25519 public identity keys.
  [[nodiscard]] IdentityKeys identity_keys() const noexcept;

  // Makes n new one-time keys (32 random bytes each, in order) and returns their public keys
  // in creation order; KeyCount unless 1 <= n <= 100 (the account is then unchanged). At most
  // 100 unused keys are kept: the oldest go first, never the ones just made.
  [[nodiscard]] std::expected<std::vector<PublicKey>, Error> generate_one_time_keys(
      std::size_t n, crypto::Random& rng);
  // Returns the public halves of the unused one-time keys in creation order.
  [[nodiscard]] std::vector<PublicKey> one_time_keys() const;
  // Sets the published flag on every unused one-time key.
  void mark_keys_as_published() noexcept;
  // Removes the one-time key whose public half is key (its secret is wiped); false when the
  // account holds no such key.
  bool remove_one_time_key(const PublicKey& key) noexcept;

  // Returns the account as an encrypted pickle text under key (fresh nonce from rng).
  [[nodiscard]] std::string pickle(PickleKey key, crypto::Random& rng) const;
  // Returns the account of a pickle text made under key; BadPickle for anything else.
  [[nodiscard]] static std::expected<Account, Error> unpickle(std::string_view text, PickleKey key);
  // Returns the SHA-256 of the account's whole state: two accounts with the same digest hold the
  // same keys, whatever nonce their pickles were made with.
  [[nodiscard]] std::array<std::uint8_t, 32> state_digest() const;

  struct State;

 private:
  friend class Session;
  explicit Account(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend struct Access;
};

struct InboundSession;

class Session {
 public:
  // Starts a session to the owner of their_identity_key through their_one_time_key; draws the
  // base key and the first ratchet key (32 bytes each, in that order) from rng. KeyAgreement
  // when either peer key gives an all-zero shared secret. The account is only read.
  [[nodiscard]] static std::expected<Session, Error> create_outbound(
      const Account& account, SessionConfig config, const PublicKey& their_identity_key,
      const PublicKey& their_one_time_key, crypto::Random& rng);

  // Builds the responder's session from a pre-key message and decrypts its first plaintext.
  // All or nothing: BadMessageFormat for a normal message, ConfigRefused when the embedded
  // message is not of config, IdentityMismatch when the sender's identity key differs from
  // expected_sender_identity_key, UnknownOneTimeKey, KeyAgreement, or any decryption error;
  // only on success, and only with OneTimeKeyUse::consume, is the named one-time key removed
  // from the account.
  [[nodiscard]] static std::expected<InboundSession, Error> create_inbound(
      Account& account, SessionConfig config, const PublicKey& expected_sender_identity_key,
      const Message& prekey_message, OneTimeKeyUse use = OneTimeKeyUse::consume);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Returns the next message: a pre-key message until this session has decrypted a message
  // from the peer, a normal one afterwards. Draws 32 bytes from rng only when a new ratchet
  // key is due. CounterExhausted when the sending chain is used up; the session is then
  // unchanged.
  [[nodiscard]] std::expected<Message, Error> encrypt(ByteView plaintext, crypto::Random& rng);

  // Returns the plaintext of a normal message, or of a pre-key message that belongs to this
  // very session (SessionMismatch otherwise). WrongVersion, BadMac, GapTooLarge,
  // MessageKeyUnavailable, UnknownRatchetKey, KeyAgreement or BadMessageFormat on failure, and
  // then the session is exactly what it was.
  [[nodiscard]] std::expected<Bytes, Error> decrypt(const Message& message);

  [[nodiscard]] SessionConfig config() const noexcept;
  // True once this session has decrypted any message from the peer.
  [[nodiscard]] bool has_received_message() const noexcept;

  // Returns the session as an encrypted pickle text under key (fresh nonce from rng).
  [[nodiscard]] std::string pickle(PickleKey key, crypto::Random& rng) const;
  // Returns the session of a pickle text made under key; BadPickle for anything else.
  [[nodiscard]] static std::expected<Session, Error> unpickle(std::string_view text, PickleKey key);

  struct State;

 private:
  explicit Session(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend struct Access;
};

struct InboundSession {
  Session session;
  Bytes plaintext;
};

namespace detail {
// Test-only views of the plaintext pickle records, so that "unchanged" can be checked byte
// for byte. The result is secret material.
[[nodiscard]] crypto::SecretBytes account_record(const Account& a);
[[nodiscard]] crypto::SecretBytes session_record(const Session& s);
}  // namespace detail

}  // namespace vl::olm
