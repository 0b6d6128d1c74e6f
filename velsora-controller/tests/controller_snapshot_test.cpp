// Building and restoring the sealed snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/controller/testing/fake_relay.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/testing/other_than.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::env_with;
using testing::inspect;
using testing::offline_transport;
using testing::result_of;
using testing::run;
using testing::TestClock;

vl::crypto::Secret<32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(b);
  return vl::crypto::Secret<32>(vl::crypto::FixedView<32>(raw));
}

template <class Tag>
model::Id32<Tag> id_of(std::uint8_t b) {
  model::Id32<Tag> id;
  id.raw().fill(b);
  return id;
}

class Snapshot : public ::testing::Test {
 protected:
  TestClock clock;
  vl::crypto::Secret<32> key = key_of(0x42);
  testing::FakeRelay relay;
  AppController c = new_controller(relay.transport(), env_with(clock));

  // Every persisted field set, as a start finds them in a state that holds them; then the
  // runtime parts made to hold something by commands.
  void fill() {
    client::Client other = client::new_client();
    const auto peer = id_of<model::ConversationIdTag>(3);
    auto engine = new_mls_engine(c.account_id().view());
    ASSERT_TRUE(engine.has_value());
    auto engine_state = export_engine_state(*engine);
    ASSERT_TRUE(engine_state.has_value());
    c = testing::restored_with(
        std::move(c),
        [&](model::AppSnapshot& s) {
          s.contacts.emplace_back(other.account_id, client::make_contact_card(other));
          testing::append_message(s, model::Direction::Incoming, peer, "hello", clock.now);
          ChatMessage& out = testing::append_message(s, model::Direction::Outgoing, peer,
                                                     "caf\xc3\xa9", clock.now);
          out.att = model::Attachment{"a.txt", "text/plain", "aGk="};
          out.from = "x";
          out.digest = model::sha256_hex({});
          out.pending = true;
          s.last_receive_ok = false;
          s.muted.push_back(id_of<model::ConversationIdTag>(4));
          s.blocked.push_back(id_of<model::AccountIdTag>(5));
          s.disappearing.emplace_back(peer, 60);
          s.kt_vrf_pin = vl::Bytes(32, 9);
          model::HybridPublicKeyBytes log_pin{};
          log_pin.fill(8);
          s.kt_log_pin = log_pin;
          s.verified.push_back(id_of<model::AccountIdTag>(6));
          s.aliases.emplace_back(id_of<model::AccountIdTag>(6), "bob");
          s.my_username = "alice";
          s.outbox.push_back(OutboxItem{id_of<model::AccountIdTag>(6), vl::Bytes{1, 2, 3}, 7});
          s.outbox.push_back(OutboxItem{id_of<model::AccountIdTag>(5), vl::Bytes{4}, 8});
          s.send_read_receipts = false;
          s.pinned.push_back(id_of<model::ConversationIdTag>(4));
          s.groups.emplace_back(id_of<model::GroupIdTag>(0x77),
                                GroupMeta{"team",
                                          c.account_id(),
                                          {c.account_id()},
                                          {id_of<model::AccountIdTag>(6)},
                                          false});
          s.mls_state = vl::Bytes(engine_state->view().begin(), engine_state->view().end());
        },
        env_with(clock));
    // Runtime state that must not come back: a read marker sent to someone who wrote, a
    // conversation the page is to read again, the changed flag.
    testing::ServiceAccount writer([this] { return relay.transport(); });
    ASSERT_EQ(writer.run(R"({"cmd":"publish_self"})"), testing::kNull);
    ASSERT_EQ(run(c, R"({"cmd":"publish_self"})"), testing::kNull);
    ASSERT_EQ(writer.run(R"({"cmd":"add_contact","account_id":")" +
                         testing::hex_id(c.account_id()) + R"("})"),
              testing::kNull);
    ASSERT_EQ(writer.run(R"({"cmd":"send","peer":")" + testing::hex_id(c.account_id()) +
                         R"(","text":"hi"})"),
              testing::kNull);
    // The poll's sends reach nothing, so that the queued items stay as the snapshot held them
    // (the relay refuses their made-up payloads, and a refusal is counted on the item).
    relay.script(testing::FakeRelay::Fault::unreachable(testing::FakeRelay::Op::Submit));
    (void)result_of(c, R"({"cmd":"poll"})");
    relay.clear_faults();
    (void)result_of(c, R"({"cmd":"set_read_receipts","on":true})");
    ASSERT_EQ(run(c, R"({"cmd":"mark_read","peer":")" + writer.id + R"("})"), testing::kNull);
    (void)result_of(c, R"({"cmd":"set_read_receipts","on":false})");
    ASSERT_EQ(run(c, R"({"cmd":"set_disappearing","peer":")" + vl::crypto::hex_encode(peer.view()) +
                         R"(","secs":30})"),
              testing::kNull);
    ASSERT_FALSE(inspect(c).chats.read_sent.empty());
    ASSERT_FALSE(inspect(c).changes.conversations().empty());
    ASSERT_TRUE(inspect(c).changes.state_changed());
  }

  // Seals a hand-edited snapshot text of this controller.
  vl::Bytes seal_text(const std::string& text) {
    return model::seal_blob(
        key.view(), vl::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::string text_of() {
    std::string text;
    model::write_app_snapshot_json(snapshot_of(c, key.view()), text);
    return text;
  }
};

void expect_same_state(const AppController& a, const AppController& b) {
  EXPECT_EQ(a.account_id(), b.account_id());
  EXPECT_EQ(inspect(a).people.contacts, inspect(b).people.contacts);
  EXPECT_EQ(inspect(a).chats.log, b.messages());
  EXPECT_EQ(inspect(a).chats.seq, inspect(b).chats.seq);
  EXPECT_EQ(inspect(a).delivery.last_receive_ok, inspect(b).delivery.last_receive_ok);
  EXPECT_EQ(inspect(a).chats.muted, inspect(b).chats.muted);
  EXPECT_EQ(inspect(a).people.blocked, inspect(b).people.blocked);
  EXPECT_EQ(inspect(a).chats.disappearing, inspect(b).chats.disappearing);
  EXPECT_EQ(inspect(a).identity.kt_vrf_pin, inspect(b).identity.kt_vrf_pin);
  EXPECT_EQ(inspect(a).identity.kt_log_pin, inspect(b).identity.kt_log_pin);
  EXPECT_EQ(inspect(a).people.verified, inspect(b).people.verified);
  EXPECT_EQ(inspect(a).people.aliases, inspect(b).people.aliases);
  EXPECT_EQ(inspect(a).identity.my_username, inspect(b).identity.my_username);
  EXPECT_EQ(inspect(a).delivery.outbox, inspect(b).delivery.outbox);
  EXPECT_EQ(inspect(a).chats.send_read_receipts, inspect(b).chats.send_read_receipts);
  EXPECT_EQ(inspect(a).chats.pinned, inspect(b).chats.pinned);
  EXPECT_EQ(inspect(a).groups.engine.has_value(), inspect(b).groups.engine.has_value());
  EXPECT_EQ(inspect(a).groups.groups, inspect(b).groups.groups);
}

TEST_F(Snapshot, RoundTripKeepsEveryPersistedField) {
  fill();
  const vl::Bytes sealed = build_snapshot(c, key.view());
  EXPECT_NE(sealed, build_snapshot(c, key.view()));  // fresh nonce
  auto restored = restore_controller(sealed, key.view(), offline_transport(), env_with(clock));
  ASSERT_TRUE(restored.has_value());
  expect_same_state(c, *restored);
  EXPECT_TRUE(inspect(*restored).changes.conversations().empty());
  EXPECT_TRUE(inspect(*restored).chats.read_sent.empty());
  EXPECT_FALSE(inspect(*restored).changes.state_changed());
  // Its engine exports the same state, and a second round trip changes nothing.
  auto again =
      restore_controller(build_snapshot(*restored, key.view()), key.view(), offline_transport());
  ASSERT_TRUE(again.has_value());
  expect_same_state(c, *again);
  // A pin from the snapshot survives the start-up pin.
  EXPECT_FALSE(again->pin_kt_vrf_key(vl::Bytes(32, 1)));
  EXPECT_EQ(*inspect(*again).identity.kt_vrf_pin, vl::Bytes(32, 9));
}

using model::testing::other_than;

// Every described setting is bound to the controller's state: one applied from a journal's
// Settings record is held (the snapshot built from the controller has it), told again in the
// next change set, and kept across a whole snapshot and its restore. A setting described but
// not bound fails here by its name.
TEST_F(Snapshot, EveryDescribedSettingIsHeldFromTheJournalAndTheSnapshot) {
  model::described::each(model::kAccountSettingsFields, [&](const auto& f) {
    SCOPED_TRACE(std::string(f.name));
    AppController fresh = new_controller(offline_transport(), env_with(clock));
    state_written(fresh);
    model::AccountSettings settings = snapshot_of(fresh, key.view());
    const auto other = other_than(settings.*f.member);
    settings.*f.member = other;
    store::ChangeSet set;
    set.put(store::RecordKey::of(store::RecordKind::Settings), store::encode_settings(settings));
    const store::ChangeSet* sets[] = {&set};
    ASSERT_TRUE(apply_change_sets(fresh, sets, key.view()));
    EXPECT_TRUE(snapshot_of(fresh, key.view()).*f.member == other);

    auto told = change_set(fresh, key.view());
    ASSERT_TRUE(told);
    auto it = std::ranges::find_if(told->changes, [](const store::RecordChange& ch) {
      return ch.key.kind == store::RecordKind::Settings;
    });
    ASSERT_NE(it, told->changes.end());
    auto decoded = store::decode_settings(it->payload.view());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == settings);

    auto restored =
        restore_controller(build_snapshot(fresh, key.view()), key.view(), offline_transport());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(snapshot_of(*restored, key.view()).*f.member == other);
  });
}

// Walks every field of a keyed record's description (of `kind`, for `key`): a record that holds
// the field alone, applied from a journal, is held (the snapshot built from the controller
// lists it under its member, the only entry of all the record's members), told again in the
// next change set, kept across a whole snapshot and its restore, and gone with the record's
// removal. held(set) puts what the record's key needs beside it. A field described but not
// bound fails here by its name.
template <class Record, class Fields, class Key, class Held, class Encode, class Decode>
void walk_keyed_fields(const Fields& fields, store::RecordKind kind, const Key& key, Held held,
                       Encode encode, Decode decode, const vl::crypto::Secret<32>& key32,
                       TestClock& clock) {
  // The entries of all the record's members in a snapshot, as one record each.
  const auto listed = [&](const model::AppSnapshot& s) {
    std::map<Key, Record> out;
    model::described::each(fields, [&](const auto& g) {
      using Form = typename std::remove_cvref_t<decltype(g)>::FormType;
      Form::each(s.*g.column, [&](const Key& k, auto value) { out[k].*g.member = value; });
    });
    return out;
  };
  model::described::each(fields, [&](const auto& f) {
    SCOPED_TRACE(std::string(f.name));
    AppController fresh = new_controller(offline_transport(), env_with(clock));
    state_written(fresh);
    Record record;
    record.*f.member = other_than(record.*f.member);
    store::ChangeSet set;
    held(set);
    set.put(store::RecordKey::of(kind, key), encode(record));
    const store::ChangeSet* sets[] = {&set};
    ASSERT_TRUE(apply_change_sets(fresh, sets, key32.view()));
    const std::map<Key, Record> expected{{key, record}};
    EXPECT_TRUE(listed(snapshot_of(fresh, key32.view())) == expected);

    auto told = change_set(fresh, key32.view());
    ASSERT_TRUE(told);
    auto it = std::ranges::find_if(told->changes, [&](const store::RecordChange& ch) {
      return ch.key == store::RecordKey::of(kind, key);
    });
    ASSERT_NE(it, told->changes.end());
    ASSERT_FALSE(it->removed);
    auto decoded = decode(it->payload.view());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == record);
    change_set_written(fresh);

    auto restored =
        restore_controller(build_snapshot(fresh, key32.view()), key32.view(), offline_transport());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(listed(snapshot_of(*restored, key32.view())) == expected);

    store::ChangeSet removal;
    removal.remove(store::RecordKey::of(kind, key));
    const store::ChangeSet* removals[] = {&removal};
    ASSERT_TRUE(apply_change_sets(*restored, removals, key32.view()));
    EXPECT_TRUE(listed(snapshot_of(*restored, key32.view())).empty());
  });
}

// The person is one whose card is held, so that every mark, a stranger's included, holds for
// them. A field added to any of the descriptions is walked with no line of this test changed.
TEST_F(Snapshot, EveryDescribedPersonConversationAndGroupFieldIsHeldFromJournalAndSnapshot) {
  client::Client other = client::new_client();
  const auto card = [&](store::ChangeSet& set) {
    set.put(store::RecordKey::of(store::RecordKind::Contact, other.account_id),
            store::encode_contact(client::make_contact_card(other)));
  };
  walk_keyed_fields<store::PersonRecord>(model::kPersonFields, store::RecordKind::Person,
                                         other.account_id, card, store::encode_person,
                                         store::decode_person, key, clock);
  walk_keyed_fields<store::ConversationRecord>(
      model::kConversationFields, store::RecordKind::Conversation,
      ConversationId(other.account_id.raw()), [](store::ChangeSet&) {}, store::encode_conversation,
      store::decode_conversation, key, clock);
  walk_keyed_fields<store::GroupRecord>(
      model::kGroupFields, store::RecordKind::Group, GroupId(other.account_id.raw()),
      [](store::ChangeSet&) {}, store::encode_group, store::decode_group, key, clock);
}

TEST_F(Snapshot, FreshControllerRoundTrips) {
  auto restored =
      restore_controller(build_snapshot(c, key.view()), key.view(), offline_transport());
  ASSERT_TRUE(restored.has_value());
  expect_same_state(c, *restored);
  EXPECT_FALSE(inspect(*restored).groups.engine.has_value());
  const std::string text = text_of();
  EXPECT_NE(
      text.find(
          R"("seq":0,"last_receive_ok":true,"muted":[],"blocked":[],"disappearing":[],)"
          R"("kt_vrf_pin":null,"kt_log_pin":null,"verified":[],"aliases":[],"my_username":null,)"
          R"("outbox":[],"send_read_receipts":true,"pinned":[],"mls_state":null,"groups":[]})"),
      std::string::npos);
}

TEST_F(Snapshot, RefusedSnapshotsAllReadTheSame) {
  fill();
  const vl::Bytes sealed = build_snapshot(c, key.view());
  const AppError refused(model::AppErrorKind::SnapshotRestore);
  auto wrong_key = restore_controller(sealed, key_of(1).view(), offline_transport());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error(), refused);
  EXPECT_EQ(model::message(wrong_key.error()), "encrypted snapshot could not be restored");
  EXPECT_FALSE(restore_controller(vl::ByteView(sealed).first(39), key.view(), offline_transport())
                   .has_value());
  vl::Bytes damaged = sealed;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(restore_controller(damaged, key.view(), offline_transport()).has_value());

  std::string text = text_of();
  const std::string pin = R"("kt_log_pin":[)";
  const std::size_t at = text.find(pin);
  ASSERT_NE(at, std::string::npos);
  // 1343 and 1345 numbers refuse; trailing text refuses.
  std::string short_pin = text;
  short_pin.erase(at + pin.size(), 2);  // drop "8,"
  EXPECT_FALSE(
      restore_controller(seal_text(short_pin), key.view(), offline_transport()).has_value());
  std::string long_pin = text;
  long_pin.insert(at + pin.size(), "8,");
  EXPECT_FALSE(
      restore_controller(seal_text(long_pin), key.view(), offline_transport()).has_value());
  EXPECT_FALSE(
      restore_controller(seal_text(text + "x"), key.view(), offline_transport()).has_value());
  EXPECT_TRUE(
      restore_controller(seal_text(text + " \n"), key.view(), offline_transport()).has_value());

  // Engine bytes that do not import refuse even though the client restored.
  model::AppSnapshot s = snapshot_of(c, key.view());
  s.mls_state = vl::Bytes{1, 2, 3};
  std::string bad_engine;
  model::write_app_snapshot_json(s, bad_engine);
  EXPECT_FALSE(
      restore_controller(seal_text(bad_engine), key.view(), offline_transport()).has_value());
}

TEST_F(Snapshot, ReadingRulesForHandWrittenTexts) {
  model::AppSnapshot s = snapshot_of(c, key.view());
  const auto a = id_of<model::AccountIdTag>(1);
  s.aliases = {{a, "old"}, {a, "new"}};
  s.disappearing = {{ConversationId(a), 5}, {ConversationId(a), 9}};
  s.muted = {ConversationId(a), ConversationId(a)};
  s.read_upto = {{ConversationId(a), 9}, {ConversationId(a), 5}};
  // No card is held for `a`: a stranger's mark holds for no one else.
  s.strangers = {a};
  std::string text;
  model::write_app_snapshot_json(s, text);
  // An unknown key is skipped; a missing send_read_receipts reads as true.
  text.insert(1, R"("future":{"x":[1]},)");
  const std::string srr = R"("send_read_receipts":true,)";
  text.erase(text.find(srr), srr.size());
  (void)result_of(c, R"({"cmd":"set_read_receipts","on":false})");
  auto restored = restore_controller(seal_text(text), key.view(), offline_transport());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(inspect(*restored).people.aliases.at(a), "new");
  EXPECT_EQ(inspect(*restored).chats.disappearing.at(ConversationId(a)), 9u);
  EXPECT_EQ(inspect(*restored).chats.muted.size(), 1u);
  EXPECT_EQ(inspect(*restored).chats.read_upto.at(ConversationId(a)), 5u);
  EXPECT_TRUE(inspect(*restored).people.strangers.empty());
  EXPECT_TRUE(*inspect(*restored).chats.send_read_receipts);
}

}  // namespace
}  // namespace velsora::controller
