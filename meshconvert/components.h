// Component types of vertex streams and their decoding, one vector of
// components at a time. Raw component bytes are gathered into a "raw"
// register holding kLanes components back to back (kLanes x size bytes),
// then widened lane by lane to int32 or float.
#pragma once
#include "simd.h"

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

namespace simd {

// kLanes components of Bytes bytes each.
template <int Bytes>
struct Raw {
  static constexpr int kBytes = kLanes * Bytes;
  static constexpr int kWords = kBytes < 8 ? 1 : kBytes / 8;
  static auto Pick() {
    if constexpr (kBytes == 32) {
      return I{};
    } else {
      return __m128i{};
    }
  }
  using T = decltype(Pick());

  static T FromWords(const uint64_t* w) {
#if defined(SKARP_VARIANT_AVX2)
    if constexpr (kWords == 4) {
      return _mm256_set_epi64x(static_cast<int64_t>(w[3]), static_cast<int64_t>(w[2]), static_cast<int64_t>(w[1]),
                               static_cast<int64_t>(w[0]));
    } else
#endif
        if constexpr (kWords == 2) {
      return _mm_set_epi64x(static_cast<int64_t>(w[1]), static_cast<int64_t>(w[0]));
    } else {
      return _mm_cvtsi64_si128(static_cast<int64_t>(w[0]));
    }
  }

  // kLanes consecutive components.
  static T Load(const uint8_t* p) {
#if defined(SKARP_VARIANT_AVX2)
    if constexpr (kBytes == 32) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else
#endif
        if constexpr (kBytes == 16) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (kBytes == 8) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
      return _mm_cvtsi32_si128(static_cast<int32_t>(LoadBits<4>(p)));
    }
  }
};

#if !defined(SKARP_VARIANT_AVX2)
// binary16 -> binary32 without F16C, matching its results bit for bit:
// subnormal halves become normal floats (exactly code x 2^-24), infinities
// stay infinite, NaNs keep their payload and come out quiet.
inline F HalfToFloat(I h) {
  const I sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
  const I magnitude = _mm_and_si128(h, _mm_set1_epi32(0x7FFF));
  // Rebias the exponent from 15 to 127; infinities and NaNs to 255.
  I bits = _mm_add_epi32(_mm_slli_epi32(magnitude, 13), _mm_set1_epi32(0x38000000));
  const I infOrNan = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7BFF));
  bits = _mm_add_epi32(bits, _mm_and_si128(infOrNan, _mm_set1_epi32(0x38000000)));
  const I nan = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7C00));
  bits = _mm_or_si128(bits, _mm_and_si128(nan, _mm_set1_epi32(0x00400000)));
  // Zeros and subnormals: the code times 2^-24, exact in single precision.
  const I small = _mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x0400));
  const I scaled = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(0x1p-24f)));
  bits = _mm_or_si128(_mm_andnot_si128(small, bits), _mm_and_si128(small, scaled));
  return _mm_castsi128_ps(_mm_or_si128(bits, sign));
}
#endif

// Integer lanes of an integer-coded component type.
template <Component C>
inline I WidenToInt(typename Raw<ComponentBytes(C)>::T raw) {
  static_assert(C != Component::Float && C != Component::Half);
#if defined(SKARP_VARIANT_AVX2)
  if constexpr (ComponentBytes(C) == 1) {
    return IsSigned(C) ? _mm256_cvtepi8_epi32(raw) : _mm256_cvtepu8_epi32(raw);
  } else {
    return IsSigned(C) ? _mm256_cvtepi16_epi32(raw) : _mm256_cvtepu16_epi32(raw);
  }
#else
  if constexpr (ComponentBytes(C) == 1) {
    if constexpr (IsSigned(C)) {
      const __m128i bytes = _mm_unpacklo_epi8(raw, raw);
      return _mm_srai_epi32(_mm_unpacklo_epi16(bytes, bytes), 24);
    } else {
      const __m128i zero = _mm_setzero_si128();
      return _mm_unpacklo_epi16(_mm_unpacklo_epi8(raw, zero), zero);
    }
  } else {
    if constexpr (IsSigned(C)) {
      return _mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16);
    } else {
      return _mm_unpacklo_epi16(raw, _mm_setzero_si128());
    }
  }
#endif
}

// The MXCSR rounding control is round-to-nearest.
inline bool RoundsToNearest() { return (_mm_getcsr() & 0x6000) == 0; }

// x / D, correctly rounded, for the integer codes of a normalised type. In
// round-to-nearest the AVX2 variant refines the reciprocal product with two
// fused multiply-adds (the remainder x - q*D is exact), which gives the same
// quotient as the division for every code of 8 and 16 bits; the directed
// rounding modes take the division itself.
template <Component C, bool Nearest>
inline F DivideByScale(F x) {
  constexpr float kScale = NormalizedScale(C);
#if defined(SKARP_VARIANT_AVX2)
  if constexpr (Nearest) {
    const F d = SplatF(kScale), r = SplatF(1.0f / kScale);
    const F q = Mul(x, r);
    return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, d, x), r, q);
  }
#endif
  return Div(x, SplatF(kScale));
}

// Float lanes of a float, half or normalised component type. The
// normalised scales are true divisions, so the largest code is exactly 1.0;
// the signed clamp sends the most negative code to exactly -1.0.
template <Component C, bool Nearest>
inline F DecodeToFloat(typename Raw<ComponentBytes(C)>::T raw) {
  if constexpr (C == Component::Float) {
#if defined(SKARP_VARIANT_AVX2)
    return _mm256_castsi256_ps(raw);
#else
    return _mm_castsi128_ps(raw);
#endif
  } else if constexpr (C == Component::Half) {
#if defined(SKARP_VARIANT_AVX2)
    return _mm256_cvtph_ps(raw);
#else
    return HalfToFloat(_mm_unpacklo_epi16(raw, _mm_setzero_si128()));
#endif
  } else {
    static_assert(IsNormalized(C));
    const F value = DivideByScale<C, Nearest>(ToFloat(WidenToInt<C>(raw)));
    return IsSigned(C) ? Max(value, SplatF(-1.0f)) : value;
  }
}

}  // namespace simd
SKARP_END_VARIANT
