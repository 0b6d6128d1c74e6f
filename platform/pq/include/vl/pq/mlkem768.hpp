#pragma once
// ML-KEM-768 (final FIPS 203). A key pair is made from, and stored as, its 64-byte seed d ‖ z;
// the 2400-byte decapsulation key exists only in memory. Public keys hold t̂, Â and H(ek)
// decoded once, so repeated encapsulation neither re-parses nor re-hashes the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/pq/error.hpp>

namespace vl::pq {

inline constexpr std::size_t kMlKem768SeedBytes = 64;
inline constexpr std::size_t kMlKem768PublicKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKem768SharedSecretBytes = 32;

namespace detail {
struct KemPublicState;
struct KemSecretState;
}  // namespace detail

// An encapsulation key (public): its 1184 bytes with t̂, Â and H(ek) already computed.
class MlKem768PublicKey {
 public:
  MlKem768PublicKey(const MlKem768PublicKey& other);
  MlKem768PublicKey& operator=(const MlKem768PublicKey& other);
  MlKem768PublicKey(MlKem768PublicKey&&) noexcept;
  MlKem768PublicKey& operator=(MlKem768PublicKey&&) noexcept;
  ~MlKem768PublicKey();

  // Returns the 1184-byte encoding ByteEncode12(t̂) ‖ rho (borrowed from this key).
  [[nodiscard]] std::span<const std::uint8_t, kMlKem768PublicKeyBytes> bytes() const noexcept;
  // Returns H(ek) = SHA3-256 of the encoding (borrowed from this key).
  [[nodiscard]] std::span<const std::uint8_t, 32> hash() const noexcept;

  // For the library itself: detail::KemPublicState is defined only in its sources.
  explicit MlKem768PublicKey(std::unique_ptr<detail::KemPublicState> state) noexcept;
  [[nodiscard]] const detail::KemPublicState& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<detail::KemPublicState> state_;
};

// A key pair (secret): the seed d ‖ z, the secret vector ŝ, and the public key. Move-only;
// the seed and ŝ are wiped on destruction. A pair made by mlkem768_keypair_deferred computes ŝ
// and the public key on first use, from whichever thread comes first.
class MlKem768KeyPair {
 public:
  MlKem768KeyPair(MlKem768KeyPair&&) noexcept;
  MlKem768KeyPair& operator=(MlKem768KeyPair&&) noexcept;
  MlKem768KeyPair(const MlKem768KeyPair&) = delete;
  MlKem768KeyPair& operator=(const MlKem768KeyPair&) = delete;
  ~MlKem768KeyPair();

  // Returns the 64-byte seed d ‖ z the pair was made from (borrowed; the only stored form).
  [[nodiscard]] std::span<const std::uint8_t, kMlKem768SeedBytes> seed_bytes() const noexcept;
  // Returns the pair's encapsulation key (borrowed).
  [[nodiscard]] const MlKem768PublicKey& public_key() const noexcept;

  // For the library itself: detail::KemSecretState is defined only in its sources.
  MlKem768KeyPair(std::unique_ptr<detail::KemSecretState> secret, MlKem768PublicKey pub) noexcept;
  [[nodiscard]] const detail::KemSecretState& secret_state() const noexcept;

 private:
  void expand() const noexcept;

  std::unique_ptr<detail::KemSecretState> secret_;
  MlKem768PublicKey public_;
};

// A ciphertext and the shared secret it carries.
struct MlKem768Encapsulation {
  std::array<std::uint8_t, kMlKem768CiphertextBytes> ciphertext;
  vl::crypto::Secret<kMlKem768SharedSecretBytes> shared_secret;
};

// Returns the key pair of seed d ‖ z (KeyGen_internal(d, z)); every seed is valid.
[[nodiscard]] MlKem768KeyPair mlkem768_keypair_from_seed(std::span<const std::uint8_t, 64> seed);

// The same pair, its keys computed only when first used: for pairs read back from storage,
// most of which are never used before they are stored again.
[[nodiscard]] MlKem768KeyPair mlkem768_keypair_deferred(std::span<const std::uint8_t, 64> seed);

// Returns a key pair from a fresh seed drawn from rng (d first, then z).
[[nodiscard]] MlKem768KeyPair mlkem768_generate(vl::crypto::Random& rng);

// Returns the encapsulation key encoded in ek, or InvalidLength unless ek has 1184 bytes, or
// KeyNotReduced when one of its 768 12-bit values is q or more (the modulus check).
[[nodiscard]] std::expected<MlKem768PublicKey, Error> mlkem768_parse_public_key(ByteView ek);

// Returns a fresh ciphertext to pk and its shared secret; m is 32 random bytes from rng.
[[nodiscard]] MlKem768Encapsulation mlkem768_encapsulate(const MlKem768PublicKey& pk,
                                                         vl::crypto::Random& rng);

// Returns the shared secret in ciphertext, or InvalidLength unless it has 1088 bytes. A
// well-sized but altered ciphertext gives the implicit-rejection secret, never an error.
[[nodiscard]] std::expected<vl::crypto::Secret<32>, Error> mlkem768_decapsulate(
    const MlKem768KeyPair& key, ByteView ciphertext);

namespace detail {

// Returns Encaps_internal(pk, m): the encapsulation with the randomness m given.
[[nodiscard]] MlKem768Encapsulation encapsulate_internal(const MlKem768PublicKey& pk,
                                                         std::span<const std::uint8_t, 32> m);

// Returns Decaps(dk, c) for a 2400-byte expanded decapsulation key, or InvalidLength when dk
// or c has the wrong length, or KeyHashMismatch when the H(ek) stored in dk is not the hash
// of the ek embedded in it.
[[nodiscard]] std::expected<vl::crypto::Secret<32>, Error> decapsulate_expanded(ByteView dk,
                                                                                ByteView c);

// Returns the 2400-byte expanded decapsulation key dk_PKE ‖ ek ‖ H(ek) ‖ z of a pair (secret).
[[nodiscard]] vl::crypto::SecretBytes expanded_decapsulation_key(const MlKem768KeyPair& key);

}  // namespace detail
}  // namespace vl::pq
