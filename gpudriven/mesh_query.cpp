// The live instances whose renderer uses one of a set of meshes. One 64-bit
// match mask per range keeps row order inside the range and needs a single
// reservation on the shared list.
#include "query_support.h"
#include "skarp/queries.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(CollectInstancesWithMeshesJob) {
  auto& data = *static_cast<CollectInstancesWithMeshesJobData*>(jobData);
  const CPUInstanceData& table = data.instanceData;
  const CPUSharedInstanceData& shared = data.sharedInstanceData;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    if (data.sortedMeshIDs.length <= 0) return;
    // Only the length matters here: the mask has one bit per row of the range.
    if (end - begin > 64) AbortInvalidOperation(skarp_string_WordRangeMisaligned);
    uint64_t mask = 0;
    for (int32_t k = 0; k < end - begin; ++k) {
      const SharedInstanceHandle s = table.sharedInstances.data[begin + k];
      const EntityId mesh = shared.meshIDs.data[shared.instanceIndices.list->data[s]];
      if (SortedContains(data.sortedMeshIDs.data, data.sortedMeshIDs.length, mesh)) mask |= uint64_t{1} << k;
    }
    if (mask == 0) return;
    UnsafeList<InstanceHandle>& found = *data.foundInstances.list;
    int32_t slot = Reserve(found, __builtin_popcountll(mask));
    for (uint64_t m = mask; m != 0; m &= m - 1) found.data[slot++] = table.instances.data[begin + __builtin_ctzll(m)];
  });
}

SKARP_END_VARIANT
