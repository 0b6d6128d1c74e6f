#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <vl/crypto/aead.hpp>

#include "sodium_init.hpp"

namespace vl::crypto {

namespace {

// From this size on, the AEAD runs as its two halves: HChaCha20 derives the subkey (libsodium)
// and ChaCha20-Poly1305 under that subkey and the nonce's last 8 bytes does the bulk (OpenSSL,
// whose vector code is several times faster on long inputs). That is the construction itself,
// so the output is the same byte for byte; below it, setting up a cipher context costs more
// than it saves.
constexpr std::size_t kBulkFrom = 4096;
// EVP takes int lengths: long inputs go through in pieces.
constexpr std::size_t kBulkStep = std::size_t{1} << 30;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }  // cleanses
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

constexpr const char* kBulkFault = "ChaCha20-Poly1305 step failed";

void check(int rc) { expect_or_fault(rc == 1, kBulkFault); }

// The subkey and the 12-byte nonce of the inner ChaCha20-Poly1305.
struct Inner {
  Secret<32> subkey;
  std::array<std::uint8_t, 12> nonce{};

  Inner(FixedView<32> key, FixedView<24> nonce24) {
    internal::ensure_sodium();
    crypto_core_hchacha20(subkey.data(), nonce24.data(), key.data(), nullptr);
    std::copy(nonce24.data() + 16, nonce24.data() + 24, nonce.begin() + 4);
  }
};

Ctx bulk_ctx(const Inner& inner, ByteView associated_data, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  expect_or_fault(ctx != nullptr, "cipher context could not be created");
  check(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, inner.subkey.data(),
                          inner.nonce.data(), encrypt ? 1 : 0));
  for (std::size_t at = 0; at < associated_data.size(); at += kBulkStep) {
    const std::size_t n = std::min(kBulkStep, associated_data.size() - at);
    int written = 0;
    check(EVP_CipherUpdate(ctx.get(), nullptr, &written, associated_data.data() + at,
                           static_cast<int>(n)));
  }
  return ctx;
}

void bulk_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  for (std::size_t at = 0; at < size; at += kBulkStep) {
    const std::size_t n = std::min(kBulkStep, size - at);
    int written = 0;
    check(EVP_CipherUpdate(ctx, out + at, &written, in + at, static_cast<int>(n)));
    expect_or_fault(static_cast<std::size_t>(written) == n, kBulkFault);
  }
}

void bulk_encrypt(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                  ByteView associated_data, std::uint8_t* out) {
  const Inner inner(key, nonce);
  Ctx ctx = bulk_ctx(inner, associated_data, true);
  bulk_update(ctx.get(), plaintext.data(), plaintext.size(), out);
  int written = 0;
  check(EVP_CipherFinal_ex(ctx.get(), out + plaintext.size(), &written));
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                            static_cast<int>(kXChaCha20Poly1305TagSize), out + plaintext.size()));
}

// False when the tag does not authenticate; `out` then holds bytes that must not be used.
bool bulk_decrypt(FixedView<32> key, FixedView<24> nonce, ByteView ciphertext,
                  ByteView associated_data, std::uint8_t* out) {
  const Inner inner(key, nonce);
  Ctx ctx = bulk_ctx(inner, associated_data, false);
  const std::size_t size = ciphertext.size() - kXChaCha20Poly1305TagSize;
  std::array<std::uint8_t, kXChaCha20Poly1305TagSize> tag;
  std::copy(ciphertext.data() + size, ciphertext.data() + ciphertext.size(), tag.begin());
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()));
  bulk_update(ctx.get(), ciphertext.data(), size, out);
  int written = 0;
  return EVP_CipherFinal_ex(ctx.get(), out + size, &written) == 1;
}

void encrypt_to(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                ByteView associated_data, std::uint8_t* out) {
  if (plaintext.size() >= kBulkFrom) {
    bulk_encrypt(key, nonce, plaintext, associated_data, out);
    return;
  }
  internal::ensure_sodium();
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(),
                                             associated_data.data(), associated_data.size(),
                                             nullptr, nonce.data(), key.data());
}

}  // namespace

Bytes xchacha20poly1305_encrypt(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                                ByteView associated_data) {
  Bytes out(plaintext.size() + kXChaCha20Poly1305TagSize);
  encrypt_to(key, nonce, plaintext, associated_data, out.data());
  return out;
}

void xchacha20poly1305_encrypt_into(FixedView<32> key, FixedView<24> nonce, ByteView plaintext,
                                    ByteView associated_data, std::span<std::uint8_t> out) {
  vl::expect_or_fault(out.size() == plaintext.size() + kXChaCha20Poly1305TagSize,
                      "the sealed output has room for the ciphertext and its tag");
  encrypt_to(key, nonce, plaintext, associated_data, out.data());
}

std::expected<SecretBytes, Error> xchacha20poly1305_decrypt(FixedView<32> key, FixedView<24> nonce,
                                                            ByteView ciphertext,
                                                            ByteView associated_data) {
  if (ciphertext.size() < kXChaCha20Poly1305TagSize) return std::unexpected(Error::Decrypt);
  const std::size_t size = ciphertext.size() - kXChaCha20Poly1305TagSize;
  // Written over in full before it is handed out (and wiped when dropped after a refusal).
  SecretBytes out = SecretBytes::for_overwrite(size);
  if (size >= kBulkFrom) {
    if (!bulk_decrypt(key, nonce, ciphertext, associated_data, out.data()))
      return std::unexpected(Error::Decrypt);
    return out;
  }
  internal::ensure_sodium();
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
          associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0)
    return std::unexpected(Error::Decrypt);
  return out;
}

struct XChaCha20Poly1305Stream::State {
  Inner inner;
  Ctx ctx;
  bool seal;
  bool finished = false;
  State(FixedView<32> key, FixedView<24> nonce, ByteView associated_data, bool sealing)
      : inner(key, nonce), ctx(bulk_ctx(inner, associated_data, sealing)), seal(sealing) {}
};

XChaCha20Poly1305Stream::XChaCha20Poly1305Stream(std::unique_ptr<State> st) : st_(std::move(st)) {}

XChaCha20Poly1305Stream XChaCha20Poly1305Stream::sealing(FixedView<32> key, FixedView<24> nonce,
                                                         ByteView associated_data) {
  return XChaCha20Poly1305Stream(std::make_unique<State>(key, nonce, associated_data, true));
}

XChaCha20Poly1305Stream XChaCha20Poly1305Stream::opening(FixedView<32> key, FixedView<24> nonce,
                                                         ByteView associated_data,
                                                         FixedView<16> tag) {
  auto st = std::make_unique<State>(key, nonce, associated_data, false);
  std::array<std::uint8_t, kXChaCha20Poly1305TagSize> t;
  std::copy(tag.begin(), tag.end(), t.begin());
  check(EVP_CIPHER_CTX_ctrl(st->ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(t.size()),
                            t.data()));
  return XChaCha20Poly1305Stream(std::move(st));
}

XChaCha20Poly1305Stream::XChaCha20Poly1305Stream(XChaCha20Poly1305Stream&&) noexcept = default;
XChaCha20Poly1305Stream& XChaCha20Poly1305Stream::operator=(XChaCha20Poly1305Stream&&) noexcept =
    default;
XChaCha20Poly1305Stream::~XChaCha20Poly1305Stream() = default;

void XChaCha20Poly1305Stream::update(ByteView in, std::span<std::uint8_t> out) {
  expect_or_fault(st_ && !st_->finished && out.size() == in.size(),
                  "a stream piece goes into room of its own size before the stream finishes");
  if (in.empty()) return;
  bulk_update(st_->ctx.get(), in.data(), in.size(), out.data());
}

std::array<std::uint8_t, kXChaCha20Poly1305TagSize> XChaCha20Poly1305Stream::seal_tag() {
  expect_or_fault(st_ && st_->seal && !st_->finished, "a sealing stream finishes once");
  st_->finished = true;
  std::array<std::uint8_t, kXChaCha20Poly1305TagSize> tag{};
  int written = 0;
  check(EVP_CipherFinal_ex(st_->ctx.get(), tag.data(), &written));
  check(EVP_CIPHER_CTX_ctrl(st_->ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                            tag.data()));
  return tag;
}

bool XChaCha20Poly1305Stream::open_verified() {
  expect_or_fault(st_ && !st_->seal && !st_->finished, "an opening stream finishes once");
  st_->finished = true;
  std::array<std::uint8_t, kXChaCha20Poly1305TagSize> none{};
  int written = 0;
  return EVP_CipherFinal_ex(st_->ctx.get(), none.data(), &written) == 1;
}

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }  // cleanses
};

// Fetched once: a fetch looks the algorithm up under a lock, and the object is shared safely.
EVP_MAC* poly1305() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(
      EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  expect_or_fault(mac != nullptr, "Poly1305 is available");
  return mac.get();
}

// ChaCha20 under the subkey from `block` on, as OpenSSL takes it: the 32-bit little-endian
// block counter, then the 12-byte nonce.
Ctx keystream_ctx(const Inner& inner, std::uint64_t block) {
  expect_or_fault(block <= UINT32_MAX, "a sealed text is shorter than 256 GiB");
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i)
    iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(block >> (8 * i));
  std::copy(inner.nonce.begin(), inner.nonce.end(), iv.begin() + 4);
  Ctx ctx(EVP_CIPHER_CTX_new());
  expect_or_fault(ctx != nullptr, "cipher context could not be created");
  check(EVP_CipherInit_ex(ctx.get(), EVP_chacha20(), nullptr, inner.subkey.data(), iv.data(), 0));
  return ctx;
}

}  // namespace

bool xchacha20poly1305_verify(FixedView<32> key, FixedView<24> nonce, ByteView ciphertext,
                              ByteView associated_data) {
  if (ciphertext.size() < kXChaCha20Poly1305TagSize) return false;
  const std::size_t size = ciphertext.size() - kXChaCha20Poly1305TagSize;
  const Inner inner(key, nonce);
  // The one-time key is the first half of key-stream block 0.
  Secret<32> one_time;
  {
    Ctx ctx = keystream_ctx(inner, 0);
    std::array<std::uint8_t, 32> zeros{};
    bulk_update(ctx.get(), zeros.data(), zeros.size(), one_time.data());
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac(EVP_MAC_CTX_new(poly1305()));
  expect_or_fault(mac != nullptr, "MAC context could not be created");
  check(EVP_MAC_init(mac.get(), one_time.data(), one_time.size(), nullptr));
  const std::array<std::uint8_t, 16> pad{};
  const auto feed = [&](const std::uint8_t* p, std::size_t n) {
    for (std::size_t at = 0; at < n; at += kBulkStep)
      check(EVP_MAC_update(mac.get(), p + at, std::min(kBulkStep, n - at)));
  };
  // The MAC's input: the associated data and the ciphertext, each padded to 16 bytes, then
  // both lengths as 64-bit little-endian numbers.
  feed(associated_data.data(), associated_data.size());
  feed(pad.data(), (16 - associated_data.size() % 16) % 16);
  feed(ciphertext.data(), size);
  feed(pad.data(), (16 - size % 16) % 16);
  std::array<std::uint8_t, 16> lengths{};
  for (int i = 0; i < 8; ++i) {
    lengths[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(associated_data.size()) >> (8 * i));
    lengths[static_cast<std::size_t>(8 + i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  }
  feed(lengths.data(), lengths.size());
  std::array<std::uint8_t, kXChaCha20Poly1305TagSize> tag{};
  std::size_t written = 0;
  check(EVP_MAC_final(mac.get(), tag.data(), &written, tag.size()));
  return written == tag.size() &&
         CRYPTO_memcmp(tag.data(), ciphertext.data() + size, tag.size()) == 0;
}

void xchacha20_decrypt_at(FixedView<32> key, FixedView<24> nonce, std::uint64_t offset,
                          ByteView ciphertext, std::span<std::uint8_t> out) {
  expect_or_fault(out.size() == ciphertext.size(), "a decrypted part has its own size");
  if (ciphertext.empty()) return;
  const Inner inner(key, nonce);
  // Block 0 of the key stream makes the Poly1305 key; the text starts at block 1.
  Ctx ctx = keystream_ctx(inner, 1 + offset / 64);
  // The part may start inside a block: the key stream's bytes before it are drawn and dropped.
  const std::size_t skip = static_cast<std::size_t>(offset % 64);
  if (skip != 0) {
    std::array<std::uint8_t, 64> drop{};
    bulk_update(ctx.get(), drop.data(), skip, drop.data());
  }
  bulk_update(ctx.get(), ciphertext.data(), ciphertext.size(), out.data());
}

}  // namespace vl::crypto
