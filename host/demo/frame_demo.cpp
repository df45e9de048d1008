#include "frame_demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "frame_demo_churn.h"
#include "frame_demo_city.h"
#include "frame_demo_outputs.h"
#include "frame_demo_stages.h"
#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "integration/light_tiling.h"
#include "integration/vector_operations.h"
#include "testing/reference_oracles.h"
#include "testing/scene_fixtures.h"
#include "testing/test_host.h"

namespace skarp::host {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void ProgressBar(int32_t done, int32_t total) {
  constexpr int kWidth = 40;
  const int filled = total ? done * kWidth / total : kWidth;
  std::printf("\rframe %d/%d [%.*s%*s]", done, total, filled, "########################################", kWidth - filled, "");
  if (done == total) std::printf("\r%*s\r", kWidth + 24, "");
  std::fflush(stdout);
}

RequestCounts Count(const DrawSources& sources, const CullingTables& tables, const DrawResult& result, bool verify,
                    const std::vector<InstanceHandle>& handles) {
  RequestCounts counts;
  counts.visiblePerSplit.assign(result.splitCount, 0);
  // The split mask sits above the optional cross-fade and motion bits.
  const int shift = (result.crossFadeBit ? 1 : 0) + (result.motionBit ? 1 : 0);
  for (InstanceHandle h : handles) {
    const uint32_t mask = static_cast<uint32_t>(result.visibility[h]) >> shift;
    for (int32_t s = 0; s < result.splitCount; ++s) counts.visiblePerSplit[s] += (mask >> s) & 1;
  }
  counts.drawn = result.DrawnInstances();
  counts.directCommands = static_cast<int32_t>(result.directCommands.size());
  counts.indirectCommands = static_cast<int32_t>(result.indirectCommands.size());
  if (verify) {
    const std::vector<DrawnInstance> drawn = DrawnInstances(sources, result);
    const std::vector<DrawnInstance> reference = ReferenceDrawnInstances(sources, tables, result);
    counts.referenceDrawn = static_cast<int64_t>(reference.size());
    counts.matchesReference = result.ok && drawn == reference && static_cast<int64_t>(drawn.size()) == counts.drawn;
  }
  return counts;
}

// Items per tile from the tiling's row and column ranges, and from the masks.
void CountItemsPerTile(const lighting::Frame& frame, FrameDemoResult& r) {
  r.tileColumns = frame.Columns(), r.tileRows = frame.Rows();
  r.tileCounts.assign(static_cast<size_t>(r.tileColumns) * r.tileRows, 0);
  r.tileMaskPopcounts.assign(r.tileCounts.size(), 0);
  for (int32_t item = 0; item < frame.ItemsPerView(); ++item) {
    const TileRange rows = frame.RowRange(0, item);
    for (int32_t row = std::max<int32_t>(rows.start, 0); row <= std::min<int32_t>(rows.end, r.tileRows - 1); ++row) {
      const TileRange columns = frame.ColumnRange(0, item, row);
      for (int32_t x = std::max<int32_t>(columns.start, 0); x <= std::min<int32_t>(columns.end, r.tileColumns - 1); ++x) {
        ++r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x];
      }
    }
  }
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      int32_t count = 0;
      const uint32_t* mask = frame.TileMask(0, row, x);
      for (int32_t w = 0; w < frame.MaskWordCount(); ++w) count += __builtin_popcount(mask[w]);
      r.tileMaskPopcounts[static_cast<size_t>(row) * r.tileColumns + x] = count;
    }
  }
  int64_t total = 0;
  for (int32_t count : r.tileCounts) total += count;
  r.tileMin = *std::min_element(r.tileCounts.begin(), r.tileCounts.end());
  r.tileMax = *std::max_element(r.tileCounts.begin(), r.tileCounts.end());
  r.tileMean = static_cast<double>(total) / static_cast<double>(r.tileCounts.size());
}

// A few renderers of the frame, at most eight, none twice.
std::vector<int32_t> RenderersToStreamOut(int32_t frame, int32_t rendererCount) {
  std::vector<int32_t> chosen;
  for (int32_t k = 0; k < 8 && k < rendererCount; ++k) {
    const int32_t renderer = static_cast<int32_t>((frame * 7919ll + k * 104729ll) % rendererCount);
    if (std::find(chosen.begin(), chosen.end(), renderer) == chosen.end()) chosen.push_back(renderer);
  }
  return chosen;
}

// The per-frame stages in the order they run; the draw pipeline's own
// stages are summed over both requests.
enum Stage : size_t {
  kTransforms, kLodGroups, kMeshLods, kCameraRequest, kShadowRequest,
  kDrawSetup, kDrawCulling, kDrawFill, kDrawBins, kDrawLayout, kDrawEmission,
  kLightTiling, kDecals, kRemoval, kStageCount
};
const char* const kStageNames[kStageCount] = {
    "transforms, moved bits", "LOD group transforms", "mesh-LOD transitions", "camera request",
    "shadow request (4 cascades)", "draw: culling set-up", "draw: culling", "draw: batch instance handles",
    "draw: draw bins", "draw: output layout", "draw: command emission", "light tiling", "decals",
    "renderer removal and return"};

// What a frame drew: the camera's view, both requests and their results.
struct FrameDraws {
  View view;
  CullingRequest shadowRequest;
  DrawResult camera, shadow;
  double checkMs = 0;  // spent comparing with the reference
};

// One run of the demo: the once-only stages fill the members in order, then
// every frame runs the per-frame stages over them. Each member owns what it
// holds, so a stage that throws leaves nothing behind.
class FrameDemo {
 public:
  FrameDemo(const FrameDemoOptions& options, FrameDemoResult& result)
      : o_(options), r_(result), host_(TestHost::Instance()), settings_{options.variant, options.threads} {}

  void SetUp() {
    std::filesystem::create_directories(o_.outDir);
    Once("mesh import", [&] { ImportMeshes(); });
    Once("scene generation (host)", [&] { city_ = demo::BuildCity(o_.instances, o_.seed); });
    Once("material registration", [&] { RegisterMaterials(); });
    arrays_ = std::make_unique<RendererGroupArrays>(city_.scene);
    Once("instances, LOD groups, renderer data", [&] {
      engine_ = std::make_unique<demo::EngineInstances>(*arrays_, city_.groups, demo::kCameraKey, settings_);
    });
    Once("draw batches", [&] { CreateDrawBatches(); });
    CountScene();
    PlaceLightsProbesAndDecals();
    batchIDHash_ = std::make_unique<OwnedParallelHashMap>(CreateBatchIDHash());
    pipeline_ = std::make_unique<DrawPipeline>(DrawPipelineOptions{.variant = o_.variant, .threads = o_.threads});
    if (o_.churn) {
      churn_ = std::make_unique<demo::ChurnStage>(std::max(1, o_.instances / 50), o_.seed + 13, *engine_, *batching_,
                                                  *decals_, lights_, probes_);
    }
  }

  void RunFrame(int32_t frame) {
    const bool last = frame + 1 == o_.frames;
    const auto frameStart = Clock::now();
    ms_.assign(kStageCount, 0);
    MoveInstances(frame);
    MoveLodGroups(frame);
    AdvanceMeshLodTransitions();
    const bool check = last || o_.verifyEveryFrame || (churn_ && frame % kChurnCheckInterval == 0);
    const FrameDraws draws = DrawRequests(frame, check);
    const std::unique_ptr<lighting::Frame> lights = TileLights(draws.view);
    const demo::DecalStage::FrameCounts decals = UpdateDecals(frame, draws.view);
    if (churn_) StreamContent(frame, draws.view);
    StreamRenderersOutAndBack(frame);
    for (size_t s = 0; s < kStageCount; ++s) stageMs_[s].push_back(ms_[s]);
    r_.frameMs.push_back(Since(frameStart) - draws.checkMs);
    host_.memory.ReleaseTempAllocations();  // the end of the frame
    if (churn_) r_.liveBytesPerFrame.push_back(host_.memory.LiveBytes());
    if (o_.progress) ProgressBar(frame + 1, o_.frames);
    if (last) ReportLastFrame(draws, *lights, decals);
  }

  void ReportStages() {
    r_.stageNames.assign(std::begin(kStageNames), std::end(kStageNames));
    r_.stageMs = stageMs_;
    if (churn_) r_.churn = churn_->Counts();
  }

 private:
  template <class Fn>
  void Once(const char* name, Fn&& stage) {
    const auto start = Clock::now();
    stage();
    r_.setupMs.push_back({name, Since(start)});
  }

  // --- once ---

  void ImportMeshes() {
    r_.meshImport = demo::ImportMeshes(48, 129, settings_);
    if (!r_.meshImport.verified) throw std::runtime_error("the imported mesh does not match its source");
  }

  void RegisterMaterials() {
    batching_ = std::make_unique<BatchingState>(BatchingOptions{.registrationCapacity = 64,
                                                                .variant = o_.variant,
                                                                .threads = o_.threads,
                                                                .allocator = o_.batchingAllocator});
    batching_->Register(city_.scene);
    r_.reassignedRenderers = demo::ClassifyMaterials(host_, o_.variant, *batching_, city_.scene);
  }

  void CreateDrawBatches() {
    batching_->CreateDrawBatches(*arrays_, engine_->Handles());
    drawBatchIndices_ = batching_->AssignDrawOffsets();
  }

  void CountScene() {
    r_.instanceCount = arrays_->InstanceSlotCount();
    r_.rendererCount = arrays_->RendererCount();
    r_.lodGroupCount = static_cast<int32_t>(city_.groups.size());
    r_.meshCount = static_cast<int32_t>(city_.scene.meshes.size());
    r_.materialCount = static_cast<int32_t>(city_.scene.materials.size());
    r_.movingInstances = static_cast<int32_t>(city_.movingSlots.size());
    r_.mirroredInstances = city_.mirrored;
    // Per handle: the city's renderer, for removals.
    const std::vector<InstanceHandle>& handles = engine_->Handles();
    rendererOfHandle_.assign(engine_->Tables().handleCapacity, -1);
    for (size_t slot = 0; slot < handles.size(); ++slot) rendererOfHandle_[handles[slot]] = city_.rendererOfSlot[slot];
  }

  // Lights, probes and decals around the camera's path.
  void PlaceLightsProbesAndDecals() {
    std::mt19937 random(o_.seed + 7);
    std::uniform_real_distribution<float> unit(0, 1);
    const View firstView = demo::CameraAt(city_, 0);
    const float pathLength = 3.0f * static_cast<float>(o_.frames) + std::min(demo::kFarPlane, city_.size);
    const auto nearPath = [&](float height) {
      return float3{firstView.position.x + pathLength * unit(random), height, city_.size * unit(random)};
    };
    for (int32_t i = 0; i < o_.lights; ++i) {
      const float3 p = nearPath(1 + 12 * unit(random));
      if (i % 2) {
        lights_.push_back(lighting::PointLight(p, 4 + 16 * unit(random)));
      } else {
        lights_.push_back(lighting::SpotLight(p, {unit(random) - 0.5f, -1, unit(random) - 0.5f}, 6 + 20 * unit(random),
                                              30 + 60 * unit(random)));
      }
    }
    for (int32_t i = 0; i < o_.probes; ++i) {
      probes_.push_back(lighting::Probe(nearPath(5), {demo::kBlockPitch, 6, demo::kBlockPitch},
                                        lighting::AxisAngle({0, 1, 0}, 6.28f * unit(random))));
    }
    const float decalWidth = std::min(city_.size, 400.0f);
    decals_ = std::make_unique<demo::DecalStage>(
        o_.decals, float3{firstView.position.x, 0, firstView.position.z - 0.5f * decalWidth},
        std::min(pathLength, city_.size), decalWidth, o_.seed + 11, settings_);
  }

  // --- each frame ---

  // Transform upload and moved bits: every fourth vehicle waits at a light
  // in turn, and stops moving.
  void MoveInstances(int32_t frame) {
    const auto start = Clock::now();
    stopped_ = engine_->AdvanceMovedBits();
    std::vector<int32_t> movedSlots;
    std::vector<float4x4> moved;
    for (size_t k = 0; k < city_.movingSlots.size(); ++k) {
      if ((k + frame) % 4 == 0) continue;
      movedSlots.push_back(city_.movingSlots[k]);
      moved.push_back(demo::Moved(city_.movingBase[k], frame));
    }
    uploaded_ = engine_->UploadTransforms(movedSlots, moved);
    ms_[kTransforms] = Since(start);
  }

  void MoveLodGroups(int32_t frame) {
    const auto start = Clock::now();
    std::vector<demo::DemoLodGroup> rescaled;
    for (size_t g = frame % 16; g < city_.groups.size(); g += 16) rescaled.push_back(city_.groups[g]);
    engine_->UpdateLodGroupTransforms(rescaled);
    ms_[kLodGroups] = Since(start);
  }

  void AdvanceMeshLodTransitions() {
    const auto start = Clock::now();
    engine_->AdvanceMeshLodTransitions(1.0f / 60.0f);
    ms_[kMeshLods] = Since(start);
  }

  // A camera request and a four-cascade shadow request through the draw
  // pipeline; the checks against the reference are not part of the frame's
  // time.
  FrameDraws DrawRequests(int32_t frame, bool verify) {
    FrameDraws draws{.view = demo::CameraAt(city_, frame)};
    CullingRequest cameraRequest = CameraRequest(draws.view);
    draws.shadowRequest = DirectionalShadowRequest(draws.view, demo::kSunDirection);
    const CullingTables tables = engine_->Tables();
    DrawSources sources = SourcesOf(*batching_, drawBatchIndices_, &batchIDHash_->Map());
    // GPU instance indices: every standard handle's slot first, the alternate kind after them.
    sources.kindBaseIndices = {0, (tables.handleCapacity + 1) / 2};
    pipeline_->ResetIndirect();
    auto start = Clock::now();
    draws.camera = pipeline_->Run(sources, tables, cameraRequest,
                                  {.adjustCulling = [](CullingJobData& data) { data.trackMeshLodTransitions = 1; }});
    ms_[kCameraRequest] = Since(start);
    start = Clock::now();
    draws.shadow = pipeline_->Run(sources, tables, draws.shadowRequest, {.crossFadeBit = false});
    ms_[kShadowRequest] = Since(start);
    if (!draws.camera.ok || !draws.shadow.ok) throw std::runtime_error("a kernel of the draw pipeline aborted");
    for (const DrawResult* result : {&draws.camera, &draws.shadow}) {
      const DrawStageTimes& t = result->times;
      ms_[kDrawSetup] += t.setup, ms_[kDrawCulling] += t.culling, ms_[kDrawFill] += t.fill;
      ms_[kDrawBins] += t.bins, ms_[kDrawLayout] += t.layout, ms_[kDrawEmission] += t.emission;
    }
    const auto checkStart = Clock::now();
    r_.camera = Count(sources, tables, draws.camera, verify, engine_->Handles());
    r_.shadow = Count(sources, tables, draws.shadow, verify, engine_->Handles());
    draws.checkMs = Since(checkStart);
    r_.checkMs += draws.checkMs;
    if (verify) r_.everyFrameMatched = r_.everyFrameMatched && r_.camera.matchesReference && r_.shadow.matchesReference;
    return draws;
  }

  std::unique_ptr<lighting::Frame> TileLights(const View& view) {
    const auto start = Clock::now();
    const lighting::Camera camera{.worldToView = lighting::LookAlong(view.position, view.forward),
                                  .verticalFieldOfViewDegrees = view.fieldOfView,
                                  .near = view.nearPlane,
                                  .far = view.farPlane};
    auto frame = std::make_unique<lighting::Frame>(std::vector<lighting::Camera>{camera}, lighting::FrameSettings{},
                                                   lights_, probes_);
    if (!frame->Run(o_.variant, o_.threads)) throw std::runtime_error("a light tiling kernel aborted");
    ms_[kLightTiling] = Since(start);
    return frame;
  }

  demo::DecalStage::FrameCounts UpdateDecals(int32_t frame, const View& view) {
    const auto start = Clock::now();
    const demo::DecalStage::FrameCounts counts = decals_->Frame(frame, view.position);
    ms_[kDecals] = Since(start);
    return counts;
  }

  // Waves of renderers streamed in and out, lights and probes moved, decals
  // replaced (--churn); the draw offsets are assigned again below.
  void StreamContent(int32_t frame, const View& view) {
    const auto start = Clock::now();
    const float3 ahead = view.position + 60.0f * view.forward;
    churn_->Frame(frame, {ahead.x, 0, ahead.z});
    r_.streamingMs.push_back(Since(start));
  }

  // A few renderers leave draw batching (streamed out) and come back.
  void StreamRenderersOutAndBack(int32_t frame) {
    const auto start = Clock::now();
    const std::vector<int32_t> chosen = RenderersToStreamOut(frame, r_.rendererCount);
    // Handles streamed in later (--churn) belong to no renderer of the city.
    const auto rendererOf = [&](InstanceHandle h) {
      return static_cast<size_t>(h) < rendererOfHandle_.size() ? rendererOfHandle_[h] : -1;
    };
    std::vector<int32_t> positions;
    for (int32_t p = 0; p < batching_->drawInstances.Length(); ++p) {
      const int32_t renderer = rendererOf(batching_->drawInstances[p].instance);
      if (std::find(chosen.begin(), chosen.end(), renderer) != chosen.end()) positions.push_back(p);
    }
    batching_->RemoveDrawInstanceIndices(positions);
    Scene returning{city_.scene.meshes, city_.scene.materials, {}};
    std::vector<InstanceHandle> returningHandles;
    for (int32_t renderer : chosen) {
      returning.renderers.push_back(city_.scene.renderers[renderer]);
      const int32_t first = arrays_->instancesOffset[renderer];
      for (int32_t i = 0; i < arrays_->instancesCount[renderer]; ++i) {
        returningHandles.push_back(engine_->Handles()[first + i]);
      }
    }
    batching_->CreateDrawBatches(RendererGroupArrays(returning), returningHandles);
    drawBatchIndices_ = batching_->AssignDrawOffsets();
    removedRenderers_ = static_cast<int32_t>(chosen.size());
    ms_[kRemoval] = Since(start);
  }

  void ReportLastFrame(const FrameDraws& draws, const lighting::Frame& lights,
                       const demo::DecalStage::FrameCounts& decals) {
    r_.uploadedTransforms = uploaded_;
    r_.stoppedInstances = stopped_;
    r_.runningMeshLodTransitions = engine_->RunningMeshLodTransitions();
    r_.removedRenderers = removedRenderers_;
    r_.decalsDrawn = decals.drawn, r_.decalBatches = decals.batches, r_.decalsRebuilt = decals.rebuilt;
    r_.drawInstances = batching_->drawInstances.Length();
    r_.drawBatches = batching_->drawBatches.Length();
    r_.drawRanges = batching_->drawRanges.Length();
    CountItemsPerTile(lights, r_);
    r_.lightTilesPng = (std::filesystem::path(o_.outDir) / "light-tiles.png").string();
    r_.cullingPng = (std::filesystem::path(o_.outDir) / "culling.png").string();
    demo::WriteLightTiles(r_, r_.lightTilesPng);
    demo::WriteCullingMap(
        {city_, *arrays_, engine_->Handles(), draws.camera, draws.shadow, draws.view, draws.shadowRequest},
        r_.cullingPng);
  }

  const FrameDemoOptions& o_;
  FrameDemoResult& r_;
  TestHost& host_;
  const demo::StageSettings settings_;

  demo::City city_;
  std::unique_ptr<BatchingState> batching_;
  std::unique_ptr<RendererGroupArrays> arrays_;
  std::unique_ptr<demo::EngineInstances> engine_;
  std::vector<int32_t> drawBatchIndices_;
  std::vector<int32_t> rendererOfHandle_;
  std::vector<LightRecord> lights_;
  std::vector<ProbeRecord> probes_;
  std::unique_ptr<demo::DecalStage> decals_;
  std::unique_ptr<OwnedParallelHashMap> batchIDHash_;
  std::unique_ptr<DrawPipeline> pipeline_;
  std::unique_ptr<demo::ChurnStage> churn_;

  std::vector<std::vector<double>> stageMs_ = std::vector<std::vector<double>>(kStageCount);
  std::vector<double> ms_;  // this frame's, per stage
  int32_t stopped_ = 0, uploaded_ = 0, removedRenderers_ = 0;
};

}  // namespace

double FrameDemoResult::Median(const std::vector<double>& values) const {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

namespace {

// Per window of kMemoryWindowFrames frames: the peak of the tracked bytes and
// the mean frame time; the memory plateaus when no later window's peak is
// more than kMemoryPlateauTolerance above the first one's.
void SummariseWindows(FrameDemoResult& r) {
  for (size_t first = 0; first < r.liveBytesPerFrame.size(); first += kMemoryWindowFrames) {
    const size_t end = std::min(first + kMemoryWindowFrames, r.liveBytesPerFrame.size());
    r.windowPeakBytes.push_back(*std::max_element(r.liveBytesPerFrame.begin() + first, r.liveBytesPerFrame.begin() + end));
    double sum = 0;
    for (size_t f = first; f < end; ++f) sum += r.frameMs[f];
    r.windowMeanFrameMs.push_back(sum / static_cast<double>(end - first));
  }
  for (int64_t peak : r.windowPeakBytes) {
    const double limit = (1 + kMemoryPlateauTolerance) * static_cast<double>(r.windowPeakBytes.front());
    r.memoryPlateaued = r.memoryPlateaued && static_cast<double>(peak) <= limit;
  }
}

}  // namespace

FrameDemoResult RunFrameDemo(const FrameDemoOptions& options) {
  TestHost& host = TestHost::Instance();
  FrameDemoResult result;
  result.liveAllocationsBefore = host.memory.LiveAllocations();
  try {
    FrameDemo demo(options, result);
    demo.SetUp();
    for (int32_t frame = 0; frame < options.frames; ++frame) demo.RunFrame(frame);
    demo.ReportStages();
    SummariseWindows(result);
    result.ok = true;
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  // Scratch of the Temp allocator lives until the end of the frame, as in
  // an engine; a kernel that aborted could not give its own back.
  host.memory.ReleaseTempAllocations();
  const std::vector<AbortRecord> aborts = host.messages.TakeAborts();
  result.libraryAborts = static_cast<int32_t>(aborts.size());
  if (!aborts.empty()) {
    result.ok = false;
    result.error = (result.error.empty() ? "" : result.error + "; ") + "the library aborted: " + aborts.front().message;
  }
  result.liveAllocationsAfter = host.memory.LiveAllocations();
  result.peakBytes = host.memory.PeakBytes();
  if (result.ok) {
    result.frameJson = (std::filesystem::path(options.outDir) / "frame.json").string();
    try {
      demo::WriteFrameJson(options, result, result.frameJson);
    } catch (const std::exception& error) {
      result.ok = false;
      result.error = error.what();
    }
  }
  return result;
}

}  // namespace skarp::host
