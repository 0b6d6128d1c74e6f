// The sealed snapshot of one fixed account, written once and kept in tests/golden: the writer
// must give the very bytes it holds for the state read from it, and the reader must go on
// reading it. The file was made by the disabled generator below (run it with
// --gtest_also_run_disabled_tests and VL_GOLDEN_OUT set to a folder) and is never remade: a
// newer writer that wrote other bytes would otherwise pass against its own output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <velsora/client/client.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/snapshot.hpp>
#include <velsora/session/ratchet_snapshot.hpp>
#include <vl/crypto/aead.hpp>

#include "controller_service_fixture.hpp"

namespace velsora::controller::testing {
namespace {

namespace fs = std::filesystem;
namespace json = vl::json;

const fs::path kGolden = "tests/golden/account.snapshot";

vl::crypto::Secret<32> golden_key() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5A);
  return vl::crypto::Secret<32>(vl::crypto::FixedView<32>(raw));
}

vl::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return vl::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string opened(vl::crypto::FixedView<32> key, vl::ByteView sealed) {
  auto plain = model::open_blob(key, sealed);
  EXPECT_TRUE(plain.has_value());
  if (!plain) return {};
  const vl::ByteView v = plain->view();
  return std::string(v.begin(), v.end());
}

// The client pickle's text with the account pickle's value cut out: that value is sealed under
// a fresh nonce each time it is written, whatever the account holds.
std::string without_account_pickle(std::string text) {
  const std::string key = "\"account_pickle\":\"";
  const std::size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return text;
  const std::size_t start = at + key.size();
  const std::size_t end = text.find('"', start);
  text.erase(start, end - start);
  return text;
}

TEST(GoldenSnapshot, TheWriterGivesTheStoredBytesForTheStateItHolds) {
  const auto key = golden_key();
  const vl::Bytes sealed = read_file(kGolden);
  ASSERT_FALSE(sealed.empty()) << "missing " << kGolden;
  const std::string text = opened(key.view(), sealed);

  auto snapshot = model::parse_app_snapshot_json(vl::as_bytes(text));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().description;
  ASSERT_GE(snapshot->log.size(), 6u);
  ASSERT_EQ(snapshot->outbox.size(), 1u);
  std::string again;
  model::write_app_snapshot_json(*snapshot, again);
  EXPECT_TRUE(again == text) << "the snapshot text differs from the stored one";

  // A controller restored from it builds the same text again, the sessions' pickles included:
  // what did not change since the read is written as it was read.
  auto restored = restore_controller(sealed, key.view(), offline_transport());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(inspect(*restored).identity.client.sessions.size(), 2u);
  const vl::Bytes rebuilt = build_snapshot(*restored, key.view());
  auto back = model::parse_app_snapshot_json(vl::as_bytes(opened(key.view(), rebuilt)));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(without_account_pickle(opened(key.view(), back->client_pickle)) ==
              without_account_pickle(opened(key.view(), snapshot->client_pickle)))
      << "a rebuilt client pickle differs from the stored one";
  back->client_pickle = snapshot->client_pickle;
  // The controller keeps its contacts in a hash map, so their order is not the state's.
  std::ranges::sort(back->contacts, [&](const auto& x, const auto& y) {
    const auto at = [&](const auto& e) {
      return std::ranges::find_if(snapshot->contacts,
                                  [&](const auto& s) { return s.first == e.first; });
    };
    return at(x) < at(y);
  });
  std::string rewritten;
  model::write_app_snapshot_json(*back, rewritten);
  EXPECT_TRUE(rewritten == text) << "a rebuilt snapshot differs from the stored one";
  drop_controller_state(std::move(*restored));
}

// Each stored session's ratchet, read and written again, gives the JSON that was sealed into
// its pickle.
TEST(GoldenSnapshot, RatchetStatesAreWrittenAsStored) {
  const auto key = golden_key();
  const std::string text = opened(key.view(), read_file(kGolden));
  auto snapshot = model::parse_app_snapshot_json(vl::as_bytes(text));
  ASSERT_TRUE(snapshot.has_value());
  auto client_text =
      json::parse(opened(key.view(), snapshot->client_pickle), model::stored_parse_options(true));
  ASSERT_TRUE(client_text.has_value());
  auto restored = client::restore_client(snapshot->client_pickle, key.view());
  ASSERT_TRUE(restored.has_value());
  const json::Array* sessions = client_text->find("sessions")->as_array();
  ASSERT_NE(sessions, nullptr);
  ASSERT_EQ(sessions->size(), 2u);
  for (const json::Value& entry : *sessions) {
    auto peer = model::read_json_id<model::AccountIdTag>((*entry.as_array())[0]);
    auto pickle = model::read_json_byte_string((*entry.as_array())[1]);
    ASSERT_TRUE(peer && pickle);
    const std::uint32_t n = vl::get_u32le(pickle->data());
    const vl::ByteView sealed = vl::ByteView(*pickle).subspan(4 + n);
    auto stored = vl::crypto::xchacha20poly1305_decrypt(
        key.view(), vl::crypto::FixedView<24>(sealed.data(), 24), sealed.subspan(24), {});
    ASSERT_TRUE(stored.has_value());
    const auto held = restored->sessions.find(*peer);
    ASSERT_NE(held, restored->sessions.end());
    const vl::crypto::SecretBytes again =
        session::write_ratchet_snapshot_json(session::ratchet_to_snapshot(held->second.ratchet));
    EXPECT_TRUE(std::ranges::equal(again.view(), stored->view()))
        << "a ratchet state is written otherwise";
  }
}

// Makes the golden account: two sessions (one answered both ways, one never answered), texts
// both ways with an attachment, one envelope queued while the relay was away, and the local
// settings that the snapshot carries.
class GoldenWriter : public ServiceTest {};

TEST_F(GoldenWriter, DISABLED_WriteTheGoldenAccount) {
  const char* out = std::getenv("VL_GOLDEN_OUT");
  ASSERT_NE(out, nullptr) << "set VL_GOLDEN_OUT to the folder to write into";
  auto a = account();
  auto b = account();
  auto c = account();
  ASSERT_EQ(a->add(*b), kNull);
  ASSERT_EQ(b->add(*a), kNull);
  ASSERT_EQ(a->add(*c), kNull);
  ASSERT_EQ(a->send(*b, "first \"quoted\" line\nand a second"), kNull);
  (void)b->poll();
  ASSERT_EQ(b->send(*a, "an answer \xc3\xa9\xe2\x9c\x93"), kNull);
  (void)a->poll();
  ASSERT_EQ(a->send(*b, "third"), kNull);
  ASSERT_EQ(a->send(*b, "fourth"), kNull);
  (void)b->poll();
  ASSERT_EQ(b->send(*a, "fifth"), kNull);
  (void)a->poll();
  (void)a->result(R"({"cmd":"send_attachment","peer":")" + b->id +
                  R"(","name":"note.txt","mime":"text/plain","data_b64":"aGVsbG8gdGhlcmUK"})");
  (void)b->poll();
  (void)a->poll();
  ASSERT_EQ(a->send(*c, "to someone who never answers"), kNull);
  ASSERT_EQ(a->peer_cmd("mute", *c), kNull);
  ASSERT_EQ(a->run(R"({"cmd":"set_pinned","peer":")" + b->id + R"(","on":true})"), kNull);
  ASSERT_EQ(a->run(R"({"cmd":"set_disappearing","peer":")" + c->id + R"(","secs":86400})"), kNull);
  (void)a->c.swap_transport(offline_transport());
  (void)a->send(*b, "queued while away");
  ASSERT_EQ(a->c.outbox().size(), 1u);

  const auto key = golden_key();
  const vl::Bytes sealed = build_snapshot(a->c, key.view());
  std::ofstream file(fs::path(out) / kGolden.filename(), std::ios::binary);
  file.write(reinterpret_cast<const char*>(sealed.data()),
             static_cast<std::streamsize>(sealed.size()));
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace velsora::controller::testing
