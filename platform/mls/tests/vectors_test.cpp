// Every public vector file, run through the same checks as velsora-vectors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vl/mls/detail/vectors.hpp>

namespace {

struct FileCase {
  const char* path;
  std::size_t min_passed;
};

class VectorFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(VectorFile, AllSuiteOneCasesPass) {
  // CTest names the folder; a run by hand falls back on the checkout's own copy.
  const char* dir = std::getenv("VL_VECTORS_DIR");
  std::string path = std::string(dir ? dir : VL_VECTORS_DIR) + "/" + GetParam().path;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = vl::json::parse(ss.str());
  ASSERT_TRUE(doc.has_value());
  auto kind = vl::mls::vectors::detect(*doc);
  ASSERT_TRUE(kind.has_value());
  std::ostringstream diag;
  auto counts = vl::mls::vectors::run(*kind, *doc, diag);
  EXPECT_EQ(counts.failed, 0u) << diag.str();
  EXPECT_GE(counts.passed, GetParam().min_passed) << diag.str();
  EXPECT_EQ(diag.str().find("skipped, needs"), std::string::npos) << diag.str();
}

INSTANTIATE_TEST_SUITE_P(
    Mls, VectorFile,
    ::testing::Values(
        FileCase{"mls/tree-math.json", 10}, FileCase{"mls/deserialization.json", 14},
        FileCase{"mls/messages.json", 300}, FileCase{"mls/crypto-basics.json", 1},
        FileCase{"mls/secret-tree.json", 3}, FileCase{"mls/psk_secret.json", 11},
        FileCase{"mls/key-schedule.json", 1}, FileCase{"mls/transcript-hashes.json", 1},
        FileCase{"mls/message-protection.json", 1}, FileCase{"mls/welcome.json", 1},
        FileCase{"mls/tree-operations.json", 5}, FileCase{"mls/tree-validation.json", 14},
        FileCase{"mls/treekem.json", 11}, FileCase{"mls/passive-client-welcome.json", 8},
        FileCase{"hpke/rfc9180-A.1-dhkem-x25519-sha256-hkdf-sha256-aes128gcm.json", 4}),
    [](const auto& param_info) {
      std::string n = param_info.param.path;
      std::string out;
      for (char ch : n.substr(n.find('/') + 1))
        out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return out.substr(0, 40);
    });

}  // namespace
