#include "frame_demo.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "charts.h"
#include "city.h"
#include "city_decals.h"
#include "frame_checks.h"
#include "frame_outputs.h"
#include "heap_counter.h"
#include "integration/frame_memory.h"
#include "integration/hash_maps.h"
#include "integration/instance_world.h"
#include "integration/light_tiling.h"
#include "integration/vector_operations.h"
#include "render_stage.h"
#include "stage_timer.h"

namespace skarp::host {

namespace {

using demo::Stage;
using demo::StageTimer;

void ProgressBar(int32_t done, int32_t total) {
  constexpr int kWidth = 40;
  const int filled = total ? done * kWidth / total : kWidth;
  std::printf("\rframe %d/%d [%.*s%*s]", done, total, filled, "########################################", kWidth - filled, "");
  if (done == total) std::printf("\r%*s\r", kWidth + 24, "");
  std::fflush(stdout);
}

// A few renderers of the frame, at most eight, none twice.
void RenderersToStreamOut(int32_t frame, int32_t rendererCount, std::vector<int32_t>& chosen) {
  chosen.clear();
  for (int32_t k = 0; k < 8 && k < rendererCount; ++k) {
    const int32_t renderer = static_cast<int32_t>((frame * 7919ll + k * 104729ll) % rendererCount);
    if (std::find(chosen.begin(), chosen.end(), renderer) == chosen.end()) chosen.push_back(renderer);
  }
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

// The library's memory through the host, where the host's memory counts
// it (the kit's frame memory does), else the process's heap.
int64_t MemoryInUse() {
  const int64_t live = HostFunctions::Instance().memory->LiveBytes();
  return live >= 0 ? live : demo::HeapBytesInUse();
}

int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What a frame took from the system so far.
struct SystemCounts {
  int64_t host = 0, heap = 0, faults = 0;

  static SystemCounts Now() {
    const auto* frameMemory = dynamic_cast<const FrameMemory*>(HostFunctions::Instance().memory);
    return {frameMemory ? frameMemory->Read().systemAllocations : -1, demo::HeapAllocations(), MinorFaults()};
  }
};

}  // namespace

// One run of the demo: the once-only stages set the city up in the kit's
// subsystems, then every frame runs the kit's per-frame stages over them,
// each timed by the stage timer. Each member owns what it holds, so a
// stage that throws leaves nothing behind.
class FrameDemo {
 public:
  FrameDemo(const FrameDemoOptions& options, FrameDemoResult& result)
      : o_(options), r_(result), settings_{options.variant, options.threads}, timer_(BandwidthFor(options.threads)) {}

  void SetUp() {
    for (size_t s = 0; s < demo::kStageCount; ++s) r_.stageNames.push_back(demo::StageName(static_cast<Stage>(s)));
    r_.stageMs.assign(demo::kStageCount, {});
    r_.stageFloorMs.assign(demo::kStageCount, {});
    // The per-frame records have their room before the first frame: a
    // vector that grows inside the frame loop is a heap allocation the
    // steady frames would otherwise show now and then.
    const auto frames = static_cast<size_t>(std::max(o_.frames, 0));
    for (auto* perFrame : {&r_.frameMs, &r_.streamingMs, &r_.renderMs}) perFrame->reserve(frames);
    for (auto& stage : r_.stageMs) stage.reserve(frames);
    for (auto& stage : r_.stageFloorMs) stage.reserve(frames);
    for (auto* counts : {&r_.hostAllocationsPerFrame, &r_.heapAllocationsPerFrame, &r_.minorFaultsPerFrame,
                         &r_.liveBytesPerFrame}) {
      counts->reserve(frames);
    }
    r_.bandwidth = BandwidthFor(o_.threads);
    std::filesystem::create_directories(o_.outDir);
    Once("mesh import", [&] { ImportMeshes(); });
    if (!o_.assets.empty()) Once("real models import", [&] { ImportAssets(); });
    Once("scene generation (host)", [&] {
      city_ = demo::BuildCity(o_.instances, o_.seed, meshes_, assets_);
      lights_ = demo::PlaceLights(city_, o_.lights, o_.probes, o_.frames, o_.seed + 7);
    });
    Once("material registration", [&] { RegisterMaterials(); });
    arrays_.Assign(city_.scene);
    Once("instances, LOD groups, renderer data", [&] { AddInstances(); });
    Once("draw batches", [&] {
      batching_->CreateDrawBatches(arrays_, handles_);
      batching_->AssignDrawOffsets(drawBatchIndices_);
    });
    // The GPU's first sight of every instance: (current, previous) pairs.
    Once("transform upload (every instance)",
         [&] { world_->UploadTransforms(handles_, arrays_.localToWorldMatrices, firstUploads_, true); });
    if (o_.render) {
      Once("renderer: context and meshes", [&] { render_ = std::make_unique<demo::RenderStage>(meshes_); });
      r_.renderDevice = render_->Device();
    }
    CountScene();
    ReserveFrameState();
    PlaceDecals();
    // The batch renderer's identifier of each batch key the city's batches use.
    batchIDHash_ = std::make_unique<OwnedParallelHashMap>(CreateParallelHashMap(4, 16, 16));
    for (int32_t key = 1; key < 16; ++key) MapInsert(batchIDHash_->Map(), key, 1000 + key);
    pipeline_ = std::make_unique<DrawPipeline>(DrawPipelineOptions{.variant = o_.variant, .threads = o_.threads});
    if (o_.churn) {
      churn_ = std::make_unique<demo::ChurnStage>(std::max(1, o_.instances / 50), o_.seed + 13, meshes_, *world_,
                                                  *batching_, *decals_, lights_.lights, lights_.probes);
    }
  }

  // What draw batching holds now.
  DrawSources Sources() const {
    DrawSources sources = SourcesOf(*batching_, drawBatchIndices_, &batchIDHash_->Map());
    // GPU instance indices: every standard handle's slot first, the alternate kind after them.
    sources.kindBaseIndices = {0, (world_->Tables().handleCapacity + 1) / 2};
    return sources;
  }

  // `last`: the frame whose draws are checked and drawn into the outputs.
  void RunFrame(int32_t frame, bool last) {
    // The engine's own work for the frame, which is not the kit's to time:
    // where the camera and the moving instances are now.
    camera_ = demo::CameraAt(city_, frame);
    Animate(frame);
    const SystemCounts before = SystemCounts::Now();
    const auto frameStart = StageTimer::Clock::now();
    timer_.BeginFrame();
    if (churn_) StreamContent(frame);
    timer_.Time(demo::kRemoval, [&] { RenderersOutAndBack(frame); });
    timer_.Time(demo::kTransforms, [&] { MoveInstances(); });
    timer_.Time(demo::kLodGroups, [&] { MoveLodGroups(frame); });
    timer_.Time(demo::kMeshLods, [&] { world_->AdvanceMeshLodTransitions(1.0f / 60.0f); });
    DrawRequests();
    timer_.Time(demo::kLightTiling, [&] { TileLights(); });
    timer_.Time(demo::kDecals, [&] { decalCounts_ = decals_->Frame(frame, camera_.position); });
    const double frameMs = StageTimer::Milliseconds(frameStart);
    const SystemCounts after = SystemCounts::Now();
    r_.frameMs.push_back(frameMs);
    RecordFrame(before, after);
    Render(frame, last);
    Check(frame, last);
    HostFunctions::Instance().EndFrame();  // the frame's Temp and TempJob memory goes back
    r_.liveBytesPerFrame.push_back(MemoryInUse());
    if (o_.progress) ProgressBar(frame + 1, o_.frames);
  }

  void Finish() {
    if (churn_) r_.churn = churn_->Counts();
  }

 private:
  template <class Work>
  void Once(const char* name, Work&& stage) {
    const auto start = StageTimer::Clock::now();
    stage();
    r_.setupMs.push_back({name, StageTimer::Milliseconds(start)});
  }

  // --- once ---

  void ImportMeshes() {
    demo::MeshImport import = demo::ImportMeshes(settings_);
    r_.meshImport = import.counts;
    meshes_ = std::move(import.meshes);
    if (!r_.meshImport.verified) throw std::runtime_error("the imported meshes do not match their source");
  }

  void ImportAssets() {
    demo::AssetImport imported = demo::ImportAssets(o_.assets, settings_, meshes_.size());
    for (demo::ConvertedMesh& mesh : imported.meshes) meshes_.push_back(std::move(mesh));
    assets_ = std::move(imported.assets);
    assets_.only = o_.assetsOnly;
    r_.assetImport = imported.counts;
  }

  void RegisterMaterials() {
    batching_ = std::make_unique<BatchingState>(BatchingOptions{.registrationCapacity = 64,
                                                                .variant = o_.variant,
                                                                .threads = o_.threads,
                                                                .allocator = o_.batchingAllocator});
    batching_->Register(city_.scene);
    r_.reassignedRenderers = demo::ClassifyMaterials(settings_, *batching_, city_.scene);
  }

  void AddInstances() {
    world_ = std::make_unique<InstanceWorld>(InstanceWorldOptions{.instances = arrays_.InstanceSlotCount(),
                                                                  .sharedInstances = arrays_.RendererCount(),
                                                                  .lodGroups = static_cast<int32_t>(city_.groups.size()),
                                                                  .cameraKeys = {demo::kCameraKey},
                                                                  .variant = o_.variant,
                                                                  .threads = o_.threads});
    world_->AddLodGroups(city_.groups);
    handles_ = world_->AddRenderers(arrays_);
  }

  void CountScene() {
    r_.instanceCount = arrays_.InstanceSlotCount();
    r_.rendererCount = arrays_.RendererCount();
    r_.lodGroupCount = static_cast<int32_t>(city_.groups.size());
    r_.meshCount = static_cast<int32_t>(city_.scene.meshes.size());
    r_.materialCount = static_cast<int32_t>(city_.scene.materials.size());
    r_.movingInstances = static_cast<int32_t>(city_.movingSlots.size());
    r_.mirroredInstances = city_.mirrored;
    for (int32_t renderer = 0; renderer < r_.rendererCount; ++renderer) {
      if (city_.scene.meshes[city_.scene.renderers[renderer].mesh].lodLevels > 1) {
        meshLodRows_ += arrays_.instancesCount[renderer];
      }
    }
  }

  // The per-frame lists at the most a frame can hold, so that no frame
  // grows them: a steady frame takes nothing from the system.
  void ReserveFrameState() {
    int32_t instances = 0;
    int64_t drawInstances = 0;
    for (int32_t renderer = 0; renderer < r_.rendererCount; ++renderer) {
      instances = std::max(instances, arrays_.instancesCount[renderer]);
      drawInstances = std::max(drawInstances, MostDrawInstances(city_.scene, city_.scene.renderers[renderer]));
    }
    constexpr int32_t kRenderers = 8;  // RenderersToStreamOut
    returningHandles_.reserve(static_cast<size_t>(kRenderers) * instances);
    positions_.reserve(static_cast<size_t>(kRenderers * drawInstances));
    chosen_.reserve(kRenderers);
    batching_->ReserveScratch(static_cast<size_t>(kRenderers) * instances);
    movedHandles_.reserve(city_.movingSlots.size());
    movedMatrices_.reserve(city_.movingSlots.size());
    movedGroups_.reserve(city_.groups.size() / 16 + 1);
  }

  // Decals around the camera's path.
  void PlaceDecals() {
    const Camera first = demo::CameraAt(city_, 0);
    const float pathLength = 3.0f * static_cast<float>(o_.frames) + std::min(demo::kFarPlane, city_.size);
    const float width = std::min(city_.size, 400.0f);
    decals_ = std::make_unique<demo::CityDecals>(o_.decals, float3{first.position.x, 0, first.position.z - 0.5f * width},
                                                 std::min(pathLength, city_.size), width, o_.seed + 11, settings_);
  }

  // --- each frame ---

  // Transform upload and moved bits: every fourth vehicle waits at a light
  // in turn, and stops moving.
  // Three in four of the moving instances move each frame.
  void Animate(int32_t frame) {
    movedHandles_.clear(), movedMatrices_.clear();
    for (size_t k = 0; k < city_.movingSlots.size(); ++k) {
      if ((k + frame) % 4 == 0) continue;
      movedHandles_.push_back(handles_[city_.movingSlots[k]]);
      movedMatrices_.push_back(demo::Moved(city_.movingBase[k], frame));
    }
  }

  void MoveInstances() {
    stopped_ = world_->AdvanceMovedBits();
    world_->UploadTransforms(movedHandles_, movedMatrices_, movedUploads_);
  }

  void MoveLodGroups(int32_t frame) {
    movedGroups_.clear();
    for (size_t g = frame % 16; g < city_.groups.size(); g += 16) movedGroups_.push_back(city_.groups[g]);
    world_->MoveLodGroups(movedGroups_);
  }

  // A camera request and a four-cascade shadow request through the draw
  // pipeline, into results kept from frame to frame.
  void DrawRequests() {
    SetCameraRequest(camera_, cameraRequest_);
    SetDirectionalShadowRequest(camera_, demo::kSunDirection, cascades_, shadowRequest_);
    const CullingTables tables = world_->Tables();
    const DrawSources sources = Sources();
    pipeline_->ResetIndirect();
    auto start = StageTimer::Clock::now();
    pipeline_->Run(sources, tables, cameraRequest_, cameraDraws_,
                   {.adjustCulling = [](CullingJobData& data) { data.trackMeshLodTransitions = 1; }});
    timer_.Request(demo::kCameraRequest, StageTimer::Milliseconds(start), cameraDraws_.times);
    start = StageTimer::Clock::now();
    pipeline_->Run(sources, tables, shadowRequest_, shadowDraws_, {.crossFadeBit = false});
    timer_.Request(demo::kShadowRequest, StageTimer::Milliseconds(start), shadowDraws_.times);
    if (!cameraDraws_.ok || !shadowDraws_.ok) throw std::runtime_error("a kernel of the draw pipeline aborted");
  }

  // The lights and probes the camera sees, culled against its frustum as
  // an engine culls them, then tiled. The tiling's item k is the visible
  // list's k, not the scene's.
  void TileLights() {
    // The camera the renderer draws through, over a grid of the picture's size.
    const lighting::TilingView view = lighting::TilingViewOf(camera_);
    const lighting::TilingSettings settings = {.width = demo::kFrameWidth, .height = demo::kFrameHeight,
                                              .tileSize = demo::kFrameTileSize};
    tiling_.Cull({&view, 1}, settings, lights_.lights, lights_.probes);
    if (!tiling_.Run(o_.variant, o_.threads)) throw std::runtime_error("a light tiling kernel aborted");
  }

  // Waves of renderers streamed in and out, lights and probes moved, decals
  // replaced (--churn); the draw offsets are assigned again below.
  void StreamContent(int32_t frame) {
    const auto start = StageTimer::Clock::now();
    const float3 ahead = camera_.position + 60.0f * camera_.forward;
    churn_->Frame(frame, {ahead.x, 0, ahead.z}, streamedUploads_);
    streamedUploadsPending_ = true;
    r_.streamingMs.push_back(StageTimer::Milliseconds(start));
  }

  // A few renderers leave draw batching (streamed out) and come back: their
  // draw instances found with the library's query and removed, then their
  // draw batches created again.
  void RenderersOutAndBack(int32_t frame) {
    RenderersToStreamOut(frame, r_.rendererCount, chosen_);
    returningHandles_.clear();
    int64_t bound = 0;
    for (int32_t renderer : chosen_) {
      const auto first = handles_.begin() + arrays_.instancesOffset[renderer];
      returningHandles_.insert(returningHandles_.end(), first, first + arrays_.instancesCount[renderer]);
      bound += MostDrawInstances(city_.scene, city_.scene.renderers[renderer]);
    }
    batching_->FindDrawInstances(returningHandles_, bound, positions_);
    batching_->RemoveDrawInstanceIndices(positions_);
    const int32_t kept = batching_->drawInstances.Length();
    returning_.Assign(city_.scene, chosen_);
    batching_->CreateDrawBatches(returning_, returningHandles_);
    batching_->AssignDrawOffsets(drawBatchIndices_);
    removal_ = {.renderers = static_cast<int64_t>(chosen_.size()),
                .removedDrawInstances = static_cast<int64_t>(positions_.size()),
                .addedDrawInstances = batching_->drawInstances.Length() - kept};
  }

  // The frame's times, floors and what it took from the system.
  void RecordFrame(const SystemCounts& before, const SystemCounts& after) {
    const CullingTables tables = world_->Tables();
    const DrawTableSizes sizes = {.rows = tables.rowCount,
                                  .handles = tables.handleCapacity,
                                  .sharedRows = r_.rendererCount,
                                  .lodGroups = r_.lodGroupCount,
                                  .meshLodRows = meshLodRows_,
                                  .drawInstances = batching_->drawInstances.Length(),
                                  .drawBatches = batching_->drawBatches.Length(),
                                  .drawRanges = batching_->drawRanges.Length()};
    const size_t tilingBuffers = tiling_.tileRanges.size() * sizeof(TileRange) +
                                 tiling_.depthRanges.size() * sizeof(DepthRange) +
                                 (tiling_.tileMasks.size() + tiling_.binWords.size()) * sizeof(uint32_t);
    timer_.EndFrame({.tables = sizes,
                     .camera = RequestSizes(cameraDraws_, true),
                     .shadow = RequestSizes(shadowDraws_, false),
                     .cameraFilled = cameraDraws_.filledBatchInstanceHandles,
                     .shadowFilled = shadowDraws_.filledBatchInstanceHandles,
                     .uploadedTransforms = movedUploads_.Count(),
                     .movedLodGroups = static_cast<int64_t>(movedGroups_.size()),
                     .lights = static_cast<int64_t>(tiling_.lights.size()),
                     .probes = static_cast<int64_t>(tiling_.probes.size()),
                     .tilingBufferBytes = static_cast<int64_t>(tilingBuffers),
                     .decals = o_.decals,
                     .decalsRebuilt = decalCounts_.rebuilt,
                     .decalsDrawn = decalCounts_.drawn,
                     .removal = removal_},
                    r_.stageMs, r_.stageFloorMs, r_.frameFloorMs);
    r_.hostAllocationsPerFrame.push_back(before.host < 0 ? -1 : after.host - before.host);
    r_.heapAllocationsPerFrame.push_back(before.heap < 0 ? -1 : after.heap - before.heap);
    r_.minorFaultsPerFrame.push_back(after.faults - before.faults);
  }

  static DrawRequestSizes RequestSizes(const DrawResult& result, bool trackMeshLods) {
    return {.trackMeshLods = trackMeshLods,
            .drawn = result.DrawnInstances(),
            .indirectDrawn = static_cast<int64_t>(result.indirectVisible.size()),
            .binSlots = result.binSlotsUsed,
            .directCommands = static_cast<int64_t>(result.directCommands.size()),
            .indirectCommands = static_cast<int64_t>(result.indirectCommands.size())};
  }

  // The camera's view drawn from the frame's outputs, after its CPU stages
  // and timed apart from them; the last frame's picture is kept. The GPU
  // gets every frame's transform uploads, drawn or not.
  void Render(int32_t frame, bool last) {
    if (!render_) return;  // nothing draws: the uploads go nowhere
    const auto start = StageTimer::Clock::now();
    const std::array<int32_t, 2> bases = Sources().kindBaseIndices;
    if (!firstUploadsSent_) render_->UploadTransforms(firstUploads_, bases), firstUploadsSent_ = true;
    if (streamedUploadsPending_) render_->UploadTransforms(streamedUploads_, bases), streamedUploadsPending_ = false;
    render_->UploadTransforms(movedUploads_, bases);
    if (!last && frame % std::max(1, o_.renderEvery) != 0) return;
    const renderer::Image image = render_->Render(camera_, cameraDraws_, tiling_, o_.tileOverlay);
    r_.renderMs.push_back(StageTimer::Milliseconds(start));
    if (!last) return;
    r_.framePng = (std::filesystem::path(o_.outDir) / "frame.png").string();
    demo::WritePng(image, r_.framePng);
  }

  // The reference checks, between frames: every frame with --check, else
  // the last one (and every kChurnCheckInterval frames while streaming).
  void Check(int32_t frame, bool last) {
    const auto start = StageTimer::Clock::now();
    const bool check = last || o_.check || (churn_ && frame % kChurnCheckInterval == 0);
    const CullingTables tables = world_->Tables();
    const DrawSources sources = Sources();
    r_.camera = demo::CheckRequest(sources, tables, cameraDraws_, handles_, check);
    r_.shadow = demo::CheckRequest(sources, tables, shadowDraws_, handles_, check);
    if (check) r_.everyFrameMatched = r_.everyFrameMatched && r_.camera.matchesReference && r_.shadow.matchesReference;
    if (last) ReportLastFrame();
    r_.checkMs += StageTimer::Milliseconds(start);
  }

  void ReportLastFrame() {
    r_.uploadedTransforms = movedUploads_.Count();
    r_.stoppedInstances = stopped_;
    r_.runningMeshLodTransitions = world_->RunningMeshLodTransitions();
    r_.removedRenderers = static_cast<int32_t>(removal_.renderers);
    r_.decalsDrawn = decalCounts_.drawn, r_.decalBatches = decalCounts_.batches, r_.decalsRebuilt = decalCounts_.rebuilt;
    r_.drawInstances = batching_->drawInstances.Length();
    r_.drawBatches = batching_->drawBatches.Length();
    r_.drawRanges = batching_->drawRanges.Length();
    r_.cameraDrawsPerMeshLevel = demo::DrawsPerMeshLevel(city_.scene, cameraDraws_);
    r_.visibleLights = static_cast<int32_t>(tiling_.lights.size());
    r_.visibleProbes = static_cast<int32_t>(tiling_.probes.size());
    const demo::TileCounts tiles = demo::CheckTiles(tiling_);
    r_.tileColumns = tiles.columns, r_.tileRows = tiles.rows;
    r_.tileCounts = tiles.fromRanges, r_.tileMaskPopcounts = tiles.fromMasks;
    r_.tileMin = tiles.min, r_.tileMax = tiles.max, r_.tileMean = tiles.mean;
    r_.lightTilesPng = (std::filesystem::path(o_.outDir) / "light-tiles.png").string();
    r_.cullingPng = (std::filesystem::path(o_.outDir) / "culling.png").string();
    demo::WriteLightTiles(r_, r_.lightTilesPng);
    demo::WriteCullingMap({city_, arrays_, handles_, cameraDraws_, shadowDraws_, camera_, shadowRequest_}, r_.cullingPng);
  }

  const FrameDemoOptions& o_;
  FrameDemoResult& r_;
  const demo::StageSettings settings_;
  StageTimer timer_;

  // The city, and the kit's subsystems it lives in.
  std::vector<demo::ConvertedMesh> meshes_;
  demo::CityAssets assets_;
  demo::City city_;
  demo::CityLights lights_;
  RendererGroupArrays arrays_;
  std::unique_ptr<BatchingState> batching_;
  std::unique_ptr<InstanceWorld> world_;
  std::vector<InstanceHandle> handles_;  // per instance slot of arrays_
  std::vector<int32_t> drawBatchIndices_;
  std::unique_ptr<demo::CityDecals> decals_;
  std::unique_ptr<OwnedParallelHashMap> batchIDHash_;
  std::unique_ptr<DrawPipeline> pipeline_;
  std::unique_ptr<demo::RenderStage> render_;
  std::unique_ptr<demo::ChurnStage> churn_;

  // The frame's state, kept from frame to frame so that a steady frame
  // allocates nothing.
  Camera camera_;
  CullingRequest cameraRequest_, shadowRequest_;
  const CascadeOptions cascades_;
  DrawResult cameraDraws_, shadowDraws_;
  lighting::LightTiling tiling_;
  TransformUploadList firstUploads_, movedUploads_, streamedUploads_;
  bool firstUploadsSent_ = false, streamedUploadsPending_ = false;
  std::vector<InstanceHandle> movedHandles_, returningHandles_;
  std::vector<float4x4> movedMatrices_;
  std::vector<LodGroup> movedGroups_;
  std::vector<int32_t> chosen_, positions_;
  RendererGroupArrays returning_;
  demo::CityDecals::FrameCounts decalCounts_;
  RemovalSizes removal_;
  int64_t meshLodRows_ = 0;
  int32_t stopped_ = 0;
};

namespace {

// The 95th percentile by the nearest rank.
double Percentile95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t rank = (95 * values.size() + 99) / 100;
  return values[std::max<size_t>(rank, 1) - 1];
}

// Per window of kMemoryWindowFrames frames: the peak of the memory in use,
// and the mean and 95th percentile of the frame and of every stage. The
// memory plateaus (and the frame time holds) when no later window's peak
// (mean frame) is more than kMemoryPlateauTolerance above the first one's.
void SummariseWindows(FrameDemoResult& r) {
  for (size_t first = 0; first < r.liveBytesPerFrame.size(); first += kMemoryWindowFrames) {
    const size_t end = std::min(first + kMemoryWindowFrames, r.liveBytesPerFrame.size());
    r.windowPeakBytes.push_back(*std::max_element(r.liveBytesPerFrame.begin() + first, r.liveBytesPerFrame.begin() + end));
  }
  for (int64_t peak : r.windowPeakBytes) {
    const double limit = (1 + kMemoryPlateauTolerance) * static_cast<double>(r.windowPeakBytes.front());
    r.memoryPlateaued = r.memoryPlateaued && static_cast<double>(peak) <= limit;
  }
  for (size_t first = 0; first < r.frameMs.size(); first += kMemoryWindowFrames) {
    const size_t end = std::min(first + kMemoryWindowFrames, r.frameMs.size());
    FrameDemoResult::TimeWindow window{static_cast<int32_t>(first), static_cast<int32_t>(end - first), {}, {}};
    for (size_t s = 0; s <= r.stageMs.size(); ++s) {
      const std::vector<double>& all = s < r.stageMs.size() ? r.stageMs[s] : r.frameMs;
      const std::vector<double> values(all.begin() + first, all.begin() + end);
      double sum = 0;
      for (double v : values) sum += v;
      window.meanMs.push_back(sum / static_cast<double>(values.size()));
      window.p95Ms.push_back(Percentile95(values));
    }
    r.windows.push_back(std::move(window));
  }
  for (const FrameDemoResult::TimeWindow& w : r.windows) {
    r.frameTimeFlat = r.frameTimeFlat && w.meanMs.back() <= (1 + kMemoryPlateauTolerance) * r.windows.front().meanMs.back();
  }
}

// The run on the other worker count for compareThreads: the same city,
// drawn and written nowhere.
struct OtherWorkers {
  FrameDemoOptions options;
  FrameDemoResult result;
  FrameDemo demo;

  explicit OtherWorkers(const FrameDemoOptions& main)
      : options(Others(main)), demo(options, result) {
    demo.SetUp();
  }

  static FrameDemoOptions Others(FrameDemoOptions o) {
    o.threads = o.threads == 1 ? 2 : 1;
    o.progress = false, o.render = false, o.tileOverlay = false;
    return o;
  }
};

}  // namespace

FrameDemoResult RunFrameDemo(const FrameDemoOptions& options) {
  HostFunctions& functions = HostFunctions::Instance();
  MessageCounter messages;
  FrameDemoResult result;
  try {
    FrameDemo demo(options, result);
    demo.SetUp();
    const std::unique_ptr<OtherWorkers> other = options.compareThreads ? std::make_unique<OtherWorkers>(options) : nullptr;
    for (int32_t frame = 0; frame < options.frames; ++frame) {
      // Which run goes first alternates, so that neither always follows the other's drawing and checks.
      if (other && frame % 2 == 0) other->demo.RunFrame(frame, false);
      demo.RunFrame(frame, frame + 1 == options.frames);
      if (other && frame % 2 == 1) other->demo.RunFrame(frame, false);
    }
    demo.Finish();
    SummariseWindows(result);
    if (other) {
      result.everyFrameMatched = result.everyFrameMatched && other->result.everyFrameMatched;
      result.otherWorkers = std::make_shared<const FrameDemoResult>(std::move(other->result));
    }
    result.ok = true;
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  // A kernel that aborted could not give its own scratch back.
  functions.EndFrame();
  result.libraryAborts = messages.aborts;
  if (messages.aborts > 0) {
    result.ok = false;
    result.error = (result.error.empty() ? "" : result.error + "; ") + "the library aborted: " + messages.firstAbort;
  }
  result.peakBytes = result.liveBytesPerFrame.empty()
                         ? demo::HeapBytesInUse()
                         : *std::max_element(result.liveBytesPerFrame.begin(), result.liveBytesPerFrame.end());
  if (result.ok) {
    result.frameJson = (std::filesystem::path(options.outDir) / "frame.json").string();
    result.stagesPng = (std::filesystem::path(options.outDir) / "stages.png").string();
    try {
      std::vector<const FrameDemoResult*> runs = {&result};
      if (result.otherWorkers) runs.push_back(result.otherWorkers.get());
      demo::WriteStageChart(runs, result.stagesPng);
      demo::WriteFrameJson(options, result, result.frameJson);
    } catch (const std::exception& error) {
      result.ok = false;
      result.error = error.what();
    }
  }
  return result;
}

std::vector<std::string> FrameDemoStageNames() {
  std::vector<std::string> names;
  for (size_t s = 0; s < demo::kStageCount; ++s) names.push_back(demo::StageName(static_cast<Stage>(s)));
  return names;
}

FrameDemoSession::FrameDemoSession(const FrameDemoOptions& options) : options_(options) {
  options_.progress = false;
  options_.check = false;
  demo_ = std::make_unique<FrameDemo>(options_, result_);
  demo_->SetUp();
}

FrameDemoSession::~FrameDemoSession() = default;

DrawSources FrameDemoSession::Sources() const { return demo_->Sources(); }

void FrameDemoSession::RunFrame() { demo_->RunFrame(frames_++ % std::max(options_.frames, 1), false); }

}  // namespace skarp::host
