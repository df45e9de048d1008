// The demo's charts of its own timings, drawn with the picture writer and
// its small font: out/stages.png (each stage's median time on one or more
// worker counts beside its floor) and out/scaling.png (the frame's cost
// against the city's size).
//
//   skarp::host::demo::WriteStageChart({&oneWorker, &twoWorkers}, "out/stages.png");
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frame_demo_result.h"
#include "frame_scaling.h"
#include "png_image.h"

namespace skarp::host::demo {

struct ChartSize {
  int32_t width = 0, height = 0;
};

// A horizontal bar chart on a logarithmic time axis: one group per stage
// (parts of a request indented under it) and the frame last, each with a
// bar per run (one colour per worker count, runs ordered by workers) and a
// bar for the floor at the bandwidth of the run with the most workers;
// every bar's value written beside it. The runs are of one city.
void WriteStageChart(const std::vector<const FrameDemoResult*>& runs, const std::string& path);
ChartSize StageChartSize(size_t stages, size_t runs);  // stages without the frame

// Two panels over the instance count (logarithmic): milliseconds per
// frame, and nanoseconds per instance with the growth limit drawn at
// kScalingLimit times each worker count's value at the reference size.
void WriteScalingChart(const ScalingResult& result, const std::string& path);
inline constexpr ChartSize kScalingChartSize = {1400, 640};

// The colour of a run on `threads` workers in both charts.
Rgb WorkerColour(int threads);

}  // namespace skarp::host::demo
