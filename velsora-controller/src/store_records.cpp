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

namespace velsora::controller {

using store::RecordKey;
using store::RecordKind;

namespace {

store::SettingsRecord settings_of(const AppController& c) {
  store::SettingsRecord s;
  s.seq = in(c).chats.seq;
  s.last_receive_ok = in(c).delivery.last_receive_ok;
  s.send_read_receipts = in(c).chats.send_read_receipts;
  s.kt_vrf_pin = in(c).identity.kt_vrf_pin;
  s.kt_log_pin = in(c).identity.kt_log_pin;
  s.my_username = in(c).identity.my_username;
  s.acks_owed = in(c).delivery.acks_owed;
  return s;
}

std::unordered_map<AccountId, store::PersonRecord> people_of(const AppController& c) {
  std::unordered_map<AccountId, store::PersonRecord> out;
  const auto& p = in(c).people;
  for (const auto& id : p.blocked) out[id].blocked = true;
  for (const auto& id : p.verified) out[id].verified = true;
  for (const auto& id : p.strangers) out[id].stranger = true;
  for (const auto& [id, alias] : p.aliases) out[id].alias = alias;
  return out;
}

std::unordered_map<ConversationId, store::ConversationRecord> conversations_of(
    const AppController& c) {
  std::unordered_map<ConversationId, store::ConversationRecord> out;
  const auto& ch = in(c).chats;
  for (const auto& id : ch.muted) out[id].muted = true;
  for (const auto& id : ch.pinned) out[id].pinned = true;
  for (const auto& [id, secs] : ch.disappearing) out[id].disappearing = secs;
  for (const auto& [id, upto] : ch.read_upto) out[id].read_upto = upto;
  return out;
}

std::unordered_map<GroupId, store::GroupRecord> groups_of(const AppController& c) {
  std::unordered_map<GroupId, store::GroupRecord> out;
  for (const auto& [id, meta] : in(c).mls.groups) out[id].meta = meta;
  for (const auto& [id, salt] : in(c).mls.group_salts) out[id].salt = salt;
  return out;
}

// Tells every entry of `now` that differs from `was` as a new value, and every entry of `was`
// that `now` lacks as removed.
template <class Id, class Record, class Encode>
void tell_map(store::ChangeSet& set, RecordKind kind, const std::unordered_map<Id, Record>& was,
              const std::unordered_map<Id, Record>& now, Encode encode) {
  for (const auto& [id, record] : now) {
    auto it = was.find(id);
    if (it == was.end() || !(it->second == record))
      set.put(RecordKey::of(kind, id), encode(record));
  }
  for (const auto& [id, record] : was) {
    if (!now.contains(id)) set.remove(RecordKey::of(kind, id));
  }
}

// Both maps are ordered by peer: one walk tells which sessions moved, came or went, and only
// those are noted in `moved`.
template <class Sessions, class Pickle, class Revision>
void tell_sessions(store::ChangeSet& set, RecordKind kind, const Sessions& now,
                   const WrittenRecords::ByPeer<std::uint64_t>& was,
                   std::vector<std::pair<AccountId, std::optional<std::uint64_t>>>& moved,
                   Pickle pickle, Revision revision) {
  moved.clear();
  const client::AccountIdLess less;
  auto w = was.begin();
  for (const auto& [peer, s] : now) {
    while (w != was.end() && less(w->first, peer)) {
      set.remove(RecordKey::of(kind, w->first));
      moved.emplace_back(w->first, std::nullopt);
      ++w;
    }
    const std::uint64_t rev = revision(s);
    const bool held = w != was.end() && w->first == peer;
    if (!held || w->second != rev) {
      set.put(RecordKey::of(kind, peer), vl::crypto::SecretBytes(pickle(peer, s)));
      moved.emplace_back(peer, rev);
    }
    if (held) ++w;
  }
  for (; w != was.end(); ++w) {
    set.remove(RecordKey::of(kind, w->first));
    moved.emplace_back(w->first, std::nullopt);
  }
}

// Puts what moved into the list it was told against, which stays in the order of peers.
template <class Value>
void apply_moved(WrittenRecords::ByPeer<Value>& list,
                 std::vector<std::pair<AccountId, std::optional<Value>>>& moved) {
  const client::AccountIdLess less;
  for (auto& [peer, value] : moved) {
    auto at = std::lower_bound(list.begin(), list.end(), peer,
                               [&](const auto& e, const AccountId& p) { return less(e.first, p); });
    const bool held = at != list.end() && at->first == peer;
    if (value) {
      if (held) {
        at->second = std::move(*value);
      } else {
        list.insert(at, {peer, std::move(*value)});
      }
    } else if (held) {
      list.erase(at);
    }
  }
  moved.clear();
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
  ToldRecords& told = in(c).host.telling;
  WrittenRecords& next = told.whole;
  store::ChangeSet set;
  const client::Client& client = in(c).identity.client;

  next.account_stamp = client::account_stamp(client);
  if (next.account_stamp != was.account_stamp)
    set.put(RecordKey::of(RecordKind::Account), client::account_record(client, key));

  tell_sessions(
      set, RecordKind::Session, client.sessions, was.sessions, told.sessions,
      [&](const AccountId& peer, const auto&) -> const vl::Bytes& {
        return client::session_pickle(client, peer, key);
      },
      [](const auto& s) { return s.revision; });
  tell_sessions(
      set, RecordKind::CrossedSession, client.crossed, was.crossed, told.crossed,
      [&](const AccountId&, const auto& crossed) -> const vl::Bytes& {
        return client::crossed_session_pickle(crossed, key);
      },
      [](const auto& crossed) { return crossed.session.revision; });
  told.devices.clear();
  {
    const client::AccountIdLess less;
    auto w = was.devices.begin();
    for (const auto& [peer, device] : client.peer_device) {
      while (w != was.devices.end() && less(w->first, peer)) {
        set.remove(RecordKey::of(RecordKind::Device, w->first));
        told.devices.emplace_back(w->first, std::nullopt);
        ++w;
      }
      const bool held = w != was.devices.end() && w->first == peer;
      if (!held || w->second != device) {
        set.put(RecordKey::of(RecordKind::Device, peer), store::encode_device(device));
        told.devices.emplace_back(peer, device);
      }
      if (held) ++w;
    }
    for (; w != was.devices.end(); ++w) {
      set.remove(RecordKey::of(RecordKind::Device, w->first));
      told.devices.emplace_back(w->first, std::nullopt);
    }
  }

  for (const AccountId& id : in(c).people.contacts.touched()) {
    auto it = in(c).people.contacts.find(id);
    if (it != in(c).people.contacts.end()) {
      set.put(RecordKey::of(RecordKind::Contact, id), store::encode_contact(it->second));
    } else {
      set.remove(RecordKey::of(RecordKind::Contact, id));
    }
  }

  next.people = people_of(c);
  tell_map(set, RecordKind::Person, was.people, next.people, store::encode_person);
  next.conversations = conversations_of(c);
  tell_map(set, RecordKind::Conversation, was.conversations, next.conversations,
           store::encode_conversation);
  next.groups = groups_of(c);
  tell_map(set, RecordKind::Group, was.groups, next.groups, store::encode_group);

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

  next.settings = settings_of(c);
  if (!(next.settings == was.settings))
    set.put(RecordKey::of(RecordKind::Settings), store::encode_settings(next.settings));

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
  ToldRecords& told = in(c).host.telling;
  // The per-peer maps take what moved; every other part is the value told.
  told.whole.sessions = std::move(was.sessions);
  told.whole.crossed = std::move(was.crossed);
  told.whole.devices = std::move(was.devices);
  std::swap(was, told.whole);
  apply_moved(was.sessions, told.sessions);
  apply_moved(was.crossed, told.crossed);
  apply_moved(was.devices, told.devices);
  told.whole = WrittenRecords{};
  told.whole.next_outbox_record = 1;
  in(c).people.contacts.forget_touched();
  in(c).chats.log.changes_written();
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
  for (const auto& [peer, s] : client.sessions) w.sessions.emplace_back(peer, s.revision);
  for (const auto& [peer, crossed] : client.crossed)
    w.crossed.emplace_back(peer, crossed.session.revision);
  for (const auto& [held, transfer] : in(c).delivery.chunks)
    w.transfers.emplace_hint(w.transfers.end(), held, transfer.revision);
  for (const auto& [peer, d] : client.peer_device) w.devices.emplace_back(peer, d);
  w.people = people_of(c);
  w.conversations = conversations_of(c);
  w.groups = groups_of(c);
  w.settings = settings_of(c);
  if (const vl::crypto::SecretBytes* state = in(c).mls.export_state())
    w.groups_state = vl::crypto::sha256(state->view());
  w.valid = true;
  in(c).host.telling = ToldRecords{};
  in(c).people.contacts.forget_touched();
  in(c).chats.log.changes_written();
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

template <class Set, class Id>
void set_flag(Set& set, const Id& id, bool on) {
  if (on) {
    set.insert(id);
  } else {
    set.erase(id);
  }
}

bool apply_one(AppController& c, const store::RecordChange& change, vl::crypto::FixedView<32> key) {
  const RecordKey& k = change.key;
  const vl::ByteView p = change.payload.view();
  const AccountId account(k.id);
  const ConversationId conversation(k.id);
  const GroupId group(k.id);
  client::Client& client = in(c).identity.client;
  switch (k.kind) {
    case RecordKind::Account:
      return !change.removed && client::apply_account_record(client, p, key).has_value();
    case RecordKind::Session: {
      client.saved_sessions.entries.erase(account);
      if (change.removed) {
        client.sessions.erase(account);
        return true;
      }
      auto s = session::unpickle_session(p, key);
      if (!s) return false;
      client.saved_sessions.entries.insert_or_assign(
          account, client::Client::SavedSession{s->revision, vl::Bytes(p.begin(), p.end())});
      client.sessions.insert_or_assign(account, std::move(*s));
      return true;
    }
    case RecordKind::CrossedSession: {
      client.crossed.erase(account);
      if (change.removed) return true;
      auto s = session::unpickle_session(p, key);
      if (!s) return false;
      client::Client::CrossedSession kept(std::move(*s));
      kept.pickled = kept.session.revision;
      kept.pickle.assign(p.begin(), p.end());
      kept.key_digest = vl::crypto::sha256(vl::ByteView(key.data(), key.size()));
      client.crossed.insert_or_assign(account, std::move(kept));
      return true;
    }
    case RecordKind::Device: {
      if (change.removed) {
        client.peer_device.erase(account);
        return true;
      }
      auto d = store::decode_device(p);
      if (!d) return false;
      client.peer_device.insert_or_assign(account, *d);
      return true;
    }
    case RecordKind::Contact: {
      if (change.removed) {
        in(c).people.contacts.erase(account);
        return true;
      }
      auto card = store::decode_contact(p);
      if (!card) return false;
      in(c).people.contacts.insert_or_assign(account, std::move(*card));
      return true;
    }
    case RecordKind::Person: {
      store::PersonRecord r;
      if (!change.removed) {
        auto decoded = store::decode_person(p);
        if (!decoded) return false;
        r = std::move(*decoded);
      }
      auto& people = in(c).people;
      set_flag(people.blocked, account, r.blocked);
      set_flag(people.verified, account, r.verified);
      set_flag(people.strangers, account, r.stranger);
      if (r.alias) {
        people.aliases.insert_or_assign(account, std::move(*r.alias));
      } else {
        people.aliases.erase(account);
      }
      return true;
    }
    case RecordKind::Conversation: {
      store::ConversationRecord r;
      if (!change.removed) {
        auto decoded = store::decode_conversation(p);
        if (!decoded) return false;
        r = *decoded;
      }
      auto& chats = in(c).chats;
      set_flag(chats.muted, conversation, r.muted);
      set_flag(chats.pinned, conversation, r.pinned);
      if (r.disappearing) {
        chats.disappearing.insert_or_assign(conversation, *r.disappearing);
      } else {
        chats.disappearing.erase(conversation);
      }
      if (r.read_upto) {
        chats.read_upto.insert_or_assign(conversation, *r.read_upto);
      } else {
        chats.read_upto.erase(conversation);
      }
      return true;
    }
    case RecordKind::Message: {
      if (change.removed) {
        const std::uint64_t seq = k.number;
        (void)in(c).chats.log.erase_if([&](const ChatMessage& m) { return m.seq == seq; });
        return true;
      }
      auto m = store::decode_message(p);
      if (!m || m->seq != k.number) return false;
      upsert_message(c, std::move(*m));
      return true;
    }
    case RecordKind::Group: {
      store::GroupRecord r;
      if (!change.removed) {
        auto decoded = store::decode_group(p);
        if (!decoded) return false;
        r = std::move(*decoded);
      }
      if (r.meta) {
        in(c).mls.groups.insert_or_assign(group, std::move(*r.meta));
      } else {
        in(c).mls.groups.erase(group);
      }
      if (r.salt) {
        in(c).mls.group_salts.insert_or_assign(group, *r.salt);
      } else {
        in(c).mls.group_salts.erase(group);
      }
      return true;
    }
    case RecordKind::Outbox: {
      auto& outbox = in(c).delivery.outbox;
      auto at = std::find_if(outbox.begin(), outbox.end(),
                             [&](const OutboxItem& i) { return i.record == k.number; });
      if (change.removed) {
        if (at != outbox.end()) outbox.erase(at);
        return true;
      }
      auto item = store::decode_outbox_item(p);
      if (!item) return false;
      item->record = k.number;
      if (at != outbox.end()) {
        *at = std::move(*item);
        return true;
      }
      // Items keep the order they were queued in, which their keys follow.
      auto later = std::find_if(outbox.begin(), outbox.end(),
                                [&](const OutboxItem& i) { return i.record > k.number; });
      outbox.insert(later, std::move(*item));
      return true;
    }
    case RecordKind::Settings: {
      if (change.removed) return false;
      auto s = store::decode_settings(p);
      if (!s) return false;
      in(c).chats.seq = s->seq;
      in(c).delivery.last_receive_ok = s->last_receive_ok;
      in(c).chats.send_read_receipts = s->send_read_receipts;
      in(c).identity.kt_vrf_pin = std::move(s->kt_vrf_pin);
      in(c).identity.kt_log_pin = s->kt_log_pin;
      in(c).identity.my_username = std::move(s->my_username);
      in(c).delivery.acks_owed = std::move(s->acks_owed);
      return true;
    }
    case RecordKind::Transfer: {
      auto& chunks = in(c).delivery.chunks;
      if (change.removed) {
        std::erase_if(chunks, [&](const auto& entry) {
          return store::transfer_key(entry.first.first, entry.first.second) == k;
        });
        return true;
      }
      auto t = store::decode_transfer(p);
      if (!t || store::transfer_key(t->sender, t->id) != k) return false;
      chunks.insert_or_assign(std::make_pair(t->sender, std::move(t->id)), std::move(t->transfer));
      return true;
    }
    case RecordKind::Groups: {
      if (change.removed) {
        in(c).mls.engine.reset();
        return true;
      }
      MlsEngineEnvironment env;
      env.random = in(c).host.env.random;
      env.account = &in(c).identity.client.identity;
      auto engine = import_engine_state(p, std::move(env));
      if (!engine) return false;
      in(c).mls.restore(std::move(*engine), p);
      return true;
    }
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
  // A stranger's mark holds only for someone whose card is held.
  for (auto it = in(c).people.strangers.begin(); it != in(c).people.strangers.end();) {
    it = in(c).people.contacts.contains(*it) ? std::next(it) : in(c).people.strangers.erase(it);
  }
  return true;
}

}  // namespace velsora::controller
