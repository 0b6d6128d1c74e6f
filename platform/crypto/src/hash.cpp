#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <vl/crypto/hash.hpp>
#include <vl/crypto/secret.hpp>

#include "sodium_init.hpp"

namespace vl::crypto {

namespace {

// The header keeps opaque storage so that the libraries' types stay out of it; these checks keep
// the two in step.
template <class State, std::size_t Size, std::size_t Align>
State* as_state(internal::OpaqueState<Size, Align>& storage) noexcept {
  static_assert(sizeof(State) <= Size);
  static_assert(alignof(State) <= Align);
  return reinterpret_cast<State*>(storage.bytes);
}

template <std::size_t Size, std::size_t Align>
void wipe_state(internal::OpaqueState<Size, Align>& storage) noexcept {
  wipe(storage.bytes, Size);
}

}  // namespace

Sha256Digest sha256(ByteView data) noexcept {
  Sha256Digest out;
  // Whole files are hashed this way (an account's snapshot runs to a hundred megabytes or more),
  // so the digest is taken where the processor's own SHA instructions are used when it has them.
  unsigned int size = 0;
  const int ok = EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  expect_or_fault(ok == 1 && size == out.size(), "SHA-256 digest");
  return out;
}

Sha512Digest sha512(ByteView data) noexcept {
  internal::ensure_sodium();
  Sha512Digest out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Blake2b512Digest blake2b512(ByteView data, ByteView key) {
  expect_or_fault(key.size() <= kBlake2bMaxKeySize, "BLAKE2b key longer than 64 bytes");
  internal::ensure_sodium();
  Blake2b512Digest out;
  crypto_generichash_blake2b(out.data(), out.size(), data.data(), data.size(),
                             key.empty() ? nullptr : key.data(), key.size());
  return out;
}

// Files are hashed this way too, a piece at a time as they are read, so the incremental form
// goes where the one-shot one does: OpenSSL's, with the processor's SHA instructions. Its
// plain context is used because it can be copied as bytes (a hash of a prefix is taken by
// copying the hasher), which the header's opaque storage needs; it is deprecated only in
// favour of the heap-held form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256::Sha256() noexcept : state_{} { SHA256_Init(as_state<SHA256_CTX>(state_)); }

Sha256::~Sha256() { wipe_state(state_); }

Sha256& Sha256::update(ByteView data) noexcept {
  if (!data.empty()) SHA256_Update(as_state<SHA256_CTX>(state_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out;
  SHA256_Final(out.data(), as_state<SHA256_CTX>(state_));
  SHA256_Init(as_state<SHA256_CTX>(state_));
  return out;
}
#pragma GCC diagnostic pop

Sha512::Sha512() noexcept : state_{} {
  internal::ensure_sodium();
  crypto_hash_sha512_init(as_state<crypto_hash_sha512_state>(state_));
}

Sha512::~Sha512() { wipe_state(state_); }

Sha512& Sha512::update(ByteView data) noexcept {
  crypto_hash_sha512_update(as_state<crypto_hash_sha512_state>(state_), data.data(), data.size());
  return *this;
}

Sha512Digest Sha512::finish() noexcept {
  Sha512Digest out;
  crypto_hash_sha512_final(as_state<crypto_hash_sha512_state>(state_), out.data());
  crypto_hash_sha512_init(as_state<crypto_hash_sha512_state>(state_));
  return out;
}

namespace {

void blake2b_start(internal::OpaqueState<384, 64>& storage, const std::uint8_t* key,
                   std::size_t key_size) noexcept {
  crypto_generichash_blake2b_init(as_state<crypto_generichash_blake2b_state>(storage),
                                  key_size == 0 ? nullptr : key, key_size,
                                  crypto_generichash_blake2b_BYTES_MAX);
}

}  // namespace

Blake2b512::Blake2b512(ByteView key) : state_{}, key_{}, key_size_(key.size()) {
  expect_or_fault(key.size() <= kBlake2bMaxKeySize, "BLAKE2b key longer than 64 bytes");
  internal::ensure_sodium();
  for (std::size_t i = 0; i < key.size(); ++i) key_[i] = key[i];
  blake2b_start(state_, key_.data(), key_size_);
}

Blake2b512::~Blake2b512() {
  wipe_state(state_);
  wipe(key_.data(), key_.size());
}

Blake2b512& Blake2b512::update(ByteView data) noexcept {
  crypto_generichash_blake2b_update(as_state<crypto_generichash_blake2b_state>(state_), data.data(),
                                    data.size());
  return *this;
}

Blake2b512Digest Blake2b512::finish() noexcept {
  Blake2b512Digest out;
  crypto_generichash_blake2b_final(as_state<crypto_generichash_blake2b_state>(state_), out.data(),
                                   out.size());
  blake2b_start(state_, key_.data(), key_size_);
  return out;
}

}  // namespace vl::crypto
