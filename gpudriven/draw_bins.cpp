// Draw instance lists and draw bins. FillBatchInstanceHandlesJob groups the
// instance handles of all draw instances by batch; AllocateDrawBinsJob then
// counts, per batch, the visible instances of every bin (visibility byte
// and mirrored bit) and reserves the batch's bin slots with one atomic add.
#include "draw_batching.h"
#include "draw_bins.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(FillBatchInstanceHandlesJob) {
  const auto& data = *static_cast<const FillBatchInstanceHandlesJobData*>(jobData);
  const DrawInstance* drawInstances = data.drawInstances.list->data;
  const DrawBatch* batches = data.drawBatches.list->data;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // A renderer's draw instances sit next to each other and share their
    // key: such a run costs one lookup and one atomic add.
    for (int32_t first = begin; first < end;) {
      const DrawKey& key = drawInstances[first].key;
      int32_t last = first + 1;
      while (last < end && KeyTraits<DrawKey>::Equal(drawInstances[last].key, key)) ++last;
      int32_t batch;
      if (!BatchIndexMap::TryGetValue(data.batchHash.data, key, &batch)) batch = 0;
      // Counters sit a cache line apart so that threads filling different
      // batches do not contend.
      int32_t* counter = &data.batchFillCounters.data[batch * kBatchFillCounterStride];
      const int32_t slot = __atomic_fetch_add(counter, last - first, __ATOMIC_RELAXED);
      InstanceHandle* run = data.batchInstanceHandles.data + batches[batch].instanceOffset + slot;
      for (int32_t i = first; i < last; ++i) run[i - first] = drawInstances[i].instance;
      first = last;
    }
  });
}

namespace {

// Per-call scratch: instance counts per bin key and the set of keys in use.
// Both are all zero between batches; a batch clears what it used.
struct BinScratch {
  int32_t counts[kBinKeyCount];
  uint64_t used[kBinKeyCount / 64];
};

int32_t PrimitivesPerInstance(int32_t topology, int32_t indexCount) {
  switch (topology) {
    case 0: return indexCount / 3;           // triangles
    case 2: return (indexCount / 4) * 2;     // quads
    case 3: return indexCount / 2;           // lines
    case 4: return Max(indexCount - 1, 0);   // line strip
    case 5: return indexCount;               // points
    default: return 0;
  }
}

void BinBatch(const AllocateDrawBinsJobData& data, int32_t b, BinScratch& scratch) {
  const DrawBatch& batch = data.drawBatches.list->data[b];
  const InstanceHandle* handles = data.batchInstanceHandles.data + batch.instanceOffset;
  for (int32_t k = 0; k < batch.instanceCount; ++k) {
    const InstanceHandle h = handles[k];
    const uint8_t visibility = data.visibilityMasks.data[h];
    if (visibility == 0) continue;
    if (MatchMeshLod(batch.key.meshLod, batch.key.drawFlags, data.meshLods.data[h]) == MeshLodMatch::None) continue;
    const int32_t key = BinKey(visibility, data.instanceData, h);
    ++scratch.counts[key];
    scratch.used[key >> 6] |= uint64_t{1} << (key & 63);
  }

  int32_t binCount = 0;
  for (uint64_t word : scratch.used) binCount += __builtin_popcountll(word);
  if (binCount == 0) {
    data.batchBinOffsets.data[b] = 0;
    data.batchBinCounts.data[b] = 0;
    return;
  }
  const int32_t first = __atomic_fetch_add(data.binCounter.data, binCount, __ATOMIC_RELAXED);

  const bool statistics = data.statsBase >= 0;
  const int32_t splitShift = 1 + (data.hasCrossFadeBit ? 1 : 0) + (data.hasMotionBit ? 1 : 0);
  constexpr int32_t kMaxSplits = 8;  // split bits of a visibility byte
  int32_t splitDraws[kMaxSplits] = {}, splitInstances[kMaxSplits] = {};

  int32_t j = 0;
  for (int32_t w = 0; w < kBinKeyCount / 64; ++w) {
    for (uint64_t bits = scratch.used[w]; bits != 0; bits &= bits - 1) {
      const int32_t key = w * 64 + __builtin_ctzll(bits);
      const int32_t count = scratch.counts[key];
      data.binKeys.data[first + j] = static_cast<int16_t>(key);
      data.binInstanceCounts.data[first + j] = count;
      ++j;
      scratch.counts[key] = 0;
      if (!statistics) continue;
      for (uint32_t splits = static_cast<uint32_t>(key) >> splitShift; splits != 0; splits &= splits - 1) {
        const int32_t s = __builtin_ctz(splits);
        splitDraws[s] += 1;
        splitInstances[s] += count;
      }
    }
    scratch.used[w] = 0;
  }

  if (statistics) {
    const uint32_t primitives = static_cast<uint32_t>(PrimitivesPerInstance(batch.topology, batch.indexCount));
    for (int32_t s = 0; s < Min(data.splitCount, kMaxSplits); ++s) {
      SplitStatistics& record = data.splitStats.data[data.statsBase + s];
      if (splitDraws[s] > 0) __atomic_fetch_add(&record.draws, splitDraws[s], __ATOMIC_RELAXED);
      if (splitInstances[s] > 0) {
        __atomic_fetch_add(&record.instances, splitInstances[s], __ATOMIC_RELAXED);
        // Wraps like the other 32-bit counters rather than overflowing.
        const int32_t batchPrimitives = static_cast<int32_t>(static_cast<uint32_t>(splitInstances[s]) * primitives);
        __atomic_fetch_add(&record.primitives, batchPrimitives, __ATOMIC_RELAXED);
      }
    }
  }
  data.batchBinOffsets.data[b] = first;
  data.batchBinCounts.data[b] = binCount;
}

}  // namespace

SKARP_JOB(AllocateDrawBinsJob) {
  const auto& data = *static_cast<const AllocateDrawBinsJobData*>(jobData);
  BinScratch scratch = {};
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t b = begin; b < end; ++b) BinBatch(data, b, scratch);
  });
}

SKARP_END_VARIANT
