#pragma once
// The journal beside the snapshot: what changed since the snapshot was written, each record
// sealed under the device key and flushed to stable storage before what it holds is relied on.
// Every record names the snapshot it applies on top of (the SHA-256 of that sealed file);
// records of any other snapshot are left unread. Two kinds follow each other (a state record of
// the earlier form only before any envelope record):
// - A state record holds the account's state after a command, as a change of the snapshot's
//   plain text (the text around the log's elements whole, the log's elements as the bytes kept
//   from the text before and those added): writing it costs what changed, not the whole log.
// - An envelope record holds what a poll took from the relay. A relay hands an envelope out
//   once, or keeps it only until a later poll says it is kept here: until a snapshot covers
//   it, this file is its only copy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <velsora/desktop/core/controller_port.hpp>
#include <velsora/model/snapshot.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::desktop::core {

using SnapshotHash = std::array<std::uint8_t, 32>;

// The most one record may take on disk: far above any envelope the relay hands out, and a
// larger length is read as a damaged file.
inline constexpr std::size_t kJournalRecordLimit = 16u * 1024 * 1024;
// What a record adds to what it holds: its length, nonce, tag, base snapshot and index.
inline constexpr std::size_t kJournalRecordOverhead = 4 + 24 + 16 + 32 + 8;

// The SHA-256 of a sealed snapshot as it lies on disk.
[[nodiscard]] SnapshotHash snapshot_hash(vl::ByteView sealed);

// Appends record `index` (0 starts the file afresh) and flushes it, and for the first record the
// folder too. Record `index` goes right behind records 0 to index-1; the file holds zeros past
// its last record, written ahead so that most appends need only a data flush.
[[nodiscard]] vl::webshell::FileResult<void> journal_append(
    vl::webshell::FileOps& files, const std::filesystem::path& journal, const DeviceKey& key,
    const SnapshotHash& base, std::uint64_t index, vl::ByteView envelope);

// Makes sure that the zeros past records 0 to index-1 hold an envelope record of up to
// `envelope_bytes` (writing and flushing more where they do not), so that appending it as
// record `index` needs no space the disk may no longer have. Reserving for record 0 starts the
// file afresh, and the append of record 0 on the same snapshot keeps what was reserved.
[[nodiscard]] vl::webshell::FileResult<void> journal_reserve(
    vl::webshell::FileOps& files, const std::filesystem::path& journal, const DeviceKey& key,
    const SnapshotHash& base, std::uint64_t index, std::size_t envelope_bytes);

// As journal_append, for a state record (what encode_state_record gave). A state record is
// written only where no envelope record lies before it.
[[nodiscard]] vl::webshell::FileResult<void> journal_append_state(
    vl::webshell::FileOps& files, const std::filesystem::path& journal, const DeviceKey& key,
    const SnapshotHash& base, std::uint64_t index, vl::ByteView state);

// What the journal holds on top of one snapshot, each kind in the order written.
struct JournalContents {
  std::vector<vl::crypto::SecretBytes> states;
  // The envelopes after the last state record read (what a start takes when every state record
  // applies).
  std::vector<vl::Bytes> envelopes;
  // The envelopes before it, each with the index in `states` of the first state record after
  // it, which holds what it did: where that record does not apply, the envelope is taken again.
  struct Covered {
    std::size_t by = 0;
    vl::Bytes envelope;
  };
  std::vector<Covered> covered;
  // A record that does not open (or a length no record has, or zeros) lies before records
  // that do: the file is damaged, not torn at its end, and is worth keeping as it is.
  bool damaged = false;
  // State records of a damaged file that open but were left out, behind a missing one.
  std::size_t left_out = 0;
  // Its first record opens but lies on another snapshot: a journal that a checkpoint covered,
  // left behind by a program that stopped before removing it.
  bool stale = false;
};

// The records journaled on top of the snapshot `base`. Reading stops at a record that belongs
// to another snapshot or is out of order (a state record after an envelope record among them),
// and at the end of the last record that opens: a torn append is never believed. Past a record
// that does not open, the next one that does on top of `base` (with a later index) is read on
// from: its envelope records apply, each being whole, and its state records do not, each being
// a change of one that is missing (`damaged` tells of such a gap). A missing file holds
// nothing.
[[nodiscard]] JournalContents journal_read_all(vl::webshell::FileOps& files,
                                               const std::filesystem::path& journal,
                                               const DeviceKey& key, const SnapshotHash& base);
// The envelopes a start takes on top of the first `applied` of `held.states`: every one that no
// applied record holds the work of, in the order they were taken (moved out of `held`).
[[nodiscard]] std::vector<vl::Bytes> envelopes_to_take(JournalContents& held, std::size_t applied);
// How many of the envelopes that state records hold the work of are taken again when only the
// first `applied` of them apply.
[[nodiscard]] std::size_t envelopes_taken_again(const JournalContents& held, std::size_t applied);
// The envelopes of journal_read_all, in the order they were taken.
[[nodiscard]] std::vector<vl::Bytes> journal_read(vl::webshell::FileOps& files,
                                                  const std::filesystem::path& journal,
                                                  const DeviceKey& key, const SnapshotHash& base);

// A state record of `change`, told against a text laid out as `before`.
[[nodiscard]] vl::crypto::SecretBytes encode_state_record(const model::SnapshotLayout& before,
                                                          const model::SnapshotChange& change);
// The size encode_state_record gives, without writing it.
[[nodiscard]] std::size_t state_record_size(const model::SnapshotChange& change);
// The plain text a state record makes of the text it was told against; nullopt when the
// record does not fit that text.
[[nodiscard]] std::optional<vl::crypto::SecretBytes> apply_state_record(vl::ByteView text,
                                                                        vl::ByteView record);

// A state record of the delta form (see model::SnapshotDelta): it names the parts of the state
// that did not change where they lie in the text before, and holds the others whole, so that
// writing it costs what the command changed. It may follow envelope records, and then holds
// what they did.
[[nodiscard]] vl::crypto::SecretBytes encode_delta_record(const model::SnapshotDelta& delta);
// The size encode_delta_record gives, without writing it.
[[nodiscard]] std::size_t delta_record_size(const model::SnapshotDelta& delta);

// What the state records on top of a snapshot's plain text make of it, applied in order up to
// the first that does not fit: the text itself while only records of the earlier form applied,
// else (split) the two texts of model::SnapshotDelta. `applied` counts the records taken.
struct ReplayedState {
  vl::crypto::SecretBytes text;
  bool split = false;
  vl::crypto::SecretBytes outer;
  vl::crypto::SecretBytes pickle;
  std::size_t applied = 0;
};
[[nodiscard]] ReplayedState apply_state_records(vl::ByteView text,
                                                const std::vector<vl::crypto::SecretBytes>& records,
                                                const DeviceKey& key);

}  // namespace velsora::desktop::core
