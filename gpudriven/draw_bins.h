// What binning and command emission share: which batch draws an instance
// at its mesh-LOD byte, and the bin key tables. A bin key is the
// visibility byte shifted left once with the mirrored bit below it, so a
// key never exceeds 511 whatever the split count.
#pragma once
#include "instance_data.h"
#include "kernel.h"
#include "skarp/draw_output.h"

SKARP_BEGIN_VARIANT

inline constexpr int32_t kBinKeyCount = 512;

enum class MeshLodMatch { None, Own, OtherSide };

// Mesh-LOD byte: bits 0-5 the level, bit 6 cross-fading, bit 7 the
// direction. A batch without mesh LOD (level < 0) draws every instance; a
// batch with draw flag 16 also draws the other side of a cross-fading
// transition: one level finer when the direction bit is clear, one level
// coarser when it is set.
inline MeshLodMatch MatchMeshLod(int32_t batchMeshLod, int32_t batchDrawFlags, uint8_t meshLod) {
  if (batchMeshLod < 0 || (meshLod & 63) == batchMeshLod) return MeshLodMatch::Own;
  if ((batchDrawFlags & kDrawFlagMeshLodCrossFade) == 0 || meshLod < 64) return MeshLodMatch::None;
  const int32_t otherSide = (meshLod & 63) + ((static_cast<int32_t>(meshLod) - 128) >> 6);
  return otherSide == batchMeshLod ? MeshLodMatch::OtherSide : MeshLodMatch::None;
}

inline int32_t BinKey(uint8_t visibility, const CPUInstanceDataView& table, InstanceHandle h) {
  return visibility * 2 + (GetBit(table.flippedBits, table.instanceIndices.data[h]) ? 1 : 0);
}

// Calls visit(k, handle, visibility byte) for every handle of
// handles[0, count) whose visibility byte is not zero, in order.
// A request sees few of the instances of a batch (a camera a few thousand
// of a million), so most of the work is asking each handle's byte whether
// it is zero. One branch per handle on that byte was guessed wrong wherever
// visible and hidden instances alternate, and those misses cost more than
// the loads; here the bytes of a group of handles are ORed together first
// and one branch per group, almost always "none", decides whether the group
// needs a closer look. The loads of a group do not depend on each other, so
// the processor keeps many of them in flight.
template <class Visit>
inline void ForEachVisibleHandle(const InstanceHandle* handles, int32_t count, const uint8_t* visibility,
                                 Visit&& visit) {
  constexpr int32_t kGroup = 16;
  int32_t k = 0;
  for (; k + kGroup <= count; k += kGroup) {
    uint32_t any = 0;
    for (int32_t j = 0; j < kGroup; ++j) any |= visibility[handles[k + j]];
    if (any == 0) continue;
    for (int32_t j = 0; j < kGroup; ++j) {
      const InstanceHandle h = handles[k + j];
      if (visibility[h] != 0) visit(k + j, h, visibility[h]);
    }
  }
  for (; k < count; ++k) {
    const InstanceHandle h = handles[k];
    if (visibility[h] != 0) visit(k, h, visibility[h]);
  }
}

SKARP_END_VARIANT
