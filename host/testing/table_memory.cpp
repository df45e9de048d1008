/*
 * Backs one allocator-table entry with the host's memory: the constructor registers a callback
 * without state of its own, which allocates or releases according to the block it receives, and
 * the destructor unregisters that index.
 */
#include "table_memory.h"

#include "integration/custom_allocators.h"
#include "integration/host_functions.h"

namespace skarp::host {

namespace {

int32_t TryTableMemory(void*, Block* block) {
  HostFunctions& functions = HostFunctions::Instance();
  if (block->pointer != nullptr) {
    if (block->itemCount != 0) return -1;  // no resizing
    functions.Free(block->pointer, block->allocator);
    block->pointer = nullptr;
    block->allocatedItemCount = 0;
    return 0;
  }
  const int64_t bytes = int64_t{block->itemCount} * block->itemSize;
  // The alignment arrives as an exponent, so alignmentLog2 = 4 asks for 1 << 4 = 16 bytes.
  block->pointer = functions.Allocate(bytes, 1 << block->alignmentLog2, block->allocator, AllocationSource::Table);
  if (block->pointer == nullptr) return -1;
  block->allocatedItemCount = block->itemCount;
  return 0;
}

}  // namespace

TableMemory::TableMemory(uint16_t index) : handle_(RegisterCustomAllocator(index, &TryTableMemory, nullptr)) {}

TableMemory::~TableMemory() { HostFunctions::Instance().UnregisterAllocator(handle_.index); }

}  // namespace skarp::host
