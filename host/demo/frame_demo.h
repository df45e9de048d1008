// skarp-host frame: the library's main demo. A generated city (instances
// on a grid over a handful of meshes with sub-meshes and mesh-LOD chains,
// three-level LOD groups, several materials, mirrored and moving
// instances, point and spot lights, reflection probes, decals) is set up
// once and then driven frame after frame through the integration kit,
// exactly as an engine drives it: transform upload and moved bits, LOD
// group and mesh-LOD updates, a camera request and a four-cascade shadow
// request through the draw pipeline, frustum and tiled light culling,
// decals, and renderers removed from and returned to draw batching; then
// the camera's view is drawn with OpenGL from the library's outputs alone.
//
//   skarp::host::FrameDemoResult result = skarp::host::RunFrameDemo({.instances = 3000, .outDir = dir});
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame_demo_result.h"
#include "integration/draw_pipeline.h"

namespace skarp::host {

// Runs the demo with the host memory in place (the kit's FrameMemory in
// skarp-host; the tests' tracked memory under test). Never throws: a
// failure is in `ok` and `error`.
FrameDemoResult RunFrameDemo(const FrameDemoOptions& options);

// The per-frame stages, as FrameDemoResult::stageNames lists them.
std::vector<std::string> FrameDemoStageNames();

// The demo one frame at a time, for benchmarks: the city is set up on
// construction, each RunFrame adds a frame to the result (frames cycle
// through options.frames camera positions; nothing is written and nothing
// is checked). Both throw std::runtime_error when a stage fails.
class FrameDemo;
class FrameDemoSession {
 public:
  explicit FrameDemoSession(const FrameDemoOptions& options);
  ~FrameDemoSession();
  FrameDemoSession(const FrameDemoSession&) = delete;
  FrameDemoSession& operator=(const FrameDemoSession&) = delete;

  void RunFrame();
  const FrameDemoResult& Result() const { return result_; }
  DrawSources Sources() const;  // what draw batching holds now

 private:
  FrameDemoOptions options_;
  FrameDemoResult result_;
  std::unique_ptr<FrameDemo> demo_;
  int32_t frames_ = 0;
};

}  // namespace skarp::host
