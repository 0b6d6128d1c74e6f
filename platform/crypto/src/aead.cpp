#include <sodium.h>

#include <vl/crypto/aead.hpp>

#include "sodium_init.hpp"

namespace vl::crypto {

Bytes xchacha20poly1305_encrypt(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                                ByteView associated_data) {
  internal::ensure_sodium();
  Bytes out(plaintext.size() + kXChaCha20Poly1305TagSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  return out;
}

void xchacha20poly1305_encrypt_into(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                                    ByteView associated_data, std::span<std::uint8_t> out) {
  vl::expect_or_fault(out.size() == plaintext.size() + kXChaCha20Poly1305TagSize,
                      "the sealed output has room for the ciphertext and its tag");
  internal::ensure_sodium();
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                             associated_data.data(), associated_data.size(), nullptr,
                                             nonce.data(), key.data());
}

std::expected<SecretBytes, Error> xchacha20poly1305_decrypt(FixedView<32> key, FixedView<24> nonce,
                                                            ByteView ciphertext,
                                                            ByteView associated_data) {
  if (ciphertext.size() < kXChaCha20Poly1305TagSize) return std::unexpected(Error::Decrypt);
  internal::ensure_sodium();
  SecretBytes out(ciphertext.size() - kXChaCha20Poly1305TagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
          associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0)
    return std::unexpected(Error::Decrypt);
  return out;
}

}  // namespace vl::crypto
