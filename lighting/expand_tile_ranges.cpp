// ExpandTileRangesJob: one tile row of one view per work item. The items
// whose column range in this row is not empty are compacted first, so the
// mask loop visits only items that can set a bit.
#include "../collections/allocator.h"
#include "light_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

void ExpandRow(const ExpandTileRangesJobData& data, int32_t view, int32_t row) {
  const int32_t itemCount = data.itemsPerView;
  // A frame without lights or probes has no bit to set and may have no
  // range table to walk.
  if (itemCount <= 0) return;
  const AllocatorHandle temp = {kAllocatorTemp, 0};
  auto* items = static_cast<uint16_t*>(Allocate(temp, itemCount, sizeof(uint16_t), 2));
  auto* columns = static_cast<TileRange*>(Allocate(temp, itemCount, sizeof(TileRange), 2));
  __builtin_memset(items, 0, static_cast<size_t>(itemCount) * sizeof(uint16_t));
  __builtin_memset(columns, 0, static_cast<size_t>(itemCount) * sizeof(TileRange));

  int32_t count = 0;
  const TileRange* const viewRanges =
      data.tileRanges.data + static_cast<int64_t>(view) * itemCount * data.rangesPerItem + 1 + row;
  for (int32_t j = 0; j < itemCount; ++j) {
    const TileRange range = viewRanges[static_cast<int64_t>(j) * data.rangesPerItem];
    if (range.end >= range.start) {
      items[count] = static_cast<uint16_t>(j);
      columns[count] = range;
      ++count;
    }
  }
  // Each compacted item sets its bit across its own span of the row; the
  // bits are ORed, so walking items rather than columns gives the same
  // masks without testing every column against every item.
  if (data.tileColumns > 0 && count > 0) {
    uint32_t* const rowMasks =
        data.tileMasks.data + (static_cast<int64_t>(view) * data.tileRows + row) * data.tileColumns * data.maskWordCount;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t first = Max<int32_t>(columns[k].start, 0);
      const int32_t last = Min<int32_t>(columns[k].end, data.tileColumns - 1);
      uint32_t* mask = rowMasks + static_cast<int64_t>(first) * data.maskWordCount + items[k] / 32;
      const uint32_t bit = 1u << (items[k] % 32);
      for (int32_t x = first; x <= last; ++x, mask += data.maskWordCount) *mask |= bit;
    }
  }
  Free(temp, columns, sizeof(TileRange), itemCount, Log2(2));
  Free(temp, items, sizeof(uint16_t), itemCount, Log2(2));
}

}  // namespace
}  // namespace lighting

SKARP_JOB(ExpandTileRangesJob) {
  const auto& data = *static_cast<const ExpandTileRangesJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t e = begin; e < end; ++e) lighting::ExpandRow(data, e / data.tileRows, e % data.tileRows);
  });
}

SKARP_END_VARIANT
