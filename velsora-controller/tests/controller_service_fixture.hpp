#pragma once
// Accounts on real controllers talking through the service held in memory (FakeRelay), driven
// as the shell drives them: a JSON body in, the reply out.

#include <gtest/gtest.h>

#include <memory>
#include <velsora/controller/testing/fake_relay.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller::testing {

class ServiceTest : public ::testing::Test {
 protected:
  // A fresh account with its card published.
  std::unique_ptr<ServiceAccount> account() {
    auto a = std::make_unique<ServiceAccount>([this] { return relay.transport(); });
    EXPECT_EQ(a->run(R"({"cmd":"publish_self"})"), kNull);
    return a;
  }

  FakeRelay relay;
};

}  // namespace velsora::controller::testing
