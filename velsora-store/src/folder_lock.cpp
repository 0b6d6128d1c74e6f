#include <fcntl.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <velsora/store/folder_lock.hpp>

namespace velsora::store {

std::expected<FolderLock, StartRefusal> FolderLock::take(vl::webshell::FileOps& files,
                                                         const std::filesystem::path& lock_file,
                                                         std::chrono::milliseconds wait) {
  const auto refused = [&](StoreError e, std::string cause) {
    return std::unexpected(StartRefusal{e, lock_file, {}, std::move(cause)});
  };
  // Read-only: a lock needs no writing, and a file held open for writing would keep the file
  // system from being remounted read-only while the program runs.
  auto fd = files.open(lock_file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return refused(StoreError::FolderNotLockable, vl::webshell::error_text(fd.error()));
  // A program that restarts itself starts the new process before the old one has ended: the
  // lock is waited for a moment before the folder counts as taken.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto l = files.lock_exclusive(*fd);
    if (l) break;
    if (l.error().value() != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      (void)files.close(*fd);
      if (l.error().value() == EWOULDBLOCK) return refused(StoreError::FolderInUse, {});
      return refused(StoreError::FolderNotLockable, vl::webshell::error_text(l.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return FolderLock(files, lock_file, *fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : files_(other.files_), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)files_->close(fd_);
    files_ = other.files_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) (void)files_->close(fd_);
}

void FolderLock::release_and_remove() noexcept {
  if (fd_ < 0) return;
  (void)files_->unlink(path_);
  (void)files_->close(fd_);
  fd_ = -1;
}

}  // namespace velsora::store
