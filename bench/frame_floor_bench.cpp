// The demo's frame at 1M instances against the memory floor of each stage:
// what `skarp-host frame --instances 1000000 --lights 1024` runs (a camera
// request and a 4-cascade shadow request through the draw pipeline, light
// tiling, decals, renderers removed and returned), on one and on two
// workers. Every stage is one benchmark over real frames: its time is the
// stage's time in each frame; floor_ms is the bytes the stage must read and
// write over the read and copy bandwidth measured in this process with the
// same number of workers; x_floor is the median time over the median floor;
// on two workers speedup is the stage's one-worker median over its
// two-worker median and bw_speedup what the machine's own read bandwidth
// gains from the second thread.
//
// Bytes per stage (host/demo/stage_floors.cpp counts them from the
// job-data layouts; N rows, H handles, S shared rows, G LOD groups, M
// mesh-LOD rows, D draw instances, B batches, R ranges, K bin slots, V drawn
// entries, C commands):
//   culling (per request)   read 36.125 N + 26 S + 96 G + 8 M (+ 2 M tracked);
//                           written 3 H (+ 2 M tracked)
//   batch instance handles  read 64 D + 212 B; written 4 D + 64 B
//   draw bins               read 5 D + 5.125 V + 84 B; written 8 B + 6 K
//   output layout           read 36 R + 12 B + 4 K; written 40 R + 4 B + 4 K
//   command emission        read 88 B + 5 D + 6.125 V + 18 K; written 4 or 8 per
//                           entry, 36 per direct and 72 per indirect command
//   removal and return      read 64 D + 116 B + 148 per removed draw instance;
//                           written 8 B + 64 per removed and per added one
//   transforms, moved bits  read N / 4 + 132 per upload; written N / 4 + 108 per upload
//   mesh-LOD transitions    read N; written N
// Set-up, LOD groups, light tiling and decals are small and count their
// records.
//
// FillPlainLoop is the reference for the fill kernel: it reads each draw
// instance once and scatters its handle into its batch's run, with the batch
// index of every draw instance (and, on two threads, where each thread's
// part of every run starts) given beforehand. FillKernel runs
// FillBatchInstanceHandlesJob over the same draw instances as the pipeline
// schedules it (its range size, each worker's own share first); vs_plain_loop
// is its median over the plain loop's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo/frame_demo.h"
#include "integration/draw_pipeline.h"
#include "integration/worker_pool.h"
#include "demo/stage_floors.h"
#include "testing/test_host.h"

namespace {

using skarp::host::FrameDemoResult;
using skarp::host::FrameDemoSession;

constexpr int kFrames = 5;         // frames per stage benchmark
constexpr int kFillPasses = 10;    // passes of the fill and its reference

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One session at a time (each holds the whole city): the benchmarks of one
// worker count run together.
FrameDemoSession& SessionFor(int threads) {
  static std::unique_ptr<FrameDemoSession> session;
  static int sessionThreads = 0;
  if (!session || sessionThreads != threads) {
    session.reset();
    session = std::make_unique<FrameDemoSession>(skarp::host::FrameDemoOptions{
        .instances = 1000000, .lights = 1024, .frames = kFrames, .threads = threads, .outDir = "/tmp"});
    sessionThreads = threads;
  }
  return *session;
}

// Medians of the one-worker runs, by benchmark name without the worker count.
std::map<std::string, double>& OneWorkerMedians() {
  static std::map<std::string, double> medians;
  return medians;
}
std::map<int, skarp::host::Bandwidth>& Bandwidths() {
  static std::map<int, skarp::host::Bandwidth> bandwidths;
  return bandwidths;
}

// Times over the one-worker run and what the machine's bandwidth allows.
void ReportSpeedup(benchmark::State& state, const std::string& key, int threads, double medianMs) {
  if (threads == 1) {
    OneWorkerMedians()[key] = medianMs;
    return;
  }
  const auto one = OneWorkerMedians().find(key);
  if (one != OneWorkerMedians().end() && medianMs > 0) state.counters["speedup"] = one->second / medianMs;
  if (Bandwidths().count(1) && Bandwidths().count(threads)) {
    state.counters["bw_speedup"] = Bandwidths()[threads].readBytesPerSecond / Bandwidths()[1].readBytesPerSecond;
  }
}

// stage < 0: the whole frame.
void FrameStage(benchmark::State& state, int stage, std::string key, int threads) {
  FrameDemoSession* session = nullptr;
  try {
    session = &SessionFor(threads);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const FrameDemoResult& r = session->Result();
  Bandwidths()[threads] = r.bandwidth;
  std::vector<double> ms, floors;
  for (auto _ : state) {
    try {
      session->RunFrame();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    ms.push_back(stage < 0 ? r.frameMs.back() : r.stageMs[stage].back());
    floors.push_back(stage < 0 ? r.frameFloorMs.back() : r.stageFloorMs[stage].back());
    state.SetIterationTime(ms.back() / 1000);
  }
  const double medianMs = Median(ms), floorMs = Median(floors);
  state.counters["floor_ms"] = floorMs;
  if (floorMs > 0) state.counters["x_floor"] = medianMs / floorMs;
  ReportSpeedup(state, key, threads, medianMs);
}

// The bandwidth the floors divide by, measured again on its own.
void MemoryBandwidth(benchmark::State& state, int threads) {
  skarp::host::Bandwidth b;
  for (auto _ : state) b = skarp::host::MeasureBandwidth(threads, 3);
  state.counters["read_GBps"] = b.readBytesPerSecond / 1e9;
  state.counters["copy_GBps"] = b.copyBytesPerSecond / 1e9;
}

// --- the fill against its plain loop -------------------------------------------------

struct FillWork {
  skarp::host::DrawSources sources;
  std::vector<int32_t> batchOf;  // per draw instance
  std::vector<int32_t> offsets;  // per batch: its instanceOffset
  std::vector<skarp::InstanceHandle> handles;
  int32_t drawInstances = 0, batches = 0;
};

FillWork MakeFillWork(const skarp::host::DrawSources& sources) {
  FillWork w;
  w.sources = sources;
  const skarp::UnsafeList<skarp::DrawInstance>& instances = *sources.drawInstances.list;
  const skarp::UnsafeList<skarp::DrawBatch>& batches = *sources.drawBatches.list;
  w.drawInstances = instances.length, w.batches = batches.length;
  // Keys are written whole (padding zeroed), so their bytes name the batch.
  std::unordered_map<std::string, int32_t> batchOfKey;
  const auto bytes = [](const skarp::DrawKey& key) {
    return std::string(reinterpret_cast<const char*>(&key), sizeof key);
  };
  int64_t total = 0;
  for (int32_t b = 0; b < batches.length; ++b) {
    batchOfKey[bytes(batches.data[b].key)] = b;
    w.offsets.push_back(batches.data[b].instanceOffset);
    total += batches.data[b].instanceCount;
  }
  w.batchOf.resize(static_cast<size_t>(instances.length));
  for (int32_t i = 0; i < instances.length; ++i) w.batchOf[i] = batchOfKey.at(bytes(instances.data[i].key));
  w.handles.resize(static_cast<size_t>(total));
  return w;
}

// Each run's handles, sorted: what both fills must agree on.
std::vector<skarp::InstanceHandle> SortedRuns(const FillWork& w) {
  std::vector<skarp::InstanceHandle> sorted = w.handles;
  const skarp::UnsafeList<skarp::DrawBatch>& batches = *w.sources.drawBatches.list;
  for (int32_t b = 0; b < batches.length; ++b) {
    auto first = sorted.begin() + batches.data[b].instanceOffset;
    std::sort(first, first + batches.data[b].instanceCount);
  }
  return sorted;
}

FillWork& FillWorkFor(int threads) {
  static std::map<int, FillWork> work;
  if (!work.count(threads)) work[threads] = MakeFillWork(SessionFor(threads).Sources());
  return work[threads];
}

std::map<int, std::vector<skarp::InstanceHandle>>& PlainLoopRuns() {
  static std::map<int, std::vector<skarp::InstanceHandle>> runs;
  return runs;
}
std::map<int, double>& PlainLoopMedians() {
  static std::map<int, double> medians;
  return medians;
}

void FillPlainLoop(benchmark::State& state, int threads) {
  FillWork& w = FillWorkFor(threads);
  const skarp::DrawInstance* instances = w.sources.drawInstances.list->data;
  // Where each thread's share of the draw instances starts in every run.
  std::vector<std::vector<int32_t>> starts(static_cast<size_t>(threads), w.offsets);
  for (int t = 1; t < threads; ++t) {
    starts[t] = starts[t - 1];
    const int32_t first = static_cast<int32_t>(int64_t{w.drawInstances} * (t - 1) / threads);
    const int32_t end = static_cast<int32_t>(int64_t{w.drawInstances} * t / threads);
    for (int32_t i = first; i < end; ++i) ++starts[t][w.batchOf[i]];
  }
  skarp::host::WorkerPool pool(threads);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pool.Run(threads, [&](int t) {
      std::vector<int32_t> cursor = starts[t];
      const int32_t first = static_cast<int32_t>(int64_t{w.drawInstances} * t / threads);
      const int32_t end = static_cast<int32_t>(int64_t{w.drawInstances} * (t + 1) / threads);
      for (int32_t i = first; i < end; ++i) w.handles[cursor[w.batchOf[i]]++] = instances[i].instance;
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.SetIterationTime(ms.back() / 1000);
  }
  PlainLoopMedians()[threads] = Median(ms);
  PlainLoopRuns()[threads] = SortedRuns(w);
  ReportSpeedup(state, "FillPlainLoop", threads, Median(ms));
}

void FillKernel(benchmark::State& state, int threads) {
  skarp::host::TestHost& host = skarp::host::TestHost::Instance();
  FillWork& w = FillWorkFor(threads);
  const auto job = skarp::host::entries::FillBatchInstanceHandlesJob.Function();
  std::vector<int32_t> counters(static_cast<size_t>(w.batches) * skarp::kBatchFillCounterStride);
  skarp::FillBatchInstanceHandlesJobData data = skarp::host::FillBatchInstanceHandlesData(w.sources, counters, w.handles);
  const int32_t batch = skarp::host::DrawPipelineOptions{}.fillBatch;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::fill(counters.begin(), counters.end(), 0);
    if (!host.jobs.RunParallel(job, &data, w.drawInstances, {.threads = threads, .batch = batch, .ownShares = true})) {
      state.SkipWithError("FillBatchInstanceHandlesJob aborted");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.SetIterationTime(ms.back() / 1000);
  }
  if (PlainLoopRuns().count(threads) && SortedRuns(w) != PlainLoopRuns()[threads]) {
    state.SkipWithError("the kernel's runs differ from the plain loop's");
    return;
  }
  if (PlainLoopMedians().count(threads)) state.counters["vs_plain_loop"] = Median(ms) / PlainLoopMedians()[threads];
  ReportSpeedup(state, "FillKernel", threads, Median(ms));
}

std::string Slug(const std::string& name) {
  std::string slug;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '_') {
      slug += '_';
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug;
}

const bool kRegistered = [] {
  const std::vector<std::string> stages = skarp::host::FrameDemoStageNames();
  for (int threads : {1, 2}) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(("MemoryBandwidth" + suffix).c_str(), MemoryBandwidth, threads)
        ->Iterations(3)->Unit(benchmark::kMillisecond);
    for (size_t s = 0; s < stages.size(); ++s) {
      const std::string key = "Frame1M/" + Slug(stages[s]);
      benchmark::RegisterBenchmark((key + suffix).c_str(), FrameStage, static_cast<int>(s), key, threads)
          ->UseManualTime()->Iterations(kFrames)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("Frame1M/frame" + suffix).c_str(), FrameStage, -1, std::string("Frame1M/frame"), threads)
        ->UseManualTime()->Iterations(kFrames)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FillPlainLoop" + suffix).c_str(), FillPlainLoop, threads)
        ->UseManualTime()->Iterations(kFillPasses)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FillKernel" + suffix).c_str(), FillKernel, threads)
        ->UseManualTime()->Iterations(kFillPasses)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
