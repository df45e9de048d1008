// Small single-precision vector helpers of the light kernels, beside the
// shared float3 arithmetic. Everything lives in the variant namespace;
// operation orders are fixed here so that both variants round alike.
#pragma once
#include <sleef.h>

#include "skarp/lighting.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {

using Vec3 = float3;
struct Vec2 {
  float x, y;
};

inline float Sqrt(float v) { return __builtin_sqrtf(v); }
inline float Abs(float v) { return __builtin_fabsf(v); }

inline constexpr float kFloatMax = 3.4028235e38f;
inline constexpr float kDegreesToRadians = 0.017453292f;

inline Vec3 ToVec3(const float3& v) { return {v.x, v.y, v.z}; }
inline Vec3 ToVec3(const float4& v) { return {v.x, v.y, v.z}; }

// Column-major 4x4 times (p, w).
inline Vec3 TransformPoint(const float4 (&m)[4], Vec3 p) {
  return {m[0].x * p.x + m[1].x * p.y + m[2].x * p.z + m[3].x, m[0].y * p.x + m[1].y * p.y + m[2].y * p.z + m[3].y,
          m[0].z * p.x + m[1].z * p.y + m[2].z * p.z + m[3].z};
}
inline Vec3 TransformDirection(const float4 (&m)[4], Vec3 d) {
  return {m[0].x * d.x + m[1].x * d.y + m[2].x * d.z, m[0].y * d.x + m[1].y * d.y + m[2].y * d.z,
          m[0].z * d.x + m[1].z * d.y + m[2].z * d.z};
}
// View space with the third component turned into a positive depth.
inline Vec3 ToDepthFrame(Vec3 view) { return {view.x, view.y, -view.z}; }

// v + 2w(q x v) + 2 q x (q x v).
inline Vec3 Rotate(const quaternion& q, Vec3 v) {
  const Vec3 u = {q.x, q.y, q.z};
  const Vec3 a = Cross(u, v);
  const Vec3 b = Cross(u, a);
  return v + a * (2.0f * q.w) + b * 2.0f;
}

// The rotation of a box's transform, from the host when asked for.
inline quaternion ProbeRotation(const ProbeRecord& probe, bool useRotation) {
  quaternion q = {0, 0, 0, 1};
  if (useRotation) {
    Host<hostfn::GetMatrixRotation>(skarp_slot_GetMatrixRotation)(&probe.localToWorld[0].x, &q.x);
  }
  return q;
}

// A solution (cos phi, sin phi) of a cos phi + b sin phi = c (see
// SolveCosSin in rounding.h).
struct CosSin {
  float c, s;
};

// A right-handed orthonormal pair (m, v) perpendicular to the unit axis r,
// accurate for every direction of r.
inline void PerpendicularFrame(Vec3 r, Vec3& m, Vec3& v) {
  const float sign = r.z < 0.0f ? -1.0f : 1.0f;
  const float a = -1.0f / (sign + r.z);
  const float b = r.x * r.y * a;
  m = {1.0f + sign * r.x * r.x * a, sign * b, -sign * r.x};
  v = Cross(r, m);
}

}  // namespace lighting
SKARP_END_VARIANT
