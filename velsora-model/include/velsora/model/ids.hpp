#pragma once
// 32-byte ids as distinct types, so that a group id cannot be passed where an account id
// belongs. All three share one byte form; the conversions between them are explicit.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vl/base.hpp>

namespace velsora::model {

inline constexpr std::size_t kIdLen = 32;
// The byte form of a hybrid public key (Ed25519 32 ‖ ML-DSA-44 1312).
inline constexpr std::size_t HYBRID_VK_LEN = 1344;
// The byte form of a hybrid signature (Ed25519 64 ‖ ML-DSA-44 2420).
inline constexpr std::size_t HYBRID_SIG_LEN = 2484;

template <class Tag>
class Id32 {
 public:
  using Raw = std::array<std::uint8_t, kIdLen>;

  // The all-zero id.
  constexpr Id32() noexcept : bytes_{} {}
  constexpr explicit Id32(const Raw& raw) noexcept : bytes_(raw) {}

  // Returns the id of exactly 32 bytes; nullopt for any other length.
  static std::optional<Id32> from(vl::ByteView b) noexcept {
    if (b.size() != kIdLen) return std::nullopt;
    Raw raw;
    std::copy(b.begin(), b.end(), raw.begin());
    return Id32(raw);
  }
  // The same 32 bytes under another role (a conversation id from an account id, say).
  template <class Other>
  constexpr explicit Id32(const Id32<Other>& other) noexcept : bytes_(other.raw()) {}

  constexpr const Raw& raw() const noexcept { return bytes_; }
  constexpr Raw& raw() noexcept { return bytes_; }
  vl::ByteView view() const noexcept { return vl::ByteView(bytes_.data(), bytes_.size()); }
  bool is_zero() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t v) { return v == 0; });
  }

  friend constexpr bool operator==(const Id32&, const Id32&) = default;
  friend constexpr auto operator<=>(const Id32&, const Id32&) = default;

 private:
  Raw bytes_;
};

struct AccountIdTag;
struct GroupIdTag;
struct ConversationIdTag;
struct EnvelopeIdTag;

// SHA-256 of the account's label and hybrid public key; also its relay route.
using AccountId = Id32<AccountIdTag>;
// A group conversation's id: 32 random bytes.
using GroupId = Id32<GroupIdTag>;
// The id of a conversation: the peer's account id (one to one) or the group id.
using ConversationId = Id32<ConversationIdTag>;
// The SHA-256 of a sealed envelope as the relay hands it out: the name a poll acknowledges it
// by, and by which a copy handed out again is known.
using EnvelopeId = Id32<EnvelopeIdTag>;

}  // namespace velsora::model

template <class Tag>
struct std::hash<velsora::model::Id32<Tag>> {
  std::size_t operator()(const velsora::model::Id32<Tag>& id) const noexcept {
    // Ids are hashes or random bytes; folding all four words keeps every byte in play.
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < velsora::model::kIdLen; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, id.raw().data() + i, sizeof w);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
