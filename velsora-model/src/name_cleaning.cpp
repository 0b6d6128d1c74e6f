#include <cstdio>
#include <limits>
#include <velsora/model/name_cleaning.hpp>
#include <velsora/model/conversation_records.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/json/json.hpp>

#include "utf8.hpp"

namespace velsora::model {

using detail::is_control;
using detail::is_white_space;

namespace detail {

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

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(vl::ByteView bytes) { return vl::crypto::hex_encode(bytes); }

std::string hex_encode_fmt(vl::ByteView bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(b));
    out.append(pair, 2);
  }
  return out;
}

std::string sha256_hex(vl::ByteView bytes) { return hex_encode(vl::crypto::sha256(bytes)); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::optional<AccountId::Raw> parse_id_hex(std::string_view text) noexcept {
  if (text.size() != 2 * kIdLen) return std::nullopt;
  AccountId::Raw raw;
  for (std::size_t i = 0; i < kIdLen; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return raw;
}

std::expected<AccountId, AppError> parse_account_id(std::string_view text) {
  auto raw = parse_id_hex(text);
  if (!raw) return std::unexpected(AppError(AppErrorKind::BadAccountId));
  return AccountId(*raw);
}

std::string short_fingerprint(const AccountId::Raw& id) {
  std::string hex = hex_encode(vl::ByteView(id.data(), id.size()));
  std::string out = hex.substr(0, 6);
  out.append("\xE2\x80\xA6");  // U+2026 HORIZONTAL ELLIPSIS
  out.append(hex, hex.size() - 4, 4);
  return out;
}

std::string sanitize_attachment_name(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::vector<char32_t> chars = scalars_of(name);

  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  while (begin < end && chars[begin] == U'.') ++begin;

  constexpr std::size_t kMaxChars = 120;
  std::string out;
  std::size_t kept = 0;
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
    if (c == U' ' && (joined.empty() || joined.back() == U' ')) continue;
    joined.push_back(c);
  }
  if (!joined.empty() && joined.back() == U' ') joined.pop_back();

  constexpr std::size_t kMaxChars = 48;
  std::size_t end = std::min(joined.size(), kMaxChars);
  if (end == 0) return "Group";
  return encode(joined, 0, end);
}

bool disappearing_expired(const DisappearingTimers& timers, const ChatMessage& message,
                          std::int64_t now) noexcept {
  if (message.ts <= 0) return false;
  auto raw = parse_id_hex(message.peer);
  if (!raw) return false;
  auto it = timers.find(ConversationId(*raw));
  if (it == timers.end() || it->second == 0) return false;
  std::int64_t elapsed;
  if (__builtin_sub_overflow(now, message.ts, &elapsed)) {
    elapsed = now < 0 ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  }
  if (elapsed < 0) return false;
  return static_cast<std::uint64_t>(elapsed) >= it->second;
}

}  // namespace velsora::model
