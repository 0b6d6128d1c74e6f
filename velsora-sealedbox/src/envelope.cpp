/*
 * Seals a payload into an envelope, turns envelopes into wire bytes and back, and opens them
 * again. Sealing fixes the padded length, writes it into the header, checks that header, and only
 * then pads and encrypts. Opening goes the other way: decoding settles the framing, the header
 * check and the suite and length tests follow, then the box is opened and the padding split off.
 * Both directions share the same key derivation, associated data and header check, so a change to
 * any of these makes existing envelopes unreadable unless both peers change together.
 */
#include <velsora/sealedbox/envelope.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/kdf.hpp>
#include <vl/crypto/x25519.hpp>

namespace velsora::sealedbox {
namespace {

using vl::crypto::Secret;
using vl::crypto::SecretBytes;

// Used both as the HKDF info and as the start of the associated data; its 25 bytes count towards
// the 133 there.
constexpr std::string_view kLabel = "velsora-sealed-message-v1";
// Padded lengths are multiples of 256, so the largest that passes is 2147483392.
constexpr std::size_t kMaxPadded = 2147483543;  // so padded + 104 fits a signed 32-bit word
// The first length whose signed 32-bit reading is negative.
constexpr std::uint32_t kSigned32Limit = 0x80000000u;

// For kinds that carry no detail; Incompatible, SealFailed and OpenFailed are built in place with
// their code or box reason.
SealedEnvelopeError error(SealedEnvelopeError::Kind k) { return {k}; }

// (n + 4) rounded up to a multiple of 256.
std::uint64_t padded_length_of(std::size_t n) {
  // Adding 255 before the division rounds up: 252 bytes give 256, while 253 give 512. An empty
  // payload still takes 256.
  return (static_cast<std::uint64_t>(n) + 4 + 255) / 256 * 256;
}

// Both suites count as known, so 0x0201 decodes and can pass the header check; sealing and opening
// then refuse it separately.
bool known_suite(std::uint32_t s) { return s == 0x0101 || s == 0x0201; }
bool known_mode(std::uint32_t m) { return m >= 1 && m <= 3; }

// The AEAD key and the key commitment, from the shared secret and both public keys.
struct BoxKeys {
  Secret<32> aead_key;
  Secret<32> commitment;
};

// The salt is the ephemeral key followed by the recipient key. Sealer and opener must pass them in
// that order, or they derive different keys and the commitment does not match.
BoxKeys derive(const Secret<32>& shared, const PublicKey& ephemeral, const PublicKey& recipient) {
  std::array<std::uint8_t, 64> salt{};
  std::copy(ephemeral.begin(), ephemeral.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  SecretBytes okm = vl::crypto::hkdf_sha256(salt, shared.view(), vl::as_bytes(kLabel), 64);
  vl::expect_or_fault(okm.size() == 64, "64 bytes is a valid HKDF-SHA256 output length");
  // The first half is the AEAD key and the second the commitment, which seal_box writes
  // unencrypted into the box. Swapping the halves would publish the encryption key.
  return {Secret<32>::from_exact(okm.view().first(32)),
          Secret<32>::from_exact(okm.view().subspan(32, 32))};
}

}  // namespace

// Tests run in a fixed order and the first failure gives the code, so version 2 with an unknown
// suite yields 1, not 2. The aux_b word, w[9], is not tested.
std::uint8_t check_envelope_header(std::span<const std::uint32_t, 11> w,
                                   const EnvelopeProfile& profile) noexcept {
  const std::uint32_t version = w[0], suite = w[1], profile_a = w[5], profile_b = w[6], mode = w[7],
                      aux_a = w[8], length = w[10];
  const auto size_ok = [](std::uint32_t s) { return s >= 8 && s <= 128; };
  if (version != 1) return 1;
  if (!known_suite(suite)) return 2;
  // Suites are ordered by number: with a minimum of 0x0201, a header naming 0x0101 gets code 3.
  if (suite < static_cast<std::uint32_t>(profile.min_suite)) return 3;
  if (!size_ok(w[2])) return 4;
  if (!size_ok(w[3])) return 5;
  if (!size_ok(w[4])) return 6;
  if (profile_a != profile.profile_a) return 7;
  if (profile_b != profile.profile_b) return 8;
  // Length and aux_a are judged only for modes 1 and 2, so mode 3 yields 12 even when its length
  // is too large.
  if (mode == 1 || mode == 2) {
    // Lengths from 0x80000000 up turn negative here and need the explicit test, since they would
    // otherwise compare below the maximum. A profile maximum in that range refuses every length.
    const auto len = static_cast<std::int32_t>(length);
    const auto max = static_cast<std::int32_t>(profile.max_length);
    if (len < 0 || max < 0 || len > max) return 10;
    if (aux_a >= 4) return 11;
    return 0;
  }
  if (mode == 3) return 12;
  return 9;
}

std::uint8_t check_envelope_header(const EnvelopeHeader& h,
                                   const EnvelopeProfile& profile) noexcept {
  // Wire order, with length last; the word check reads by position.
  const std::array<std::uint32_t, 11> w = {
      h.version,   static_cast<std::uint32_t>(h.suite), h.size_a, h.size_b, h.size_c, h.profile_a,
      h.profile_b, static_cast<std::uint32_t>(h.mode),  h.aux_a,  h.aux_b,  h.length};
  return check_envelope_header(std::span<const std::uint32_t, 11>(w), profile);
}

std::optional<Bytes> pad_sealed_payload(ByteView payload, ByteView tail) {
  // Subtracting instead of adding the sizes keeps the test from overflowing, and the first
  // condition keeps the subtraction from wrapping.
  if (payload.size() > 0xFFFFFFFFu || tail.size() > 0xFFFFFFFFu - payload.size())
    return std::nullopt;
  const std::uint64_t padded = padded_length_of(payload.size() + tail.size());
  Bytes out;
  out.reserve(static_cast<std::size_t>(padded));
  // Counts the payload alone, which is how a reader finds where the tail begins. With a 10-byte
  // payload and a 5-byte tail the word says 10, and zeros fill offsets 19 to 255.
  vl::put_u32le(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), tail.begin(), tail.end());
  out.resize(static_cast<std::size_t>(padded), 0);
  return out;
}

HeaderBytes envelope_header_ad_bytes(const EnvelopeHeader& h) noexcept {
  // Length stands ninth here, unlike on the wire; peers build it the same way.
  const std::array<std::uint32_t, 11> w = {
      h.version, 0x0101,      h.size_a,    h.size_b,
      h.size_c,  h.profile_a, h.profile_b, static_cast<std::uint32_t>(h.mode),
      h.length,  h.aux_a,     h.aux_b};
  HeaderBytes out{};
  // Shifts write each word in little-endian order whatever the host's byte order.
  for (std::size_t i = 0; i < w.size(); ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  return out;
}

// The size is 25 + 32 + 32 + 44 = 133 bytes. Opening must rebuild the same bytes, so a changed key
// or header byte fails authentication.
Bytes sealed_box_aad(const PublicKey& ephemeral_public, const PublicKey& recipient_public,
                     std::span<const std::uint8_t, kHeaderSize> header_bytes) {
  Bytes aad = vl::to_bytes(kLabel);
  aad.reserve(133);
  vl::append(aad, ephemeral_public);
  vl::append(aad, recipient_public);
  vl::append(aad, header_bytes);
  return aad;
}

std::expected<Bytes, SealedBoxError> seal_box(
    const PublicKey& recipient_public, ByteView plaintext,
    std::span<const std::uint8_t, kHeaderSize> header_bytes, vl::crypto::Random& rng) {
  const Secret<32> ephemeral = rng.secret<32>();
  const PublicKey ephemeral_public = vl::crypto::x25519_public_key(ephemeral.view());
  auto shared = vl::crypto::x25519(ephemeral.view(), recipient_public);
  // Returns before the nonce is drawn, so a failed agreement takes only the ephemeral secret from
  // rng.
  if (!shared) return std::unexpected(SealedBoxError::KeyAgreement);
  const BoxKeys keys = derive(*shared, ephemeral_public, recipient_public);
  const Bytes aad = sealed_box_aad(ephemeral_public, recipient_public, header_bytes);
  std::array<std::uint8_t, 24> nonce{};
  rng.fill(nonce);
  const Bytes ciphertext =
      vl::crypto::xchacha20poly1305_encrypt(keys.aead_key.view(), nonce, plaintext, aad);
  Bytes out;
  // 88 is the 32-byte key, the 32-byte commitment and the 24-byte nonce; the ciphertext already
  // ends with its 16-byte tag. open_box reads at these same offsets: 0, 32, 64 and 88.
  out.reserve(88 + ciphertext.size());
  vl::append(out, ephemeral_public);
  vl::append(out, keys.commitment.view());
  vl::append(out, nonce);
  vl::append(out, ciphertext);
  return out;
}

std::expected<Bytes, SealedBoxError> open_box(
    SecretKeyView own_secret, ByteView box,
    std::span<const std::uint8_t, kHeaderSize> header_bytes) {
  // Keeps the fixed offsets below in range and leaves at least a whole tag after the nonce.
  if (box.size() < kSealedBoxOverhead) return std::unexpected(SealedBoxError::TooShort);
  PublicKey ephemeral_public{};
  std::copy(box.begin(), box.begin() + 32, ephemeral_public.begin());
  // Derived from the secret rather than taken from the caller, because the salt and the associated
  // data need the public key that the sender sealed to.
  const PublicKey own_public = vl::crypto::x25519_public_key(own_secret);
  auto shared = vl::crypto::x25519(own_secret, ephemeral_public);
  if (!shared) return std::unexpected(SealedBoxError::KeyAgreement);
  const BoxKeys keys = derive(*shared, ephemeral_public, own_public);
  // A wrong commitment is refused before any decryption, in constant time.
  if (!vl::crypto::constant_time_equal(keys.commitment.view(), box.subspan(32, 32)))
    return std::unexpected(SealedBoxError::DecryptFailed);
  const Bytes aad = sealed_box_aad(ephemeral_public, own_public, header_bytes);
  auto plain = vl::crypto::xchacha20poly1305_decrypt(
      keys.aead_key.view(), vl::crypto::FixedView<24>(box.data() + 64, 24), box.subspan(88), aad);
  if (!plain) return std::unexpected(SealedBoxError::DecryptFailed);
  return Bytes(plain->view().begin(), plain->view().end());
}

std::expected<SealedEnvelope, SealedEnvelopeError> seal_envelope(const PublicKey& recipient_public,
                                                                 ByteView payload,
                                                                 EnvelopeHeader& header,
                                                                 const EnvelopeProfile& profile,
                                                                 vl::crypto::Random& rng) {
  return seal_envelope_with_tail(recipient_public, payload, {}, header, profile, rng);
}

std::expected<SealedEnvelope, SealedEnvelopeError> seal_envelope_with_tail(
    const PublicKey& recipient_public, ByteView payload, ByteView tail, EnvelopeHeader& header,
    const EnvelopeProfile& profile, vl::crypto::Random& rng) {
  using K = SealedEnvelopeError::Kind;
  // The padded length is known before padding, so an oversized or refused payload is never
  // copied.
  if (payload.size() > 0xFFFFFFFFu || tail.size() > 0xFFFFFFFFu - payload.size())
    return std::unexpected(error(K::PayloadTooLarge));
  const std::uint64_t padded_length = padded_length_of(payload.size() + tail.size());
  if (padded_length > kMaxPadded) return std::unexpected(error(K::PayloadTooLarge));
  // Written into the caller's header before the check and the associated data, which both read it,
  // and it stays there if a later step fails. A 10-byte payload pads to 256 and gives 360.
  header.length = static_cast<std::uint32_t>(padded_length + kSealedBoxOverhead);
  // With the default maximum of 786432, the largest padded length that passes is 786176, so
  // payload and tail together may hold 786172 bytes.
  if (const auto code = check_envelope_header(header, profile); code != 0)
    return std::unexpected(SealedEnvelopeError{K::Incompatible, code});
  // The associated data names 0x0101 whatever the header holds, so the other suite has to stop
  // here.
  if (header.suite == Suite::s0201) return std::unexpected(error(K::UnsupportedSuite));
  auto padded = pad_sealed_payload(payload, tail);
  if (!padded) return std::unexpected(error(K::PayloadTooLarge));
  const HeaderBytes ad = envelope_header_ad_bytes(header);
  auto box = seal_box(recipient_public, *padded, ad, rng);
  if (!box) return std::unexpected(SealedEnvelopeError{K::SealFailed, 0, box.error()});
  return SealedEnvelope{header, std::move(*box)};
}

// The last word comes from the box's real size, not header.length, so the framing matches the
// bytes that follow.
Bytes encode_sealed_envelope(const SealedEnvelope& e) {
  const EnvelopeHeader& h = e.header;
  Bytes out;
  out.reserve(kHeaderSize + e.sealed_box.size());
  for (std::uint32_t w : {h.version, static_cast<std::uint32_t>(h.suite), h.size_a, h.size_b,
                          h.size_c, h.profile_a, h.profile_b, static_cast<std::uint32_t>(h.mode),
                          h.aux_a, h.aux_b, static_cast<std::uint32_t>(e.sealed_box.size())})
    vl::put_u32le(out, w);
  vl::append(out, e.sealed_box);
  return out;
}

std::expected<SealedEnvelope, SealedEnvelopeError> decode_sealed_envelope(ByteView bytes) {
  using K = SealedEnvelopeError::Kind;
  if (bytes.size() < kHeaderSize) return std::unexpected(error(K::Malformed));
  std::array<std::uint32_t, 11> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = vl::get_u32le(bytes.data() + 4 * i);
  // The sum is 64-bit, so a length word near 2^32 cannot wrap. Equality refuses trailing bytes as
  // well as missing ones.
  if (kHeaderSize + static_cast<std::uint64_t>(w[10]) != bytes.size())
    return std::unexpected(error(K::Malformed));
  // Suite and mode are tested before the casts below, so the decoded enums hold only named values.
  if (!known_suite(w[1])) return std::unexpected(error(K::UnknownSuite));
  if (!known_mode(w[7])) return std::unexpected(error(K::UnknownMode));
  if (w[10] >= kSigned32Limit) return std::unexpected(error(K::Malformed));
  SealedEnvelope e;
  e.header = {w[0], static_cast<Suite>(w[1]), w[2], w[3], w[4], w[5],
              w[6], static_cast<Mode>(w[7]),  w[8], w[9], w[10]};
  e.sealed_box.assign(bytes.begin() + kHeaderSize, bytes.end());
  return e;
}

std::expected<Bytes, SealedEnvelopeError> open_sealed_envelope(SecretKeyView own_secret,
                                                               const SealedEnvelope& e,
                                                               const EnvelopeProfile& profile) {
  auto opened = open_sealed_envelope_with_padding(own_secret, e, profile);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->payload);
}

std::expected<OpenedPayload, SealedEnvelopeError> open_sealed_envelope_with_padding(
    SecretKeyView own_secret, const SealedEnvelope& e, const EnvelopeProfile& profile) {
  using K = SealedEnvelopeError::Kind;
  if (const auto code = check_envelope_header(e.header, profile); code != 0)
    return std::unexpected(SealedEnvelopeError{K::Incompatible, code});
  if (e.header.suite == Suite::s0201) return std::unexpected(error(K::UnsupportedSuite));
  // An envelope need not come from the decoder, so its header length is compared with the box
  // again.
  if (e.header.length >= kSigned32Limit || e.header.length != e.sealed_box.size())
    return std::unexpected(error(K::LengthMismatch));
  const HeaderBytes ad = envelope_header_ad_bytes(e.header);
  auto plain = open_box(own_secret, e.sealed_box, ad);
  if (!plain) return std::unexpected(SealedEnvelopeError{K::OpenFailed, 0, plain.error()});
  // Padding: a u32 length, the payload, then anything up to a multiple of 256.
  const Bytes& p = *plain;
  // A 104-byte box decrypts to nothing, and 0 is a multiple of 256, so the minimum of 4 is what
  // refuses it before the length is read.
  if (p.size() < 4 || p.size() % 256 != 0) return std::unexpected(error(K::Malformed));
  // Held in 64 bits because 0xFFFFFFFF + 4 would wrap to 3 and pass the bound below.
  const std::uint64_t len = vl::get_u32le(p.data());
  if (len + 4 > p.size()) return std::unexpected(error(K::Malformed));
  const auto end = p.begin() + 4 + static_cast<std::ptrdiff_t>(len);
  // For 256 bytes with length 10, the payload is offsets 4 to 13 and the padding the remaining 242
  // bytes; length 252 leaves the padding empty.
  return OpenedPayload{Bytes(p.begin() + 4, end), Bytes(end, p.end())};
}

}  // namespace velsora::sealedbox
