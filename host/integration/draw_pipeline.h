// One culling request end to end, as an engine runs it: culling set-up,
// CullingJob, FillBatchInstanceHandlesJob, AllocateDrawBinsJob,
// LayoutDrawOutputJob and EmitDrawCommandsJob, with the arrays in between
// sized and owned by the host.
//
//   skarp::host::DrawPipeline pipeline({.threads = 2});
//   skarp::host::DrawSources sources = skarp::host::SourcesOf(batching, drawBatchIndices, batchIDs);
//   skarp::host::CullingTables tables = ...;                 // views of the instance tables
//   pipeline.ResetIndirect();                                  // once a frame
//   skarp::host::DrawResult camera = pipeline.Run(sources, tables, cameraRequest);
//   skarp::host::DrawResult shadow = pipeline.Run(sources, tables, shadowRequest, {.statistics = true});
//
// A result holds copies of everything the request produced, but for the
// batch instance handles, which it shares with the requests of the same
// batching (see DrawSources::batching); the TempJob arrays the layout
// allocated are given back before Run returns.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "batching_state.h"
#include "culling_requests.h"
#include "skarp/draw_output.h"

namespace skarp::host {

// What draw batching produced, as the request's kernels read it.
struct DrawSources {
  const UnsafeParallelHashMap* batchHash = nullptr;  // DrawKey -> batch index
  NativeList<DrawInstance> drawInstances = {};
  NativeList<DrawBatch> drawBatches = {};
  NativeList<DrawRange> drawRanges = {};
  std::span<const int32_t> drawBatchIndices;  // from AssignDrawOffsetsJob
  const UnsafeParallelHashMap* batchIDHash = nullptr;  // batchKey -> host batch identifier (int32 map)
  // First GPU instance index of each instance kind; the two kinds' ranges
  // must not overlap when both occur.
  std::array<int32_t, 2> kindBaseIndices = {0, 0};
  // The state the containers belong to: a pipeline keeps the batch instance
  // handles it filled while the state's version is unchanged. Without it
  // they are filled for every request.
  const BatchingState* batching = nullptr;
};

// The batching state's containers; drawBatchIndices must outlive the sources.
DrawSources SourcesOf(BatchingState& batching, std::span<const int32_t> drawBatchIndices,
                      const UnsafeParallelHashMap* batchIDHash);

struct DrawRequestOptions {
  bool crossFadeBit = true;
  bool motionBit = true;
  bool indirect = true;     // false: indirect output disabled for this request
  bool statistics = false;  // split statistics into records 0 .. splitCount-1
  int32_t indirectWordA = 0x0A0A, indirectWordB = 0x0B0B;
  LodSettings lod = {};
  // Changes to the culling job data after the pipeline filled it (layer
  // mask, mesh-LOD tracking, small-mesh threshold, ...).
  std::function<void(CullingJobData&)> adjustCulling;
  // Changes to CullingJob's visibility bytes (per instance handle) before
  // the later stages read them: where tests plant a culling fault.
  std::function<void(std::span<uint8_t>)> adjustVisibility;
};

// Milliseconds per stage.
struct DrawStageTimes {
  double setup = 0, culling = 0, fill = 0, bins = 0, layout = 0, emission = 0;
  double Total() const { return setup + culling + fill + bins + layout + emission; }
};

struct DrawResult {
  int32_t splitCount = 0;
  bool crossFadeBit = false, motionBit = false;
  // CullingJob's bytes, per instance handle.
  std::vector<uint8_t> visibility, meshLods, crossFades;
  // Handles grouped by batch, shared by the requests of one batching
  // version and kept alive by every result that shows them.
  std::span<const InstanceHandle> batchInstanceHandles;
  std::shared_ptr<const InstanceHandle[]> batchInstanceHandleStorage;
  bool filledBatchInstanceHandles = false;  // false: reused from an earlier request
  // Bins and the layout's numbering.
  std::vector<int32_t> batchBinOffsets, batchBinCounts, binInstanceCounts, batchDrawOffsets, binVisibleOffsets;
  std::vector<int16_t> binKeys;
  int32_t binSlotsUsed = 0;
  // The output.
  DrawOutput output = {};  // counts as the layout wrote them; pointers no longer valid
  std::vector<DrawOutputRange> outputRanges;
  std::vector<DirectDrawCommand> directCommands;
  std::vector<int32_t> directVisible;
  std::vector<IndirectDrawCommand> indirectCommands;
  IndirectBases indirectBases = {};
  std::vector<IndirectDrawArgs> indirectArgs;             // the request's slice of the shared buffer
  std::vector<IndirectVisibleInstance> indirectVisible;  // likewise
  std::vector<float3> sortingPositions;
  std::vector<SplitStatistics> splitStats;  // empty without statistics
  DrawStageTimes times;
  bool ok = true;  // false when a kernel aborted

  int64_t DrawnInstances() const { return static_cast<int64_t>(directVisible.size() + indirectVisible.size()); }
};

// --- the stages' job data -----------------------------------------------------------
// Filled from the arrays each stage reads and writes, given as spans of host
// storage: the pipeline passes its own arrays, tests pass theirs.

// The bits of a visibility byte: the split mask above the optional
// cross-fade and motion bits.
struct VisibilityBits {
  int32_t splitCount = 1;
  bool crossFadeBit = true, motionBit = true;
};

// CullingJob's bytes, per instance handle.
struct CullingBytes {
  std::span<const uint8_t> visibility, meshLods, crossFades;
};

// What AllocateDrawBinsJob writes: per batch its first bin slot and bin
// count, per bin slot its key and instance count (slots reserved through
// binCounter), statistics from record statsBase on (negative: none).
struct BinArrays {
  std::span<int32_t> batchBinOffsets, batchBinCounts;
  int32_t* binCounter = nullptr;
  std::span<int16_t> binKeys;
  std::span<int32_t> binInstanceCounts;
  int32_t statsBase = -1;
  std::span<SplitStatistics> splitStats;
};

// The bins the layout and the emission read: per batch, and per reserved
// bin slot.
struct ReservedBins {
  std::span<const int32_t> batchBinOffsets, batchBinCounts;
  std::span<const int16_t> binKeys;
  std::span<const int32_t> binInstanceCounts;
};

// Where the layout reserves indirect space; a visible capacity of 0 or less
// lays out direct output only.
struct IndirectSpace {
  int32_t visibleCapacity = 0, commandCapacity = 0;
  IndirectBases* bases = nullptr;
  IndirectCounters* counters = nullptr;
};

// The shared indirect buffers the emission writes into, at the bases the
// layout reserved.
struct IndirectOutput {
  bool enabled = false;
  int32_t wordA = 0x0A0A, wordB = 0x0B0B;
  const IndirectBases* bases = nullptr;
  std::span<IndirectDrawArgs> args;
  std::span<IndirectVisibleInstance> visibleInstances;
};

// batchFillCounters: kBatchFillCounterStride zeroed counters per batch.
FillBatchInstanceHandlesJobData FillBatchInstanceHandlesData(const DrawSources& sources,
                                                             std::span<int32_t> batchFillCounters,
                                                             std::span<InstanceHandle> batchInstanceHandles);
AllocateDrawBinsJobData AllocateDrawBinsData(const DrawSources& sources, const VisibilityBits& bits,
                                             std::span<const InstanceHandle> batchInstanceHandles,
                                             const CPUInstanceDataView& instances, const CullingBytes& culling,
                                             const BinArrays& bins);
// batchDrawOffsets and binVisibleOffsets: the numbering the layout writes.
LayoutDrawOutputJobData LayoutDrawOutputData(const DrawSources& sources, const ReservedBins& bins,
                                             std::span<int32_t> batchDrawOffsets,
                                             std::span<int32_t> binVisibleOffsets, DrawOutput* output,
                                             const IndirectSpace& indirect);
EmitDrawCommandsJobData EmitDrawCommandsData(const DrawSources& sources, const VisibilityBits& bits,
                                             std::span<const InstanceHandle> batchInstanceHandles,
                                             const CPUInstanceDataView& instances, const CullingBytes& culling,
                                             const ReservedBins& bins, std::span<const int32_t> batchDrawOffsets,
                                             std::span<const int32_t> binVisibleOffsets, DrawOutput* output,
                                             const IndirectOutput& indirect);

// --- the pipeline ------------------------------------------------------------------------

struct DrawPipelineOptions {
  Variant variant = Variant::Dispatch;
  int threads = 2;
  int32_t cullingBatch = 256;   // instance rows per work range
  // Draw instances per work range: the fill reserves once per batch and
  // chunk of a range, so short ranges would make the two workers reserve in
  // the shared batches, and move their counters between cores, far more
  // often; and a chunk fetches the next one of its range while it works, so
  // the first chunk of every range waits on memory.
  int32_t fillBatch = 16384;
  int32_t batchBatch = 16;      // draw batches per work range (bins, emission)
  // The shared indirect buffers; 0 visible capacity disables indirect output.
  int32_t indirectVisibleCapacity = 1 << 20;
  int32_t indirectCommandCapacity = 1 << 16;
};

class DrawPipeline {
 public:
  explicit DrawPipeline(const DrawPipelineOptions& options = {});
  ~DrawPipeline();
  DrawPipeline(const DrawPipeline&) = delete;
  DrawPipeline& operator=(const DrawPipeline&) = delete;

  // Empties the shared indirect buffers: their counters go back to 0.
  void ResetIndirect();
  const IndirectCounters& Counters() const { return counters_; }

  // The six stages: set-up, culling, batch instance handles (only when the
  // batching changed since they were filled), bins, layout, emission; then
  // the result is completed and the layout's TempJob arrays given back.
  DrawResult Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& request,
                 const DrawRequestOptions& options = {});

  const DrawPipelineOptions& Options() const { return options_; }

 private:
  // Arrays between the stages that the result does not keep whole, kept
  // across requests.
  template <class T>
  struct Scratch {
    std::unique_ptr<T[]> data;
    size_t capacity = 0;
    std::span<T> Get(size_t count) {
      if (count > capacity) data.reset(new T[count]), capacity = count;
      return {data.get(), count};
    }
  };
  // One request on its way through the stages (defined with them).
  struct Request;

  void Cull(Request& request, CullingSetup& setup);
  void GroupByBatch(Request& request);
  bool FillBatchInstanceHandles(const DrawSources& sources);
  void AllocateBins(Request& request);
  void LayOut(Request& request);
  void Emit(Request& request);
  void Submit(Request& request);

  DrawPipelineOptions options_;
  // The stages' entries, resolved once.
  SetupCullingJobInputFn setup_;
  JobFn culling_, fill_, bins_, layout_, emit_;
  IndirectCounters counters_ = {};
  Scratch<int32_t> fillCounters_, binInstanceCounts_;
  Scratch<int16_t> binKeys_;
  // The batch instance handles last filled and the batching version they
  // were filled from (0: none). A refill writes over them unless a result
  // still holds them.
  std::shared_ptr<InstanceHandle[]> handles_;
  size_t handleCapacity_ = 0, handleCount_ = 0;
  uint64_t handlesVersion_ = 0;
  std::vector<IndirectDrawArgs> indirectArgs_;
  std::vector<IndirectVisibleInstance> indirectVisible_;
};

}  // namespace skarp::host
