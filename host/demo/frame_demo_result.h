// What one run of the frame demo is asked to do and what it measured: the
// options, and the scene, the per-frame and per-stage times beside their
// floors, what the frames took from the system, and the last frame's
// counts. The demo fills a result; the writers (frame_outputs.h) and the
// charts read it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "city_assets.h"
#include "city_meshes.h"
#include "frame_checks.h"
#include "integration/library.h"
#include "stage_floors.h"
#include "streaming.h"

namespace skarp::host {

struct FrameDemoOptions {
  int32_t instances = 200000;
  int32_t lights = 512;
  int32_t probes = 64;
  int32_t decals = 2000;
  int32_t frames = 10;
  int threads = 2;
  Variant variant = Variant::Dispatch;
  uint32_t seed = 1;
  std::string outDir = "out";
  bool progress = false;  // a progress bar on stdout
  // Run the reference checks (frame_checks.h) after every frame; without
  // it they run after the last frame only (and every kChurnCheckInterval
  // frames while content streams).
  bool check = false;
  bool tileOverlay = false;  // the light tiling's grid over out/frame.png
  // Draw the camera's view with OpenGL each frame (out/frame.png); off for
  // runs that test only the library's side.
  bool render = true;
  // Content streams in and out every frame (streaming.h); the draws are
  // then checked every kChurnCheckInterval frames, and the memory must
  // plateau.
  bool churn = false;
  // Draw every this many frames (and always the last): a long soak need not
  // wait for the software rasteriser every frame.
  int32_t renderEvery = 1;
  // Real models placed in the city (city_assets.h): each entry one file or
  // a chain of detail levels as comma-separated files, finest first; with
  // `assetsOnly` they take every block.
  std::vector<std::string> assets;
  bool assetsOnly = false;
  // Where the draw batching containers live: a custom allocator (index 64
  // and up) puts them behind the allocator table.
  AllocatorHandle batchingAllocator = {kAllocatorPersistent, 0};
  // Time the frames on one worker too (on two when `threads` is 1): a
  // second copy of the city, set up the same way, runs the same frames on
  // the other worker count, frame by frame alternating with this run, and
  // out/stages.png shows both. Nothing else is drawn or written from it.
  bool compareThreads = false;
};

inline constexpr int32_t kChurnCheckInterval = 25;
// Memory plateaus when the peak of every window of this many frames stays
// within kMemoryPlateauTolerance of the first window's.
inline constexpr int32_t kMemoryWindowFrames = 100;
inline constexpr double kMemoryPlateauTolerance = 0.05;

using demo::RequestCounts;

struct FrameDemoResult {
  bool ok = false;
  std::string error;
  int32_t libraryAborts = 0;  // aborts the library raised through the host

  // The scene.
  int32_t instanceCount = 0, rendererCount = 0, lodGroupCount = 0, meshCount = 0, materialCount = 0;
  int32_t movingInstances = 0, mirroredInstances = 0, reassignedRenderers = 0;  // off the unsupported material
  int32_t drawInstances = 0, drawBatches = 0, drawRanges = 0;
  demo::MeshImportCounts meshImport;
  // The real models (--assets), their meshes after the city's first
  // meshCount - assetImport.meshes; and the last frame's camera draws of
  // every mesh per mesh-LOD level (DrawsPerMeshLevel).
  demo::AssetImportCounts assetImport;
  std::vector<std::vector<int64_t>> cameraDrawsPerMeshLevel;
  std::vector<std::pair<std::string, double>> setupMs;  // the once-only stages

  // Milliseconds per frame: stageMs[s][f] for stage stageNames[s]. A stage
  // named "camera: ..." or "shadow: ..." is a part of the request above it.
  std::vector<std::string> stageNames;
  std::vector<std::vector<double>> stageMs;
  std::vector<double> frameMs;
  // The camera's view drawn by the OpenGL renderer, per frame, apart from
  // the frame's stages (readback included).
  std::vector<double> renderMs;
  std::string renderDevice;
  double Median(const std::vector<double>& values) const;
  // Each stage's memory floor per frame (stage_floors.h) at the bandwidth
  // measured at the start of the run with the run's workers; the frame's
  // is the sum over the stages.
  Bandwidth bandwidth;
  std::vector<std::vector<double>> stageFloorMs;
  std::vector<double> frameFloorMs;
  // Median time over median floor; 0 for a stage without a floor.
  double TimeOverFloor(const std::vector<double>& ms, const std::vector<double>& floorMs) const;

  // What each frame's stages took from the system, per frame: allocations
  // the kit's host memory made from the system (the library's and the
  // kit's containers), operator new calls of the process (-1 where not
  // counted), and minor page faults (getrusage).
  std::vector<int64_t> hostAllocationsPerFrame, heapAllocationsPerFrame, minorFaultsPerFrame;

  // The last frame.
  RequestCounts camera, shadow;
  bool everyFrameMatched = true;  // every checked request agreed with the reference
  int32_t decalsDrawn = 0, decalBatches = 0, decalsRebuilt = 0;
  int32_t uploadedTransforms = 0, stoppedInstances = 0, runningMeshLodTransitions = 0;
  int32_t removedRenderers = 0;
  int32_t visibleLights = 0, visibleProbes = 0;  // what the camera's frustum let through to the tiling
  int32_t tileColumns = 0, tileRows = 0;
  std::vector<int32_t> tileCounts;         // lights and probes per tile, row 0 at the bottom of the view
  std::vector<int32_t> tileMaskPopcounts;  // the same, counted from the tile masks' words
  int32_t tileMin = 0, tileMax = 0;
  double tileMean = 0;

  // Streaming (--churn): the totals, the memory live at the end of every
  // frame and its peak per window of kMemoryWindowFrames frames.
  demo::ChurnCounts churn;
  std::vector<double> streamingMs;  // per frame
  std::vector<int64_t> liveBytesPerFrame;
  std::vector<int64_t> windowPeakBytes;
  bool memoryPlateaued = true;
  // Per window of kMemoryWindowFrames frames (the last one may be shorter),
  // the mean and the 95th percentile of the frame and of every stage
  // (index kStageCount is the frame).
  struct TimeWindow {
    int32_t first = 0, frames = 0;
    std::vector<double> meanMs, p95Ms;
  };
  std::vector<TimeWindow> windows;
  // Whether every window's mean frame stays within kMemoryPlateauTolerance
  // of the first window's.
  bool frameTimeFlat = true;

  double checkMs = 0;  // spent in the reference checks, over all frames
  int64_t peakBytes = 0;
  std::string lightTilesPng, cullingPng, framePng, frameJson, stagesPng;

  // With compareThreads: the same frames on the other worker count (its
  // times, floors and bandwidth; the scene is this run's).
  std::shared_ptr<const FrameDemoResult> otherWorkers;
};

}  // namespace skarp::host
