#include <algorithm>
#include <functional>
#include <limits>
#include <velsora/model/snapshot.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/secret.hpp>

#include "take.hpp"

namespace velsora::model {

namespace json = vl::json;
using detail::take;

namespace {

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

using OutboxItems = described::Items<kOutboxItemFields>;
using TransferItems = described::Items<kTransferFields>;

ReadResult<OutboxItem> read_outbox_item(const json::Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr || items->size() != OutboxItems::kCount) {
    return std::unexpected(JsonReadError{"outbox entry must be [peer, payload, seq]"});
  }
  OutboxItem item;
  JsonReadError e;
  if (!OutboxItems::read(*items, 0, item, e)) return std::unexpected(std::move(e));
  return item;
}

void write_outbox_item(const OutboxItem& item, std::string& out) {
  out.push_back('[');
  OutboxItems::write(item, out);
  out.push_back(']');
}

// A transfer is [sender, id, then its described fields], the pieces last, each [index, base64
// of its bytes].
ReadResult<HeldTransfer> read_transfer(const json::Value& v) {
  const JsonReadError shape{
      "transfer entry must be [sender, id, name, mime, started_at, total, digest, parts]"};
  const json::Array* items = v.as_array();
  if (items == nullptr || items->size() != 2 + TransferItems::kCount) return std::unexpected(shape);
  HeldTransfer t;
  JsonReadError e;
  if (!take(read_json_id<AccountIdTag>((*items)[0]), t.sender, e) ||
      !take(read_json_text((*items)[1]), t.id, e) || !TransferItems::read(*items, 2, t.transfer, e))
    return std::unexpected(std::move(e));
  if (!count_pieces(t.transfer)) return std::unexpected(shape);
  return t;
}

void write_transfer(const HeldTransfer& t, std::string& out) {
  out.push_back('[');
  write_json_id(t.sender, out);
  out.push_back(',');
  write_json_text(t.id, out);
  out.push_back(',');
  TransferItems::write(t.transfer, out);
  out.push_back(']');
}

constexpr std::size_t kIdBound = json_byte_array_bound(kIdLen) + 1;

// One member of the snapshot's text, described once: its key, whether a reading must find it,
// whether it is written only when it is not its default, and how it is written, read and
// bounded. The table below is the text's order, which the files fix.
struct Member {
  json::Field field;
  bool (*is_default)(const AppSnapshot&) = nullptr;  // set: written only when this is false
  void (*write)(const AppSnapshot&, std::string&) = nullptr;
  // The value points into a tree that is the reader's own: it may be moved out.
  bool (*read)(json::Value&, AppSnapshot&, JsonReadError&) = nullptr;
  std::size_t (*bound)(const AppSnapshot&) = nullptr;
};

template <class Pointer>
struct MemberOf;
template <class Holder_, class Value>
struct MemberOf<Value Holder_::*> {
  using Holder = Holder_;
};

// Where a described field stands in the snapshot: a setting is a member of its own, a keyed
// record's field the member that lists it for every key.
template <class Owner, class Form>
constexpr auto snapshot_member(const described::Field<Owner, Form>& f) {
  return f.member;
}
template <class Owner, class Form, class Holder>
constexpr auto snapshot_member(const described::KeyedField<Owner, Form, Holder>& f) {
  return f.column;
}

// The member of the field I of a description, from that description. Its default is the
// default of what holds it (for a keyed record's field: no key listed).
template <const auto& Fields, std::size_t I>
constexpr Member described_member() {
  using Described = std::tuple_element_t<I, std::remove_cvref_t<decltype(Fields)>>;
  using Form = typename Described::FormType;
  constexpr const Described& f = std::get<I>(Fields);
  Member m;
  m.field = {f.name, f.presence == described::Presence::Required};
  if (f.presence == described::Presence::UnlessDefault) {
    m.is_default = [](const AppSnapshot& s) {
      constexpr auto member = snapshot_member(std::get<I>(Fields));
      using Holder = typename MemberOf<std::remove_cv_t<decltype(member)>>::Holder;
      return s.*member == Holder{}.*member;
    };
  }
  m.write = [](const AppSnapshot& s, std::string& out) {
    Form::write(s.*snapshot_member(std::get<I>(Fields)), out);
  };
  m.read = [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
    return take(Form::read(v), s.*snapshot_member(std::get<I>(Fields)), e);
  };
  m.bound = [](const AppSnapshot& s) {
    return Form::bound(s.*snapshot_member(std::get<I>(Fields)));
  };
  return m;
}

constexpr std::size_t kLogMember = 2;

// The data model's members, the placed settings and people's, conversations' and groups'
// fields among them.
constexpr std::size_t kModelMembers =
    6 + kPlacedSettings + kPlacedPersonFields + kPlacedConversationFields + kPlacedGroupFields;
constexpr std::array<Member, kModelMembers> kModelMemberTable = {{
    {{"client_pickle", true},
     nullptr,
     [](const AppSnapshot& s, std::string& out) { write_json_byte_array(s.client_pickle, out); },
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(take_json_byte_string(v), s.client_pickle, e);
     },
     [](const AppSnapshot& s) { return json_byte_array_bound(s.client_pickle.size()); }},
    {{"contacts", true},
     nullptr,
     [](const AppSnapshot& s, std::string& out) {
       write_json_id_map(s.contacts, out,
                         [&](const ContactCard& card) { write_contact_card_json(card, out); });
     },
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(read_json_id_map<AccountIdTag, ContactCard>(v, read_contact_card_json),
                   s.contacts, e);
     },
     [](const AppSnapshot& s) {
       std::size_t n = 2;
       for (const auto& [_, card] : s.contacts) n += kIdBound + 4 + contact_card_json_bound(card);
       return n;
     }},
    // The log is written by the caller, from whichever log it gives, with its holes.
    {{"log", true},
     nullptr,
     nullptr,
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(take_chat_message_list_json(v), s.log, e);
     },
     [](const AppSnapshot& s) {
       std::size_t n = 2;
       for (const auto& m : s.log) n += chat_message_json_bound(m) + 1;
       return n;
     }},
    described_member<kAccountSettingsFields, 0>(),  // seq
    described_member<kAccountSettingsFields, 1>(),  // last_receive_ok
    described_member<kConversationFields, 0>(),     // muted
    described_member<kPersonFields, 0>(),           // blocked
    described_member<kConversationFields, 2>(),     // disappearing
    described_member<kAccountSettingsFields, 3>(),  // kt_vrf_pin
    described_member<kAccountSettingsFields, 4>(),  // kt_log_pin
    described_member<kPersonFields, 1>(),           // verified
    described_member<kPersonFields, 3>(),           // aliases
    described_member<kAccountSettingsFields, 5>(),  // my_username
    {{"outbox", false},
     nullptr,
     [](const AppSnapshot& s, std::string& out) {
       write_json_list(s.outbox, out,
                       [&](const OutboxItem& item) { write_outbox_item(item, out); });
     },
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(read_list<OutboxItem>(v, read_outbox_item), s.outbox, e);
     },
     [](const AppSnapshot& s) {
       std::size_t n = 2;
       for (const auto& item : s.outbox) n += 3 + OutboxItems::bound(item);
       return n;
     }},
    described_member<kAccountSettingsFields, 2>(),  // send_read_receipts
    described_member<kConversationFields, 1>(),     // pinned
    {{"mls_state", false},
     nullptr,
     [](const AppSnapshot& s, std::string& out) { write_json_opt_byte_array(s.mls_state, out); },
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(read_json_opt_byte_string(v), s.mls_state, e);
     },
     [](const AppSnapshot& s) {
       return s.mls_state ? json_byte_array_bound(s.mls_state->size()) : std::size_t{4};
     }},
    described_member<kGroupFields, 0>(),  // groups
    // The members from here on are written only when they hold something, so older files
    // read the same.
    described_member<kPersonFields, 2>(),           // strangers
    described_member<kAccountSettingsFields, 6>(),  // acks_owed
    described_member<kGroupFields, 1>(),            // group_salts
    described_member<kConversationFields, 3>(),     // read_upto
    {{"transfers", false},
     [](const AppSnapshot& s) { return s.transfers.empty(); },
     [](const AppSnapshot& s, std::string& out) {
       write_json_list(s.transfers, out, [&](const HeldTransfer& t) { write_transfer(t, out); });
     },
     [](json::Value& v, AppSnapshot& s, JsonReadError& e) {
       return take(read_list<HeldTransfer>(v, read_transfer), s.transfers, e);
     },
     [](const AppSnapshot& s) {
       std::size_t n = 2;
       for (const auto& t : s.transfers)
         n += kIdBound + json_text_bound(t.id) + 4 + TransferItems::bound(t.transfer);
       return n;
     }},
}};

// The data model's members, then each setting, person's, conversation's and group's field
// described after them.
template <std::size_t... Placed, std::size_t... Settings, std::size_t... People,
          std::size_t... Conversations, std::size_t... Groups>
constexpr std::array<Member, kSnapshotFields> snapshot_members(
    std::index_sequence<Placed...>, std::index_sequence<Settings...>,
    std::index_sequence<People...>, std::index_sequence<Conversations...>,
    std::index_sequence<Groups...>) {
  return {{kModelMemberTable[Placed]...,
           described_member<kAccountSettingsFields, kPlacedSettings + Settings>()...,
           described_member<kPersonFields, kPlacedPersonFields + People>()...,
           described_member<kConversationFields, kPlacedConversationFields + Conversations>()...,
           described_member<kGroupFields, kPlacedGroupFields + Groups>()...}};
}

constexpr std::array<Member, kSnapshotFields> kMembers = snapshot_members(
    std::make_index_sequence<kModelMembers>{},
    std::make_index_sequence<kAccountSettingsCount - kPlacedSettings>{},
    std::make_index_sequence<kPersonFieldsCount - kPlacedPersonFields>{},
    std::make_index_sequence<kConversationFieldsCount - kPlacedConversationFields>{},
    std::make_index_sequence<kGroupFieldsCount - kPlacedGroupFields>{});

constexpr std::array<json::Field, kSnapshotFields> field_table() {
  std::array<json::Field, kSnapshotFields> out{};
  for (std::size_t i = 0; i < kSnapshotFields; ++i) out[i] = kMembers[i].field;
  return out;
}
constexpr std::array<json::Field, kSnapshotFields> kSnapshotFieldTable = field_table();
// The array form of the text holds at least the five members every snapshot has.
constexpr json::RecordShape kSnapshotShape{kSnapshotFieldTable, 5};

// `log`, when given, is the log as already read, and the tree's own log is not read.
ReadResult<AppSnapshot> read_snapshot(json::Value& tree, std::vector<ChatMessage>* log = nullptr) {
  auto fields = json::read_record(tree, kSnapshotShape);
  if (!fields) return std::unexpected(record_error("AppSnapshot", fields.error()));
  const auto& f = *fields;
  AppSnapshot s;
  JsonReadError e;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (i == kLogMember && log != nullptr) {
      s.log = std::move(*log);
      continue;
    }
    // The fields point into `tree`, which is this reader's own: the client pickle, most of the
    // text, and the log's texts are moved out of it rather than copied.
    if (f[i] != nullptr && !kMembers[i].read(const_cast<json::Value&>(*f[i]), s, e))
      return std::unexpected(std::move(e));
  }
  return s;
}

std::size_t snapshot_json_bound(const AppSnapshot& s) {
  std::size_t n = 600;  // punctuation, numbers, flags and nulls
  for (const Member& m : kMembers) n += m.field.key.size() + 4 + m.bound(s);
  return n;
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

bool count_pieces(InboundTransfer& transfer) noexcept {
  transfer.received_bytes = 0;
  for (const auto& [index, piece] : transfer.parts) {
    if (index >= transfer.total) return false;
    transfer.received_bytes += piece.size();
  }
  return true;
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

// Appends the members [from, to) of the table, each but the text's first after a comma.
void write_members(const AppSnapshot& s, std::string& out, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const Member& m = kMembers[i];
    if (m.is_default != nullptr && m.is_default(s)) continue;
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.append(m.field.key);
    out.append("\":");
    m.write(s, out);
  }
}

void write_head(const AppSnapshot& s, std::string& out) {
  out.push_back('{');
  write_members(s, out, 0, kLogMember);
  out.append(",\"log\":[");
}

void write_tail(const AppSnapshot& s, std::string& out) {
  out.push_back(']');
  write_members(s, out, kLogMember + 1, kMembers.size());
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

// A bound of what write_members(s, out, from, to) writes, with the punctuation around it.
std::size_t members_bound(const AppSnapshot& s, std::size_t from, std::size_t to) {
  std::size_t bound = 600;
  for (std::size_t i = from; i < to; ++i)
    bound += kMembers[i].field.key.size() + 4 + kMembers[i].bound(s);
  return bound;
}

}  // namespace

void write_app_snapshot_json(const AppSnapshot& s, std::string& out,
                             std::vector<SnapshotHole>* holes, const std::vector<ChatMessage>* log,
                             HeldBodies held) {
  write_snapshot(s, out, holes, log != nullptr ? *log : s.log, held);
}

std::size_t app_snapshot_json_bound(const AppSnapshot& s, const std::vector<ChatMessage>* log) {
  std::size_t bound = snapshot_json_bound(s);
  if (log != nullptr && log != &s.log)
    for (const auto& m : *log) bound += chat_message_json_bound(m) + 1;
  return bound;
}

void write_app_snapshot_json_in_pieces(const AppSnapshot& s,
                                       const std::function<void(std::string_view)>& put,
                                       std::vector<SnapshotHole>* holes,
                                       const std::vector<ChatMessage>* log, HeldBodies held,
                                       std::size_t piece_bytes) {
  const std::vector<ChatMessage>& messages = log != nullptr ? *log : s.log;
  std::string piece;
  std::size_t handed = 0;                                       // characters already handed to put
  std::size_t unplaced = holes != nullptr ? holes->size() : 0;  // holes still piece-relative
  // The piece never grows while it holds text (it is reserved first), so no copy of the text is
  // left behind in freed memory; what put was given is wiped before the piece is used again.
  const auto hand_over = [&] {
    if (piece.empty()) return;
    if (holes != nullptr) {
      for (; unplaced < holes->size(); ++unplaced) (*holes)[unplaced].at += handed;
    }
    put(piece);
    handed += piece.size();
    vl::crypto::wipe(piece.data(), piece.size());
    piece.clear();
  };
  const auto room_for = [&](std::size_t bound) {
    if (piece.size() + bound <= piece.capacity()) return;
    hand_over();
    if (bound > piece.capacity()) {
      std::string fresh;
      fresh.reserve(std::max(bound, piece_bytes));
      piece.swap(fresh);
    }
  };
  // The client's state is most of the text outside the log (tens of MB with a few hundred
  // sessions): it is written a run of its bytes at a time, so that no piece holds it whole.
  if (kMembers[0].field.key == "client_pickle") {
    constexpr std::size_t kRun = 16 * 1024;
    const vl::ByteView pickle = s.client_pickle;
    room_for(64);
    piece.append("{\"client_pickle\":[");
    for (std::size_t at = 0; at < pickle.size(); at += kRun) {
      const vl::ByteView run = pickle.subspan(at, std::min(kRun, pickle.size() - at));
      room_for(json_byte_array_bound(run.size()) + 1);
      if (at != 0) piece.push_back(',');
      const std::size_t open = piece.size();
      json::append_byte_array(piece, run);  // "[a,b,...]": its brackets are the whole array's
      piece.erase(open, 1);
      piece.pop_back();
    }
    piece.push_back(']');
    room_for(members_bound(s, 1, kLogMember));
    write_members(s, piece, 1, kLogMember);
    piece.append(",\"log\":[");
  } else {
    room_for(members_bound(s, 0, kLogMember));
    write_head(s, piece);
  }
  hand_over();
  // The head may have been far larger than a piece (the contacts): its room goes back.
  if (piece.capacity() > 2 * piece_bytes) std::string().swap(piece);
  bool first = true;
  for (const ChatMessage& m : messages) {
    room_for(chat_message_json_bound(m) + 1);
    if (!first) piece.push_back(',');
    first = false;
    write_chat_message_json(m, piece, holes, held);
  }
  room_for(members_bound(s, kLogMember + 1, kMembers.size()));
  write_tail(s, piece);
  hand_over();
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
