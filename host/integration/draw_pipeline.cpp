/*
 * Runs one culling request through the library's jobs and hands back its draw commands. Run keeps
 * a fixed order: set-up, culling to one byte per handle, grouping handles by batch, reserving
 * bins, laying out the output, emitting commands. Each stage reads arrays that earlier ones left
 * in the DrawResult, and a failed stage skips the rest. The free functions ending in Data only
 * wire arrays into job records. Between requests the pipeline keeps its last handle grouping and
 * the shared indirect buffers, whose counters carry on until ResetIndirect.
 */
#include "draw_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "array_view.h"
#include "entries.h"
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
std::span<const T> Span(const T* data, int64_t count) {
  // A null pointer or a count of zero or less gives an empty span, so an output the library left
  // unset can be shown as it is.
  return count > 0 && data ? std::span<const T>(data, static_cast<size_t>(count)) : std::span<const T>{};
}

// A batch never has more bins than instances, nor more than there are bin
// keys.
int32_t BinSlotCapacity(const UnsafeList<DrawBatch>& batches, int32_t keyCount) {
  // With 8 keys, batches of 3 and 500 instances need 3 + 8 = 11 slots.
  int64_t slots = 0;
  for (int32_t b = 0; b < batches.length; ++b) slots += std::min(batches.data[b].instanceCount, keyCount);
  return static_cast<int32_t>(slots);
}

template <class T>
NativeList<const T> ConstList(NativeList<T> list) {
  // Views the same list header with const elements; nothing is copied, so a later change of the
  // list shows through.
  return {reinterpret_cast<UnsafeList<const T>*>(list.list)};
}

// What the bins and the emission both read: the visibility bits, the
// batches and their handles, and the culling bytes per handle.
template <class JobData>
void FillBatchReads(JobData& data, const DrawSources& sources, const VisibilityBits& bits,
                    std::span<const InstanceHandle> batchInstanceHandles, const CPUInstanceDataView& instances,
                    const CullingBytes& culling) {
  // Bins and emission must be given the same bits, batches and bytes, since the emission works
  // with bin keys and counts that were made from them. Filling both from one function keeps them
  // alike.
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

// kindBaseIndices is not set here, so the caller supplies it where its default doesn't fit.
DrawSources SourcesOf(BatchingState& batching, std::span<const int32_t> drawBatchIndices,
                      const UnsafeParallelHashMap* batchIDHash) {
  DrawSources sources;
  sources.batchHash = &batching.batchHash;
  // Copies the list handles, not the lists' contents, so the batching state has to outlive the
  // sources.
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
  // Needs kBatchFillCounterStride zeroed counters per batch, which the pipeline's own
  // FillBatchInstanceHandles prepares.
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
  // A one-element view of the caller's counter; kAllocatorNone says that the view owns no memory.
  // The job leaves the number of reserved slots there.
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
  // The bases belong to one request and receive its slice; the counters are shared by all requests
  // of a pipeline and carry over from one to the next.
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
  // Dereferenced here, so batchIDHash may be null for the earlier stages but not for this one.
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
  // These are the whole shared buffers, not a slice: the bases say where this request's part
  // begins.
  data.indirectArgs = ArrayView(indirect.args);
  data.indirectVisibleInstances = ArrayView(indirect.visibleInstances);
  return data;
}

// --- the pipeline ------------------------------------------------------------------------

DrawPipeline::DrawPipeline(const DrawPipelineOptions& options)
    : options_(options),
      indirectArgs_(static_cast<size_t>(std::max(options.indirectCommandCapacity, 0))),
      indirectVisible_(static_cast<size_t>(std::max(options.indirectVisibleCapacity, 0))) {}

DrawPipeline::~DrawPipeline() = default;

// Every stage hands each worker its own share of the indices first (see
// ParallelOptions::ownShares).
ParallelOptions DrawPipeline::Ranges(int32_t batch) const {
  return {.threads = options_.threads, .batch = batch, .ownShares = true, .variant = options_.variant};
}

// Later requests start again at the front of the shared buffers and overwrite the slices that
// earlier results still show, so call it only when those are done with.
void DrawPipeline::ResetIndirect() { counters_ = {}; }

TempJobArrays& TempJobArrays::operator=(TempJobArrays&& other) noexcept {
  // Without this check a self-assignment would free the arrays it is meant to keep.
  if (this != &other) {
    Release();
    arrays_ = other.arrays_;
    // Emptied so that the source doesn't free the arrays a second time.
    other.arrays_ = {};
  }
  return *this;
}

void TempJobArrays::Hold(const DrawOutput& output) {
  // The previous arrays go back first, so output must not name arrays already held here.
  // outputRanges is not taken over, as it lies in the result's own storage.
  Release();
  arrays_ = {output.directCommands, output.indirectCommands, output.directVisibleInstances, output.sortingPositions};
}

void TempJobArrays::Release() {
  HostFunctions& functions = HostFunctions::Instance();
  for (void*& array : arrays_) {
    functions.Free(array, kTempJob);
    array = nullptr;
  }
}

// What the stages of one Run share: references to the caller's inputs and the result, plus the few
// values passed from stage to stage. It lives on Run's stack and must not outlast it.
struct DrawPipeline::Request {
  const DrawSources& sources;
  const CullingTables& tables;
  const CullingRequest& culling;
  const DrawRequestOptions& options;
  DrawResult& result;
  VisibilityBits bits;
  // The arrays between the stages, in the result's storage.
  int32_t binCount = 0;  // bin slots reserved
  // The output, and the request's place in the shared indirect buffers.
  DrawOutput output = {};
  IndirectBases bases = {};
  bool indirect = false;

  const UnsafeList<DrawBatch>& Batches() const { return *sources.drawBatches.list; }
  CullingBytes Culled() const { return {result.visibility, result.meshLods, result.crossFades}; }
  // Cuts the bin storage, which may be longer, to the slots reserved; meaningful only after
  // AllocateBins has set binCount.
  ReservedBins Bins() const {
    const size_t used = static_cast<size_t>(binCount);
    return {result.batchBinOffsets, result.batchBinCounts, std::span<const int16_t>(result.binKeyStorage_).first(used),
            std::span<const int32_t>(result.binCountStorage_).first(used)};
  }
};

DrawResult DrawPipeline::Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& culling,
                             const DrawRequestOptions& options) {
  DrawResult result;
  Run(sources, tables, culling, result, options);
  return result;
}

void DrawPipeline::Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& culling,
                       DrawResult& result, const DrawRequestOptions& options) {
  // A reused result gives back its last output first. Its old spans point at freed memory from
  // here on, until HandOver replaces them.
  result.library_.Release();
  result.batchInstanceHandleStorage.reset();  // its last fill, which the pipeline may now refill
  result.batchInstanceHandles = {};
  result.splitCount = static_cast<int32_t>(culling.splits.size());
  result.crossFadeBit = options.crossFadeBit;
  result.motionBit = options.motionBit;
  result.filledBatchInstanceHandles = false;
  result.binSlotsUsed = 0;
  result.output = {};
  result.indirectBases = {};
  result.splitStats.clear();
  result.ok = true;
  Request request{sources, tables, culling, options, result, {result.splitCount, options.crossFadeBit, options.motionBit}};
  StageClock clock;
  CullingSetup setup = RunCullingSetup(entries::SetupCullingJobInput.Function(options_.variant), culling, options.lod);
  result.ok = setup.ok;
  result.times.setup = clock.Lap();
  // A stage that aborted leaves the ones after it nothing to go on.
  if (result.ok) Cull(request, setup);
  // Runs even when the set-up failed, as lists made before the abort need freeing too, and only
  // after Cull, whose job reads them.
  DisposeCullingSetup(setup);
  result.times.culling = clock.Lap();
  // The clock laps even for a stage that is skipped, which then shows almost no time rather than a
  // value from an earlier request.
  if (result.ok) GroupByBatch(request);
  result.times.fill = clock.Lap();
  if (result.ok) AllocateBins(request);
  result.times.bins = clock.Lap();
  if (result.ok) LayOut(request);
  result.times.layout = clock.Lap();
  if (result.ok) Emit(request);
  result.times.emission = clock.Lap();
  // Also runs after a failure, so that output arrays the library did allocate are held and later
  // freed.
  HandOver(request);
}

// One visibility, mesh-LOD and cross-fade byte per handle; handles of no
// culled row keep "not drawn".
void DrawPipeline::Cull(Request& request, CullingSetup& setup) {
  DrawResult& result = request.result;
  const size_t handleCount = static_cast<size_t>(request.tables.handleCapacity);
  // assign rather than resize: in a kept result, bytes from the last request would otherwise pass
  // as visible. In crossFades, 255 means no fade.
  result.visibility.assign(handleCount, 0);
  result.meshLods.assign(handleCount, 0);
  result.crossFades.assign(handleCount, 255);
  CullingJobData data = MakeCullingJobData(setup, request.culling, request.tables, result.visibility.data(),
                                           result.meshLods.data(), result.crossFades.data());
  data.emitCrossFadeBit = request.options.crossFadeBit;
  data.emitMotionBit = request.options.motionBit;
  // Comes after the switches are set, so the hook can override them too.
  if (request.options.adjustCulling) request.options.adjustCulling(data);
  result.ok &= JobRunner::Instance().Run(entries::CullingJob, data, request.tables.rowCount, Ranges(options_.cullingBatch));
  // The last point at which visibility can change: the bins and the emission both read these bytes
  // and must see the same ones.
  if (request.options.adjustVisibility) request.options.adjustVisibility(result.visibility);
}

// Instance handles grouped by batch, each batch's run at its instanceOffset:
// they depend on the batching alone, so a request reuses the last fill
// while its batching state is at the version that fill read.
void DrawPipeline::GroupByBatch(Request& request) {
  DrawResult& result = request.result;
  // Sources without a batching state get version 0, which always refills.
  const uint64_t version = request.sources.batching ? request.sources.batching->Version() : 0;
  if (version == 0 || version != handlesVersion_) {
    const bool filled = FillBatchInstanceHandles(request.sources);
    // A failed fill is remembered as version 0, so that the next request fills again instead of
    // reusing incomplete handles.
    handlesVersion_ = filled ? version : 0;
    result.ok &= filled;
    result.filledBatchInstanceHandles = true;
  }
  // Shares ownership, so the handles stay valid for this result when the pipeline moves on to
  // another fill.
  result.batchInstanceHandleStorage = current_->handles;
  result.batchInstanceHandles = {current_->handles.get(), handleCount_};
}

// A result may still show an earlier fill: the fill goes to a store only
// the pipeline holds (a new one when both are held).
bool DrawPipeline::FillBatchInstanceHandles(const DrawSources& sources) {
  const UnsafeList<DrawBatch>& batches = *sources.drawBatches.list;
  int64_t handleTotal = 0;
  for (int32_t b = 0; b < batches.length; ++b) handleTotal += batches.data[b].instanceCount;
  handleCount_ = static_cast<size_t>(handleTotal);
  // A free store other than the last fill's, else the last fill's when free,
  // else the other one anew.
  HandleStore* other = current_ == &stores_[0] ? &stores_[1] : &stores_[0];
  // use_count is 1 when only the pipeline holds a store, 0 when it has no array yet, and higher
  // while a result shows it.
  HandleStore* store = other->handles.use_count() <= 1 || !current_ || current_->handles.use_count() > 1 ? other : current_;
  // reset drops just the pipeline's share; a result that shows the old array keeps it alive. The
  // capacity of at least 1 avoids a zero-length array when there are no handles.
  if (store->handles.use_count() > 1 || store->capacity < handleCount_) {
    store->capacity = std::max<size_t>(handleCount_, 1);
    store->handles.reset(new InstanceHandle[store->capacity]);
  }
  current_ = store;
  const std::span<int32_t> counters = fillCounters_.Get(static_cast<size_t>(batches.length) * kBatchFillCounterStride);
  std::fill(counters.begin(), counters.end(), 0);
  FillBatchInstanceHandlesJobData data =
      FillBatchInstanceHandlesData(sources, counters, {current_->handles.get(), handleCount_});
  return JobRunner::Instance().Run(entries::FillBatchInstanceHandlesJob, data, sources.drawInstances.list->length,
                                   Ranges(options_.fillBatch));
}

// A batch has at most one bin per bin key its visibility bytes can make.
void DrawPipeline::AllocateBins(Request& request) {
  DrawResult& result = request.result;
  const UnsafeList<DrawBatch>& batches = request.Batches();
  const size_t batchCount = static_cast<size_t>(batches.length);
  // Four splits with cross-fade and without motion give 4 + 1 + 0 + 1 = 6 bits, so 64 keys. The
  // cap of 9 is the eight bits of a visibility byte and one more.
  const int32_t keyBits = std::min(result.splitCount + request.bits.crossFadeBit + request.bits.motionBit + 1, 9);
  const size_t binCapacity = static_cast<size_t>(BinSlotCapacity(batches, 1 << keyBits));
  result.batchBinOffsets.resize(batchCount);
  result.batchBinCounts.resize(batchCount);
  // Grows only, so the storage can be longer than this request needs and is cut with first()
  // wherever it is shown.
  if (result.binKeyStorage_.size() < binCapacity) result.binKeyStorage_.resize(binCapacity);
  if (result.binCountStorage_.size() < binCapacity) result.binCountStorage_.resize(binCapacity);
  if (request.options.statistics) result.splitStats.assign(static_cast<size_t>(result.splitCount), SplitStatistics{});
  // The job counts reserved slots straight into request.binCount, which starts at 0 and sizes the
  // bin arrays of the later stages.
  BinArrays bins{result.batchBinOffsets,
                 result.batchBinCounts,
                 &request.binCount,
                 std::span<int16_t>(result.binKeyStorage_).first(binCapacity),
                 std::span<int32_t>(result.binCountStorage_).first(binCapacity),
                 request.options.statistics ? 0 : -1,
                 result.splitStats};
  AllocateDrawBinsJobData data = AllocateDrawBinsData(request.sources, request.bits, result.batchInstanceHandles,
                                                      request.tables.instances, request.Culled(), bins);
  result.ok &= JobRunner::Instance().Run(entries::AllocateDrawBinsJob, data, batches.length, Ranges(options_.batchBatch));
  result.binSlotsUsed = request.binCount;
}

// Direct or indirect output per draw range, numbered per kind.
void DrawPipeline::LayOut(Request& request) {
  DrawResult& result = request.result;
  // One entry per draw range, kept in the result so that outputRanges stays valid after the
  // request ends.
  result.outputRangeStorage_.assign(static_cast<size_t>(request.sources.drawRanges.list->length), DrawOutputRange{});
  request.output.outputRanges = result.outputRangeStorage_.data();
  result.batchDrawOffsets.assign(static_cast<size_t>(request.Batches().length), 0);  // batches in no range keep 0
  result.binVisibleOffsets.resize(static_cast<size_t>(request.binCount));
  // Without room for visible instances, an indirect request falls back to direct output.
  request.indirect = request.options.indirect && options_.indirectVisibleCapacity > 0;
  const IndirectSpace space{request.indirect ? options_.indirectVisibleCapacity : 0, options_.indirectCommandCapacity,
                            &request.bases, &counters_};
  LayoutDrawOutputJobData data = LayoutDrawOutputData(request.sources, request.Bins(), result.batchDrawOffsets,
                                                      result.binVisibleOffsets, &request.output, space);
  result.ok &= JobRunner::Instance().Run(entries::LayoutDrawOutputJob, data, options_.variant);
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
  // The layout's offsets fix where each batch writes, so several workers can emit batches in any
  // order.
  result.ok &= JobRunner::Instance().Run(entries::EmitDrawCommandsJob, data, request.Batches().length,
                                         Ranges(options_.batchBatch));
}

// The result shows the output where it lies: its own arrays, the library's
// output arrays (which it now holds), and its slice of the shared indirect
// buffers.
void DrawPipeline::HandOver(Request& request) {
  DrawResult& result = request.result;
  const DrawOutput& output = request.output;
  result.library_.Hold(output);
  const size_t used = static_cast<size_t>(request.binCount);
  // Taken only now, since resizing the storage in AllocateBins may have moved it.
  result.binKeys = std::span<const int16_t>(result.binKeyStorage_).first(used);
  result.binInstanceCounts = std::span<const int32_t>(result.binCountStorage_).first(used);
  result.output = output;
  result.indirectBases = request.bases;
  result.outputRanges = Span(result.outputRangeStorage_.data(), output.outputRangeCount);
  result.directCommands = Span(output.directCommands, output.directCommandCount);
  result.directVisible = Span(output.directVisibleInstances, output.directVisibleCount);
  result.indirectCommands = Span(output.indirectCommands, output.indirectCommandCount);
  // One position per command, direct and indirect together; summed in 64 bits so that the addition
  // can't overflow.
  result.sortingPositions = Span(output.sortingPositions, int64_t{output.directCommandCount} + output.indirectCommandCount);
  result.indirectArgs = {};
  result.indirectVisible = {};
  // commandCount stays 0 when the request got no indirect commands, and the indirect spans are
  // then empty. Otherwise they point into the pipeline's buffers, not the result's, so they hold
  // only while the pipeline lives and the slice isn't handed out again.
  if (request.bases.commandCount > 0) {
    result.indirectArgs = Span(indirectArgs_.data() + request.bases.firstArgs, request.bases.commandCount);
    result.indirectVisible = Span(indirectVisible_.data() + request.bases.firstVisible, request.bases.visibleCount);
  }
}

}  // namespace skarp::host
