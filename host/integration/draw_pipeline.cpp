#include "draw_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "array_view.h"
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
std::vector<T> Copy(const T* data, int64_t count) {
  return count > 0 && data ? std::vector<T>(data, data + count) : std::vector<T>{};
}
template <class T>
std::vector<T> Copy(std::span<T> values) {
  return {values.begin(), values.end()};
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

// What the bins and the emission both read: the visibility bits, the
// batches and their handles, and the culling bytes per handle.
template <class JobData>
void FillBatchReads(JobData& data, const DrawSources& sources, const VisibilityBits& bits,
                    std::span<const InstanceHandle> batchInstanceHandles, const CPUInstanceDataView& instances,
                    const CullingBytes& culling) {
  data.splitCount = bits.splitCount;
  data.hasCrossFadeBit = bits.crossFadeBit;
  data.hasMotionBit = bits.motionBit;
  data.drawBatches = ConstList(sources.drawBatches);
  data.batchInstanceHandles = ArrayView(batchInstanceHandles);
  data.instanceData = instances;
  data.visibilityMasks = ArrayView(culling.visibility);
  data.meshLods = ArrayView(culling.meshLods);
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
  sources.batching = &batching;
  return sources;
}

// --- the stages' job data -----------------------------------------------------------

FillBatchInstanceHandlesJobData FillBatchInstanceHandlesData(const DrawSources& sources,
                                                             std::span<int32_t> batchFillCounters,
                                                             std::span<InstanceHandle> batchInstanceHandles) {
  FillBatchInstanceHandlesJobData data = {};
  data.batchHash = *sources.batchHash;
  data.drawInstances = ConstList(sources.drawInstances);
  data.drawBatches = ConstList(sources.drawBatches);
  data.batchFillCounters = ArrayView(batchFillCounters);
  data.batchInstanceHandles = ArrayView(batchInstanceHandles);
  return data;
}

AllocateDrawBinsJobData AllocateDrawBinsData(const DrawSources& sources, const VisibilityBits& bits,
                                             std::span<const InstanceHandle> batchInstanceHandles,
                                             const CPUInstanceDataView& instances, const CullingBytes& culling,
                                             const BinArrays& bins) {
  AllocateDrawBinsJobData data = {};
  FillBatchReads(data, sources, bits, batchInstanceHandles, instances, culling);
  data.batchBinOffsets = ArrayView(bins.batchBinOffsets);
  data.batchBinCounts = ArrayView(bins.batchBinCounts);
  data.binCounter = {bins.binCounter, 1, {kAllocatorNone, 0}};
  data.binKeys = ArrayView(bins.binKeys);
  data.binInstanceCounts = ArrayView(bins.binInstanceCounts);
  data.statsBase = bins.statsBase;
  data.splitStats = ArrayView(bins.splitStats);
  return data;
}

LayoutDrawOutputJobData LayoutDrawOutputData(const DrawSources& sources, const ReservedBins& bins,
                                             std::span<int32_t> batchDrawOffsets,
                                             std::span<int32_t> binVisibleOffsets, DrawOutput* output,
                                             const IndirectSpace& indirect) {
  LayoutDrawOutputJobData data = {};
  data.drawRanges = ConstList(sources.drawRanges);
  data.drawBatchIndices = ArrayView(sources.drawBatchIndices);
  data.batchBinOffsets = ArrayView(bins.batchBinOffsets);
  data.batchBinCounts = ArrayView(bins.batchBinCounts);
  data.binInstanceCounts = ArrayView(bins.binInstanceCounts);
  data.batchDrawOffsets = ArrayView(batchDrawOffsets);
  data.binVisibleOffsets = ArrayView(binVisibleOffsets);
  data.output = output;
  data.indirectVisibleCapacity = indirect.visibleCapacity;
  data.indirectCommandCapacity = indirect.commandCapacity;
  data.indirectBases = indirect.bases;
  data.indirectCounters = indirect.counters;
  return data;
}

EmitDrawCommandsJobData EmitDrawCommandsData(const DrawSources& sources, const VisibilityBits& bits,
                                             std::span<const InstanceHandle> batchInstanceHandles,
                                             const CPUInstanceDataView& instances, const CullingBytes& culling,
                                             const ReservedBins& bins, std::span<const int32_t> batchDrawOffsets,
                                             std::span<const int32_t> binVisibleOffsets, DrawOutput* output,
                                             const IndirectOutput& indirect) {
  EmitDrawCommandsJobData data = {};
  FillBatchReads(data, sources, bits, batchInstanceHandles, instances, culling);
  data.batchIDHash = *sources.batchIDHash;
  data.kindBaseIndices = ArrayView(sources.kindBaseIndices);
  data.crossFades = ArrayView(culling.crossFades);
  data.batchBinOffsets = ArrayView(bins.batchBinOffsets);
  data.batchBinCounts = ArrayView(bins.batchBinCounts);
  data.batchDrawOffsets = ArrayView(batchDrawOffsets);
  data.binKeys = ArrayView(bins.binKeys);
  data.binVisibleOffsets = ArrayView(binVisibleOffsets);
  data.binInstanceCounts = ArrayView(bins.binInstanceCounts);
  data.output = output;
  data.indirectEnabled = indirect.enabled ? 1 : 0;
  data.indirectWordA = indirect.wordA;
  data.indirectWordB = indirect.wordB;
  data.indirectBases = {indirect.bases, 1, {kAllocatorNone, 0}};
  data.indirectArgs = ArrayView(indirect.args);
  data.indirectVisibleInstances = ArrayView(indirect.visibleInstances);
  return data;
}

// --- the pipeline ------------------------------------------------------------------------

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

struct DrawPipeline::Request {
  const DrawSources& sources;
  const CullingTables& tables;
  const CullingRequest& culling;
  const DrawRequestOptions& options;
  DrawResult& result;
  VisibilityBits bits;
  // The arrays between the stages, in the result where it keeps them whole,
  // else in the pipeline's scratch.
  int32_t binCount = 0;            // bin slots reserved
  std::span<int16_t> binKeys;      // per bin slot
  std::span<int32_t> binInstanceCounts;
  // The output, and the request's place in the shared indirect buffers.
  std::vector<DrawOutputRange> outputRanges;
  DrawOutput output = {};
  IndirectBases bases = {};
  bool indirect = false;

  const UnsafeList<DrawBatch>& Batches() const { return *sources.drawBatches.list; }
  CullingBytes Culled() const { return {result.visibility, result.meshLods, result.crossFades}; }
  ReservedBins Bins() const {
    return {result.batchBinOffsets, result.batchBinCounts, binKeys.first(static_cast<size_t>(binCount)),
            binInstanceCounts.first(static_cast<size_t>(binCount))};
  }
};

DrawResult DrawPipeline::Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& culling,
                             const DrawRequestOptions& options) {
  DrawResult result;
  result.splitCount = static_cast<int32_t>(culling.splits.size());
  result.crossFadeBit = options.crossFadeBit;
  result.motionBit = options.motionBit;
  Request request{sources, tables, culling, options, result, {result.splitCount, options.crossFadeBit, options.motionBit}};
  StageClock clock;
  CullingSetup setup = RunCullingSetup(setup_, culling, options.lod);
  result.ok = setup.ok;
  result.times.setup = clock.Lap();
  // A stage that aborted leaves the ones after it nothing to go on.
  if (result.ok) Cull(request, setup);
  DisposeCullingSetup(setup);
  result.times.culling = clock.Lap();
  if (result.ok) GroupByBatch(request);
  result.times.fill = clock.Lap();
  if (result.ok) AllocateBins(request);
  result.times.bins = clock.Lap();
  if (result.ok) LayOut(request);
  result.times.layout = clock.Lap();
  if (result.ok) Emit(request);
  result.times.emission = clock.Lap();
  Submit(request);
  return result;
}

// One visibility, mesh-LOD and cross-fade byte per handle; handles of no
// culled row keep "not drawn".
void DrawPipeline::Cull(Request& request, CullingSetup& setup) {
  DrawResult& result = request.result;
  const size_t handleCount = static_cast<size_t>(request.tables.handleCapacity);
  result.visibility.assign(handleCount, 0);
  result.meshLods.assign(handleCount, 0);
  result.crossFades.assign(handleCount, 255);
  CullingJobData data = MakeCullingJobData(setup, request.culling, request.tables, result.visibility.data(),
                                           result.meshLods.data(), result.crossFades.data());
  data.emitCrossFadeBit = request.options.crossFadeBit;
  data.emitMotionBit = request.options.motionBit;
  if (request.options.adjustCulling) request.options.adjustCulling(data);
  result.ok &= JobRunner::Instance().RunParallel(culling_, &data, request.tables.rowCount,
                                                 {.threads = options_.threads, .batch = options_.cullingBatch, .ownShares = true});
  if (request.options.adjustVisibility) request.options.adjustVisibility(result.visibility);
}

// Instance handles grouped by batch, each batch's run at its instanceOffset:
// they depend on the batching alone, so a request reuses the last fill
// while its batching state is at the version that fill read.
void DrawPipeline::GroupByBatch(Request& request) {
  DrawResult& result = request.result;
  const uint64_t version = request.sources.batching ? request.sources.batching->Version() : 0;
  if (version == 0 || version != handlesVersion_) {
    const bool filled = FillBatchInstanceHandles(request.sources);
    handlesVersion_ = filled ? version : 0;
    result.ok &= filled;
    result.filledBatchInstanceHandles = true;
  }
  result.batchInstanceHandleStorage = handles_;
  result.batchInstanceHandles = {handles_.get(), handleCount_};
}

// A result may still show the last fill: then the fill goes to new storage.
bool DrawPipeline::FillBatchInstanceHandles(const DrawSources& sources) {
  const UnsafeList<DrawBatch>& batches = *sources.drawBatches.list;
  int64_t handleTotal = 0;
  for (int32_t b = 0; b < batches.length; ++b) handleTotal += batches.data[b].instanceCount;
  handleCount_ = static_cast<size_t>(handleTotal);
  if (!handles_ || handles_.use_count() > 1 || handleCapacity_ < handleCount_) {
    handleCapacity_ = std::max<size_t>(handleCount_, 1);
    handles_.reset(new InstanceHandle[handleCapacity_]);
  }
  const std::span<int32_t> counters = fillCounters_.Get(static_cast<size_t>(batches.length) * kBatchFillCounterStride);
  std::fill(counters.begin(), counters.end(), 0);
  FillBatchInstanceHandlesJobData data = FillBatchInstanceHandlesData(sources, counters, {handles_.get(), handleCount_});
  return JobRunner::Instance().RunParallel(fill_, &data, sources.drawInstances.list->length,
                                           {.threads = options_.threads, .batch = options_.fillBatch, .ownShares = true});
}

// A batch has at most one bin per bin key its visibility bytes can make.
void DrawPipeline::AllocateBins(Request& request) {
  DrawResult& result = request.result;
  const UnsafeList<DrawBatch>& batches = request.Batches();
  const size_t batchCount = static_cast<size_t>(batches.length);
  const int32_t keyBits = std::min(result.splitCount + request.bits.crossFadeBit + request.bits.motionBit + 1, 9);
  const size_t binCapacity = static_cast<size_t>(BinSlotCapacity(batches, 1 << keyBits));
  result.batchBinOffsets.resize(batchCount);
  result.batchBinCounts.resize(batchCount);
  request.binKeys = binKeys_.Get(binCapacity);
  request.binInstanceCounts = binInstanceCounts_.Get(binCapacity);
  if (request.options.statistics) result.splitStats.assign(static_cast<size_t>(result.splitCount), SplitStatistics{});
  BinArrays bins{result.batchBinOffsets, result.batchBinCounts, &request.binCount,      request.binKeys,
                 request.binInstanceCounts, request.options.statistics ? 0 : -1, result.splitStats};
  AllocateDrawBinsJobData data = AllocateDrawBinsData(request.sources, request.bits, result.batchInstanceHandles,
                                                      request.tables.instances, request.Culled(), bins);
  result.ok &= JobRunner::Instance().RunParallel(bins_, &data, batches.length,
                                                 {.threads = options_.threads, .batch = options_.batchBatch, .ownShares = true});
  result.binSlotsUsed = request.binCount;
}

// Direct or indirect output per draw range, numbered per kind.
void DrawPipeline::LayOut(Request& request) {
  DrawResult& result = request.result;
  request.outputRanges.assign(static_cast<size_t>(request.sources.drawRanges.list->length), DrawOutputRange{});
  request.output.outputRanges = request.outputRanges.data();
  result.batchDrawOffsets.assign(static_cast<size_t>(request.Batches().length), 0);  // batches in no range keep 0
  result.binVisibleOffsets.resize(static_cast<size_t>(request.binCount));
  request.indirect = request.options.indirect && options_.indirectVisibleCapacity > 0;
  const IndirectSpace space{request.indirect ? options_.indirectVisibleCapacity : 0, options_.indirectCommandCapacity,
                            &request.bases, &counters_};
  LayoutDrawOutputJobData data = LayoutDrawOutputData(request.sources, request.Bins(), result.batchDrawOffsets,
                                                      result.binVisibleOffsets, &request.output, space);
  result.ok &= JobRunner::Instance().RunSingle(layout_, &data);
}

// Commands and visible-instance lists.
void DrawPipeline::Emit(Request& request) {
  DrawResult& result = request.result;
  const IndirectOutput indirect{request.indirect, request.options.indirectWordA, request.options.indirectWordB,
                                &request.bases, indirectArgs_, indirectVisible_};
  EmitDrawCommandsJobData data =
      EmitDrawCommandsData(request.sources, request.bits, result.batchInstanceHandles, request.tables.instances,
                           request.Culled(), request.Bins(), result.batchDrawOffsets, result.binVisibleOffsets,
                           &request.output, indirect);
  result.ok &= JobRunner::Instance().RunParallel(emit_, &data, request.Batches().length,
                                                 {.threads = options_.threads, .batch = options_.batchBatch, .ownShares = true});
}

// Copies out what the result does not hold yet and gives the arrays the
// layout allocated back.
void DrawPipeline::Submit(Request& request) {
  DrawResult& result = request.result;
  const DrawOutput& output = request.output;
  result.binKeys = Copy(request.binKeys.first(static_cast<size_t>(request.binCount)));
  result.binInstanceCounts = Copy(request.binInstanceCounts.first(static_cast<size_t>(request.binCount)));
  result.output = output;
  result.indirectBases = request.bases;
  result.outputRanges = Copy(request.outputRanges.data(), output.outputRangeCount);
  result.directCommands = Copy(output.directCommands, output.directCommandCount);
  result.directVisible = Copy(output.directVisibleInstances, output.directVisibleCount);
  result.indirectCommands = Copy(output.indirectCommands, output.indirectCommandCount);
  result.sortingPositions =
      Copy(output.sortingPositions, int64_t{output.directCommandCount} + output.indirectCommandCount);
  if (request.bases.commandCount > 0) {
    result.indirectArgs = Copy(indirectArgs_.data() + request.bases.firstArgs, request.bases.commandCount);
    result.indirectVisible = Copy(indirectVisible_.data() + request.bases.firstVisible, request.bases.visibleCount);
  }
  HostFunctions& functions = HostFunctions::Instance();
  for (void* array : {static_cast<void*>(output.directCommands), static_cast<void*>(output.indirectCommands),
                      static_cast<void*>(output.directVisibleInstances), static_cast<void*>(output.sortingPositions)}) {
    functions.Free(array, kTempJob);
  }
  result.output.directCommands = nullptr;
  result.output.indirectCommands = nullptr;
  result.output.directVisibleInstances = nullptr;
  result.output.sortingPositions = nullptr;
  result.output.outputRanges = nullptr;
}

}  // namespace skarp::host
