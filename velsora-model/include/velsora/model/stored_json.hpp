#pragma once
// The value forms every stored JSON record shares (the snapshot, its records, the contact
// cards inside it): byte strings as arrays of decimal numbers, fixed-length ids, unsigned and
// signed 64-bit numbers, flags, texts and optional values written as null. Readers take a
// parsed value and refuse anything outside the form; writers append compact text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <velsora/model/ids.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model {

// Why a stored record was refused: a description for diagnostics only; no caller shows it.
struct JsonReadError {
  std::string description;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;

// The parse options of every stored-record text: strict JSON, duplicate keys left to the
// record readers (a repeated declared key refuses the record, an undeclared one is skipped
// like any other undeclared member), nesting up to 127 levels.
vl::json::ParseOptions stored_parse_options(bool secret);

// Returns the JSON reading failure for a record that did not match its shape.
JsonReadError record_error(std::string_view record, const vl::json::RecordError& error);
// Returns the JSON reading failure for a text the JSON reader refused.
JsonReadError parse_error(const vl::json::ParseError& error);

// Appends "[", the bytes as decimal numbers separated by commas, and "]" ("[]" when empty).
void write_json_byte_array(vl::ByteView bytes, std::string& out);
// Appends a 32-byte id as its byte array.
template <class Tag>
void write_json_id(const Id32<Tag>& id, std::string& out) {
  write_json_byte_array(id.view(), out);
}
// Appends `null` or the byte array.
void write_json_opt_byte_array(const std::optional<vl::Bytes>& bytes, std::string& out);
// Appends a text as a JSON string (text that is not UTF-8 goes through the lossy conversion).
void write_json_text(std::string_view text, std::string& out);
// Appends `null` or the text.
void write_json_opt_text(const std::optional<std::string>& text, std::string& out);
// Appends true or false.
void write_json_flag(bool flag, std::string& out);
// Appends a JSON list of ids: [[...32 numbers...],...].
template <class Tag>
void write_json_id_list(const std::vector<Id32<Tag>>& ids, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json_id(ids[i], out);
  }
  out.push_back(']');
}

// Appends [e0,e1,...], each element written by write_item(element).
template <class Range, class F>
void write_json_list(const Range& items, std::string& out, F write_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_item(item);
  }
  out.push_back(']');
}
// Appends a map as a JSON list of [id, value] entries, each value written by
// write_value(value): [[[...32 numbers...],value],...].
template <class Entries, class F>
void write_json_id_map(const Entries& entries, std::string& out, F write_value) {
  write_json_list(entries, out, [&](const auto& entry) {
    out.push_back('[');
    write_json_id(entry.first, out);
    out.push_back(',');
    write_value(entry.second);
    out.push_back(']');
  });
}

// A transfer's pieces so far: [[index,"base64 of its bytes"],...], in index order. The reading
// refuses an index past 32 bits, a piece given twice and anything but base64.
void write_json_pieces(const std::map<std::uint32_t, vl::Bytes>& pieces, std::string& out);
[[nodiscard]] ReadResult<std::map<std::uint32_t, vl::Bytes>> read_json_pieces(
    const vl::json::Value& v);
[[nodiscard]] std::size_t json_pieces_bound(const std::map<std::uint32_t, vl::Bytes>& pieces);
// Returns a number 0..2^32-1 written without fraction or exponent.
[[nodiscard]] ReadResult<std::uint32_t> read_json_u32(const vl::json::Value& v);

// An upper bound of the bytes write_json_text appends for `text` (six per byte and quotes).
inline std::size_t json_text_bound(std::string_view text) { return 6 * text.size() + 2; }
// An upper bound of the bytes write_json_byte_array appends for `n` bytes.
constexpr std::size_t json_byte_array_bound(std::size_t n) { return 4 * n + 2; }

// Returns the bytes of a JSON array of integers 0..255 (no sign, fraction or exponent), or a
// failure for anything else, null included.
[[nodiscard]] ReadResult<vl::Bytes> read_json_byte_string(const vl::json::Value& v);
// The same, for a reader that owns the tree and is done with `v`: bytes the JSON reader kept as
// a buffer are moved out instead of copied (`v` is left an empty array).
[[nodiscard]] ReadResult<vl::Bytes> take_json_byte_string(vl::json::Value& v);
// Returns null as nullopt, otherwise read_json_byte_string.
[[nodiscard]] ReadResult<std::optional<vl::Bytes>> read_json_opt_byte_string(
    const vl::json::Value& v);
// Returns exactly N bytes; a byte string of another length is refused with `wrong_length`
// (or a generic description when that is empty).
template <std::size_t N>
[[nodiscard]] ReadResult<std::array<std::uint8_t, N>> read_json_fixed_bytes(
    const vl::json::Value& v, std::string_view wrong_length = {});
// Returns a 32-byte id.
template <class Tag>
[[nodiscard]] ReadResult<Id32<Tag>> read_json_id(const vl::json::Value& v);
// Returns a list of 32-byte ids, in the given order, repeats kept; null is refused.
template <class Tag>
[[nodiscard]] ReadResult<std::vector<Id32<Tag>>> read_id_list_json(const vl::json::Value& v);
// Returns a map written as [id, value] entries, each value read by read_value(const Value&)
// (which gives a ReadResult), in the given order, repeats kept.
template <class Tag, class T, class F>
[[nodiscard]] ReadResult<std::vector<std::pair<Id32<Tag>, T>>> read_json_id_map(
    const vl::json::Value& v, F read_value);
// Returns an integer 0..2^64-1 written without sign, fraction or exponent.
[[nodiscard]] ReadResult<std::uint64_t> read_json_u64(const vl::json::Value& v);
// Returns an integer -2^63..2^63-1 written without fraction or exponent.
[[nodiscard]] ReadResult<std::int64_t> read_json_i64(const vl::json::Value& v);
// Returns true or false; nothing else is a flag.
[[nodiscard]] ReadResult<bool> read_json_flag(const vl::json::Value& v);
// Returns a JSON string's text; null and every other kind are refused.
[[nodiscard]] ReadResult<std::string> read_json_text(const vl::json::Value& v);
// Returns null as nullopt, otherwise read_json_text.
[[nodiscard]] ReadResult<std::optional<std::string>> read_json_opt_text(const vl::json::Value& v);
// The same two, for a reader that owns the tree and is done with `v`: the text is moved out
// instead of copied (the tree is still the owner's to wipe).
[[nodiscard]] ReadResult<std::string> take_json_text(vl::json::Value& v);
[[nodiscard]] ReadResult<std::optional<std::string>> take_json_opt_text(vl::json::Value& v);
// Returns the elements of a JSON array; every other kind is refused.
[[nodiscard]] ReadResult<const vl::json::Array*> read_json_list(const vl::json::Value& v);
// Returns the two elements of a two-element array (a map entry [key, value]).
[[nodiscard]] ReadResult<std::pair<const vl::json::Value*, const vl::json::Value*>> read_json_pair(
    const vl::json::Value& v);

// ---------------------------------------------------------------------------------------------

namespace detail {
// Reads a byte string into out[0..expected) and returns its length; refuses a non-array, a
// non-byte element, or a length other than `expected` (with `wrong_length` when given).
[[nodiscard]] ReadResult<std::size_t> read_byte_string_into(const vl::json::Value& v,
                                                            std::uint8_t* out, std::size_t expected,
                                                            std::string_view wrong_length);
}  // namespace detail

template <std::size_t N>
ReadResult<std::array<std::uint8_t, N>> read_json_fixed_bytes(const vl::json::Value& v,
                                                              std::string_view wrong_length) {
  std::array<std::uint8_t, N> out{};
  auto n = detail::read_byte_string_into(v, out.data(), N, wrong_length);
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

template <class Tag>
ReadResult<Id32<Tag>> read_json_id(const vl::json::Value& v) {
  auto raw = read_json_fixed_bytes<kIdLen>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return Id32<Tag>(*raw);
}

template <class Tag>
ReadResult<std::vector<Id32<Tag>>> read_id_list_json(const vl::json::Value& v) {
  auto list = read_json_list(v);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<Id32<Tag>> ids;
  ids.reserve((*list)->size());
  for (const auto& item : **list) {
    auto id = read_json_id<Tag>(item);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

template <class Tag, class T, class F>
ReadResult<std::vector<std::pair<Id32<Tag>, T>>> read_json_id_map(const vl::json::Value& v,
                                                                  F read_value) {
  auto list = read_json_list(v);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<std::pair<Id32<Tag>, T>> out;
  out.reserve((*list)->size());
  for (const auto& entry : **list) {
    auto pair = read_json_pair(entry);
    if (!pair) return std::unexpected(std::move(pair.error()));
    auto id = read_json_id<Tag>(*pair->first);
    if (!id) return std::unexpected(std::move(id.error()));
    auto value = read_value(*pair->second);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace_back(*id, std::move(*value));
  }
  return out;
}

}  // namespace velsora::model
