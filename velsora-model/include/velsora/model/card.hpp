#pragma once
// The contact card a device account publishes: a signed pre-key bundle and the device's
// X25519 public key, with the JSON form that the directory, the pairing broker and the
// snapshot all carry. The signed transcript and its verification belong to the session layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <velsora/model/ids.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

inline constexpr std::string_view kIdentityKeyLengthMessage =
    "hybrid identity key must be exactly 1344 bytes";
inline constexpr std::string_view kSignatureLengthMessage =
    "hybrid signature must be exactly 2484 bytes";

using Key32 = std::array<std::uint8_t, 32>;

struct SignedPreKeyBundle {
  AccountId account_id;
  // The owner's whole hybrid public key (Ed25519 ‖ ML-DSA-44), despite the name.
  std::array<std::uint8_t, HYBRID_VK_LEN> identity_ed25519{};
  Key32 curve25519{};
  Key32 ed25519{};
  Key32 one_time_key{};
  std::optional<Key32> fallback;
  // The ML-KEM-768 encapsulation key; any length here, verification requires 1184.
  vl::Bytes pq_kem;
  std::array<std::uint8_t, HYBRID_SIG_LEN> signature{};
  friend bool operator==(const SignedPreKeyBundle&, const SignedPreKeyBundle&) = default;
};

struct ContactCard {
  SignedPreKeyBundle bundle;
  Key32 device_pub{};
  friend bool operator==(const ContactCard&, const ContactCard&) = default;
};

// Appends the compact JSON of a bundle / a card, keys in declaration order.
void write_prekey_bundle_json(const SignedPreKeyBundle& bundle, std::string& out);
void write_contact_card_json(const ContactCard& card, std::string& out);
// Returns the card's JSON text: the exact bytes a publish proof signs and the service stores.
std::string contact_card_json(const ContactCard& card);
// An upper bound of what write_contact_card_json appends.
std::size_t contact_card_json_bound(const ContactCard& card);

// Returns the bundle of an object (any key order, undeclared keys skipped, "fallback" null
// when missing) or an array of its eight values; a wrong "identity_ed25519" or "signature"
// length fails with kIdentityKeyLengthMessage / kSignatureLengthMessage.
[[nodiscard]] ReadResult<SignedPreKeyBundle> read_prekey_bundle_json(const vl::json::Value& v);
// Returns the card of an object {"bundle", "device_pub"} or a two-element array.
[[nodiscard]] ReadResult<ContactCard> read_contact_card_json(const vl::json::Value& v);
// Returns the card held by bytes from outside: UTF-8 JSON text holding one card and nothing
// after it but white space (nesting up to 128 levels, as the client's readers allow).
[[nodiscard]] ReadResult<ContactCard> parse_contact_card_json(vl::ByteView bytes);

}  // namespace velsora::model
