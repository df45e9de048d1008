// The sort jobs against std::sort: segment sort with merge (int32 and
// EntityId keys) and the four radix passes, on every CPU variant. A merge
// whose Temp allocation is refused must abort before it touches the keys.
//
// Input (read with FuzzedDataProvider): the job, segment or chunk size,
// which merge allocation is refused, worker split, a key domain, then the
// keys. The seed heap-sort-fallback (written by heap_sort_seed.py) holds a
// segment of 300 keys that spends the quicksort's depth budget, so the
// segment sort's heap sort runs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "skarp/sorting.h"
#include "integration/radix_sort_passes.h"

using namespace skarp;
using namespace skarp::fuzz;

namespace {

// Keys per input: enough for several segments and chunks; more only
// slows every execution down.
constexpr size_t kMaxKeys = 1024;
// A radix pass walks all 256 buckets of every chunk, each comparison traced
// for coverage: past a few chunks that walk is all an execution does, and
// four chunks already make every row meet every other.
constexpr int32_t kMaxChunks = 4;

// The segment sort and merge entries of a key type and variant.
struct SegmentSortEntries {
  JobFn sort, merge;
};
SegmentSortEntries EntriesFor(bool entityIds, Variant variant) {
  namespace entries = host::entries;
  if (entityIds) {
    return {entries::SegmentSortJob_EntityId.Function(variant), entries::SegmentSortMergeJob_EntityId.Function(variant)};
  }
  return {entries::SegmentSortJob_int32.Function(variant), entries::SegmentSortMergeJob_int32.Function(variant)};
}

void SegmentSort(TestHost& host, Variant variant, bool entityIds, std::vector<int32_t> keys,
                 const std::vector<int32_t>& expected, int32_t segmentSize, const host::ParallelOptions& options,
                 int refusedTempAllocation) {
  SegmentSortJobData data{};
  data.array = keys.data();
  data.length = static_cast<int32_t>(keys.size());
  data.segmentSize = segmentSize;
  const auto segments = static_cast<int32_t>((keys.size() + segmentSize - 1) / segmentSize);
  // A work index past the end sorts nothing.
  FUZZ_CHECK(host.jobs.RunParallel(EntriesFor(entityIds, variant).sort, &data, segments + 1, options));
  for (int32_t s = 0; s < segments; ++s) {
    const auto first = keys.begin() + int64_t{s} * segmentSize;
    const auto last = keys.begin() + std::min<int64_t>(int64_t{s + 1} * segmentSize, keys.size());
    FUZZ_CHECK(std::is_sorted(first, last));
  }
  // The merge takes its output and, past 256 segments, its scratch from
  // Temp; a refusal must end it through the host before it writes the keys.
  if (refusedTempAllocation >= 0) {
    host.refusal.when = [served = refusedTempAllocation](const host::AllocationRequest& r) mutable {
      return r.handle.index == kAllocatorTemp && served-- <= 0;
    };
  }
  const std::vector<int32_t> sortedSegments = keys;
  const bool merged = host.jobs.RunSingle(EntriesFor(entityIds, variant).merge, &data);
  host.refusal.when = nullptr;
  if (merged) {
    FUZZ_CHECK(keys == expected);
  } else {
    const auto aborts = host.messages.TakeAborts();
    FUZZ_CHECK(refusedTempAllocation >= 0 && aborts.size() == 1 && aborts[0].message == kAllocationFailed);
    FUZZ_CHECK(keys == sortedSegments);
  }
  host.memory.ReleaseTempAllocations();
}

void RadixSort(TestHost& host, Variant variant, std::vector<int32_t> keys, const std::vector<int32_t>& expected,
               int32_t chunkSize, const host::ParallelOptions& options) {
  const auto count = static_cast<int32_t>(keys.size());
  chunkSize = std::max(chunkSize, (count + kMaxChunks - 1) / kMaxChunks);
  static const host::RadixSortJobs jobsByVariant[] = {host::RadixSortJobs::Find(Variant::Sse2),
                                                      host::RadixSortJobs::Find(Variant::Avx2)};
  const host::RadixSortJobs& jobs = jobsByVariant[variant == Variant::Avx2];
  host::RadixSortBuffers buffers(count, chunkSize);
  std::vector<int32_t> output(keys.size(), 0x5A5A5A5A);
  for (int32_t byteIndex = 0; byteIndex < 4; ++byteIndex) {
    FUZZ_CHECK(host::RunRadixPass(jobs, byteIndex, keys.data(), output.data(), count, buffers, options));
    FUZZ_CHECK(buffers.finishedCount == 0);
    FUZZ_CHECK(std::all_of(buffers.histograms.begin(), buffers.histograms.end(), [](int32_t c) { return c == 0; }));
    std::swap(keys, output);
  }
  FUZZ_CHECK(keys == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  InputBegins(bytes, size);
  FuzzedDataProvider in(bytes, size);
  const int job = in.ConsumeIntegralInRange(0, 2);
  // Now and then runs of a few keys: past 256 segments the merge takes its
  // scratch from Temp.
  const bool shortRuns = in.ConsumeIntegralInRange(0, 3) == 0;
  const int32_t runSize = in.ConsumeIntegralInRange(1, shortRuns ? 3 : 300);
  // Which of the merge's Temp allocations is refused (-1: none).
  const int refusedTempAllocation = in.ConsumeIntegralInRange(0, 7) - 6;
  const host::ParallelOptions options{.threads = Workers(in),
                                      .batch = in.ConsumeIntegralInRange(1, 5),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  // Narrow domains give long runs of equal keys; 0 keeps all 32 bits.
  const int domainBits = in.ConsumeIntegralInRange(0, 31);
  std::vector<int32_t> keys;
  while (in.remaining_bytes() >= 4 && keys.size() < kMaxKeys) {
    auto key = in.ConsumeIntegral<int32_t>();
    if (domainBits) key >>= 32 - domainBits;  // arithmetic: keeps negatives
    keys.push_back(key);
  }
  std::vector<int32_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  const int64_t liveAtStart = host.memory.LiveAllocations();
  for (Variant variant : Variants()) {
    switch (job) {
      case 0: SegmentSort(host, variant, false, keys, expected, runSize, options, refusedTempAllocation); break;
      case 1: SegmentSort(host, variant, true, keys, expected, runSize, options, refusedTempAllocation); break;
      default: RadixSort(host, variant, keys, expected, runSize, options); break;
    }
  }
  FUZZ_CHECK(host.memory.LiveAllocations() == liveAtStart);
  Settle(host);
  return 0;
}
