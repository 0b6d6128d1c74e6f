// Suite 1 over vl::crypto: HPKE and the MLS labelled operations.

#include <vl/crypto/aes.hpp>
#include <vl/crypto/ed25519.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/hmac.hpp>
#include <vl/crypto/kdf.hpp>
#include <vl/crypto/x25519.hpp>
#include <vl/mls/detail/crypto.hpp>

namespace vl::mls::detail {
namespace {

// Builds HPKE and the labelled MLS operations from X25519, SHA-256, HKDF, AES-128-GCM and Ed25519.
// Labels and lengths are mixed into the inputs, so a value derived or signed for one purpose does
// not fit another. Both HPKE setups gather the same Diffie-Hellman values and public keys in the
// same order and pass them through key_schedule, which gives both sides the same HpkeContext. A
// wrong-sized AEAD key, nonce or signing seed faults, while a ciphertext or signature that does
// not check out gives nullopt or false.
constexpr std::string_view kMlsPrefix = "MLS 1.0 ";
constexpr std::uint16_t kKemId = 0x0020, kKdfId = 0x0001, kAeadId = 0x0001;

// Gives five bytes, "KEM" then 00 20. The KEM steps use this id and the key schedule the longer
// one below, which keeps their outputs apart.
Bytes kem_suite_id() {
  Bytes s = to_bytes("KEM");
  s.push_back(static_cast<std::uint8_t>(kKemId >> 8));
  s.push_back(static_cast<std::uint8_t>(kKemId));
  return s;
}
// Gives ten bytes: "HPKE", then 00 20, 00 01 and 00 01.
Bytes hpke_suite_id() {
  Bytes s = to_bytes("HPKE");
  for (auto id : {kKemId, kKdfId, kAeadId}) {
    s.push_back(static_cast<std::uint8_t>(id >> 8));
    s.push_back(static_cast<std::uint8_t>(id));
  }
  return s;
}

SecretBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  // The input holds key material, so it is gathered in SecretBytes and not in plain Bytes.
  SecretBytes in;
  in.append(as_bytes("HPKE-v1"));
  in.append(suite);
  in.append(as_bytes(label));
  in.append(ikm);
  return extract(salt, in.view());
}
SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                           std::size_t length) {
  Bytes in;
  // The length leads the input, high byte first (32 becomes 00 20), so outputs of different
  // lengths are unrelated and not prefixes of each other.
  in.push_back(static_cast<std::uint8_t>(length >> 8));
  in.push_back(static_cast<std::uint8_t>(length));
  append(in, as_bytes("HPKE-v1"));
  append(in, suite);
  append(in, as_bytes(label));
  append(in, info);
  return expand(prk, in, length);
}

std::optional<SecretBytes> dh(ByteView sk, ByteView pk) {
  // The fixed view below reads 32 bytes, so a shorter key must be turned away first.
  if (sk.size() != 32) return std::nullopt;
  auto r = crypto::x25519(crypto::FixedView<32>(sk.data(), 32), pk);
  if (!r) return std::nullopt;
  return SecretBytes(r->view());
}

// The context carries the public keys of both sides, so the shared secret depends on them as well
// as on the Diffie-Hellman value.
SecretBytes extract_and_expand(ByteView dh_value, ByteView kem_context) {
  Bytes suite = kem_suite_id();
  SecretBytes prk = labeled_extract(suite, {}, "eae_prk", dh_value);
  return labeled_expand(suite, prk.view(), "shared_secret", kem_context, kNh);
}

bool uses_psk(HpkeMode m) { return m == HpkeMode::Psk || m == HpkeMode::AuthPsk; }
bool uses_auth(HpkeMode m) { return m == HpkeMode::Auth || m == HpkeMode::AuthPsk; }

std::optional<HpkeContext> key_schedule(HpkeMode mode, SecretBytes shared_secret, ByteView info,
                                        ByteView psk, ByteView psk_id) {
  // A pre-shared key and its id come together or not at all.
  if (psk.empty() != psk_id.empty()) return std::nullopt;
  // The mode must agree with the inputs. A PSK mode without a key compares true with true and is
  // refused, a mode without PSK that is given a key compares false with false and is refused, and
  // the two matching cases pass.
  if (uses_psk(mode) == psk.empty()) return std::nullopt;
  Bytes suite = hpke_suite_id();
  SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", psk_id);
  SecretBytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  Bytes ctx;
  // The mode byte is part of the context, so the same secrets under another mode give other keys.
  ctx.push_back(static_cast<std::uint8_t>(mode));
  append(ctx, psk_id_hash.view());
  append(ctx, info_hash.view());
  // The shared secret goes in as the salt and the pre-shared key as the input, which is empty in
  // modes without one.
  SecretBytes secret = labeled_extract(suite, shared_secret.view(), "secret", psk);
  HpkeContext c;
  c.key = labeled_expand(suite, secret.view(), "key", ctx, kNk);
  c.base_nonce = labeled_expand(suite, secret.view(), "base_nonce", ctx, kNn);
  c.exporter_secret = labeled_expand(suite, secret.view(), "exp", ctx, kNh);
  c.shared_secret = std::move(shared_secret);
  return c;
}

// Writes the prefix and label as one length-prefixed value: "KeyPackageTBS" becomes the 21 bytes
// "MLS 1.0 KeyPackageTBS".
void put_opaque_label(Writer& w, std::string_view label) {
  Bytes full = to_bytes(kMlsPrefix);
  append(full, as_bytes(label));
  w.opaque(full);
}

}  // namespace

Bytes hash(ByteView data) {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}
SecretBytes extract(ByteView salt, ByteView ikm) {
  return SecretBytes(crypto::hkdf_sha256_extract(salt, ikm).view());
}
SecretBytes expand(ByteView prk, ByteView info, std::size_t length) {
  return crypto::hkdf_sha256_expand(prk, info, length);
}
SecretBytes mac(ByteView key, ByteView data) {
  return SecretBytes(crypto::hmac_sha256(key, data).view());
}
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  expect_or_fault(key.size() == kNk && nonce.size() == kNn, "AES-128-GCM key or nonce size");
  return crypto::aes128_gcm_encrypt(crypto::FixedView<16>(key.data(), 16),
                                    crypto::FixedView<12>(nonce.data(), 12), plaintext, aad);
}
// A failed tag check gives nullopt, which callers handle as bad input; a wrong key or nonce size
// is a caller's mistake and faults.
std::optional<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad,
                                     ByteView ciphertext) {
  expect_or_fault(key.size() == kNk && nonce.size() == kNn, "AES-128-GCM key or nonce size");
  auto r = crypto::aes128_gcm_decrypt(crypto::FixedView<16>(key.data(), 16),
                                      crypto::FixedView<12>(nonce.data(), 12), ciphertext, aad);
  if (!r) return std::nullopt;
  return std::move(*r);
}
Bytes ed25519_public(ByteView seed) {
  expect_or_fault(seed.size() == 32, "Ed25519 seed is 32 bytes");
  auto p = crypto::ed25519_public_key(crypto::FixedView<32>(seed.data(), 32));
  return Bytes(p.begin(), p.end());
}
Bytes ed25519_sign(ByteView seed, ByteView message) {
  expect_or_fault(seed.size() == 32, "Ed25519 seed is 32 bytes");
  // Callers pass only the seed, so the key pair is rebuilt from it for each signature.
  auto kp = crypto::ed25519_keypair(crypto::Secret<32>(crypto::FixedView<32>(seed.data(), 32)));
  auto s = crypto::ed25519_sign(kp, message);
  return Bytes(s.begin(), s.end());
}
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  return crypto::ed25519_verify(public_key, message, signature).has_value();
}
Bytes x25519_public(ByteView secret_key) {
  expect_or_fault(secret_key.size() == 32, "X25519 secret is 32 bytes");
  auto p = crypto::x25519_public_key(crypto::FixedView<32>(secret_key.data(), 32));
  return Bytes(p.begin(), p.end());
}

// The same input gives the same pair, so callers must pass fresh random bytes whenever they need a
// new key.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  Bytes suite = kem_suite_id();
  SecretBytes prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  HpkeKeyPair kp;
  kp.secret_key = labeled_expand(suite, prk.view(), "sk", {}, 32);
  kp.public_key = x25519_public(kp.secret_key.view());
  return kp;
}

Bytes HpkeContext::nonce_for(std::uint64_t seq) const {
  Bytes n(base_nonce.view().begin(), base_nonce.view().end());
  // XORs the counter into the last 8 of the 12 nonce bytes, lowest byte last. For seq = 258 (hex
  // 0102), byte 11 is XORed with 02 and byte 10 with 01; seq = 0 leaves the base nonce.
  for (std::size_t i = 0; i < 8; ++i) n[kNn - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}
Bytes HpkeContext::seal(ByteView aad, ByteView plaintext) {
  Bytes ct = aead_seal(key.view(), nonce_for(sequence), aad, plaintext);
  // Must follow each seal, since two messages under one key and nonce would break AES-GCM.
  ++sequence;
  return ct;
}
std::optional<SecretBytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
  auto pt = aead_open(key.view(), nonce_for(sequence), aad, ciphertext);
  // Moves on only after success, so a bad ciphertext does not put the receiver out of step with
  // the sender.
  if (pt) ++sequence;
  return pt;
}
SecretBytes HpkeContext::export_secret(ByteView context, std::size_t length) const {
  return labeled_expand(hpke_suite_id(), exporter_secret.view(), "sec", context, length);
}

// Makes an ephemeral key pair from ikm_e and derives the context from its exchange with the
// receiver's key. The ephemeral public key is returned as enc, which the receiver needs. ikm_e
// must be fresh for each setup, or the same keys and nonces come back.
std::optional<HpkeSender> hpke_setup_sender(ByteView public_key_r, ByteView info, ByteView ikm_e,
                                            const HpkeSetupOptions& opt) {
  HpkeKeyPair eph = hpke_derive_key_pair(ikm_e);
  auto dh1 = dh(eph.secret_key.view(), public_key_r);
  if (!dh1) return std::nullopt;
  SecretBytes dh_value = std::move(*dh1);
  Bytes kem_context = eph.public_key;
  append(kem_context, public_key_r);
  // The authenticated modes add a second exchange with the sender's long-term key, so only a
  // holder of that key or of the receiver's can reach the same secret.
  if (uses_auth(opt.mode)) {
    if (opt.sender_secret_key.size() != 32) return std::nullopt;
    auto dh2 = dh(opt.sender_secret_key, public_key_r);
    if (!dh2) return std::nullopt;
    dh_value.append(dh2->view());
    append(kem_context, x25519_public(opt.sender_secret_key));
  }
  auto ctx = key_schedule(opt.mode, extract_and_expand(dh_value.view(), kem_context), info, opt.psk,
                          opt.psk_id);
  if (!ctx) return std::nullopt;
  return HpkeSender{eph.public_key, std::move(*ctx)};
}

// Mirrors hpke_setup_sender: the values are appended in the same order, since a different order
// would give other keys and each open would fail.
std::optional<HpkeContext> hpke_setup_receiver(ByteView enc, ByteView secret_key_r, ByteView info,
                                               const HpkeSetupOptions& opt) {
  auto dh1 = dh(secret_key_r, enc);
  if (!dh1) return std::nullopt;
  SecretBytes dh_value = std::move(*dh1);
  Bytes kem_context(enc.begin(), enc.end());
  // x25519_public faults unless the key has 32 bytes, but dh has already returned nullopt for any
  // other size.
  append(kem_context, x25519_public(secret_key_r));
  if (uses_auth(opt.mode)) {
    // Equals the sender's second exchange with the roles swapped: our secret key with their public
    // key.
    auto dh2 = dh(secret_key_r, opt.sender_public_key);
    if (!dh2) return std::nullopt;
    dh_value.append(dh2->view());
    append(kem_context, opt.sender_public_key);
  }
  return key_schedule(opt.mode, extract_and_expand(dh_value.view(), kem_context), info, opt.psk,
                      opt.psk_id);
}

// The length is written as 16 bits and also sets the size of the output, so it must stay within
// 65535.
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              std::size_t length) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  put_opaque_label(w, label);
  w.opaque(context);
  return expand(secret, w.bytes(), length);
}
SecretBytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kNh);
}
// The generation is the context, as four bytes, so each generation of a ratchet gives different
// output from the same secret.
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                               std::size_t length) {
  Writer g;
  g.u32(generation);
  return expand_with_label(secret, label, g.bytes(), length);
}
// Takes the label as it is, without adding the MLS prefix, so callers such as key_package_ref pass
// the full text.
Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}
namespace {
// Both sign_with_label and verify_with_label build their input here, so the signed and the
// verified bytes cannot differ in layout.
Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  put_opaque_label(w, label);
  w.opaque(content);
  return std::move(w).take();
}
Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  put_opaque_label(w, label);
  w.opaque(context);
  return std::move(w).take();
}
}  // namespace
Bytes sign_with_label(ByteView seed, std::string_view label, ByteView content) {
  return ed25519_sign(seed, sign_content(label, content));
}
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  return ed25519_verify(public_key, sign_content(label, content), signature);
}
// Each call draws new random input and so gets a new ephemeral key; that is why sealing one
// message at sequence 0 repeats no nonce under the same key.
std::optional<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext,
                                                 crypto::Random& random) {
  SecretBytes ikm = random.secret_bytes(32);
  auto s = hpke_setup_sender(public_key, encrypt_context(label, context), ikm.view());
  if (!s) return std::nullopt;
  HpkeCiphertext out;
  out.kem_output = s->enc;
  out.ciphertext = s->context.seal({}, plaintext);
  return out;
}
// The label and context must equal those used to encrypt; they enter the key schedule, so any
// difference makes the open fail.
std::optional<SecretBytes> decrypt_with_label(ByteView secret_key, std::string_view label,
                                              ByteView context, ByteView kem_output,
                                              ByteView ciphertext) {
  auto ctx = hpke_setup_receiver(kem_output, secret_key, encrypt_context(label, context));
  if (!ctx) return std::nullopt;
  return ctx->open({}, ciphertext);
}
// Hashes the encoded bytes, so the reference must be taken over exactly the encoding that was
// published.
Bytes key_package_ref(ByteView key_package_bytes) {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package_bytes);
}

}  // namespace vl::mls::detail
