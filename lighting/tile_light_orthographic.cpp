// TilingJob.TileLightOrthographic: a light in an orthographic view, where
// projection drops the depth. Point lights are spheres; spot lights are the
// sphere clipped by the cone, whose extremes lie on the sphere (inside the
// cone), on the cap's rim, at the apex, or along the two generators that
// bound the cone as seen along the view direction.
#include "tiling.h"

SKARP_BEGIN_VARIANT
namespace lighting {

void TileLightOrthographic(TileItem& item, int32_t lightIndex) {
  const LightRecord& light = item.job.lights[lightIndex];
  const Vec3 K = ToDepthFrame(TransformPoint(item.WorldToView(), ToVec3(light.localToWorld[3])));
  const Vec3 R = Normalize(ToDepthFrame(TransformDirection(item.WorldToView(), ToVec3(light.localToWorld[2]))));
  const float r = light.range;
  const float cosTheta = Sleef_cosf_u35(light.spotAngle * 0.5f * kDegreesToRadians);
  const bool sphere = light.type == kLightTypePoint;
  const bool spot = light.type == kLightTypeSpot;
  const auto counts = [&](Vec3 p) { return sphere || Dot(Normalize(p - K), R) >= cosTheta; };
  const auto addPoint = [&](Vec3 p) { item.AddPoint({p.x, p.y}); };

  addPoint(K);
  const Vec3 extremes[4] = {K - Vec3{0, r, 0}, K + Vec3{0, r, 0}, K - Vec3{r, 0, 0}, K + Vec3{r, 0, 0}};
  for (const Vec3& p : extremes) {
    if (counts(p)) addPoint(p);
  }

  // Cap: centre U, rim radius rho; the rim is the circle U + rho (cos m + sin v).
  const float capDistance = r * cosTheta;
  const Vec3 U = K + R * capDistance;
  const float rho = Sqrt(r * r - capDistance * capDistance);
  Vec3 m, v;
  PerpendicularFrame(R, m, v);
  Vec3 silhouette[2] = {};
  if (spot) {
    const Vec3 wy = Normalize(Vec3{0, 1, 0} - R * R.y);
    const Vec3 wx = Normalize(Vec3{1, 0, 0} - R * R.x);
    addPoint(U - wy * rho);
    addPoint(U + wy * rho);
    addPoint(U - wx * rho);
    addPoint(U + wx * rho);
    // Rim points whose generator's tangent plane contains the view
    // direction: m.z cos + v.z sin = tan(theta) R.z.
    CosSin solutions[2];
    SolveCosSin(m.z, v.z, rho / capDistance * R.z, solutions);
    for (int i = 0; i < 2; ++i) silhouette[i] = U + (m * solutions[i].c + v * solutions[i].s) * rho;
  }

  item.SweepAndFinish([&](float b, ColumnInterval& interval) {
    const auto addColumn = [&](float x) {
      if (!IsNaN(x)) interval.Add(item.ColumnOf(x));
    };
    const float h = Sqrt(r * r - (b - K.y) * (b - K.y));
    const Vec3 left = {K.x - h, b, K.z}, right = {K.x + h, b, K.z};
    if (counts(left)) addColumn(left.x);
    if (counts(right)) addColumn(right.x);
    if (!spot) return;
    Vec3 rim[2];
    CirclePlanePoints(U, rho, m, v, Vec3{0, 1, 0}, b, rim);
    for (const Vec3& p : rim) addColumn(p.x);
    for (const Vec3& T : silhouette) {
      const float t = (b - K.y) / (T.y - K.y);
      if (t >= 0.0f && t <= 1.0f) addColumn(K.x + t * (T.x - K.x));
    }
  });
}

}  // namespace lighting
SKARP_END_VARIANT
