// Container costs: RewindableAllocator.Try against glibc malloc of the same
// sizes on one and two threads, and list Add against std::vector push_back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "integration/custom_allocators.h"
#include "testing/inline_kernels.h"
#include "testing/test_host.h"

namespace {

using skarp::host::TestHost;

constexpr int kPerThread = 16384;

const std::vector<int32_t>& Sizes() {
  static const std::vector<int32_t> sizes = [] {
    std::vector<int32_t> s(kPerThread);
    std::mt19937 random(5);
    // The remainder is at most 1008, so sizes run from 16 to 1024 bytes, the same list for each
    // thread and both allocators.
    for (int32_t& size : s) size = 16 + static_cast<int32_t>(random() % 1009);
    return s;
  }();
  return sizes;
}

// Runs body(thread) on `threads` threads released together and returns the
// seconds from the first start to the last finish. The caller blocks in
// join rather than spinning, so it takes no core from the workers.
template <class Body>
double TimeThreads(int threads, Body body) {
  using Clock = std::chrono::steady_clock;
  // Each worker adds itself and then spins until all have arrived, so creating the threads stays
  // outside the measured span. The workers write separate elements of starts and ends, and the
  // joins make those visible to the caller without a lock.
  std::atomic<int> ready{0};
  std::vector<Clock::time_point> starts(threads), ends(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load(std::memory_order_acquire) < threads) {
      }
      starts[t] = Clock::now();
      body(t);
      ends[t] = Clock::now();
    });
  }
  for (auto& worker : workers) worker.join();
  const auto first = *std::min_element(starts.begin(), starts.end());
  const auto last = *std::max_element(ends.begin(), ends.end());
  // Starts at 0 and 1 ms with ends at 5 and 4 ms give 5 ms, so uneven threads lengthen the result.
  return std::chrono::duration<double>(last - first).count();
}

void RewindableAllocatorTry(benchmark::State& state) {
  TestHost& host = TestHost::Instance();
  const int threads = static_cast<int>(state.range(0));
  const auto tryFn = skarp::host::entries::RewindableAllocator_Try.Function(host.library.SelectedVariant());
  // Two threads request at most 2 * 16384 * 1024 bytes, 32 MiB, before each rewind, half of this
  // block.
  skarp::host::RewindableAllocator allocator({.initialBlockBytes = int64_t{64} << 20});
  const auto& sizes = Sizes();
  for (auto _ : state) {
    state.SetIterationTime(TimeThreads(threads, [&](int) {
      for (int32_t size : sizes) {
        skarp::Block block{};
        block.itemCount = size;
        block.itemSize = 1;
        tryFn(&allocator.State(), &block);
        benchmark::DoNotOptimize(block.pointer);
      }
    }));
    // TimeThreads has joined the workers by now, so no thread is inside Try during the rewind, and
    // its cost is untimed.
    allocator.Rewind();
  }
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
}
BENCHMARK(RewindableAllocatorTry)->Arg(1)->Arg(2)->ArgName("threads")->UseManualTime();

void GlibcMallocSameSizes(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto& sizes = Sizes();
  // Sized ahead so that the timed loop allocates nothing but the measured blocks; pointers are
  // kept because each needs its own free, done on the calling thread after the clock stops.
  std::vector<std::vector<void*>> made(threads, std::vector<void*>(kPerThread));
  for (auto _ : state) {
    state.SetIterationTime(TimeThreads(threads, [&](int t) {
      for (int i = 0; i < kPerThread; ++i) made[t][i] = std::malloc(sizes[i]);
    }));
    for (auto& pointers : made) {
      for (void* pointer : pointers) std::free(pointer);
    }
  }
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
}
BENCHMARK(GlibcMallocSameSizes)->Arg(1)->Arg(2)->ArgName("threads")->UseManualTime();

constexpr int32_t kListElements = 1 << 16;

void UnsafeListAdd(benchmark::State& state) {
  skarp::host::BindInlineKernels();
  namespace k = skarp::inline_kernels;
  for (auto _ : state) {
    // Starts without storage, so the cost of growing is part of the figure, as it is for the
    // vector, which reserves nothing.
    skarp::UnsafeList<int32_t> list{nullptr, 0, 0, {skarp::kAllocatorPersistent, 0}, 0};
    for (int32_t i = 0; i < kListElements; ++i) k::Add(list, i);
    benchmark::DoNotOptimize(list.data);
    // Inside the timed loop, just as the vector's destruction is in StdVectorPushBack.
    k::ResizeExact(list, 0);
  }
  state.SetItemsProcessed(state.iterations() * kListElements);
}
BENCHMARK(UnsafeListAdd);

void StdVectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int32_t> vector;
    for (int32_t i = 0; i < kListElements; ++i) vector.push_back(i);
    benchmark::DoNotOptimize(vector.data());
  }
  state.SetItemsProcessed(state.iterations() * kListElements);
}
BENCHMARK(StdVectorPushBack);

}  // namespace
