// Collects the material ids whose packed data is new or changed in its
// three low bits (the bits that decide how a material is batched).
#include "hash_map.h"
#include "skarp/hash_map.h"

SKARP_BEGIN_VARIANT

SKARP_ENTRY(FindChangedMaterialsJob, void,
            (const NativeArray<EntityId>* materialIds, const NativeArray<uint32_t>* packedMaterialData,
             const UnsafeParallelHashMap* storedPackedData, NativeHashSet* changedMaterialIds)) {
  using Map = ParallelHashMap<EntityId, uint32_t>;
  for (int32_t i = 0; i < materialIds->length; ++i) {
    const EntityId id = materialIds->data[i];
    uint32_t stored;
    const bool known = Map::TryGetValue(storedPackedData->data, id, &stored);
    if (!known || ((packedMaterialData->data[i] ^ stored) & 7) != 0) HashSet::TryAdd(changedMaterialIds->helper, id);
  }
}

SKARP_END_VARIANT
