// The strict reader: recursive descent that builds the tree in place, so that a failure leaves
// every partly read value reachable from the root (and wipeable in secret mode).

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <numeric>
#include <vl/json/json.hpp>

#include "byte_runs.hpp"
#include "text.hpp"

namespace vl::json {

#if defined(__SSE2__)
using detail::byte_run_reader;
using detail::ByteRun;
using detail::ByteRunReader;
using detail::kRunSlack;
#endif

namespace {

constexpr std::string_view kMessages[] = {
    "unexpected end of text",
    "unexpected character",
    "invalid literal",
    "invalid number",
    "control character in string",
    "invalid escape in string",
    "lone surrogate escape in string",
    "invalid UTF-8",
    "nesting too deep",
    "duplicate key in object",
    "byte-order mark before the value",
    "text after the value",
};

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view message(ParseErrorCode code) noexcept {
  return kMessages[static_cast<std::size_t>(code)];
}

std::string describe(const ParseError& error) {
  return std::string(message(error.code)) + " at byte " + std::to_string(error.offset);
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : t_(text), opt_(options) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (opt_.secret && scratch_) secure_zero(scratch_.get(), scratch_used_);
  }

  // Reads the optional byte-order mark, white space and one value into `root`.
  bool read_front(Value& root) {
    if (t_.size() >= 3 && t_.substr(0, 3) == "\xEF\xBB\xBF") {
      if (opt_.bom == Bom::refuse) return fail(ParseErrorCode::byte_order_mark, 0);
      pos_ = 3;
    }
    skip_space();
    return value(root, 0);
  }

  bool read_all(Value& root) {
    if (!read_front(root)) return false;
    skip_space();
    if (pos_ != t_.size()) return fail(ParseErrorCode::trailing_text, pos_);
    return true;
  }

  std::size_t pos() const noexcept { return pos_; }
  const ParseError& error() const noexcept { return err_; }

 private:
  friend class Cursor;

  bool fail(ParseErrorCode code, std::size_t at) {
    err_ = ParseError{code, at};
    return false;
  }

  void skip_space() noexcept {
    while (pos_ < t_.size() && detail::is_space(t_[pos_])) ++pos_;
  }

  bool at_end() const noexcept { return pos_ >= t_.size(); }

  // Fails at the current position: the end of the text, or a character that does not belong.
  bool fail_here() {
    return fail(at_end() ? ParseErrorCode::unexpected_end : ParseErrorCode::unexpected_character,
                pos_);
  }

  bool value(Value& out, std::size_t depth) {
    if (at_end()) return fail_here();
    switch (t_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.data_ = std::string();
        return string(*std::get_if<std::string>(&out.data_));
      case 't':
        return literal(out, "true", Value::boolean(true));
      case 'f':
        return literal(out, "false", Value::boolean(false));
      case 'n':
        return literal(out, "null", Value());
      default:
        return number(out);
    }
  }

  bool literal(Value& out, std::string_view word, Value v) {
    const std::string_view rest = t_.substr(pos_, word.size());
    if (rest != word) {
      const bool cut = rest.size() < word.size() && word.substr(0, rest.size()) == rest;
      return fail(cut ? ParseErrorCode::unexpected_end : ParseErrorCode::invalid_literal, pos_);
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    const char c = t_[pos_];
    if (c != '-' && (c < '0' || c > '9')) return fail(ParseErrorCode::unexpected_character, pos_);
    const std::size_t len = detail::scan_number(t_.data() + pos_, t_.size() - pos_);
    if (len == 0) return fail(ParseErrorCode::invalid_number, pos_);
    out.data_ = Value::Number{std::string(t_.substr(pos_, len))};
    pos_ += len;
    return true;
  }

  // Reads a string at the opening quote into `out`, sized once from the raw length (the text
  // never grows when unescaped), so no partial copy is left behind.
  bool string(std::string& out) {
    const std::size_t start = ++pos_;
#if defined(__SSE2__)
    // Most strings are plain: printable ASCII up to the closing quote, nothing to decode. Those
    // are found a block at a time and copied whole; at anything else (an escape, a control
    // character, a byte of UTF-8, the text's end) the careful reader below takes the string
    // from its start and alone decides what is refused.
    {
      const char* p = t_.data();
      const std::size_t n = t_.size();
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(' ');
      for (std::size_t j = start; n - j >= 16; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        // Signed, a byte of 0x80 or more is below the space as well.
        const __m128i odd =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                         _mm_cmplt_epi8(b, space));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
        if (mask == 0) continue;
        const std::size_t at = j + static_cast<std::size_t>(std::countr_zero(mask));
        if (p[at] != '"') break;
        out.reserve(at - start);
        out.append(p + start, at - start);
        pos_ = at + 1;
        return true;
      }
    }
#endif
    std::size_t end = start;
    while (end < t_.size() && t_[end] != '"') end += t_[end] == '\\' ? 2 : 1;
    if (end >= t_.size()) {
      // Report the first fault before the cut, if any, else the cut itself.
      out.reserve(t_.size() - start);
      if (!decode(out, start, t_.size())) return false;
      return fail(ParseErrorCode::unexpected_end, t_.size());
    }
    out.reserve(end - start);
    if (!decode(out, start, end)) return false;
    pos_ = end + 1;
    return true;
  }

  bool decode(std::string& out, std::size_t i, std::size_t end) {
    const auto* u = reinterpret_cast<const unsigned char*>(t_.data());
    while (i < end) {
      const unsigned char c = u[i];
      if (c == '\\') {
        if (!escape(out, i, end)) return false;
      } else if (c < 0x20) {
        return fail(ParseErrorCode::control_character, i);
      } else if (c < 0x80) {
        std::size_t j = i + 1;
        while (j < end && u[j] >= 0x20 && u[j] < 0x80 && u[j] != '\\') ++j;
        out.append(t_.data() + i, j - i);
        i = j;
      } else {
        const detail::Utf8Step s = detail::utf8_step(u + i, end - i);
        if (!s.ok) return fail(ParseErrorCode::invalid_utf8, i);
        out.append(t_.data() + i, s.len);
        i += s.len;
      }
    }
    return true;
  }

  // Reads four hex digits at t_[at..]; -1 when they are not there.
  long hex4(std::size_t at, std::size_t end) const noexcept {
    if (end - at < 4) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(t_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape(std::string& out, std::size_t& i, std::size_t end) {
    const std::size_t at = i;
    if (i + 1 >= end) return fail(ParseErrorCode::invalid_escape, at);
    const char e = t_[i + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return fail(ParseErrorCode::invalid_escape, at);
    }
    if (e != 'u') {
      out.push_back(plain);
      i += 2;
      return true;
    }
    const long hi = hex4(i + 2, end);
    if (hi < 0) return fail(ParseErrorCode::invalid_escape, at);
    i += 6;
    auto cp = static_cast<std::uint32_t>(hi);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ParseErrorCode::lone_surrogate, at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one.
      if (end - i < 6 || t_[i] != '\\' || t_[i + 1] != 'u') {
        return fail(ParseErrorCode::lone_surrogate, at);
      }
      const long lo = hex4(i + 2, end);
      if (lo < 0) return fail(ParseErrorCode::invalid_escape, i);
      if (lo < 0xDC00 || lo > 0xDFFF) return fail(ParseErrorCode::lone_surrogate, at);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
      i += 6;
    }
    append_code_point(out, cp);
    return true;
  }

  // Appends a default element to a vector; in secret mode growth moves the elements by hand
  // and wipes what it leaves behind, first making room for `first` elements.
  template <class T>
  T& grow(std::vector<T>& v, std::size_t first) {
    if (opt_.secret && v.size() == v.capacity()) {
      std::vector<T> bigger;
      bigger.reserve(v.empty() ? first : v.size() * 2);
      for (T& e : v) bigger.push_back(std::move(e));
      wipe_all(v);
      v.swap(bigger);
    }
    return v.emplace_back();
  }

  static void wipe_all(Array& a) noexcept {
    for (Value& e : a) wipe(e);
  }
  static void wipe_all(Object& o) noexcept {
    for (Member& m : o) {
      wipe(m.key);
      wipe(m.value);
    }
  }

  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // The arrays of bytes are read into one buffer kept for the whole text, and each is copied
  // out at its exact size: nothing grows once per array, and in secret mode what the buffer
  // held is wiped when it is replaced and when the reader is done. Growth keeps the first
  // `kept` places; the new places are not zeroed, as nothing is read from them before it is
  // written. A long array asks at once for what the rest of the text can hold (`want`), so that
  // it grows at most once.
  void grow_scratch(std::size_t kept, std::size_t want = 0) {
    const std::size_t size =
        std::max({scratch_size_ == 0 ? std::size_t{256} : scratch_size_ * 2, want});
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::copy(scratch_.get(), scratch_.get() + kept, bigger.get());
    if (opt_.secret && scratch_size_ != 0) {
      secure_zero(scratch_.get(), std::min(std::max(scratch_used_, kept), scratch_size_));
    }
    scratch_ = std::move(bigger);
    scratch_size_ = size;
  }

  // Reads the array at t_[pos_] == '[' as bytes when every element is an integer 0..255 without
  // sign, fraction, exponent or leading zero (and there is at least one). At anything else it
  // returns false with pos_ and `out` untouched, and the generic reader takes the array from
  // its start, so that every refusal is the generic reader's own. A scan stops at the first
  // element that is not such a byte, before any nested array, so no text is scanned twice.
  bool byte_array(Value& out) {
    constexpr std::size_t kBlock = 16;
    const char* p = t_.data();
    const std::size_t n = t_.size();
    std::size_t i = pos_ + 1;
    while (i < n && detail::is_space(p[i])) ++i;
    if (i >= n || !is_digit(p[i])) return false;
    std::size_t count = 0;
    // Kept in locals: the stores of bytes below may alias anything, members included.
    std::uint8_t* buf = scratch_.get();
    std::size_t room = scratch_size_;
    const auto give_up = [&] {
      scratch_used_ = std::max(scratch_used_, count);
      return false;
    };
#if defined(__SSE2__)
    // The bulk of a long array, elements of digits between commas, is read in blocks at fixed
    // places (read_byte_run); the reader below goes on from the first element not kept.
    if (i >= 3) {
      const ByteRunReader run_reader = byte_run_reader();
      ByteRun run{i, i, 0, 0};
      for (;;) {
        if (room - count < kRunSlack) {
          // An element takes two characters at least, its comma included.
          grow_scratch(count, count + (n - run.at) / 2 + kRunSlack + 1);
          buf = scratch_.get();
          room = scratch_size_;
        }
        const std::size_t kept = run_reader(p, n, run, buf + count, room - count);
        count += kept;
        // The run writes a little beyond what it keeps; secret mode wipes that as well.
        scratch_used_ = std::max(scratch_used_, std::min(room, count + kRunSlack));
        if (room - count >= kRunSlack) break;
      }
      i = run.next;
      while (i < n && detail::is_space(p[i])) ++i;
    }
#endif
    for (;;) {
      // i is at the element's first character.
      if (room - count < kBlock) {
        grow_scratch(count);
        buf = scratch_.get();
        room = scratch_size_;
      }
#if defined(__SSE2__)
      if (n - i >= 2 * kBlock) {
        // The common run, elements of digits between commas, is read a block at a time, so
        // that where one element ends never waits on the one before it. Anything else, or an
        // element that is not a plain byte, goes the careful way below, which alone decides
        // what is refused.
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i rel = _mm_sub_epi8(block, _mm_set1_epi8('0'));
        const __m128i is_digit_mask = _mm_cmpeq_epi8(_mm_min_epu8(rel, _mm_set1_epi8(9)), rel);
        const auto digits = static_cast<unsigned>(_mm_movemask_epi8(is_digit_mask));
        const auto commas =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(','))));
        const auto run = static_cast<unsigned>(std::countr_one(digits | commas));  // 0..16
        unsigned ends = commas & ((1u << run) - 1u);
        // At every place, the number that the digits up to it make, up to three of them: the
        // digit, ten times the one before and a hundred times the one before that when the
        // digits in between are unbroken (a comma counts as zero). The element ending there
        // reads its value off the table; its length is checked on its own.
        const __m128i d = _mm_and_si128(rel, is_digit_mask);
        const __m128i d1 = _mm_slli_si128(d, 1);
        const __m128i d2 = _mm_and_si128(_mm_slli_si128(d, 2), _mm_slli_si128(is_digit_mask, 1));
        const __m128i zero = _mm_setzero_si128();
        const __m128i ten = _mm_set1_epi16(10);
        const __m128i hundred = _mm_set1_epi16(100);
        const __m128i lo =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(d, zero),
                                        _mm_mullo_epi16(_mm_unpacklo_epi8(d1, zero), ten)),
                          _mm_mullo_epi16(_mm_unpacklo_epi8(d2, zero), hundred));
        const __m128i hi =
            _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(d, zero),
                                        _mm_mullo_epi16(_mm_unpackhi_epi8(d1, zero), ten)),
                          _mm_mullo_epi16(_mm_unpackhi_epi8(d2, zero), hundred));
        alignas(16) std::uint16_t value_at[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(value_at), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(value_at + 8), hi);
        unsigned start = 0;
        while (ends != 0) {
          const auto end = static_cast<unsigned>(std::countr_zero(ends));
          const unsigned len = end - start;
          if (len - 1 >= 3) break;
          const unsigned v = value_at[end - 1];
          if (v > 255 || (len > 1 && p[i + start] == '0')) break;
          buf[count++] = static_cast<std::uint8_t>(v);
          start = end + 1;
          ends &= ends - 1;
        }
        if (start != 0) {
          i += start;
          while (i < n && detail::is_space(p[i])) ++i;
          continue;
        }
      }
#endif
      if (i >= n) return give_up();
      unsigned v = static_cast<unsigned char>(p[i]) - unsigned{'0'};
      if (v > 9) return give_up();
      ++i;
      if (v != 0) {
        for (int k = 0; k < 2 && i < n; ++k) {
          const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
          if (d > 9) break;
          v = v * 10 + d;
          ++i;
        }
      }
      if (v > 255 || i >= n) return give_up();
      // Only white space, a comma or the bracket may follow, which leaves out a fourth digit,
      // a digit after a leading zero, a fraction and an exponent.
      char c = p[i];
      buf[count++] = static_cast<std::uint8_t>(v);
      if (detail::is_space(c)) {
        while (i < n && detail::is_space(p[i])) ++i;
        if (i >= n) return give_up();
        c = p[i];
      }
      ++i;
      if (c == ']') break;
      if (c != ',') return give_up();
      while (i < n && detail::is_space(p[i])) ++i;
    }
    scratch_used_ = std::max(scratch_used_, count);
    out.data_.emplace<Value::ByteArray>(Bytes(buf, buf + count));
    pos_ = i;
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail(ParseErrorCode::too_deep, pos_);
    if (opt_.byte_arrays && byte_array(out)) return true;
    out.data_ = Array();
    Array& items = *std::get_if<Array>(&out.data_);
    ++pos_;
    skip_space();
    if (!at_end() && t_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!value(grow(items, 4), depth)) return false;
      skip_space();
      if (at_end()) return fail_here();
      if (t_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (t_[pos_] != ',') return fail_here();
      ++pos_;
      skip_space();
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail(ParseErrorCode::too_deep, pos_);
    out.data_ = Object();
    Object& members = *std::get_if<Object>(&out.data_);
    // The key offsets of this object sit at the top of key_at_ while it is read; nested objects
    // push and pop their own above them.
    const std::size_t base = key_at_.size();
    ++pos_;
    skip_space();
    if (!at_end() && t_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end() || t_[pos_] != '"') return fail_here();
      key_at_.push_back(pos_);
      // Room for the members of most stored records at once (a logged message has twelve):
      // each growth moves and wipes every member before it.
      Member& m = grow(members, 16);
      if (!string(m.key)) return false;
      skip_space();
      if (at_end() || t_[pos_] != ':') return fail_here();
      ++pos_;
      skip_space();
      if (!value(m.value, depth)) return false;
      skip_space();
      if (at_end()) return fail_here();
      if (t_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (t_[pos_] != ',') return fail_here();
      ++pos_;
      skip_space();
    }
    const bool ok = opt_.duplicate_keys == DuplicateKeys::keep || resolve_duplicates(members, base);
    key_at_.resize(base);
    return ok;
  }

  // For each member, the index of the first member with the same key.
  static std::vector<std::size_t> first_of_keys(const Object& members) {
    const std::size_t n = members.size();
    std::vector<std::size_t> first(n);
    std::iota(first.begin(), first.end(), std::size_t{0});
    if (n <= 16) {
      for (std::size_t j = 1; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
          if (members[i].key == members[j].key) {
            first[j] = first[i];
            break;
          }
        }
      }
      return first;
    }
    std::vector<std::size_t> order(first);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    for (std::size_t k = 1; k < n; ++k) {
      if (members[order[k]].key == members[order[k - 1]].key) first[order[k]] = first[order[k - 1]];
    }
    return first;
  }

  bool resolve_duplicates(Object& members, std::size_t base) {
    if (members.size() < 2) return true;
    const std::vector<std::size_t> first = first_of_keys(members);
    bool any = false;
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (first[j] == j) continue;
      if (opt_.duplicate_keys == DuplicateKeys::refuse) {
        return fail(ParseErrorCode::duplicate_key, key_at_[base + j]);
      }
      // last_wins: the later value replaces the earlier one in the first member's place.
      if (opt_.secret) wipe(members[first[j]].value);
      members[first[j]].value = std::move(members[j].value);
      any = true;
    }
    if (!any) return true;
    std::size_t w = 0;
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (first[j] != j) continue;
      if (w != j) members[w] = std::move(members[j]);
      ++w;
    }
    if (opt_.secret) {
      for (std::size_t j = w; j < members.size(); ++j) {
        wipe(members[j].key);
        wipe(members[j].value);
      }
    }
    members.resize(w);
    return true;
  }

  std::string_view t_;
  const ParseOptions& opt_;
  std::size_t pos_ = 0;
  ParseError err_{ParseErrorCode::unexpected_end, 0};
  std::vector<std::size_t> key_at_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = 0;
  std::size_t scratch_used_ = 0;  // the places written, at most scratch_size_
};

Cursor::Cursor(std::string_view text, const ParseOptions& options)
    : text_(text), options_(options), parser_(std::make_unique<Parser>(text, options_)) {}
Cursor::~Cursor() = default;

bool Cursor::string(std::string& out) {
  Parser& p = *parser_;
  p.pos_ = pos_;
  if (at_end() || text_[pos_] != '"') return p.fail_here();
  const bool ok = p.string(out);
  pos_ = p.pos_;
  return ok;
}

bool Cursor::value(Value& out, std::size_t depth) {
  Parser& p = *parser_;
  p.pos_ = pos_;
  const bool ok = p.value(out, depth);
  pos_ = p.pos_;
  return ok;
}

const ParseError& Cursor::error() const noexcept { return parser_->error(); }

bool Cursor::number(std::string_view& number_text) noexcept {
  if (at_end()) return false;
  const char c = text_[pos_];
  if (c != '-' && (c < '0' || c > '9')) return false;
  const std::size_t len = detail::scan_number(text_.data() + pos_, text_.size() - pos_);
  if (len == 0) return false;
  number_text = text_.substr(pos_, len);
  pos_ += len;
  return true;
}

namespace {

std::expected<Value, ParseError> finish(bool ok, Value& root, const Parser& p,
                                        const ParseOptions& options) {
  if (ok) return std::move(root);
  if (options.secret) wipe(root);
  return std::unexpected(p.error());
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  Value root;
  const bool ok = p.read_all(root);
  return finish(ok, root, p, options);
}

std::expected<Value, ParseError> parse(ByteView text, const ParseOptions& options) {
  return parse(as_string(text), options);
}

std::expected<Prefix, ParseError> parse_prefix(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  Value root;
  const bool ok = p.read_front(root);
  auto v = finish(ok, root, p, options);
  if (!v) return std::unexpected(v.error());
  return Prefix{std::move(*v), p.pos()};
}

}  // namespace vl::json
