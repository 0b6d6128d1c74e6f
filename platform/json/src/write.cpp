// The compact writer. One implementation writes into a string, into bytes, or only counts, so
// that written_size() and the secret mode's exact sizing agree with the text by construction.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vl/json/json.hpp>

#include "text.hpp"

namespace vl::json {

namespace {

struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void put(const char*, std::size_t len) { n += len; }
};

struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(const char* p, std::size_t len) { out.append(p, len); }
};

struct BytesSink {
  Bytes& out;
  void put(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  void put(const char* p, std::size_t len) {
    const auto* u = reinterpret_cast<const std::uint8_t*>(p);
    out.insert(out.end(), u, u + len);
  }
};

template <class Sink>
void put_string(Sink& s, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  s.put('"');
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = u[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      while (j < n && u[j] >= 0x20 && u[j] < 0x80 && u[j] != '"' && u[j] != '\\') ++j;
      s.put(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c >= 0x80) {
      const detail::Utf8Step st = detail::utf8_step(u + i, n - i);
      if (st.ok) {
        s.put(text.data() + i, st.len);
      } else {
        s.put("\xEF\xBF\xBD", 3);  // the lossy_utf8 replacement, so the text always reads back
      }
      i += st.len;
      continue;
    }
    switch (c) {
      case '"':
        s.put("\\\"", 2);
        break;
      case '\\':
        s.put("\\\\", 2);
        break;
      case '\b':
        s.put("\\b", 2);
        break;
      case '\t':
        s.put("\\t", 2);
        break;
      case '\n':
        s.put("\\n", 2);
        break;
      case '\f':
        s.put("\\f", 2);
        break;
      case '\r':
        s.put("\\r", 2);
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        s.put(esc, 6);
      }
    }
    ++i;
  }
  s.put('"');
}

// Ascending byte order: unsigned comparison, a prefix first.
bool key_less(const Member* a, const Member* b) {
  const std::size_t n = std::min(a->key.size(), b->key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a->key[i]);
    const auto y = static_cast<unsigned char>(b->key[i]);
    if (x != y) return x < y;
  }
  return a->key.size() < b->key.size();
}

// A byte's decimal digits followed by a comma, and how many of the four characters count.
struct DecimalByte {
  char text[4];
  std::uint8_t length;
};

constexpr std::array<DecimalByte, 256> make_decimal_bytes() {
  std::array<DecimalByte, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    DecimalByte& d = table[b];
    std::uint8_t n = 0;
    if (b >= 100) d.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) d.text[n++] = static_cast<char>('0' + b / 10 % 10);
    d.text[n++] = static_cast<char>('0' + b % 10);
    d.text[n++] = ',';
    d.length = n;
  }
  return table;
}

constexpr std::array<DecimalByte, 256> kDecimalBytes = make_decimal_bytes();

template <class Sink>
void put_bytes(Sink& s, ByteView bytes) {
  char buf[4 * 64 + 2];
  // Pieces of 64 bytes keep the stack buffer small and the sink's calls few.
  if (bytes.empty()) {
    s.put("[]", 2);
    return;
  }
  s.put('[');
  for (std::size_t at = 0; at < bytes.size(); at += 64) {
    const std::size_t count = std::min<std::size_t>(64, bytes.size() - at);
    const std::size_t n = write_byte_array(bytes.subspan(at, count), buf);
    const bool last = at + count == bytes.size();
    // Each piece is written with its brackets; the closing one stands in for the comma that
    // joins it to the next piece.
    if (!last) buf[n - 1] = ',';
    s.put(buf + 1, last ? n - 2 : n - 1);
  }
  s.put(']');
}

template <class Sink>
void put_value(Sink& s, const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case Kind::null:
      s.put("null", 4);
      return;
    case Kind::boolean:
      if (*v.as_bool()) {
        s.put("true", 4);
      } else {
        s.put("false", 5);
      }
      return;
    case Kind::number: {
      const std::string_view t = *v.number_text();
      s.put(t.data(), t.size());
      return;
    }
    case Kind::string:
      put_string(s, *v.as_string());
      return;
    case Kind::array: {
      // Written from the buffer: asking for the elements would make them.
      if (const auto bytes = v.as_bytes()) {
        put_bytes(s, *bytes);
        return;
      }
      s.put('[');
      bool first = true;
      for (const Value& e : *v.as_array()) {
        if (!first) s.put(',');
        first = false;
        put_value(s, e, order);
      }
      s.put(']');
      return;
    }
    case Kind::object: {
      const Object& o = *v.as_object();
      std::vector<const Member*> members;
      members.reserve(o.size());
      for (const Member& m : o) members.push_back(&m);
      if (order == KeyOrder::sorted) std::stable_sort(members.begin(), members.end(), key_less);
      s.put('{');
      bool first = true;
      for (const Member* m : members) {
        if (!first) s.put(',');
        first = false;
        put_string(s, m->key);
        s.put(':');
        put_value(s, m->value, order);
      }
      s.put('}');
      return;
    }
  }
}

template <class Sink>
void put_number(Sink& s, auto v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

std::size_t write_byte_array(ByteView bytes, char* out) noexcept {
  if (bytes.empty()) {
    out[0] = '[';
    out[1] = ']';
    return 2;
  }
  char* w = out;
  *w++ = '[';
  // Four characters are copied for every byte whatever its length; the next byte's copy
  // starts where its predecessor's digits and comma ended.
  for (const std::uint8_t b : bytes) {
    const DecimalByte& d = kDecimalBytes[b];
    std::memcpy(w, d.text, 4);
    w += d.length;
  }
  w[-1] = ']';
  return static_cast<std::size_t>(w - out);
}

void append_byte_array(std::string& out, ByteView bytes) {
  const std::size_t start = out.size();
  const std::size_t most = byte_array_bound(bytes.size());
  // Grown first only when the caller did not reserve enough, as append itself would.
  if (out.capacity() - start < most) out.reserve(start + most);
  out.resize_and_overwrite(start + most, [&](char* p, std::size_t) {
    return start + write_byte_array(bytes, p + start);
  });
}

std::size_t written_size(const Value& value) {
  CountSink c;
  put_value(c, value, KeyOrder::as_built);
  return c.n;
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  if (options.secret) out.reserve(out.size() + written_size(value));
  StringSink s{out};
  put_value(s, value, options.key_order);
}

void write_to(Bytes& out, const Value& value, const WriteOptions& options) {
  if (options.secret) out.reserve(out.size() + written_size(value));
  BytesSink s{out};
  put_value(s, value, options.key_order);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

std::string write_sorted(const Value& value) {
  return write(value, WriteOptions{.key_order = KeyOrder::sorted});
}

void append_string(std::string& out, std::string_view text) {
  StringSink s{out};
  put_string(s, text);
}

void append_string(Bytes& out, std::string_view text) {
  BytesSink s{out};
  put_string(s, text);
}

void append_number(std::string& out, std::uint64_t v) {
  StringSink s{out};
  put_number(s, v);
}

void append_number(std::string& out, std::int64_t v) {
  StringSink s{out};
  put_number(s, v);
}

void append_number(Bytes& out, std::uint64_t v) {
  BytesSink s{out};
  put_number(s, v);
}

void append_number(Bytes& out, std::int64_t v) {
  BytesSink s{out};
  put_number(s, v);
}

}  // namespace vl::json
