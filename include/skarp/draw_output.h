// Draw output: after culling, the instances of every draw batch are grouped
// into bins (one bin per visibility byte and mirror bit), the bins are laid
// out as direct or indirect draw commands, and the commands and their
// visible-instance lists are written for the host's batch renderer.
//
// Per culling request, in this order:
//   FillBatchInstanceHandlesJob  instance handles grouped by batch
//   AllocateDrawBinsJob          bins per batch, slots reserved atomically
//   LayoutDrawOutputJob          command and visible numbering, output arrays
//   EmitDrawCommandsJob          commands, argument records, visible lists
//
// Fields documented as pointers sit in 16-byte array views; only the data
// pointer is read. All layouts are shared byte for byte with the host.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/batching.h"
#include "skarp/hash_map.h"
#include "skarp/instances.h"
#include "skarp/types.h"

namespace skarp {

// --- draw instance lists and bins ----------------------------------------------------

// Parallel over draw instance indices.
struct FillBatchInstanceHandlesJobData {
  UnsafeParallelHashMap batchHash;  // DrawKey -> batch index; a missing key counts as batch 0
  NativeList<const DrawInstance> drawInstances;
  NativeList<const DrawBatch> drawBatches;
  NativeArray<int32_t> batchFillCounters;  // 16 int32 (one cache line) per batch, zero before the job
  NativeArray<InstanceHandle> batchInstanceHandles;  // runs at each batch's instanceOffset
};
static_assert(sizeof(FillBatchInstanceHandlesJobData) == 64);
static_assert(offsetof(FillBatchInstanceHandlesJobData, drawInstances) == 16);
static_assert(offsetof(FillBatchInstanceHandlesJobData, drawBatches) == 24);
static_assert(offsetof(FillBatchInstanceHandlesJobData, batchFillCounters) == 32);
static_assert(offsetof(FillBatchInstanceHandlesJobData, batchInstanceHandles) == 48);

inline constexpr int32_t kBatchFillCounterStride = 16;

// Per-split statistics, added to atomically.
struct SplitStatistics {
  int32_t instances;
  int32_t primitives;
  int32_t draws;
};
static_assert(sizeof(SplitStatistics) == 12);

// Parallel over batch indices. Bin key: (visibility byte << 1) | mirrored bit.
struct AllocateDrawBinsJobData {
  int32_t splitCount;
  uint8_t hasCrossFadeBit;  // bool
  uint8_t hasMotionBit;     // bool
  uint8_t unused6[2];
  NativeList<const DrawBatch> drawBatches;
  NativeArray<const InstanceHandle> batchInstanceHandles;
  CPUInstanceDataView instanceData;  // reads instanceIndices and flippedBits
  NativeArray<const uint8_t> visibilityMasks;  // per instance handle, from CullingJob
  NativeArray<const uint8_t> meshLods;
  NativeArray<int32_t> batchBinOffsets;  // per batch: first bin slot
  NativeArray<int32_t> batchBinCounts;
  NativeArray<int32_t> binCounter;  // one shared slot counter, zero before the job
  NativeArray<int16_t> binKeys;     // per bin slot
  NativeArray<int32_t> binInstanceCounts;
  int32_t statsBase;  // first statistics record; negative: no statistics
  uint32_t unused380;
  NativeArray<SplitStatistics> splitStats;
};
static_assert(sizeof(AllocateDrawBinsJobData) == 400);
static_assert(offsetof(AllocateDrawBinsJobData, hasCrossFadeBit) == 4);
static_assert(offsetof(AllocateDrawBinsJobData, hasMotionBit) == 5);
static_assert(offsetof(AllocateDrawBinsJobData, drawBatches) == 8);
static_assert(offsetof(AllocateDrawBinsJobData, batchInstanceHandles) == 16);
static_assert(offsetof(AllocateDrawBinsJobData, instanceData.instanceIndices) == 32);
static_assert(offsetof(AllocateDrawBinsJobData, instanceData.flippedBits.words) == 88);
static_assert(offsetof(AllocateDrawBinsJobData, visibilityMasks) == 264);
static_assert(offsetof(AllocateDrawBinsJobData, meshLods) == 280);
static_assert(offsetof(AllocateDrawBinsJobData, batchBinOffsets) == 296);
static_assert(offsetof(AllocateDrawBinsJobData, batchBinCounts) == 312);
static_assert(offsetof(AllocateDrawBinsJobData, binCounter) == 328);
static_assert(offsetof(AllocateDrawBinsJobData, binKeys) == 344);
static_assert(offsetof(AllocateDrawBinsJobData, binInstanceCounts) == 360);
static_assert(offsetof(AllocateDrawBinsJobData, statsBase) == 376);
static_assert(offsetof(AllocateDrawBinsJobData, splitStats) == 384);

// --- commands --------------------------------------------------------------------------

struct DirectDrawCommand {
  int32_t flags;
  int32_t batchID;
  BatchMaterialID materialID;
  uint16_t splitMask;
  uint16_t lightmapIndex;
  int32_t sortingIndex;  // first float of the sorting position, 0 without draw flag 8
  int32_t visibleOffset;
  int32_t visibleCount;
  BatchMeshID meshID;
  uint16_t subMeshIndex;
  uint16_t meshLod;  // 0xFFFF: no mesh LOD
};
static_assert(sizeof(DirectDrawCommand) == 36);
static_assert(offsetof(DirectDrawCommand, splitMask) == 12);
static_assert(offsetof(DirectDrawCommand, lightmapIndex) == 14);
static_assert(offsetof(DirectDrawCommand, sortingIndex) == 16);
static_assert(offsetof(DirectDrawCommand, visibleOffset) == 20);
static_assert(offsetof(DirectDrawCommand, visibleCount) == 24);
static_assert(offsetof(DirectDrawCommand, meshID) == 28);
static_assert(offsetof(DirectDrawCommand, subMeshIndex) == 32);
static_assert(offsetof(DirectDrawCommand, meshLod) == 34);

struct IndirectDrawCommand {
  int32_t flags;
  int32_t batchID;
  BatchMaterialID materialID;
  uint16_t splitMask;
  uint16_t lightmapIndex;
  int32_t sortingIndex;
  int32_t visibleOffset;  // includes the request's indirect visible base
  BatchMeshID meshID;
  int32_t topology;
  int32_t indirectWordA;
  int32_t zero[2];
  int32_t indirectWordB;
  int32_t argsByteOffset;  // argument index * 20
};
static_assert(sizeof(IndirectDrawCommand) == 52);
static_assert(offsetof(IndirectDrawCommand, visibleOffset) == 20);
static_assert(offsetof(IndirectDrawCommand, meshID) == 24);
static_assert(offsetof(IndirectDrawCommand, topology) == 28);
static_assert(offsetof(IndirectDrawCommand, indirectWordA) == 32);
static_assert(offsetof(IndirectDrawCommand, indirectWordB) == 44);
static_assert(offsetof(IndirectDrawCommand, argsByteOffset) == 48);

struct IndirectDrawArgs {
  int32_t indexCount;
  int32_t descriptorWord7;
  int32_t descriptorWord9;
  int32_t firstVisible;  // includes the indirect visible base
  int32_t countAndTopology;  // (visible count << 3) | topology
};
static_assert(sizeof(IndirectDrawArgs) == 20);

struct IndirectVisibleInstance {
  uint32_t commandAndSplitMask;  // (draw command index << 8) | split-mask byte
  int32_t gpuInstance;           // GPU instance word
};
static_assert(sizeof(IndirectVisibleInstance) == 8);

// One per draw range that has commands.
struct DrawOutputRange {
  int32_t commandKind;  // 0 direct, 1 indirect
  int32_t firstCommand;
  int32_t commandCount;
  int32_t zero12;
  uint32_t rangeMask;
  int32_t rangeValue;
  uint8_t zero24[8];
  uint8_t layer;
  uint8_t kindCode;  // 29 direct, 28 indirect
  uint8_t motionMode;
  uint8_t shadowCastingMode;
  uint8_t one;
  uint8_t rangeFlag;
  uint16_t zero38;
};
static_assert(sizeof(DrawOutputRange) == 40);
static_assert(offsetof(DrawOutputRange, rangeMask) == 16);
static_assert(offsetof(DrawOutputRange, rangeValue) == 20);
static_assert(offsetof(DrawOutputRange, layer) == 32);
static_assert(offsetof(DrawOutputRange, kindCode) == 33);
static_assert(offsetof(DrawOutputRange, rangeFlag) == 37);

enum : int32_t { kDrawCommandDirect = 0, kDrawCommandIndirect = 1 };
enum : uint8_t { kOutputRangeDirectCode = 29, kOutputRangeIndirectCode = 28 };

// The host's record of one request's output; the host clears it before
// the layout, which writes only the fields of the output it produced.
// The arrays are TempJob memory the host releases after submission.
struct DrawOutput {
  DirectDrawCommand* directCommands;
  IndirectDrawCommand* indirectCommands;
  uint8_t hostBytes16[16];
  int32_t* directVisibleInstances;  // GPU instance words
  DrawOutputRange* outputRanges;    // host-provided: room for one per draw range
  float3* sortingPositions;         // direct commands' entries first, then indirect ones
  uint8_t hostBytes56[8];
  int32_t directCommandCount;  // also where indirect commands' sorting entries start
  int32_t indirectCommandCount;
  uint8_t hostBytes72[8];
  int32_t directVisibleCount;
  int32_t outputRangeCount;
  uint8_t hostBytes88[8];
};
static_assert(sizeof(DrawOutput) == 96);
static_assert(offsetof(DrawOutput, directVisibleInstances) == 32);
static_assert(offsetof(DrawOutput, outputRanges) == 40);
static_assert(offsetof(DrawOutput, sortingPositions) == 48);
static_assert(offsetof(DrawOutput, directCommandCount) == 64);
static_assert(offsetof(DrawOutput, indirectCommandCount) == 68);
static_assert(offsetof(DrawOutput, directVisibleCount) == 80);
static_assert(offsetof(DrawOutput, outputRangeCount) == 84);

// Where a request's indirect output sits in the shared indirect buffers.
struct IndirectBases {
  int32_t firstArgs;  // first argument record
  int32_t commandCount;  // 0: the request has no indirect output
  int32_t firstVisible;
  int32_t visibleCount;
};
static_assert(sizeof(IndirectBases) == 16);

// Shared by the requests that use the same indirect buffers; reset by the
// host together with the buffers.
struct IndirectCounters {
  int32_t visibleUsed;
  int32_t argsUsed;
};
static_assert(sizeof(IndirectCounters) == 8);

// Single.
struct LayoutDrawOutputJobData {
  NativeList<const DrawRange> drawRanges;
  NativeArray<const int32_t> drawBatchIndices;
  NativeArray<const int32_t> batchBinOffsets;
  NativeArray<const int32_t> batchBinCounts;
  NativeArray<const int32_t> binInstanceCounts;
  NativeArray<int32_t> batchDrawOffsets;   // per batch: first command in its kind's array
  NativeArray<int32_t> binVisibleOffsets;  // per bin slot: first position in its kind's visible list
  DrawOutput* output;
  uint64_t unused112;
  int32_t indirectVisibleCapacity;  // <= 0: direct output only
  int32_t indirectCommandCapacity;
  IndirectBases* indirectBases;
  uint64_t unused136;
  IndirectCounters* indirectCounters;
  uint64_t unused152;
};
static_assert(sizeof(LayoutDrawOutputJobData) == 160);
static_assert(offsetof(LayoutDrawOutputJobData, drawBatchIndices) == 8);
static_assert(offsetof(LayoutDrawOutputJobData, batchBinOffsets) == 24);
static_assert(offsetof(LayoutDrawOutputJobData, batchBinCounts) == 40);
static_assert(offsetof(LayoutDrawOutputJobData, binInstanceCounts) == 56);
static_assert(offsetof(LayoutDrawOutputJobData, batchDrawOffsets) == 72);
static_assert(offsetof(LayoutDrawOutputJobData, binVisibleOffsets) == 88);
static_assert(offsetof(LayoutDrawOutputJobData, output) == 104);
static_assert(offsetof(LayoutDrawOutputJobData, indirectVisibleCapacity) == 120);
static_assert(offsetof(LayoutDrawOutputJobData, indirectCommandCapacity) == 124);
static_assert(offsetof(LayoutDrawOutputJobData, indirectBases) == 128);
static_assert(offsetof(LayoutDrawOutputJobData, indirectCounters) == 144);

// Parallel over batch indices.
struct EmitDrawCommandsJobData {
  int32_t splitCount;
  uint8_t hasCrossFadeBit;  // bool
  uint8_t hasMotionBit;     // bool
  uint8_t unused6[2];
  UnsafeParallelHashMap batchIDHash;  // batchKey -> host batch identifier; missing: 0
  NativeArray<const int32_t> kindBaseIndices;  // first GPU instance index of each instance kind
  NativeList<const DrawBatch> drawBatches;
  NativeArray<const InstanceHandle> batchInstanceHandles;
  CPUInstanceDataView instanceData;  // reads instanceIndices, flippedBits, worldAABBs
  NativeArray<const uint8_t> visibilityMasks;
  NativeArray<const uint8_t> meshLods;
  NativeArray<const uint8_t> crossFades;
  NativeArray<const int32_t> batchBinOffsets;
  NativeArray<const int32_t> batchBinCounts;
  NativeArray<const int32_t> batchDrawOffsets;
  NativeArray<const int16_t> binKeys;
  NativeArray<const int32_t> binVisibleOffsets;
  NativeArray<const int32_t> binInstanceCounts;
  DrawOutput* output;
  uint8_t unused448[12];
  int32_t indirectEnabled;  // > 0: capable batches may go indirect
  int32_t indirectWordA;
  int32_t indirectWordB;
  NativeArray<const IndirectBases> indirectBases;
  NativeArray<IndirectDrawArgs> indirectArgs;
  NativeArray<IndirectVisibleInstance> indirectVisibleInstances;
};
static_assert(sizeof(EmitDrawCommandsJobData) == 520);
static_assert(offsetof(EmitDrawCommandsJobData, batchIDHash) == 8);
static_assert(offsetof(EmitDrawCommandsJobData, kindBaseIndices) == 24);
static_assert(offsetof(EmitDrawCommandsJobData, drawBatches) == 40);
static_assert(offsetof(EmitDrawCommandsJobData, batchInstanceHandles) == 48);
static_assert(offsetof(EmitDrawCommandsJobData, instanceData.instanceIndices) == 64);
static_assert(offsetof(EmitDrawCommandsJobData, instanceData.flippedBits.words) == 120);
static_assert(offsetof(EmitDrawCommandsJobData, instanceData.worldAABBs) == 144);
static_assert(offsetof(EmitDrawCommandsJobData, visibilityMasks) == 296);
static_assert(offsetof(EmitDrawCommandsJobData, meshLods) == 312);
static_assert(offsetof(EmitDrawCommandsJobData, crossFades) == 328);
static_assert(offsetof(EmitDrawCommandsJobData, batchBinOffsets) == 344);
static_assert(offsetof(EmitDrawCommandsJobData, batchBinCounts) == 360);
static_assert(offsetof(EmitDrawCommandsJobData, batchDrawOffsets) == 376);
static_assert(offsetof(EmitDrawCommandsJobData, binKeys) == 392);
static_assert(offsetof(EmitDrawCommandsJobData, binVisibleOffsets) == 408);
static_assert(offsetof(EmitDrawCommandsJobData, binInstanceCounts) == 424);
static_assert(offsetof(EmitDrawCommandsJobData, output) == 440);
static_assert(offsetof(EmitDrawCommandsJobData, indirectEnabled) == 460);
static_assert(offsetof(EmitDrawCommandsJobData, indirectWordA) == 464);
static_assert(offsetof(EmitDrawCommandsJobData, indirectWordB) == 468);
static_assert(offsetof(EmitDrawCommandsJobData, indirectBases) == 472);
static_assert(offsetof(EmitDrawCommandsJobData, indirectArgs) == 488);
static_assert(offsetof(EmitDrawCommandsJobData, indirectVisibleInstances) == 504);

}  // namespace skarp
