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

// Keeps decal transforms and decal data in step: index i in the scene and in the decal arrays is
// the same decal, so adding and removing must always touch both. Construction fills them, Replace
// swaps out some marks between frames, and Frame turns the parents, runs the update job and then
// the draw job, which reads the arrays the update has just refreshed. A job that aborts ends the
// frame with an exception.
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
  std::mt19937 random;
  float reach = 0;
  explicit State(uint32_t seed) : decals(0), random(seed) {}

  // A mark somewhere around one of the squares; the decal arrays get a new,
  // dirty entry for it.
  void AddDecal() {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Read before the adds below, so it is the index the new entry gets in both the scene and the
    // arrays.
    const int32_t i = scene.Count();
    SceneTransform t;
    t.parent = Square(i % kSquares, 0);
    t.localPosition = {reach * unit(random), 0.05f, reach * unit(random)};
    // Half the turn angle, as a quaternion about y needs it: 0.5 here gives a turn of one radian.
    const float half = 0.5f * unit(random);
    t.localRotation = {0, std::sin(half), 0, std::cos(half)};
    // Width and depth range from 0.5 to 2.5, so a mark is never flattened to nothing or mirrored.
    t.localScale = {1.5f + unit(random), 1, 1.5f + unit(random)};
    scene.Add(t);
    decals.Add();
    decals.scaleModes[i] = i % 2;
    decals.layers[i] = i % 8;
    decals.drawDistances[i] = {250 + 100 * unit(random), 0.8f};
    candidates.push_back(i);
  }

  // Squares fill a 4 by 4 grid row by row: square 6 is column 2, row 1, centred at 2.5 quarters of
  // sizeX and 1.5 quarters of sizeZ from the origin.
  float4x4 Square(int square, float angle) const {
    const float c = std::cos(angle), s = std::sin(angle);
    const float x = origin.x + (static_cast<float>(square % 4) + 0.5f) * sizeX / 4;
    const float z = origin.z + (static_cast<float>(square / 4) + 0.5f) * sizeZ / 4;
    return {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {x, 0, z, 1}};
  }
};

DecalStage::DecalStage(int32_t count, float3 origin, float sizeX, float sizeZ, uint32_t seed,
                       const StageSettings& settings)
    : state_(std::make_unique<State>(seed)) {
  State& s = *state_;
  s.settings = settings;
  s.origin = origin, s.sizeX = sizeX, s.sizeZ = sizeZ;
  // An eighth of the shorter side is half a grid cell, so marks on an unturned square stay within
  // its cell.
  s.reach = std::min(60.0f, std::min(sizeX, sizeZ) / 8);
  for (int32_t i = 0; i < count; ++i) s.AddDecal();
  s.scene.ShuffleSortedOrder(seed + 1);
}

DecalStage::~DecalStage() = default;

int32_t DecalStage::Count() const { return state_->scene.Count(); }

void DecalStage::Replace(int32_t frame, int32_t count) {
  State& s = *state_;
  for (int32_t k = 0; k < count && s.scene.Count() > 0; ++k) {
    // The long long factors keep the products from overflowing int32_t, and the modulo uses the
    // count left after earlier removals. With frame 2, k 1 and 1000 decals, 120567 % 1000 removes
    // decal 567.
    const int32_t i = static_cast<int32_t>((frame * 7919ll + k * 104729ll) % s.scene.Count());
    s.scene.RemoveAtSwapBack(i);
    s.decals.RemoveAtSwapBack(i);
  }
  // The list holds 0 to n - 1 in order, so cutting its tail leaves exactly the indices still in
  // use.
  s.candidates.resize(static_cast<size_t>(s.scene.Count()));
  for (int32_t k = 0; k < count; ++k) s.AddDecal();
}

DecalStage::FrameCounts DecalStage::Frame(int32_t frame, float3 camera) {
  State& s = *state_;
  TestHost& host = TestHost::Instance();
  FrameCounts counts;
  for (int32_t i = 0; i < s.scene.Count(); ++i) {
    const int square = i % kSquares;
    // The angle comes from the frame number, not from the last pose, so a frame gives the same
    // turn whenever it is run.
    if (square % 2 == 1) s.scene[i].parent = s.Square(square, 0.05f * static_cast<float>(frame));
  }
  // A copy, because the job overwrites the spheres in place and the count below compares old with
  // new.
  const std::vector<float4> before = s.decals.boundingSpheres;
  UpdateTransformsJobData update = UpdateTransformsData(s.decals, 1e-6f);
  auto start = std::chrono::steady_clock::now();
  if (!RunTransformJob(entries::UpdateTransformsJob.Function(s.settings.variant), &update, s.scene,
                       {.threads = s.settings.threads, .batch = 64})) {
    throw std::runtime_error("UpdateTransformsJob aborted");
  }
  counts.updateMs = Since(start);
  for (int32_t i = 0; i < s.scene.Count(); ++i) {
    // Compares bytes, so a decal rebuilt to an identical sphere is not counted.
    counts.rebuilt += std::memcmp(&before[i], &s.decals.boundingSpheres[i], sizeof(float4)) != 0;
  }

  DecalDraws draws(s.candidates.size());
  PrepareDecalDrawsJobData prepare = PrepareDecalDrawsData(s.decals, {.position = camera, .cullingLayerMask = 0x7F},
                                                           s.candidates, draws);
  start = std::chrono::steady_clock::now();
  if (!host.jobs.Run(entries::PrepareDecalDrawsJob, prepare, s.settings.variant)) {
    throw std::runtime_error("PrepareDecalDrawsJob aborted");
  }
  counts.prepareMs = Since(start);
  counts.batches = std::max(0, draws.batchCount);
  // The end of the last range serves as the total; without batches there is no last range to read.
  counts.drawn = draws.batchCount > 0 ? draws.batchRanges[draws.batchCount - 1].end : 0;
  return counts;
}

}  // namespace skarp::host::demo
