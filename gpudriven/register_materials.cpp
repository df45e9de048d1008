// Filling the maps from engine identifiers to the batch renderer's
// registrations and to packed material data. The parallel kernels insert
// through the maps' parallel writers and keep the first value of a key;
// the host sizes the maps for every key beforehand.
#include "draw_batching.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(RegisterMaterialsJob) {
  const auto& data = *static_cast<const RegisterMaterialsJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const EntityId id = data.materialIDs.data[i];
      EntityValueMap::TryAddAtomic(data.batchMaterialHash.data, id, data.batchMaterialIDs.data[i],
                                   data.batchMaterialHash.threadIndex);
      EntityValueMap::TryAddAtomic(data.packedMaterialDataHash.data, id, data.packedMaterialDatas.data[i],
                                   data.packedMaterialDataHash.threadIndex);
    }
  });
}

SKARP_JOB(RegisterMeshesJob) {
  const auto& data = *static_cast<const RegisterMeshesJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      EntityValueMap::TryAddAtomic(data.batchMeshHash.data, data.meshIDs.data[i], data.batchMeshIDs.data[i],
                                   data.batchMeshHash.threadIndex);
    }
  });
}

// Overwrites in place or adds, growing the map with its own allocator.
SKARP_JOB(SetPackedMaterialDataJob) {
  auto& data = *static_cast<SetPackedMaterialDataJobData*>(jobData);
  for (int32_t i = 0; i < data.materialIDs.length; ++i) {
    const EntityId id = data.materialIDs.data[i];
    if (id == 0) continue;
    EntityValueMap::SetItem(&data.packedMaterialDataHash, id, data.packedMaterialDatas.data[i]);
  }
}

SKARP_END_VARIANT
