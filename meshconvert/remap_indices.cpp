// Triangle index buffers from imported index data: widening to a larger
// index type, reversed winding (with or without a base offset) and quads
// split into two triangles. Each work item reads a fixed group of input
// indices and writes a fixed group of outputs in a fixed order, so one
// generic kernel serves all twelve members of index_conversions.def. Sums
// wrap modulo the output width.
#include "index_blocks.h"
#include "lanes.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

// Output j of a work item is input `order[j]` of the item plus the offset.
struct Shape {
  int inputs;
  int outputs;
  uint8_t order[6];
};

constexpr Shape kWiden{1, 1, {0}};
constexpr Shape kReverseTriangle{3, 3, {0, 2, 1}};
// Triangles (a, c, b) and (c, a, d) of the quad (a, b, c, d).
constexpr Shape kQuad{4, 6, {0, 2, 1, 2, 0, 3}};

template <class T>
inline T LoadIndex(const uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}

#if defined(SKARP_VARIANT_AVX2)
// A block of items whose inputs and outputs both fill whole vectors of
// eight lanes: 8 triangles or 4 quads. Output position p of the block
// reads input position Source(p).
template <Shape S>
struct Block {
  static constexpr int kItems = S.inputs == 4 ? 4 : 8;
  static constexpr int kInputVectors = kItems * S.inputs / 8;
  static constexpr int kOutputVectors = kItems * S.outputs / 8;
  static_assert(kItems * S.inputs % 8 == 0 && kItems * S.outputs % 8 == 0);
  static constexpr int Source(int p) { return p / S.outputs * S.inputs + S.order[p % S.outputs]; }
};

template <class In, class Out, Shape S>
inline void RemapBlock(const uint8_t* input, uint8_t* result, blocks::Indices offset) {
  using B = Block<S>;
  static constexpr auto kPlan = blocks::MakePlan<B::kOutputVectors>(B::Source);
  static_assert(kPlan.twoSourcesAtMost);
  blocks::Indices in[B::kInputVectors];
  for (int u = 0; u < B::kInputVectors; ++u) in[u] = blocks::LoadWidened<In>(input + 8 * u * sizeof(In));
  for (int v = 0; v < B::kOutputVectors; ++v) {
    const blocks::Indices out = blocks::Apply(in, kPlan.vectors[v], lanes::Zero(blocks::Lanes()));
    blocks::StoreNarrowed<Out>(result + 8 * v * sizeof(Out), blocks::WrappingAdd(out, offset));
  }
}
#endif

// 16 indices widened without reordering: both variants zero-extend the
// same bytes, a vector of the wider type at a time.
template <class In, class Out>
inline void Widen16(const uint8_t* input, uint8_t* result) {
  const lanes::Full<Out> d;
  constexpr int kLanes = decltype(d)::kLanes;
  for (int k = 0; k < 16; k += kLanes) {
    const auto narrow = lanes::LoadU(lanes::Simd<In, kLanes>(), input + k * sizeof(In));
    lanes::StoreU(lanes::PromoteTo(d, narrow), d, result + k * sizeof(Out));
  }
}

template <class In, class Out, Shape S>
void Remap(const uint8_t* input, uint8_t* result, Out offset, int64_t begin, int64_t end) {
  int64_t item = begin;
  if constexpr (S.inputs == 1 && S.outputs == 1) {
    for (; end - item >= 16; item += 16) Widen16<In, Out>(input + item * sizeof(In), result + item * sizeof(Out));
  } else {
    // ReverseWindingUInt16Job/avx2: 0.82x memcpy with the block plans, 0.27x without (skarp-bench).
#if defined(SKARP_VARIANT_AVX2)
    constexpr int kBlock = Block<S>::kItems;
    const blocks::Indices offsets = lanes::Set(blocks::Lanes(), static_cast<int32_t>(offset));
    for (; end - item >= kBlock; item += kBlock) {
      RemapBlock<In, Out, S>(input + item * S.inputs * sizeof(In), result + item * S.outputs * sizeof(Out), offsets);
    }
#endif
  }
  for (; item < end; ++item) {
    const uint8_t* source = input + item * S.inputs * sizeof(In);
    Out values[S.outputs];
    for (int j = 0; j < S.outputs; ++j) {
      values[j] = static_cast<Out>(LoadIndex<In>(source + S.order[j] * sizeof(In)) + offset);
    }
    __builtin_memcpy(result + item * S.outputs * sizeof(Out), values, sizeof values);
  }
}

template <class Out>
Out OffsetOf(const IndexPairJobData&) {
  return 0;
}
template <class Out>
Out OffsetOf(const IndexPairOffset16JobData& d) {
  return d.indexOffset;
}
template <class Out>
Out OffsetOf(const IndexQuadOffset16JobData& d) {
  return d.indexOffset;
}
template <class Out>
Out OffsetOf(const IndexPairOffset32JobData& d) {
  return static_cast<Out>(d.indexOffset);
}

template <class Layout, class In, class Out, Shape S>
void RemapJob(const void* jobData, void* ranges, int32_t jobIndex) {
  const auto& data = *static_cast<const Layout*>(jobData);
  const auto* input = data.input.data;
  auto* result = data.result.data;
  const Out offset = OffsetOf<Out>(data);
  ForEachWorkRange(ranges, jobIndex,
                   [&](int32_t begin, int32_t end) { Remap<In, Out, S>(input, result, offset, begin, end); });
}

}  // namespace

#define SKARP_INDEX_REMAP(entry, layout, input, output, shape, binding) \
  SKARP_JOB(entry) { RemapJob<layout, input, output, k##shape>(jobData, ranges, jobIndex); }
#include "index_conversions.def"
#undef SKARP_INDEX_REMAP

SKARP_END_VARIANT
