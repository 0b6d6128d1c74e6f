/*
 * Decodes JSON request bodies into command variants and encodes the responses. A body is parsed
 * into a tree, its tag is looked up among the names of the variant's alternatives, and the
 * resulting index selects a decoder generated for that alternative. Each alternative describes
 * itself through kName, kChangesState and fields(), so the templates here serve Command and
 * HostCommand alike. Parsed trees are wiped before the parse functions return, because a body can
 * hold a passphrase. Outcomes travel back as a CommandResponse, which write_command_response turns
 * into text.
 */
#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <type_traits>
#include <velsora/model/command.hpp>

namespace velsora::model {

namespace json = vl::json;

// The decoder copies the passphrase out of the tree, so wiping the tree does not reach this copy.
command::BackupExport::~BackupExport() { json::wipe(passphrase); }

namespace {

using command::Field;

// The wire names and state flags of a variant's alternatives, in variant order.
template <class Variant>
struct Table;
template <class... Alt>
struct Table<std::variant<Alt...>> {
  static constexpr std::array<std::string_view, sizeof...(Alt)> kNames{Alt::kName...};
  static constexpr std::array<bool, sizeof...(Alt)> kChangesState{Alt::kChangesState...};

  // Returns the first match, so two alternatives with the same name would leave the later one
  // unreachable. The position found is also the variant index.
  static std::optional<std::size_t> index_of(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return i;
    }
    return std::nullopt;
  }
};
using CommandTable = Table<Command>;

// Decides whether a missing field is acceptable. A new optional field type needs its own
// specialisation here as well as a read_field overload; without the former, leaving the field out
// refuses the command.
template <class T>
inline constexpr bool kOptionalField = false;
template <>
inline constexpr bool kOptionalField<std::optional<std::string>> = true;
template <>
inline constexpr bool kOptionalField<std::optional<bool>> = true;
template <>
inline constexpr bool kOptionalField<std::optional<std::uint64_t>> = true;

// The JSON kinds of the field types; each refuses every other kind.
bool read_field(const json::Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}
bool read_field(const json::Value& v, std::uint64_t& out) {
  auto n = v.as_u64();
  if (!n) return false;
  out = *n;
  return true;
}
bool read_field(const json::Value& v, bool& out) {
  auto b = v.as_bool();
  if (!b) return false;
  out = *b;
  return true;
}
// One element that is not a string refuses the whole array. The output may then be partly filled,
// which does no harm because the callers drop the alternative on failure.
bool read_field(const json::Value& v, std::vector<std::string>& out) {
  const json::Array* items = v.as_array();
  if (items == nullptr) return false;
  out.clear();
  out.reserve(items->size());
  for (const auto& item : *items) {
    const std::string* s = item.as_string();
    if (s == nullptr) return false;
    out.push_back(*s);
  }
  return true;
}
// Null and an absent member end up the same, as an empty optional; a value of another kind is
// still refused.
bool read_field(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const std::string* s = v.as_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

bool read_field(const json::Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto n = v.as_u64();
  if (!n) return false;
  out = *n;
  return true;
}

bool read_field(const json::Value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto b = v.as_bool();
  if (!b) return false;
  out = *b;
  return true;
}

// Object form: the one member named like the field supplies it; a second one refuses.
template <class Alt, class T>
bool read_named(const json::Object& members, const Field<Alt, T>& field, Alt& alt) {
  const json::Value* found = nullptr;
  for (const auto& m : members) {
    if (m.key != field.key) continue;
    if (found != nullptr) return false;
    found = &m.value;
  }
  // A missing optional field succeeds and keeps its default value, while a missing required one
  // fails.
  if (found == nullptr) return kOptionalField<T>;
  return read_field(*found, alt.*field.member);
}

template <class Alt>
std::optional<Alt> read_object_form(const json::Object& members) {
  Alt alt{};
  bool ok = true;
  // The fold visits the fields in declared order, and once ok is false the && keeps the later ones
  // from being read.
  std::apply([&](const auto&... field) { ((ok = ok && read_named(members, field, alt)), ...); },
             Alt::fields());
  if (!ok) return std::nullopt;
  return alt;
}

// The member expression has a reference type, so the reference is stripped before kOptionalField
// is consulted; otherwise no specialisation would match.
template <class Alt, class Field>
constexpr bool field_is_optional(const Field&) {
  return kOptionalField<
      std::remove_cvref_t<decltype(std::declval<Alt&>().*(std::declval<Field>().member))>>;
}

// How many of an alternative's fields, counted from the end, are optional.
template <class Alt>
constexpr std::size_t optional_tail() {
  return std::apply(
      [](const auto&... field) {
        // A required field resets the count. Required, optional, optional gives 2, while optional,
        // required, optional gives 1, since a gap in the middle cannot be left out of a positional
        // list.
        std::size_t tail = 0;
        ((tail = field_is_optional<Alt>(field) ? tail + 1 : 0), ...);
        return tail;
      },
      Alt::fields());
}

// Array form: the elements after the name are the fields in order, as many as there are
// fields; optional fields at the end may be left out.
template <class Alt>
std::optional<Alt> read_array_form(std::span<const json::Value> values) {
  constexpr auto fields = Alt::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  // With three fields of which the last is optional, two or three values are accepted. One value
  // fails because 1 + 1 < 3, and four exceed the field count.
  if (values.size() > n || values.size() + optional_tail<Alt>() < n) return std::nullopt;
  Alt alt{};
  bool ok = true;
  std::size_t i = 0;
  // The test on i comes before values[i], so a left-out tail is never indexed and its fields keep
  // their defaults.
  std::apply(
      [&](const auto&... field) {
        ((ok = ok && (i >= values.size() || read_field(values[i], alt.*field.member)), ++i), ...);
      },
      fields);
  if (!ok) return std::nullopt;
  return alt;
}

template <class Variant, std::size_t I>
std::optional<Variant> decode_object(const json::Object& members) {
  auto alt = read_object_form<std::variant_alternative_t<I, Variant>>(members);
  if (!alt) return std::nullopt;
  return Variant(std::in_place_index<I>, std::move(*alt));
}

template <class Variant, std::size_t I>
std::optional<Variant> decode_array(std::span<const json::Value> values) {
  auto alt = read_array_form<std::variant_alternative_t<I, Variant>>(values);
  if (!alt) return std::nullopt;
  return Variant(std::in_place_index<I>, std::move(*alt));
}

// The decoders of a variant's alternatives, by index.
template <class Variant>
struct Decoders {
  using Object = std::optional<Variant> (*)(const json::Object&);
  using Array = std::optional<Variant> (*)(std::span<const json::Value>);
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;
  // Expands to one function pointer per alternative, in variant order. This is how an index known
  // only at run time reaches code instantiated for a single type.
  static constexpr auto kObject = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Object, kCount>{&decode_object<Variant, I>...};
  }(std::make_index_sequence<kCount>{});
  static constexpr auto kArray = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Array, kCount>{&decode_array<Variant, I>...};
  }(std::make_index_sequence<kCount>{});
};

// The index that a "cmd" value names among a variant's alternatives.
template <class Variant>
std::optional<std::size_t> tag_index(const json::Value& v) {
  const std::string* name = v.as_string();
  if (name == nullptr) return std::nullopt;
  return Table<Variant>::index_of(*name);
}

// Accepts two forms: an object with a "cmd" member, or an array whose first element is the name.
// Extra object members are ignored, but extra array elements refuse the command. A tree of another
// kind is refused.
template <class Variant>
std::optional<Variant> decode_tree(const json::Value& tree) {
  if (const json::Object* members = tree.as_object()) {
    const json::Value* tag = nullptr;
    for (const auto& m : *members) {
      if (m.key != "cmd") continue;
      if (tag != nullptr) return std::nullopt;  // "cmd" twice, even with the same name
      tag = &m.value;
    }
    if (tag == nullptr) return std::nullopt;
    auto index = tag_index<Variant>(*tag);
    if (!index) return std::nullopt;
    return Decoders<Variant>::kObject[*index](*members);
  }
  if (const json::Array* items = tree.as_array()) {
    // Checked before front(), which is undefined on an empty array.
    if (items->empty()) return std::nullopt;
    auto index = tag_index<Variant>(items->front());
    if (!index) return std::nullopt;
    return Decoders<Variant>::kArray[*index](std::span<const json::Value>(*items).subspan(1));
  }
  return std::nullopt;
}

// The tree of one request body, by the rules every command shares.
std::optional<json::Value> parse_body(vl::ByteView body) {
  json::ParseOptions options;
  options.max_depth = 127;
  // Repeats are judged here: a second "cmd" or a field twice refuses, while undeclared
  // members (and whatever their values hold) are ignored.
  options.duplicate_keys = json::DuplicateKeys::keep;
  options.bom = json::Bom::refuse;
  // A body may carry a backup passphrase.
  options.secret = true;
  auto tree = json::parse(body, options);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

}  // namespace

// An index past the last command gives an empty name.
std::string_view command_name(std::size_t index) noexcept {
  return index < kCommandCount ? CommandTable::kNames[index] : std::string_view();
}

std::optional<std::size_t> command_index_from_name(std::string_view name) noexcept {
  return CommandTable::index_of(name);
}

bool command_changes_state(std::size_t index) noexcept {
  return index < kCommandCount && CommandTable::kChangesState[index];
}

// A variant left valueless by an exception reports an index beyond the count, so it counts as not
// changing state.
bool changes_state(const Command& command) noexcept {
  return command_changes_state(command.index());
}

std::expected<std::size_t, CommandDecodeError> read_command_tag(const json::Value& v) {
  auto index = tag_index<Command>(v);
  if (!index) return std::unexpected(CommandDecodeError{});
  return *index;
}

// On refusal the error can still say which command was meant. A known name with a bad field in an
// object sets named; text that does not parse, an array or an unknown name leaves it unset.
std::expected<Command, CommandDecodeError> parse_command_json(vl::ByteView body) {
  auto tree = parse_body(body);
  if (!tree) return std::unexpected(CommandDecodeError{});
  auto command = decode_tree<Command>(*tree);
  CommandDecodeError refused;
  if (!command && tree->is_object()) {
    if (const json::Value* tag = tree->find("cmd")) {
      if (auto index = read_command_tag(*tag)) refused.named = *index;
    }
  }
  // Must come after the tag lookup, since the tag points into the tree. The decoded command holds
  // its own copies and is unaffected.
  json::wipe(*tree);
  if (!command) return std::unexpected(refused);
  return std::move(*command);
}

std::expected<Command, CommandDecodeError> parse_command_json(std::string_view body) {
  return parse_command_json(vl::as_bytes(body));
}

// Runs the same decoding over the HostCommand alternatives, but reports a refusal without saying
// which command was named.
std::optional<HostCommand> parse_host_command_json(std::string_view body) {
  auto tree = parse_body(vl::as_bytes(body));
  if (!tree) return std::nullopt;
  auto command = decode_tree<HostCommand>(*tree);
  json::wipe(*tree);
  return command;
}

CommandResponse success_response(json::Value result) {
  return CommandResponse{true, std::move(result), std::nullopt, std::nullopt};
}

CommandResponse failure_response(std::string error_text) {
  return CommandResponse{false, std::nullopt, std::move(error_text), std::nullopt};
}

CommandResponse malformed_command_response() {
  return failure_response(std::string(kMalformedCommandText));
}

CommandResponse unit_result_to_response(const std::expected<void, AppError>& outcome) {
  // The result is present but null, so the written text is {"ok":true,"result":null} rather than a
  // response without a result.
  if (outcome) return success_response(json::Value::null());
  return error_to_response(outcome.error());
}

// A save failure is tested first and so takes precedence over an unreachable error. Other errors
// carry their text and no code.
CommandResponse error_to_response(AppError error) {
  CommandResponse response = failure_response(message(error));
  if (error.kind() == AppErrorKind::Save) {
    response.code = kSaveFailedCode;
  } else if (error.unreachable()) {
    response.code = kUnreachableCode;
  }
  return response;
}

// Members appear in a fixed order, and absent ones are left out instead of being written as null.
// Keys inside the result are sorted, so its layout does not depend on insertion order.
std::string write_command_response(const CommandResponse& response) {
  std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (response.result) {
    out.append(",\"result\":");
    json::write_to(out, *response.result, json::WriteOptions{json::KeyOrder::sorted, false});
  }
  if (response.error) {
    out.append(",\"error\":");
    json::append_string(out, *response.error);
  }
  if (response.code) {
    out.append(",\"code\":");
    json::append_string(out, *response.code);
  }
  out.push_back('}');
  return out;
}

}  // namespace velsora::model
