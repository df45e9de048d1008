// skarp-host lights: a random scene of point and spot lights and probes in
// front of a 1920x1080 camera. The lighting frame runs the depth ranges,
// the tiling, the tile masks and the depth bins, then prints what one frame
// cost and a map of the number of items per tile (each character 2 x 2
// tiles).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "integration/light_tiling.h"

namespace skarp::host::demo {

namespace {

// `counts` is row-major with row 0 at the bottom of the view, as RunLights fills it. Each
// character shows the largest count of its 2 x 2 tiles, so a single crowded tile stays visible.
void PrintTileMap(const lighting::LightTiling& frame, const std::vector<int>& counts, int most) {
  const char* shades = " .:-=+*#%@";
  for (int row = frame.Rows() - 1; row >= 0; row -= 2) {  // top of the view first
    std::string line;
    for (int x = 0; x < frame.Columns(); x += 2) {
      int count = 0;
      // The bounds checks cover odd grid sizes, where the last line or column of characters has
      // only one tile across.
      for (int dy = 0; dy < 2 && row - dy >= 0; ++dy) {
        for (int dx = 0; dx < 2 && x + dx < frame.Columns(); ++dx) {
          count = std::max(count, counts[static_cast<size_t>(row - dy) * frame.Columns() + x + dx]);
        }
      }
      // Rounding up keeps any non-zero count from printing as a blank: with most = 30, a count of
      // 1 gives shade 1 '.', 15 gives 5 '+' and 30 gives 9 '@'. An empty map has most = 0 and
      // skips the division.
      line += shades[most ? (count * 9 + most - 1) / most : 0];
    }
    std::printf("|%s|\n", line.c_str());
  }
}

// Builds the scene from a fixed seed, so the same flags give the same scene on each run of a
// build. Returns 2 for bad flags and 1 when the variant cannot run here.
int RunLights(Library& library, const Command& command, int argc, char** argv) {
  int lights = 256, probes = 16, threads = 2;
  Variant variant = Variant::Dispatch;
  bool orthographic = false;
  Flags flags(command);
  flags.Number("--lights", 0, 16384, &lights)
      .Number("--probes", 0, 16384, &probes)
      .Number("--threads", 1, kThreadIndexCount, &threads)
      .Choice("--variant", &variant)
      .Switch("--orthographic", &orthographic);
  if (!flags.Parse(argc, argv)) return 2;
  if (!VariantRunsHere(library, command, variant)) return 1;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1, 1), depth(1, 40), range(0.5f, 5), angle(15, 100);
  std::vector<LightRecord> lightList;
  std::vector<ProbeRecord> probeList;
  for (int i = 0; i < lights; ++i) {
    // The sideways spread grows with the depth, so the lights fill the view alike near and far: at
    // d = 10, x lies within 10 of the axis and y within 6. Even indices become spot lights and odd
    // ones point lights.
    const float d = depth(random);
    const float3 position = {unit(random) * d, unit(random) * d * 0.6f, -d};
    if (i % 2) lightList.push_back(lighting::PointLight(position, range(random)));
    else lightList.push_back(lighting::SpotLight(position, {unit(random), unit(random), unit(random)}, range(random), angle(random)));
  }
  for (int i = 0; i < probes; ++i) {
    const float d = depth(random);
    probeList.push_back(lighting::Probe({unit(random) * d, unit(random) * d * 0.6f, -d}, {2, 1, 2},
                                        lighting::AxisAngle({0, 1, 0}, unit(random) * 3.14159f)));
  }
  lighting::TilingView camera;
  camera.orthographic = orthographic;
  camera.orthographicSize = 12;
  // The lists are moved from here, so the summary below prints `lights` and `probes` rather than
  // their sizes. Building the frame stays outside the timed span.
  lighting::LightTiling frame({camera}, lighting::TilingSettings{}, std::move(lightList), std::move(probeList));
  const auto start = std::chrono::steady_clock::now();
  frame.Run(variant, threads);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<int> counts(static_cast<size_t>(frame.Rows()) * frame.Columns());
  long long total = 0;
  int most = 0;
  for (int row = 0; row < frame.Rows(); ++row) {
    for (int x = 0; x < frame.Columns(); ++x) {
      int count = 0;
      // A tile's mask has one bit per item, spread over MaskWordCount words, so the set bits of
      // all the words add up to its count. The leading 0 is the index of the only view.
      for (int w = 0; w < frame.MaskWordCount(); ++w) count += __builtin_popcount(frame.TileMask(0, row, x)[w]);
      counts[static_cast<size_t>(row) * frame.Columns() + x] = count;
      total += count;
      most = std::max(most, count);
    }
  }
  std::printf("lighting (%s, %s): %d lights, %d probes, %d x %d tiles on %d threads, %.2f ms per frame\n",
              VariantName(variant), orthographic ? "orthographic" : "perspective", lights, probes, frame.Columns(),
              frame.Rows(), threads, seconds * 1e3);
  std::printf("items per tile: mean %.2f, most %d\n", static_cast<double>(total) / counts.size(), most);
  PrintTileMap(frame, counts, most);
  return 0;
}

}  // namespace

// Printed by the usage message; a flag added to RunLights has to be added here by hand.
const Command kLightsCommand = {
    "lights", "[--lights N] [--probes N] [--threads T] [--variant auto|sse2|avx2] [--orthographic]", &RunLights};

}  // namespace skarp::host::demo
