// Filling the LOD group records: the settings as the host gave them, and
// the world-space distances that culling compares against, rebuilt when a
// group is registered or changed (UpdateLODGroupDataJob) and when it moves
// or is rescaled (UpdateLODGroupTransformsJob). Level k ends where the
// group's size over the distance falls below its screen-relative height.
#include "../collections/hash_map.h"
#include "kernel.h"
#include "skarp/instances.h"

SKARP_BEGIN_VARIANT
namespace {

// A record holds 8 levels; a larger count must not spill into the next record.
inline int32_t LevelsHeld(int32_t lodCount) { return Min(lodCount, kMaxLodLevels); }

// Keeps a NaN (a height of 0 over a size of 0) as computed.
inline float AtLeastZero(float x) { return 0.0f > x ? 0.0f : x; }

// Distance at which the level ends, and the width of its cross-fade band:
// the fade starts where the size covers the height plus `fadeWidth` of the
// band between this level's height and the previous one's.
inline float EndDistance(float size, float height) { return size / height; }

inline float FadeWidth(float size, float previousHeight, float height, float fadeWidth) {
  return AtLeastZero(size / height - size / ((previousHeight - height) * fadeWidth + height));
}

// First level that fades by distance in mode 2; the levels before it fade
// continuously. A marked last level brings the one before it into the band.
int32_t FirstDistanceFadeLevel(const UpdateLODGroupDataJobData& data, int32_t g, int32_t lodOffset, int32_t lodCount) {
  const bool markedLastLevel = (data.lastLevelFlags.data[g] & 1) && data.lodMarkers.data[lodOffset + lodCount - 1] == 1;
  if (markedLastLevel) return lodCount >= 3 ? lodCount - 2 : 0;
  return lodCount - 1;
}

}  // namespace

SKARP_JOB(UpdateLODGroupDataJob) {
  const auto& data = *static_cast<const UpdateLODGroupDataJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t g = begin; g < end; ++g) {
      const GPUInstanceIndex x = data.lodGroupInstances.data[g];
      const int32_t n = data.lodCounts.data[g];
      const int32_t o = data.lodOffsets.data[g];
      const float w = data.worldSpaceSizes.data[g];
      const int32_t mode = data.fadeModes.data[g];
      const bool noFade = mode == kLodFadeModeNone || !(data.crossFadeEnabled & 1);

      LODGroupData& record = data.lodGroupsData.data[x];
      record.valid = 1;
      record.lodCount = n;
      record.crossFadeRendererCount = noFade ? 0 : data.rendererCounts.data[g];
      if (record.crossFadeRendererCount != 0) {
        __atomic_fetch_add(data.crossFadeRendererTotal, record.crossFadeRendererCount, __ATOMIC_RELAXED);
      }

      LODGroupCullingData& culling = data.lodGroupCullingData.data[x];
      culling.worldSpaceSize = w;
      culling.worldReferencePoint = data.worldReferencePoints.data[g];
      culling.forcedLodMask = data.forcedLodMasks.data[g];
      culling.lodCount = n;
      if (n <= 0) continue;

      const float* heights = data.lodScreenRelativeHeights.data + o;
      const float* fadeWidths = data.lodFadeWidths.data + o;
      const int32_t firstFading = mode == kLodFadeModeLastLevels ? FirstDistanceFadeLevel(data, g, o, n) : 0;
      float previousHeight = 1.0f;
      for (int32_t k = 0; k < LevelsHeld(n); ++k) {
        const float h = heights[k];
        const float distance = EndDistance(w, h);
        record.screenRelativeTransitionHeights[k] = h;
        culling.lodEndDistancesSq[k] = distance * distance;
        const bool continuous = k < firstFading;
        culling.continuousFadeLevels[k] = continuous ? 1 : 0;
        const bool fades = !noFade && !continuous;
        record.fadeTransitionWidths[k] = fades ? fadeWidths[k] : 0.0f;
        culling.fadeWidths[k] = fades ? FadeWidth(w, previousHeight, h, fadeWidths[k]) : 0.0f;
        previousHeight = h;
      }
    }
  });
}

SKARP_JOB(UpdateLODGroupTransformsJob) {
  using LodGroupIndices = ParallelHashMap<EntityId, GPUInstanceIndex>;
  const auto& data = *static_cast<const UpdateLODGroupTransformsJobData*>(jobData);
  const UnsafeParallelHashMapData* const map = data.lodGroupDataHash.data;
  const LODGroupData* const records = data.lodGroupsData.list->data;
  LODGroupCullingData* const cullingRecords = data.lodGroupCullingData.list->data;
  const bool crossFade = data.crossFadeEnabled & 1;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      GPUInstanceIndex x;
      if (!LodGroupIndices::TryGetValue(map, data.lodGroupIDs.data[i], &x)) continue;
      const float size = data.worldSpaceSizes.data[i];
      LODGroupCullingData& culling = cullingRecords[x];
      culling.worldSpaceSize = size;
      culling.worldReferencePoint = data.worldReferencePoints.data[i];
      const LODGroupData& record = records[x];
      float previousHeight = 1.0f;
      for (int32_t k = 0; k < LevelsHeld(record.lodCount); ++k) {
        const float h = record.screenRelativeTransitionHeights[k];
        const float distance = EndDistance(size, h);
        culling.lodEndDistancesSq[k] = distance * distance;
        const bool fades = crossFade && culling.continuousFadeLevels[k] == 0;
        culling.fadeWidths[k] = fades ? FadeWidth(size, previousHeight, h, record.fadeTransitionWidths[k]) : 0.0f;
        previousHeight = h;
      }
    }
  });
}

SKARP_END_VARIANT
