/*
 * Converts between bytes and hex text for hashes and ids. Parsing reports bad input through an
 * empty optional, which parse_account_id turns into a BadAccountId error.
 */
#include <velsora/model/hex_text.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

namespace velsora::model {

namespace {

// Upper case is accepted too, so differently cased texts can parse to one id.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_hex(vl::ByteView bytes) {
  return vl::crypto::hex_encode(vl::crypto::sha256(bytes));
}

std::optional<AccountId::Raw> parse_id_hex(std::string_view text) noexcept {
  if (text.size() != 2 * kIdLen) return std::nullopt;
  AccountId::Raw raw;
  for (std::size_t i = 0; i < kIdLen; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "aF" gives 10 << 4 | 15, which is 175.
    raw[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return raw;
}

std::expected<AccountId, AppError> parse_account_id(std::string_view text) {
  auto raw = parse_id_hex(text);
  if (!raw) return std::unexpected(AppError(AppErrorKind::BadAccountId));
  return AccountId(*raw);
}

// Keeps the first six and last four hex digits around an ellipsis, enough to recognise an id but
// not to parse it back.
std::string short_fingerprint(const AccountId::Raw& id) {
  std::string hex = vl::crypto::hex_encode(id);
  std::string out = hex.substr(0, 6);
  out.append("\xE2\x80\xA6");  // U+2026 HORIZONTAL ELLIPSIS
  out.append(hex, hex.size() - 4, 4);
  return out;
}

}  // namespace velsora::model
