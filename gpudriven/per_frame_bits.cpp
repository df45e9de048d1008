// Once-per-frame bookkeeping of the moved bits, and the list of instances
// a light-probe query needs. AdvanceMovedBitsJob rolls this frame's moved
// bits into the previous frame's and lists the rows that have just come to
// rest; CollectProbeLitInstancesJob picks the probe-lit instances out of a
// handle list with their positions and cached tetrahedra.
#include "selection_blocks.h"
#include "skarp/culling.h"

SKARP_BEGIN_VARIANT
namespace {

// Rows 64w .. 64w + 63 that lie below the row count.
inline uint64_t LiveRowsOfWord(int32_t count, int32_t w) {
  const int64_t rows = int64_t{count} - int64_t{w} * 64;
  if (rows >= 64) return ~uint64_t{0};
  return rows <= 0 ? 0 : (uint64_t{1} << rows) - 1;
}

}  // namespace

// One word per index: each word belongs to one work index, so plain stores.
SKARP_JOB(AdvanceMovedBitsJob) {
  auto& data = *static_cast<AdvanceMovedBitsJobData*>(jobData);
  CPUInstanceData& table = data.instanceData;
  const int32_t count = table.instanceCount.data[0];
  uint64_t* const moved = table.movedBits.words.data;
  uint64_t* const prevMoved = table.prevFrameMovedBits.words.data;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t w = begin; w < end; ++w) {
      const uint64_t live = LiveRowsOfWord(count, w);
      const uint64_t current = moved[w], previous = prevMoved[w];
      moved[w] = 0;
      prevMoved[w] = current & live;
      const uint64_t stopped = ~current & previous & live;
      WriteSelected(stopped, data.stoppedCounter, data.outputBase, [&](int32_t b, int32_t slot) {
        data.stoppedHandles.data[slot] = table.instances.data[64 * w + b];
      });
    }
  });
}

SKARP_JOB(CollectProbeLitInstancesJob) {
  auto& data = *static_cast<CollectProbeLitInstancesJobData*>(jobData);
  const CPUInstanceData& instances = data.instanceData;
  const CPUSharedInstanceData& shared = data.sharedInstanceData;
  const auto rowOf = [&](InstanceHandle h) { return instances.instanceIndices.list->data[h]; };
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    ForEachSelectionBlock(begin, end, [&](int32_t first, int32_t n) {
      uint64_t selected = 0;
      for (int32_t k = 0; k < n; ++k) {
        const InstanceHandle h = data.handles.data[first + k];
        if (h == kInvalidInstanceHandle) continue;
        const int32_t S = shared.instanceIndices.list->data[instances.sharedInstances.data[rowOf(h)]];
        if (shared.flags.data[S].rendererFlags & kRendererFlagProbeLit) selected |= uint64_t{1} << k;
      }
      WriteSelected(selected, data.probeCounter, 0, [&](int32_t k, int32_t slot) {
        const InstanceHandle h = data.handles.data[first + k];
        const int32_t d = rowOf(h);
        data.probeHandles.data[slot] = h;
        data.probePositions.data[slot] = instances.worldAABBs.data[d].center;
        data.probeTetrahedronIndices.data[slot] = instances.tetrahedronIndices.data[d];
      });
    });
  });
}

SKARP_END_VARIANT
