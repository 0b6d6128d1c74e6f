/*
 * Checks how a backup's header is parsed and its key derived, using headers built byte by byte in
 * memory. Bad headers must all give one fixed message; good ones must give the key that the
 * model's own derivation yields for the same salt, and the offset where the body starts.
 */
#include <gtest/gtest.h>

#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/backup_open.hpp>
#include <velsora/model/backup.hpp>

using namespace velsora::desktop::core;

namespace {

// The header is 37 bytes: 8 of magic, a byte of 1, three little-endian u32 parameters (12), then
// 16 of salt.
vl::Bytes v2(std::uint32_t m, std::uint32_t t, std::uint32_t p, std::size_t body = 40) {
  vl::Bytes f = vl::to_bytes("VELSBAK2");
  f.push_back(1);
  vl::put_u32le(f, m);
  vl::put_u32le(f, t);
  vl::put_u32le(f, p);
  for (int i = 0; i < 16; ++i) f.push_back(static_cast<std::uint8_t>(i));
  f.resize(f.size() + body, 0xAB);
  return f;
}

}  // namespace

TEST(OpenVelsoraBackup, RefusedHeadersAndParametersGiveTheFixedText) {
  auto short_file = v2(64, 1, 1, 0);
  short_file.pop_back();  // 36 bytes
  // Each parameter set breaks one bound: t of 0 or 65, p of 0 or 17, m one above 1048576, or m
  // below Argon2's minimum of 8 * p (7 < 8, 15 < 16).
  const vl::Bytes cases[] = {
      short_file,   v2(64, 0, 1),  v2(64, 65, 1),
      v2(64, 1, 0), v2(64, 1, 17), v2(1048577, 1, 1),
      v2(7, 1, 1),  v2(15, 1, 2),  vl::to_bytes("VELSBAK3" + std::string(40, 'x')),
      vl::Bytes{}};
  for (const auto& f : cases) {
    auto r = open_velsora_backup(f, "passphrase");
    ASSERT_FALSE(r) << f.size();
    EXPECT_EQ(message(r.error()), "backup could not be opened (wrong passphrase or damaged file)");
  }
}

TEST(OpenVelsoraBackup, DerivesTheHeadersKeyAndTellsWhereTheBodyBegins) {
  // The head of a longer file, as the restore reads it.
  auto f = v2(1500, 1, 1, 50);
  auto r = open_velsora_backup(vl::ByteView(f).first(kBackupHeadBytes), "correct horse");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_at, 37u);
  // The salt follows magic, byte and parameters: 8 + 1 + 12 = 21.
  vl::Bytes salt(f.begin() + 21, f.begin() + 37);
  auto want =
      velsora::model::derive_backup_key_argon2(vl::as_bytes("correct horse"), salt, 1500, 1, 1);
  ASSERT_TRUE(want);
  EXPECT_TRUE(std::equal(want->view().begin(), want->view().end(), r->key.view().begin()));

  // The older layout has no parameters, so its salt starts at 8 and its body at 24.
  vl::Bytes v1 = vl::to_bytes("VELSBAK1");
  for (int i = 0; i < 16; ++i) v1.push_back(static_cast<std::uint8_t>(i));
  v1.resize(v1.size() + 40, 1);
  auto r1 = open_velsora_backup(vl::ByteView(v1).first(kBackupHeadBytes), "pass");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body_at, 24u);
  velsora::model::BackupSalt s1{};
  std::copy(v1.begin() + 8, v1.begin() + 24, s1.begin());
  auto k1 = velsora::model::derive_backup_key_pbkdf2(vl::as_bytes("pass"), s1);
  EXPECT_TRUE(std::equal(k1.view().begin(), k1.view().end(), r1->key.view().begin()));
}
