// Decal kernels over 10k decals, as decals per millisecond, on one thread.
// References in the same run: the host's four transform reads per decal
// alone (what UpdateTransformsJob cannot avoid), and a plain gather of the
// bytes PrepareDecalDrawsJob writes per drawn decal. The transforms are in
// shuffled sorted order, so the per-decal arrays are visited at random.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <random>

#include "integration/decal_system.h"
#include "testing/test_host.h"
#include "integration/transform_scene.h"

namespace {

using skarp::JobFn;
using skarp::host::TestHost;
using skarp::host::Variant;

constexpr int32_t kDecals = 10000;

struct Scene {
  skarp::host::TransformScene transforms;
  skarp::host::DecalArrays decals{kDecals};
  std::vector<int32_t> candidates;

  Scene() {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-20.0f, 20.0f);
    for (int32_t i = 0; i < kDecals; ++i) {
      const float half = 0.01f * static_cast<float>(i);
      transforms.Add({.localPosition = {uniform(random), uniform(random), uniform(random)},
                      .localRotation = {0, std::sin(half), 0, std::cos(half)},
                      .localScale = {1, 2, 1},
                      .parent = skarp::host::kIdentityMatrix});
      decals.scaleModes[i] = i % 2;
      candidates.push_back(i);
    }
    transforms.ShuffleSortedOrder(2);
    skarp::host::InstallTransformScenes(TestHost::Instance().services);
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

// Throughput over the benchmark thread's CPU time: every kernel runs on
// that thread, and the machine's other load stays out of the figure.
double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct DecalsPerMs {
  benchmark::State& state;
  double start = ThreadCpuMs();
  ~DecalsPerMs() {
    const double ms = ThreadCpuMs() - start;
    if (state.iterations() > 0 && ms > 0) {
      state.counters["decals_per_ms"] = static_cast<double>(kDecals) * static_cast<double>(state.iterations()) / ms;
    }
  }
};

bool Skip(benchmark::State& state, Variant variant) {
  if (variant == Variant::Avx2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return true;
  }
  return false;
}

// Every decal dirty, so every decal is rebuilt; `still` leaves them clean
// and unmoved, which costs only the transform reads and the comparisons.
// The entry runs on the benchmark thread itself (one job index owning the
// whole array, or stealing ranges of 64 alone), so no pool hand-off is timed.
void BM_UpdateTransformsJob(benchmark::State& state, Variant variant, bool workStealing, bool still) {
  if (Skip(state, variant)) return;
  TestHost& host = TestHost::Instance();
  Scene& scene = TheScene();
  const JobFn job = skarp::host::entries::UpdateTransformsJob.Function(variant);
  skarp::UpdateTransformsJobData data = skarp::host::UpdateTransformsData(scene.decals, 1e-6f);
  skarp::TransformAccessArrayRecord record = scene.transforms.Record(workStealing);
  const int32_t wholeArray[2] = {0, kDecals};
  DecalsPerMs rate{state};
  for (auto _ : state) {
    std::memset(scene.decals.dirtyFlags.data(), still ? 0 : 1, kDecals);
    skarp::host::WorkRanges ranges{};
    ranges.count = kDecals;
    ranges.batch = 64;
    ranges.perJobRanges = wholeArray;
    job(&data, &record, nullptr, &ranges, 0);
    benchmark::DoNotOptimize(scene.decals.boundingSpheres.data());
  }
}

void BM_TransformReadsReference(benchmark::State& state) {
  TestHost& host = TestHost::Instance();
  Scene& scene = TheScene();
  const skarp::host::TransformAccessRecord* records = scene.transforms.SortedTransformAccess();
  DecalsPerMs rate{state};
  for (auto _ : state) {
    for (int32_t s = 0; s < kDecals; ++s) {
      float position[3], rotation[4], scale[3], matrix[16];
      host.services.transformPosition(&records[s], position);
      host.services.transformRotation(&records[s], rotation);
      host.services.transformLocalScale(&records[s], scale);
      if (s % 2) host.services.transformLocalToWorld(&records[s], matrix);
      else host.services.transformRotation(&records[s], rotation);
      benchmark::DoNotOptimize(position), benchmark::DoNotOptimize(rotation), benchmark::DoNotOptimize(scale);
      benchmark::DoNotOptimize(matrix);
    }
  }
}

// Every candidate drawable: the full packing path.
void BM_PrepareDecalDrawsJob(benchmark::State& state, Variant variant) {
  if (Skip(state, variant)) return;
  TestHost& host = TestHost::Instance();
  Scene& scene = TheScene();
  skarp::UpdateTransformsJobData update = skarp::host::UpdateTransformsData(scene.decals, 0);
  std::memset(scene.decals.dirtyFlags.data(), 1, kDecals);
  skarp::host::RunTransformJob(skarp::host::entries::UpdateTransformsJob.Function(), &update, scene.transforms);
  skarp::host::DecalDraws draws(scene.candidates.size());
  skarp::PrepareDecalDrawsJobData data =
      skarp::host::PrepareDecalDrawsData(scene.decals, {.position = {0, 0, 0}}, scene.candidates, draws);
  const JobFn job = skarp::host::entries::PrepareDecalDrawsJob.Function(variant);
  DecalsPerMs rate{state};
  for (auto _ : state) {
    job(&data, nullptr, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(draws.batchCount);
  }
  if (draws.batchCount != (kDecals + skarp::kDecalMaxBatchSize - 1) / skarp::kDecalMaxBatchSize) {
    state.SkipWithError("not every decal was drawn");
  }
}

void BM_DrawGatherReference(benchmark::State& state) {
  Scene& scene = TheScene();
  skarp::host::DecalDraws draws(scene.candidates.size());
  const skarp::host::DecalArrays& d = scene.decals;
  DecalsPerMs rate{state};
  for (auto _ : state) {
    for (size_t k = 0; k < scene.candidates.size(); ++k) {
      const int32_t e = scene.candidates[k];
      std::memcpy(&draws.decalToWorlds[k], &d.decalToWorlds[e], sizeof(skarp::float4x4));
      std::memcpy(&draws.packedRecords[k], &d.normalToWorlds[e], sizeof(skarp::PackedDecalRecord));
      draws.values[k] = d.decalValues[e];
    }
    benchmark::DoNotOptimize(draws.packedRecords.data());
  }
}

BENCHMARK_CAPTURE(BM_UpdateTransformsJob, sse2_stealing, Variant::Sse2, true, false);
BENCHMARK_CAPTURE(BM_UpdateTransformsJob, avx2_stealing, Variant::Avx2, true, false);
BENCHMARK_CAPTURE(BM_UpdateTransformsJob, sse2_per_job_index, Variant::Sse2, false, false);
BENCHMARK_CAPTURE(BM_UpdateTransformsJob, avx2_per_job_index, Variant::Avx2, false, false);
BENCHMARK_CAPTURE(BM_UpdateTransformsJob, sse2_still, Variant::Sse2, true, true);
BENCHMARK_CAPTURE(BM_UpdateTransformsJob, avx2_still, Variant::Avx2, true, true);
BENCHMARK(BM_TransformReadsReference);
BENCHMARK_CAPTURE(BM_PrepareDecalDrawsJob, sse2, Variant::Sse2);
BENCHMARK_CAPTURE(BM_PrepareDecalDrawsJob, avx2, Variant::Avx2);
BENCHMARK(BM_DrawGatherReference);

}  // namespace
