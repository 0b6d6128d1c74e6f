// The sealed snapshot written and read a piece at a time: the same bytes as sealing the whole
// text at once, the bodies cut out of what a start holds and read back checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/aead.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace velsora::store {
namespace {

namespace fs = std::filesystem;

using vl::test_support::TempDir;

vl::Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return vl::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A text shaped like a snapshot's, with bodies of several sizes (one over a read piece, one
// empty) and the names the cutter must not be fooled by.
struct Texts {
  std::string whole;   // bodies in place
  std::string cut;     // bodies out, quotes kept
  SnapshotText holed;  // bodies as holes
  MemoryBodies bodies;
  std::vector<std::string> b64;
  Texts() {
    const std::vector<std::size_t> sizes = {3, 0, 1'500'000, 700};
    std::string head = R"({"log":[{"text":"a \"data_b64\":\"fake\" inside a text","att":null},)";
    whole = head;
    cut = head;
    std::string holes_text = head;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      vl::Bytes raw(sizes[i]);
      for (std::size_t j = 0; j < raw.size(); ++j) raw[j] = static_cast<std::uint8_t>(j * 31 + i);
      b64.push_back(vl::crypto::base64_encode(raw));
      (void)bodies.put(10 + i, raw);
      const std::string open = R"({"text":"x","att":{"name":"f","mime":"m","data_b64":")";
      whole += open + b64.back() + R"("}},)";
      cut += open + R"("}},)";
      holes_text += open;
      holed.holes.push_back({holes_text.size(), 10 + i});
      holes_text += R"("}},)";
    }
    const std::string tail = R"({"text":"end"}],"seq":4})";
    whole += tail;
    cut += tail;
    holes_text += tail;
    holed.text = vl::crypto::SecretBytes(vl::as_bytes(holes_text));
  }
};

TEST(SnapshotFile, PiecesMakeTheOneShotSealAndComeBackWithoutTheirBodies) {
  TempDir dir;
  Texts t;
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const fs::path path = dir.path / "s.bin";
  auto written = write_snapshot_file(vl::webshell::posix_file_ops(), path, key, t.holed, t.bodies,
                                     vl::crypto::os_random());
  ASSERT_TRUE(written);
  const vl::Bytes sealed = read(path);
  EXPECT_EQ(written->sealed_size, sealed.size());
  // The whole text sealed under the same nonce is the same file.
  auto opened = model::open_blob(key.view(), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(vl::as_string(opened->view()), t.whole);
  ASSERT_EQ(written->bodies.size(), 4u);

  for (bool from_file : {true, false}) {
    auto back = from_file ? open_snapshot_file(vl::webshell::posix_file_ops(), path, key)
                          : open_snapshot_bytes(sealed, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(vl::as_string(back->text.view()), t.cut);
    EXPECT_EQ(back->base, written->base);
    ASSERT_EQ(back->bodies.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(back->bodies[i].offset, written->bodies[i].offset);
      EXPECT_EQ(back->bodies[i].length, t.b64[i].size());
      EXPECT_EQ(back->bodies[i].digest, written->bodies[i].digest);
      auto body = read_snapshot_body(vl::webshell::posix_file_ops(), path, key, back->base,
                                     back->bodies[i]);
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, t.b64[i]);
    }
  }
  // In memory, the same bytes.
  auto in_memory = seal_snapshot_text(key.view(), t.holed, t.bodies, vl::crypto::os_random());
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(vl::as_string(model::open_blob(key.view(), *in_memory)->view()), t.whole);
}

TEST(SnapshotFile, AChangedFileIsRefusedWholeAndABodyChangedAfterwardsIsNotBelieved) {
  TempDir dir;
  Texts t;
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const fs::path path = dir.path / "s.bin";
  auto written = write_snapshot_file(vl::webshell::posix_file_ops(), path, key, t.holed, t.bodies,
                                     vl::crypto::os_random());
  ASSERT_TRUE(written);
  vl::Bytes bytes = read(path);
  const std::size_t in_body = 24 + written->bodies[2].offset + 1000;
  bytes[in_body] ^= 4;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  auto refused = open_snapshot_file(vl::webshell::posix_file_ops(), path, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, SnapshotOpenFailure::Unopenable);
  // Read back after the start: the digest taken when it was written no longer holds.
  EXPECT_FALSE(read_snapshot_body(vl::webshell::posix_file_ops(), path, key, written->base,
                                  written->bodies[2]));
  EXPECT_TRUE(read_snapshot_body(vl::webshell::posix_file_ops(), path, key, written->base,
                                 written->bodies[3]));
  const DeviceKey other = vl::crypto::os_random().secret<32>();
  EXPECT_EQ(open_snapshot_file(vl::webshell::posix_file_ops(), path, other).error().failure,
            SnapshotOpenFailure::Unopenable);
  EXPECT_EQ(
      open_snapshot_file(vl::webshell::posix_file_ops(), dir.path / "none", key).error().failure,
      SnapshotOpenFailure::Missing);
}

TEST(SnapshotFile, ABodyThatIsNoPlainBase64StaysInTheText) {
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const std::string text = R"({"att":{"data_b64":"ab\"c\\d"},"x":{"data_b64":"QUJD"}})";
  const vl::Bytes sealed = model::seal_blob(key.view(), vl::as_bytes(text));
  auto back = open_snapshot_bytes(sealed, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(vl::as_string(back->text.view()),
            R"({"att":{"data_b64":"ab\"c\\d"},"x":{"data_b64":""}})");
  ASSERT_EQ(back->bodies.size(), 1u);
  EXPECT_EQ(back->bodies[0].size, 3u);
}

// Bodies longer than a piece of the reading: one with an escape stays in the text whole, its
// part in the earlier piece read again; a plain one is cut, its padding split over two pieces.
TEST(SnapshotFile, BodiesAcrossPiecesAreCutOrKeptWhole) {
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  constexpr std::size_t kPiece = 1 << 20;
  const std::string escaped = std::string(kPiece + kPiece / 2, 'A') + "\\/AAA";
  std::string head = R"({"att":{"data_b64":")" + escaped + R"("},)";
  // The second body's two '=' fall on both sides of the second piece's end.
  while ((2 * kPiece - 1 - head.size() - std::string(R"("x":{"data_b64":")").size() - 2) % 4 != 0)
    head += ' ';
  const std::size_t quads = (2 * kPiece - 1 - head.size() - 16 - 2) / 4;
  std::string plain;
  for (std::size_t q = 0; q < quads; ++q) plain += "QUJD";
  plain += "QQ==";
  const std::string text = head + R"("x":{"data_b64":")" + plain + R"("}})";
  ASSERT_EQ(text.find("=="), 2 * kPiece - 1);
  const vl::Bytes sealed = model::seal_blob(key.view(), vl::as_bytes(text));
  auto back = open_snapshot_bytes(sealed, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(vl::as_string(back->text.view()), head + R"("x":{"data_b64":""}})");
  ASSERT_EQ(back->bodies.size(), 1u);
  EXPECT_EQ(back->bodies[0].size, 3 * quads + 1);
  EXPECT_EQ(back->bodies[0].length, plain.size());
  EXPECT_EQ(back->bodies[0].digest, vl::crypto::sha256(vl::as_bytes(plain)));
}

}  // namespace
}  // namespace velsora::store
