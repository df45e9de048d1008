// Lays the draw batches out range by range: ranges in list order, the
// batches of a range in ascending batch index, and every batch a run of
// instance slots right after the previous batch's. Runs once batching
// changed and before the draw output reads the offsets. One thread.
#include "draw_batching.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(AssignDrawOffsetsJob) {
  const auto& data = *static_cast<const AssignDrawOffsetsJobData*>(jobData);
  UnsafeList<DrawRange>& drawRanges = *data.drawRanges.list;
  UnsafeList<DrawBatch>& batches = *data.drawBatches.list;

  int32_t drawOffset = 0;
  for (int32_t r = 0; r < drawRanges.length; ++r) {
    drawRanges.data[r].drawOffset = drawOffset;
    drawOffset += drawRanges.data[r].drawCount;
  }

  // Batches placed so far in each range.
  constexpr AllocatorHandle kTemp = {kAllocatorTemp, 0};
  int32_t* placed = nullptr;
  if (drawRanges.length > 0) {
    placed = static_cast<int32_t*>(Allocate(kTemp, drawRanges.length, sizeof(int32_t), 4));
    __builtin_memset(placed, 0, sizeof(int32_t) * static_cast<uint32_t>(drawRanges.length));
  }
  if (data.rangeHash.data->allocatedCount > 0) {
    for (int32_t b = 0; b < batches.length; ++b) {
      int32_t r;
      if (!RangeIndexMap::TryGetValue(data.rangeHash.data, batches.data[b].key.range, &r)) continue;
      data.drawBatchIndices.data[drawRanges.data[r].drawOffset + placed[r]] = b;
      ++placed[r];
    }
  }

  int32_t instanceOffset = 0;
  for (int32_t k = 0; k < data.drawBatchIndices.length; ++k) {
    DrawBatch& batch = batches.data[data.drawBatchIndices.data[k]];
    batch.instanceOffset = instanceOffset;
    instanceOffset += batch.instanceCount;
  }
  if (placed != nullptr) Free(kTemp, placed, sizeof(int32_t), drawRanges.length, 2);
}

SKARP_END_VARIANT
