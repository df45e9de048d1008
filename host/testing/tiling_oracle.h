// The tiling oracle: an independent double-precision description of each
// light's and probe's volume, point samplers over its surface, interior and
// near-plane section, and the projection to tiles. The tests and the light
// tiling fuzz target check TilingJob's ranges against it.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "integration/light_tiling.h"
#include "skarp/lighting.h"

namespace skarp::host::tiling_oracle {

struct D3 {
  double x = 0, y = 0, z = 0;
};
inline D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 Cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline D3 Normalize(D3 a) { return a * (1.0 / std::sqrt(Dot(a, a))); }
inline D3 FromFloat(const float3& v) { return {v.x, v.y, v.z}; }
inline float3 ToFloat(D3 v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }
// A camera at the origin looking down -z sees world z = -depth.
inline float3 World(D3 depthFrame) { return ToFloat({depthFrame.x, depthFrame.y, -depthFrame.z}); }
inline D3 FromFloat(const float4& v) { return {v.x, v.y, v.z}; }

// Small, fast generator (splitmix64).
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double LogUniform(double lo, double hi) { return std::exp(Uniform(std::log(lo), std::log(hi))); }
  D3 UnitVector() {
    const double z = Uniform(-1, 1), phi = Uniform(0, 2 * M_PI), s = std::sqrt(1 - z * z);
    return {s * std::cos(phi), s * std::sin(phi), z};
  }
};

// World-space point into view space with depth (-z) as third component.
inline D3 ToViewDepth(const float4 (&m)[4], D3 p) {
  const double x = m[0].x * p.x + m[1].x * p.y + m[2].x * p.z + m[3].x;
  const double y = m[0].y * p.x + m[1].y * p.y + m[2].y * p.z + m[3].y;
  const double z = m[0].z * p.x + m[1].z * p.y + m[2].z * p.z + m[3].z;
  return {x, y, -z};
}
inline D3 DirectionToViewDepth(const float4 (&m)[4], D3 d) {
  return {m[0].x * d.x + m[1].x * d.y + m[2].x * d.z, m[0].y * d.x + m[1].y * d.y + m[2].y * d.z,
          -(m[0].z * d.x + m[1].z * d.y + m[2].z * d.z)};
}

// The inverses of the two above for a rigid world-to-view transform.
inline D3 DirectionFromViewDepth(const float4* m, D3 d) {
  const D3 view = {d.x, d.y, -d.z};
  return {Dot(FromFloat(m[0]), view), Dot(FromFloat(m[1]), view), Dot(FromFloat(m[2]), view)};
}
inline D3 FromViewDepth(const float4* m, D3 p) {
  return DirectionFromViewDepth(m, {p.x - m[3].x, p.y - m[3].y, p.z + m[3].z});
}

// An item's volume in one view's depth frame.
struct Volume {
  enum Kind { kSphere, kSpot, kBox } kind;
  D3 centre;         // sphere centre, spot apex, box centre
  D3 axis;           // spot: unit forward
  double range = 0;  // sphere and spot radius
  double cosTheta = 1, sinTheta = 0;
  D3 boxAxes[3];  // box: half-extent vectors
};

Volume LightVolume(const TilingJobData& job, int view, const LightRecord& light);
Volume ProbeVolume(const TilingJobData& job, int view, const ProbeRecord& probe);
bool Inside(const Volume& volume, D3 p);
// The volume's support in direction n: the largest n . p over its points,
// and a point that attains it.
struct Support {
  double reach;
  D3 point;
};
Support SupportOf(const Volume& volume, D3 n);
// Points of the volume: its surface, its interior and its section by the
// plane depth = near, mixed. Points behind the near plane are returned too;
// callers drop them.
D3 SamplePoint(const Volume& volume, double near, Random& random);

// Tile coordinates (fractional) of a depth-frame point in one view.
struct TileCoordinates {
  double x, y;
  bool onScreen;  // inside the view's pixels
};
TileCoordinates Project(const TilingJobData& job, int view, D3 p);

// The extreme of a volume's outline towards one side of a view (0 left,
// 1 right, 2 bottom, 3 top): its tile coordinate along that side's axis,
// and a point of the volume that reaches it. In perspective the volume must
// lie in front of the eye.
struct Extreme {
  double tile;
  D3 point;
};
Extreme OutlineExtreme(const TilingJobData& job, int view, const Volume& volume, int side);

}  // namespace skarp::host::tiling_oracle
