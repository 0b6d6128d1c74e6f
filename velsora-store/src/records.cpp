#include <algorithm>
#include <map>
#include <type_traits>
#include <velsora/store/records.hpp>
#include <vl/crypto/hash.hpp>

#include "wire.hpp"

namespace velsora::store {

using wire::Reader;
using wire::Writer;

namespace {

constexpr std::uint8_t kChangeSetVersion = 1;
constexpr std::uint8_t kPut = 1;
constexpr std::uint8_t kRemove = 2;
// Every payload of this file opens with its codec's version.
constexpr std::uint8_t kRecordVersion = 1;

std::size_t key_size(RecordKind kind) noexcept {
  switch (key_form(kind)) {
    case KeyForm::Id:
      return 32;
    case KeyForm::Number:
      return 8;
    case KeyForm::None:
      return 0;
  }
  return 0;
}

// Starts a payload: the version byte.
Writer payload(std::size_t reserve) {
  Writer w(reserve + 1);
  w.u8(kRecordVersion);
  return w;
}

// Reads the version byte; false for a version this reader does not know.
bool version(Reader& r) { return r.u8() == kRecordVersion; }

template <class Tag>
void id(Writer& w, const model::Id32<Tag>& v) {
  w.raw(v.view());
}
template <class Tag>
model::Id32<Tag> id(Reader& r) {
  return model::Id32<Tag>(r.fixed<32>());
}

template <class T>
std::optional<T> done(Reader& r, T value) {
  if (!r.done()) return std::nullopt;
  return value;
}

// Makes the reading fail, as bytes past the end would.
void refuse(Reader& r) { (void)r.raw(r.left() + 1); }

// The bytes of each C++ type a described field may have: numbers little endian, texts and
// byte strings after their u32 length, fixed arrays as they are, id lists after their u32
// count, pieces after their u32 count as (u32 index, byte string), and (in a field's own place)
// a flag or an optional's presence as one byte.
void put(Writer& w, std::uint64_t v) { w.u64(v); }
void put(Writer& w, std::uint32_t v) { w.u32(v); }
void put(Writer& w, std::int64_t v) { w.i64(v); }
void put(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void put(Writer& w, const vl::Bytes& v) { w.bytes(v); }
void put(Writer& w, const std::string& v) { w.text(v); }
template <std::size_t N>
void put(Writer& w, const std::array<std::uint8_t, N>& v) {
  w.raw(v);
}
template <class Tag>
void put(Writer& w, const model::Id32<Tag>& v) {
  id(w, v);
}
template <class Tag>
void put(Writer& w, const std::vector<model::Id32<Tag>>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& x : v) id(w, x);
}
void put(Writer& w, const std::map<std::uint32_t, vl::Bytes>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& [index, piece] : v) {
    w.u32(index);
    w.bytes(piece);
  }
}
void put(Writer& w, const model::GroupMeta& v);
template <class T>
void put(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) put(w, *v);
}

void get(Reader& r, std::uint64_t& v) { v = r.u64(); }
void get(Reader& r, std::uint32_t& v) { v = r.u32(); }
void get(Reader& r, std::int64_t& v) { v = r.i64(); }
void get(Reader& r, bool& v) { v = r.flag(); }
void get(Reader& r, vl::Bytes& v) {
  const vl::ByteView b = r.bytes();
  v.assign(b.begin(), b.end());
}
void get(Reader& r, std::string& v) { v = r.text(); }
template <std::size_t N>
void get(Reader& r, std::array<std::uint8_t, N>& v) {
  v = r.fixed<N>();
}
template <class Tag>
void get(Reader& r, model::Id32<Tag>& v) {
  v = id<Tag>(r);
}
// A piece given twice is refused, and so is a count the pieces that follow do not make.
void get(Reader& r, std::map<std::uint32_t, vl::Bytes>& v) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.left() > 0; ++i) {
    const std::uint32_t index = r.u32();
    const vl::ByteView piece = r.bytes();
    if (!r.ok()) return;
    if (!v.emplace(index, vl::Bytes(piece.begin(), piece.end())).second) return refuse(r);
  }
  if (v.size() != n) refuse(r);
}
void get(Reader& r, model::GroupMeta& v);
template <class Tag>
void get(Reader& r, std::vector<model::Id32<Tag>>& v) {
  const std::uint32_t n = r.u32();
  // A count the bytes left cannot hold is refused before anything is reserved for it.
  if (static_cast<std::size_t>(n) * 32 > r.left()) return refuse(r);
  v.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(id<Tag>(r));
}
template <class T>
void get(Reader& r, std::optional<T>& v) {
  if (r.flag()) get(r, v.emplace());
}

std::size_t wire_size(std::uint64_t) { return 8; }
std::size_t wire_size(std::uint32_t) { return 4; }
std::size_t wire_size(std::int64_t) { return 8; }
std::size_t wire_size(const std::map<std::uint32_t, vl::Bytes>& v) {
  std::size_t n = 4;
  for (const auto& [_, piece] : v) n += 8 + piece.size();
  return n;
}
std::size_t wire_size(bool) { return 1; }
std::size_t wire_size(const vl::Bytes& v) { return 4 + v.size(); }
std::size_t wire_size(const std::string& v) { return 4 + v.size(); }
template <std::size_t N>
std::size_t wire_size(const std::array<std::uint8_t, N>&) {
  return N;
}
template <class Tag>
std::size_t wire_size(const model::Id32<Tag>&) {
  return 32;
}
template <class Tag>
std::size_t wire_size(const std::vector<model::Id32<Tag>>& v) {
  return 4 + 32 * v.size();
}
std::size_t wire_size(const model::GroupMeta& v);
template <class T>
std::size_t wire_size(const std::optional<T>& v) {
  return 1 + (v ? wire_size(*v) : 0);
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

using model::described::Slot;

using model::described::values_only;

// A record of plain values (the group's meta, which stands inside the group's record; the
// outbox item; the transfer): each field in its place, as a value, for a flags byte or a later
// field would need the record's own end.
template <class Record, class Fields>
void put_values(Writer& w, const Record& v, const Fields& fields) {
  model::described::each(fields, [&](const auto& f) { put(w, v.*f.member); });
}
template <class Record, class Fields>
void get_values(Reader& r, Record& v, const Fields& fields) {
  model::described::each(fields, [&](const auto& f) { get(r, v.*f.member); });
}
template <class Record, class Fields>
std::size_t values_size(const Record& v, const Fields& fields) {
  std::size_t n = 0;
  model::described::each(fields, [&](const auto& f) { n += wire_size(v.*f.member); });
  return n;
}
static_assert(values_only(model::kGroupMetaFields));
static_assert(values_only(model::kOutboxItemFields));
static_assert(values_only(model::kTransferFields));

void put(Writer& w, const model::GroupMeta& v) { put_values(w, v, model::kGroupMetaFields); }
void get(Reader& r, model::GroupMeta& v) { get_values(r, v, model::kGroupMetaFields); }
std::size_t wire_size(const model::GroupMeta& v) { return values_size(v, model::kGroupMetaFields); }

// A record's payload from its description (model/described.hpp): the version, then each field
// in its place, the flags byte where the first flagged field is described. Later fields are
// written up to the last that is not its default, so a record that does not use them keeps the
// bytes it had before they were added, and none can be cut short into another valid record.
template <class Record, class Fields>
vl::crypto::SecretBytes encode_described(const Record& record, const Fields& fields) {
  const Record defaults{};
  std::size_t size = 1;
  std::uint8_t flags = 0;
  std::size_t index = 0;
  std::size_t later_end = 0;  // one past the last later field to write
  model::described::each(fields, [&](const auto& f) {
    const auto& v = record.*f.member;
    ++index;
    size += wire_size(v);
    if (f.slot.kind == Slot::Later && !(v == defaults.*f.member)) later_end = index;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, bool>) {
      if (f.slot.kind == Slot::Bit && v) flags |= f.slot.mask;
    } else if constexpr (kIsOptional<std::remove_cvref_t<decltype(v)>>) {
      if (f.slot.kind == Slot::Optional && v) flags |= f.slot.mask;
    }
  });
  Writer w = payload(size);
  bool flags_written = false;
  index = 0;
  model::described::each(fields, [&](const auto& f) {
    const auto& v = record.*f.member;
    ++index;
    if (f.slot.flagged() && !flags_written) {
      w.u8(flags);
      flags_written = true;
    }
    if (f.slot.kind == Slot::Value || (f.slot.kind == Slot::Later && index <= later_end)) {
      put(w, v);
    } else if constexpr (kIsOptional<std::remove_cvref_t<decltype(v)>>) {
      if (f.slot.kind == Slot::Optional && v) put(w, *v);
    }
  });
  return w.take();
}

// The record of exactly one payload of its description; nullopt for anything else, a flag the
// description does not know included. A payload that ends before a Later field leaves it at
// its default.
template <class Record, class Fields>
std::optional<Record> decode_described(vl::ByteView bytes, const Fields& fields) {
  Reader r(bytes);
  if (!version(r)) return std::nullopt;
  std::uint8_t known = 0;
  model::described::each(fields, [&](const auto& f) {
    if (f.slot.flagged()) known |= f.slot.mask;
  });
  Record record;
  std::uint8_t flags = 0;
  bool flags_read = false;
  bool refused = false;
  model::described::each(fields, [&](const auto& f) {
    auto& v = record.*f.member;
    if (refused) return;
    if (f.slot.flagged() && !flags_read) {
      flags = r.u8();
      flags_read = true;
      refused = (flags & ~known) != 0;
    }
    if (f.slot.kind == Slot::Value || (f.slot.kind == Slot::Later && r.left() > 0)) {
      get(r, v);
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, bool>) {
      if (f.slot.kind == Slot::Bit) v = (flags & f.slot.mask) != 0;
    } else if constexpr (kIsOptional<std::remove_cvref_t<decltype(v)>>) {
      if (f.slot.kind == Slot::Optional && (flags & f.slot.mask) != 0) get(r, v.emplace());
    }
  });
  if (refused) return std::nullopt;
  return done(r, std::move(record));
}

}  // namespace

KeyForm key_form(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::Session:
    case RecordKind::CrossedSession:
    case RecordKind::Device:
    case RecordKind::Contact:
    case RecordKind::Person:
    case RecordKind::Conversation:
    case RecordKind::Group:
    case RecordKind::Transfer:
      return KeyForm::Id;
    case RecordKind::Message:
    case RecordKind::Outbox:
      return KeyForm::Number;
    case RecordKind::Account:
    case RecordKind::Settings:
    case RecordKind::Groups:
      return KeyForm::None;
  }
  return KeyForm::None;
}

bool known_kind(std::uint8_t kind) noexcept {
  return kind >= static_cast<std::uint8_t>(RecordKind::Account) &&
         kind <= static_cast<std::uint8_t>(RecordKind::Transfer);
}

void ChangeSet::put(RecordKey key, vl::crypto::SecretBytes payload) {
  changes.push_back(RecordChange{key, false, std::move(payload)});
}

void ChangeSet::remove(RecordKey key) { changes.push_back(RecordChange{key, true, {}}); }

std::size_t ChangeSet::payload_bytes() const noexcept {
  std::size_t n = 0;
  for (const auto& c : changes) n += c.payload.size();
  return n;
}

std::size_t change_set_size(const ChangeSet& set) noexcept {
  std::size_t n = 1 + 4;
  for (const auto& c : set.changes) {
    n += 2 + key_size(c.key.kind);
    if (!c.removed) n += 4 + c.payload.size();
  }
  return n;
}

vl::crypto::SecretBytes encode_change_set(const ChangeSet& set) {
  Writer w(change_set_size(set));
  w.u8(kChangeSetVersion);
  w.u32(static_cast<std::uint32_t>(set.changes.size()));
  for (const auto& c : set.changes) {
    w.u8(static_cast<std::uint8_t>(c.key.kind));
    w.u8(c.removed ? kRemove : kPut);
    switch (key_form(c.key.kind)) {
      case KeyForm::Id:
        w.raw(c.key.id);
        break;
      case KeyForm::Number:
        w.u64(c.key.number);
        break;
      case KeyForm::None:
        break;
    }
    if (!c.removed) w.bytes(c.payload.view());
  }
  return w.take();
}

std::optional<ChangeSet> decode_change_set(vl::ByteView bytes) {
  Reader r(bytes);
  if (r.u8() != kChangeSetVersion) return std::nullopt;
  const std::uint32_t n = r.u32();
  // Each change takes two bytes at least.
  if (static_cast<std::size_t>(n) * 2 > r.left()) return std::nullopt;
  ChangeSet set;
  set.changes.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t kind = r.u8();
    const std::uint8_t op = r.u8();
    if (!r.ok() || !known_kind(kind) || (op != kPut && op != kRemove)) return std::nullopt;
    RecordChange c;
    c.key.kind = static_cast<RecordKind>(kind);
    switch (key_form(c.key.kind)) {
      case KeyForm::Id:
        c.key.id = r.fixed<32>();
        break;
      case KeyForm::Number:
        c.key.number = r.u64();
        break;
      case KeyForm::None:
        break;
    }
    c.removed = op == kRemove;
    if (!c.removed) c.payload = vl::crypto::SecretBytes(r.bytes());
    if (!r.ok()) return std::nullopt;
    set.changes.push_back(std::move(c));
  }
  if (!r.done()) return std::nullopt;
  return set;
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr std::uint8_t kDelivered = 1, kPending = 2, kRead = 4, kFailed = 8, kHasAtt = 16,
                       kHasFrom = 32, kHasWritten = 64, kHasNotice = 128;
// The flags byte is full: a later mark goes in a byte of its own at the record's end, written
// only when set, so every record written before it reads as it always did.
constexpr std::uint8_t kMaybeSent = 1;
}  // namespace

vl::crypto::SecretBytes encode_message(const model::ChatMessage& m) {
  Writer w =
      payload(64 + m.peer.size() + m.text.size() + m.digest.size() + (m.from ? m.from->size() : 0) +
              (m.att ? m.att->name.size() + m.att->mime.size() + 48 : 0));
  w.u8(static_cast<std::uint8_t>(m.direction));
  w.text(m.peer);
  w.text(m.text);
  w.u64(m.seq);
  w.i64(m.ts);
  std::uint8_t flags = 0;
  if (m.delivered) flags |= kDelivered;
  if (m.pending) flags |= kPending;
  if (m.read) flags |= kRead;
  if (m.failed) flags |= kFailed;
  if (m.att) flags |= kHasAtt;
  if (m.from) flags |= kHasFrom;
  if (m.written) flags |= kHasWritten;
  if (!m.notice.empty()) flags |= kHasNotice;
  w.u8(flags);
  w.text(m.digest);
  if (m.from) w.text(*m.from);
  if (m.written) w.i64(*m.written);
  if (!m.notice.empty()) w.text(m.notice);
  if (m.att) {
    w.text(m.att->name);
    w.text(m.att->mime);
    w.u64(m.att->held_size.value_or(0));
    // Records of the earlier form end at the size: the digest of a body in the body store is
    // told by what follows it.
    if (m.att->held_digest) w.raw(*m.att->held_digest);
  }
  if (m.maybe_sent) w.u8(kMaybeSent);
  return w.take();
}

std::optional<model::ChatMessage> decode_message(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::ChatMessage m;
  const std::uint8_t direction = r.u8();
  if (direction > 1) return std::nullopt;
  m.direction = static_cast<model::Direction>(direction);
  m.peer = r.text();
  m.text = r.text();
  m.seq = r.u64();
  m.ts = r.i64();
  const std::uint8_t flags = r.u8();
  m.delivered = (flags & kDelivered) != 0;
  m.pending = (flags & kPending) != 0;
  m.read = (flags & kRead) != 0;
  m.failed = (flags & kFailed) != 0;
  m.digest = r.text();
  if ((flags & kHasFrom) != 0) m.from = r.text();
  if ((flags & kHasWritten) != 0) m.written = r.i64();
  if ((flags & kHasNotice) != 0) m.notice = r.text();
  if ((flags & kHasAtt) != 0) {
    model::Attachment att;
    att.name = r.text();
    att.mime = r.text();
    att.held_size = r.u64();
    if (r.left() == 32) att.held_digest = r.fixed<32>();
    m.att = std::move(att);
  }
  if (r.left() > 0) {
    if (r.u8() != kMaybeSent) return std::nullopt;
    m.maybe_sent = true;
  }
  return done(r, std::move(m));
}

vl::crypto::SecretBytes encode_contact(const model::ContactCard& card) {
  const auto& b = card.bundle;
  Writer w = payload(32 + b.identity_ed25519.size() + 4 * 32 + 33 + 4 + b.pq_kem.size() +
                     b.signature.size() + 32);
  id(w, b.account_id);
  w.raw(b.identity_ed25519);
  w.raw(b.curve25519);
  w.raw(b.ed25519);
  w.raw(b.one_time_key);
  w.u8(b.fallback ? 1 : 0);
  if (b.fallback) w.raw(*b.fallback);
  w.bytes(b.pq_kem);
  w.raw(b.signature);
  w.raw(card.device_pub);
  return w.take();
}

std::optional<model::ContactCard> decode_contact(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::ContactCard card;
  auto& b = card.bundle;
  b.account_id = id<model::AccountIdTag>(r);
  b.identity_ed25519 = r.fixed<model::HYBRID_VK_LEN>();
  b.curve25519 = r.fixed<32>();
  b.ed25519 = r.fixed<32>();
  b.one_time_key = r.fixed<32>();
  if (r.flag()) b.fallback = r.fixed<32>();
  const vl::ByteView kem = r.bytes();
  b.pq_kem.assign(kem.begin(), kem.end());
  b.signature = r.fixed<model::HYBRID_SIG_LEN>();
  card.device_pub = r.fixed<32>();
  return done(r, std::move(card));
}

vl::crypto::SecretBytes encode_person(const PersonRecord& p) {
  return encode_described(p, kPersonFields);
}

std::optional<PersonRecord> decode_person(vl::ByteView payload_bytes) {
  return decode_described<PersonRecord>(payload_bytes, kPersonFields);
}

vl::crypto::SecretBytes encode_conversation(const ConversationRecord& c) {
  return encode_described(c, kConversationFields);
}

std::optional<ConversationRecord> decode_conversation(vl::ByteView payload_bytes) {
  return decode_described<ConversationRecord>(payload_bytes, kConversationFields);
}

vl::crypto::SecretBytes encode_group(const GroupRecord& g) {
  return encode_described(g, kGroupFields);
}

std::optional<GroupRecord> decode_group(vl::ByteView payload_bytes) {
  return decode_described<GroupRecord>(payload_bytes, kGroupFields);
}

vl::crypto::SecretBytes encode_outbox_item(const model::OutboxItem& item) {
  Writer w = payload(values_size(item, model::kOutboxItemFields));
  put_values(w, item, model::kOutboxItemFields);
  return w.take();
}

std::optional<model::OutboxItem> decode_outbox_item(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::OutboxItem item;
  get_values(r, item, model::kOutboxItemFields);
  return done(r, std::move(item));
}

vl::crypto::SecretBytes encode_settings(const SettingsRecord& s) {
  return encode_described(s, model::kAccountSettingsFields);
}

std::optional<SettingsRecord> decode_settings(vl::ByteView payload_bytes) {
  return decode_described<SettingsRecord>(payload_bytes, model::kAccountSettingsFields);
}

vl::crypto::SecretBytes encode_device(const model::Key32& device) {
  Writer w = payload(32);
  w.raw(device);
  return w.take();
}

std::optional<model::Key32> decode_device(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::Key32 out = r.fixed<32>();
  return done(r, out);
}

}  // namespace velsora::store

namespace velsora::store {

RecordKey transfer_key(const model::AccountId& sender, std::string_view id) {
  constexpr std::string_view kLabel = "velsora store transfer key";
  vl::Bytes named(kLabel.begin(), kLabel.end());
  vl::append(named, sender.view());
  named.insert(named.end(), id.begin(), id.end());
  RecordKey key;
  key.kind = RecordKind::Transfer;
  key.id = vl::crypto::sha256(named);
  return key;
}

// Its key's parts (sender and id) stand ahead of the transfer's own fields.
vl::crypto::SecretBytes encode_transfer(const model::AccountId& sender, std::string_view tid,
                                        const model::InboundTransfer& in) {
  Writer w = payload(32 + 4 + tid.size() + values_size(in, model::kTransferFields));
  id(w, sender);
  w.text(tid);
  put_values(w, in, model::kTransferFields);
  return w.take();
}

std::optional<model::HeldTransfer> decode_transfer(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::HeldTransfer t;
  t.sender = id<model::AccountIdTag>(r);
  t.id = r.text();
  get_values(r, t.transfer, model::kTransferFields);
  if (!r.done() || !model::count_pieces(t.transfer)) return std::nullopt;
  return t;
}

}  // namespace velsora::store
