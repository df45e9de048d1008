#include "decal_system.h"

#include <utility>

#include "array_view.h"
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

namespace {

template <class Body>
void ForEachArray(DecalArrays& decals, const DecalArrays& other, Body&& body) {
  body(decals.cachedPositions, other.cachedPositions);
  body(decals.cachedRotations, other.cachedRotations);
  body(decals.cachedScales, other.cachedScales);
  body(decals.dirtyFlags, other.dirtyFlags);
  body(decals.scaleModes, other.scaleModes);
  body(decals.sizeOffsets, other.sizeOffsets);
  body(decals.decalToWorlds, other.decalToWorlds);
  body(decals.normalToWorlds, other.normalToWorlds);
  body(decals.boundingSpheres, other.boundingSpheres);
  body(decals.drawDistances, other.drawDistances);
  body(decals.columnParams, other.columnParams);
  body(decals.rowParams, other.rowParams);
  body(decals.layers, other.layers);
  body(decals.fadeFactors, other.fadeFactors);
  body(decals.decalValues, other.decalValues);
}

}  // namespace

int32_t DecalArrays::Add() {
  const int32_t index = Count();
  const DecalArrays added(1);
  ForEachArray(*this, added, [](auto& to, const auto& from) { to.push_back(from[0]); });
  decalValues[index] = static_cast<uint32_t>(index);
  return index;
}

void DecalArrays::RemoveAtSwapBack(int32_t index) {
  ForEachArray(*this, *this, [index](auto& values, const auto&) {
    values[index] = values.back();
    values.pop_back();
  });
}

UpdateTransformsJobData UpdateTransformsData(DecalArrays& decals, float changeThreshold) {
  UpdateTransformsJobData data{};
  data.cachedPositions = ArrayView(decals.cachedPositions);
  data.cachedRotations = ArrayView(decals.cachedRotations);
  data.cachedScales = ArrayView(decals.cachedScales);
  data.dirtyFlags = ArrayView(decals.dirtyFlags);
  data.scaleModes = ArrayView(std::as_const(decals.scaleModes));
  data.sizeOffsets = ArrayView(std::as_const(decals.sizeOffsets));
  data.decalToWorlds = ArrayView(decals.decalToWorlds);
  data.normalToWorlds = ArrayView(decals.normalToWorlds);
  data.boundingSpheres = ArrayView(decals.boundingSpheres);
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
  data.decalToWorlds = ArrayView(decals.decalToWorlds);
  data.normalToWorlds = ArrayView(decals.normalToWorlds);
  data.drawDistances = ArrayView(decals.drawDistances);
  data.columnParams = ArrayView(decals.columnParams);
  data.rowParams = ArrayView(decals.rowParams);
  data.layers = ArrayView(decals.layers);
  data.fadeFactors = ArrayView(decals.fadeFactors);
  data.boundingSpheres = ArrayView(decals.boundingSpheres);
  data.decalValues = ArrayView(decals.decalValues);
  data.cameraPosition = camera.position;
  data.cullingLayerMask = camera.cullingLayerMask;
  data.candidateIndices = ArrayView(candidates);
  data.candidateCount = static_cast<int32_t>(candidates.size());
  data.maxDrawDistance = camera.maxDrawDistance;
  data.drawDecalToWorlds = ArrayView(draws.decalToWorlds);
  data.drawPackedRecords = ArrayView(draws.packedRecords);
  data.drawValues = ArrayView(draws.values);
  data.batchRanges = ArrayView(draws.batchRanges);
  data.batchCount = &draws.batchCount;
  return data;
}

}  // namespace skarp::host
