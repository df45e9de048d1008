// Decal culling for one camera: layer and distance tests in candidate order,
// a distance fade, and the drawable decals packed into consecutive outputs
// that are cut into batches of at most kDecalMaxBatchSize.
#include "skarp/decals.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

// max(min(q, 1), 0) written so that a NaN quotient (0 / 0 at the limit with a
// fade start of 1) clamps to 1 like the infinite one does.
inline float ClampFade(float q) {
  const float upper = q < 1.0f ? q : 1.0f;
  return upper > 0.0f ? upper : 0.0f;
}

}  // namespace

SKARP_JOB(PrepareDecalDrawsJob) {
  const auto& data = *static_cast<const PrepareDecalDrawsJobData*>(jobData);
  const float3 camera = data.cameraPosition;
  int32_t drawn = 0, batchStart = 0, batches = 0;
  for (int32_t k = 0; k < data.candidateCount; ++k) {
    const int32_t e = data.candidateIndices.data[k];
    if (((data.cullingLayerMask >> (data.layers.data[e] & 31)) & 1) == 0) continue;

    const float4 sphere = data.boundingSpheres.data[e];
    const float d = static_cast<float>(__builtin_sqrt(static_cast<double>(DistanceSquared(Xyz(sphere), camera))));
    const float2 distances = data.drawDistances.data[e];
    // A NaN camera cap fails the comparison and leaves the decal's own distance.
    const float cap = data.maxDrawDistance < distances.x ? data.maxDrawDistance : distances.x;
    const float limit = cap + sphere.w;
    if (d > limit) continue;

    data.drawDecalToWorlds.data[drawn] = data.decalToWorlds.data[e];
    const float fade = ClampFade((limit - d) / ((1.0f - distances.y) * limit)) * data.fadeFactors.data[e];
    const float4x4& n = data.normalToWorlds.data[e];
    const float4 row = data.rowParams.data[e];
    const float2 column = data.columnParams.data[e];
    data.drawPackedRecords.data[drawn] = {{n.c0.x, n.c0.y, n.c0.z, row.x},
                                          {n.c1.x, n.c1.y, n.c1.z, row.y},
                                          {n.c2.x, n.c2.y, n.c2.z, row.z},
                                          {fade, column.x, column.y, row.w}};
    data.drawValues.data[drawn] = data.decalValues.data[e];

    ++drawn;
    if (drawn - batchStart >= kDecalMaxBatchSize) {
      data.batchRanges.data[batches++] = {batchStart, drawn};
      batchStart = drawn;
    }
  }
  if (drawn != batchStart) data.batchRanges.data[batches++] = {batchStart, drawn};
  *data.batchCount = batches;
}

SKARP_END_VARIANT
