// Parallel hash map: single-threaded insert and lookup against
// std::unordered_map, and concurrent inserts on one and two threads.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "integration/hash_maps.h"
#include "testing/inline_kernels.h"

namespace {

using Map = skarp::sse2::ParallelHashMap<int32_t, int32_t>;

// Times the parallel hash map on about a million random non-negative keys, the same table for
// every benchmark. The single-threaded pair inserts every key with its index and then looks each
// one up, summing the values so the lookups cannot be removed. The concurrent benchmark times
// inserts only. Maps are created and destroyed inside the timed loop, so that cost is part of each
// result.
const std::vector<int32_t>& EntityIds() {
  static const std::vector<int32_t> ids = [] {
    std::vector<int32_t> keys(1 << 20);
    std::mt19937 random(11);
    for (int32_t& key : keys) key = static_cast<int32_t>(random() & 0x7FFFFFFF);
    return keys;
  }();
  return ids;
}

void HashMapTryAddAndLookup(benchmark::State& state) {
  skarp::host::BindInlineKernels();
  const auto& keys = EntityIds();
  for (auto _ : state) {
    auto map = skarp::host::CreateParallelHashMap(4, 0, 0);
    // The map starts without room for the keys, so growing it is part of the measured time, as it
    // is for the std map below.
    for (size_t i = 0; i < keys.size(); ++i) Map::TryAdd(map.data, keys[i], int32_t(i), false, map.allocator);
    int64_t sum = 0;
    int32_t value;
    for (int32_t key : keys) sum += Map::TryGetValue(map.data, key, &value) ? value : 0;
    benchmark::DoNotOptimize(sum);
    skarp::host::DisposeParallelHashMap(map);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(HashMapTryAddAndLookup)->Unit(benchmark::kMillisecond);

void StdUnorderedMapInsertAndLookup(benchmark::State& state) {
  const auto& keys = EntityIds();
  for (auto _ : state) {
    std::unordered_map<int32_t, int32_t> map;
    for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], int32_t(i));
    int64_t sum = 0;
    for (int32_t key : keys) {
      auto it = map.find(key);
      sum += it != map.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(StdUnorderedMapInsertAndLookup)->Unit(benchmark::kMillisecond);

void HashMapTryAddAtomic(benchmark::State& state) {
  skarp::host::BindInlineKernels();
  const auto& keys = EntityIds();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Room for every key is reserved up front, because TryAddAtomic is handed no allocator to grow
    // with. Two threads give 1,048,576 + 32 entries.
    auto map = skarp::host::CreateParallelHashMap(4, int32_t(keys.size()) + 16 * threads, 2 * int32_t(keys.size()));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Each worker strides through the keys from its own index, so with two threads one takes
        // the even positions and the other the odd ones. t is captured by value because the loop
        // changes it while workers run.
        for (size_t i = t; i < keys.size(); i += threads) Map::TryAddAtomic(map.data, keys[i], int32_t(i), t);
      });
    }
    for (auto& worker : workers) worker.join();
    skarp::host::DisposeParallelHashMap(map);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(HashMapTryAddAtomic)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
