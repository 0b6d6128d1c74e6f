#include <algorithm>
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

void ids(Writer& w, const std::vector<model::AccountId>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& x : v) id(w, x);
}
std::vector<model::AccountId> ids(Reader& r) {
  const std::uint32_t n = r.u32();
  std::vector<model::AccountId> out;
  // A count the bytes left cannot hold is refused before anything is reserved for it.
  if (static_cast<std::size_t>(n) * 32 > r.left()) {
    (void)r.raw(r.left() + 1);
    return out;
  }
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(id<model::AccountIdTag>(r));
  return out;
}

template <class T>
std::optional<T> done(Reader& r, T value) {
  if (!r.done()) return std::nullopt;
  return value;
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

namespace {
constexpr std::uint8_t kBlocked = 1, kVerified = 2, kStranger = 4, kHasAlias = 8;
constexpr std::uint8_t kMuted = 1, kPinned = 2, kHasTimer = 4, kHasRead = 8;
}  // namespace

vl::crypto::SecretBytes encode_person(const PersonRecord& p) {
  Writer w = payload(8 + (p.alias ? p.alias->size() : 0));
  std::uint8_t flags = 0;
  if (p.blocked) flags |= kBlocked;
  if (p.verified) flags |= kVerified;
  if (p.stranger) flags |= kStranger;
  if (p.alias) flags |= kHasAlias;
  w.u8(flags);
  if (p.alias) w.text(*p.alias);
  return w.take();
}

std::optional<PersonRecord> decode_person(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  PersonRecord p;
  const std::uint8_t flags = r.u8();
  if ((flags & ~(kBlocked | kVerified | kStranger | kHasAlias)) != 0) return std::nullopt;
  p.blocked = (flags & kBlocked) != 0;
  p.verified = (flags & kVerified) != 0;
  p.stranger = (flags & kStranger) != 0;
  if ((flags & kHasAlias) != 0) p.alias = r.text();
  return done(r, std::move(p));
}

vl::crypto::SecretBytes encode_conversation(const ConversationRecord& c) {
  Writer w = payload(20);
  std::uint8_t flags = 0;
  if (c.muted) flags |= kMuted;
  if (c.pinned) flags |= kPinned;
  if (c.disappearing) flags |= kHasTimer;
  if (c.read_upto) flags |= kHasRead;
  w.u8(flags);
  if (c.disappearing) w.u64(*c.disappearing);
  if (c.read_upto) w.u64(*c.read_upto);
  return w.take();
}

std::optional<ConversationRecord> decode_conversation(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  ConversationRecord c;
  const std::uint8_t flags = r.u8();
  if ((flags & ~(kMuted | kPinned | kHasTimer | kHasRead)) != 0) return std::nullopt;
  c.muted = (flags & kMuted) != 0;
  c.pinned = (flags & kPinned) != 0;
  if ((flags & kHasTimer) != 0) c.disappearing = r.u64();
  if ((flags & kHasRead) != 0) c.read_upto = r.u64();
  return done(r, std::move(c));
}

vl::crypto::SecretBytes encode_group(const GroupRecord& g) {
  std::size_t reserve = 40;
  if (g.meta)
    reserve += g.meta->name.size() + 48 + 32 * (g.meta->members.size() + g.meta->pending.size());
  Writer w = payload(reserve);
  w.u8(g.meta ? 1 : 0);
  if (g.meta) {
    w.text(g.meta->name);
    id(w, g.meta->creator);
    ids(w, g.meta->members);
    ids(w, g.meta->pending);
    w.u8(g.meta->ended ? 1 : 0);
  }
  w.u8(g.salt ? 1 : 0);
  if (g.salt) w.raw(*g.salt);
  return w.take();
}

std::optional<GroupRecord> decode_group(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  GroupRecord g;
  if (r.flag()) {
    model::GroupMeta meta;
    meta.name = r.text();
    meta.creator = id<model::AccountIdTag>(r);
    meta.members = ids(r);
    meta.pending = ids(r);
    meta.ended = r.flag();
    g.meta = std::move(meta);
  }
  if (r.flag()) g.salt = r.fixed<32>();
  return done(r, std::move(g));
}

vl::crypto::SecretBytes encode_outbox_item(const model::OutboxItem& item) {
  Writer w = payload(48 + item.payload.size());
  id(w, item.peer);
  w.u64(item.seq);
  w.bytes(item.payload);
  return w.take();
}

std::optional<model::OutboxItem> decode_outbox_item(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::OutboxItem item;
  item.peer = id<model::AccountIdTag>(r);
  item.seq = r.u64();
  const vl::ByteView b = r.bytes();
  item.payload.assign(b.begin(), b.end());
  return done(r, std::move(item));
}

namespace {
constexpr std::uint8_t kReceiveOk = 1, kReadReceipts = 2, kHasVrfPin = 4, kHasLogPin = 8,
                       kHasUsername = 16;
}  // namespace

vl::crypto::SecretBytes encode_settings(const SettingsRecord& s) {
  Writer w = payload(32 + (s.kt_vrf_pin ? s.kt_vrf_pin->size() + 4 : 0) +
                     (s.kt_log_pin ? s.kt_log_pin->size() : 0) +
                     (s.my_username ? s.my_username->size() + 4 : 0) + 32 * s.acks_owed.size());
  w.u64(s.seq);
  std::uint8_t flags = 0;
  if (s.last_receive_ok) flags |= kReceiveOk;
  if (s.send_read_receipts) flags |= kReadReceipts;
  if (s.kt_vrf_pin) flags |= kHasVrfPin;
  if (s.kt_log_pin) flags |= kHasLogPin;
  if (s.my_username) flags |= kHasUsername;
  w.u8(flags);
  if (s.kt_vrf_pin) w.bytes(*s.kt_vrf_pin);
  if (s.kt_log_pin) w.raw(*s.kt_log_pin);
  if (s.my_username) w.text(*s.my_username);
  w.u32(static_cast<std::uint32_t>(s.acks_owed.size()));
  for (const auto& a : s.acks_owed) id(w, a);
  return w.take();
}

std::optional<SettingsRecord> decode_settings(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  SettingsRecord s;
  s.seq = r.u64();
  const std::uint8_t flags = r.u8();
  if ((flags & ~(kReceiveOk | kReadReceipts | kHasVrfPin | kHasLogPin | kHasUsername)) != 0)
    return std::nullopt;
  s.last_receive_ok = (flags & kReceiveOk) != 0;
  s.send_read_receipts = (flags & kReadReceipts) != 0;
  if ((flags & kHasVrfPin) != 0) {
    const vl::ByteView pin = r.bytes();
    s.kt_vrf_pin = vl::Bytes(pin.begin(), pin.end());
  }
  if ((flags & kHasLogPin) != 0) s.kt_log_pin = r.fixed<model::HYBRID_VK_LEN>();
  if ((flags & kHasUsername) != 0) s.my_username = r.text();
  const std::uint32_t n = r.u32();
  if (static_cast<std::size_t>(n) * 32 > r.left()) return std::nullopt;
  s.acks_owed.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) s.acks_owed.push_back(id<model::EnvelopeIdTag>(r));
  return done(r, std::move(s));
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

vl::crypto::SecretBytes encode_transfer(const model::AccountId& sender, std::string_view tid,
                                        const model::InboundTransfer& in) {
  std::size_t size =
      64 + tid.size() + in.name.size() + in.mime.size() + in.last_piece_digest.size();
  for (const auto& [_, part] : in.parts) size += 8 + part.size();
  Writer w = payload(size);
  id(w, sender);
  w.text(tid);
  w.text(in.name);
  w.text(in.mime);
  w.i64(in.started_at);
  w.u32(in.total);
  w.text(in.last_piece_digest);
  w.u32(static_cast<std::uint32_t>(in.parts.size()));
  for (const auto& [index, part] : in.parts) {
    w.u32(index);
    w.bytes(part);
  }
  return w.take();
}

std::optional<model::HeldTransfer> decode_transfer(vl::ByteView payload_bytes) {
  Reader r(payload_bytes);
  if (!version(r)) return std::nullopt;
  model::HeldTransfer t;
  model::InboundTransfer& in = t.transfer;
  t.sender = id<model::AccountIdTag>(r);
  t.id = r.text();
  in.name = r.text();
  in.mime = r.text();
  in.started_at = r.i64();
  in.total = r.u32();
  in.last_piece_digest = r.text();
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.left() > 0; ++i) {
    const std::uint32_t index = r.u32();
    const vl::ByteView part = r.bytes();
    if (index >= in.total || in.parts.contains(index)) return std::nullopt;
    in.received_bytes += part.size();
    in.parts.emplace(index, vl::Bytes(part.begin(), part.end()));
  }
  if (in.parts.size() != n) return std::nullopt;
  return done(r, std::move(t));
}

}  // namespace velsora::store
