#pragma once
// Small pure routines shared by the controller and the records: hex forms of bytes and ids,
// the id parser, digests as hex, the clock, short fingerprints, and the cleaning of file and
// group names, and the disappearing-timer test.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <velsora/model/error.hpp>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>

namespace velsora::model {

struct ChatMessage;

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

// Returns whole seconds since 1970-01-01 00:00:00 UTC by the system clock; 0 before then.
std::uint64_t unix_now_secs();
// The same reading of a given clock value (the clock is a parameter so tests can set it).
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now);

// Returns the 32 bytes of an id written as exactly 64 hex digits (either case, mixed
// allowed, nothing trimmed), or BadAccountId for any other text. Allocates nothing.
[[nodiscard]] std::expected<AccountId, AppError> parse_account_id(std::string_view text);
// The same rule without the error, for callers that only ask whether a text is an id.
std::optional<AccountId::Raw> parse_id_hex(std::string_view text) noexcept;

// Returns the first 6 and last 4 hex digits of the id joined by U+2026 (11 characters).
template <class Tag>
std::string short_fingerprint(const Id32<Tag>& id);
std::string short_fingerprint(const AccountId::Raw& id);

// Returns the file name cleaned for logging and sending: the last path part, trimmed, without
// leading full stops, control characters or the characters " * : < > ? |, at most 120
// characters; "attachment.bin" when nothing is left. Bytes that are not UTF-8 are read
// through the one lossy conversion first.
std::string sanitize_attachment_name(std::string_view name);
// Returns the group name with white space folded to single spaces, control characters
// dropped, at most 48 characters; "Group" when nothing is left.
std::string normalize_group_name(std::string_view name);

// The controller's disappearing-message timers, in seconds per conversation.
using DisappearingTimers = std::unordered_map<ConversationId, std::uint64_t>;

// Returns true when `message` has outlived its conversation's timer at `now` (signed Unix
// seconds); false for anything it cannot read (ts <= 0, a peer that is not a 64-digit id,
// no timer or a zero one, a timestamp in the future).
bool disappearing_expired(const DisappearingTimers& timers, const ChatMessage& message,
                          std::int64_t now) noexcept;

template <class Tag>
std::string short_fingerprint(const Id32<Tag>& id) {
  return short_fingerprint(id.raw());
}

}  // namespace velsora::model
