// The demo's reference checks, in one place, run between frames (after a
// frame's stages and draw, before its memory ends) and never timed with
// them: what each request drew against the kit's straightforward reference
// (draw_check.h), and the light tiling's ranges against its tile masks.
// `skarp-host frame --check` (on in scripts/demo.sh and the tests) runs
// them on every frame, else on the last frame only.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "integration/draw_pipeline.h"
#include "integration/light_tiling.h"

namespace skarp::host::demo {

// Per request.
struct RequestCounts {
  std::vector<int64_t> visiblePerSplit;  // instances whose visibility byte has the split's bit
  int64_t drawn = 0;                     // instances the commands draw (direct + indirect visible entries)
  int64_t referenceDrawn = 0;            // what the straightforward reference says they must draw
  bool matchesReference = false;         // the drawn list equals the reference list
  int32_t directCommands = 0, indirectCommands = 0;
};

// Counts of the request; with `check`, the drawn instances against the reference.
RequestCounts CheckRequest(const DrawSources& sources, const CullingTables& tables, const DrawResult& result,
                           std::span<const InstanceHandle> handles, bool check);

// Lights and probes per tile of view 0, from the tiling's row and column
// ranges and from its masks' words (row 0 at the bottom of the view).
struct TileCounts {
  int32_t columns = 0, rows = 0;
  std::vector<int32_t> fromRanges, fromMasks;
  int32_t min = 0, max = 0;
  double mean = 0;
  bool Agree() const { return fromRanges == fromMasks; }
};
TileCounts CheckTiles(const lighting::LightTiling& tiling);

}  // namespace skarp::host::demo
