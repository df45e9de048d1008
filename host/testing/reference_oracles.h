// Straightforward references the kernels' results are checked against:
// culling's split masks and the decal kernels'. A request's drawn
// instances and their reference are the kit's (integration/draw_check.h).
#pragma once
#include <compare>
#include <cstdint>
#include <vector>

#include "integration/culling_requests.h"
#include "integration/decal_system.h"
#include "integration/draw_check.h"
#include "integration/draw_pipeline.h"

namespace skarp::host {

// The split mask of one box, evaluated plane by plane and split by split
// from the request's own planes and the set-up's receiver planes and
// cascade spheres: a straightforward reference for CullingJob.
uint32_t ReferenceSplitMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box,
                            bool withSpheres = true);

// --- decals -------------------------------------------------------------------------

// What PrepareDecalDrawsJob must write for these candidates, decal by
// decal: the layer and distance tests (a NaN camera cap leaves the decal's
// own distance, and a NaN limit does not hold a decal back), the fade
// (a NaN quotient counts as 1) and batches of at most kDecalMaxBatchSize.
// Only the drawn entries and the batches of the result are meaningful.
DecalDraws ReferenceDecalDraws(const DecalArrays& decals, const DecalCamera& camera,
                               const std::vector<int32_t>& candidates);

// Whether UpdateTransformsJob rebuilds a decal: a component moved by more
// than the threshold (squared distance, in single precision), or the dirty
// bit is set.
bool ReferenceDecalRebuilds(const DecalArrays& decals, int32_t decal, float changeThreshold, const float3& position,
                            const quaternion& rotation, const float3& localScale);

// A rebuilt decal in double precision: normal-to-world, decal-to-world and
// bounding sphere from the transform's answers (scale mode 1 takes the
// local-to-world matrix; other modes the rotation at `cachedPosition`).
struct ReferenceDecal {
  double normalToWorld[16], decalToWorld[16], sphere[4];  // matrices column-major
};
ReferenceDecal ReferenceDecalRebuild(int32_t scaleMode, const float4x4& sizeOffset, const float3& cachedPosition,
                                     const quaternion& rotation, const float4x4& localToWorld);

}  // namespace skarp::host
