// Groups through real controllers and the service: a group's whole life with three
// accounts, operations from the wrong sender, the bound on key packages, and the command
// errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <velsora/client/cards.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/detail/messages.hpp>
#include <vl/mls/memory_storage.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::control_text;
using testing::inspect;
using testing::kNull;
using testing::ServiceAccount;
using vl::json::Value;

const std::string kGroups = "\xF0\x9F\x91\xA5 ";

class Groups : public testing::ServiceTest {
 protected:
  // A (the creator) with B and C joined, every invitation and Welcome delivered.
  struct Trio {
    std::unique_ptr<ServiceAccount> a, b, c;
    std::string gid;
  };
  Trio trio() {
    Trio t{account(), account(), account(), ""};
    EXPECT_EQ(t.a->add(*t.b), kNull);
    EXPECT_EQ(t.a->add(*t.c), kNull);
    EXPECT_EQ(t.b->add(*t.a), kNull);
    EXPECT_EQ(t.c->add(*t.a), kNull);
    Value r = t.a->result(create_group_body("Team", {t.b->id, t.c->id}));
    t.gid = *r.find("group")->as_string();
    (void)t.b->poll();
    (void)t.c->poll();
    (void)t.a->poll();
    (void)t.b->poll();
    (void)t.c->poll();
    return t;
  }

  static std::string create_group_body(const std::string& name,
                                       const std::vector<std::string>& members) {
    Value list = Value::array();
    for (const std::string& m : members) list.push_back(Value::string(m));
    Value body = Value::object();
    body.set("cmd", Value::string("create_group"));
    body.set("members", std::move(list));
    body.set("name", Value::string(name));
    return vl::json::write_sorted(body);
  }
  static std::string group_cmd(std::string_view cmd, const std::string& gid,
                               const std::string* text = nullptr) {
    Value body = Value::object();
    body.set("cmd", Value::string(std::string(cmd)));
    body.set("group", Value::string(gid));
    if (text != nullptr) body.set("text", Value::string(*text));
    return vl::json::write_sorted(body);
  }
  static std::string group_send(const std::string& gid, const std::string& text) {
    return group_cmd("group_send", gid, &text);
  }
};

// The group's entry in conversation_flags, or "" when the account holds none; the invitees not
// heard from are left out (see unheard).
std::string flags_entry(ServiceAccount& x, const std::string& gid) {
  Value flags = x.result(R"({"cmd":"conversation_flags"})");
  const Value* entry = flags.find("groups")->find(gid);
  if (entry == nullptr) return std::string();
  Value kept = Value::object();
  for (const auto& member : *entry->as_object()) {
    if (member.key != "unheard") kept.set(member.key, member.value);
  }
  return vl::json::write_sorted(kept);
}

std::string expected_entry(const std::string& name, const ServiceAccount& creator,
                           const std::vector<const ServiceAccount*>& members,
                           const std::vector<const ServiceAccount*>& pending, bool ended) {
  auto ids = [](const std::vector<const ServiceAccount*>& xs) {
    Value list = Value::array();
    for (const ServiceAccount* x : xs) list.push_back(Value::string(x->id));
    return list;
  };
  Value o = Value::object();
  o.set("creator", Value::string(creator.id));
  o.set("ended", Value::boolean(ended));
  o.set("members", ids(members));
  o.set("name", Value::string(name));
  o.set("pending", ids(pending));
  return vl::json::write_sorted(o);
}

std::vector<std::string> texts(const std::vector<Value>& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages) out.push_back(*m.find("text")->as_string());
  return out;
}

// What the reply marks each message as: "group" for a group's notice, "" for a message.
std::vector<std::string> notices(const std::vector<Value>& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages) {
    const Value* notice = m.find("notice");
    out.push_back(notice != nullptr && notice->is_string() ? *notice->as_string() : "");
  }
  return out;
}

bool lists(const Value& poll_result, const std::string& id) {
  for (const Value& u : *poll_result.find("updated")->as_array()) {
    if (*u.as_string() == id) return true;
  }
  return false;
}

TEST_F(Groups, WholeLifeOfAGroupOfThree) {
  auto a = account();
  auto b = account();
  auto c = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->add(*c), kNull);
  ASSERT_EQ(b->add(*a), kNull);
  ASSERT_EQ(c->add(*a), kNull);

  // Created: the id in lower case, the invitees pending in order, duplicates and self left out.
  std::string upper_b = b->id;
  for (char& ch : upper_b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Value r = a->result(create_group_body("  Team\n  one ", {upper_b, c->id, b->id, a->id}));
  const std::string gid = *r.find("group")->as_string();
  EXPECT_EQ(gid, vl::crypto::hex_encode(model::parse_account_id(gid)->view()));
  EXPECT_EQ(flags_entry(*a, gid),
            expected_entry("Team one", *a, {a.get()}, {b.get(), c.get()}, false));
  ASSERT_EQ(a->conversation(gid).size(), 1u);
  EXPECT_EQ(
      a->conversation(gid)[0].text,
      kGroups + "Group \xE2\x80\x9CTeam one\xE2\x80\x9D created \xE2\x80\x94 invitations sent.");

  // Key packages go back; the creator admits both and sends Welcomes and the commit.
  EXPECT_TRUE(b->poll().empty());
  EXPECT_TRUE(c->poll().empty());
  r = a->result(R"({"cmd":"poll"})");
  EXPECT_EQ(
      texts(*r.find("messages")->as_array()),
      (std::vector<std::string>{kGroups + model::short_fingerprint(b->account()) + " joined.",
                                kGroups + model::short_fingerprint(c->account()) + " joined."}));
  EXPECT_EQ(notices(*r.find("messages")->as_array()), (std::vector<std::string>{"group", "group"}));
  EXPECT_EQ(
      notices(
          *a->result(R"({"cmd":"history","peer":")" + gid + R"("})").find("messages")->as_array()),
      (std::vector<std::string>{"group", "group", "group"}));
  EXPECT_TRUE(lists(r, gid));
  EXPECT_EQ(flags_entry(*a, gid),
            expected_entry("Team one", *a, {a.get(), b.get(), c.get()}, {}, false));

  // B was admitted first, so the commit that admits C tells B too: every member learns who
  // joined, not the creator alone.
  const std::string you_joined =
      kGroups + "You joined \xE2\x80\x9CTeam one\xE2\x80\x9D. Already in it: ";
  EXPECT_EQ(texts(b->poll()), (std::vector<std::string>{
                                  you_joined + model::short_fingerprint(a->account()) + ".",
                                  kGroups + model::short_fingerprint(c->account()) + " joined."}));
  EXPECT_EQ(texts(c->poll()),
            std::vector<std::string>{you_joined + model::short_fingerprint(a->account()) + ", " +
                                     model::short_fingerprint(b->account()) + "."});
  for (ServiceAccount* x : {b.get(), c.get()}) {
    EXPECT_EQ(flags_entry(*x, gid),
              expected_entry("Team one", *a, {a.get(), b.get(), c.get()}, {}, false));
  }

  // Group messages carry their sender; B reaches C through the directory card.
  ASSERT_EQ(a->run(group_send(gid, "hello all")), kNull);
  EXPECT_FALSE(a->conversation(gid).back().pending);
  for (ServiceAccount* x : {b.get(), c.get()}) {
    std::vector<Value> got = x->poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].find("text")->as_string(), "hello all");
    EXPECT_EQ(*got[0].find("from")->as_string(), a->id);
    EXPECT_EQ(*got[0].find("peer")->as_string(), gid);
    EXPECT_EQ(notices(got), std::vector<std::string>{""});
  }
  ASSERT_EQ(b->run(group_send(gid, "from b")), kNull);
  EXPECT_TRUE(inspect(b->c).people.contacts.contains(c->account()));
  for (ServiceAccount* x : {a.get(), c.get()}) {
    std::vector<Value> got = x->poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].find("from")->as_string(), b->id);
  }

  // C leaves through the creator, who removes it and tells B.
  ASSERT_EQ(c->run(group_cmd("leave_group", gid)), kNull);
  EXPECT_EQ(flags_entry(*c, gid), "");
  EXPECT_TRUE(c->conversation(gid).empty());
  EXPECT_EQ(c->run(group_cmd("leave_group", gid)),
            R"({"ok":false,"error":"group error: no such group"})");
  EXPECT_EQ(texts(a->poll()),
            std::vector<std::string>{kGroups + model::short_fingerprint(c->account()) + " left."});
  EXPECT_EQ(flags_entry(*a, gid), expected_entry("Team one", *a, {a.get(), b.get()}, {}, false));
  r = b->result(R"({"cmd":"poll"})");
  EXPECT_EQ(texts(*r.find("messages")->as_array()),
            std::vector<std::string>{kGroups + model::short_fingerprint(c->account()) + " left."});
  EXPECT_EQ(b->conversation(gid).back().text,
            kGroups + model::short_fingerprint(c->account()) + " left.");
  EXPECT_TRUE(lists(r, gid));
  EXPECT_EQ(flags_entry(*b, gid), expected_entry("Team one", *a, {a.get(), b.get()}, {}, false));
  ASSERT_EQ(a->run(group_send(gid, "without c")), kNull);
  EXPECT_EQ(texts(b->poll()), std::vector<std::string>{"without c"});
  EXPECT_TRUE(c->poll().empty());

  // The creator closes the group: its record goes; B's is ended and refuses to send.
  ASSERT_EQ(a->run(group_cmd("leave_group", gid)), kNull);
  EXPECT_EQ(flags_entry(*a, gid), "");
  EXPECT_TRUE(a->conversation(gid).empty());
  EXPECT_EQ(texts(b->poll()),
            std::vector<std::string>{kGroups + "The group was closed by its creator."});
  EXPECT_EQ(flags_entry(*b, gid), expected_entry("Team one", *a, {a.get(), b.get()}, {}, true));
  EXPECT_EQ(b->run(group_send(gid, "x")),
            R"({"ok":false,"error":"group error: this group was closed"})");
  EXPECT_EQ(b->result(R"({"cmd":"can_send","peer":")" + gid + R"("})").find("can_send")->as_bool(),
            false);
  // A second close is dropped.
  Value end = Value::object();
  end.set("gid", Value::string(gid));
  end.set("op", Value::string("gend"));
  ASSERT_EQ(a->send(*b, control_text(end)), kNull);
  EXPECT_TRUE(b->poll().empty());
  ASSERT_EQ(b->run(R"({"cmd":"delete_conversation","peer":")" + gid + R"("})"), kNull);
  EXPECT_EQ(flags_entry(*b, gid), "");
  EXPECT_TRUE(b->conversation(gid).empty());
}

// Every member is told of every join and leave, whenever it comes: B joined and read its
// Welcome long before C answered, and C left after D came; each member's thread says so.
TEST_F(Groups, EveryMemberIsToldOfEveryJoinAndLeave) {
  auto a = account();
  auto b = account();
  auto c = account();
  auto d = account();
  for (ServiceAccount* x : {b.get(), c.get(), d.get()}) {
    ASSERT_EQ(a->add(*x), kNull);
    ASSERT_EQ(x->add(*a), kNull);
  }
  Value r = a->result(create_group_body("Team", {b->id, c->id, d->id}));
  const std::string gid = *r.find("group")->as_string();
  const std::string joined_b = kGroups + model::short_fingerprint(b->account()) + " joined.";
  const std::string joined_c = kGroups + model::short_fingerprint(c->account()) + " joined.";
  const std::string joined_d = kGroups + model::short_fingerprint(d->account()) + " joined.";
  const std::string left_c = kGroups + model::short_fingerprint(c->account()) + " left.";
  // The joiner is told who was in before it.
  const auto you_joined = [&](const std::vector<const ServiceAccount*>& in_it) {
    std::string names;
    for (const ServiceAccount* x : in_it)
      names += (names.empty() ? "" : ", ") + model::short_fingerprint(x->account());
    return kGroups + "You joined \xE2\x80\x9CTeam\xE2\x80\x9D. Already in it: " + names + ".";
  };

  // B answers, is admitted and joins; only then does C answer, and later D.
  EXPECT_TRUE(b->poll().empty());
  EXPECT_EQ(texts(a->poll()), std::vector<std::string>{joined_b});
  EXPECT_EQ(texts(b->poll()), std::vector<std::string>{you_joined({a.get()})});
  EXPECT_TRUE(c->poll().empty());
  EXPECT_EQ(texts(a->poll()), std::vector<std::string>{joined_c});
  EXPECT_EQ(texts(b->poll()), std::vector<std::string>{joined_c});
  EXPECT_EQ(texts(c->poll()), std::vector<std::string>{you_joined({a.get(), b.get()})});
  EXPECT_TRUE(d->poll().empty());
  EXPECT_EQ(texts(a->poll()), std::vector<std::string>{joined_d});
  EXPECT_EQ(texts(b->poll()), std::vector<std::string>{joined_d});
  EXPECT_EQ(texts(c->poll()), std::vector<std::string>{joined_d});
  EXPECT_EQ(texts(d->poll()), std::vector<std::string>{you_joined({a.get(), b.get(), c.get()})});

  // C leaves: the creator and every member left are told, the later joiner too.
  ASSERT_EQ(c->run(group_cmd("leave_group", gid)), kNull);
  EXPECT_EQ(texts(a->poll()), std::vector<std::string>{left_c});
  EXPECT_EQ(texts(b->poll()), std::vector<std::string>{left_c});
  EXPECT_EQ(texts(d->poll()), std::vector<std::string>{left_c});
  for (ServiceAccount* x : {a.get(), b.get(), d.get()}) {
    EXPECT_EQ(flags_entry(*x, gid),
              expected_entry("Team", *a, {a.get(), b.get(), d.get()}, {}, false));
  }
}

// A group's read position is kept like a person's (no marker goes out for a group), and goes
// with the group.
TEST_F(Groups, ReadPositionOfAGroup) {
  Trio t = trio();
  const std::string mark = R"({"cmd":"mark_read","peer":")" + t.gid + R"("})";
  const auto upto = [&](ServiceAccount& x) -> std::optional<std::uint64_t> {
    Value flags = x.result(R"({"cmd":"conversation_flags"})");
    const Value* all = flags.find("read_upto");
    const Value* entry = all == nullptr ? nullptr : all->find(t.gid);
    if (entry == nullptr) return std::nullopt;
    return entry->as_u64();
  };
  ASSERT_EQ(t.a->run(group_send(t.gid, "hello all")), kNull);
  ASSERT_EQ(texts(t.b->poll()), std::vector<std::string>{"hello all"});
  EXPECT_EQ(upto(*t.b), std::nullopt);
  (void)t.b->c.take_changed();
  ASSERT_EQ(t.b->run(mark), kNull);
  EXPECT_TRUE(t.b->c.take_changed());
  EXPECT_EQ(upto(*t.b), t.b->conversation(t.gid).back().seq);
  // Nothing went to the creator for it.
  EXPECT_TRUE(t.a->poll().empty());
  ASSERT_EQ(t.b->run(group_cmd("leave_group", t.gid)), kNull);
  EXPECT_EQ(upto(*t.b), std::nullopt);
}

TEST_F(Groups, SixteenMembersAtTheCap) {
  auto a = account();
  std::vector<std::unique_ptr<ServiceAccount>> others;
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    others.push_back(account());
    ASSERT_EQ(a->add(*others.back()), kNull);
    ASSERT_EQ(others.back()->add(*a), kNull);
    ids.push_back(others.back()->id);
  }
  const std::string gid = *a->result(create_group_body("Sixteen", ids)).find("group")->as_string();
  for (auto& x : others) (void)x->poll();
  EXPECT_EQ(a->poll().size(), 15u);
  for (auto& x : others) (void)x->poll();
  Value flags = a->result(R"({"cmd":"conversation_flags"})");
  EXPECT_EQ(flags.find("groups")->find(gid)->find("members")->as_array()->size(), 16u);
  for (auto& x : others) {
    ASSERT_TRUE(inspect(x->c).groups.groups.contains(GroupId(*model::parse_account_id(gid))));
    EXPECT_EQ(inspect(x->c).groups.groups.at(GroupId(*model::parse_account_id(gid))).members.size(),
              16u);
  }

  ASSERT_EQ(a->run(group_send(gid, "to all fifteen")), kNull);
  EXPECT_FALSE(a->conversation(gid).back().pending);
  for (auto& x : others) EXPECT_EQ(texts(x->poll()), std::vector<std::string>{"to all fifteen"});
  ASSERT_EQ(others.back()->run(group_send(gid, "from the last")), kNull);
  EXPECT_EQ(texts(a->poll()), std::vector<std::string>{"from the last"});
  EXPECT_EQ(texts(others.front()->poll()), std::vector<std::string>{"from the last"});
}

vl::Bytes engine_state_of(const MlsEngine& engine) {
  auto s = export_engine_state(engine);
  EXPECT_TRUE(s.has_value());
  return vl::Bytes(s->view().begin(), s->view().end());
}
vl::Bytes engine_state(AppController& c) { return engine_state_of(*inspect(c).groups.engine); }
bool contains_member(const std::vector<AccountId>& members, const AccountId& id) {
  return std::find(members.begin(), members.end(), id) != members.end();
}

Value op_body(std::string_view op, const std::string& gid) {
  Value body = Value::object();
  body.set("gid", Value::string(gid));
  body.set("op", Value::string(std::string(op)));
  return body;
}

// A group's id as every member checks it: SHA-256 of "velsora-group-id-v1", the creator's
// account id and the salt.
GroupId group_id_of(const AccountId& creator, const model::GroupSalt& salt) {
  vl::Bytes input = vl::to_bytes("velsora-group-id-v1");
  vl::append(input, creator.view());
  vl::append(input, salt);
  return GroupId(vl::crypto::sha256(input));
}

// A group id its creator made from its account id and the salt (n repeated), as the body of
// `op` carrying that salt.
model::GroupSalt salt_of(std::uint8_t n) {
  model::GroupSalt salt{};
  salt.fill(n);
  return salt;
}
GroupId salted_id(const ServiceAccount& creator, std::uint8_t n) {
  return group_id_of(creator.account(), salt_of(n));
}
Value salted_body(std::string_view op, const ServiceAccount& creator, std::uint8_t n) {
  Value body = op_body(op, vl::crypto::hex_encode(salted_id(creator, n).view()));
  body.set("salt", Value::string(vl::crypto::hex_encode(salt_of(n))));
  return body;
}

TEST_F(Groups, OperationsFromTheWrongSenderChangeNothing) {
  Trio t = trio();
  ServiceAccount& a = *t.a;
  ServiceAccount& b = *t.b;
  ServiceAccount& c = *t.c;
  const GroupId g(*model::parse_account_id(t.gid));
  ASSERT_EQ(flags_entry(b, t.gid), expected_entry("Team", a, {&a, &b, &c}, {}, false));

  // X is A's contact and invited to a second group, and stays pending there.
  auto x = account();
  ASSERT_EQ(a.add(*x), kNull);
  ASSERT_EQ(x->add(a), kNull);
  const std::string g2 = *a.result(create_group_body("Two", {x->id})).find("group")->as_string();
  // C reaches B on a session only: B kept C's card from C's first message, then deleted the
  // conversation, which drops the card and keeps the session.
  ASSERT_EQ(c.add(b), kNull);
  ASSERT_EQ(c.send(b, "hello b"), kNull);
  (void)b.poll();
  ASSERT_TRUE(inspect(b.c).people.contacts.contains(c.account()));
  ASSERT_EQ(b.peer_cmd("delete_conversation", c), kNull);
  ASSERT_FALSE(inspect(b.c).people.contacts.contains(c.account()));

  // Real MLS material for the forgeries.
  auto b_kp = mls_key_package(testing::group_engine(b.c));
  ASSERT_TRUE(b_kp.has_value());
  GroupId c_own;
  c_own.raw().fill(0xC0);
  ASSERT_TRUE(mls_create_group(testing::group_engine(c.c), c_own.view()).has_value());
  auto c_welcome = mls_add_member(testing::group_engine(c.c), c_own.view(),
                                  *mls_key_package(testing::group_engine(b.c)));
  ASSERT_TRUE(c_welcome.has_value());
  auto forged_msg = mls_encrypt(testing::group_engine(b.c), g.view(), vl::as_bytes("forged"));
  ASSERT_TRUE(forged_msg.has_value());
  auto c_commit = mls_remove_member(testing::group_engine(c.c), g.view(), a.account().view());
  ASSERT_TRUE(c_commit.has_value());

  auto with = [](Value body, std::string_view key, const vl::Bytes& bytes) {
    body.set(std::string(key), Value::string(vl::crypto::base64_encode(bytes)));
    return body;
  };
  struct Case {
    const char* what;
    ServiceAccount* from;
    ServiceAccount* to;
    Value body;
    bool engine_untouched;
  };
  const std::string c_own_hex = vl::crypto::hex_encode(c_own.view());
  std::vector<Case> cases;
  cases.push_back({"gkp from a member already admitted", &b, &a,
                   with(op_body("gkp", t.gid), "kp", *b_kp), true});
  cases.push_back(
      {"gkp naming another account", x.get(), &a, with(op_body("gkp", g2), "kp", *b_kp), true});
  cases.push_back(
      {"gkp reaching a member", &c, &b, with(op_body("gkp", t.gid), "kp", *b_kp), true});
  cases.push_back({"gwel from a sender that is not a contact", &c, &b,
                   with(op_body("gwel", c_own_hex), "welcome", c_welcome->welcome), true});
  cases.push_back({"gcmt from a member that is not the creator", &c, &b,
                   with(op_body("gcmt", t.gid), "commit", *c_commit), true});
  cases.push_back({"gmsg whose group sender is another member", &c, &a,
                   with(op_body("gmsg", t.gid), "mls", *forged_msg), false});
  cases.push_back({"glve reaching a member", &c, &b, op_body("glve", t.gid), true});
  cases.push_back(
      {"glve from an account outside the group", x.get(), &a, op_body("glve", t.gid), true});
  cases.push_back({"gend from a member", &c, &b, op_body("gend", t.gid), true});
  cases.push_back(
      {"gkpr from a sender that is not a contact", &c, &b, op_body("gkpr", c_own_hex), true});
  cases.push_back({"gid that is not an id", &a, &b, op_body("gend", "xyz"), true});

  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto groups_before = inspect(k.to->c).groups.groups;
    const auto log_before = inspect(k.to->c).chats.log;
    const vl::Bytes engine_before = engine_state(k.to->c);
    ASSERT_EQ(k.from->send(*k.to, control_text(k.body)), kNull);
    const std::size_t submits = relay.count(testing::FakeRelay::Op::Submit);
    EXPECT_TRUE(k.to->poll().empty());
    EXPECT_EQ(relay.count(testing::FakeRelay::Op::Submit), submits);  // nothing answered
    EXPECT_TRUE(inspect(k.to->c).groups.groups == groups_before);
    EXPECT_TRUE(inspect(k.to->c).chats.log == log_before);
    if (k.engine_untouched) {
      EXPECT_TRUE(engine_state(k.to->c) == engine_before);
    }
  }
  EXPECT_TRUE(inspect(b.c).groups.outstanding_key_packages.empty());
  auto members = mls_group_members(*inspect(a.c).groups.engine, g.view());
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 3u);
  EXPECT_EQ(flags_entry(a, g2), expected_entry("Two", a, {&a}, {x.get()}, false));

  // The group still works for its members.
  ASSERT_EQ(a.run(group_send(t.gid, "still here")), kNull);
  EXPECT_EQ(texts(b.poll()), std::vector<std::string>{"still here"});
}

TEST_F(Groups, KeyPackagesOnRequestAreBounded) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(b->add(*a), kNull);
  auto invitation = [&](std::uint8_t n) { return control_text(salted_body("gkpr", *a, n)); };
  ASSERT_EQ(a->send(*b, invitation(1)), kNull);
  (void)b->poll();
  ASSERT_EQ(inspect(b->c).groups.outstanding_key_packages.size(), 1u);
  const vl::Bytes state = engine_state(b->c);
  // The same invitation again is answered with the same key package.
  const std::size_t submits = relay.count(testing::FakeRelay::Op::Submit);
  ASSERT_EQ(a->send(*b, invitation(1)), kNull);
  (void)b->poll();
  EXPECT_EQ(relay.count(testing::FakeRelay::Op::Submit),
            submits + 2);  // the invitation and the answer
  EXPECT_TRUE(engine_state(b->c) == state);
  for (std::uint8_t n = 2; n <= 12; ++n) ASSERT_EQ(a->send(*b, invitation(n)), kNull);
  (void)b->poll();
  EXPECT_EQ(inspect(b->c).groups.outstanding_key_packages.size(), 8u);

  // Invitations that no Welcome answers age out, so that the bound cannot shut out later ones:
  // not before a day has passed, then at once.
  auto answered = [&](std::uint8_t n) {
    EXPECT_EQ(a->send(*b, invitation(n)), kNull);
    const std::size_t before = relay.count(testing::FakeRelay::Op::Submit);
    (void)b->poll();
    return relay.count(testing::FakeRelay::Op::Submit) > before;
  };
  b->clock->now += 86'399;
  EXPECT_FALSE(answered(13));
  b->clock->now += 1;
  EXPECT_TRUE(answered(14));
  EXPECT_EQ(inspect(b->c).groups.outstanding_key_packages.size(), 1u);
}

// Whoever reaches this account first leaves a card to compare safety numbers with, but only a
// contact the person chose brings it into a group: writing back chooses them, and the choice
// outlives a restart either way.
TEST_F(Groups, OnlyChosenContactsBringThisAccountIntoGroups) {
  auto bob = account();
  auto stranger = account();
  ASSERT_EQ(stranger->add(*bob), kNull);
  ASSERT_EQ(stranger->send(*bob, "hello, you do not know me"), kNull);
  ASSERT_EQ(bob->poll().size(), 1u);
  ASSERT_TRUE(inspect(bob->c).people.contacts.contains(stranger->account()));
  ASSERT_TRUE(inspect(bob->c).people.strangers.contains(stranger->account()));
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  bob->restart(vl::crypto::FixedView<32>(key));
  ASSERT_TRUE(inspect(bob->c).people.strangers.contains(stranger->account()));

  auto invite = [&](const std::string& name) {
    (void)stranger->result(create_group_body(name, {bob->id}));
    for (ServiceAccount* x : {bob.get(), stranger.get(), bob.get()}) (void)x->poll();
  };
  invite("Unasked");
  EXPECT_TRUE(inspect(bob->c).groups.groups.empty());

  ASSERT_EQ(bob->send(*stranger, "who are you?"), kNull);
  EXPECT_FALSE(inspect(bob->c).people.strangers.contains(stranger->account()));
  bob->restart(vl::crypto::FixedView<32>(key));
  EXPECT_FALSE(inspect(bob->c).people.strangers.contains(stranger->account()));
  (void)stranger->poll();
  // Writing back shows the stranger that the person hears it now: its first invitation goes
  // again and is answered, like the new one.
  invite("Asked");
  std::vector<std::string> names;
  for (const auto& [group, meta] : inspect(bob->c).groups.groups) names.push_back(meta.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Asked", "Unasked"}));
}

// The invitees of a group's entry in conversation_flags that never wrote to the creator.
std::vector<std::string> unheard(ServiceAccount& x, const std::string& gid) {
  Value flags = x.result(R"({"cmd":"conversation_flags"})");
  std::vector<std::string> out;
  const Value* entry = flags.find("groups")->find(gid);
  if (entry == nullptr || entry->find("unheard") == nullptr) return out;
  for (const Value& id : *entry->find("unheard")->as_array()) out.push_back(*id.as_string());
  return out;
}

// X added Y and made a group with Y before Y had added X or written back: the invitation is
// held on Y's side and its conversation with X says so; X's panel knows Y never wrote to it.
// Y joins when it adds X, or, when it no longer holds the invitation (a restart), when it
// writes to X or adds X and X sends the invitation again. The same when Y had added X and deleted
// the conversation before the invitation came, and when Y deletes the conversation that tells of
// the invitation (for itself or for both) before it adds X: a conversation deleted is no
// invitation refused.
TEST_F(Groups, AnInvitationReachesSomeoneWhoHasNotAddedTheCreator) {
  enum class Then {
    Adds,
    RestartsThenWrites,
    RestartsThenAdds,
    DeletedThenAdds,
    ForgetsThenAdds,
    DeletesThenAdds
  };
  for (Then then : {Then::Adds, Then::RestartsThenWrites, Then::RestartsThenAdds,
                    Then::DeletedThenAdds, Then::ForgetsThenAdds, Then::DeletesThenAdds}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto x = account();
    auto y = account();
    ASSERT_EQ(x->add(*y), kNull);
    if (then == Then::DeletedThenAdds) {
      ASSERT_EQ(y->add(*x), kNull);
      ASSERT_EQ(x->send(*y, "hi"), kNull);
      ASSERT_EQ(y->poll().size(), 1u);
      ASSERT_EQ(y->run(R"({"cmd":"delete_conversation","peer":")" + x->id + R"("})"), kNull);
      EXPECT_TRUE(x->poll().empty());  // the receipt: X heard from Y
    }
    const std::string gid =
        *x->result(create_group_body("Walk", {y->id})).find("group")->as_string();
    // A receipt is no sign that Y added X; only Y's own words are.
    EXPECT_EQ(unheard(*x, gid), std::vector<std::string>{y->id});
    std::vector<Value> got = y->poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].find("text")->as_string(),
              "Invited you to the group \xE2\x80\x9CWalk\xE2\x80\x9D. You join it when you add "
              "them as a contact.");
    EXPECT_EQ(notices(got), std::vector<std::string>{"system"});
    EXPECT_TRUE(inspect(y->c).groups.groups.empty());
    EXPECT_TRUE(x->poll().empty());

    if (then == Then::RestartsThenWrites) {
      std::array<std::uint8_t, 32> key{};
      key.fill(4);
      y->restart(vl::crypto::FixedView<32>(key));
      ASSERT_EQ(y->add(*x), kNull);
      ASSERT_EQ(y->send(*x, "hello back"), kNull);
      EXPECT_EQ(texts(x->poll()), std::vector<std::string>{"hello back"});
      EXPECT_TRUE(unheard(*x, gid).empty());
      EXPECT_TRUE(y->poll().empty());  // the invitation again, answered
    } else if (then == Then::RestartsThenAdds) {
      std::array<std::uint8_t, 32> key{};
      key.fill(4);
      y->restart(vl::crypto::FixedView<32>(key));
      ASSERT_EQ(y->add(*x), kNull);
      EXPECT_TRUE(y->poll().empty());  // hands over the word that Y hears X now
      EXPECT_TRUE(x->poll().empty());  // the invitation again
      EXPECT_TRUE(y->poll().empty());  // answered
    } else if (then == Then::ForgetsThenAdds || then == Then::DeletesThenAdds) {
      ASSERT_EQ(
          y->peer_cmd(then == Then::ForgetsThenAdds ? "delete_conversation" : "delete_for_everyone",
                      *x),
          kNull);
      EXPECT_TRUE(y->conversation(*x).empty());
      (void)x->poll();  // the deletion, for both
      ASSERT_EQ(y->add(*x), kNull);
    } else {
      ASSERT_EQ(y->add(*x), kNull);
    }
    EXPECT_EQ(texts(x->poll()), std::vector<std::string>{
                                    kGroups + model::short_fingerprint(y->account()) + " joined."});
    EXPECT_EQ(texts(y->poll()),
              std::vector<std::string>{kGroups +
                                       "You joined \xE2\x80\x9CWalk\xE2\x80\x9D. Already "
                                       "in it: " +
                                       model::short_fingerprint(x->account()) + "."});
    EXPECT_EQ(flags_entry(*x, gid).find("\"pending\":[]") != std::string::npos, true);
    ASSERT_EQ(x->run(group_send(gid, "welcome")), kNull);
    EXPECT_EQ(texts(y->poll()), std::vector<std::string>{"welcome"});
  }
}

// Y showed three pairing codes, X used one of them, someone else the others and wrote first:
// whichever code X used, X's invitation (or first text) on it opens at Y, which holds the
// invitation and is told of it until it adds X. A card someone wrote on is no reason to let go
// of another that X may still write on.
TEST_F(Groups, AnInvitationOnAPairingCardOpensWhicheverCodeTheOthersWroteOn) {
  struct Row {
    const char* what;
    int x_code;                // which of Y's three codes X used (0: the first shown)
    std::vector<int> c_codes;  // the codes C used, in order; C writes on the last
    bool invitation;           // else X's first words are a text
    bool restart;              // Y restarts after the codes, before it polls
  };
  const std::vector<Row> rows = {
      {"C wrote on the newest code, X used the oldest", 0, {1, 2}, true, false},
      {"C wrote on the newest code, X used the middle one", 1, {0, 2}, true, false},
      {"C used only the newest code", 0, {2}, true, false},
      {"C wrote on the middle code", 0, {2, 1}, true, false},
      {"X's first words are a text", 0, {1, 2}, false, false},
      {"Y restarted before it read", 0, {1, 2}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto x = account();
    auto y = account();
    auto c = account();
    std::vector<std::string> codes;
    for (int i = 0; i < 3; ++i)
      codes.push_back(*y->result(R"({"cmd":"pairing_code"})").find("code")->as_string());
    const auto add_by = [&](ServiceAccount& who, int code) {
      return *who.result(R"({"cmd":"add_by_pairing","code":")" + codes[code] + R"("})")
                  .find("account_id")
                  ->as_string();
    };
    ASSERT_EQ(add_by(*x, row.x_code), y->id);
    for (int code : row.c_codes) ASSERT_EQ(add_by(*c, code), y->id);
    ASSERT_EQ(c->send(*y, "from c"), kNull);
    std::string gid;
    if (row.invitation) {
      gid = *x->result(create_group_body("Walk", {y->id})).find("group")->as_string();
    } else {
      ASSERT_EQ(x->send(*y, "from x"), kNull);
    }
    if (row.restart) {
      std::array<std::uint8_t, 32> key{};
      key.fill(9);
      y->restart(vl::crypto::FixedView<32>(key));
    }
    (void)y->poll();
    std::vector<std::string> from_x;
    for (const ChatMessage& m : y->conversation(*x)) from_x.push_back(m.text);
    const std::string told = row.invitation
                                 ? "Invited you to the group \xE2\x80\x9CWalk\xE2\x80\x9D. "
                                   "You join it when you add them as a contact."
                                 : "from x";
    EXPECT_NE(std::find(from_x.begin(), from_x.end(), told), from_x.end())
        << ::testing::PrintToString(from_x);
    if (!row.invitation) continue;
    (void)x->poll();
    ASSERT_EQ(y->add(*x), kNull);
    (void)x->poll();
    (void)y->poll();
    EXPECT_NE(flags_entry(*y, gid), "");
    EXPECT_EQ(flags_entry(*x, gid).find("\"pending\":[]") != std::string::npos, true);
  }
}

// Y answered X's invitation and then blocked X before the Welcome came: X is told Y is not
// coming, so X's list holds only those who have the group.
TEST_F(Groups, AnInviteeThatBlocksTheCreatorWhileJoiningLeavesItsList) {
  auto x = account();
  auto y = account();
  ASSERT_EQ(x->add(*y), kNull);
  ASSERT_EQ(y->add(*x), kNull);
  const std::string gid = *x->result(create_group_body("Soon", {y->id})).find("group")->as_string();
  EXPECT_TRUE(y->poll().empty());  // the key package goes back
  ASSERT_EQ(y->peer_cmd("block", *x), kNull);
  EXPECT_EQ(texts(x->poll()), (std::vector<std::string>{
                                  kGroups + model::short_fingerprint(y->account()) + " joined.",
                                  kGroups + model::short_fingerprint(y->account()) + " left."}));
  EXPECT_EQ(flags_entry(*x, gid), expected_entry("Soon", *x, {x.get()}, {}, false));
  EXPECT_TRUE(y->poll().empty());
  EXPECT_TRUE(inspect(y->c).groups.groups.empty());
  EXPECT_TRUE(inspect(y->c).groups.outstanding_key_packages.empty());
}

// The same when Y's word to X cannot go at once: the relay is out of reach when Y blocks X, or a
// text of Y's to X still waits in the outbox ahead of it. What was on its way to X before the
// block goes once the relay takes it; the block stops only what would be written after it.
TEST_F(Groups, AnInviteeThatBlocksTheCreatorWhileJoiningIsToldGoneWhenTheRelayIsBack) {
  using Fault = testing::FakeRelay::Fault;
  using Op = testing::FakeRelay::Op;
  for (const bool text_queued : {false, true}) {
    SCOPED_TRACE(text_queued ? "a text still queued" : "the relay out of reach");
    relay.clear_faults();
    auto x = account();
    auto y = account();
    ASSERT_EQ(x->add(*y), kNull);
    ASSERT_EQ(y->add(*x), kNull);
    ASSERT_EQ(x->send(*y, "hi"), kNull);
    ASSERT_EQ(y->send(*x, "hello"), kNull);
    (void)x->poll();
    const std::string gid =
        *x->result(create_group_body("Soon", {y->id})).find("group")->as_string();
    (void)y->poll();  // the key package goes back
    Fault down = Fault::unreachable(Op::Submit);
    down.route = x->account();
    relay.script(down);
    if (text_queued) {
      ASSERT_EQ(y->send(*x, "queued"), kNull);
      relay.clear_faults();
    }
    ASSERT_EQ(y->peer_cmd("block", *x), kNull);
    relay.clear_faults();
    for (int i = 0; i < 3; ++i) {
      (void)y->poll();
      (void)x->poll();
    }
    EXPECT_TRUE(y->c.outbox().empty());
    EXPECT_EQ(flags_entry(*x, gid), expected_entry("Soon", *x, {x.get()}, {}, false));
    EXPECT_TRUE(inspect(y->c).groups.groups.empty());
  }
}

// And when a restart between Y's answer and the block left Y no record of that answer: the
// Welcome that comes from the blocked X is then answered as one Y never asked for, X is told Y
// is not coming, and nothing else of X's reaches Y.
TEST_F(Groups, AnInviteeThatRestartsThenBlocksTheCreatorWhileJoiningLeavesItsList) {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  auto x = account();
  auto y = account();
  ASSERT_EQ(x->add(*y), kNull);
  ASSERT_EQ(y->add(*x), kNull);
  const std::string gid = *x->result(create_group_body("Soon", {y->id})).find("group")->as_string();
  EXPECT_TRUE(y->poll().empty());  // the key package goes back
  y->restart(vl::crypto::FixedView<32>(key));
  ASSERT_EQ(y->peer_cmd("block", *x), kNull);
  (void)x->poll();  // admits Y and sends the Welcome
  EXPECT_TRUE(y->poll().empty());
  EXPECT_EQ(texts(x->poll()),
            std::vector<std::string>{kGroups + model::short_fingerprint(y->account()) + " left."});
  EXPECT_EQ(flags_entry(*x, gid), expected_entry("Soon", *x, {x.get()}, {}, false));
  EXPECT_TRUE(inspect(y->c).groups.groups.empty());
  EXPECT_TRUE(y->c.outbox().empty());
  // The block stands: X's text is not shown.
  ASSERT_EQ(x->run(group_send(gid, "anyone?")).find("\"ok\":false") != std::string::npos, true);
  ASSERT_EQ(x->send(*y, "hello?"), kNull);
  EXPECT_TRUE(y->poll().empty());
}

// Y answered X's invitation and then deleted its conversation with X (for itself or for both)
// before the Welcome came. The deletion is of the conversation, not of the group Y agreed to:
// Y joins and has X's first text, as it would had the Welcome come a moment sooner. Where a
// restart in between left Y no record of its answer, Y cannot tell X's Welcome from one it
// never asked for: it tells X it is not coming, and X's list and thread say so.
TEST_F(Groups, AnInviteeThatDeletesItsConversationWithTheCreatorWhileJoining) {
  for (const char* how : {"delete_conversation", "delete_for_everyone"}) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(how) + (restart ? " after a restart" : ""));
      auto x = account();
      auto y = account();
      ASSERT_EQ(x->add(*y), kNull);
      ASSERT_EQ(y->add(*x), kNull);
      const std::string gid =
          *x->result(create_group_body("Soon", {y->id})).find("group")->as_string();
      EXPECT_TRUE(y->poll().empty());  // the key package goes back
      if (restart) {
        std::array<std::uint8_t, 32> key{};
        key.fill(6);
        y->restart(vl::crypto::FixedView<32>(key));
      }
      ASSERT_EQ(y->peer_cmd(how, *x), kNull);
      const std::string joined = kGroups + model::short_fingerprint(y->account()) + " joined.";
      const std::string left = kGroups + model::short_fingerprint(y->account()) + " left.";
      std::vector<std::string> at_x = texts(x->poll());
      EXPECT_NE(std::find(at_x.begin(), at_x.end(), joined), at_x.end());
      ASSERT_EQ(x->run(group_send(gid, "first")), kNull);
      std::vector<std::string> at_y = texts(y->poll());
      if (!restart) {
        EXPECT_EQ(at_y, (std::vector<std::string>{
                            kGroups + "You joined \xE2\x80\x9CSoon\xE2\x80\x9D. Already in it: " +
                                model::short_fingerprint(x->account()) + ".",
                            "first"}));
        EXPECT_EQ(flags_entry(*y, gid), expected_entry("Soon", *x, {x.get(), y.get()}, {}, false));
        EXPECT_EQ(flags_entry(*x, gid), flags_entry(*y, gid));
        EXPECT_TRUE(x->poll().empty());
        ASSERT_EQ(y->run(group_send(gid, "back")), kNull);
        EXPECT_EQ(texts(x->poll()), std::vector<std::string>{"back"});
      } else {
        EXPECT_TRUE(at_y.empty());
        EXPECT_TRUE(inspect(y->c).groups.groups.empty());
        EXPECT_EQ(texts(x->poll()), std::vector<std::string>{left});
        EXPECT_EQ(flags_entry(*x, gid), expected_entry("Soon", *x, {x.get()}, {}, false));
      }
      EXPECT_TRUE(inspect(y->c).groups.outstanding_key_packages.empty());
    }
  }
}

// X had blocked Y when it made the group: the invitation could not go, and goes on the unblock.
// A text in a group nobody has joined yet is refused rather than shown as sent to no one.
TEST_F(Groups, AnInvitationHeldBackByABlockGoesOnTheUnblock) {
  auto x = account();
  auto y = account();
  ASSERT_EQ(x->add(*y), kNull);
  ASSERT_EQ(y->add(*x), kNull);
  ASSERT_EQ(x->peer_cmd("block", *y), kNull);
  const std::string gid =
      *x->result(create_group_body("Later", {y->id})).find("group")->as_string();
  EXPECT_TRUE(y->poll().empty());
  EXPECT_TRUE(relay.queue(y->account()).empty());
  EXPECT_EQ(x->run(group_send(gid, "anyone?")),
            "{\"ok\":false,\"error\":\"group error: nobody has joined this group yet \xE2\x80\x94 "
            "the text would reach no one\"}");
  EXPECT_EQ(x->conversation(gid).size(), 1u);
  ASSERT_EQ(x->peer_cmd("unblock", *y), kNull);
  EXPECT_TRUE(y->poll().empty());
  EXPECT_EQ(texts(x->poll()), std::vector<std::string>{
                                  kGroups + model::short_fingerprint(y->account()) + " joined."});
  EXPECT_EQ(y->poll().size(), 1u);
  EXPECT_EQ(flags_entry(*y, gid), expected_entry("Later", *x, {x.get(), y.get()}, {}, false));
}

// A member whose card the directory could not be asked for (no answer) is not passed over
// while the others get the text: it would read as sent to everyone and never reach them.
// Nothing goes, the sender is told, and the same text sent again reaches every member.
TEST_F(Groups, AGroupTextReachesEveryMemberOrIsToldNotSent) {
  Trio t = trio();
  const std::string text = "for all of you";
  relay.script(testing::FakeRelay::Fault::unreachable(testing::FakeRelay::Op::Fetch));
  const std::string refused = t.b->run(group_send(t.gid, text));
  relay.clear_faults();
  EXPECT_NE(refused, kNull) << "the text was answered as sent without reaching C";
  for (const ChatMessage& m : t.b->conversation(t.gid)) EXPECT_NE(m.text, text);
  (void)t.a->poll();
  (void)t.c->poll();
  for (const ChatMessage& m : t.a->conversation(t.gid)) EXPECT_NE(m.text, text);

  EXPECT_EQ(t.b->run(group_send(t.gid, text)), kNull);
  for (auto* x : {t.a.get(), t.c.get()}) {
    (void)x->poll();
    std::size_t got = 0;
    for (const ChatMessage& m : x->conversation(t.gid)) got += m.text == text ? 1 : 0;
    EXPECT_EQ(got, 1u);
  }
}

TEST_F(Groups, MessageFromAMemberTheLocalListLacks) {
  Trio t = trio();
  // B's list lags behind the group: C's admission is not in it (yet).
  const GroupId g(*model::parse_account_id(t.gid));
  t.b->c = testing::restored_with(
      std::move(t.b->c),
      [&](model::AppSnapshot& s) {
        for (auto& [id, meta] : s.groups) {
          if (id == g) std::erase(meta.members, t.c->account());
        }
      },
      testing::env_with(*t.b->clock));
  ASSERT_EQ(t.c->run(group_send(t.gid, "from c")), kNull);
  std::vector<Value> got = t.b->poll();
  EXPECT_EQ(texts(got), std::vector<std::string>{"from c"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("from")->as_string(), t.c->id);
}

// What the attacker's own engine makes: a group under a chosen id with the victim's key
// package added, as a "gwel" body.
Value welcome_body(AppController& attacker, const GroupId& id, AppController& victim) {
  MlsEngine& engine = testing::group_engine(attacker);
  MlsEngine& victim_engine = testing::group_engine(victim);
  EXPECT_TRUE(mls_create_group(engine, id.view()).has_value());
  auto added = mls_add_member(engine, id.view(), *mls_key_package(victim_engine));
  EXPECT_TRUE(added.has_value());
  Value body = op_body("gwel", vl::crypto::hex_encode(id.view()));
  body.set("welcome", Value::string(vl::crypto::base64_encode(added->welcome)));
  return body;
}

// A contact picks a group id equal to an account id the victim knows, in either order: a
// Welcome naming a known person is refused, and a person whose id is a held group is neither
// added nor let in, so the two never share a conversation.
TEST_F(Groups, NoIdIsBothAPersonAndAGroup) {
  auto bob = account();
  auto mallory = account();
  auto alice = account();
  auto stranger = account();
  for (auto [x, y] : {std::pair{bob.get(), mallory.get()}, std::pair{mallory.get(), bob.get()},
                      std::pair{bob.get(), alice.get()}, std::pair{alice.get(), bob.get()},
                      std::pair{stranger.get(), bob.get()}}) {
    ASSERT_EQ(x->add(*y), kNull);
  }
  ASSERT_EQ(alice->send(*bob, "hi bob"), kNull);
  ASSERT_EQ(stranger->send(*bob, "hello from nobody you added"), kNull);
  ASSERT_EQ(bob->poll().size(), 2u);
  ASSERT_TRUE(inspect(bob->c).people.strangers.contains(stranger->account()));
  // Dave is known to Bob only as a fellow member of Mallory's club.
  auto dave = account();
  ASSERT_EQ(mallory->add(*dave), kNull);
  ASSERT_EQ(dave->add(*mallory), kNull);
  (void)mallory->result(create_group_body("Club", {bob->id, dave->id}));
  for (ServiceAccount* x : {bob.get(), dave.get(), mallory.get(), bob.get(), dave.get()})
    (void)x->poll();
  ASSERT_EQ(inspect(bob->c).groups.groups.size(), 1u);
  ASSERT_EQ(inspect(bob->c).groups.groups.begin()->second.members.size(), 3u);
  ASSERT_FALSE(inspect(bob->c).people.contacts.contains(dave->account()));

  // A group arriving under a known account's id: a contact's, a session-only peer's, a fellow
  // member's, Bob's own.
  for (ServiceAccount* named : {alice.get(), stranger.get(), dave.get(), bob.get()}) {
    SCOPED_TRACE(named->id);
    const GroupId id(named->account());
    ASSERT_EQ(mallory->send(*bob, control_text(welcome_body(mallory->c, id, bob->c))), kNull);
    EXPECT_TRUE(bob->poll().empty());
    EXPECT_FALSE(inspect(bob->c).groups.groups.contains(id));
    EXPECT_FALSE(mls_has_group(*inspect(bob->c).groups.engine, id.view()));
  }
  // Bob's conversation with Alice is still Alice's, both ways.
  ASSERT_EQ(bob->send(*alice, "still you?"), kNull);
  EXPECT_EQ(alice->poll_texts(), std::vector<std::string>{"still you?"});
  ASSERT_EQ(alice->send(*bob, "still me"), kNull);
  EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"still me"});
  EXPECT_EQ(bob->conversation(*alice).size(), 3u);

  // The other order: Bob holds a group whose id is Carol's, then meets Carol. No Welcome makes
  // one any more (ASquattedIdLeavesThePersonReachable); a group joined before group ids were
  // made from their creator's could be one, and Bob's state is given such a group.
  auto carol = account();
  const GroupId carol_group(carol->account());
  ASSERT_TRUE(mls_create_group(testing::group_engine(bob->c), carol_group.view()).has_value());
  bob->c = testing::restored_with(
      std::move(bob->c),
      [&](model::AppSnapshot& s) {
        s.groups.emplace_back(carol_group, GroupMeta{"Club of old",
                                                     mallory->account(),
                                                     {mallory->account(), bob->account()},
                                                     {},
                                                     false});
      },
      testing::env_with(*bob->clock));
  EXPECT_EQ(bob->add(*carol),
            R"({"ok":false,"error":"group error: this account id is the id of one of )"
            R"(your groups; leave that group first"})");
  Value code = carol->result(R"({"cmd":"pairing_code"})");
  EXPECT_EQ(
      bob->run(R"({"cmd":"add_by_pairing","code":")" + *code.find("code")->as_string() + R"("})"),
      R"({"ok":false,"error":"group error: this account id is the id of one of )"
      R"(your groups; leave that group first"})");
  EXPECT_FALSE(inspect(bob->c).people.contacts.contains(carol->account()));
  ASSERT_EQ(carol->add(*bob), kNull);
  ASSERT_EQ(carol->send(*bob, "hi, I am Carol"), kNull);
  const auto log_before = inspect(bob->c).chats.log;
  // Nothing of Carol's gets in, but the group that is in the way says so, once.
  const std::string in_the_way =
      kGroups +
      "Someone whose account id is this group\xE2\x80\x99s id wrote to you. "
      "Nothing from them reaches you while you are in this group: leave it to "
      "hear from them.";
  std::vector<Value> got = bob->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("peer")->as_string(), vl::crypto::hex_encode(carol_group.view()));
  EXPECT_EQ(*got[0].find("text")->as_string(), in_the_way);
  EXPECT_EQ(bob->c.messages().size(), log_before.size() + 1);
  EXPECT_FALSE(client::has_session(inspect(bob->c).identity.client, carol->account()));
  // The one conversation under that id is the group's, and holds the notice alone.
  ASSERT_EQ(bob->conversation(*carol).size(), 1u);
  EXPECT_EQ(bob->conversation(*carol)[0].text, in_the_way);
  ASSERT_EQ(carol->send(*bob, "hello?"), kNull);
  EXPECT_TRUE(bob->poll().empty());
  EXPECT_EQ(bob->c.messages().size(), log_before.size() + 1);
}

// A contact cannot bring this account into a group under the id of someone it does not know
// yet: an invitation or a Welcome names a group only by an id its creator made from its own
// account id and a salt, which no account id can be. Carol then reaches Bob as anyone would.
TEST_F(Groups, ASquattedIdLeavesThePersonReachable) {
  auto bob = account();
  auto mallory = account();
  ASSERT_EQ(bob->add(*mallory), kNull);
  ASSERT_EQ(mallory->add(*bob), kNull);
  // Ten accounts Bob has never heard of, each squatted in its own way.
  std::vector<std::unique_ptr<ServiceAccount>> victims;
  for (int i = 0; i < 10; ++i) victims.push_back(account());
  const auto hex_of = [](vl::ByteView b) { return vl::crypto::hex_encode(b); };
  for (std::size_t i = 0; i < victims.size(); ++i) {
    SCOPED_TRACE(i);
    const GroupId squat(victims[i]->account());
    Value welcome = welcome_body(mallory->c, squat, bob->c);
    Value invitation = op_body("gkpr", hex_of(squat.view()));
    // No salt, the salt of a group Mallory could make, any other salt, a salt of the wrong
    // length, or one that is no hex at all: none makes a person's id with Mallory's.
    const std::string salts[] = {"", hex_of(salt_of(1)),
                                 hex_of(salt_of(static_cast<std::uint8_t>(0x80 + i))),
                                 hex_of(salt_of(2)).substr(2), std::string(64, 'z')};
    const std::string& salt = salts[i % std::size(salts)];
    if (!salt.empty()) {
      welcome.set("salt", Value::string(salt));
      invitation.set("salt", Value::string(salt));
    }
    ASSERT_EQ(mallory->send(*bob, control_text(invitation)), kNull);
    ASSERT_EQ(mallory->send(*bob, control_text(welcome)), kNull);
    const std::size_t submits = relay.count(testing::FakeRelay::Op::Submit);
    EXPECT_TRUE(bob->poll().empty());
    EXPECT_EQ(relay.count(testing::FakeRelay::Op::Submit), submits);  // no key package went back
    EXPECT_FALSE(inspect(bob->c).groups.groups.contains(squat));
    EXPECT_FALSE(mls_has_group(*inspect(bob->c).groups.engine, squat.view()));
  }
  EXPECT_TRUE(inspect(bob->c).groups.outstanding_key_packages.empty());
  for (auto& victim : victims) {
    ASSERT_EQ(victim->add(*bob), kNull);
    ASSERT_EQ(victim->send(*bob, "hi, it is me"), kNull);
    EXPECT_EQ(bob->poll_texts(), std::vector<std::string>{"hi, it is me"});
    ASSERT_EQ(bob->add(*victim), kNull);
    ASSERT_EQ(bob->send(*victim, "hello"), kNull);
    EXPECT_EQ(victim->poll_texts(), std::vector<std::string>{"hello"});
  }
  // Mallory's own groups, made as every creator makes them, still take Bob in.
  Value r = mallory->result(create_group_body("Fair", {bob->id}));
  const std::string gid = *r.find("group")->as_string();
  EXPECT_EQ(*model::parse_account_id(gid),
            AccountId(group_id_of(mallory->account(),
                                  inspect(mallory->c).groups.group_salts.begin()->second)));
  for (ServiceAccount* x : {bob.get(), mallory.get(), bob.get()}) (void)x->poll();
  EXPECT_TRUE(inspect(bob->c).groups.groups.contains(GroupId(*model::parse_account_id(gid))));
}

// A member this account reached through the directory to write in a group is not a contact it
// chose: it cannot invite this account to a group of its own until the person writes to it.
TEST_F(Groups, AFellowMemberIsNotAChosenContact) {
  Trio t = trio();
  ServiceAccount& b = *t.b;
  ServiceAccount& c = *t.c;
  ASSERT_EQ(b.run(group_send(t.gid, "from b")), kNull);
  ASSERT_EQ(c.run(group_send(t.gid, "from c")), kNull);
  (void)t.a->poll();
  (void)b.poll();
  (void)c.poll();
  ASSERT_TRUE(inspect(b.c).people.contacts.contains(c.account()));
  EXPECT_TRUE(inspect(b.c).people.strangers.contains(c.account()));
  EXPECT_TRUE(inspect(c.c).people.strangers.contains(b.account()));
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  b.restart(vl::crypto::FixedView<32>(key));
  EXPECT_TRUE(inspect(b.c).people.strangers.contains(c.account()));

  auto invite = [&](const std::string& name) {
    (void)c.result(create_group_body(name, {b.id}));
    for (ServiceAccount* x : {&b, &c, &b}) (void)x->poll();
  };
  invite("Side");
  EXPECT_EQ(inspect(b.c).groups.groups.size(), 1u);
  EXPECT_TRUE(inspect(b.c).groups.outstanding_key_packages.empty());
  ASSERT_EQ(b.send(c, "we can talk"), kNull);
  EXPECT_FALSE(inspect(b.c).people.strangers.contains(c.account()));
  // Hearing from B, C sends its first invitation again, and B, who chose C now, joins both.
  (void)c.poll();
  invite("Side, asked");
  EXPECT_EQ(inspect(b.c).groups.groups.size(), 3u);
}

// A Welcome joins only the group it was announced for. Mallory removes Bob from her group, then
// sends him a Welcome back into it announced as another group: Bob's state of the group he was
// removed from stays as it is, and he joins nothing.
TEST_F(Groups, AWelcomeJoinsOnlyTheGroupItWasAnnouncedFor) {
  auto bob = account();
  auto mallory = account();
  ASSERT_EQ(bob->add(*mallory), kNull);
  ASSERT_EQ(mallory->add(*bob), kNull);
  const std::string gid =
      *mallory->result(create_group_body("Club", {bob->id})).find("group")->as_string();
  for (ServiceAccount* x : {bob.get(), mallory.get(), bob.get()}) (void)x->poll();
  const GroupId g(*model::parse_account_id(gid));
  ASSERT_TRUE(inspect(bob->c).groups.groups.contains(g));

  auto removal =
      mls_remove_member(testing::group_engine(mallory->c), g.view(), bob->account().view());
  ASSERT_TRUE(removal.has_value());
  Value commit = op_body("gcmt", gid);
  commit.set("commit", Value::string(vl::crypto::base64_encode(*removal)));
  ASSERT_EQ(mallory->send(*bob, control_text(commit)), kNull);
  ASSERT_EQ(texts(bob->poll()),
            std::vector<std::string>{kGroups + "You were removed from this group."});
  ASSERT_TRUE(inspect(bob->c).groups.groups.at(g).ended);

  auto readded = mls_add_member(testing::group_engine(mallory->c), g.view(),
                                *mls_key_package(testing::group_engine(bob->c)));
  ASSERT_TRUE(readded.has_value());
  const vl::Bytes before = engine_state(bob->c);
  const auto groups_before = inspect(bob->c).groups.groups;
  Value elsewhere = salted_body("gwel", *mallory, 7);
  elsewhere.set("welcome", Value::string(vl::crypto::base64_encode(readded->welcome)));
  Value here = op_body("gwel", gid);
  here.set("salt",
           Value::string(vl::crypto::hex_encode(inspect(mallory->c).groups.group_salts.at(g))));
  here.set("welcome", Value::string(vl::crypto::base64_encode(readded->welcome)));
  for (const Value* body : {&elsewhere, &here}) {
    ASSERT_EQ(mallory->send(*bob, control_text(*body)), kNull);
    EXPECT_TRUE(bob->poll().empty());
    EXPECT_TRUE(engine_state(bob->c) == before);
    EXPECT_TRUE(inspect(bob->c).groups.groups == groups_before);
  }
  EXPECT_FALSE(mls_has_group(*inspect(bob->c).groups.engine, salted_id(*mallory, 7).view()));
}

// A leaf binding that puts fixed bytes into our leaves and believes every other leaf that
// carries any.
class FixedBinding final : public vl::mls::LeafBinding {
 public:
  explicit FixedBinding(vl::Bytes data) : data_(std::move(data)) {}
  std::uint16_t extension_type() const override { return kLeafKeyExtension; }
  vl::Bytes own(vl::ByteView, vl::ByteView) const override { return data_; }
  bool verify(vl::ByteView, vl::ByteView, vl::ByteView) const override { return true; }

 private:
  vl::Bytes data_;
};

// A plain MLS client under an identity, with a binding of its own choosing; `lax` is the same
// client checking no binding at all.
struct Forger {
  explicit Forger(vl::ByteView id)
      : signer(vl::mls::Signer::generate(vl::crypto::os_random())),
        binding(vl::Bytes{}),
        client(storage, signer, id, vl::crypto::os_random(), &binding),
        lax(storage, signer, id, vl::crypto::os_random()) {
    client.store_signer();
  }
  vl::mls::MemoryStorage storage;
  vl::mls::Signer signer;
  FixedBinding binding;
  vl::mls::Client client;
  vl::mls::Client lax;
};

vl::Bytes account_binding_of(const velsora::session::HybridIdentity& account,
                             vl::ByteView signature_key) {
  return account_leaf_binding(&account, signature_key)->own({}, {});
}

// The clock the controllers' engines read.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Mallory's group is run by a client that skips every check: its Welcome admits Bob, and its
// commits then add "Alice" under keys Mallory holds. Bob refuses each commit and still lists
// only Mallory and himself, and refuses a Welcome to a group that lists such an "Alice". A
// member that admits a newcomer behind the creator's back gets the Welcome refused.
TEST_F(Groups, MembersAreBoundToTheirAccounts) {
  auto bob = account();
  auto mallory = account();
  auto alice = account();
  ASSERT_EQ(bob->add(*mallory), kNull);
  ASSERT_EQ(mallory->add(*bob), kNull);
  const GroupId g = salted_id(*mallory, 0x3C);
  const std::string gid = vl::crypto::hex_encode(g.view());

  Forger creator(mallory->account().view());
  creator.binding = FixedBinding(account_binding_of(inspect(mallory->c).identity.client.identity,
                                                    creator.signer.public_key()));
  ASSERT_TRUE(creator.client.create_group(g.view(), unix_now()));
  {
    auto bob_kp = mls_key_package(testing::group_engine(bob->c));
    auto staged = creator.client.stage_add(g.view(), *bob_kp, bob->account().view(), unix_now());
    ASSERT_TRUE(staged.has_value());
    Value body = salted_body("gwel", *mallory, 0x3C);
    body.set("welcome", Value::string(vl::crypto::base64_encode(*staged->welcome())));
    creator.client.merge(std::move(*staged));
    ASSERT_EQ(mallory->send(*bob, control_text(body)), kNull);
    ASSERT_EQ(bob->poll().size(), 1u);
    ASSERT_TRUE(inspect(bob->c).groups.groups.contains(g));
  }

  // Alice's genuine binding, for the key package she really made.
  vl::Bytes alice_binding;
  {
    auto kp = vl::mls::detail::decode_all<vl::mls::detail::KeyPackage>(
        *mls_key_package(testing::group_engine(alice->c)));
    ASSERT_TRUE(kp.has_value());
    for (const auto& e : kp->leaf_node.extensions) {
      if (e.type == kLeafKeyExtension) alice_binding = e.data;
    }
    ASSERT_FALSE(alice_binding.empty());
  }
  struct Case {
    const char* what;
    std::function<vl::Bytes(vl::ByteView signature_key)> binding;
  };
  const std::vector<Case> cases = {
      {"vouched for by nobody", [](vl::ByteView) { return vl::Bytes{}; }},
      {"vouched for by Mallory's account",
       [&](vl::ByteView key) {
         return account_binding_of(inspect(mallory->c).identity.client.identity, key);
       }},
      {"Alice's statement for another key", [&](vl::ByteView) { return alice_binding; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Forger puppet(alice->account().view());
    puppet.binding = FixedBinding(k.binding(puppet.signer.public_key()));
    auto kp = puppet.client.create_key_package(unix_now());
    ASSERT_TRUE(kp.has_value());
    // The honest engine would not add it; the forger's client does.
    auto staged = creator.lax.stage_add(g.view(), *kp, alice->account().view(), unix_now());
    ASSERT_TRUE(staged.has_value());
    Value body = op_body("gcmt", gid);
    body.set("commit", Value::string(vl::crypto::base64_encode(staged->commit())));
    const vl::Bytes before = engine_state(bob->c);
    ASSERT_EQ(mallory->send(*bob, control_text(body)), kNull);
    (void)bob->poll();
    EXPECT_TRUE(engine_state(bob->c) == before);
    EXPECT_EQ(inspect(bob->c).groups.groups.at(g).members,
              (std::vector<AccountId>{mallory->account(), bob->account()}));
    EXPECT_EQ(mls_add_member(testing::group_engine(bob->c), g.view(), *kp).error(),
              MlsEngineError::AddMember);

    // A group that holds the forged "Alice" before Bob is invited: Bob refuses the Welcome.
    const GroupId g2 = salted_id(*mallory, 0x3D);
    creator.lax.delete_group(g2.view());
    ASSERT_TRUE(creator.client.create_group(g2.view(), unix_now()));
    auto with_alice = creator.lax.stage_add(g2.view(), *kp, alice->account().view(), unix_now());
    ASSERT_TRUE(with_alice.has_value());
    creator.lax.merge(std::move(*with_alice));
    auto bob_kp = mls_key_package(testing::group_engine(bob->c));
    auto welcome = creator.lax.stage_add(g2.view(), *bob_kp, bob->account().view(), unix_now());
    ASSERT_TRUE(welcome.has_value());
    Value gwel = salted_body("gwel", *mallory, 0x3D);
    gwel.set("welcome", Value::string(vl::crypto::base64_encode(*welcome->welcome())));
    ASSERT_EQ(mallory->send(*bob, control_text(gwel)), kNull);
    EXPECT_TRUE(bob->poll().empty());
    EXPECT_FALSE(inspect(bob->c).groups.groups.contains(g2));
    EXPECT_FALSE(mls_has_group(*inspect(bob->c).groups.engine, g2.view()));
  }

  // Bob, a member, admits N with a commit of his own and sends N the Welcome.
  auto n = account();
  ASSERT_EQ(bob->add(*n), kNull);
  ASSERT_EQ(n->add(*bob), kNull);
  auto fork = mls_add_member(testing::group_engine(bob->c), g.view(),
                             *mls_key_package(testing::group_engine(n->c)));
  ASSERT_TRUE(fork.has_value());
  Value gwel = salted_body("gwel", *mallory, 0x3C);
  gwel.set("welcome", Value::string(vl::crypto::base64_encode(fork->welcome)));
  ASSERT_EQ(bob->send(*n, control_text(gwel)), kNull);
  EXPECT_TRUE(n->poll().empty());
  EXPECT_FALSE(inspect(n->c).groups.groups.contains(g));
  EXPECT_FALSE(mls_has_group(*inspect(n->c).groups.engine, g.view()));
}

// Restored from a backup, a member goes on sending in the group: its messages after the
// restore use generations past the ones it sent since the backup.
TEST_F(Groups, RestoredMemberNeverReusesItsMessageKeys) {
  Trio t = trio();
  ServiceAccount& a = *t.a;
  ServiceAccount& b = *t.b;
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const vl::crypto::FixedView<32> key(raw);
  const vl::Bytes backup = build_snapshot(b.c, key);
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(b.run(group_send(t.gid, text)), kNull);
    EXPECT_EQ(texts(a.poll()), std::vector<std::string>{text});
  }
  (void)t.c->poll();

  auto restored = restore_controller(backup, key, b.transport(), testing::env_with(*b.clock));
  ASSERT_TRUE(restored.has_value());
  drop_controller_state(std::move(b.c));
  b.c = std::move(*restored);
  restart_sessions(b.c);
  (void)a.poll();
  (void)t.c->poll();
  ASSERT_EQ(b.run(group_send(t.gid, "three")), kNull);
  EXPECT_EQ(texts(a.poll()), std::vector<std::string>{"three"});
  EXPECT_EQ(texts(t.c->poll()), std::vector<std::string>{"three"});
}

// A restored creator may answer what waits at the relay with a commit in the very first poll
// (a leave, a key package), on a handshake generation it may have used since the backup: its
// own sending positions move on before that poll takes anything.
TEST_F(Groups, RestoreMovesOwnGenerationsOnBeforeItsFirstPoll) {
  Trio t = trio();
  ServiceAccount& a = *t.a;
  std::array<std::uint8_t, 32> raw{};
  raw.fill(8);
  const vl::crypto::FixedView<32> key(raw);
  const vl::Bytes backup = build_snapshot(a.c, key);
  // After the backup C leaves, and A commits its removal; then B leaves too, while A is away.
  ASSERT_EQ(t.c->run(group_cmd("leave_group", t.gid)), kNull);
  (void)a.poll();
  (void)t.b->poll();
  ASSERT_EQ(t.b->run(group_cmd("leave_group", t.gid)), kNull);

  auto restored = restore_controller(backup, key, a.transport(), testing::env_with(*a.clock));
  ASSERT_TRUE(restored.has_value());
  drop_controller_state(std::move(a.c));
  a.c = std::move(*restored);
  // What the engine must hold by then: the restored state with its own positions moved on.
  MlsEngineEnvironment env;
  env.account = &inspect(a.c).identity.client.identity;
  auto expected = import_engine_state(engine_state(a.c), env);
  ASSERT_TRUE(expected.has_value());
  mls_skip_own_generations(*expected);
  const vl::Bytes moved_on = engine_state_of(*expected);
  std::optional<vl::Bytes> at_first_write;
  Durability durability;
  durability.persist = [&]() -> std::expected<void, std::string> {
    if (!at_first_write) at_first_write = engine_state(a.c);
    return {};
  };
  a.c.set_durability(std::move(durability));
  restart_sessions(a.c);
  ASSERT_TRUE(at_first_write.has_value());
  EXPECT_TRUE(*at_first_write == moved_on);
  // B's leave was in that poll, and answered.
  const GroupId g(*model::parse_account_id(t.gid));
  EXPECT_FALSE(contains_member(inspect(a.c).groups.groups.at(g).members, t.b->account()));
}

// C made a group of A and B and of invitees who have not added C yet; A and B joined. Each
// invitee that adds C later is a commit, which B takes before A's next text when A writes
// without polling first.
struct Crossing {
  std::unique_ptr<ServiceAccount> c, a, b;
  std::vector<std::unique_ptr<ServiceAccount>> late;
  std::string gid;
};

class GroupsCrossing : public Groups {
 protected:
  Crossing crossing(std::size_t invitees) {
    Crossing x{account(), account(), account(), {}, ""};
    std::vector<std::string> ids{x.a->id, x.b->id};
    for (std::size_t i = 0; i < invitees; ++i) {
      x.late.push_back(account());
      ids.push_back(x.late.back()->id);
    }
    for (ServiceAccount* m : {x.a.get(), x.b.get()}) {
      EXPECT_EQ(x.c->add(*m), kNull);
      EXPECT_EQ(m->add(*x.c), kNull);
    }
    for (auto& m : x.late) EXPECT_EQ(x.c->add(*m), kNull);
    x.gid = *x.c->result(create_group_body("Crossing", ids)).find("group")->as_string();
    for (int round = 0; round < 2; ++round) {
      (void)x.a->poll();
      (void)x.b->poll();
      (void)x.c->poll();
    }
    EXPECT_TRUE(holds_group(*x.b, x.gid));
    return x;
  }
  // Invitee k adds C and joins: one commit, which A does not take.
  static void admit(Crossing& x, std::size_t k) {
    ServiceAccount& m = *x.late[k];
    EXPECT_EQ(m.add(*x.c), kNull);
    (void)m.poll();
    (void)x.c->poll();
    (void)m.poll();
    EXPECT_TRUE(holds_group(m, x.gid)) << k;
  }
  static bool holds_group(ServiceAccount& m, const std::string& gid) {
    return inspect(m.c).groups.groups.contains(GroupId(*model::parse_account_id(gid)));
  }
  static std::vector<std::string> told(const ServiceAccount& m, const std::string& gid) {
    std::vector<std::string> out;
    for (const ChatMessage& msg : m.conversation(gid)) {
      if (msg.notice == model::kSystemNotice) out.push_back(msg.text);
    }
    return out;
  }
};

const std::string kUnopened =
    "A message from this person could not be opened here, so it is not shown.";

// A's text crosses as many commits as are kept, then one more: within the bound it opens at B
// and at C (whose own commits moved it on); past it, both are told in the group's
// conversation that a message could not be opened, and A's next text, once it caught up,
// opens again.
TEST_F(GroupsCrossing, ATextPastTheKeptEpochsIsToldNotDropped) {
  for (const std::size_t commits :
       {std::size_t{vl::mls::kMaxPastEpochs}, std::size_t{vl::mls::kMaxPastEpochs + 1}}) {
    SCOPED_TRACE(commits);
    Crossing x = crossing(commits);
    for (std::size_t k = 0; k < commits; ++k) admit(x, k);
    (void)x.b->poll();
    ASSERT_EQ(x.a->run(group_send(x.gid, "late")), kNull);
    const bool kept = commits <= vl::mls::kMaxPastEpochs;
    for (ServiceAccount* r : {x.b.get(), x.c.get()}) {
      std::vector<Value> got = r->poll();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(texts(got), std::vector<std::string>{kept ? "late" : kUnopened});
      EXPECT_EQ(told(*r, x.gid), kept ? std::vector<std::string>{} : std::vector{kUnopened});
      if (kept) {
        EXPECT_EQ(*got[0].find("from")->as_string(), x.a->id);
      }
    }
    (void)x.a->poll();
    ASSERT_EQ(x.a->run(group_send(x.gid, "caught up")), kNull);
    EXPECT_EQ(texts(x.b->poll()), std::vector<std::string>{"caught up"});
  }
}

// A's list names D before A took the commit that admits it (as a list that runs ahead would):
// D gets A's text of the epoch before it joined, which was never D's to read, and is told
// nothing; B reads it.
TEST_F(GroupsCrossing, ATextOfTheEpochBeforeJoiningIsNotTold) {
  Crossing x = crossing(1);
  admit(x, 0);
  const GroupId g(*model::parse_account_id(x.gid));
  x.a->c = testing::restored_with(
      std::move(x.a->c),
      [&](model::AppSnapshot& s) {
        for (auto& [id, meta] : s.groups) {
          if (id == g) meta.members.push_back(x.late[0]->account());
        }
      },
      testing::env_with(*x.a->clock));
  ASSERT_EQ(x.a->run(group_send(x.gid, "before d")), kNull);
  EXPECT_EQ(texts(x.late[0]->poll()), std::vector<std::string>{});
  EXPECT_EQ(told(*x.late[0], x.gid), std::vector<std::string>{});
  const std::vector<std::string> at_b = texts(x.b->poll());  // after D's admission
  EXPECT_EQ(std::count(at_b.begin(), at_b.end(), "before d"), 1);
}

// The late text comes after B left the group, or after C closed it: nothing of the group comes
// back at B, and B is told nothing of a text it no longer takes.
TEST_F(GroupsCrossing, ALateTextAfterTheGroupWasLeftOrClosed) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "left");
    Crossing x = crossing(1);
    admit(x, 0);
    if (closed) {
      ASSERT_EQ(x.c->run(group_cmd("leave_group", x.gid)), kNull);
    } else {
      ASSERT_EQ(x.b->run(group_cmd("leave_group", x.gid)), kNull);
    }
    ASSERT_EQ(x.a->run(group_send(x.gid, "too late")), kNull);
    std::vector<Value> got = x.b->poll();
    for (const Value& m : got) EXPECT_NE(*m.find("text")->as_string(), "too late");
    EXPECT_EQ(told(*x.b, x.gid), std::vector<std::string>{});
    EXPECT_EQ(holds_group(*x.b, x.gid), closed);
  }
}

TEST(GroupCommands, ErrorsLeaveTheControllerAsItWas) {
  AppController c = new_controller(testing::offline_transport());
  const std::string self = vl::crypto::hex_encode(c.account_id().view());
  const std::string stranger = "ABCDEF0123" + std::string(54, '0');
  auto create = [&](const std::vector<std::string>& members) {
    Value list = Value::array();
    for (const std::string& m : members) list.push_back(Value::string(m));
    Value body = Value::object();
    body.set("cmd", Value::string("create_group"));
    body.set("members", std::move(list));
    body.set("name", Value::string("g"));
    return testing::run(c, vl::json::write_sorted(body));
  };
  const std::string none = R"({"ok":false,"error":"group error: invite at least one contact"})";
  EXPECT_EQ(create({}), none);
  EXPECT_EQ(create({self, self}), none);
  EXPECT_EQ(create(std::vector<std::string>(16, self)),
            R"({"ok":false,"error":"group error: groups are capped at 16 members for now"})");
  EXPECT_EQ(create({self, stranger}),
            "{\"ok\":false,\"error\":\"group error: ABCDEF0123 is not a contact yet \xE2\x80\x94 "
            "add them first\"}");
  EXPECT_EQ(create({"zz"}), R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})");
  const std::string unknown = std::string(64, 'a');
  EXPECT_EQ(testing::run(c, R"({"cmd":"group_send","group":")" + unknown + R"(","text":"x"})"),
            R"({"ok":false,"error":"group error: no such group"})");
  EXPECT_EQ(testing::run(c, R"({"cmd":"leave_group","group":")" + unknown + R"("})"),
            R"({"ok":false,"error":"group error: no such group"})");
  EXPECT_TRUE(inspect(c).groups.groups.empty());
  EXPECT_TRUE(c.messages().empty());
  EXPECT_EQ(inspect(c).chats.seq, 0u);
  EXPECT_FALSE(inspect(c).groups.engine.has_value());
}

}  // namespace
}  // namespace velsora::controller
