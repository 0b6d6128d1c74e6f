#pragma once
// A folder of a test's own under the system's temporary folder, made fresh (mkdtemp, so that
// tests running at once never share one) and removed with all it holds when the test is done.
// For tests only: no program links it.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vl::test_support {

struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view prefix = "vl-test")
      : TempDir(prefix, std::filesystem::temp_directory_path()) {}
  // The same under `parent` (a memory-backed folder, for a test that writes whole accounts
  // many times over).
  TempDir(std::string_view prefix, const std::filesystem::path& parent) {
    std::string name = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    path = name;
  }
  // A test that took its own rights to the folder away gets them back first, so that it still
  // goes.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  // One owner removes it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace vl::test_support
