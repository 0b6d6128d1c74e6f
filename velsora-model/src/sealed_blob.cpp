#include <algorithm>
#include <array>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/aead.hpp>

namespace velsora::model {

namespace crypto = vl::crypto;

vl::Bytes seal_blob(crypto::FixedView<32> key, vl::ByteView plaintext, crypto::Random& random) {
  std::array<std::uint8_t, kSealedBlobNonceLen> nonce;
  random.fill(nonce);
  // Sealed in place behind the nonce: a snapshot is megabytes, and a second buffer with a copy
  // would cost as much as the cipher.
  vl::Bytes out(kSealedBlobOverhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  crypto::xchacha20poly1305_encrypt_into(key, nonce, plaintext, {},
                                         std::span<std::uint8_t>(out).subspan(nonce.size()));
  return out;
}

vl::Bytes seal_blob(crypto::FixedView<32> key, vl::ByteView plaintext) {
  return seal_blob(key, plaintext, crypto::os_random());
}

std::expected<crypto::SecretBytes, SealedBlobError> open_blob(crypto::FixedView<32> key,
                                                              vl::ByteView blob) {
  if (blob.size() < kSealedBlobOverhead) return std::unexpected(SealedBlobError::NotOpened);
  crypto::FixedView<24> nonce(blob.data(), kSealedBlobNonceLen);
  auto plain = crypto::xchacha20poly1305_decrypt(key, nonce, blob.subspan(kSealedBlobNonceLen), {});
  if (!plain) return std::unexpected(SealedBlobError::NotOpened);
  return std::move(*plain);
}

}  // namespace velsora::model
