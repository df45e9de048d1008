// TilingJob.TileReflectionProbe: an oriented box. The box clipped by the
// near plane is the convex hull of its corners in front of the plane and of
// its edges' crossings of the plane; the hull of their projections (gift
// wrapping) is the outline, and its edges give each row boundary's section.
#include "../collections/allocator.h"
#include "tiling.h"

SKARP_BEGIN_VARIANT
namespace lighting {

void TileReflectionProbe(TileItem& item, int32_t index) {
  const TilingJobData& job = item.job;
  const ProbeRecord& probe = job.probes[index - job.lightCount];
  const quaternion q = ProbeRotation(probe, job.useProbeRotation != 0);
  const float n = job.near;
  const bool orthographic = job.orthographic != 0;

  constexpr int32_t kCorners = 8, kMaxPoints = 20;  // 8 corners, 12 edge crossings
  const AllocatorHandle temp = {kAllocatorTemp, 0};
  auto* corners = static_cast<Vec3*>(Allocate(temp, kCorners, sizeof(Vec3), 4));
  auto* points = static_cast<Vec2*>(Allocate(temp, kMaxPoints, sizeof(Vec2), 4));
  __builtin_memset(corners, 0, kCorners * sizeof(Vec3));
  __builtin_memset(points, 0, kMaxPoints * sizeof(Vec2));
  int32_t count = 0, leftmost = 0;
  const auto append = [&](Vec3 p) {
    points[count] = orthographic ? Vec2{p.x, p.y} : Vec2{p.x / p.z, p.y / p.z};
    if (points[count].x < points[leftmost].x) leftmost = count;
    ++count;
  };

  const Vec3 center = ToVec3(probe.center), extents = ToVec3(probe.extents);
  for (int32_t c = 0; c < kCorners; ++c) {
    const float3& unit = skarp_cube_points.elements[c];
    const Vec3 local = {unit.x * extents.x, unit.y * extents.y, unit.z * extents.z};
    corners[c] = ToDepthFrame(TransformPoint(item.WorldToView(), center + Rotate(q, local)));
    if (corners[c].z >= n) append(corners[c]);
  }
  for (int32_t line = 0; line < 4; ++line) {
    const int32_t* indices = &skarp_cube_line_indices.elements[4 * line];
    const Vec3 a = corners[indices[0]];
    for (int32_t j = 1; j <= 3; ++j) {
      const Vec3 b = corners[indices[j]];
      if ((a.z >= n) != (b.z >= n)) append(a + (b - a) * ((n - a.z) / (b.z - a.z)));
    }
  }

  if (count > 0) {
    auto* hull = static_cast<Vec2*>(Allocate(temp, count, sizeof(Vec2), 4));
    __builtin_memset(hull, 0, static_cast<size_t>(count) * sizeof(Vec2));
    int32_t hullCount = 0, current = leftmost;
    for (;;) {
      item.AddPoint(points[current]);
      hull[hullCount++] = points[current];
      const Vec2 from = points[current];
      int32_t candidate = 0;
      for (int32_t p = 0; p < count; ++p) {
        const Vec2 d = {points[p].x - from.x, points[p].y - from.y};
        const Vec2 m = {points[candidate].x - from.x, points[candidate].y - from.y};
        const float turn = d.y * m.x - d.x * m.y;
        if (candidate == current || turn > 0.0f || (turn == 0.0f && d.x * d.x + d.y * d.y > m.x * m.x + m.y * m.y)) {
          candidate = p;
        }
      }
      current = candidate;
      if (current == leftmost || hullCount >= count) break;
    }

    // A NaN edge parameter (a horizontal edge on the boundary) passes and
    // marks through to the last column.
    item.SweepAndFinish([&](float b, ColumnInterval& interval) {
      for (int32_t j = 0; j < hullCount; ++j) {
        const Vec2 p = hull[j], next = hull[j + 1 < hullCount ? j + 1 : 0];
        const float t = (b - p.y) / (next.y - p.y);
        if (!(t < 0.0f || t > 1.0f)) interval.Add(item.ColumnOf(p.x + (next.x - p.x) * t));
      }
    });
    Free(temp, hull, sizeof(Vec2), count, Log2(4));
  }
  Free(temp, points, sizeof(Vec2), kMaxPoints, Log2(4));
  Free(temp, corners, sizeof(Vec3), kCorners, Log2(4));
}

}  // namespace lighting
SKARP_END_VARIANT
