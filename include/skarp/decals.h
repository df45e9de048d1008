// Job data of the decal kernels: transform caching (UpdateTransformsJob) and
// culling into packed draw records (PrepareDecalDrawsJob). Per-decal arrays
// are indexed by the decal's index in its system.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// Largest number of decals in one draw batch (exported as
// DecalDrawSystem::MaxBatchSize).
inline constexpr int32_t kDecalMaxBatchSize = 250;

// Transform job: follows the decals' transforms through the host's transform
// access array and rebuilds a decal only when it moved or is marked dirty.
struct UpdateTransformsJobData {
  NativeArray<float3> cachedPositions;      // last world position seen
  NativeArray<quaternion> cachedRotations;  // last world rotation seen
  NativeArray<float3> cachedScales;         // last local scale seen
  NativeArray<uint8_t> dirtyFlags;          // bit 0 forces a rebuild; zeroed by a rebuild
  NativeArray<const int32_t> scaleModes;    // 1: full local-to-world matrix; else rotation and position
  NativeArray<const float4x4> sizeOffsets;  // size and pivot of the decal's box
  NativeArray<float4x4> decalToWorlds;      // output
  NativeArray<float4x4> normalToWorlds;     // output
  NativeArray<float4> boundingSpheres;      // output: centre xyz, radius w
  float changeThreshold;                    // squared difference above which a value counts as changed
  uint32_t unused148;
};
static_assert(sizeof(UpdateTransformsJobData) == 152);
static_assert(offsetof(UpdateTransformsJobData, cachedRotations) == 16);
static_assert(offsetof(UpdateTransformsJobData, cachedScales) == 32);
static_assert(offsetof(UpdateTransformsJobData, dirtyFlags) == 48);
static_assert(offsetof(UpdateTransformsJobData, scaleModes) == 64);
static_assert(offsetof(UpdateTransformsJobData, sizeOffsets) == 80);
static_assert(offsetof(UpdateTransformsJobData, decalToWorlds) == 96);
static_assert(offsetof(UpdateTransformsJobData, normalToWorlds) == 112);
static_assert(offsetof(UpdateTransformsJobData, boundingSpheres) == 128);
static_assert(offsetof(UpdateTransformsJobData, changeThreshold) == 144);

// One drawn decal as the decal shader reads it, column-major: columns 0-2 are
// the normal-to-world axes with rowParams.x/.y/.z in w; column 3 is
// (fade, columnParams.x, columnParams.y, rowParams.w).
struct PackedDecalRecord {
  float4 c0, c1, c2, c3;
};
static_assert(sizeof(PackedDecalRecord) == 64);

// (first drawn index, end index) of one batch.
struct DecalBatchRange {
  int32_t begin, end;
};
static_assert(sizeof(DecalBatchRange) == 8);

// Single job: culls the candidate decals of one camera and packs the drawable
// ones into consecutive outputs cut into batches of at most kDecalMaxBatchSize.
struct PrepareDecalDrawsJobData {
  NativeArray<const float4x4> decalToWorlds;
  NativeArray<const float4x4> normalToWorlds;  // only the upper 3x3 is read
  uint8_t unused32[16];
  NativeArray<const float2> drawDistances;  // x: draw distance, y: fade start as a fraction of it
  NativeArray<const float2> columnParams;
  NativeArray<const float4> rowParams;
  NativeArray<const int32_t> layers;  // bits 0-4 name the layer
  uint8_t unused112[16];
  NativeArray<const float> fadeFactors;
  NativeArray<const float4> boundingSpheres;
  NativeArray<const uint32_t> decalValues;  // copied unchanged
  float3 cameraPosition;
  uint8_t unused188[12];
  uint32_t cullingLayerMask;  // bit l set: layer l may be drawn
  uint32_t unused204;
  NativeArray<const int32_t> candidateIndices;  // in drawing order
  int32_t candidateCount;
  float maxDrawDistance;  // camera-wide cap; NaN leaves each decal's own distance
  // Outputs: candidateCount entries each, batchRanges ceil(candidateCount / 250).
  NativeArray<float4x4> drawDecalToWorlds;
  NativeArray<PackedDecalRecord> drawPackedRecords;
  NativeArray<uint32_t> drawValues;
  NativeArray<DecalBatchRange> batchRanges;
  int32_t* batchCount;
};
static_assert(sizeof(PrepareDecalDrawsJobData) == 304);
static_assert(offsetof(PrepareDecalDrawsJobData, normalToWorlds) == 16);
static_assert(offsetof(PrepareDecalDrawsJobData, drawDistances) == 48);
static_assert(offsetof(PrepareDecalDrawsJobData, columnParams) == 64);
static_assert(offsetof(PrepareDecalDrawsJobData, rowParams) == 80);
static_assert(offsetof(PrepareDecalDrawsJobData, layers) == 96);
static_assert(offsetof(PrepareDecalDrawsJobData, fadeFactors) == 128);
static_assert(offsetof(PrepareDecalDrawsJobData, boundingSpheres) == 144);
static_assert(offsetof(PrepareDecalDrawsJobData, decalValues) == 160);
static_assert(offsetof(PrepareDecalDrawsJobData, cameraPosition) == 176);
static_assert(offsetof(PrepareDecalDrawsJobData, cullingLayerMask) == 200);
static_assert(offsetof(PrepareDecalDrawsJobData, candidateIndices) == 208);
static_assert(offsetof(PrepareDecalDrawsJobData, candidateCount) == 224);
static_assert(offsetof(PrepareDecalDrawsJobData, maxDrawDistance) == 228);
static_assert(offsetof(PrepareDecalDrawsJobData, drawDecalToWorlds) == 232);
static_assert(offsetof(PrepareDecalDrawsJobData, drawPackedRecords) == 248);
static_assert(offsetof(PrepareDecalDrawsJobData, drawValues) == 264);
static_assert(offsetof(PrepareDecalDrawsJobData, batchRanges) == 280);
static_assert(offsetof(PrepareDecalDrawsJobData, batchCount) == 296);

}  // namespace skarp
