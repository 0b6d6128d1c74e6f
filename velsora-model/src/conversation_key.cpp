/*
 * Holds a conversation key in one of two forms: the decoded id when the stored text is canonical
 * lower-case hex, and otherwise the text itself. of_text picks the form once, and the other
 * methods branch on it, so text() gives back exactly what was stored either way.
 */
#include <velsora/model/conversation_key.hpp>
#include <vl/crypto/encoding.hpp>

namespace velsora::model {
namespace {

// The value of a lower-case hex digit, or -1 (upper case is not the stored form of an id).
int lower_hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ConversationKey ConversationKey::of_text(std::string_view stored) {
  if (stored.size() == 2 * kIdLen) {
    ConversationId id;
    bool canonical = true;
    for (std::size_t i = 0; i < kIdLen && canonical; ++i) {
      const int hi = lower_hex_digit(stored[2 * i]), lo = lower_hex_digit(stored[2 * i + 1]);
      canonical = hi >= 0 && lo >= 0;
      // A bad digit still writes a byte here, but canonical is then false, so the loop ends and
      // the partly filled id is dropped.
      id.raw()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (canonical) return ConversationKey(id);
  }
  return ConversationKey(std::string(stored));
}

std::string ConversationKey::text() const {
  return text_ ? *text_ : vl::crypto::hex_encode(id_.view());
}

// Agrees with comparing against text(), but decodes the digits in place and so builds no string.
bool ConversationKey::names(std::string_view stored) const noexcept {
  if (text_) return *text_ == stored;
  if (stored.size() != 2 * kIdLen) return false;
  for (std::size_t i = 0; i < kIdLen; ++i) {
    const int hi = lower_hex_digit(stored[2 * i]), lo = lower_hex_digit(stored[2 * i + 1]);
    if (hi < 0 || lo < 0 || static_cast<std::uint8_t>(hi << 4 | lo) != id_.raw()[i]) return false;
  }
  return true;
}

std::size_t ConversationKey::hash() const noexcept {
  if (text_) return std::hash<std::string>{}(*text_) ^ 0x5bd1e995U;
  return std::hash<ConversationId>{}(id_);
}

}  // namespace velsora::model
