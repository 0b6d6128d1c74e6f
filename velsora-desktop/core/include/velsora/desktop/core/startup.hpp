#pragma once
// The account at start: the snapshot and what its journal holds, else the mirror and its
// journal, else a fresh one, never starting fresh over a file that might still hold the account
// without setting it aside first.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/store/account_files.hpp>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/shell.hpp>

namespace velsora::desktop::core {

struct StartupAccount {
  std::unique_ptr<Controller> controller;
  // The account's files, locked, going on from what the start read.
  std::unique_ptr<store::AccountFiles> files;
  std::vector<std::string> notices;  // a line each, without the program's name
  // Set when the account must not run (another process holds its folder, or a file that may
  // hold it could not be set aside): the store's refusal, for the start error.
  std::optional<store::StartRefusal> refusal;
  // The envelopes its journal holds that the restored state does not yet hold what they did, in
  // the order taken: the account takes them before anything else.
  std::vector<vl::Bytes> journaled;
  // The start must write the whole account before anything else (a fresh account, the mirror
  // used, a journal set aside or of the earlier form).
  bool checkpoint_due = false;
};

// Locks the account's folder, restores from the snapshot with its journal, or from the mirror
// with its journal, or starts fresh, setting aside (never deleting) whatever cannot be taken:
// an unopenable snapshot or mirror, a damaged, unreadable or orphaned journal. Writes nothing
// else.
[[nodiscard]] StartupAccount open_account(ControllerPort& port, vl::webshell::FileOps& files,
                                          const std::filesystem::path& snapshot_path,
                                          const std::optional<std::filesystem::path>& mirror_path,
                                          const DeviceKey& key, const std::string& relay_base);

// Has the allocator map every block of 128 KiB or more on its own, so that it goes back to the
// system once freed. The program's large blocks are dropped soon after they are made: a page
// call carrying a file, its reply, a whole snapshot of an account, and a poll's batch of
// envelopes with the pieces of files they carry (each under a mebibyte). Left to itself the
// allocator raises its mapping threshold after the first such block is freed, and later ones stay
// in the heap of whichever thread made them, where the small records the account keeps meanwhile
// (where a received body lies, its message) hold them resident once freed: the program grows by
// every thread's largest batch. Called first thing at start, before any thread runs.
void map_large_blocks();

// When the web process gives memory back, from the setting VELSORA_WEB_MEMORY_MIB (its value, or
// nullptr when unset): a limit in MiB, 0 leaving the engine its own; anything else that is not a
// whole number keeps the default of 1024. A long scroll through a big conversation leaves the
// engine's caches and free heap pages behind long after: past a quarter of the limit the web
// process drops its caches, past 35 % it also collects and returns free pages, looked at every
// three seconds (a read of its own memory map, nothing the page waits for).
[[nodiscard]] vl::webshell::WebMemoryConfig web_memory(const char* setting);

}  // namespace velsora::desktop::core
