// UnsafeStream set-up of the range array and release of the whole stream.
// The block data, its chains of 4096-byte blocks and its range array each
// belong to an allocator of their own; the host's writers fill the rest.
#include "allocator.h"
#include "skarp/streams.h"

SKARP_BEGIN_VARIANT
namespace {

void AllocateStreamRanges(UnsafeStream& stream, int32_t count) {
  if (count < 1) return;
  auto* const data = static_cast<UnsafeStreamBlockData*>(stream.pointer);
  Block ranges = {};
  ranges.pointer = Allocate(HostIndexOnly(stream.allocator), count, kStreamRangeSize, 64);
  ranges.itemCount = count;
  ranges.allocator = stream.allocator;
  ranges.itemSize = kStreamRangeSize;
  ranges.allocatedItemCount = count;
  ranges.alignmentLog2 = 6;
  data->ranges = ranges;
  data->rangeCount = count;
  __builtin_memset(ranges.pointer, 0, static_cast<size_t>(ranges.allocatedItemCount) * ranges.itemSize);
}

// Releases the memory a Block describes. A custom allocator receives the
// Block itself and updates it; on the host path `None` releases nothing.
void ReleaseBlock(Block& block) {
  if (block.allocator.index >= kFirstCustomAllocatorIndex) {
    CallTableAllocator(&block);
    return;
  }
  if (block.pointer != nullptr && block.allocator.index != kAllocatorNone) {
    Host<hostfn::FreeTracked>(skarp_slot_FreeTracked)(block.pointer, HostIndexOnly(block.allocator));
  }
  block.pointer = nullptr;
  block.allocatedItemCount = 0;
}

// UnsafeStream.Deallocate
void Deallocate(UnsafeStream& stream) {
  auto* const data = static_cast<UnsafeStreamBlockData*>(stream.pointer);
  if (data == nullptr) return;
  for (int32_t i = 0; i < data->blockHeadCount; ++i) {
    for (UnsafeStreamBlock* block = data->blockHeads[i]; block != nullptr;) {
      UnsafeStreamBlock* const next = block->next;
      Free(data->allocator, block, 1, kStreamBlockSize, 6);
      block = next;
    }
  }
  if (data->rangeCount > 0) {
    data->ranges.itemCount = 0;
    ReleaseBlock(data->ranges);
  }
  stream.itemCount = 0;
  ReleaseBlock(stream);
  __builtin_memset(&stream, 0, sizeof stream);
}

}  // namespace

SKARP_JOB(AllocateStreamRangesJob_0) {
  auto& data = *static_cast<AllocateStreamRangesJobData*>(jobData);
  if (data.array.length != 0) AllocateStreamRanges(data.stream, data.array.data[0]);
}
SKARP_JOB(AllocateStreamRangesJob_1) {
  auto& data = *static_cast<AllocateStreamRangesJobData*>(jobData);
  if (data.array.length != 0) AllocateStreamRanges(data.stream, data.array.data[0]);
}
SKARP_JOB(AllocateStreamRangesJob_2) {
  auto& data = *static_cast<AllocateStreamRangesJobData*>(jobData);
  AllocateStreamRanges(data.stream, *data.count);
}
SKARP_JOB(AllocateStreamRangesJob_3) {
  auto& data = *static_cast<AllocateStreamRangesJobData*>(jobData);
  AllocateStreamRanges(data.stream, data.list->length);
}
SKARP_JOB(AllocateStreamRangesJob_4) {
  auto& data = *static_cast<AllocateStreamRangesJobData*>(jobData);
  AllocateStreamRanges(data.stream, data.list->length);
}

SKARP_JOB(DisposeStreamJob) {
  auto& stream = static_cast<DisposeStreamJobData*>(jobData)->stream;
  if (stream.pointer != nullptr) Deallocate(stream);
}

SKARP_JOB(DeallocateStreamJob) { Deallocate(static_cast<DisposeStreamJobData*>(jobData)->stream); }

SKARP_END_VARIANT
