// Index buffers for non-indexed geometry: sequential indices, reversed
// triangle lists, strips and fans expanded to triangle lists with reversed
// winding. Every position is a function of itself alone, so any split of
// the work gives the same buffer.
//
// A vector block of three registers starting at a position q that is a
// multiple of its size (itself a multiple of 6) holds, in lane j, the value
// at j plus q (sequential and reversed lists) or plus q / 3 (strips and
// fans, whose triangle parity repeats every 6 positions; the fan's hub
// stays 0).
#include "lanes.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

enum class Pattern { Sequential, ReversedTriangles, Strip, Fan };

// The value at position p, before truncation to the output width.
template <Pattern P>
constexpr uint32_t ValueAt(uint32_t p) {
  const uint32_t t = p / 3, k = p % 3;
  if constexpr (P == Pattern::Sequential) {
    return p;
  } else if constexpr (P == Pattern::ReversedTriangles) {
    return 3 * t + 2 - k;  // (3t+2, 3t+1, 3t)
  } else if constexpr (P == Pattern::Strip) {
    // (t, t+2, t+1) for even t, (t, t+1, t+2) for odd t.
    const bool even = (t & 1) == 0;
    return k == 0 ? t : k == 1 ? t + (even ? 2 : 1) : t + (even ? 1 : 2);
  } else {
    return k == 0 ? t + 2 : k == 1 ? t + 1 : 0;  // (t+2, t+1, 0)
  }
}

// Per-lane terms of a block: value = (q & a) + ((q / 3) & b) + c.
template <class T>
struct alignas(32) BlockTerms {
  static constexpr int kLanes = lanes::Full<T>::kLanes;
  static constexpr int kPositions = 3 * kLanes;
  T a[kPositions], b[kPositions], c[kPositions];
};

template <Pattern P, class T>
constexpr BlockTerms<T> MakeTerms() {
  BlockTerms<T> terms{};
  for (int j = 0; j < BlockTerms<T>::kPositions; ++j) {
    const bool followsP = P == Pattern::Sequential || P == Pattern::ReversedTriangles;
    const bool followsT = P == Pattern::Strip || (P == Pattern::Fan && j % 3 != 2);  // the fan's hub stays 0
    terms.a[j] = followsP ? static_cast<T>(~T{0}) : 0;
    terms.b[j] = followsT ? static_cast<T>(~T{0}) : 0;
    terms.c[j] = static_cast<T>(ValueAt<P>(static_cast<uint32_t>(j)));
  }
  return terms;
}

template <Pattern P, class T>
void Generate(uint8_t* result, int64_t begin, int64_t end) {
  using Terms = BlockTerms<T>;
  static constexpr Terms kTerms = MakeTerms<P, T>();
  auto scalar = [&](int64_t p) {
    const T value = static_cast<T>(ValueAt<P>(static_cast<uint32_t>(p)));
    __builtin_memcpy(result + p * sizeof(T), &value, sizeof(T));
  };
  int64_t p = begin;
  for (; p < end && p % Terms::kPositions != 0; ++p) scalar(p);
  const lanes::Full<T> d;
  for (; end - p >= Terms::kPositions; p += Terms::kPositions) {
    const auto q = lanes::Set(d, static_cast<T>(p));
    const auto t = lanes::Set(d, static_cast<T>(p / 3));
    for (int v = 0; v < 3; ++v) {
      const int lane = v * Terms::kLanes;
      const auto value = ((q & lanes::Load(d, kTerms.a + lane)) + (t & lanes::Load(d, kTerms.b + lane))) +
                         lanes::Load(d, kTerms.c + lane);
      lanes::StoreU(value, d, result + (p + lane) * sizeof(T));
    }
  }
  for (; p < end; ++p) scalar(p);
}

template <Pattern P, class T>
void GenerateJob(const void* jobData, void* ranges, int32_t jobIndex) {
  uint8_t* const result = static_cast<const GeneratedIndicesJobData*>(jobData)->result.data;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) { Generate<P, T>(result, begin, end); });
}

}  // namespace

// X(job, pattern, output index type)
#define SKARP_INDEX_GENERATORS(X)                                           \
  X(GenerateSequentialIndicesUInt16Job, Sequential, uint16_t)               \
  X(GenerateSequentialIndicesUInt32Job, Sequential, uint32_t)               \
  X(GenerateReversedTriangleIndicesUInt16Job, ReversedTriangles, uint16_t)  \
  X(GenerateReversedTriangleIndicesUInt32Job, ReversedTriangles, uint32_t)  \
  X(GenerateStripTriangleIndicesUInt16Job, Strip, uint16_t)                 \
  X(GenerateStripTriangleIndicesUInt32Job, Strip, uint32_t)                 \
  X(GenerateFanTriangleIndicesUInt16Job, Fan, uint16_t)                     \
  X(GenerateFanTriangleIndicesUInt32Job, Fan, uint32_t)

#define SKARP_INDEX_GENERATOR_JOB(job, pattern, type) \
  SKARP_JOB(job) { GenerateJob<Pattern::pattern, type>(jobData, ranges, jobIndex); }
SKARP_INDEX_GENERATORS(SKARP_INDEX_GENERATOR_JOB)
#undef SKARP_INDEX_GENERATOR_JOB

SKARP_END_VARIANT
