#pragma once
// The file operations the shell performs, behind one seam so that tests can make any step
// fail, and the atomic write every stored file goes through.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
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
  mkdir_p
};

// Every operation returns the operating system's errno as a std::error_code of the generic
// category when it fails.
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
