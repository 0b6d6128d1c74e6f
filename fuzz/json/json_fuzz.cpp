// The JSON reader and writer under libFuzzer: whatever reads must write, read back to the same
// tree and write the same text again (in both key orders); whatever the writer is given, the
// reader takes; arrays kept as bytes behave as one value per element; the lossy conversion
// always gives valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vl/json/json.hpp>

namespace {

namespace json = vl::json;

void require(bool cond) {
  if (!cond) std::abort();
}

// Checks the accessors of every number against the builders.
void check_numbers(const json::Value& v) {
  if (const auto t = v.number_text()) {
    if (const auto u = v.as_u64()) require(json::write(json::Value::number(*u)) == *t);
    if (const auto i = v.as_i64(); i && !t->starts_with("-0")) {
      require(json::write(json::Value::number(*i)) == *t);
    }
    require(json::Value::number_text(*t) == v);
  }
  if (const json::Array* a = v.as_array()) {
    for (const json::Value& e : *a) check_numbers(e);
  }
  if (const json::Object* o = v.as_object()) {
    for (const json::Member& m : *o) check_numbers(m.value);
  }
}

// Turns every array the reader kept as bytes into an ordinary one.
void unpack(json::Value& v) {
  if (json::Array* a = v.as_array()) {
    for (json::Value& e : *a) unpack(e);
  } else if (json::Object* o = v.as_object()) {
    for (json::Member& m : *o) unpack(m.value);
  }
}

void round_trip(std::string_view text, const json::ParseOptions& options) {
  const auto v = json::parse(text, options);
  const auto prefix = json::parse_prefix(text, options);

  // Arrays kept as bytes read, refuse, compare and write as one value per element does.
  json::ParseOptions generic = options;
  generic.byte_arrays = false;
  const auto g = json::parse(text, generic);
  require(v.has_value() == g.has_value());
  if (!v) {
    require(v.error() == g.error());
  } else {
    require(*v == *g && *g == *v && json::write(*v) == json::write(*g));
  }
  const auto g_prefix = json::parse_prefix(text, generic);
  require(prefix.has_value() == g_prefix.has_value());
  if (prefix) require(prefix->end == g_prefix->end && prefix->value == g_prefix->value);

  if (!v) {
    // A refusal other than trailing text is a refusal of the prefix reader too.
    require(v.error().code == json::ParseErrorCode::trailing_text || !prefix);
    return;
  }
  require(prefix && prefix->value == *v);
  for (std::size_t i = prefix->end; i < text.size(); ++i) {
    const char c = text[i];
    require(c == ' ' || c == '\t' || c == '\n' || c == '\r');
  }

  // What the writer makes is read back by the strict reader (keys repeated only when the tree
  // itself repeats them), to the same tree and the same text.
  json::ParseOptions back{.max_depth = options.max_depth,
                          .duplicate_keys = options.duplicate_keys == json::DuplicateKeys::keep
                                                ? json::DuplicateKeys::keep
                                                : json::DuplicateKeys::refuse};
  const std::string once = json::write(*v);
  require(json::written_size(*v) == once.size());
  const auto again = json::parse(once, back);
  require(again && *again == *v && json::write(*again) == once);

  const std::string sorted = json::write_sorted(*v);
  require(sorted.size() == once.size());
  const auto sorted_back = json::parse(sorted, back);
  require(sorted_back && json::write_sorted(*sorted_back) == sorted);

  vl::Bytes bytes;
  json::write_to(bytes, *v, {.key_order = json::KeyOrder::sorted, .secret = true});
  require(vl::as_string(bytes) == sorted);

  check_numbers(*v);

  static constexpr json::Field kFields[] = {{"a"}, {"b", false}, {"c", false}};
  (void)json::read_record(*v, json::RecordShape{kFields, 1});

  json::Value copy = *v;
  unpack(copy);
  require(copy == *v && json::write(copy) == once);
  json::wipe(copy);
  (void)json::write(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto strict = json::parse(text);
  round_trip(text, {});
  round_trip(
      text,
      {.max_depth = 4096, .duplicate_keys = json::DuplicateKeys::keep, .bom = json::Bom::skip});
  round_trip(text, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
  round_trip(text, {.secret = true});

  // A text the strict reader takes is taken alike by the lenient modes and in secret mode.
  if (strict) {
    const auto kept = json::parse(text, {.duplicate_keys = json::DuplicateKeys::keep});
    require(kept && *kept == *strict);
    const auto last = json::parse(text, {.duplicate_keys = json::DuplicateKeys::last_wins});
    require(last && *last == *strict);
    const auto secret = json::parse(text, {.secret = true});
    require(secret && *secret == *strict);
  }

  // The one lossy conversion gives valid UTF-8 and changes only what is not.
  const std::string lossy = json::lossy_utf8(text);
  require(json::is_valid_utf8(lossy));
  require(json::is_valid_utf8(text) == (lossy == text));

  // Whatever bytes a string or key holds, the writer's text reads back, as the lossy text.
  json::Value o = json::Value::object();
  o.set(std::string(text), json::Value::string(std::string(text)));
  const auto back = json::parse(json::write(o));
  require(back && back->as_object()->size() == 1);
  require((*back->as_object())[0].key == lossy);
  require(*(*back->as_object())[0].value.as_string() == lossy);
  return 0;
}
