// UTF-8 checks, the one lossy conversion of bytes to text, the number grammar and wiping.

#include "text.hpp"

#include <cstring>
#include <string>
#include <vl/json/json.hpp>

namespace vl::json {
namespace detail {

Utf8Step utf8_step(const unsigned char* p, std::size_t n) noexcept {
  const unsigned b = p[0];
  if (b < 0x80) return {1, true};
  // Unicode Table 3-7: the second byte's range depends on the first, which rules out overlong
  // forms, surrogates and values above U+10FFFF.
  std::size_t need = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

namespace {
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

std::size_t scan_number(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  if (i < n && p[i] == '-') ++i;
  if (i >= n || !is_digit(p[i])) return 0;
  if (p[i] == '0') {
    ++i;
    if (i < n && is_digit(p[i])) return 0;  // leading zero
  } else {
    while (i < n && is_digit(p[i])) ++i;
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n || !is_digit(p[i])) return 0;
    while (i < n && is_digit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !is_digit(p[i])) return 0;
    while (i < n && is_digit(p[i])) ++i;
  }
  return i;
}

}  // namespace detail

bool is_valid_utf8(ByteView bytes) noexcept {
  const unsigned char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const detail::Utf8Step s = detail::utf8_step(p + i, n - i);
    if (!s.ok) return false;
    i += s.len;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }

std::string lossy_utf8(ByteView bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const unsigned char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const detail::Utf8Step s = detail::utf8_step(p + i, n - i);
    if (s.ok) {
      out.append(reinterpret_cast<const char*>(p + i), s.len);
    } else {
      out.append(kReplacement, 3);
    }
    i += s.len;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) { return lossy_utf8(as_bytes(bytes)); }

void secure_zero(void* p, std::size_t size) noexcept {
  if (size == 0) return;
  std::memset(p, 0, size);
  // The barrier tells the compiler the zeroed memory is read, so the memset stays.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

namespace detail {

void zero_bytes(Bytes& bytes) noexcept {
  const std::size_t size = bytes.size();
  bytes.resize(bytes.capacity());  // within capacity: no allocation
  secure_zero(bytes.data(), bytes.size());
  bytes.resize(size);
}

}  // namespace detail

void wipe(std::string& s) noexcept {
  // capacity() excludes the terminator's byte; the inline buffer of a short string is covered
  // as well, since data() points into it.
  secure_zero(s.data(), s.capacity());
  s.clear();
}

}  // namespace vl::json
