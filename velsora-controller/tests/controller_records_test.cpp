// The state as its stored records hold it: after every command of a scripted life of an
// account (contacts, texts both ways, an attachment each way, settings, a group, a deletion, a
// restart), the last whole snapshot with the change sets told since rebuilds exactly the state
// the controller holds, and each change set tells exactly the records that changed since the
// last write, found here by comparing every record the state holds before and after. A change
// that its part did not note, or a record told that did not change, shows here as a difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <type_traits>
#include <velsora/session/peer_session.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::inspect;
using testing::ServiceAccount;
using testing::ServiceTest;
using vl::json::Value;

const vl::crypto::Secret<32> kKey = [] {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5A);
  return vl::crypto::Secret<32>(vl::crypto::FixedView<32>(raw));
}();

// Everything the state's records hold, in a form two controllers of the same state give alike:
// the snapshot's text without the client pickle (its nonces are drawn afresh) and without the
// attachments' bodies (kept apart), the device account by its stamp, each session by its pickle
// made with the same seeded randomness, and the peers' device keys.
std::string fingerprint(AppController& c) {
  model::AppSnapshot s = snapshot_of(c, kKey.view());
  s.client_pickle.clear();
  // Sets and maps are written in the order they are held, which is no part of the state.
  const auto by_id = [](const auto& x, const auto& y) { return x.first.raw() < y.first.raw(); };
  const auto ids = [](const auto& x, const auto& y) { return x.raw() < y.raw(); };
  std::sort(s.contacts.begin(), s.contacts.end(), by_id);
  const auto sort_lists = [&](const auto& fields) {
    model::described::each(fields, [&](const auto& f) {
      auto& list = s.*f.column;
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Value, bool>) {
        std::sort(list.begin(), list.end(), ids);
      } else {
        std::sort(list.begin(), list.end(), by_id);
      }
    });
  };
  sort_lists(model::kPersonFields);
  sort_lists(model::kConversationFields);
  sort_lists(model::kGroupFields);
  std::string out;
  std::vector<model::SnapshotHole> holes;
  model::write_app_snapshot_json(s, out, &holes);
  const client::Client& client = inspect(c).identity.client;
  out += "\naccount " + vl::crypto::hex_encode(client::account_stamp(client));
  for (const auto& [peer, session] : client.sessions) {
    vl::crypto::SeededRandom same(7);
    out += "\nsession " + vl::crypto::hex_encode(peer.view()) + " " +
           vl::crypto::hex_encode(session::pickle_session(session, kKey.view(), same));
  }
  for (const auto& [peer, device] : client.peer_device)
    out += "\ndevice " + vl::crypto::hex_encode(peer.view()) + " " + vl::crypto::hex_encode(device);
  return out;
}

// The first line where two fingerprints differ, or nothing.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return {};
  const std::size_t from = at > 60 ? at - 60 : 0;
  return "rebuilt: ..." + a.substr(from, 140) + "\n   held: ..." + b.substr(from, 140);
}

// Every record the state holds, by key, as the store would hold it: the stored form where it
// is made alike every time, else a stand-in that changes exactly when the record does (a
// session's pickle made with the same seeded randomness, the device account's stamp, a digest
// of the group engine's export). Made from the snapshot's lists and the client, not from the
// parts the controller tracks, so that comparing two of them finds every change whoever noted
// it.
using Image = std::map<store::RecordKey, std::string>;

std::string text_of(const vl::crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.view().data()), b.view().size());
}

// The kinds whose told payloads are made afresh each time (nonces), compared by key alone.
bool told_by_key_alone(store::RecordKind kind) {
  using K = store::RecordKind;
  return kind == K::Account || kind == K::Session || kind == K::CrossedSession || kind == K::Groups;
}

Image image_of(AppController& c) {
  using store::RecordKey;
  using K = store::RecordKind;
  Image out;
  model::AppSnapshot s = snapshot_of(c, kKey.view());
  const client::Client& client = inspect(c).identity.client;
  out[RecordKey::of(K::Account)] = vl::crypto::hex_encode(client::account_stamp(client));
  for (const auto& [peer, session] : client.sessions) {
    vl::crypto::SeededRandom same(7);
    out[RecordKey::of(K::Session, peer)] =
        vl::crypto::hex_encode(session::pickle_session(session, kKey.view(), same));
  }
  for (const auto& [peer, crossed] : client.crossed) {
    vl::crypto::SeededRandom same(7);
    out[RecordKey::of(K::CrossedSession, peer)] =
        vl::crypto::hex_encode(session::pickle_session(crossed.session, kKey.view(), same));
  }
  for (const auto& [peer, device] : client.peer_device)
    out[RecordKey::of(K::Device, peer)] = text_of(store::encode_device(device));
  for (const auto& [id, card] : s.contacts)
    out[RecordKey::of(K::Contact, id)] = text_of(store::encode_contact(card));
  // Each key's record, put together from the snapshot's list of each described field.
  const auto records_of = [&]<class Record>(const auto& fields, K kind, Record, auto encode) {
    std::map<store::RecordKey, Record> records;
    model::described::each(fields, [&](const auto& f) {
      using Form = typename std::remove_cvref_t<decltype(f)>::FormType;
      Form::each(s.*f.column, [&](const auto& id, auto value) {
        records[RecordKey::of(kind, id)].*f.member = std::move(value);
      });
    });
    for (const auto& [k, r] : records) out[k] = text_of(encode(r));
  };
  records_of(model::kPersonFields, K::Person, store::PersonRecord{}, store::encode_person);
  records_of(model::kConversationFields, K::Conversation, store::ConversationRecord{},
             store::encode_conversation);
  records_of(model::kGroupFields, K::Group, store::GroupRecord{}, store::encode_group);
  for (const auto& m : s.log)
    out[RecordKey::of(K::Message, m.seq)] = text_of(store::encode_message(m));
  for (const auto& item : inspect(c).delivery.outbox)
    out[RecordKey::of(K::Outbox, item.record)] = text_of(store::encode_outbox_item(item));
  const store::SettingsRecord& settings = s;
  out[RecordKey::of(K::Settings)] = text_of(store::encode_settings(settings));
  if (s.mls_state)
    out[RecordKey::of(K::Groups)] = vl::crypto::hex_encode(vl::crypto::sha256(*s.mls_state));
  for (const auto& t : s.transfers)
    out[store::transfer_key(t.sender, t.id)] =
        text_of(store::encode_transfer(t.sender, t.id, t.transfer));
  return out;
}

std::string key_text(const store::RecordKey& k) {
  return "kind " + std::to_string(static_cast<int>(k.kind)) + " " +
         vl::crypto::hex_encode(k.id).substr(0, 16) + " #" + std::to_string(k.number);
}

// What a change set must tell between two images: each record that came or changed with its
// value, each that went as removed (nullopt).
std::map<store::RecordKey, std::optional<std::string>> changed_between(const Image& was,
                                                                       const Image& now) {
  std::map<store::RecordKey, std::optional<std::string>> out;
  for (const auto& [k, v] : now) {
    auto it = was.find(k);
    if (it == was.end() || it->second != v) out[k] = v;
  }
  for (const auto& [k, v] : was) {
    if (!now.contains(k)) out[k] = std::nullopt;
  }
  return out;
}

// The differences between what a change set told and what changed, one line each: a change
// not told, a record told that did not change, a value told that is not the record's.
std::vector<std::string> told_against_changed(
    const store::ChangeSet& set, const Image& now,
    const std::map<store::RecordKey, std::optional<std::string>>& changed) {
  std::vector<std::string> out;
  std::map<store::RecordKey, const store::RecordChange*> told;
  for (const auto& change : set.changes) {
    if (!told.emplace(change.key, &change).second)
      out.push_back("told twice: " + key_text(change.key));
  }
  for (const auto& [k, v] : changed) {
    auto it = told.find(k);
    if (it == told.end()) {
      out.push_back("changed, not told: " + key_text(k));
    } else if (it->second->removed != !v) {
      out.push_back((v ? "put, told removed: " : "removed, told put: ") + key_text(k));
    } else if (v && !told_by_key_alone(k.kind) && text_of(it->second->payload) != *v) {
      out.push_back("told another value: " + key_text(k));
    }
  }
  for (const auto& [k, change] : told) {
    if (changed.contains(k)) continue;
    // A card put in place again (a stranger added, a card fetched anew) is written again as it
    // is, as the journal always held it: the value told is the card held.
    auto held = now.find(k);
    if (k.kind == store::RecordKind::Contact && !change->removed && held != now.end() &&
        held->second == text_of(change->payload))
      continue;
    out.push_back("told, not changed: " + key_text(k));
  }
  return out;
}

// An account kept as the host keeps one: a whole snapshot, then a change set after each
// command, and every so often the whole snapshot again. Each change set is held against what
// changed between the state as last written and as it is now.
struct Kept {
  ServiceAccount& account;
  vl::Bytes checkpoint;
  std::vector<store::ChangeSet> sets;
  Image written;
  std::size_t checks = 0;
  std::size_t told_records = 0;

  explicit Kept(ServiceAccount& a) : account(a) { whole(); }

  void whole() {
    checkpoint = build_snapshot(account.c, kKey.view());
    sets.clear();
    state_written(account.c);
    written = image_of(account.c);
  }

  // What was told is what changed, and what a start would rebuild now equals the controller.
  void check(const std::string& step) {
    auto set = change_set(account.c, kKey.view());
    if (!set) {
      whole();
    } else {
      // Made after the change set, which gives queued items their record keys.
      Image now = image_of(account.c);
      EXPECT_EQ(told_against_changed(*set, now, changed_between(written, now)),
                std::vector<std::string>{})
          << step;
      told_records += set->changes.size();
      written = std::move(now);
      sets.push_back(std::move(*set));
      change_set_written(account.c);
    }
    auto restored = restore_controller(checkpoint, kKey.view(), testing::offline_transport());
    ASSERT_TRUE(restored) << step;
    std::vector<const store::ChangeSet*> told;
    for (const auto& s : sets) told.push_back(&s);
    ASSERT_TRUE(apply_change_sets(*restored, told, kKey.view())) << step;
    EXPECT_EQ(first_difference(fingerprint(*restored), fingerprint(account.c)), "") << step;
    // Nothing is left to tell right after a write.
    auto after = change_set(account.c, kKey.view());
    ASSERT_TRUE(after) << step;
    EXPECT_TRUE(after->empty()) << step << ": " << after->changes.size() << " changes left";
    ++checks;
  }

  std::string run(const std::string& body) {
    std::string r = account.run(body);
    check(body.substr(0, 120));
    return r;
  }

  // Commands with no write between them (as after a write that failed): what one changed and
  // the next put back is no change.
  void run_unwritten(std::initializer_list<std::string> bodies) {
    std::string step;
    for (const std::string& b : bodies) {
      (void)account.run(b);
      step += b.substr(0, 60) + " ";
    }
    check(step);
  }
};

std::string body(std::initializer_list<std::pair<const char*, Value>> fields) {
  Value o = Value::object();
  for (const auto& [k, v] : fields) o.set(k, v);
  return vl::json::write_sorted(o);
}
Value str(const std::string& s) { return Value::string(s); }

class Records : public ServiceTest {};

TEST_F(Records, EveryCommandsChangeSetRebuildsTheStateOnTheLastSnapshot) {
  auto a = account();
  auto b = account();
  auto c = account();
  Kept kept(*a);

  EXPECT_EQ(kept.run(body({{"cmd", str("add_contact")}, {"account_id", str(b->id)}})),
            testing::kNull);
  kept.run(body({{"cmd", str("send")}, {"peer", str(b->id)}, {"text", str("hello b")}}));
  (void)b->poll();
  (void)b->send(*a, "hello a");
  kept.run(R"({"cmd":"poll"})");
  kept.run(body({{"cmd", str("send")}, {"peer", str(b->id)}, {"text", str("second")}}));
  (void)b->poll();
  kept.run(R"({"cmd":"poll"})");  // the receipts
  for (const char* cmd : {"mute", "set_pinned", "set_verified", "mark_read"}) {
    Value fields = Value::object();
    fields.set("cmd", str(cmd));
    fields.set("peer", str(b->id));
    if (std::string(cmd) == "set_pinned") fields.set("on", Value::boolean(true));
    kept.run(vl::json::write_sorted(fields));
  }
  kept.run(body({{"cmd", str("set_disappearing")},
                 {"peer", str(b->id)},
                 {"secs", Value::number(std::uint64_t{3600})}}));
  kept.run(R"({"cmd":"set_read_receipts","on":false})");
  // An attachment each way.
  const std::string data = vl::crypto::base64_encode(vl::Bytes(600'000, 0x61));
  kept.run(body({{"cmd", str("send_attachment")},
                 {"peer", str(b->id)},
                 {"name", str("a.bin")},
                 {"mime", str("application/octet-stream")},
                 {"data_b64", str(data)}}));
  (void)b->poll();
  (void)b->run(body({{"cmd", str("send_attachment")},
                     {"peer", str(a->id)},
                     {"name", str("b.txt")},
                     {"mime", str("text/plain")},
                     {"data_b64", str("aGVsbG8=")}}));
  kept.run(R"({"cmd":"poll"})");
  // A file whose first piece came and whose last has not: its pieces so far are state too.
  const std::string piece = vl::crypto::base64_encode(vl::Bytes(400'000, 0x62));
  const auto attc = [&](std::uint64_t idx) {
    Value chunk = Value::object();
    chunk.set("data", str(piece));
    chunk.set("id", str("0123456789abcdef"));
    chunk.set("idx", Value::number(idx));
    chunk.set("mime", str("application/octet-stream"));
    chunk.set("name", str("c.bin"));
    chunk.set("op", str("attc"));
    chunk.set("total", Value::number(std::uint64_t{2}));
    return testing::control_text(chunk);
  };
  (void)b->send(*a, attc(0));
  kept.run(R"({"cmd":"poll"})");
  (void)b->send(*a, attc(1));
  kept.run(R"({"cmd":"poll"})");
  // A stranger's first message, then a group with it added by this account.
  (void)c->add(*a);
  (void)c->send(*a, "from a stranger");
  kept.run(R"({"cmd":"poll"})");
  kept.run(body({{"cmd", str("add_contact")}, {"account_id", str(c->id)}}));
  Value members = Value::array();
  members.push_back(str(b->id));
  members.push_back(str(c->id));
  Value group = Value::object();
  group.set("cmd", str("create_group"));
  group.set("name", str("Team"));
  group.set("members", members);
  const std::string made = kept.run(vl::json::write_sorted(group));
  (void)b->poll();
  (void)c->poll();
  kept.run(R"({"cmd":"poll"})");
  (void)b->poll();
  (void)c->poll();
  kept.run(R"({"cmd":"poll"})");
  // A restart: the account written whole, and the records go on from there.
  kept.whole();
  kept.run_unwritten(
      {body({{"cmd", str("block")}, {"peer", str(b->id)}}),
       body({{"cmd", str("unblock")}, {"peer", str(b->id)}}),
       body({{"cmd", str("set_pinned")}, {"peer", str(b->id)}, {"on", Value::boolean(false)}}),
       body({{"cmd", str("set_pinned")}, {"peer", str(b->id)}, {"on", Value::boolean(true)}}),
       R"({"cmd":"set_read_receipts","on":true})", R"({"cmd":"set_read_receipts","on":false})"});
  kept.run(body({{"cmd", str("unmute")}, {"peer", str(b->id)}}));
  kept.run(body({{"cmd", str("block")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("unblock")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("clear_history")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("delete_conversation")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("send")}, {"peer", str(b->id)}, {"text", str("after it all")}}));
  EXPECT_GE(kept.checks, 20u);
  EXPECT_GE(kept.told_records, 60u);
}

}  // namespace
}  // namespace velsora::controller
