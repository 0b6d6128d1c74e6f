#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <velsora/model/command.hpp>

namespace velsora::model {

namespace json = vl::json;

command::BackupExport::~BackupExport() { json::wipe(passphrase); }

namespace {

// Each command's name on the wire and whether running it may change the account's state, so
// that its host writes the state after it (a poll says for itself whether it changed anything).
struct CommandSpec {
  std::string_view name;
  bool changes_state = false;
};

// In variant order; a row left out is an empty name, which the assertion below refuses.
constexpr std::array<CommandSpec, kCommandCount> kCommandSpecs = {{
    {"account_id", false},
    {"publish_self", true},
    {"add_contact", true},
    {"can_send", false},
    {"send", true},
    {"poll", true},
    {"history", false},
    {"log", false},
    {"decisions", false},
    {"safety_number", false},
    {"delete_conversation", true},
    {"clear_history", true},
    {"delete_for_everyone", true},
    {"mute", true},
    {"unmute", true},
    {"block", true},
    {"unblock", true},
    {"conversation_flags", false},
    {"set_disappearing", true},
    {"pairing_code", true},
    {"add_by_pairing", true},
    {"claim_username", true},
    {"add_by_username", true},
    {"set_verified", true},
    {"unset_verified", true},
    {"send_attachment", true},
    {"backup_export", false},
    {"create_group", true},
    {"group_send", true},
    {"leave_group", true},
    {"mark_read", false},
    {"set_read_receipts", true},
    {"set_pinned", true},
}};
static_assert(std::ranges::none_of(kCommandSpecs, [](const CommandSpec& s) { return s.name.empty(); }),
              "every alternative of Command needs its row");

// One field of an alternative: its key on the wire and where it lands. The member's type
// decides which JSON kind it takes.
template <class Alt, class T>
struct FieldDef {
  std::string_view key;
  T Alt::*member;
};
template <class Alt, class T>
FieldDef(std::string_view, T Alt::*) -> FieldDef<Alt, T>;

template <class T>
inline constexpr bool kOptionalField = false;
template <>
inline constexpr bool kOptionalField<std::optional<std::string>> = true;
template <>
inline constexpr bool kOptionalField<std::optional<bool>> = true;
template <>
inline constexpr bool kOptionalField<std::optional<std::uint64_t>> = true;

// The field table of each alternative, in declaration order; alternatives without fields
// take the empty table.
template <class Alt>
constexpr auto fields_of() {
  using namespace command;
  if constexpr (std::is_same_v<Alt, AddContact>) {
    return std::tuple{FieldDef{"account_id", &AddContact::account_id}};
  } else if constexpr (std::is_same_v<Alt, CanSend>) {
    return std::tuple{FieldDef{"peer", &CanSend::peer}};
  } else if constexpr (std::is_same_v<Alt, Send>) {
    return std::tuple{FieldDef{"peer", &Send::peer}, FieldDef{"text", &Send::text}};
  } else if constexpr (std::is_same_v<Alt, History>) {
    return std::tuple{FieldDef{"peer", &History::peer}, FieldDef{"after", &History::after},
                      FieldDef{"seq", &History::seq}, FieldDef{"bytes", &History::bytes}};
  } else if constexpr (std::is_same_v<Alt, Log>) {
    return std::tuple{FieldDef{"bytes", &Log::bytes}};
  } else if constexpr (std::is_same_v<Alt, Decisions>) {
    return std::tuple{FieldDef{"peer", &Decisions::peer}};
  } else if constexpr (std::is_same_v<Alt, SafetyNumber>) {
    return std::tuple{FieldDef{"peer", &SafetyNumber::peer}};
  } else if constexpr (std::is_same_v<Alt, DeleteConversation>) {
    return std::tuple{FieldDef{"peer", &DeleteConversation::peer}};
  } else if constexpr (std::is_same_v<Alt, ClearHistory>) {
    return std::tuple{FieldDef{"peer", &ClearHistory::peer}};
  } else if constexpr (std::is_same_v<Alt, DeleteForEveryone>) {
    return std::tuple{FieldDef{"peer", &DeleteForEveryone::peer}};
  } else if constexpr (std::is_same_v<Alt, Mute>) {
    return std::tuple{FieldDef{"peer", &Mute::peer}};
  } else if constexpr (std::is_same_v<Alt, Unmute>) {
    return std::tuple{FieldDef{"peer", &Unmute::peer}};
  } else if constexpr (std::is_same_v<Alt, Block>) {
    return std::tuple{FieldDef{"peer", &Block::peer}};
  } else if constexpr (std::is_same_v<Alt, Unblock>) {
    return std::tuple{FieldDef{"peer", &Unblock::peer}};
  } else if constexpr (std::is_same_v<Alt, SetDisappearing>) {
    return std::tuple{FieldDef{"peer", &SetDisappearing::peer},
                      FieldDef{"secs", &SetDisappearing::secs}};
  } else if constexpr (std::is_same_v<Alt, AddByPairing>) {
    return std::tuple{FieldDef{"code", &AddByPairing::code}};
  } else if constexpr (std::is_same_v<Alt, ClaimUsername>) {
    return std::tuple{FieldDef{"username", &ClaimUsername::username}};
  } else if constexpr (std::is_same_v<Alt, AddByUsername>) {
    return std::tuple{FieldDef{"username", &AddByUsername::username},
                      FieldDef{"accept_new_account", &AddByUsername::accept_new_account}};
  } else if constexpr (std::is_same_v<Alt, SetVerified>) {
    return std::tuple{FieldDef{"peer", &SetVerified::peer}};
  } else if constexpr (std::is_same_v<Alt, UnsetVerified>) {
    return std::tuple{FieldDef{"peer", &UnsetVerified::peer}};
  } else if constexpr (std::is_same_v<Alt, SendAttachment>) {
    return std::tuple{
        FieldDef{"peer", &SendAttachment::peer}, FieldDef{"name", &SendAttachment::name},
        FieldDef{"mime", &SendAttachment::mime}, FieldDef{"data_b64", &SendAttachment::data_b64}};
  } else if constexpr (std::is_same_v<Alt, BackupExport>) {
    return std::tuple{FieldDef{"passphrase", &BackupExport::passphrase}};
  } else if constexpr (std::is_same_v<Alt, CreateGroup>) {
    return std::tuple{FieldDef{"name", &CreateGroup::name},
                      FieldDef{"members", &CreateGroup::members}};
  } else if constexpr (std::is_same_v<Alt, GroupSend>) {
    return std::tuple{FieldDef{"group", &GroupSend::group}, FieldDef{"text", &GroupSend::text}};
  } else if constexpr (std::is_same_v<Alt, LeaveGroup>) {
    return std::tuple{FieldDef{"group", &LeaveGroup::group}};
  } else if constexpr (std::is_same_v<Alt, MarkRead>) {
    return std::tuple{FieldDef{"peer", &MarkRead::peer}};
  } else if constexpr (std::is_same_v<Alt, SetReadReceipts>) {
    return std::tuple{FieldDef{"on", &SetReadReceipts::on}};
  } else if constexpr (std::is_same_v<Alt, SetPinned>) {
    return std::tuple{FieldDef{"peer", &SetPinned::peer}, FieldDef{"on", &SetPinned::on}};
  } else {
    return std::tuple{};
  }
}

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
bool read_named(const json::Object& members, const FieldDef<Alt, T>& field, Alt& alt) {
  const json::Value* found = nullptr;
  for (const auto& m : members) {
    if (m.key != field.key) continue;
    if (found != nullptr) return false;
    found = &m.value;
  }
  if (found == nullptr) return kOptionalField<T>;
  return read_field(*found, alt.*field.member);
}

template <class Alt>
std::optional<Alt> read_object_form(const json::Object& members) {
  Alt alt{};
  bool ok = true;
  std::apply([&](const auto&... field) { ((ok = ok && read_named(members, field, alt)), ...); },
             fields_of<Alt>());
  if (!ok) return std::nullopt;
  return alt;
}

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
        std::size_t tail = 0;
        ((tail = field_is_optional<Alt>(field) ? tail + 1 : 0), ...);
        return tail;
      },
      fields_of<Alt>());
}

// Array form: the elements after the name are the fields in order, as many as there are
// fields; optional fields at the end may be left out.
template <class Alt>
std::optional<Alt> read_array_form(std::span<const json::Value> values) {
  constexpr auto fields = fields_of<Alt>();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  if (values.size() > n || values.size() + optional_tail<Alt>() < n) return std::nullopt;
  Alt alt{};
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok && (i >= values.size() || read_field(values[i], alt.*field.member)), ++i), ...);
      },
      fields);
  if (!ok) return std::nullopt;
  return alt;
}

template <std::size_t I>
std::optional<Command> decode_object(const json::Object& members) {
  auto alt = read_object_form<std::variant_alternative_t<I, Command>>(members);
  if (!alt) return std::nullopt;
  return Command(std::in_place_index<I>, std::move(*alt));
}

template <std::size_t I>
std::optional<Command> decode_array(std::span<const json::Value> values) {
  auto alt = read_array_form<std::variant_alternative_t<I, Command>>(values);
  if (!alt) return std::nullopt;
  return Command(std::in_place_index<I>, std::move(*alt));
}

using ObjectDecoder = std::optional<Command> (*)(const json::Object&);
using ArrayDecoder = std::optional<Command> (*)(std::span<const json::Value>);

constexpr auto kObjectDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ObjectDecoder, kCommandCount>{&decode_object<I>...};
}
(std::make_index_sequence<kCommandCount>{});

constexpr auto kArrayDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ArrayDecoder, kCommandCount>{&decode_array<I>...};
}
(std::make_index_sequence<kCommandCount>{});

std::optional<Command> decode_tree(const json::Value& tree) {
  if (const json::Object* members = tree.as_object()) {
    const json::Value* tag = nullptr;
    for (const auto& m : *members) {
      if (m.key != "cmd") continue;
      if (tag != nullptr) return std::nullopt;  // "cmd" twice, even with the same name
      tag = &m.value;
    }
    if (tag == nullptr) return std::nullopt;
    auto index = read_command_tag(*tag);
    if (!index) return std::nullopt;
    return kObjectDecoders[*index](*members);
  }
  if (const json::Array* items = tree.as_array()) {
    if (items->empty()) return std::nullopt;
    auto index = read_command_tag(items->front());
    if (!index) return std::nullopt;
    return kArrayDecoders[*index](std::span<const json::Value>(*items).subspan(1));
  }
  return std::nullopt;
}

}  // namespace

std::string_view command_name(std::size_t index) noexcept {
  return index < kCommandSpecs.size() ? kCommandSpecs[index].name : std::string_view();
}

std::optional<std::size_t> command_index_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCommandSpecs.size(); ++i) {
    if (kCommandSpecs[i].name == name) return i;
  }
  return std::nullopt;
}

bool command_changes_state(std::size_t index) noexcept {
  return index < kCommandSpecs.size() && kCommandSpecs[index].changes_state;
}

bool changes_state(const Command& command) noexcept { return command_changes_state(command.index()); }


std::expected<std::size_t, CommandDecodeError> read_command_tag(const json::Value& v) {
  const std::string* name = v.as_string();
  if (name == nullptr) return std::unexpected(CommandDecodeError{});
  auto index = command_index_from_name(*name);
  if (!index) return std::unexpected(CommandDecodeError{});
  return *index;
}

std::expected<Command, CommandDecodeError> parse_command_json(vl::ByteView body) {
  json::ParseOptions options;
  options.max_depth = 127;
  // Repeats are judged here: a second "cmd" or a field twice refuses, while undeclared
  // members (and whatever their values hold) are ignored.
  options.duplicate_keys = json::DuplicateKeys::keep;
  options.bom = json::Bom::refuse;
  // A body may carry a backup passphrase.
  options.secret = true;
  auto tree = json::parse(body, options);
  if (!tree) return std::unexpected(CommandDecodeError{});
  auto command = decode_tree(*tree);
  CommandDecodeError refused;
  if (!command && tree->is_object()) {
    if (const json::Value* tag = tree->find("cmd")) {
      if (auto index = read_command_tag(*tag)) refused.named = *index;
    }
  }
  json::wipe(*tree);
  if (!command) return std::unexpected(refused);
  return std::move(*command);
}

std::expected<Command, CommandDecodeError> parse_command_json(std::string_view body) {
  return parse_command_json(vl::as_bytes(body));
}

CommandResponse success_response(json::Value result) {
  return CommandResponse{true, std::move(result), std::nullopt};
}

CommandResponse failure_response(std::string error_text) {
  return CommandResponse{false, std::nullopt, std::move(error_text)};
}

CommandResponse malformed_command_response() {
  return failure_response(std::string(kMalformedCommandText));
}

CommandResponse unit_result_to_response(const std::expected<void, AppError>& outcome) {
  if (outcome) return success_response(json::Value::null());
  return failure_response(message(outcome.error()));
}

CommandResponse error_to_response(AppError error) { return failure_response(message(error)); }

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
  out.push_back('}');
  return out;
}

}  // namespace velsora::model
