// The host side of the decal kernels: the per-decal arrays a decal system
// keeps, the job data of UpdateTransformsJob and PrepareDecalDrawsJob over
// them, and a decal system's frame over an engine's transforms.
//
//   DecalSystem decals({.threads = 2});
//   decals.Add({.localPosition = ...});          // a new, dirty decal
//   every frame:
//     decals.Update();                           // moved decals re-cached
//     const DecalDraws& draws = decals.Prepare({.position = cameraPosition});
#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "skarp/decals.h"
#include "skarp/types.h"
#include "transform_scene.h"
#include "typed_entries.h"

namespace skarp::host {

// One entry per decal. A new decal is dirty, in scale mode 0, with a unit
// box, drawn up to 1000 units with its fade starting at 90%, on layer 0.
struct DecalArrays {
  explicit DecalArrays(int32_t count);
  int32_t Count() const { return static_cast<int32_t>(dirtyFlags.size()); }
  // Decals come and go as in an engine's decal system: a new one is
  // appended (with the defaults above), a removed one's place is taken by
  // the last decal.
  int32_t Add();
  void RemoveAtSwapBack(int32_t index);

  // UpdateTransformsJob: cache, settings and outputs.
  std::vector<float3> cachedPositions;
  std::vector<quaternion> cachedRotations;
  std::vector<float3> cachedScales;
  std::vector<uint8_t> dirtyFlags;
  std::vector<int32_t> scaleModes;
  std::vector<float4x4> sizeOffsets;
  std::vector<float4x4> decalToWorlds;
  std::vector<float4x4> normalToWorlds;
  std::vector<float4> boundingSpheres;
  // PrepareDecalDrawsJob settings.
  std::vector<float2> drawDistances;
  std::vector<float2> columnParams;
  std::vector<float4> rowParams;
  std::vector<int32_t> layers;
  std::vector<float> fadeFactors;
  std::vector<uint32_t> decalValues;
};

UpdateTransformsJobData UpdateTransformsData(DecalArrays& decals, float changeThreshold);

struct DecalCamera {
  float3 position = {0, 0, 0};
  uint32_t cullingLayerMask = ~0u;
  float maxDrawDistance = std::numeric_limits<float>::quiet_NaN();
};

// Outputs of one PrepareDecalDrawsJob, sized for its candidates.
struct DecalDraws {
  explicit DecalDraws(size_t candidateCount = 0);
  // Sized for another run, the storage kept.
  void Resize(size_t candidateCount);
  int32_t Drawn() const { return batchCount > 0 ? batchRanges[static_cast<size_t>(batchCount) - 1].end : 0; }
  std::vector<float4x4> decalToWorlds;
  std::vector<PackedDecalRecord> packedRecords;
  std::vector<uint32_t> values;
  std::vector<DecalBatchRange> batchRanges;
  int32_t batchCount = -1;
};

PrepareDecalDrawsJobData PrepareDecalDrawsData(const DecalArrays& decals, const DecalCamera& camera,
                                               const std::vector<int32_t>& candidates, DecalDraws& draws);

struct DecalSystemOptions {
  Variant variant = Variant::Dispatch;
  int threads = 2;
  float changeThreshold = 1e-6f;  // squared distance a component moves before a decal is rebuilt
};

// Decals with a transform each in the system's own transform scene, every
// decal a candidate for drawing. Update and Prepare keep their storage from
// frame to frame. Both throw std::runtime_error when the library aborts.
class DecalSystem {
 public:
  explicit DecalSystem(const DecalSystemOptions& options = {});
  DecalSystem(const DecalSystem&) = delete;
  DecalSystem& operator=(const DecalSystem&) = delete;

  // A new decal, dirty, with the defaults of DecalArrays; returns its index.
  int32_t Add(const SceneTransform& transform);
  // The last decal takes the removed one's place, as the arrays do.
  void RemoveAtSwapBack(int32_t index);
  int32_t Count() const { return decals_.Count(); }
  DecalArrays& Arrays() { return decals_; }
  TransformScene& Transforms() { return transforms_; }

  // UpdateTransformsJob over the transforms; returns how many decals were
  // rebuilt (their bounds changed).
  int32_t Update();
  // PrepareDecalDrawsJob for a camera; the draws hold until the next call.
  const DecalDraws& Prepare(const DecalCamera& camera);

 private:
  DecalSystemOptions options_;
  DecalArrays decals_{0};
  TransformScene transforms_;
  std::vector<int32_t> candidates_;
  std::vector<float4> boundsBefore_;
  DecalDraws draws_;
};

}  // namespace skarp::host
