// TilingJob.TileLightOrthographic: a light in an orthographic view, where
// projection drops the depth. Point lights are spheres; spot lights are the
// sphere clipped by the cone, whose extremes lie on the sphere (inside the
// cone), on the cap's rim, at the apex, or along the two generators that
// bound the cone as seen along the view direction. Every point carries a
// bound on its error, as in TileLight (rounding.h); projection adds none.
#include "tiling.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

// The unit vector of the plane normal to R nearest to `towards`: projected
// out of R twice, so that it stays in the plane when `towards` is almost R.
Vec3 InPlane(Vec3 towards, Vec3 R) {
  const Vec3 w = towards - R * Dot(towards, R);
  return Normalize(w - R * Dot(w, R));
}

}  // namespace

void TileLightOrthographic(TileItem& item, int32_t lightIndex) {
  const LightRecord& light = item.job.lights[lightIndex];
  const float4 (&m)[4] = item.WorldToView();
  const Vec3 position = ToVec3(light.localToWorld[3]), forward = ToVec3(light.localToWorld[2]);
  const Vec3 towards = ToDepthFrame(TransformDirection(m, forward));
  const Vec3 K = ToDepthFrame(TransformPoint(m, position));
  const Vec3 R = Normalize(towards);
  const float r = light.range;
  const bool sphere = light.type == kLightTypePoint;
  const bool spot = light.type == kLightTypeSpot;
  HalfAngle half = {1, 0, 0, 0};
  float axisError = 0;
  if (!sphere) {
    half = SpotHalfAngle(light.spotAngle);
    axisError = ForwardError(m, forward, towards);
  }
  const float cosTheta = half.cos;
  // As in TileLight: K's error, and that of the points built from K, R, r
  // and the half angle.
  const float scale = Abs(K.x) + Abs(K.y) + Abs(K.z) + r;
  const float apexError = Up(4 * kRoundoff * TermMagnitude(m, position, 1.0f));
  const float error = Up(apexError + 2 * r * (axisError + half.cosError + half.sinError) + 16 * kRoundoff * scale);
  const float coneSlack = Up(axisError + half.cosError + 6 * kRoundoff), inverseRange = 1.0f / r;
  // Points of the sphere within pointError: those the rounding may have put
  // outside the cone count as inside.
  const auto counts = [&](Vec3 p, float pointError) {
    return sphere || Dot(Normalize(p - K), R) >= cosTheta - (coneSlack + 4 * pointError * inverseRange);
  };
  const auto addPoint = [&](Vec3 p, float pointError) { item.AddPoint({p.x, p.y}, pointError); };

  addPoint(K, apexError);
  const Vec3 extremes[4] = {K - Vec3{0, r, 0}, K + Vec3{0, r, 0}, K - Vec3{r, 0, 0}, K + Vec3{r, 0, 0}};
  for (const Vec3& p : extremes) {
    if (counts(p, error)) addPoint(p, error);
  }

  // Cap: centre U, rim radius rho = r sin theta (see TileLight); the rim is
  // the circle U + rho (cos m + sin v).
  const float capDistance = r * cosTheta;
  const Vec3 U = K + R * capDistance;
  const float rho = r * half.sin;
  Vec3 m0, v0;
  PerpendicularFrame(R, m0, v0);
  Vec3 silhouette[2] = {};
  float silhouetteError = 0;
  if (spot) {
    const Vec3 wy = InPlane(Vec3{0, 1, 0}, R);
    const Vec3 wx = InPlane(Vec3{1, 0, 0}, R);
    addPoint(U - wy * rho, error);
    addPoint(U + wy * rho, error);
    addPoint(U - wx * rho, error);
    addPoint(U + wx * rho, error);
    // Rim points whose generator's tangent plane contains the view
    // direction: m.z cos + v.z sin = tan(theta) R.z.
    const float tau = rho / capDistance, slope = Abs(tau);
    const float tauError = Up((half.sinError + slope * half.cosError) / Abs(cosTheta) + 2 * kRoundoff * slope);
    const float frameError = Up(axisError + 8 * kRoundoff);
    CosSin solutions[2];
    const float turn = SolveCosSin(m0.z, v0.z, tau * R.z, Up(frameError * (1.0f + slope) + tauError), solutions);
    for (int i = 0; i < 2; ++i) silhouette[i] = U + (m0 * solutions[i].c + v0 * solutions[i].s) * rho;
    silhouetteError = Up(error + rho * (turn + 2 * frameError));
  }

  // The sweep's heights: |b| at most sweepHeight, b within sweepSlack of the
  // boundary it stands for.
  const float slack = item.sweepSlack;
  const float dyError = Up(apexError + slack + kRoundoff * (item.sweepHeight + Abs(K.y)));
  item.SweepAndFinish([&](float b, ColumnInterval& interval) {
    const auto addColumns = [&](float x, float pointError) {
      if (!IsNaN(x)) item.AddColumns(interval, x, pointError);
    };
    const float dy = b - K.y;
    const float h = WideSqrt(r * r - dy * dy, 2 * Abs(dy) * dyError + 3 * kRoundoff * (r * r + dy * dy));
    const float chordError = Up(dyError + kRoundoff * (Abs(K.x) + h));
    const Vec3 left = {K.x - h, b, K.z}, right = {K.x + h, b, K.z};
    if (counts(left, chordError)) addColumns(left.x, chordError);
    if (counts(right, chordError)) addColumns(right.x, chordError);
    if (!spot) return;
    Vec3 rim[2];
    const float rimError = CirclePlanePoints(U, rho, m0, v0, Vec3{0, 1, 0}, b, error, slack, rim);
    for (const Vec3& p : rim) addColumns(p.x, rimError);
    // The generators from the apex K to the silhouette points T, where they
    // cross y = b: the ends of the stretch of parameters the crossing may
    // have (a generator almost level yields a long stretch of itself).
    for (const Vec3& T : silhouette) {
      const float rise = T.y - K.y;
      const float t = dy / rise;
      const float tError =
          Up((dyError + Abs(t) * (apexError + silhouetteError + kRoundoff * (Abs(T.y) + Abs(K.y)))) / Abs(rise) +
             kRoundoff * Abs(t));
      const float lo = Max(t - tError, 0.0f), hi = Min(t + tError, 1.0f);
      if (!(lo <= hi)) continue;
      const float crossingError = Up(apexError + silhouetteError + 2 * kRoundoff * (Abs(K.x) + Abs(T.x)));
      addColumns(K.x + lo * (T.x - K.x), crossingError);
      addColumns(K.x + hi * (T.x - K.x), crossingError);
    }
  });
}

}  // namespace lighting
SKARP_END_VARIANT
