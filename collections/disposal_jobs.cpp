// Single jobs with which the host has containers released on a worker
// thread. Each releases through the container's allocator handle; the
// ones that test for a missing record abort with the container's message
// and release nothing.
#include "list.h"
#include "skarp/containers.h"

// The container jobs release inner storage before the record that points to it, because the record
// holds the pointers and often the allocator handle needed to do so. Some jobs take the handle
// from the container, others from the job data. The item sizes, counts and alignments passed along
// matter only to registered allocators; host allocators receive just the pointer and the handle.
SKARP_BEGIN_VARIANT
namespace {

template <class T>
T& Required(T* record, const char* message) {
  // The abort must not return, because the next line dereferences the record.
  if (record == nullptr) AbortInvalidOperation(message);
  return *record;
}

// Queue blocks, first to last, then the queue data itself.
void ReleaseQueueData(UnsafeQueueData* queueData, AllocatorHandle allocator) {
  for (UnsafeQueueBlock* block = queueData->firstBlock; block != nullptr;) {
    // The link lives inside the block, so it has to be read before the block is released.
    UnsafeQueueBlock* const next = block->next;
    Free(allocator, block, 16, 1, kContainerAlignmentLog2);
    block = next;
  }
  Free(allocator, queueData, sizeof(UnsafeQueueData), 1, kContainerAlignmentLog2);
}

void DisposeParallelHashMapData(const DisposeParallelHashMapDataJobData& data) {
  // Values, keys, chain links and buckets share one block that starts at values, so this one call
  // releases them all. A null pointer means no storage was allocated.
  if (data.target->values != nullptr) Free(data.allocator, data.target->values, 1, 1, kContainerAlignmentLog2);
  Free(data.allocator, data.target, 48, 1, kContainerAlignmentLog2);
}

}  // namespace

SKARP_JOB(DisposeListJob) {
  UnsafeList<int32_t>* const list = static_cast<DisposeListJobData*>(jobData)->target;
  const AllocatorHandle allocator = DisposeListElements(*list, kListElementsReleaseAlignmentLog2);
  // With a `None` handle the list record is left alone.
  FreeSkipNone(allocator, list, sizeof(UnsafeList<int32_t>), 1, 3);
}

SKARP_JOB(DisposeTextJob) {
  UnsafeText& text = Required(static_cast<DisposeTextJobData*>(jobData)->target, skarp_string_UnsafeTextDestroyed);
  const AllocatorHandle allocator = DisposeListElements(text, 0);
  Free(allocator, &text, sizeof(UnsafeText), 1, kContainerAlignmentLog2);
}

SKARP_JOB(DisposeBitArrayJob) {
  const auto& data = *static_cast<DisposeBitArrayJobData*>(jobData);
  UnsafeBitArray& bits = Required(data.target, skarp_string_UnsafeBitArrayDestroyed);
  if (bits.words != nullptr) {
    // Words under an `Invalid` or `None` handle are not owned here: the pointer is cleared but the
    // memory is not released.
    if (OwnsStorage(bits.allocator)) {
      Free(bits.allocator, bits.words, 8, 1, kContainerAlignmentLog2);
      bits.allocator = kInvalidAllocator;
    }
    bits.words = nullptr;
    bits.lengthData = 0;
  }
  // Uses the job's handle, since the one in the record may just have been set to invalid.
  Free(data.allocator, &bits, sizeof(UnsafeBitArray), 1, kContainerAlignmentLog2);
}

SKARP_JOB(DisposeRingQueueJob) {
  UnsafeRingQueue& queue =
      Required(static_cast<DisposeRingQueueJobData*>(jobData)->target, skarp_string_UnsafeRingQueueDestroyed);
  // Copied first because the record's handle is overwritten below, while the record itself still
  // has to be released through it.
  const AllocatorHandle allocator = queue.allocator;
  if (queue.items != nullptr) {
    if (OwnsStorage(allocator)) {
      Free(allocator, queue.items, 4, 1, kContainerAlignmentLog2);
      queue.allocator = kInvalidAllocator;
    }
    queue.items = nullptr;
  }
  Free(allocator, &queue, sizeof(UnsafeRingQueue), 1, kContainerAlignmentLog2);
}

SKARP_JOB(DisposeQueueJob) {
  UnsafeQueue& queue = Required(static_cast<DisposeQueueJobData*>(jobData)->target, skarp_string_UnsafeQueueDestroyed);
  if (queue.data != nullptr) {
    ReleaseQueueData(queue.data, queue.allocator);
    queue.data = nullptr;
  }
  Free(queue.allocator, &queue, sizeof(UnsafeQueue), 1, kContainerAlignmentLog2);
}

SKARP_JOB(DisposeQueueDataJob) {
  const auto& data = *static_cast<DisposeQueueDataJobData*>(jobData);
  // The target must not be null: its first block is read without a test, which DisposeQueueJob
  // makes before the same call.
  ReleaseQueueData(data.target, data.allocator);
}

SKARP_JOB(DisposeHashMapJob) {
  HashMapHelper& map = Required(static_cast<DisposeHashMapJobData*>(jobData)->target, skarp_string_HashContainerDestroyed);
  const AllocatorHandle allocator = map.allocator;
  // The keys, next and buckets pointers lie inside this block, so they are only cleared, never
  // released separately.
  if (map.data != nullptr) Free(allocator, map.data, 1, 1, kContainerAlignmentLog2);
  map.data = nullptr;
  map.keys = nullptr;
  map.next = nullptr;
  map.buckets = nullptr;
  map.count = 0;
  map.bucketCount = 0;
  Free(allocator, &map, sizeof(HashMapHelper), 1, kContainerAlignmentLog2);
}

// Two entries of the same job, one per instantiation the host schedules.
SKARP_JOB(DisposeParallelHashMapDataJob_0) {
  DisposeParallelHashMapData(*static_cast<DisposeParallelHashMapDataJobData*>(jobData));
}

SKARP_JOB(DisposeParallelHashMapDataJob_1) {
  DisposeParallelHashMapData(*static_cast<DisposeParallelHashMapDataJobData*>(jobData));
}

SKARP_JOB(DisposeAllocationJob) {
  const auto& data = *static_cast<DisposeAllocationJobData*>(jobData);
  if (data.target != nullptr) Free(data.allocator, data.target, 1, 1, kContainerAlignmentLog2);
}

SKARP_JOB(DisposeAllocationSkipNoneJob) {
  const auto& data = *static_cast<DisposeAllocationJobData*>(jobData);
  // Differs from DisposeAllocationJob for a `None` handle: that job still calls the host, this one
  // leaves the memory untouched.
  if (data.target != nullptr) FreeSkipNone(data.allocator, data.target, 1, 1, 0);
}

SKARP_END_VARIANT
