// The writer: escaping, key orders, the lossy conversion, and round trips through the reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <vl/json/json.hpp>

namespace {

using vl::json::Member;
using vl::json::Value;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
};

std::vector<EscapeCase> escape_cases() {
  using namespace std::string_literals;
  return {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"solidus_unescaped", "a/b", R"("a/b")"},
      {"short_escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other_controls_lower_hex", "\x01\x0b\x1f"s, R"("\u0001\u000b\u001f")"},
      {"nul", "a\0b"s, R"("a\u0000b")"},
      {"del_and_c1_unescaped", "\x7F\xC2\x80\xC2\x9F", "\"\x7F\xC2\x80\xC2\x9F\""},
      {"non_ascii_as_utf8", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"quote_backslash_tab_control", "\"\\\t\x01", R"("\"\\\t\u0001")"},
      // Invalid UTF-8 is written through the lossy conversion, one U+FFFD per maximal subpart.
      {"invalid_byte", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"cut_sequence", "\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"surrogate_bytes", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
}

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTable : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, WritesAndReadsBack) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(vl::json::write(Value::string(c.text)), c.written);
  std::string appended = "x";
  vl::json::append_string(appended, c.text);
  EXPECT_EQ(appended, "x" + c.written);
  const auto back = vl::json::parse(c.written);
  ASSERT_TRUE(back.has_value()) << vl::json::describe(back.error());
  EXPECT_EQ(*back->as_string(), vl::json::lossy_utf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(Json, EscapeTable, testing::ValuesIn(escape_cases()),
                         [](const testing::TestParamInfo<EscapeCase>& p) { return p.param.name; });

TEST(Write, CompactWithoutWhiteSpace) {
  Value v = Value::object();
  v.set("list", Value::array({Value::number(1), Value(), Value::boolean(true)}));
  v.set("o", Value::object({Member{"k", Value::string("v")}}));
  EXPECT_EQ(vl::json::write(v), R"({"list":[1,null,true],"o":{"k":"v"}})");
}

TEST(Write, AsBuiltKeepsDeclarationOrderAndSortedOrdersEveryLevel) {
  Value inner = Value::object();
  inner.set("pending", Value::array());
  inner.set("name", Value::string("g"));
  inner.set("creator", Value::string("c"));
  Value v = Value::object();
  v.set("updated", Value::boolean(true));
  v.set("messages", Value::array({inner}));
  EXPECT_EQ(vl::json::write(v),
            R"({"updated":true,"messages":[{"pending":[],"name":"g","creator":"c"}]})");
  EXPECT_EQ(vl::json::write_sorted(v),
            R"({"messages":[{"creator":"c","name":"g","pending":[]}],"updated":true})");
}

TEST(Write, SortedIsByUnsignedBytesWithPrefixFirst) {
  Value v = Value::object();
  for (const char* k : {"b", "\xC3\xA9", "a", "ab", "B", "", "a\x7F"}) v.set(k, Value());
  EXPECT_EQ(vl::json::write_sorted(v),
            "{\"\":null,\"B\":null,\"a\":null,\"ab\":null,\"a\x7F\":null,\"b\":null,"
            "\"\xC3\xA9\":null}");
}

TEST(Write, SortedKeepsEqualKeysInOrder) {
  const auto v =
      vl::json::parse(R"({"b":1,"a":2,"b":3})", {.duplicate_keys = vl::json::DuplicateKeys::keep});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(vl::json::write_sorted(*v), R"({"a":2,"b":1,"b":3})");
}

TEST(Write, NumbersInDecimal) {
  EXPECT_EQ(vl::json::write(Value::number(std::uint64_t{18446744073709551615u})),
            "18446744073709551615");
  EXPECT_EQ(vl::json::write(Value::number(std::int64_t{-9223372036854775807 - 1})),
            "-9223372036854775808");
  EXPECT_EQ(vl::json::write(Value::number(-5)), "-5");
  EXPECT_EQ(vl::json::write(Value::number(std::uint8_t{255})), "255");
  EXPECT_EQ(vl::json::write(Value::number_text("1.5e3")), "1.5e3");
  std::string out;
  vl::json::append_number(out, std::uint64_t{7});
  vl::json::append_number(out, std::int64_t{-7});
  EXPECT_EQ(out, "7-7");
}

TEST(Write, BytesOutputAndSizeAgree) {
  const auto v = vl::json::parse(R"({"z":[1,2,{"y":"\u0001\u00e9"}],"a":null})");
  ASSERT_TRUE(v.has_value());
  const std::string text = vl::json::write(*v);
  vl::Bytes bytes = {'#'};
  vl::json::write_to(bytes, *v, {.secret = true});
  EXPECT_EQ(vl::as_string(bytes), "#" + text);
  EXPECT_EQ(vl::json::written_size(*v), text.size());
  EXPECT_EQ(vl::json::write(*v, {.key_order = vl::json::KeyOrder::sorted, .secret = true}),
            vl::json::write_sorted(*v));
}

// Texts that read back to themselves when written: the reader's tree writes the same text
// again, and sorted writing is stable under a second round.
const char* const kRoundTrips[] = {
    "null",
    "[]",
    "{}",
    R"([0,-0,1.25,-3e-9,1E+2,18446744073709551616])",
    R"({"b":{"d":[true,false,null],"c":""},"a":"\u0000\u001f\"\\"})",
    "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\"",
    R"([[[[[[{"k":[]}]]]]]])",
};

TEST(Write, RoundTrips) {
  for (const char* text : kRoundTrips) {
    const auto v = vl::json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const std::string once = vl::json::write(*v);
    EXPECT_EQ(once, text);
    const auto again = vl::json::parse(once);
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(*again, *v);
    const std::string sorted = vl::json::write_sorted(*v);
    const auto sorted_back = vl::json::parse(sorted);
    ASSERT_TRUE(sorted_back.has_value()) << sorted;
    EXPECT_EQ(vl::json::write_sorted(*sorted_back), sorted);
  }
}

TEST(Write, ReaderTakesEveryEscapeTheReaderUndoes) {
  // \/ and upper-case hex read fine but are written in the one canonical form.
  const auto v = vl::json::parse(R"(["\/\u00E9\u001F\uD83D\uDE00"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(vl::json::write(*v), "[\"/\xC3\xA9\\u001f\xF0\x9F\x98\x80\"]");
}

}  // namespace
