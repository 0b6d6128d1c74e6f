// The reader's rules, one table row per case: the text, the options, and either the compact
// text it reads back as or the refusal with its offset.

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <vl/json/json.hpp>

namespace {

using vl::json::Bom;
using vl::json::DuplicateKeys;
using vl::json::ParseErrorCode;
using vl::json::ParseOptions;
using E = ParseErrorCode;

// The members after text have defaults, and ok() and bad() fill all seven by position, so a new
// member in the middle shifts their arguments. Which expectations count depends on reads: reads_as
// when it is true, code and offset when it is false.
struct Case {
  // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
  // and underscores and requires each name in the suite to be unique.
  const char* name;
  // A std::string rather than a C string because some rows hold a NUL byte, which would otherwise
  // end the text early.
  std::string text;
  bool reads = false;
  // The compact text of the value read, when it reads (nullptr: not compared).
  const char* reads_as = nullptr;
  E code = E::unexpected_end;
  std::size_t offset = 0;
  ParseOptions options = {};
};

// The code and offset given here only fill their places, since the test does not look at them for
// a row that reads. Pass nullptr as reads_as to check acceptance alone.
Case ok(const char* name, std::string text, const char* reads_as, ParseOptions o = {}) {
  return Case{name, std::move(text), true, reads_as, E::unexpected_end, 0, o};
}
// The offset counts bytes from the start of the text, with any byte-order mark and white space
// included.
Case bad(const char* name, std::string text, E code, std::size_t offset, ParseOptions o = {}) {
  return Case{name, std::move(text), false, nullptr, code, offset, o};
}

// Puts all the openers before all the closers, so the innermost container is empty: nest(2, "[",
// "]") gives "[[]]". A depth of 0 gives an empty string.
std::string nest(std::size_t depth, const char* open, const char* close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Each of these three helpers sets one option and leaves the others at their defaults, so a row
// shows just the rule it is about.
ParseOptions depth(std::size_t d) { return ParseOptions{.max_depth = d}; }
ParseOptions dup(DuplicateKeys k) { return ParseOptions{.duplicate_keys = k}; }
ParseOptions bom_skip() { return ParseOptions{.bom = Bom::skip}; }

// The s suffix from string_literals keeps embedded NULs: "1\0"s is two bytes long, so its NUL is
// seen as trailing text at offset 1.
std::vector<Case> cases() {
  using namespace std::string_literals;
  // Where a refusal points depends on its kind. A cut literal is reported at its first byte, an
  // unterminated string at the end of the text, a bad escape at its backslash and a duplicate key
  // at its opening quote. In depth_128_mixed the object's opening takes bytes 0 to 4, so the 127th
  // bracket, which is level 128, stands at 5 + 126 = 131. With last_wins the later value takes the
  // earlier key's place, so "a" stays first.
  return {
      // Scalars and white space.
      ok("null", "null", "null"),
      ok("true", "true", "true"),
      ok("false", " \t\r\nfalse\n", "false"),
      ok("empty_string", R"("")", R"("")"),
      ok("empty_array", "[ ]", "[]"),
      ok("empty_object", "{ }", "{}"),
      ok("spaces_between_tokens", "{ \"a\" : [ 1 , 2 ] }", R"({"a":[1,2]})"),
      bad("empty_text", "", E::unexpected_end, 0),
      bad("only_space", "  \n", E::unexpected_end, 3),
      bad("form_feed_is_not_space", "\f1", E::unexpected_character, 0),
      bad("nbsp_is_not_space",
          "\xC2\xA0"
          "1",
          E::unexpected_character, 0),
      bad("cut_literal", "tru", E::unexpected_end, 0),
      bad("wrong_literal", "nul1", E::invalid_literal, 0),
      bad("capital_literal", "True", E::unexpected_character, 0),
      bad("nan", "NaN", E::unexpected_character, 0),
      bad("infinity", "-Infinity", E::invalid_number, 0),
      bad("single_quotes", "'a'", E::unexpected_character, 0),
      bad("comment", "[1/*x*/]", E::unexpected_character, 2),
      bad("line_comment", "// x\n1", E::unexpected_character, 0),
      // Numbers keep their text.
      ok("zero", "0", "0"),
      ok("minus_zero", "-0", "-0"),
      ok("fraction_kept", "5.0", "5.0"),
      ok("exponent_kept", "1E+3", "1E+3"),
      ok("long_integer", "123456789012345678901234567890", "123456789012345678901234567890"),
      ok("negative_exponent", "-1.5e-7", "-1.5e-7"),
      bad("leading_zero", "01", E::invalid_number, 0),
      bad("leading_zero_negative", "-01", E::invalid_number, 0),
      bad("plus_sign", "+1", E::unexpected_character, 0),
      bad("bare_minus", "-", E::invalid_number, 0),
      bad("dot_first", ".5", E::unexpected_character, 0),
      bad("dot_last", "1.", E::invalid_number, 0),
      bad("exponent_empty", "1e", E::invalid_number, 0),
      bad("exponent_sign_only", "1e+", E::invalid_number, 0),
      bad("hex_number", "0x10", E::trailing_text, 1),
      bad("number_then_letter", "[1a]", E::unexpected_character, 2),
      // Strings and escapes.
      ok("short_escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"),
      ok("u_escape_ascii", R"("\u0041\u00e9")", "\"A\xC3\xA9\""),
      ok("u_escape_upper_hex", R"("\u00E9")", "\"\xC3\xA9\""),
      ok("u_escape_nul", R"("a\u0000b")", R"("a\u0000b")"),
      ok("u_escape_control", R"("\u001F\u007f")", "\"\\u001f\x7f\""),
      ok("surrogate_pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""),
      ok("surrogate_pair_max", R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""),
      ok("u_escape_noncharacter", R"("\uFFFF")", "\"\xEF\xBF\xBF\""),
      ok("utf8_kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""),
      ok("del_raw", "\"\x7F\"", "\"\x7F\""),
      bad("lone_high_surrogate", R"("\ud83d")", E::lone_surrogate, 1),
      bad("lone_high_then_text", R"("\ud83dx")", E::lone_surrogate, 1),
      bad("lone_low_surrogate", R"("a\ude00")", E::lone_surrogate, 2),
      bad("high_then_high", R"("\ud83d\ud83d")", E::lone_surrogate, 1),
      bad("high_then_escape", R"("\ud83d\n")", E::lone_surrogate, 1),
      bad("high_then_bad_hex", R"("\ud83d\uZZZZ")", E::invalid_escape, 7),
      bad("bad_escape_letter", R"("\x41")", E::invalid_escape, 1),
      bad("bad_escape_quote", R"("\'")", E::invalid_escape, 1),
      bad("short_u_escape", R"("\u12")", E::invalid_escape, 1),
      bad("u_escape_not_hex", R"("\u12g4")", E::invalid_escape, 1),
      bad("raw_tab", "\"a\tb\"", E::control_character, 2),
      bad("raw_line_feed", "\"a\nb\"", E::control_character, 2),
      bad("raw_nul", "\"a\0b\""s, E::control_character, 2),
      bad("unterminated", R"("abc)", E::unexpected_end, 4),
      bad("unterminated_after_escape", R"("ab\")", E::unexpected_end, 5),
      // Invalid UTF-8 in a string.
      bad("utf8_lone_continuation", "\"\x80\"", E::invalid_utf8, 1),
      bad("utf8_overlong_2", "\"\xC0\xAF\"", E::invalid_utf8, 1),
      bad("utf8_overlong_3", "\"a\xE0\x80\xAF\"", E::invalid_utf8, 2),
      bad("utf8_overlong_4", "\"\xF0\x80\x80\xAF\"", E::invalid_utf8, 1),
      bad("utf8_surrogate", "\"\xED\xA0\x80\"", E::invalid_utf8, 1),
      bad("utf8_above_max", "\"\xF4\x90\x80\x80\"", E::invalid_utf8, 1),
      bad("utf8_f5", "\"\xF5\x80\x80\x80\"", E::invalid_utf8, 1),
      bad("utf8_cut", "\"\xE2\x82\"", E::invalid_utf8, 1),
      bad("utf8_cut_at_end", "\"\xE2\x82", E::invalid_utf8, 1),
      bad("utf8_in_key", "{\"\xFF\":1}", E::invalid_utf8, 2),
      bad("utf8_outside_string", "[1,\xC3\xA9]", E::unexpected_character, 3),
      // Structure.
      bad("trailing_comma_array", "[1,]", E::unexpected_character, 3),
      bad("trailing_comma_object", R"({"a":1,})", E::unexpected_character, 7),
      bad("missing_comma", "[1 2]", E::unexpected_character, 3),
      bad("missing_colon", R"({"a" 1})", E::unexpected_character, 5),
      bad("number_key", "{1:2}", E::unexpected_character, 1),
      bad("unclosed_array", "[1,2", E::unexpected_end, 4),
      bad("unclosed_object", R"({"a":1)", E::unexpected_end, 6),
      bad("leading_comma", "[,1]", E::unexpected_character, 1),
      bad("close_mismatch", "[1}", E::unexpected_character, 2),
      // Trailing text.
      ok("trailing_white_space", "{}\r\n\t ", "{}"),
      bad("trailing_character", "{}x", E::trailing_text, 2),
      bad("second_value", "{} {}", E::trailing_text, 3),
      bad("trailing_nul", "1\0"s, E::trailing_text, 1),
      // Byte-order mark.
      bad("bom_refused", "\xEF\xBB\xBF{}", E::byte_order_mark, 0),
      ok("bom_skipped", "\xEF\xBB\xBF {}", "{}", bom_skip()),
      bad("bom_twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", E::unexpected_character, 3, bom_skip()),
      bad("bom_after_space", " \xEF\xBB\xBF{}", E::unexpected_character, 1, bom_skip()),
      // Depth: the outermost container is level 1.
      ok("depth_127_arrays", nest(127, "[", "]"), nullptr),
      bad("depth_128_arrays", nest(128, "[", "]"), E::too_deep, 127),
      ok("depth_127_mixed", "{\"a\":" + nest(126, "[", "]") + "}", nullptr),
      bad("depth_128_mixed", "{\"a\":" + nest(127, "[", "]") + "}", E::too_deep, 131),
      ok("depth_limit_option", "[[1]]", "[[1]]", depth(2)),
      bad("depth_limit_option_exceeded", "[[[1]]]", E::too_deep, 2, depth(2)),
      ok("depth_zero_scalar", "1", "1", depth(0)),
      bad("depth_zero_array", "[]", E::too_deep, 0, depth(0)),
      ok("depth_generous", nest(1000, "[", "]"), nullptr, depth(1000)),
      // Duplicate keys.
      bad("duplicate_refused", R"({"a":1,"b":2,"a":1})", E::duplicate_key, 13),
      bad("duplicate_nested", R"([{"x":{"k":1,"k":2}}])", E::duplicate_key, 13),
      bad("duplicate_after_escape", R"({"a":1,"\u0061":2})", E::duplicate_key, 7),
      ok("same_key_other_objects", R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"),
      ok("keys_differ_in_case", R"({"a":1,"A":2})", R"({"a":1,"A":2})"),
      ok("duplicate_kept", R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})",
         dup(DuplicateKeys::keep)),
      ok("duplicate_last_wins", R"({"a":1,"b":2,"a":3,"c":4,"b":5})", R"({"a":3,"b":5,"c":4})",
         dup(DuplicateKeys::last_wins)),
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It keeps failure output to the row's name instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseTable : public testing::TestWithParam<Case> {};

// The ASSERT in each branch comes before the result is opened: a refused parse has no value to
// write, and an accepted one has no error to compare.
TEST_P(ParseTable, ReadsOrRefuses) {
  const Case& c = GetParam();
  const auto v = vl::json::parse(c.text, c.options);
  if (c.reads) {
    ASSERT_TRUE(v.has_value()) << vl::json::describe(v.error());
    // The deep rows leave reads_as null. DepthCasesWriteBackUnchanged compares the written text
    // for the 127-level arrays.
    if (c.reads_as != nullptr) {
      EXPECT_EQ(vl::json::write(*v), c.reads_as);
    }
  } else {
    ASSERT_FALSE(v.has_value()) << vl::json::write(*v);
    EXPECT_EQ(v.error().code, c.code) << vl::json::describe(v.error());
    EXPECT_EQ(v.error().offset, c.offset) << vl::json::describe(v.error());
  }
}

// Registers one test per row, so adding a row to cases() is enough to run it. The lambda replaces
// the default numeric suffix with the row's name.
INSTANTIATE_TEST_SUITE_P(Json, ParseTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(Parse, DepthCasesWriteBackUnchanged) {
  // 127 levels is the deepest nesting the default options accept; the table shows 128 refused.
  const std::string deep = nest(127, "[", "]");
  const auto v = vl::json::parse(deep);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(vl::json::write(*v), deep);
}

TEST(Parse, ByteViewInputReadsLikeText) {
  const vl::Bytes b = vl::to_bytes(R"({"k":[1,"x"]})");
  const auto v = vl::json::parse(vl::ByteView(b));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(vl::json::write(*v), R"({"k":[1,"x"]})");
}

TEST(Parse, PrefixStopsAfterTheValue) {
  // The end counts from the start of the text, leading blanks included: 2 spaces and the 7 bytes
  // of the object give 9. The blank after the object is not part of it.
  const auto p = vl::json::parse_prefix("  {\"a\":1} trailing");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->end, 9u);
  EXPECT_EQ(vl::json::write(p->value), R"({"a":1})");
  // Only text after a complete value is tolerated. A value that is itself cut short is refused
  // just as parse() would refuse it.
  const auto q = vl::json::parse_prefix("[1,");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().code, E::unexpected_end);
}

TEST(Cursor, StepsReadWhatParseReadsAndRefuseWhereItRefuses) {
  // The brackets, key and commas walked by hand, the values read by the cursor.
  const std::string text = " { \"k\\u0065y\" : [\"a\\n\", 12, {\"x\":[true]}] , \"b\":[1,2] } ";
  // The test skips white space itself wherever the text has a blank before the next token. There
  // is none between "b" and its colon or after that colon, so no call is made there.
  vl::json::Cursor c(text);
  c.skip_space();
  ASSERT_TRUE(c.eat('{'));
  EXPECT_FALSE(c.eat('{'));
  c.skip_space();
  // The failed match must also leave the cursor on the opening quote, because the string read
  // below starts from that same byte.
  EXPECT_FALSE(c.eat_text("\"key\""));  // the text holds an escape: the bytes differ
  std::string key;
  ASSERT_TRUE(c.string(key));
  EXPECT_EQ(key, "key");
  c.skip_space();
  ASSERT_TRUE(c.eat(':'));
  c.skip_space();
  vl::json::Value v;
  // The second argument is the number of containers already open around the value. Only the outer
  // brace has been eaten here, hence 1.
  ASSERT_TRUE(c.value(v, 1));
  const auto whole = vl::json::parse(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(v, *whole->find("key"));
  c.skip_space();
  ASSERT_TRUE(c.eat(','));
  c.skip_space();
  // This key is spelled without escapes, so comparing raw bytes, quotes included, is enough to
  // match it.
  ASSERT_TRUE(c.eat_text("\"b\""));
  ASSERT_TRUE(c.eat(':'));
  // The cursor stands on the array's opening bracket. The refusal leaves it there, which is why
  // the error's offset equals pos() and the value read that follows still succeeds.
  EXPECT_FALSE(c.string(key));  // no string stands here
  EXPECT_EQ(c.error(), (vl::json::ParseError{E::unexpected_character, c.pos()}));
  ASSERT_TRUE(c.value(v, 1));
  EXPECT_EQ(v, *whole->find("b"));
  c.skip_space();
  ASSERT_TRUE(c.eat('}'));
  c.skip_space();
  EXPECT_TRUE(c.at_end());
  // With nothing left to compare, eat_text has to answer false rather than look past the end.
  EXPECT_FALSE(c.eat_text("}"));

  // Depth counts the levels the caller walked, and a refusal is parse()'s own.
  const std::string deep = "[[[1]]]";
  ParseOptions two;
  two.max_depth = 2;
  const auto refused = vl::json::parse(deep, two);
  ASSERT_FALSE(refused);
  vl::json::Cursor d(deep, two);
  ASSERT_TRUE(d.eat('['));
  // One bracket was eaten by hand, so the value starts at level 2 and its inner bracket is level
  // 3, over the limit of 2. The error matches parse()'s only because its offset counts from the
  // start of the whole text, not from where this read began.
  EXPECT_FALSE(d.value(v, 1));
  EXPECT_EQ(d.error(), refused.error());
  vl::json::Cursor e(deep);
  ASSERT_TRUE(e.eat('['));
  // Under the default limit the same read succeeds. It takes just the inner value and leaves the
  // bracket that closes the one eaten by hand.
  ASSERT_TRUE(e.value(v, 1));
  EXPECT_EQ(vl::json::write(v), "[[1]]");
  vl::json::Cursor bad("\"a\\x\"");
  EXPECT_FALSE(bad.string(key));
  // Byte 0 is the quote and byte 1 the letter, so the backslash of the unknown escape is at 2.
  EXPECT_EQ(bad.error(), (vl::json::ParseError{E::invalid_escape, 2}));
}

TEST(Parse, MessagesAreFixedAndDescribed) {
  EXPECT_EQ(vl::json::message(E::duplicate_key), "duplicate key in object");
  EXPECT_EQ(vl::json::message(E::trailing_text), "text after the value");
  // describe() joins the fixed message and the byte offset; the error it is given holds no text
  // from the input.
  EXPECT_EQ(vl::json::describe({E::too_deep, 128}), "nesting too deep at byte 128");
}

TEST(Parse, LargeObjectsFindDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Drops the comma after the last member. This text has to read first, so that the refusal below
  // can only come from the added key.
  const std::string unique = text.substr(0, text.size() - 1) + "}";
  ASSERT_TRUE(vl::json::parse(unique).has_value());
  const std::string dup_text = text + "\"k17\":0}";
  const auto v = vl::json::parse(dup_text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, E::duplicate_key);
  // The text so far ends in a comma, so the repeated key's opening quote is the very next byte, at
  // text.size().
  EXPECT_EQ(v.error().offset, text.size());
  const auto last = vl::json::parse(dup_text, dup(DuplicateKeys::last_wins));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->as_object()->size(), 200u);
  EXPECT_EQ(last->find("k17")->as_u64(), 0u);
  // The winning value goes into the first k17's slot: the object still has 200 members and the key
  // stays at index 17.
  EXPECT_EQ((*last->as_object())[17].key, "k17");
}

TEST(Parse, SecretModeReadsTheSameTree) {
  const std::string text =
      R"({"passphrase":"correct horse battery staple","list":[1,2,3,4,5,6,7,8,9,10,"x"],)"
      R"("o":{"a":"b","a2":"c"}})";
  const auto plain = vl::json::parse(text);
  const auto secret = vl::json::parse(text, ParseOptions{.secret = true});
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(secret.has_value());
  // The list begins as small integers and ends with a string, so this also covers an array that
  // stops being all numbers partway through.
  EXPECT_EQ(*plain, *secret);
  const auto refused = vl::json::parse(text + "x", ParseOptions{.secret = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, E::trailing_text);
}

}  // namespace

// Plain strings are found a block at a time: an escape, a control character, a byte of UTF-8 or
// the text's end at every place of a string, of a block and across the edge of two, reads or
// is refused as the character-by-character reader does.
TEST(Parse, StringsReadTheSameWhereverTheirOddCharacterFalls) {
  // Unlike in Case, reads_as is the decoded content of the string, not JSON text.
  struct Piece {
    std::string text;
    bool reads;
    std::string reads_as;  // when it reads
    E code = E::unexpected_end;
    // Relative to the piece, so the same entry serves for every position; the test adds the length
    // of what comes before.
    std::size_t at = 0;  // where in the piece it is refused
  };
  // The texts are JSON spellings: "\\n" is a backslash and a letter that decode to one line feed.
  // The empty piece checks plain strings with nothing odd in them.
  const std::vector<Piece> pieces = {
      {"", true, ""},
      {"\\n", true, "\n"},
      {"\\\"", true, "\""},
      {"\\\\", true, "\\"},
      {"\\u00e9", true, "\xc3\xa9"},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\x7f", true, "\x7f"},
      {"\x01", false, "", E::control_character, 0},
      {"\x1f", false, "", E::control_character, 0},
      {"\xff", false, "", E::invalid_utf8, 0},
      {"\\x", false, "", E::invalid_escape, 0},
  };
  for (const Piece& piece : pieces) {
    for (std::size_t before = 0; before < 40; ++before) {
      // The lengths 15, 16 and 17 fall just below, at and just above 16, while 0 puts the piece
      // right before the closing quote.
      for (std::size_t after : {0, 1, 7, 15, 16, 17, 40}) {
        // The bracket and quote take two bytes, so the piece starts at byte before + 2: with 5
        // letters in front, a fault at its first byte is reported at 7.
        const std::string head = "[\"" + std::string(before, 'a');
        const std::string body = head + piece.text + std::string(after, 'b');
        const std::string text = body + "\", 1]";
        SCOPED_TRACE(text);
        for (const ParseOptions& o : {ParseOptions{}, ParseOptions{.secret = true}}) {
          const auto v = vl::json::parse(text, o);
          if (piece.reads) {
            ASSERT_TRUE(v.has_value()) << vl::json::describe(v.error());
            // Points into the tree held by v, so it must not be used after v is gone.
            const std::string* s = (*v->as_array())[0].as_string();
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(*s, std::string(before, 'a') + piece.reads_as + std::string(after, 'b'));
          } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().code, piece.code);
            EXPECT_EQ(v.error().offset, head.size() + piece.at);
          }
          // Cut before its closing quote, it is refused at the cut (or at its fault).
          const auto cut = vl::json::parse(body, o);
          ASSERT_FALSE(cut.has_value());
          // A piece that reads leaves only the missing quote to report, at the end: 3 letters,
          // "\\n" and 1 letter give 2 + 3 + 2 + 1 = 8. A faulty piece is met before the end is
          // reached, so its own code and offset stand.
          EXPECT_EQ(cut.error().code, piece.reads ? E::unexpected_end : piece.code);
          EXPECT_EQ(cut.error().offset, piece.reads ? body.size() : head.size() + piece.at);
        }
      }
    }
  }
}
