// The edges where an account's files meet what a person's disk does to them: a snapshot that
// does not open, a snapshot gone from beside its journal, journals with records damaged, out of
// place or not opening at all, a folder with less room than a whole snapshot, and a second
// process on the same folder. velsora-app-server processes against the dev service; the files
// are damaged, moved or filled between their runs as a disk or a person would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "app_server_process.hpp"

namespace {

using namespace velsora::e2e;

// The edges today's store still loses data at, each waiting for the journal's own new records:
// a test named here checks that its fault still shows, and fails once it no longer does, so
// that its line goes with the fix.
const std::set<std::string> kStoreFaults = {};

// What one of those tests found wrong, judged against kStoreFaults at its end.
class Problems {
 public:
  explicit Problems(std::string edge) : edge_(std::move(edge)) {}
  ~Problems() {
    std::string all;
    for (const auto& p : found_) all += "\n  " + p;
    if (kStoreFaults.contains(edge_)) {
      EXPECT_FALSE(found_.empty()) << "\"" << edge_ << "\" holds now: remove it from kStoreFaults";
      if (!found_.empty()) std::cout << "known fault \"" << edge_ << "\":" << all << "\n";
    } else {
      EXPECT_TRUE(found_.empty()) << edge_ << ":" << all;
    }
  }
  Problems(const Problems&) = delete;
  Problems& operator=(const Problems&) = delete;
  void check(bool holds, const std::string& what) {
    if (!holds) found_.push_back(what);
  }

 private:
  std::string edge_;
  std::vector<std::string> found_;
};

std::vector<std::string> start_notices(const Server& s) {
  std::vector<std::string> out;
  const Value told = s.result(R"({"cmd":"start_notices"})");
  for (const Value& line : *told.find("notices")->as_array()) out.push_back(*line.as_string());
  return out;
}

// Whether a notice names `path` as where something was preserved.
bool names(const std::vector<std::string>& notices, const fs::path& path) {
  return std::any_of(notices.begin(), notices.end(), [&](const std::string& n) {
    return n.find("preserved at " + path.string()) != std::string::npos;
  });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that read but do not open: one bit of the sealed text flipped.
std::string flipped(std::string bytes) {
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  return bytes;
}

// The records of a journal as they lie in the file, each with its length: what comes before the
// last `n` records, and those (the envelopes a poll that was killed had taken).
std::vector<std::size_t> starts_of_records(const std::string& journal) {
  std::vector<std::size_t> at = record_starts(journal, SIZE_MAX);
  // The zeros written ahead read as records of length 0.
  while (at.size() > 1 && at[at.size() - 1] - at[at.size() - 2] == 4) at.pop_back();
  return at;
}

std::pair<std::string, std::vector<std::string>> journal_records(const std::string& journal,
                                                                 std::size_t n) {
  const std::vector<std::size_t> at = starts_of_records(journal);
  if (at.size() < n + 1) return {};
  const std::size_t first = at.size() - 1 - n;
  std::vector<std::string> records;
  for (std::size_t i = first; i + 1 < at.size(); ++i)
    records.push_back(journal.substr(at[i], at[i + 1] - at[i]));
  return {journal.substr(0, at[first]), std::move(records)};
}

class Edges : public Durability {
 protected:
  // b keeps its snapshot in `data`, and its mirror in `state` when it is given.
  struct Receiver {
    TempDir dir;
    fs::path data = dir.path / "b";
    fs::path state = dir.path / "state";
    fs::path snapshot() const { return data / "velsora-snapshot.bin"; }
    fs::path journal() const { return data / "velsora-snapshot.journal"; }
    fs::path mirror() const { return state / "velsora-account.mirror"; }
    fs::path mirror_journal() const { return state / "velsora-account.journal"; }
    fs::path mirror_tmp() const { return state / "velsora-account.tmp"; }
  };

  // Where each edge begins: a on a folder of its own and b on r's, its mirror in r.state where
  // `mirror` says.
  struct Talked {
    TempDir da;
    Receiver r;
    std::optional<fs::path> state;
    Server a;
    std::unique_ptr<Server> b;
    Talked(const std::string& relay, bool mirror)
        : state(mirror ? std::optional<fs::path>(r.state) : std::nullopt),
          a(relay, da.path / "a"),
          b(std::make_unique<Server>(relay, r.data, state)) {}
  };
  // b is up, and the two have talked both ways.
  void talk(Talked& t) {
    ASSERT_GT(t.b->port(), 0);
    converse(t.a, *t.b);
  }
};

const std::string kHealed =
    "velsora-app-server: primary snapshot missing \u2014 self-healed from the durable mirror";

bool tells(const std::vector<std::string>& notices, const std::string& part) {
  return std::any_of(notices.begin(), notices.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// A snapshot that reads but does not open is followed by the mirror before any fresh account;
// where neither opens, the fresh account replaces neither: each is set aside under its own name
// and told.
TEST_F(Edges, ASnapshotThatDoesNotOpenIsFollowedByTheMirror) {
  for (const bool mirror_too : {false, true}) {
    const std::string name = mirror_too ? "both damaged" : "the snapshot damaged";
    Talked talked(relay(), true);
    ASSERT_NO_FATAL_FAILURE(talk(talked));
    auto& [da, r, state, a, b] = talked;
    a.result(send_body(idb, "before the damage " + name));
    poll_until(*b, ida, "before the damage " + name);
    b.reset();  // stopped cleanly: the snapshot and the mirror hold the same account
    const std::string snapshot = flipped(slurp(r.snapshot()));
    const std::string mirror = mirror_too ? flipped(slurp(r.mirror())) : slurp(r.mirror());
    put(r.snapshot(), snapshot);
    put(r.mirror(), mirror);

    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    const auto notices = start_notices(*b);
    const fs::path snapshot_aside = r.data / "velsora-snapshot.unreadable";
    const fs::path mirror_aside = r.state / "velsora-account.unreadable";
    EXPECT_TRUE(slurp(snapshot_aside) == snapshot) << name;
    EXPECT_TRUE(names(notices, snapshot_aside)) << name << ": " << joined(notices);
    if (!mirror_too) {
      EXPECT_EQ(b->id(), idb) << name << ": the mirror's account did not come back";
      EXPECT_EQ(notices.size(), 1u) << joined(notices);
      check_whole(a, *b, {"hello", "hello back", "before the damage " + name}, name);
      continue;
    }
    EXPECT_NE(b->id(), idb) << name;
    EXPECT_TRUE(slurp(mirror_aside) == mirror) << name << ": the old mirror is gone";
    EXPECT_TRUE(names(notices, mirror_aside)) << name << ": " << joined(notices);
  }
}

// A snapshot that is missing or set aside does not take its journal with it: the mirror's
// account comes back with what the journal holds on it, and without a mirror the journal is
// kept aside and told.
TEST_F(Edges, AJournalOutlivesItsSnapshot) {
  struct Case {
    std::string name;
    bool mirror;
    bool remove;  // the snapshot removed, else damaged
  };
  for (const Case& c :
       {Case{"removed, with a mirror", true, true}, Case{"damaged, with a mirror", true, false},
        Case{"removed, no mirror", false, true}}) {
    Talked talked(relay(), c.mirror);
    ASSERT_NO_FATAL_FAILURE(talk(talked));
    auto& [da, r, state, a, b] = talked;
    const std::vector<std::string> sent = kill_poll_after(a, *b, 3, c.name);
    ASSERT_EQ(sent.size(), 3u) << c.name;
    const std::string journal = slurp(r.journal());
    ASSERT_FALSE(journal.empty()) << c.name;
    if (c.remove) {
      fs::remove(r.snapshot());
    } else {
      put(r.snapshot(), flipped(slurp(r.snapshot())));
    }

    b = std::make_unique<Server>(relay(), r.data, state);
    ASSERT_GT(b->port(), 0) << c.name << ": " << b->stderr_text();
    const auto notices = start_notices(*b);
    if (c.mirror) {
      EXPECT_EQ(b->id(), idb) << c.name;
      (void)b->command(R"({"cmd":"poll"})");
      const auto at_b = history(*b, ida);
      for (const std::string& t : sent) EXPECT_EQ(count_of(at_b, t), 1u) << c.name << ": " << t;
      continue;
    }
    const fs::path aside = r.data / "velsora-snapshot.orphaned-journal";
    EXPECT_TRUE(slurp(aside) == journal) << c.name << ": the journal is gone";
    EXPECT_TRUE(names(notices, aside)) << c.name << ": " << joined(notices);
  }
}

// A copy of the mirror cut short (the program killed while the mirror's tmp was written, after
// the snapshot's own rename) leaves the mirror on the snapshot before and a tmp behind it. The
// next start makes the mirror whole again, so that losing the snapshot, or its journal, after
// more messages loses none of them, and the tmp is gone.
TEST_F(Edges, AMirrorCopyCutShortIsMadeAgainBeforeTheSnapshotIsLost) {
  for (const bool lose_journal : {false, true}) {
    const std::string name = lose_journal ? "the journal lost" : "the snapshot lost";
    Talked talked(relay(), true);
    ASSERT_NO_FATAL_FAILURE(talk(talked));
    auto& [da, r, state, a, b] = talked;
    b.reset();
    const std::string older_mirror = slurp(r.mirror());
    const std::string older_journal = slurp(r.mirror_journal());
    // A start from the mirror writes the whole account again: a new snapshot, and its mirror.
    fs::remove(r.snapshot());
    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    std::vector<std::string> sent = {"hello", "hello back"};
    for (int i = 0; i < 2; ++i) {
      sent.push_back("after the new snapshot " + std::to_string(i) + ", " + name);
      a.result(send_body(idb, sent.back()));
    }
    poll_until(*b, ida, sent.back());
    b->stop(SIGKILL);
    // As the kill in the mirror's copy leaves it: the older mirror and journal, half a tmp.
    const std::string newer = slurp(r.mirror());
    ASSERT_NE(newer, older_mirror) << name;
    put(r.mirror(), older_mirror);
    put(r.mirror_journal(), older_journal);
    put(r.mirror_tmp(), newer.substr(0, newer.size() / 2));

    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    EXPECT_TRUE(start_notices(*b).empty()) << name << ": " << joined(start_notices(*b));
    EXPECT_FALSE(fs::exists(r.mirror_tmp())) << name << ": the tmp stays";
    for (int i = 0; i < 2; ++i) {
      sent.push_back("after the cut copy " + std::to_string(i) + ", " + name);
      a.result(send_body(idb, sent.back()));
    }
    poll_until(*b, ida, sent.back());
    b->stop(SIGKILL);
    fs::remove(lose_journal ? r.journal() : r.snapshot());

    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    EXPECT_EQ(b->id(), idb) << name;
    const auto notices = start_notices(*b);
    EXPECT_FALSE(tells(notices, "preserved at")) << name << ": " << joined(notices);
    if (!lose_journal) {
      EXPECT_EQ(notices, std::vector<std::string>{kHealed}) << joined(notices);
    }
    const auto at_b = history(*b, ida);
    for (const std::string& t : sent) EXPECT_EQ(count_of(at_b, t), 1u) << name << ": " << t;
  }
}

// A mirror that does not open, or is gone, is told at the next start and made again from the
// snapshot (the one that does not open kept aside first): the snapshot lost after that loses
// nothing.
TEST_F(Edges, AMirrorDamagedOrGoneIsToldAndMadeAgain) {
  for (const bool damaged : {true, false}) {
    const std::string name = damaged ? "damaged" : "gone";
    Talked talked(relay(), true);
    ASSERT_NO_FATAL_FAILURE(talk(talked));
    auto& [da, r, state, a, b] = talked;
    a.result(send_body(idb, "before the mirror was " + name));
    poll_until(*b, ida, "before the mirror was " + name);
    b.reset();
    const std::string bad = flipped(slurp(r.mirror()));
    if (damaged) {
      put(r.mirror(), bad);
    } else {
      fs::remove(r.mirror());
    }

    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    const auto notices = start_notices(*b);
    const fs::path aside = r.state / "velsora-account.unreadable";
    if (damaged) {
      EXPECT_TRUE(names(notices, aside)) << name << ": " << joined(notices);
      EXPECT_TRUE(slurp(aside) == bad) << name << ": the damaged mirror is not kept as it was";
    } else {
      EXPECT_TRUE(tells(notices, "mirror missing")) << name << ": " << joined(notices);
    }
    EXPECT_TRUE(tells(notices, "made again")) << name << ": " << joined(notices);
    a.result(send_body(idb, "after the mirror was " + name));
    poll_until(*b, ida, "after the mirror was " + name);
    b->stop(SIGKILL);
    fs::remove(r.snapshot());

    b = std::make_unique<Server>(relay(), r.data, r.state);
    ASSERT_GT(b->port(), 0) << name << ": " << b->stderr_text();
    EXPECT_EQ(b->id(), idb) << name << ": the account did not come back from the mirror";
    EXPECT_EQ(start_notices(*b), std::vector<std::string>{kHealed}) << name;
    const auto at_b = history(*b, ida);
    for (const std::string& t :
         {std::string("hello"), "before the mirror was " + name, "after the mirror was " + name})
      EXPECT_EQ(count_of(at_b, t), 1u) << name << ": " << t;
  }
}

// The mirror's whole folder lost, files and all: the start makes it again with a name of every
// body beside it, so that the data folder lost after that still leaves every file whole.
TEST_F(Edges, AMirrorFolderLostWithItsFilesIsMadeAgainFilesAndAll) {
  Talked talked(relay(), true);
  ASSERT_NO_FATAL_FAILURE(talk(talked));
  auto& [da, r, state, a, b] = talked;
  const std::string data(3000, 'f');
  Value body = Value::object();
  body.set("cmd", Value::string("send_attachment"));
  body.set("data_b64", Value::string(vl::crypto::base64_encode(vl::as_bytes(data))));
  body.set("mime", Value::string("text/plain"));
  body.set("name", Value::string("kept.txt"));
  body.set("peer", Value::string(idb));
  a.result(vl::json::write_sorted(body));
  poll_until(*b, ida, "\xF0\x9F\x93\x8E kept.txt");
  // A checkpoint puts the body in the store, named in both folders.
  b.reset();
  b = std::make_unique<Server>(relay(), r.data, r.state);
  ASSERT_GT(b->port(), 0);
  b.reset();
  fs::remove_all(r.state);

  b = std::make_unique<Server>(relay(), r.data, r.state);
  ASSERT_GT(b->port(), 0) << b->stderr_text();
  EXPECT_TRUE(tells(start_notices(*b), "made again"));
  const auto bodies_in = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.path().filename().string().starts_with("velsora-body-") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(bodies_in(r.data), 1u) << "the body is not in the body store";
  EXPECT_EQ(bodies_in(r.state), 1u) << "the mirror made again names no body beside it";
  b->stop(SIGKILL);
  // Now the data folder loses the account's files but its key.
  for (const auto& e : fs::directory_iterator(r.data)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with("velsora-snapshot") || f.starts_with("velsora-body-")) fs::remove(e.path());
  }
  b = std::make_unique<Server>(relay(), r.data, r.state);
  ASSERT_GT(b->port(), 0) << b->stderr_text();
  EXPECT_EQ(b->id(), idb) << "the account did not come back from the mirror";
  const auto history = b->result(R"({"cmd":"history","bytes":true,"peer":")" + ida + R"("})");
  std::size_t whole = 0;
  for (const Value& m : *history.find("messages")->as_array()) {
    const Value* att = m.find("att");
    const Value* got = att != nullptr ? att->find("data_b64") : nullptr;
    if (got == nullptr) continue;
    const auto bytes = vl::crypto::base64_decode(*got->as_string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(vl::as_string(*bytes), data);
    ++whole;
  }
  EXPECT_EQ(whole, 1u) << "the file did not come back whole from the mirror";
}

// A mirror whose folder filled up misses the records written meanwhile; once there is room, the
// next command makes it whole again, so that the snapshot's journal lost after that loses
// nothing.
TEST_F(Edges, AMirrorThatMissedRecordsIsMadeAgainByTheNextCommand) {
  SmallDisk disk("8m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  TempDir da;
  Receiver r;
  r.state = disk.dir.path / "state";
  Server a(relay(), da.path / "a");
  auto b = std::make_unique<Server>(relay(), r.data, r.state);
  ASSERT_GT(b->port(), 0);
  converse(a, *b);
  std::vector<std::string> sent = {"hello", "hello back"};
  disk.fill();
  for (int i = 0; i < 2; ++i) {
    sent.push_back("while the mirror's disk was full " + std::to_string(i));
    a.result(send_body(idb, sent.back()));
  }
  poll_until(*b, ida, sent.back());
  disk.unfill();
  for (int i = 0; i < 2; ++i) {
    sent.push_back("once there was room again " + std::to_string(i));
    a.result(send_body(idb, sent.back()));
  }
  poll_until(*b, ida, sent.back());
  b->stop(SIGKILL);
  fs::remove(r.journal());

  b = std::make_unique<Server>(relay(), r.data, r.state);
  ASSERT_GT(b->port(), 0) << b->stderr_text();
  EXPECT_EQ(b->id(), idb);
  const auto at_b = history(*b, ida);
  for (const std::string& t : sent) EXPECT_EQ(count_of(at_b, t), 1u) << t;
}

// The bodies of two files of one size, received and kept, swapped for each other while the
// account runs: each is refused where the other's was kept, never shown as the other file's
// bytes.
TEST_F(Edges, ABodyRecordMovedToAnothersPlaceIsRefused) {
  TempDir da;
  Receiver r;
  Server a(relay(), da.path / "a");
  Server b(relay(), r.data);
  ASSERT_GT(b.port(), 0);
  converse(a, b);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.txt", std::string(1000, '1')}, {"two.txt", std::string(1000, '2')}};
  for (const auto& [name, data] : files) {
    Value body = Value::object();
    body.set("cmd", Value::string("send_attachment"));
    body.set("data_b64", Value::string(vl::crypto::base64_encode(vl::as_bytes(data))));
    body.set("mime", Value::string("text/plain"));
    body.set("name", Value::string(name));
    body.set("peer", Value::string(idb));
    a.result(vl::json::write_sorted(body));
    poll_until(b, ida, "\xF0\x9F\x93\x8E " + name);
  }
  // The two bodies in the body store, each swapped for the other while the account runs (a
  // body the store could not take would be a journal record, which the store's own tests swap).
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(r.data)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with("velsora-body-") && f.ends_with(".bin")) stored.push_back(e.path());
  }
  ASSERT_EQ(stored.size(), 2u);
  const std::string first = slurp(stored[0]);
  put(stored[0], slurp(stored[1]));
  put(stored[1], first);

  const Value h = b.result(R"({"cmd":"history","peer":")" + ida + R"("})");
  std::size_t shown = 0;
  for (const Value& m : *h.find("messages")->as_array()) {
    const Value* att = m.find("att");
    if (att == nullptr || att->find("name") == nullptr) continue;  // a text
    const std::string name = *att->find("name")->as_string();
    const Value* data = att->find("data_b64");
    if (data == nullptr) continue;
    ++shown;
    const auto bytes = vl::crypto::base64_decode(*data->as_string());
    ASSERT_TRUE(bytes);
    const std::string want = name == "one.txt" ? files[0].second : files[1].second;
    EXPECT_EQ(vl::as_string(*bytes), want) << name << " is shown with another file's bytes";
  }
  EXPECT_EQ(shown, 0u) << "a body read back from a record that is not its own";
}

// A journal is damaged, not ended, where a record that opens is out of place or a whole record
// is missing: what follows is still taken, the file is kept as it was and the start says so.
TEST_F(Edges, ARecordOutOfPlaceIsDamageAndWhatFollowsIsTaken) {
  Problems problems("a record out of place");
  using Records = std::vector<std::string>;
  struct Case {
    std::string name;
    // The damaged records: of the six envelopes of this journal and the two of an earlier one.
    std::function<Records(const Records& now, const Records& older)> damage;
    std::vector<int> destroyed;
  };
  const std::vector<Case> cases = {
      {"a whole record cut out",
       [](Records r, const Records&) {
         r.erase(r.begin() + 2);
         return r;
       },
       {2}},
      {"a record repeated",
       [](Records r, const Records&) {
         r.insert(r.begin() + 2, r[1]);
         return r;
       },
       {}},
      {"two records swapped",
       [](Records r, const Records&) {
         std::swap(r[2], r[3]);
         return r;
       },
       {}},
      {"a record of an older journal in between",
       [](Records r, const Records& older) {
         r.insert(r.begin() + 3, older[0]);
         return r;
       },
       {}},
      {"an older journal in front",
       [](Records r, const Records& older) {
         r.insert(r.begin(), older.begin(), older.end());
         return r;
       },
       {}},
  };
  for (const Case& c : cases) {
    Talked talked(relay(), false);
    ASSERT_NO_FATAL_FAILURE(talk(talked));
    auto& [da, r, state, a, b] = talked;
    ASSERT_EQ(kill_poll_after(a, *b, 2, c.name + " earlier").size(), 2u) << c.name;
    const Records older = journal_records(slurp(r.journal()), 2).second;
    b = std::make_unique<Server>(relay(), r.data);  // takes them; its snapshot is a new one
    ASSERT_GT(b->port(), 0);
    const std::vector<std::string> sent = kill_poll_after(a, *b, 6, c.name);
    ASSERT_EQ(sent.size(), 6u) << c.name;
    const std::string journal = slurp(r.journal());
    const auto [head, now] = journal_records(journal, 6);
    ASSERT_EQ(now.size(), 6u);
    ASSERT_EQ(older.size(), 2u);
    std::string damaged = head;
    for (const std::string& rec : c.damage(now, older)) damaged += rec;
    damaged.resize(journal.size(), '\0');  // the zeros written ahead stay
    put(r.journal(), damaged);

    b = std::make_unique<Server>(relay(), r.data);
    ASSERT_GT(b->port(), 0) << c.name << ": " << b->stderr_text();
    const fs::path aside = r.data / "velsora-snapshot.damaged-journal";
    problems.check(slurp(aside) == damaged, c.name + ": not kept as it was");
    problems.check(names(start_notices(*b), aside), c.name + ": not told");
    (void)b->command(R"({"cmd":"poll"})");
    const auto at_b = history(*b, ida);
    for (int i = 0; i < 6; ++i) {
      const bool gone = std::find(c.destroyed.begin(), c.destroyed.end(), i) != c.destroyed.end();
      const std::size_t n = count_of(at_b, sent[static_cast<std::size_t>(i)]);
      problems.check(n == (gone ? 0u : 1u), c.name + ": \"" + sent[static_cast<std::size_t>(i)] +
                                                "\" " + std::to_string(n) + " times");
    }
  }
}

// One envelope record that does not open loses what it held and no more: the state record
// after it holds what that envelope did, and every later change still applies.
TEST_F(Edges, ADamagedEnvelopeRecordDropsNoStateRecordBehindIt) {
  Problems problems("a damaged envelope record");
  Talked talked(relay(), false);
  ASSERT_NO_FATAL_FAILURE(talk(talked));
  auto& [da, r, state, a, b] = talked;
  send_fillers(a, *b, 1200);  // most of b's writes are state records from here on
  b.reset();                  // stopped cleanly: the journal holds every change and goes on
  b = std::make_unique<Server>(relay(), r.data);
  ASSERT_GT(b->port(), 0);
  const std::size_t records_before = starts_of_records(slurp(r.journal())).size() - 1;
  const std::vector<std::string> received = {"taken 0", "taken 1", "taken 2"};
  for (const std::string& t : received) a.result(send_body(idb, t));
  poll_until(*b, ida, "taken 2");  // three envelope records, then the state after them
  ASSERT_EQ(count_of(history(*b, ida), "taken 0"), 1u);
  const std::string polled = slurp(r.journal());
  const auto all = starts_of_records(polled);
  ASSERT_GE(all.size(), records_before + 5);
  // Where the three envelope records start, and the change set after them.
  const std::vector<std::size_t> at(all.begin() + static_cast<std::ptrdiff_t>(records_before),
                                    all.begin() + static_cast<std::ptrdiff_t>(records_before + 4));
  // Two sends, each a change set before its submit and after: they fit in what the journal may
  // hold beside the snapshot, so no checkpoint comes between them and the envelopes.
  std::vector<std::string> sent;
  for (int i = 0; i < 2; ++i) {
    sent.push_back("answered " + std::to_string(i));
    b->result(send_body(ida, sent.back()));
  }
  b->stop(SIGKILL);
  std::string journal = slurp(r.journal());
  ASSERT_EQ(journal.substr(0, at[3]), polled.substr(0, at[3])) << "a checkpoint came between";
  ASSERT_GT(starts_of_records(journal).size(), all.size()) << "the sends did not go to the journal";
  // Inside "taken 2", the record right before the state record that holds what it did.
  journal[at[2] + 70] = static_cast<char>(journal[at[2] + 70] ^ 0x20);
  put(r.journal(), journal);

  b = std::make_unique<Server>(relay(), r.data);
  ASSERT_GT(b->port(), 0) << b->stderr_text();
  problems.check(names(start_notices(*b), r.data / "velsora-snapshot.damaged-journal"),
                 "the damage was not told");
  const auto at_b = history(*b, ida);
  std::vector<std::string> every = received;
  every.insert(every.end(), sent.begin(), sent.end());
  for (const std::string& t : every)
    problems.check(count_of(at_b, t) == 1u,
                   "\"" + t + "\" " + std::to_string(count_of(at_b, t)) + " times");
}

// A journal in which no record opens (bytes from elsewhere, of its size) is kept as it was and
// told, never deleted without a word.
TEST_F(Edges, AJournalInWhichNothingOpensIsKeptAndTold) {
  Talked talked(relay(), false);
  ASSERT_NO_FATAL_FAILURE(talk(talked));
  auto& [da, r, state, a, b] = talked;
  ASSERT_EQ(kill_poll_after(a, *b, 3, "lost with the journal").size(), 3u);
  std::string noise(slurp(r.journal()).size(), '\0');
  std::mt19937 rng(41);
  for (char& ch : noise) ch = static_cast<char>(rng());
  put(r.journal(), noise);

  b = std::make_unique<Server>(relay(), r.data);
  ASSERT_GT(b->port(), 0) << b->stderr_text();
  EXPECT_EQ(b->id(), idb);
  const fs::path aside = r.data / "velsora-snapshot.damaged-journal";
  EXPECT_TRUE(slurp(aside) == noise) << "the journal is gone";
  const auto notices = start_notices(*b);
  EXPECT_TRUE(names(notices, aside)) << joined(notices);
  EXPECT_NE(b->stderr_text().find("preserved at " + aside.string()), std::string::npos);
}

// With less room than one whole snapshot, every send whose journal append fits is kept and
// answered; none is refused for want of room for a checkpoint.
TEST_F(Edges, ASendWhoseAppendFitsNeedsNoRoomForACheckpoint) {
  SmallDisk disk("24m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  Problems problems("less room than a whole snapshot");
  TempDir da;
  Server a(relay(), da.path / "a");
  const fs::path data = disk.dir.path / "b";
  auto b = std::make_unique<Server>(relay(), data);
  ASSERT_GT(b->port(), 0);
  converse(a, *b);
  send_fillers(a, *b, 1200);
  b.reset();  // a clean checkpoint to start from
  b = std::make_unique<Server>(relay(), data);
  ASSERT_GT(b->port(), 0);
  const std::uintmax_t snapshot = fs::file_size(data / "velsora-snapshot.bin");
  // Room for nine tenths of a snapshot: less than a checkpoint needs, more than the appends of
  // the sends below (on this account each is far below a tenth of the snapshot).
  const std::uintmax_t room = snapshot * 9 / 10;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(disk.dir.path.c_str(), &vfs), 0);
  const std::uintmax_t free = static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_GT(free, snapshot);
  const int filler = ::open((disk.dir.path / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::posix_fallocate(filler, 0, static_cast<off_t>(free - room)), 0);
  ::close(filler);

  constexpr int kSends = 6;
  std::vector<std::string> sent;
  int refused = 0;
  for (int i = 0; i < kSends; ++i) {
    const std::string text = "with little room " + std::to_string(i);
    const Value reply = b->command(send_body(ida, text));
    if (ok(reply)) {
      sent.push_back(text);
    } else {
      ++refused;
    }
  }
  problems.check(refused == 0, std::to_string(refused) + " of " + std::to_string(kSends) +
                                   " sends refused with " + std::to_string(room / 1024) +
                                   " KiB free beside a " + std::to_string(snapshot / 1024) +
                                   " KiB snapshot");
  if (!sent.empty()) poll_until(a, idb, sent.back());
  const auto at_a = history(a, idb);
  for (const std::string& t : sent)
    problems.check(count_of(at_a, t) == 1u, "\"" + t + "\" did not arrive once");
  b->stop(SIGKILL);
}

// One process per data folder: a second one is refused with the reason, the first goes on, and
// once it has ended the folder is free again at once.
TEST_F(Edges, OneProcessPerDataFolder) {
  TempDir d;
  auto first = std::make_unique<Server>(relay(), d.path / "a");
  ASSERT_GT(first->port(), 0);
  const std::string id = first->id();
  Server second(relay(), d.path / "a");
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.stop(second.port() > 0 ? SIGTERM : 0), 1);
  EXPECT_NE(second.stderr_text().find("is in use by another Velsora"), std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(first->id(), id);
  first->result(R"({"cmd":"publish_self"})");
  first.reset();
  Server again(relay(), d.path / "a");
  ASSERT_GT(again.port(), 0) << again.stderr_text();
  EXPECT_EQ(again.id(), id);
}

}  // namespace
