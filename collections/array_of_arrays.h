// ArrayOfArrays.LockfreeAdd: appends a 64-bit value from any thread. The
// position comes from one atomic add; a missing block is installed by
// compare-and-swap, and a thread that loses that race offers its block to
// the next three slots (where later values will need one) before giving it
// back.
#pragma once
#include "allocator.h"
#include "skarp/streams.h"

SKARP_BEGIN_VARIANT

// Returns false, storing nothing, when the value's block would lie past the
// block table.
inline bool TryLockfreeAdd(ArrayOfArrays* array, uint64_t value) {
  const int32_t i = __atomic_fetch_add(&array->length, 1, __ATOMIC_RELAXED);
  const int shift = array->log2BlockLength & 31;
  const int32_t b = i >> shift;
  if (i < 0 || b >= array->blockCapacity) return false;
  uint64_t** const table = array->blocks;
  if (__atomic_load_n(&table[b], __ATOMIC_ACQUIRE) == nullptr) {
    auto* const block = static_cast<uint64_t*>(Allocate(array->allocator, 1, 8 << shift, 64));
    const int32_t end = Min(b + 4, array->blockCapacity);
    bool installed = false;
    for (int32_t s = b; s < end && !installed; ++s) {
      uint64_t* expected = nullptr;
      installed = __atomic_compare_exchange_n(&table[s], &expected, block, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    if (!installed) Free(array->allocator, block, 1, 1, 6);
  }
  __atomic_load_n(&table[b], __ATOMIC_ACQUIRE)[i & ((1 << shift) - 1)] = value;
  return true;
}

// Silently dropping the value would lose it (for the deferred-release
// allocator: leak the memory), so a full table ends the kernel.
inline void LockfreeAdd(ArrayOfArrays* array, uint64_t value) {
  if (!TryLockfreeAdd(array, value)) AbortInvalidOperation(skarp_string_ArrayOfArraysFull);
}

SKARP_END_VARIANT
