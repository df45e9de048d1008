// Tiled light culling per frame on a 1920x1080 view with 16-pixel tiles
// (120 x 68 tiles): TilingJob against a brute-force reference that tests
// every tile's frustum against every light's bounding sphere, then the tile
// masks and the depth bins. Kernels run on the benchmark's own thread
// (ranges of 8 items from the host's range service), so the times are one
// core's work without the worker pool's wake-up. Args: variant (0 SSE2,
// 1 AVX2), light count (half point, half spot lights).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "integration/light_tiling.h"
#include "testing/test_host.h"

namespace {

using skarp::host::TestHost;
using skarp::host::Variant;
namespace hl = skarp::host::lighting;

// The seed is fixed, so benchmarks given the same light count cull the same scene and their times
// can be compared. Point and spot lights draw from one generator, so changing one draw shifts the
// lights after it too.
std::unique_ptr<hl::LightTiling> MakeFrame(int lightCount) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1, 1), depth(2, 60), range(0.5f, 6), angle(10, 120);
  std::vector<skarp::LightRecord> lights;
  for (int i = 0; i < lightCount; ++i) {
    const float d = depth(random);
    // The sideways spread grows with depth, so near and far lights cover a similar share of the
    // view: at d = 10, x stays within 11 and y within 6 of the axis, at d = 60 within 66 and 36.
    const skarp::float3 position = {unit(random) * d * 1.1f, unit(random) * d * 0.6f, -d};
    if (i % 2) {
      lights.push_back(hl::PointLight(position, range(random)));
    } else {
      lights.push_back(hl::SpotLight(position, {unit(random), unit(random), unit(random)}, range(random), angle(random)));
    }
  }
  hl::TilingSettings settings;  // 1920 x 1080, 16-pixel tiles, 32 logarithmic bins
  return std::make_unique<hl::LightTiling>(std::vector<hl::TilingView>{hl::TilingView{}}, settings, std::move(lights),
                                     std::vector<skarp::ProbeRecord>{});
}

// One job over count indices on the calling thread.
void RunHere(skarp::JobFn job, void* data, int32_t count) {
  // A new record for each call, so a job run again in the timed loop starts at item 0 and not
  // where the last pass ended.
  skarp::host::WorkRanges ranges{};
  ranges.next = 0;
  ranges.count = count;
  ranges.batch = 8;
  ranges.emptyRangesLeft = 0;
  job(data, nullptr, nullptr, &ranges, 0);
}


Variant VariantOf(const benchmark::State& state) { return state.range(0) ? Variant::Avx2 : Variant::Sse2; }

// SkipWithError marks the run as failed but does not leave the function, so a caller must return
// at once when this gives true, before it runs AVX2 code.
bool Skip(benchmark::State& state) {
  if (VariantOf(state) == Variant::Avx2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return true;
  }
  return false;
}

void BM_TilingJob(benchmark::State& state) {
  if (Skip(state)) return;
  auto frame = MakeFrame(static_cast<int>(state.range(1)));
  frame->RunTiling(VariantOf(state), 1);  // links the job data
  const skarp::JobFn job = skarp::host::entries::TilingJob.Function(VariantOf(state));
  for (auto _ : state) {
    RunHere(job, &frame->tiling, frame->ItemsPerView());
    benchmark::DoNotOptimize(frame->tileRanges.data());
  }
  // One item is one light, here and in the brute-force reference, so the two rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Reference: every tile's frustum (four side planes through the eye and the
// near plane) against every light's bounding sphere, writing the same row
// and column ranges.
void BM_BruteForceSphereTiles(benchmark::State& state) {
  // Skip isn't called because the loop below has no CPU variants. The variant argument is still
  // registered, which keeps the light count at position 1.
  auto frame = MakeFrame(static_cast<int>(state.range(1)));
  const skarp::TilingJobData& job = frame->tiling;
  const int columns = frame->Columns(), rows = frame->Rows();
  struct Plane {
    float x, y, z;  // depth frame; the planes pass through the eye
  };
  // The planes are built once, before the timed loop, so the reference pays only for the tests and
  // the range updates.
  std::vector<std::array<Plane, 4>> tiles(static_cast<size_t>(columns) * rows);
  const skarp::float4 so = job.viewportScaleOffset[0];
  // Inverts tile = (projected * so.x + so.z) * tileScale[0], which gives a tile edge as x per unit
  // of depth; projectedY does the same with so.y and so.w.
  const auto projectedX = [&](float tile) { return (tile / job.tileScale[0] - so.z) / so.x; };
  const auto projectedY = [&](float tile) { return (tile / job.tileScale[1] - so.w) / so.y; };
  const auto normalized = [](float x, float y, float z) {
    const float inverse = 1.0f / std::sqrt(x * x + y * y + z * z);
    return Plane{x * inverse, y * inverse, z * inverse};
  };
  for (int ty = 0; ty < rows; ++ty) {
    for (int tx = 0; tx < columns; ++tx) {
      const float x0 = projectedX(static_cast<float>(tx)), x1 = projectedX(static_cast<float>(tx + 1));
      const float y0 = projectedY(static_cast<float>(ty)), y1 = projectedY(static_cast<float>(ty + 1));
      // With unit normals the dot product is a signed distance. For a left edge x0 = 0.5, the
      // point x = 1 at depth 2 gives 1 - 0.5 * 2 = 0 and lies on the plane; a larger x is
      // positive, towards the tile. The right edge uses the opposite signs.
      tiles[static_cast<size_t>(ty) * columns + tx] = {normalized(1, 0, -x0), normalized(-1, 0, x1), normalized(0, 1, -y0),
                                                        normalized(0, -1, y1)};
    }
  }
  std::vector<skarp::TileRange> ranges(frame->tileRanges.size());
  for (auto _ : state) {
    // The loop below only widens ranges, so each pass must start from empty ones. This reset is
    // part of the measured time.
    std::fill(ranges.begin(), ranges.end(), skarp::kEmptyTileRange);
    for (size_t l = 0; l < frame->lights.size(); ++l) {
      const skarp::LightRecord& light = frame->lights[l];
      const auto& m = job.worldToView[0];
      const skarp::float4 p = light.localToWorld[3];
      const float cx = m[0].x * p.x + m[1].x * p.y + m[2].x * p.z + m[3].x;
      const float cy = m[0].y * p.x + m[1].y * p.y + m[2].y * p.z + m[3].y;
      // View space looks down negative z; the sign change gives a positive depth, the frame the
      // tile planes were built in.
      const float cz = -(m[0].z * p.x + m[1].z * p.y + m[2].z * p.z + m[3].z);
      const float r = light.range;
      // The sphere ends before the near plane, so the light's ranges stay empty.
      if (cz + r < job.near) continue;
      // Each light owns rangesPerItem consecutive entries: entry 0 is its range of rows, entry 1 +
      // ty its range of columns in row ty. With 68 rows that takes at least 69 entries.
      skarp::TileRange* item = &ranges[l * job.rangesPerItem];
      for (int ty = 0; ty < rows; ++ty) {
        for (int tx = 0; tx < columns; ++tx) {
          bool inside = true;
          for (const Plane& plane : tiles[static_cast<size_t>(ty) * columns + tx]) {
            // The sphere's centre may lie up to r outside a plane and still count as touching. The
            // test is conservative: a sphere near a corner can pass all four planes without
            // reaching the tile.
            inside = inside && plane.x * cx + plane.y * cy + plane.z * cz >= -r;
          }
          if (!inside) continue;
          // Both ends are inclusive, so a light that touches only row 5 ends with start = end = 5.
          item[0].start = std::min<int16_t>(item[0].start, ty), item[0].end = std::max<int16_t>(item[0].end, ty);
          item[1 + ty].start = std::min<int16_t>(item[1 + ty].start, tx), item[1 + ty].end = std::max<int16_t>(item[1 + ty].end, tx);
        }
      }
    }
    benchmark::DoNotOptimize(ranges.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_ExpandTileRangesJob(benchmark::State& state) {
  if (Skip(state)) return;
  auto frame = MakeFrame(static_cast<int>(state.range(1)));
  // Both passes run once, untimed: the tiling pass fills the ranges that the mask pass then
  // expands, and the timed loop repeats only the latter.
  frame->RunTiling(VariantOf(state), 1);
  frame->RunTileMasks(VariantOf(state), 1);
  const skarp::JobFn job = skarp::host::entries::ExpandTileRangesJob.Function(VariantOf(state));
  for (auto _ : state) {
    std::fill(frame->tileMasks.begin(), frame->tileMasks.end(), 0u);  // the host hands the masks over cleared
    RunHere(job, &frame->expand, frame->Rows());
    benchmark::DoNotOptimize(frame->tileMasks.data());
  }
}

void BM_BinLightsByDepthJob(benchmark::State& state) {
  if (Skip(state)) return;
  auto frame = MakeFrame(static_cast<int>(state.range(1)));
  frame->RunDepthRanges(VariantOf(state), 1);
  frame->RunDepthBins(VariantOf(state), 1);
  const skarp::JobFn job = skarp::host::entries::BinLightsByDepthJob.Function(VariantOf(state));
  for (auto _ : state) {
    // Clearing the words for each pass is inside the timed loop, so it counts towards the bins'
    // time.
    std::fill(frame->binWords.begin(), frame->binWords.end(), 0u);
    RunHere(job, &frame->bins, frame->bins.chunksPerView);
    benchmark::DoNotOptimize(frame->binWords.data());
  }
}

void BM_LightDepthRangeJob(benchmark::State& state) {
  if (Skip(state)) return;
  auto frame = MakeFrame(static_cast<int>(state.range(1)));
  frame->RunDepthRanges(VariantOf(state), 1);
  const skarp::JobFn job = skarp::host::entries::LightDepthRangeJob.Function(VariantOf(state));
  for (auto _ : state) {
    // One work item per light, unlike the tile masks (one per row) and the depth bins (one per
    // chunk).
    RunHere(job, &frame->lightDepth, static_cast<int32_t>(frame->lights.size()));
    benchmark::DoNotOptimize(frame->depthRanges.data());
  }
}

void VariantsAndCounts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "lights"});
  for (int variant : {0, 1}) {
    // The order matters: VariantOf reads argument 0 and MakeFrame gets argument 1. The two loops
    // give four runs per benchmark.
    for (int lights : {256, 1024}) b->Args({variant, lights});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TilingJob)->Apply(VariantsAndCounts);
BENCHMARK(BM_BruteForceSphereTiles)->ArgNames({"avx2", "lights"})->Args({0, 256})->Args({0, 1024})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpandTileRangesJob)->Apply(VariantsAndCounts);
BENCHMARK(BM_BinLightsByDepthJob)->Apply(VariantsAndCounts);
BENCHMARK(BM_LightDepthRangeJob)->Apply(VariantsAndCounts);

}  // namespace
