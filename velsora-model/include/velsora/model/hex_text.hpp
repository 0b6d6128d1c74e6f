#pragma once
// Ids and digests written as hex: hex forms of bytes and ids, the strict id parser, SHA-256
// digests as hex, and short fingerprints.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <velsora/model/error.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::model {

// Returns two lower-case hex digits per byte, in byte order ("" for no bytes).
std::string hex_encode(vl::ByteView bytes);
// The same text as hex_encode, formatted byte by byte.
std::string hex_encode_fmt(vl::ByteView bytes);
// Returns the 64 lower-case hex digits of an id.
template <class Tag>
std::string hex_encode(const Id32<Tag>& id) {
  return hex_encode(id.view());
}

// Returns SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(vl::ByteView bytes);

// Returns the 32 bytes of an id written as exactly 64 hex digits (either case, mixed
// allowed, nothing trimmed), or BadAccountId for any other text. Allocates nothing.
[[nodiscard]] std::expected<AccountId, AppError> parse_account_id(std::string_view text);
// The same rule without the error, for callers that only ask whether a text is an id.
std::optional<AccountId::Raw> parse_id_hex(std::string_view text) noexcept;

// Returns the first 6 and last 4 hex digits of the id joined by U+2026 (11 characters).
template <class Tag>
std::string short_fingerprint(const Id32<Tag>& id);
std::string short_fingerprint(const AccountId::Raw& id);

template <class Tag>
std::string short_fingerprint(const Id32<Tag>& id) {
  return short_fingerprint(id.raw());
}

}  // namespace velsora::model
