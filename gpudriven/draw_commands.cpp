// Draw command emission: one command per bin of every batch, direct or
// indirect as the layout decided, and the visible-instance list each
// command draws. A visible instance is its GPU instance index with the
// cross-fade value in the top byte. Batches write disjoint commands, bins
// and visible positions, so threads need no atomics.
#include "draw_batching.h"
#include "draw_bins.h"

// Turns laid-out offsets and culling results into finished draw commands. For each batch, the job
// first writes its bins' commands and points a cursor, indexed by bin key, at each bin's first
// visible position. It then walks the batch's handles once and puts each visible instance at its
// bin's cursor, which moves on by one. The draw and visible offsets must be in place beforehand,
// and the cursors return to -1 before the next batch uses the same scratch.
SKARP_BEGIN_VARIANT

namespace {

using BatchIdMap = ParallelHashMap<int32_t, int32_t>;

// Per-call scratch, indexed by bin key: where the bin's next instance goes
// (-1 for keys that are not a bin of the current batch) and its command.
struct EmitScratch {
  int32_t cursor[kBinKeyCount];
  int32_t drawIndexOf[kBinKeyCount];
};

struct CommandBits {
  int32_t flags;
  uint16_t splitMask;
};

// Bin key, low bit first: mirrored, cross-fading (when present), moved in
// the previous frame (when present), then the split mask.
CommandBits DecodeBinKey(const EmitDrawCommandsJobData& data, const DrawBatch& batch, int32_t key) {
  // Mirrored lands in flag bit 0, cross-fading in bit 4 and motion in bit 1. With both optional
  // bits present, key 23 (binary 10111) adds 1, 16 and 2 to the flags and leaves split mask 2.
  int32_t flags = (batch.key.drawFlags & ~kDrawFlagMeshLodCrossFade) | (key & 1);
  int32_t rest = key >> 1;
  if (data.hasCrossFadeBit) {
    flags |= (rest & 1) << 4;
    rest >>= 1;
  }
  if (data.hasMotionBit) {
    const int32_t motionMode = batch.key.range.motionMode;
    if ((rest & 1) != 0 && (motionMode == 1 || motionMode == 2)) flags |= 2;
    // Shifted out even when the motion mode ignores the bit, or the split mask would be off by one
    // place.
    rest >>= 1;
  }
  return {flags, static_cast<uint16_t>(rest)};
}

int32_t GpuInstanceWord(const EmitDrawCommandsJobData& data, InstanceHandle h, bool otherSide) {
  const int32_t index = (h >> 1) + data.kindBaseIndices.data[h & 1];
  const uint8_t crossFade = data.crossFades.data[h];
  // 255 means no fade, and the index goes out unmasked.
  if (crossFade == 255) return index;
  // The two sides get opposite values modulo 256: crossFade 100 gives 229 (-27 as a signed byte)
  // on this side and 27 on the other, and 127 gives 0 on both.
  const uint32_t fade = otherSide ? static_cast<uint32_t>(127 - crossFade) & 255 : (crossFade + 129u) & 255;
  return static_cast<int32_t>((static_cast<uint32_t>(index) & 0x00FFFFFFu) | (fade << 24));
}

void EmitBatch(const EmitDrawCommandsJobData& data, int32_t b, EmitScratch& scratch) {
  const int32_t binCount = data.batchBinCounts.data[b];
  if (binCount <= 0) return;
  const DrawBatch& batch = data.drawBatches.list->data[b];
  DrawOutput& output = *data.output;
  const IndirectBases& bases = data.indirectBases.data[0];
  // Has to agree with the layout: a request that did not fit the shared buffers has zeroed bases,
  // and commandCount 0 makes its batches direct here.
  const bool indirect = data.indirectEnabled > 0 && batch.key.range.indirectCapable != 0 && bases.commandCount != 0;
  const int32_t argsBase = indirect ? bases.firstArgs : 0;
  const int32_t instanceBase = indirect ? bases.firstVisible : 0;
  const int32_t sortBase = indirect ? output.directCommandCount : 0;
  int32_t batchID;
  BatchIdMap::TryGetValue(data.batchIDHash.data, batch.key.batchKey, &batchID);

  const int32_t firstBin = data.batchBinOffsets.data[b], firstDraw = data.batchDrawOffsets.data[b];
  for (int32_t j = 0; j < binCount; ++j) {
    const int32_t bin = firstBin + j, d = firstDraw + j;
    const int32_t key = data.binKeys.data[bin] & (kBinKeyCount - 1);
    const int32_t offset = data.binVisibleOffsets.data[bin], count = data.binInstanceCounts.data[bin];
    scratch.cursor[key] = offset;
    scratch.drawIndexOf[key] = d;
    const CommandBits bits = DecodeBinKey(data, batch, key);
    // Counts floats, three per position, with the indirect commands after the direct ones: behind
    // 5 direct commands, indirect command 2 gets (5 + 2) * 3 = 21.
    const int32_t sortingIndex = (bits.flags & kDrawFlagExclusiveGroup) != 0 ? (sortBase + d) * 3 : 0;
    const auto lightmapIndex = static_cast<uint16_t>(batch.key.lightmapIndex);
    if (!indirect) {
      output.directCommands[d] = {bits.flags,     batchID, batch.key.materialID,
                                  bits.splitMask, lightmapIndex, sortingIndex,
                                  offset,         count,   batch.key.meshID,
                                  static_cast<uint16_t>(batch.key.subMeshIndex), static_cast<uint16_t>(batch.key.meshLod)};
      continue;
    }
    const int32_t a = argsBase + d;
    // The last word holds the topology in its low three bits and the instance count above them: 5
    // instances with topology 2 give 42.
    data.indirectArgs.data[a] = {batch.indexCount, batch.descriptorWord7, batch.descriptorWord9, offset + instanceBase,
                                 static_cast<int32_t>((static_cast<uint32_t>(count) << 3) | static_cast<uint32_t>(batch.topology))};
    output.indirectCommands[d] = {bits.flags,      batchID,        batch.key.materialID,
                                  bits.splitMask,  lightmapIndex,  sortingIndex,
                                  offset + instanceBase, batch.key.meshID, batch.topology,
                                  data.indirectWordA, {0, 0},     data.indirectWordB,
                                  a * static_cast<int32_t>(sizeof(IndirectDrawArgs))};
  }

  const int32_t onlyKey = data.binKeys.data[firstBin] & (kBinKeyCount - 1);
  // Unlike the bin key, the visibility byte has no mirrored bit below the split mask, so only the
  // optional bits are skipped.
  const int32_t splitShift = (data.hasCrossFadeBit ? 1 : 0) + (data.hasMotionBit ? 1 : 0);
  const InstanceHandle* handles = data.batchInstanceHandles.data + batch.instanceOffset;
  InstanceHandle lastDrawn = -1;
  ForEachVisibleHandle(handles, batch.instanceCount, data.visibilityMasks.data,
                       [&](int32_t, InstanceHandle h, uint8_t visibility) {
    const MeshLodMatch match = MatchMeshLod(batch.key.meshLod, batch.key.drawFlags, data.meshLods.data[h]);
    if (match == MeshLodMatch::None) return;
    const int32_t key = binCount == 1 ? onlyKey : BinKey(visibility, data.instanceData, h);
    const int32_t position = scratch.cursor[key];
    if (position < 0) return;  // binned differently from what culling wrote: the caller's inputs disagree
    scratch.cursor[key] = position + 1;
    const int32_t word = GpuInstanceWord(data, h, match == MeshLodMatch::OtherSide);
    if (indirect) {
      // The draw index sits above the split mask byte and leaves out argsBase: index 3 with mask 2
      // gives 770.
      const uint32_t splitMaskByte = static_cast<uint32_t>(visibility >> splitShift) & 255;
      data.indirectVisibleInstances.data[position + instanceBase] = {
          (static_cast<uint32_t>(scratch.drawIndexOf[key]) << 8) | splitMaskByte, word};
    } else {
      output.directVisibleInstances[position] = word;
    }
    lastDrawn = h;
  });

  if ((batch.key.drawFlags & kDrawFlagExclusiveGroup) != 0 && lastDrawn >= 0) {
    const int32_t row = data.instanceData.instanceIndices.data[lastDrawn & 0x00FFFFFF];
    output.sortingPositions[sortBase + firstDraw] = data.instanceData.worldAABBs.data[row].center;
  }
  // Clearing just this batch's keys is enough, since the early return for empty batches comes
  // before any cursor is set.
  for (int32_t j = 0; j < binCount; ++j) scratch.cursor[data.binKeys.data[firstBin + j] & (kBinKeyCount - 1)] = -1;
}

}  // namespace

SKARP_JOB(EmitDrawCommandsJob) {
  const auto& data = *static_cast<const EmitDrawCommandsJobData*>(jobData);
  EmitScratch scratch;
  // drawIndexOf needs no initial value, as it is read only after a cursor check and both are set
  // together.
  for (int32_t& position : scratch.cursor) position = -1;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t b = begin; b < end; ++b) EmitBatch(data, b, scratch);
  });
}

SKARP_END_VARIANT
