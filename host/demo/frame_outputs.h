// What the demo writes besides its figures: the heat map of lights
// per tile, the top-down culling map, and frame.json.
#pragma once
#include <string>
#include <vector>

#include "city.h"
#include "frame_demo_result.h"
#include "integration/draw_pipeline.h"

namespace skarp::host::demo {

// out/light-tiles.png: a title, the heat map of lights and probes per tile
// with the top of the view at the top, and under it a legend of the count
// each colour stands for and the figures of the map. A tile is a square of
// kLightTilePixels - 1 pixels behind a one-pixel grid line.
inline constexpr int32_t kLightTilePixels = 10;
void WriteLightTiles(const FrameDemoResult& result, const std::string& path);

// The pixel at the middle of tile (column, row) of out/light-tiles.png, row
// 0 at the bottom of the view.
struct Pixel {
  int32_t x, y;
};
Pixel LightTileCentre(const FrameDemoResult& result, int32_t column, int32_t row);

// out/culling.png: the instances from above, coloured by visibility and LOD
// level, with the camera's frustum and the shadow cascades' spheres, and a
// legend saying so.
struct CullingPicture {
  const City& city;
  const RendererGroupArrays& arrays;
  const std::vector<InstanceHandle>& handles;
  const DrawResult& camera;
  const DrawResult& shadow;
  const Camera& view;
  const CullingRequest& shadowRequest;
};

void WriteCullingMap(const CullingPicture& picture, const std::string& path);

// Every figure of the run.
void WriteFrameJson(const FrameDemoOptions& options, const FrameDemoResult& result, const std::string& path);

}  // namespace skarp::host::demo
