// skarp-host: the reference host as a command.
//   skarp-host info                 feature level, chosen variant, entry count
//   skarp-host jobs                 the job manifest
//   skarp-host entries --markdown   every entry with its job-data size or call signature, as a table
//   skarp-host histogram [--keys N] [--threads T] [--variant auto|sse2|avx2]
//   skarp-host decals [--decals N] [--frames F] [--threads T] [--variant auto|sse2|avx2]
//   skarp-host lights [--lights N] [--probes N] [--threads T] [--variant auto|sse2|avx2] [--orthographic]
//                                   tiled light culling of a random scene, with a map of lights per tile
//   skarp-host batching [--renderers N] [--rounds R] [--loaded W] [--variant auto|sse2|avx2]
//   skarp-host frame [--instances N] [--lights N] [--probes N] [--decals N] [--frames N] [--threads N]
//                    [--variant sse2|avx2|auto] [--seed N] [--out DIR]
//                                   the main demo: a city driven through the library frame by frame
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integration/decal_system.h"
#include "entry_catalog.h"
#include "frame_demo.h"
#include "integration/light_tiling.h"
#include "integration/batching_state.h"
#include "skarp/frame_jobs.h"
#include "testing/test_host.h"

using skarp::host::TestHost;

namespace skarp::host {
int RunBatchingDemo(TestHost& host, int argc, char** argv);
int RunDecalDemo(TestHost& host, int argc, char** argv);
}  // namespace skarp::host
using skarp::host::Variant;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: skarp-host info\n"
               "       skarp-host jobs\n"
               "       skarp-host entries --markdown\n"
               "       skarp-host histogram [--keys N] [--threads T] [--variant auto|sse2|avx2]\n"
               "       skarp-host decals [--decals N] [--frames F] [--threads T] [--variant auto|sse2|avx2]\n"
               "       skarp-host lights [--lights N] [--probes N] [--threads T] [--variant auto|sse2|avx2] [--orthographic]\n"
               "       skarp-host batching [--renderers N] [--rounds R] [--loaded W] [--variant auto|sse2|avx2]\n"
               "       skarp-host frame [--instances N] [--lights N] [--probes N] [--decals N] [--frames N] [--threads N]\n"
               "                        [--variant sse2|avx2|auto] [--seed N] [--out DIR]\n");
  return 2;
}

bool ParseVariant(const char* text, Variant* variant) {
  if (!std::strcmp(text, "auto")) *variant = Variant::Dispatch;
  else if (!std::strcmp(text, "sse2")) *variant = Variant::Sse2;
  else if (!std::strcmp(text, "avx2")) *variant = Variant::Avx2;
  else return false;
  return true;
}

bool ParseCount(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  if (!*text || *end || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

int Info(TestHost& host) {
  std::printf("feature level: %d\n", host.library.FeatureLevel());
  std::printf("variant: %s\n", skarp::host::VariantName(host.library.SelectedVariant()));
  std::printf("job entries: %zu\n", host.library.Manifest().size());
  return 0;
}

int Jobs(TestHost& host) {
  for (const auto& entry : host.library.Manifest()) std::printf("%s\t%s\t%s\n", entry.id.c_str(), entry.name.c_str(), entry.kind.c_str());
  return 0;
}

int Histogram(TestHost& host, int argc, char** argv) {
  long long keys = 1 << 22, threads = 2;
  Variant variant = Variant::Dispatch;
  for (int i = 0; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--keys") && hasValue && ParseCount(argv[i + 1], 0, 1ll << 30, &keys)) ++i;
    else if (!std::strcmp(argv[i], "--threads") && hasValue && ParseCount(argv[i + 1], 1, skarp::host::kThreadIndexCount, &threads)) ++i;
    else if (!std::strcmp(argv[i], "--variant") && hasValue && ParseVariant(argv[i + 1], &variant)) ++i;
    else {
      std::fprintf(stderr, "skarp-host histogram: bad argument '%s'\n", argv[i]);
      return Usage();
    }
  }
  if (variant == Variant::Avx2 && !host.library.Avx2Supported()) {
    std::fprintf(stderr, "skarp-host: this processor cannot run the avx2 variant\n");
    return 1;
  }
  std::vector<int32_t> data(keys);
  std::mt19937 random(1);
  for (int32_t& key : data) key = static_cast<int32_t>(random());
  const int32_t chunkSize = 1 << 16;
  const int32_t chunks = static_cast<int32_t>((keys + chunkSize - 1) / chunkSize);
  std::vector<int32_t> rows(static_cast<size_t>(chunks) * 256);
  skarp::ByteHistogramJobData job{};
  job.byteIndex = 0;
  job.chunkSize = chunkSize;
  job.keys = data.data();
  job.keyCount = static_cast<int32_t>(keys);
  job.histograms = rows.data();
  const auto start = std::chrono::steady_clock::now();
  host.jobs.RunParallel(host.library.Entry<skarp::JobFn>("ByteHistogramJob", variant), &job, chunks, {.threads = static_cast<int>(threads)});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long total = 0;
  for (int32_t count : rows) total += count;
  std::printf("ByteHistogramJob (%s): %lld keys in %d chunks on %lld threads, %.2f ms, %.1f Mkeys/s, counted %lld\n",
              skarp::host::VariantName(variant), keys, chunks, threads, seconds * 1e3, keys / seconds / 1e6, total);
  return total == keys ? 0 : 1;
}

// A random scene of point and spot lights and probes in front of a
// 1920x1080 camera: the lighting frame runs the depth ranges, the tiling,
// the tile masks and the depth bins, then prints what one frame cost and a
// map of the number of items per tile (each character 2 x 2 tiles).
int Lights(TestHost& host, int argc, char** argv) {
  long long lights = 256, probes = 16, threads = 2;
  Variant variant = Variant::Dispatch;
  bool orthographic = false;
  for (int i = 0; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--lights") && hasValue && ParseCount(argv[i + 1], 0, 16384, &lights)) ++i;
    else if (!std::strcmp(argv[i], "--probes") && hasValue && ParseCount(argv[i + 1], 0, 16384, &probes)) ++i;
    else if (!std::strcmp(argv[i], "--threads") && hasValue && ParseCount(argv[i + 1], 1, skarp::host::kThreadIndexCount, &threads)) ++i;
    else if (!std::strcmp(argv[i], "--variant") && hasValue && ParseVariant(argv[i + 1], &variant)) ++i;
    else if (!std::strcmp(argv[i], "--orthographic")) orthographic = true;
    else {
      std::fprintf(stderr, "skarp-host lights: bad argument '%s'\n", argv[i]);
      return Usage();
    }
  }
  if (variant == Variant::Avx2 && !host.library.Avx2Supported()) {
    std::fprintf(stderr, "skarp-host: this processor cannot run the avx2 variant\n");
    return 1;
  }
  namespace hl = skarp::host::lighting;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1, 1), depth(1, 40), range(0.5f, 5), angle(15, 100);
  std::vector<skarp::LightRecord> lightList;
  std::vector<skarp::ProbeRecord> probeList;
  for (long long i = 0; i < lights; ++i) {
    const float d = depth(random);
    const skarp::float3 position = {unit(random) * d, unit(random) * d * 0.6f, -d};
    if (i % 2) lightList.push_back(hl::PointLight(position, range(random)));
    else lightList.push_back(hl::SpotLight(position, {unit(random), unit(random), unit(random)}, range(random), angle(random)));
  }
  for (long long i = 0; i < probes; ++i) {
    const float d = depth(random);
    probeList.push_back(hl::Probe({unit(random) * d, unit(random) * d * 0.6f, -d}, {2, 1, 2},
                                  hl::AxisAngle({0, 1, 0}, unit(random) * 3.14159f)));
  }
  hl::Camera camera;
  camera.orthographic = orthographic;
  camera.orthographicSize = 12;
  hl::Frame frame({camera}, hl::FrameSettings{}, std::move(lightList), std::move(probeList));
  const auto start = std::chrono::steady_clock::now();
  frame.Run(variant, static_cast<int>(threads));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<int> counts(static_cast<size_t>(frame.Rows()) * frame.Columns());
  long long total = 0;
  int most = 0;
  for (int row = 0; row < frame.Rows(); ++row) {
    for (int x = 0; x < frame.Columns(); ++x) {
      int count = 0;
      for (int w = 0; w < frame.MaskWordCount(); ++w) count += __builtin_popcount(frame.TileMask(0, row, x)[w]);
      counts[static_cast<size_t>(row) * frame.Columns() + x] = count;
      total += count;
      most = std::max(most, count);
    }
  }
  std::printf("lighting (%s, %s): %lld lights, %lld probes, %d x %d tiles on %lld threads, %.2f ms per frame\n",
              skarp::host::VariantName(variant), orthographic ? "orthographic" : "perspective", lights, probes,
              frame.Columns(), frame.Rows(), threads, seconds * 1e3);
  std::printf("items per tile: mean %.2f, most %d\n", static_cast<double>(total) / counts.size(), most);
  const char* shades = " .:-=+*#%@";
  for (int row = frame.Rows() - 1; row >= 0; row -= 2) {  // top of the view first
    std::string line;
    for (int x = 0; x < frame.Columns(); x += 2) {
      int count = 0;
      for (int dy = 0; dy < 2 && row - dy >= 0; ++dy) {
        for (int dx = 0; dx < 2 && x + dx < frame.Columns(); ++dx) {
          count = std::max(count, counts[static_cast<size_t>(row - dy) * frame.Columns() + x + dx]);
        }
      }
      line += shades[most ? (count * 9 + most - 1) / most : 0];
    }
    std::printf("|%s|\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  try {
    TestHost& host = TestHost::Instance();
    if (!std::strcmp(argv[1], "info")) return Info(host);
    if (!std::strcmp(argv[1], "jobs")) return Jobs(host);
    if (!std::strcmp(argv[1], "entries") && argc == 3 && !std::strcmp(argv[2], "--markdown")) {
      std::fputs(skarp::host::EntryCatalogMarkdown(host.library).c_str(), stdout);
      return 0;
    }
    if (!std::strcmp(argv[1], "histogram")) return Histogram(host, argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "decals")) return skarp::host::RunDecalDemo(host, argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "lights")) return Lights(host, argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "batching")) return skarp::host::RunBatchingDemo(host, argc - 2, argv + 2);
    if (!std::strcmp(argv[1], "frame")) return skarp::host::RunFrameDemoCommand(host, argc - 2, argv + 2);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "skarp-host: %s\n", error.what());
    return 1;
  }
  return Usage();
}
