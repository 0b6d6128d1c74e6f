#pragma once
// Private: walking UTF-8 text one Unicode scalar value at a time, for the name cleaners.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velsora::model::detail {

// Decodes text that is known to be valid UTF-8 into scalar values.
std::vector<char32_t> decode_utf8(std::string_view valid);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// U+0000..U+001F and U+007F..U+009F (general category Cc).
constexpr bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace velsora::model::detail
