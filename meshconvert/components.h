// Component types of vertex streams and their decoding, one vector of
// components at a time. Raw component bytes are gathered into a "raw"
// register holding kLanes components back to back (kLanes x size bytes),
// then widened lane by lane to int32 or float.
#pragma once
#include <type_traits>

#include "lanes.h"

SKARP_BEGIN_VARIANT

enum class Component : uint8_t { Float, Half, UNorm8, UNorm16, SNorm8, SNorm16, UInt8, Int8, UInt16, Int16 };

constexpr int ComponentBytes(Component c) {
  switch (c) {
    case Component::Float: return 4;
    case Component::Half:
    case Component::UNorm16:
    case Component::SNorm16:
    case Component::UInt16:
    case Component::Int16: return 2;
    default: return 1;
  }
}

// Plain integer types convert to float without scaling; their negation and
// y flip are done on the integer, so a zero stays +0.0.
constexpr bool IsPlainInteger(Component c) {
  return c == Component::UInt8 || c == Component::Int8 || c == Component::UInt16 || c == Component::Int16;
}

constexpr bool IsSigned(Component c) {
  return c == Component::SNorm8 || c == Component::SNorm16 || c == Component::Int8 || c == Component::Int16;
}

constexpr bool IsNormalized(Component c) {
  return c == Component::UNorm8 || c == Component::UNorm16 || c == Component::SNorm8 || c == Component::SNorm16;
}

// Divisor of a normalised type: its largest code.
constexpr float NormalizedScale(Component c) {
  return c == Component::UNorm8 ? 255.0f : c == Component::UNorm16 ? 65535.0f : c == Component::SNorm8 ? 127.0f : 32767.0f;
}

// kLanes components of one type, as loaded from memory before decoding:
// the raw lanes of the type (Half as uint16, Float as uint32).
inline constexpr int kLanes = lanes::Full<float>::kLanes;
template <Component C>
using RawLane = std::conditional_t<
    C == Component::Float, uint32_t,
    std::conditional_t<ComponentBytes(C) == 2, std::conditional_t<IsSigned(C), int16_t, uint16_t>,
                       std::conditional_t<IsSigned(C), int8_t, uint8_t>>>;
template <Component C>
using RawLanes = lanes::Simd<RawLane<C>, kLanes>;
template <Component C>
using RawVector = lanes::Vec<RawLanes<C>>;
using FloatLanes = lanes::Full<float>;
using Floats = lanes::Vec<FloatLanes>;

// x / D, correctly rounded, for the integer codes of a normalised type.
template <Component C>
inline Floats DivideByScale(Floats x) {
  return x / lanes::Set(FloatLanes(), NormalizedScale(C));
}

// Integer lanes of an integer-coded component type.
template <Component C>
inline lanes::Vec<lanes::Full<int32_t>> WidenToInt(RawVector<C> raw) {
  static_assert(C != Component::Float && C != Component::Half);
  return lanes::PromoteTo(lanes::Full<int32_t>(), raw);  // sign- or zero-extended by the raw lane type
}

// Float lanes of a float, half or normalised component type. The
// normalised scales are true divisions, so the largest code is exactly 1.0;
// the signed clamp sends the most negative code to exactly -1.0.
template <Component C>
inline Floats DecodeToFloat(RawVector<C> raw) {
  if constexpr (C == Component::Float) {
    return lanes::BitCast(FloatLanes(), raw);
  } else if constexpr (C == Component::Half) {
    return lanes::HalfToFloat(FloatLanes(), raw);
  } else {
    static_assert(IsNormalized(C));
    const Floats value = DivideByScale<C>(lanes::ConvertTo(FloatLanes(), WidenToInt<C>(raw)));
    return IsSigned(C) ? lanes::Max(value, lanes::Set(FloatLanes(), -1.0f)) : value;
  }
}

SKARP_END_VARIANT
