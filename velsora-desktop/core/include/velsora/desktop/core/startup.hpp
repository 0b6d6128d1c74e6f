#pragma once
// The account at start: the snapshot, else its mirror, else a fresh one, never starting fresh
// over a file that might still be readable without setting it aside, and never running an
// account that could not be saved.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/desktop/core/journal.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {

struct StartupAccount {
  std::unique_ptr<Controller> controller;
  bool protect_snapshot = false;     // present but unreadable, or not set aside: never overwritten
  bool protect_mirror = false;       // present but unusable, and not set aside
  std::vector<std::string> notices;  // whole lines for standard error
  // Set when the account must not run: a snapshot that could not be read could not be set
  // aside either, so every write would fail (or destroy it). The reason, for the start error.
  std::optional<std::string> refusal;
  // The SHA-256 of the sealed bytes the account was restored from (snapshot or mirror).
  std::optional<SnapshotHash> restored_from;
  // The envelopes its journal holds that the restored state does not yet hold what they did, in
  // the order taken: the account takes them before anything else (see settle_account_at_start).
  std::vector<vl::Bytes> journaled;
};

// Restores from the snapshot and what its journal holds on it; else, the snapshot missing or
// set aside, from the mirror with what a journal holds on it (the snapshot's own journal first,
// which holds the envelopes too, else the mirror's); else starts fresh. Nothing that might hold
// the account is left where the fresh account's first write would replace it: an unopenable
// or unreadable snapshot or mirror is moved aside under the extension "unreadable" (then
// "unreadable-2", ...: an earlier copy is never replaced), and a journal no snapshot kept at
// start lies on under "orphaned-journal". A damaged journal (see journal_read_all), or one in
// which no record opens, is copied aside the same way under "damaged-journal" before what can
// be read of it is restored. Each is told in `notices`; where one cannot be set aside, the
// account does not run (a mirror that cannot be is left untouched instead).
[[nodiscard]] StartupAccount open_account(ControllerPort& port, vl::webshell::FileOps& files,
                                          const std::filesystem::path& snapshot_path,
                                          const std::optional<std::filesystem::path>& mirror_path,
                                          const DeviceKey& key, const std::string& relay_base);

// The account folder's lock, held for as long as it lives (or until released): one process per
// folder, so that no two write the same files.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(vl::webshell::FileOps& files, int fd) : files_(&files), fd_(fd) {}
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Lets the lock go (its descriptor closed); nothing when none is held.
  void release();

 private:
  vl::webshell::FileOps* files_ = nullptr;
  int fd_ = -1;
};

// Takes the lock of the snapshot's folder: an exclusive lock on "velsora-snapshot.lock" beside
// it (made 0600 when missing), waiting up to `patience` while another holds it (a program that
// restarts itself starts its successor while it ends). The refusal for the start else: the
// folder "is in use by another Velsora", or cannot be locked with the system's reason.
[[nodiscard]] std::expected<FolderLock, std::string> lock_account_folder(
    vl::webshell::FileOps& files, const std::filesystem::path& snapshot_path,
    std::chrono::milliseconds patience);

// Has the allocator map every block of a mebibyte or more on its own, so that it goes back to the
// system once freed. The program's large blocks are dropped soon after they are made: a page
// call carrying a file, its reply, a whole snapshot of an account that holds files. Left to
// itself the allocator raises its mapping threshold after the first such block is freed, and
// later ones stay in the heap of whichever thread made them: the program grows by every
// thread's largest block. Called first thing at start, before any thread runs.
void map_large_blocks();

// Every set-aside copy of the snapshot (or mirror) and of its journal that exists now.
[[nodiscard]] std::vector<std::filesystem::path> set_aside_copies(
    const std::filesystem::path& snapshot_path);

}  // namespace velsora::desktop::core
