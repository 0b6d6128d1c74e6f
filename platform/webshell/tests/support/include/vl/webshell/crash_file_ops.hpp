#pragma once
// Test support: the file operations of a run recorded as they reach the disk, and the states a
// power loss could leave the disk in after any prefix of them.
//
// The disk is modelled as strictly as POSIX allows: a file's data and size are durable only once
// the file was flushed (fsync or fdatasync); an entry of a folder (a file made, renamed or
// removed) only once the folder was flushed, and before that either way, each on its own. What a
// power loss keeps of a write not yet flushed may also be torn at a 4 KiB block. Folders are
// taken as made durably (the recorded programs make theirs long before they rely on them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <vl/webshell/file_ops.hpp>

namespace vl::webshell {

// One recorded step that changes what a watched folder holds.
struct DiskStep {
  enum class Kind : std::uint8_t {
    create,       // a new empty file `file` under `name` in `folder`
    write,        // `bytes` at `offset` of `file`
    resize,       // `file` cut or extended to `offset` bytes
    allocate,     // `file` extended with zeros to at least `offset` bytes
    sync,         // `file`'s data and size flushed
    sync_folder,  // `folder`'s entries flushed
    rename,       // `name` moved over `to` in `folder`
    unlink,       // `name` removed from `folder`
  };
  Kind kind = Kind::create;
  std::size_t folder = 0;  // index into the recorder's folders
  std::uint64_t file = 0;  // which file, as the recorder numbered them
  std::string name;
  std::string to;
  std::uint64_t offset = 0;
  Bytes bytes;
};

// What a folder holds: each file's name and bytes.
using FolderFiles = std::map<std::string, Bytes>;

// A marker the test put between steps: after `at` steps, `label` happened (a reply came).
struct StepMark {
  std::size_t at = 0;
  std::string label;
};

// Hands every operation to `inner` and records those that change what the watched folders hold
// (files directly inside them), with the bytes written. Operations that fail are not recorded.
// Files already in the folders when it is made are their durable starting content (`initial`).
class RecordingFileOps final : public ForwardingFileOps {
 public:
  RecordingFileOps(FileOps& inner, std::vector<Path> folders);

  [[nodiscard]] std::vector<DiskStep> steps() const;
  [[nodiscard]] std::size_t step_count() const;
  [[nodiscard]] const std::vector<FolderFiles>& initial() const noexcept { return initial_; }
  [[nodiscard]] const std::vector<Path>& folders() const noexcept { return folders_; }
  // Puts a marker after the steps recorded so far; returns its place.
  std::size_t mark(std::string label);
  [[nodiscard]] std::vector<StepMark> marks() const;

  FileResult<int> open(const Path& path, int flags, mode_t mode) override;
  FileResult<void> write_all(int fd, ByteView bytes) override;
  FileResult<void> pwrite_all(int fd, std::uint64_t offset, ByteView bytes) override;
  FileResult<void> fsync(int fd) override;
  FileResult<void> fdatasync(int fd) override;
  FileResult<void> close(int fd) override;
  FileResult<void> fsync_dir(const Path& dir) override;
  FileResult<void> rename(const Path& from, const Path& to) override;
  FileResult<void> unlink(const Path& path) override;
  FileResult<void> link(const Path& from, const Path& to) override;
  FileResult<void> ftruncate(int fd, std::uint64_t size) override;
  FileResult<void> fallocate(int fd, std::uint64_t offset, std::uint64_t length) override;

 private:
  struct Open {
    std::size_t folder = 0;
    std::uint64_t file = 0;
    std::uint64_t position = 0;
  };
  // The watched folder `path` lies directly in, and its name there; false when none.
  bool watched(const Path& path, std::size_t& folder, std::string& name) const;
  void record(DiskStep step);
  DiskStep on_open_file(const Open& o, DiskStep::Kind kind) const;

  mutable std::mutex mutex_;
  std::vector<Path> folders_;
  std::vector<FolderFiles> initial_;
  // Each watched folder's names as they are now, and the file each names.
  std::vector<std::map<std::string, std::uint64_t>> names_;
  std::map<int, Open> open_;
  std::uint64_t next_file_ = 0;
  std::vector<DiskStep> steps_;
  std::vector<StepMark> marks_;
};

// One state a power loss may leave: what each folder holds, and which unflushed changes of the
// moment it keeps (for the report of a failure).
struct CrashState {
  std::vector<FolderFiles> folders;
  std::string kept;
};

// The disk as the recorded steps leave it, step by step, and the states a power loss may leave
// after the steps applied so far.
class CrashModel {
 public:
  // `initial`: what each folder durably holds before the first step.
  explicit CrashModel(const std::vector<FolderFiles>& initial);
  void apply(const DiskStep& step);
  // Distinct states, the live one (every change kept) first: every unflushed change dropped or
  // kept together; each file's changes dropped alone; each file's last unflushed write torn at a
  // 4 KiB block (its first block alone, or all but its first); and every combination of a
  // folder's unflushed entries while there are at most four of them.
  [[nodiscard]] std::vector<CrashState> states() const;

 private:
  struct File {
    Bytes durable;
    std::vector<DiskStep> pending;  // data and size changes since the last flush
  };
  struct Folder {
    std::map<std::string, std::uint64_t> durable;
    std::vector<DiskStep> pending;  // entries made, moved or removed since the last flush
  };
  enum class Data : std::uint8_t { keep, drop, tear_head, tear_tail };
  [[nodiscard]] CrashState build(const std::map<std::uint64_t, Data>& data, Data others,
                                 const std::vector<std::vector<bool>>& entries,
                                 std::string kept) const;
  [[nodiscard]] Bytes content(std::uint64_t file, Data how) const;

  std::map<std::uint64_t, File> files_;
  std::vector<Folder> folders_;
};

// The SHA-256 of a state's names and bytes: equal states, equal digests.
[[nodiscard]] std::array<std::uint8_t, 32> crash_state_digest(const CrashState& state);

// Writes each folder of the state into the matching folder of `into` (made when missing, files
// 0600).
void materialise(const CrashState& state, const std::vector<Path>& into);

}  // namespace vl::webshell
