#pragma once
// SealedBlob: 24-byte random nonce ‖ XChaCha20-Poly1305 ciphertext ‖ 16-byte tag under a
// 32-byte key, empty associated data, no header. It seals the snapshot, the client pickle and
// the backup body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::model {

inline constexpr std::size_t kSealedBlobNonceLen = 24;
inline constexpr std::size_t kSealedBlobOverhead = 40;  // nonce and tag

// A blob that does not open: too short, damaged, or sealed under another key (never told
// apart).
enum class SealedBlobError : std::uint8_t { NotOpened };

// Returns nonce ‖ ciphertext ‖ tag of `plaintext`, with a fresh nonce from `random`; exactly
// 40 bytes longer than the plaintext. It does not fail.
[[nodiscard]] vl::Bytes seal_blob(vl::crypto::FixedView<32> key, vl::ByteView plaintext,
                                  vl::crypto::Random& random);
// As above, with the nonce from the operating system's generator.
[[nodiscard]] vl::Bytes seal_blob(vl::crypto::FixedView<32> key, vl::ByteView plaintext);
// Returns the plaintext (in storage that wipes) of a blob sealed under `key`; NotOpened for a
// blob under 40 bytes or one that does not authenticate.
[[nodiscard]] std::expected<vl::crypto::SecretBytes, SealedBlobError> open_blob(
    vl::crypto::FixedView<32> key, vl::ByteView blob);

}  // namespace velsora::model
