/*
 * Times the demo's frame at each city size and writes the figures as JSON or CSV. MeasureScaling
 * checks the options, then hands one size at a time to MeasureSize, which builds one session per
 * worker count, interleaves their frames and reduces each session's lists to a ScalingPoint. The
 * sessions of a size are destroyed before the next size is built, so cities of two sizes are not
 * held in memory together. GrowthRatio and both writers then work from the finished ScalingResult
 * alone.
 */
#include "frame_scaling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "frame_demo.h"

namespace skarp::host::demo {

namespace {

// Scales a per-million density to the city's size, rounded to the nearest: 250000 instances at
// 1024 per million give 256, and 100000 at 64 give 6 (from 6.4). The product is taken in double
// because 3000000 x 1024 would no longer fit an int32_t.
int32_t PerMillion(int32_t instances, int32_t perMillion) {
  return static_cast<int32_t>(std::llround(static_cast<double>(instances) * perMillion / 1e6));
}

// The last `count` values of a frame-by-frame list: the measured frames.
std::vector<double> Last(const std::vector<double>& values, int32_t count) {
  // The min keeps the start inside the list when it holds fewer than `count` values; the whole
  // list is returned then.
  return {values.end() - std::min<size_t>(values.size(), static_cast<size_t>(count)), values.end()};
}

// One size: a session per worker count, set up one after the other, then
// frames alternating between them (which one goes first alternates too),
// the warm-up frames first.
std::vector<ScalingPoint> MeasureSize(const ScalingOptions& o, int32_t instances) {
  // Lights stop at 16384 and probes at what the lights leave of 32768, so a huge city gets fewer
  // per instance than asked for. At 1024 per million the light cap is reached at 16000000
  // instances; 2000000 give 2048 lights and 128 probes.
  const int32_t lights = std::min(PerMillion(instances, o.lightsPerMillion), 16384);
  const int32_t probes = std::min(PerMillion(instances, o.probesPerMillion), 32768 - lights);
  std::vector<std::unique_ptr<FrameDemoSession>> sessions;
  std::vector<ScalingPoint> points;
  const std::string scratch = std::filesystem::temp_directory_path().string();  // a session writes nothing there
  for (int threads : o.threads) {
    // Started before the constructor, so setupMs holds the building of the session and none of its
    // frames.
    const auto start = std::chrono::steady_clock::now();
    // frames: the camera's path has as many positions as frames are
    // measured, so the measured frames see each once.
    sessions.push_back(std::make_unique<FrameDemoSession>(FrameDemoOptions{.instances = instances,
                                                                           .lights = lights,
                                                                           .probes = probes,
                                                                           .decals = o.decals,
                                                                           .frames = o.frames,
                                                                           .threads = threads,
                                                                           .variant = o.variant,
                                                                           .seed = o.seed,
                                                                           .outDir = scratch,
                                                                           .render = false}));
    ScalingPoint& p = points.emplace_back();
    p.instances = instances, p.lights = lights, p.probes = probes, p.threads = threads;
    p.setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  for (int32_t frame = 0; frame < o.warmupFrames + o.frames; ++frame) {
    // Odd frames walk the sessions backwards: with workers {1, 2}, frame 0 runs 1 then 2 and frame
    // 1 runs 2 then 1.
    for (size_t k = 0; k < sessions.size(); ++k) sessions[frame % 2 ? sessions.size() - 1 - k : k]->RunFrame();
  }
  const double load = LoadAverage();
  for (size_t k = 0; k < sessions.size(); ++k) {
    const FrameDemoResult& r = sessions[k]->Result();
    ScalingPoint& p = points[k];
    // Drops the warm-up: with the default 3 + 10 frames, the last 10 are kept. The min and max
    // below dereference their iterators, so the list must not be empty, which is why
    // MeasureScaling insists on at least one measured frame.
    p.frameMs = Last(r.frameMs, o.frames);
    p.medianMs = r.Median(p.frameMs);
    p.minMs = *std::min_element(p.frameMs.begin(), p.frameMs.end());
    p.maxMs = *std::max_element(p.frameMs.begin(), p.frameMs.end());
    p.floorMs = r.Median(Last(r.frameFloorMs, o.frames));
    for (const std::vector<double>& stage : r.stageMs) p.stageMedianMs.push_back(r.Median(Last(stage, o.frames)));
    p.loadAverage = load;
  }
  return points;
}

}  // namespace

// Takes the first field of Linux's /proc/loadavg. A 0 for a failed read looks the same as an idle
// machine.
double LoadAverage() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// The first exact match on both values, or null. The pointer leads into `points` and dangles once
// that vector reallocates or the result is destroyed.
const ScalingPoint* ScalingResult::Find(int32_t instances, int threads) const {
  for (const ScalingPoint& p : points) {
    if (p.instances == instances && p.threads == threads) return &p;
  }
  return nullptr;
}

int32_t ScalingResult::LargestSize() const {
  int32_t largest = 0;
  for (const ScalingPoint& p : points) largest = std::max(largest, p.instances);
  return largest;
}

// For example, 5 ms at 250000 instances is 20 ns each and 44 ms at 2000000 is 22 ns each, a ratio
// of 1.1. A result of 0 means there is no figure, not that the cost fell, so test for it before
// comparing with kScalingLimit.
double ScalingResult::GrowthRatio(int threads) const {
  const ScalingPoint* reference = Find(options.referenceSize, threads);
  const ScalingPoint* largest = Find(LargestSize(), threads);
  if (!reference || !largest || reference->NanosecondsPerInstance() <= 0) return 0;
  return largest->NanosecondsPerInstance() / reference->NanosecondsPerInstance();
}

ScalingResult MeasureScaling(const ScalingOptions& options) {
  if (options.frames < 1 || options.warmupFrames < 0 || options.threads.empty()) {
    throw std::runtime_error("scaling: at least one measured frame and one worker count");
  }
  ScalingResult result;
  result.options = options;
  // The kept copy drops the callback so that the result does not hold on to what it captured; the
  // loop below calls it through the caller's options.
  result.options.measured = nullptr;
  result.stageNames = FrameDemoStageNames();
  result.loadBefore = LoadAverage();
  for (int32_t instances : options.sizes) {
    for (ScalingPoint& point : MeasureSize(options, instances)) {
      // Called before the move, while the point still owns its lists. The points of one size
      // arrive together, after all its sessions have run.
      if (options.measured) options.measured(point);
      result.points.push_back(std::move(point));
    }
  }
  result.loadAfter = LoadAverage();
  return result;
}

void WriteScalingJson(const ScalingResult& r, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  const ScalingOptions& o = r.options;
  std::fprintf(f, "{\n  \"options\": {\"referenceSize\": %d, \"lightsPerMillion\": %d, \"probesPerMillion\": %d, "
               "\"decals\": %d, \"frames\": %d, \"warmupFrames\": %d, \"variant\": \"%s\", \"seed\": %u},\n",
               o.referenceSize, o.lightsPerMillion, o.probesPerMillion, o.decals, o.frames, o.warmupFrames,
               VariantName(o.variant), o.seed);
  std::fprintf(f, "  \"loadAverage\": {\"before\": %.2f, \"after\": %.2f},\n  \"limit\": %.2f,\n  \"growth\": {", r.loadBefore,
               r.loadAfter, kScalingLimit);
  for (size_t t = 0; t < o.threads.size(); ++t) {
    std::fprintf(f, "%s\"threads:%d\": %.4f", t ? ", " : "", o.threads[t], r.GrowthRatio(o.threads[t]));
  }
  std::fprintf(f, "},\n  \"points\": [\n");
  for (size_t i = 0; i < r.points.size(); ++i) {
    const ScalingPoint& p = r.points[i];
    std::fprintf(f, "    {\"instances\": %d, \"lights\": %d, \"probes\": %d, \"threads\": %d, \"setupMilliseconds\": %.1f, "
                 "\"medianMilliseconds\": %.3f, \"minMilliseconds\": %.3f, \"maxMilliseconds\": %.3f, "
                 "\"nanosecondsPerInstance\": %.2f, \"floorMilliseconds\": %.3f, \"loadAverage\": %.2f,\n",
                 p.instances, p.lights, p.probes, p.threads, p.setupMs, p.medianMs, p.minMs, p.maxMs,
                 p.NanosecondsPerInstance(), p.floorMs, p.loadAverage);
    std::fprintf(f, "     \"frameMilliseconds\": [");
    for (size_t k = 0; k < p.frameMs.size(); ++k) std::fprintf(f, "%s%.3f", k ? ", " : "", p.frameMs[k]);
    std::fprintf(f, "],\n     \"stageMedianMilliseconds\": {");
    // Names are looked up by position, so stageNames must be in the order of stageMedianMs and at
    // least as long.
    for (size_t s = 0; s < p.stageMedianMs.size(); ++s) {
      std::fprintf(f, "%s\"%s\": %.3f", s ? ", " : "", r.stageNames[s].c_str(), p.stageMedianMs[s]);
    }
    std::fprintf(f, "}}%s\n", i + 1 < r.points.size() ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}

// Leaves out what only the JSON carries: the options, the setup times, the single frames and the
// growth ratios.
void WriteScalingCsv(const ScalingResult& r, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  // These ten columns must stay in the order of the row's format below, with the stages after
  // them.
  std::fprintf(f, "instances,lights,probes,threads,median_ms,min_ms,max_ms,ns_per_instance,floor_ms,load_average");
  for (const std::string& name : r.stageNames) std::fprintf(f, ",\"%s ms\"", name.c_str());
  std::fputc('\n', f);
  for (const ScalingPoint& p : r.points) {
    std::fprintf(f, "%d,%d,%d,%d,%.3f,%.3f,%.3f,%.2f,%.3f,%.2f", p.instances, p.lights, p.probes, p.threads, p.medianMs,
                 p.minMs, p.maxMs, p.NanosecondsPerInstance(), p.floorMs, p.loadAverage);
    for (double ms : p.stageMedianMs) std::fprintf(f, ",%.3f", ms);
    std::fputc('\n', f);
  }
  std::fclose(f);
}

}  // namespace skarp::host::demo
