// One culling request end to end, as an engine runs it: culling set-up,
// CullingJob, FillBatchInstanceHandlesJob, AllocateDrawBinsJob,
// LayoutDrawOutputJob and EmitDrawCommandsJob, with the arrays in between
// sized and owned by the host.
//
//   skarp::host::DrawPipeline pipeline({.threads = 2});
//   skarp::host::DrawSources sources = skarp::host::SourcesOf(batching, drawBatchIndices, batchIDs);
//   skarp::host::CullingTables tables = ...;                 // views of the instance tables
//   pipeline.ResetIndirect();                                  // once a frame
//   skarp::host::DrawResult camera, shadow;                  // kept from frame to frame
//   pipeline.Run(sources, tables, cameraRequest, camera);
//   pipeline.Run(sources, tables, shadowRequest, shadow, {.statistics = true});
//
// A result is the caller's and is reused request after request: its arrays
// keep their storage, and the library's output arrays stay in it (not
// copied) until it is run again; the batch instance handles are shared
// with the requests of the same batching (see DrawSources::batching).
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
#include "job_runner.h"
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

// The library's TempJob arrays of one request (the layout allocated them),
// given back through the host when the result is reused or destroyed, as
// an engine gives them back after submitting the commands.
class TempJobArrays {
 public:
  TempJobArrays() = default;
  ~TempJobArrays() { Release(); }
  TempJobArrays(TempJobArrays&& other) noexcept : arrays_(other.arrays_) { other.arrays_ = {}; }
  TempJobArrays& operator=(TempJobArrays&& other) noexcept;
  void Hold(const DrawOutput& output);
  void Release();

 private:
  std::array<void*, 4> arrays_ = {};
};

// Everything one request produced, in storage the caller keeps: run a
// request into the same result frame after frame and its arrays are reused
// (they grow to the largest request they served and are never shrunk).
// The command and visible lists are the library's own output arrays, kept
// here until the result is run again or destroyed; the indirect slices are
// views of the pipeline's shared buffers, good until its next ResetIndirect.
// With the kit's FrameMemory all of these belong to the frame: read them
// before it ends.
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
  std::vector<int32_t> batchBinOffsets, batchBinCounts, batchDrawOffsets, binVisibleOffsets;
  std::span<const int16_t> binKeys;              // per bin slot used
  std::span<const int32_t> binInstanceCounts;   // likewise
  int32_t binSlotsUsed = 0;
  // The output.
  DrawOutput output = {};  // as the layout wrote it; its arrays are the ones below
  std::span<const DrawOutputRange> outputRanges;
  std::span<const DirectDrawCommand> directCommands;
  std::span<const int32_t> directVisible;
  std::span<const IndirectDrawCommand> indirectCommands;
  IndirectBases indirectBases = {};
  std::span<const IndirectDrawArgs> indirectArgs;             // the request's slice of the shared buffer
  std::span<const IndirectVisibleInstance> indirectVisible;  // likewise
  std::span<const float3> sortingPositions;
  std::vector<SplitStatistics> splitStats;  // empty without statistics
  DrawStageTimes times;
  bool ok = true;  // false when a kernel aborted

  int64_t DrawnInstances() const { return static_cast<int64_t>(directVisible.size() + indirectVisible.size()); }

 private:
  friend class DrawPipeline;
  // Storage behind the views above.
  std::vector<int16_t> binKeyStorage_;
  std::vector<int32_t> binCountStorage_;
  std::vector<DrawOutputRange> outputRangeStorage_;
  TempJobArrays library_;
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
  // batching changed since they were filled), bins, layout, emission, into
  // `result`, whose arrays are reused (and the library arrays it held given
  // back first).
  void Run(const DrawSources& sources, const CullingTables& tables, CullingRequest& request, DrawResult& result,
           const DrawRequestOptions& options = {});
  // The same into a new result.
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
  void HandOver(Request& request);
  ParallelOptions Ranges(int32_t batch) const;  // the pipeline's workers and variant

  DrawPipelineOptions options_;
  IndirectCounters counters_ = {};
  Scratch<int32_t> fillCounters_;
  // Storage for the batch instance handles, kept from fill to fill: a fill
  // goes to a store no result holds any more, so results of the last fill
  // (a frame's camera and shadow requests, say) still show theirs while the
  // next frame fills the other.
  struct HandleStore {
    std::shared_ptr<InstanceHandle[]> handles;
    size_t capacity = 0;
  };
  HandleStore stores_[2];
  HandleStore* current_ = nullptr;  // the last fill's
  size_t handleCount_ = 0;
  uint64_t handlesVersion_ = 0;  // the batching version it was filled from (0: none)
  std::vector<IndirectDrawArgs> indirectArgs_;
  std::vector<IndirectVisibleInstance> indirectVisible_;
};

}  // namespace skarp::host
