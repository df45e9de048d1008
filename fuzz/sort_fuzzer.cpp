// The sort jobs against std::sort: segment sort with merge (int32 and
// EntityId keys) and the four radix passes, on every CPU variant.
//
// Input (read with FuzzedDataProvider): the job, segment or chunk size,
// worker split, a key domain, then the keys.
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

void SegmentSort(TestHost& host, Variant variant, bool entityIds, std::vector<int32_t> keys, int32_t segmentSize,
                 const host::ParallelOptions& options) {
  std::vector<int32_t> expected = keys;
  std::sort(expected.begin(), expected.end());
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
  FUZZ_CHECK(host.jobs.RunSingle(EntriesFor(entityIds, variant).merge, &data));
  FUZZ_CHECK(keys == expected);
  host.memory.ReleaseTempAllocations();
}

void RadixSort(TestHost& host, Variant variant, std::vector<int32_t> keys, int32_t chunkSize,
               const host::ParallelOptions& options) {
  std::vector<int32_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  const auto count = static_cast<int32_t>(keys.size());
  chunkSize = std::max(chunkSize, (count + kMaxChunks - 1) / kMaxChunks);
  const auto jobs = host::RadixSortJobs::Find(variant);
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
  FuzzedDataProvider in(bytes, size);
  const int job = in.ConsumeIntegralInRange(0, 2);
  const int32_t runSize = in.ConsumeIntegralInRange(1, 300);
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
  const int64_t liveAtStart = host.memory.LiveAllocations();
  for (Variant variant : Variants()) {
    switch (job) {
      case 0: SegmentSort(host, variant, false, keys, runSize, options); break;
      case 1: SegmentSort(host, variant, true, keys, runSize, options); break;
      default: RadixSort(host, variant, keys, runSize, options); break;
    }
  }
  FUZZ_CHECK(host.memory.LiveAllocations() == liveAtStart);
  Settle(host);
  return 0;
}
