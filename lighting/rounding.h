// Error bounds for the light kernels' single-precision constructions. A
// correctly rounded operation is off by at most kRoundoff of its result;
// the bounds below follow the roundings of each construction from the
// records to the points it yields, so that the tiling can mark every tile an
// exact point may lie in. Fused multiply-adds round once where separate
// operations round twice: the bounds, written for separate operations,
// cover both variants.
#pragma once
#include "light_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {

inline constexpr float kRoundoff = 5.9604645e-8f;  // 2^-24
inline constexpr float kInfinity = __builtin_inff();

// A bound raised past the roundings of its own evaluation (a handful of
// operations, each off by at most kRoundoff).
inline float Up(float bound) { return bound * (1.0f + 8 * kRoundoff); }

// Magnitude of the terms of a column-major transform applied to (p, w): the
// largest over the rows of |m0 p.x| + |m1 p.y| + |m2 p.z| + |m3 w|. A row
// summed in order is within 4 kRoundoff of that of its exact value.
inline float TermMagnitude(const float4 (&m)[4], Vec3 p, float w) {
  const float x = Abs(m[0].x * p.x) + Abs(m[1].x * p.y) + Abs(m[2].x * p.z) + Abs(m[3].x * w);
  const float y = Abs(m[0].y * p.x) + Abs(m[1].y * p.y) + Abs(m[2].y * p.z) + Abs(m[3].y * w);
  const float z = Abs(m[0].z * p.x) + Abs(m[1].z * p.y) + Abs(m[2].z * p.z) + Abs(m[3].z * w);
  return Max(x, Max(y, z));
}

// The unit forward direction of a light in the depth frame, and a bound on
// each coordinate's error: the transform's rounding against the direction's
// length, then the normalisation's own (a dot product, a square root, a
// reciprocal and a product).
inline float ForwardError(const float4 (&m)[4], Vec3 forward, Vec3 transformed) {
  return Up(kRoundoff * (6 * TermMagnitude(m, forward, 0.0f) / Length(transformed) + 6));
}

// A spot's cosine and sine of the half angle from SLEEF (3.5 ulp, an ulp
// being at most 2 kRoundoff of the value) of an angle that is itself off by
// the product's rounding and by 0.017453292's distance from pi / 180 (under
// kRoundoff / 7): bounds on each's error.
struct HalfAngle {
  float cos, sin;
  float cosError, sinError;
};
inline HalfAngle SpotHalfAngle(float spotAngleDegrees) {
  const float theta = spotAngleDegrees * 0.5f * kDegreesToRadians;
  HalfAngle h;
  h.cos = Sleef_cosf_u35(theta);
  h.sin = Abs(Sleef_sinf_u35(theta));
  const float angleError = 1.2f * kRoundoff * Abs(theta);
  h.cosError = Up(7 * kRoundoff * Abs(h.cos) + h.sin * angleError);
  h.sinError = Up(7 * kRoundoff * h.sin + Abs(h.cos) * angleError);
  return h;
}

// A perspective projection (x, y) / depth of a point whose coordinates are
// each within `error` of exact, through the reciprocal of the depth, and a
// bound on the error of each projected coordinate: the exact quotient moves
// by at most error (1 + |q|) / (depth - error), where 1 / (depth - error) is
// at most (1 + 2 error / depth) / depth while the error stays below half
// the depth; the reciprocal and the product round. Infinite when the point
// may lie at the eye. `spread` is the largest |q| the bound must hold for.
inline float ProjectionError(float depth, float inverse, float spread, float error) {
  const float ratio = error * inverse;
  if (ratio >= 0.0f && ratio <= 0.5f) return Up(error * (1.0f + spread) * inverse * (1.0f + 2 * ratio) + 3 * kRoundoff * spread);
  if (!(depth > error)) return kInfinity;
  return Up(error * (1.0f + spread) / (depth - error) + 3 * kRoundoff * spread);
}

// Square root of a quantity computed as d with absolute error at most e: at
// least the root of every value d may stand for, NaN when none of them is
// positive. The sum's and the root's own roundings are taken in.
inline float WideSqrt(float d, float e) {
  const float widest = d + Up(e + kRoundoff * Abs(d));
  return widest < 0.0f ? __builtin_nanf("") : Sqrt(widest) * (1.0f + 2 * kRoundoff);
}

// Both solutions (cos phi, sin phi) of a cos phi + b sin phi = c, exact up to
// rounding and free of trigonometry, when a, b and c are each within
// `error` of the exact coefficients; returns a bound, in radians, on how far
// each solution lies from the exact one it stands for. With c^2 = a^2 + b^2
// the two solutions meet and a small error of c parts them by its square
// root; a discriminant that the errors may have made negative counts as
// zero, and only one beyond them leaves no solution (NaN).
inline float SolveCosSin(float a, float b, float c, float error, CosSin (&out)[2]) {
  const float lengthSquared = a * a + b * b;
  const float inverseLength = 1.0f / Sqrt(lengthSquared);
  // Relative size of the errors: c / |(a, b)| moves by at most 2.5 error /
  // |(a, b)|, and the direction of (a, b) turns by at most 1.5 of it; the
  // closed form's roundings add a few kRoundoff.
  const float eta = Up(3 * error * inverseLength + 8 * kRoundoff);
  const float discriminant = lengthSquared - c * c;
  const float ratio = Abs(c) * inverseLength;
  const float root = discriminant >= 0.0f ? Sqrt(discriminant) : (ratio <= 1.0f + eta ? 0.0f : __builtin_nanf(""));
  const float inverse = inverseLength * inverseLength;
  out[0] = {(a * c - b * root) * inverse, (b * c + a * root) * inverse};
  out[1] = {(a * c + b * root) * inverse, (b * c - a * root) * inverse};
  // The half angle between the solutions is acos(ratio): it moves by at
  // most eta / sin of it (sin at least 0.86 while the ratio stays below a
  // half), and never by more than 2.25 sqrt(eta).
  const float nearest = Min(1.0f, ratio + eta);
  if (nearest <= 0.5f) return Up(2.7f * eta);
  const float sine = Sqrt(1.0f - nearest * nearest);
  return Up(1.5f * eta + Min(eta / sine, 2.25f * Sqrt(eta)));
}

// Points of the circle centre + radius (cos phi m + sin phi v) on the plane
// normal . p = offset: none, or two (NaN when the plane misses the circle).
// With the centre and the radius within centreError of exact, the unit
// frame within a few roundings, and each component of the plane's normal
// and its offset within planeError, returns a bound on each point's error
// per coordinate.
inline float CirclePlanePoints(Vec3 centre, float radius, Vec3 m, Vec3 v, Vec3 normal, float offset,
                               float centreError, float planeError, Vec3 (&out)[2]) {
  const float normalSize = Abs(normal.x) + Abs(normal.y) + Abs(normal.z);
  const float centreSize = Abs(centre.x) + Abs(centre.y) + Abs(centre.z);
  const float coefficientError = Up(normalSize * (centreError + 8 * kRoundoff * (radius + centreSize)) +
                                    planeError * (2 * radius + centreSize + 1.0f) + kRoundoff * Abs(offset));
  CosSin solutions[2];
  const float turn = SolveCosSin(Dot(normal, m) * radius, Dot(normal, v) * radius, offset - Dot(normal, centre),
                                        coefficientError, solutions);
  for (int i = 0; i < 2; ++i) out[i] = centre + (m * solutions[i].c + v * solutions[i].s) * radius;
  return Up(centreError + radius * (turn + 8 * kRoundoff));
}

}  // namespace lighting
SKARP_END_VARIANT
