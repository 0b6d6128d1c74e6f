#pragma once
// The mirror as files: how a start judges the sealed copy beside the snapshot and its journal,
// and how the copy is made again from the snapshot and the snapshot's journal. Which of these a
// start or a write does, and when, is the account's (account_files.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <velsora/store/journal.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

// The base a sealed file would name, read from its first bytes and its size; nullopt when it
// cannot be read.
[[nodiscard]] std::optional<SnapshotBase> base_of_file(vl::webshell::FileOps& files,
                                                       const std::filesystem::path& file);

// Whether the sealed file opens under the key, read a piece at a time and nothing of it kept:
// what a mirror must do to be of any use the day the snapshot is gone.
[[nodiscard]] bool sealed_file_opens(vl::webshell::FileOps& files,
                                     const std::filesystem::path& file, const DeviceKey& key);

// Whether the mirror's journal (`mirror`, read on the same snapshot) holds what the snapshot's
// does, record for record: one that lacks some, or whose records differ, is no copy to go on
// appending to.
[[nodiscard]] bool holds_the_same_records(const JournalScan& own,
                                          const std::optional<JournalScan>& mirror);

// Copies the first `bytes` of `from` to `to` (created 0600 or cut to nothing first), flushed
// with its folder: a journal's records as they lie, for a second journal on the same snapshot.
[[nodiscard]] vl::webshell::FileResult<void> copy_records_flushed(vl::webshell::FileOps& files,
                                                                  const std::filesystem::path& from,
                                                                  const std::filesystem::path& to,
                                                                  std::uint64_t bytes);

// Puts a copy of the sealed `snapshot` in place as `mirror`: written whole to the mirror's tmp,
// flushed, renamed over it and the folder flushed, so that a kill at any step leaves the mirror
// that was there or the new one whole (and a tmp, which the next start removes). The failed
// step's error else, and then the tmp is gone.
[[nodiscard]] vl::webshell::FileResult<void> put_mirror_copy(vl::webshell::FileOps& files,
                                                             const std::filesystem::path& snapshot,
                                                             const std::filesystem::path& mirror);

}  // namespace velsora::store
