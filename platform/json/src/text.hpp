#pragma once
// Private scanners shared by the reader, the writer and the value builders.

#include <cstddef>
#include <cstdint>
#include <vl/base.hpp>

namespace vl::json::detail {

// One step of UTF-8 decoding at p[0] (n >= 1 bytes available): `len` bytes form one valid
// scalar value (ok), or the maximal ill-formed subpart of `len` >= 1 bytes (not ok).
struct Utf8Step {
  std::size_t len;
  bool ok;
};
Utf8Step utf8_step(const unsigned char* p, std::size_t n) noexcept;

// The length of the JSON number at the front of p[0..n), or 0 when none stands there. A number
// directly followed by a digit after a leading zero ("01") also gives 0.
std::size_t scan_number(const char* p, std::size_t n) noexcept;

// Zeroes a byte buffer's whole storage, spare capacity included, and keeps its size. The spare
// part is reached through the vector (resized into it), not past its end, which sanitizers that
// watch container bounds would refuse.
void zero_bytes(Bytes& bytes) noexcept;

inline bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace vl::json::detail
