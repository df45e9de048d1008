// float3 arithmetic for the host's own geometry (views, planes, light
// frames), in the operation order the references assume, the identity and
// the product of two column-major matrices.
#pragma once
#include <cmath>

#include "skarp/types.h"

namespace skarp::host {

inline constexpr float4x4 kIdentityMatrix = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

inline float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 operator*(float s, float3 v) { return {s * v.x, s * v.y, s * v.z}; }
inline float3 operator-(float3 v) { return {-v.x, -v.y, -v.z}; }
inline float Dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 Cross(float3 a, float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float3 Normalize(float3 v) { return (1.0f / std::sqrt(Dot(v, v))) * v; }

// a × b, each element summed left to right from zero.
inline float4x4 Multiply(const float4x4& a, const float4x4& b) {
  const float* A = &a.c0.x;
  const float* B = &b.c0.x;
  float4x4 r{};
  float* R = &r.c0.x;
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += A[k * 4 + row] * B[c * 4 + k];
      R[c * 4 + row] = sum;
    }
  }
  return r;
}

}  // namespace skarp::host
