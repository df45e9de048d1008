#include "tiling_oracle.h"

#include <algorithm>

namespace skarp::host::tiling_oracle {
namespace {

void Perpendiculars(D3 axis, D3& m, D3& v) {
  const D3 other = std::fabs(axis.x) < 0.9 ? D3{1, 0, 0} : D3{0, 1, 0};
  m = Normalize(Cross(axis, other));
  v = Cross(axis, m);
}

D3 Rotate(double qx, double qy, double qz, double qw, D3 v) {
  const D3 u = {qx, qy, qz};
  const D3 t = Cross(u, v) * 2.0;
  return v + t * qw + Cross(u, t);
}

// Points on the cone's lateral surface at generator angle phi and axial
// fraction s of the cone length.
D3 ConePoint(const Volume& s, double phi, double distance) {
  D3 m, v;
  Perpendiculars(s.axis, m, v);
  const D3 direction = s.axis * s.cosTheta + (m * std::cos(phi) + v * std::sin(phi)) * s.sinTheta;
  return s.centre + direction * distance;
}

D3 DirectionInCone(const Volume& s, Random& random) {
  D3 m, v;
  Perpendiculars(s.axis, m, v);
  const double c = random.Uniform(s.cosTheta, 1.0), sn = std::sqrt(std::max(0.0, 1 - c * c));
  const double phi = random.Uniform(0, 2 * M_PI);
  return s.axis * c + (m * std::cos(phi) + v * std::sin(phi)) * sn;
}

D3 SampleSphere(const Volume& s, double near, Random& random) {
  const double kind = random.Uniform();
  if (kind < 0.4) return s.centre + random.UnitVector() * s.range;
  if (kind < 0.7) return s.centre + random.UnitVector() * (s.range * std::cbrt(random.Uniform()));
  // The section by the near plane: its rim, and its inside.
  const double a2 = s.range * s.range - (near - s.centre.z) * (near - s.centre.z);
  if (a2 <= 0) return s.centre + random.UnitVector() * s.range;
  const double a = std::sqrt(a2) * (kind < 0.9 ? 1.0 : std::sqrt(random.Uniform()));
  const double phi = random.Uniform(0, 2 * M_PI);
  return {s.centre.x + a * std::cos(phi), s.centre.y + a * std::sin(phi), near};
}

D3 SampleSpot(const Volume& s, double near, Random& random) {
  const double kind = random.Uniform();
  const double phi = random.Uniform(0, 2 * M_PI);
  if (kind < 0.2) return s.centre + DirectionInCone(s, random) * s.range;             // spherical cap
  if (kind < 0.4) return ConePoint(s, phi, s.range * std::sqrt(random.Uniform()));  // lateral surface
  if (kind < 0.5) return ConePoint(s, phi, s.range);                                 // rim
  if (kind < 0.65) return s.centre + DirectionInCone(s, random) * (s.range * std::cbrt(random.Uniform()));
  // The section by the near plane: where the lateral surface and the
  // sphere meet it, and points between.
  if (kind < 0.8) {
    D3 m, v;
    Perpendiculars(s.axis, m, v);
    const D3 g = s.axis * s.cosTheta + (m * std::cos(phi) + v * std::sin(phi)) * s.sinTheta;
    const double t = (near - s.centre.z) / g.z;
    if (t >= 0 && t <= s.range) return s.centre + g * t;
    return ConePoint(s, phi, s.range);
  }
  const double a2 = s.range * s.range - (near - s.centre.z) * (near - s.centre.z);
  if (a2 <= 0) return ConePoint(s, phi, s.range);
  const double a = std::sqrt(a2) * (kind < 0.9 ? 1.0 : std::sqrt(random.Uniform()));
  const D3 p = {s.centre.x + a * std::cos(phi), s.centre.y + a * std::sin(phi), near};
  if (Inside(s, p)) return p;
  return ConePoint(s, phi, s.range * std::sqrt(random.Uniform()));
}

D3 SampleBox(const Volume& b, double near, Random& random) {
  const double kind = random.Uniform();
  const auto corner = [&](int c) {
    return b.centre + b.boxAxes[0] * ((c & 1) ? 1.0 : -1.0) + b.boxAxes[1] * ((c & 2) ? 1.0 : -1.0) +
           b.boxAxes[2] * ((c & 4) ? 1.0 : -1.0);
  };
  if (kind < 0.05) return corner(static_cast<int>(random.Next() % 8));
  if (kind < 0.3) {  // an edge
    const int axis = static_cast<int>(random.Next() % 3);
    D3 p = b.centre + b.boxAxes[axis] * random.Uniform(-1, 1);
    for (int other = 0; other < 3; ++other) {
      if (other != axis) p = p + b.boxAxes[other] * ((random.Next() & 1) ? 1.0 : -1.0);
    }
    return p;
  }
  if (kind < 0.6) {  // a face
    const int axis = static_cast<int>(random.Next() % 3);
    D3 p = b.centre + b.boxAxes[axis] * ((random.Next() & 1) ? 1.0 : -1.0);
    for (int other = 0; other < 3; ++other) {
      if (other != axis) p = p + b.boxAxes[other] * random.Uniform(-1, 1);
    }
    return p;
  }
  if (kind < 0.7) {
    return b.centre + b.boxAxes[0] * random.Uniform(-1, 1) + b.boxAxes[1] * random.Uniform(-1, 1) +
           b.boxAxes[2] * random.Uniform(-1, 1);
  }
  // The section by the near plane: on a face, solve for the coordinate that
  // puts the point on the plane.
  const int axis = static_cast<int>(random.Next() % 3);
  const int u = (axis + 1) % 3, w = (axis + 2) % 3;
  D3 p = b.centre + b.boxAxes[axis] * ((random.Next() & 1) ? 1.0 : -1.0) + b.boxAxes[u] * random.Uniform(-1, 1);
  if (std::fabs(b.boxAxes[w].z) < 1e-12) return p;
  const double t = (near - p.z) / b.boxAxes[w].z;
  if (t < -1 || t > 1) return p;
  return p + b.boxAxes[w] * t;
}

}  // namespace

Volume LightVolume(const TilingJobData& job, int view, const LightRecord& light) {
  Volume volume{};
  volume.kind = light.type == kLightTypeSpot ? Volume::kSpot : Volume::kSphere;
  volume.centre = ToViewDepth(job.worldToView[view], FromFloat(light.localToWorld[3]));
  volume.axis = Normalize(DirectionToViewDepth(job.worldToView[view], FromFloat(light.localToWorld[2])));
  volume.range = light.range;
  const double half = light.spotAngle * 0.5 * M_PI / 180.0;
  volume.cosTheta = std::cos(half);
  volume.sinTheta = std::sin(half);
  return volume;
}

Volume ProbeVolume(const TilingJobData& job, int view, const ProbeRecord& probe) {
  Volume volume{};
  volume.kind = Volume::kBox;
  volume.centre = ToViewDepth(job.worldToView[view], FromFloat(probe.center));
  // The rotation of the record's matrix: its normalised columns.
  const float4* m = probe.localToWorld;
  const D3 columns[3] = {Normalize(FromFloat(m[0])), Normalize(FromFloat(m[1])), Normalize(FromFloat(m[2]))};
  const double extents[3] = {probe.extents.x, probe.extents.y, probe.extents.z};
  for (int a = 0; a < 3; ++a) {
    const D3 world = job.useProbeRotation ? columns[a] * extents[a]
                                          : D3{a == 0 ? extents[0] : 0, a == 1 ? extents[1] : 0, a == 2 ? extents[2] : 0};
    volume.boxAxes[a] = DirectionToViewDepth(job.worldToView[view], world);
  }
  return volume;
}

bool Inside(const Volume& volume, D3 p) {
  const D3 d = p - volume.centre;
  switch (volume.kind) {
    case Volume::kSphere: return Dot(d, d) <= volume.range * volume.range * (1 + 1e-9);
    case Volume::kSpot: {
      const double length = std::sqrt(Dot(d, d));
      return length <= volume.range * (1 + 1e-9) && Dot(d, volume.axis) >= volume.cosTheta * length - 1e-9;
    }
    case Volume::kBox:
      for (const D3& axis : volume.boxAxes) {
        if (std::fabs(Dot(d, axis)) > Dot(axis, axis) * (1 + 1e-9)) return false;
      }
      return true;
  }
  return false;
}

Support SupportOf(const Volume& volume, D3 n) {
  switch (volume.kind) {
    case Volume::kSphere: {
      const D3 p = volume.centre + n * (volume.range / std::sqrt(Dot(n, n)));
      return {Dot(n, p), p};
    }
    case Volume::kSpot: {
      // The direction of the cone nearest n reaches farthest, at the full
      // range; when even that one points away from n, the apex does.
      const D3 u = Normalize(n);
      const double along = Dot(u, volume.axis);
      D3 d = u;
      if (along < volume.cosTheta) {
        const D3 across = u - volume.axis * along;
        const double length = std::sqrt(Dot(across, across));
        if (length == 0) return {Dot(n, volume.centre), volume.centre};
        d = volume.axis * volume.cosTheta + across * (volume.sinTheta / length);
      }
      if (Dot(n, d) <= 0) return {Dot(n, volume.centre), volume.centre};
      const D3 p = volume.centre + d * volume.range;
      return {Dot(n, p), p};
    }
    case Volume::kBox: {
      D3 p = volume.centre;
      for (const D3& axis : volume.boxAxes) p = p + axis * (Dot(n, axis) < 0 ? -1.0 : 1.0);
      return {Dot(n, p), p};
    }
  }
  return {};
}

D3 SamplePoint(const Volume& volume, double near, Random& random) {
  switch (volume.kind) {
    case Volume::kSphere: return SampleSphere(volume, near, random);
    case Volume::kSpot: return SampleSpot(volume, near, random);
    case Volume::kBox: return SampleBox(volume, near, random);
  }
  return {};
}

TileCoordinates Project(const TilingJobData& job, int view, D3 p) {
  const double qx = job.orthographic ? p.x : p.x / p.z;
  const double qy = job.orthographic ? p.y : p.y / p.z;
  const float4& so = job.viewportScaleOffset[view];
  const double ux = so.z + so.x * qx, uy = so.w + so.y * qy;
  return {job.tileScale[0] * ux, job.tileScale[1] * uy, ux >= 0 && ux < 1 && uy >= 0 && uy < 1};
}

Extreme OutlineExtreme(const TilingJobData& job, int view, const Volume& volume, int side) {
  const bool alongY = side >= 2;
  const double sign = (side & 1) ? 1.0 : -1.0;
  const D3 axis = alongY ? D3{0, sign, 0} : D3{sign, 0, 0};
  D3 point = SupportOf(volume, axis).point;
  if (!job.orthographic) {
    // The steepest plane through the eye, sign (x or y) = slope depth, that
    // still meets the volume: where the volume's support along the plane's
    // normal falls to zero. That support is convex in the slope and falls
    // at the rate of the supporting point's depth, so Newton's steps from
    // the slope of the centre (a point of every volume) rise to it
    // monotonically, and stop when the support is no longer positive.
    const auto normal = [&](double slope) { return axis + D3{0, 0, -slope}; };
    double slope = Dot(axis, volume.centre) / volume.centre.z;
    for (int step = 0; step < 100; ++step) {
      const Support support = SupportOf(volume, normal(slope));
      if (!(support.reach > 0 && support.point.z > 0)) break;
      const double next = slope + support.reach / support.point.z;
      if (!(next > slope)) break;
      slope = next;
    }
    point = SupportOf(volume, normal(slope)).point;
  }
  const TileCoordinates c = Project(job, view, point);
  return {alongY ? c.y : c.x, point};
}

}  // namespace skarp::host::tiling_oracle
