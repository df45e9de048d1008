// The vector width of this CPU variant: 8 float lanes (AVX2) or 4 (SSE2),
// and the few operations the conversion kernels need on them. Kernels are
// written once against these names; both variants run the same IEEE
// operations lane by lane, so their results are bit-identical.
#pragma once
#include <immintrin.h>

#include "kernel.h"

SKARP_BEGIN_VARIANT
namespace simd {

// A constant with one value per lane, 32-byte aligned for either width.
struct alignas(32) LaneConstants {
  uint32_t lanes[8];
};

#if defined(SKARP_VARIANT_AVX2)
inline constexpr int kLanes = 8;
using F = __m256;
using I = __m256i;

inline F LoadConstF(const LaneConstants& c) { return _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(c.lanes))); }
inline I LoadConstI(const LaneConstants& c) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(c.lanes)); }
inline F SplatF(float v) { return _mm256_set1_ps(v); }
inline I SplatI(int32_t v) { return _mm256_set1_epi32(v); }
inline F LoadF(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
inline void StoreF(void* p, F v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
inline I LoadI(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void StoreI(void* p, I v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline F Add(F a, F b) { return _mm256_add_ps(a, b); }
inline F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F Div(F a, F b) { return _mm256_div_ps(a, b); }
inline F Max(F a, F b) { return _mm256_max_ps(a, b); }
inline F Sqrt(F a) { return _mm256_sqrt_ps(a); }
inline F Xor(F a, F b) { return _mm256_xor_ps(a, b); }
inline F And(F a, F b) { return _mm256_and_ps(a, b); }
inline F AndNot(F a, F b) { return _mm256_andnot_ps(a, b); }
inline F Or(F a, F b) { return _mm256_or_ps(a, b); }
inline I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
inline I XorI(I a, I b) { return _mm256_xor_si256(a, b); }
inline F ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
// Shuffle within each group of four lanes.
template <int Imm>
inline F Shuffle(F a) {
  return _mm256_shuffle_ps(a, a, Imm);
}
// Lanes 0-1 of each group from a, lanes 2-3 from b.
template <int Imm>
inline F Shuffle2(F a, F b) {
  return _mm256_shuffle_ps(a, b, Imm);
}
#else
inline constexpr int kLanes = 4;
using F = __m128;
using I = __m128i;

inline F LoadConstF(const LaneConstants& c) { return _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lanes))); }
inline I LoadConstI(const LaneConstants& c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(c.lanes)); }
inline F SplatF(float v) { return _mm_set1_ps(v); }
inline I SplatI(int32_t v) { return _mm_set1_epi32(v); }
inline F LoadF(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
inline void StoreF(void* p, F v) { _mm_storeu_ps(static_cast<float*>(p), v); }
inline I LoadI(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void StoreI(void* p, I v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline F Add(F a, F b) { return _mm_add_ps(a, b); }
inline F Sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F Mul(F a, F b) { return _mm_mul_ps(a, b); }
inline F Div(F a, F b) { return _mm_div_ps(a, b); }
inline F Max(F a, F b) { return _mm_max_ps(a, b); }
inline F Sqrt(F a) { return _mm_sqrt_ps(a); }
inline F Xor(F a, F b) { return _mm_xor_ps(a, b); }
inline F And(F a, F b) { return _mm_and_ps(a, b); }
inline F AndNot(F a, F b) { return _mm_andnot_ps(a, b); }
inline F Or(F a, F b) { return _mm_or_ps(a, b); }
inline I AddI(I a, I b) { return _mm_add_epi32(a, b); }
inline I XorI(I a, I b) { return _mm_xor_si128(a, b); }
inline F ToFloat(I a) { return _mm_cvtepi32_ps(a); }
template <int Imm>
inline F Shuffle(F a) {
  return _mm_shuffle_ps(a, a, Imm);
}
template <int Imm>
inline F Shuffle2(F a, F b) {
  return _mm_shuffle_ps(a, b, Imm);
}
#endif

// Unaligned little-endian loads of 1 to 8 bytes into the low bytes of a word.
template <int Bytes>
inline uint64_t LoadBits(const uint8_t* p) {
  static_assert(Bytes >= 1 && Bytes <= 8 && Bytes != 5 && Bytes != 7);
  if constexpr (Bytes == 1) {
    return p[0];
  } else if constexpr (Bytes == 2) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bytes == 3) {
    return LoadBits<2>(p) | (uint64_t{p[2]} << 16);
  } else if constexpr (Bytes == 4) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
  } else if constexpr (Bytes == 6) {
    return LoadBits<4>(p) | (LoadBits<2>(p + 4) << 32);
  } else {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
  }
}

}  // namespace simd
SKARP_END_VARIANT
