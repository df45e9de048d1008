// Fixed reorderings of index blocks in the AVX2 variant: a block of
// indices is loaded as vectors of eight 32-bit lanes, and each output
// vector picks its lanes from at most two of them (one cross-lane permute
// each and a blend) or from a broadcast hub value, following a plan worked
// out at compile time from the block's source function.
#pragma once
#include <immintrin.h>

#include "kernel.h"

#if defined(SKARP_VARIANT_AVX2)
SKARP_BEGIN_VARIANT
namespace blocks {

// A source position meaning "the hub value" rather than an input lane.
inline constexpr int kHub = -1;

template <int OutputVectors>
struct Plan {
  struct alignas(32) Vector {
    int32_t first[8], second[8], pickSecond[8], pickHub[8];
    int sourceA, sourceB;
    bool anyHub;
  };
  Vector vectors[OutputVectors];
  bool twoSourcesAtMost;
};

// sourceOf(p): the input position (vector p / 8, lane p % 8) that output
// position p of the block takes, or kHub.
template <int OutputVectors, class SourceOf>
constexpr Plan<OutputVectors> MakePlan(SourceOf sourceOf) {
  Plan<OutputVectors> plan{};
  plan.twoSourcesAtMost = true;
  for (int v = 0; v < OutputVectors; ++v) {
    auto& out = plan.vectors[v];
    out.sourceA = out.sourceB = -1;
    for (int lane = 0; lane < 8; ++lane) {
      const int q = sourceOf(8 * v + lane);
      if (q == kHub) {
        out.pickHub[lane] = -1;
        out.anyHub = true;
      } else if (out.sourceA < 0 || q / 8 == out.sourceA) {
        out.sourceA = q / 8;
        out.first[lane] = q % 8;
      } else if (out.sourceB < 0 || q / 8 == out.sourceB) {
        out.sourceB = q / 8;
        out.second[lane] = q % 8;
        out.pickSecond[lane] = -1;
      } else {
        plan.twoSourcesAtMost = false;
      }
    }
    if (out.sourceA < 0) out.sourceA = 0;
  }
  return plan;
}

template <class Vector>
inline __m256i Apply(const __m256i* in, const Vector& plan, __m256i hub) {
  auto lanes = [](const int32_t* values) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(values)); };
  __m256i out = _mm256_permutevar8x32_epi32(in[plan.sourceA], lanes(plan.first));
  if (plan.sourceB >= 0) {
    const __m256i second = _mm256_permutevar8x32_epi32(in[plan.sourceB], lanes(plan.second));
    out = _mm256_blendv_epi8(out, second, lanes(plan.pickSecond));
  }
  return plan.anyHub ? _mm256_blendv_epi8(out, hub, lanes(plan.pickHub)) : out;
}

// Eight indices of type T, zero-extended to 32 bits.
template <class T>
inline __m256i LoadWidened(const void* p) {
  if constexpr (sizeof(T) == 1) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
  } else if constexpr (sizeof(T) == 2) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
  } else {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }
}

// Eight 32-bit lanes stored as indices of type T (low bits kept).
template <class T>
inline void StoreNarrowed(void* p, __m256i v) {
  if constexpr (sizeof(T) == 2) {
    v = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));  // so the pack never saturates
    _mm_storeu_si128(static_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  } else {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
  }
}

}  // namespace blocks
SKARP_END_VARIANT
#endif
