// Backup export: the passphrase rule (the file itself is checked with a restore in
// controller_backup_service_test.cpp).

#include <gtest/gtest.h>

#include <string>
#include <vl/crypto/encoding.hpp>

#include "controller_fixture.hpp"

namespace velsora::controller {
namespace {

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

TEST(BackupExport, PassphraseCountsCharacters) {
  AppController c = new_controller(testing::offline_transport());
  const std::string short_reply =
      R"({"ok":false,"error":"backup passphrase must be at least 9 characters"})";
  const std::string two_byte = "\xC3\xA9";  // U+00E9
  std::string five, nine;
  for (int i = 0; i < 5; ++i) five += two_byte;
  for (int i = 0; i < 9; ++i) nine += two_byte;
  EXPECT_EQ(testing::run(c, export_body("12345678")), short_reply);
  EXPECT_EQ(testing::run(c, export_body(five)), short_reply);
  EXPECT_EQ(testing::run(c, export_body("")), short_reply);
  EXPECT_FALSE(export_file(c, "123456789").empty());
  EXPECT_FALSE(export_file(c, nine).empty());
  EXPECT_FALSE(c.take_changed());
}

}  // namespace
}  // namespace velsora::controller
