// Building and restoring the sealed snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <velsora/client/cards.hpp>
#include <velsora/model/sealed_blob.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::env_with;
using testing::offline_transport;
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
  AppController c = new_controller(offline_transport(), env_with(clock));

  void fill() {
    client::Client other = client::new_client();
    probe(c).people.contacts.insert_or_assign(other.account_id, client::make_contact_card(other));
    const auto peer = id_of<model::ConversationIdTag>(3);
    log_message(c, model::Direction::Incoming, peer, "hello", {}, {});
    ChatMessage out =
        log_message(c, model::Direction::Outgoing, peer, "caf\xc3\xa9",
                    model::Attachment{"a.txt", "text/plain", "aGk="}, std::string("x"));
    set_message_digest(c, out.seq, model::sha256_hex({}), false);
    probe(c).delivery.last_receive_ok = false;
    probe(c).chats.muted.insert(id_of<model::ConversationIdTag>(4));
    probe(c).people.blocked.insert(id_of<model::AccountIdTag>(5));
    probe(c).chats.disappearing.insert_or_assign(peer, 60);
    probe(c).identity.kt_vrf_pin = vl::Bytes(32, 9);
    model::HybridPublicKeyBytes log_pin{};
    log_pin.fill(8);
    probe(c).identity.kt_log_pin = log_pin;
    probe(c).people.verified.insert(id_of<model::AccountIdTag>(6));
    probe(c).people.aliases.insert_or_assign(id_of<model::AccountIdTag>(6), "bob");
    probe(c).identity.my_username = "alice";
    probe(c).delivery.outbox.push_back(
        OutboxItem{id_of<model::AccountIdTag>(6), vl::Bytes{1, 2, 3}, 7});
    probe(c).delivery.outbox.push_back(OutboxItem{id_of<model::AccountIdTag>(5), vl::Bytes{4}, 8});
    probe(c).chats.send_read_receipts = false;
    probe(c).chats.pinned.insert(id_of<model::ConversationIdTag>(4));
    GroupMeta meta{
        "team", c.account_id(), {c.account_id()}, {id_of<model::AccountIdTag>(6)}, false};
    probe(c).mls.groups.insert_or_assign(id_of<model::GroupIdTag>(0x77), meta);
    auto engine = new_mls_engine(c.account_id().view());
    ASSERT_TRUE(engine.has_value());
    probe(c).mls.engine = std::move(*engine);
    // Runtime state that must not come back.
    probe(c).changes.conversation("x");
    probe(c).chats.read_sent.insert_or_assign(id_of<model::AccountIdTag>(6), 5);
    probe(c).changes.state();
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
  EXPECT_EQ(probe(a).people.contacts, probe(b).people.contacts);
  EXPECT_EQ(probe(a).chats.log, b.messages());
  EXPECT_EQ(probe(a).chats.seq, probe(b).chats.seq);
  EXPECT_EQ(probe(a).delivery.last_receive_ok, probe(b).delivery.last_receive_ok);
  EXPECT_EQ(probe(a).chats.muted, probe(b).chats.muted);
  EXPECT_EQ(probe(a).people.blocked, probe(b).people.blocked);
  EXPECT_EQ(probe(a).chats.disappearing, probe(b).chats.disappearing);
  EXPECT_EQ(probe(a).identity.kt_vrf_pin, probe(b).identity.kt_vrf_pin);
  EXPECT_EQ(probe(a).identity.kt_log_pin, probe(b).identity.kt_log_pin);
  EXPECT_EQ(probe(a).people.verified, probe(b).people.verified);
  EXPECT_EQ(probe(a).people.aliases, probe(b).people.aliases);
  EXPECT_EQ(probe(a).identity.my_username, probe(b).identity.my_username);
  EXPECT_EQ(probe(a).delivery.outbox, probe(b).delivery.outbox);
  EXPECT_EQ(probe(a).chats.send_read_receipts, probe(b).chats.send_read_receipts);
  EXPECT_EQ(probe(a).chats.pinned, probe(b).chats.pinned);
  EXPECT_EQ(probe(a).mls.engine.has_value(), probe(b).mls.engine.has_value());
  EXPECT_EQ(probe(a).mls.groups, probe(b).mls.groups);
}

TEST_F(Snapshot, RoundTripKeepsEveryPersistedField) {
  fill();
  const vl::Bytes sealed = build_snapshot(c, key.view());
  EXPECT_NE(sealed, build_snapshot(c, key.view()));  // fresh nonce
  auto restored = restore_controller(sealed, key.view(), offline_transport(), env_with(clock));
  ASSERT_TRUE(restored.has_value());
  expect_same_state(c, *restored);
  EXPECT_TRUE(probe(*restored).changes.conversations().empty());
  EXPECT_TRUE(probe(*restored).chats.read_sent.empty());
  EXPECT_FALSE(probe(*restored).changes.state_changed());
  // Its engine exports the same state, and a second round trip changes nothing.
  auto again =
      restore_controller(build_snapshot(*restored, key.view()), key.view(), offline_transport());
  ASSERT_TRUE(again.has_value());
  expect_same_state(c, *again);
  // A pin from the snapshot survives the start-up pin.
  EXPECT_FALSE(again->pin_kt_vrf_key(vl::Bytes(32, 1)));
  EXPECT_EQ(probe(*again).identity.kt_vrf_pin, vl::Bytes(32, 9));
}

TEST_F(Snapshot, FreshControllerRoundTrips) {
  auto restored =
      restore_controller(build_snapshot(c, key.view()), key.view(), offline_transport());
  ASSERT_TRUE(restored.has_value());
  expect_same_state(c, *restored);
  EXPECT_FALSE(probe(*restored).mls.engine.has_value());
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
  std::string text;
  model::write_app_snapshot_json(s, text);
  // An unknown key is skipped; a missing send_read_receipts reads as true.
  text.insert(1, R"("future":{"x":[1]},)");
  const std::string srr = R"("send_read_receipts":true,)";
  text.erase(text.find(srr), srr.size());
  probe(c).chats.send_read_receipts = false;
  auto restored = restore_controller(seal_text(text), key.view(), offline_transport());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(probe(*restored).people.aliases.at(a), "new");
  EXPECT_EQ(probe(*restored).chats.disappearing.at(ConversationId(a)), 9u);
  EXPECT_EQ(probe(*restored).chats.muted.size(), 1u);
  EXPECT_TRUE(probe(*restored).chats.send_read_receipts);
}

}  // namespace
}  // namespace velsora::controller
