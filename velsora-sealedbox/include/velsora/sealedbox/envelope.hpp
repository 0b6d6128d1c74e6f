#pragma once
// The sealed envelope: what the relay stores and delivers. A 44-byte header of eleven
// little-endian words, checked against a local profile on both sides before any key
// agreement, followed by a sealed box: anonymous-sender encryption to the recipient's X25519
// device key (ephemeral X25519, HKDF-SHA256 with a key commitment, XChaCha20-Poly1305 whose
// associated data binds a label, both public keys and the header) of the payload padded to a
// multiple of 256 bytes. Stateless; the only randomness is the ephemeral key and the nonce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::sealedbox {

using vl::Bytes;
using vl::ByteView;
using PublicKey = std::array<std::uint8_t, 32>;
using SecretKeyView = vl::crypto::FixedView<32>;

// The known cipher suites; only 0x0101 is sealed and opened.
enum class Suite : std::uint32_t { s0101 = 0x0101, s0201 = 0x0201 };
// The known modes; mode 3 is refused by the header check.
enum class Mode : std::uint32_t { m1 = 1, m2 = 2, m3 = 3 };

struct EnvelopeHeader {
  std::uint32_t version = 1;
  Suite suite = Suite::s0101;
  std::uint32_t size_a = 32;
  std::uint32_t size_b = 32;
  std::uint32_t size_c = 32;
  std::uint32_t profile_a = 1;
  std::uint32_t profile_b = 1;
  Mode mode = Mode::m1;
  std::uint32_t aux_a = 0;
  std::uint32_t aux_b = 0;
  std::uint32_t length = 0;  // byte length of the sealed box that follows
  friend bool operator==(const EnvelopeHeader&, const EnvelopeHeader&) = default;
};

// The local expectations a header is checked against; the defaults are the client's.
struct EnvelopeProfile {
  std::uint32_t profile_a = 1;
  std::uint32_t profile_b = 1;
  std::uint32_t max_length = 0xC0000;  // compared as a signed 32-bit value
  Suite min_suite = Suite::s0101;
};

struct SealedEnvelope {
  EnvelopeHeader header;
  Bytes sealed_box;
};

enum class SealedBoxError : std::uint8_t { TooShort, KeyAgreement, EncryptFailed, DecryptFailed };

struct SealedEnvelopeError {
  enum class Kind : std::uint8_t {
    Incompatible,  // code: the compatibility code 1..12
    SealFailed,    // box: why seal_box failed
    OpenFailed,    // box: why open_box failed
    LengthMismatch,
    Malformed,
    UnknownSuite,
    UnknownMode,
    PayloadTooLarge,
    UnsupportedSuite,
  };
  Kind kind;
  std::uint8_t code = 0;
  SealedBoxError box = SealedBoxError::TooShort;
  friend bool operator==(const SealedEnvelopeError&, const SealedEnvelopeError&) = default;
};

inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kSealedBoxOverhead = 104;  // key, commitment, nonce, tag
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Returns the compatibility code of the eleven header words in wire order (version, suite,
// size_a, size_b, size_c, profile_a, profile_b, mode, aux_a, aux_b, length) under profile:
// 0 when compatible, else 1..12, the first failing stage deciding.
[[nodiscard]] std::uint8_t check_envelope_header(std::span<const std::uint32_t, 11> words,
                                                 const EnvelopeProfile& profile) noexcept;
// As above, for a header record.
[[nodiscard]] std::uint8_t check_envelope_header(const EnvelopeHeader& header,
                                                 const EnvelopeProfile& profile) noexcept;

// Returns the length as u32 LE, the payload, then zeros up to the next multiple of 256; none
// when the payload has 2^32 bytes or more. A tail goes right after the payload, inside the
// padding: opening ignores it, so it can carry what only a newer receiver reads.
[[nodiscard]] std::optional<Bytes> pad_sealed_payload(ByteView payload, ByteView tail = {});

// Returns the 44 header bytes in associated-data order (length ninth, suite written as 0x0101).
[[nodiscard]] HeaderBytes envelope_header_ad_bytes(const EnvelopeHeader& header) noexcept;

// Returns the 133-byte associated data: label, ephemeral key, recipient key, header bytes.
[[nodiscard]] Bytes sealed_box_aad(const PublicKey& ephemeral_public,
                                   const PublicKey& recipient_public,
                                   std::span<const std::uint8_t, kHeaderSize> header_bytes);

// Returns ephemeral key || commitment || nonce || ciphertext || tag, drawing the ephemeral
// secret and then the nonce from rng; KeyAgreement when the recipient key gives an all-zero
// secret.
[[nodiscard]] std::expected<Bytes, SealedBoxError> seal_box(
    const PublicKey& recipient_public, ByteView plaintext,
    std::span<const std::uint8_t, kHeaderSize> header_bytes,
    vl::crypto::Random& rng = vl::crypto::os_random());

// Returns the plaintext of a sealed box under the own secret; TooShort under 104 bytes,
// KeyAgreement for an all-zero secret, DecryptFailed for a wrong commitment or a failed
// authentication (not told apart).
[[nodiscard]] std::expected<Bytes, SealedBoxError> open_box(
    SecretKeyView own_secret, ByteView sealed_box,
    std::span<const std::uint8_t, kHeaderSize> header_bytes);

// Pads and seals payload to the recipient under header, whose length it sets. PayloadTooLarge,
// Incompatible (the header fails the check under profile), UnsupportedSuite (suite 0x0201) or
// SealFailed; no envelope then.
[[nodiscard]] std::expected<SealedEnvelope, SealedEnvelopeError> seal_envelope(
    const PublicKey& recipient_public, ByteView payload, EnvelopeHeader& header,
    const EnvelopeProfile& profile, vl::crypto::Random& rng = vl::crypto::os_random());

// As seal_envelope, with tail written into the padding after the payload (pad_sealed_payload);
// the tail counts towards the padded length and so towards PayloadTooLarge and the profile.
[[nodiscard]] std::expected<SealedEnvelope, SealedEnvelopeError> seal_envelope_with_tail(
    const PublicKey& recipient_public, ByteView payload, ByteView tail, EnvelopeHeader& header,
    const EnvelopeProfile& profile, vl::crypto::Random& rng = vl::crypto::os_random());

// Returns the wire bytes: ten header words, the sealed box's length, the sealed box.
[[nodiscard]] Bytes encode_sealed_envelope(const SealedEnvelope& envelope);

// Returns the envelope of wire bytes; Malformed (under 44 bytes, a length word that disagrees
// with the bytes present or is 2^31 or more), UnknownSuite or UnknownMode. The other words are
// judged on open.
[[nodiscard]] std::expected<SealedEnvelope, SealedEnvelopeError> decode_sealed_envelope(
    ByteView bytes);

// Returns the payload of an envelope sealed to own_secret; Incompatible, UnsupportedSuite,
// LengthMismatch, OpenFailed or Malformed (padding).
[[nodiscard]] std::expected<Bytes, SealedEnvelopeError> open_sealed_envelope(
    SecretKeyView own_secret, const SealedEnvelope& envelope, const EnvelopeProfile& profile);

// The payload and everything of the padding after it (zeros, or a sender's tail, unchecked).
struct OpenedPayload {
  Bytes payload;
  Bytes padding;
};

// As open_sealed_envelope, keeping the padding after the payload.
[[nodiscard]] std::expected<OpenedPayload, SealedEnvelopeError> open_sealed_envelope_with_padding(
    SecretKeyView own_secret, const SealedEnvelope& envelope, const EnvelopeProfile& profile);

}  // namespace velsora::sealedbox
