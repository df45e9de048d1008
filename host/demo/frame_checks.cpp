/*
 * Counts a frame's results by two routes so that they can be compared. CheckRequest fills the
 * plain counts on every call, but builds the drawn and reference lists only when asked. CheckTiles
 * counts each tile once from the row and column ranges and once from the mask bits, and
 * TileCounts::Agree compares the two grids.
 */
#include "frame_checks.h"

#include <algorithm>

#include "integration/draw_check.h"

namespace skarp::host::demo {

RequestCounts CheckRequest(const DrawSources& sources, const CullingTables& tables, const DrawResult& result,
                           std::span<const InstanceHandle> handles, bool check) {
  RequestCounts counts;
  counts.visiblePerSplit.assign(result.splitCount, 0);
  // The split mask sits above the optional cross-fade and motion bits.
  const int shift = (result.crossFadeBit ? 1 : 0) + (result.motionBit ? 1 : 0);
  for (InstanceHandle h : handles) {
    // Shifting drops the optional low bits, leaving split s at bit s. With both present the shift
    // is 2, so a byte of binary 1101 becomes 11 and counts for splits 0 and 1.
    const uint32_t mask = static_cast<uint32_t>(result.visibility[h]) >> shift;
    for (int32_t s = 0; s < result.splitCount; ++s) counts.visiblePerSplit[s] += (mask >> s) & 1;
  }
  counts.drawn = result.DrawnInstances();
  counts.directCommands = static_cast<int32_t>(result.directCommands.size());
  counts.indirectCommands = static_cast<int32_t>(result.indirectCommands.size());
  // Without the check, referenceDrawn stays 0 and matchesReference stays false, which then means
  // "not compared" rather than "differs".
  if (check) {
    const std::vector<DrawnInstance> drawn = DrawnInstances(sources, result);
    const std::vector<DrawnInstance> reference = ReferenceDrawnInstances(sources, tables, result);
    counts.referenceDrawn = static_cast<int64_t>(reference.size());
    counts.matchesReference = result.ok && drawn == reference && static_cast<int64_t>(drawn.size()) == counts.drawn;
  }
  return counts;
}

TileCounts CheckTiles(const lighting::LightTiling& tiling) {
  TileCounts t;
  t.columns = tiling.Columns(), t.rows = tiling.Rows();
  t.fromRanges.assign(static_cast<size_t>(t.columns) * t.rows, 0);
  t.fromMasks.assign(t.fromRanges.size(), 0);
  for (int32_t item = 0; item < tiling.ItemsPerView(); ++item) {
    const TileRange rows = tiling.RowRange(0, item);
    // Range ends are inclusive, hence the clamp to rows - 1. A range whose start lies past its end
    // adds nothing.
    for (int32_t row = std::max<int32_t>(rows.start, 0); row <= std::min<int32_t>(rows.end, t.rows - 1); ++row) {
      const TileRange columns = tiling.ColumnRange(0, item, row);
      for (int32_t x = std::max<int32_t>(columns.start, 0); x <= std::min<int32_t>(columns.end, t.columns - 1); ++x) {
        ++t.fromRanges[static_cast<size_t>(row) * t.columns + x];
      }
    }
  }
  for (int32_t row = 0; row < t.rows; ++row) {
    for (int32_t x = 0; x < t.columns; ++x) {
      int32_t count = 0;
      const uint32_t* mask = tiling.TileMask(0, row, x);
      for (int32_t w = 0; w < tiling.MaskWordCount(); ++w) count += __builtin_popcount(mask[w]);
      t.fromMasks[static_cast<size_t>(row) * t.columns + x] = count;
    }
  }
  int64_t total = 0;
  for (int32_t count : t.fromRanges) total += count;
  t.min = *std::min_element(t.fromRanges.begin(), t.fromRanges.end());
  t.max = *std::max_element(t.fromRanges.begin(), t.fromRanges.end());
  t.mean = static_cast<double>(total) / static_cast<double>(t.fromRanges.size());
  return t;
}

}  // namespace skarp::host::demo
