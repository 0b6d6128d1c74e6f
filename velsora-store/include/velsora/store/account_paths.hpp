#pragma once
// Where one account's files lie: the snapshot in the data folder, the mirror (when there is one)
// in the state folder, and the names beside each.

#include <filesystem>
#include <optional>

namespace velsora::store {

struct AccountPaths {
  std::filesystem::path snapshot;
  std::optional<std::filesystem::path> mirror;
  [[nodiscard]] std::filesystem::path journal() const;
  [[nodiscard]] std::optional<std::filesystem::path> mirror_journal() const;
  [[nodiscard]] std::filesystem::path lock() const;
};

// A sealed file's copy while it is written (`*.tmp`), and the second journal a checkpoint in
// flight keeps beside its journal (`*.next-journal`).
[[nodiscard]] std::filesystem::path tmp_of(const std::filesystem::path& sealed);
[[nodiscard]] std::filesystem::path next_journal_of(const std::filesystem::path& sealed);

}  // namespace velsora::store
