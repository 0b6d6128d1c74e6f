// What one command costs as the account grows: a send, and a poll that takes one envelope,
// through the shell's command worker on an account of 1, 101 and 1,001 sessions (one contact
// card and one session each), with every write the worker makes to a real folder. Each figure
// also gives the bytes the worker wrote to disk per command, counted at the file layer.
//
// And opening an account from its files as a start does: 1,001 sessions and 10,000 messages,
// and 1,000 sessions and 10,000 messages of which 100 are files of 2 MiB (made by
// velsora-bench-account).
//
// For comparison, on the same disk: one durable 600-byte append (write + fdatasync), and one
// message row committed to an SQLite database in WAL mode with synchronous=FULL.
//
// The folders are under TMPDIR (else /tmp); point TMPDIR at the disk to be measured.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <velsora/client/transport.hpp>
#include <velsora/controller/controller.hpp>
#include <velsora/controller/testing/snapshots.hpp>
#include <velsora/desktop/core/account_host.hpp>
#include <velsora/desktop/core/host_probe.hpp>
#include <velsora/desktop/core/real_controller.hpp>
#include <velsora/desktop/core/startup.hpp>
#include <velsora/devservice/dev_service.hpp>
#include <velsora/model/clock.hpp>
#include <velsora/model/hex_text.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/json/json.hpp>

#include "shell_account.hpp"

#if VL_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace core = velsora::desktop::core;
namespace fs = std::filesystem;
using vl::json::Value;

using velsora::bench::fail;
using velsora::bench::Folder;
using velsora::bench::service;

// The allocator setting the desktop program makes at start, for every figure here.
[[maybe_unused]] const bool kLargeBlocksMapped = (core::map_large_blocks(), true);

std::unique_ptr<velsora::client::RelayTransport> relay() {
  return std::make_unique<velsora::client::HttpRelayTransport>(service().base_url());
}

// The real file calls, counting the bytes handed to write(), the flushes, and the time spent in
// the calls that write or flush: a command's share that is the disk's, against which an SQLite
// commit (a write and a flush of its own) is the like for like.
class CountingFiles final : public vl::webshell::ForwardingFileOps {
 public:
  CountingFiles() : ForwardingFileOps(vl::webshell::posix_file_ops()) {}
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> flushes{0};
  std::atomic<std::uint64_t> writing_ns{0};

 private:
  template <class Call>
  auto timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call();
    writing_ns += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    return r;
  }

 public:
  vl::webshell::FileResult<void> write_all(int fd, vl::ByteView bytes) override {
    written += bytes.size();
    return timed([&] { return inner().write_all(fd, bytes); });
  }
  vl::webshell::FileResult<void> pwrite_all(int fd, std::uint64_t offset,
                                            vl::ByteView bytes) override {
    written += bytes.size();
    return timed([&] { return inner().pwrite_all(fd, offset, bytes); });
  }
  vl::webshell::FileResult<void> fsync(int fd) override {
    ++flushes;
    return timed([&] { return inner().fsync(fd); });
  }
  vl::webshell::FileResult<void> fdatasync(int fd) override {
    ++flushes;
    return timed([&] { return inner().fdatasync(fd); });
  }
  vl::webshell::FileResult<void> fsync_dir(const vl::webshell::Path& dir) override {
    ++flushes;
    return timed([&] { return inner().fsync_dir(dir); });
  }
  vl::webshell::FileResult<void> fallocate(int fd, std::uint64_t offset,
                                           std::uint64_t length) override {
    return timed([&] { return inner().fallocate(fd, offset, length); });
  }
  vl::webshell::FileResult<void> ftruncate(int fd, std::uint64_t size) override {
    return timed([&] { return inner().ftruncate(fd, size); });
  }
  // Whole snapshots put in place (the snapshot's and the mirror's).
  std::atomic<std::uint64_t> snapshots{0};
  vl::webshell::FileResult<void> rename(const vl::webshell::Path& from,
                                        const vl::webshell::Path& to) override {
    ++snapshots;
    return inner().rename(from, to);
  }
};

const std::string kText = "A line of ordinary length, about as long as most chat messages are.";

struct FilesCounted {
  CountingFiles files;
};

// One account behind the account host, persisting into its own folder with its mirror, its
// writes counted.
struct ShellAccount : FilesCounted, velsora::bench::ShellAccount {
  ShellAccount() : velsora::bench::ShellAccount({.files = &files, .mirror = true}) {}
};

// The measured account A with `sessions` sessions: one answered both ways with B, the others
// with contacts that A added and wrote one first message to.
struct SizedAccount {
  ShellAccount a, b;
  std::uint64_t snapshot_bytes = 0;

  explicit SizedAccount(std::size_t sessions) {
    velsora::bench::answer_both_ways(a, b);
    if (sessions > 1) grow(sessions - 1);
    snapshot_bytes = core::AccountHostProbe::snapshot(*a.host).size();
  }

  // The further contacts are made on a copy of A's controller outside the worker (their writes
  // are no part of the figure), and A is put back behind the worker from a snapshot of it.
  void grow(std::size_t more) {
    const vl::Bytes sealed = core::AccountHostProbe::snapshot(*a.host);
    auto c = velsora::controller::restore_controller(sealed, a.key.view(), relay());
    if (!c) fail("restore for growing the account");
    for (std::size_t i = 0; i < more; ++i) {
      velsora::controller::AppController peer = velsora::controller::new_controller(relay());
      const std::string peer_id = *vl::json::parse(velsora::controller::handle_command_json(
                                                       peer, R"({"cmd":"account_id"})"))
                                       ->find("result")
                                       ->find("account_id")
                                       ->as_string();
      for (const std::string& body : {std::string(R"({"cmd":"publish_self"})")}) {
        const std::string r = velsora::controller::handle_command_json(peer, body);
        if (!r.starts_with(R"({"ok":true)")) fail("peer: " + r.substr(0, 200));
      }
      velsora::controller::drop_controller_state(std::move(peer));
      for (const std::string& body :
           {R"({"cmd":"add_contact","account_id":")" + peer_id + R"("})",
            R"({"cmd":"send","peer":")" + peer_id + R"(","text":")" + kText + R"("})"}) {
        const std::string r = velsora::controller::handle_command_json(*c, body);
        if (!r.starts_with(R"({"ok":true)")) fail("grow: " + r.substr(0, 200));
      }
    }
    const vl::Bytes grown = velsora::controller::build_snapshot(*c, a.key.view());
    velsora::controller::drop_controller_state(std::move(*c));
    if (!core::AccountHostProbe::replace_account(*a.host, grown))
      fail("restore of the grown account");
    if (auto r = core::AccountHostProbe::checkpoint(*a.host); !r) fail(core::message(r.error()));
  }
};

SizedAccount& sized(std::size_t sessions) {
  static std::map<std::size_t, std::unique_ptr<SizedAccount>> made;
  auto& a = made[sessions];
  if (!a) a = std::make_unique<SizedAccount>(sessions);
  return *a;
}

// What the measured commands cost the disk: `before` is what the counters said as they began.
struct DiskCounts {
  std::uint64_t flushes = 0;
  std::uint64_t writing_ns = 0;
  static DiskCounts of(const CountingFiles& f) { return {f.flushes, f.writing_ns}; }
  void add_since(const DiskCounts& from, const CountingFiles& f) {
    flushes += f.flushes - from.flushes;
    writing_ns += f.writing_ns - from.writing_ns;
  }
};

void report(benchmark::State& state, SizedAccount& x, std::uint64_t bytes,
            std::optional<DiskCounts> disk = std::nullopt) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes_per_cmd"] = benchmark::Counter(static_cast<double>(bytes) / n);
  state.counters["snapshot_bytes"] = static_cast<double>(x.snapshot_bytes);
  if (disk) {
    state.counters["flushes_per_cmd"] = static_cast<double>(disk->flushes) / n;
    state.counters["disk_ms_per_cmd"] = static_cast<double>(disk->writing_ns) / 1e6 / n;
  }
}

// One send to B on the answered session.
void BM_SendAtSessions(benchmark::State& state) {
  SizedAccount& x = sized(static_cast<std::size_t>(state.range(0)));
  std::uint64_t bytes = 0;
  std::int64_t n = 0;
  const std::uint64_t snapshots = x.a.files.snapshots;
  DiskCounts disk;
  for (auto _ : state) {
    const std::uint64_t before = x.a.files.written;
    const DiskCounts counts = DiskCounts::of(x.a.files);
    x.a.send(x.b.id, kText);
    bytes += x.a.files.written - before;
    disk.add_since(counts, x.a.files);
    if (++n % 50 == 0) {
      state.PauseTiming();
      (void)x.b.poll();
      (void)x.a.poll();
      state.ResumeTiming();
    }
  }
  // After the loop, outside the figure: the next benchmark finds the relay drained.
  (void)x.b.poll();
  (void)x.a.poll();
  report(state, x, bytes, disk);
  state.counters["snapshots_written"] = static_cast<double>(x.a.files.snapshots - snapshots);
}

// One poll of A that takes the one message B just sent (and answers it with its receipt).
void BM_PollOneAtSessions(benchmark::State& state) {
  SizedAccount& x = sized(static_cast<std::size_t>(state.range(0)));
  std::uint64_t bytes = 0;
  std::int64_t n = 0;
  DiskCounts disk;
  for (auto _ : state) {
    state.PauseTiming();
    x.b.send(x.a.id, kText);
    const std::uint64_t before = x.a.files.written;
    const DiskCounts counts = DiskCounts::of(x.a.files);
    state.ResumeTiming();
    if (x.a.poll() != 1) fail("the message did not arrive");
    bytes += x.a.files.written - before;
    disk.add_since(counts, x.a.files);
    if (++n % 50 == 0) {
      state.PauseTiming();
      (void)x.b.poll();
      state.ResumeTiming();
    }
  }
  report(state, x, bytes, disk);
}

void sessions_args(benchmark::internal::Benchmark* b) {
  b->ArgName("sessions")->Arg(1)->Arg(101)->Arg(1001);
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(20)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_SendAtSessions)->Apply(sessions_args);
BENCHMARK(BM_PollOneAtSessions)->Apply(sessions_args);

// The same sends for long enough that whole snapshots come in their turn (the journal past half
// the snapshot): bytes_per_cmd is then what a send costs the disk over time, checkpoints
// included.
BENCHMARK(BM_SendAtSessions)
    ->Name("BM_SendAtSessionsLongRun")
    ->ArgName("sessions")
    ->Args({101})
    ->Iterations(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SendAtSessions)
    ->Name("BM_SendAtSessionsLongRun")
    ->ArgName("sessions")
    ->Args({1001})
    ->Iterations(12000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Opening an account of 1,001 sessions and 10,000 messages from its files, as the program does
// at start: the snapshot read, opened and restored, with whatever the journal holds on it.
void BM_OpenAccount(benchmark::State& state) {
  SizedAccount& x = sized(1001);
  ShellAccount& acc = x.a;
  {
    auto peer = velsora::model::parse_account_id(x.b.id);
    if (!peer) fail("peer id");
    const velsora::model::ConversationId conv(*peer);
    const auto now = static_cast<std::int64_t>(velsora::model::unix_now_secs());
    // The messages written into the snapshot the account holds, and the account put back
    // behind the worker from that.
    const vl::Bytes grown = velsora::controller::testing::edited_snapshot(
        core::AccountHostProbe::snapshot(*acc.host), acc.key.view(),
        [&](velsora::model::AppSnapshot& s) {
          while (s.log.size() < static_cast<std::size_t>(state.range(0))) {
            velsora::controller::testing::append_message(
                s, velsora::model::Direction::Incoming, conv,
                kText + " #" + std::to_string(s.log.size()), now);
          }
        });
    if (!core::AccountHostProbe::replace_account(*acc.host, grown))
      fail("restore of the grown account");
    if (auto r = core::AccountHostProbe::checkpoint(*acc.host); !r) fail(core::message(r.error()));
  }
  // Records since the checkpoint, as a start finds them after a while of use.
  for (int i = 0; i < 20; ++i) x.a.send(x.b.id, kText);
  (void)x.b.poll();
  (void)x.a.poll();
  std::uint64_t size = 0;
  std::uint64_t journal = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    core::StartupAccount opened =
        core::open_account(*acc.port, vl::webshell::posix_file_ops(), acc.snapshot_path,
                           acc.mirror_path, acc.key, service().base_url());
    if (!opened.controller || opened.refusal) fail("the account did not open");
    state.PauseTiming();
    opened.controller.reset();
    opened.files.reset();
    state.ResumeTiming();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto ms = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
           static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
  };
  const double n = static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / n;
  state.counters["sys_ms"] = ms(before.ru_stime, after.ru_stime) / n;
  state.counters["user_ms"] = ms(before.ru_utime, after.ru_utime) / n;
  if (auto bytes = vl::webshell::posix_file_ops().read_all(acc.snapshot_path)) size = bytes->size();
  if (auto bytes = vl::webshell::posix_file_ops().read_all(
          vl::webshell::sibling_with_extension(acc.snapshot_path, "journal")))
    journal = bytes->size();
  state.counters["snapshot_bytes"] = static_cast<double>(size);
  state.counters["journal_bytes"] = static_cast<double>(journal);
}
BENCHMARK(BM_OpenAccount)
    ->ArgName("messages")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

#ifdef VL_BENCH_ACCOUNT_BIN
// An account of 1,000 sessions and 10,000 messages, `files` of them 2 MiB files, made in the
// program's own files by velsora-bench-account (every command through the account host, as the
// program runs it: 999 contacts written to once, then one more written to with the texts and
// the files), then opened as the program does at start. What the maker last did stays in the
// journal, as a start finds it after a while of use.
struct MadeAccount {
  Folder folder;
  fs::path snapshot = folder.path / "data" / "velsora-snapshot.bin";
  fs::path mirror = folder.path / "state" / "velsora-account.mirror";
  core::DeviceKey key = vl::crypto::os_random().secret<32>();

  explicit MadeAccount(long files) {
    constexpr long kSessions = 1000, kMessages = 10000;
    const long texts = kMessages - (kSessions - 1) - files;
    const fs::path log = folder.path / "maker.log";
    const std::string command =
        std::string(VL_BENCH_ACCOUNT_BIN) + " --relay " + service().base_url() + " --snapshot " +
        snapshot.string() + " --mirror " + mirror.string() + " --conversations " +
        std::to_string(kSessions - 1) + " --texts " + std::to_string(texts) + " --files " +
        std::to_string(files) + " --file-bytes " + std::to_string(2L * 1024 * 1024) + " >" +
        log.string() + " 2>&1";
    std::FILE* maker = ::popen(command.c_str(), "w");
    if (maker == nullptr) fail("popen of the account maker");
    std::string hex = vl::crypto::hex_encode(key.view()) + "\n";
    std::fwrite(hex.data(), 1, hex.size(), maker);
    vl::crypto::wipe(hex.data(), hex.size());
    if (::pclose(maker) != 0) fail("the account maker failed; its output is in " + log.string());
  }
};

std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Made once for every repetition: making takes minutes.
MadeAccount& made_with(long files) {
  static std::map<long, std::unique_ptr<MadeAccount>> made;
  auto& a = made[files];
  if (!a) a = std::make_unique<MadeAccount>(files);
  return *a;
}

void BM_OpenAccountWithFiles(benchmark::State& state) {
  MadeAccount& made = made_with(static_cast<long>(state.range(0)));
  core::RealControllerPort port;
  const auto open = [&] {
    core::StartupAccount opened =
        core::open_account(port, vl::webshell::posix_file_ops(), made.snapshot, made.mirror,
                           made.key, service().base_url());
    if (!opened.controller || opened.refusal) fail("the made account did not open");
    return opened;
  };
  {
    // Once outside the figure: what the opened account holds.
    core::StartupAccount opened = open();
    auto log =
        vl::json::parse(*opened.controller->handle_command(R"({"cmd":"log","bytes":false})"));
    const vl::json::Value* messages = log ? log->find("result")->find("messages") : nullptr;
    if (messages == nullptr || messages->as_array() == nullptr) fail("no log");
    double attachments = 0;
    for (const auto& m : *messages->as_array()) {
      const vl::json::Value* att = m.find("att");
      attachments += att != nullptr && att->find("size") != nullptr ? 1 : 0;
    }
    state.counters["messages"] = static_cast<double>(messages->as_array()->size());
    state.counters["files"] = attachments;
    state.counters["contacts"] = static_cast<double>(opened.controller->contact_ids().size());
  }
  for (auto _ : state) {
    core::StartupAccount opened = open();
    state.PauseTiming();
    opened.controller.reset();
    opened.files.reset();
    state.ResumeTiming();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(file_bytes(made.snapshot));
  state.counters["journal_bytes"] = static_cast<double>(
      file_bytes(vl::webshell::sibling_with_extension(made.snapshot, "journal")));
}
BENCHMARK(BM_OpenAccountWithFiles)
    ->ArgName("files")
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
#endif

// One durable 600-byte append to a file of its own.
void BM_DurableAppend600(benchmark::State& state) {
  Folder folder;
  const int fd =
      ::open((folder.path / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open");
  const std::vector<std::uint8_t> record(600, 0x5a);
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      fail("write");
    if (::fdatasync(fd) != 0) fail("fdatasync");
  }
  ::close(fd);
}
BENCHMARK(BM_DurableAppend600)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

#if VL_BENCH_SQLITE
// One message row (a 600-byte body) committed on its own, in a table that holds `rows` rows.
void BM_SqliteCommitRow(benchmark::State& state) {
  Folder folder;
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.path / "messages.db").c_str(), &db) != SQLITE_OK) fail("sqlite open");
  const auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec(
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation BLOB NOT NULL, body BLOB NOT "
      "NULL)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO messages (conversation, body) VALUES (?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  const std::vector<std::uint8_t> conversation(32, 0x11);
  const std::vector<std::uint8_t> body(600, 0x5a);
  const auto add = [&] {
    sqlite3_bind_blob(insert, 1, conversation.data(), static_cast<int>(conversation.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  };
  exec("BEGIN");
  for (std::int64_t i = 0; i < state.range(0); ++i) add();
  exec("COMMIT");
  for (auto _ : state) add();
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteCommitRow)
    ->ArgName("rows")
    ->Arg(100)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
#endif

}  // namespace
