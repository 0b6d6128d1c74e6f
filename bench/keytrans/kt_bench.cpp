// Lookup proofs at directory sizes of 10^3 and 10^5 names: verification (parsed proof, and
// from the JSON text), the prover's answers, and the primitives they are made of. Each
// directory is built once per run (10^5 names take a while: one VRF evaluation and about 256
// SHA-256 calls per name) in batches of 1000 names per epoch. Counters give the written
// proof's size and the non-default siblings per path, averaged over 256 names.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vl/crypto/encoding.hpp>
#include <vl/crypto/random.hpp>
#include <vl/keytrans/keytrans.hpp>

namespace {

constexpr vl::keytrans::Domain kDomain{"velsora-kt-vrf-v1",   "velsora-kt-commit-v1",
                                       "velsora-kt-leaf-v1",  "velsora-kt-stale-v1",
                                       "velsora-kt-nonce-v1", "velsora/kt/sth/v1"};
constexpr std::size_t kSample = 256;

std::string name(std::size_t i) { return "username:user" + std::to_string(i); }

struct World {
  vl::keytrans::Directory directory;
  vl::keytrans::Hash root;
  std::vector<vl::keytrans::LookupProof> proofs;  // of names 0..kSample-1
  std::vector<std::string> texts;
  double mean_bytes = 0, mean_siblings = 0;
};

World& world(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<World>> worlds;
  auto& w = worlds[n];
  if (w) return *w;
  vl::crypto::SeededRandom rng(n);
  vl::keytrans::Directory d(kDomain, vl::keytrans::VrfSecretKey(rng.secret<32>()),
                            rng.secret<32>());
  for (std::size_t start = 0; start < n; start += 1000) {
    std::vector<vl::keytrans::Directory::Update> batch;
    for (std::size_t i = start; i < std::min(n, start + 1000); ++i)
      batch.push_back({vl::to_bytes(name(i)), rng.bytes(32)});
    if (!d.publish(batch)) throw std::runtime_error("publish failed");
  }
  w = std::make_unique<World>(World{std::move(d), {}, {}, {}});
  w->root = w->directory.root();
  double bytes = 0, siblings = 0;
  for (std::size_t i = 0; i < kSample; ++i) {
    auto p = w->directory.prove_lookup(vl::as_bytes(name(i))).value();
    w->texts.push_back(vl::keytrans::write_lookup_proof(p));
    bytes += static_cast<double>(w->texts.back().size());
    siblings += static_cast<double>(p.existence_proof.siblings.size() +
                                    p.marker_proof.siblings.size() + p.freshness_proof.size()) /
                3.0;
    w->proofs.push_back(std::move(p));
  }
  w->mean_bytes = bytes / kSample;
  w->mean_siblings = siblings / kSample;
  return *w;
}

void counters(benchmark::State& state, const World& w) {
  state.counters["proof_bytes"] = w.mean_bytes;
  state.counters["siblings_per_path"] = w.mean_siblings;
}

void BM_VerifyLookup(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  const auto pk = w.directory.vrf_public_key();
  const std::uint64_t epoch = w.directory.epoch();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string label = name(i % kSample);
    auto r = vl::keytrans::verify_lookup(kDomain, pk, w.root, epoch, vl::as_bytes(label),
                                         w.proofs[i % kSample]);
    if (!r) state.SkipWithError("proof did not verify");
    benchmark::DoNotOptimize(r);
    ++i;
  }
  counters(state, w);
}
BENCHMARK(BM_VerifyLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseAndVerifyLookup(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  const auto pk = w.directory.vrf_public_key();
  const std::uint64_t epoch = w.directory.epoch();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string label = name(i % kSample);
    auto p = vl::keytrans::parse_lookup_proof(w.texts[i % kSample]);
    auto r =
        vl::keytrans::verify_lookup(kDomain, pk, w.root, epoch, vl::as_bytes(label), p.value());
    if (!r) state.SkipWithError("proof did not verify");
    benchmark::DoNotOptimize(r);
    ++i;
  }
  counters(state, w);
}
BENCHMARK(BM_ParseAndVerifyLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A repeated lookup: the VRF proofs come from the cache.
void BM_ProveLookupWarm(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = w.directory.prove_lookup(vl::as_bytes(name(i % kSample)));
    benchmark::DoNotOptimize(p);
    ++i;
  }
}
BENCHMARK(BM_ProveLookupWarm)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A first lookup of each name: three VRF proofs plus the paths. Names are never reused, also
// across repetitions, so that every lookup finds the cache cold.
void BM_ProveLookupCold(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  World& w = world(n);
  static std::map<std::size_t, std::size_t> next;
  std::size_t& i = next.try_emplace(n, kSample).first->second;
  for (auto _ : state) {
    if (i == n) {
      state.SkipWithError("ran out of unqueried names");
      break;
    }
    auto p = w.directory.prove_lookup(vl::as_bytes(name(i++)));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProveLookupCold)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// One epoch of one new name.
void BM_PublishOne(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)));
  static std::size_t i = 0;  // new names in every repetition
  for (auto _ : state) {
    const vl::keytrans::Directory::Update u{
        vl::to_bytes("username:extra" + std::to_string(state.range(0)) + "x" + std::to_string(i++)),
        vl::Bytes(32, 7)};
    if (!w.directory.publish(std::span(&u, 1))) state.SkipWithError("publish failed");
  }
  // Later benchmarks see the grown directory; its root is no longer the one proved against.
}
BENCHMARK(BM_PublishOne)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_VrfVerify(benchmark::State& state) {
  vl::crypto::SeededRandom rng(1);
  const vl::keytrans::VrfSecretKey key(rng.secret<32>());
  const auto alpha = vl::to_bytes("velsora-kt-vrf-v1 username:bench");
  const auto pi = key.prove(alpha);
  const auto pk = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(vl::keytrans::vrf_verify(pk, alpha, pi));
}
BENCHMARK(BM_VrfVerify)->Unit(benchmark::kMicrosecond);

void BM_VrfProve(benchmark::State& state) {
  vl::crypto::SeededRandom rng(1);
  const vl::keytrans::VrfSecretKey key(rng.secret<32>());
  const auto alpha = vl::to_bytes("velsora-kt-vrf-v1 username:bench");
  for (auto _ : state) benchmark::DoNotOptimize(key.prove(alpha));
}
BENCHMARK(BM_VrfProve)->Unit(benchmark::kMicrosecond);

}  // namespace
