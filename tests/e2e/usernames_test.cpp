// Usernames between accounts on real controllers, through the dev service on loopback: claims,
// lookups proven by the service's key-transparency log and pinned on first use, and a name that
// changed hands. (The controller's other conversations run on the service held in memory, which
// keeps no such log: velsora-controller/tests/controller_service_test.cpp.)

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/accounts.hpp>
#include <velsora/controller/testing/seams.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <vl/json/json.hpp>

namespace velsora::controller {
namespace {

using testing::forget_verified_names;
using testing::inspect;
using testing::kNull;
using vl::json::Value;

class Usernames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devservice::DevService::start(devservice::Config{});
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }

  // A fresh account with its card published.
  std::unique_ptr<testing::ServiceAccount> account() {
    auto a = std::make_unique<testing::ServiceAccount>(
        [url = service->base_url()] { return std::make_unique<client::HttpRelayTransport>(url); });
    EXPECT_EQ(a->run(R"({"cmd":"publish_self"})"), kNull);
    return a;
  }

  std::unique_ptr<devservice::DevService> service;
};

TEST_F(Usernames, ContactsAndDiscovery) {
  auto a = account();
  auto b = account();
  EXPECT_EQ(a->run(R"({"cmd":"add_contact","account_id":")" + std::string(64, '0') + R"("})"),
            R"({"ok":false,"error":"client error: no contact card in the directory"})");
  Value code = b->result(R"({"cmd":"pairing_code"})");
  Value added =
      a->result(R"({"cmd":"add_by_pairing","code":")" + *code.find("code")->as_string() + R"("})");
  EXPECT_EQ(*added.find("account_id")->as_string(), b->id);
  EXPECT_TRUE(a->result(R"({"cmd":"conversation_flags"})").find("aliases")->as_object()->empty());

  Value claim = b->result(R"({"cmd":"claim_username","username":"  BobBy "})");
  EXPECT_EQ(vl::json::write_sorted(claim), R"({"status":"created","username":"bobby"})");
  EXPECT_EQ(*b->result(R"({"cmd":"conversation_flags"})").find("my_username")->as_string(),
            "bobby");
  Value bad = b->result(R"({"cmd":"claim_username","username":"1x"})");
  EXPECT_EQ(*bad.find("status")->as_string(), "rejected");
  EXPECT_EQ(*inspect(b->c).identity.my_username, "bobby");

  Value found = a->result(R"({"cmd":"add_by_username","username":"bobby"})");
  EXPECT_EQ(*found.find("account_id")->as_string(), b->id);
  EXPECT_EQ(found.find("tofu")->as_bool(), true);
  EXPECT_TRUE(inspect(a->c).identity.kt_vrf_pin->has_value());
  ASSERT_TRUE(
      inspect(a->c)
          .identity.kt_log_pin->has_value());  // every later lookup needs a head the log signed
  EXPECT_TRUE(inspect(a->c).identity.client.seen_directory_head.has_value());
  // Still trusted on first use: nobody has compared safety numbers yet.
  found = a->result(R"({"cmd":"add_by_username","username":"bobby"})");
  EXPECT_EQ(found.find("tofu")->as_bool(), true);
  EXPECT_EQ(inspect(a->c).people.aliases.at(b->c.account_id()), "bobby");
  a->result(R"({"cmd":"set_verified","peer":")" + b->id + R"("})");
  found = a->result(R"({"cmd":"add_by_username","username":"bobby"})");
  EXPECT_EQ(found.find("tofu")->as_bool(), false);

  // Both sides compute the same safety number.
  ASSERT_EQ(b->add(*a), kNull);
  EXPECT_EQ(
      vl::json::write_sorted(a->result(R"({"cmd":"safety_number","peer":")" + b->id + R"("})")),
      vl::json::write_sorted(b->result(R"({"cmd":"safety_number","peer":")" + a->id + R"("})")));
}

// Once "carol" named Carol's account, the directory binding it to Mallory (a new, validly
// signed epoch) is not taken as the same person: the lookup is refused with a text that says
// what happened, across a restart and for names added before names were remembered, until the
// person asks for the new account deliberately.
TEST_F(Usernames, AUsernameThatChangedHandsIsRefusedUntilAccepted) {
  auto bob = account();
  auto carol = account();
  auto mallory = account();
  ASSERT_EQ(vl::json::write_sorted(carol->result(R"({"cmd":"claim_username","username":"carol"})")),
            R"({"status":"created","username":"carol"})");
  const std::string add = R"({"cmd":"add_by_username","username":"Carol"})";
  ASSERT_EQ(*bob->result(add).find("account_id")->as_string(), carol->id);
  ASSERT_EQ(bob->send(*carol, "hi carol"), kNull);

  service->rebind_username("carol", mallory->account());
  const std::string refused =
      R"({"ok":false,"error":"client error: this username now points at another account than )"
      R"(the one added under it: the name changed hands or the directory moved it, so that )"
      R"(account is not the person you knew by this name until you have compared safety )"
      R"(numbers with it"})";
  const auto contacts_before = inspect(bob->c).people.contacts;
  const auto aliases_before = inspect(bob->c).people.aliases;
  EXPECT_EQ(bob->run(add), refused);
  EXPECT_FALSE(inspect(bob->c).people.contacts.contains(mallory->account()));
  EXPECT_TRUE(inspect(bob->c).people.contacts == contacts_before);
  EXPECT_TRUE(inspect(bob->c).people.aliases == aliases_before);

  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  bob->restart(vl::crypto::FixedView<32>(key));
  EXPECT_EQ(bob->run(add), refused);
  // An account that added the name before names were remembered knows it by its alias.
  forget_verified_names(bob->c);
  EXPECT_EQ(bob->run(add), refused);
  EXPECT_EQ(bob->run(R"({"cmd":"add_by_username","username":"carol","accept_new_account":false})"),
            refused);

  Value taken =
      bob->result(R"({"cmd":"add_by_username","username":"carol","accept_new_account":true})");
  EXPECT_EQ(*taken.find("account_id")->as_string(), mallory->id);
  EXPECT_EQ(taken.find("tofu")->as_bool(), true);
  EXPECT_EQ(inspect(bob->c).people.aliases.at(mallory->account()), "carol");
  EXPECT_TRUE(inspect(bob->c).people.contacts.contains(
      carol->account()));  // Carol herself stays as she was
  EXPECT_EQ(*bob->result(add).find("account_id")->as_string(), mallory->id);
}

}  // namespace
}  // namespace velsora::controller
