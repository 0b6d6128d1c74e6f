#pragma once
// The receive journal: what a poll took from the relay since the last snapshot, each envelope
// sealed under the device key and flushed to stable storage before the next one is asked for.
// The relay hands an envelope out only once, so until a snapshot covers it this file is its
// only copy. Every record names the snapshot it applies on top of (the SHA-256 of that sealed
// file); records of any other snapshot are left unread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>
#include <vl/base.hpp>
#include <vl/shell/file_ops.hpp>

namespace velsora::desktop::core {

using SnapshotHash = std::array<std::uint8_t, 32>;

// The SHA-256 of a sealed snapshot as it lies on disk.
[[nodiscard]] SnapshotHash snapshot_hash(vl::ByteView sealed);

// Appends record `index` (0 starts the file afresh) and flushes it, and for the first record the
// folder too. Record `index` goes right behind records 0 to index-1; the file holds zeros past
// its last record, written ahead so that most appends need only a data flush.
[[nodiscard]] vl::shell::FileResult<void> journal_append(
    vl::shell::FileOps& files, const std::filesystem::path& journal, const DeviceKey& key,
    const SnapshotHash& base, std::uint64_t index, vl::ByteView envelope);

// The envelopes journaled on top of the snapshot `base`, in the order they were taken. Reading
// stops at the first record that is cut short, does not open, belongs to another snapshot or
// is out of order: nothing after a torn write is believed. A missing file holds nothing.
[[nodiscard]] std::vector<vl::Bytes> journal_read(vl::shell::FileOps& files,
                                                  const std::filesystem::path& journal,
                                                  const DeviceKey& key, const SnapshotHash& base);

}  // namespace velsora::desktop::core
