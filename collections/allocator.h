// Allocation through allocator handles: indices below 64 go to the host's
// tracked allocator, higher indices to the allocator functions the host
// registered in the shared table (a request travels as a Block). Every
// container operation allocates and releases through these functions.
#pragma once
#include "kernel.h"

SKARP_BEGIN_VARIANT

inline constexpr int32_t kContainerAlignment = 64;
inline constexpr uint8_t kContainerAlignmentLog2 = 6;
inline constexpr AllocatorHandle kInvalidAllocator = {kAllocatorInvalid, 0};
inline constexpr AllocatorHandle kPersistentAllocator = {kAllocatorPersistent, 0};

inline uint8_t Log2(uint32_t powerOfTwo) { return static_cast<uint8_t>(__builtin_ctz(powerOfTwo)); }

// The handle as one 32-bit value: containers release their storage only
// when it is above 1 (neither `Invalid` nor `None`).
inline uint32_t HandleValue(AllocatorHandle handle) {
  return static_cast<uint32_t>(handle.index) | static_cast<uint32_t>(handle.version) << 16;
}
inline bool OwnsStorage(AllocatorHandle handle) { return HandleValue(handle) > 1; }

// List and stream operations hand the host only the allocator's index.
inline AllocatorHandle HostIndexOnly(AllocatorHandle handle) {
  if (handle.index < kFirstCustomAllocatorIndex) handle.version = 0;
  return handle;
}

inline void CallTableAllocator(Block* block) {
  const TableEntry& entry = skarp_allocator_table[block->allocator.index];
  entry.function(entry.state, block);  // the status is not needed: a refusal leaves the pointer null
}

// A request that comes back empty ends the kernel through the host: every
// caller would go on to write through the pointer.
inline void* Allocate(AllocatorHandle handle, int64_t itemCount, int32_t itemSize, int32_t alignment) {
  void* pointer;
  if (handle.index < kFirstCustomAllocatorIndex) {
    pointer = Host<hostfn::MallocTracked>(skarp_slot_MallocTracked)(itemCount * itemSize, alignment, handle, 1, 0);
  } else {
    Block block = {};
    block.itemCount = static_cast<int32_t>(itemCount);
    block.allocator = handle;
    block.itemSize = itemSize;
    block.alignmentLog2 = Log2(static_cast<uint32_t>(alignment));
    CallTableAllocator(&block);
    pointer = block.pointer;
  }
  if (pointer == nullptr && itemCount * itemSize > 0) AbortInvalidOperation(skarp_string_AllocationFailed);
  return pointer;
}

// Release as most containers do: every host index, `None` included, reaches
// FreeTracked with the whole handle.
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
  CallTableAllocator(&block);
}

// Release as lists and streams do: `None` means no allocator, and only the
// index travels to the host.
inline void FreeSkipNone(AllocatorHandle handle, void* pointer, int32_t itemSize, int32_t allocatedItemCount,
                         uint8_t alignmentLog2) {
  if (handle.index == kAllocatorNone) return;
  Free(HostIndexOnly(handle), pointer, itemSize, allocatedItemCount, alignmentLog2);
}

SKARP_END_VARIANT
