#include "frame_demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "frame_demo_churn.h"
#include "frame_demo_city.h"
#include "frame_demo_outputs.h"
#include "frame_demo_render.h"
#include "frame_demo_stages.h"
#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "integration/light_tiling.h"
#include "integration/vector_operations.h"
#include "testing/reference_oracles.h"
#include "renderer/kit_inputs.h"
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

// Draw instances per work range of the query filters: the most a range may
// hold, since each appends its picks with one reservation.

// The per-frame stages in the order they run; each request is followed by
// its own parts, the stages of the draw pipeline.
enum Stage : size_t {
  kTransforms, kLodGroups, kMeshLods,
  kCameraRequest, kCameraSetup, kCameraCulling, kCameraFill, kCameraBins, kCameraLayout, kCameraEmission,
  kShadowRequest, kShadowSetup, kShadowCulling, kShadowFill, kShadowBins, kShadowLayout, kShadowEmission,
  kLightTiling, kDecals, kRemoval, kStageCount
};
const char* const kStageNames[kStageCount] = {
    "transforms, moved bits", "LOD group transforms", "mesh-LOD transitions",
    "camera request", "camera: culling set-up", "camera: culling", "camera: batch instance handles",
    "camera: draw bins", "camera: output layout", "camera: command emission",
    "shadow request (4 cascades)", "shadow: culling set-up", "shadow: culling", "shadow: batch instance handles",
    "shadow: draw bins", "shadow: output layout", "shadow: command emission",
    "light tiling", "decals", "renderer removal and return"};
constexpr size_t kPartsPerRequest = 6;
// A request's time and floor are the sums over its parts.
bool HoldsParts(size_t stage) { return stage == kCameraRequest || stage == kShadowRequest; }

// What a frame drew: the camera's view, both requests and their results.
struct FrameDraws {
  Camera view;
  std::array<int32_t, 2> kindBaseIndices = {0, 0};
  CullingRequest shadowRequest;
  DrawResult camera, shadow;
  double checkMs = 0;  // spent comparing with the reference
};

DrawRequestSizes SizesOf(const DrawResult& result, bool trackMeshLods) {
  return {.trackMeshLods = trackMeshLods,
          .drawn = result.DrawnInstances(),
          .indirectDrawn = static_cast<int64_t>(result.indirectVisible.size()),
          .binSlots = result.binSlotsUsed,
          .directCommands = static_cast<int64_t>(result.directCommands.size()),
          .indirectCommands = static_cast<int64_t>(result.indirectCommands.size())};
}

// Measured once per worker count in a process: a test that runs the demo
// hundreds of times would otherwise spend most of its time measuring.
Bandwidth BandwidthFor(int threads) {
  static std::mutex mutex;
  static std::map<int, Bandwidth> measured;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = measured.find(threads);
  if (it == measured.end()) it = measured.emplace(threads, MeasureBandwidth(threads)).first;
  return it->second;
}

}  // namespace

// One run of the demo: the once-only stages fill the members in order, then
// every frame runs the per-frame stages over them. Each member owns what it
// holds, so a stage that throws leaves nothing behind.
class FrameDemo {
 public:
  FrameDemo(const FrameDemoOptions& options, FrameDemoResult& result)
      : o_(options), r_(result), host_(TestHost::Instance()), settings_{options.variant, options.threads} {}

  void SetUp() {
    r_.stageNames.assign(std::begin(kStageNames), std::end(kStageNames));
    r_.stageMs.assign(kStageCount, {});
    r_.stageFloorMs.assign(kStageCount, {});
    std::filesystem::create_directories(o_.outDir);
    Once("mesh import", [&] { ImportMeshes(); });
    Once("scene generation (host)", [&] { city_ = demo::BuildCity(o_.instances, o_.seed, meshes_); });
    Once("material registration", [&] { RegisterMaterials(); });
    arrays_ = std::make_unique<RendererGroupArrays>(city_.scene);
    Once("instances, LOD groups, renderer data", [&] {
      engine_ = std::make_unique<demo::EngineInstances>(*arrays_, city_.groups, demo::kCameraKey, settings_);
    });
    Once("draw batches", [&] { CreateDrawBatches(); });
    Once("transform upload (every instance)", [&] { UploadEveryTransform(); });
    if (o_.render) {
      Once("renderer: context and meshes", [&] { render_ = std::make_unique<demo::RenderStage>(meshes_); });
      r_.renderDevice = render_->Device();
    }
    CountScene();
    PlaceLightsProbesAndDecals();
    batchIDHash_ = std::make_unique<OwnedParallelHashMap>(CreateBatchIDHash());
    pipeline_ = std::make_unique<DrawPipeline>(DrawPipelineOptions{.variant = o_.variant, .threads = o_.threads});
    r_.bandwidth = BandwidthFor(o_.threads);
    if (o_.churn) {
      churn_ = std::make_unique<demo::ChurnStage>(std::max(1, o_.instances / 50), o_.seed + 13, meshes_, *engine_,
                                                  *batching_, *decals_, lights_, probes_);
    }
  }

  // What draw batching holds now.
  DrawSources Sources() const { return SourcesOf(*batching_, drawBatchIndices_, &batchIDHash_->Map()); }

  // `last`: the frame whose draws are checked and drawn into the outputs.
  void RunFrame(int32_t frame, bool last) {
    const auto frameStart = Clock::now();
    ms_.assign(kStageCount, 0);
    bytes_.assign(kStageCount, StageBytes{});
    MoveInstances(frame);
    MoveLodGroups(frame);
    AdvanceMeshLodTransitions();
    const bool check = last || o_.verifyEveryFrame || (churn_ && frame % kChurnCheckInterval == 0);
    const FrameDraws draws = DrawRequests(frame, check);
    const std::unique_ptr<lighting::Frame> lights = TileLights(draws.view);
    const demo::DecalStage::FrameCounts decals = UpdateDecals(frame, draws.view);
    if (churn_) StreamContent(frame, draws.view);
    StreamRenderersOutAndBack(frame);
    r_.frameMs.push_back(Since(frameStart) - draws.checkMs);
    RecordStages();
    Render(draws, *lights, last);
    host_.memory.ReleaseTempAllocations();  // the end of the frame
    if (churn_) r_.liveBytesPerFrame.push_back(host_.memory.LiveBytes());
    if (o_.progress) ProgressBar(frame + 1, o_.frames);
    if (last) ReportLastFrame(draws, *lights, decals);
  }

  void ReportStreaming() {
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
    demo::MeshImport import = demo::ImportMeshes(settings_);
    r_.meshImport = import.counts;
    meshes_ = std::move(import.meshes);
    if (!r_.meshImport.verified) throw std::runtime_error("the imported meshes do not match their source");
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

  // The GPU's first sight of every instance: (current, previous) pairs.
  void UploadEveryTransform() {
    std::vector<int32_t> slots(arrays_->InstanceSlotCount());
    for (size_t slot = 0; slot < slots.size(); ++slot) slots[slot] = static_cast<int32_t>(slot);
    uploads_.push_back(engine_->UploadTransforms(slots, arrays_->localToWorldMatrices, true));
  }

  void CountScene() {
    r_.instanceCount = arrays_->InstanceSlotCount();
    r_.rendererCount = arrays_->RendererCount();
    r_.lodGroupCount = static_cast<int32_t>(city_.groups.size());
    r_.meshCount = static_cast<int32_t>(city_.scene.meshes.size());
    r_.materialCount = static_cast<int32_t>(city_.scene.materials.size());
    r_.movingInstances = static_cast<int32_t>(city_.movingSlots.size());
    r_.mirroredInstances = city_.mirrored;
    for (int32_t renderer = 0; renderer < r_.rendererCount; ++renderer) {
      if (city_.scene.meshes[city_.scene.renderers[renderer].mesh].lodLevels > 1) {
        meshLodRows_ += arrays_->instancesCount[renderer];
      }
    }
  }

  // Lights, probes and decals around the camera's path.
  void PlaceLightsProbesAndDecals() {
    std::mt19937 random(o_.seed + 7);
    std::uniform_real_distribution<float> unit(0, 1);
    const Camera firstView = demo::CameraAt(city_, 0);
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

  // The frame's times and floors; a request's are the sums of its parts'.
  void RecordStages() {
    std::vector<double> floors(kStageCount, 0);
    double frameFloor = 0;
    for (size_t s = 0; s < kStageCount; ++s) {
      if (HoldsParts(s)) continue;
      floors[s] = FloorMilliseconds(bytes_[s], r_.bandwidth);
      frameFloor += floors[s];
    }
    for (size_t request : {kCameraRequest, kShadowRequest}) {
      for (size_t part = request + 1; part <= request + kPartsPerRequest; ++part) floors[request] += floors[part];
    }
    for (size_t s = 0; s < kStageCount; ++s) {
      r_.stageMs[s].push_back(ms_[s]);
      r_.stageFloorMs[s].push_back(floors[s]);
    }
    r_.frameFloorMs.push_back(frameFloor);
  }

  DrawTableSizes TableSizes(const CullingTables& tables) const {
    return {.rows = tables.rowCount,
            .handles = tables.handleCapacity,
            .sharedRows = r_.rendererCount,
            .lodGroups = r_.lodGroupCount,
            .meshLodRows = meshLodRows_,
            .drawInstances = batching_->drawInstances.Length(),
            .drawBatches = batching_->drawBatches.Length(),
            .drawRanges = batching_->drawRanges.Length()};
  }

  // One request's parts, from `first` (its culling set-up) on.
  void RecordRequest(size_t first, const DrawResult& result, const DrawTableSizes& tables, bool trackMeshLods) {
    const DrawStageTimes& t = result.times;
    const double ms[kPartsPerRequest] = {t.setup, t.culling, t.fill, t.bins, t.layout, t.emission};
    for (size_t part = 0; part < kPartsPerRequest; ++part) ms_[first + part] = ms[part];
    const DrawRequestSizes sizes = SizesOf(result, trackMeshLods);
    bytes_[first + 1] = CullingStageBytes(tables, sizes);
    if (result.filledBatchInstanceHandles) bytes_[first + 2] = FillStageBytes(tables);
    bytes_[first + 3] = BinsStageBytes(tables, sizes);
    bytes_[first + 4] = LayoutStageBytes(tables, sizes);
    bytes_[first + 5] = EmissionStageBytes(tables, sizes);
  }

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
    uploads_.push_back(engine_->UploadTransforms(movedSlots, moved));
    uploaded_ = uploads_.back().Count();
    ms_[kTransforms] = Since(start);
    bytes_[kTransforms] = TransformStageBytes(TableSizes(engine_->Tables()), uploaded_);
  }

  void MoveLodGroups(int32_t frame) {
    const auto start = Clock::now();
    std::vector<demo::DemoLodGroup> rescaled;
    for (size_t g = frame % 16; g < city_.groups.size(); g += 16) rescaled.push_back(city_.groups[g]);
    engine_->UpdateLodGroupTransforms(rescaled);
    ms_[kLodGroups] = Since(start);
    bytes_[kLodGroups] = LodGroupTransformStageBytes(static_cast<int64_t>(rescaled.size()));
  }

  void AdvanceMeshLodTransitions() {
    const auto start = Clock::now();
    engine_->AdvanceMeshLodTransitions(1.0f / 60.0f);
    ms_[kMeshLods] = Since(start);
    bytes_[kMeshLods] = MeshLodTransitionStageBytes(TableSizes(engine_->Tables()));
  }

  // A camera request and a four-cascade shadow request through the draw
  // pipeline; the checks against the reference are not part of the frame's
  // time.
  FrameDraws DrawRequests(int32_t frame, bool verify) {
    FrameDraws draws{.view = demo::CameraAt(city_, frame)};
    CullingRequest cameraRequest = CameraRequest(draws.view);
    draws.shadowRequest = DirectionalShadowRequest(draws.view, demo::kSunDirection);
    const CullingTables tables = engine_->Tables();
    DrawSources sources = Sources();
    // GPU instance indices: every standard handle's slot first, the alternate kind after them.
    sources.kindBaseIndices = {0, (tables.handleCapacity + 1) / 2};
    draws.kindBaseIndices = sources.kindBaseIndices;
    pipeline_->ResetIndirect();
    auto start = Clock::now();
    draws.camera = pipeline_->Run(sources, tables, cameraRequest,
                                  {.adjustCulling = [](CullingJobData& data) { data.trackMeshLodTransitions = 1; }});
    ms_[kCameraRequest] = Since(start);
    start = Clock::now();
    draws.shadow = pipeline_->Run(sources, tables, draws.shadowRequest, {.crossFadeBit = false});
    ms_[kShadowRequest] = Since(start);
    if (!draws.camera.ok || !draws.shadow.ok) throw std::runtime_error("a kernel of the draw pipeline aborted");
    RecordRequest(kCameraSetup, draws.camera, TableSizes(tables), true);
    RecordRequest(kShadowSetup, draws.shadow, TableSizes(tables), false);
    const auto checkStart = Clock::now();
    r_.camera = Count(sources, tables, draws.camera, verify, engine_->Handles());
    r_.shadow = Count(sources, tables, draws.shadow, verify, engine_->Handles());
    draws.checkMs = Since(checkStart);
    r_.checkMs += draws.checkMs;
    if (verify) r_.everyFrameMatched = r_.everyFrameMatched && r_.camera.matchesReference && r_.shadow.matchesReference;
    return draws;
  }

  // The lights and probes the camera sees, culled against its frustum as
  // an engine culls them, then tiled. The frame's item k is the visible
  // list's k, not the scene's.
  std::unique_ptr<lighting::Frame> TileLights(const Camera& view) {
    const auto start = Clock::now();
    // The camera the renderer draws through, over a grid of the picture's size.
    const std::vector<lighting::Camera> cameras = {lighting::TilingView(view)};
    const lighting::FrameSettings settings = {.width = demo::kFrameWidth, .height = demo::kFrameHeight,
                                              .tileSize = demo::kFrameTileSize};
    lighting::VisibleItems visible = lighting::CullToFrustums(cameras, settings, lights_, probes_);
    auto frame = std::make_unique<lighting::Frame>(cameras, settings, std::move(visible.lights), std::move(visible.probes));
    if (!frame->Run(o_.variant, o_.threads)) throw std::runtime_error("a light tiling kernel aborted");
    ms_[kLightTiling] = Since(start);
    const size_t buffers = frame->tileRanges.size() * sizeof(TileRange) + frame->depthRanges.size() * sizeof(DepthRange) +
                           (frame->tileMasks.size() + frame->binWords.size()) * sizeof(uint32_t);
    bytes_[kLightTiling] = LightTilingStageBytes(static_cast<int64_t>(frame->lights.size()),
                                                 static_cast<int64_t>(frame->probes.size()), static_cast<int64_t>(buffers));
    return frame;
  }

  demo::DecalStage::FrameCounts UpdateDecals(int32_t frame, const Camera& view) {
    const auto start = Clock::now();
    const demo::DecalStage::FrameCounts counts = decals_->Frame(frame, view.position);
    ms_[kDecals] = Since(start);
    bytes_[kDecals] = DecalStageBytes(o_.decals, counts.rebuilt, counts.drawn);
    return counts;
  }

  // The instance handles of some renderers.
  std::vector<InstanceHandle> HandlesOf(const std::vector<int32_t>& renderers) const {
    std::vector<InstanceHandle> handles;
    for (int32_t renderer : renderers) {
      const auto first = engine_->Handles().begin() + arrays_->instancesOffset[renderer];
      handles.insert(handles.end(), first, first + arrays_->instancesCount[renderer]);
    }
    return handles;
  }

  // Where the renderers' draw instances are, found as an engine finds them.
  std::vector<int32_t> DrawInstancePositionsOf(const std::vector<int32_t>& renderers) {
    int64_t bound = 0;
    for (int32_t renderer : renderers) bound += MostDrawInstances(city_.scene, city_.scene.renderers[renderer]);
    return batching_->FindDrawInstances(HandlesOf(renderers), bound);
  }

  // Waves of renderers streamed in and out, lights and probes moved, decals
  // replaced (--churn); the draw offsets are assigned again below.
  void StreamContent(int32_t frame, const Camera& view) {
    const auto start = Clock::now();
    const float3 ahead = view.position + 60.0f * view.forward;
    uploads_.push_back(churn_->Frame(frame, {ahead.x, 0, ahead.z}));
    r_.streamingMs.push_back(Since(start));
  }

  // A few renderers leave draw batching (streamed out) and come back.
  void StreamRenderersOutAndBack(int32_t frame) {
    const auto start = Clock::now();
    const std::vector<int32_t> chosen = RenderersToStreamOut(frame, r_.rendererCount);
    const std::vector<int32_t> positions = DrawInstancePositionsOf(chosen);
    batching_->RemoveDrawInstanceIndices(positions);
    Scene returning{city_.scene.meshes, city_.scene.materials, {}};
    std::vector<InstanceHandle> returningHandles;
    for (int32_t renderer : chosen) {
      returning.renderers.push_back(city_.scene.renderers[renderer]);
      const auto first = engine_->Handles().begin() + arrays_->instancesOffset[renderer];
      returningHandles.insert(returningHandles.end(), first, first + arrays_->instancesCount[renderer]);
    }
    const int32_t kept = batching_->drawInstances.Length();
    batching_->CreateDrawBatches(RendererGroupArrays(returning), returningHandles);
    drawBatchIndices_ = batching_->AssignDrawOffsets();
    removedRenderers_ = static_cast<int32_t>(chosen.size());
    ms_[kRemoval] = Since(start);
    bytes_[kRemoval] = RemovalStageBytes(
        TableSizes(engine_->Tables()),
        {.renderers = removedRenderers_,
         .removedDrawInstances = static_cast<int64_t>(positions.size()),
         .addedDrawInstances = batching_->drawInstances.Length() - kept});
  }

  // The camera's view drawn from the frame's outputs, after its CPU stages
  // and timed apart from them; the last frame's picture is kept.
  void Render(const FrameDraws& draws, const lighting::Frame& lights, bool last) {
    if (!render_) {  // nothing draws: the uploads go nowhere
      uploads_.clear();
      return;
    }
    const auto start = Clock::now();
    for (const demo::TransformUploadList& upload : uploads_) render_->UploadTransforms(upload, draws.kindBaseIndices);
    uploads_.clear();
    const renderer::Image image = render_->Render(draws.view, draws.camera, lights, o_.tileOverlay);
    r_.renderMs.push_back(Since(start));
    if (!last) return;
    r_.framePng = (std::filesystem::path(o_.outDir) / "frame.png").string();
    demo::WritePng(image, r_.framePng);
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
    r_.visibleLights = static_cast<int32_t>(lights.lights.size());
    r_.visibleProbes = static_cast<int32_t>(lights.probes.size());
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

  std::vector<demo::ConvertedMesh> meshes_;
  demo::City city_;
  std::unique_ptr<BatchingState> batching_;
  std::unique_ptr<RendererGroupArrays> arrays_;
  std::unique_ptr<demo::EngineInstances> engine_;
  std::vector<int32_t> drawBatchIndices_;
  std::vector<LightRecord> lights_;
  std::vector<ProbeRecord> probes_;
  std::unique_ptr<demo::DecalStage> decals_;
  std::unique_ptr<OwnedParallelHashMap> batchIDHash_;
  std::unique_ptr<DrawPipeline> pipeline_;
  std::unique_ptr<demo::RenderStage> render_;
  std::vector<demo::TransformUploadList> uploads_;  // not yet handed to the renderer
  std::unique_ptr<demo::ChurnStage> churn_;

  std::vector<double> ms_;       // this frame's, per stage
  std::vector<StageBytes> bytes_;  // likewise
  int64_t meshLodRows_ = 0;
  int32_t stopped_ = 0, uploaded_ = 0, removedRenderers_ = 0;
};

double FrameDemoResult::Median(const std::vector<double>& values) const {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

double FrameDemoResult::TimeOverFloor(const std::vector<double>& ms, const std::vector<double>& floorMs) const {
  const double floor = Median(floorMs);
  return floor > 0 ? Median(ms) / floor : 0;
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
    for (int32_t frame = 0; frame < options.frames; ++frame) demo.RunFrame(frame, frame + 1 == options.frames);
    demo.ReportStreaming();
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

FrameDemoSession::FrameDemoSession(const FrameDemoOptions& options) : options_(options) {
  options_.progress = false;
  options_.verifyEveryFrame = false;
  demo_ = std::make_unique<FrameDemo>(options_, result_);
  demo_->SetUp();
}

FrameDemoSession::~FrameDemoSession() = default;

DrawSources FrameDemoSession::Sources() const { return demo_->Sources(); }

std::vector<std::string> FrameDemoStageNames() { return {std::begin(kStageNames), std::end(kStageNames)}; }

void FrameDemoSession::RunFrame() {
  demo_->RunFrame(frames_++ % std::max(options_.frames, 1), false);
  const std::vector<AbortRecord> aborts = TestHost::Instance().messages.TakeAborts();
  if (!aborts.empty()) throw std::runtime_error("the library aborted: " + aborts.front().message);
}

}  // namespace skarp::host
