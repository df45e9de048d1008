// TilingJob: every item of every view starts empty and is then tiled by the
// routine of its kind. Items are independent; each writes only its own
// ranges.
#include "tiling.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(TilingJob) {
  const auto& data = *static_cast<const TilingJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      lighting::TileItem item(data, i);
      for (int32_t r = 0; r < data.rangesPerItem; ++r) item.ranges[r] = kEmptyTileRange;
      const int32_t local = i % data.itemsPerView;
      if (local >= data.lightCount) {
        lighting::TileReflectionProbe(item, local);
      } else if (data.orthographic) {
        lighting::TileLightOrthographic(item, local);
      } else {
        lighting::TileLight(item, local);
      }
    }
  });
}

SKARP_END_VARIANT
