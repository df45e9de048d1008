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

SKARP_END_VARIANT
