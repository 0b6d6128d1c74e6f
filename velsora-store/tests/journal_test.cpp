// The journal: what is appended reads back in order; a torn end is dropped without a word, and
// damage anywhere else is told, read past, and never lets a change set apply on top of one that
// is missing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <velsora/store/journal.hpp>
#include <vl/crypto/random.hpp>
#include <vl/test_support/temp_dir.hpp>

namespace velsora::store {
namespace {

namespace fs = std::filesystem;

using vl::test_support::TempDir;

vl::Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return vl::Bytes(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, vl::ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

SnapshotBase base_of(std::uint8_t b) {
  std::array<std::uint8_t, 24> nonce{};
  nonce.fill(b);
  return snapshot_base(nonce, 1000 + b);
}

ChangeSet settings_set(std::uint64_t seq) {
  SettingsRecord s;
  s.seq = seq;
  ChangeSet set;
  set.put(RecordKey::of(RecordKind::Settings), encode_settings(s));
  return set;
}

std::uint64_t seq_of(const JournalContents::ChangeSetAt& c) {
  return decode_settings(c.set.changes.at(0).payload.view())->seq;
}

// A journal of: envelope "e0", change set 1 (follows none), envelope "e1", body of seq 9,
// change set 2 (follows 1), envelope "e2": indices 0..5.
struct Written {
  TempDir dir;
  fs::path path = dir.path / "j";
  DeviceKey key = vl::crypto::os_random().secret<32>();
  SnapshotBase base = base_of(1);
  std::vector<RecordPlace> places;

  Written() {
    JournalFile f(vl::webshell::posix_file_ops(), path, key);
    f.restart(base);
    std::vector<RecordPlace> p;
    const auto add = [&](JournalEntry e) {
      ASSERT_TRUE(f.append(std::span(&e, 1), &p));
      places.push_back(p.at(0));
    };
    add(envelope_entry(vl::as_bytes("e0")));
    add(change_set_entry(kNoChangeSet, settings_set(1)));
    add(envelope_entry(vl::as_bytes("e1")));
    add(body_entry(9, vl::as_bytes("the body")));
    add(change_set_entry(1, settings_set(2)));
    add(envelope_entry(vl::as_bytes("e2")));
  }
  JournalContents contents() {
    return journal_contents(scan_journal(vl::webshell::posix_file_ops(), path, key, base));
  }
};

TEST(Journal, AppendsReadBackInOrderWithTheirBodiesAndWhatToTakeAgain) {
  Written w;
  JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
  EXPECT_FALSE(scan.damaged);
  EXPECT_EQ(scan.next, 6u);
  EXPECT_EQ(scan.end, w.places.back().offset + 4 + w.places.back().length);
  JournalContents c = journal_contents(scan);
  ASSERT_EQ(c.change_sets.size(), 2u);
  EXPECT_EQ(seq_of(c.change_sets[1]), 2u);
  ASSERT_EQ(c.envelopes.size(), 1u);  // e0 and e1 are held by the change sets after them
  EXPECT_EQ(vl::as_string(c.envelopes[0].envelope), "e2");
  ASSERT_EQ(c.bodies.size(), 1u);
  EXPECT_EQ(c.bodies[0].seq, 9u);
  EXPECT_FALSE(c.gaps);

  JournalFile again(vl::webshell::posix_file_ops(), w.path, w.key);
  again.resume(w.base, scan.next, scan.end);
  auto body = again.read_body(c.bodies[0].place, c.bodies[0].seq);
  ASSERT_TRUE(body);
  EXPECT_EQ(vl::as_string(body->view()), "the body");
  // A file that goes on where it ended keeps every record, whatever lay past them.
  const JournalEntry more = envelope_entry(vl::as_bytes("e3"));
  ASSERT_TRUE(again.append(std::span(&more, 1)));
  EXPECT_EQ(journal_contents(scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base))
                .envelopes.size(),
            2u);
}

TEST(Journal, ATornEndIsDroppedWithoutAWordWhereverItIsCut) {
  Written w;
  const vl::Bytes whole = read(w.path);
  const std::uint64_t last_start = w.places.back().offset;
  for (std::uint64_t cut :
       {last_start + 1, last_start + 30, last_start + 4 + w.places.back().length - 1}) {
    vl::Bytes torn(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    write(w.path, torn);
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    EXPECT_FALSE(scan.damaged) << cut;
    JournalContents c = journal_contents(scan);
    EXPECT_EQ(c.change_sets.size(), 2u);
    EXPECT_TRUE(c.envelopes.empty());
    EXPECT_EQ(scan.next, 5u);
  }
}

// Each row: a change to the file, and what a start then finds.
struct DamageCase {
  const char* name;
  std::function<void(vl::Bytes&, const std::vector<RecordPlace>&)> change;
  bool damaged;                    // told as damage (the file kept aside)
  std::size_t applies;             // change sets that apply
  std::vector<std::string> taken;  // envelopes taken again
};

TEST(Journal, DamageIsToldAndNoChangeSetAppliesOnTopOfAMissingOne) {
  const auto flip = [](std::size_t record) {
    return [=](vl::Bytes& b, const std::vector<RecordPlace>& p) { b[p[record].offset + 40] ^= 1; };
  };
  const auto cut_out = [](std::size_t record) {
    return [=](vl::Bytes& b, const std::vector<RecordPlace>& p) {
      const auto from = b.begin() + static_cast<std::ptrdiff_t>(p[record].offset);
      b.erase(from, from + 4 + p[record].length);
    };
  };
  const std::vector<DamageCase> cases = {
      // An envelope that no longer opens is held by the change set after it: nothing is lost.
      {"envelope e1 damaged", flip(2), true, 2, {"e2"}},
      // A change set that does not open: the one after it follows it, so it does not apply
      // either, and every envelope after the first change set is taken again.
      {"change set 1 damaged", flip(1), true, 0, {"e0", "e1", "e2"}},
      {"change set 2 damaged", flip(4), true, 1, {"e1", "e2"}},
      // A file's body changed past the record's head (what a start decrypts of it): the body
      // is checked all the same.
      {"body changed at its last byte",
       [](vl::Bytes& b, const std::vector<RecordPlace>& p) {
         b[p[3].offset + 4 + p[3].length - 16 - 1] ^= 1;
       },
       true,
       2,
       {"e2"}},
      // A whole record cut out is a gap, not an end.
      {"change set 2 cut out", cut_out(4), true, 1, {"e1", "e2"}},
      {"envelope e0 cut out", cut_out(0), true, 2, {"e2"}},
      // A record repeated is out of place: read once.
      {"change set 1 repeated",
       [](vl::Bytes& b, const std::vector<RecordPlace>& p) {
         const vl::Bytes rec(
             b.begin() + static_cast<std::ptrdiff_t>(p[1].offset),
             b.begin() + static_cast<std::ptrdiff_t>(p[1].offset + 4 + p[1].length));
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(p[5].offset + 4 + p[5].length),
                  rec.begin(), rec.end());
       },
       true,
       2,
       {"e2"}},
      // Two records swapped: the later one read first, the earlier one then out of place.
      {"change sets swapped with the envelope between",
       [](vl::Bytes& b, const std::vector<RecordPlace>& p) {
         const auto at = [&](std::size_t i) {
           return b.begin() + static_cast<std::ptrdiff_t>(p[i].offset);
         };
         vl::Bytes first(at(1), at(2));
         vl::Bytes second(at(2), at(3));
         std::copy(second.begin(), second.end(), at(1));
         std::copy(first.begin(), first.end(), at(1) + static_cast<std::ptrdiff_t>(second.size()));
       },
       true,
       2,
       {"e2"}},
  };
  for (const DamageCase& dc : cases) {
    SCOPED_TRACE(dc.name);
    Written w;
    vl::Bytes bytes = read(w.path);
    dc.change(bytes, w.places);
    write(w.path, bytes);
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    JournalContents c = journal_contents(scan);
    EXPECT_EQ(scan.damaged || c.gaps, dc.damaged);
    EXPECT_EQ(c.change_sets.size(), dc.applies);
    std::vector<std::string> taken;
    for (const auto& e : c.envelopes) taken.emplace_back(vl::as_string(e.envelope));
    EXPECT_EQ(taken, dc.taken);
  }
}

TEST(Journal, OtherSnapshotsRandomBytesAndASecondCopy) {
  // A journal of another snapshot is none of this one's: with the proof of what replaced it, it
  // is covered; without, it is told apart.
  {
    Written w;
    JournalFile f(vl::webshell::posix_file_ops(), w.path, w.key);
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    f.resume(w.base, scan.next, scan.end);
    const SnapshotBase next = base_of(2);
    const JournalEntry superseded = superseded_entry(next);
    ASSERT_TRUE(f.append(std::span(&superseded, 1)));
    JournalScan other = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, next);
    EXPECT_TRUE(other.records.empty());
    EXPECT_EQ(other.other_base, w.base);
    EXPECT_EQ(other.superseded_by, next);
    EXPECT_FALSE(other.damaged);
    EXPECT_EQ(scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, base_of(3)).superseded_by,
              next);
  }
  // Bytes in which no record opens are no journal: unreadable, not empty.
  {
    Written w;
    write(w.path, vl::crypto::os_random().bytes(read(w.path).size()));
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    EXPECT_TRUE(scan.unreadable);
    EXPECT_TRUE(scan.records.empty());
    write(w.path, vl::Bytes(5000, 0));
    EXPECT_FALSE(scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base).unreadable);
  }
  // An older copy of the file, beside a second copy that goes on: the second fills in the rest.
  {
    Written w;
    const vl::Bytes whole = read(w.path);
    const fs::path copy = w.dir.path / "copy";
    write(copy, whole);
    write(w.path, vl::ByteView(whole).first(w.places[3].offset));  // up to e1
    JournalScan first = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    JournalScan second = scan_journal(vl::webshell::posix_file_ops(), copy, w.key, w.base);
    JournalContents c = journal_contents(first, &second);
    EXPECT_TRUE(c.second_added);
    EXPECT_EQ(c.change_sets.size(), 2u);
    ASSERT_EQ(c.bodies.size(), 1u);
    EXPECT_TRUE(c.bodies[0].in_second);
    EXPECT_EQ(c.envelopes.size(), 1u);
  }
}

TEST(Journal, AFailedAppendLeavesNothingBehindThatALaterOneCouldBeReadWith) {
  Written w;
  JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
  // What a failed append wrote lies past the end: a later, shorter append cuts it off, so the
  // longer one's tail is never read as records.
  vl::Bytes bytes = read(w.path);
  bytes.resize(scan.end);
  JournalFile other(vl::webshell::posix_file_ops(), w.dir.path / "other", w.key);
  other.resume(w.base, scan.next, 0);
  std::vector<JournalEntry> two;
  two.push_back(envelope_entry(vl::as_bytes("ghost 1")));
  two.push_back(envelope_entry(vl::as_bytes("ghost 2")));
  std::vector<RecordPlace> placed;
  ASSERT_TRUE(other.append(two, &placed));
  const vl::Bytes ghosts = read(w.dir.path / "other");
  bytes.insert(
      bytes.end(), ghosts.begin(),
      ghosts.begin() + static_cast<std::ptrdiff_t>(placed[1].offset + 4 + placed[1].length));
  write(w.path, bytes);
  JournalFile f(vl::webshell::posix_file_ops(), w.path, w.key);
  f.resume(w.base, scan.next, scan.end);
  const JournalEntry real = envelope_entry(vl::as_bytes("real"));
  ASSERT_TRUE(f.append(std::span(&real, 1)));
  JournalContents c =
      journal_contents(scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base));
  std::vector<std::string> taken;
  for (const auto& e : c.envelopes) taken.emplace_back(vl::as_string(e.envelope));
  EXPECT_EQ(taken, (std::vector<std::string>{"e2", "real"}));
}

// A body is read back only as the message it names: two bodies of one size swapped in the file
// are each refused where the other's was kept, and each is still found where it now lies.
TEST(Journal, ABodyRecordMovedToAnothersPlaceIsRefused) {
  TempDir dir;
  const fs::path path = dir.path / "j";
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const SnapshotBase base = base_of(1);
  JournalFile f(vl::webshell::posix_file_ops(), path, key);
  f.restart(base);
  std::vector<JournalEntry> bodies;
  bodies.push_back(body_entry(1, vl::as_bytes("the body of one")));
  bodies.push_back(body_entry(2, vl::as_bytes("the body of two")));
  std::vector<RecordPlace> p;
  ASSERT_TRUE(f.append(bodies, &p));
  ASSERT_EQ(p[0].length, p[1].length);
  ASSERT_TRUE(f.read_body(p[0], 1));
  vl::Bytes bytes = read(path);
  const auto at = [&](std::size_t i) {
    return bytes.begin() + static_cast<std::ptrdiff_t>(p[i].offset);
  };
  std::swap_ranges(at(0), at(1), at(1));
  write(path, bytes);
  EXPECT_FALSE(f.read_body(p[0], 1));
  EXPECT_FALSE(f.read_body(p[1], 2));
  auto moved = f.read_body(p[1], 1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(vl::as_string(moved->view()), "the body of one");
}

// Bytes behind the records, made so that a length that could be a record's stands at most
// offsets (each followed by another such length): the search for a record behind damage tries
// a head at each offset, not a whole record, so the bytes it runs through the cipher grow with
// the file and stay a small multiple of it.
TEST(Journal, ACraftedTailIsSearchedInTimeLinearInTheFile) {
  for (const std::size_t tail : {32u * 1024, 128u * 1024}) {
    SCOPED_TRACE(tail);
    Written w;
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    vl::Bytes bytes = read(w.path);
    bytes.resize(scan.end);
    // 0x00000101 at every fourth offset, 0x00010100 at the next: both lengths a record may have.
    for (std::size_t i = 0; i < tail; ++i) bytes.push_back(i % 4 < 2 ? 0x01 : 0x00);
    write(w.path, bytes);
    scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    EXPECT_EQ(scan.next, 6u);
    EXPECT_EQ(journal_contents(scan).change_sets.size(), 2u);
    EXPECT_LE(scan.opened_bytes, 64 * bytes.size()) << "of " << bytes.size();
  }
}

// A power cut in the middle of an append can keep its later blocks and lose its first: the
// records behind that block open, but they belong to a write that never reached the disk whole
// (nothing relied on it), and the file is torn, not damaged. The same hole with damage of
// another kind behind it, or one that is not the whole of a block, is still told.
TEST(Journal, AWriteWhoseFirstBlockNeverReachedTheDiskIsATornEndNotDamage) {
  struct Case {
    const char* name;
    bool whole_block;     // the zeros reach the end of the block the write started in
    bool repeated_after;  // a record of the good run repeated behind the torn write
    bool damaged;
  };
  for (const Case& c : {Case{"the first block lost", true, false, false},
                        Case{"only the length lost", false, false, true},
                        Case{"the first block lost, a record repeated behind", true, true, true}}) {
    SCOPED_TRACE(c.name);
    Written w;
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    JournalFile f(vl::webshell::posix_file_ops(), w.path, w.key);
    f.resume(w.base, scan.next, scan.end, scan.zeros_to);
    std::vector<JournalEntry> batch;
    for (int i = 0; i < 4; ++i)
      batch.push_back(envelope_entry(vl::Bytes(5000, static_cast<std::uint8_t>(0x40 + i))));
    std::vector<RecordPlace> placed;
    ASSERT_TRUE(f.append(batch, &placed));
    vl::Bytes bytes = read(w.path);
    const std::size_t from = placed[0].offset;
    const std::size_t to = c.whole_block ? (from / 4096 + 1) * 4096 : from + 4;
    ASSERT_LT(to, placed[1].offset);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    if (c.repeated_after) {
      const std::size_t end = placed[3].offset + 4 + placed[3].length;
      const vl::Bytes rec(
          bytes.begin() + static_cast<std::ptrdiff_t>(w.places[1].offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(w.places[1].offset + 4 + w.places[1].length));
      std::copy(rec.begin(), rec.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    write(w.path, bytes);
    scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    const JournalContents contents = journal_contents(scan);
    EXPECT_EQ(scan.damaged || contents.gaps, c.damaged);
    EXPECT_EQ(contents.change_sets.size(), 2u);
    if (!c.damaged) {
      EXPECT_EQ(scan.next, 6u);
      EXPECT_EQ(scan.end, from);
      EXPECT_EQ(contents.envelopes.size(), 1u);  // e2; the torn batch is not taken
    }
  }
}

// A disk of `limit` bytes for the one file: anything that would reach past it fails as a full
// disk does.
class SmallDisk final : public vl::webshell::ForwardingFileOps {
 public:
  explicit SmallDisk(std::uint64_t limit)
      : ForwardingFileOps(vl::webshell::posix_file_ops()), limit_(limit) {}
  vl::webshell::FileResult<void> pwrite_all(int fd, std::uint64_t offset,
                                            vl::ByteView bytes) override {
    if (offset + bytes.size() > limit_) return full();
    return inner().pwrite_all(fd, offset, bytes);
  }
  vl::webshell::FileResult<void> fallocate(int fd, std::uint64_t offset,
                                           std::uint64_t length) override {
    if (offset + length > limit_) return full();
    return inner().fallocate(fd, offset, length);
  }

 private:
  static vl::webshell::FileResult<void> full() {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  std::uint64_t limit_;
};

// The zeros written ahead of the records are a saving, not a need: on a disk with room for the
// records (or for what a poll reserves) but not for the zeros, the append and the reserve still
// succeed, and only what does not fit at all is refused.
TEST(Journal, RoomForTheRecordsIsEnoughWithoutTheZerosAhead) {
  TempDir dir;
  const fs::path path = dir.path / "j";
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const SnapshotBase base = base_of(1);
  SmallDisk disk(44 * 1024);
  JournalFile f(disk, path, key);
  f.restart(base);
  const vl::Bytes body(10 * 1024, 0x5a);
  const JournalEntry one = envelope_entry(body);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.append(std::span(&one, 1))) << i;
  EXPECT_TRUE(f.reserve(4 * 1024));
  EXPECT_TRUE(f.append(std::span(&one, 1)));
  EXPECT_EQ(f.append(std::span(&one, 1)).error(), std::errc::no_space_on_device);
  EXPECT_FALSE(f.reserve(8 * 1024));
  const JournalContents c = journal_contents(scan_journal(disk, path, key, base));
  ASSERT_EQ(c.envelopes.size(), 4u);
  for (const auto& e : c.envelopes) EXPECT_TRUE(e.envelope == body);
}

// Counts the bytes written and the truncations made through it.
class CountingDisk final : public vl::webshell::ForwardingFileOps {
 public:
  CountingDisk() : ForwardingFileOps(vl::webshell::posix_file_ops()) {}
  vl::webshell::FileResult<void> pwrite_all(int fd, std::uint64_t offset,
                                            vl::ByteView bytes) override {
    written += bytes.size();
    return inner().pwrite_all(fd, offset, bytes);
  }
  vl::webshell::FileResult<void> ftruncate(int fd, std::uint64_t size) override {
    ++truncations;
    return inner().ftruncate(fd, size);
  }
  std::uint64_t written = 0;
  int truncations = 0;
};

// Counts the flushes made through it.
class FlushCountingDisk final : public vl::webshell::ForwardingFileOps {
 public:
  FlushCountingDisk() : ForwardingFileOps(vl::webshell::posix_file_ops()) {}
  vl::webshell::FileResult<void> fsync(int fd) override {
    ++flushes;
    return inner().fsync(fd);
  }
  vl::webshell::FileResult<void> fdatasync(int fd) override {
    ++flushes;
    return inner().fdatasync(fd);
  }
  vl::webshell::FileResult<void> fsync_dir(const vl::webshell::Path& dir) override {
    ++folder_flushes;
    return inner().fsync_dir(dir);
  }
  int flushes = 0;
  int folder_flushes = 0;
};

// Appends that wait for their flush are written at once and flushed together: by the next
// append that flushes, or by flush(), which then has nothing more to do. A file's first record
// flushed that way still has its folder flushed.
TEST(Journal, AppendsThatWaitForTheirFlushAreFlushedByTheNextOneOrByFlush) {
  TempDir dir;
  const fs::path path = dir.path / "j";
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const SnapshotBase base = base_of(1);
  FlushCountingDisk disk;
  JournalFile f(disk, path, key);
  f.restart(base);
  const auto add = [&](const char* text, bool flush) {
    const JournalEntry e = envelope_entry(vl::as_bytes(text));
    ASSERT_TRUE(f.append(std::span(&e, 1), nullptr, flush));
  };
  add("e0", false);
  add("e1", false);
  EXPECT_EQ(disk.flushes, 0);
  EXPECT_EQ(disk.folder_flushes, 0);
  // Written, though not yet flushed: a reader sees them.
  EXPECT_EQ(journal_contents(scan_journal(disk, path, key, base)).envelopes.size(), 2u);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(disk.flushes, 1);
  EXPECT_EQ(disk.folder_flushes, 1);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(disk.flushes, 1);
  add("e2", false);
  add("e3", true);
  EXPECT_EQ(disk.flushes, 2);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(disk.flushes, 2);
  EXPECT_EQ(journal_contents(scan_journal(disk, path, key, base)).envelopes.size(), 4u);
}

// A start that goes on with a journal writes its records into the zeros the last run wrote
// ahead of them, rather than cutting them off and writing them all again; a tail that is not
// all zeros (a torn append) is still cut off.
TEST(Journal, AStartWritesIntoTheZerosAheadRatherThanAgain) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a torn tail" : "zeros ahead");
    Written w;
    const std::uint64_t size = fs::file_size(w.path);
    JournalScan scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    ASSERT_GT(size, scan.end) << "the appends wrote no zeros ahead";
    if (torn) {
      vl::Bytes bytes = read(w.path);
      bytes[static_cast<std::size_t>(scan.end) + 1] = 0x7;
      write(w.path, bytes);
      scan = scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base);
    }
    EXPECT_EQ(scan.zeros_to, torn ? scan.end : size);
    CountingDisk disk;
    JournalFile again(disk, w.path, w.key);
    again.resume(w.base, scan.next, scan.end, scan.zeros_to);
    const JournalEntry more = envelope_entry(vl::as_bytes("e3"));
    ASSERT_TRUE(again.append(std::span(&more, 1)));
    EXPECT_EQ(disk.truncations, torn ? 1 : 0);
    if (!torn) {
      EXPECT_LT(disk.written, 200u);
      EXPECT_EQ(fs::file_size(w.path), size);
    }
    const JournalContents c =
        journal_contents(scan_journal(vl::webshell::posix_file_ops(), w.path, w.key, w.base));
    ASSERT_EQ(c.envelopes.size(), 2u);
    EXPECT_EQ(vl::as_string(c.envelopes[1].envelope), "e3");
    EXPECT_FALSE(c.gaps);
  }
}

}  // namespace
}  // namespace velsora::store
