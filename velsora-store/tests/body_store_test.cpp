#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <velsora/store/body_store.hpp>
#include <vl/crypto/hash.hpp>
#include <vl/crypto/random.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using namespace velsora::store;

// The sweep removes the body files no message names and the temporaries a crash left, and
// nothing else: a live body, the snapshot and its journal, a file of someone else's.
TEST(BodyStore, TheSweepRemovesOnlyBodiesNoOneNames) {
  vl::test_support::TempDir dir;
  auto& files = vl::webshell::posix_file_ops();
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const std::string body = "a file's bytes";
  const BodyDigest digest = vl::crypto::sha256(vl::as_bytes(body));
  for (std::uint64_t seq : {1u, 2u})
    ASSERT_TRUE(write_body_file(files, dir.path, key, seq, digest, vl::as_bytes(body),
                                vl::crypto::os_random()));
  const std::string live = body_file_name(key, 1, digest);
  const std::string gone = body_file_name(key, 2, digest);
  std::ofstream(dir.path / (gone + ".tmp")) << "cut short";
  for (const char* other : {"velsora-snapshot.bin", "velsora-snapshot.journal", "notes.txt"})
    std::ofstream(dir.path / other) << "kept";

  EXPECT_EQ(body_files_in(dir.path).size(), 3u);
  sweep_body_files(files, dir.path, {live});
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{live, "velsora-snapshot.bin", "velsora-snapshot.journal",
                                         "notes.txt"}));
  EXPECT_TRUE(read_body_file(files, dir.path, key, 1, digest));
}

}  // namespace
