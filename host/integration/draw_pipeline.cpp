#include "draw_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "hash_maps.h"
#include "host_functions.h"
#include "job_runner.h"

namespace skarp::host {
namespace {

constexpr AllocatorHandle kTempJob = {kAllocatorTempJob, 0};

class StageClock {
 public:
  // Milliseconds since the previous call (or construction).
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

template <class T>
NativeArray<T> ArrayOf(std::vector<std::remove_const_t<T>>& values) {
  return {values.data(), static_cast<int32_t>(values.size()), {}};
}

template <class T>
std::vector<T> Copy(const T* data, int64_t count) {
  return count > 0 && data ? std::vector<T>(data, data + count) : std::vector<T>{};
}

// A batch never has more bins than instances, nor more than there are bin
// keys.
int32_t BinSlotCapacity(const UnsafeList<DrawBatch>& batches, int32_t keyCount) {
  int64_t slots = 0;
  for (int32_t b = 0; b < batches.length; ++b) slots += std::min(batches.data[b].instanceCount, keyCount);
  return static_cast<int32_t>(slots);
}

template <class T>
NativeList<const T> ConstList(NativeList<T> list) {
  return {reinterpret_cast<UnsafeList<const T>*>(list.list)};
}

}  // namespace

DrawSources SourcesOf(BatchingState& batching, std::span<const int32_t> drawBatchIndices,
                      const UnsafeParallelHashMap* batchIDHash) {
  DrawSources sources;
  sources.batchHash = &batching.batchHash;
  sources.drawInstances = *batching.drawInstances.Ref();
  sources.drawBatches = *batching.drawBatches.Ref();
  sources.drawRanges = *batching.drawRanges.Ref();
  sources.drawBatchIndices = drawBatchIndices;
  sources.batchIDHash = batchIDHash;
  return sources;
}

DrawPipeline::DrawPipeline(const DrawPipelineOptions& options)
    : options_(options),
      setup_(Library::Instance().Entry<SetupCullingJobInputFn>("SetupCullingJobInput", options.variant)),
      culling_(Library::Instance().Entry<JobFn>("CullingJob", options.variant)),
      fill_(Library::Instance().Entry<JobFn>("FillBatchInstanceHandlesJob", options.variant)),
      bins_(Library::Instance().Entry<JobFn>("AllocateDrawBinsJob", options.variant)),
      layout_(Library::Instance().Entry<JobFn>("LayoutDrawOutputJob", options.variant)),
      emit_(Library::Instance().Entry<JobFn>("EmitDrawCommandsJob", options.variant)),
      indirectArgs_(static_cast<size_t>(std::max(options.indirectCommandCapacity, 0))),
      indirectVisible_(static_cast<size_t>(std::max(options.indirectVisibleCapacity, 0))) {}

DrawPipeline::~DrawPipeline() = default;

void DrawPipeline::ResetIndirect() { counters_ = {}; }

DrawResult DrawPipeline::Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& request,
                             const DrawRequestOptions& options) {
  JobRunner& jobs = JobRunner::Instance();
  const int threads = options_.threads;
  DrawResult result;
  result.splitCount = static_cast<int32_t>(request.splits.size());
  result.crossFadeBit = options.crossFadeBit;
  result.motionBit = options.motionBit;
  StageClock clock;

  // Set-up.
  CullingSetup setup =
      RunCullingSetup(setup_, request, options.lod);
  result.times.setup = clock.Lap();

  // Culling: one visibility, mesh-LOD and cross-fade byte per handle.
  const size_t handleCount = static_cast<size_t>(tables.handleCapacity);
  uint8_t* visibility = visibility_.Get(handleCount);
  uint8_t* meshLods = meshLods_.Get(handleCount);
  uint8_t* crossFades = crossFades_.Get(handleCount);
  // Handles of no culled row keep "not drawn".
  std::memset(visibility, 0, handleCount);
  std::memset(meshLods, 0, handleCount);
  std::memset(crossFades, 255, handleCount);
  CullingJobData culling = MakeCullingJobData(setup, request, tables, visibility, meshLods, crossFades);
  culling.emitCrossFadeBit = options.crossFadeBit;
  culling.emitMotionBit = options.motionBit;
  if (options.adjustCulling) options.adjustCulling(culling);
  result.ok &= jobs.RunParallel(culling_, &culling, tables.rowCount,
                                {.threads = threads, .batch = options_.cullingBatch});
  DisposeCullingSetup(setup);
  result.times.culling = clock.Lap();

  // Instance handles grouped by batch.
  const UnsafeList<DrawBatch>& batches = *sources.drawBatches.list;
  const int32_t batchCount = batches.length;
  int64_t handleTotal = 0;
  for (int32_t b = 0; b < batchCount; ++b) handleTotal += batches.data[b].instanceCount;
  InstanceHandle* batchInstanceHandles = batchInstanceHandles_.Get(static_cast<size_t>(handleTotal));
  const size_t counterCount = static_cast<size_t>(batchCount) * kBatchFillCounterStride;
  int32_t* fillCounters = fillCounters_.Get(counterCount);
  std::memset(fillCounters, 0, counterCount * sizeof(int32_t));
  FillBatchInstanceHandlesJobData fill = {};
  fill.batchHash = *sources.batchHash;
  fill.drawInstances = ConstList(sources.drawInstances);
  fill.drawBatches = ConstList(sources.drawBatches);
  fill.batchFillCounters = {fillCounters, static_cast<int32_t>(counterCount), {}};
  fill.batchInstanceHandles = {batchInstanceHandles, static_cast<int32_t>(handleTotal), {}};
  result.ok &= jobs.RunParallel(fill_, &fill,
                                sources.drawInstances.list->length, {.threads = threads, .batch = options_.fillBatch});
  result.times.fill = clock.Lap();

  // Bins: a batch has at most one per bin key its visibility bytes can make.
  const int32_t keyBits = std::min(result.splitCount + options.crossFadeBit + options.motionBit + 1, 9);
  const int32_t binCapacity = BinSlotCapacity(batches, 1 << keyBits);
  int32_t* batchBinOffsets = batchBinOffsets_.Get(static_cast<size_t>(batchCount));
  int32_t* batchBinCounts = batchBinCounts_.Get(static_cast<size_t>(batchCount));
  int16_t* binKeys = binKeys_.Get(static_cast<size_t>(binCapacity));
  int32_t* binInstanceCounts = binInstanceCounts_.Get(static_cast<size_t>(binCapacity));
  if (options.statistics) result.splitStats.assign(static_cast<size_t>(result.splitCount), SplitStatistics{});
  int32_t binCounter = 0;
  AllocateDrawBinsJobData bins = {};
  bins.splitCount = result.splitCount;
  bins.hasCrossFadeBit = options.crossFadeBit;
  bins.hasMotionBit = options.motionBit;
  bins.drawBatches = ConstList(sources.drawBatches);
  bins.batchInstanceHandles = {batchInstanceHandles, static_cast<int32_t>(handleTotal), {}};
  bins.instanceData = tables.instances;
  bins.visibilityMasks = {visibility, tables.handleCapacity, {}};
  bins.meshLods = {meshLods, tables.handleCapacity, {}};
  bins.batchBinOffsets = {batchBinOffsets, batchCount, {}};
  bins.batchBinCounts = {batchBinCounts, batchCount, {}};
  bins.binCounter = {&binCounter, 1, {}};
  bins.binKeys = {binKeys, binCapacity, {}};
  bins.binInstanceCounts = {binInstanceCounts, binCapacity, {}};
  bins.statsBase = options.statistics ? 0 : -1;
  bins.splitStats = ArrayOf<SplitStatistics>(result.splitStats);
  result.ok &= jobs.RunParallel(bins_, &bins, batchCount,
                                {.threads = threads, .batch = options_.batchBatch});
  result.binSlotsUsed = binCounter;
  result.times.bins = clock.Lap();

  // Layout.
  const int32_t rangeCount = sources.drawRanges.list->length;
  std::vector<DrawOutputRange> outputRanges(static_cast<size_t>(rangeCount));
  DrawOutput output = {};
  output.outputRanges = outputRanges.data();
  int32_t* batchDrawOffsets = batchDrawOffsets_.Get(static_cast<size_t>(batchCount));
  std::fill(batchDrawOffsets, batchDrawOffsets + batchCount, 0);  // batches in no range keep 0
  int32_t* binVisibleOffsets = binVisibleOffsets_.Get(static_cast<size_t>(binCounter));
  IndirectBases bases = {};
  const bool indirect = options.indirect && options_.indirectVisibleCapacity > 0;
  LayoutDrawOutputJobData layout = {};
  layout.drawRanges = ConstList(sources.drawRanges);
  layout.drawBatchIndices = {sources.drawBatchIndices.data(), static_cast<int32_t>(sources.drawBatchIndices.size()), {}};
  layout.batchBinOffsets = {batchBinOffsets, batchCount, {}};
  layout.batchBinCounts = {batchBinCounts, batchCount, {}};
  layout.binInstanceCounts = {binInstanceCounts, binCounter, {}};
  layout.batchDrawOffsets = {batchDrawOffsets, batchCount, {}};
  layout.binVisibleOffsets = {binVisibleOffsets, binCounter, {}};
  layout.output = &output;
  layout.indirectVisibleCapacity = indirect ? options_.indirectVisibleCapacity : 0;
  layout.indirectCommandCapacity = options_.indirectCommandCapacity;
  layout.indirectBases = &bases;
  layout.indirectCounters = &counters_;
  result.ok &= jobs.RunSingle(layout_, &layout);
  result.times.layout = clock.Lap();

  // Emission.
  EmitDrawCommandsJobData emit = {};
  emit.splitCount = result.splitCount;
  emit.hasCrossFadeBit = options.crossFadeBit;
  emit.hasMotionBit = options.motionBit;
  emit.batchIDHash = *sources.batchIDHash;
  emit.kindBaseIndices = {sources.kindBaseIndices.data(), 2, {}};
  emit.drawBatches = ConstList(sources.drawBatches);
  emit.batchInstanceHandles = {batchInstanceHandles, static_cast<int32_t>(handleTotal), {}};
  emit.instanceData = tables.instances;
  emit.visibilityMasks = {visibility, tables.handleCapacity, {}};
  emit.meshLods = {meshLods, tables.handleCapacity, {}};
  emit.crossFades = {crossFades, tables.handleCapacity, {}};
  emit.batchBinOffsets = {batchBinOffsets, batchCount, {}};
  emit.batchBinCounts = {batchBinCounts, batchCount, {}};
  emit.batchDrawOffsets = {batchDrawOffsets, batchCount, {}};
  emit.binKeys = {binKeys, binCounter, {}};
  emit.binVisibleOffsets = {binVisibleOffsets, binCounter, {}};
  emit.binInstanceCounts = {binInstanceCounts, binCounter, {}};
  emit.output = &output;
  emit.indirectEnabled = indirect ? 1 : 0;
  emit.indirectWordA = options.indirectWordA;
  emit.indirectWordB = options.indirectWordB;
  emit.indirectBases = {&bases, 1, {}};
  emit.indirectArgs = ArrayOf<IndirectDrawArgs>(indirectArgs_);
  emit.indirectVisibleInstances = ArrayOf<IndirectVisibleInstance>(indirectVisible_);
  if (result.ok) {
    result.ok &= jobs.RunParallel(emit_, &emit, batchCount,
                                  {.threads = threads, .batch = options_.batchBatch});
  }
  result.times.emission = clock.Lap();

  // Submission: copy what the request produced and give the arrays back.
  result.visibility = Copy(visibility, static_cast<int64_t>(handleCount));
  result.meshLods = Copy(meshLods, static_cast<int64_t>(handleCount));
  result.crossFades = Copy(crossFades, static_cast<int64_t>(handleCount));
  result.batchInstanceHandles = Copy(batchInstanceHandles, handleTotal);
  result.batchBinOffsets = Copy(batchBinOffsets, batchCount);
  result.batchBinCounts = Copy(batchBinCounts, batchCount);
  result.batchDrawOffsets = Copy(batchDrawOffsets, batchCount);
  result.binKeys = Copy(binKeys, binCounter);
  result.binInstanceCounts = Copy(binInstanceCounts, binCounter);
  result.binVisibleOffsets = Copy(binVisibleOffsets, binCounter);
  result.output = output;
  result.indirectBases = bases;
  result.outputRanges = Copy(outputRanges.data(), output.outputRangeCount);
  result.directCommands = Copy(output.directCommands, output.directCommandCount);
  result.directVisible = Copy(output.directVisibleInstances, output.directVisibleCount);
  result.indirectCommands = Copy(output.indirectCommands, output.indirectCommandCount);
  result.sortingPositions =
      Copy(output.sortingPositions, int64_t{output.directCommandCount} + output.indirectCommandCount);
  if (bases.commandCount > 0) {
    result.indirectArgs = Copy(indirectArgs_.data() + bases.firstArgs, bases.commandCount);
    result.indirectVisible = Copy(indirectVisible_.data() + bases.firstVisible, bases.visibleCount);
  }
  for (void* array : {static_cast<void*>(output.directCommands), static_cast<void*>(output.indirectCommands),
                      static_cast<void*>(output.directVisibleInstances), static_cast<void*>(output.sortingPositions)}) {
    HostFunctions::Instance().Free(array, kTempJob);
  }
  result.output.directCommands = nullptr;
  result.output.indirectCommands = nullptr;
  result.output.directVisibleInstances = nullptr;
  result.output.sortingPositions = nullptr;
  result.output.outputRanges = nullptr;
  return result;
}

}  // namespace skarp::host
