#pragma once
// vl::json: a strict JSON reader (RFC 8259 with no extensions), a compact writer and the value
// tree between them.
//
// The reader keeps every number with its lexical form, so that a reader of a record can tell an
// "integer without sign, fraction or exponent" from 5.0 or 1e3; an array of such integers
// 0..255 (stored formats write byte strings that way) it keeps as one byte buffer instead, and
// makes the elements only when asked for them (as_array()); it refuses what RFC 8259 refuses
// (comments, trailing commas, single quotes, NaN, leading zeros, raw control characters), and by
// default also duplicate keys, a leading byte-order mark, anything after the document, nesting
// deeper than 127 levels, invalid UTF-8 and lone surrogate escapes. Each reader of a format
// chooses its own policy through ParseOptions; the defaults are the strictest.
//
// The writer is compact (no white space), escapes only the quotation mark, the reverse solidus
// and U+0000..U+001F (\b \t \n \f \r short, others as \u00xx in lower case) and writes every
// other character as its UTF-8 bytes. It never produces text the reader refuses: a string that
// is not valid UTF-8 is written through lossy_utf8, the one lossy conversion of bytes to text.
// Objects are written in the order they were built (stored records: declaration order) or with
// keys in ascending byte order at every level (command results).

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <vl/base.hpp>

namespace vl::json {

class Value;
struct Member;

using Array = std::vector<Value>;
// An object is its members in order; the reader keeps the order of the text.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON value. Default-constructed it is null. Copies are deep and independent.
class Value {
 public:
  Value() = default;

  // Builders. number() takes any integer type (not bool) and writes it in decimal.
  static Value null() { return Value(); }
  static Value boolean(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static Value number(T v) {
    if constexpr (std::is_signed_v<T>) {
      return from_i64(static_cast<std::int64_t>(v));
    } else {
      return from_u64(static_cast<std::uint64_t>(v));
    }
  }
  // A number from its lexical form; throws vl::Fault unless `text` is a JSON number
  // (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
  static Value number_text(std::string_view text);
  // A string. Text that is not valid UTF-8 is kept as given here and written through
  // lossy_utf8; callers holding bytes from outside convert them with lossy_utf8 first.
  static Value string(std::string text);
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Kind kind() const noexcept {
    const std::size_t i = data_.index();
    return i == kByteArrayIndex ? Kind::array : static_cast<Kind>(i);
  }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() == Kind::number; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // The boolean; nullopt unless this is true or false.
  std::optional<bool> as_bool() const noexcept;
  // The number's text exactly as read or built; nullopt unless this is a number.
  std::optional<std::string_view> number_text() const noexcept;
  // True for a number written without sign, fraction or exponent ("0", "42"; not "-0", "5.0",
  // "1e3"), whatever its size.
  bool is_plain_integer() const noexcept;
  // A plain integer within 0..2^64-1; nullopt for anything else (sign, fraction, exponent, out
  // of range, not a number).
  std::optional<std::uint64_t> as_u64() const noexcept;
  // An integer with an optional leading minus sign and no fraction or exponent within
  // -2^63..2^63-1; nullopt for anything else. "-0" reads as 0.
  std::optional<std::int64_t> as_i64() const noexcept;
  // The string's UTF-8 text; nullptr unless this is a string. The pointer lives as long as
  // the value is neither changed nor destroyed.
  const std::string* as_string() const noexcept;
  std::string* as_string() noexcept;
  // The elements; nullptr unless this is an array. On an array the reader kept as bytes, the
  // first const call makes the elements (safe from several threads at once; they live with the
  // value), and the non-const call turns it into an ordinary array for good, which ends the
  // life of what as_bytes() and the const call gave before.
  const Array* as_array() const;
  Array* as_array();
  // The elements as bytes, without making them, when the reader kept this array that way (at
  // least one element, every element an integer 0..255 without sign, fraction, exponent or
  // leading zero); nullopt for everything else, an array built or changed element by element
  // included, so a reader of bytes keeps its as_array() path for those. The view lives as long
  // as the value is neither changed nor destroyed.
  std::optional<ByteView> as_bytes() const noexcept;
  // Moves out the bytes of an array the reader kept as bytes (what as_bytes() shows), for a
  // reader done with the tree that would otherwise copy them, and leaves this an empty array;
  // nullopt, and this unchanged, for everything else.
  std::optional<Bytes> take_bytes() noexcept;
  // The members; nullptr unless this is an object.
  const Object* as_object() const noexcept;
  Object* as_object() noexcept;

  // The value of the first member named `key` (compared byte for byte); nullptr when there is
  // none or this is not an object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // The value of the last member named `key` (for readers where a repeated key counts with its
  // last value); nullptr when there is none or this is not an object.
  const Value* find_last(std::string_view key) const noexcept;

  // Appends an element; throws vl::Fault unless this is an array.
  void push_back(Value v);
  // Sets member `key`: replaces the value of the first member with that key, or appends a new
  // member at the end; returns the member's value. Throws vl::Fault unless this is an object.
  Value& set(std::string key, Value v);

  // Structural equality: numbers by their text, objects member by member in order; an array
  // kept as bytes equals the same numbers held element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // An array of numbers 0..255 as the reader found it: one buffer instead of one Value (and
  // its text) per element. `elements` is made from `bytes` on the first const as_array() and
  // never changes after that; copies start without it.
  struct ByteArray {
    Bytes bytes;
    mutable std::atomic<Array*> elements{nullptr};

    explicit ByteArray(Bytes b) noexcept : bytes(std::move(b)) {}
    ByteArray(const ByteArray& other) : bytes(other.bytes) {}
    ByteArray(ByteArray&& other) noexcept
        : bytes(std::move(other.bytes)), elements(other.elements.exchange(nullptr)) {}
    ByteArray& operator=(const ByteArray& other);
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray();
    const Array& generic() const;
    friend bool operator==(const ByteArray& a, const ByteArray& b) { return a.bytes == b.bytes; }
  };
  static constexpr std::size_t kByteArrayIndex = 6;
  static Value from_u64(std::uint64_t v);
  static Value from_i64(std::int64_t v);
  friend class Parser;
  friend void wipe(Value& v) noexcept;

  std::variant<std::monostate, bool, Number, std::string, Array, Object, ByteArray> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// ---------------------------------------------------------------------------------------------
// Reading

enum class DuplicateKeys : std::uint8_t {
  refuse,     // a key twice in one object refuses the text (the default)
  keep,       // every member is kept in order; the record readers decide
  last_wins,  // one member per key, at the place of its first occurrence, with its last value
};

enum class Bom : std::uint8_t {
  refuse,  // a leading U+FEFF (EF BB BF) refuses the text (the default)
  skip,    // a leading U+FEFF is passed over
};

struct ParseOptions {
  // Arrays and objects may nest this many levels, the outermost counting as level 1; an opening
  // bracket or brace at level max_depth + 1 refuses the text. 0 allows no array or object.
  // The reader and the writer recurse once per level: keep this to a few thousand at most.
  std::size_t max_depth = 127;
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
  Bom bom = Bom::refuse;
  // For texts that hold secrets: every buffer the reader discards on the way (grown arrays,
  // a partly read tree on failure) is wiped first. The caller wipes the result (wipe()).
  bool secret = false;
  // Arrays of integers 0..255 are kept as bytes (Value::as_bytes()). Off, every element is a
  // Value of its own; the tree reads, compares and writes the same either way, which is how
  // the two forms are checked against each other.
  bool byte_arrays = true;
};

// The reasons a text is refused; message() gives each one's fixed text.
enum class ParseErrorCode : std::uint8_t {
  unexpected_end,        // the text ended inside a value, or holds no value
  unexpected_character,  // a character that cannot start or continue what stands there
  invalid_literal,       // a word other than true, false, null
  invalid_number,        // a number outside RFC 8259's grammar (leading zero, "1.", "-", ".5")
  control_character,     // U+0000..U+001F unescaped inside a string
  invalid_escape,        // a backslash followed by anything but " \ / b f n r t uXXXX
  lone_surrogate,        // a \u escape of a surrogate that is not half of a valid pair
  invalid_utf8,          // bytes that are not UTF-8 (overlong, surrogate, above U+10FFFF, cut)
  too_deep,              // nesting beyond ParseOptions::max_depth
  duplicate_key,         // a key twice in one object (DuplicateKeys::refuse)
  byte_order_mark,       // a leading U+FEFF (Bom::refuse)
  trailing_text,         // anything but white space after the value (parse(), not parse_prefix())
};

// Where (byte offset into the text) and why a text was refused.
struct ParseError {
  ParseErrorCode code;
  std::size_t offset;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The fixed English text of a refusal, e.g. "duplicate key in object".
std::string_view message(ParseErrorCode code) noexcept;
// "<message> at byte <offset>", for diagnostics.
std::string describe(const ParseError& error);

// Reads exactly one JSON value, with space, tab, line feed and carriage return allowed before
// and after it and nothing else; returns the tree or the first refusal.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text,
                                                     const ParseOptions& options = {});
[[nodiscard]] std::expected<Value, ParseError> parse(ByteView text,
                                                     const ParseOptions& options = {});

// A value read from the front of a text, and the offset just after it (white space after the
// value not included).
struct Prefix {
  Value value;
  std::size_t end;
};
// Reads one JSON value after optional white space and stops there, whatever follows; the caller
// looks at text.substr(end).
[[nodiscard]] std::expected<Prefix, ParseError> parse_prefix(std::string_view text,
                                                             const ParseOptions& options = {});

class Parser;

// Reads one text a step at a time by exactly parse()'s rules, for the reader of a format that
// would otherwise build a tree of many small records only to take each apart again: it walks
// the brackets, keys and commas of those records itself and hands their values to value().
// Every value and string a step reads is what parse() reads there; a reader stops at anything
// it does not expect, and can then read the whole text with parse(), which alone says why a
// text is refused. A byte-order mark is the caller's to look for.
class Cursor {
 public:
  Cursor(std::string_view text, const ParseOptions& options = {});
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] const ParseOptions& options() const noexcept { return options_; }
  // Passes over space, tab, line feed and carriage return.
  void skip_space() noexcept {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Passes over `c` when it stands at the position; false, and nothing passed, otherwise.
  [[nodiscard]] bool eat(char c) noexcept {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // The same for a run of bytes, compared byte for byte (a quoted key without escapes, a
  // literal): short runs, compared in place.
  [[nodiscard]] bool eat_text(std::string_view bytes) noexcept {
    if (text_.size() - pos_ < bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (text_[pos_ + i] != bytes[i]) return false;
    }
    pos_ += bytes.size();
    return true;
  }
  // Passes over the number at the position and gives its text; false, and nothing passed,
  // where parse() would not read a number there.
  [[nodiscard]] bool number(std::string_view& number_text) noexcept;
  // Reads the string whose opening quote stands at the position, appending its text to `out`;
  // false when no string stands there or parse() would refuse it (error() tells where).
  [[nodiscard]] bool string(std::string& out);
  // Reads one value at the position into `out`, inside `depth` levels of arrays and objects
  // (0 for the text's own value); false when parse() would refuse it there.
  [[nodiscard]] bool value(Value& out, std::size_t depth);
  [[nodiscard]] const ParseError& error() const noexcept;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  ParseOptions options_;
  std::unique_ptr<Parser> parser_;
};

// A number's text (a JSON number, as number_text() gives it) read by the rules of as_u64() and
// as_i64().
std::optional<std::uint64_t> plain_u64(std::string_view number_text) noexcept;
std::optional<std::int64_t> plain_i64(std::string_view number_text) noexcept;

// ---------------------------------------------------------------------------------------------
// Records read as objects or arrays

// One field of a record: its key and whether a record without it is refused.
struct Field {
  std::string_view key;
  bool required = true;
};

// How a record may be written: as an object (keys in any order, undeclared keys skipped with
// their values, a declared key twice refused, a required key missing refused) and/or as an array
// of its field values in declaration order with at least `min_elements` and at most
// fields.size() elements (the fields after the last element are absent; a required one of them
// refuses the record).
struct RecordShape {
  std::span<const Field> fields;
  std::size_t min_elements = 0;
  bool object_form = true;
  bool array_form = true;
};

enum class RecordErrorCode : std::uint8_t {
  not_a_record,       // neither an object nor an array (or a form the shape does not take)
  repeated_field,     // a declared key twice in the object form
  missing_field,      // a required field absent
  too_few_elements,   // array form shorter than min_elements
  too_many_elements,  // array form longer than the record's fields
};

// Why a record was refused; `field` is the index of the field concerned (repeated or missing),
// else fields.size().
struct RecordError {
  RecordErrorCode code;
  std::size_t field;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The fixed English text of a record refusal, e.g. "required field missing".
std::string_view message(RecordErrorCode code) noexcept;

// One pointer per field of the shape, in declaration order: the field's value inside `record`,
// or nullptr when the field is absent (a JSON null that is present is a value, not nullptr).
// The pointers live as long as `record` is unchanged.
using RecordFields = std::vector<const Value*>;

// Matches a value against a record shape by the rules of RecordShape.
[[nodiscard]] std::expected<RecordFields, RecordError> read_record(const Value& record,
                                                                   const RecordShape& shape);

// ---------------------------------------------------------------------------------------------
// Writing

enum class KeyOrder : std::uint8_t {
  as_built,  // members in the tree's order (stored records: declaration order)
  sorted,    // at every level, keys in ascending byte order (command results); stable for equal
             // keys
};

struct WriteOptions {
  KeyOrder key_order = KeyOrder::as_built;
  // For trees that hold secrets: the output is sized first so that it never reallocates and
  // leaves no copy behind (the caller wipes the output).
  bool secret = false;
};

// The compact text of a value. Writing cannot fail. Every text written reads back with the
// strict reader (a tree that holds a key twice in one object, read with DuplicateKeys::keep or
// built through as_object(), is written as it is and reads back with DuplicateKeys::keep).
std::string write(const Value& value, const WriteOptions& options = {});
// The compact text with keys in ascending byte order at every level (command results).
std::string write_sorted(const Value& value);
// Appends the compact text of a value to `out`.
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});
void write_to(Bytes& out, const Value& value, const WriteOptions& options = {});
// The number of bytes write() produces for a value.
std::size_t written_size(const Value& value);

// Primitives for writers that emit records field by field without building a tree.
// Appends `text` as a quoted, escaped JSON string (invalid UTF-8 through lossy_utf8).
void append_string(std::string& out, std::string_view text);
void append_string(Bytes& out, std::string_view text);
// Appends a decimal integer ("-" first when negative).
void append_number(std::string& out, std::uint64_t v);
void append_number(std::string& out, std::int64_t v);
void append_number(Bytes& out, std::uint64_t v);
void append_number(Bytes& out, std::int64_t v);
// The most characters a byte string of n bytes takes as a JSON array of decimal numbers.
constexpr std::size_t byte_array_bound(std::size_t n) noexcept { return 4 * n + 2; }
// Writes the bytes as a JSON array of decimal numbers ("[]" when empty) to `out`, which has
// room for byte_array_bound(bytes.size()) characters; returns how many it wrote.
std::size_t write_byte_array(ByteView bytes, char* out) noexcept;
// Appends the same array; `out` is grown only when it was not reserved large enough.
void append_byte_array(std::string& out, ByteView bytes);

// ---------------------------------------------------------------------------------------------
// Text and secrets

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence).
bool is_valid_utf8(std::string_view text) noexcept;
bool is_valid_utf8(ByteView bytes) noexcept;

// The one lossy conversion of bytes to text: valid UTF-8 is kept as it is, and each maximal
// ill-formed subsequence (Unicode's "substitution of maximal subparts", as the WHATWG decoder
// does it) becomes U+FFFD.
std::string lossy_utf8(ByteView bytes);
std::string lossy_utf8(std::string_view bytes);

// Overwrites with zeros, by writes that are not optimised away, the whole storage (spare
// capacity included) of every string, key, number text and byte buffer in the tree, then leaves
// strings and keys empty and numbers 0; the shape (arrays, objects, their sizes) stays.
void wipe(Value& v) noexcept;
// Overwrites a string's whole storage (spare capacity included) with zeros and empties it.
void wipe(std::string& s) noexcept;
// Overwrites `size` bytes at `p` with zeros, by writes that are not optimised away.
void secure_zero(void* p, std::size_t size) noexcept;

}  // namespace vl::json
