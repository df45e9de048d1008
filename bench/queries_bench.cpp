// Flag packing, map lookups and filters on a million items with two worker
// threads, each against a plain single-threaded loop doing the same work
// in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "integration/hash_maps.h"
#include "skarp/queries.h"
#include "testing/test_host.h"

namespace {

using namespace skarp;
using host::TestHost;
using host::Variant;

// A multiple of 64, so the packed flags fill exactly 16384 words with no partial word at the end.
constexpr int32_t kItems = 1 << 20;

Variant VariantOf(const benchmark::State& state) { return state.range(0) ? Variant::Avx2 : Variant::Sse2; }

// When this returns true the caller must return before it looks up or runs the job; SkipWithError
// alone does not stop it.
bool Unsupported(benchmark::State& state) {
  if (VariantOf(state) == Variant::Avx2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2");
    return true;
  }
  return false;
}

// Keys lie in [0, range) and may repeat. `range` must be above zero, as it is the divisor.
std::vector<int32_t> RandomKeys(uint32_t seed, int32_t count, int32_t range) {
  std::mt19937 rng(seed);
  std::vector<int32_t> keys(count);
  for (auto& k : keys) k = static_cast<int32_t>(rng() % range);
  return keys;
}

void PackBytesToBits(benchmark::State& state) {
  if (Unsupported(state)) return;
  std::vector<uint8_t> bytes(kItems);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = rng() % 3 == 0;
  std::vector<uint64_t> words(kItems / 64);
  PackBytesToBitsJobData data{{bytes.data(), kItems, {}}, {}};
  // The length here counts 64-bit words, while the one for the bytes counts single flags.
  data.bits.words = {words.data(), static_cast<int32_t>(words.size()), {}};
  auto job = skarp::host::entries::PackBytesToBitsJob.Function(VariantOf(state));
  // 64 flags fill one word, so a batch of 64 gives each word to one worker. Smaller batches could
  // have both threads writing bits of the same word.
  for (auto _ : state) TestHost::Instance().jobs.RunParallel(job, &data, kItems, {.threads = 2, .batch = 64});
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Real time is needed because the work is done on worker threads, which the calling thread's CPU
// time would leave out.
BENCHMARK(PackBytesToBits)->Arg(0)->Arg(1)->ArgName("avx2")->UseRealTime();

void PackBytesToBitsReference(benchmark::State& state) {
  std::vector<uint8_t> bytes(kItems);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = rng() % 3 == 0;
  std::vector<uint64_t> words(kItems / 64);
  for (auto _ : state) {
    // Flag 70 goes to word 1, bit 6. The flag is widened to 64 bits before the shift, which can be
    // as large as 63. The words are not cleared between passes, which set the same bits again.
    for (int32_t i = 0; i < kItems; ++i) words[i >> 6] |= uint64_t{bytes[i] != 0} << (i & 63);
    benchmark::DoNotOptimize(words.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(PackBytesToBitsReference)->UseRealTime();

struct LookupFixture {
  // The fixture owns this map and frees it in the destructor, so it must outlive the jobs that use
  // it.
  UnsafeParallelHashMap map = host::CreateParallelHashMap(4, kItems / 2, kItems);
  std::vector<int32_t> keys = RandomKeys(2, kItems, kItems);
  std::unordered_map<int32_t, int32_t> reference;
  LookupFixture() {
    for (int32_t k : RandomKeys(3, kItems, kItems)) {
      // emplace rejects repeated keys, so each goes into both maps once, with the same value. The
      // size check stops at 524288 entries, half the key range, so about half of the lookups miss.
      if (reference.size() < kItems / 2 && reference.emplace(k, k ^ 5).second) skarp::host::MapInsert(map, k, k ^ 5);
    }
  }
  ~LookupFixture() { host::DisposeParallelHashMap(map); }
};

void LookupHashMapValues(benchmark::State& state) {
  if (Unsupported(state)) return;
  LookupFixture f;
  std::vector<int32_t> values(kItems);
  int32_t misses = 0;
  LookupHashMapValuesJobData data{f.map, {f.keys.data(), kItems, {}}, {values.data(), kItems, {}}, &misses};
  auto job = skarp::host::entries::LookupHashMapValuesJob.Function(VariantOf(state));
  for (auto _ : state) TestHost::Instance().jobs.RunParallel(job, &data, kItems, {.threads = 2, .batch = 1024});
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(LookupHashMapValues)->Arg(0)->Arg(1)->ArgName("avx2")->UseRealTime();

void LookupHashMapValuesReference(benchmark::State& state) {
  LookupFixture f;
  std::vector<int32_t> values(kItems);
  for (auto _ : state) {
    for (int32_t i = 0; i < kItems; ++i) {
      const auto it = f.reference.find(f.keys[i]);
      // -1 cannot be mistaken for a found value: keys are not negative, and k ^ 5 changes only
      // their low bits (8 gives 13).
      values[i] = it == f.reference.end() ? -1 : it->second;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(LookupHashMapValuesReference)->UseRealTime();

void CollectKeysMissingFromMap(benchmark::State& state) {
  if (Unsupported(state)) return;
  LookupFixture f;
  // Room for every key, the most a pass can report if none is in the map.
  std::vector<int32_t> storage(kItems);
  UnsafeList<int32_t> absent{storage.data(), 0, kItems, {}, 0};
  CollectKeysMissingFromMapJobData data{{f.keys.data(), kItems, {}}, f.map, &absent};
  auto job = skarp::host::entries::CollectKeysMissingFromMapJob.Function(VariantOf(state));
  for (auto _ : state) {
    // The list must start empty in each pass. About half the keys are absent, so appending pass
    // after pass would soon go beyond its capacity.
    absent.length = 0;
    TestHost::Instance().jobs.RunParallel(job, &data, kItems, {.threads = 2, .batch = 128});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(CollectKeysMissingFromMap)->Arg(0)->Arg(1)->ArgName("avx2")->UseRealTime();

void CollectKeysMissingFromMapReference(benchmark::State& state) {
  LookupFixture f;
  std::vector<int32_t> absent;
  // Reserving the worst case keeps reallocation out of the timed loop; clear() keeps the capacity.
  absent.reserve(kItems);
  for (auto _ : state) {
    absent.clear();
    for (int32_t k : f.keys) {
      if (!f.reference.count(k)) absent.push_back(k);
    }
    benchmark::DoNotOptimize(absent.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(CollectKeysMissingFromMapReference)->UseRealTime();

struct DrawFixture {
  std::vector<DrawInstance> draws = std::vector<DrawInstance>(kItems);
  std::vector<uint32_t> sorted;
  DrawFixture() {
    std::mt19937 rng(4);
    for (auto& d : draws) d.key.materialID = rng() % 4096;
    // Takes each 37th ID, from 0 to 4070: 111 of 4096, so about 2.7 % of the draws match. The IDs
    // must be in ascending order for the binary search in the reference.
    for (uint32_t m = 0; m < 4096; m += 37) sorted.push_back(m);
  }
};

void FindDrawInstancesByMaterial(benchmark::State& state) {
  if (Unsupported(state)) return;
  DrawFixture f;
  UnsafeList<DrawInstance> drawList{f.draws.data(), kItems, kItems, {}, 0};
  std::vector<int32_t> storage(kItems);
  UnsafeList<int32_t> positions{storage.data(), 0, kItems, {}, 0};
  FindDrawInstancesByMaterialJobData data{{f.sorted.data(), static_cast<int32_t>(f.sorted.size()), {}}, &drawList,
                                          &positions};
  auto job = skarp::host::entries::FindDrawInstancesByMaterialJob.Function(VariantOf(state));
  for (auto _ : state) {
    // Reset for the same reason as the list of absent keys: each pass reports its matches from the
    // start of the storage.
    positions.length = 0;
    TestHost::Instance().jobs.RunParallel(job, &data, kItems, {.threads = 2, .batch = 128});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(FindDrawInstancesByMaterial)->Arg(0)->Arg(1)->ArgName("avx2")->UseRealTime();

void FindDrawInstancesByMaterialReference(benchmark::State& state) {
  DrawFixture f;
  std::vector<int32_t> positions;
  positions.reserve(kItems);
  for (auto _ : state) {
    positions.clear();
    for (int32_t i = 0; i < kItems; ++i) {
      // With 111 IDs a search takes about seven comparisons per draw.
      if (std::binary_search(f.sorted.begin(), f.sorted.end(), f.draws[i].key.materialID)) positions.push_back(i);
    }
    benchmark::DoNotOptimize(positions.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(FindDrawInstancesByMaterialReference)->UseRealTime();

}  // namespace
