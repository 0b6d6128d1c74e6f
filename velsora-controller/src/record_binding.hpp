#pragma once
// Where each field of the store's described records lives in the running controller: the
// account's settings (model::AccountSettings, described in the model's account_settings.hpp)
// and the person, conversation and group records (store/records.hpp). Each binding calls
// f(field, state) once per field, `state` being the controller's part that holds it: for the
// settings the value itself, for a keyed record the column (a set for a mark, a map for a
// value) that holds it for every key. Reading the controller into a record, and a record back
// into the controller, are walks of these bindings, so a setting is bound here once.

#include <utility>
#include <velsora/store/records.hpp>

#include "controller_core.hpp"

namespace velsora::controller {

template <class Core, class Settings, class F>
void bind_settings(const Core& c, Settings& s, F&& f) {
  f(s.seq, c.chats.seq);
  f(s.last_receive_ok, c.delivery.last_receive_ok);
  f(s.send_read_receipts, c.chats.send_read_receipts);
  f(s.kt_vrf_pin, c.identity.kt_vrf_pin);
  f(s.kt_log_pin, c.identity.kt_log_pin);
  f(s.my_username, c.identity.my_username);
  f(s.acks_owed, c.delivery.acks_owed);
}

template <class Core, class F>
void bind_person(const Core& c, store::PersonRecord& r, F&& f) {
  f(r.blocked, c.people.blocked);
  f(r.verified, c.people.verified);
  f(r.stranger, c.people.strangers);
  f(r.alias, c.people.aliases);
}

template <class Core, class F>
void bind_conversation(const Core& c, store::ConversationRecord& r, F&& f) {
  f(r.muted, c.chats.muted);
  f(r.pinned, c.chats.pinned);
  f(r.disappearing, c.chats.disappearing);
  f(r.read_upto, c.chats.read_upto);
}

template <class Core, class F>
void bind_group(const Core& c, store::GroupRecord& r, F&& f) {
  f(r.meta, c.mls.groups);
  f(r.salt, c.mls.group_salts);
}

// Puts one key's field in its column: a mark in its set, a value in its map (none: the key's
// entry goes).
template <class Column, class Key>
void put_column(Column& column, const Key& key, bool on) {
  if (on) {
    column.insert(key);
  } else {
    column.erase(key);
  }
}
template <class Column, class Key, class T>
void put_column(Column& column, const Key& key, std::optional<T>&& value) {
  if (value) {
    column.insert_or_assign(key, std::move(*value));
  } else {
    column.erase(key);
  }
}

}  // namespace velsora::controller
