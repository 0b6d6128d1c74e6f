#pragma once
// Test support: file operations that fail where a test asks them to.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>
#include <vl/webshell/file_ops.hpp>

namespace vl::webshell {

// Wraps real operations and fails chosen calls: the n-th call (1-based, counted per operation
// from the moment the fault is armed) of one operation fails with an errno, or a write is cut
// short after some bytes and then fails with EIO.
class FaultyFileOps final : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& inner) : inner_(inner) {}
  // Arms a fault: the nth call of op fails with errno error instead of running (a failed close
  // still closes the descriptor).
  void fail(FileOp op, int nth, int error);
  // The same for several calls of one op at once, each counted from now (none: disarmed).
  void fail(FileOp op, const std::vector<int>& nths, int error);
  // Arms a short write: the nth write_all writes keep_bytes, then fails with EIO.
  void cut_write(int nth, std::size_t keep_bytes);
  // Returns the number of calls of op seen so far.
  [[nodiscard]] int calls(FileOp op) const;

  FileResult<Bytes> read_all(const Path& path) override;
  FileResult<int> open(const Path& path, int flags, mode_t mode) override;
  FileResult<void> write_all(int fd, ByteView bytes) override;
  FileResult<void> fsync(int fd) override;
  // Counted, and failed, as fsync.
  FileResult<void> fdatasync(int fd) override;
  FileResult<void> close(int fd) override;
  FileResult<void> fsync_dir(const Path& dir) override;
  FileResult<void> rename(const Path& from, const Path& to) override;
  FileResult<void> unlink(const Path& path) override;
  FileResult<bool> lstat(const Path& path) override;
  FileResult<void> mkdir_p(const Path& path, mode_t mode) override;
  FileResult<void> pwrite_all(int fd, std::uint64_t offset, ByteView bytes) override;
  FileResult<std::size_t> pread(int fd, std::uint64_t offset, std::span<std::uint8_t> out) override;
  FileResult<void> ftruncate(int fd, std::uint64_t size) override;
  FileResult<void> fallocate(int fd, std::uint64_t offset, std::uint64_t length) override;
  FileResult<FileStat> fstat(int fd) override;
  FileResult<void> lock_exclusive(int fd) override;

 private:
  // Counts a call; returns the armed error when this call must fail.
  std::optional<std::error_code> tick(FileOp op);
  FileOps& inner_;
  mutable std::mutex mutex_;
  std::map<FileOp, int> calls_;
  std::map<FileOp, std::map<int, int>> faults_;  // op -> nth -> errno
  std::optional<std::pair<int, std::size_t>> cut_;
};

}  // namespace vl::webshell
