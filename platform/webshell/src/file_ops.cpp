/*
 * Wraps POSIX file calls so that failures come back as error codes, and builds whole-file
 * replacement on top of them. Descriptors are plain ints: whoever opens one through the interface
 * must close it, while the path-based helpers close their own. Reads and writes loop over partial
 * transfers and interruptions, so success from a write means that every byte was accepted, not
 * that it is durable. Durability takes the separate sync calls, which the atomic write issues in a
 * fixed order.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vl/huge_pages.hpp>
#include <vl/webshell/file_ops.hpp>

namespace vl::webshell {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

FileResult<Bytes> PosixFileOps::read_all(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    auto ec = S_ISDIR(st.st_mode) ? std::error_code(EISDIR, std::generic_category()) : last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  Bytes out;
  // The size is just a hint for the allocation. The loop reads until end of file, so a file that
  // grows or shrinks after fstat is still read to its actual end.
  out.reserve(static_cast<std::size_t>(st.st_size));
  vl::advise_huge_pages(out.data(), out.capacity());
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

FileResult<int> PosixFileOps::open(const Path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

// A write may accept fewer bytes than asked: if 4 of 10 are taken, done becomes 4 and the next
// call offers the remaining 6.
FileResult<void> PosixFileOps::write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FileResult<void> PosixFileOps::fsync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::fdatasync(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::close(int fd) {
  // Linux has already released the descriptor when close reports EINTR. Retrying could close a
  // number that another thread has just been given, so the interruption counts as success.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::fsync_dir(const Path& dir) {
  // The parent path of a bare file name is empty, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  // The error is captured before close, which may overwrite errno.
  auto ec = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

FileResult<void> PosixFileOps::rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::link(const Path& from, const Path& to) {
  // Unlike rename, this fails with EEXIST when the new name is taken. With flags 0, a symlink
  // given as the source is linked itself, not its target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::unlink(const Path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Answers whether the name exists. A dangling symlink counts as present, and a path that runs
// through a non-directory counts as absent, not as an error.
FileResult<bool> PosixFileOps::lstat(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(last_error());
}

// Creates the path one component at a time: a/b/c tries a, then a/b, then a/b/c. The mode applies
// only to directories made here, less the umask; existing ones keep theirs.
FileResult<void> PosixFileOps::mkdir_p(const Path& path, mode_t mode) {
  Path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(last_error());
  }
  // EEXIST above may also mean a plain file, so the finished path is checked to be a directory.
  // stat follows symlinks, so a link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
  return {};
}

// Writes at an absolute offset and leaves the descriptor's own file position alone.
FileResult<void> PosixFileOps::pwrite_all(int fd, std::uint64_t offset, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A count below the requested length means end of file, not an error: 8 bytes asked for at offset
// 6 of a 10-byte file return 4.
FileResult<std::size_t> PosixFileOps::pread(int fd, std::uint64_t offset,
                                            std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

FileResult<void> PosixFileOps::ftruncate(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> PosixFileOps::fallocate(int fd, std::uint64_t offset, std::uint64_t length) {
  // posix_fallocate answers its error rather than setting errno.
  if (const int e = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
      e != 0)
    return std::unexpected(std::error_code(e, std::generic_category()));
  return {};
}

FileResult<FileStat> PosixFileOps::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return FileStat{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
}

// Does not wait: a lock held elsewhere comes back at once as EWOULDBLOCK. The lock belongs to the
// open file description, so it lasts until the last descriptor for it is closed or it is unlocked.
FileResult<void> PosixFileOps::lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

FileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

// Replaces the last extension instead of appending: state.json with tmp gives state.tmp. Names
// differing only in extension therefore share one sibling.
Path sibling_with_extension(const Path& path, std::string_view ext) {
  Path out = path;
  out.replace_extension(Path(std::string(".") + std::string(ext)));
  return out;
}

// The order matters: the data is synced before the rename, so a crash cannot leave the target name
// on unwritten contents. Until the rename, the old target stays untouched. Both paths must be on
// the same filesystem, or the rename fails.
FileResult<void> write_file_atomic(FileOps& ops, const Path& target, const Path& tmp,
                                   ByteView bytes, mode_t mode) {
  // O_NOFOLLOW makes the open fail if tmp is a symlink, so the truncation cannot hit the file it
  // points to.
  auto fd = ops.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return std::unexpected(fd.error());
  // An older tmp sibling may carry looser bits: the mode must hold before any byte is written.
  ::fchmod(*fd, mode);
  // Removes tmp and passes on the first error, ignoring failures of the cleanup. open is false
  // once close has been tried, since closing the same number again could hit a descriptor reused
  // by another thread.
  auto fail = [&](std::error_code ec, bool open) -> FileResult<void> {
    if (open) (void)ops.close(*fd);
    (void)ops.unlink(tmp);
    return std::unexpected(ec);
  };
  if (auto r = ops.write_all(*fd, bytes); !r) return fail(r.error(), true);
  if (auto r = ops.fsync(*fd); !r) return fail(r.error(), true);
  if (auto r = ops.close(*fd); !r) return fail(r.error(), false);
  if (auto r = ops.rename(tmp, target); !r) return fail(r.error(), false);
  // The rename is only durable once the folder's entry is; a failure here leaves the new file
  // in place, so it is not reported as a failed write.
  (void)ops.fsync_dir(target.parent_path());
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace vl::webshell
