// Frame costs: the dispatching entry against a direct variant call, and the
// byte histogram on the worker pool against a plain loop.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "skarp/frame_jobs.h"
#include "testing/test_host.h"

namespace {

using skarp::host::TestHost;
using skarp::host::Variant;

// Measures two small costs of calling into the library: a trivial entry through the dispatcher or
// a fixed variant, and a byte histogram spread over workers. Both histogram benchmarks read the
// same lazily built key table and clear their counters inside the timed loop, so their item rates
// compare directly. Any variant other than Dispatch is replaced here by the one the library
// selected; the value passed for direct_variant only means "not the dispatcher".
void ReturnOneThrough(benchmark::State& state, Variant variant) {
  TestHost& host = TestHost::Instance();
  auto returnOne = skarp::host::entries::ReturnOne.Function(variant == Variant::Dispatch ? Variant::Dispatch : host.library.SelectedVariant());
  benchmark::DoNotOptimize(returnOne);
  for (auto _ : state) benchmark::DoNotOptimize(returnOne());
}
BENCHMARK_CAPTURE(ReturnOneThrough, dispatch, Variant::Dispatch);
BENCHMARK_CAPTURE(ReturnOneThrough, direct_variant, Variant::Sse2);

const std::vector<int32_t>& Keys() {
  static const std::vector<int32_t> keys = [] {
    std::vector<int32_t> k(1 << 24);
    std::mt19937 random(3);
    for (int32_t& key : k) key = static_cast<int32_t>(random());
    return k;
  }();
  return keys;
}

constexpr int32_t kChunk = 1 << 16;

void ByteHistogramJobOnPool(benchmark::State& state) {
  TestHost& host = TestHost::Instance();
  const auto& keys = Keys();
  const int32_t chunks = static_cast<int32_t>(keys.size() / kChunk);
  // One row of 256 counters per chunk: 2^24 keys / 2^16 per chunk = 256 chunks, so 65,536
  // counters.
  std::vector<int32_t> rows(static_cast<size_t>(chunks) * 256);
  const auto variant = state.range(1) ? Variant::Avx2 : Variant::Sse2;
  if (variant == Variant::Avx2 && !host.library.Avx2Supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  auto job = skarp::host::entries::ByteHistogramJob.Function(variant);
  skarp::ByteHistogramJobData data{};
  data.chunkSize = kChunk;
  data.keys = keys.data();
  data.keyCount = static_cast<int32_t>(keys.size());
  data.histograms = rows.data();
  for (auto _ : state) {
    std::fill(rows.begin(), rows.end(), 0);
    host.jobs.RunParallel(job, &data, chunks, {.threads = static_cast<int>(state.range(0))});
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
// The first argument is the thread count, the second picks AVX2 when 1. Wall time is used because
// CPU time of the calling thread would miss the workers' share.
BENCHMARK(ByteHistogramJobOnPool)->ArgsProduct({{1, 2}, {0, 1}})->ArgNames({"threads", "avx2"})->UseRealTime();

void ByteHistogramPlainLoop(benchmark::State& state) {
  const auto& keys = Keys();
  std::vector<int32_t> rows((keys.size() / kChunk) * 256);
  for (auto _ : state) {
    std::fill(rows.begin(), rows.end(), 0);
    // Key 65,537 lies in chunk 1; if its low byte is 7 it counts in slot 1 * 256 + 7 = 263.
    for (size_t k = 0; k < keys.size(); ++k) ++rows[(k / kChunk) * 256 + (keys[k] & 255)];
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(ByteHistogramPlainLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
