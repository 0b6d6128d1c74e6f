/*
 * Cleans names and quoted words that are to be stored or shown. Each public function turns its
 * input into scalar values through scalars_of, filters and shortens that list, and encodes the
 * result as UTF-8 again. Limits therefore count scalar values, not bytes, and a cut can't split a
 * multi-byte sequence.
 */
#include <algorithm>
#include <vector>
#include <velsora/model/name_cleaning.hpp>
#include <vl/json/json.hpp>

#include "utf8.hpp"

namespace velsora::model {

using detail::is_control;
using detail::is_white_space;

namespace detail {

// Expects valid UTF-8, which scalars_of sees to, since the length comes from the lead byte alone.
// E2 80 A6 starts as 2, becomes 0x80 after the second byte and 0x2026 after the third.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace detail

namespace {

// The scalar values of a text; bytes that are not UTF-8 are read through the one lossy
// conversion, as everywhere else bytes become text.
std::vector<char32_t> scalars_of(std::string_view text) {
  if (vl::json::is_valid_utf8(text)) return detail::decode_utf8(text);
  return detail::decode_utf8(vl::json::lossy_utf8(text));
}

std::string encode(const std::vector<char32_t>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) detail::append_utf8(out, chars[i]);
  return out;
}

}  // namespace

std::string sanitize_attachment_name(std::string_view name) {
  // Either kind of slash ends a directory part, so "a/b\c.txt" leaves "c.txt"; a name that ends in
  // a slash leaves nothing and gets the fallback below.
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::vector<char32_t> chars = scalars_of(name);

  // White space goes before the leading dots, so that " .profile" loses its dot as well.
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  while (begin < end && chars[begin] == U'.') ++begin;

  constexpr std::size_t kMaxChars = 120;
  std::string out;
  std::size_t kept = 0;
  // The limit counts characters kept, so dropped ones don't use it up.
  for (std::size_t i = begin; i < end && kept < kMaxChars; ++i) {
    char32_t c = chars[i];
    if (is_control(c)) continue;
    switch (c) {
      case U'"':
      case U'*':
      case U':':
      case U'<':
      case U'>':
      case U'?':
      case U'|':
        // This continues the for loop, not the switch, so the character is neither written nor
        // counted.
        continue;
      default:
        break;
    }
    detail::append_utf8(out, c);
    ++kept;
  }
  if (out.empty()) return "attachment.bin";
  return out;
}

std::string normalize_group_name(std::string_view name) {
  std::vector<char32_t> folded;
  for (char32_t c : scalars_of(name)) {
    // White space is tested before control characters, so one that is both becomes a space and
    // still separates words.
    if (is_white_space(c)) {
      folded.push_back(U' ');
    } else if (!is_control(c)) {
      folded.push_back(c);
    }
  }
  // Every white-space character is a space by now: collapse runs and drop both ends.
  std::vector<char32_t> joined;
  joined.reserve(folded.size());
  for (char32_t c : folded) {
    // The empty check drops leading spaces and the other collapses runs, which leaves at most one
    // space at the end to remove.
    if (c == U' ' && (joined.empty() || joined.back() == U' ')) continue;
    joined.push_back(c);
  }
  if (!joined.empty() && joined.back() == U' ') joined.pop_back();

  constexpr std::size_t kMaxChars = 48;
  std::size_t end = std::min(joined.size(), kMaxChars);
  if (end == 0) return "Group";
  return encode(joined, 0, end);
}

namespace {

// The marks and embeddings that turn the text after them (or around them) the other way: quoted
// inside a line of the account's own, they would let a peer's words reorder the line itself.
bool changes_direction(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Makes a peer's words fit on one line of at most max_chars characters, the ellipsis included.
std::string quote_peer_words(std::string_view words, std::size_t max_chars) {
  std::vector<char32_t> kept;
  for (char32_t c : scalars_of(words)) {
    // Dropped without a space in its place, so the letters on either side of the mark join up.
    if (changes_direction(c)) continue;
    if (is_white_space(c) || is_control(c) || c == 0x2028 || c == 0x2029) {
      if (!kept.empty() && kept.back() != U' ') kept.push_back(U' ');
      continue;
    }
    kept.push_back(c);
  }
  if (!kept.empty() && kept.back() == U' ') kept.pop_back();
  // Must come before the cut below, where max_chars - 1 would wrap around for zero.
  if (max_chars == 0) return {};
  if (kept.size() > max_chars) {
    // One place is left for the ellipsis, and spaces before it are dropped: "ab cd" with a limit
    // of 4 is cut to "ab ", then "ab", and ends as three characters.
    kept.resize(max_chars - 1);
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    kept.push_back(U'\u2026');
  }
  return encode(kept, 0, kept.size());
}

}  // namespace velsora::model
