// The four-pass radix sort through the jobs on two worker threads, and the
// segment sort with its merge, against std::sort on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "skarp/sorting.h"
#include "testing/test_host.h"
#include "integration/radix_sort_passes.h"

namespace skarp::bench {
namespace {

using host::TestHost;

// Three benchmarks sort the same pseudo-random keys: std::sort, four radix passes, and a segment
// sort followed by a merge. The seed is fixed, and the static vector is refilled only when the
// requested count differs from its size, which also changes what earlier references see. Each
// iteration copies the keys into a work vector with the timer paused, because the previous
// iteration left that vector sorted.
const std::vector<int32_t>& RandomKeys(int32_t count) {
  static std::vector<int32_t> keys;
  if (static_cast<int32_t>(keys.size()) != count) {
    std::mt19937 random(3);
    keys.resize(count);
    for (auto& k : keys) k = static_cast<int32_t>(random());
  }
  return keys;
}

// Reduces a benchmark's repetitions to the shortest time, which background load disturbs least.
// The vector must not be empty, since the iterator is dereferenced.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_StdSort(benchmark::State& state) {
  const auto& keys = RandomKeys(static_cast<int32_t>(state.range(0)));
  std::vector<int32_t> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RadixSortJobs(benchmark::State& state) {
  TestHost& host = TestHost::Instance();
  const auto jobs = host::RadixSortJobs::Find(host.library.SelectedVariant());
  const int32_t count = static_cast<int32_t>(state.range(0));
  const auto& keys = RandomKeys(count);
  host::RadixSortBuffers buffers(count, 1 << 16);
  std::vector<int32_t> work, scratch(count);
  const host::ParallelOptions twoThreads{.threads = 2};
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    for (int32_t byteIndex = 0; byteIndex < 4; ++byteIndex) {
      host::RunRadixPass(jobs, byteIndex, work.data(), scratch.data(), count, buffers, twoThreads);
      // Exchanges the buffers without copying keys, so the next pass reads what this one wrote and
      // work holds the result after the last.
      std::swap(work, scratch);
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SegmentSortAndMerge(benchmark::State& state) {
  TestHost& host = TestHost::Instance();
  const auto sort = skarp::host::entries::SegmentSortJob_int32.Function();
  const auto merge = skarp::host::entries::SegmentSortMergeJob_int32.Function();
  const int32_t count = static_cast<int32_t>(state.range(0));
  const int32_t segments = static_cast<int32_t>(state.range(1));
  const auto& keys = RandomKeys(count);
  std::vector<int32_t> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    SegmentSortJobData data{};
    data.array = work.data();
    data.length = count;
    // Rounds up so that the segments cover every key: 10 keys in 4 segments give (10 + 3) / 4 = 3,
    // hence 3, 3, 3 and 1.
    data.segmentSize = (count + segments - 1) / segments;
    host.jobs.RunParallel(sort, &data, segments, {.threads = 2});
    host.jobs.RunSingle(merge, &data);
    // Temp allocations are released once per iteration, outside the timed part, so they do not
    // build up over a run.
    state.PauseTiming();
    host.memory.ReleaseTempAllocations();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_StdSort)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", Fastest, benchmark::StatisticUnit::kTime);
BENCHMARK(BM_RadixSortJobs)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", Fastest, benchmark::StatisticUnit::kTime);
// With one segment, segmentSize equals count and a single work index sorts the whole array.
BENCHMARK(BM_SegmentSortAndMerge)->Args({1 << 20, 64})->Args({16 << 20, 64})->Args({1 << 20, 1})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->ComputeStatistics("min", Fastest, benchmark::StatisticUnit::kTime);

}  // namespace
}  // namespace skarp::bench
