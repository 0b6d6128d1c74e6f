// Commits at 16 members: building an Add or a Remove commit (with its path, and the Welcome for
// an Add) and processing it on another member; opening a text sealed in the epoch before the
// last commit, with the group record's size with and without past epochs kept.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vl/crypto/random.hpp>
#include <vl/mls/client.hpp>
#include <vl/mls/memory_storage.hpp>

namespace {

using vl::Bytes;
using vl::ByteView;

// Times single group operations on members that live in one process and keep their state in
// memory. Member 0 makes the commits; member 5 stands for a receiver. Benchmarks that build a
// commit drop it unmerged, so its group stays in the same epoch for each pass. Benchmarks that
// receive put member 5's stored group record back after each pass, with the timer paused, so the
// same bytes can be taken again.
constexpr std::uint64_t kNow = 1'800'000'000;
const Bytes kGroup(32, 7);

struct Member {
  explicit Member(int i)
      : random(static_cast<std::uint64_t>(i + 1)),
        signer(vl::mls::Signer::generate(random)),
        id(vl::to_bytes("member" + std::to_string(i))),
        client(storage, signer, id, random) {}
  // Members are initialised in declaration order: the signer draws from random, and the client is
  // handed all four others, so it must stay last.
  vl::mls::MemoryStorage storage;
  vl::crypto::SeededRandom random;
  vl::mls::Signer signer;
  Bytes id;
  vl::mls::Client client;
};

// A group of n members, everyone in the same epoch.
std::vector<std::unique_ptr<Member>> make_group(int n) {
  std::vector<std::unique_ptr<Member>> m;
  for (int i = 0; i < n; ++i) m.push_back(std::make_unique<Member>(i));
  (void)m[0]->client.create_group(kGroup, kNow);
  // Round i brings in member i. For i = 3, member 0 stages the add and merges it, members 1 and 2
  // process the commit, and member 3 joins from the Welcome. Commit and Welcome are copied out
  // first because merge consumes the staged object.
  for (int i = 1; i < n; ++i) {
    auto kp = *m[static_cast<std::size_t>(i)]->client.create_key_package(kNow);
    auto staged = *m[0]->client.stage_add(kGroup, kp, m[static_cast<std::size_t>(i)]->id, kNow);
    Bytes commit = staged.commit();
    Bytes welcome = *staged.welcome();
    m[0]->client.merge(std::move(staged));
    for (int j = 1; j < i; ++j)
      (void)m[static_cast<std::size_t>(j)]->client.process_commit(kGroup, commit, kNow);
    auto join = *m[static_cast<std::size_t>(i)]->client.stage_join(welcome);
    m[static_cast<std::size_t>(i)]->client.complete_join(std::move(join));
  }
  return m;
}

// Storage key of the group record. The 32 bytes repeat kGroup, so the two must change together.
Bytes group_key() { return vl::to_bytes("grp/" + std::string(32, '\x07')); }

void BM_AddCommitTo16(benchmark::State& state) {
  auto m = make_group(15);
  Member newcomer(99);
  Bytes kp = *newcomer.client.create_key_package(kNow);
  for (auto _ : state) {
    auto staged = m[0]->client.stage_add(kGroup, kp, newcomer.id, kNow);
    benchmark::DoNotOptimize(staged->commit().data());
  }
}

void BM_ProcessAddAt16(benchmark::State& state) {
  auto m = make_group(15);
  Member newcomer(99);
  Bytes kp = *newcomer.client.create_key_package(kNow);
  auto staged = *m[0]->client.stage_add(kGroup, kp, newcomer.id, kNow);
  Bytes commit = staged.commit();
  // Taken before the first pass: processing moves the group on an epoch, after which this commit
  // would no longer fit.
  auto before = *m[5]->storage.get(group_key());
  for (auto _ : state) {
    auto r = m[5]->client.process_commit(kGroup, commit, kNow);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    m[5]->storage.put(group_key(), before.view());
    state.ResumeTiming();
  }
}

void BM_RemoveCommitAt16(benchmark::State& state) {
  auto m = make_group(16);
  // Leaves fill in joining order, so leaf 9 is member 9, neither the committer nor the measured
  // receiver.
  const std::vector<vl::mls::LeafIndex> leaves{9};
  for (auto _ : state) {
    auto staged = m[0]->client.stage_remove(kGroup, leaves);
    benchmark::DoNotOptimize(staged->commit().data());
  }
}

void BM_ProcessRemoveAt16(benchmark::State& state) {
  auto m = make_group(16);
  const std::vector<vl::mls::LeafIndex> leaves{9};
  auto staged = *m[0]->client.stage_remove(kGroup, leaves);
  Bytes commit = staged.commit();
  auto before = *m[5]->storage.get(group_key());
  for (auto _ : state) {
    auto r = m[5]->client.process_commit(kGroup, commit, kNow);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    m[5]->storage.put(group_key(), before.view());
    state.ResumeTiming();
  }
}

// Member 5 took every commit since it joined (five past epochs kept); member 15 joined last
// and keeps none.
void BM_LateTextAt16(benchmark::State& state) {
  auto m = make_group(16);
  // Sealed before the removal is staged, so member 5 needs a past epoch's keys to open it.
  Bytes late = *m[3]->client.encrypt(kGroup, vl::as_bytes("sealed before the removal"));
  const std::vector<vl::mls::LeafIndex> leaves{9};
  auto staged = *m[0]->client.stage_remove(kGroup, leaves);
  Bytes commit = staged.commit();
  m[0]->client.merge(std::move(staged));
  (void)m[5]->client.process_commit(kGroup, commit, kNow);
  // Saved after the removal, since by then member 5 has taken eleven commits: the adds of members
  // 6 to 15 and this one.
  auto before = *m[5]->storage.get(group_key());
  for (auto _ : state) {
    auto r = m[5]->client.decrypt(kGroup, late);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    m[5]->storage.put(group_key(), before.view());
    state.ResumeTiming();
  }
  state.counters["record_bytes_5_past"] = static_cast<double>(before.size());
  // Member 15 is not given the removal, so its record is still the one from its join.
  state.counters["record_bytes_no_past"] =
      static_cast<double>(m[15]->storage.get(group_key())->size());
}

BENCHMARK(BM_AddCommitTo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessAddAt16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveCommitAt16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRemoveAt16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LateTextAt16)->Unit(benchmark::kMillisecond);

}  // namespace
