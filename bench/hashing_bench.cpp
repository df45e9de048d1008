// Long XXH3 hashes of the library against libxxhash's XXH3 built for the
// same instruction set, and hash-and-copy against hashing alone and against
// hashing followed by memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "skarp/hashing.h"
#include "testing/test_host.h"
#include "xxh3_reference.h"

namespace skarp::bench {
namespace {

using host::TestHost;
using host::Variant;

// 64-byte aligned, as the container layer's memory is.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
  // up to 64: 100 bytes become 128, and 4096 stay 4096.
  T* allocate(size_t n) { return static_cast<T*>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64)); }
  void deallocate(T* p, size_t) { std::free(p); }
  // The allocator has no state, so memory from one instance can be freed through any other, and
  // containers may hand buffers over instead of copying elements.
  bool operator==(const CacheLineAllocator&) const { return true; }
};
using AlignedBytes = std::vector<uint8_t, CacheLineAllocator<uint8_t>>;

// The fixed seed gives every run the same input and secret for a given length, so the library and
// the reference hash identical data. dest starts zeroed, which also touches its pages before
// timing.
struct Buffers {
  AlignedBytes input, dest, secret;
  explicit Buffers(size_t length) : input(length), dest(length), secret(kXxHash3SecretSize) {
    std::mt19937 random(1);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    for (auto& b : secret) b = static_cast<uint8_t>(random());
  }
};

// Looks for a set of this length and creates it on first request, so all benchmarks of one size
// share it. The unique_ptr keeps returned references valid when the vector reallocates.
Buffers& BuffersFor(size_t length) {
  static std::vector<std::unique_ptr<Buffers>> all;
  for (auto& b : all) {
    if (b->input.size() == length) return *b;
  }
  all.push_back(std::make_unique<Buffers>(length));
  return *all.back();
}

// Counts the input bytes once per iteration, also where they are copied as well as hashed, so
// throughput compares directly across the benchmarks.
void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

Variant VariantOf(int isa) { return isa == 2 ? Variant::Avx2 : Variant::Sse2; }
const Xxh3Reference& ReferenceOf(int isa) { return isa == 2 ? kXxh3Avx2 : kXxh3Sse2; }

// Returns true when the machine cannot run the requested instruction set; the caller must then
// return at once, before it calls the AVX2 code.
bool Skip(benchmark::State& state, int isa) {
  if (isa == 2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2");
    return true;
  }
  return false;
}

template <int kIsa>
void BM_Hash64Long(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  auto hash = skarp::host::entries::xxHash3_Hash64Long.Function(VariantOf(kIsa));
  Buffers& b = BuffersFor(state.range(0));
  // A null destination means hash only; BM_Hash64LongCopy passes a buffer there instead.
  for (auto _ : state) benchmark::DoNotOptimize(hash(b.input.data(), nullptr, state.range(0), b.secret.data()));
  Report(state);
}

template <int kIsa>
void BM_Hash64LongCopy(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  auto hash = skarp::host::entries::xxHash3_Hash64Long.Function(VariantOf(kIsa));
  Buffers& b = BuffersFor(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(b.input.data(), b.dest.data(), state.range(0), b.secret.data()));
    // Makes the compiler treat memory as read here, so the writes to dest have to happen in every
    // iteration.
    benchmark::ClobberMemory();
  }
  Report(state);
}

// Reads the input twice, once to hash and once to copy; set against BM_Hash64LongCopy, this shows
// what the combined pass saves.
template <int kIsa>
void BM_Hash64LongThenMemcpy(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  auto hash = skarp::host::entries::xxHash3_Hash64Long.Function(VariantOf(kIsa));
  Buffers& b = BuffersFor(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(b.input.data(), nullptr, state.range(0), b.secret.data()));
    std::memcpy(b.dest.data(), b.input.data(), state.range(0));
    benchmark::ClobberMemory();
  }
  Report(state);
}

template <int kIsa>
void BM_Hash128Long(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  auto hash = skarp::host::entries::xxHash3_Hash128Long.Function(VariantOf(kIsa));
  Buffers& b = BuffersFor(state.range(0));
  uint4 result;
  for (auto _ : state) {
    // The 128-bit hash comes back through the pointer, so result is what must be kept alive, not a
    // return value.
    hash(b.input.data(), nullptr, state.range(0), b.secret.data(), &result);
    benchmark::DoNotOptimize(result);
  }
  Report(state);
}

template <int kIsa>
void BM_Xxh3Reference64(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  const Xxh3Reference& reference = ReferenceOf(kIsa);
  Buffers& b = BuffersFor(state.range(0));
  for (auto _ : state) {
    // The reference gets the same secret as the library, with its size; without it, it would hash
    // with its built-in secret and do different work.
    benchmark::DoNotOptimize(reference.hash64(b.input.data(), state.range(0), b.secret.data(), b.secret.size()));
  }
  Report(state);
}

template <int kIsa>
void BM_Xxh3Reference128(benchmark::State& state) {
  if (Skip(state, kIsa)) return;
  const Xxh3Reference& reference = ReferenceOf(kIsa);
  Buffers& b = BuffersFor(state.range(0));
  uint64_t out[2];
  for (auto _ : state) {
    reference.hash128(b.input.data(), state.range(0), b.secret.data(), b.secret.size(), out);
    benchmark::DoNotOptimize(out);
  }
  Report(state);
}

// The machine is shared: with --benchmark_repetitions the fastest run is the
// figure least disturbed by other load.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
// Sizes are 4 KiB, 64 KiB and 16 MiB, all far above the 240 bytes where XXH3 switches to its
// long-input loop. The "min" statistic is computed over repetitions, not over iterations within
// one run.
#define SKARP_HASH_SIZES \
  ->Arg(4 << 10)->Arg(64 << 10)->Arg(16 << 20)->ComputeStatistics("min", Fastest, benchmark::StatisticUnit::kTime)
// isa 1 = SSE2, 2 = AVX2; each library variant next to the reference of the
// same instruction set.
BENCHMARK(BM_Xxh3Reference64<1>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64Long<1>) SKARP_HASH_SIZES;
BENCHMARK(BM_Xxh3Reference128<1>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash128Long<1>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64LongCopy<1>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64LongThenMemcpy<1>) SKARP_HASH_SIZES;
// On a machine without AVX2, Skip ends each benchmark from here on with an error, and the SSE2
// results above still stand.
BENCHMARK(BM_Xxh3Reference64<2>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64Long<2>) SKARP_HASH_SIZES;
BENCHMARK(BM_Xxh3Reference128<2>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash128Long<2>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64LongCopy<2>) SKARP_HASH_SIZES;
BENCHMARK(BM_Hash64LongThenMemcpy<2>) SKARP_HASH_SIZES;

}  // namespace
}  // namespace skarp::bench
