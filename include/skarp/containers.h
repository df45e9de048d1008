// Container records and the state of the library's allocator functions,
// shared with the host byte for byte, and the job data of the container
// layer's single jobs (list offsets and disposal).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/hash_map.h"
#include "skarp/types.h"

namespace skarp {

// --- allocator states ----------------------------------------------------------

// One memory block of a rewindable allocator. `word` packs the bump offset
// `current` (low 40 bits) and the live-allocation count `allocations` (high
// 24 bits) so that both change with one 64-bit compare-and-swap.
struct RewindableMemoryBlock {
  uint8_t* pointer;
  int64_t bytes;
  uint64_t word;
};
static_assert(sizeof(RewindableMemoryBlock) == 24);
static_assert(offsetof(RewindableMemoryBlock, bytes) == 8);
static_assert(offsetof(RewindableMemoryBlock, word) == 16);

inline constexpr int kRewindableCurrentBits = 40;
inline constexpr uint64_t kRewindableCurrentMask = (uint64_t{1} << kRewindableCurrentBits) - 1;

// State of the allocator served by RewindableAllocator.Try: a bump allocator
// over a chain of blocks that only grows until the host rewinds it.
struct RewindableAllocatorState {
  int32_t spinLock;  // 0 free, 1 held; taken only to append a block
  int32_t unused4;
  RewindableMemoryBlock* blocks;
  // Records `blocks` can hold. Growth that would append past it is refused.
  int32_t blockCapacity;
  int32_t unused20;
  int32_t last;  // index of the newest block
  int32_t used;  // highest index of a block that has served an allocation
  uint8_t enableBlockFree;
  uint8_t reachedMaxBlockSize;  // a block of 64 MiB or more exists
  uint8_t unused34[6];
};
static_assert(sizeof(RewindableAllocatorState) == 40);
static_assert(offsetof(RewindableAllocatorState, blocks) == 8);
static_assert(offsetof(RewindableAllocatorState, blockCapacity) == 16);
static_assert(offsetof(RewindableAllocatorState, last) == 24);
static_assert(offsetof(RewindableAllocatorState, used) == 28);
static_assert(offsetof(RewindableAllocatorState, enableBlockFree) == 32);
static_assert(offsetof(RewindableAllocatorState, reachedMaxBlockSize) == 33);

inline constexpr int kSlabOccupancyWords = 1023;

// State of the allocator served by SlabAllocator.Try: equal slabs of
// 2^log2SlabSize bytes carved from `storage`, one occupancy bit per slab.
struct SlabAllocatorState {
  AllocatorHandle handle;
  uint32_t unused4;
  Block storage;  // only `pointer` is read
  int32_t log2SlabSize;
  int32_t unused44;
  uint16_t occupiedWordCount;
  uint16_t unused50;
  uint32_t occupied[kSlabOccupancyWords];  // bit b of word w: slab 32w + b in use
  int64_t budgetBytes;
  int64_t allocatedBytes;
};
static_assert(sizeof(SlabAllocatorState) == 4160);
static_assert(offsetof(SlabAllocatorState, storage) == 8);
static_assert(offsetof(SlabAllocatorState, log2SlabSize) == 40);
static_assert(offsetof(SlabAllocatorState, occupiedWordCount) == 48);
static_assert(offsetof(SlabAllocatorState, occupied) == 52);
static_assert(offsetof(SlabAllocatorState, budgetBytes) == 4144);
static_assert(offsetof(SlabAllocatorState, allocatedBytes) == 4152);

// --- container records ---------------------------------------------------------

using UnsafeText = UnsafeList<uint8_t>;

struct UnsafeBitArray {
  uint64_t* words;
  uint64_t lengthData;
  AllocatorHandle allocator;  // of the words
  uint32_t padding;
};
static_assert(sizeof(UnsafeBitArray) == 24);
static_assert(offsetof(UnsafeBitArray, lengthData) == 8);
static_assert(offsetof(UnsafeBitArray, allocator) == 16);

struct UnsafeRingQueue {
  int32_t* items;
  AllocatorHandle allocator;
  uint8_t unused12[20];
};
static_assert(sizeof(UnsafeRingQueue) == 32);
static_assert(offsetof(UnsafeRingQueue, allocator) == 8);

// Queue blocks are chained through their first 8 bytes.
struct UnsafeQueueBlock {
  UnsafeQueueBlock* next;
};

struct UnsafeQueueData {
  UnsafeQueueBlock* firstBlock;
  uint8_t unused8[24];
};
static_assert(sizeof(UnsafeQueueData) == 32);

struct UnsafeQueue {
  UnsafeQueueData* data;
  AllocatorHandle allocator;
  uint32_t padding;
};
static_assert(sizeof(UnsafeQueue) == 16);
static_assert(offsetof(UnsafeQueue, allocator) == 8);

// HashMapHelper and UnsafeParallelHashMapData: skarp/hash_map.h.

// --- job data ------------------------------------------------------------------

// Counts to start offsets; the output list (of InstanceHandle) is resized
// to the total.
struct CountsToOffsetsJobData {
  NativeArray<int32_t> counts;
  NativeArray<int32_t> offsets;
  NativeList<uint32_t> output;
};
static_assert(sizeof(CountsToOffsetsJobData) == 40);
static_assert(offsetof(CountsToOffsetsJobData, offsets) == 16);
static_assert(offsetof(CountsToOffsetsJobData, output) == 32);

// Disposal jobs that name only the container.
template <class T>
struct DisposeJobData {
  T* target;
};
static_assert(sizeof(DisposeJobData<void>) == 8);

// Disposal jobs that carry the handle of what they release.
template <class T>
struct DisposeWithAllocatorJobData {
  T* target;
  AllocatorHandle allocator;
  uint32_t padding;
};
static_assert(sizeof(DisposeWithAllocatorJobData<void>) == 16);
static_assert(offsetof(DisposeWithAllocatorJobData<void>, allocator) == 8);

using DisposeListJobData = DisposeJobData<UnsafeList<int32_t>>;
using DisposeTextJobData = DisposeJobData<UnsafeText>;
using DisposeBitArrayJobData = DisposeWithAllocatorJobData<UnsafeBitArray>;  // the handle is the header's
using DisposeRingQueueJobData = DisposeJobData<UnsafeRingQueue>;
using DisposeQueueJobData = DisposeJobData<UnsafeQueue>;
using DisposeQueueDataJobData = DisposeWithAllocatorJobData<UnsafeQueueData>;
using DisposeHashMapJobData = DisposeJobData<HashMapHelper>;
using DisposeParallelHashMapDataJobData = DisposeWithAllocatorJobData<UnsafeParallelHashMapData>;
using DisposeAllocationJobData = DisposeWithAllocatorJobData<void>;

}  // namespace skarp
