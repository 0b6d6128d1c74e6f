#include <limits>
#include <velsora/model/snapshot.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/secret.hpp>

#include "take.hpp"

namespace velsora::model {

namespace json = vl::json;
using detail::take;

namespace {

constexpr std::array<json::Field, kSnapshotFields> kSnapshotFieldTable = {{
    {"client_pickle", true}, {"contacts", true},        {"log", true},
    {"seq", true},           {"last_receive_ok", true}, {"muted", false},
    {"blocked", false},      {"disappearing", false},   {"kt_vrf_pin", false},
    {"kt_log_pin", false},   {"verified", false},       {"aliases", false},
    {"my_username", false},  {"outbox", false},         {"send_read_receipts", false},
    {"pinned", false},       {"mls_state", false},      {"groups", false},
    {"strangers", false},    {"acks_owed", false},      {"group_salts", false},
    {"read_upto", false},    {"transfers", false},
}};
constexpr json::RecordShape kSnapshotShape{kSnapshotFieldTable, 5};

void wipe_bytes(vl::Bytes& b) noexcept {
  vl::crypto::wipe(b.data(), b.capacity());
  b.clear();
}

// Reads a list whose every element is read by `read_item`.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const json::Value& v, F read_item) {
  auto list = read_json_list(v);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<T> out;
  out.reserve((*list)->size());
  for (const auto& item : **list) {
    auto x = read_item(item);
    if (!x) return std::unexpected(std::move(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

// Reads a map stored as [id, value] entries, in the given order, repeats kept.
template <class Tag, class T, class F>
ReadResult<std::vector<std::pair<Id32<Tag>, T>>> read_id_map(const json::Value& v, F read_value) {
  return read_list<std::pair<Id32<Tag>, T>>(
      v, [&](const json::Value& entry) -> ReadResult<std::pair<Id32<Tag>, T>> {
        auto pair = read_json_pair(entry);
        if (!pair) return std::unexpected(std::move(pair.error()));
        auto id = read_json_id<Tag>(*pair->first);
        if (!id) return std::unexpected(std::move(id.error()));
        auto value = read_value(*pair->second);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::pair<Id32<Tag>, T>(*id, std::move(*value));
      });
}

ReadResult<OutboxItem> read_outbox_item(const json::Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr || items->size() != 3) {
    return std::unexpected(JsonReadError{"outbox entry must be [peer, payload, seq]"});
  }
  OutboxItem item;
  JsonReadError e;
  if (!take(read_json_id<AccountIdTag>((*items)[0]), item.peer, e) ||
      !take(read_json_byte_string((*items)[1]), item.payload, e) ||
      !take(read_json_u64((*items)[2]), item.seq, e)) {
    return std::unexpected(std::move(e));
  }
  return item;
}

ReadResult<GroupSalt> read_group_salt(const json::Value& v) { return read_json_fixed_bytes<32>(v); }

// A transfer is [sender, id, name, mime, started_at, total, last_piece_digest, parts], each
// part [index, base64 of its bytes].
ReadResult<HeldTransfer> read_transfer(const json::Value& v) {
  const JsonReadError shape{
      "transfer entry must be [sender, id, name, mime, started_at, total, digest, parts]"};
  const json::Array* items = v.as_array();
  if (items == nullptr || items->size() != 8) return std::unexpected(shape);
  HeldTransfer t;
  InboundTransfer& in = t.transfer;
  std::uint64_t total = 0;
  JsonReadError e;
  if (!take(read_json_id<AccountIdTag>((*items)[0]), t.sender, e) ||
      !take(read_json_text((*items)[1]), t.id, e) ||
      !take(read_json_text((*items)[2]), in.name, e) ||
      !take(read_json_text((*items)[3]), in.mime, e) ||
      !take(read_json_i64((*items)[4]), in.started_at, e) ||
      !take(read_json_u64((*items)[5]), total, e) ||
      !take(read_json_text((*items)[6]), in.last_piece_digest, e)) {
    return std::unexpected(std::move(e));
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(shape);
  in.total = static_cast<std::uint32_t>(total);
  const json::Array* parts = (*items)[7].as_array();
  if (parts == nullptr) return std::unexpected(shape);
  for (const json::Value& part : *parts) {
    const json::Array* p = part.as_array();
    std::uint64_t index = 0;
    if (p == nullptr || p->size() != 2 || !take(read_json_u64((*p)[0]), index, e) ||
        index >= in.total || (*p)[1].as_string() == nullptr) {
      return std::unexpected(shape);
    }
    auto bytes = vl::crypto::base64_decode(*(*p)[1].as_string());
    if (!bytes) return std::unexpected(shape);
    in.received_bytes += bytes->size();
    if (!in.parts.emplace(static_cast<std::uint32_t>(index), std::move(*bytes)).second)
      return std::unexpected(shape);
  }
  return t;
}

// `log`, when given, is the log as already read, and the tree's own log is not read.
ReadResult<AppSnapshot> read_snapshot(json::Value& tree, std::vector<ChatMessage>* log = nullptr) {
  auto fields = json::read_record(tree, kSnapshotShape);
  if (!fields) return std::unexpected(record_error("AppSnapshot", fields.error()));
  const auto& f = *fields;
  AppSnapshot s;
  JsonReadError e;
  // The fields point into `tree`, which is this reader's own: the client pickle, most of the
  // text, and the log's texts are moved out of it rather than copied.
  bool ok =
      take(take_json_byte_string(const_cast<json::Value&>(*f[0])), s.client_pickle, e) &&
      take(read_id_map<AccountIdTag, ContactCard>(*f[1], read_contact_card_json), s.contacts, e) &&
      (log != nullptr
           ? (s.log = std::move(*log), true)
           : take(take_chat_message_list_json(const_cast<json::Value&>(*f[2])), s.log, e)) &&
      take(read_json_u64(*f[3]), s.seq, e) && take(read_json_flag(*f[4]), s.last_receive_ok, e) &&
      (!f[5] || take(read_id_list_json<ConversationIdTag>(*f[5]), s.muted, e)) &&
      (!f[6] || take(read_id_list_json<AccountIdTag>(*f[6]), s.blocked, e)) &&
      (!f[7] || take(read_id_map<ConversationIdTag, std::uint64_t>(*f[7], read_json_u64),
                     s.disappearing, e)) &&
      (!f[8] || take(read_json_opt_byte_string(*f[8]), s.kt_vrf_pin, e)) &&
      (!f[9] || take(read_kt_log_pin(*f[9]), s.kt_log_pin, e)) &&
      (!f[10] || take(read_id_list_json<AccountIdTag>(*f[10]), s.verified, e)) &&
      (!f[11] ||
       take(read_id_map<AccountIdTag, std::string>(*f[11], read_json_text), s.aliases, e)) &&
      (!f[12] || take(read_json_opt_text(*f[12]), s.my_username, e)) &&
      (!f[13] || take(read_list<OutboxItem>(*f[13], read_outbox_item), s.outbox, e)) &&
      (!f[14] || take(read_json_flag(*f[14]), s.send_read_receipts, e)) &&
      (!f[15] || take(read_id_list_json<ConversationIdTag>(*f[15]), s.pinned, e)) &&
      (!f[16] || take(read_json_opt_byte_string(*f[16]), s.mls_state, e)) &&
      (!f[17] ||
       take(read_id_map<GroupIdTag, GroupMeta>(*f[17], read_group_meta_json), s.groups, e)) &&
      (!f[18] || take(read_id_list_json<AccountIdTag>(*f[18]), s.strangers, e)) &&
      (!f[19] || take(read_id_list_json<EnvelopeIdTag>(*f[19]), s.acks_owed, e)) &&
      (!f[20] ||
       take(read_id_map<GroupIdTag, GroupSalt>(*f[20], read_group_salt), s.group_salts, e)) &&
      (!f[21] || take(read_id_map<ConversationIdTag, std::uint64_t>(*f[21], read_json_u64),
                      s.read_upto, e)) &&
      (!f[22] || take(read_list<HeldTransfer>(*f[22], read_transfer), s.transfers, e));
  if (!ok) return std::unexpected(std::move(e));
  return s;
}

std::size_t snapshot_json_bound(const AppSnapshot& s) {
  const std::size_t id = json_byte_array_bound(kIdLen) + 1;
  std::size_t n = 600;  // keys, punctuation, numbers, flags and nulls
  n += json_byte_array_bound(s.client_pickle.size());
  for (const auto& [_, card] : s.contacts) n += id + 4 + contact_card_json_bound(card);
  for (const auto& m : s.log) n += chat_message_json_bound(m) + 1;
  n += (s.muted.size() + s.blocked.size() + s.verified.size() + s.pinned.size() +
        s.strangers.size() + s.acks_owed.size()) *
       id;
  n += (s.disappearing.size() + s.read_upto.size()) * (id + 24);
  if (s.kt_vrf_pin) n += json_byte_array_bound(s.kt_vrf_pin->size());
  if (s.kt_log_pin) n += json_byte_array_bound(HYBRID_VK_LEN);
  for (const auto& [_, alias] : s.aliases) n += id + 4 + json_text_bound(alias);
  if (s.my_username) n += json_text_bound(*s.my_username);
  for (const auto& item : s.outbox) n += id + 26 + json_byte_array_bound(item.payload.size());
  if (s.mls_state) n += json_byte_array_bound(s.mls_state->size());
  for (const auto& [_, group] : s.groups) n += id + 4 + group_meta_json_bound(group);
  n += s.group_salts.size() * (2 * id + 4);
  for (const auto& t : s.transfers) {
    n += id + 80 + json_text_bound(t.id) + json_text_bound(t.transfer.name) +
         json_text_bound(t.transfer.mime) + json_text_bound(t.transfer.last_piece_digest);
    for (const auto& [_, part] : t.transfer.parts) n += 16 + (part.size() + 2) / 3 * 4;
  }
  return n;
}

// Appends [e0,e1,...] with each element written by `write_item`.
template <class Range, class F>
void write_list(const Range& items, std::string& out, F write_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_item(item);
  }
  out.push_back(']');
}

}  // namespace

AppSnapshot::~AppSnapshot() {
  wipe_bytes(client_pickle);
  if (mls_state) wipe_bytes(*mls_state);
  for (auto& t : transfers) {
    json::wipe(t.transfer.name);
    for (auto& [_, part] : t.transfer.parts) wipe_bytes(part);
  }
  for (auto& m : log) {
    json::wipe(m.peer);
    json::wipe(m.text);
    if (m.att) {
      json::wipe(m.att->name);
      json::wipe(m.att->data_b64);
    }
  }
}

std::size_t snapshot_field_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kSnapshotFieldTable.size(); ++i) {
    if (kSnapshotFieldTable[i].key == key) return i;
  }
  return kIgnoreField;
}

ReadResult<std::optional<HybridPublicKeyBytes>> read_kt_log_pin(const json::Value& v) {
  if (v.is_null()) return std::optional<HybridPublicKeyBytes>();
  auto pin = read_json_fixed_bytes<HYBRID_VK_LEN>(v, kKtLogPinLengthMessage);
  if (!pin) return std::unexpected(std::move(pin.error()));
  return std::optional<HybridPublicKeyBytes>(*pin);
}

void write_kt_log_pin(const std::optional<HybridPublicKeyBytes>& pin, std::string& out) {
  if (pin) {
    write_json_byte_array(*pin, out);
  } else {
    out.append("null");
  }
}

namespace detail {

ReadResult<AppSnapshot> parse_app_snapshot_json_as_tree(vl::ByteView text) {
  auto tree = json::parse(text, stored_parse_options(true));
  if (!tree) return std::unexpected(parse_error(tree.error()));
  auto snapshot = read_snapshot(*tree);
  json::wipe(*tree);
  return snapshot;
}

}  // namespace detail

namespace {

// Reads a snapshot written as an object with its log's messages read straight from the text;
// every other member is read as a tree, as before. Nothing where the text holds anything this
// reading does not take, a refusal included: the text is then read as one tree, which alone
// says why it is refused.
std::optional<AppSnapshot> read_snapshot_directly(std::string_view text) {
  const json::ParseOptions options = stored_parse_options(true);
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json::Cursor cursor(text, options);
  json::Value tree = json::Value::object();
  json::Object& members = *tree.as_object();
  // Grown, the members would be moved and leave copies behind.
  members.reserve(2 * kSnapshotFields);
  AppSnapshot read_log;  // wipes what it holds when it goes
  bool have_log = false;
  const auto read_members = [&] {
    cursor.skip_space();
    if (!cursor.eat('{')) return false;
    cursor.skip_space();
    if (cursor.eat('}')) return true;
    for (;;) {
      if (members.size() == members.capacity()) return false;
      json::Member& m = members.emplace_back();
      if (!cursor.string(m.key)) return false;
      cursor.skip_space();
      if (!cursor.eat(':')) return false;
      cursor.skip_space();
      if (m.key == "log" && !have_log) {
        // The tree keeps an empty log in its place, so that the record's own rules still see it.
        m.value = json::Value::array();
        if (!take_chat_message_list_at(cursor, 1, read_log.log)) return false;
        have_log = true;
      } else if (!cursor.value(m.value, 1)) {
        return false;
      }
      cursor.skip_space();
      if (cursor.eat('}')) return true;
      if (!cursor.eat(',')) return false;
      cursor.skip_space();
    }
  };
  std::optional<AppSnapshot> out;
  if (read_members()) {
    cursor.skip_space();
    if (cursor.at_end() && have_log) {
      auto s = read_snapshot(tree, &read_log.log);
      if (s) out = std::move(*s);
    }
  }
  json::wipe(tree);
  return out;
}

}  // namespace

ReadResult<AppSnapshot> parse_app_snapshot_json(vl::ByteView text) {
  // A written snapshot is read straight; any other text is read as one tree, as it always was.
  if (auto read = read_snapshot_directly(vl::as_string(text))) return std::move(*read);
  return detail::parse_app_snapshot_json_as_tree(text);
}

namespace {

void write_head(const AppSnapshot& s, std::string& out) {
  out.append("{\"client_pickle\":");
  write_json_byte_array(s.client_pickle, out);
  out.append(",\"contacts\":");
  write_list(s.contacts, out, [&](const auto& entry) {
    out.push_back('[');
    write_json_id(entry.first, out);
    out.push_back(',');
    write_contact_card_json(entry.second, out);
    out.push_back(']');
  });
  out.append(",\"log\":[");
}

void write_tail(const AppSnapshot& s, std::string& out) {
  out.push_back(']');
  out.append(",\"seq\":");
  json::append_number(out, s.seq);
  out.append(",\"last_receive_ok\":");
  write_json_flag(s.last_receive_ok, out);
  out.append(",\"muted\":");
  write_json_id_list(s.muted, out);
  out.append(",\"blocked\":");
  write_json_id_list(s.blocked, out);
  out.append(",\"disappearing\":");
  write_list(s.disappearing, out, [&](const auto& entry) {
    out.push_back('[');
    write_json_id(entry.first, out);
    out.push_back(',');
    json::append_number(out, entry.second);
    out.push_back(']');
  });
  out.append(",\"kt_vrf_pin\":");
  write_json_opt_byte_array(s.kt_vrf_pin, out);
  out.append(",\"kt_log_pin\":");
  write_kt_log_pin(s.kt_log_pin, out);
  out.append(",\"verified\":");
  write_json_id_list(s.verified, out);
  out.append(",\"aliases\":");
  write_list(s.aliases, out, [&](const auto& entry) {
    out.push_back('[');
    write_json_id(entry.first, out);
    out.push_back(',');
    write_json_text(entry.second, out);
    out.push_back(']');
  });
  out.append(",\"my_username\":");
  write_json_opt_text(s.my_username, out);
  out.append(",\"outbox\":");
  write_list(s.outbox, out, [&](const OutboxItem& item) {
    out.push_back('[');
    write_json_id(item.peer, out);
    out.push_back(',');
    write_json_byte_array(item.payload, out);
    out.push_back(',');
    json::append_number(out, item.seq);
    out.push_back(']');
  });
  out.append(",\"send_read_receipts\":");
  write_json_flag(s.send_read_receipts, out);
  out.append(",\"pinned\":");
  write_json_id_list(s.pinned, out);
  out.append(",\"mls_state\":");
  write_json_opt_byte_array(s.mls_state, out);
  out.append(",\"groups\":");
  write_list(s.groups, out, [&](const auto& entry) {
    out.push_back('[');
    write_json_id(entry.first, out);
    out.push_back(',');
    write_group_meta_json(entry.second, out);
    out.push_back(']');
  });
  if (!s.strangers.empty()) {
    out.append(",\"strangers\":");
    write_json_id_list(s.strangers, out);
  }
  if (!s.acks_owed.empty()) {
    out.append(",\"acks_owed\":");
    write_json_id_list(s.acks_owed, out);
  }
  if (!s.group_salts.empty()) {
    out.append(",\"group_salts\":");
    write_list(s.group_salts, out, [&](const auto& entry) {
      out.push_back('[');
      write_json_id(entry.first, out);
      out.push_back(',');
      write_json_byte_array(entry.second, out);
      out.push_back(']');
    });
  }
  if (!s.read_upto.empty()) {
    out.append(",\"read_upto\":");
    write_list(s.read_upto, out, [&](const auto& entry) {
      out.push_back('[');
      write_json_id(entry.first, out);
      out.push_back(',');
      json::append_number(out, entry.second);
      out.push_back(']');
    });
  }
  if (!s.transfers.empty()) {
    out.append(",\"transfers\":");
    write_list(s.transfers, out, [&](const HeldTransfer& t) {
      out.push_back('[');
      write_json_id(t.sender, out);
      out.push_back(',');
      write_json_text(t.id, out);
      out.push_back(',');
      write_json_text(t.transfer.name, out);
      out.push_back(',');
      write_json_text(t.transfer.mime, out);
      out.push_back(',');
      json::append_number(out, t.transfer.started_at);
      out.push_back(',');
      json::append_number(out, std::uint64_t{t.transfer.total});
      out.push_back(',');
      write_json_text(t.transfer.last_piece_digest, out);
      out.push_back(',');
      write_list(t.transfer.parts, out, [&](const auto& part) {
        out.push_back('[');
        json::append_number(out, std::uint64_t{part.first});
        out.append(",\"");
        std::string b64 = vl::crypto::base64_encode(part.second);
        out.append(b64);
        vl::crypto::wipe(b64.data(), b64.size());
        out.append("\"]");
      });
      out.push_back(']');
    });
  }
  out.push_back('}');
}

void write_snapshot(const AppSnapshot& s, std::string& out, std::vector<SnapshotHole>* holes,
                    const std::vector<ChatMessage>& log, HeldBodies held) {
  std::size_t bound = snapshot_json_bound(s);
  if (&log != &s.log)
    for (const auto& m : log) bound += chat_message_json_bound(m) + 1;
  out.reserve(out.size() + bound);
  write_head(s, out);
  bool first = true;
  for (const ChatMessage& m : log) {
    if (!first) out.push_back(',');
    first = false;
    write_chat_message_json(m, out, holes, held);
  }
  write_tail(s, out);
}

}  // namespace

void write_app_snapshot_json(const AppSnapshot& s, std::string& out,
                             std::vector<SnapshotHole>* holes, const std::vector<ChatMessage>* log,
                             HeldBodies held) {
  write_snapshot(s, out, holes, log != nullptr ? *log : s.log, held);
}

std::pair<std::string, json::Value> group_entry_to_value(const GroupId& id,
                                                         const GroupMeta& group) {
  auto hex_list = [](const std::vector<AccountId>& ids) {
    json::Array items;
    items.reserve(ids.size());
    for (const auto& member : ids) {
      items.push_back(json::Value::string(vl::crypto::hex_encode(member.view())));
    }
    return json::Value::array(std::move(items));
  };
  json::Value o = json::Value::object();
  o.set("name", json::Value::string(group.name));
  o.set("creator", json::Value::string(vl::crypto::hex_encode(group.creator.view())));
  o.set("members", hex_list(group.members));
  o.set("pending", hex_list(group.pending));
  o.set("ended", json::Value::boolean(group.ended));
  return {vl::crypto::hex_encode(id.view()), std::move(o)};
}

}  // namespace velsora::model
