// Small entries the host calls directly: a constant, MXCSR access and the
// try function of a stack allocator.
#include "kernel.h"
#include "skarp/frame_jobs.h"

SKARP_BEGIN_VARIANT

SKARP_ENTRY(ReturnOne, int32_t, ()) { return 1; }

// The raw MXCSR image of the calling thread; bits 16-31 must be clear.
SKARP_ENTRY(SetFloatingPointControlWord, void, (uint32_t value)) { __builtin_ia32_ldmxcsr(value); }

SKARP_ENTRY(GetFloatingPointControlWord, uint32_t, ()) { return __builtin_ia32_stmxcsr(); }

// A bump allocator over host-owned storage: allocations are packed at byte
// granularity (alignment is not applied) and only the most recent one can
// be released. Resizing is refused. One thread at a time.
SKARP_ALLOCATOR(StackAllocatorTry) {
  auto* stack = static_cast<StackAllocatorState*>(state);
  const int64_t size = static_cast<int64_t>(block->itemCount) * block->itemSize;
  uint8_t* const base = static_cast<uint8_t*>(stack->storage.pointer);
  if (block->pointer == nullptr) {
    const int64_t capacity = static_cast<int64_t>(stack->storage.itemCount) * stack->storage.itemSize;
    if (stack->top + size > capacity) return -1;
    block->pointer = base + stack->top;
    block->allocatedItemCount = block->itemCount;
    stack->top += size;
    return 0;
  }
  if (block->itemCount != 0 && block->itemSize != 0) return -1;
  const int64_t offset = static_cast<uint8_t*>(block->pointer) - base;
  const int64_t allocatedBytes = static_cast<int64_t>(block->allocatedItemCount) * block->itemSize;
  if (offset != stack->top - allocatedBytes) return -1;
  stack->top = offset;
  block->pointer = nullptr;
  block->allocatedItemCount = 0;
  return 0;
}

SKARP_END_VARIANT
