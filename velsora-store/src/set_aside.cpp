/*
 * Puts a file that is not to be used out of the way under a free name beside it, by rename or by
 * copy, and finds such copies again. Both movers ask for the lowest free number first, then act on
 * that name and flush the folder, whose flush result does not change the outcome. The listing
 * rebuilds names by the same rule, so a change to the naming must hold for both directions.
 */
#include <algorithm>
#include <array>
#include <string>
#include <velsora/store/set_aside.hpp>
#include <velsora/store/snapshot_file.hpp>

namespace velsora::store {

namespace {

using vl::webshell::FileResult;

// Far more copies than anyone keeps; past it nothing more is set aside (and the start stops).
constexpr int kMaxSetAside = 1000;
// The listing looks for these kinds alone: a kind added to the enum but not here could be set
// aside yet would not be listed.
constexpr std::array<AsideKind, 3> kAsideKinds = {AsideKind::Unreadable, AsideKind::DamagedJournal,
                                                  AsideKind::OrphanedJournal};

std::string_view extension(AsideKind kind) {
  switch (kind) {
    case AsideKind::Unreadable:
      return "unreadable";
    case AsideKind::DamagedJournal:
      return "damaged-journal";
    case AsideKind::OrphanedJournal:
      return "orphaned-journal";
  }
  return "unreadable";
}

FileResult<std::filesystem::path> free_aside_name(vl::webshell::FileOps& files,
                                                  const std::filesystem::path& path,
                                                  AsideKind kind) {
  // lstat sees a link itself, so even a dangling link counts as a taken name. When all 1000 names
  // are taken the caller gets file_exists and its file stays where it was.
  for (int n = 1; n <= kMaxSetAside; ++n) {
    auto aside = aside_name(path, kind, n);
    auto there = files.lstat(aside);
    if (!there) return std::unexpected(there.error());
    if (!*there) return aside;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::filesystem::path aside_name(const std::filesystem::path& file, AsideKind kind, int n) {
  const std::string ext(extension(kind));
  // The first copy has no number: "unreadable", then "unreadable-2", "unreadable-3".
  return vl::webshell::sibling_with_extension(file, n == 1 ? ext : ext + "-" + std::to_string(n));
}

FileResult<std::filesystem::path> move_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& file, AsideKind kind) {
  auto aside = free_aside_name(files, file, kind);
  if (!aside) return aside;
  if (auto r = files.rename(file, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(file.parent_path());
  return aside;
}

FileResult<std::filesystem::path> copy_aside(vl::webshell::FileOps& files,
                                             const std::filesystem::path& file, AsideKind kind) {
  auto aside = free_aside_name(files, file, kind);
  if (!aside) return aside;
  // The name is looked at once more just before the copy: a folder that cannot be looked at
  // now is no place for it.
  auto there = files.lstat(*aside);
  if (!there) return std::unexpected(there.error());
  if (auto r = copy_file_flushed(files, file, *aside); !r) return std::unexpected(r.error());
  (void)files.fsync_dir(file.parent_path());
  return aside;
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const std::filesystem::path& base :
       {file, vl::webshell::sibling_with_extension(file, "journal")}) {
    for (int n = 1; n <= kMaxSetAside; ++n) {
      bool any = false;
      for (const AsideKind kind : kAsideKinds) {
        auto aside = aside_name(base, kind, n);
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) {
          out.push_back(aside);
          any = true;
        }
      }
      // A missing number ends the search, except the first: with copy 1 deleted, copy 2 is still
      // found, but with 3 gone, 4 is not.
      if (!any && n > 1) break;
    }
  }
  std::sort(out.begin(), out.end());
  // Sorting puts equal paths side by side, which unique needs to drop a name reached from both
  // bases.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velsora::store
