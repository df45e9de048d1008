// The draw pipeline driven by random sequences of draw batching changes on
// a small scene: renderers registered into batching (first time or back
// after a removal), removed from it, instances moved, mirrored or given
// other mesh-LOD settings, and camera and shadow requests in between, some
// with small-mesh culling and some with split statistics. Every request
// must draw exactly what the straightforward reference says
// (host/integration/draw_check.h) and count what it drew, and no kernel may
// abort, except the output layout when the host refuses one of the output
// arrays.
//
// Input (read with FuzzedDataProvider): the CPU variant and worker count,
// the renderers (mesh, materials, flags, LOD group, instances), which of
// them start in batching, then the operations and their operands.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "integration/batching_state.h"
#include "integration/draw_check.h"
#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "testing/scene_fixtures.h"

using namespace skarp;
using namespace skarp::fuzz;
using host::Scene;
using host::SceneRenderer;

namespace {

constexpr int kMaxRenderers = 10, kMaxInstances = 6, kMaxOperations = 12, kLodGroups = 3;
constexpr const char* kOutputRefused = "The host's Malloc returned no memory for the draw output arrays.";

// Made once: a pipeline per variant (small shared indirect buffers, so that
// requests also fall back to direct output), and the batch identifiers.
struct Fixed {
  std::vector<std::unique_ptr<host::DrawPipeline>> pipelines;
  UnsafeParallelHashMap batchIDs = host::CreateBatchIDHash();
  Fixed() {
    for (Variant variant : Variants()) {
      pipelines.push_back(std::make_unique<host::DrawPipeline>(host::DrawPipelineOptions{
          .variant = variant, .threads = 1, .indirectVisibleCapacity = 48, .indirectCommandCapacity = 6}));
    }
  }
};

Scene MakeScene(FuzzedDataProvider& in) {
  Scene scene = host::DrawCheckCatalogue();
  // One more material, without an id: a renderer using it is partly drawn.
  scene.materials.push_back({.id = 0});
  const int renderers = in.ConsumeIntegralInRange(1, kMaxRenderers);
  for (int r = 0; r < renderers; ++r) {
    SceneRenderer renderer;
    renderer.group = 100 + r;
    renderer.mesh = in.ConsumeIntegralInRange(0, 3);
    // Now and then one material more than the mesh has sub-meshes.
    const int slots = scene.meshes[renderer.mesh].subMeshCount + (in.ConsumeIntegralInRange(0, 7) == 0 ? 1 : 0);
    for (int s = 0; s < slots; ++s) renderer.materials.push_back(in.ConsumeIntegralInRange(0, 5));
    renderer.layer = in.ConsumeIntegralInRange(0, 1);
    renderer.packed = static_cast<uint32_t>(in.ConsumeIntegralInRange(0, 2)) << kPackedRendererMotionShift;
    if (in.ConsumeBool()) renderer.packed |= kPackedRendererRangeFlag;
    if (in.ConsumeBool()) {
      renderer.lodGroup = 7000 + in.ConsumeIntegralInRange(0, kLodGroups - 1);
      renderer.packed |= (1u << in.ConsumeIntegralInRange(0, 2)) << kPackedRendererLodMaskShift;
    }
    const int instances = in.ConsumeIntegralInRange(1, kMaxInstances);
    for (int i = 0; i < instances; ++i) {
      float4x4 m = host::Translation(in.ConsumeFloatingPointInRange(-60.0f, 60.0f), in.ConsumeFloatingPointInRange(0.0f, 8.0f),
                                     in.ConsumeFloatingPointInRange(-20.0f, 150.0f));
      const float scale = in.ConsumeFloatingPointInRange(0.3f, 3.0f);
      m.c0 = {in.ConsumeBool() ? -scale : scale, 0, 0, 0};
      m.c1 = {0, scale, 0, 0};
      m.c2 = {0, 0, scale, 0};
      renderer.instances.push_back(m);
    }
    scene.renderers.push_back(std::move(renderer));
  }
  return scene;
}

struct World {
  Scene scene;
  std::vector<int32_t> firstSlot;  // per renderer
  std::unique_ptr<host::InstanceRows> rows;
  std::unique_ptr<host::BatchingState> batching;
  std::vector<bool> inBatching;
  std::vector<int32_t> rendererOfHandle;
  std::vector<int32_t> drawBatchIndices;
  bool offsetsStale = true;

  int32_t Renderers() const { return static_cast<int32_t>(scene.renderers.size()); }

  // Renderers into batching (registered for the first time or back).
  void Register(const std::vector<int32_t>& renderers) {
    Scene part{scene.meshes, scene.materials, {}};
    std::vector<InstanceHandle> handles;
    for (int32_t r : renderers) {
      part.renderers.push_back(scene.renderers[r]);
      for (size_t i = 0; i < scene.renderers[r].instances.size(); ++i) handles.push_back(rows->instances[firstSlot[r] + i]);
      inBatching[r] = true;
    }
    batching->CreateDrawBatches(host::RendererGroupArrays(part), handles);
    offsetsStale = true;
  }

  // The draw instances of the renderers leave batching; the library's query
  // must find the positions the straightforward scan finds.
  void Remove(const std::vector<int32_t>& renderers) {
    std::vector<int32_t> positions;
    for (int32_t p = 0; p < batching->drawInstances.Length(); ++p) {
      const int32_t r = rendererOfHandle[batching->drawInstances[p].instance];
      if (std::find(renderers.begin(), renderers.end(), r) != renderers.end()) positions.push_back(p);
    }
    std::vector<InstanceHandle> handles;
    for (int32_t r : renderers) {
      for (size_t i = 0; i < scene.renderers[r].instances.size(); ++i) handles.push_back(rows->instances[firstSlot[r] + i]);
    }
    FUZZ_CHECK(batching->FindDrawInstances(handles, batching->drawInstances.Length()) == positions);
    for (int32_t r : renderers) inBatching[r] = false;
    batching->RemoveDrawInstanceIndices(positions);
    offsetsStale = true;
  }

  // An instance moves, turns mirrored or back, or gets other mesh-LOD settings.
  void ChangeInstance(FuzzedDataProvider& in) {
    const int32_t row = in.ConsumeIntegralInRange(0, rows->instanceCount - 1);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        rows->worldAABBs[row].center = {in.ConsumeFloatingPointInRange(-60.0f, 60.0f), in.ConsumeFloatingPointInRange(0.0f, 8.0f),
                                        in.ConsumeFloatingPointInRange(-20.0f, 150.0f)};
        rows->movedWords[row / 64] |= uint64_t{1} << (row % 64);
        break;
      case 1: rows->flippedWords[row / 64] ^= uint64_t{1} << (row % 64); break;
      case 2: rows->meshLodSettings[row] = {in.ConsumeIntegralInRange(-1, 3), in.ConsumeFloatingPointInRange(-2.0f, 2.0f)}; break;
      default:
        rows->storedMeshLods[row] = in.ConsumeBool() ? 255 : static_cast<uint8_t>(in.ConsumeIntegralInRange(0, 3));
        rows->meshLodTransitions[row] = in.ConsumeIntegral<uint8_t>();
    }
  }

  void Request(FuzzedDataProvider& in, host::DrawPipeline& pipeline, const UnsafeParallelHashMap& batchIDs) {
    if (offsetsStale) drawBatchIndices = batching->AssignDrawOffsets();
    offsetsStale = false;
    host::DrawSources sources = host::SourcesOf(*batching, drawBatchIndices, &batchIDs);
    const host::Camera camera =
        host::Camera::LookingAlong({in.ConsumeFloatingPointInRange(-30.0f, 30.0f), in.ConsumeFloatingPointInRange(1.0f, 20.0f),
                            in.ConsumeFloatingPointInRange(-40.0f, 0.0f)},
                           {in.ConsumeFloatingPointInRange(-0.5f, 0.5f), -0.1f, 1});
    const bool shadow = in.ConsumeBool();
    host::CullingRequest request =
        shadow ? host::DirectionalShadowRequest(camera, {0.4f, -1, 0.3f}) : host::CameraRequest(camera);
    host::DrawRequestOptions options;
    options.crossFadeBit = in.ConsumeBool();
    options.motionBit = in.ConsumeBool();
    options.indirect = in.ConsumeBool();
    if (in.ConsumeBool()) pipeline.ResetIndirect();
    options.statistics = in.ConsumeBool();
    // Small-mesh culling for the renderers flagged for it: off, or a
    // threshold at which the scene's boxes fade out within its distances.
    const float smallMeshThreshold = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.001f, 0.2f) : 0.0f;
    options.adjustCulling = [smallMeshThreshold](CullingJobData& data) {
      data.trackMeshLodTransitions = 1;
      data.minScreenRelativeSize = smallMeshThreshold;
    };
    // Now and then the host has no memory for one of the output arrays
    // (the first to the fourth it is asked for): the request must end
    // through the host, and nothing it took may stay allocated.
    const int refused = in.ConsumeIntegralInRange(0, 15) - 12;  // an input that ran out refuses nothing
    TestHost& host = TestHost::Instance();
    if (refused >= 0) {
      host.refusal.when = [served = refused](const host::AllocationRequest& r) mutable {
        return r.source == host::AllocationSource::Untracked && r.handle.index == kAllocatorTempJob && served-- <= 0;
      };
    }
    const host::CullingTables tables = rows->Tables();
    const host::DrawResult result = pipeline.Run(sources, tables, request, options);
    host.refusal.when = nullptr;
    if (refused >= 0 && !result.ok) {
      const auto aborts = host.messages.TakeAborts();
      FUZZ_CHECK(aborts.size() == 1 && aborts[0].message == kOutputRefused);
      return;
    }
    FUZZ_CHECK(result.ok);
    const std::vector<host::DrawnInstance> drawn = host::DrawnInstances(sources, result);
    FUZZ_CHECK(drawn == host::ReferenceDrawnInstances(sources, tables, result));
    if (options.statistics) {
      const std::vector<SplitStatistics> expected = host::ReferenceSplitStatistics(sources, result, drawn);
      FUZZ_CHECK(result.splitStats.size() == expected.size());
      FUZZ_CHECK(std::memcmp(result.splitStats.data(), expected.data(), expected.size() * sizeof(SplitStatistics)) == 0);
    }
  }
};

// Some of the renderers that are (or are not) in batching.
std::vector<int32_t> Pick(FuzzedDataProvider& in, const World& world, bool inBatching) {
  std::vector<int32_t> picked;
  for (int32_t r = 0; r < world.Renderers(); ++r) {
    if (world.inBatching[r] == inBatching && in.ConsumeBool()) picked.push_back(r);
  }
  return picked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  static Fixed fixed;
  const int64_t liveAtStart = host.memory.LiveAllocations();
  FuzzedDataProvider in(bytes, size);
  const size_t v = in.ConsumeIntegralInRange<size_t>(0, Variants().size() - 1);
  host::DrawPipeline& pipeline = *fixed.pipelines[v];
  // The shared indirect buffers start empty: what an input draws must not
  // depend on the inputs before it.
  pipeline.ResetIndirect();
  {
    World world;
    world.scene = MakeScene(in);
    int32_t instances = 0;
    for (const SceneRenderer& r : world.scene.renderers) {
      world.firstSlot.push_back(instances);
      for (size_t i = 0; i < r.instances.size(); ++i) world.rendererOfHandle.push_back(static_cast<int32_t>(world.firstSlot.size()) - 1);
      instances += static_cast<int32_t>(r.instances.size());
    }
    world.rows = std::make_unique<host::InstanceRows>(instances, world.Renderers());
    // Handles are 2 x slot; the odd ones name no instance.
    std::vector<int32_t> byHandle(2 * world.rendererOfHandle.size() + 1, -1);
    for (size_t slot = 0; slot < world.rendererOfHandle.size(); ++slot) byHandle[2 * slot] = world.rendererOfHandle[slot];
    world.rendererOfHandle = std::move(byHandle);
    std::unordered_map<EntityId, int32_t> groups;
    for (int32_t g = 0; g < kLodGroups; ++g) {
      const float x = in.ConsumeFloatingPointInRange(-50.0f, 50.0f);
      world.rows->lodGroups.push_back(host::DrawCheckLodGroup({x, 2, in.ConsumeFloatingPointInRange(0.0f, 120.0f)}));
      groups[7000 + g] = g;
    }
    host::FillInstanceRows(world.scene, *world.rows, groups);
    for (int32_t r = 0; r < world.Renderers(); ++r) {
      if (in.ConsumeBool()) world.rows->flags[r].instanceFlags |= kInstanceFlagSmallMeshCulling;
    }
    // One thread: waking workers would cost more than the input; the
    // concurrency tests race the batching kernels.
    world.batching = std::make_unique<host::BatchingState>(
        host::BatchingOptions{.registrationCapacity = 16, .variant = Variants()[v], .threads = 1});
    world.batching->Register(world.scene);
    world.inBatching.assign(world.Renderers(), false);
    world.Register(Pick(in, world, false));

    for (int op = 0; op < kMaxOperations && in.remaining_bytes() > 0; ++op) {
      switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: world.Register(Pick(in, world, false)); break;
        case 1: world.Remove(Pick(in, world, true)); break;
        case 2:
        case 3: world.ChangeInstance(in); break;
        default: world.Request(in, pipeline, fixed.batchIDs);
      }
    }
    world.Request(in, pipeline, fixed.batchIDs);
  }
  FUZZ_CHECK(host.memory.LiveAllocations() == liveAtStart);
  Settle(host);
  return 0;
}
