// The frame demo's decals: marks on the city's squares, half of them on
// turntables that turn every frame, re-cached by UpdateTransformsJob (only
// moved decals are rebuilt) and culled into draw batches by
// PrepareDecalDrawsJob.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "integration/decal_system.h"
#include "frame_demo_stages.h"
#include "testing/transform_scene.h"

namespace skarp::host::demo {

namespace {

constexpr int kSquares = 16;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct DecalStage::State {
  StageSettings settings;
  float3 origin = {0, 0, 0};
  float sizeX = 0, sizeZ = 0;
  TransformScene scene;
  DecalArrays decals;
  std::vector<int32_t> candidates;
  explicit State(int32_t count) : decals(count) {}

  float4x4 Square(int square, float angle) const {
    const float c = std::cos(angle), s = std::sin(angle);
    const float x = origin.x + (static_cast<float>(square % 4) + 0.5f) * sizeX / 4;
    const float z = origin.z + (static_cast<float>(square / 4) + 0.5f) * sizeZ / 4;
    return {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {x, 0, z, 1}};
  }
};

DecalStage::DecalStage(int32_t count, float3 origin, float sizeX, float sizeZ, uint32_t seed,
                       const StageSettings& settings)
    : state_(std::make_unique<State>(count)) {
  State& s = *state_;
  s.settings = settings;
  s.origin = origin, s.sizeX = sizeX, s.sizeZ = sizeZ;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float reach = std::min(60.0f, std::min(sizeX, sizeZ) / 8);
  for (int32_t i = 0; i < count; ++i) {
    SceneTransform t;
    t.parent = s.Square(i % kSquares, 0);
    t.localPosition = {reach * unit(random), 0.05f, reach * unit(random)};
    const float half = 0.5f * unit(random);
    t.localRotation = {0, std::sin(half), 0, std::cos(half)};
    t.localScale = {1.5f + unit(random), 1, 1.5f + unit(random)};
    s.scene.Add(t);
    s.decals.scaleModes[i] = i % 2;
    s.decals.layers[i] = i % 8;
    s.decals.drawDistances[i] = {250 + 100 * unit(random), 0.8f};
    s.candidates.push_back(i);
  }
  s.scene.ShuffleSortedOrder(seed + 1);
}

DecalStage::~DecalStage() = default;

DecalStage::FrameCounts DecalStage::Frame(int32_t frame, float3 camera) {
  State& s = *state_;
  TestHost& host = TestHost::Instance();
  FrameCounts counts;
  for (int32_t i = 0; i < s.scene.Count(); ++i) {
    const int square = i % kSquares;
    if (square % 2 == 1) s.scene[i].parent = s.Square(square, 0.05f * static_cast<float>(frame));
  }
  const std::vector<float4> before = s.decals.boundingSpheres;
  UpdateTransformsJobData update = UpdateTransformsData(s.decals, 1e-6f);
  auto start = std::chrono::steady_clock::now();
  if (!RunTransformJob(host.library.Entry<JobFn>("UpdateTransformsJob", s.settings.variant), &update, s.scene,
                       {.threads = s.settings.threads, .batch = 64})) {
    throw std::runtime_error("UpdateTransformsJob aborted");
  }
  counts.updateMs = Since(start);
  for (int32_t i = 0; i < s.scene.Count(); ++i) {
    counts.rebuilt += std::memcmp(&before[i], &s.decals.boundingSpheres[i], sizeof(float4)) != 0;
  }

  DecalDraws draws(s.candidates.size());
  PrepareDecalDrawsJobData prepare = PrepareDecalDrawsData(s.decals, {.position = camera, .cullingLayerMask = 0x7F},
                                                           s.candidates, draws);
  start = std::chrono::steady_clock::now();
  if (!host.jobs.RunSingle(host.library.Entry<JobFn>("PrepareDecalDrawsJob", s.settings.variant), &prepare)) {
    throw std::runtime_error("PrepareDecalDrawsJob aborted");
  }
  counts.prepareMs = Since(start);
  counts.batches = std::max(0, draws.batchCount);
  counts.drawn = draws.batchCount > 0 ? draws.batchRanges[draws.batchCount - 1].end : 0;
  return counts;
}

}  // namespace skarp::host::demo
