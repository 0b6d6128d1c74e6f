#pragma once
// The journal beside a snapshot: what happened since the snapshot was written, as records
// sealed under the device key, each flushed to stable storage before what it holds is relied
// on. On disk a record is its length (u32, little-endian) and the sealed bytes: nonce, the
// XChaCha20-Poly1305 ciphertext, the tag. Inside, every record names the snapshot it lies on
// and its index (0, 1, 2, ... without a gap), then its type:
// - a change set: the records one write changed (records.hpp), with the index of the change set
//   before it, so that a start applies it only on top of the one it follows;
// - an envelope a poll took from the relay: until a change set after it holds what it did, this
//   file is its only copy;
// - an attachment's body, by its message's seq, read back from here until a snapshot holds it;
// - superseded: the snapshot that replaced this one, written before that snapshot takes the
//   file's place, so that a start knows such a journal for covered rather than lost.
// Room past the last record is allocated ahead (reading as zeros), so that most appends change
// no size.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <velsora/store/records.hpp>
#include <vl/base.hpp>
#include <vl/crypto/secret.hpp>
#include <vl/webshell/file_ops.hpp>

namespace velsora::store {

using DeviceKey = vl::crypto::Secret<32>;

// What journal records lie on: the snapshot's nonce (its first 24 bytes, drawn afresh for
// every seal) and its sealed size.
struct SnapshotBase {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const SnapshotBase&, const SnapshotBase&) = default;
};
// The base of a sealed snapshot given its first bytes (at least 24) and its size.
[[nodiscard]] SnapshotBase snapshot_base(vl::ByteView head, std::uint64_t sealed_size);

enum class JournalRecordType : std::uint8_t {
  ChangeSet = 1,
  Envelope = 2,
  Body = 3,
  Superseded = 4,
};

// The most one record may take on disk; a larger length is read as damage.
inline constexpr std::size_t kJournalRecordLimit = 16u * 1024 * 1024;
// What a record adds to what it holds: length, nonce, tag, base, index and type.
inline constexpr std::size_t kJournalRecordOverhead = 4 + 24 + 16 + 32 + 8 + 1;
// What the first change set of a file says it follows.
inline constexpr std::uint64_t kNoChangeSet = UINT64_MAX;

// One record to append, before sealing.
struct JournalEntry {
  JournalRecordType type = JournalRecordType::Envelope;
  vl::crypto::SecretBytes body;
};
// The body of each type.
[[nodiscard]] JournalEntry change_set_entry(std::uint64_t follows, const ChangeSet& set);
[[nodiscard]] JournalEntry envelope_entry(vl::ByteView envelope);
[[nodiscard]] JournalEntry body_entry(std::uint64_t seq, vl::ByteView body);
[[nodiscard]] JournalEntry superseded_entry(const SnapshotBase& next);

// Where a record lies in its file: the offset of its length, and its length.
struct RecordPlace {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// A journal file as one writer keeps it: the snapshot it lies on, the next index and where
// the next record goes. It holds the file open from the first append on.
class JournalFile {
 public:
  JournalFile(vl::webshell::FileOps& files, std::filesystem::path path, const DeviceKey& key);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Continues a file read at start: its records end at `end` and the next has `next`; up to
  // `zeros_to` (when past `end`) the file reads as zeros already written, which later appends
  // write into rather than cutting them off and writing them again. Anything else past `end`
  // is cut off by the first append.
  void resume(const SnapshotBase& base, std::uint64_t next, std::uint64_t end,
              std::uint64_t zeros_to = 0);
  // Starts afresh on `base`: the first append cuts the file to nothing (a file of another base
  // is never appended to).
  void restart(const SnapshotBase& base);
  // Appends the entries as records next, next + 1, ... in one write, then one flush (and the
  // folder's for a file's first record); their places are given to `placed` when asked for.
  // A failure leaves what the file held before it readable: a torn append is never believed.
  // Unless `flush`, the flush waits for the next append that flushes, or for flush().
  [[nodiscard]] vl::webshell::FileResult<void> append(std::span<const JournalEntry> entries,
                                                      std::vector<RecordPlace>* placed = nullptr,
                                                      bool flush = true);
  // Flushes what appends left unflushed (nothing when there is none).
  [[nodiscard]] vl::webshell::FileResult<void> flush();
  // Makes sure the zeros past the last record hold `bytes` more, written and flushed now, so
  // that appending that much later needs no space the disk may no longer have.
  [[nodiscard]] vl::webshell::FileResult<void> reserve(std::size_t bytes);
  // Reads the body of message `seq` back from its record at `place`: nullopt unless the record
  // there opens as a body of this file's snapshot and names that very message.
  [[nodiscard]] std::optional<vl::crypto::SecretBytes> read_body(const RecordPlace& place,
                                                                 std::uint64_t seq);
  // Closes the file (the next append opens it again).
  void close() noexcept;

  [[nodiscard]] std::uint64_t next_index() const noexcept { return next_; }
  [[nodiscard]] std::uint64_t bytes() const noexcept { return end_; }
  [[nodiscard]] const std::optional<SnapshotBase>& base() const noexcept { return base_; }

 private:
  [[nodiscard]] vl::webshell::FileResult<int> fd();
  vl::webshell::FileOps& files_;
  std::filesystem::path path_;
  const DeviceKey& key_;
  std::optional<SnapshotBase> base_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;     // just past the last record
  std::uint64_t zeroed_ = 0;  // the file's size: zeros from end_ up to here
  // What lies past end_ is not known to be zeros (the file was read at start, restarted, or an
  // append failed): the next append cuts the file at end_ first.
  bool dirty_tail_ = true;
  // Written by appends that did not flush: the data, and whether its flush must also commit the
  // file's size or the folder's entry.
  bool unflushed_ = false;
  bool unflushed_size_ = false;
  bool unflushed_entry_ = false;
  int fd_ = -1;
};

// One record of a journal, opened.
struct OpenedRecord {
  JournalRecordType type = JournalRecordType::Envelope;
  std::uint64_t index = 0;
  RecordPlace place;
  // The record's body; of a file's body only its first 8 bytes (the message's number), the
  // rest being read from the file when asked for.
  [[nodiscard]] vl::ByteView body() const { return held.view().subspan(body_from); }
  std::size_t body_size = 0;  // the whole body's length
  // Bytes that hold the body from `body_from` on (a record's opened bytes are kept as they
  // were decrypted, rather than copied again).
  vl::crypto::SecretBytes held;
  std::size_t body_from = 0;
};

// What reading a journal file found, before its records are put together.
struct JournalScan {
  // The records that name the snapshot asked for, by index (a record repeated keeps the first).
  std::map<std::uint64_t, OpenedRecord> records;
  // A record out of place (repeated, before its predecessor, of another snapshot among ours), or
  // one that does not open with records that do behind it: the file is damaged, not just torn at
  // its end, and worth keeping as it is.
  bool damaged = false;
  // Nothing of the file opens, though it holds bytes that are not zeros.
  bool unreadable = false;
  // Every record that opens names one other snapshot (a journal left behind by a checkpoint, or
  // one whose snapshot is gone); `superseded` when its last record says what replaced it.
  std::optional<SnapshotBase> other_base;
  std::optional<SnapshotBase> superseded_by;
  // Some record opens as a journal record of the earlier form (legacy_journal.hpp).
  bool legacy = false;
  // Where the readable run of records from the start ends, and the index after it.
  std::uint64_t end = 0;
  std::uint64_t next = 0;
  // The file's size where everything past `end` reads as zeros (the room written ahead), else
  // `end`.
  std::uint64_t zeros_to = 0;
  bool missing = false;  // no file
  // The bytes the reading ran through the cipher (whole records and the heads it tried).
  std::uint64_t opened_bytes = 0;
};
// Reads the journal at `path` for the snapshot `base` (a missing file holds nothing).
[[nodiscard]] JournalScan scan_journal(vl::webshell::FileOps& files,
                                       const std::filesystem::path& path, const DeviceKey& key,
                                       const SnapshotBase& base);

// What a start takes from one or two journals of the same snapshot (the snapshot's own, and the
// mirror's when it lies on the same snapshot), put together by index.
struct JournalContents {
  struct ChangeSetAt {
    std::uint64_t index = 0;
    ChangeSet set;
  };
  struct EnvelopeAt {
    std::uint64_t index = 0;
    vl::Bytes envelope;
  };
  struct BodyAt {
    std::uint64_t index = 0;
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
    RecordPlace place;
    bool in_second = false;  // the record was read from the second journal
  };
  // The change sets that apply, in order: each follows the one before it.
  std::vector<ChangeSetAt> change_sets;
  // Change sets that open but follow one that is missing or left out: they do not apply.
  std::size_t left_out = 0;
  // The envelopes after the last change set that applies, in the order taken: the start takes
  // them again.
  std::vector<EnvelopeAt> envelopes;
  // Every envelope read, in order: what a start takes again when the change sets do not apply
  // after all.
  std::vector<EnvelopeAt> all_envelopes;
  // Every body record, in order (a later one of the same seq replaces an earlier one).
  std::vector<BodyAt> bodies;
  // Indices are missing between records (a record cut out, or an older copy of the file), or a
  // journal is damaged: the start keeps the file aside and says so.
  bool gaps = false;
  // The second journal held records the first lacks.
  bool second_added = false;
  std::uint64_t next = 0;  // the index after the last record
};
// Puts one journal's records (and, when given, the second's of the same snapshot) together.
[[nodiscard]] JournalContents journal_contents(const JournalScan& first,
                                               const JournalScan* second = nullptr);

}  // namespace velsora::store
