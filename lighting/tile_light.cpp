// TilingJob.TileLight: a point or spot light in a perspective view. The
// volume (sphere, or sphere clipped by the cone) is cut by the near plane;
// every point added below lies on that clipped volume, so it marks only
// tiles the light truly reaches. The candidates are the places where the
// projected outline can have its extremes: the sphere's tangent points from
// the eye, the sphere's chord on the near plane, the apex, the cap's rim,
// the rim's crossings of the near plane, the cone's section by the near
// plane, and the cone's two silhouette generators.
#include "tiling.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

// Tangent points from the origin to the circle of centre c and the given
// radius, in a 2D frame; NaN when the origin lies inside the circle.
void TangentPoints(Vec2 c, float radius, Vec2 (&out)[2]) {
  const float d2 = c.x * c.x + c.y * c.y;
  const float d = Sqrt(d2);
  const float t = Sqrt(d2 - radius * radius);
  const float along = t * t / d, across = radius * t / d;
  const Vec2 unit = {c.x / d, c.y / d};
  out[0] = {along * unit.x - across * unit.y, along * unit.y + across * unit.x};
  out[1] = {along * unit.x + across * unit.y, along * unit.y - across * unit.x};
}

// The rim points (circle U + rho (cos m + sin v) in the plane normal to R)
// whose projected y (alongY) or x is extreme: there a plane through the eye
// that contains the other screen axis touches the circle. The plane's slope
// beta solves a quadratic; each touching point is then placed exactly on the
// rim, so an error in beta only slides it along the rim.
void RimExtremes(Vec3 U, Vec3 R, float rho, bool alongY, Vec3 (&out)[2]) {
  const float ue = alongY ? U.y : U.x;
  const float re = alongY ? R.y : R.x;
  const float rho2 = rho * rho;
  const float a = U.z * U.z - rho2 * (1.0f - R.z * R.z);
  const float halfB = ue * U.z + rho2 * re * R.z;
  const float c = ue * ue - rho2 * (1.0f - re * re);
  const float root = Sqrt(halfB * halfB - a * c);
  const float q = halfB + (halfB < 0.0f ? -root : root);
  const float slopes[2] = {q / a, c / q};
  for (int i = 0; i < 2; ++i) {
    const Vec3 normal = alongY ? Vec3{0, 1, -slopes[i]} : Vec3{1, 0, -slopes[i]};
    const float side = Dot(normal, U);
    const Vec3 inPlane = Normalize(normal - R * Dot(normal, R));
    out[i] = U - inPlane * (side < 0.0f ? -rho : rho);
  }
}

struct Light {
  Vec3 N, R;  // apex or centre, unit forward; depth frame
  float r, near, cosTheta;
  bool spot;
  bool InCone(Vec3 p) const { return !spot || Dot(Normalize(p - N), R) >= cosTheta; }
};

// Extremes of the sphere's outline along screen y (alongY) or x: the chord
// on the near plane and the tangent points from the eye, in the plane
// through the centre spanned by that axis and depth. Both kinds are added
// when they exist in front of the near plane: for a spot either one can be
// the extreme that stays inside the cone.
void AddSphereExtremes(TileItem& item, const Light& light, bool alongY) {
  const Vec3 N = light.N;
  const float ce = alongY ? N.y : N.x;
  const float r = light.r, n = light.near;
  const auto add = [&](float e, float depth) {
    const Vec3 p = alongY ? Vec3{N.x, e, depth} : Vec3{e, N.y, depth};
    if (light.InCone(p)) item.AddPerspective(p);
  };
  if (n > N.z - r) {
    const float a = Sqrt(r * r - (n - N.z) * (n - N.z));
    add(ce + a, n);
    add(ce - a, n);
  }
  if (r * r <= ce * ce + N.z * N.z) {
    Vec2 tangents[2];
    TangentPoints({ce, N.z}, r, tangents);
    for (const Vec2& t : tangents) {
      if (t.y >= n) add(t.x, t.y);
    }
  }
}

// Columns of the sphere's section by the plane y = b depth: the chord on the
// near plane at height b near, and the tangent points from the eye to the
// circle the plane cuts from the sphere.
void AddSphereSection(const TileItem& item, const Light& light, float b, ColumnInterval& interval) {
  const Vec3 N = light.N;
  const float r = light.r, n = light.near;
  const float e = Sqrt(r * r - (n - N.z) * (n - N.z) - (b * n - N.y) * (b * n - N.y));
  if (!IsNaN(e)) {
    const Vec3 chord[2] = {{N.x - e, b * n, n}, {N.x + e, b * n, n}};
    for (const Vec3& p : chord) {
      if (light.InCone(p)) interval.Add(item.ColumnOf(p.x / n));
    }
  }
  const float k = Sqrt(b * b + 1.0f);
  const float f = (N.y - b * N.z) / k;
  if (r * r < f * f) return;
  // In-plane frame: x, and w along (0, b, 1) / k, where depth = w / k.
  Vec2 tangents[2];
  TangentPoints({N.x, (b * N.y + N.z) / k}, Sqrt(r * r - f * f), tangents);
  for (const Vec2& t : tangents) {
    const float depth = t.y / k;
    if (depth >= n && light.InCone({t.x, b * depth, depth})) interval.Add(item.ColumnOf(t.x / depth));
  }
}

}  // namespace

Vec2 FindNearConicYTheta(float near, Vec3 o, Vec3 d, float r, Vec3 u, Vec3 v, float y) {
  const float dy = o.y - y, dz = near - o.z;
  const float a = r * (dy * u.z + dz * u.y);
  const float b = r * (dy * v.z + dz * v.y);
  const float c = dy * d.z + dz * d.y;
  // t = tan(phi / 2) solves (a - c) t^2 - 2 b t - (a + c) = 0. The root
  // that would cancel comes from the product of the roots instead.
  const float root = Sqrt(a * a + b * b - c * c);
  float plus, minus;
  if (b >= 0.0f) {
    plus = (b + root) / (a - c);
    minus = -(a + c) / (b + root);
  } else {
    minus = (b - root) / (a - c);
    plus = -(a + c) / (b - root);
  }
  return {2.0f * Sleef_atanf_u35(plus), 2.0f * Sleef_atanf_u35(minus)};
}

void TileLight(TileItem& item, int32_t lightIndex) {
  const LightRecord& record = item.job.lights[lightIndex];
  if (record.type != kLightTypeSpot && record.type != kLightTypePoint) return;
  Light light;
  light.N = ToDepthFrame(TransformPoint(item.WorldToView(), ToVec3(record.localToWorld[3])));
  light.R = Normalize(ToDepthFrame(TransformDirection(item.WorldToView(), ToVec3(record.localToWorld[2]))));
  light.r = record.range;
  light.near = item.job.near;
  light.cosTheta = Sleef_cosf_u35(record.spotAngle * 0.5f * kDegreesToRadians);
  light.spot = record.type == kLightTypeSpot;
  const Vec3 N = light.N, R = light.R;
  const float r = light.r, n = light.near;

  if (n <= N.z) item.AddPerspective(N);
  AddSphereExtremes(item, light, true);
  AddSphereExtremes(item, light, false);
  if (!light.spot) {
    item.SweepAndFinish([&](float b, ColumnInterval& interval) { AddSphereSection(item, light, b, interval); });
    return;
  }

  // Cap: centre U, rim U + rho (cos m + sin v); cone slope tau. The frame
  // (m, v) is any orthonormal pair across the axis: every point below is a
  // property of the cone, not of the frame.
  const float capDistance = r * light.cosTheta;
  const Vec3 U = N + R * capDistance;
  const float rho = Sqrt(r * r - capDistance * capDistance);
  const float tau = rho / capDistance;
  Vec3 m, v;
  PerpendicularFrame(R, m, v);
  const auto generator = [&](CosSin angle) { return R + (m * angle.c + v * angle.s) * tau; };
  const auto addInFront = [&](Vec3 p) {
    if (p.z >= n) item.AddPerspective(p);
  };

  const bool axes[2] = {true, false};
  for (const bool alongY : axes) {
    Vec3 rim[2];
    RimExtremes(U, R, rho, alongY, rim);
    for (const Vec3& p : rim) addInFront(p);
  }
  Vec3 rimOnNear[2];
  CirclePlanePoints(U, rho, m, v, Vec3{0, 0, 1}, n, rimOnNear);
  for (const Vec3& p : rimOnNear) item.AddPerspective(p);

  const float rimDepthExtent = rho * Sqrt(1.0f - R.z * R.z);
  const bool cutsNear = Min(U.z - rimDepthExtent, N.z) <= n && n <= Max(U.z + rimDepthExtent, N.z);
  // A point of the cone's surface at axial distance s from the apex lies on
  // the finite cone when 0 <= s <= r cos(theta).
  const auto addOnNear = [&](Vec3 g) {
    const float s = (n - N.z) / g.z;
    if (s >= 0.0f && s <= capDistance) item.AddPerspective({N.x + g.x * s, N.y + g.y * s, n});
  };
  if (cutsNear) {
    // Points of the near-plane section where its tangent runs along x (the
    // generator's tangent plane contains the x axis), then along y.
    CosSin angles[2];
    SolveCosSin(m.x, v.x, tau * R.x, angles);
    for (const CosSin& angle : angles) addOnNear(generator(angle));
    SolveCosSin(m.y, v.y, tau * R.y, angles);
    for (const CosSin& angle : angles) addOnNear(generator(angle));
  }

  // Silhouette generators: the tangent plane cos m + sin v - tau R along
  // the generator passes through the apex and the eye, so it is normal to
  // N. Solved in the cone's own frame, this stays exact when the axis is
  // perpendicular to the line of sight (N . R near zero). Unit length r.
  Vec3 silhouette[2] = {};
  if (!(Dot(Normalize(-N), R) >= light.cosTheta)) {
    CosSin angles[2];
    SolveCosSin(Dot(m, N), Dot(v, N), tau * Dot(R, N), angles);
    for (int i = 0; i < 2; ++i) silhouette[i] = Normalize(generator(angles[i])) * r;
  }
  const float edges[2] = {item.viewBottom, item.viewTop};
  for (const float B : edges) {
    const Vec3 l = silhouette[0];
    const float t = -(N.y + B * N.z) / (l.y + B * l.z);
    if (t >= 0.0f && t <= 1.0f) addInFront(N + l * t);
  }

  item.SweepAndFinish([&](float b, ColumnInterval& interval) {
    const auto addColumn = [&](Vec3 p) {
      if (p.z >= n) interval.Add(item.ColumnOf(p.x / p.z));
    };
    for (const Vec3& g : silhouette) {
      const float t = (b * N.z - N.y) / (g.y - b * g.z);
      if (t >= 0.0f && t <= 1.0f) addColumn(N + g * t);
    }
    Vec3 rim[2];
    CirclePlanePoints(U, rho, m, v, Vec3{0, 1, -b}, 0.0f, rim);
    for (const Vec3& p : rim) addColumn(p);
    if (cutsNear) {
      const Vec2 angles = FindNearConicYTheta(n, N, R, tau, m, v, b * n);
      const float phis[2] = {angles.x, angles.y};
      for (const float phi : phis) {
        const Vec3 g = generator({Sleef_cosf_u35(phi), Sleef_sinf_u35(phi)});
        const float s = (n - N.z) / g.z;
        if (s >= 0.0f && s <= capDistance) interval.Add(item.ColumnOf((N.x + g.x * s) / n));
      }
    }
    AddSphereSection(item, light, b, interval);
  });
}

}  // namespace lighting
SKARP_END_VARIANT
