#pragma once
// Whether a file is there, as a start must judge it: one that cannot even be looked at is taken
// to be there, so that nothing is written over it nor told missing.

#include <filesystem>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

inline bool exists(vl::webshell::FileOps& files, const std::filesystem::path& p) {
  auto there = files.lstat(p);
  return !there || *there;
}

}  // namespace velsora::store
