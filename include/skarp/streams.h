// UnsafeStream set-up and release, the lock-free ArrayOfArrays and the
// deferred-release allocator's state.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

inline constexpr int32_t kStreamBlockSize = 4096;
inline constexpr int32_t kStreamRangeSize = 24;

// An UnsafeStream record is a Block: `pointer` is the block data, `allocator`
// its allocator and `alignmentLog2` its alignment.
using UnsafeStream = Block;

// A stream block: 4096 bytes whose first 8 point to the next block of the chain.
struct UnsafeStreamBlock {
  UnsafeStreamBlock* next;
  uint8_t data[kStreamBlockSize - 8];
};
static_assert(sizeof(UnsafeStreamBlock) == kStreamBlockSize);

struct UnsafeStreamBlockData {
  AllocatorHandle allocator;  // of the stream blocks
  uint32_t unused4;
  UnsafeStreamBlock** blockHeads;  // per writer: first block of its chain, or null
  int32_t blockHeadCount;
  int32_t unused20;
  Block ranges;  // rangeCount records of 24 bytes
  int32_t rangeCount;
  int32_t unused60;
};
static_assert(sizeof(UnsafeStreamBlockData) == 64);
static_assert(offsetof(UnsafeStreamBlockData, blockHeads) == 8);
static_assert(offsetof(UnsafeStreamBlockData, blockHeadCount) == 16);
static_assert(offsetof(UnsafeStreamBlockData, ranges) == 24);
static_assert(offsetof(UnsafeStreamBlockData, rangeCount) == 56);

// AllocateStreamRangesJob[0]..[4]. The range count comes from:
//   [0], [1]  array.data[0], unless array.length is 0 (then nothing happens)
//   [2]       *count
//   [3], [4]  list->length
struct AllocateStreamRangesJobData {
  UnsafeStream stream;
  union {
    NativeArray<int32_t> array;
    const int32_t* count;
    const UnsafeList<int32_t>* list;
  };
};
static_assert(sizeof(AllocateStreamRangesJobData) == 48);
static_assert(offsetof(AllocateStreamRangesJobData, array) == 32);
static_assert(offsetof(AllocateStreamRangesJobData, array.length) == 40);

// DisposeStreamJob and DeallocateStreamJob.
struct DisposeStreamJobData {
  UnsafeStream stream;
};
static_assert(sizeof(DisposeStreamJobData) == 32);

// A two-level array of 64-bit values that many threads append to: value i
// lives at blocks[i >> shift][i & (2^shift - 1)], shift = log2BlockLength & 31.
struct ArrayOfArrays {
  AllocatorHandle allocator;  // of the element blocks
  int32_t length;
  int32_t unused8;
  int32_t log2BlockLength;
  int32_t blockCapacity;  // entries of the block table
  int32_t unused20;
  uint64_t** blocks;  // the block table, null entries until a block exists
};
static_assert(sizeof(ArrayOfArrays) == 32);
static_assert(offsetof(ArrayOfArrays, length) == 4);
static_assert(offsetof(ArrayOfArrays, log2BlockLength) == 12);
static_assert(offsetof(ArrayOfArrays, blockCapacity) == 16);
static_assert(offsetof(ArrayOfArrays, blocks) == 24);

// State of DeferredReleaseAllocator.Try: every pointer handed out and every
// pointer given back is recorded; the owner releases them.
struct DeferredReleaseAllocatorState {
  ArrayOfArrays handedOut;
  ArrayOfArrays toRelease;
  int32_t unused64;
  AllocatorHandle backing;  // provides the memory
};
static_assert(sizeof(DeferredReleaseAllocatorState) == 72);
static_assert(offsetof(DeferredReleaseAllocatorState, toRelease) == 32);
static_assert(offsetof(DeferredReleaseAllocatorState, backing) == 68);

}  // namespace skarp
