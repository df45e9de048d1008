// Job data of the frame's own entries.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// Counts byte values of one radix pass: one row of 256 counters per work index.
struct ByteHistogramJobData {
  int32_t byteIndex;  // 0 = least significant; only bits 0 and 1 are used
  int32_t unused4;
  int32_t chunkSize;  // keys per work index
  int32_t unused12;
  const int32_t* keys;
  int32_t keyCount;
  int32_t unused28;
  int32_t* histograms;
};
static_assert(sizeof(ByteHistogramJobData) == 40);
static_assert(offsetof(ByteHistogramJobData, chunkSize) == 8);
static_assert(offsetof(ByteHistogramJobData, keys) == 16);
static_assert(offsetof(ByteHistogramJobData, keyCount) == 24);
static_assert(offsetof(ByteHistogramJobData, histograms) == 32);

// State of the stack allocator served by StackAllocatorTry.
struct StackAllocatorState {
  AllocatorHandle handle;
  uint32_t padding;
  Block storage;  // pointer, itemCount and itemSize are read
  int64_t top;    // bytes in use from storage.pointer
};
static_assert(sizeof(StackAllocatorState) == 48);
static_assert(offsetof(StackAllocatorState, storage) == 8);
static_assert(offsetof(StackAllocatorState, top) == 40);

}  // namespace skarp
