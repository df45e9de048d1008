// The frame demo's render stage: the camera request drawn by the OpenGL
// renderer (host/renderer) as an engine's batch renderer draws it, from the
// library's outputs only: the converted meshes, PackInstanceTransformsJob's
// upload lists, the request's direct and indirect commands, and the light
// tiling's masks and bins. It runs after the frame's CPU stages and is
// timed apart from them (the renderer reads the picture back, so the time
// includes the whole GPU frame).
#pragma once
#include <array>
#include <string>
#include <vector>

#include "frame_demo_stages.h"
#include "integration/draw_pipeline.h"
#include "integration/light_tiling.h"
#include "renderer/renderer.h"

namespace skarp::host::demo {

// out/frame.png, and the tile grid of the light tiling laid over it.
inline constexpr int32_t kFrameWidth = 1280, kFrameHeight = 720, kFrameTileSize = 16;

class RenderStage {
 public:
  // A headless context (throws, naming the packages it needs, when there
  // is none) with every mesh uploaded as converted, mesh k under the id
  // draw batching registered the scene's mesh k with.
  explicit RenderStage(const std::vector<ConvertedMesh>& meshes);

  std::string Device() const { return renderer_.Device(); }
  void UploadTransforms(const TransformUploadList& upload, std::array<int32_t, 2> kindBaseIndices);
  // The view the light tiling was run for, the camera request's result.
  renderer::Image Render(const Camera& view, const DrawResult& camera, const lighting::Frame& lights, bool tileOverlay);

 private:
  renderer::Renderer renderer_;
};

void WritePng(const renderer::Image& image, const std::string& path);

}  // namespace skarp::host::demo
