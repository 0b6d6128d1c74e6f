#pragma once
// Ciphersuite 1 (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519): HPKE (RFC 9180) with
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM, and the labelled operations of
// RFC 9420 section 5 with the "MLS 1.0 " prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/mls/detail/messages.hpp>

namespace vl::mls::detail {

using crypto::SecretBytes;

inline constexpr std::size_t kNh = 32;  // SHA-256 / HKDF-SHA256
inline constexpr std::size_t kNk = 16;  // AES-128-GCM key
inline constexpr std::size_t kNn = 12;  // AES-128-GCM nonce

// --- primitives -------------------------------------------------------------------------
Bytes hash(ByteView data);
SecretBytes extract(ByteView salt, ByteView ikm);
SecretBytes expand(ByteView prk, ByteView info, std::size_t length);
SecretBytes mac(ByteView key, ByteView data);
// AES-128-GCM; open returns nothing when the ciphertext does not authenticate.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad,
                                     ByteView ciphertext);
// Ed25519 over a 32-byte seed; strict verification.
Bytes ed25519_public(ByteView seed);
Bytes ed25519_sign(ByteView seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);
Bytes x25519_public(ByteView secret_key);

// --- HPKE (RFC 9180), modes 0 to 3 ------------------------------------------------------
enum class HpkeMode : std::uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

struct HpkeKeyPair {
  SecretBytes secret_key;
  Bytes public_key;
};
// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);

class HpkeContext {
 public:
  SecretBytes shared_secret, key, base_nonce, exporter_secret;
  std::uint64_t sequence = 0;
  // Seal and Open advance the sequence number; Open leaves it on failure.
  Bytes seal(ByteView aad, ByteView plaintext);
  std::optional<SecretBytes> open(ByteView aad, ByteView ciphertext);
  SecretBytes export_secret(ByteView context, std::size_t length) const;
  Bytes nonce_for(std::uint64_t seq) const;
};

struct HpkeSetupOptions {
  HpkeMode mode = HpkeMode::Base;
  ByteView psk, psk_id;
  ByteView sender_secret_key;  // Auth modes (sender side)
  ByteView sender_public_key;  // Auth modes (receiver side)
};
struct HpkeSender {
  Bytes enc;
  HpkeContext context;
};
// SetupS with the ephemeral key DeriveKeyPair(ikm_e); nothing when a DH result is zero or the
// mode's inputs are inconsistent.
std::optional<HpkeSender> hpke_setup_sender(ByteView public_key_r, ByteView info, ByteView ikm_e,
                                            const HpkeSetupOptions& opt = {});
std::optional<HpkeContext> hpke_setup_receiver(ByteView enc, ByteView secret_key_r, ByteView info,
                                               const HpkeSetupOptions& opt = {});

// --- labelled operations (RFC 9420 section 5) ------------------------------------------
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              std::size_t length);
SecretBytes derive_secret(ByteView secret, std::string_view label);
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                               std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);
Bytes sign_with_label(ByteView seed, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature);
// Nothing when public_key is of small order (the DH result is zero).
std::optional<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext,
                                                 crypto::Random& random);
std::optional<SecretBytes> decrypt_with_label(ByteView secret_key, std::string_view label,
                                              ByteView context, ByteView kem_output,
                                              ByteView ciphertext);
// KeyPackageRef = RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
Bytes key_package_ref(ByteView key_package_bytes);

}  // namespace vl::mls::detail
