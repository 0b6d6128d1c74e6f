#pragma once
// Where each field of the store's described records lives in the running controller: the
// account's settings (model::AccountSettings, described in the model's account_settings.hpp),
// and the person, conversation and group records (the model's keyed_records.hpp). Each binding
// calls f(field, state) once per field: for the settings the setting and the controller's value of
// it, for a keyed record the field's member and the column (a set for a mark, a map for a value)
// that holds it for every key. Building a record or the snapshot from the controller, applying a
// record from the journal, restoring the snapshot and telling what changed are walks of these
// bindings (with the descriptions), so a field is bound here once.

#include <type_traits>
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

// The keyed records' bindings name each field by its member: f(&Record::field, column).
template <class Core, class F>
void bind_person(const Core& c, F&& f) {
  f(&store::PersonRecord::blocked, c.people.blocked);
  f(&store::PersonRecord::verified, c.people.verified);
  f(&store::PersonRecord::stranger, c.people.strangers);
  f(&store::PersonRecord::alias, c.people.aliases);
}

template <class Core, class F>
void bind_conversation(const Core& c, F&& f) {
  f(&store::ConversationRecord::muted, c.chats.muted);
  f(&store::ConversationRecord::pinned, c.chats.pinned);
  f(&store::ConversationRecord::disappearing, c.chats.disappearing);
  f(&store::ConversationRecord::read_upto, c.chats.read_upto);
}

template <class Core, class F>
void bind_group(const Core& c, F&& f) {
  f(&store::GroupRecord::meta, c.mls.groups);
  f(&store::GroupRecord::salt, c.mls.group_salts);
}

// Calls g(field, column) for each field of a keyed record's description with the column its
// binding keeps it in (bind(f) being the record's binding). A field that is described but not
// bound is passed over: the walks of every described field in the tests find it.
template <class Fields, class Bind, class G>
void each_bound(const Fields& fields, Bind&& bind, G&& g) {
  model::described::each(fields, [&](const auto& field) {
    bind([&](auto member, auto& column) {
      if constexpr (std::is_same_v<decltype(member), std::remove_cv_t<decltype(field.member)>>) {
        if (member == field.member) g(field, column);
      }
    });
  });
}

// each_bound for every field of the person, conversation and group records.
template <class Core, class G>
void each_keyed_column(const Core& c, G&& g) {
  const auto person = [&](auto f) { bind_person(c, f); };
  const auto conversation = [&](auto f) { bind_conversation(c, f); };
  const auto group = [&](auto f) { bind_group(c, f); };
  each_bound(model::kPersonFields, person, g);
  each_bound(model::kConversationFields, conversation, g);
  each_bound(model::kGroupFields, group, g);
}

// Lists a column in the snapshot's member of its field (Form::Column): every key of a set, every
// entry of a map.
template <class Form, class Column>
void list_column(const Column& column, typename Form::Column& out) {
  out.clear();
  for (const auto& entry : column) {
    if constexpr (std::is_same_v<typename Form::Value, bool>) {
      Form::add(out, entry, true);
    } else {
      Form::add(out, entry.first, entry.second);
    }
  }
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
