#pragma once
// Ids and digests written as hex: the strict id parser, SHA-256 digests as hex, and short
// fingerprints. Bytes and ids become hex through vl::crypto::hex_encode (lower case); ids are
// read back here rather than with vl::crypto::hex_decode, which takes any even length and
// allocates, while an id is exactly 64 digits of either case and a parse allocates nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <velsora/model/error.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::model {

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
