// Backup export: the passphrase rule (the file itself is checked with a restore in
// controller_backup_service_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <velsora/controller/testing/snapshots.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/store/snapshot_file.hpp>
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

// The same bytes at every draw: two exports of one account then seal alike.
class SameDraws final : public vl::crypto::Random {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0x5A); }
};

// A host that writes the backup itself seals it as it goes from the export's parts, the files'
// bodies read from where they are kept: the file is the command's, byte for byte but for the
// client pickle's own nonce inside the text (drawn by the client), and its body is the one-shot
// seal of the whole text, which the restore opens.
TEST(BackupExport, ThePartsSealedAsTheyAreWrittenAreTheCommandsFile) {
  SameDraws draws;
  ControllerEnv env;
  env.random = &draws;
  AppController c = testing::restored_with(
      new_controller(testing::offline_transport(), env),
      [](model::AppSnapshot& s) {
        const model::ConversationId peer{};
        testing::append_message(s, model::Direction::Outgoing, peer, "a text", 1'000);
        for (std::size_t size : {std::size_t{5}, std::size_t{1} << 20}) {
          auto& m = testing::append_message(s, model::Direction::Incoming, peer, "a file", 2'000);
          vl::Bytes body(size);
          for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31);
          m.att = model::Attachment{"f.bin", "application/octet-stream",
                                    vl::crypto::base64_encode(body)};
        }
      },
      env);
  // The bodies kept where a host keeps them, outside the controller.
  store::MemoryBodies held;
  set_attachment_bodies(c, held);
  const vl::Bytes file = export_file(c, "correct horse battery");

  auto parts = backup_export_parts(c, "correct horse battery");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->text.holes.size(), 2u);
  vl::Bytes streamed = parts->header;
  std::size_t pieces = 0;
  auto written =
      store::seal_snapshot_text_to(parts->key.view(), parts->text, held, draws,
                                   [&](vl::ByteView piece) -> vl::webshell::FileResult<void> {
                                     ++pieces;
                                     vl::append(streamed, piece);
                                     return {};
                                   });
  ASSERT_TRUE(written);
  EXPECT_GT(pieces, 3u);  // nonce, the text and the bodies a piece at a time, tag
  // Header and nonce alike; the text alike past the client pickle; each body the one-shot
  // seal of its text (the restore opens it so).
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 37 + 24, streamed.begin()));
  const auto past_pickle = [&](const vl::Bytes& f) {
    auto text = model::open_blob(parts->key.view(), vl::ByteView(f).subspan(37));
    EXPECT_TRUE(text);
    if (!text) return std::string();
    const std::string all(vl::as_string(text->view()));
    return all.substr(all.find(']'));
  };
  const std::string text = past_pickle(streamed);
  EXPECT_EQ(text, past_pickle(file));
  const std::string large = vl::crypto::base64_encode(vl::Bytes(std::size_t{1} << 20));
  EXPECT_GT(text.size(), large.size());
  EXPECT_FALSE(c.take_changed());
}

}  // namespace
}  // namespace velsora::controller
