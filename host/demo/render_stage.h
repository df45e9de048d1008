// The demo's render stage: the camera request drawn by the OpenGL renderer
// (host/renderer) as an engine's batch renderer draws it, from the
// library's outputs only: the converted meshes, PackInstanceTransformsJob's
// upload lists, the request's direct and indirect commands, and the light
// tiling's masks and bins. It runs after the frame's CPU stages and is
// timed apart from them (the renderer reads the picture back, so the time
// includes the whole GPU frame).
#pragma once
#include <array>
#include <string>
#include <vector>

#include "city.h"
#include "city_meshes.h"
#include "integration/draw_pipeline.h"
#include "integration/instance_world.h"
#include "integration/light_tiling.h"
#include "renderer/renderer.h"

namespace skarp::host::demo {

class RenderStage {
 public:
  // A headless context (throws, naming the packages it needs, when there
  // is none) with every mesh uploaded as converted, mesh k under the id
  // draw batching registered the scene's mesh k with (the city's, then
  // the real models').
  explicit RenderStage(const std::vector<ConvertedMesh>& meshes);

  std::string Device() const { return renderer_.Device(); }
  void UploadTransforms(const TransformUploadList& upload, std::array<int32_t, 2> kindBaseIndices);
  // The camera the light tiling was run for, the camera request's result.
  renderer::Image Render(const Camera& camera, const DrawResult& cameraDraws, const lighting::LightTiling& lights,
                         bool tileOverlay);

 private:
  renderer::Renderer renderer_;
};

void WritePng(const renderer::Image& image, const std::string& path);

}  // namespace skarp::host::demo
