// The controller's state as the store's typed records: what changed since the last write, told
// as a change set, and change sets read back from a journal applied on top of a restored
// snapshot.

#include <algorithm>
#include <map>
#include <velsora/client/client.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/session/peer_session.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>

#include "controller_core.hpp"
#include "controller_strangers.hpp"
#include "record_binding.hpp"

namespace velsora::controller {

using store::RecordKey;
using store::RecordKind;

namespace {

// The settings record as it stands now, or (written) as the files hold it.
store::SettingsRecord settings_of(const AppController& c, bool written) {
  store::SettingsRecord s;
  bind_settings(in(c), s, [written](auto& setting, const auto& tracked) {
    setting = written ? tracked.as_written() : tracked.get();
  });
  return s;
}

// Each part differs from what it held before its first change, or was never changed.
bool settings_changed(const AppController& c) {
  store::SettingsRecord unused;
  bool changed = false;
  bind_settings(in(c), unused, [&](auto&, const auto& tracked) { changed |= tracked.changed(); });
  return changed;
}

// A tracked set's or map's key as it is now, or (written) as the files hold it.
template <class K>
bool held(const TrackedSet<K>& set, const K& k, bool written) {
  return written ? set.as_written(k) : set.contains(k);
}
template <class K, class V>
std::optional<V> held(const TrackedMap<K, V>& map, const K& k, bool written) {
  if (written) {
    const V* v = map.as_written(k);
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  auto it = map.find(k);
  return it == map.end() ? std::nullopt : std::optional<V>(it->second);
}

// A keyed record as its columns hold it now, or (written) as the files hold it; none for a key
// no column holds.
template <class Record, class Id, class Bind>
std::optional<Record> record_of(const Id& id, bool written, Bind bind) {
  Record r;
  bind([&](auto field, const auto& column) { r.*field = held(column, id, written); });
  if (r == Record{}) return std::nullopt;
  return r;
}

std::optional<store::PersonRecord> person_of(const AppController& c, const AccountId& id,
                                             bool written) {
  return record_of<store::PersonRecord>(id, written, [&](auto f) { bind_person(in(c), f); });
}

std::optional<store::ConversationRecord> conversation_of(const AppController& c,
                                                         const ConversationId& id, bool written) {
  return record_of<store::ConversationRecord>(id, written,
                                              [&](auto f) { bind_conversation(in(c), f); });
}

std::optional<store::GroupRecord> group_of(const AppController& c, const GroupId& id,
                                           bool written) {
  return record_of<store::GroupRecord>(id, written, [&](auto f) { bind_group(in(c), f); });
}

// Tells each record some column of which (bind(f) being the record's binding) noted a change:
// its new value, or removed where it holds nothing now, unless it is what the files hold
// already (a change undone before the write). A record is absent from the files exactly when
// it holds nothing.
template <class Id, class Of, class Encode, class Bind>
void tell_noted(store::ChangeSet& set, RecordKind kind, const AppController& c, Of of,
                Encode encode, Bind bind) {
  std::vector<Id> ids;
  bind([&](auto, const auto& column) {
    for (const auto& entry : column.touched()) ids.push_back(entry.first);
  });
  std::sort(ids.begin(), ids.end(), [](const Id& a, const Id& b) { return a.raw() < b.raw(); });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const Id& id : ids) {
    auto now = of(c, id, false);
    if (now == of(c, id, true)) continue;
    if (now) {
      set.put(RecordKey::of(kind, id), encode(*now));
    } else {
      set.remove(RecordKey::of(kind, id));
    }
  }
}

// Every part that notes its changes forgets them: the files hold them now.
void forget_noted(AppController& c) noexcept {
  store::SettingsRecord unused;
  bind_settings(in(c), unused, [](auto&, auto& tracked) { tracked.forget_touched(); });
  in(c).people.contacts.forget_touched();
  const auto forget = [](auto, auto& column) { column.forget_touched(); };
  bind_person(in(c), forget);
  bind_conversation(in(c), forget);
  bind_group(in(c), forget);
  auto& id = in(c).identity;
  id.client.sessions.forget_touched();
  id.client.crossed.forget_touched();
  id.client.peer_device.forget_touched();
  in(c).chats.log.changes_written();
}

// Tells each peer whose entry noted a change, in the order of peers: its stored form where its
// stamp moved from the one the files hold, removed where it is gone.
template <class Map, class Encode>
void tell_peers(store::ChangeSet& set, RecordKind kind, const Map& map, Encode encode) {
  using Before = typename Map::Before::value_type;
  std::vector<const Before*> noted;
  noted.reserve(map.touched().size());
  for (const Before& entry : map.touched()) noted.push_back(&entry);
  const client::AccountIdLess less;
  std::sort(noted.begin(), noted.end(),
            [&](const Before* a, const Before* b) { return less(a->first, b->first); });
  for (const Before* entry : noted) {
    const auto& [peer, before] = *entry;
    auto now = map.find(peer);
    if (now == map.end()) {
      if (before) set.remove(RecordKey::of(kind, peer));
    } else if (!before || !(*before == Map::stamp(now->second))) {
      set.put(RecordKey::of(kind, peer), encode(peer, now->second));
    }
  }
}

// Gives every queued item without a record key the next one, in queue order.
void key_outbox(AppController& c) {
  WrittenRecords& w = in(c).host.written;
  for (auto& item : in(c).delivery.outbox) {
    if (item.record == 0) item.record = w.next_outbox_record++;
  }
}

}  // namespace

std::optional<store::ChangeSet> change_set(AppController& c, vl::crypto::FixedView<32> key) {
  WrittenRecords& was = in(c).host.written;
  if (!was.valid || in(c).chats.log.rewritten()) return std::nullopt;
  WrittenRecords& next = in(c).host.telling;
  store::ChangeSet set;
  const client::Client& client = in(c).identity.client;

  next.account_stamp = client::account_stamp(client);
  if (next.account_stamp != was.account_stamp)
    set.put(RecordKey::of(RecordKind::Account), client::account_record(client, key));

  tell_peers(set, RecordKind::Session, client.sessions, [&](const AccountId& peer, const auto&) {
    return vl::crypto::SecretBytes(client::session_pickle(client, peer, key));
  });
  tell_peers(set, RecordKind::CrossedSession, client.crossed,
             [&](const AccountId&, const auto& crossed) {
               return vl::crypto::SecretBytes(client::crossed_session_pickle(crossed, key));
             });
  tell_peers(set, RecordKind::Device, client.peer_device,
             [](const AccountId&, const client::DevicePublicKey& device) {
               return store::encode_device(device);
             });

  for (const auto& [id, before] : in(c).people.contacts.touched()) {
    auto it = in(c).people.contacts.find(id);
    if (it != in(c).people.contacts.end()) {
      set.put(RecordKey::of(RecordKind::Contact, id), store::encode_contact(it->second));
    } else {
      set.remove(RecordKey::of(RecordKind::Contact, id));
    }
  }

  tell_noted<AccountId>(set, RecordKind::Person, c, person_of, store::encode_person,
                        [&](auto f) { bind_person(in(c), f); });
  tell_noted<ConversationId>(set, RecordKind::Conversation, c, conversation_of,
                             store::encode_conversation,
                             [&](auto f) { bind_conversation(in(c), f); });
  tell_noted<GroupId>(set, RecordKind::Group, c, group_of, store::encode_group,
                      [&](auto f) { bind_group(in(c), f); });

  const MessageLog& log = in(c).chats.log;
  for (const std::uint64_t seq : log.changed_seqs()) {
    if (const ChatMessage* m = log.find_seq(seq)) {
      set.put(RecordKey::of(RecordKind::Message, seq), store::encode_message(*m));
    }
  }
  for (const std::uint64_t seq : log.removed_seqs())
    set.remove(RecordKey::of(RecordKind::Message, seq));

  key_outbox(c);
  next.outbox.clear();
  for (const auto& item : in(c).delivery.outbox) next.outbox.push_back(item.record);
  for (const auto& item : in(c).delivery.outbox) {
    if (!std::binary_search(was.outbox.begin(), was.outbox.end(), item.record))
      set.put(RecordKey::of(RecordKind::Outbox, item.record), store::encode_outbox_item(item));
  }
  {
    std::vector<std::uint64_t> now_sorted = next.outbox;
    std::sort(now_sorted.begin(), now_sorted.end());
    for (const std::uint64_t r : was.outbox) {
      if (!std::binary_search(now_sorted.begin(), now_sorted.end(), r))
        set.remove(RecordKey::of(RecordKind::Outbox, r));
    }
    next.outbox = std::move(now_sorted);
  }
  next.next_outbox_record = was.next_outbox_record;

  if (settings_changed(c))
    set.put(RecordKey::of(RecordKind::Settings), store::encode_settings(settings_of(c, false)));

  next.groups_state.reset();
  if (const vl::crypto::SecretBytes* state = in(c).mls.export_state()) {
    next.groups_state = vl::crypto::sha256(state->view());
    if (next.groups_state != was.groups_state)
      set.put(RecordKey::of(RecordKind::Groups), vl::crypto::SecretBytes(state->view()));
  } else if (was.groups_state) {
    set.remove(RecordKey::of(RecordKind::Groups));
  }

  // Both maps are ordered by sender and id.
  next.transfers.clear();
  {
    auto w = was.transfers.begin();
    for (const auto& [held, transfer] : in(c).delivery.chunks) {
      while (w != was.transfers.end() && w->first < held) {
        set.remove(store::transfer_key(w->first.first, w->first.second));
        ++w;
      }
      const bool same =
          w != was.transfers.end() && w->first == held && w->second == transfer.revision;
      if (!same) {
        set.put(store::transfer_key(held.first, held.second),
                store::encode_transfer(held.first, held.second, transfer));
      }
      if (w != was.transfers.end() && w->first == held) ++w;
      next.transfers.emplace_hint(next.transfers.end(), held, transfer.revision);
    }
    for (; w != was.transfers.end(); ++w)
      set.remove(store::transfer_key(w->first.first, w->first.second));
  }
  next.valid = true;
  return set;
}

store::ChangeSet outbox_keys_of_a_snapshot(const AppController& c) {
  store::ChangeSet set;
  std::uint64_t next = 1;
  bool same = true;
  for (const auto& item : in(c).delivery.outbox) same = same && item.record == next++;
  if (same) return set;
  next = 1;
  for (const auto& item : in(c).delivery.outbox)
    set.put(RecordKey::of(RecordKind::Outbox, next++), store::encode_outbox_item(item));
  for (const std::uint64_t r : in(c).host.written.outbox)
    if (r >= next) set.remove(RecordKey::of(RecordKind::Outbox, r));
  return set;
}

void outbox_keyed_as_a_snapshot(AppController& c) {
  WrittenRecords& w = in(c).host.written;
  std::uint64_t next = 1;
  w.outbox.clear();
  for (auto& item : in(c).delivery.outbox) {
    item.record = next++;
    w.outbox.push_back(item.record);
  }
  w.next_outbox_record = next;
}

void change_set_written(AppController& c) noexcept {
  WrittenRecords& was = in(c).host.written;
  WrittenRecords& told = in(c).host.telling;
  std::swap(was, told);
  told = WrittenRecords{};
  told.next_outbox_record = 1;
  forget_noted(c);
}

void state_written(AppController& c, StateWritten how) {
  WrittenRecords& w = in(c).host.written;
  std::uint64_t next = w.next_outbox_record;
  if (how == StateWritten::Snapshot) {
    // A whole snapshot holds the outbox in its order and no keys: a start gives its items the
    // keys 1, 2, ... in that order, and so does this process from now on.
    next = 1;
    for (auto& item : in(c).delivery.outbox) item.record = next++;
  }
  // Else the keys are those the journal's records gave them, and go on from the highest.
  w = WrittenRecords{};
  w.next_outbox_record = next;
  for (const auto& item : in(c).delivery.outbox) w.outbox.push_back(item.record);
  std::sort(w.outbox.begin(), w.outbox.end());
  const client::Client& client = in(c).identity.client;
  w.account_stamp = client::account_stamp(client);
  for (const auto& [held, transfer] : in(c).delivery.chunks)
    w.transfers.emplace_hint(w.transfers.end(), held, transfer.revision);
  if (const vl::crypto::SecretBytes* state = in(c).mls.export_state())
    w.groups_state = vl::crypto::sha256(state->view());
  w.valid = true;
  in(c).host.telling = WrittenRecords{};
  forget_noted(c);
}

void set_attachment_bodies(AppController& c, store::AttachmentBodies& bodies, bool already_there) {
  store::AttachmentBodies* old = in(c).host.bodies;
  if (old == &bodies) return;
  // What the controller held itself goes to the host's bodies, message by message.
  for (const ChatMessage& m : in(c).chats.log) {
    if (already_there || !m.att || !m.att->held_size) continue;
    if (auto b64 = old->read_b64(m.seq)) {
      if (auto raw = vl::crypto::base64_decode_secret(*b64)) (void)bodies.put(m.seq, raw->view());
      vl::crypto::wipe(b64->data(), b64->size());
    }
  }
  in(c).host.bodies = &bodies;
  in(c).host.own_bodies.reset();
  in(c).chats.log.set_bodies(&bodies);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Puts a message in its place by seq (the log is kept in the order of its numbers).
void upsert_message(AppController& c, ChatMessage m) {
  MessageLog& log = in(c).chats.log;
  const auto& all = log.messages();
  auto at = std::lower_bound(all.begin(), all.end(), m.seq,
                             [](const ChatMessage& x, std::uint64_t s) { return x.seq < s; });
  if (at != all.end() && at->seq == m.seq) {
    log.edit(static_cast<std::size_t>(at - all.begin())) = std::move(m);
    return;
  }
  if (at == all.end()) {
    log.push_back(std::move(m));
    return;
  }
  // A message that belongs before later ones: the log is put together again in order.
  std::vector<ChatMessage>& edited = log.edit_all();
  edited.insert(edited.begin() + (at - all.begin()), std::move(m));
}

// A keyed record held whole in one map (a device key, a card): its removal erases it.
template <class Map, class Key, class Decode>
bool apply_whole(Map& map, const Key& key, const store::RecordChange& change, Decode decode) {
  if (change.removed) {
    map.erase(key);
    return true;
  }
  auto value = decode(change.payload.view());
  if (!value) return false;
  map.insert_or_assign(key, std::move(*value));
  return true;
}

// A keyed record whose fields the controller keeps in columns (record_binding.hpp): its
// removal is its empty value, which takes the key out of every column.
template <class Record, class Key, class Decode, class Bind>
bool apply_columns(const Key& key, const store::RecordChange& change, Decode decode, Bind bind) {
  Record r;
  if (!change.removed) {
    auto decoded = decode(change.payload.view());
    if (!decoded) return false;
    r = std::move(*decoded);
  }
  bind([&](auto field, auto& column) { put_column(column, key, std::move(r.*field)); });
  return true;
}

bool apply_session(AppController& c, const store::RecordChange& change,
                   vl::crypto::FixedView<32> key) {
  client::Client& client = in(c).identity.client;
  const AccountId peer(change.key.id);
  client.saved_sessions.entries.erase(peer);
  if (change.removed) {
    client.sessions.erase(peer);
    return true;
  }
  const vl::ByteView p = change.payload.view();
  auto s = session::unpickle_session(p, key);
  if (!s) return false;
  client.saved_sessions.entries.insert_or_assign(
      peer, client::Client::SavedSession{s->revision, vl::Bytes(p.begin(), p.end())});
  client.sessions.insert_or_assign(peer, std::move(*s));
  return true;
}

bool apply_crossed_session(AppController& c, const store::RecordChange& change,
                           vl::crypto::FixedView<32> key) {
  client::Client& client = in(c).identity.client;
  const AccountId peer(change.key.id);
  client.crossed.erase(peer);
  if (change.removed) return true;
  const vl::ByteView p = change.payload.view();
  auto s = session::unpickle_session(p, key);
  if (!s) return false;
  client::Client::CrossedSession kept(std::move(*s));
  kept.pickled = kept.session.revision;
  kept.pickle.assign(p.begin(), p.end());
  kept.key_digest = vl::crypto::sha256(vl::ByteView(key.data(), key.size()));
  client.crossed.insert_or_assign(peer, std::move(kept));
  return true;
}

bool apply_message(AppController& c, const store::RecordChange& change) {
  const std::uint64_t seq = change.key.number;
  if (change.removed) {
    (void)in(c).chats.log.erase_if([&](const ChatMessage& m) { return m.seq == seq; });
    return true;
  }
  auto m = store::decode_message(change.payload.view());
  if (!m || m->seq != seq) return false;
  upsert_message(c, std::move(*m));
  return true;
}

bool apply_outbox(AppController& c, const store::RecordChange& change) {
  const std::uint64_t record = change.key.number;
  auto& outbox = in(c).delivery.outbox;
  auto at = std::find_if(outbox.begin(), outbox.end(),
                         [&](const OutboxItem& i) { return i.record == record; });
  if (change.removed) {
    if (at != outbox.end()) outbox.erase(at);
    return true;
  }
  auto item = store::decode_outbox_item(change.payload.view());
  if (!item) return false;
  item->record = record;
  if (at != outbox.end()) {
    *at = std::move(*item);
    return true;
  }
  // Items keep the order they were queued in, which their keys follow.
  auto later = std::find_if(outbox.begin(), outbox.end(),
                            [&](const OutboxItem& i) { return i.record > record; });
  outbox.insert(later, std::move(*item));
  return true;
}

bool apply_settings(AppController& c, const store::RecordChange& change) {
  if (change.removed) return false;
  auto s = store::decode_settings(change.payload.view());
  if (!s) return false;
  bind_settings(in(c), *s, [](auto& setting, auto& state) { state = std::move(setting); });
  return true;
}

bool apply_transfer(AppController& c, const store::RecordChange& change) {
  const RecordKey& k = change.key;
  auto& chunks = in(c).delivery.chunks;
  if (change.removed) {
    std::erase_if(chunks, [&](const auto& entry) {
      return store::transfer_key(entry.first.first, entry.first.second) == k;
    });
    return true;
  }
  auto t = store::decode_transfer(change.payload.view());
  if (!t || store::transfer_key(t->sender, t->id) != k) return false;
  chunks.insert_or_assign(std::make_pair(t->sender, std::move(t->id)), std::move(t->transfer));
  return true;
}

bool apply_group_engine(AppController& c, const store::RecordChange& change) {
  if (change.removed) {
    in(c).mls.engine.reset();
    return true;
  }
  const vl::ByteView p = change.payload.view();
  MlsEngineEnvironment env;
  env.random = in(c).host.env.random;
  env.account = &in(c).identity.client.identity;
  auto engine = import_engine_state(p, std::move(env));
  if (!engine) return false;
  in(c).mls.restore(std::move(*engine), p);
  return true;
}

bool apply_one(AppController& c, const store::RecordChange& change, vl::crypto::FixedView<32> key) {
  const RecordKey& k = change.key;
  const ControllerCore core = in(c);
  switch (k.kind) {
    case RecordKind::Account:
      return !change.removed &&
             client::apply_account_record(core.identity.client, change.payload.view(), key)
                 .has_value();
    case RecordKind::Session:
      return apply_session(c, change, key);
    case RecordKind::CrossedSession:
      return apply_crossed_session(c, change, key);
    case RecordKind::Device:
      return apply_whole(core.identity.client.peer_device, AccountId(k.id), change,
                         store::decode_device);
    case RecordKind::Contact:
      return apply_whole(core.people.contacts, AccountId(k.id), change, store::decode_contact);
    case RecordKind::Person:
      return apply_columns<store::PersonRecord>(AccountId(k.id), change, store::decode_person,
                                                [&](auto put) { bind_person(core, put); });
    case RecordKind::Conversation:
      return apply_columns<store::ConversationRecord>(
          ConversationId(k.id), change, store::decode_conversation,
          [&](auto put) { bind_conversation(core, put); });
    case RecordKind::Group:
      return apply_columns<store::GroupRecord>(GroupId(k.id), change, store::decode_group,
                                               [&](auto put) { bind_group(core, put); });
    case RecordKind::Message:
      return apply_message(c, change);
    case RecordKind::Outbox:
      return apply_outbox(c, change);
    case RecordKind::Settings:
      return apply_settings(c, change);
    case RecordKind::Transfer:
      return apply_transfer(c, change);
    case RecordKind::Groups:
      return apply_group_engine(c, change);
  }
  return false;
}

}  // namespace

bool apply_change_sets(AppController& c, std::span<const store::ChangeSet* const> sets,
                       vl::crypto::FixedView<32> key) {
  // Every change is a whole record: only the last one of each key counts. The account and the
  // sessions go first (the group engine is rebuilt on the account's identity), the outbox in
  // the order of its keys.
  std::map<RecordKey, const store::RecordChange*> last;
  for (const store::ChangeSet* set : sets) {
    for (const store::RecordChange& change : set->changes)
      last.insert_or_assign(change.key, &change);
  }
  // The outbox as the snapshot held it has the keys 1, 2, ... in its order.
  {
    std::uint64_t next = 1;
    for (auto& item : in(c).delivery.outbox) item.record = next++;
  }
  for (const auto& [k, change] : last) {
    if (!apply_one(c, *change, key)) return false;
  }
  // Outbox keys from here on continue after the highest used.
  std::uint64_t highest = 0;
  for (const auto& item : in(c).delivery.outbox) highest = std::max(highest, item.record);
  for (const auto& [k, change] : last)
    if (k.kind == RecordKind::Outbox) highest = std::max(highest, k.number);
  in(c).host.written.next_outbox_record = highest + 1;
  drop_strangers_without_cards(c);
  return true;
}

}  // namespace velsora::controller
