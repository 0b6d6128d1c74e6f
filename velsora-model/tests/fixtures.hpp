/*
 * Builds fixed byte patterns and a complete contact card from a one-byte seed, so that a test can
 * make the same value again wherever it has to compare it.
 */
#pragma once
// Records filled with recognisable bytes, shared by the model's tests.

#include <velsora/model/card.hpp>
#include <velsora/model/snapshot.hpp>

namespace velsora::model::testing {

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15, and at i = 37 the sum 260 wraps to 4.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return a;
}

// The id whose bytes count 0, 1, ..., 31.
inline AccountId::Raw counting_id() {
  AccountId::Raw raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  return raw;
}

// Each field starts from its own seed, so two fields of equal length that were swapped would not
// compare equal. The card's account id is pattern<32>(seed), which is the id to file it under.
inline ContactCard sample_card(std::uint8_t seed = 1) {
  ContactCard c;
  c.bundle.account_id = AccountId(pattern<32>(seed));
  c.bundle.identity_ed25519 = pattern<HYBRID_VK_LEN>(static_cast<std::uint8_t>(seed + 1));
  c.bundle.curve25519 = pattern<32>(static_cast<std::uint8_t>(seed + 2));
  c.bundle.ed25519 = pattern<32>(static_cast<std::uint8_t>(seed + 3));
  c.bundle.one_time_key = pattern<32>(static_cast<std::uint8_t>(seed + 4));
  auto kem = pattern<1184>(static_cast<std::uint8_t>(seed + 5));
  c.bundle.pq_kem.assign(kem.begin(), kem.end());
  c.bundle.signature = pattern<HYBRID_SIG_LEN>(static_cast<std::uint8_t>(seed + 6));
  c.device_pub = pattern<32>(static_cast<std::uint8_t>(seed + 7));
  return c;
}

}  // namespace velsora::model::testing
