#pragma once
// One process per account folder: an exclusive lock (flock) on a file beside the snapshot, held
// for as long as the object lives.

#include <chrono>
#include <expected>
#include <filesystem>
#include <velsora/store/store_error.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

class FolderLock {
 public:
  // Takes the lock of `lock_file` (made 0600 where missing), waiting up to `wait` for another
  // holder to let go. FolderInUse when another still holds it then, FolderNotLockable (with the
  // system's text) when the file cannot be made or locked; nothing is held then.
  [[nodiscard]] static std::expected<FolderLock, StartRefusal> take(
      vl::webshell::FileOps& files, const std::filesystem::path& lock_file,
      std::chrono::milliseconds wait);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Lets the lock go now, its file removed first (the erase: the next process makes it anew).
  void release_and_remove() noexcept;
  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  FolderLock(vl::webshell::FileOps& files, std::filesystem::path path, int fd)
      : files_(&files), path_(std::move(path)), fd_(fd) {}
  vl::webshell::FileOps* files_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velsora::store
