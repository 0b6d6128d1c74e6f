#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <velsora/desktop/core/journal.hpp>
#include <velsora/model/sealed_blob.hpp>
#include <velsora/model/stored_json.hpp>
#include <vl/crypto/random.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;
namespace model = velsora::model;

namespace {

vl::Bytes envelope(std::size_t i) {
  // Sizes that cross the file's written-ahead zeros at different points.
  vl::Bytes b(200 + (i * 37) % 3000);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i + k);
  return b;
}

struct Journal {
  TempDir dir;
  fs::path path = dir.path / "velsora-snapshot.journal";
  DeviceKey key = vl::crypto::os_random().secret<32>();
  SnapshotHash base = snapshot_hash(vl::to_bytes("snapshot one"));

  void append(vl::webshell::FileOps& files, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      ASSERT_TRUE(journal_append(files, path, key, base, i, envelope(i))) << i;
  }
  void expect_holds(std::size_t n) {
    auto got = journal_read(vl::webshell::posix_file_ops(), path, key, base);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], envelope(i)) << i;
  }
};

}  // namespace

// Appends over the zeros written ahead read back in order, through many extensions; a new
// start (index 0) and a journal on top of another snapshot leave nothing of the old one.
TEST(ReceiveJournal, AppendsReadBackInOrderAcrossTheWrittenAheadZeros) {
  Journal j;
  auto& files = vl::webshell::posix_file_ops();
  j.append(files, 0, 400);
  j.expect_holds(400);
  EXPECT_GE(fs::file_size(j.path), 400u * 200);

  EXPECT_TRUE(journal_read(files, j.path, j.key, snapshot_hash(vl::to_bytes("other"))).empty());
  j.base = snapshot_hash(vl::to_bytes("snapshot two"));
  j.append(files, 0, 3);
  j.expect_holds(3);
}

// A file the writer no longer knows (replaced, cut short by a crash, written by an earlier run
// or by the old appending code) is continued after its last good record, and a failed flush
// leaves the next append of the same index to succeed.
TEST(ReceiveJournal, ContinuesAFileItDidNotWriteLastAndAfterAFailedFlush) {
  auto& files = vl::webshell::posix_file_ops();
  {
    Journal j;
    j.append(files, 0, 10);
    // Replaced by a copy of itself: another inode, the same records.
    const fs::path copy = j.dir.path / "copy";
    fs::copy_file(j.path, copy);
    fs::rename(copy, j.path);
    j.append(files, 10, 20);
    j.expect_holds(20);
  }
  {
    Journal j;
    j.append(files, 0, 5);
    // Torn in the middle of record 4 (as a crash leaves it, without the zeros past it).
    const std::string all = slurp(j.path);
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i)
      at += 4 + vl::get_u32le(reinterpret_cast<const std::uint8_t*>(all.data() + at));
    fs::resize_file(j.path, at + 10);
    j.expect_holds(4);
    j.append(files, 4, 8);
    j.expect_holds(8);
  }
  {
    Journal j;
    vl::webshell::FaultyFileOps faulty(files);
    j.append(faulty, 0, 3);
    faulty.fail(vl::webshell::FileOp::fsync, 1, EIO);
    EXPECT_FALSE(journal_append(faulty, j.path, j.key, j.base, 3, envelope(3)));
    j.append(faulty, 3, 6);
    j.expect_holds(6);
  }
}

namespace {

// Holds the file-size limit of this process at `bytes` (with SIGXFSZ ignored, a write past it
// fails with EFBIG), as a full disk would stop any write that needs more room.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit now = before_;
    now.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace

// Room reserved for an envelope lets it be journaled when the file may grow no more, at the
// start of a file and behind records already there; without the reservation the same append
// fails. Room that is already there is not written again.
TEST(ReceiveJournal, ReservedRoomTakesTheEnvelopeWhenTheFileCannotGrow) {
  auto& files = vl::webshell::posix_file_ops();
  const vl::Bytes big(300'000, 0x5a);
  for (const std::size_t records : {0u, 7u}) {
    Journal j;
    j.append(files, 0, records);
    ASSERT_TRUE(journal_reserve(files, j.path, j.key, j.base, records, big.size())) << records;
    const auto reserved = fs::file_size(j.path);
    ASSERT_TRUE(journal_reserve(files, j.path, j.key, j.base, records, big.size())) << records;
    EXPECT_EQ(fs::file_size(j.path), reserved) << records;
    {
      const FileSizeLimit full(reserved);
      ASSERT_TRUE(journal_append(files, j.path, j.key, j.base, records, big)) << records;
      // The next one has no room left, and the file may not grow.
      EXPECT_FALSE(journal_append(files, j.path, j.key, j.base, records + 1, big)) << records;
      EXPECT_FALSE(journal_reserve(files, j.path, j.key, j.base, records + 1, big.size()))
          << records;
    }
    EXPECT_EQ(fs::file_size(j.path), reserved) << records;
    auto got = journal_read(files, j.path, j.key, j.base);
    ASSERT_EQ(got.size(), records + 1);
    EXPECT_EQ(got.back(), big);
  }
}

namespace {

std::string text_of(const vl::crypto::SecretBytes& b) {
  return std::string(vl::as_string(b.view()));
}

model::SnapshotChange change(std::string head, std::size_t kept, std::string_view added,
                             std::string tail) {
  model::SnapshotChange c;
  c.head = std::move(head);
  c.log_kept = kept;
  c.log_added = added;
  c.tail = std::move(tail);
  return c;
}

}  // namespace

// State records change the text they were told against, come back before the envelopes written
// after them, and a record that does not fit its text, a torn one, or one after an envelope is
// never applied.
TEST(StateJournal, RecordsChangeTheTextAndComeBackBeforeTheEnvelopes) {
  const std::string text0 = R"({"a":1,"log":[m1,m2,m3],"seq":3})";
  const model::SnapshotLayout layout0{14, 8, 10};
  ASSERT_EQ(layout0.size(), text0.size());
  // The log keeps "m1,m2", loses "m3" and gains ",m4"; the text around it changes too.
  const std::string added = ",m4";
  const auto c1 = change(R"({"a":2,"log":[)", 5, added, R"(],"seq":4})");
  const vl::crypto::SecretBytes r1 = encode_state_record(layout0, c1);
  EXPECT_EQ(r1.size(), state_record_size(c1));
  auto text1 = apply_state_record(vl::as_bytes(text0), r1.view());
  ASSERT_TRUE(text1.has_value());
  EXPECT_EQ(text_of(*text1), R"({"a":2,"log":[m1,m2,m4],"seq":4})");
  EXPECT_EQ(c1.layout(), (model::SnapshotLayout{14, 8, 10}));

  // Against any other text, or damaged in any length, it does not apply.
  EXPECT_FALSE(apply_state_record(vl::as_bytes(text0 + " "), r1.view()));
  EXPECT_FALSE(apply_state_record(vl::as_bytes(text0), r1.view().first(r1.size() - 1)));
  for (std::size_t field = 0; field < 7; ++field) {
    vl::Bytes bad(r1.view().begin(), r1.view().end());
    bad[8 * field] ^= 0x01;
    bad[8 * field + 7] ^= 0x80;
    EXPECT_FALSE(apply_state_record(vl::as_bytes(text0), bad)) << field;
  }
  EXPECT_FALSE(apply_state_record(vl::as_bytes(text0),
                                  encode_state_record(layout0, change("{", 9, "", "}")).view()));

  Journal j;
  auto& files = vl::webshell::posix_file_ops();
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 0, r1.view()));
  const auto r2 =
      encode_state_record(c1.layout(), change(R"({"a":3,"log":[)", 8, "", R"(],"seq":4})"));
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 1, r2.view()));
  j.append(files, 2, 4);
  // Written after an envelope, a state record is out of order and ends what is read.
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 4, r1.view()));
  j.append(files, 5, 6);

  JournalContents got = journal_read_all(files, j.path, j.key, j.base);
  ASSERT_EQ(got.states.size(), 2u);
  EXPECT_EQ(got.states[0].view().size(), r1.size());
  EXPECT_TRUE(
      std::equal(got.states[1].view().begin(), got.states[1].view().end(), r2.view().begin()));
  EXPECT_EQ(got.envelopes, (std::vector<vl::Bytes>{envelope(2), envelope(3)}));
  EXPECT_EQ(journal_read(files, j.path, j.key, j.base), got.envelopes);

  // Torn inside the second state record: only the first is believed.
  const std::string all = slurp(j.path);
  const std::size_t first = 4 + vl::get_u32le(reinterpret_cast<const std::uint8_t*>(all.data()));
  fs::resize_file(j.path, first + 30);
  got = journal_read_all(files, j.path, j.key, j.base);
  EXPECT_EQ(got.states.size(), 1u);
  EXPECT_TRUE(got.envelopes.empty());
}

namespace {

// Where each record of a journal starts, and the end of the last (the written-ahead zeros follow).
std::vector<std::size_t> record_starts(const std::string& all, std::size_t records) {
  std::vector<std::size_t> at = {0};
  for (std::size_t i = 0; i < records; ++i)
    at.push_back(at.back() + 4 +
                 vl::get_u32le(reinterpret_cast<const std::uint8_t*>(all.data() + at.back())));
  return at;
}

void put(const fs::path& p, const std::string& all) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << all;
}

// A delta of pieces given as (kept, at, size) over both texts, with the written bytes.
model::SnapshotDelta delta_of(std::size_t outer_base,
                              std::vector<model::SnapshotDelta::Piece> outer,
                              std::size_t pickle_base,
                              std::vector<model::SnapshotDelta::Piece> pickle, std::string added) {
  model::SnapshotDelta d;
  d.outer = {outer_base, 0, std::move(outer)};
  d.pickle = {pickle_base, 0, std::move(pickle)};
  for (auto* t : {&d.outer, &d.pickle})
    for (const auto& p : t->pieces) t->size += p.size;
  d.added = std::move(added);
  return d;
}

}  // namespace

// What follows the last record that opens is a torn end, and is dropped without a word, unless
// a record that opens lies behind it: then the file is damaged, and every envelope record that
// still opens is read, in order. A record whose length alone was changed is read whole.
TEST(ReceiveJournal, DamageIsToldFromATornEndAndTheRecordsBehindItAreRead) {
  auto& files = vl::webshell::posix_file_ops();
  constexpr std::size_t kRecords = 8;
  using Edit = std::function<void(std::string&, const std::vector<std::size_t>&)>;
  struct Case {
    std::string name;
    Edit edit;
    bool damaged;
    std::vector<std::size_t> read;  // the envelopes that come back
  };
  auto flip = [](std::size_t record) {
    return [record](std::string& f, const std::vector<std::size_t>& at) {
      f[at[record] + 60] ^= 0x04;
    };
  };
  auto all_but = [](std::initializer_list<std::size_t> gone) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kRecords; ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(i);
    return out;
  };
  const std::vector<Case> cases = {
      {"zeros past the last record", [](std::string&, const auto&) {}, false, all_but({})},
      {"the last record cut short",
       [](std::string& f, const auto& at) { f.resize(at[kRecords - 1] + 100); }, false,
       all_but({7})},
      {"the last record cut short, zeros past it",
       [](std::string& f, const auto& at) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(at[kRecords - 1] + 100), f.end(), '\0');
       },
       false, all_but({7})},
      {"a flipped byte in the last record", flip(kRecords - 1), false, all_but({7})},
      {"the last record zeroed",
       [](std::string& f, const auto& at) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(at[kRecords - 1]),
                   f.begin() + static_cast<std::ptrdiff_t>(at[kRecords]), '\0');
       },
       false, all_but({7})},
      {"a flipped byte in the first record", flip(0), true, all_but({0})},
      {"a flipped byte in an early record", flip(2), true, all_but({2})},
      {"flipped bytes in two records",
       [&](std::string& f, const auto& at) {
         flip(1)(f, at);
         flip(5)(f, at);
       },
       true, all_but({1, 5})},
      {"a changed length",
       [](std::string& f, const auto& at) { f[at[2]] = static_cast<char>(f[at[2]] + 3); }, true,
       all_but({})},
      {"an impossible length",
       [](std::string& f, const auto& at) { f.replace(at[2], 4, "\xff\xff\xff\xff"); }, true,
       all_but({})},
      {"a zeroed block in the middle",
       [](std::string& f, const auto& at) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(at[2] + 50),
                   f.begin() + static_cast<std::ptrdiff_t>(at[4] + 50), '\0');
       },
       true, all_but({2, 3, 4})},
  };
  for (const Case& c : cases) {
    Journal j;
    j.append(files, 0, kRecords);
    std::string all = slurp(j.path);
    c.edit(all, record_starts(all, kRecords));
    put(j.path, all);
    const JournalContents got = journal_read_all(files, j.path, j.key, j.base);
    EXPECT_EQ(got.damaged, c.damaged) << c.name;
    std::vector<vl::Bytes> want;
    for (std::size_t i : c.read) want.push_back(envelope(i));
    EXPECT_EQ(got.envelopes, want) << c.name;
    EXPECT_EQ(journal_read(files, j.path, j.key, j.base), want) << c.name;
  }
}

// Behind a state record that does not open, later state records are left out (each changes the
// text the one before it made) and the envelope records still come back; a record of another
// snapshot or one out of order behind the damage is never read, and a file of another snapshot
// is not damaged.
TEST(StateJournal, BehindDamageStateRecordsAreLeftOutAndEnvelopesRead) {
  auto& files = vl::webshell::posix_file_ops();
  const auto c = change("{", 0, "[]", "}");
  const vl::crypto::SecretBytes r = encode_state_record(model::SnapshotLayout{1, 2, 1}, c);
  Journal j;
  for (std::uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, i, r.view()));
  j.append(files, 3, 6);
  std::string all = slurp(j.path);
  const auto at = record_starts(all, 6);
  all[at[1] + 60] ^= 0x10;
  put(j.path, all);
  JournalContents got = journal_read_all(files, j.path, j.key, j.base);
  EXPECT_TRUE(got.damaged);
  EXPECT_EQ(got.states.size(), 1u);
  EXPECT_EQ(got.left_out, 1u);
  EXPECT_EQ(got.envelopes, (std::vector<vl::Bytes>{envelope(3), envelope(4), envelope(5)}));

  // Read against another snapshot, the same file holds nothing and nothing is damaged.
  got = journal_read_all(files, j.path, j.key, snapshot_hash(vl::to_bytes("another")));
  EXPECT_FALSE(got.damaged);
  EXPECT_TRUE(got.states.empty() && got.envelopes.empty());

  // Behind the damage, an envelope record with an index already read ends the reading.
  Journal k;
  k.append(files, 0, 4);
  ASSERT_TRUE(journal_append(files, k.path, k.key, k.base, 4, envelope(4)));
  std::string again = slurp(k.path);
  const auto kat = record_starts(again, 5);
  // Record 3 goes, and record 1 is copied in the place of record 4.
  again[kat[3] + 60] ^= 0x01;
  again.replace(kat[4], kat[2] - kat[1], again.substr(kat[1], kat[2] - kat[1]));
  put(k.path, again);
  got = journal_read_all(files, k.path, k.key, k.base);
  EXPECT_EQ(got.envelopes, (std::vector<vl::Bytes>{envelope(0), envelope(1), envelope(2)}));
}

// Delta records name what they keep of the text before and hold the rest; applied one after
// another on a snapshot's text they give both texts, a record that does not fit ends them, and
// one written after envelope records replaces those envelopes (it holds what they did), where
// a record of the earlier form there is never applied.
TEST(StateJournal, DeltaRecordsComposeOnTheSnapshotTextAndCoverTheEnvelopesBeforeThem) {
  const DeviceKey key = vl::crypto::os_random().secret<32>();
  const std::string pickle0 = R"({"head":1,"sessions":[[s1],[s2]],"rest":0})";
  const vl::Bytes sealed = model::seal_blob(key.view(), vl::as_bytes(pickle0));
  std::string text0 = std::string(model::kSnapshotPickleKey);
  model::write_json_byte_array(sealed, text0);
  const std::string after_pickle = R"(,"contacts":[c1],"log":[m1],"seq":1})";
  text0 += after_pickle;
  const std::string outer0 = std::string(model::kSnapshotPickleKey) + after_pickle;

  using P = model::SnapshotDelta::Piece;
  // One: the log gains ",m2" and seq moves; the second session moves.
  const std::size_t log_end = outer0.find("],\"seq\"");
  const std::size_t s2 = pickle0.find(",[s2]");
  const auto d1 = delta_of(
      outer0.size(), {P{true, 0, log_end}, P{false, 0, 3}, P{false, 0, 10}}, pickle0.size(),
      {P{true, 0, s2}, P{false, 0, 6}, P{true, s2 + 5, pickle0.size() - s2 - 5}},
      ",m2],\"seq\":2}" + std::string(",[s2b]"));
  const std::string outer1 = outer0.substr(0, log_end) + ",m2],\"seq\":2}";
  const std::string pickle1 = pickle0.substr(0, s2) + ",[s2b]" + pickle0.substr(s2 + 5);
  // Two, on top: only the outer text's head is written again.
  const auto d2 = delta_of(outer1.size(), {P{false, 0, 1}, P{true, 1, outer1.size() - 1}},
                           pickle1.size(), {P{true, 0, pickle1.size()}}, "{");
  const vl::crypto::SecretBytes r1 = encode_delta_record(d1);
  const vl::crypto::SecretBytes r2 = encode_delta_record(d2);
  EXPECT_EQ(r1.size(), delta_record_size(d1));

  std::vector<vl::crypto::SecretBytes> records;
  records.emplace_back(r1.view());
  records.emplace_back(r2.view());
  ReplayedState got = apply_state_records(vl::as_bytes(text0), records, key);
  EXPECT_EQ(got.applied, 2u);
  ASSERT_TRUE(got.split);
  EXPECT_EQ(text_of(got.outer), outer1);
  EXPECT_EQ(text_of(got.pickle), pickle1);

  // Against another text, with a damaged length or a piece past the text, it stops there: what
  // applied before it stays.
  std::vector<vl::crypto::SecretBytes> wrong;
  wrong.emplace_back(r2.view());
  EXPECT_EQ(apply_state_records(vl::as_bytes(text0), wrong, key).applied, 0u);
  for (std::size_t at :
       {std::size_t{16}, std::size_t{16 + 24}, std::size_t{16 + 24 + 8}, r1.size() - 1}) {
    std::vector<vl::crypto::SecretBytes> bad;
    bad.emplace_back(r1.view());
    bad[0].data()[at] ^= 0x40;
    bad.emplace_back(r2.view());
    const ReplayedState none = apply_state_records(vl::as_bytes(text0), bad, key);
    if (at == r1.size() - 1) {
      // A written byte changed: the record still fits, and says what it says.
      EXPECT_EQ(none.applied, 2u);
    } else {
      EXPECT_EQ(none.applied, 0u) << at;
      EXPECT_FALSE(none.split);
    }
  }
  std::vector<vl::crypto::SecretBytes> cut;
  cut.emplace_back(r1.view().first(r1.size() - 1));
  EXPECT_EQ(apply_state_records(vl::as_bytes(text0), cut, key).applied, 0u);

  // In the journal: envelopes, a delta record that covers them, one more envelope; an old-form
  // state record after an envelope still ends the reading.
  Journal j;
  auto& files = vl::webshell::posix_file_ops();
  j.append(files, 0, 2);
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 2, r1.view()));
  j.append(files, 3, 4);
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 4, r2.view()));
  j.append(files, 5, 7);
  const auto old_form =
      encode_state_record(model::SnapshotLayout{1, 0, 1}, change("{", 0, "", "}"));
  ASSERT_TRUE(journal_append_state(files, j.path, j.key, j.base, 7, old_form.view()));
  j.append(files, 8, 9);
  JournalContents read = journal_read_all(files, j.path, j.key, j.base);
  ASSERT_EQ(read.states.size(), 2u);
  EXPECT_EQ(read.envelopes, (std::vector<vl::Bytes>{envelope(5), envelope(6)}));
}
