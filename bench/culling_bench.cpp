// CullingJob over 1M instances, a camera view (6 planes) and a 4-split
// directional shadow view, on one and two workers, both variants, as
// nanoseconds per instance (wall time). References in the same run:
//  - the memory floor: the bytes the kernel must touch per instance (handle,
//    handle-to-row entry, shared handle, world box, three output bytes: 39)
//    over memcpy's bandwidth on as many threads (bytes read plus written),
//  - the straightforward per-plane, per-split reference the tests use as
//    their oracle (host::ReferenceSplitMask), writing the same visibility byte,
//  - a plain scalar frustum loop (BM_PlainFrustumLoop): the same boxes
//    against every plane of every split (no early exit, whose mispredicted
//    branches made it twice as slow), and the split mask written at the
//    handle; it reads no other
//    table and does no LOD work, so it does less than the kernel.
//    vs_plain_loop on the kernel's one-worker rows is the kernel's time
//    over the plain loop's, both measured in the same process.
// PackInstanceTransformsJob is reported as instances per second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "integration/culling_requests.h"
#include "testing/test_host.h"
#include "testing/scene_fixtures.h"
#include "testing/reference_oracles.h"

namespace {

using skarp::JobFn;
using skarp::host::TestHost;
using skarp::host::Variant;
using Clock = std::chrono::steady_clock;

constexpr int32_t kInstances = 1 << 20;
constexpr double kBytesTouchedPerInstance = 4 + 4 + 4 + 24 + 3;

enum class ViewKind { Camera, Shadow };

struct Scene {
  skarp::host::InstanceRows rows{kInstances, 1024};
  skarp::host::CullingRequest camera, shadow;
  skarp::host::CullingSetup cameraSetup, shadowSetup;
  skarp::host::CullingOutputs out{rows};

  Scene() {
    std::mt19937 random(61);
    std::uniform_real_distribution<float> u(-1, 1), size(0.2f, 3);
    skarp::host::Camera view = skarp::host::Camera::LookingAlong({0, 10, -200}, {0, -0.05f, 1});
    view.farPlane = 400;
    for (int32_t i = 0; i < kInstances; ++i) {
      rows.worldAABBs[i] = {{400 * u(random), 30 * u(random), 400 * u(random)}, {size(random), size(random), size(random)}};
    }
    camera = skarp::host::CameraRequest(view);
    shadow = skarp::host::DirectionalShadowRequest(view, {0.3f, -1, 0.4f});
    TestHost& host = TestHost::Instance();
    const auto setup = skarp::host::entries::SetupCullingJobInput.Function();
    cameraSetup = skarp::host::RunCullingSetup(setup, camera);
    shadowSetup = skarp::host::RunCullingSetup(setup, shadow);
  }
  ~Scene() {
    skarp::host::DisposeCullingSetup(cameraSetup);
    skarp::host::DisposeCullingSetup(shadowSetup);
  }
  skarp::CullingJobData Data(ViewKind kind) {
    return skarp::host::MakeCullingJobData(kind == ViewKind::Camera ? cameraSetup : shadowSetup,
                                           kind == ViewKind::Camera ? camera : shadow, rows, out);
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

// The plain loop's nanoseconds per instance, for the kernel's rows.
std::map<ViewKind, double>& PlainLoopNs() {
  static std::map<ViewKind, double> ns;
  return ns;
}

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool Skip(benchmark::State& state, Variant variant) {
  if (variant == Variant::Avx2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return true;
  }
  return false;
}

void ReportNsPerInstance(benchmark::State& state, double seconds, int64_t instances) {
  state.counters["ns_per_instance"] = seconds * 1e9 / static_cast<double>(instances);
}

// One worker: the job runs on the benchmark thread itself, timed by that
// thread's CPU time, so the machine's other load stays out of the figure.
// Two workers: the host's pool, timed by the wall clock.
void BM_CullingJob(benchmark::State& state, Variant variant, ViewKind kind) {
  if (Skip(state, variant)) return;
  TestHost& host = TestHost::Instance();
  Scene& scene = TheScene();
  skarp::CullingJobData data = scene.Data(kind);
  const JobFn job = skarp::host::entries::CullingJob.Function(variant);
  const int threads = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    if (threads == 1) {
      skarp::host::WorkRanges ranges{};
      ranges.count = kInstances;
      ranges.batch = 1024;
      const double start = ThreadCpuSeconds();
      job(&data, nullptr, nullptr, &ranges, 0);
      seconds += ThreadCpuSeconds() - start;
    } else {
      const auto start = Clock::now();
      host.jobs.RunParallel(job, &data, kInstances, {.threads = threads, .batch = 1024});
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  ReportNsPerInstance(state, seconds, state.iterations() * int64_t{kInstances});
  if (threads == 1 && PlainLoopNs().count(kind)) {
    state.counters["vs_plain_loop"] = state.counters["ns_per_instance"] / PlainLoopNs()[kind];
  }
  int64_t visible = 0;
  for (int32_t i = 0; i < kInstances; ++i) visible += scene.out.visibilityMasks[scene.rows.instances[i]] != 0;
  state.counters["visible_fraction"] = static_cast<double>(visible) / kInstances;
}

void BM_ReferenceCulling(benchmark::State& state, ViewKind kind) {
  Scene& scene = TheScene();
  const auto& request = kind == ViewKind::Camera ? scene.camera : scene.shadow;
  const auto& setup = kind == ViewKind::Camera ? scene.cameraSetup : scene.shadowSetup;
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    for (int32_t i = 0; i < kInstances; ++i) {
      const skarp::InstanceHandle h = scene.rows.instances[i];
      scene.out.visibilityMasks[h] = static_cast<uint8_t>(skarp::host::ReferenceSplitMask(request, setup, scene.rows.worldAABBs[i]));
    }
    seconds += ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(scene.out.visibilityMasks.data());
  }
  ReportNsPerInstance(state, seconds, state.iterations() * int64_t{kInstances});
}

// The planes of every split as plain records, taken from the packets the
// kernel reads; a lane that repeats the one before it in its packet is left
// out, as the kernel leaves it out.
struct PlainPlane {
  float normal[3], distance, absNormal[3];
};

std::vector<std::vector<PlainPlane>> PlainSplits(const skarp::host::CullingSetup& setup) {
  const auto packets = skarp::host::Contents(setup.frustumPlaneCuller.packets);
  const auto splits = skarp::host::Contents(setup.frustumPlaneCuller.splitInfos);
  std::vector<std::vector<PlainPlane>> planes(splits.size());
  size_t packet = 0;
  for (size_t s = 0; s < splits.size(); ++s) {
    for (int32_t k = 0; k < splits[s].packetCount; ++k, ++packet) {
      const float* members = &packets[packet].normalX.x;
      for (int lane = 0; lane < 4; ++lane) {
        PlainPlane p;
        float* fields = p.normal;
        for (int m = 0; m < 7; ++m) fields[m] = members[4 * m + lane];
        if (lane > 0 && std::memcmp(&p, &planes[s].back(), sizeof p) == 0) continue;
        planes[s].push_back(p);
      }
    }
  }
  return planes;
}

void BM_PlainFrustumLoop(benchmark::State& state, ViewKind kind) {
  Scene& scene = TheScene();
  const auto splits = PlainSplits(kind == ViewKind::Camera ? scene.cameraSetup : scene.shadowSetup);
  const skarp::AABB* boxes = scene.rows.worldAABBs.data();
  const skarp::InstanceHandle* handles = scene.rows.instances.data();
  uint8_t* visibility = scene.out.visibilityMasks.data();
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    for (int32_t i = 0; i < kInstances; ++i) {
      const skarp::float3 c = boxes[i].center, e = boxes[i].extents;
      uint32_t mask = 0;
      for (size_t s = 0; s < splits.size(); ++s) {
        bool outside = false;
        for (const PlainPlane& p : splits[s]) {
          const float distance = (p.normal[0] * c.x + p.normal[1] * c.y + p.normal[2] * c.z + p.distance) +
                                 (p.absNormal[0] * e.x + p.absNormal[1] * e.y + p.absNormal[2] * e.z);
          outside |= distance < 0;
        }
        if (!outside) mask |= 1u << (s % 32);
      }
      visibility[handles[i]] = static_cast<uint8_t>(mask);
    }
    seconds += ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(visibility);
  }
  ReportNsPerInstance(state, seconds, state.iterations() * int64_t{kInstances});
  PlainLoopNs()[kind] = seconds * 1e9 / static_cast<double>(state.iterations() * int64_t{kInstances});
}

// memcpy of 64 MiB per thread; the floor is the kernel's bytes over the
// bytes memcpy reads and writes per nanosecond.
void BM_MemoryFloor(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr size_t kBytes = size_t{64} << 20;
  std::vector<std::unique_ptr<char[]>> from, to;
  for (int t = 0; t < threads; ++t) {
    from.emplace_back(new char[kBytes]);
    to.emplace_back(new char[kBytes]);
    std::memset(from.back().get(), t + 1, kBytes);
    std::memset(to.back().get(), 0, kBytes);
  }
  double seconds = 0;
  for (auto _ : state) {
    if (threads == 1) {
      const double start = ThreadCpuSeconds();
      std::memcpy(to[0].get(), from[0].get(), kBytes);
      seconds += ThreadCpuSeconds() - start;
    } else {
      const auto start = Clock::now();
      std::vector<std::thread> workers;
      for (int t = 1; t < threads; ++t) workers.emplace_back([&, t] { std::memcpy(to[t].get(), from[t].get(), kBytes); });
      std::memcpy(to[0].get(), from[0].get(), kBytes);
      for (auto& worker : workers) worker.join();
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    benchmark::DoNotOptimize(to[0].get());
  }
  const double bytesPerNs = 2.0 * kBytes * threads * state.iterations() / (seconds * 1e9);
  state.counters["GB_per_s"] = bytesPerNs;
  state.counters["floor_ns_per_instance"] = kBytesTouchedPerInstance / bytesPerNs;
}

void BM_PackInstanceTransformsJob(benchmark::State& state, Variant variant) {
  if (Skip(state, variant)) return;
  TestHost& host = TestHost::Instance();
  Scene& scene = TheScene();
  skarp::host::InstanceRows& rows = scene.rows;
  std::vector<skarp::InstanceHandle> handles(rows.instances.begin(), rows.instances.end());
  std::vector<skarp::float4x4> matrices(handles.size());
  for (size_t k = 0; k < matrices.size(); ++k) {
    const float a = 0.001f * static_cast<float>(k);
    matrices[k] = {{std::cos(a), std::sin(a), 0, 0}, {-std::sin(a), std::cos(a), 0, 0}, {0, 0, 1, 0}, {a, 1, 2, 1}};
  }
  std::vector<skarp::InstanceHandle> uploadHandles(handles.size());
  std::vector<skarp::PackedMatrix3x4> uploadMatrices(handles.size());
  std::vector<skarp::float4> spheres(handles.size());
  const std::vector<skarp::AABB> savedBounds = rows.worldAABBs;
  int32_t counter = 0;
  skarp::PackInstanceTransformsJobData data = {};
  data.writeBoundingSpheres = 1;
  data.handles = {handles.data(), kInstances, {}};
  data.localToWorlds = {matrices.data(), kInstances, {}};
  data.uploadCounter = &counter;
  data.sharedInstanceData = rows.SharedTable();
  data.instanceData = rows.Table();
  data.uploadHandles = {uploadHandles.data(), kInstances, {}};
  data.uploadMatrices = {uploadMatrices.data(), kInstances, {}};
  data.uploadSpheres = {spheres.data(), kInstances, {}};
  const JobFn job = skarp::host::entries::PackInstanceTransformsJob.Function(variant);
  const int threads = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    counter = 0;
    std::fill(rows.movedWords.begin(), rows.movedWords.end(), 0);
    const auto start = Clock::now();
    host.jobs.RunParallel(job, &data, kInstances, {.threads = threads, .batch = 64});
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["instances_per_s"] = static_cast<double>(state.iterations()) * kInstances / seconds;
  if (counter != kInstances) state.SkipWithError("not every instance was packed");
  rows.worldAABBs = savedBounds;
  std::fill(rows.movedWords.begin(), rows.movedWords.end(), 0);
}

BENCHMARK(BM_MemoryFloor)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReferenceCulling, camera, ViewKind::Camera)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReferenceCulling, shadow4, ViewKind::Shadow)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainFrustumLoop, camera, ViewKind::Camera)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainFrustumLoop, shadow4, ViewKind::Shadow)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CullingJob, sse2_camera, Variant::Sse2, ViewKind::Camera)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CullingJob, avx2_camera, Variant::Avx2, ViewKind::Camera)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CullingJob, sse2_shadow4, Variant::Sse2, ViewKind::Shadow)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CullingJob, avx2_shadow4, Variant::Avx2, ViewKind::Shadow)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackInstanceTransformsJob, sse2, Variant::Sse2)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackInstanceTransformsJob, avx2, Variant::Avx2)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
