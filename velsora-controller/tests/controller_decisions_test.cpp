// The decision records: the three views of the "decisions" command and the word decoders.

#include <gtest/gtest.h>

#include <string>

#include "controller_fixture.hpp"
// The word decoders are private to the controller: no command hands them an arbitrary word.
#include "../src/decisions.hpp"

namespace velsora::controller {
namespace {

// Checks each view as one sorted JSON text, so a missing, added or renamed field fails as surely
// as a wrong flag. The outbound view is tried against several peers on one account; the bootstrap
// and receive views are then read without a peer, receive once more after the stored state
// changes.
TEST(Decisions, ViewsFollowTheControllerState) {
  AppController c = new_controller(testing::offline_transport());
  GroupId open_group;
  open_group.raw().fill(0x21);
  GroupMeta meta;
  // The id has to be read while c still holds the account, since the restore below moves c away.
  meta.creator = c.account_id();
  GroupId ended_group;
  ended_group.raw().fill(0x22);
  // The groups are written straight into the account's snapshot, so no relay or group command is
  // needed to reach the ended state.
  c = testing::restored_with(std::move(c), [&](model::AppSnapshot& s) {
    s.groups.emplace_back(open_group, meta);
    // One meta serves both groups, so this must come after the first emplace_back: set any
    // earlier, both groups would be ended and the accepted case below would have no group to name.
    meta.ended = true;
    s.groups.emplace_back(ended_group, meta);
  });

  const std::string accepted_out =
      R"({"accepted":true,"can_open_message_ui":false,"can_persist_ciphertext":true,"can_receive":false,)"
      R"("can_send":true,"can_start_sync":false,"reason_code":0,"reason_label":"ACCEPTED","requires_client_retry":false,)"
      R"("requires_recovery":false,"requires_sync":false,"requires_user_action":false,"source":"outbound_send"})";
  const std::string rejected_out =
      R"({"accepted":false,"can_open_message_ui":false,"can_persist_ciphertext":false,"can_receive":false,)"
      R"("can_send":false,"can_start_sync":false,"reason_code":1,"reason_label":"DEVICE_TRUST_REJECTED",)"
      R"("requires_client_retry":false,"requires_recovery":false,"requires_sync":false,"requires_user_action":true,)"
      R"("source":"outbound_send"})";
  struct Case {
    std::string body;
    // Points at one of the two texts above, which have to outlive the table.
    const std::string* outbound;
  };
  // A missing, null or malformed peer, an ended group and a well-formed id that names nothing (64
  // sevens, 32 bytes of 0x77) all get the same refusal, code 1. Only the group that has not ended
  // is accepted.
  const Case cases[] = {
      {R"({"cmd":"decisions"})", &rejected_out},
      {R"({"cmd":"decisions","peer":null})", &rejected_out},
      {R"({"cmd":"decisions","peer":"zz"})", &rejected_out},
      {R"({"cmd":"decisions","peer":")" + vl::crypto::hex_encode(ended_group.view()) + R"("})",
       &rejected_out},
      {R"({"cmd":"decisions","peer":")" + std::string(64, '7') + R"("})", &rejected_out},
      {R"({"cmd":"decisions","peer":")" + vl::crypto::hex_encode(open_group.view()) + R"("})",
       &accepted_out},
  };
  for (const Case& k : cases) {
    vl::json::Value r = testing::result_of(c, k.body);
    EXPECT_EQ(vl::json::write_sorted(*r.find("outbound")), *k.outbound) << k.body;
  }

  // The same body had its outbound view refused in the first case above; bootstrap and receive do
  // not depend on a peer and are accepted here.
  vl::json::Value r = testing::result_of(c, R"({"cmd":"decisions"})");
  EXPECT_EQ(
      vl::json::write_sorted(*r.find("bootstrap")),
      R"({"accepted":true,"can_open_message_ui":true,"can_persist_ciphertext":false,"can_receive":false,)"
      R"("can_send":false,"can_start_sync":true,"reason_code":0,"reason_label":"ACCEPTED",)"
      R"("requires_client_retry":false,"requires_recovery":false,"requires_sync":false,)"
      R"("requires_user_action":false,"source":"client_bootstrap"})");
  EXPECT_EQ(
      vl::json::write_sorted(*r.find("receive")),
      R"({"accepted":true,"can_open_message_ui":true,"can_persist_ciphertext":true,"can_receive":true,)"
      R"("can_send":false,"can_start_sync":false,"reason_code":0,"reason_label":"ACCEPTED",)"
      R"("requires_client_retry":false,"requires_recovery":false,"requires_sync":false,)"
      R"("requires_user_action":false,"source":"client_receive"})");
  // An envelope that did not open at the last poll, as the account keeps it.
  c = testing::restored_with(std::move(c),
                             [](model::AppSnapshot& s) { s.last_receive_ok = false; });
  // Asked again because r still holds the reply from before the restore. The failed receive turns
  // every permission off and asks for a client retry, not for the user.
  r = testing::result_of(c, R"({"cmd":"decisions"})");
  EXPECT_EQ(
      vl::json::write_sorted(*r.find("receive")),
      R"({"accepted":false,"can_open_message_ui":false,"can_persist_ciphertext":false,"can_receive":false,)"
      R"("can_send":false,"can_start_sync":false,"reason_code":10,"reason_label":"ORDERING_GAP",)"
      R"("requires_client_retry":true,"requires_recovery":false,"requires_sync":false,)"
      R"("requires_user_action":false,"source":"client_receive"})");
}

TEST(Decisions, WordDecoders) {
  // An account whose id is all zero is refused at bootstrap.
  model::PlatformDecisionView v = client_bootstrap_decision(kDecisionBit48 | (1ULL << 56));
  EXPECT_FALSE(v.accepted);
  EXPECT_TRUE(v.requires_user_action);
  EXPECT_EQ(v.reason_label, "MISSING_ACCOUNT_ID");

  // The word alone does not say how to read it: the two decoders take the code from different
  // bits, so each case names its decoder.
  struct Case {
    std::uint64_t word;
    bool receive;
    std::string expected_true;  // the flags set, in key order, and the label
  };
  // Puts a whole view in one string, so a flag set by mistake shows up as an extra word. With no
  // flag set, 20ULL << 56 gives just "client_bootstrap:20:SYNC_FAILED".
  auto set_flags = [](const model::PlatformDecisionView& x) {
    std::string out;
    auto add = [&](bool f, const char* name) {
      if (f) out += std::string(name) + " ";
    };
    add(x.accepted, "accepted");
    add(x.can_open_message_ui, "ui");
    add(x.can_persist_ciphertext, "persist");
    add(x.can_receive, "receive");
    add(x.can_send, "send");
    add(x.can_start_sync, "sync");
    add(x.requires_client_retry, "retry");
    add(x.requires_recovery, "recovery");
    add(x.requires_sync, "needs_sync");
    add(x.requires_user_action, "user");
    return out + std::string(x.source) + ":" + std::to_string(x.reason_code) + ":" +
           std::string(x.reason_label);
  };
  // A code without a name, 21 at bootstrap or 13 at receive, keeps its number and gets an empty
  // label. 13 is odd, so its word has bit 48 set, and still no "user" may appear at receive.
  const Case cases[] = {
      // Bit 16 is not read at bootstrap; bits 32 and 40 ask for sync and recovery.
      {kDecisionBit16 | kDecisionBit32 | kDecisionBit40 | (3ULL << 56), false,
       "recovery needs_sync client_bootstrap:3:RECOVERY_REQUIRED"},
      {20ULL << 56, false, "client_bootstrap:20:SYNC_FAILED"},
      {21ULL << 56, false, "client_bootstrap:21:"},
      // At receive, bit 48 is the low bit of the code, and bit 40 asks the user.
      {kDecisionBit40 | (5ULL << 48), true, "user client_receive:5:SENDER_DEVICE_TRUST_REJECTED"},
      {kDecisionBit8 | (12ULL << 48), true,
       "receive client_receive:12:PLAINTEXT_IDENTITY_FORBIDDEN"},
      {13ULL << 48, true, "client_receive:13:"},
  };
  for (const Case& k : cases) {
    const model::PlatformDecisionView x =
        k.receive ? client_receive_decision(k.word) : client_bootstrap_decision(k.word);
    EXPECT_EQ(set_flags(x), k.expected_true);
    // Neither decoder may grant sending, whatever the word; in these tests only the accepted
    // outbound view does.
    EXPECT_FALSE(x.can_send);
  }
}

}  // namespace
}  // namespace velsora::controller
