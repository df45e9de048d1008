// DeferredReleaseAllocator.Try: memory comes from the backing allocator and
// every pointer handed out or given back is recorded in a lock-free array;
// nothing is released here, the owner does that later.
#include "array_of_arrays.h"

SKARP_BEGIN_VARIANT

SKARP_ALLOCATOR(DeferredReleaseAllocator_Try) {
  auto* const deferred = static_cast<DeferredReleaseAllocatorState*>(state);
  if (block->pointer != nullptr) {
    if (block->itemCount != 0) return -1;  // resizing is not supported
    LockfreeAdd(&deferred->toRelease, reinterpret_cast<uint64_t>(block->pointer));
    block->pointer = nullptr;
    block->allocatedItemCount = 0;
    return 0;
  }
  const int64_t bytes = static_cast<int64_t>(block->itemCount) * block->itemSize;
  if (bytes == 0) return 0;
  const uint8_t alignmentLog2 = Max<uint8_t>(block->alignmentLog2, 6);
  const AllocatorHandle backing = deferred->backing;
  void* memory;
  if (backing.index < kFirstCustomAllocatorIndex) {
    memory = Host<hostfn::MallocTracked>(skarp_slot_MallocTracked)(bytes, 1 << alignmentLog2, backing, 1, 0);
  } else {
    // The request travels as one item of `bytes` bytes; a size that does not
    // fit the 32-bit item size would come back too small.
    if (bytes > INT32_MAX) return -1;
    Block request = {};
    request.itemCount = 1;
    request.allocator = backing;
    request.itemSize = static_cast<int32_t>(bytes);
    request.alignmentLog2 = alignmentLog2;
    CallTableAllocator(&request);
    memory = request.pointer;
  }
  if (!TryLockfreeAdd(&deferred->handedOut, reinterpret_cast<uint64_t>(memory))) {
    // Unrecorded memory would never be released: give it back, then stop.
    Free(backing, memory, static_cast<int32_t>(bytes), 1, alignmentLog2);
    AbortInvalidOperation(skarp_string_ArrayOfArraysFull);
  }
  block->pointer = memory;
  block->allocatedItemCount = block->itemCount;
  return 0;
}

SKARP_END_VARIANT
