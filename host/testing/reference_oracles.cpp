/*
 * Recomputes, one box or decal at a time, what the culling and decal kernels should produce.
 * ReferenceSplitMask tests a box against planes, then narrows the mask by the cascade spheres. For
 * decals, one function filters, fades and batches the candidates, another decides whether a
 * transform has changed enough, and a third derives the matrices and the sphere in double
 * precision. The functions keep no state between calls.
 */
#include "reference_oracles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "integration/vector_operations.h"

namespace skarp::host {

// --- reference ---------------------------------------------------------------------

namespace {

// The box's reach along the normal is added to its centre's distance, and only a negative sum is
// outside. With normal (1, 0, 0), distance 0 and extent 1, a centre at x = -3 gives -2 and is
// outside; at x = -1 it gives 0 and stays.
bool Outside(const Plane& p, const AABB& box) {
  const float3 c = box.center, e = box.extents;
  const float distance = p.normal.x * c.x + p.normal.y * c.y + p.normal.z * c.z + p.distance;
  const float radius = std::fabs(p.normal.x) * e.x + std::fabs(p.normal.y) * e.y + std::fabs(p.normal.z) * e.z;
  return distance + radius < 0;
}

}  // namespace

uint32_t ReferenceSplitMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box,
                            bool withSpheres) {
  const auto receivers = Contents(setup.receiverPlanes.planes);
  const auto spheres = Contents(setup.receiverSphereCuller.splitInfos);
  uint32_t mask = 0;
  for (size_t i = 0; i < request.splits.size(); ++i) {
    const ViewSplit& split = request.splits[i];
    bool visible = true;
    for (int32_t k = 0; k < split.planeCount; ++k) visible = visible && !Outside(request.planes[split.firstPlane + k], box);
    // Receiver planes cull here only when there are no spheres; otherwise they limit the shadow's
    // length below.
    if (spheres.empty()) {
      for (const Plane& p : receivers) visible = visible && !Outside(p, box);
    }
    // The bit index wraps, so split 32 shares bit 0 with split 0.
    if (visible) mask |= 1u << (i % 32);
  }
  if (mask == 0 || spheres.empty() || !withSpheres) return mask;

  // Cascade spheres in the light's frame; the shadow reaches along the
  // light's forward axis (the rotation's third row) to the nearest receiver.
  const float3* rot = setup.receiverSphereCuller.worldToLightRotation;
  const float3 c = box.center, e = box.extents;
  const float r = std::sqrt(Dot(e, e));
  const float3 p = {c.x * rot[0].x + c.y * rot[1].x + c.z * rot[2].x, c.x * rot[0].y + c.y * rot[1].y + c.z * rot[2].y,
                    c.x * rot[0].z + c.y * rot[1].z + c.z * rot[2].z};
  const float3 f = {rot[0].z, rot[1].z, rot[2].z};
  float length = std::numeric_limits<float>::infinity();
  for (const Plane& plane : receivers) {
    // The floor of 0.001 keeps the divisor below from reaching 0 when the light runs along the
    // plane.
    const float cosA = std::max(std::fabs(Dot(f, plane.normal)), 0.001f);
    const float sinA = std::sqrt(std::max(1 - cosA * cosA, 0.0f));
    const float candidate = (Dot(plane.normal, c) + plane.distance + sinA * r) / cosA;
    if (!std::isnan(candidate)) length = std::min(length, candidate);
  }
  // Without receivers the length stays infinite; a negative length becomes 0.
  length = std::max(length, 0.0f);
  uint32_t sphereMask = 0;
  for (size_t i = 0; i < spheres.size(); ++i) {
    const float3 d = p - spheres[i].lightSpaceCenter;
    const float R = r + spheres[i].radius;
    // What the sideways offset leaves of the squared reach. A box ahead of the sphere's centre
    // must lie within it, as its shadow only moves further away. With R = 5 and d = (3, 0, 4), rem
    // is 16 and 4 * 4 still passes.
    const float rem = R * R - (d.x * d.x + d.y * d.y);
    if (rem < 0) continue;
    if (d.z > 0 && d.z * d.z > rem) continue;
    sphereMask |= 1u << (i % 32);
    // Once the box's sphere lies inside this cascade's shrunken sphere at both ends of the shadow,
    // later cascades get no bit. The farthest point of a segment is one of its ends, so two
    // distances are enough. Radius 10, factor 0.9 and r = 2 leave inner = 7.
    const float inner = spheres[i].radius * spheres[i].blendCullingFactor - r;
    if (inner > 0) {
      const float nearSq = d.x * d.x + d.y * d.y + d.z * d.z;
      const float endZ = d.z + length;
      const float farEndSq = d.x * d.x + d.y * d.y + endZ * endZ;
      const float farSq = std::isnan(farEndSq) ? nearSq : std::max(nearSq, farEndSq);
      if (inner * inner > farSq) break;
    }
  }
  return mask & sphereMask;
}

// --- decals -------------------------------------------------------------------------

DecalDraws ReferenceDecalDraws(const DecalArrays& decals, const DecalCamera& camera,
                               const std::vector<int32_t>& candidates) {
  DecalDraws draws(candidates.size());
  int32_t drawn = 0, batchStart = 0, batches = 0;
  for (int32_t e : candidates) {
    // The layer is cut to five bits to keep the shift in range: layer 33 tests bit 1.
    if (((camera.cullingLayerMask >> (decals.layers[e] & 31)) & 1) == 0) continue;
    const float4& sphere = decals.boundingSpheres[e];
    const float dx = sphere.x - camera.position.x, dy = sphere.y - camera.position.y, dz = sphere.z - camera.position.z;
    const float squared = (dx * dx + dy * dy) + dz * dz;
    const float d = static_cast<float>(std::sqrt(static_cast<double>(squared)));
    const float2 distances = decals.drawDistances[e];
    const float own = distances.x, cap = camera.maxDrawDistance;
    const float limit = (std::isnan(cap) || std::isnan(own) ? own : std::min(own, cap)) + sphere.w;
    if (d > limit) continue;
    // With limit 52 and distances.y = 0.9 the fade covers the last 5.2 units: d = 49.4 gives 2.6 /
    // 5.2 = 0.5.
    const float q = (limit - d) / ((1.0f - distances.y) * limit);
    const float clamped = std::isnan(q) ? 1.0f : std::max(std::min(q, 1.0f), 0.0f);
    const float4x4& n = decals.normalToWorlds[e];
    const float4& row = decals.rowParams[e];
    const float2& column = decals.columnParams[e];
    draws.decalToWorlds[drawn] = decals.decalToWorlds[e];
    draws.packedRecords[drawn] = {{n.c0.x, n.c0.y, n.c0.z, row.x},
                                  {n.c1.x, n.c1.y, n.c1.z, row.y},
                                  {n.c2.x, n.c2.y, n.c2.z, row.z},
                                  {clamped * decals.fadeFactors[e], column.x, column.y, row.w}};
    draws.values[drawn] = decals.decalValues[e];
    if (++drawn - batchStart == kDecalMaxBatchSize) {
      draws.batchRanges[batches++] = {batchStart, drawn};
      batchStart = drawn;
    }
  }
  // Closes a partly filled last batch; an exact multiple of the batch size leaves nothing to
  // close.
  if (drawn != batchStart) draws.batchRanges[batches++] = {batchStart, drawn};
  draws.batchCount = batches;
  return draws;
}

namespace {

float SquaredDifference(const float* a, const float* b, int count) {
  float sum = 0;
  for (int k = 0; k < count; ++k) sum = sum + (a[k] - b[k]) * (a[k] - b[k]);
  return sum;
}

// Column-major 4 x 4 products and the rotation matrix of a quaternion, in
// double precision.
void MultiplyInto(const double* a, const double* b, double* out) {
  // `out` is written while `a` and `b` are still being read, so it must be a separate array.
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = sum;
    }
  }
}

void RotationInto(double x, double y, double z, double w, double* m) {
  const double columns[16] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),     0,
                              2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),     0,
                              2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y), 0,
                              0,                       0,                       0,                       1};
  std::copy(std::begin(columns), std::end(columns), m);
}

}  // namespace

bool ReferenceDecalRebuilds(const DecalArrays& decals, int32_t i, float changeThreshold, const float3& position,
                            const quaternion& rotation, const float3& localScale) {
  // The comparison is strict, so a difference equal to the threshold does not rebuild. Rotations
  // are compared by component: a quaternion with all signs flipped is the same rotation, yet
  // differs by 4 and counts as turned below that threshold.
  const bool moved = SquaredDifference(&position.x, &decals.cachedPositions[i].x, 3) > changeThreshold;
  const bool turned = SquaredDifference(&rotation.x, &decals.cachedRotations[i].x, 4) > changeThreshold;
  const bool scaled = SquaredDifference(&localScale.x, &decals.cachedScales[i].x, 3) > changeThreshold;
  return moved || turned || scaled || (decals.dirtyFlags[i] & 1) != 0;
}

ReferenceDecal ReferenceDecalRebuild(int32_t scaleMode, const float4x4& sizeOffset, const float3& cachedPosition,
                                     const quaternion& rotation, const float4x4& localToWorld) {
  // The decal's -y to +z turn: -90 degrees about x.
  const double half = std::sqrt(0.5);
  ReferenceDecal decal{};
  if (scaleMode == 1) {
    double m[16], turn[16];
    for (int k = 0; k < 16; ++k) m[k] = (&localToWorld.c0.x)[k];
    RotationInto(-half, 0, 0, half, turn);
    MultiplyInto(m, turn, decal.normalToWorld);
  } else {
    // rotation ⊗ turn: the turn first.
    const double ax = rotation.x, ay = rotation.y, az = rotation.z, aw = rotation.w, bx = -half, bw = half;
    // The quaternion product with the turn's zero y and z dropped; an identity rotation gives the
    // turn itself.
    RotationInto(aw * bx + bw * ax, aw * 0 + bw * ay + az * bx, bw * az - ay * bx, aw * bw - ax * bx,
                 decal.normalToWorld);
    decal.normalToWorld[12] = cachedPosition.x;
    decal.normalToWorld[13] = cachedPosition.y;
    decal.normalToWorld[14] = cachedPosition.z;
  }
  double size[16];
  for (int k = 0; k < 16; ++k) size[k] = (&sizeOffset.c0.x)[k];
  MultiplyInto(decal.normalToWorld, size, decal.decalToWorld);
  const double* d = decal.decalToWorld;
  double radius = 0;
  for (int r = 0; r < 4; ++r) {
    // For r = 3 this is only a passing value, replaced by the radius after the loop.
    decal.sphere[r] = d[12 + r];
    // One coordinate of the box's diagonal, the sum of its three edge columns; half the diagonal's
    // length is the radius. Perpendicular edges of 2, 4 and 4 give 6 and a radius of 3.
    const double diagonal = d[r] + d[4 + r] + d[8 + r];
    radius += diagonal * diagonal;
  }
  decal.sphere[3] = 0.5 * std::sqrt(radius);
  return decal;
}

}  // namespace skarp::host
