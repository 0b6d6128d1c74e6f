#pragma once
// TLS presentation-language reader and writer with MLS variable-length integer prefixes
// (RFC 9420 section 2.1.2). The reader keeps a sticky failure flag so that a structure's
// decoder reads straight through and checks once at the end. The writer's buffers wipe
// themselves, since records and GroupSecrets pass secrets through them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>

namespace vl::mls::detail {

class Writer {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  // The shortest varint for n; lengths of 2^30 or more cannot be expressed (a Fault).
  void varint(std::size_t n) {
    if (n < 0x40) {
      u8(static_cast<std::uint8_t>(n));
    } else if (n < 0x4000) {
      u16(static_cast<std::uint16_t>(0x4000 | n));
    } else {
      expect_or_fault(n < 0x40000000, "MLS vector longer than 2^30 bytes");
      u32(static_cast<std::uint32_t>(0x80000000u | n));
    }
  }
  void raw(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // opaque data<V>
  void opaque(ByteView b) {
    varint(b.size());
    raw(b);
  }
  // A vector whose elements are written by body(); the length prefix is patched in after.
  template <class F>
  void vec(F&& body) {
    Writer inner;
    body(inner);
    opaque(inner.bytes());
  }
  void boolean(bool v) { u8(v ? 1 : 0); }

  [[nodiscard]] ByteView bytes() const noexcept { return ByteView(buf_.data(), buf_.size()); }
  // The encoding as plain bytes (public structures).
  [[nodiscard]] Bytes take() && { return Bytes(buf_.begin(), buf_.end()); }
  // The encoding as secret bytes (records, GroupSecrets).
  [[nodiscard]] crypto::SecretBytes take_secret() && { return crypto::SecretBytes(bytes()); }
  [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }

 private:
  crypto::WipingVector buf_;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ == data_.size(); }
  // True when every read succeeded and nothing is left.
  [[nodiscard]] bool done() const noexcept { return ok_ && at_end(); }
  void fail() noexcept { ok_ = false; }
  [[nodiscard]] std::size_t remaining() const noexcept { return ok_ ? data_.size() - pos_ : 0; }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    auto hi = u16();
    auto lo = u16();
    return (static_cast<std::uint32_t>(hi) << 16) | lo;
  }
  std::uint64_t u64() {
    auto hi = u32();
    auto lo = u32();
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  // Varint length: prefix 0b11 and non-minimal encodings are refused.
  std::size_t varint() {
    if (!need(1)) return 0;
    std::uint8_t first = data_[pos_];
    switch (first >> 6) {
      case 0:
        ++pos_;
        return first;
      case 1: {
        std::size_t v = u16() & 0x3fffu;
        if (v < 0x40) fail();
        return ok_ ? v : 0;
      }
      case 2: {
        std::size_t v = u32() & 0x3fffffffu;
        if (v < 0x4000) fail();
        return ok_ ? v : 0;
      }
      default:
        fail();
        return 0;
    }
  }
  ByteView raw(std::size_t n) {
    if (!need(n)) return {};
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  Bytes opaque() {
    std::size_t n = varint();
    ByteView v = raw(n);
    return Bytes(v.begin(), v.end());
  }
  // A sub-reader over one vector's bytes; the caller reads elements until it is at its end.
  Reader vec() {
    std::size_t n = varint();
    ByteView v = raw(n);
    Reader sub(v);
    if (!ok_) sub.fail();
    return sub;
  }
  // Reads a vector of elements, each by elem(reader) -> T; fails this reader if the vector's
  // reader fails.
  template <class T, class F>
  std::vector<T> vec_of(F&& elem) {
    Reader sub = vec();
    std::vector<T> out;
    while (sub.ok() && !sub.at_end()) out.push_back(elem(sub));
    if (!sub.ok()) fail();
    return out;
  }
  bool boolean() {
    std::uint8_t b = u8();
    if (b > 1) fail();
    return b == 1;
  }
  // Folds a sub-reader's outcome into this one.
  void absorb(const Reader& sub) {
    if (!sub.done()) fail();
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vl::mls::detail
