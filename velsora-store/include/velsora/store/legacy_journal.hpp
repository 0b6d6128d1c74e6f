#pragma once
// The journal records the program wrote before the typed records (journal.hpp), read so that a
// journal written then still comes back whole. Nothing writes them any more: a start that finds
// one takes what it holds and then writes the whole snapshot, after which the journal goes.
//
// Two kinds, each record sealed under the device key and naming the SHA-256 of the sealed
// snapshot it lies on and its index:
// - state records: the snapshot's plain text after a command, as a change of the text before
//   (the text around the log's elements whole and the log as bytes kept and added, or, in the
//   later form, the pieces of the text outside the client pickle and of the pickle's own text
//   that were kept or written out);
// - envelope records: what a poll took from the relay.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <velsora/store/journal.hpp>
#include <vl/base.hpp>
#include <vl/crypto/random.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store::legacy {

using SnapshotHash = std::array<std::uint8_t, 32>;

// The SHA-256 of a sealed snapshot as it lies on disk: what the records name.
[[nodiscard]] SnapshotHash snapshot_hash(vl::ByteView sealed);

// Whether one sealed record (nonce, ciphertext, tag) opens as a record of either kind.
[[nodiscard]] bool opens_as_legacy(vl::ByteView sealed_record, const DeviceKey& key);

// What such a journal holds on top of one snapshot, each kind in the order written.
struct JournalContents {
  std::vector<vl::crypto::SecretBytes> states;
  // The envelopes after the last state record read.
  std::vector<vl::Bytes> envelopes;
  // The envelopes before it, each with the index in `states` of the first state record after
  // it, which holds what it did: where that record does not apply, the envelope is taken again.
  struct Covered {
    std::size_t by = 0;
    vl::Bytes envelope;
  };
  std::vector<Covered> covered;
  // A record that does not open lies before records that do.
  bool damaged = false;
  // State records of a damaged file that open but were left out, behind a missing one.
  std::size_t left_out = 0;
};

// The records on top of the snapshot `base`, read as the program that wrote them read them.
[[nodiscard]] JournalContents journal_read_all(vl::webshell::FileOps& files,
                                               const std::filesystem::path& journal,
                                               const DeviceKey& key, const SnapshotHash& base);
// The envelopes to take on top of the first `applied` of `held.states`, in the order taken
// (moved out of `held`).
[[nodiscard]] std::vector<vl::Bytes> envelopes_to_take(JournalContents& held, std::size_t applied);
// How many of the envelopes that state records hold the work of are taken again when only the
// first `applied` apply.
[[nodiscard]] std::size_t envelopes_taken_again(const JournalContents& held, std::size_t applied);

// The snapshot's plain text with the state records applied in order up to the first that does
// not fit; `applied` counts those taken.
struct ReplayedText {
  vl::crypto::SecretBytes text;
  std::size_t applied = 0;
};
[[nodiscard]] ReplayedText apply_state_records(vl::ByteView text,
                                               const std::vector<vl::crypto::SecretBytes>& records,
                                               const DeviceKey& key, vl::crypto::Random& random);

}  // namespace velsora::store::legacy
