// Four-component integer vectors of skinning data (joint indices): widened
// from 8 or 16 bits to 32 bits, or narrowed from 32 to 16 bits, between
// strided streams.
#include <immintrin.h>

#include "kernel.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

// Four unsigned components zero-extended to 32 bits.
template <class In>
inline __m128i WidenFour(const uint8_t* p) {
  if constexpr (sizeof(In) == 1) {
    uint32_t bytes;
    __builtin_memcpy(&bytes, p, 4);
    const __m128i v = _mm_cvtsi32_si128(static_cast<int32_t>(bytes));
#if defined(SKARP_VARIANT_AVX2)
    return _mm_cvtepu8_epi32(v);
#else
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
#endif
  } else {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
#if defined(SKARP_VARIANT_AVX2)
    return _mm_cvtepu16_epi32(v);
#else
    return _mm_unpacklo_epi16(v, _mm_setzero_si128());
#endif
  }
}

template <class In>
void WidenJob(const void* jobData, void* ranges, int32_t jobIndex) {
  const auto& data = *static_cast<const WidenJointIndicesJobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input);
  auto* result = static_cast<uint8_t*>(data.result);
  const int64_t inputStride = data.inputByteStride, outputStride = data.outputByteStride;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int64_t i = begin; i < end; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(result + i * outputStride), WidenFour<In>(input + i * inputStride));
    }
  });
}

}  // namespace

SKARP_JOB(WidenUInt8x4Job) { WidenJob<uint8_t>(jobData, ranges, jobIndex); }
SKARP_JOB(WidenUInt16x4Job) { WidenJob<uint16_t>(jobData, ranges, jobIndex); }

// The low 16 bits of each component; the attribute offset moves both the
// source and the result address.
SKARP_JOB(NarrowUInt32x4ToUInt16x4Job) {
  const auto& data = *static_cast<const NarrowUInt32x4ToUInt16x4JobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input) + data.attributeOffset;
  auto* result = static_cast<uint8_t*>(data.result) + data.attributeOffset;
  const int64_t inputStride = data.inputByteStride, outputStride = data.outputByteStride;  // zero-extended
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int64_t i = begin; i < end; ++i) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i * inputStride));
      v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
      v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(result + i * outputStride), v);
    }
  });
}

SKARP_END_VARIANT
