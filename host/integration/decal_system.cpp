/*
 * Keeps per-decal data as parallel arrays and runs two library jobs over them each frame. Update
 * feeds the transform scene to UpdateTransformsJob, which refreshes the cached poses, matrices and
 * bounding spheres; Prepare then reads those together with the draw settings and fills the draw
 * arrays and batch ranges. One index means the same decal in the transforms and in every array, so
 * adding and removing go through DecalSystem, which changes them together. Update has to come
 * before Prepare for a move to show in the draws.
 */
#include "decal_system.h"

#include <utility>

#include <cstring>
#include <stdexcept>

#include "array_view.h"
#include "entries.h"
#include "job_runner.h"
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

// Pairs each array with its counterpart in other. An array missing here would keep its old length
// in Add and RemoveAtSwapBack and fall out of step with the rest.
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
  // A one-decal set carries the constructor's defaults, so they are written in one place; its
  // decalValues entry is 0 and is replaced by the real index below.
  const DecalArrays added(1);
  ForEachArray(*this, added, [](auto& to, const auto& from) { to.push_back(from[0]); });
  decalValues[index] = static_cast<uint32_t>(index);
  return index;
}

void DecalArrays::RemoveAtSwapBack(int32_t index) {
  // The second argument is ignored and only fills the parameter. Removing index 1 of 4 copies
  // entry 3 to 1 and drops the tail; removing the last entry copies it onto itself. The index must
  // be below Count(), so the arrays can't be empty.
  ForEachArray(*this, *this, [index](auto& values, const auto&) {
    values[index] = values.back();
    values.pop_back();
  });
}

UpdateTransformsJobData UpdateTransformsData(DecalArrays& decals, float changeThreshold) {
  // The job data holds views of the vectors, not copies, so decals must neither grow nor shrink
  // until the job has finished.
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

DecalDraws::DecalDraws(size_t candidateCount) { Resize(candidateCount); }

void DecalDraws::Resize(size_t candidateCount) {
  decalToWorlds.resize(candidateCount);
  packedRecords.resize(candidateCount);
  values.resize(candidateCount);
  // Rounds up: one candidate more than a full batch needs two ranges, and no candidates need none.
  batchRanges.resize((candidateCount + kDecalMaxBatchSize - 1) / kDecalMaxBatchSize);
  // Drawn() returns 0 while this is negative, so the count of an earlier run doesn't show through.
  batchCount = -1;
}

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

DecalSystem::DecalSystem(const DecalSystemOptions& options) : options_(options) {}

int32_t DecalSystem::Add(const SceneTransform& transform) {
  transforms_.Add(transform);
  const int32_t index = decals_.Add();
  candidates_.push_back(index);
  return index;
}

void DecalSystem::RemoveAtSwapBack(int32_t index) {
  transforms_.RemoveAtSwapBack(index);
  decals_.RemoveAtSwapBack(index);
  candidates_.pop_back();  // every decal is a candidate: 0 .. Count() - 1
}

int32_t DecalSystem::Update() {
  // Copied before the job, which overwrites the spheres in place.
  boundsBefore_.assign(decals_.boundingSpheres.begin(), decals_.boundingSpheres.end());
  UpdateTransformsJobData update = UpdateTransformsData(decals_, options_.changeThreshold);
  if (!RunTransformJob(entries::UpdateTransformsJob, update, transforms_,
                       {.threads = options_.threads, .batch = 64, .variant = options_.variant})) {
    throw std::runtime_error("UpdateTransformsJob aborted");
  }
  int32_t rebuilt = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    // Compares bits, not values: a decal rebuilt to identical bounds is not counted.
    rebuilt += std::memcmp(&boundsBefore_[i], &decals_.boundingSpheres[i], sizeof(float4)) != 0;
  }
  return rebuilt;
}

const DecalDraws& DecalSystem::Prepare(const DecalCamera& camera) {
  // Sized for the case that every candidate is drawn, and before the job data takes its views,
  // since resizing later could move the storage.
  draws_.Resize(candidates_.size());
  PrepareDecalDrawsJobData prepare = PrepareDecalDrawsData(decals_, camera, candidates_, draws_);
  if (!JobRunner::Instance().Run(entries::PrepareDecalDrawsJob, prepare, options_.variant)) {
    throw std::runtime_error("PrepareDecalDrawsJob aborted");
  }
  return draws_;
}

}  // namespace skarp::host
