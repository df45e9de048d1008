// Allocation through allocator handles: indices below 64 go to the host's
// tracked allocator, higher indices to the allocator functions the host
// registered in the shared table (a request travels as a Block). Every
// container operation allocates and releases through these two functions.
#pragma once
#include "kernel.h"

SKARP_BEGIN_VARIANT

inline uint8_t Log2(uint32_t powerOfTwo) { return static_cast<uint8_t>(__builtin_ctz(powerOfTwo)); }

inline void* Allocate(AllocatorHandle handle, int64_t itemCount, int32_t itemSize, int32_t alignment) {
  if (handle.index < kFirstCustomAllocatorIndex) {
    return Host<hostfn::MallocTracked>(skarp_slot_MallocTracked)(itemCount * itemSize, alignment, handle, 1, 0);
  }
  Block block = {};
  block.itemCount = static_cast<int32_t>(itemCount);
  block.allocator = handle;
  block.itemSize = itemSize;
  block.alignmentLog2 = Log2(static_cast<uint32_t>(alignment));
  const TableEntry& entry = skarp_allocator_table[handle.index];
  entry.function(entry.state, &block);  // a refusal leaves the pointer null
  return block.pointer;
}

// Release as most containers do: every host index, `None` included, reaches
// FreeTracked.
inline void Free(AllocatorHandle handle, void* pointer, int32_t itemSize, int32_t allocatedItemCount,
                 uint8_t alignmentLog2) {
  if (handle.index < kFirstCustomAllocatorIndex) {
    Host<hostfn::FreeTracked>(skarp_slot_FreeTracked)(pointer, handle);
    return;
  }
  Block block = {};
  block.pointer = pointer;
  block.allocator = handle;
  block.itemSize = itemSize;
  block.allocatedItemCount = allocatedItemCount;
  block.alignmentLog2 = alignmentLog2;
  const TableEntry& entry = skarp_allocator_table[handle.index];
  entry.function(entry.state, &block);
}

// Release as lists and streams do: `None` means no allocator, and only the
// index travels to the host.
inline void FreeSkipNone(AllocatorHandle handle, void* pointer, int32_t itemSize, int32_t allocatedItemCount,
                         uint8_t alignmentLog2) {
  if (handle.index == kAllocatorNone) return;
  if (handle.index < kFirstCustomAllocatorIndex) handle.version = 0;
  Free(handle, pointer, itemSize, allocatedItemCount, alignmentLog2);
}

SKARP_END_VARIANT
