// How the frame's cost grows with the city: the demo's frame at several
// city sizes (lights and probes scaled with the city), each on one and on
// two workers, the two worker counts' sessions of a size alive together
// and their frames alternating, so that a change in the machine's load
// falls on both. Cost that grows no faster than the work keeps the time
// per instance at the largest size within kScalingLimit of the reference
// size's.
//
//   skarp::host::demo::ScalingResult r = skarp::host::demo::MeasureScaling({.sizes = {100000, 200000}});
//   double growth = r.GrowthRatio(2);  // ns per instance at 200k over at the reference size
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "integration/library.h"

namespace skarp::host::demo {

inline constexpr double kScalingLimit = 1.25;

struct ScalingPoint {
  int32_t instances = 0, lights = 0, probes = 0;
  int threads = 0;
  double setupMs = 0;                 // the city set up for this worker count
  std::vector<double> frameMs;        // the measured frames, in order
  std::vector<double> stageMedianMs;  // per stage (ScalingResult::stageNames)
  double medianMs = 0, minMs = 0, maxMs = 0;
  double floorMs = 0;  // the frame's median memory floor at this worker count's bandwidth
  double loadAverage = 0;  // the 1-minute load average after the size's frames

  double NanosecondsPerInstance() const { return instances ? medianMs * 1e6 / instances : 0; }
};

struct ScalingOptions {
  std::vector<int32_t> sizes = {100000, 250000, 500000, 1000000, 2000000};
  std::vector<int> threads = {1, 2};
  int32_t referenceSize = 250000;  // growth is judged against this size (when it is measured)
  int32_t lightsPerMillion = 1024, probesPerMillion = 64;
  int32_t decals = 2000;  // around the camera's path, whatever the city's size
  int32_t frames = 10;    // measured per size and worker count (the median is reported)
  int32_t warmupFrames = 3;  // run first and not measured: they size the kit's pools
  Variant variant = Variant::Dispatch;
  uint32_t seed = 1;
  std::function<void(const ScalingPoint&)> measured;  // called as each point is done
};

struct ScalingResult {
  ScalingOptions options;
  std::vector<std::string> stageNames;
  std::vector<ScalingPoint> points;  // by size, then by worker count
  double loadBefore = 0, loadAfter = 0;  // 1-minute load averages

  const ScalingPoint* Find(int32_t instances, int threads) const;
  // Nanoseconds per instance at the largest size over those at the
  // reference size, on `threads` workers; 0 when either is missing.
  double GrowthRatio(int threads) const;
  int32_t LargestSize() const;
};

// Throws std::runtime_error when a stage of the frame fails.
ScalingResult MeasureScaling(const ScalingOptions& options);

// The 1-minute load average of the machine (0 where it cannot be read).
double LoadAverage();

// Every figure, as JSON and as one CSV row per size and worker count.
void WriteScalingJson(const ScalingResult& result, const std::string& path);
void WriteScalingCsv(const ScalingResult& result, const std::string& path);

}  // namespace skarp::host::demo
