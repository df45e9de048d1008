// Draw instance lists and draw bins. FillBatchInstanceHandlesJob groups the
// instance handles of all draw instances by batch; AllocateDrawBinsJob then
// counts, per batch, the visible instances of every bin (visibility byte
// and mirrored bit) and reserves the batch's bin slots with one atomic add.
#include "draw_batching.h"
#include "draw_bins.h"

SKARP_BEGIN_VARIANT

namespace {

// The fill works through a range in chunks. A chunk first finds the batch of
// each run of draw instances sharing a key and sums its runs per batch, with
// no atomic in between, so the map lookups and the batches' cache misses of
// the whole chunk overlap; then one atomic add per batch reserves its slots,
// and the handles are copied. A locked add waits for every earlier load, so
// interleaving it with the lookups, as one add per run did, made each run
// pay its misses in turn; and each add moves the counter's line between
// cores when both workers fill the same batch. The batches shared by many
// renderers recur in every chunk, so a longer chunk reserves in them less
// often; 1024 draw instances keep the chunk's tables on the stack.
constexpr int32_t kFillChunkLog2 = 10;
constexpr int32_t kFillChunk = 1 << kFillChunkLog2;  // draw instances, so at most that many runs and batches
constexpr int32_t kFillGroupSlots = 2 * kFillChunk;  // open addressing, at most half full
constexpr uint32_t kFillGroupShift = 32 - (kFillChunkLog2 + 1);

// Batches of recently met keys, kept for a whole job call: most runs draw
// with one of a few batches shared by many renderers, and one comparison with a
// batch's own key costs less than a map lookup, which walks a chain of keys
// scattered over the map's storage. A slot
// holds a batch found through the map whose own key equals the key looked
// up; a key equal to that batch's key is the same key, so the map would
// give the same batch.
constexpr int32_t kBatchCacheSlots = 2048;
constexpr uint32_t kBatchCacheShift = 64 - 11;

struct BatchCache {
  int32_t batch[kBatchCacheSlots];
};

// Any mix of all the key's bytes will do: a slot is only a guess.
uint32_t BatchCacheSlot(const DrawKey& key) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
  uint64_t h = 0;
  for (int32_t w = 0; w < 7; ++w) {
    uint64_t word;
    __builtin_memcpy(&word, bytes + 8 * w, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
  }
  uint32_t last;
  __builtin_memcpy(&last, bytes + 56, 4);
  h = (h ^ last) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> kBatchCacheShift);
}

// Keys of one run are written whole, so a run starts where the key's bytes
// change. Two keys equal field by field but not in their padding only split
// a run in two runs of the same batch.
bool KeyBytesDiffer(const DrawKey& a, const DrawKey& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  uint64_t differ = 0;
  for (int32_t w = 0; w < 7; ++w) {
    uint64_t p, q;
    __builtin_memcpy(&p, x + 8 * w, 8);
    __builtin_memcpy(&q, y + 8 * w, 8);
    differ |= p ^ q;
  }
  uint32_t p, q;
  __builtin_memcpy(&p, x + 56, 4);
  __builtin_memcpy(&q, y + 56, 4);
  return (differ | (p ^ q)) != 0;
}

// The batch of a key, batch 0 for a key missing from the map; `guess` is
// what the cache held at the key's slot.
int32_t BatchOf(const FillBatchInstanceHandlesJobData& data, BatchCache& cache, uint32_t slot, int32_t guess,
                const DrawKey& key) {
  const DrawBatch* batches = data.drawBatches.list->data;
  if (guess >= 0 && KeyTraits<DrawKey>::Equal(batches[guess].key, key)) return guess;
  int32_t batch;
  if (!BatchIndexMap::TryGetValue(data.batchHash.data, key, &batch)) return 0;
  if (batch >= 0 && batch < data.drawBatches.list->length && KeyTraits<DrawKey>::Equal(batches[batch].key, key)) {
    cache.batch[slot] = batch;
  }
  return batch;
}

struct FillChunk {
  // Per batch met in the chunk, by slot: the batch (-1: free), its draw
  // instances in the chunk, then the next slot of its run to write.
  int32_t batch[kFillGroupSlots];
  int32_t total[kFillGroupSlots];
  int32_t next[kFillGroupSlots];
  int32_t usedSlots[kFillChunk];
  int32_t usedCount = 0;
  // Per run: its first draw instance, its cache slot and the cache's guess,
  // then its batch's slot in the chunk.
  int32_t runFirst[kFillChunk + 1];
  uint32_t runCacheSlot[kFillChunk];
  int32_t runGuess[kFillChunk];
  int32_t runSlot[kFillChunk];
  int32_t runCount = 0;
};

int32_t* FillCounter(const FillBatchInstanceHandlesJobData& data, int32_t batch) {
  // Counters sit a cache line apart so that threads filling different
  // batches do not contend.
  return &data.batchFillCounters.data[batch * kBatchFillCounterStride];
}

// The chunk's slot of a batch, claimed on first sight.
int32_t GroupSlot(const FillBatchInstanceHandlesJobData& data, FillChunk& chunk, int32_t batch) {
  uint32_t slot = (static_cast<uint32_t>(batch) * 0x9E3779B1u) >> kFillGroupShift;
  while (chunk.batch[slot] != batch) {
    if (chunk.batch[slot] < 0) {
      chunk.batch[slot] = batch;
      chunk.total[slot] = 0;
      chunk.usedSlots[chunk.usedCount++] = static_cast<int32_t>(slot);
      __builtin_prefetch(FillCounter(data, batch), 1);
      __builtin_prefetch(&data.drawBatches.list->data[batch].instanceOffset, 0);
      break;
    }
    slot = (slot + 1) & (kFillGroupSlots - 1);
  }
  return static_cast<int32_t>(slot);
}

// Runs of [begin, end) and their batches, a key missing from the map filed
// under batch 0. Each pass is a loop without hard-to-guess branches across
// the chunk's runs, so the processor overlaps their loads: a loop that found
// a run's end and then its batch stalled on a mispredicted branch and a
// chain of misses per run.
void GatherRuns(const FillBatchInstanceHandlesJobData& data, int32_t begin, int32_t end, BatchCache& cache,
                FillChunk& chunk) {
  const DrawInstance* drawInstances = data.drawInstances.list->data;
  int32_t runs = 1;
  chunk.runFirst[0] = begin;
  for (int32_t i = begin + 1; i < end; ++i) {
    chunk.runFirst[runs] = i;
    runs += KeyBytesDiffer(drawInstances[i].key, drawInstances[i - 1].key) ? 1 : 0;
  }
  chunk.runFirst[runs] = end;
  chunk.runCount = runs;
  const DrawBatch* batches = data.drawBatches.list->data;
  for (int32_t r = 0; r < runs; ++r) {
    chunk.runCacheSlot[r] = BatchCacheSlot(drawInstances[chunk.runFirst[r]].key);
    chunk.runGuess[r] = cache.batch[chunk.runCacheSlot[r]];
    if (chunk.runGuess[r] >= 0) __builtin_prefetch(&batches[chunk.runGuess[r]], 0);
  }
  for (int32_t r = 0; r < runs; ++r) {
    const int32_t batch =
        BatchOf(data, cache, chunk.runCacheSlot[r], chunk.runGuess[r], drawInstances[chunk.runFirst[r]].key);
    const int32_t slot = GroupSlot(data, chunk, batch);
    chunk.total[slot] += chunk.runFirst[r + 1] - chunk.runFirst[r];
    chunk.runSlot[r] = slot;
  }
}

void FillChunkRuns(const FillBatchInstanceHandlesJobData& data, int32_t begin, int32_t end, BatchCache& cache,
                   FillChunk& chunk) {
  GatherRuns(data, begin, end, cache, chunk);
  const DrawBatch* batches = data.drawBatches.list->data;
  for (int32_t u = 0; u < chunk.usedCount; ++u) {
    const int32_t slot = chunk.usedSlots[u];
    const int32_t batch = chunk.batch[slot];
    chunk.next[slot] = batches[batch].instanceOffset +
                       __atomic_fetch_add(FillCounter(data, batch), chunk.total[slot], __ATOMIC_RELAXED);
  }
  const DrawInstance* drawInstances = data.drawInstances.list->data;
  for (int32_t r = 0; r < chunk.runCount; ++r) {
    InstanceHandle* out = data.batchInstanceHandles.data + chunk.next[chunk.runSlot[r]];
    const int32_t first = chunk.runFirst[r], count = chunk.runFirst[r + 1] - first;
    for (int32_t i = 0; i < count; ++i) out[i] = drawInstances[first + i].instance;
    chunk.next[chunk.runSlot[r]] += count;
  }
  for (int32_t u = 0; u < chunk.usedCount; ++u) chunk.batch[chunk.usedSlots[u]] = -1;
  chunk.usedCount = 0;
}

}  // namespace

SKARP_JOB(FillBatchInstanceHandlesJob) {
  const auto& data = *static_cast<const FillBatchInstanceHandlesJobData*>(jobData);
  BatchCache cache;
  for (int32_t& batch : cache.batch) batch = -1;
  FillChunk chunk;
  for (int32_t& batch : chunk.batch) batch = -1;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t first = begin; first < end;) {
      const int32_t last = first + Min(end - first, kFillChunk);
      FillChunkRuns(data, first, last, cache, chunk);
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
