/*
 * Gathers one frame's stage times and sets them beside floors worked out from the bytes moved.
 * BeginFrame clears the clocks, Time and Request fill them while the stages run, and EndFrame
 * turns the frame's sizes into bytes, the bytes into floors, and appends one value per stage to
 * the caller's series.
 */
#include "stage_timer.h"

namespace skarp::host::demo {

namespace {

// Indexed by the enum value, so the names must keep the order of Stage.
constexpr const char* kStageNames[kStageCount] = {
    "renderer removal and return", "transforms, moved bits", "LOD group transforms", "mesh-LOD transitions",
    "camera request", "camera: culling set-up", "camera: culling", "camera: batch instance handles",
    "camera: draw bins", "camera: output layout", "camera: command emission",
    "shadow request (4 cascades)", "shadow: culling set-up", "shadow: culling", "shadow: batch instance handles",
    "shadow: draw bins", "shadow: output layout", "shadow: command emission",
    "light tiling", "decals"};

// Every stage's bytes, in one place: the parts of a request from its sizes,
// the other stages from what they worked through. The set-up and a fill that
// reused the last one move nothing worth counting.
std::array<StageBytes, kStageCount> BytesOf(const FrameSizes& s) {
  std::array<StageBytes, kStageCount> bytes = {};
  bytes[kTransforms] = TransformStageBytes(s.tables, s.uploadedTransforms);
  bytes[kLodGroups] = LodGroupTransformStageBytes(s.movedLodGroups);
  bytes[kMeshLods] = MeshLodTransitionStageBytes(s.tables);
  // Both requests list their parts in the same order, so offsets from the set-up stage reach them:
  // for the camera, first + 1 is kCameraCulling and first + 5 is kCameraEmission.
  for (const auto& [first, sizes, filled] : {std::tuple{kCameraSetup, s.camera, s.cameraFilled},
                                             std::tuple{kShadowSetup, s.shadow, s.shadowFilled}}) {
    bytes[first + 1] = CullingStageBytes(s.tables, sizes);
    if (filled) bytes[first + 2] = FillStageBytes(s.tables);
    bytes[first + 3] = BinsStageBytes(s.tables, sizes);
    bytes[first + 4] = LayoutStageBytes(s.tables, sizes);
    bytes[first + 5] = EmissionStageBytes(s.tables, sizes);
  }
  bytes[kLightTiling] = LightTilingStageBytes(s.lights, s.probes, s.tilingBufferBytes);
  bytes[kDecals] = DecalStageBytes(s.decals, s.decalsRebuilt, s.decalsDrawn);
  bytes[kRemoval] = RemovalStageBytes(s.tables, s.removal);
  return bytes;
}

}  // namespace

const char* StageName(Stage stage) { return kStageNames[stage]; }

bool HoldsParts(Stage stage) { return stage == kCameraRequest || stage == kShadowRequest; }

std::string StageRowLabel(const std::string& name) {
  // "camera: culling" has the separator at 6, so the text from 8 on is kept; "camera request" has
  // none and stays whole.
  const size_t part = name.find(": ");
  return part == std::string::npos ? name : "  " + name.substr(part + 2);
}

// A stage that does not run this frame then records 0, not the time of an earlier frame.
void StageTimer::BeginFrame() { ms_.fill(0); }

void StageTimer::Request(Stage request, double ms, const DrawStageTimes& t) {
  ms_[request] = ms;
  // In the order of the enum, as part 0 lands in request + 1.
  const double parts[kPartsPerRequest] = {t.setup, t.culling, t.fill, t.bins, t.layout, t.emission};
  for (size_t part = 0; part < kPartsPerRequest; ++part) ms_[request + 1 + part] = parts[part];
}

// The outer vectors must already hold kStageCount series; only the inner ones grow here.
void StageTimer::EndFrame(const FrameSizes& sizes, std::vector<std::vector<double>>& stageMs,
                          std::vector<std::vector<double>>& stageFloorMs, std::vector<double>& frameFloorMs) const {
  const std::array<StageBytes, kStageCount> bytes = BytesOf(sizes);
  std::array<double, kStageCount> floors = {};
  double frameFloor = 0;
  for (size_t s = 0; s < kStageCount; ++s) {
    // A request's bytes are counted in its parts; its own floor is summed below, and leaving it
    // out here keeps the frame's floor from counting them twice.
    if (HoldsParts(static_cast<Stage>(s))) continue;
    floors[s] = FloorMilliseconds(bytes[s], bandwidth_);
    frameFloor += floors[s];
  }
  for (size_t request : {kCameraRequest, kShadowRequest}) {
    for (size_t part = request + 1; part <= request + kPartsPerRequest; ++part) floors[request] += floors[part];
  }
  for (size_t s = 0; s < kStageCount; ++s) {
    stageMs[s].push_back(ms_[s]);
    stageFloorMs[s].push_back(floors[s]);
  }
  frameFloorMs.push_back(frameFloor);
}

}  // namespace skarp::host::demo
