/*
 * Turns parsed JSON values into byte strings, integers, flags, text and piece maps, and appends
 * such values back as JSON text. A reader checks kind and range first and gives back either the
 * value or a JsonReadError saying what was expected. The readers leave the tree as it is, while
 * the taking variants may move a buffer out of it, so a value once taken must not be read again.
 * Writers append to the caller's string and put no separator after the value; that is left to
 * whoever writes the surrounding list or record.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <velsora/model/stored_json.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::model {

namespace json = vl::json;

namespace {

JsonReadError fail(std::string_view what) { return JsonReadError{std::string(what)}; }

// The caller's own message is used if it gave one, so a fixed-length field can name itself in the
// error.
JsonReadError wrong_length_error(std::string_view wrong_length) {
  return fail(wrong_length.empty() ? std::string_view("byte array of the wrong length")
                                   : wrong_length);
}

// One byte of a byte string: a plain integer 0..255.
std::optional<std::uint8_t> byte_of(const json::Value& v) noexcept {
  auto n = v.as_u64();
  // Compared while still 64 bits wide: after the cast, 256 would be 0 and pass as a byte.
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

}  // namespace

json::ParseOptions stored_parse_options(bool secret) {
  json::ParseOptions o;
  o.max_depth = 127;
  // Repeated keys stay in the tree, so the code that reads the record is what meets them.
  o.duplicate_keys = json::DuplicateKeys::keep;
  o.bom = json::Bom::refuse;
  o.secret = secret;
  return o;
}

JsonReadError record_error(std::string_view record, const json::RecordError& error) {
  std::string d(record);
  d += ": ";
  d += json::message(error.code);
  return JsonReadError{std::move(d)};
}

JsonReadError parse_error(const json::ParseError& error) {
  return JsonReadError{json::describe(error)};
}

// Written as a list of decimal numbers, so a byte can take up to four characters with its comma.
void write_json_byte_array(vl::ByteView bytes, std::string& out) {
  json::append_byte_array(out, bytes);
}

// An absent value becomes null, which keeps it apart from a present but empty byte string.
void write_json_opt_byte_array(const std::optional<vl::Bytes>& bytes, std::string& out) {
  if (bytes) {
    write_json_byte_array(*bytes, out);
  } else {
    out.append("null");
  }
}

void write_json_text(std::string_view text, std::string& out) { json::append_string(out, text); }

void write_json_opt_text(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    write_json_text(*text, out);
  } else {
    out.append("null");
  }
}

void write_json_flag(bool flag, std::string& out) { out.append(flag ? "true" : "false"); }

namespace detail {

// `out` must have room for `expected` bytes. On failure its content must not be used: in the array
// form, elements before the faulty one have already been written.
ReadResult<std::size_t> read_byte_string_into(const json::Value& v, std::uint8_t* out,
                                              std::size_t expected, std::string_view wrong_length) {
  // The reader's byte buffer holds only valid elements, so the length is all left to check.
  if (const auto bytes = v.as_bytes()) {
    if (bytes->size() != expected) return std::unexpected(wrong_length_error(wrong_length));
    std::copy(bytes->begin(), bytes->end(), out);
    return expected;
  }
  const json::Array* items = v.as_array();
  if (items == nullptr) return std::unexpected(fail("expected a byte string (array of numbers)"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto b = byte_of((*items)[i]);
    if (!b) return std::unexpected(fail("byte string element is not an integer 0..255"));
    // Elements past the expected length are still checked but not stored, so a long list cannot
    // write beyond `out`. With 2 expected, [1,2,3] fails for its length and [1,2,300] for its last
    // element.
    if (i < expected) out[i] = *b;
  }
  if (items->size() != expected) return std::unexpected(wrong_length_error(wrong_length));
  return items->size();
}

}  // namespace detail

ReadResult<vl::Bytes> read_json_byte_string(const json::Value& v) {
  if (const auto bytes = v.as_bytes()) return vl::Bytes(bytes->begin(), bytes->end());
  const json::Array* items = v.as_array();
  if (items == nullptr) return std::unexpected(fail("expected a byte string (array of numbers)"));
  vl::Bytes out;
  // Room for the whole list at once: growing would leave partial copies of the bytes in freed
  // memory.
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto b = byte_of(item);
    if (!b) return std::unexpected(fail("byte string element is not an integer 0..255"));
    out.push_back(*b);
  }
  return out;
}

// Moves the buffer out when the value holds one. Otherwise the bytes are copied from the array
// form, or the reader's error is returned.
ReadResult<vl::Bytes> take_json_byte_string(json::Value& v) {
  if (auto bytes = v.take_bytes()) return std::move(*bytes);
  return read_json_byte_string(v);
}

ReadResult<std::optional<vl::Bytes>> read_json_opt_byte_string(const json::Value& v) {
  if (v.is_null()) return std::optional<vl::Bytes>();
  auto b = read_json_byte_string(v);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<vl::Bytes>(std::move(*b));
}

ReadResult<std::uint64_t> read_json_u64(const json::Value& v) {
  auto n = v.as_u64();
  if (!n) return std::unexpected(fail("expected an unsigned 64-bit integer"));
  return *n;
}

ReadResult<std::int64_t> read_json_i64(const json::Value& v) {
  auto n = v.as_i64();
  if (!n) return std::unexpected(fail("expected a signed 64-bit integer"));
  return *n;
}

ReadResult<std::uint32_t> read_json_u32(const json::Value& v) {
  auto n = v.as_u64();
  // The range is tested before narrowing: 4294967296 would otherwise wrap to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fail("expected an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(*n);
}

// The map is ordered, so pieces come out by ascending index and equal maps give equal text.
void write_json_pieces(const std::map<std::uint32_t, vl::Bytes>& pieces, std::string& out) {
  write_json_list(pieces, out, [&](const auto& piece) {
    out.push_back('[');
    json::append_number(out, std::uint64_t{piece.first});
    out.append(",\"");
    // The pieces are a message's body: no copy of their text is left behind.
    std::string b64 = vl::crypto::base64_encode(piece.second);
    // Base64 has no character that JSON must escape, so it can stand between the quotes as it is.
    out.append(b64);
    vl::crypto::wipe(b64.data(), b64.size());
    out.append("\"]");
  });
}

// Pieces may come in any order and with gaps; indexes are not compared with a transfer's total
// here, which count_pieces does. An empty list gives an empty map.
ReadResult<std::map<std::uint32_t, vl::Bytes>> read_json_pieces(const json::Value& v) {
  const json::Array* list = v.as_array();
  if (list == nullptr) return std::unexpected(fail("pieces must be a list of [index, base64]"));
  std::map<std::uint32_t, vl::Bytes> pieces;
  for (const json::Value& piece : *list) {
    const json::Array* p = piece.as_array();
    // The size is tested before the second element is touched, and the string test is what allows
    // the dereference in the decoding below.
    if (p == nullptr || p->size() != 2 || (*p)[1].as_string() == nullptr)
      return std::unexpected(fail("a piece must be [index, base64]"));
    auto index = read_json_u32((*p)[0]);
    if (!index) return std::unexpected(std::move(index.error()));
    auto bytes = vl::crypto::base64_decode(*(*p)[1].as_string());
    if (!bytes) return std::unexpected(fail("a piece's bytes must be base64"));
    // emplace keeps the first piece of an index and reports the second, so a repeat is refused
    // rather than silently dropped.
    if (!pieces.emplace(*index, std::move(*bytes)).second)
      return std::unexpected(fail("a piece is given twice"));
  }
  return pieces;
}

std::size_t json_pieces_bound(const std::map<std::uint32_t, vl::Bytes>& pieces) {
  std::size_t n = 2;
  // The 16 covers brackets, quotes, two commas and an index of up to ten digits. The rest is
  // padded base64, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  for (const auto& [_, bytes] : pieces) n += 16 + (bytes.size() + 2) / 3 * 4;
  return n;
}

ReadResult<bool> read_json_flag(const json::Value& v) {
  auto b = v.as_bool();
  // Tests whether there is a flag, not its value: a stored false is a good result.
  if (!b) return std::unexpected(fail("expected true or false"));
  return *b;
}

ReadResult<std::string> read_json_text(const json::Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return std::unexpected(fail("expected a string"));
  return *s;
}

ReadResult<std::optional<std::string>> read_json_opt_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_json_text(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// On success the value is still a string, but its text has been moved away.
ReadResult<std::string> take_json_text(json::Value& v) {
  std::string* s = v.as_string();
  if (s == nullptr) return std::unexpected(fail("expected a string"));
  return std::move(*s);
}

ReadResult<std::optional<std::string>> take_json_opt_text(json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = take_json_text(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// The pointer leads into `v`, so it holds only while the tree lives and the list is unchanged.
ReadResult<const json::Array*> read_json_list(const json::Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr) return std::unexpected(fail("expected an array"));
  return items;
}

ReadResult<std::pair<const json::Value*, const json::Value*>> read_json_pair(const json::Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr || items->size() != 2) {
    return std::unexpected(fail("expected a two-element array"));
  }
  return std::pair<const json::Value*, const json::Value*>(&(*items)[0], &(*items)[1]);
}

}  // namespace velsora::model
