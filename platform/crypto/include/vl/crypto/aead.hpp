#pragma once
// XChaCha20-Poly1305 (IETF construction, draft-irtf-cfrg-xchacha) over libsodium: 32-byte key,
// 24-byte nonce, associated data, 16-byte tag appended to the ciphertext.

#include <cstddef>
#include <cstdint>
#include <expected>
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

}  // namespace vl::crypto
