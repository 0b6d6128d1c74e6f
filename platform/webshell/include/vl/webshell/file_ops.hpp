#pragma once
// The file operations the shell performs, behind one seam so that tests can make any step
// fail, and the atomic write every stored file goes through.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vl/base.hpp>

namespace vl::webshell {

using Path = std::filesystem::path;
template <class T>
using FileResult = std::expected<T, std::error_code>;

enum class FileOp : std::uint8_t {
  read_all,
  open,
  write_all,
  fsync,
  close,
  fsync_dir,
  rename,
  unlink,
  lstat,
  mkdir_p,
  pwrite,
  pread,
  ftruncate,
  fallocate,
  fstat,
  lock
};

// What fstat tells of an open file: which file it is and how long.
struct FileStat {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

// Every operation returns the operating system's errno as a std::error_code of the generic
// category when it fails. Calls may come from more than one thread at once (a start reads an
// account's journals while it opens the snapshot): an implementation that keeps state guards it.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Returns the whole content of a regular file; EISDIR for a folder.
  [[nodiscard]] virtual FileResult<Bytes> read_all(const Path& path) = 0;
  // Returns an open descriptor (O_CLOEXEC is always added).
  [[nodiscard]] virtual FileResult<int> open(const Path& path, int flags, mode_t mode) = 0;
  // Writes every byte, retrying short writes and EINTR.
  [[nodiscard]] virtual FileResult<void> write_all(int fd, ByteView bytes) = 0;
  // Flushes fd's data to the disk.
  [[nodiscard]] virtual FileResult<void> fsync(int fd) = 0;
  // Flushes the data and whatever metadata reading it back needs (not the times): as durable as
  // fsync for bytes written over ones already on disk, without a metadata commit.
  [[nodiscard]] virtual FileResult<void> fdatasync(int fd) { return fsync(fd); }
  // Closes fd; the descriptor is gone whatever the result.
  [[nodiscard]] virtual FileResult<void> close(int fd) = 0;
  // Flushes a folder's entries (after a rename or unlink inside it).
  [[nodiscard]] virtual FileResult<void> fsync_dir(const Path& dir) = 0;
  // Moves from over to, replacing a file there.
  [[nodiscard]] virtual FileResult<void> rename(const Path& from, const Path& to) = 0;
  // Removes a file; a missing file is an error (ENOENT) the caller may ignore.
  [[nodiscard]] virtual FileResult<void> unlink(const Path& path) = 0;
  // Returns whether something exists at path (not following a final symbolic link); a missing
  // entry or parent is false, not an error.
  [[nodiscard]] virtual FileResult<bool> lstat(const Path& path) = 0;
  // Creates a folder and its missing parents with mode (existing ones are left as they are);
  // ENOTDIR when something other than a folder is in the way.
  [[nodiscard]] virtual FileResult<void> mkdir_p(const Path& path, mode_t mode) = 0;
  // Writes every byte at offset (the file position is left alone), retrying short writes.
  [[nodiscard]] virtual FileResult<void> pwrite_all(int fd, std::uint64_t offset,
                                                    ByteView bytes) = 0;
  // Reads up to out.size() bytes at offset; returns how many were read (fewer only at the end
  // of the file).
  [[nodiscard]] virtual FileResult<std::size_t> pread(int fd, std::uint64_t offset,
                                                      std::span<std::uint8_t> out) = 0;
  // Cuts or extends the file to size bytes (an extension reads as zeros).
  [[nodiscard]] virtual FileResult<void> ftruncate(int fd, std::uint64_t size) = 0;
  // Makes the bytes [offset, offset + length) allocated on disk (reading as zeros where they
  // were past the end), so that writing them later needs no space the disk may lack.
  [[nodiscard]] virtual FileResult<void> fallocate(int fd, std::uint64_t offset,
                                                   std::uint64_t length) = 0;
  [[nodiscard]] virtual FileResult<FileStat> fstat(int fd) = 0;
  // Takes an exclusive advisory lock on the open file without waiting; EWOULDBLOCK while
  // another open file description holds it. The lock goes with the descriptor's close.
  [[nodiscard]] virtual FileResult<void> lock_exclusive(int fd) = 0;
  // Gives the file at `from` a second name `to` (never following a link, never replacing a file
  // there); EXDEV across file systems, ENOTSUP where these operations give no second names.
  [[nodiscard]] virtual FileResult<void> link(const Path& from, const Path& to) {
    (void)from;
    (void)to;
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
};

// The real calls, as FileOps says.
class PosixFileOps final : public FileOps {
 public:
  FileResult<Bytes> read_all(const Path& path) override;
  FileResult<int> open(const Path& path, int flags, mode_t mode) override;
  FileResult<void> write_all(int fd, ByteView bytes) override;
  FileResult<void> fsync(int fd) override;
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
  FileResult<void> link(const Path& from, const Path& to) override;
};

// Hands every operation to another FileOps: wrappers (counting, recording, failing on request)
// derive from it and override only what they watch.
class ForwardingFileOps : public FileOps {
 public:
  explicit ForwardingFileOps(FileOps& inner) : inner_(inner) {}
  FileResult<Bytes> read_all(const Path& path) override { return inner_.read_all(path); }
  FileResult<int> open(const Path& path, int flags, mode_t mode) override {
    return inner_.open(path, flags, mode);
  }
  FileResult<void> write_all(int fd, ByteView bytes) override {
    return inner_.write_all(fd, bytes);
  }
  FileResult<void> fsync(int fd) override { return inner_.fsync(fd); }
  FileResult<void> fdatasync(int fd) override { return inner_.fdatasync(fd); }
  FileResult<void> close(int fd) override { return inner_.close(fd); }
  FileResult<void> fsync_dir(const Path& dir) override { return inner_.fsync_dir(dir); }
  FileResult<void> rename(const Path& from, const Path& to) override {
    return inner_.rename(from, to);
  }
  FileResult<void> unlink(const Path& path) override { return inner_.unlink(path); }
  FileResult<bool> lstat(const Path& path) override { return inner_.lstat(path); }
  FileResult<void> mkdir_p(const Path& path, mode_t mode) override {
    return inner_.mkdir_p(path, mode);
  }
  FileResult<void> pwrite_all(int fd, std::uint64_t offset, ByteView bytes) override {
    return inner_.pwrite_all(fd, offset, bytes);
  }
  FileResult<std::size_t> pread(int fd, std::uint64_t offset,
                                std::span<std::uint8_t> out) override {
    return inner_.pread(fd, offset, out);
  }
  FileResult<void> ftruncate(int fd, std::uint64_t size) override {
    return inner_.ftruncate(fd, size);
  }
  FileResult<void> fallocate(int fd, std::uint64_t offset, std::uint64_t length) override {
    return inner_.fallocate(fd, offset, length);
  }
  FileResult<FileStat> fstat(int fd) override { return inner_.fstat(fd); }
  FileResult<void> lock_exclusive(int fd) override { return inner_.lock_exclusive(fd); }
  FileResult<void> link(const Path& from, const Path& to) override { return inner_.link(from, to); }

 protected:
  FileOps& inner() noexcept { return inner_; }

 private:
  FileOps& inner_;
};

// The process-wide real file operations.
[[nodiscard]] FileOps& posix_file_ops();

// Returns the path with its extension replaced by ext ("a/b.bin" -> "a/b.tmp"; "a/b" -> "a/b.tmp").
[[nodiscard]] Path sibling_with_extension(const Path& path, std::string_view ext);

// Writes bytes to tmp (created 0600-or-mode, truncated, O_NOFOLLOW), fsyncs it, renames it over
// target and fsyncs the folder; on any failure removes tmp and returns the first error, leaving
// target as it was.
[[nodiscard]] FileResult<void> write_file_atomic(FileOps& ops, const Path& target, const Path& tmp,
                                                 ByteView bytes, mode_t mode);

// Returns the operating system's text of an error ("Permission denied").
[[nodiscard]] std::string error_text(const std::error_code& ec);

}  // namespace vl::webshell
