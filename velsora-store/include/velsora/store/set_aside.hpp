#pragma once
// The copies a start keeps of what it cannot take, beside the file they came from and never
// over one already there: an unreadable snapshot (or mirror) moved to `*.unreadable`, a damaged
// journal copied to `*.damaged-journal`, a journal whose snapshot is gone moved to
// `*.orphaned-journal`; a second of a kind is `-2`, then `-3`, ...

#include <filesystem>
#include <string_view>
#include <vector>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

enum class AsideKind : std::uint8_t { Unreadable, DamagedJournal, OrphanedJournal };

// The `n`-th set-aside name of `kind` beside `file` (n from 1).
[[nodiscard]] std::filesystem::path aside_name(const std::filesystem::path& file, AsideKind kind,
                                               int n);

// Moves `file` to the first free name of `kind`, the folder flushed; the new path, or the error
// (file_exists past a thousand copies), and then the file is where it was.
[[nodiscard]] vl::webshell::FileResult<std::filesystem::path> move_aside(
    vl::webshell::FileOps& files, const std::filesystem::path& file, AsideKind kind);

// Copies `file`, byte for byte and flushed, to the first free name of `kind`; the copy's path,
// or the error, and then no copy is made and the file is untouched.
[[nodiscard]] vl::webshell::FileResult<std::filesystem::path> copy_aside(
    vl::webshell::FileOps& files, const std::filesystem::path& file, AsideKind kind);

// Every copy set aside beside `file` or its journal, sorted.
[[nodiscard]] std::vector<std::filesystem::path> set_aside_copies(
    const std::filesystem::path& file);

}  // namespace velsora::store
