// Fixed reorderings of index blocks in the AVX2 variant: a block of
// indices is loaded as vectors of eight 32-bit lanes, and each output
// vector picks its lanes from at most two of them (one cross-lane permute
// each and a blend) or from a broadcast hub value, following a plan worked
// out at compile time from the block's source function.
#pragma once
#include "lanes.h"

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

using Lanes = lanes::Simd<int32_t, 8>;
using Indices = lanes::Vec<Lanes>;

template <class PlanVector>
inline Indices Apply(const Indices* in, const PlanVector& plan, Indices hub) {
  const Lanes d;
  Indices out = lanes::TableLookupLanes(in[plan.sourceA], lanes::Load(d, plan.first));
  if (plan.sourceB >= 0) {
    const Indices second = lanes::TableLookupLanes(in[plan.sourceB], lanes::Load(d, plan.second));
    out = lanes::IfThenElse(lanes::Load(d, plan.pickSecond), second, out);
  }
  return plan.anyHub ? lanes::IfThenElse(lanes::Load(d, plan.pickHub), hub, out) : out;
}

// Eight indices of type T, zero-extended to 32 bits.
template <class T>
inline Indices LoadWidened(const void* p) {
  if constexpr (sizeof(T) == 4) {
    return lanes::LoadU(Lanes(), p);
  } else {
    return lanes::PromoteTo(Lanes(), lanes::LoadU(lanes::Simd<T, 8>(), p));
  }
}

// Index plus offset modulo 2^32, as the scalar path's unsigned sum: added
// as unsigned lanes, since a signed lane overflow is undefined.
inline Indices WrappingAdd(Indices a, Indices b) {
  const lanes::Simd<uint32_t, 8> u;
  return lanes::BitCast(Lanes(), lanes::BitCast(u, a) + lanes::BitCast(u, b));
}

// Eight 32-bit lanes stored as indices of type T (low bits kept).
template <class T>
inline void StoreNarrowed(void* p, Indices v) {
  if constexpr (sizeof(T) == 2) {
    const lanes::Simd<uint16_t, 8> d16;
    lanes::StoreU(lanes::TruncateTo(d16, v), d16, p);
  } else {
    lanes::StoreU(v, Lanes(), p);
  }
}

}  // namespace blocks
SKARP_END_VARIANT
#endif
