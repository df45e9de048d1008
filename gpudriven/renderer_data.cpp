// Writing the shared row and the instance rows of freshly (re)allocated
// renderers. Parallel over renderers: each writes its own rows, and the
// mirror bits of distinct rows share words, so those are written with
// compare-and-exchange.
#include "../collections/hash_map.h"
#include "instance_data.h"
#include "skarp/batching.h"

// Fills the table rows of renderers and derives per-instance values from them. WriteRenderer
// resolves a renderer's mesh, flags, LOD group and materials, stores them once in the shared row,
// then writes bounds, mirror bit and settings for each instance. It only looks up handles and
// rows, so these must be allocated and linked before the job runs. The remaining jobs turn handles
// into GPU indices, read back the packed LOD value and fetch light probes from the host in
// batches.
SKARP_BEGIN_VARIANT
namespace {

using LodGroupIndices = ParallelHashMap<EntityId, GPUInstanceIndex>;

struct SharedFlags {
  uint8_t rendererFlags;
  uint8_t instanceFlags;
};

SharedFlags FlagsOf(uint32_t packed, int32_t lightmapIndex, int32_t levelCount) {
  // Only the low 16 bits count, so -1 becomes 0xFFFF and means no lightmap. 0xFFFE sets the
  // lightmapped flag and still passes the probe test below, so such a renderer can carry both
  // flags.
  const uint32_t lightmap = static_cast<uint32_t>(lightmapIndex) & 0xFFFF;
  // The two-bit field sets a flag only at its ends: 0 is shadows off, 3 is shadows only, while 1
  // and 2 leave both flags clear.
  const uint32_t shadows = (packed >> kPackedRendererShadowShift) & 3;
  uint8_t instance = 0;
  if (lightmap != 0xFFFF) instance |= kInstanceFlagLightmapped;
  if (shadows == 0) instance |= kInstanceFlagShadowsOff;
  if (shadows == 3) instance |= kInstanceFlagShadowsOnly;
  if (levelCount >= 2) instance |= kInstanceFlagHasMeshLods;
  if (packed & kPackedRendererSmallMeshCulling) instance |= kInstanceFlagSmallMeshCulling;
  uint8_t renderer = 0;
  if (lightmap >= 0xFFFE && ((packed >> kPackedRendererProbeUsageShift) & 7) == 1) renderer |= kRendererFlagProbeLit;
  if (packed & kPackedRendererClearsMovedBit) renderer |= kRendererFlagClearsMovedBit;
  return {renderer, instance};
}

// Bounds of the transformed box without transforming its corners: the
// extents go through the absolute values of the matrix.
AABB TransformBounds(const float4x4& m, const AABB& local) {
  const float3 c = local.center, e = local.extents;
  AABB world;
  world.center.x = m.c0.x * c.x + m.c1.x * c.y + m.c2.x * c.z + m.c3.x;
  world.center.y = m.c0.y * c.x + m.c1.y * c.y + m.c2.y * c.z + m.c3.y;
  world.center.z = m.c0.z * c.x + m.c1.z * c.y + m.c2.z * c.z + m.c3.z;
  // Extents are half sizes, so the translation in c3 plays no part. With c0.x = 0, c1.x = -2, c2.x
  // = 0 and e.y = 3 the result is 6; without the absolute value it would be -6, an inverted box.
  world.extents.x = __builtin_fabsf(m.c0.x) * e.x + __builtin_fabsf(m.c1.x) * e.y + __builtin_fabsf(m.c2.x) * e.z;
  world.extents.y = __builtin_fabsf(m.c0.y) * e.x + __builtin_fabsf(m.c1.y) * e.y + __builtin_fabsf(m.c2.y) * e.z;
  world.extents.z = __builtin_fabsf(m.c0.z) * e.x + __builtin_fabsf(m.c1.z) * e.y + __builtin_fabsf(m.c2.z) * e.z;
  return world;
}

// c0 . (c1 x c2) of the upper-left 3x3.
float Determinant3x3(const float4x4& m) {
  // WriteRenderer uses only the sign of the result: a scale of (-1, 1, 1) gives -1, which marks a
  // mirrored instance.
  const float x = m.c1.y * m.c2.z - m.c1.z * m.c2.y;
  const float y = m.c1.z * m.c2.x - m.c1.x * m.c2.z;
  const float z = m.c1.x * m.c2.y - m.c1.y * m.c2.x;
  return m.c0.x * x + m.c0.y * y + m.c0.z * z;
}

// Three kinds of index are in play: i for per-renderer arrays, m for per-mesh arrays and slot for
// per-instance arrays.
void WriteRenderer(WriteRendererDataJobData& job, int32_t i) {
  const GPUDrivenRendererGroupData& r = job.rendererData;
  const int32_t m = r.meshIndex.data[i];
  const uint32_t packed = r.packedRendererData.data[i];
  const int32_t levels = r.meshLodInfo.data[m].levelCount;
  const SharedFlags flags = FlagsOf(packed, r.lightmapIndex.data[i], levels);

  uint32_t lodGroupAndMask = kNoLodGroup;
  GPUInstanceIndex lodGroup;
  const uint32_t lodMask = (packed & kPackedRendererLodMaskBits) >> kPackedRendererLodMaskShift;
  // Both an unregistered group and an empty mask leave kNoLodGroup in place.
  if (LodGroupIndices::TryGetValue(job.lodGroupDataHash.data, r.lodGroupID.data[i], &lodGroup) && lodMask != 0) {
    // The mask takes the low 8 bits and the group index starts at bit 8: index 5 with mask 3 gives
    // 1283. A wider mask would run into the index.
    lodGroupAndMask = lodMask | static_cast<uint32_t>(lodGroup) << 8;
  }

  int32_t count = 1;
  int32_t first = i;
  // With bit 0 set, renderer i has exactly one instance, at slot i, and the count and offset
  // arrays are not read. Otherwise offset 10 and count 3 mean slots 10 to 12.
  if (!(job.implicitInstanceIndices & 1)) {
    count = r.instancesCount.data[i];
    // Leaving here comes before the material array is built, so nothing is left to release, and
    // without a first instance there is no way to the shared row.
    if (count <= 0) return;
    first = r.instancesOffset.data[i];
  }

  const int32_t materialsOffset = r.materialsOffset.data[i];
  const int32_t materialsCount = r.materialsCount.data[i];
  // The array must outlive the job because the shared row takes it over below, hence the
  // persistent allocator.
  SmallEntityIdArray materials = ConstructSmallEntityIdArray(materialsCount, kPersistentAllocator);
  EntityId* const materialIDs = SmallEntityIdArrayData(materials);
  for (int32_t k = 0; k < materialsCount; ++k) {
    materialIDs[k] = r.materialID.data[r.materialIndex.data[materialsOffset + k]];
  }

  CPUInstanceData& instances = job.instanceData;
  CPUSharedInstanceData& shared = job.sharedInstanceData;
  const int32_t* const rows = instances.instanceIndices.list->data;
  // All instances of the renderer must already refer to the same shared handle, since only the
  // first one is consulted.
  const SharedInstanceHandle s = instances.sharedInstances.data[rows[job.instances.data[first]]];
  const int32_t sd = shared.instanceIndices.list->data[s];
  shared.rendererGroupIDs.data[sd] = r.rendererGroupID.data[i];
  // The row may still own an array from an earlier write, which has to be released before the
  // field is overwritten.
  Dispose(shared.materialIDArrays.data[sd]);
  shared.materialIDArrays.data[sd] = materials;
  shared.meshIDs.data[sd] = r.meshID.data[m];
  shared.localAABBs.data[sd] = r.localBounds.data[i];
  shared.flags.data[sd] = SharedInstanceFlags{flags.rendererFlags, flags.instanceFlags};
  shared.lodGroupAndMasks.data[sd] = lodGroupAndMask;
  shared.meshLodInfos.data[sd] = r.meshLodInfo.data[m];
  shared.layers.data[sd] = r.layer.data[i];

  const AABB local = r.localBounds.data[i];
  const MeshLodSettings meshLodSettings = r.meshLodSettings.data[i];
  for (int32_t k = 0; k < count; ++k) {
    const int32_t slot = first + k;
    const float4x4& matrix = r.localToWorldMatrices.data[slot];
    const int32_t d = rows[job.instances.data[slot]];
    ResetRow(job.perCameraInstanceData, d);
    SetBit(instances.flippedBits, d, Determinant3x3(matrix) < 0.0f);  // a NaN determinant clears it
    instances.worldAABBs.data[d] = TransformBounds(matrix, local);
    // A tetrahedron cached for an earlier position says nothing about the new one.
    instances.tetrahedronIndices.data[d] = -1;
    instances.meshLodSettings.data[d] = meshLodSettings;
  }
}

}  // namespace

// No two renderers in the job may lead to the same shared row: its fields are plain stores, and
// its old material array would be disposed of twice.
SKARP_JOB(WriteRendererDataJob) {
  auto& data = *static_cast<WriteRendererDataJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) WriteRenderer(data, i);
  });
}

// (handle >> 1) + the first GPU index of the handle's kind.
SKARP_JOB(InstanceHandlesToGPUIndicesJob) {
  const auto& data = *static_cast<const InstanceHandlesToGPUIndicesJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const InstanceHandle h = data.instances.data[i];
      // Bit 0 of a handle is its kind. Handle 7 is number 3 of kind 1, so with a base of 100 for
      // that kind it maps to 103. The invalid handle is tested first because it has no kind or
      // number to decode.
      data.gpuInstanceIndices.data[i] =
          h == kInvalidInstanceHandle ? kInvalidGPUInstanceIndex : (h >> 1) + data.kindBaseIndices.data[h & 1];
    }
  });
}

// Handles must be live.
SKARP_JOB(GatherLodGroupAndMasksJob) {
  const auto& data = *static_cast<const GatherLodGroupAndMasksJobData*>(jobData);
  const CPUInstanceDataView& instances = data.instanceData;
  const CPUSharedInstanceDataView& shared = data.sharedInstanceData;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const SharedInstanceHandle s = instances.sharedInstances.data[instances.instanceIndices.data[data.instances.data[i]]];
      // The value is passed on still packed, as WriteRenderer stored it, kNoLodGroup included.
      data.lodGroupAndMasksOut.data[i] = shared.lodGroupAndMasks.data[shared.instanceIndices.data[s]];
    }
  });
}

// Eight positions per host call amortise the call.
SKARP_JOB(InterpolateLightProbesJob) {
  const auto& data = *static_cast<const InterpolateLightProbesJobData*>(jobData);
  const auto interpolate = Host<hostfn::InterpolateLightProbes>(skarp_slot_InterpolateLightProbes);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t b = begin; b < end; ++b) {
      const int32_t start = kLightProbeBatchSize * b;
      // A work index is a batch, not a position. For 19 positions, batch 2 starts at 16 and gets n
      // = 3. The work count must end with the batch that holds the last position, or n would be
      // zero or negative.
      const int32_t n = Min(data.positionCount, start + kLightProbeBatchSize) - start;
      interpolate(data.query, data.positions.data + start, data.tetrahedronIndices.data + start,
                  data.lightProbes.data + start, data.occlusionProbes.data + start, n);
    }
  });
}

SKARP_END_VARIANT
