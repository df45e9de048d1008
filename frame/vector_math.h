// float3 arithmetic of the kernels, defined once for all of them. Each
// function fixes its order of operations (a dot product is
// (x x' + y y') + z z', a normalisation multiplies by the reciprocal of the
// length), and the kernels' results depend on that order bit for bit.
// Nothing here contracts into fused multiply-adds (-ffp-contract=off), so
// both variants round alike; a kernel that wants a fused multiply-add asks
// for it where it computes.
#pragma once
#include "kernel.h"

SKARP_BEGIN_VARIANT

inline float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 operator-(float3 a) { return {-a.x, -a.y, -a.z}; }
inline float3 operator*(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }

inline float Dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 Cross(float3 a, float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(float3 a) { return __builtin_sqrtf(Dot(a, a)); }
inline float DistanceSquared(float3 a, float3 b) {
  const float3 d = a - b;
  return Dot(d, d);
}
// Over all four components, as a change of rotation is measured.
inline float DistanceSquared(quaternion a, quaternion b) {
  const float x = a.x - b.x, y = a.y - b.y, z = a.z - b.z, w = a.w - b.w;
  return x * x + y * y + z * z + w * w;
}
inline float3 Normalize(float3 a) { return a * (1.0f / __builtin_sqrtf(Dot(a, a))); }

inline float3 Xyz(float4 v) { return {v.x, v.y, v.z}; }
inline bool IsNaN(float x) { return x != x; }

SKARP_END_VARIANT
