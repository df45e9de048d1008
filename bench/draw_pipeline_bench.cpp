// A whole culling request, set-up to emission, for 1M instances in 20k draw
// batches: a camera view and a 4-cascade shadow view, on one and two
// workers, both variants. Reported as milliseconds per request (wall time)
// with each stage's share. In-run references, on one thread: a memcpy of
// the request's output bytes (commands and visible lists), and a memcpy of
// the draw instance list, which the fill stage must read whole.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "testing/test_host.h"
#include "testing/scene_fixtures.h"

namespace {

using skarp::host::DrawPipeline;
using skarp::host::DrawResult;
using skarp::host::Variant;

// Measures the draw pipeline from end to end over one synthetic scene. World builds the scene
// once, registers it, turns it into draw batches and gathers the sources a request reads.
// BM_DrawRequest then runs a camera or shadow request against it in each iteration and adds up the
// stage times the pipeline returns. Those times, not the loop's own clock, are what the benchmark
// reports. After the loop, the sizes in the last result decide how many bytes the output memcpy
// copies.
constexpr int kMeshes = 5000;  // two sub-meshes each, two materials: 20k batches
constexpr int kRenderers = 20000;
constexpr int kInstancesPerRenderer = 52;  // 1,040,000 instances

struct World {
  skarp::host::Scene scene;
  std::unique_ptr<skarp::host::RendererGroupArrays> arrays;
  skarp::host::BatchingState batching{{.registrationCapacity = 1 << 14, .threads = 2}};
  std::unique_ptr<skarp::host::InstanceRows> rows;
  std::vector<int32_t> drawBatchIndices;
  skarp::UnsafeParallelHashMap batchIDs = skarp::host::CreateBatchIDHash();
  skarp::host::DrawSources sources;
  skarp::host::Camera camera = skarp::host::Camera::LookingAlong({0, 20, -500}, {0, -0.05f, 1});

  World() {
    std::mt19937 random(71);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int m = 0; m < kMeshes; ++m) scene.meshes.push_back({.id = 10 + m, .subMeshCount = 2});
    scene.materials = {{.id = 1}, {.id = 2, .packed = 0}};
    for (int r = 0; r < kRenderers; ++r) {
      skarp::host::SceneRenderer renderer;
      renderer.group = 1 + r;
      renderer.mesh = r % kMeshes;
      // Renderers 0 to 4999 take material 0, 5000 to 9999 material 1, and then the pattern
      // repeats, so every mesh meets both materials: 5000 meshes x 2 sub-meshes x 2 materials =
      // 20,000 combinations. Renderer 7500, for example, has mesh 2500 and material 1.
      const int material = (r / kMeshes) % 2;
      renderer.materials = {material, material};
      // The value cycles through 0, 1 and 2. Renderers r and r + 10000 share mesh and material but
      // differ here, since 10000 % 3 is 1.
      renderer.packed = static_cast<uint32_t>(r % 3) << skarp::kPackedRendererMotionShift;
      const float cx = 900 * u(random), cz = 900 * u(random);
      for (int i = 0; i < kInstancesPerRenderer; ++i) {
        skarp::float4x4 m = skarp::host::Translation(cx + 20 * u(random), 5 + 5 * u(random), cz + 20 * u(random));
        // Four of the 52 instances (i = 0, 16, 32 and 48) get a negative x axis, which mirrors
        // them.
        if (i % 16 == 0) m.c0.x = -1;
        renderer.instances.push_back(m);
      }
      scene.renderers.push_back(std::move(renderer));
    }
    // The camera stands at z = -500 and looks almost along +z, so its view ends near z = 400,
    // while instances spread to about 920 either way: part of the scene is out of range.
    camera.farPlane = 900;
    arrays = std::make_unique<skarp::host::RendererGroupArrays>(scene);
    batching.Register(scene);
    rows = std::make_unique<skarp::host::InstanceRows>(kRenderers * kInstancesPerRenderer, kRenderers);
    // The order matters from here: the rows must be allocated because this call takes
    // rows->instances, and the batches must exist before AssignDrawOffsets can work on them.
    batching.CreateDrawBatches(*arrays, rows->instances);
    drawBatchIndices = batching.AssignDrawOffsets();
    skarp::host::FillInstanceRows(scene, *rows);
    sources = skarp::host::SourcesOf(batching, drawBatchIndices, &batchIDs);
  }
  ~World() { skarp::host::DisposeParallelHashMap(batchIDs); }

  // Built on first use and then shared, so the costly set-up runs once and before any timed loop.
  static World& Instance() {
    static World world;
    return world;
  }
};

// Filling both vectors first touches their pages, so the single timed copy does not pay for
// first-use page faults. DoNotOptimize keeps the copy from being dropped as unused.
double MemcpyMilliseconds(size_t bytes) {
  std::vector<char> from(bytes, 1), to(bytes, 2);
  const auto start = std::chrono::steady_clock::now();
  std::memcpy(to.data(), from.data(), bytes);
  benchmark::DoNotOptimize(to.data());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_DrawRequest(benchmark::State& state, Variant variant, bool shadow) {
  World& world = World::Instance();
  const int threads = static_cast<int>(state.range(0));
  if (variant == Variant::Avx2 && !skarp::host::TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  DrawPipeline pipeline({.variant = variant, .threads = threads, .cullingBatch = 1024, .fillBatch = 1024});
  skarp::host::DrawStageTimes sum;
  DrawResult last;
  for (auto _ : state) {
    pipeline.ResetIndirect();
    skarp::host::CullingRequest request =
        shadow ? skarp::host::DirectionalShadowRequest(world.camera, {0.3f, -1, 0.4f})
               : skarp::host::CameraRequest(world.camera);
    last = pipeline.Run(world.sources, world.rows->Tables(), request, {.statistics = shadow});
    sum.setup += last.times.setup, sum.culling += last.times.culling, sum.fill += last.times.fill;
    sum.bins += last.times.bins, sum.layout += last.times.layout, sum.emission += last.times.emission;
    // SetIterationTime takes seconds, while the stage times are in milliseconds. Only the
    // pipeline's own stage times enter the figure, so ResetIndirect and building the request are
    // left out of it.
    state.SetIterationTime(last.times.Total() / 1000.0);
  }
  const double n = static_cast<double>(state.iterations()), total = sum.Total();
  state.counters["ms_per_request"] = total / n;
  state.counters["setup_%"] = 100 * sum.setup / total;
  state.counters["culling_%"] = 100 * sum.culling / total;
  state.counters["fill_%"] = 100 * sum.fill / total;
  state.counters["bins_%"] = 100 * sum.bins / total;
  state.counters["layout_%"] = 100 * sum.layout / total;
  state.counters["emission_%"] = 100 * sum.emission / total;
  state.counters["drawn"] = static_cast<double>(last.DrawnInstances());
  state.counters["commands"] = static_cast<double>(last.directCommands.size() + last.indirectCommands.size());
  const size_t outputBytes = last.directCommands.size() * sizeof(skarp::DirectDrawCommand) +
                            last.indirectCommands.size() * sizeof(skarp::IndirectDrawCommand) +
                            last.indirectArgs.size() * sizeof(skarp::IndirectDrawArgs) + last.directVisible.size() * 4 +
                            last.indirectVisible.size() * sizeof(skarp::IndirectVisibleInstance);
  state.counters["memcpy_output_ms"] = MemcpyMilliseconds(outputBytes);
  state.counters["memcpy_draw_instances_ms"] =
      MemcpyMilliseconds(size_t(world.sources.drawInstances.list->length) * sizeof(skarp::DrawInstance));
}

#define DRAW_REQUEST_BENCH(name, variant, shadow)                                                          \
  BENCHMARK_CAPTURE(BM_DrawRequest, name, variant, shadow)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond) \
      ->Iterations(5)

DRAW_REQUEST_BENCH(camera_sse2, Variant::Sse2, false);
DRAW_REQUEST_BENCH(camera_avx2, Variant::Avx2, false);
DRAW_REQUEST_BENCH(shadow4_sse2, Variant::Sse2, true);
DRAW_REQUEST_BENCH(shadow4_avx2, Variant::Avx2, true);

}  // namespace
