// TilingJob.TileLight: a point or spot light in a perspective view. The
// volume (sphere, or sphere clipped by the cone) is cut by the near plane;
// every point added below lies on that clipped volume, up to its error
// bound, so it marks only tiles the light reaches or all but reaches. The candidates are the places where the
// projected outline can have its extremes: the sphere's tangent points from
// the eye, the sphere's chord on the near plane, the apex, the cap's rim,
// the rim's crossings of the near plane, the cone's section by the near
// plane, and the cone's two silhouette generators.
//
// Each point carries a bound on its error (rounding.h). The light's own
// bound covers the constructions that are stable in the light's scale;
// where a construction loses more (a square root of a difference that
// nearly cancels, two solutions of a quadratic about to meet, a crossing of
// nearly parallel lines), its bound says by how much.
#include "tiling.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

struct Light {
  Vec3 N, R;  // apex or centre, unit forward; depth frame
  float r, inverseRange, near, cosTheta;
  bool spot;
  // Error bounds per coordinate: of N; of every point the stable
  // constructions below build from N, R, r and the half angle; and of R.
  float apexError, error, axisError;
  // Bounds for the sphere's sections by the sweep's planes y = b depth
  // (|b| at most sweepHeight, b within sweepSlack of the boundary it stands
  // for): of the near-plane chord's height offset b near - N.y and of the
  // chord's points; of the plane's distance from the centre and the
  // centre's in-plane coordinates; and of the tangent points.
  float chordOffsetError, chordError, planeError, sectionError;
  float coneSlack;  // how far rounding may move a sphere point's cosine to the axis
  // For points of the sphere, within `pointError` of exact: those the
  // rounding may have put outside the cone count as inside.
  bool InCone(Vec3 p, float pointError) const {
    if (!spot) return true;
    return Dot(Normalize(p - N), R) >= cosTheta - (coneSlack + 4 * pointError * inverseRange);
  }
  bool InFront(Vec3 p, float pointError) const { return p.z >= near - pointError; }
};

// Tangent points from the origin to the circle of centre c and the given
// radius, in a 2D frame; NaN when the origin lies inside the circle. With c
// within cError of exact per coordinate (a radius larger than the exact one
// only moves the points outwards), returns a bound on each point's error:
// a tangent's direction turns by at most (t + radius) / (d t) per unit of
// c's error, t = sqrt(d^2 - radius^2) by its cancellation against the
// radius, and the point lies at distance t from the origin.
float TangentPoints(Vec2 c, float radius, float cError, Vec2 (&out)[2]) {
  const float d2 = c.x * c.x + c.y * c.y;
  const float d = Sqrt(d2), inverse = 1.0f / d;
  const float t = Sqrt(d2 - radius * radius);
  const float along = t * t * inverse, across = radius * t * inverse;
  const Vec2 unit = {c.x * inverse, c.y * inverse};
  out[0] = {along * unit.x - across * unit.y, along * unit.y + across * unit.x};
  out[1] = {along * unit.x + across * unit.y, along * unit.y - across * unit.x};
  return Up(5 * cError + 12 * kRoundoff * (d + radius));
}

// The rim points (circle U + rho (cos m + sin v) in the plane normal to R)
// whose projected y (alongY) or x is extreme: there a plane through the eye
// that contains the other screen axis touches the circle. The plane's slope
// beta solves a quadratic; each touching point is then placed exactly on the
// rim, so an error in beta only slides it along the rim, where the
// projection is stationary.
//
// When the rim lies in front of the eye's plane (U.z > rho) the quadratic
// is solved for the slope's offset from the centre's, gamma = beta - U.e /
// U.z: its coefficients then carry no cancellation however small the rim
// is against its distance, where the terms of the quadratic in beta itself
// agree to within rho^2 / |U|^2 and leave nothing of the root (a 1-degree,
// 0.08-unit spot 42 units away). Otherwise the rim is large against its
// depth and the quadratic in beta is the well-conditioned one.
void RimExtremes(Vec3 U, Vec3 R, float rho, bool alongY, Vec3 (&out)[2]) {
  const Vec3 axis = alongY ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  const float ue = alongY ? U.y : U.x;
  const float rho2 = rho * rho;
  float slopes[2], sides[2];  // sides: n . U, which side of the plane the centre lies on
  if (U.z > rho) {
    // Tangency of the plane with normal n = n0 - gamma z: (n . U)^2 =
    // rho^2 |n x R|^2, where n0 . U is the rounding residual of beta0.
    const float beta0 = ue / U.z;
    const Vec3 n0 = axis - Vec3{0, 0, beta0};
    const float r0 = Dot(n0, U);
    const Vec3 w0 = Cross(n0, R);
    const Vec3 k = {R.y, -R.x, 0};  // n x R = w0 + gamma k
    const float a = U.z * U.z - rho2 * (R.x * R.x + R.y * R.y);
    const float halfB = r0 * U.z + rho2 * Dot(w0, k);
    const float c = r0 * r0 - rho2 * Dot(w0, w0);
    // a > 0 and c <= 0: two roots, the discriminant free of cancellation.
    const float root = Sqrt(Max(halfB * halfB - a * c, 0.0f));
    const float q = halfB + (halfB < 0.0f ? -root : root);
    const float gammas[2] = {q / a, c / q};
    for (int i = 0; i < 2; ++i) {
      slopes[i] = beta0 + gammas[i];
      sides[i] = r0 - gammas[i] * U.z;
    }
  } else {
    const float re = alongY ? R.y : R.x;
    const float a = U.z * U.z - rho2 * (1.0f - R.z * R.z);
    const float halfB = ue * U.z + rho2 * re * R.z;
    const float c = ue * ue - rho2 * (1.0f - re * re);
    const float root = Sqrt(halfB * halfB - a * c);
    const float q = halfB + (halfB < 0.0f ? -root : root);
    slopes[0] = q / a;
    slopes[1] = c / q;
    for (int i = 0; i < 2; ++i) sides[i] = ue - slopes[i] * U.z;
  }
  for (int i = 0; i < 2; ++i) {
    // Towards the plane within the rim's plane; projected out of R twice,
    // so that the point stays on the rim even when the plane is almost
    // parallel to the rim's (and any rim point is as extreme as another).
    const Vec3 normal = axis - Vec3{0, 0, slopes[i]};
    Vec3 inPlane = normal - R * Dot(normal, R);
    inPlane = Normalize(inPlane - R * Dot(inPlane, R));
    out[i] = U - inPlane * (sides[i] < 0.0f ? -rho : rho);
  }
}

// Extremes of the sphere's outline along screen y (alongY) or x: the chord
// on the near plane and the tangent points from the eye, in the plane
// through the centre spanned by that axis and depth. Both kinds are added
// when they exist in front of the near plane: for a spot either one can be
// the extreme that stays inside the cone.
void AddSphereExtremes(TileItem& item, const Light& light, bool alongY) {
  const Vec3 N = light.N;
  const float ce = alongY ? N.y : N.x;
  const float r = light.r, n = light.near, apexError = light.apexError;
  const auto add = [&](float e, float depth, float pointError) {
    const Vec3 p = alongY ? Vec3{N.x, e, depth} : Vec3{e, N.y, depth};
    if (light.InCone(p, pointError)) item.AddPerspective(p, pointError);
  };
  // The sphere's disc on the near plane (none when it lies wholly in front
  // or behind), its radius widened past the error of (n - N.z)^2.
  const float d = n - N.z;
  const float a = WideSqrt(r * r - d * d, 2 * Abs(d) * apexError + 3 * kRoundoff * (r * r + d * d));
  if (!IsNaN(a)) {
    const float chordError = Up(apexError + kRoundoff * (Abs(ce) + a));
    add(ce + a, n, chordError);
    add(ce - a, n, chordError);
  }
  Vec2 tangents[2];
  const float tangentError = TangentPoints({ce, N.z}, r, apexError, tangents);
  for (const Vec2& t : tangents) {
    if (t.y >= n - tangentError) add(t.x, t.y, tangentError);
  }
}

// Columns of the sphere's section by the plane y = b depth: the chord on the
// near plane at height b near, and the tangent points from the eye to the
// circle the plane cuts from the sphere.
void AddSphereSection(const TileItem& item, const Light& light, float b, ColumnInterval& interval) {
  const Vec3 N = light.N;
  const float r = light.r, n = light.near, apexError = light.apexError;
  const float d1 = n - N.z, d2 = b * n - N.y;
  const float e = WideSqrt(r * r - d1 * d1 - d2 * d2, 2 * (Abs(d1) * apexError + Abs(d2) * light.chordOffsetError) +
                                                          4 * kRoundoff * (r * r + d1 * d1 + d2 * d2));
  if (!IsNaN(e)) {
    const Vec3 chord[2] = {{N.x - e, b * n, n}, {N.x + e, b * n, n}};
    for (const Vec3& p : chord) {
      if (light.InCone(p, light.chordError)) item.AddPerspectiveColumns(interval, p, light.chordError);
    }
  }
  // The plane's distance f from the centre and the centre's in-plane depth
  // coordinate w.
  const float k = Sqrt(b * b + 1.0f), inverseK = 1.0f / k;
  const float f = (N.y - b * N.z) * inverseK;
  const float w = (b * N.y + N.z) * inverseK;
  const float radius = WideSqrt(r * r - f * f, 2 * Abs(f) * light.planeError + 3 * kRoundoff * (r * r + f * f));
  if (IsNaN(radius)) return;
  // In-plane frame: x, and w along (0, b, 1) / k, where depth = w / k.
  Vec2 tangents[2];
  TangentPoints({N.x, w}, radius, 0.0f, tangents);
  for (const Vec2& t : tangents) {
    const float depth = t.y * inverseK;
    const Vec3 p = {t.x, b * depth, depth};
    if (light.InFront(p, light.sectionError) && light.InCone(p, light.sectionError)) {
      item.AddPerspectiveColumns(interval, p, light.sectionError);
    }
  }
}

// A segment from N along l (0 <= t <= 1), and what it takes to cross it
// with the planes through the eye y = b depth: N within nError and l within
// lError per coordinate; with |b| at most `height` and b within `slack` of
// the plane it stands for, the numerator and the denominator of the
// crossing's parameter are within `offsetError` and `directionError`.
struct Segment {
  Vec3 N, l;
  float offsetError, directionError, pointError;
  Segment(Vec3 n, Vec3 direction, float nError, float lError, float height, float slack) : N(n), l(direction) {
    offsetError = Up(nError * (1.0f + height) + slack * Abs(N.z) + 2 * kRoundoff * (height * Abs(N.z) + Abs(N.y)));
    directionError = Up(lError * (1.0f + height) + slack * Abs(l.z) + 2 * kRoundoff * (Abs(l.y) + height * Abs(l.z)));
    pointError = Up(nError + lError + 2 * kRoundoff * (Abs(N.x) + Abs(N.y) + Abs(N.z) + Abs(l.x) + Abs(l.y) + Abs(l.z)));
  }
};

// Where a segment crosses the plane y = b depth: the segment's points at
// the ends of the parameters its crossing may have, as far as they lie on
// the segment (none when the segment cannot reach the plane); one point,
// the middle, when that stretch is shorter than the points' own error. A
// segment almost parallel to the plane yields a long stretch of itself.
struct Crossing {
  Vec3 points[2];
  int count;
  float error;
};
Crossing CrossPlane(const Segment& segment, float b) {
  const Vec3 N = segment.N, l = segment.l;
  const float inverse = 1.0f / (l.y - b * l.z);
  const float t = (b * N.z - N.y) * inverse;
  const float tError = Up((segment.offsetError + Abs(t) * segment.directionError) * Abs(inverse) + 2 * kRoundoff * Abs(t));
  const float lo = Max(t - tError, 0.0f), hi = Min(t + tError, 1.0f);
  Crossing crossing;
  crossing.count = 0;
  crossing.error = segment.pointError;
  if (!(lo <= hi)) return crossing;  // NaN too
  const float stretch = (hi - lo) * (Abs(l.x) + Abs(l.y) + Abs(l.z));
  if (stretch <= crossing.error) {
    crossing.count = 1;
    crossing.points[0] = N + l * (0.5f * (lo + hi));
    crossing.error = Up(crossing.error + stretch);
  } else {
    crossing.count = 2;
    crossing.points[0] = N + l * lo;
    crossing.points[1] = N + l * hi;
  }
  return crossing;
}

}  // namespace

void TileLight(TileItem& item, int32_t lightIndex) {
  const LightRecord& record = item.job.lights[lightIndex];
  if (record.type != kLightTypeSpot && record.type != kLightTypePoint) return;
  const float4 (&m)[4] = item.WorldToView();
  const Vec3 position = ToVec3(record.localToWorld[3]), forward = ToVec3(record.localToWorld[2]);
  const Vec3 towards = ToDepthFrame(TransformDirection(m, forward));
  Light light;
  light.N = ToDepthFrame(TransformPoint(m, position));
  light.R = Normalize(towards);
  light.r = record.range;
  light.inverseRange = 1.0f / record.range;
  light.near = item.job.near;
  light.spot = record.type == kLightTypeSpot;
  HalfAngle half = {1, 0, 0, 0};
  light.axisError = 0;
  if (light.spot) {
    half = SpotHalfAngle(record.spotAngle);
    light.axisError = ForwardError(m, forward, towards);
  }
  light.cosTheta = half.cos;
  const Vec3 N = light.N, R = light.R;
  const float r = light.r, n = light.near;
  // N's error: the transform's four roundings against its terms. A point
  // built from N, R, r and the half angle moves with N, with the axis and
  // the angle at the range (the cap's centre along the axis, the rim with
  // the sine), and with at most 16 roundings of quantities no larger than
  // the light's scale.
  const float scale = Abs(N.x) + Abs(N.y) + Abs(N.z) + r;
  light.apexError = Up(4 * kRoundoff * TermMagnitude(m, position, 1.0f));
  light.error = Up(light.apexError + 2 * r * (light.axisError + half.cosError + half.sinError) + 16 * kRoundoff * scale);
  light.coneSlack = Up(light.axisError + half.cosError + 6 * kRoundoff);
  // The sections' bounds over every sweep height: f and w move with N (by
  // (1 + |b|) apexError), with b's slack (k's relative change is at most
  // the slack) and their roundings, all within (|N.y| + |N.z|)(1 + |b|); the
  // tangent points with five times their centre's error and with the slack
  // of b at their depth, which is at most (1 + |b|) scale.
  const float height = item.sweepHeight, slack = item.sweepSlack;
  light.chordOffsetError = Up(light.apexError + slack * n + 2 * kRoundoff * (height * n + Abs(N.y)));
  light.chordError = Up(light.chordOffsetError + kRoundoff * (Abs(N.x) + r));
  light.planeError = Up(light.apexError * (1.0f + height) + (3 * slack + 9 * kRoundoff) * (Abs(N.y) + Abs(N.z)) * (1.0f + height));
  light.sectionError = Up(5 * light.planeError + (slack + 20 * kRoundoff) * scale * (2.0f + height));
  const float error = light.error, apexError = light.apexError;
  // Every point below is either within the larger of these of exact (the
  // tangent points from the eye within five times N's error, which the
  // sections' bound covers) or works out its own margin; none lies nearer
  // than the near plane or the sphere's near side, less that error.
  const float stableError = Max(error, light.sectionError);
  item.UsePerspectiveMargin(stableError, Max(n, N.z - r) - stableError);

  if (n <= N.z + apexError) item.AddPerspective(N, apexError);
  AddSphereExtremes(item, light, true);
  AddSphereExtremes(item, light, false);
  if (!light.spot) {
    item.SweepAndFinish([&](float b, ColumnInterval& interval) { AddSphereSection(item, light, b, interval); });
    return;
  }

  // Cap: centre U, rim U + rho (cos m + sin v); cone slope tau. The frame
  // (m, v) is any orthonormal pair across the axis: every point below is a
  // property of the cone, not of the frame. The rim's radius is r sin
  // theta: from the cosine, sqrt(r^2 - (r cos)^2) would lose the radius of a
  // narrow cone to the cosine's rounding (a 1-degree cone's by a percent).
  const float capDistance = r * half.cos;
  const Vec3 U = N + R * capDistance;
  const float rho = r * half.sin;
  const float tau = rho / capDistance;
  // A cone of 180 degrees rounds to a hair past a half space: tau < 0.
  const float slope = Abs(tau);
  const float tauError = Up((half.sinError + slope * half.cosError) / Abs(half.cos) + 2 * kRoundoff * slope);
  Vec3 mAxis, vAxis;
  PerpendicularFrame(R, mAxis, vAxis);
  // R, m and v, each within axisError and the frame's roundings.
  const float frameError = Up(light.axisError + 8 * kRoundoff);
  const auto generator = [&](CosSin angle) { return R + (mAxis * angle.c + vAxis * angle.s) * tau; };
  // A generator's error per coordinate for a solution within `turn`.
  const auto generatorError = [&](float turn) { return Up(slope * (turn + 2 * frameError) + frameError + tauError); };
  const auto addInFront = [&](Vec3 p, float pointError) {
    if (light.InFront(p, pointError)) item.AddPerspective(p, pointError);
  };

  const bool axes[2] = {true, false};
  for (const bool alongY : axes) {
    Vec3 rim[2];
    RimExtremes(U, R, rho, alongY, rim);
    for (const Vec3& p : rim) addInFront(p, error);
  }
  Vec3 rimOnNear[2];
  const float rimOnNearError = CirclePlanePoints(U, rho, mAxis, vAxis, Vec3{0, 0, 1}, n, error, 0.0f, rimOnNear);
  for (const Vec3& p : rimOnNear) item.AddPerspective(p, rimOnNearError);

  const float rimDepthExtent = rho * Sqrt(R.x * R.x + R.y * R.y);
  const bool cutsNear =
      Min(U.z - rimDepthExtent, N.z) <= n + 2 * error && n - 2 * error <= Max(U.z + rimDepthExtent, N.z);
  // The point of generator g (within gError) on the near plane. A point of
  // the cone's surface at axial distance s from the apex lies on the finite
  // cone when 0 <= s <= r cos(theta); those rounding may have put just
  // beyond count. Returns the point's error, NaN when there is none.
  const auto onNear = [&](Vec3 g, float gError, Vec3& p) {
    const float s = (n - N.z) / g.z;
    const float sError = Up((apexError + kRoundoff * Abs(n - N.z) + Abs(s) * gError) / Abs(g.z) + kRoundoff * Abs(s));
    p = {N.x + g.x * s, N.y + g.y * s, n};
    if (!(s >= -sError && s <= capDistance + sError + error)) return __builtin_nanf("");
    return Up(apexError + Abs(s) * gError + sError * (Abs(g.x) + Abs(g.y)) + 2 * kRoundoff * (Abs(N.x) + Abs(N.y) + r));
  };
  if (cutsNear) {
    // Points of the near-plane section where its tangent runs along x (the
    // generator's tangent plane contains the x axis), then along y.
    const float coefficientError = Up(frameError * (1.0f + slope) + tauError);
    for (int axis = 0; axis < 2; ++axis) {
      CosSin angles[2];
      const float turn = axis == 0 ? SolveCosSin(mAxis.x, vAxis.x, tau * R.x, coefficientError, angles)
                                   : SolveCosSin(mAxis.y, vAxis.y, tau * R.y, coefficientError, angles);
      for (const CosSin& angle : angles) {
        Vec3 p;
        const float pointError = onNear(generator(angle), generatorError(turn), p);
        if (!IsNaN(pointError)) item.AddPerspective(p, pointError);
      }
    }
  }

  // Silhouette generators: the tangent plane cos m + sin v - tau R along
  // the generator passes through the apex and the eye, so it is normal to
  // N. Solved in the cone's own frame, this stays exact when the axis is
  // perpendicular to the line of sight (N . R near zero). Length r.
  Vec3 silhouette[2] = {};
  bool haveSilhouette = false;
  float silhouetteError = 0;
  if (!(Dot(Normalize(-N), R) >= light.cosTheta)) {
    CosSin angles[2];
    const float nSize = Abs(N.x) + Abs(N.y) + Abs(N.z);
    const float coefficientError =
        Up((1.0f + slope) * (3 * apexError + nSize * (frameError + 4 * kRoundoff)) + nSize * tauError);
    const float turn = SolveCosSin(Dot(mAxis, N), Dot(vAxis, N), tau * Dot(R, N), coefficientError, angles);
    for (int i = 0; i < 2; ++i) silhouette[i] = Normalize(generator(angles[i])) * r;
    // Normalising divides the generator's error by its length, sqrt(1 + tau^2).
    silhouetteError = Up(r * (2 * generatorError(turn) / Sqrt(1.0f + slope * slope) + 6 * kRoundoff));
    haveSilhouette = true;
  }
  const Segment silhouettes[2] = {{N, silhouette[0], apexError, silhouetteError, height, slack},
                                   {N, silhouette[1], apexError, silhouetteError, height, slack}};
  if (haveSilhouette) {
    // y = -B depth: the view's top edge for B = viewBottom, its bottom for B = viewTop.
    const float edges[2] = {-item.viewBottom, -item.viewTop};
    for (const float B : edges) {
      const Crossing crossing = CrossPlane(silhouettes[0], B);
      for (int i = 0; i < crossing.count; ++i) addInFront(crossing.points[i], crossing.error);
    }
  }

  // The near-plane conic's offsets dy = N.y - b near and dz = n - N.z.
  const float offsetError = Up(apexError + slack * n + 2 * kRoundoff * (Abs(N.y) + height * n + n + Abs(N.z)));
  item.SweepAndFinish([&](float b, ColumnInterval& interval) {
    const auto addColumns = [&](Vec3 p, float pointError) {
      if (light.InFront(p, pointError)) item.AddPerspectiveColumns(interval, p, pointError);
    };
    if (haveSilhouette) {
      for (const Segment& segment : silhouettes) {
        const Crossing crossing = CrossPlane(segment, b);
        for (int i = 0; i < crossing.count; ++i) addColumns(crossing.points[i], crossing.error);
      }
    }
    Vec3 rim[2];
    const float rimError = CirclePlanePoints(U, rho, mAxis, vAxis, Vec3{0, 1, -b}, 0.0f, error, slack, rim);
    for (const Vec3& p : rim) addColumns(p, rimError);
    if (cutsNear) {
      // The cone's points on the near plane at height b near: with dy and dz
      // the apex's offsets from that line, a cos + b' sin + c = 0 for the
      // generator at angle phi (the coefficients of FindNearConicYTheta).
      const float dy = N.y - b * n, dz = n - N.z;
      const float a = tau * (dy * mAxis.z + dz * mAxis.y);
      const float bb = tau * (dy * vAxis.z + dz * vAxis.y);
      const float c = dy * R.z + dz * R.y;
      const float offsets = Abs(dy) + Abs(dz);
      const float coefficientError =
          Up((1.0f + slope) * (2 * offsetError + offsets * (frameError + 4 * kRoundoff)) + offsets * tauError);
      CosSin angles[2];
      const float turn = SolveCosSin(a, bb, -c, coefficientError, angles);
      for (const CosSin& angle : angles) {
        Vec3 p;
        const float pointError = onNear(generator(angle), generatorError(turn), p);
        if (!IsNaN(pointError)) item.AddPerspectiveColumns(interval, p, pointError);
      }
    }
    AddSphereSection(item, light, b, interval);
  });
}

}  // namespace lighting
SKARP_END_VARIANT
