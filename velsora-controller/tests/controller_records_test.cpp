// The state as its stored records hold it: after every command of a scripted life of an
// account (contacts, texts both ways, an attachment each way, settings, a group, a deletion, a
// restart), the last whole snapshot with the change sets told since rebuilds exactly the state
// the controller holds. A change that a change set misses shows here as a difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <velsora/session/peer_session.hpp>
#include <vl/crypto/encoding.hpp>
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
  std::sort(s.disappearing.begin(), s.disappearing.end(), by_id);
  std::sort(s.aliases.begin(), s.aliases.end(), by_id);
  std::sort(s.groups.begin(), s.groups.end(), by_id);
  std::sort(s.group_salts.begin(), s.group_salts.end(), by_id);
  std::sort(s.read_upto.begin(), s.read_upto.end(), by_id);
  for (auto* list : {&s.blocked, &s.verified, &s.strangers})
    std::sort(list->begin(), list->end(), ids);
  for (auto* list : {&s.muted, &s.pinned}) std::sort(list->begin(), list->end(), ids);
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

// An account kept as the host keeps one: a whole snapshot, then a change set after each
// command, and every so often the whole snapshot again.
struct Kept {
  ServiceAccount& account;
  vl::Bytes checkpoint;
  std::vector<store::ChangeSet> sets;
  std::size_t checks = 0;

  explicit Kept(ServiceAccount& a) : account(a) { whole(); }

  void whole() {
    checkpoint = build_snapshot(account.c, kKey.view());
    sets.clear();
    state_written(account.c);
  }

  // What a start would rebuild now equals the controller.
  void check(const std::string& step) {
    auto set = change_set(account.c, kKey.view());
    if (!set) {
      whole();
    } else {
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
  kept.run(body({{"cmd", str("unmute")}, {"peer", str(b->id)}}));
  kept.run(body({{"cmd", str("block")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("unblock")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("clear_history")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("delete_conversation")}, {"peer", str(c->id)}}));
  kept.run(body({{"cmd", str("send")}, {"peer", str(b->id)}, {"text", str("after it all")}}));
  EXPECT_GE(kept.checks, 20u);
}

}  // namespace
}  // namespace velsora::controller
