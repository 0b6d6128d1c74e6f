// Arrays of integers 0..255 kept as bytes: every text reads, compares, writes and is refused
// exactly as with one Value per element, and the tree behaves the same under every accessor.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <vl/base.hpp>
#include <vl/json/json.hpp>

#include "byte_runs.hpp"

namespace {

namespace json = vl::json;
using json::Value;

json::ParseOptions generic_of(json::ParseOptions o) {
  o.byte_arrays = false;
  return o;
}

// The number of arrays in the tree that the reader kept as bytes.
std::size_t kept_as_bytes(const Value& v) {
  if (v.as_bytes()) return 1;
  std::size_t n = 0;
  if (const json::Object* o = v.as_object()) {
    for (const json::Member& m : *o) n += kept_as_bytes(m.value);
  } else if (const json::Array* a = v.as_array()) {
    for (const Value& e : *a) n += kept_as_bytes(e);
  }
  return n;
}

struct Case {
  std::string text;
  // Arrays kept as bytes when the text is taken; nullopt where that depends on the options.
  std::optional<std::size_t> compact;
};

const std::vector<Case> kCases = {
    {"[0,1,255]", 1},
    {" [ 7 ,\t8 ,\r\n9 ] ", 1},
    {"[0]", 1},
    {"[]", 0},
    {"[256]", 0},
    {"[1,256]", 0},
    {"[1000]", 0},
    {"[2555]", 0},
    {"[-1]", 0},
    {"[-0]", 0},
    {"[1.0]", 0},
    {"[1e2]", 0},
    {"[1E2]", 0},
    {"[1,\"2\"]", 0},
    {"[1,null]", 0},
    {"[1,[2,3]]", 1},
    {"[[1,2],[],[3]]", 2},
    {R"({"a":[1,2],"b":{"c":[255,0]}})", 2},
    {R"({"a":[1,2],"a":[3]})", std::nullopt},
    // Refused: the same reason at the same byte either way.
    {"[01]", 0},
    {"[1,01]", 0},
    {"[1,]", 0},
    {"[,1]", 0},
    {"[1,2", 0},
    {"[1,2,", 0},
    {"[1 2]", 0},
    {"[1;2]", 0},
    {"[1,2]]", 0},
    {"[1,2]x", 0},
    {"[1.]", 0},
    {"[1e]", 0},
    {"[1,-]", 0},
    {"[1,[2]", 0},
    {"[[[1]]]", 1},
};

const json::ParseOptions kOptions[] = {
    {},
    {.secret = true},
    {.duplicate_keys = json::DuplicateKeys::keep},
    {.duplicate_keys = json::DuplicateKeys::last_wins},
    {.max_depth = 1},
    {.max_depth = 0},
};

TEST(ByteArrays, ReadWriteAndRefuseAsElementByElement) {
  for (const json::ParseOptions& o : kOptions) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.text + " max_depth=" + std::to_string(o.max_depth));
      const auto compact = json::parse(c.text, o);
      const auto generic = json::parse(c.text, generic_of(o));
      ASSERT_EQ(compact.has_value(), generic.has_value());
      if (!compact) {
        EXPECT_EQ(compact.error(), generic.error());
        const auto prefix = json::parse_prefix(c.text, o);
        const auto generic_prefix = json::parse_prefix(c.text, generic_of(o));
        ASSERT_EQ(prefix.has_value(), generic_prefix.has_value());
        if (prefix) {
          EXPECT_EQ(prefix->end, generic_prefix->end);
        }
        continue;
      }
      EXPECT_EQ(kept_as_bytes(*generic), 0u);
      if (c.compact) {
        EXPECT_EQ(kept_as_bytes(*compact), *c.compact);
      }
      EXPECT_TRUE(*compact == *generic);
      EXPECT_TRUE(*generic == *compact);
      EXPECT_EQ(json::write(*compact), json::write(*generic));
      EXPECT_EQ(json::write_sorted(*compact), json::write_sorted(*generic));
      EXPECT_EQ(json::written_size(*compact), json::write(*generic).size());
      vl::Bytes out;
      json::write_to(out, *compact, {.secret = true});
      EXPECT_EQ(vl::as_string(out), json::write(*generic));
      // What the writer makes of a kept array reads back kept.
      EXPECT_EQ(kept_as_bytes(*json::parse(json::write(*compact), o)), kept_as_bytes(*compact));
    }
  }
}

// Parses `text` with the block readers and with the careful reader alone: both accept or
// refuse alike (with the same error), and what they accept is the same value, written the same;
// what it keeps as bytes is added to `kept`.
void expect_same_as_generic(const std::string& text, const json::ParseOptions& o,
                            std::size_t& kept) {
  SCOPED_TRACE(text);
  const auto compact = json::parse(text, o);
  const auto generic = json::parse(text, generic_of(o));
  ASSERT_EQ(compact.has_value(), generic.has_value());
  if (!compact) {
    EXPECT_EQ(compact.error(), generic.error());
    return;
  }
  kept += kept_as_bytes(*compact);
  EXPECT_TRUE(*compact == *generic);
  EXPECT_EQ(json::write(*compact), json::write(*generic));
}

// Long arrays are read a few characters at a time: every element form, in every place of an
// array and of the text (the text's last characters included), reads or is refused as the
// element-by-element reader does.
TEST(ByteArrays, EveryElementAnywhereInALongArray) {
  const std::vector<std::string> elements = {"0",     "7",    "10",  "99",   "100",  "199", "255",
                                             "256",   "300",  "999", "1000", "2555", "01",  "00",
                                             "007",   "-1",   "-0",  "1.5",  "1e2",  "1E2", "1.",
                                             "\"7\"", "null", "[2]", "true", "",     "12a"};
  const std::vector<std::string> befores = {"[", "[255,", "[1,22,", "[ 3 ,\t", "[200,201,202,203,"};
  const std::vector<std::string> afters = {"]", ",1]", ",255,0,99]", " ]", "\n,4]", ",",
                                           "",  " ",   ",1",         "]x", "] "};
  std::size_t kept = 0;
  for (const json::ParseOptions& o : {json::ParseOptions{}, json::ParseOptions{.secret = true}}) {
    for (const std::string& before : befores) {
      for (const std::string& e : elements) {
        for (const std::string& after : afters) {
          for (const std::string& text :
               {before + e + after, R"({"k":)" + before + e + after + "}"}) {
            expect_same_as_generic(text, o, kept);
          }
        }
      }
    }
  }
  EXPECT_GT(kept, 0u);
  // A long array of every byte value, then random ones.
  std::string text = "[";
  vl::Bytes expected;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < 5000; ++i) {
    x = x * 1103515245u + 12345u;
    const auto b = static_cast<std::uint8_t>(i < 256 ? i : (x >> 16) & 0xFF);
    if (i != 0) text += ',';
    text += std::to_string(b);
    expected.push_back(b);
  }
  text += ']';
  const auto v = json::parse(text, {.secret = true});
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->as_bytes());
  EXPECT_EQ(vl::Bytes(v->as_bytes()->begin(), v->as_bytes()->end()), expected);
}

// Long arrays are read in blocks at fixed places, on each reader this processor runs: an odd
// element at every distance from the array's start (so at every place of a block and across the
// edge of two), among plain bytes of every length, reads and is refused exactly as the generic
// reader does.
TEST(ByteArrays, AnOddElementAtEveryPlaceOfALongArray) {
  const std::vector<std::string> odd = {"0",  "9",  "10",    "255", "256", "999", "1000",
                                        "01", "00", "007",   "-1",  "1.5", "1e2", "",
                                        " 7", "7 ", "\"7\"", "[2]", "12a", "0255"};
  const std::vector<std::string> plain = {"0",   "5",   "10", "99", "100",
                                          "255", "200", "7",  "42", "199"};
  const auto run = [&](std::size_t from, std::size_t count) {
    std::string t;
    for (std::size_t i = 0; i < count; ++i) t += plain[(from + i * 7) % plain.size()] + ",";
    return t;
  };
  std::size_t kept = 0;
  for (const auto width : {json::detail::ByteRunWidth::widest, json::detail::ByteRunWidth::avx2,
                           json::detail::ByteRunWidth::narrowest}) {
    json::detail::set_byte_run_width(width);
    for (const json::ParseOptions& o : {json::ParseOptions{}, json::ParseOptions{.secret = true}}) {
      for (const std::string& e : odd) {
        for (std::size_t before = 0; before < 40; ++before) {
          const std::string body = "[" + run(before, before) + e + "," + run(before + 3, 60) + "1]";
          for (const std::string& text : {body, R"({"k":)" + body + "}", "[[1]," + body + "]"}) {
            expect_same_as_generic(text, o, kept);
          }
        }
      }
    }
  }
  json::detail::set_byte_run_width(json::detail::ByteRunWidth::widest);
  EXPECT_GT(kept, 0u);
}

// The same at every character of the first blocks rather than every element: an odd element
// that starts at each place, the last of a block and the first of the next included.
TEST(ByteArrays, AnOddElementAtEveryCharacterOfALongArray) {
  const std::vector<std::string> odd = {"01",  "00",   "007", "0255", "256",
                                        "999", "1000", "-1",  " 7",   "0"};
  std::string tail;
  for (std::size_t i = 0; i < 80; ++i) tail += std::to_string((i * 37) % 256) + ",";
  std::size_t kept = 0;
  for (const auto width : {json::detail::ByteRunWidth::widest, json::detail::ByteRunWidth::avx2,
                           json::detail::ByteRunWidth::narrowest}) {
    json::detail::set_byte_run_width(width);
    for (const std::string& e : odd) {
      for (std::size_t at = 0; at < 140; ++at) {
        // Elements of two and three characters, commas included, that fill exactly `at`.
        std::string before = at % 2 == 1 ? "10," : "";
        while (before.size() < at) before += "1,";
        if (before.size() != at) continue;  // at == 1
        expect_same_as_generic(R"({"k":[)" + before + e + "," + tail + "1]}", {.secret = true},
                               kept);
      }
    }
  }
  json::detail::set_byte_run_width(json::detail::ByteRunWidth::widest);
  EXPECT_GT(kept, 0u);
}

TEST(ByteArrays, TakeBytesMovesOnlyWhatWasKeptAsBytes) {
  auto v = json::parse(R"({"a":[1,2,255],"b":[1,"x"],"c":[]})");
  ASSERT_TRUE(v.has_value());
  json::Value& a = *v->find("a");
  const auto taken = a.take_bytes();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (vl::Bytes{1, 2, 255}));
  ASSERT_NE(a.as_array(), nullptr);
  EXPECT_TRUE(a.as_array()->empty());
  EXPECT_FALSE(a.take_bytes().has_value());
  for (const char* key : {"b", "c"}) {
    json::Value& other = *v->find(key);
    const json::Value before = other;
    EXPECT_FALSE(other.take_bytes().has_value()) << key;
    EXPECT_TRUE(other == before) << key;
  }
}

TEST(ByteArrays, AccessorsSeeTheSameElements) {
  const auto v = json::parse("[0,9,10,99,100,255]");
  ASSERT_TRUE(v);
  const vl::Bytes expected{0, 9, 10, 99, 100, 255};
  ASSERT_TRUE(v->as_bytes());
  EXPECT_EQ(vl::Bytes(v->as_bytes()->begin(), v->as_bytes()->end()), expected);
  EXPECT_EQ(v->kind(), json::Kind::array);
  EXPECT_TRUE(v->is_array());
  EXPECT_EQ(v->as_object(), nullptr);
  EXPECT_EQ(v->number_text(), std::nullopt);

  const json::Array* items = v->as_array();
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(v->as_array(), items);  // made once, then kept
  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE((*items)[i].is_plain_integer());
    EXPECT_EQ((*items)[i].as_u64(), expected[i]);
    EXPECT_EQ((*items)[i].number_text(), std::to_string(expected[i]));
  }
  EXPECT_TRUE(v->as_bytes());  // the const elements leave the bytes in place

  static constexpr json::Field kFields[] = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f", false}};
  const auto r = json::read_record(*v, json::RecordShape{kFields});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[5]->as_u64(), 255u);
  const auto as_object = json::read_record(*v, json::RecordShape{kFields, 0, true, false});
  EXPECT_EQ(as_object.error().code, json::RecordErrorCode::not_a_record);
}

TEST(ByteArrays, ChangingTurnsIntoAnOrdinaryArray) {
  auto v = json::parse("[1,2,3]");
  ASSERT_TRUE(v);
  const Value before = *v;
  EXPECT_TRUE(before.as_bytes());  // copies keep the bytes

  json::Array* items = v->as_array();
  ASSERT_NE(items, nullptr);
  EXPECT_FALSE(v->as_bytes());
  EXPECT_EQ(*v, before);
  items->pop_back();
  v->push_back(Value::number(300));
  EXPECT_EQ(json::write(*v), "[1,2,300]");
  EXPECT_EQ(json::write(before), "[1,2,3]");

  // A copy taken after the elements were made is independent of them.
  auto w = json::parse("[4,5]");
  ASSERT_TRUE(w);
  (void)static_cast<const Value&>(*w).as_array();
  Value copy = *w;
  copy.push_back(Value::number(6));
  EXPECT_EQ(json::write(*w), "[4,5]");
  EXPECT_EQ(json::write(copy), "[4,5,6]");
  Value moved = std::move(*w);
  EXPECT_EQ(json::write(moved), "[4,5]");
  moved = copy;
  EXPECT_EQ(moved, copy);
  Value assigned = *json::parse("[7]");
  assigned = *json::parse("[8,9]");
  EXPECT_EQ(json::write(assigned), "[8,9]");
}

TEST(ByteArrays, EqualityWithElementByElementArrays) {
  const Value kept = *json::parse("[1,20,255]");
  struct Other {
    Value v;
    bool equal;
  };
  const Other others[] = {
      {Value::array({Value::number(1), Value::number(20), Value::number(255)}), true},
      {*json::parse("[1,20,255]", {.byte_arrays = false}), true},
      {*json::parse("[1,20,255]"), true},
      {*json::parse("[1,20]"), false},
      {*json::parse("[1,20,255,0]"), false},
      {*json::parse("[1,21,255]"), false},
      {Value::array({Value::number(1), Value::number(20)}), false},
      {Value::array({Value::number(1), Value::number(20), Value::number_text("255.0")}), false},
      {Value::array({Value::number(1), Value::number(20), Value::string("255")}), false},
      {Value::array(), false},
      {Value::object(), false},
      {Value::string("[1,20,255]"), false},
      {Value(), false},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(json::write(o.v));
    EXPECT_EQ(kept == o.v, o.equal);
    EXPECT_EQ(o.v == kept, o.equal);
  }
  // Inside objects and arrays too.
  EXPECT_EQ(*json::parse(R"({"k":[[1,2]]})"),
            *json::parse(R"({"k":[[1,2]]})", {.byte_arrays = false}));
}

TEST(ByteArrays, WipedLikeNumbers) {
  const std::string text = R"({"s":[9,8,7],"t":[6,5]})";
  auto kept = json::parse(text, {.secret = true});
  auto generic = json::parse(text, {.secret = true, .byte_arrays = false});
  ASSERT_TRUE(kept && generic);
  // One array's elements made before the wipe: they are wiped with the bytes.
  (void)static_cast<const Value&>(*kept->find("t")).as_array();
  json::wipe(*kept);
  json::wipe(*generic);
  const vl::ByteView s = *(*kept->as_object())[0].value.as_bytes();
  EXPECT_EQ(vl::Bytes(s.begin(), s.end()), (vl::Bytes{0, 0, 0}));
  EXPECT_EQ(*kept, *generic);
  EXPECT_EQ(json::write(*kept), R"({"":[0,0,0],"":[0,0]})");
}

TEST(ByteArrays, ElementsMadeOnceAcrossThreads) {
  const Value v = *json::parse("[1,2,3,4,5,6,7,8]");
  std::vector<const json::Array*> seen(4, nullptr);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] { seen[i] = v.as_array(); });
  }
  for (std::thread& t : readers) t.join();
  for (const json::Array* a : seen) {
    ASSERT_EQ(a, seen[0]);
    EXPECT_EQ(a->size(), 8u);
  }
}

}  // namespace
