#pragma once
// XChaCha20-Poly1305 (IETF construction, draft-irtf-cfrg-xchacha) over libsodium: 32-byte key,
// 24-byte nonce, associated data, 16-byte tag appended to the ciphertext.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vl/base.hpp>
#include <vl/crypto/error.hpp>
#include <vl/crypto/secret.hpp>

namespace vl::crypto {

inline constexpr std::size_t kXChaCha20Poly1305KeySize = 32;
inline constexpr std::size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr std::size_t kXChaCha20Poly1305TagSize = 16;

// Returns ciphertext || tag (plaintext size + 16 bytes).
[[nodiscard]] Bytes xchacha20poly1305_encrypt(FixedView<32> key, FixedView<24> nonce,
                                              ByteView plaintext, ByteView associated_data);
// Writes ciphertext || tag into `out`, which is exactly plaintext size + 16 bytes long (a fault
// otherwise), so a caller can seal straight into the buffer that carries the result on.
void xchacha20poly1305_encrypt_into(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                                    ByteView associated_data, std::span<std::uint8_t> out);
// Returns the plaintext of ciphertext || tag; Decrypt when it is shorter than the tag or does
// not authenticate under key, nonce and associated data.
[[nodiscard]] std::expected<SecretBytes, Error> xchacha20poly1305_decrypt(FixedView<32> key,
                                                                          FixedView<24> nonce,
                                                                          ByteView ciphertext,
                                                                          ByteView associated_data);

// Whether ciphertext || tag authenticates under key, nonce and associated data, without
// decrypting it: what opening checks, at the cost of the MAC alone, for a reader that needs only
// a part of the text (xchacha20_decrypt_at) but must know the whole is as it was sealed.
[[nodiscard]] bool xchacha20poly1305_verify(FixedView<32> key, FixedView<24> nonce,
                                            ByteView ciphertext, ByteView associated_data);

// The same construction piece by piece, for texts too large to hold twice: the pieces of one
// stream give exactly the bytes (and the tag) of the one-shot form over their concatenation.
class XChaCha20Poly1305Stream {
 public:
  // A stream that seals, and one that opens and checks the tag given here at open_verified().
  [[nodiscard]] static XChaCha20Poly1305Stream sealing(FixedView<32> key, FixedView<24> nonce,
                                                       ByteView associated_data);
  [[nodiscard]] static XChaCha20Poly1305Stream opening(FixedView<32> key, FixedView<24> nonce,
                                                       ByteView associated_data, FixedView<16> tag);
  XChaCha20Poly1305Stream(XChaCha20Poly1305Stream&&) noexcept;
  XChaCha20Poly1305Stream& operator=(XChaCha20Poly1305Stream&&) noexcept;
  ~XChaCha20Poly1305Stream();
  // Seals or opens the next piece into `out`, which is exactly as long as `in` (they may be the
  // same bytes). What an opening hands out is not to be believed before open_verified() says
  // true.
  void update(ByteView in, std::span<std::uint8_t> out);
  // Sealing: the tag of everything updated. A stream finishes once.
  [[nodiscard]] std::array<std::uint8_t, kXChaCha20Poly1305TagSize> seal_tag();
  // Opening: whether everything updated authenticates under the tag given at the start.
  [[nodiscard]] bool open_verified();

 private:
  struct State;
  explicit XChaCha20Poly1305Stream(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Decrypts the ciphertext bytes that stand at `offset` of a text sealed as above (offset 0 is
// the text's first byte, after the nonce) without checking the tag: for reading back a part of
// a text whose tag was checked before, or whose part carries a check of its own.
void xchacha20_decrypt_at(FixedView<32> key, FixedView<24> nonce, std::uint64_t offset,
                          ByteView ciphertext, std::span<std::uint8_t> out);

}  // namespace vl::crypto
