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
struct alignas(32) LanePattern {
  uint32_t lanes[8];
};

template <int Slot, class ValueOf>
constexpr LanePattern MakePattern(ValueOf valueOf) {
  LanePattern pattern{};
  for (int lane = 0; lane < 8; ++lane) pattern.lanes[lane] = valueOf(lane % Slot);
  return pattern;
}

using Ints = lanes::Vec<lanes::Full<int32_t>>;
inline Ints LoadInts(const LanePattern& p) {
  return lanes::BitCast(lanes::Full<int32_t>(), lanes::Load(lanes::Full<uint32_t>(), p.lanes));
}
inline Floats LoadFloats(const LanePattern& p) {
  return lanes::BitCast(FloatLanes(), lanes::Load(lanes::Full<uint32_t>(), p.lanes));
}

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

template <Component C, int N, Transform T>
struct VertexStream {
  static constexpr int kElementBytes = N * ComponentBytes(C);
  static constexpr int kOutputBytes = 4 * (T.toVector4 ? 4 : N);
  static constexpr int kSlot = N == 1 ? 1 : N == 2 ? 2 : 4;
  static constexpr int kPerVector = kLanes / kSlot;
  using Raw = RawLanes<C>;
  using RawVector = lanes::Vec<Raw>;
  static constexpr int kRawBytes = Raw::kBytes;
  static constexpr int kRawWords = kRawBytes < 8 ? 1 : kRawBytes / 8;

  static constexpr bool Negated(int k) { return (T.negate >> k) & 1; }
  static constexpr bool Flipped(int k) { return T.flipY && k == 1; }

  // Decoding and negation; plain integers also take their y flip here.
  static Floats Decode(RawVector raw) {
    if constexpr (IsPlainInteger(C)) {
      // On the integer: -v = (v ^ -1) + 1 and 1 - v = (v ^ -1) + 2.
      Ints ints = WidenToInt<C>(raw);
      if constexpr (T.negate != 0 || T.flipY) {
        static constexpr LanePattern kFlipBits =
            MakePattern<kSlot>([](int k) { return Negated(k) || Flipped(k) ? ~0u : 0u; });
        static constexpr LanePattern kAddend =
            MakePattern<kSlot>([](int k) { return Negated(k) ? 1u : Flipped(k) ? 2u : 0u; });
        ints = (ints ^ LoadInts(kFlipBits)) + LoadInts(kAddend);
      }
      return lanes::ConvertTo(FloatLanes(), ints);
    } else {
      Floats v = DecodeToFloat<C>(raw);
      if constexpr (T.negate != 0) {
        static constexpr LanePattern kSigns =
            MakePattern<kSlot>([](int k) { return Negated(k) ? 0x80000000u : 0u; });
        v = lanes::Xor(v, LoadFloats(kSigns));
      }
      return v;
    }
  }

  // After normalisation: the y flip of decoded floats, then the widening.
  static Floats Finish(Floats v) {
    if constexpr (T.flipY && !IsPlainInteger(C)) {
      static constexpr LanePattern kY = MakePattern<kSlot>([](int k) { return Flipped(k) ? ~0u : 0u; });
      v = lanes::IfThenElse(LoadInts(kY), lanes::Set(FloatLanes(), 1.0f) - v, v);
    }
    if constexpr (T.toVector4) {
      static_assert(kSlot == 4);
      static constexpr LanePattern kXYZ = MakePattern<4>([](int k) { return k < 3 ? ~0u : 0u; });
      static constexpr LanePattern kOneW = MakePattern<4>([](int k) { return k == 3 ? 0x3F800000u : 0u; });
      v = lanes::Or(lanes::And(v, LoadFloats(kXYZ)), LoadFloats(kOneW));
    }
    return v;
  }

  static Floats Convert(RawVector raw) {
    Floats v = Decode(raw);
    if constexpr (T.normalize != 0) v = Normalize(v);
    return Finish(v);
  }

  // s = (x^2 + y^2) + z^2, or (x^2 + y^2) + (z^2 + w^2), in each element's first lane.
  static Floats SumOfSquares(Floats v) {
    static_assert(kSlot == 4 && (T.normalize == 3 || T.normalize == 4));
    const Floats squares = v * v;
    if constexpr (T.normalize == 3) {
      return squares + lanes::Shuffle<1, 1, 1, 1>(squares) + lanes::Shuffle<2, 2, 2, 2>(squares);
    } else {
      const Floats pairs = squares + lanes::Shuffle<1, 0, 3, 2>(squares);
      return pairs + lanes::Shuffle<2, 3, 0, 1>(pairs);
    }
  }

  // v * (1 / sqrt(s)).
  static Floats Normalize(Floats v) {
    const Floats sum = lanes::Shuffle<0, 0, 0, 0>(SumOfSquares(v));
    return v * (lanes::Set(FloatLanes(), 1.0f) / lanes::Sqrt(sum));
  }

  // Four vectors at once: their sums, gathered into one vector, share one
  // square root and one division. Lane for lane the same operations as
  // Normalize.
  static void NormalizeFour(Floats (&v)[4]) {
    const Floats s01 = lanes::Shuffle<0, 0, 0, 0>(SumOfSquares(v[0]), SumOfSquares(v[1]));
    const Floats s23 = lanes::Shuffle<0, 0, 0, 0>(SumOfSquares(v[2]), SumOfSquares(v[3]));
    const Floats r = lanes::Set(FloatLanes(), 1.0f) / lanes::Sqrt(lanes::Shuffle<0, 2, 0, 2>(s01, s23));
    v[0] = v[0] * lanes::Shuffle<0, 0, 0, 0>(r);
    v[1] = v[1] * lanes::Shuffle<1, 1, 1, 1>(r);
    v[2] = v[2] * lanes::Shuffle<2, 2, 2, 2>(r);
    v[3] = v[3] * lanes::Shuffle<3, 3, 3, 3>(r);
  }

  static constexpr int kSlotBytes = kSlot * ComponentBytes(C);

  // `count` elements from `first` on; missing elements read as zero bytes.
  // Wide: each element is read with its slot's size, the bytes past a
  // three-component element coming from the gap or the next element
  // (allowed only while a later element of the range follows).
  template <bool Wide = false>
  static RawVector Gather(const uint8_t* input, int64_t stride, int64_t first, int count) {
    if constexpr (Wide && kSlotBytes == 16) {
      return lanes::LoadBlocks(Raw(), input + first * stride, stride);
    } else {
      constexpr int kLoadBytes = Wide ? kSlotBytes : kElementBytes;
      uint64_t words[kRawWords] = {};
      for (int e = 0; e < count; ++e) {
        const uint8_t* p = input + (first + e) * stride;
        if constexpr (kSlotBytes == 16) {
          words[2 * e] = LoadBits<8>(p);
          words[2 * e + 1] = LoadBits<kLoadBytes - 8>(p + 8);
        } else {
          words[e * kSlotBytes / 8] |= LoadBits<kLoadBytes>(p) << (e * kSlotBytes % 8 * 8);
        }
      }
      return lanes::FromWords(Raw(), words);
    }
  }

  static void Scatter(Floats v, uint8_t* result, int64_t stride, int64_t first, int count) {
    alignas(32) float values[kLanes];
    lanes::StoreU(v, FloatLanes(), values);
    for (int e = 0; e < count; ++e) __builtin_memcpy(result + (first + e) * stride, values + e * kSlot, kOutputBytes);
  }

  // Packed Vector3 output: whole 16-byte slots in increasing order, each
  // one's fourth float overwritten by the next element's store. The step's
  // last element is stored exactly, so nothing beyond the step is touched
  // (the elements of the step have all been read: in-place streams work).
  static void ScatterOverlapping(Floats v, uint8_t* result, int64_t first, bool lastOfStep) {
    float* const out = reinterpret_cast<float*>(result) + 3 * first;
    constexpr int kBlocks = kLanes / 4;
    if constexpr (kBlocks == 2) lanes::StoreU(lanes::ExtractBlock<0>(v), lanes::Full128<float>(), out);
    const auto last = lanes::ExtractBlock<kBlocks - 1>(v);
    float* const at = out + 3 * (kBlocks - 1);
    if (lastOfStep) {
      lanes::StoreU(last, lanes::Simd<float, 3>(), at);
    } else {
      lanes::StoreU(last, lanes::Full128<float>(), at);
    }
  }

#if defined(SKARP_VARIANT_AVX2)
  // Packed three-component elements to normalise, eight at a time, as three
  // vectors holding the 24 components in memory order: no lane is spent on
  // a fourth component, the loads and stores are whole, and one square root
  // and division serve the eight elements. Lane for lane the same
  // operations as Decode and Normalize. AVX2 only: the components move
  // between the vectors' halves (ConvertVector3SNorm16NegateXNormalizeJob/avx2
  // in skarp-bench: 0.41-0.56x memcpy with the layout both variants share).
  static constexpr bool kPackedNormalize = N == 3 && T.normalize == 3 && !T.flipY && !T.toVector4 && IsNormalized(C);

  struct Eight {
    Floats v[3];  // components in memory order: lane j of v[k] is component (8k + j) % 3 of element (8k + j) / 3
  };

  // Decoding and negation of elements i to i + 7.
  static Eight DecodeEight(const uint8_t* input, int64_t i) {
    const lanes::Full<int32_t> di;
    using Narrow = lanes::Simd<RawLane<C>, 8>;  // eight components
    alignas(32) static constexpr uint32_t kSigns[3][8] = {{0x80000000u, 0, 0, 0x80000000u, 0, 0, 0x80000000u, 0},
                                                          {0, 0x80000000u, 0, 0, 0x80000000u, 0, 0, 0x80000000u},
                                                          {0, 0, 0x80000000u, 0, 0, 0x80000000u, 0, 0}};
    static_assert(T.negate == 0 || T.negate == 1);
    const uint8_t* in = input + i * kElementBytes;
    Eight e;
    for (int k = 0; k < 3; ++k) {
      const auto codes = lanes::PromoteTo(di, lanes::LoadU(Narrow(), in + k * Narrow::kBytes));
      Floats value = DivideByScale<C>(lanes::ConvertTo(FloatLanes(), codes));
      if constexpr (IsSigned(C)) value = lanes::Max(value, lanes::Set(FloatLanes(), -1.0f));
      if constexpr (T.negate != 0) {
        value = lanes::Xor(value, lanes::BitCast(FloatLanes(), lanes::Load(lanes::Full<uint32_t>(), kSigns[k])));
      }
      e.v[k] = value;
    }
    return e;
  }

  // 1 / sqrt((x^2 + y^2) + z^2), lane e for element e.
  static Floats ReciprocalLengths(const Eight& e) {
    const lanes::Full<int32_t> di;
    const Floats q[3] = {e.v[0] * e.v[0], e.v[1] * e.v[1], e.v[2] * e.v[2]};
    // One component's squares: lanes [0, firstOf1) from q[0], [firstOf1,
    // firstOf2) from q[1], the rest from q[2], each from the lane `from` names.
    alignas(32) static constexpr int32_t kLaneNumbers[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const auto squares = [&](const int32_t(&from)[3][8], int32_t firstOf1, int32_t firstOf2) {
      const auto lane = lanes::Load(di, kLaneNumbers);
      const Floats a = lanes::TableLookupLanes(q[0], lanes::Load(di, from[0]));
      const Floats b = lanes::TableLookupLanes(q[1], lanes::Load(di, from[1]));
      const Floats c = lanes::TableLookupLanes(q[2], lanes::Load(di, from[2]));
      return lanes::IfThenElse(lane < lanes::Set(di, firstOf1), a,
                               lanes::IfThenElse(lane < lanes::Set(di, firstOf2), b, c));
    };
    alignas(32) static constexpr int32_t kX[3][8] = {
        {0, 3, 6, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 4, 7, 0, 0}, {0, 0, 0, 0, 0, 0, 2, 5}};
    alignas(32) static constexpr int32_t kY[3][8] = {
        {1, 4, 7, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 5, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 3, 6}};
    alignas(32) static constexpr int32_t kZ[3][8] = {
        {2, 5, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 3, 6, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 4, 7}};
    const Floats sum = squares(kX, 3, 6) + squares(kY, 3, 5) + squares(kZ, 2, 5);
    return lanes::Set(FloatLanes(), 1.0f) / lanes::Sqrt(sum);
  }

  static void StoreEight(const Eight& e, Floats r, uint8_t* result, int64_t i) {
    const lanes::Full<int32_t> di;
    alignas(32) static constexpr int32_t kElementOf[3][8] = {
        {0, 0, 0, 1, 1, 1, 2, 2}, {2, 3, 3, 3, 4, 4, 4, 5}, {5, 5, 6, 6, 6, 7, 7, 7}};
    for (int k = 0; k < 3; ++k) {
      const Floats out = e.v[k] * lanes::TableLookupLanes(r, lanes::Load(di, kElementOf[k]));
      lanes::StoreU(out, FloatLanes(), result + i * 12 + k * 32);
    }
  }

  // Whole groups of eight from i on; returns where they end. Pipelined by
  // hand: a group is decoded two iterations before it is stored and its
  // lengths worked out one before, so the operations waiting on a division
  // or a square root are few and those of other groups can start (the
  // processor's queue of waiting operations filled up with one group's).
  static int64_t ConvertPackedNormalized(const uint8_t* input, uint8_t* result, int64_t i, int64_t end) {
    const int64_t groups = (end - i) / 8;
    if (groups == 0) return i;
    Eight stored = DecodeEight(input, i), decoded = stored;
    Floats r = ReciprocalLengths(stored);
    if (groups > 1) decoded = DecodeEight(input, i + 8);
    for (int64_t g = 0; g < groups; ++g) {
      StoreEight(stored, r, result, i + 8 * g);
      if (g + 1 < groups) {
        r = ReciprocalLengths(decoded);
        stored = decoded;
      }
      if (g + 2 < groups) decoded = DecodeEight(input, i + 8 * (g + 2));
    }
    return i + 8 * groups;
  }
#endif

  // Steps of kLanes elements, `Steps` at a time: all their loads and
  // decoding first, then their normalisations, then their stores. Each
  // normalisation waits on a square root and a division; taking two steps
  // together gives the processor the next step's work to do meanwhile
  // instead of a queue of operations that wait on the same result.
  template <int Steps>
  static void ConvertSteps(const uint8_t* input, int64_t inputStride, uint8_t* result, int64_t outputStride,
                           int64_t i, int64_t end) {
    const bool packedInput = N == kSlot && inputStride == kElementBytes;
    const bool packedOutput = kOutputBytes == 4 * kSlot && outputStride == kOutputBytes;
    const bool wideInput = N == 3 && inputStride >= kElementBytes;
    const bool overlappingOutput = kOutputBytes == 12 && outputStride == 12;
    Floats v[Steps][kSlot];
    for (int step = 0; step < Steps; ++step) {
      const int64_t at = i + step * kLanes;
      const bool followed = end - at > kLanes;  // a later element of the range follows this step
      for (int part = 0; part < kSlot; ++part) {
        const int64_t first = at + part * kPerVector;
        RawVector raw;
        if (packedInput) {
          raw = lanes::LoadU(Raw(), input + first * inputStride);
        } else if (wideInput && followed) {
          raw = Gather<true>(input, inputStride, first, kPerVector);
        } else {
          raw = Gather(input, inputStride, first, kPerVector);
        }
        v[step][part] = Decode(raw);
      }
    }
    if constexpr (T.normalize != 0) {
      for (int step = 0; step < Steps; ++step) NormalizeFour(v[step]);
    }
    for (int step = 0; step < Steps; ++step) {
      for (int part = 0; part < kSlot; ++part) {
        const int64_t first = i + step * kLanes + part * kPerVector;
        const Floats out = Finish(v[step][part]);
        if (packedOutput) {
          lanes::StoreU(out, FloatLanes(), result + first * outputStride);
        } else if (overlappingOutput) {
          ScatterOverlapping(out, result, first, step == Steps - 1 && part == kSlot - 1);
        } else {
          Scatter(out, result, outputStride, first, kPerVector);
        }
      }
    }
  }

  static void Run(const uint8_t* input, int64_t inputStride, uint8_t* result, int64_t outputStride, int64_t begin,
                  int64_t end) {
    // Normalising conversions take two steps at a time.
    constexpr int kSteps = T.normalize != 0 ? 2 : 1;
    int64_t i = begin;
#if defined(SKARP_VARIANT_AVX2)
    if constexpr (kPackedNormalize) {
      if (inputStride == kElementBytes && outputStride == 12) {
        i = ConvertPackedNormalized(input, result, i, end);
      }
    }
#endif
    for (; end - i >= kSteps * kLanes; i += kSteps * kLanes) {
      ConvertSteps<kSteps>(input, inputStride, result, outputStride, i, end);
    }
    for (; end - i >= kLanes; i += kLanes) ConvertSteps<1>(input, inputStride, result, outputStride, i, end);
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

template <class Layout, Component C, int N, Transform T>
void ConvertStream(const void* jobData, void* ranges, int32_t jobIndex) {
  using S = VertexStream<C, N, T>;
  const StreamArgs args = Args<S>(*static_cast<const Layout*>(jobData));
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    S::Run(static_cast<const uint8_t*>(args.input), args.inputStride, static_cast<uint8_t*>(args.result),
           args.outputStride, begin, end);
  });
}

}  // namespace

#define SKARP_VERTEX_CONVERSION(entry, layout, component, components, transform) \
  SKARP_JOB(entry) { ConvertStream<layout, Component::component, components, k##transform>(jobData, ranges, jobIndex); }
#include "vertex_conversions.def"
#undef SKARP_VERTEX_CONVERSION

SKARP_END_VARIANT
