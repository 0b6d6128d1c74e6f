// The byte-string readers: the same bytes and the same refusals whether the JSON reader kept an
// array as bytes or as one value per element.

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <string>
#include <velsora/model/stored_json.hpp>

namespace velsora::model {
namespace {

namespace json = vl::json;

constexpr std::string_view kNotArray = "expected a byte string (array of numbers)";
constexpr std::string_view kNotByte = "byte string element is not an integer 0..255";
constexpr std::string_view kWrongLength = "three bytes expected";

using Outcome = std::expected<vl::Bytes, std::string>;

// Wraps a reason in the failure side of Outcome, so a table row can state a refusal where another
// row states bytes.
Outcome refused(std::string_view why) { return std::unexpected(std::string(why)); }

// Copies either reader's success into one vl::Bytes, so results of different types compare against
// the same table. A failure keeps its description, which makes the refusal text part of what is
// tested.
template <class T>
Outcome outcome(const ReadResult<T>& r) {
  if (!r) return std::unexpected(r.error().description);
  return vl::Bytes(r->begin(), r->end());
}

struct Case {
  const char* text;
  Outcome any_length;  // read_json_byte_string
  Outcome three;       // read_json_fixed_bytes<3> with kWrongLength
};

// When an input breaks two rules, the element rule decides: "[1,2,3,1000]" has four elements, yet
// the fixed reader must report kNotByte, not kWrongLength. "1.0" and "1e0" are refused although
// their value is 1.
const Case kCases[] = {
    {"[1,2,3]", vl::Bytes{1, 2, 3}, vl::Bytes{1, 2, 3}},
    {"[0, 255 ,7]", vl::Bytes{0, 255, 7}, vl::Bytes{0, 255, 7}},
    {"[1,2]", vl::Bytes{1, 2}, refused(kWrongLength)},
    {"[1,2,3,4]", vl::Bytes{1, 2, 3, 4}, refused(kWrongLength)},
    {"[]", vl::Bytes{}, refused(kWrongLength)},
    {"[256,1,2]", refused(kNotByte), refused(kNotByte)},
    {"[1,2,300]", refused(kNotByte), refused(kNotByte)},
    {"[1,2,3,1000]", refused(kNotByte), refused(kNotByte)},
    {"[1,2,-1]", refused(kNotByte), refused(kNotByte)},
    {"[1.0,2,3]", refused(kNotByte), refused(kNotByte)},
    {"[1e0,2,3]", refused(kNotByte), refused(kNotByte)},
    {R"([1,2,"3"])", refused(kNotByte), refused(kNotByte)},
    {"[[1],2,3]", refused(kNotByte), refused(kNotByte)},
    {"[1,2,null]", refused(kNotByte), refused(kNotByte)},
    {"null", refused(kNotArray), refused(kNotArray)},
    {R"("abc")", refused(kNotArray), refused(kNotArray)},
    {"{}", refused(kNotArray), refused(kNotArray)},
    {"7", refused(kNotArray), refused(kNotArray)},
};

TEST(ByteStringReaders, SameBytesAndRefusalsFromEitherArrayForm) {
  for (const bool kept : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.text) + (kept ? " kept as bytes" : " element by element"));
      json::ParseOptions options = stored_parse_options(true);
      options.byte_arrays = kept;
      auto tree = json::parse(c.text, options);
      // Each row is valid JSON, so refusals come from the readers, and going on without a tree
      // would dereference a failed result.
      ASSERT_TRUE(tree);

      EXPECT_EQ(outcome(read_json_byte_string(*tree)), c.any_length);
      EXPECT_EQ(outcome(read_json_fixed_bytes<3>(*tree, kWrongLength)), c.three);
      // Only a length refusal carries the caller's text, so just these rows are read again without
      // it to check the default wording.
      if (!c.three && c.three.error() == kWrongLength) {
        EXPECT_EQ(outcome(read_json_fixed_bytes<3>(*tree)),
                  refused("byte array of the wrong length"));
      }

      std::array<std::uint8_t, 3> out{};
      const auto n = detail::read_byte_string_into(*tree, out.data(), out.size(), kWrongLength);
      EXPECT_EQ(n ? Outcome(vl::Bytes(out.begin(), out.end())) : refused(n.error().description),
                c.three);

      // Null is where this reader parts from read_json_byte_string: it succeeds with an empty
      // optional instead of refusing with kNotArray.
      const auto opt = read_json_opt_byte_string(*tree);
      if (tree->is_null()) {
        ASSERT_TRUE(opt);
        EXPECT_FALSE(*opt);
      } else {
        EXPECT_EQ(opt.has_value(), c.any_length.has_value());
      }
      json::wipe(*tree);
    }
  }
}

}  // namespace
}  // namespace velsora::model
