#include <algorithm>
#include <velsora/session/kem.hpp>
#include <vl/crypto/x25519.hpp>

namespace velsora::session {

KemKeyPair generate_kem_keypair(vl::crypto::Random& rng) { return vl::pq::mlkem768_generate(rng); }

std::optional<KemKeyPair> kem_keypair_from_seed(vl::ByteView seed) {
  if (seed.size() != kKemSeedLen) return std::nullopt;
  // A pair read from its seed is mostly stored again unused (every session keeps one), so its
  // keys wait for their first use.
  return vl::pq::mlkem768_keypair_deferred(
      std::span<const std::uint8_t, kKemSeedLen>(seed.data(), kKemSeedLen));
}

vl::crypto::Secret<kKemSeedLen> kem_seed_bytes(const KemKeyPair& pair) {
  return vl::crypto::Secret<kKemSeedLen>(pair.seed_bytes());
}

KemEncapsulationKey kem_encapsulation_key(const KemKeyPair& pair) { return pair.public_key(); }

std::array<std::uint8_t, kKemEncapsulationKeyLen> kem_encapsulation_key_bytes(
    const KemEncapsulationKey& key) {
  std::array<std::uint8_t, kKemEncapsulationKeyLen> out;
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
  return out;
}

std::optional<KemEncapsulationKey> kem_parse_encapsulation_key(vl::ByteView bytes) {
  auto key = vl::pq::mlkem768_parse_public_key(bytes);
  if (!key) return std::nullopt;
  return std::move(*key);
}

KemEncapsulation kem_encapsulate(const KemEncapsulationKey& key, vl::crypto::Random& rng) {
  return vl::pq::mlkem768_encapsulate(key, rng);
}

std::optional<vl::crypto::Secret<32>> kem_decapsulate(const KemKeyPair& pair,
                                                      vl::ByteView ciphertext) {
  auto k = vl::pq::mlkem768_decapsulate(pair, ciphertext);
  if (!k) return std::nullopt;
  return std::move(*k);
}

vl::crypto::Secret<32> random_secret32(vl::crypto::Random& rng) { return rng.secret<32>(); }

std::array<std::uint8_t, 32> x25519_public_key(std::span<const std::uint8_t, 32> secret) {
  return vl::crypto::x25519_public_key(secret);
}

std::optional<vl::crypto::Secret<32>> x25519_shared_secret(
    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer_public) {
  // The result lives only in wiping Secrets, so a refused all-zero value is wiped as well.
  auto shared = vl::crypto::x25519(secret, peer_public);
  if (!shared) return std::nullopt;
  return std::move(*shared);
}

void zeroize_secret32(std::span<std::uint8_t, 32> secret) noexcept { vl::crypto::wipe(secret); }

}  // namespace velsora::session
