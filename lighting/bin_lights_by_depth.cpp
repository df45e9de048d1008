// BinLightsByDepthJob: per view and chunk of 128 depth bins, the smallest
// and largest light and probe index overlapping each bin, and one bit per
// overlapping item. Chunks own disjoint bins, so no atomics.
#include <immintrin.h>

#include "light_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

constexpr int32_t kBinsPerChunk = 128;

// a * b + c; the AVX2 variant rounds once.
inline float MultiplyAdd(float a, float b, float c) {
#if defined(SKARP_VARIANT_AVX2)
  return __builtin_fmaf(a, b, c);
#else
  return a * b + c;
#endif
}

inline uint32_t Bits(float v) {
  uint32_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits;
}
inline float FromBits(uint32_t bits) {
  float v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

// log2 in single precision: exponent from d * 4/3 so that the mantissa m
// falls in [0.75, 1.5), then an odd series in t = (m - 1) / (m + 1).
float Log2(float d) {
  if (d == 0.0f) return -__builtin_inff();
  if (!(d >= 0.0f)) return __builtin_nanf("");
  if (d == __builtin_inff()) return d;
  int32_t adjust = 0;
  if (d < 1.17549435e-38f) {  // subnormal
    d *= 18446744073709551616.0f;
    adjust = 64;
  }
  const int32_t e = static_cast<int32_t>((Bits(d * 1.3333334f) >> 23) & 0xFF);
  const float m = FromBits(Bits(d) - (static_cast<uint32_t>(e - 127) << 23));
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float series = MultiplyAdd(t2, MultiplyAdd(t2, 0.4374088f, 0.5764844f), 0.9618024f);
  const float head = MultiplyAdd(2.88539f, t, static_cast<float>(e - 127 - adjust));
  return MultiplyAdd(t3, series, head);
}

// Truncation toward zero; NaN, infinities and values beyond int32 give -2^31.
inline int32_t BinOf(float depth, const BinLightsByDepthJobData& data) {
  const float f = data.linearBins ? depth : Log2(depth);
  return _mm_cvttss_si32(_mm_set_ss(MultiplyAdd(f, data.binScale, data.binBias)));
}

void BinChunk(const BinLightsByDepthJobData& data, int32_t view, int32_t chunk) {
  const int32_t first = chunk * kBinsPerChunk;
  const int32_t last = Min(first + kBinsPerChunk, data.binCount) - 1;
  const int64_t entryWords = data.maskWordCount + 2;
  uint32_t* const viewWords = data.binWords.data + static_cast<int64_t>(view) * data.binCount * entryWords;
  for (int32_t b = first; b <= last; ++b) {
    viewWords[b * entryWords] = 0xFFFF;
    viewWords[b * entryWords + 1] = 0xFFFF;
  }
  const auto binItem = [&](uint32_t item, DepthRange range, int32_t word) {
    const int32_t b0 = Max(BinOf(range.minimum, data), first);
    const int32_t b1 = Min(BinOf(range.maximum, data), last);
    for (int32_t b = b0; b <= b1; ++b) {
      uint32_t* const entry = viewWords + b * entryWords;
      const uint32_t low = Min(entry[word] & 0xFFFFu, item), high = Max(entry[word] >> 16, item);
      entry[word] = low | high << 16;
      entry[2 + item / 32] |= 1u << (item % 32);
    }
  };
  const int32_t lights = data.lightCount, probes = data.probeCount;
  const DepthRange* const depthRanges = data.depthRanges.data;
  for (int32_t l = 0; l < lights; ++l) {
    binItem(static_cast<uint32_t>(l), depthRanges[static_cast<int64_t>(view) * lights + l], 0);
  }
  const DepthRange* const probeRanges = depthRanges + static_cast<int64_t>(data.viewCount) * lights;
  for (int32_t k = 0; k < probes; ++k) {
    binItem(static_cast<uint32_t>(lights + k), probeRanges[static_cast<int64_t>(view) * probes + k], 1);
  }
}

}  // namespace
}  // namespace lighting

SKARP_JOB(BinLightsByDepthJob) {
  const auto& data = *static_cast<const BinLightsByDepthJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t e = begin; e < end; ++e) lighting::BinChunk(data, e / data.chunksPerView, e % data.chunksPerView);
  });
}

SKARP_END_VARIANT
