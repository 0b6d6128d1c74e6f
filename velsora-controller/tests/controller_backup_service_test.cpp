// Backup export: the file's header and body, and a restore from it into an account that goes
// on talking.

#include <gtest/gtest.h>

#include <string>
#include <velsora/model/backup.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <vl/crypto/encoding.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller {
namespace {

using testing::kNull;
using vl::json::Value;

std::string export_body(const std::string& passphrase) {
  Value body = Value::object();
  body.set("cmd", Value::string("backup_export"));
  body.set("passphrase", Value::string(passphrase));
  return vl::json::write_sorted(body);
}

// The decoded backup file of an export that must succeed.
vl::Bytes export_file(AppController& c, const std::string& passphrase) {
  Value r = testing::result_of(c, export_body(passphrase));
  auto file = vl::crypto::base64_decode(*r.find("data_b64")->as_string());
  EXPECT_TRUE(file.has_value());
  return file.value_or(vl::Bytes{});
}

class BackupRestore : public testing::ServiceTest {};

TEST_F(BackupRestore, HeaderBodyAndARestoredAccountThatGoesOnTalking) {
  auto a = account();
  auto b = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(a->send(*b, "before the backup"), kNull);
  (void)b->poll();
  const std::string passphrase = "correct horse battery";
  const vl::Bytes file = export_file(a->c, passphrase);
  const vl::Bytes again = export_file(a->c, passphrase);

  const std::uint8_t head[] = {'V', 'E', 'L', 'S', 'B', 'A', 'K', '2', 1, 0, 0,
                               1,   0,   3,   0,   0,   0,   1,   0,   0, 0};
  ASSERT_GT(file.size(), sizeof head);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), file.begin()));
  auto header = model::parse_backup_header(file);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->format_version, 2u);
  EXPECT_EQ(header->verdict, model::KdfPolicyVerdict::AccountRecoveryRejected);
  auto other = model::parse_backup_header(again);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(header->salt, other->salt);
  EXPECT_FALSE(std::equal(header->sealed_body.begin(), header->sealed_body.end(),
                          other->sealed_body.begin(), other->sealed_body.end()));

  // The body opens under the passphrase's key, is 77 bytes shorter than the file's snapshot
  // text plus header and seal, and does not open under any other key.
  auto key = model::derive_backup_key(*header, vl::as_bytes(passphrase));
  ASSERT_TRUE(key.has_value());
  auto text = model::open_blob(key->view(), header->sealed_body);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(file.size(), text->size() + 77);
  EXPECT_TRUE(model::parse_app_snapshot_json(text->view()).has_value());
  std::array<std::uint8_t, 32> device_key{};
  device_key.fill(9);
  EXPECT_FALSE(
      model::open_blob(vl::crypto::FixedView<32>(device_key), header->sealed_body).has_value());
  auto wrong = model::derive_backup_key(*header, vl::as_bytes("correct horse battery!"));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(restore_controller(header->sealed_body, wrong->view(), a->transport()).has_value());

  // Restored from the backup, the account keeps its history and goes on talking.
  auto restored = restore_controller(header->sealed_body, key->view(), a->transport(),
                                     testing::env_with(*a->clock));
  ASSERT_TRUE(restored.has_value());
  drop_controller_state(std::move(a->c));
  a->c = std::move(*restored);
  ASSERT_EQ(a->c.messages().size(), 1u);
  EXPECT_EQ(a->c.messages()[0].text, "before the backup");
  (void)a->poll();
  EXPECT_TRUE(a->c.messages()[0].delivered);
  ASSERT_EQ(a->send(*b, "after the restore"), kNull);
  std::vector<Value> got = b->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("text")->as_string(), "after the restore");
  ASSERT_EQ(b->send(*a, "welcome back"), kNull);
  got = a->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].find("text")->as_string(), "welcome back");
}

}  // namespace
}  // namespace velsora::controller
