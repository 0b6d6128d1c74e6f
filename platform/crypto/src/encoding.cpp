#include <array>
#include <cstdint>
#include <vl/crypto/encoding.hpp>

namespace vl::crypto {

// Both codecs run without branches or table lookups on the data (keys and pickles pass
// through them): characters are classified by arithmetic masks. Only the text's length and
// its padding, which the output length gives away anyway, steer the control flow.
//
// libsodium 1.0.18's sodium_base642bin is not used: it accepts bytes >= 0x80 as alphabet
// characters, which a canonical decoder must refuse.

namespace {

// 1 when lo <= c <= hi, else 0 (c, lo, hi at most 255).
constexpr unsigned in_range(unsigned c, unsigned lo, unsigned hi) {
  const int below = static_cast<int>(lo) - 1 - static_cast<int>(c);  // < 0 iff c >= lo
  const int above = static_cast<int>(c) - static_cast<int>(hi) - 1;  // < 0 iff c <= hi
  return static_cast<unsigned>((below & above) >> 8) & 1u;
}

// All ones when bit is 1, zero when it is 0.
constexpr unsigned mask(unsigned bit) { return 0u - bit; }

// The base64 value of c in the low 6 bits and bit 8 set when c is not in the alphabet.
constexpr unsigned b64_value(unsigned c) {
  const unsigned upper = in_range(c, 'A', 'Z');
  const unsigned lower = in_range(c, 'a', 'z');
  const unsigned digit = in_range(c, '0', '9');
  const unsigned plus = in_range(c, '+', '+');
  const unsigned slash = in_range(c, '/', '/');
  const unsigned value = (mask(upper) & (c - 'A')) | (mask(lower) & (c - 'a' + 26)) |
                         (mask(digit) & (c - '0' + 52)) | (mask(plus) & 62u) | (mask(slash) & 63u);
  const unsigned valid = upper | lower | digit | plus | slash;
  return (value & 0x3f) | ((valid ^ 1u) << 8);
}

// The base64 character of a 6-bit value.
constexpr char b64_char(unsigned v) {
  const unsigned c =
      (mask(in_range(v, 0, 25)) & (v + 'A')) | (mask(in_range(v, 26, 51)) & (v - 26 + 'a')) |
      (mask(in_range(v, 52, 61)) & (v - 52 + '0')) | (mask(in_range(v, 62, 62)) & unsigned{'+'}) |
      (mask(in_range(v, 63, 63)) & unsigned{'/'});
  return static_cast<char>(c);
}

static_assert(b64_value('A') == 0 && b64_value('z') == 51 && b64_value('/') == 63);
static_assert(b64_value('=') >> 8 == 1 && b64_value(0x80) >> 8 == 1 && b64_value(0xc1) >> 8 == 1);
static_assert(b64_char(0) == 'A' && b64_char(26) == 'a' && b64_char(62) == '+');

template <class Out>
std::expected<Out, Error> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Error::BadBase64);
  if (text.empty()) return Out();
  // Padding: one or two '=' at the very end, nowhere else.
  std::size_t pad = 0;
  if (text[text.size() - 1] == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t chars = text.size() - pad;
  Out out(text.size() / 4 * 3 - pad);
  unsigned bad = 0;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    const unsigned v = b64_value(static_cast<unsigned char>(text[i]));
    bad |= v >> 8;
    acc = (acc << 6) | (v & 0x3f);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;  // keep only the bits not yet written
    }
  }
  // Canonical form: the bits left over by padding are zero.
  bad |= static_cast<unsigned>(acc != 0);
  if (bad != 0) {
    wipe(out.data(), out.size());
    return std::unexpected(Error::BadBase64);
  }
  return out;
}

// The value of hex digit c (either case) in the low 4 bits, bit 8 set when c is not one.
constexpr unsigned hex_value(unsigned c) {
  const unsigned digit = in_range(c, '0', '9');
  const unsigned lower = in_range(c, 'a', 'f');
  const unsigned upper = in_range(c, 'A', 'F');
  const unsigned value =
      (mask(digit) & (c - '0')) | (mask(lower) & (c - 'a' + 10)) | (mask(upper) & (c - 'A' + 10));
  return (value & 0x0f) | (((digit | lower | upper) ^ 1u) << 8);
}

static_assert(hex_value('0') == 0 && hex_value('f') == 15 && hex_value('F') == 15);
static_assert(hex_value('g') >> 8 == 1 && hex_value(0xb0) >> 8 == 1 && hex_value('/') >> 8 == 1);

}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(b64_char((n >> 18) & 0x3f));
    out.push_back(b64_char((n >> 12) & 0x3f));
    out.push_back(b64_char((n >> 6) & 0x3f));
    out.push_back(b64_char(n & 0x3f));
  }
  const std::size_t rest = data.size() - i;
  if (rest != 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(b64_char((n >> 18) & 0x3f));
    out.push_back(b64_char((n >> 12) & 0x3f));
    out.push_back(rest == 2 ? b64_char((n >> 6) & 0x3f) : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<Bytes, Error> base64_decode(std::string_view text) {
  return decode_base64<Bytes>(text);
}

std::expected<SecretBytes, Error> base64_decode_secret(std::string_view text) {
  return decode_base64<SecretBytes>(text);
}

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    for (const unsigned v : {unsigned{b} >> 4, unsigned{b} & 0x0fu}) {
      // '0'..'9' for 0..9, 'a'..'f' for 10..15, without a branch on the value.
      out.push_back(static_cast<char>(v + '0' + (mask(in_range(v, 10, 15)) & ('a' - '0' - 10))));
    }
  }
  return out;
}

std::expected<Bytes, Error> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(Error::BadHex);
  Bytes out(text.size() / 2);
  unsigned bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = hex_value(static_cast<unsigned char>(text[2 * i]));
    const unsigned lo = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    bad |= (hi | lo) >> 8;
    out[i] = static_cast<std::uint8_t>(((hi & 0x0f) << 4) | (lo & 0x0f));
  }
  if (bad != 0) {
    wipe(out.data(), out.size());
    return std::unexpected(Error::BadHex);
  }
  return out;
}

// Unlike the codecs above, these two look the data up in tables: only for what is public.
std::string hex_encode_public(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (const std::uint8_t x : data) {
    *o++ = kDigits[x >> 4];
    *o++ = kDigits[x & 0x0f];
  }
  return out;
}

std::expected<Bytes, Error> hex_decode_public(std::string_view text) {
  static constexpr auto kValue = [] {
    std::array<std::uint8_t, 256> v{};
    v.fill(0xff);
    for (int i = 0; i < 10; ++i)
      v[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
      v[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(10 + i);
      v[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(10 + i);
    }
    return v;
  }();
  if (text.size() % 2 != 0) return std::unexpected(Error::BadHex);
  Bytes out(text.size() / 2);
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad = static_cast<std::uint8_t>(bad | hi | lo);
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  if ((bad & 0xf0) != 0) return std::unexpected(Error::BadHex);
  return out;
}

}  // namespace vl::crypto
