/*
 * Works out in plain scalar code what one vertex element becomes. ConvertedElement decodes each
 * component as an integer or a float, applies the conversion's transform and returns the output as
 * floats; the two decoders read raw bytes and throw on a component type of the other kind. The
 * order of the float operations is part of the result, since regrouping them can change the last
 * bit.
 */
#include "conversion_formulas.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace skarp::host {

namespace {

// Compiled for F16C on its own, so it may run only after the processor check in HalfToFloat.
__attribute__((target("f16c"))) float HalfByF16C(uint16_t h) { return _cvtsh_ss(h); }

}  // namespace

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float HalfToFloat(uint16_t h) {
  static const bool f16c = [] {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
  }();
  if (f16c) return HalfByF16C(h);
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31, exponent = (h >> 10) & 31, mantissa = h & 1023;
  uint32_t bits;
  if (exponent == 31) {
    // A NaN keeps its payload and gets the quiet bit; infinity, with mantissa 0, must not get it,
    // or it would turn into a NaN.
    bits = sign | 0x7F800000u | mantissa << 13 | (mantissa ? 0x00400000u : 0);
  } else if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    bits = sign | Bits(magnitude);
  } else {
    // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127 and gives
    // 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float DecodeFloatCoded(ComponentType type, const uint8_t* p) {
  uint16_t u16;
  int16_t s16;
  std::memcpy(&u16, p, 2);
  std::memcpy(&s16, p, 2);
  switch (type) {
    case ComponentType::Float: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case ComponentType::Half: return HalfToFloat(u16);
    case ComponentType::UNorm8: return static_cast<float>(p[0]) / 255.0f;
    case ComponentType::UNorm16: return static_cast<float>(u16) / 65535.0f;
    // The clamp matters for -128 alone: -128 / 127 is about -1.008 and becomes -1.
    case ComponentType::SNorm8: return std::max(static_cast<float>(static_cast<int8_t>(p[0])) / 127.0f, -1.0f);
    case ComponentType::SNorm16: return std::max(static_cast<float>(s16) / 32767.0f, -1.0f);
    default: throw std::logic_error("not float coded");
  }
}

int32_t DecodeInteger(ComponentType type, const uint8_t* p) {
  uint16_t u16;
  int16_t s16;
  std::memcpy(&u16, p, 2);
  std::memcpy(&s16, p, 2);
  switch (type) {
    case ComponentType::UInt8: return p[0];
    case ComponentType::Int8: return static_cast<int8_t>(p[0]);
    case ComponentType::UInt16: return u16;
    case ComponentType::Int16: return s16;
    default: throw std::logic_error("not an integer type");
  }
}

std::vector<float> ConvertedElement(const VertexConversion& c, const uint8_t* element) {
  const int n = c.components, size = ComponentSize(c.component);
  std::vector<float> out(OutputComponents(c));
  const VertexTransform t = c.transform;
  const bool negX = t == VertexTransform::NegateX || t == VertexTransform::NegateXNormalize;
  const bool negZ = t == VertexTransform::NegateZ || t == VertexTransform::NegateZNormalize;
  if (IsPlainInteger(c.component)) {
    int32_t v[4] = {};
    for (int k = 0; k < n; ++k) v[k] = DecodeInteger(c.component, element + k * size);
    // In 32 bits neither integer step overflows: -(-32768) is 32768, and a flipped 200 gives -199.
    if (negX) v[0] = -v[0];
    if (t == VertexTransform::FlipY) v[1] = 1 - v[1];
    for (int k = 0; k < n; ++k) out[k] = static_cast<float>(v[k]);
    return out;
  }
  float f[4] = {};
  for (int k = 0; k < n; ++k) f[k] = DecodeFloatCoded(c.component, element + k * size);
  if (negX) f[0] = -f[0];
  if (negZ) f[2] = -f[2];
  if (t == VertexTransform::NegateYZ) f[1] = -f[1], f[2] = -f[2];
  if (t == VertexTransform::NegateXNormalize) {
    const float r = 1.0f / std::sqrt((f[0] * f[0] + f[1] * f[1]) + f[2] * f[2]);
    for (int k = 0; k < 3; ++k) f[k] = f[k] * r;
  }
  if (t == VertexTransform::NegateZNormalize) {
    // Four squares summed in pairs, where the three above are summed left to right; the grouping
    // must stay for the bits to match.
    const float r = 1.0f / std::sqrt((f[0] * f[0] + f[1] * f[1]) + (f[2] * f[2] + f[3] * f[3]));
    for (int k = 0; k < 4; ++k) f[k] = f[k] * r;
  }
  if (t == VertexTransform::FlipY) f[1] = 1.0f - f[1];
  for (int k = 0; k < n; ++k) out[k] = f[k];
  if (t == VertexTransform::ToVector4) out[3] = 1.0f;
  return out;
}

}  // namespace skarp::host
