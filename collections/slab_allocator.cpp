// SlabAllocator.Try: equal slabs carved from one storage block, one
// occupancy bit per slab, the lowest free slab first, under a byte budget.
// One thread at a time.
#include "allocator.h"
#include "skarp/containers.h"

SKARP_BEGIN_VARIANT

SKARP_ALLOCATOR(SlabAllocator_Try) {
  auto& slabs = *static_cast<SlabAllocatorState*>(state);
  auto* const storage = static_cast<uint8_t*>(slabs.storage.pointer);
  const int64_t bytes = static_cast<int64_t>(block->itemCount) * block->itemSize;
  const int64_t slabSize = int64_t{1} << slabs.log2SlabSize;

  if (block->pointer != nullptr) {
    if (bytes != 0) return -1;  // no resizing
    const uint64_t slab = static_cast<uint64_t>(static_cast<uint8_t*>(block->pointer) - storage) >> slabs.log2SlabSize;
    slabs.occupied[slab / 32] &= ~(1u << (slab & 31));
    block->pointer = nullptr;
    slabs.allocatedBytes -= static_cast<int64_t>(block->itemSize) * block->allocatedItemCount;
    block->allocatedItemCount = 0;
    return 0;
  }

  if (slabs.allocatedBytes + bytes > slabs.budgetBytes) return -2;
  if (bytes > slabSize) return -1;
  for (uint32_t w = 0; w < slabs.occupiedWordCount; ++w) {
    const uint32_t word = slabs.occupied[w];
    if (word == ~0u) continue;
    const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(~word));
    slabs.occupied[w] = word | (1u << bit);
    block->pointer = storage + (static_cast<uint64_t>(32 * w + bit) << slabs.log2SlabSize);
    block->allocatedItemCount = static_cast<int32_t>(slabSize / block->itemSize);
    slabs.allocatedBytes += bytes;
    return 0;
  }
  return -1;
}

SKARP_END_VARIANT
