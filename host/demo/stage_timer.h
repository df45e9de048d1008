// The frame's stages as the demo times them: their names, a clock per
// stage, and each stage's floor from stage_floors (the bytes the stage must
// move over the bandwidth measured in the same run), recorded frame by
// frame. A request's time and floor are the sums over its parts, the
// stages of the draw pipeline.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "integration/draw_pipeline.h"
#include "stage_floors.h"

namespace skarp::host::demo {

// The per-frame stages in the order they run; each request is followed by
// its own parts. Changes to what is drawn come first (as an engine applies
// its scene changes before it culls), so everything after the requests
// sees the batching they drew from.
enum Stage : size_t {
  kRemoval, kTransforms, kLodGroups, kMeshLods,
  kCameraRequest, kCameraSetup, kCameraCulling, kCameraFill, kCameraBins, kCameraLayout, kCameraEmission,
  kShadowRequest, kShadowSetup, kShadowCulling, kShadowFill, kShadowBins, kShadowLayout, kShadowEmission,
  kLightTiling, kDecals, kStageCount
};
inline constexpr size_t kPartsPerRequest = 6;
const char* StageName(Stage stage);
bool HoldsParts(Stage stage);  // a request
// A stage's name as the demo's tables and charts show it: a part of a
// request ("camera: culling") indented under the request ("  culling").
std::string StageRowLabel(const std::string& name);

// What a frame's stages worked through, for their floors.
struct FrameSizes {
  DrawTableSizes tables;
  DrawRequestSizes camera, shadow;
  bool cameraFilled = false, shadowFilled = false;  // the request filled the batch instance handles
  int64_t uploadedTransforms = 0, movedLodGroups = 0;
  int64_t lights = 0, probes = 0, tilingBufferBytes = 0;
  int64_t decals = 0, decalsRebuilt = 0, decalsDrawn = 0;
  RemovalSizes removal;
};

class StageTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StageTimer(const Bandwidth& bandwidth) : bandwidth_(bandwidth) {}

  void BeginFrame();
  template <class Work>
  void Time(Stage stage, Work&& work) {
    const Clock::time_point start = Clock::now();
    work();
    ms_[stage] = Milliseconds(start);
  }
  // A request's own time and its parts', from the pipeline's clock.
  void Request(Stage request, double ms, const DrawStageTimes& parts);
  // The frame's times and floors, appended per stage.
  void EndFrame(const FrameSizes& sizes, std::vector<std::vector<double>>& stageMs,
                std::vector<std::vector<double>>& stageFloorMs, std::vector<double>& frameFloorMs) const;

  static double Milliseconds(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  }

 private:
  Bandwidth bandwidth_;
  std::array<double, kStageCount> ms_ = {};
};

}  // namespace skarp::host::demo
