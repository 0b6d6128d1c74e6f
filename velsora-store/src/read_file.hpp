#pragma once
// A store file opened for reading a piece at a time: its size taken once, read at offsets, and
// closed when it goes.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

class ReadFile {
 public:
  // Opens path (never through a link) and takes its size.
  [[nodiscard]] static vl::webshell::FileResult<ReadFile> open(vl::webshell::FileOps& files,
                                                               const std::filesystem::path& path) {
    auto fd = files.open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!fd) return std::unexpected(fd.error());
    ReadFile f(files, *fd);
    auto st = files.fstat(*fd);
    if (!st) return std::unexpected(st.error());
    f.size_ = st->size;
    return f;
  }
  ReadFile(ReadFile&& o) noexcept : files_(o.files_), fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ReadFile& operator=(ReadFile&&) = delete;
  ~ReadFile() {
    if (fd_ >= 0) (void)files_.close(fd_);
  }

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Fills out from offset; a file that ends first is an I/O error.
  [[nodiscard]] vl::webshell::FileResult<void> read(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) const {
    auto got = files_.pread(fd_, offset, out);
    if (!got) return std::unexpected(got.error());
    if (*got != out.size()) return std::unexpected(std::error_code(EIO, std::generic_category()));
    return {};
  }

 private:
  ReadFile(vl::webshell::FileOps& files, int fd) : files_(files), fd_(fd) {}
  vl::webshell::FileOps& files_;
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace velsora::store
