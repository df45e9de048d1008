// Lays out one culling request's draw output: every draw range goes to the
// direct or the indirect commands, every batch gets the index of its first
// command and every bin the first position of its visible instances. The
// indirect part is reserved in buffers shared by all requests; when it does
// not fit, the whole request is laid out again as direct output. One
// thread; requests may run at the same time.
#include "draw_batching.h"
#include "skarp/draw_output.h"

SKARP_BEGIN_VARIANT

namespace {

struct LayoutTotals {
  int32_t directCommands, directVisible;
  int32_t indirectCommands, indirectVisible;
  int32_t outputRanges;
};

DrawOutputRange OutputRangeOf(const RangeKey& key, bool direct, int32_t firstCommand, int32_t commandCount) {
  DrawOutputRange record = {};
  record.commandKind = direct ? kDrawCommandDirect : kDrawCommandIndirect;
  record.firstCommand = firstCommand;
  record.commandCount = commandCount;
  record.rangeMask = key.rangeMask;
  record.rangeValue = key.rangeValue;
  record.layer = key.layer;
  record.kindCode = direct ? kOutputRangeDirectCode : kOutputRangeIndirectCode;
  record.motionMode = static_cast<uint8_t>(key.motionMode);
  record.shadowCastingMode = static_cast<uint8_t>(key.shadowCastingMode);
  record.one = 1;
  record.rangeFlag = key.rangeFlag != 0 ? 1 : 0;
  return record;
}

LayoutTotals LayOutRanges(const LayoutDrawOutputJobData& data, bool forceDirect) {
  LayoutTotals totals = {};
  const UnsafeList<const DrawRange>& ranges = *data.drawRanges.list;
  for (int32_t r = 0; r < ranges.length; ++r) {
    const DrawRange& range = ranges.data[r];
    const bool direct = forceDirect || range.key.indirectCapable == 0;
    int32_t& commands = direct ? totals.directCommands : totals.indirectCommands;
    int32_t& visible = direct ? totals.directVisible : totals.indirectVisible;
    const int32_t firstCommand = commands;
    int32_t rangeCommands = 0;
    for (int32_t k = 0; k < range.drawCount; ++k) {
      const int32_t b = data.drawBatchIndices.data[range.drawOffset + k];
      const int32_t firstBin = data.batchBinOffsets.data[b], binCount = data.batchBinCounts.data[b];
      data.batchDrawOffsets.data[b] = commands;
      for (int32_t s = firstBin; s < firstBin + binCount; ++s) {
        data.binVisibleOffsets.data[s] = visible;
        visible += data.binInstanceCounts.data[s];
      }
      commands += binCount;
      rangeCommands += binCount;
    }
    if (rangeCommands != 0) {
      data.output->outputRanges[totals.outputRanges++] = OutputRangeOf(range.key, direct, firstCommand, rangeCommands);
    }
  }
  return totals;
}

// The output arrays come from the host's TempJob allocator; a request
// cannot go on without them.
void* AllocateOutput(int64_t bytes) {
  constexpr AllocatorHandle kTempJob = {kAllocatorTempJob, 0};
  void* memory = Host<hostfn::Malloc>(skarp_slot_Malloc)(bytes, 4, kTempJob, 0);
  if (memory == nullptr && bytes > 0) {
    AbortInvalidOperation("The host's Malloc returned no memory for the draw output arrays.");
  }
  return memory;
}

}  // namespace

SKARP_JOB(LayoutDrawOutputJob) {
  const auto& data = *static_cast<const LayoutDrawOutputJobData*>(jobData);
  LayoutTotals totals = LayOutRanges(data, data.indirectVisibleCapacity <= 0);

  if (data.indirectVisibleCapacity > 0) {
    IndirectCounters& counters = *data.indirectCounters;
    const int32_t args = __atomic_fetch_add(&counters.argsUsed, totals.indirectCommands, __ATOMIC_RELAXED);
    const int32_t visible = __atomic_fetch_add(&counters.visibleUsed, totals.indirectVisible, __ATOMIC_RELAXED);
    // In 64 bits: the counters only grow until the host resets them.
    const bool fits = int64_t{args} + totals.indirectCommands <= data.indirectCommandCapacity &&
                      int64_t{visible} + totals.indirectVisible <= data.indirectVisibleCapacity;
    if (fits) {
      *data.indirectBases = {args, totals.indirectCommands, visible, totals.indirectVisible};
    } else {
      // What was just added stays in the counters: other requests may
      // already have reserved behind it.
      *data.indirectBases = {};
      totals = LayOutRanges(data, true);
    }
  }

  DrawOutput& output = *data.output;
  if (totals.directCommands > 0) {
    output.directCommands =
        static_cast<DirectDrawCommand*>(AllocateOutput(int64_t{totals.directCommands} * sizeof(DirectDrawCommand)));
    output.directVisibleInstances = static_cast<int32_t*>(AllocateOutput(int64_t{totals.directVisible} * 4));
    output.directCommandCount = totals.directCommands;
    output.directVisibleCount = totals.directVisible;
  }
  if (totals.indirectCommands > 0) {
    output.indirectCommands = static_cast<IndirectDrawCommand*>(
        AllocateOutput(int64_t{totals.indirectCommands} * sizeof(IndirectDrawCommand)));
    output.indirectCommandCount = totals.indirectCommands;
  }
  output.sortingPositions = static_cast<float3*>(
      AllocateOutput((int64_t{totals.directCommands} + totals.indirectCommands) * sizeof(float3)));
  output.outputRangeCount = totals.outputRanges;
}

SKARP_END_VARIANT
