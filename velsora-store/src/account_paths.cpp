/*
 * Derives the companion paths of an account from the snapshot path, the mirror path or a given
 * sealed path, changing only the extension passed to sibling_with_extension. Nothing here touches
 * the disk.
 */
#include <velsora/store/account_paths.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

using vl::webshell::sibling_with_extension;

std::filesystem::path AccountPaths::journal() const {
  return sibling_with_extension(snapshot, "journal");
}

std::optional<std::filesystem::path> AccountPaths::mirror_journal() const {
  // Without a mirror there is no path to derive from.
  if (!mirror) return std::nullopt;
  return sibling_with_extension(*mirror, "journal");
}

std::filesystem::path AccountPaths::lock() const {
  return sibling_with_extension(snapshot, "lock");
}

std::filesystem::path tmp_of(const std::filesystem::path& sealed) {
  return sibling_with_extension(sealed, "tmp");
}

std::filesystem::path next_journal_of(const std::filesystem::path& sealed) {
  return sibling_with_extension(sealed, "next-journal");
}

}  // namespace velsora::store
