#pragma once
// Described records: a stored record whose fields are listed once, each with its name, its
// member, the form of its value in the snapshot's JSON and its place in the record's bytes, so
// that the snapshot's writer and reader and the store's binary codec all walk the same list.
//
// A description is a std::tuple of Field values, in the order of the record's bytes. A field's
// JSON form is its Form type (below); its bytes follow from its C++ type and its Slot (the
// store's codec, velsora-store's records.cpp, gives each type its bytes). A record kept per key
// (a person's, a conversation's) is described by KeyedFields, which the snapshot holds as one
// member for every key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
#include <velsora/model/ids.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

namespace velsora::model::described {

// Where a field stands in the record's bytes. A record with flagged fields has one flags byte,
// which stands where its first flagged field is described; a Bit field is one bit of it, an
// Optional field's bit says whether its value follows (in the field's place). A Later field is
// one added after records were first written: it stands after every other one, is written only
// up to the last later field that is not its default, and a record that ends before it reads as
// its default, so that every earlier record still reads, and is written, as it was.
struct Slot {
  enum Kind : std::uint8_t { Value, Bit, Optional, Later };
  Kind kind = Value;
  std::uint8_t mask = 0;
  [[nodiscard]] constexpr bool flagged() const noexcept { return kind == Bit || kind == Optional; }
};
inline constexpr Slot value() { return {Slot::Value, 0}; }
inline constexpr Slot bit(std::uint8_t mask) { return {Slot::Bit, mask}; }
inline constexpr Slot optional(std::uint8_t mask) { return {Slot::Optional, mask}; }
inline constexpr Slot later() { return {Slot::Later, 0}; }

// Whether the snapshot must hold the member (Required), always writes it (Always) or writes it
// only when it is not its default (UnlessDefault: how a member added later leaves every file
// that does not use it as it was).
enum class Presence : std::uint8_t { Required, Always, UnlessDefault };

// Where a field of a record written as one JSON array stands in it (Items, below): by default
// its place in the description, which is the order of the record's bytes.
inline constexpr std::uint8_t kInOrder = 0xFF;

template <class Owner, class Form>
struct Field {
  using FormType = Form;
  using Value = typename Form::Value;
  std::string_view name;
  Value Owner::*member;
  Slot slot;
  Presence presence = Presence::Always;
  std::uint8_t place = kInOrder;
  // The same field at another place of the record's JSON array than of its bytes.
  [[nodiscard]] constexpr Field placed(std::uint8_t at) const {
    Field f = *this;
    f.place = at;
    return f;
  }
};

// A field of a record kept per key (a person's, a conversation's). The snapshot holds such a
// field as one member for every key (`column`, of the Form's Column type): the keys that have
// a mark, or the [key, value] entries of those that hold a value.
template <class Owner, class Form, class Holder>
struct KeyedField : Field<Owner, Form> {
  typename Form::Column Holder::*column;
};

template <class Form, class Owner>
constexpr Field<Owner, Form> field(std::string_view name, typename Form::Value Owner::*member,
                                   Slot slot, Presence presence = Presence::Always) {
  return {name, member, slot, presence};
}

template <class Form, class Owner, class Holder>
constexpr KeyedField<Owner, Form, Holder> keyed(std::string_view name,
                                                typename Form::Value Owner::*member,
                                                typename Form::Column Holder::*column, Slot slot,
                                                Presence presence = Presence::Always) {
  return {{name, member, slot, presence}, column};
}

// Calls f(field) for each field of a description, in order.
template <class Fields, class F>
constexpr void each(const Fields& fields, F&& f) {
  std::apply([&](const auto&... each_field) { (f(each_field), ...); }, fields);
}

// Whether every field of a description is a plain value (no flags byte, no later field): what a
// record whose bytes stand inside another's, or whose JSON is one array, must be.
template <class Fields>
constexpr bool values_only(const Fields& fields) {
  bool only = true;
  each(fields, [&](const auto& f) { only = only && f.slot.kind == Slot::Value; });
  return only;
}

// ---------------------------------------------------------------------------------------------
// JSON forms: how a value stands in the snapshot. Each gives write (appends compact text), read
// (refuses anything outside the form) and bound (an upper bound of what write appends).

struct U64 {
  using Value = std::uint64_t;
  static void write(Value v, std::string& out) { vl::json::append_number(out, v); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_u64(v); }
  static std::size_t bound(Value) { return 20; }
};

struct Flag {
  using Value = bool;
  static void write(Value v, std::string& out) { write_json_flag(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_flag(v); }
  static std::size_t bound(Value) { return 5; }
};

// A byte string or null.
struct OptBytes {
  using Value = std::optional<vl::Bytes>;
  static void write(const Value& v, std::string& out) { write_json_opt_byte_array(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_opt_byte_string(v); }
  static std::size_t bound(const Value& v) { return v ? json_byte_array_bound(v->size()) : 4; }
};

// A text or null.
struct OptText {
  using Value = std::optional<std::string>;
  static void write(const Value& v, std::string& out) { write_json_opt_text(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_opt_text(v); }
  static std::size_t bound(const Value& v) { return v ? json_text_bound(*v) : 4; }
};

// A 32-byte id.
template <class Tag>
struct Id {
  using Value = Id32<Tag>;
  static void write(const Value& v, std::string& out) { write_json_id(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_id<Tag>(v); }
  static std::size_t bound(const Value&) { return json_byte_array_bound(kIdLen); }
};

// N bytes exactly.
template <std::size_t N>
struct Fixed {
  using Value = std::array<std::uint8_t, N>;
  static void write(const Value& v, std::string& out) { write_json_byte_array(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_fixed_bytes<N>(v); }
  static std::size_t bound(const Value&) { return json_byte_array_bound(N); }
};

// A list of 32-byte ids.
template <class Tag>
struct IdList {
  using Value = std::vector<Id32<Tag>>;
  static void write(const Value& v, std::string& out) { write_json_id_list(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_id_list_json<Tag>(v); }
  static std::size_t bound(const Value& v) {
    return 2 + v.size() * (json_byte_array_bound(32) + 1);
  }
};

struct U32 {
  using Value = std::uint32_t;
  static void write(Value v, std::string& out) { vl::json::append_number(out, std::uint64_t{v}); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_u32(v); }
  static std::size_t bound(Value) { return 10; }
};

struct I64 {
  using Value = std::int64_t;
  static void write(Value v, std::string& out) { vl::json::append_number(out, v); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_i64(v); }
  static std::size_t bound(Value) { return 20; }
};

// A byte string.
struct Bytes {
  using Value = vl::Bytes;
  static void write(const Value& v, std::string& out) { write_json_byte_array(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_byte_string(v); }
  static std::size_t bound(const Value& v) { return json_byte_array_bound(v.size()); }
};

// Numbered pieces of bytes, each once: [[index,"base64"],...].
struct Pieces {
  using Value = std::map<std::uint32_t, vl::Bytes>;
  static void write(const Value& v, std::string& out) { write_json_pieces(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_pieces(v); }
  static std::size_t bound(const Value& v) { return json_pieces_bound(v); }
};

// A text.
struct Text {
  using Value = std::string;
  static void write(const Value& v, std::string& out) { write_json_text(v, out); }
  static ReadResult<Value> read(const vl::json::Value& v) { return read_json_text(v); }
  static std::size_t bound(const Value& v) { return json_text_bound(v); }
};

// The forms of a keyed record's field. Value is the record's field, Column the snapshot's
// member that lists it for every key, which write, read and bound take. add(column, key, value)
// lists one key's value (nothing for the default: a key without the mark or the value is not
// listed); each(column, f) calls f(key, value) for each entry, in the column's order, repeats
// kept.

// A mark: the list of the keys that have it.
template <class Tag>
struct Marks {
  using Key = Id32<Tag>;
  using Value = bool;
  using Column = std::vector<Key>;
  static void write(const Column& c, std::string& out) { write_json_id_list(c, out); }
  static ReadResult<Column> read(const vl::json::Value& v) { return read_id_list_json<Tag>(v); }
  static std::size_t bound(const Column& c) {
    return 2 + c.size() * (json_byte_array_bound(kIdLen) + 1);
  }
  static void add(Column& c, const Key& key, Value on) {
    if (on) c.push_back(key);
  }
  template <class F>
  static void each(const Column& c, F&& f) {
    for (const Key& key : c) f(key, Value{true});
  }
};

// A value: the [key, value] entries of the keys that hold one, each value in ValueForm.
template <class Tag, class ValueForm>
struct Entries {
  using Key = Id32<Tag>;
  using Item = typename ValueForm::Value;
  using Value = std::optional<Item>;
  using Column = std::vector<std::pair<Key, Item>>;
  static void write(const Column& c, std::string& out) {
    write_json_id_map(c, out, [&](const Item& item) { ValueForm::write(item, out); });
  }
  static ReadResult<Column> read(const vl::json::Value& v) {
    return read_json_id_map<Tag, Item>(v,
                                       [](const vl::json::Value& x) { return ValueForm::read(x); });
  }
  static std::size_t bound(const Column& c) {
    std::size_t n = 2;
    for (const auto& entry : c)
      n += json_byte_array_bound(kIdLen) + 5 + ValueForm::bound(entry.second);
    return n;
  }
  static void add(Column& c, const Key& key, const Value& v) {
    if (v) c.emplace_back(key, *v);
  }
  template <class F>
  static void each(const Column& c, F&& f) {
    for (const auto& [key, item] : c) f(key, Value(item));
  }
  // The same, moving each value out of a column that is done with.
  template <class F>
  static void each(Column&& c, F&& f) {
    for (auto& [key, item] : c) f(key, Value(std::move(item)));
  }
};

// ---------------------------------------------------------------------------------------------
// A record written in the snapshot as the values of its fields in one JSON array, each at its
// place: write appends them comma-separated (the caller writes the brackets, and whatever stands
// ahead of them), read takes them from `items` starting at `from`. An array has every place
// filled, so each field must be a plain value the snapshot always holds, and the places must
// be 0..n-1 once each.
constexpr std::size_t place_of(std::uint8_t place, std::size_t index) {
  return place == kInOrder ? index : place;
}

template <class Fields>
constexpr bool one_array(const Fields& fields) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  std::array<bool, n> seen{};
  bool ok = values_only(fields);
  std::size_t index = 0;
  each(fields, [&](const auto& f) {
    const std::size_t at = place_of(f.place, index++);
    ok = ok && f.presence == Presence::Always && at < n && !seen[at];
    if (at < n) seen[at] = true;
  });
  return ok;
}

template <const auto& Fields>
struct Items {
  static_assert(one_array(Fields),
                "an array record's fields are plain values, always written, each place once");
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;

  // Calls f(field) for each field in the order of the array.
  template <class F>
  static void by_place(F&& f) {
    for (std::size_t at = 0; at < kCount; ++at) {
      std::size_t index = 0;
      each(Fields, [&](const auto& field) {
        if (place_of(field.place, index++) == at) f(field, at);
      });
    }
  }

  template <class Record>
  static void write(const Record& record, std::string& out) {
    by_place([&](const auto& f, std::size_t at) {
      using Form = typename std::remove_cvref_t<decltype(f)>::FormType;
      if (at != 0) out.push_back(',');
      Form::write(record.*f.member, out);
    });
  }

  // False, with the first refusal in `error`, where a value is not of its field's form; `items`
  // must hold from + kCount values.
  template <class Record>
  static bool read(const vl::json::Array& items, std::size_t from, Record& record,
                   JsonReadError& error) {
    bool ok = true;
    by_place([&](const auto& f, std::size_t at) {
      using Form = typename std::remove_cvref_t<decltype(f)>::FormType;
      if (!ok) return;
      auto value = Form::read(items[from + at]);
      if (!value) {
        error = std::move(value.error());
        ok = false;
        return;
      }
      record.*f.member = std::move(*value);
    });
    return ok;
  }

  template <class Record>
  static std::size_t bound(const Record& record) {
    std::size_t n = kCount;
    each(Fields, [&](const auto& f) {
      using Form = typename std::remove_cvref_t<decltype(f)>::FormType;
      n += Form::bound(record.*f.member);
    });
    return n;
  }
};

}  // namespace velsora::model::described
