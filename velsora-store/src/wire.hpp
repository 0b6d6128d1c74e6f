#pragma once
// The store's byte forms: little-endian integers, length-prefixed strings and byte strings,
// written into secret storage and read back with every length checked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::store::wire {

class Writer {
 public:
  explicit Writer(std::size_t reserve = 0) { out_.reserve(reserve); }
  void u8(std::uint8_t v) { out_.append(vl::ByteView(&v, 1)); }
  void u32(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    for (int i = 0; i < 4; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.append(b);
  }
  void u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.append(b);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void raw(vl::ByteView b) { out_.append(b); }
  void bytes(vl::ByteView b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.append(b);
  }
  void text(std::string_view s) { bytes(vl::as_bytes(s)); }
  [[nodiscard]] vl::crypto::SecretBytes take() { return std::move(out_); }

 private:
  vl::crypto::SecretBytes out_;
};

// Reads from the front; any read past the end marks the reader failed, and every later read
// gives zeros, so a decoder checks ok() once at its end.
class Reader {
 public:
  explicit Reader(vl::ByteView in) : in_(in) {}
  [[nodiscard]] std::uint8_t u8() { return static_cast<std::uint8_t>(take_int(1)); }
  [[nodiscard]] std::uint32_t u32() { return static_cast<std::uint32_t>(take_int(4)); }
  [[nodiscard]] std::uint64_t u64() { return take_int(8); }
  [[nodiscard]] std::int64_t i64() { return static_cast<std::int64_t>(take_int(8)); }
  [[nodiscard]] vl::ByteView raw(std::size_t n) {
    if (failed_ || in_.size() - at_ < n) {
      failed_ = true;
      return {};
    }
    vl::ByteView out = in_.subspan(at_, n);
    at_ += n;
    return out;
  }
  template <std::size_t N>
  [[nodiscard]] std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    const vl::ByteView b = raw(N);
    if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  [[nodiscard]] vl::ByteView bytes() { return raw(u32()); }
  [[nodiscard]] std::string text() { return std::string(vl::as_string(bytes())); }
  // A flag byte: 0 or 1, anything else fails.
  [[nodiscard]] bool flag() {
    const std::uint8_t v = u8();
    if (v > 1) failed_ = true;
    return v == 1;
  }
  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  // Read whole: nothing failed and nothing is left.
  [[nodiscard]] bool done() const noexcept { return !failed_ && at_ == in_.size(); }
  [[nodiscard]] std::size_t left() const noexcept { return failed_ ? 0 : in_.size() - at_; }

 private:
  std::uint64_t take_int(std::size_t n) {
    const vl::ByteView b = raw(n);
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | b[i - 1];
    return v;
  }
  vl::ByteView in_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace velsora::store::wire
