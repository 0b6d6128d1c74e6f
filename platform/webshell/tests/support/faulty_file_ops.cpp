// Test support: the faulty file operations.

#include <algorithm>
#include <cerrno>
#include <vl/webshell/faulty_file_ops.hpp>

namespace vl::webshell {

// Counts calls by kind of operation and makes chosen ones fail, passing the rest to the wrapped
// operations. A test arms a fault by its distance from the calls made so far; each operation then
// counts itself and looks its number up, mostly through tick(). The counters, armed faults and
// write cut share one mutex, which is released before the wrapped operation runs.
void FaultyFileOps::fail(FileOp op, int nth, int error) {
  std::lock_guard lk(mutex_);
  // Replaces whatever was armed for this operation. After three opens, nth 1 arms call number 4,
  // the very next one.
  faults_[op] = {{calls_[op] + nth, error}};
}

// Arms several failures at once, all measured from the same current count: after two calls, {1, 3}
// hits calls 3 and 5. An empty list disarms the operation.
void FaultyFileOps::fail(FileOp op, const std::vector<int>& nths, int error) {
  std::lock_guard lk(mutex_);
  auto& armed = faults_[op];
  armed.clear();
  for (int nth : nths) armed[calls_[op] + nth] = error;
}

// Makes a later write_all store only its first bytes and then fail. One cut is held at a time, so
// a new one replaces the last.
void FaultyFileOps::cut_write(int nth, std::size_t keep_bytes) {
  std::lock_guard lk(mutex_);
  cut_ = {calls_[FileOp::write_all] + nth, keep_bytes};
}

// Includes the calls that were made to fail. An operation never called gives 0.
int FaultyFileOps::calls(FileOp op) const {
  std::lock_guard lk(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Counts first, so the first call is number 1. Armed entries are not removed, but as the count
// only rises, each one fires once.
std::optional<std::error_code> FaultyFileOps::tick(FileOp op) {
  std::lock_guard lk(mutex_);
  int n = ++calls_[op];
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  if (auto at = it->second.find(n); at != it->second.end())
    return std::error_code(at->second, std::generic_category());
  return std::nullopt;
}

// Every operation but close and write_all: counted, then failed as armed or passed through.
FileResult<Bytes> FaultyFileOps::read_all(const Path& p) {
  if (auto ec = tick(FileOp::read_all)) return std::unexpected(*ec);
  return inner_.read_all(p);
}

FileResult<int> FaultyFileOps::open(const Path& p, int flags, mode_t mode) {
  if (auto ec = tick(FileOp::open)) return std::unexpected(*ec);
  return inner_.open(p, flags, mode);
}

FileResult<void> FaultyFileOps::fsync(int fd) {
  if (auto ec = tick(FileOp::fsync)) return std::unexpected(*ec);
  return inner_.fsync(fd);
}

FileResult<void> FaultyFileOps::fdatasync(int fd) {
  // Shares its counter and faults with fsync, so a test numbers the flushes of files as one
  // sequence, whichever call makes them.
  if (auto ec = tick(FileOp::fsync)) return std::unexpected(*ec);
  return inner_.fdatasync(fd);
}

FileResult<void> FaultyFileOps::fsync_dir(const Path& dir) {
  if (auto ec = tick(FileOp::fsync_dir)) return std::unexpected(*ec);
  return inner_.fsync_dir(dir);
}

FileResult<void> FaultyFileOps::rename(const Path& from, const Path& to) {
  if (auto ec = tick(FileOp::rename)) return std::unexpected(*ec);
  return inner_.rename(from, to);
}

FileResult<void> FaultyFileOps::unlink(const Path& p) {
  if (auto ec = tick(FileOp::unlink)) return std::unexpected(*ec);
  return inner_.unlink(p);
}

FileResult<bool> FaultyFileOps::lstat(const Path& p) {
  if (auto ec = tick(FileOp::lstat)) return std::unexpected(*ec);
  return inner_.lstat(p);
}

FileResult<void> FaultyFileOps::mkdir_p(const Path& p, mode_t mode) {
  if (auto ec = tick(FileOp::mkdir_p)) return std::unexpected(*ec);
  return inner_.mkdir_p(p, mode);
}

FileResult<void> FaultyFileOps::close(int fd) {
  // On an armed failure the real descriptor is closed all the same, so the test does not leak it;
  // only the reported result is an error.
  if (auto ec = tick(FileOp::close)) {
    (void)inner_.close(fd);
    return std::unexpected(*ec);
  }
  return inner_.close(fd);
}

// Does its own counting in place of tick(), since the same call number must be checked against
// both faults and the cut. An armed fault wins over a cut, and then nothing is written.
FileResult<void> FaultyFileOps::write_all(int fd, ByteView bytes) {
  std::optional<std::size_t> keep;
  {
    std::lock_guard lk(mutex_);
    int n = ++calls_[FileOp::write_all];
    if (auto it = faults_.find(FileOp::write_all); it != faults_.end()) {
      if (auto at = it->second.find(n); at != it->second.end())
        return std::unexpected(std::error_code(at->second, std::generic_category()));
    }
    if (cut_ && cut_->first == n) keep = cut_->second;
  }
  if (keep) {
    // A cut longer than the data stores all of it: keeping 100 of 40 bytes writes 40 and still
    // reports EIO.
    auto part = bytes.first(std::min(*keep, bytes.size()));
    // A real write error is returned as it is, ahead of the simulated one.
    if (auto r = inner_.write_all(fd, part); !r) return r;
    return std::unexpected(std::error_code(EIO, std::generic_category()));
  }
  return inner_.write_all(fd, bytes);
}

FileResult<void> FaultyFileOps::pwrite_all(int fd, std::uint64_t offset, ByteView bytes) {
  // Counted apart from write_all, so cut_write does not affect positioned writes.
  if (auto ec = tick(FileOp::pwrite)) return std::unexpected(*ec);
  return inner_.pwrite_all(fd, offset, bytes);
}

FileResult<std::size_t> FaultyFileOps::pread(int fd, std::uint64_t offset,
                                             std::span<std::uint8_t> out) {
  if (auto ec = tick(FileOp::pread)) return std::unexpected(*ec);
  return inner_.pread(fd, offset, out);
}

FileResult<void> FaultyFileOps::ftruncate(int fd, std::uint64_t size) {
  if (auto ec = tick(FileOp::ftruncate)) return std::unexpected(*ec);
  return inner_.ftruncate(fd, size);
}

FileResult<void> FaultyFileOps::fallocate(int fd, std::uint64_t offset, std::uint64_t length) {
  if (auto ec = tick(FileOp::fallocate)) return std::unexpected(*ec);
  return inner_.fallocate(fd, offset, length);
}

FileResult<FileStat> FaultyFileOps::fstat(int fd) {
  if (auto ec = tick(FileOp::fstat)) return std::unexpected(*ec);
  return inner_.fstat(fd);
}

FileResult<void> FaultyFileOps::lock_exclusive(int fd) {
  if (auto ec = tick(FileOp::lock)) return std::unexpected(*ec);
  return inner_.lock_exclusive(fd);
}

}  // namespace vl::webshell
