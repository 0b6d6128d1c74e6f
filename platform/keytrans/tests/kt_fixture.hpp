/*
 * Builds small directories from fixed keys and labels and holds the roots they must reach. The key
 * helpers feed make_directory, publish adds one update as one epoch, and three_epochs chains these
 * into the state behind kRoot1 to kRoot3. The domain, both keys, the filled values and the order
 * of publishing all enter those roots, so changing one of them means computing the known answers
 * again.
 */
#pragma once
// The fixture shared by the tests: the product's labels, Example 16's key as the VRF seed,
// commitment key 00 01 .. 1f, and three epochs (alice, then bob, then alice's second value).
// Its known answers come from reference_model.py, which shares no code with the library.

#include <string>
#include <string_view>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/keytrans/keytrans.hpp>

namespace kt_fixture {

inline constexpr vl::keytrans::Domain kDomain{"velsora-kt-vrf-v1",   "velsora-kt-commit-v1",
                                              "velsora-kt-leaf-v1",  "velsora-kt-stale-v1",
                                              "velsora-kt-nonce-v1", "velsora/kt/sth/v1"};
inline constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPkHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kRoot1 =
    "58cf75a24afd18e49d142ffe4af706fab9b43b7344252ce7bc0b11dfc9d8391a";
inline constexpr std::string_view kRoot2 =
    "c5783c23427441d03fca1cb47aa7869eff989801e3873fc9c98e97152b6b2345";
inline constexpr std::string_view kRoot3 =
    "f235a7365f3c7ded1591a65b45f9feea2ad0d00f0d6a98bfc3548f66f099102f";
inline constexpr std::string_view kAlice = "username:alice";
inline constexpr std::string_view kBob = "username:bob";

inline vl::Bytes hex(std::string_view s) { return vl::crypto::hex_decode(s).value(); }
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view s) {
  // The text must decode to at most N bytes, as the copy below has no bound of its own; a shorter
  // one leaves zeros at the end.
  const vl::Bytes b = hex(s);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}
inline std::string hex_of(vl::ByteView b) { return vl::crypto::hex_encode(b); }
inline std::string sha256_hex(std::string_view text) {
  return hex_of(vl::crypto::sha256(vl::as_bytes(text)));
}

inline vl::keytrans::VrfSecretKey vrf_key() {
  return vl::keytrans::VrfSecretKey(vl::crypto::Secret<32>::from_exact(hex(kSeedHex)));
}
inline vl::crypto::Secret<32> commitment_key() {
  vl::crypto::Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
inline vl::Bytes filled(std::uint8_t b, std::size_t n = 32) { return vl::Bytes(n, b); }

inline vl::keytrans::Directory make_directory() {
  return vl::keytrans::Directory(kDomain, vrf_key(), commitment_key());
}

inline void publish(vl::keytrans::Directory& d, std::string_view label, const vl::Bytes& value) {
  const vl::keytrans::Directory::Update u{vl::to_bytes(label), value};
  // Throws instead of returning, so a failed setup stops the test before it compares anything.
  if (!d.publish(std::span(&u, 1))) throw std::runtime_error("publish failed");
}

// The three-epoch directory of the known answers.
inline vl::keytrans::Directory three_epochs() {
  // The order fixes versions and epochs: Alice 1 at epoch 1, Bob 1 at epoch 2, Alice 2 at epoch 3.
  auto d = make_directory();
  publish(d, kAlice, filled(0x11));
  publish(d, kBob, filled(0x22));
  publish(d, kAlice, filled(0x33));
  return d;
}

}  // namespace kt_fixture
