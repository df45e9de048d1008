// Draw batch construction: every instance of a renderer is drawn once per
// material slot and mesh LOD level, and all instances with the same draw
// key share one batch; batches with the same range key share one range.
// Construction only adds: batches, ranges and draw instances stay until
// RemoveDrawInstanceIndices takes them out. One thread.
#include "../collections/list.h"
#include "draw_batching.h"

// Turns renderer data into draw ranges, draw batches and a flat list of draw instances. The entry
// point bundles its containers and passes each renderer index in turn to ProcessRenderer, which
// builds one range key, finds or creates that range, and then builds a draw key per usable
// material slot and level. Two hash maps turn keys into list indices, so a map and its list must
// grow together. Counts accumulate in the ranges and batches, while instance handles are appended
// next to a copy of their draw key.
SKARP_BEGIN_VARIANT
namespace {

// The containers of one CreateDrawBatches call.
struct Batching {
  const NativeArray<const InstanceHandle>& instances;
  const GPUDrivenRendererGroupData& renderers;
  // The three lookup maps are read through their raw data. The range and batch maps are held by
  // reference because adding needs their allocator as well.
  const UnsafeParallelHashMapData* batchMeshHash;
  const UnsafeParallelHashMapData* batchMaterialHash;
  const UnsafeParallelHashMapData* packedMaterialDataHash;
  UnsafeParallelHashMap& rangeHash;
  UnsafeList<DrawRange>& drawRanges;
  UnsafeParallelHashMap& batchHash;
  UnsafeList<DrawBatch>& drawBatches;
  UnsafeList<DrawInstance>& drawInstances;
};

uint32_t LookUp(const UnsafeParallelHashMapData* map, EntityId id) {
  uint32_t value;
  EntityValueMap::TryGetValue(map, id, &value);
  return value;  // 0 when absent
}

// The key was just looked up and is absent: adding skips a second lookup.
template <class Map, class Key>
void AddAbsent(UnsafeParallelHashMap& map, const Key& key, int32_t value) {
  Map::TryAdd(map.data, key, value, true, map.allocator);
}

DrawRange& EditDrawRange(const RangeKey& key, Batching& b) {
  const int32_t found = RangeIndexMap::Find(b.rangeHash.data, key);
  // Find gives a position in the map's storage; the value stored there is the index into
  // drawRanges.
  if (found >= 0) return b.drawRanges.data[RangeIndexMap::Values(b.rangeHash.data)[found]];
  // The length before the append is the index the new range gets, so the map entry and the list
  // element agree only while both are added together.
  const int32_t n = b.drawRanges.length;
  AddAbsent<RangeIndexMap>(b.rangeHash, key, n);
  DrawRange range = {key, 0, 0};
  __builtin_memset(range.key.unused25, 0, sizeof range.key.unused25);
  Add(b.drawRanges, range);
  // The reference points into the list's storage, so a later Add that grows this list would
  // invalidate it. ProcessRenderer adds no further range while it holds one.
  return b.drawRanges.data[n];
}

// An existing batch keeps the descriptor words it was created with.
DrawBatch& EditDrawBatch(const DrawKey& key, const SubMeshDescriptor& descriptor, Batching& b) {
  const int32_t found = BatchIndexMap::Find(b.batchHash.data, key);
  if (found >= 0) return b.drawBatches.data[BatchIndexMap::Values(b.batchHash.data)[found]];
  const int32_t n = b.drawBatches.length;
  AddAbsent<BatchIndexMap>(b.batchHash, key, n);
  // The zero instance count marks the batch as new; ProcessRenderer relies on it to count the
  // batch in its range once.
  const DrawBatch batch = {key, 0, 0, descriptor.topology, descriptor.word9, descriptor.word7, descriptor.indexCount};
  Add(b.drawBatches, batch);
  return b.drawBatches.data[n];
}

// Lightmapped renderers, probe-lit renderers and the alternate instance
// kind are drawn apart.
int32_t BatchKeyOf(uint32_t packed, int32_t lightmapIndex) {
  int32_t key = kBatchKeyBase;
  if (packed & kPackedRendererAlternateKind) key |= kBatchKeyAlternateKind;
  // Only the low 16 bits decide: -1 becomes 0xFFFF and -2 becomes 0xFFFE, and both mean no
  // lightmap, while index 3 sets the lightmapped bit. Probe usage is looked at only without a
  // lightmap, so the two bits exclude each other.
  const uint32_t lightmap = static_cast<uint32_t>(lightmapIndex) & 0xFFFF;
  if (lightmap != 0xFFFE && lightmap != 0xFFFF) {
    key |= kBatchKeyLightmapped;
  } else if (((packed >> kPackedRendererProbeUsageShift) & 7) == 1) {
    key |= kBatchKeyProbeLit;
  }
  return key;
}

int32_t DrawFlagsOf(uint32_t material) {
  int32_t flags = kDrawFlagsBase;
  if (material & kPackedMaterialMotionVectors) flags |= kDrawFlagMotionVectors;
  if (material & kPackedMaterialExclusiveGroup) flags |= kDrawFlagExclusiveGroup;
  if (material & kPackedMaterialMeshLodCrossFade) flags |= kDrawFlagMeshLodCrossFade;
  return flags;
}

void AppendDrawInstances(UnsafeList<DrawInstance>& list, const DrawKey& key, const InstanceHandle* instances,
                         int32_t count) {
  // Growing once for the whole run ends at the capacity one Add at a time would reach.
  if (list.length + count > list.capacity) SetCapacity(list, list.length + count);
  // Taken after the growth, which may move the storage.
  DrawInstance* out = list.data + list.length;
  for (int32_t j = 0; j < count; ++j) out[j] = DrawInstance{key, instances[j]};
  list.length += count;
}

inline constexpr int32_t kStackMaterialSlots = 32;

void ProcessRenderer(int32_t i, bool implicitInstanceIndices, Batching& b) {
  const GPUDrivenRendererGroupData& r = b.renderers;
  const int32_t m = r.meshIndex.data[i];
  const BatchMeshID batchMesh = LookUp(b.batchMeshHash, r.meshID.data[m]);
  // Mesh arrays are indexed by m and renderer arrays by i.
  const int32_t levels = r.meshLodInfo.data[m].levelCount;
  const int32_t subMeshCount = r.subMeshCount.data[m];
  const int32_t descriptorBase = r.subMeshDescriptorsOffset.data[m];

  const EntityId rendererGroupID = r.rendererGroupID.data[i];
  const int32_t subMeshStartIndex = r.subMeshStartIndex.data[i];
  const int32_t materialsOffset = r.materialsOffset.data[i];
  const int32_t materialsCount = r.materialsCount.data[i];
  const int32_t lightmapIndex = r.lightmapIndex.data[i];
  const uint32_t packed = r.packedRendererData.data[i];

  // With implicit indices, renderer i owns exactly the instance at slot i; otherwise its count and
  // offset select a run of handles.
  int32_t instanceCount = 1;
  int32_t firstSlot = i;
  if (!implicitInstanceIndices) {
    instanceCount = r.instancesCount.data[i];
    // A negative count would subtract from the batches' instance counts.
    if (instanceCount <= 0) return;
    firstSlot = r.instancesOffset.data[i];
  }
  const int32_t batchKey = BatchKeyOf(packed, lightmapIndex);

  uint32_t stackMaterials[kStackMaterialSlots];
  uint32_t* materials = stackMaterials;
  if (materialsCount > kStackMaterialSlots) {
    materials = static_cast<uint32_t*>(Allocate({kAllocatorTemp, 0}, materialsCount, sizeof(uint32_t), 4));
  }
  bool indirectCapable = true;
  for (int32_t k = 0; k < materialsCount; ++k) {
    materials[k] = 0;
    if (k >= subMeshCount) {
      LogWarning(skarp_log_MaterialCountAboveSubMeshCount.text_);
      continue;
    }
    const int32_t material = r.materialIndex.data[materialsOffset + k];
    materials[k] = r.packedMaterialData.length != 0 ? r.packedMaterialData.data[material]
                                                    : LookUp(b.packedMaterialDataHash, r.materialID.data[material]);
    // One slot in use without the bit moves all of the renderer's draws to a range that is not
    // indirect capable. Slots beyond the sub-mesh count have no say, as the loop skips them before
    // this.
    indirectCapable = indirectCapable && (materials[k] & kPackedMaterialIndirectCapable) != 0;
  }

  RangeKey rangeKey;
  // Clears the padding too. Key equality ignores it, but FindRuns compares raw bytes, and
  // differing padding would split runs.
  __builtin_memset(&rangeKey, 0, sizeof rangeKey);
  rangeKey.layer = static_cast<uint8_t>(r.layer.data[i]);
  rangeKey.rangeMask = r.rangeMask.data[i];
  rangeKey.motionMode = static_cast<int32_t>((packed >> kPackedRendererMotionShift) & 3);
  rangeKey.shadowCastingMode = static_cast<int32_t>((packed >> kPackedRendererShadowShift) & 3);
  rangeKey.rangeFlag = (packed & kPackedRendererRangeFlag) != 0;
  rangeKey.rangeValue = r.rangeValue.data[i];
  rangeKey.indirectCapable = indirectCapable;
  DrawRange& range = EditDrawRange(rangeKey, b);

  // A mesh with zero levels still has one descriptor per sub-mesh and is drawn once.
  const int32_t levelSlots = Max(1, levels);
  for (int32_t k = 0; k < materialsCount; ++k) {
    if (k >= subMeshCount) {
      LogWarning(skarp_log_MaterialCountAboveSubMeshCount.text_);
      continue;
    }
    const EntityId material = r.materialID.data[r.materialIndex.data[materialsOffset + k]];
    if (material == 0) {
      LogWarning(skarp_log_SharedMaterialIsNull.text_);
      continue;
    }
    DrawKey key;
    __builtin_memset(&key, 0, sizeof key);
    key.meshID = batchMesh;
    key.subMeshIndex = k + subMeshStartIndex;
    key.materialID = LookUp(b.batchMaterialHash, material);
    key.drawFlags = DrawFlagsOf(materials[k]);
    // The renderer group's ID in the key keeps such a material from sharing a batch with other
    // groups; 0 lets all the rest merge.
    key.exclusiveGroupID = (materials[k] & kPackedMaterialExclusiveGroup) ? rendererGroupID : 0;
    key.batchKey = batchKey;
    key.range = rangeKey;
    key.lightmapIndex = lightmapIndex;
    // Descriptors lie sub-mesh by sub-mesh, with all levels of one together. With 3 levels,
    // sub-mesh 2 starts at base + 6 and its level 1 is at base + 7.
    const SubMeshDescriptor* descriptors = r.subMeshDescriptors.data + descriptorBase + key.subMeshIndex * levelSlots;
    for (int32_t l = 0; l < levelSlots; ++l) {
      // Below two levels the key holds -1, which MatchMeshLod accepts for any mesh-LOD byte.
      key.meshLod = levels >= 2 ? l : -1;
      DrawBatch& batch = EditDrawBatch(key, descriptors[l], b);
      // Must come before the count is raised. Instance counts are positive here, so a batch reads
      // zero only right after its creation.
      if (batch.instanceCount == 0) ++range.drawCount;
      batch.instanceCount += instanceCount;
      // Handles with one key end up adjacent, which gives the fill job its runs: 2 slots, 3 levels
      // and 4 instances append 24 entries in 6 runs of 4.
      AppendDrawInstances(b.drawInstances, key, b.instances.data + firstSlot, instanceCount);
    }
  }
  // Nothing returns between the allocation and this point; a new early exit there would have to
  // free the array too.
  if (materials != stackMaterials) Free({kAllocatorTemp, 0}, materials, sizeof(uint32_t), materialsCount, 2);
}

}  // namespace

SKARP_ENTRY(CreateDrawBatches, void,
            (int32_t implicitInstanceIndices, const NativeArray<const InstanceHandle>* instances,
             const GPUDrivenRendererGroupData* rendererData, const UnsafeParallelHashMap* batchMeshHash,
             const UnsafeParallelHashMap* batchMaterialHash, const UnsafeParallelHashMap* packedMaterialDataHash,
             UnsafeParallelHashMap* rangeHash, NativeList<DrawRange>* drawRanges, UnsafeParallelHashMap* batchHash,
             NativeList<DrawBatch>* drawBatches, NativeList<DrawInstance>* drawInstances)) {
  // Aggregate initialisation goes by position, so the order must match the members of Batching.
  Batching batching = {*instances,
                       *rendererData,
                       batchMeshHash->data,
                       batchMaterialHash->data,
                       packedMaterialDataHash->data,
                       *rangeHash,
                       *drawRanges->list,
                       *batchHash,
                       *drawBatches->list,
                       *drawInstances->list};
  // Only bit 0 of the argument counts; the higher bits are ignored.
  const bool implicit = (implicitInstanceIndices & 1) != 0;
  for (int32_t i = 0; i < rendererData->rendererGroupID.length; ++i) ProcessRenderer(i, implicit, batching);
}

SKARP_END_VARIANT
