// Record indices of the LOD group pool: registered groups keep theirs,
// new groups reuse the most recently released one or extend the record
// lists. Direct calls, one thread. Both return the cross-fading renderer
// counts that leave the host's running total.
#include "../collections/hash_map.h"
#include "../collections/list.h"
#include "kernel.h"
#include "skarp/instances.h"

SKARP_BEGIN_VARIANT
namespace {
using LodGroupIndices = ParallelHashMap<EntityId, GPUInstanceIndex>;
}  // namespace

SKARP_ENTRY(AllocateOrGetLODGroupDataInstances, int32_t,
            (const NativeArray<const EntityId>* lodGroupsID, NativeList<LODGroupData>* lodGroupsData,
             NativeList<LODGroupCullingData>* lodGroupCullingData, UnsafeParallelHashMap* lodGroupDataHash,
             NativeList<GPUInstanceIndex>* freeLODGroupDataHandles, NativeArray<GPUInstanceIndex>* lodGroupInstances)) {
  UnsafeList<GPUInstanceIndex>& freeIndices = *freeLODGroupDataHandles->list;
  UnsafeList<LODGroupData>& records = *lodGroupsData->list;
  int32_t free = freeIndices.length;
  int32_t next = records.length;
  int32_t sum = 0;
  for (int32_t j = 0; j < lodGroupsID->length; ++j) {
    const EntityId id = lodGroupsID->data[j];
    GPUInstanceIndex x;
    if (LodGroupIndices::TryGetValue(lodGroupDataHash->data, id, &x)) {
      // A group listed twice got its record earlier in this call: the record
      // is not filled yet (it may lie past the list's length, or still hold a
      // released group's count), and its renderers are not in the total.
      if (x < records.length && records.data[x].valid) sum += records.data[x].crossFadeRendererCount;
    } else {
      x = free > 0 ? freeIndices.data[--free] : next++;
      LodGroupIndices::TryAdd(lodGroupDataHash->data, id, x, false, lodGroupDataHash->allocator);
    }
    lodGroupInstances->data[j] = x;
  }
  freeIndices.length = free;
  Resize(records, next);
  Resize(*lodGroupCullingData->list, next);
  return sum;
}

SKARP_ENTRY(FreeLODGroupData, int32_t,
            (const NativeArray<const EntityId>* destroyedLODGroupsID, NativeList<LODGroupData>* lodGroupsData,
             UnsafeParallelHashMap* lodGroupDataHash, NativeList<GPUInstanceIndex>* freeLODGroupDataHandles)) {
  LODGroupData* const records = lodGroupsData->list->data;
  int32_t sum = 0;
  for (int32_t j = 0; j < destroyedLODGroupsID->length; ++j) {
    const EntityId id = destroyedLODGroupsID->data[j];
    GPUInstanceIndex x;
    if (!LodGroupIndices::TryGetValue(lodGroupDataHash->data, id, &x)) continue;
    LodGroupIndices::Remove(lodGroupDataHash->data, id, false);
    Add(*freeLODGroupDataHandles->list, x);
    sum += records[x].crossFadeRendererCount;
    records[x].valid = 0;
  }
  return sum;
}

SKARP_END_VARIANT
