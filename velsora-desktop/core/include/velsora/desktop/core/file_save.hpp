#pragma once
// Saving a file the page holds into the download folder: a cleaned name, never replacing
// anything, 0600 and never executable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {

// The name to save under (never empty): the last path component without control characters,
// "*:<>?| and the direction and zero-width controls, then without white space and dots in
// front, at most 120 characters and 240 bytes, without white space and dots at the end;
// reserved device names replaced by "velsora-file.bin". It never starts with a dot.
[[nodiscard]] std::string sanitize_saved_file_name(std::string_view wanted);

// The n-th collision name of a cleaned name: "report (1).pdf", "notes (2)", ".txt (1)".
[[nodiscard]] std::string collision_name(std::string_view name, std::uint32_t n);

// Writes a file under a free name in folder through `write`, which is handed the new file open
// for writing (created 0600, never through a link), flushes it and returns the written path;
// "no Downloads folder: " + reason, or "could not save: " + the system's text of the failed step
// (write's own included). A file left partly written is removed.
using FileWriter = std::function<vl::webshell::FileResult<void>(int fd)>;
[[nodiscard]] std::expected<std::string, std::string> save_file_written_by(
    vl::webshell::FileOps& files, const std::expected<std::filesystem::path, std::string>& folder,
    std::string_view name, const FileWriter& write);

// Decodes data_b64, writes it under a free name in folder and returns the written path;
// "invalid file data", "no Downloads folder: " + reason, or "could not save: " + the system's
// text. A file left partly written is removed.
[[nodiscard]] std::expected<std::string, std::string> save_file(
    vl::webshell::FileOps& files, const std::expected<std::filesystem::path, std::string>& folder,
    std::string_view name, std::string_view data_b64);

}  // namespace velsora::desktop::core
