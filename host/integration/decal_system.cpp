#include "decal_system.h"

#include <utility>

#include "vector_operations.h"

namespace skarp::host {

DecalArrays::DecalArrays(int32_t count)
    : cachedPositions(count),
      cachedRotations(count, quaternion{0, 0, 0, 1}),
      cachedScales(count, float3{1, 1, 1}),
      dirtyFlags(count, 1),
      scaleModes(count, 0),
      sizeOffsets(count, kIdentityMatrix),
      decalToWorlds(count),
      normalToWorlds(count),
      boundingSpheres(count),
      drawDistances(count, float2{1000, 0.9f}),
      columnParams(count),
      rowParams(count),
      layers(count, 0),
      fadeFactors(count, 1),
      decalValues(count) {
  for (int32_t i = 0; i < count; ++i) decalValues[i] = static_cast<uint32_t>(i);
}

UpdateTransformsJobData UpdateTransformsData(DecalArrays& decals, float changeThreshold) {
  UpdateTransformsJobData data{};
  data.cachedPositions = View(decals.cachedPositions);
  data.cachedRotations = View(decals.cachedRotations);
  data.cachedScales = View(decals.cachedScales);
  data.dirtyFlags = View(decals.dirtyFlags);
  data.scaleModes = View(std::as_const(decals.scaleModes));
  data.sizeOffsets = View(std::as_const(decals.sizeOffsets));
  data.decalToWorlds = View(decals.decalToWorlds);
  data.normalToWorlds = View(decals.normalToWorlds);
  data.boundingSpheres = View(decals.boundingSpheres);
  data.changeThreshold = changeThreshold;
  return data;
}

DecalDraws::DecalDraws(size_t candidateCount)
    : decalToWorlds(candidateCount),
      packedRecords(candidateCount),
      values(candidateCount),
      batchRanges((candidateCount + kDecalMaxBatchSize - 1) / kDecalMaxBatchSize) {}

PrepareDecalDrawsJobData PrepareDecalDrawsData(const DecalArrays& decals, const DecalCamera& camera,
                                               const std::vector<int32_t>& candidates, DecalDraws& draws) {
  PrepareDecalDrawsJobData data{};
  data.decalToWorlds = View(decals.decalToWorlds);
  data.normalToWorlds = View(decals.normalToWorlds);
  data.drawDistances = View(decals.drawDistances);
  data.columnParams = View(decals.columnParams);
  data.rowParams = View(decals.rowParams);
  data.layers = View(decals.layers);
  data.fadeFactors = View(decals.fadeFactors);
  data.boundingSpheres = View(decals.boundingSpheres);
  data.decalValues = View(decals.decalValues);
  data.cameraPosition = camera.position;
  data.cullingLayerMask = camera.cullingLayerMask;
  data.candidateIndices = View(candidates);
  data.candidateCount = static_cast<int32_t>(candidates.size());
  data.maxDrawDistance = camera.maxDrawDistance;
  data.drawDecalToWorlds = View(draws.decalToWorlds);
  data.drawPackedRecords = View(draws.packedRecords);
  data.drawValues = View(draws.values);
  data.batchRanges = View(draws.batchRanges);
  data.batchCount = &draws.batchCount;
  return data;
}

}  // namespace skarp::host
