// Tiled light culling over arbitrary light and probe records, on every CPU
// variant: the five lighting kernels run to the end, every tile range lies
// inside the grid or is empty, the tile masks mark exactly the ranges, and,
// for finite well-formed records (orthonormal transforms, ranges, angles and
// extents within bounds, small lights and narrow cones included), the ranges
// are conservative: every sampled point of an item's volume in front of the
// near plane, and every extreme of an outline in front of it, falls in a
// marked tile (the tiling oracle of host/testing).
//
// Input (read with FuzzedDataProvider): whether the records are well formed,
// the frame (size, tiles, bins, one or two views, perspective or
// orthographic), then the lights and the probes. Records that are not well
// formed take any bits: NaN, infinities, zero and huge ranges, zero and
// 180-degree angles, degenerate transforms, any light type.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "integration/light_tiling.h"
#include "testing/tiling_oracle.h"

using namespace skarp;
using namespace skarp::fuzz;
namespace hl = skarp::host::lighting;
namespace oracle = skarp::host::tiling_oracle;

namespace {

constexpr int kMaxLights = 8, kMaxProbes = 4;
constexpr int kSamplesPerItem = 48;
// Points this close to a tile border (in tile units) or to the near plane
// are not held against the ranges: the oracle's own double-precision
// rounding, nothing of the kernels'.
constexpr double kBorderSlack = 1e-9, kNearSlack = 1e-9;

// A value in [lo, hi] (0 < lo) spread evenly over its logarithm when well
// formed: small lights and narrow cones are as likely as large ones.
float ScaleValue(FuzzedDataProvider& in, bool wellFormed, float lo, float hi) {
  if (!wellFormed) return Value(in, wellFormed, lo, hi);
  const float v = std::exp(in.ConsumeFloatingPointInRange(std::log(lo), std::log(hi)));
  return std::fmin(std::fmax(v, lo), hi);
}

// A direction of length 1 (well formed) or anything, the zero vector included.
float3 Direction(FuzzedDataProvider& in, bool wellFormed) {
  float3 d = Vector(in, wellFormed, -1, 1);
  if (wellFormed && d.x * d.x + d.y * d.y + d.z * d.z < 1e-4f) d = {0, 0, -1};
  return d;
}

// Degenerate transforms: a record's matrix with some of its sixteen floats
// replaced by anything.
void Spoil(FuzzedDataProvider& in, float4 (&m)[4]) {
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < count; ++k) {
    float* element = &m[0].x + in.ConsumeIntegralInRange(0, 15);
    *element = Value(in, false, -2, 2);
  }
}

LightRecord Light(FuzzedDataProvider& in, bool wellFormed) {
  const bool spot = in.ConsumeBool();
  const float3 position = Vector(in, wellFormed, -30, 30);
  const float3 forward = Direction(in, wellFormed);
  // Well formed: from a thousandth of a unit to 30 units, and from a
  // twentieth of a degree to a half space, spread evenly in scale.
  const float range = ScaleValue(in, wellFormed, 1e-3f, 30);
  const float angle = ScaleValue(in, wellFormed, 0.05f, 180);
  LightRecord light = spot ? hl::SpotLight(position, forward, range, angle) : hl::PointLight(position, range);
  if (!wellFormed) {
    light.range = range;  // as given, not normalised through a rotation
    light.spotAngle = angle;
    if (in.ConsumeBool()) light.type = in.ConsumeIntegralInRange(-1, 3);
    Spoil(in, light.localToWorld);
  }
  return light;
}

ProbeRecord Probe(FuzzedDataProvider& in, bool wellFormed) {
  const float3 center = Vector(in, wellFormed, -30, 30);
  const float3 extents = {ScaleValue(in, wellFormed, 1e-3f, 15), ScaleValue(in, wellFormed, 1e-3f, 15),
                          ScaleValue(in, wellFormed, 1e-3f, 15)};
  const float3 axis = Direction(in, wellFormed);
  const float angle = Value(in, wellFormed, 0, 6.3f);
  ProbeRecord probe = hl::Probe(center, extents, hl::AxisAngle(axis, angle));
  if (!wellFormed) {
    probe.extents = extents;
    Spoil(in, probe.localToWorld);
  }
  return probe;
}

hl::TilingView Camera(FuzzedDataProvider& in, bool orthographic) {
  hl::TilingView camera;
  const float3 eye = {in.ConsumeFloatingPointInRange(-5.0f, 5.0f), in.ConsumeFloatingPointInRange(-5.0f, 5.0f),
                      in.ConsumeFloatingPointInRange(-5.0f, 5.0f)};
  float3 forward = {in.ConsumeFloatingPointInRange(-1.0f, 1.0f), in.ConsumeFloatingPointInRange(-1.0f, 1.0f),
                    in.ConsumeFloatingPointInRange(-1.0f, 1.0f)};
  if (forward.x * forward.x + forward.y * forward.y + forward.z * forward.z < 1e-4f) forward = {0, 0, -1};
  camera.worldToView = hl::LookAlong(eye, forward);
  camera.orthographic = orthographic;
  camera.verticalFieldOfViewDegrees = in.ConsumeFloatingPointInRange(10.0f, 150.0f);
  camera.orthographicSize = in.ConsumeFloatingPointInRange(0.5f, 40.0f);
  camera.near = in.ConsumeFloatingPointInRange(0.05f, 2.0f);
  camera.far = camera.near + in.ConsumeFloatingPointInRange(1.0f, 200.0f);
  return camera;
}

bool Empty(const TileRange& r) { return r.start == kEmptyTileRange.start && r.end == kEmptyTileRange.end; }
bool Within(const TileRange& r, int32_t count) { return r.start >= 0 && r.start <= r.end && r.end < count; }

bool Marked(const hl::LightTiling& frame, int view, int item, int32_t x, int32_t y) {
  const TileRange rows = frame.RowRange(view, item);
  if (Empty(rows) || y < rows.start || y > rows.end) return false;
  const TileRange columns = frame.ColumnRange(view, item, y);
  return !Empty(columns) && x >= columns.start && x <= columns.end;
}

// Ranges inside the grid or empty; a row outside an item's row range has
// no columns; the masks hold exactly the ranges.
void CheckRanges(const hl::LightTiling& frame) {
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int item = 0; item < frame.ItemsPerView(); ++item) {
      const TileRange rows = frame.RowRange(view, item);
      FUZZ_CHECK(Empty(rows) || Within(rows, frame.Rows()));
      for (int32_t y = 0; y < frame.Rows(); ++y) {
        const TileRange columns = frame.ColumnRange(view, item, y);
        FUZZ_CHECK(Empty(columns) || Within(columns, frame.Columns()));
        FUZZ_CHECK(Empty(columns) || (!Empty(rows) && y >= rows.start && y <= rows.end));
      }
    }
    for (int32_t y = 0; y < frame.Rows(); ++y) {
      for (int32_t x = 0; x < frame.Columns(); ++x) {
        const uint32_t* mask = frame.TileMask(view, y, x);
        for (int item = 0; item < frame.ItemsPerView(); ++item) {
          FUZZ_CHECK(((mask[item / 32] >> (item % 32)) & 1) == (Marked(frame, view, item, x, y) ? 1u : 0u));
        }
      }
    }
  }
}

// The record behind an item that misses a tile, in the view's depth frame.
void Describe(const hl::LightTiling& frame, int view, int item, const oracle::Volume& volume) {
  const oracle::D3 c = volume.centre, a = volume.axis;
  if (item < frame.tiling.lightCount) {
    const LightRecord& light = frame.lights[item];
    std::fprintf(stderr, "  light type %d, range %.9g, spot angle %.9g, at (%.9g, %.9g, %.9g), forward (%.9g, %.9g, %.9g)\n",
                 light.type, light.range, light.spotAngle, c.x, c.y, c.z, a.x, a.y, a.z);
  } else {
    const ProbeRecord& probe = frame.probes[item - frame.tiling.lightCount];
    std::fprintf(stderr, "  probe extents (%.9g, %.9g, %.9g), centre at (%.9g, %.9g, %.9g)\n", probe.extents.x,
                 probe.extents.y, probe.extents.z, c.x, c.y, c.z);
  }
  std::fprintf(stderr, "  view %d of %d, %s, near %.9g, grid %d x %d\n", view, frame.ViewCount(),
               frame.tiling.orthographic ? "orthographic" : "perspective", frame.tiling.near, frame.Columns(),
               frame.Rows());
}

// Every sampled point of every volume, in front of the near plane and on
// the screen, away from tile borders, lies in a marked tile.
void CheckConservative(const hl::LightTiling& frame, uint64_t seed) {
  const TilingJobData& job = frame.tiling;
  oracle::Random random(seed);
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int item = 0; item < frame.ItemsPerView(); ++item) {
      const bool isLight = item < job.lightCount;
      const oracle::Volume volume = isLight ? oracle::LightVolume(job, view, frame.lights[item])
                                            : oracle::ProbeVolume(job, view, frame.probes[item - job.lightCount]);
      for (int k = 0; k < kSamplesPerItem; ++k) {
        const oracle::D3 p = oracle::SamplePoint(volume, job.near, random);
        if (!(p.z >= job.near * (1 + kNearSlack) + kNearSlack)) continue;
        const oracle::TileCoordinates c = oracle::Project(job, view, p);
        if (!c.onScreen) continue;
        const double fx = c.x - std::floor(c.x), fy = c.y - std::floor(c.y);
        if (fx < kBorderSlack || fx > 1 - kBorderSlack || fy < kBorderSlack || fy > 1 - kBorderSlack) continue;
        // A view larger than the grid puts its last pixels into the last row and column.
        const int32_t x = std::min(static_cast<int32_t>(c.x), frame.Columns() - 1);
        const int32_t y = std::min(static_cast<int32_t>(c.y), frame.Rows() - 1);
        if (!Marked(frame, view, item, x, y)) {
          std::fprintf(stderr, "view %d item %d (%s): point (%g, %g, %g) in tile (%d, %d) is not marked\n", view, item,
                       isLight ? "light" : "probe", p.x, p.y, p.z, x, y);
          Describe(frame, view, item, volume);
          FUZZ_CHECK(!"ranges are conservative");
        }
      }
    }
  }
}

// The four extremes of every outline that lies wholly in front of the near
// plane (found exactly from the volume's support function, where sampling
// rarely lands): the tile that holds each one, on the screen and away from
// tile borders, is marked. A sliver of a volume past a tile boundary counts
// however thin it is.
void CheckExtremes(const hl::LightTiling& frame) {
  const TilingJobData& job = frame.tiling;
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int item = 0; item < frame.ItemsPerView(); ++item) {
      const bool isLight = item < job.lightCount;
      const oracle::Volume volume = isLight ? oracle::LightVolume(job, view, frame.lights[item])
                                            : oracle::ProbeVolume(job, view, frame.probes[item - job.lightCount]);
      const double nearest = -oracle::SupportOf(volume, {0, 0, -1}).reach;
      if (!(nearest >= job.near * (1 + kNearSlack) + kNearSlack)) continue;
      for (int side = 0; side < 4; ++side) {
        const oracle::D3 p = oracle::OutlineExtreme(job, view, volume, side).point;
        const oracle::TileCoordinates c = oracle::Project(job, view, p);
        if (!c.onScreen) continue;
        const double fx = c.x - std::floor(c.x), fy = c.y - std::floor(c.y);
        if (fx < kBorderSlack || fx > 1 - kBorderSlack || fy < kBorderSlack || fy > 1 - kBorderSlack) continue;
        const int32_t x = std::min(static_cast<int32_t>(c.x), frame.Columns() - 1);
        const int32_t y = std::min(static_cast<int32_t>(c.y), frame.Rows() - 1);
        if (!Marked(frame, view, item, x, y)) {
          std::fprintf(stderr, "view %d item %d (%s): extreme %d (%g, %g, %g) in tile (%d, %d) at (%.9g, %.9g) is not marked\n",
                       view, item, isLight ? "light" : "probe", side, p.x, p.y, p.z, x, y, c.x, c.y);
          Describe(frame, view, item, volume);
          FUZZ_CHECK(!"outline extremes are marked");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  FuzzedDataProvider in(bytes, size);
  const bool wellFormed = in.ConsumeBool();
  hl::TilingSettings settings;
  settings.tileSize = 8 << in.ConsumeIntegralInRange(0, 2);
  // A few dozen tiles show every edge of the grid; the checks walk every
  // tile of every item, so larger views only slow an execution down.
  settings.width = in.ConsumeIntegralInRange(1, 160);
  settings.height = in.ConsumeIntegralInRange(1, 120);
  settings.binCount = in.ConsumeIntegralInRange(1, 40);
  settings.linearBins = in.ConsumeBool();
  settings.useProbeRotation = in.ConsumeBool();
  const bool orthographic = in.ConsumeBool();
  std::vector<hl::TilingView> cameras = {Camera(in, orthographic)};
  if (in.ConsumeBool()) cameras.push_back(Camera(in, orthographic));
  cameras.back().near = cameras.front().near;  // both views share the first one's projection shape
  const int threads = Workers(in);
  std::vector<LightRecord> lights(in.ConsumeIntegralInRange(0, kMaxLights));
  std::vector<ProbeRecord> probes(in.ConsumeIntegralInRange(0, kMaxProbes));
  for (LightRecord& light : lights) light = Light(in, wellFormed);
  for (ProbeRecord& probe : probes) probe = Probe(in, wellFormed);
  const uint64_t seed = in.ConsumeIntegral<uint64_t>();

  for (Variant variant : Variants()) {
    hl::LightTiling frame(cameras, settings, lights, probes);
    FUZZ_CHECK(frame.Run(variant, threads));
    CheckRanges(frame);
    if (wellFormed) CheckConservative(frame, seed);
    if (wellFormed) CheckExtremes(frame);
  }
  FUZZ_CHECK(host.memory.ReleaseTempAllocations() == 0);
  Settle(host);
  return 0;
}
