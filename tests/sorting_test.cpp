// Segment sort with merge, and the four-pass radix sort, against std::sort.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "skarp/sorting.h"
#include "integration/radix_sort_passes.h"
#include "test_support.h"

namespace skarp::test {
namespace {

enum class Pattern { Random, Sorted, Reversed, AllEqual, OrganPipe, ManyDuplicates, Negative, Sawtooth };
constexpr Pattern kPatterns[] = {Pattern::Random,    Pattern::Sorted,         Pattern::Reversed,
                                 Pattern::AllEqual,  Pattern::OrganPipe,      Pattern::ManyDuplicates,
                                 Pattern::Negative,  Pattern::Sawtooth};

std::vector<int32_t> Keys(Pattern pattern, int32_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> keys(n);
  for (int32_t i = 0; i < n; ++i) {
    switch (pattern) {
      case Pattern::Random: keys[i] = static_cast<int32_t>(random()); break;
      case Pattern::Sorted: keys[i] = i * 3 - n; break;
      case Pattern::Reversed: keys[i] = n - i * 3; break;
      case Pattern::AllEqual: keys[i] = -7; break;
      case Pattern::OrganPipe: keys[i] = std::min(i, n - 1 - i); break;
      case Pattern::ManyDuplicates: keys[i] = static_cast<int32_t>(random() % 5) - 2; break;
      case Pattern::Negative: keys[i] = -1 - static_cast<int32_t>(random() % 100000); break;
      case Pattern::Sawtooth: keys[i] = i % 17; break;
    }
  }
  return keys;
}

// Built with McIlroy's adversary against this sort's median-of-three
// partition: every partition splits off almost nothing, so for 40 keys the
// depth budget of 10 runs out and the rest of the run is heap-sorted.
const std::vector<int32_t> kDepthExhausting40 = {0,  39, 2,  37, 4,  38, 6,  36, 8,  35, 10, 34, 12, 33,
                                                 14, 32, 16, 31, 18, 3,  5,  7,  9,  11, 13, 15, 17, 19,
                                                 20, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 1};

class SegmentSortTest : public VariantTest {
 protected:
  enum class KeyType { Int32, EntityId };
  // Sorts with SegmentSortJob and SegmentSortMergeJob of the given key type
  // and compares with std::sort.
  void ExpectSorts(std::vector<int32_t> keys, int32_t segmentSize, KeyType keyType = KeyType::Int32, int threads = 2) {
    const bool ids = keyType == KeyType::EntityId;
    std::vector<int32_t> expected = keys;
    std::sort(expected.begin(), expected.end());
    SegmentSortJobData data{};
    data.array = keys.data();
    data.length = static_cast<int32_t>(keys.size());
    data.segmentSize = segmentSize;
    const int32_t segments = static_cast<int32_t>((keys.size() + segmentSize - 1) / segmentSize);
    // Two work indices past the end, which sort nothing.
    ASSERT_TRUE(host.jobs.Run(ids ? entries::SegmentSortJob_EntityId : entries::SegmentSortJob_int32, data, segments + 2,
                              {.threads = threads, .batch = 3, .emptyRanges = 2, .variant = GetParam()}));
    for (int32_t s = 0; s < segments; ++s) {
      const auto first = keys.begin() + int64_t{s} * segmentSize;
      const auto last = keys.begin() + std::min<int64_t>(int64_t{s + 1} * segmentSize, keys.size());
      ASSERT_TRUE(std::is_sorted(first, last)) << "segment " << s;
    }
    ASSERT_TRUE(host.jobs.Run(ids ? entries::SegmentSortMergeJob_EntityId : entries::SegmentSortMergeJob_int32, data,
                              GetParam()));
    ASSERT_EQ(keys, expected) << "length " << keys.size() << ", segment size " << segmentSize;
    // The merge buffer comes from Temp and is left to the host.
    EXPECT_EQ(host.memory.ReleaseTempAllocations(), 1);
  }
};

TEST_P(SegmentSortTest, SmallAndMediumSizesOfEveryPattern) {
  std::vector<int32_t> sizes;
  for (int32_t n = 0; n <= 40; ++n) sizes.push_back(n);
  for (int32_t n : {63, 64, 65, 100, 255, 256, 257, 1000, 1023, 1024, 1025, 2047, 3001}) sizes.push_back(n);
  uint32_t seed = 1;
  for (Pattern pattern : kPatterns) {
    for (int32_t n : sizes) {
      // Whole-array runs of every size, and runs of 2, 3, 16 and 17 keys
      // with a shorter last segment when n is not a multiple.
      for (int32_t segmentSize : {std::max(n, 1), 2, 3, 16, 17}) ExpectSorts(Keys(pattern, n, seed++), segmentSize);
    }
  }
}

TEST_P(SegmentSortTest, EntityIdInstancesSortAsSignedKeys) {
  for (Pattern pattern : kPatterns) {
    for (int32_t n : {0, 1, 2, 3, 16, 17, 500, 2000}) {
      for (int32_t segmentSize : {std::max(n, 1), 3, 16, 64}) ExpectSorts(Keys(pattern, n, 99), segmentSize, KeyType::EntityId);
    }
  }
}

TEST_P(SegmentSortTest, DepthExhaustedRunsAreHeapSorted) {
  ExpectSorts(kDepthExhausting40, 40);
  // Ten such runs with different offsets, one segment each, merged.
  std::vector<int32_t> keys;
  for (int32_t copy = 0; copy < 10; ++copy) {
    for (int32_t key : kDepthExhausting40) keys.push_back(key * 10 - copy * 7);
  }
  ExpectSorts(keys, 40, KeyType::Int32, 8);
  ExpectSorts(keys, 40, KeyType::EntityId, 8);
}

TEST_P(SegmentSortTest, MillionKeys) {
  constexpr int32_t kMillion = 1 << 20;
  ExpectSorts(Keys(Pattern::Random, kMillion, 5), kMillion / 64, KeyType::Int32, 8);       // 64 segments
  ExpectSorts(Keys(Pattern::Random, kMillion, 7), 1000, KeyType::EntityId, 8);             // 1049, the last one short
  ExpectSorts(Keys(Pattern::ManyDuplicates, kMillion / 4, 6), 15000, KeyType::Int32, 8);   // 18, the last one short
  ExpectSorts(Keys(Pattern::OrganPipe, kMillion / 4, 8), kMillion / 4, KeyType::Int32, 1);  // one segment
}

SKARP_INSTANTIATE_VARIANTS(SegmentSortTest);

class RadixSortTest : public VariantTest {
 protected:
  // The top byte orders as a signed value: negative keys first.
  static int32_t SortByte(int32_t key, int32_t byteIndex) {
    return byteIndex == 3 ? (key >> 24) : (key >> (8 * byteIndex)) & 255;
  }

  // Every pass is compared with a stable sort by its byte unless only the
  // final order is wanted (large inputs).
  void ExpectSorts(std::vector<int32_t> keys, int32_t chunkSize, const host::ParallelOptions& options,
                   bool checkEveryPass = true) {
    const auto jobs = host::RadixSortJobs::Find(GetParam());
    const int32_t count = static_cast<int32_t>(keys.size());
    host::RadixSortBuffers buffers(count, chunkSize);
    std::vector<int32_t> output(keys.size(), 0x5A5A5A5A);
    for (int32_t byteIndex = 0; byteIndex < 4; ++byteIndex) {
      std::vector<int32_t> expected = keys;
      if (checkEveryPass) {
        std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
          return SortByte(a, byteIndex) < SortByte(b, byteIndex);
        });
      }
      ASSERT_TRUE(host::RunRadixPass(jobs, byteIndex, keys.data(), output.data(), count, buffers, options));
      if (checkEveryPass) {
        ASSERT_EQ(output, expected) << "pass " << byteIndex << ", " << count << " keys, chunks of " << chunkSize;
      }
      ASSERT_EQ(buffers.finishedCount, 0);
      ASSERT_TRUE(std::all_of(buffers.histograms.begin(), buffers.histograms.end(), [](int32_t c) { return c == 0; }));
      std::swap(keys, output);
    }
    std::vector<int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
  }
};

TEST_P(RadixSortTest, ConcurrentFourPassesSortSignedKeysOnEightWorkers) {
  const host::ParallelOptions eightThreads{.threads = 8};
  ExpectSorts({}, 16, eightThreads);
  ExpectSorts({-1}, 16, eightThreads);
  ExpectSorts(Keys(Pattern::Random, 1000, 1), 7, eightThreads);
  ExpectSorts(Keys(Pattern::Random, 100003, 2), 4096, {.threads = 8, .batch = 2, .emptyRanges = 3});
  ExpectSorts(Keys(Pattern::ManyDuplicates, 65536, 3), 65536, eightThreads);
  ExpectSorts(Keys(Pattern::Negative, 5000, 4), 333, eightThreads);
  ExpectSorts(Keys(Pattern::Reversed, 3000, 5), 1000, {.threads = 1});
}

TEST_P(RadixSortTest, MillionRandomKeys) {
  ExpectSorts(Keys(Pattern::Random, 1 << 20, 9), 10007, {.threads = 8, .batch = 4}, /*checkEveryPass=*/false);
}

SKARP_INSTANTIATE_VARIANTS(RadixSortTest);

}  // namespace
}  // namespace skarp::test
