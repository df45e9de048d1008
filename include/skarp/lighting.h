// Tiled light culling: the host's light and probe records and the job data
// of the tiling, depth range, depth binning and tile mask kernels. Matrices
// are column-major, four float4 columns; view space looks down -z, and a
// "depth" is the negated view-space z.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// Inclusive range of tile rows or columns. Empty is (32767, -32768).
struct TileRange {
  int16_t start;
  int16_t end;
};
static_assert(sizeof(TileRange) == 4);
inline constexpr TileRange kEmptyTileRange = {32767, -32768};

// (minimum depth, maximum depth) of one item.
struct DepthRange {
  float minimum;
  float maximum;
};
static_assert(sizeof(DepthRange) == 8);

enum : int32_t { kLightTypeSpot = 0, kLightTypePoint = 2 };

// Host record of a visible light; only the named fields are read.
struct LightRecord {
  int32_t type;  // 0 spot, 2 point
  uint8_t unused4[32];
  float4 localToWorld[4];  // column 2: forward direction, column 3: position
  float range;
  float spotAngle;  // full cone angle in degrees
  uint8_t unused108[24];
};
static_assert(sizeof(LightRecord) == 132);
static_assert(offsetof(LightRecord, localToWorld) == 36);
static_assert(offsetof(LightRecord, range) == 100);
static_assert(offsetof(LightRecord, spotAngle) == 104);

// Host record of a visible reflection probe: an oriented box.
struct ProbeRecord {
  float3 center;
  float3 extents;  // half sizes
  float4 localToWorld[4];
  uint8_t unused88[48];
};
static_assert(sizeof(ProbeRecord) == 136);
static_assert(offsetof(ProbeRecord, extents) == 12);
static_assert(offsetof(ProbeRecord, localToWorld) == 24);

// TilingJob: parallel over items of all views. Item i = view * itemsPerView
// + local; locals below lightCount are lights, the rest probes. Item i owns
// rangesPerItem TileRanges from i * rangesPerItem: entry 0 its rows, entry
// 1 + y the columns of row y.
struct TilingJobData {
  const LightRecord* lights;
  int32_t lightCount;  // per view
  int32_t unused12;
  const ProbeRecord* probes;
  uint8_t unused24[8];
  uint8_t useProbeRotation;
  uint8_t unused33[7];
  TileRange* tileRanges;
  uint8_t unused48[8];
  int32_t itemsPerView;
  int32_t rangesPerItem;  // at least 1 + tile rows
  float4 worldToView[2][4];
  float tileScale[2];  // unit viewport -> tile coordinates (x, y)
  int32_t unused200;
  float rowFraction;            // fraction of the view height per tile row
  float viewBottom[2];          // y/depth at the bottom edge (orthographic: view y)
  float viewTop[2];             // the same at the top edge
  float4 viewportScaleOffset[2];  // (scale x, scale y, offset x, offset y) to the unit viewport
  int32_t tileCount[2];           // columns, rows
  float near;
  uint8_t orthographic;
  uint8_t unused269[3];
};
static_assert(sizeof(TilingJobData) == 272);
static_assert(offsetof(TilingJobData, lightCount) == 8);
static_assert(offsetof(TilingJobData, probes) == 16);
static_assert(offsetof(TilingJobData, useProbeRotation) == 32);
static_assert(offsetof(TilingJobData, tileRanges) == 40);
static_assert(offsetof(TilingJobData, itemsPerView) == 56);
static_assert(offsetof(TilingJobData, rangesPerItem) == 60);
static_assert(offsetof(TilingJobData, worldToView) == 64);
static_assert(offsetof(TilingJobData, tileScale) == 192);
static_assert(offsetof(TilingJobData, rowFraction) == 204);
static_assert(offsetof(TilingJobData, viewBottom) == 208);
static_assert(offsetof(TilingJobData, viewTop) == 216);
static_assert(offsetof(TilingJobData, viewportScaleOffset) == 224);
static_assert(offsetof(TilingJobData, tileCount) == 256);
static_assert(offsetof(TilingJobData, near) == 264);
static_assert(offsetof(TilingJobData, orthographic) == 268);

// LightDepthRangeJob: parallel over view * lightsPerView + light.
struct LightDepthRangeJobData {
  float4 worldToView[2][4];
  const LightRecord* lights;
  int32_t lightsPerView;
  int32_t unused140;
  DepthRange* depthRanges;  // clamped to be at least 0
};
static_assert(sizeof(LightDepthRangeJobData) == 152);
static_assert(offsetof(LightDepthRangeJobData, lights) == 128);
static_assert(offsetof(LightDepthRangeJobData, lightsPerView) == 136);
static_assert(offsetof(LightDepthRangeJobData, depthRanges) == 144);

// ProbeDepthRangeJob: parallel over view * probesPerView + probe.
struct ProbeDepthRangeJobData {
  float4 worldToView[2][4];  // only the third row is read
  const ProbeRecord* probes;
  int32_t probesPerView;
  int32_t unused140;
  uint8_t useProbeRotation;
  uint8_t unused145[7];
  DepthRange* depthRanges;  // not clamped
};
static_assert(sizeof(ProbeDepthRangeJobData) == 160);
static_assert(offsetof(ProbeDepthRangeJobData, probes) == 128);
static_assert(offsetof(ProbeDepthRangeJobData, probesPerView) == 136);
static_assert(offsetof(ProbeDepthRangeJobData, useProbeRotation) == 144);
static_assert(offsetof(ProbeDepthRangeJobData, depthRanges) == 152);

// BinLightsByDepthJob: parallel over viewCount * chunksPerView work items of
// 128 bins. Bin entry (v, b) starts at word (v * binCount + b) *
// (maskWordCount + 2): lights' (smallest | largest << 16), the second
// kind's, then the mask words. depthRanges holds viewCount * lightCount
// lights, then viewCount * probeCount probes, view by view.
struct BinLightsByDepthJobData {
  NativeArray<uint32_t> binWords;
  NativeArray<DepthRange> depthRanges;
  float binScale;  // bin = f(depth) * binScale + binBias
  float binBias;
  int32_t binCount;
  int32_t maskWordCount;
  int32_t lightCount;
  int32_t probeCount;
  int32_t chunksPerView;
  int32_t viewCount;
  uint8_t linearBins;  // f = depth; otherwise f = log2(depth)
  uint8_t unused65[7];
};
static_assert(sizeof(BinLightsByDepthJobData) == 72);
static_assert(offsetof(BinLightsByDepthJobData, depthRanges) == 16);
static_assert(offsetof(BinLightsByDepthJobData, binScale) == 32);
static_assert(offsetof(BinLightsByDepthJobData, binBias) == 36);
static_assert(offsetof(BinLightsByDepthJobData, binCount) == 40);
static_assert(offsetof(BinLightsByDepthJobData, maskWordCount) == 44);
static_assert(offsetof(BinLightsByDepthJobData, lightCount) == 48);
static_assert(offsetof(BinLightsByDepthJobData, probeCount) == 52);
static_assert(offsetof(BinLightsByDepthJobData, chunksPerView) == 56);
static_assert(offsetof(BinLightsByDepthJobData, viewCount) == 60);
static_assert(offsetof(BinLightsByDepthJobData, linearBins) == 64);

// ExpandTileRangesJob: parallel over viewCount * tileRows work items, one
// tile row each. Tile (v, row, x) has index (v * tileRows + row) *
// tileColumns + x and owns maskWordCount words; the host zero-fills them.
struct ExpandTileRangesJobData {
  NativeArray<TileRange> tileRanges;
  NativeArray<uint32_t> tileMasks;
  int32_t rangesPerItem;
  int32_t itemsPerView;
  int32_t maskWordCount;
  int32_t tileColumns;
  int32_t tileRows;
  int32_t unused52;
};
static_assert(sizeof(ExpandTileRangesJobData) == 56);
static_assert(offsetof(ExpandTileRangesJobData, tileMasks) == 16);
static_assert(offsetof(ExpandTileRangesJobData, rangesPerItem) == 32);
static_assert(offsetof(ExpandTileRangesJobData, itemsPerView) == 36);
static_assert(offsetof(ExpandTileRangesJobData, maskWordCount) == 40);
static_assert(offsetof(ExpandTileRangesJobData, tileColumns) == 44);
static_assert(offsetof(ExpandTileRangesJobData, tileRows) == 48);

}  // namespace skarp
