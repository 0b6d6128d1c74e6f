#pragma once
// Where AccountFiles keeps one attachment's body: in memory, in a snapshot or a journal (of
// either folder), or in the body store.

#include <cstdint>
#include <velsora/store/bodies.hpp>
#include <velsora/store/journal.hpp>
#include <velsora/store/snapshot_file.hpp>
#include <vl/crypto/secret.hpp>

namespace velsora::store {

struct BodyPlace {
  enum class In : std::uint8_t { Memory, Snapshot, MirrorSnapshot, Journal, MirrorJournal, Store };
  In in = In::Memory;
  BodyRange range;     // Snapshot, MirrorSnapshot
  SnapshotBase base;   // the file a Snapshot or MirrorSnapshot range lies in
  RecordPlace record;  // Journal, MirrorJournal
  vl::crypto::SecretBytes memory;
  BodyDigest digest{};     // Store
  bool in_mirror = false;  // Store: known to have its name beside the mirror too
};

}  // namespace velsora::store
