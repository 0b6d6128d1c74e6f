// The value tree: builders, accessors and wiping.

#include <charconv>
#include <memory>
#include <vl/json/json.hpp>

#include "text.hpp"

namespace vl::json {

namespace {

// The decimal text of a byte, as the reader found it and the writer writes it.
std::string_view byte_text(std::uint8_t b, char (&buf)[4]) noexcept {
  // A byte has at most three digits, so four characters always suffice. The view points into the
  // caller's buffer and holds only until that buffer is written again.
  const auto r = std::to_chars(buf, buf + sizeof buf, b);
  return std::string_view(buf, r.ptr);
}

Array elements_of(ByteView bytes) {
  Array items;
  items.reserve(bytes.size());
  for (std::uint8_t b : bytes) items.push_back(Value::number(b));
  return items;
}

}  // namespace

// The element cache is not copied: generic() rebuilds it on demand. The old cache describes the
// old bytes, so it has to go.
Value::ByteArray& Value::ByteArray::operator=(const ByteArray& other) {
  if (this != &other) {
    bytes = other.bytes;
    delete elements.exchange(nullptr);
  }
  return *this;
}

Value::ByteArray& Value::ByteArray::operator=(ByteArray&& other) noexcept {
  if (this != &other) {
    bytes = std::move(other.bytes);
    // The source's cache travels with the bytes it describes. The inner exchange empties the
    // source, the outer one hands back this object's old cache for deletion, so each array keeps a
    // single owner.
    delete elements.exchange(other.elements.exchange(nullptr));
  }
  return *this;
}

Value::ByteArray::~ByteArray() { delete elements.load(std::memory_order_acquire); }

// Builds the element form on first use and publishes it with one compare-and-swap, so concurrent
// const readers all end up with the same array. The reference stays good until the value is
// changed or destroyed.
const Array& Value::ByteArray::generic() const {
  if (const Array* a = elements.load(std::memory_order_acquire)) return *a;
  auto made = std::make_unique<Array>(elements_of(bytes));
  Array* seen = nullptr;
  // Release makes the finished elements visible to readers that load the pointer with acquire. On
  // failure, seen receives the winner's pointer.
  if (elements.compare_exchange_strong(seen, made.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return *made.release();
  }
  // Another reader got there first; this copy may hold a secret's digits.
  for (Value& e : *made) wipe(e);
  return *seen;
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

// Numbers are kept as decimal text, so the full 64-bit range survives without rounding. The
// longest text here is 20 digits, within the buffer.
Value Value::from_u64(std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  Value v;
  v.data_ = Number{std::string(buf, r.ptr)};
  return v;
}

Value Value::from_i64(std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  Value v;
  v.data_ = Number{std::string(buf, r.ptr)};
  return v;
}

Value Value::number_text(std::string_view text) {
  // scan_number gives the length of the number at the front, so it must cover the whole text:
  // "12x" scans 2 of 3 characters and faults. The empty test is separate because 0 would equal an
  // empty text's size.
  expect_or_fault(!text.empty() && detail::scan_number(text.data(), text.size()) == text.size(),
                  "a JSON number text is well-formed");
  Value v;
  v.data_ = Number{std::string(text)};
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::array() { return array(Array{}); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object() { return object(Object{}); }

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::string_view> Value::number_text() const noexcept {
  if (const Number* n = std::get_if<Number>(&data_)) return std::string_view(n->text);
  return std::nullopt;
}

bool Value::is_plain_integer() const noexcept {
  const Number* n = std::get_if<Number>(&data_);
  if (n == nullptr) return false;
  // The text is a valid number, so "digits only" means no sign, fraction or exponent.
  for (char c : n->text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives a value only for digits that fit: "1.0" and "1e3" are refused by the loop although they
// are whole numbers, and 18446744073709551616 is refused by from_chars as out of range.
std::optional<std::uint64_t> plain_u64(std::string_view t) noexcept {
  // A valid number's text, so "digits only" means no sign, fraction or exponent.
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> plain_i64(std::string_view t) noexcept {
  if (t.empty()) return std::nullopt;
  // One leading minus is skipped, so "-0" reads as 0 here while plain_u64 refuses it. A lone "-"
  // passes the loop and fails in from_chars.
  for (std::size_t i = t[0] == '-' ? 1 : 0; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  const Number* n = std::get_if<Number>(&data_);
  if (n == nullptr) return std::nullopt;
  return plain_u64(n->text);
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  const Number* n = std::get_if<Number>(&data_);
  if (n == nullptr) return std::nullopt;
  return plain_i64(n->text);
}

const std::string* Value::as_string() const noexcept { return std::get_if<std::string>(&data_); }
std::string* Value::as_string() noexcept { return std::get_if<std::string>(&data_); }
// A byte array answers as an ordinary array through its cached elements. Making them can allocate,
// so callers that only need the bytes should try as_bytes() first.
const Array* Value::as_array() const {
  if (const Array* a = std::get_if<Array>(&data_)) return a;
  if (const ByteArray* b = std::get_if<ByteArray>(&data_)) return &b->generic();
  return nullptr;
}

// Mutable access turns a byte array into a real Array for good, because edited elements need not
// be bytes any more. From then on as_bytes() gives nothing for this value.
Array* Value::as_array() {
  if (ByteArray* b = std::get_if<ByteArray>(&data_)) {
    Array items;
    // Elements already built by generic() are reused; taking them out of the cache first keeps the
    // ByteArray destructor from deleting them too.
    if (std::unique_ptr<Array> made{b->elements.exchange(nullptr)}) {
      items = std::move(*made);
    } else {
      items = elements_of(b->bytes);
    }
    // The buffer is freed here, out of reach of a later wipe() of the tree.
    detail::zero_bytes(b->bytes);
    data_ = std::move(items);
  }
  return std::get_if<Array>(&data_);
}

std::optional<ByteView> Value::as_bytes() const noexcept {
  // Ties kByteArrayIndex to the variant's layout: reordering the alternatives without updating the
  // constant stops the build.
  static_assert(
      std::is_same_v<std::variant_alternative_t<kByteArrayIndex, decltype(data_)>, ByteArray>);
  if (const ByteArray* b = std::get_if<ByteArray>(&data_)) return ByteView(b->bytes);
  return std::nullopt;
}
std::optional<Bytes> Value::take_bytes() noexcept {
  ByteArray* b = std::get_if<ByteArray>(&data_);
  if (b == nullptr) return std::nullopt;
  std::optional<Bytes> out(std::move(b->bytes));
  // Destroys the emptied ByteArray together with its cached elements, which would otherwise still
  // show the old bytes. The value remains an array, now with no elements, and b must not be used
  // after this.
  data_.emplace<Array>();
  return out;
}
const Object* Value::as_object() const noexcept { return std::get_if<Object>(&data_); }
Object* Value::as_object() noexcept { return std::get_if<Object>(&data_); }

// Returns the first match, and null both for a missing key and for a value that is not an object.
// With the key "a" held twice, as 1 and then 2, this finds 1 and find_last() finds 2.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

const Value* Value::find_last(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Value::push_back(Value v) {
  // The mutable as_array() converts a byte array first, so appending to one works and leaves it in
  // element form.
  Array* a = as_array();
  expect_or_fault(a != nullptr, "push_back is called on a JSON array");
  a->push_back(std::move(v));
}

// Replaces the first member with this key in place, keeping its position, or appends a new one.
// Later duplicates stay untouched, so find_last() may still return an older value.
Value& Value::set(std::string key, Value v) {
  Object* o = as_object();
  expect_or_fault(o != nullptr, "set is called on a JSON object");
  for (Member& m : *o) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  o->push_back(Member{std::move(key), std::move(v)});
  return o->back().value;
}

// A byte array equals an ordinary array holding the same numbers, so the storage form does not
// show. The mixed case compares against the buffer directly and builds no elements.
bool operator==(const Value& a, const Value& b) {
  const auto* x = std::get_if<Value::ByteArray>(&a.data_);
  const auto* y = std::get_if<Value::ByteArray>(&b.data_);
  if (x == nullptr && y == nullptr) return a.data_ == b.data_;
  if (x != nullptr && y != nullptr) return x->bytes == y->bytes;
  const Bytes& bytes = x != nullptr ? x->bytes : y->bytes;
  const Array* items = std::get_if<Array>(x != nullptr ? &b.data_ : &a.data_);
  if (items == nullptr || items->size() != bytes.size()) return false;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto* n = std::get_if<Value::Number>(&(*items)[i].data_);
    // Elements are compared as text: byte 10 matches "10" but not "1e1" or "10.0".
    if (n == nullptr || n->text != byte_text(bytes[i], buf)) return false;
  }
  return true;
}

// Overwrites the contents but keeps each value's kind: booleans become false, numbers "0", strings
// and keys empty. Arrays and objects keep their element counts, so the tree can still be walked.
void wipe(Value& v) noexcept {
  struct Visitor {
    void operator()(std::monostate) const noexcept {}
    void operator()(bool& b) const noexcept { secure_zero(&b, sizeof b); }
    void operator()(Value::Number& n) const noexcept {
      wipe(n.text);
      n.text.push_back('0');  // stays a number; "0" fits every string's inline buffer
    }
    void operator()(std::string& s) const noexcept { wipe(s); }
    void operator()(Array& a) const noexcept {
      for (Value& e : a) wipe(e);
    }
    void operator()(Object& o) const noexcept {
      for (Member& m : o) {
        wipe(m.key);
        wipe(m.value);
      }
    }
    void operator()(Value::ByteArray& b) const noexcept {
      detail::zero_bytes(b.bytes);
      // The cached elements repeat the bytes as digits, so they are wiped too. Each becomes "0",
      // which still agrees with the zeroed buffer.
      if (Array* a = b.elements.load(std::memory_order_acquire)) (*this)(*a);
    }
  };
  std::visit(Visitor{}, v.data_);
}

}  // namespace vl::json
