// Parallel segment sort and the single-job merge of the sorted segments,
// for int32 and EntityId keys (both compared as signed 32-bit integers, so
// both instances run the same code).
//
// The merge keeps the head of every segment in a binary min-heap: each output
// key costs O(log k) for k segments instead of a scan of all k heads. Ties
// go to the highest segment, as a scan that lets a later equal key replace
// the current choice would pick; equal int32 keys are indistinguishable
// anyway, so the output is the same either way.
#include "allocator.h"
#include "intro_sort.h"
#include "skarp/sorting.h"

SKARP_BEGIN_VARIANT
namespace {

void SortSegments(const SegmentSortJobData& data, void* ranges, int32_t jobIndex) {
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int64_t start = static_cast<int64_t>(i) * data.segmentSize;
      if (start >= data.length) continue;  // a work index past the end sorts nothing
      const int32_t n = static_cast<int32_t>(Min<int64_t>(data.segmentSize, data.length - start));
      IntroSort_R(data.array + start, 0, n - 1, IntroSortDepth(n));
    }
  });
}

// A heap entry: the key, biased so that unsigned order is signed key order,
// in the high half; the segment, inverted so that the highest one wins a
// tie, in the low half.
inline uint64_t HeapEntry(int32_t key, uint32_t segment) {
  return static_cast<uint64_t>(static_cast<uint32_t>(key) ^ 0x80000000u) << 32 | ~segment;
}
inline int32_t EntryKey(uint64_t entry) { return static_cast<int32_t>(static_cast<uint32_t>(entry >> 32) ^ 0x80000000u); }
inline uint32_t EntrySegment(uint64_t entry) { return ~static_cast<uint32_t>(entry); }

// Moves `entry` down from position k of heap[0..size) to its place.
inline void SiftDown(uint64_t* heap, int32_t size, int32_t k, uint64_t entry) {
  for (;;) {
    int32_t c = 2 * k + 1;
    if (c >= size) break;
    if (c + 1 < size && heap[c + 1] < heap[c]) ++c;
    if (entry <= heap[c]) break;
    heap[k] = heap[c];
    k = c;
  }
  heap[k] = entry;
}

void MergeSegments(int32_t* keys, int32_t length, int32_t segmentSize, int32_t* out, uint64_t* heap, int32_t* heads,
                   int32_t segmentCount) {
  for (int32_t j = 0; j < segmentCount; ++j) {
    heads[j] = 0;
    heap[j] = HeapEntry(keys[static_cast<int64_t>(j) * segmentSize], static_cast<uint32_t>(j));
  }
  for (int32_t k = segmentCount / 2 - 1; k >= 0; --k) SiftDown(heap, segmentCount, k, heap[k]);
  int32_t size = segmentCount;
  for (int32_t p = 0; p < length; ++p) {
    const uint64_t top = heap[0];
    out[p] = EntryKey(top);
    const uint32_t j = EntrySegment(top);
    const int64_t start = static_cast<int64_t>(j) * segmentSize;
    const int32_t segmentLength = static_cast<int32_t>(Min<int64_t>(segmentSize, length - start));
    const int32_t head = ++heads[j];
    if (head < segmentLength) {
      SiftDown(heap, size, 0, HeapEntry(keys[start + head], j));
    } else {
      --size;
      SiftDown(heap, size, 0, heap[size]);
    }
  }
}

// Merge scratch for this many segments lives on the stack; more come from Temp.
constexpr int32_t kStackSegments = 256;

void MergeSortedSegments(const SegmentSortJobData& data) {
  const int32_t length = data.length;
  // Temp memory is reclaimed by the host; the buffer is not released here.
  const AllocatorHandle temp{kAllocatorTemp, 0};
  auto* const out = static_cast<int32_t*>(Allocate(temp, length, 4, 64));
  if (length <= 0) return;
  const int32_t segmentCount =
      static_cast<int32_t>((static_cast<int64_t>(length) + data.segmentSize - 1) / data.segmentSize);
  if (segmentCount <= kStackSegments) {
    uint64_t heap[kStackSegments];
    int32_t heads[kStackSegments];
    MergeSegments(data.array, length, data.segmentSize, out, heap, heads, segmentCount);
  } else {
    auto* const scratch =
        static_cast<uint8_t*>(Allocate(temp, segmentCount, sizeof(uint64_t) + sizeof(int32_t), 64));
    MergeSegments(data.array, length, data.segmentSize, out, reinterpret_cast<uint64_t*>(scratch),
                  reinterpret_cast<int32_t*>(scratch + static_cast<int64_t>(segmentCount) * sizeof(uint64_t)),
                  segmentCount);
    Free(temp, scratch, 1, 0, 6);
  }
  __builtin_memcpy(data.array, out, static_cast<size_t>(length) * 4);
}

}  // namespace

SKARP_JOB(SegmentSortJob_int32) { SortSegments(*static_cast<const SegmentSortJobData*>(jobData), ranges, jobIndex); }
SKARP_JOB(SegmentSortJob_EntityId) { SortSegments(*static_cast<const SegmentSortJobData*>(jobData), ranges, jobIndex); }
SKARP_JOB(SegmentSortMergeJob_int32) { MergeSortedSegments(*static_cast<const SegmentSortJobData*>(jobData)); }
SKARP_JOB(SegmentSortMergeJob_EntityId) { MergeSortedSegments(*static_cast<const SegmentSortJobData*>(jobData)); }

SKARP_END_VARIANT
