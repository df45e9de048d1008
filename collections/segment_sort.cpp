// Parallel segment sort and the single-job merge of the sorted segments,
// for int32 and EntityId keys (both compared as signed 32-bit integers, so
// both instances run the same code).
//
// The merge plays the segment heads off in a tournament tree: each output key
// costs log2(k) comparisons for k segments instead of a scan of all k heads.
// Ties go to the highest segment, as a scan that lets a later equal key
// replace the current choice would pick; equal int32 keys are
// indistinguishable anyway, so the output is the same either way.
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

// A tree entry: the key, biased so that unsigned order is signed key order,
// in the high half; the segment counted from the last one in the low half,
// so that on equal keys the highest segment wins. No entry equals kExhausted.
constexpr uint64_t kExhausted = ~uint64_t{0};

struct Segments {
  const int32_t* keys;
  int32_t length;
  int32_t segmentSize;
  int32_t count;

  uint64_t Entry(int32_t key, int32_t segment) const {
    return static_cast<uint64_t>(static_cast<uint32_t>(key) ^ 0x80000000u) << 32 |
           static_cast<uint32_t>(count - 1 - segment);
  }
  static int32_t KeyOf(uint64_t entry) { return static_cast<int32_t>(static_cast<uint32_t>(entry >> 32) ^ 0x80000000u); }
  int32_t SegmentOf(uint64_t entry) const { return count - 1 - static_cast<int32_t>(static_cast<uint32_t>(entry)); }
  int64_t Start(int32_t segment) const { return static_cast<int64_t>(segment) * segmentSize; }
  int32_t Length(int32_t segment) const {
    return static_cast<int32_t>(Min<int64_t>(segmentSize, length - Start(segment)));
  }
};

// A tournament (loser) tree over `leaves` leaves, a power of two: internal
// node n holds the loser of the match below it, so replacing the winner's
// leaf replays one match per level, log2(leaves) in all, without branches.
// Returns the winner of the subtree at `node`.
uint64_t BuildTree(uint64_t* losers, int32_t leaves, int32_t node, const Segments& segments) {
  if (node >= leaves) {
    const int32_t segment = node - leaves;
    return segment < segments.count ? segments.Entry(segments.keys[segments.Start(segment)], segment) : kExhausted;
  }
  const uint64_t a = BuildTree(losers, leaves, 2 * node, segments);
  const uint64_t b = BuildTree(losers, leaves, 2 * node + 1, segments);
  losers[node] = Max(a, b);
  return Min(a, b);
}

void MergeSegments(const Segments& segments, int32_t* out, uint64_t* losers, int32_t* heads, int32_t leaves) {
  for (int32_t j = 0; j < segments.count; ++j) heads[j] = 0;
  uint64_t winner = BuildTree(losers, leaves, 1, segments);
  for (int32_t p = 0; p < segments.length; ++p) {
    out[p] = Segments::KeyOf(winner);
    const int32_t j = segments.SegmentOf(winner);
    const int32_t head = ++heads[j];
    uint64_t entry = head < segments.Length(j) ? segments.Entry(segments.keys[segments.Start(j) + head], j) : kExhausted;
    for (int32_t node = (leaves + j) >> 1; node >= 1; node >>= 1) {
      const uint64_t loser = losers[node];
      losers[node] = Max(loser, entry);
      entry = Min(loser, entry);
    }
    winner = entry;
  }
}

// Merge scratch for this many segments lives on the stack; more come from Temp.
constexpr int32_t kStackLeaves = 256;

void MergeSortedSegments(const SegmentSortJobData& data) {
  const int32_t length = data.length;
  // Temp memory is reclaimed by the host; the buffer is not released here.
  const AllocatorHandle temp{kAllocatorTemp, 0};
  auto* const out = static_cast<int32_t*>(Allocate(temp, length, 4, 64));
  if (length <= 0) return;
  Segments segments{data.array, length, data.segmentSize, 0};
  segments.count = static_cast<int32_t>((static_cast<int64_t>(length) + data.segmentSize - 1) / data.segmentSize);
  int32_t leaves = 1;
  while (leaves < segments.count) leaves *= 2;
  if (leaves <= kStackLeaves) {
    uint64_t losers[kStackLeaves];
    int32_t heads[kStackLeaves];
    MergeSegments(segments, out, losers, heads, leaves);
  } else {
    // One block: the losers, then the segment heads.
    auto* const scratch = static_cast<uint8_t*>(Allocate(temp, leaves, sizeof(uint64_t) + sizeof(int32_t), 64));
    MergeSegments(segments, out, reinterpret_cast<uint64_t*>(scratch),
                  reinterpret_cast<int32_t*>(scratch + static_cast<int64_t>(leaves) * sizeof(uint64_t)), leaves);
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
