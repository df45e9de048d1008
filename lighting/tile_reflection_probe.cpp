// TilingJob.TileReflectionProbe: an oriented box. The box clipped by the
// near plane is the convex hull of its corners in front of the plane and of
// its edges' crossings of the plane; the hull of their projections (gift
// wrapping) is the outline, and its edges give each row boundary's section.
//
// Every projected point is within a bound of its exact place (rounding.h):
// the hull of the points widened by the largest of those bounds holds the
// exact outline. The hull itself is exact for the points as computed: its
// turns are decided in double precision, where the products of two floats'
// differences do not round away the sign of a nearly straight turn (which
// could drop a corner, or close a hull of almost collinear points early).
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

  // The corners' error per coordinate: the rotation's roundings (a dozen,
  // the host's quaternion and the record's columns each within a few of a
  // rotation) against the box's size, the sum with the centre, then the
  // transform's four roundings against its terms.
  const Vec3 center = ToVec3(probe.center), extents = ToVec3(probe.extents);
  const float size = Abs(extents.x) + Abs(extents.y) + Abs(extents.z);
  const Vec3 reach = {Abs(center.x) + size, Abs(center.y) + size, Abs(center.z) + size};
  const float worldError = Up(32 * kRoundoff * size + kRoundoff * (reach.x + reach.y + reach.z));
  const float error = Up(4 * kRoundoff * TermMagnitude(item.WorldToView(), reach, 1.0f) +
                         TermMagnitude(item.WorldToView(), Vec3{worldError, worldError, worldError}, 0.0f));

  // The projected points and the largest error among them.
  int32_t count = 0, leftmost = 0;
  float pointError = 0;
  const auto append = [&](Vec3 p, float e) {
    points[count] = orthographic ? Vec2{p.x, p.y} : Vec2{p.x / p.z, p.y / p.z};
    const float spread = Max(Abs(points[count].x), Abs(points[count].y));
    pointError = Max(pointError, orthographic ? e : ProjectionError(p.z, 1.0f / p.z, spread, e));
    if (points[count].x < points[leftmost].x) leftmost = count;
    ++count;
  };

  // Corners the rounding may have put behind the near plane count as in
  // front. An edge from such a corner to one behind the plane adds its
  // crossing; where the crossing's parameter is uncertain (an edge almost
  // parallel to the plane), the point farthest towards the corner behind that
  // it may have, which lies at most a rounding behind the plane: the edge's
  // part in front of the plane lies between the two.
  const auto inFront = [&](Vec3 p) { return p.z >= n - error; };
  for (int32_t c = 0; c < kCorners; ++c) {
    const float3& unit = skarp_cube_points.elements[c];
    const Vec3 local = {unit.x * extents.x, unit.y * extents.y, unit.z * extents.z};
    corners[c] = ToDepthFrame(TransformPoint(item.WorldToView(), center + Rotate(q, local)));
    if (inFront(corners[c])) append(corners[c], error);
  }
  for (int32_t line = 0; line < 4; ++line) {
    const int32_t* indices = &skarp_cube_line_indices.elements[4 * line];
    const Vec3 a = corners[indices[0]];
    for (int32_t j = 1; j <= 3; ++j) {
      const Vec3 b = corners[indices[j]];
      if (inFront(a) == inFront(b)) continue;
      const Vec3 front = inFront(a) ? a : b, span = (inFront(a) ? b : a) - front;
      const float t = (n - front.z) / span.z;
      const float tError = Up((2 * error + kRoundoff * (Abs(n) + Abs(front.z) + Abs(span.z))) / Abs(span.z) + kRoundoff * Abs(t));
      const float spanSize = Abs(span.x) + Abs(span.y) + Abs(span.z);
      append(front + span * Min(1.0f, Max(t, 0.0f) + tError),
             Up(error + 2 * kRoundoff * (spanSize + Abs(front.x) + Abs(front.y) + Abs(front.z))));
    }
  }

  if (count > 0) {
    auto* hull = static_cast<Vec2*>(Allocate(temp, count, sizeof(Vec2), 4));
    __builtin_memset(hull, 0, static_cast<size_t>(count) * sizeof(Vec2));
    int32_t hullCount = 0, current = leftmost;
    for (;;) {
      item.AddPoint(points[current], pointError);
      hull[hullCount++] = points[current];
      const double fromX = points[current].x, fromY = points[current].y;
      int32_t candidate = 0;
      for (int32_t p = 0; p < count; ++p) {
        const double dx = points[p].x - fromX, dy = points[p].y - fromY;
        const double mx = points[candidate].x - fromX, my = points[candidate].y - fromY;
        const double turn = dy * mx - dx * my;
        if (candidate == current || turn > 0.0 || (turn == 0.0 && dx * dx + dy * dy > mx * mx + my * my)) {
          candidate = p;
        }
      }
      current = candidate;
      if (current == leftmost || hullCount >= count) break;
    }

    // Each boundary's band (the grid's boundary lies within slack of b, a
    // point within pointError of its place) cuts a stretch from each hull
    // edge, the ends of its clamped parameters.
    // A NaN edge parameter (a horizontal edge on the boundary) passes and
    // marks through to the last column.
    const float band = Up(item.sweepSlack + pointError);
    item.SweepAndFinish([&](float b, ColumnInterval& interval) {
      for (int32_t j = 0; j < hullCount; ++j) {
        const Vec2 p = hull[j], next = hull[j + 1 < hullCount ? j + 1 : 0];
        const float rise = next.y - p.y, run = next.x - p.x;
        const float crossingError = Up(pointError + 3 * kRoundoff * (Abs(p.x) + Abs(next.x)));
        if (IsNaN((b - p.y) / rise)) item.AddColumns(interval, __builtin_nanf(""), 0.0f);
        float lo, hi;
        if (rise == 0.0f) {
          if (!(Abs(p.y - b) <= band)) continue;
          lo = 0.0f, hi = 1.0f;
        } else {
          // The parameters' own rounding: of b -+ band - p.y and of the quotient.
          const float tRounding = Up(kRoundoff * (Abs(b) + band + Abs(p.y)) / Abs(rise));
          const float t0 = (b - band - p.y) / rise, t1 = (b + band - p.y) / rise;
          lo = Max(Min(t0, t1) - tRounding - kRoundoff * Abs(t0), 0.0f);
          hi = Min(Max(t0, t1) + tRounding + kRoundoff * Abs(t1), 1.0f);
          if (!(lo <= hi)) continue;
        }
        item.AddColumns(interval, p.x + run * lo, crossingError);
        item.AddColumns(interval, p.x + run * hi, crossingError);
      }
    });
    Free(temp, hull, sizeof(Vec2), count, Log2(4));
  }
  Free(temp, points, sizeof(Vec2), kMaxPoints, Log2(4));
  Free(temp, corners, sizeof(Vec3), kCorners, Log2(4));
}

}  // namespace lighting
SKARP_END_VARIANT
