// Vertex attribute conversion: element i of a source stream is decoded to
// floats, mirrored or flipped into the engine's orientation and stored as
// element i of the result. One generic kernel serves all 47 members;
// vertex_conversions.def instantiates it per component type, component
// count, transform and job-data layout.
//
// Elements are spread over a vector so that each owns 1, 2 or 4 lanes (a
// power of two, so normalisation never crosses a group of four lanes); a
// step converts kLanes elements, a tail the rest one vector at a time.
// Every lane runs the same IEEE operations whatever the split, so results
// do not depend on the work ranges. Loads and stores never reach outside
// the range's elements, except reads into the element that follows.
#include "components.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

// Applied in this order after decoding: negation, normalisation, y flip,
// widening to four components.
struct Transform {
  uint8_t negate = 0;     // bit k: negate component k
  bool flipY = false;     // y' = 1 - y
  uint8_t normalize = 0;  // rescale the first 3 or 4 components to unit length
  bool toVector4 = false;  // append w = 1.0
};

constexpr Transform kKeep{};
constexpr Transform kFlipY{.flipY = true};
constexpr Transform kNegateX{.negate = 1};
constexpr Transform kNegateXNormalize{.negate = 1, .normalize = 3};
constexpr Transform kNegateZ{.negate = 4};
constexpr Transform kNegateZNormalize{.negate = 4, .normalize = 4};
constexpr Transform kNegateYZ{.negate = 6};
constexpr Transform kToVector4{.toVector4 = true};

// Lane j of a vector holds component j % slot of its element.
template <int Slot, class ValueOf>
constexpr simd::LaneConstants LanePattern(ValueOf valueOf) {
  simd::LaneConstants pattern{};
  for (int lane = 0; lane < 8; ++lane) pattern.lanes[lane] = valueOf(lane % Slot);
  return pattern;
}

// Nearest: the processor rounds to nearest (see DivideByScale).
template <Component C, int N, Transform T, bool Nearest>
struct VertexStream {
  static constexpr int kElementBytes = N * ComponentBytes(C);
  static constexpr int kOutputBytes = 4 * (T.toVector4 ? 4 : N);
  static constexpr int kSlot = N == 1 ? 1 : N == 2 ? 2 : 4;
  static constexpr int kPerVector = simd::kLanes / kSlot;
  using Raw = simd::Raw<ComponentBytes(C)>;
  using RawVector = typename Raw::T;

  static constexpr bool Negated(int k) { return (T.negate >> k) & 1; }
  static constexpr bool Flipped(int k) { return T.flipY && k == 1; }

  // Decoding and negation; plain integers also take their y flip here.
  static simd::F Decode(RawVector raw) {
    using namespace simd;
    if constexpr (IsPlainInteger(C)) {
      // On the integer: -v = (v ^ -1) + 1 and 1 - v = (v ^ -1) + 2.
      I ints = WidenToInt<C>(raw);
      if constexpr (T.negate != 0 || T.flipY) {
        static constexpr LaneConstants kFlipBits =
            LanePattern<kSlot>([](int k) { return Negated(k) || Flipped(k) ? ~0u : 0u; });
        static constexpr LaneConstants kAddend =
            LanePattern<kSlot>([](int k) { return Negated(k) ? 1u : Flipped(k) ? 2u : 0u; });
        ints = AddI(XorI(ints, LoadConstI(kFlipBits)), LoadConstI(kAddend));
      }
      return ToFloat(ints);
    } else {
      F v = DecodeToFloat<C, Nearest>(raw);
      if constexpr (T.negate != 0) {
        static constexpr LaneConstants kSigns =
            LanePattern<kSlot>([](int k) { return Negated(k) ? 0x80000000u : 0u; });
        v = Xor(v, LoadConstF(kSigns));
      }
      return v;
    }
  }

  // After normalisation: the y flip of decoded floats, then the widening.
  static simd::F Finish(simd::F v) {
    using namespace simd;
    if constexpr (T.flipY && !IsPlainInteger(C)) {
      static constexpr LaneConstants kY = LanePattern<kSlot>([](int k) { return Flipped(k) ? ~0u : 0u; });
      const F y = LoadConstF(kY);
      v = Or(AndNot(y, v), And(y, Sub(SplatF(1.0f), v)));
    }
    if constexpr (T.toVector4) {
      static_assert(kSlot == 4);
      static constexpr LaneConstants kXYZ = LanePattern<4>([](int k) { return k < 3 ? ~0u : 0u; });
      static constexpr LaneConstants kOneW = LanePattern<4>([](int k) { return k == 3 ? 0x3F800000u : 0u; });
      v = Or(And(v, LoadConstF(kXYZ)), LoadConstF(kOneW));
    }
    return v;
  }

  static simd::F Convert(RawVector raw) {
    simd::F v = Decode(raw);
    if constexpr (T.normalize != 0) v = Normalize(v);
    return Finish(v);
  }

  // s = (x^2 + y^2) + z^2, or (x^2 + y^2) + (z^2 + w^2), in each element's first lane.
  static simd::F SumOfSquares(simd::F v) {
    using namespace simd;
    static_assert(kSlot == 4 && (T.normalize == 3 || T.normalize == 4));
    const F squares = Mul(v, v);
    if constexpr (T.normalize == 3) {
      return Add(Add(squares, Shuffle<_MM_SHUFFLE(1, 1, 1, 1)>(squares)), Shuffle<_MM_SHUFFLE(2, 2, 2, 2)>(squares));
    } else {
      const F pairs = Add(squares, Shuffle<_MM_SHUFFLE(2, 3, 0, 1)>(squares));
      return Add(pairs, Shuffle<_MM_SHUFFLE(1, 0, 3, 2)>(pairs));
    }
  }

  // v * (1 / sqrt(s)).
  static simd::F Normalize(simd::F v) {
    using namespace simd;
    const F sum = Shuffle<_MM_SHUFFLE(0, 0, 0, 0)>(SumOfSquares(v));
    return Mul(v, Div(SplatF(1.0f), Sqrt(sum)));
  }

  // Four vectors at once: their sums, gathered into one vector, share one
  // square root and one division. Lane for lane the same operations as
  // Normalize.
  static void NormalizeFour(simd::F (&v)[4]) {
    using namespace simd;
    const F s01 = Shuffle2<_MM_SHUFFLE(0, 0, 0, 0)>(SumOfSquares(v[0]), SumOfSquares(v[1]));
    const F s23 = Shuffle2<_MM_SHUFFLE(0, 0, 0, 0)>(SumOfSquares(v[2]), SumOfSquares(v[3]));
    const F r = Div(SplatF(1.0f), Sqrt(Shuffle2<_MM_SHUFFLE(2, 0, 2, 0)>(s01, s23)));
    v[0] = Mul(v[0], Shuffle<_MM_SHUFFLE(0, 0, 0, 0)>(r));
    v[1] = Mul(v[1], Shuffle<_MM_SHUFFLE(1, 1, 1, 1)>(r));
    v[2] = Mul(v[2], Shuffle<_MM_SHUFFLE(2, 2, 2, 2)>(r));
    v[3] = Mul(v[3], Shuffle<_MM_SHUFFLE(3, 3, 3, 3)>(r));
  }

  static constexpr int kSlotBytes = kSlot * ComponentBytes(C);

  // `count` elements from `first` on; missing elements read as zero bytes.
  // Wide: each element is read with its slot's size, the bytes past a
  // three-component element coming from the gap or the next element
  // (allowed only while a later element of the range follows).
  template <bool Wide = false>
  static RawVector Gather(const uint8_t* input, int64_t stride, int64_t first, int count) {
    if constexpr (Wide && kSlotBytes == 16) {
      auto load = [&](int e) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + (first + e) * stride)); };
#if defined(SKARP_VARIANT_AVX2)
      return _mm256_inserti128_si256(_mm256_castsi128_si256(load(0)), load(1), 1);
#else
      return load(0);
#endif
    } else {
      constexpr int kLoadBytes = Wide ? kSlotBytes : kElementBytes;
      uint64_t words[Raw::kWords] = {};
      for (int e = 0; e < count; ++e) {
        const uint8_t* p = input + (first + e) * stride;
        if constexpr (kSlotBytes == 16) {
          words[2 * e] = simd::LoadBits<8>(p);
          words[2 * e + 1] = simd::LoadBits<kLoadBytes - 8>(p + 8);
        } else {
          words[e * kSlotBytes / 8] |= simd::LoadBits<kLoadBytes>(p) << (e * kSlotBytes % 8 * 8);
        }
      }
      return Raw::FromWords(words);
    }
  }

  static void Scatter(simd::F v, uint8_t* result, int64_t stride, int64_t first, int count) {
    alignas(32) float lanes[simd::kLanes];
    simd::StoreF(lanes, v);
    for (int e = 0; e < count; ++e) __builtin_memcpy(result + (first + e) * stride, lanes + e * kSlot, kOutputBytes);
  }

  // Packed Vector3 output: whole 16-byte slots in increasing order, each
  // one's fourth float overwritten by the next element's store. The step's
  // last element is stored exactly, so nothing beyond the step is touched
  // (the elements of the step have all been read: in-place streams work).
  static void ScatterOverlapping(simd::F v, uint8_t* result, int64_t first, bool lastOfStep) {
    float* const out = reinterpret_cast<float*>(result) + 3 * first;
    auto exact = [](float* p, __m128 x) {
      _mm_storel_pi(reinterpret_cast<__m64*>(p), x);
      _mm_store_ss(p + 2, _mm_movehl_ps(x, x));
    };
#if defined(SKARP_VARIANT_AVX2)
    _mm_storeu_ps(out, _mm256_castps256_ps128(v));
    const __m128 second = _mm256_extractf128_ps(v, 1);
    if (lastOfStep) {
      exact(out + 3, second);
    } else {
      _mm_storeu_ps(out + 3, second);
    }
#else
    if (lastOfStep) {
      exact(out, v);
    } else {
      _mm_storeu_ps(out, v);
    }
#endif
  }

  static void Run(const uint8_t* input, int64_t inputStride, uint8_t* result, int64_t outputStride, int64_t begin,
                  int64_t end) {
    // Streams without gaps move whole vectors.
    const bool packedInput = N == kSlot && inputStride == kElementBytes;
    const bool packedOutput = kOutputBytes == 4 * kSlot && outputStride == kOutputBytes;
    const bool wideInput = N == 3 && inputStride >= kElementBytes;
    const bool overlappingOutput = kOutputBytes == 12 && outputStride == 12;
    int64_t i = begin;
    for (; end - i >= simd::kLanes; i += simd::kLanes) {
      const bool followed = end - i > simd::kLanes;  // a later element of the range follows this step
      simd::F v[kSlot];
      for (int part = 0; part < kSlot; ++part) {
        const int64_t first = i + part * kPerVector;
        RawVector raw;
        if (packedInput) {
          raw = Raw::Load(input + first * inputStride);
        } else if (wideInput && followed) {
          raw = Gather<true>(input, inputStride, first, kPerVector);
        } else {
          raw = Gather(input, inputStride, first, kPerVector);
        }
        v[part] = Decode(raw);
      }
      if constexpr (T.normalize != 0) NormalizeFour(v);
      for (int part = 0; part < kSlot; ++part) {
        const int64_t first = i + part * kPerVector;
        const simd::F out = Finish(v[part]);
        if (packedOutput) {
          simd::StoreF(result + first * outputStride, out);
        } else if (overlappingOutput) {
          ScatterOverlapping(out, result, first, part == kSlot - 1);
        } else {
          Scatter(out, result, outputStride, first, kPerVector);
        }
      }
    }
    for (; i < end; i += kPerVector) {
      const int count = static_cast<int>(Min<int64_t>(kPerVector, end - i));
      Scatter(Convert(Gather(input, inputStride, i, count)), result, outputStride, i, count);
    }
  }
};

struct StreamArgs {
  const void* input;
  int64_t inputStride;
  void* result;
  int64_t outputStride;
};

// int32 strides sign-extend, uint32 strides zero-extend; packed streams
// step by the element size.
template <class S>
StreamArgs Args(const VertexSignedStridesJobData& d) {
  return {d.input, d.inputByteStride, d.result, d.outputByteStride};
}
template <class S>
StreamArgs Args(const VertexUnsignedStridesJobData& d) {
  return {d.input, d.inputByteStride, d.result, d.outputByteStride};
}
template <class S>
StreamArgs Args(const VertexToPackedVector4JobData& d) {
  return {d.input, d.inputByteStride, d.result, S::kOutputBytes};
}
template <class S>
StreamArgs Args(const VertexStridesAfterInputJobData& d) {
  return {d.input, d.inputByteStride, d.result, d.outputByteStride};
}
template <class S>
StreamArgs Args(const VertexStrideAfterResultJobData& d) {
  return {d.input, d.inputByteStride, d.result, d.outputByteStride};
}
template <class S>
StreamArgs Args(const VertexToPackedVector3JobData& d) {
  return {d.input, d.inputByteStride, d.result, S::kOutputBytes};
}
template <class S>
StreamArgs Args(const VertexPackedJobData& d) {
  return {d.input.data, S::kElementBytes, d.result.data, S::kOutputBytes};
}

template <class Layout, class S>
void ConvertStream(const void* jobData, void* ranges, int32_t jobIndex) {
  const StreamArgs args = Args<S>(*static_cast<const Layout*>(jobData));
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    S::Run(static_cast<const uint8_t*>(args.input), args.inputStride, static_cast<uint8_t*>(args.result),
           args.outputStride, begin, end);
  });
}

template <class Layout, Component C, int N, Transform T>
void ConvertStream(const void* jobData, void* ranges, int32_t jobIndex) {
  if (IsNormalized(C) && !simd::RoundsToNearest()) {
    ConvertStream<Layout, VertexStream<C, N, T, false>>(jobData, ranges, jobIndex);
  } else {
    ConvertStream<Layout, VertexStream<C, N, T, true>>(jobData, ranges, jobIndex);
  }
}

}  // namespace

#define SKARP_VERTEX_CONVERSION(entry, layout, component, components, transform) \
  SKARP_JOB(entry) { ConvertStream<layout, Component::component, components, k##transform>(jobData, ranges, jobIndex); }
#include "vertex_conversions.def"
#undef SKARP_VERTEX_CONVERSION

SKARP_END_VARIANT
