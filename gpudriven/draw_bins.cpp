// Draw instance lists and draw bins. FillBatchInstanceHandlesJob groups the
// instance handles of all draw instances by batch; AllocateDrawBinsJob then
// counts, per batch, the visible instances of every bin (visibility byte
// and mirrored bit) and reserves the batch's bin slots with one atomic add.
#include "draw_batching.h"
#include "draw_bins.h"
#include "lanes.h"

SKARP_BEGIN_VARIANT

namespace {

// The fill works through a range in chunks of draw instances, in passes
// that each run without hard-to-guess branches, so the processor overlaps
// the loads of many draw instances and runs:
//  1. the runs: where the key's bytes change, and each draw instance's run
//     (the records stream in, a vector compare each);
//  2. each run's batch, by a guess checked against the batch's own key,
//     and its group: one per batch met in the chunk, which sums its runs;
//  3. one atomic add per group reserves its slots;
//  4. every handle goes to its run's place, a store each.
// Pass 1 waits on memory and the others on the processor, so pass 2 fetches
// the next chunk of the range meanwhile.
// A locked add waits for every earlier load, so one add per run made each
// run pay its misses in turn; and each add moves the counter's line between
// cores when both workers fill the same batch, which the few batches shared
// by many renderers do in every chunk. A longer chunk reserves in them less
// often: 2048 draw instances keep the chunk's tables on the stack.
constexpr int32_t kFillChunk = 2048;  // draw instances, so at most that many runs and groups

// Batches of recently met keys, kept for a whole job call, with the group
// each has in the current chunk: most runs draw with one of a few batches
// shared by many renderers, and comparing a key with the batch's own key
// costs less than a map lookup, which walks a chain of keys scattered over
// the map's storage. A slot holds a batch found through the map whose key
// bytes equal the key looked up; a key with those bytes is the same key, so
// the map would give the same batch.
constexpr int32_t kBatchCacheSlotsLog2 = 12;
constexpr int32_t kBatchCacheSlots = 1 << kBatchCacheSlotsLog2;

struct BatchCacheEntry {
  int32_t batch;  // -1: none
  int32_t group;  // the batch's group in the current chunk, -1: none yet
};

// A key's 60 bytes, as vectors over the 64 bytes of the record that starts
// with it; the 4 bytes after the key are cleared.
using KeyLanes = lanes::Full<uint8_t>;
using KeyVector = lanes::Vec<KeyLanes>;
constexpr int32_t kKeyVectors = 64 / KeyLanes::kBytes;
static_assert(sizeof(DrawInstance) == 64 && offsetof(DrawInstance, instance) == 60);

struct KeyBytes {
  KeyVector v[kKeyVectors];
};

KeyVector LastKeyVectorMask() {
  uint8_t bytes[KeyLanes::kBytes];
  for (int32_t k = 0; k < KeyLanes::kBytes; ++k) bytes[k] = k < KeyLanes::kBytes - 4 ? 0xFF : 0;
  return lanes::LoadU(KeyLanes(), bytes);
}

inline KeyBytes LoadKey(const void* record, KeyVector lastMask) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  KeyBytes key;
  for (int32_t k = 0; k < kKeyVectors; ++k) key.v[k] = lanes::LoadU(KeyLanes(), bytes + k * KeyLanes::kBytes);
  key.v[kKeyVectors - 1] &= lastMask;
  return key;
}

inline bool SameBytes(const KeyBytes& a, const KeyBytes& b) {
  KeyVector differ = a.v[0] ^ b.v[0];
  for (int32_t k = 1; k < kKeyVectors; ++k) differ |= a.v[k] ^ b.v[k];
  return lanes::AllZero(differ);
}

// Any mix of all the key's bytes will do: a slot is only a guess. The
// fields are mostly small integers, so each 32-bit half of the key gets its
// own odd factor: halves merely XORed together cancel (mesh LOD 1 with
// lightmap 0 against mesh LOD 0 with lightmap 1), and most runs then missed
// the cache. Taken from the vectors the key was compared in.
alignas(32) constexpr uint32_t kSlotFactors[2][16] = {
    {0x9E3779B1u, 0, 0x85EBCA77u, 0, 0xC2B2AE3Du, 0, 0x27D4EB2Fu, 0, 0x165667B1u, 0, 0xD3A2646Du, 0, 0xFD7046C5u,
     0, 0xB55A4F09u, 0},
    {0x7FEB352Du, 0, 0x846CA68Bu, 0, 0xE6546B65u, 0, 0x5BD1E995u, 0, 0xCC9E2D51u, 0, 0x1B873593u, 0, 0x68E31DA5u,
     0, 0x38B34AE5u, 0}};

uint32_t BatchCacheSlot(const KeyBytes& key) {
  using WordLanes = lanes::Full<uint64_t>;
  const WordLanes dw;
  lanes::Vec<WordLanes> sum = lanes::Zero(dw);
  for (int32_t k = 0; k < kKeyVectors; ++k) {
    const auto words = lanes::BitCast(dw, key.v[k]);
    const auto low = lanes::LoadU(dw, &kSlotFactors[0][k * WordLanes::kLanes * 2]);
    const auto high = lanes::LoadU(dw, &kSlotFactors[1][k * WordLanes::kLanes * 2]);
    sum += lanes::MulLower32(words, low) + lanes::MulLower32(words >> 32, high);
  }
  uint64_t h = lanes::SumOfLanes(sum);
  h ^= h >> 29;
  return static_cast<uint32_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kBatchCacheSlotsLog2));
}

struct FillChunk {
  // Pass 1, per draw instance of the chunk: its run.
  uint16_t runOf[kFillChunk];
  // Per run: its first draw instance (and one past the last run's end),
  // then its group, which pass 4 turns into where its handles go, less its
  // first draw instance.
  int32_t runFirst[kFillChunk + 1];
  int32_t runTarget[kFillChunk];
  int32_t runCount;
  // Per group: its batch, the cache slot that names it (-1: none) and its
  // draw instances, which pass 3 turns into the next slot to write.
  int32_t groupBatch[kFillChunk];
  int32_t groupCacheSlot[kFillChunk];
  int32_t groupNext[kFillChunk];
  int32_t groupCount;
};
static_assert(kFillChunk <= 65536, "runs are numbered in 16 bits");

int32_t* FillCounter(const FillBatchInstanceHandlesJobData& data, int32_t batch) {
  // Counters sit a cache line apart so that threads filling different
  // batches do not contend.
  return &data.batchFillCounters.data[batch * kBatchFillCounterStride];
}

int32_t NewGroup(FillChunk& chunk, int32_t batch, int32_t cacheSlot) {
  const int32_t group = chunk.groupCount++;
  chunk.groupBatch[group] = batch;
  chunk.groupCacheSlot[group] = cacheSlot;
  chunk.groupNext[group] = 0;
  return group;
}

// Pass 1 over draw instances [begin, end).
void FindRuns(const DrawInstance* drawInstances, int32_t begin, int32_t end, KeyVector lastMask, FillChunk& chunk) {
  const DrawInstance* records = drawInstances + begin;
  const int32_t count = end - begin;
  KeyBytes previous = LoadKey(&records[0], lastMask);
  chunk.runFirst[0] = 0;
  chunk.runOf[0] = 0;
  int32_t runs = 1;
  for (int32_t k = 1; k < count; ++k) {
    // Keys of one run are written whole, so a run starts where the key's
    // bytes change; two keys equal field by field but not in their padding
    // only split a run in two runs of the same batch.
    const KeyBytes key = LoadKey(&records[k], lastMask);
    chunk.runFirst[runs] = k;
    runs += SameBytes(key, previous) ? 0 : 1;
    chunk.runOf[k] = static_cast<uint16_t>(runs - 1);
    previous = key;
  }
  chunk.runFirst[runs] = count;
  chunk.runCount = runs;
}

// The group of a run whose key the cache does not know: its batch from the
// map (batch 0 for a key missing from it), cached when its key bytes are
// the run's.
int32_t GroupFromMap(const FillBatchInstanceHandlesJobData& data, BatchCacheEntry* cache, uint32_t slot,
                     const KeyBytes& key, const DrawKey& drawKey, KeyVector lastMask, FillChunk& chunk) {
  int32_t batch;
  if (!BatchIndexMap::TryGetValue(data.batchHash.data, drawKey, &batch)) return NewGroup(chunk, 0, -1);
  const bool cacheable = batch >= 0 && batch < data.drawBatches.list->length &&
                         SameBytes(LoadKey(&data.drawBatches.list->data[batch], lastMask), key);
  if (!cacheable) return NewGroup(chunk, batch, -1);
  cache[slot].batch = batch;
  cache[slot].group = NewGroup(chunk, batch, static_cast<int32_t>(slot));
  return cache[slot].group;
}

// Pass 2: each run's group, and each group's draw instances, while the next
// chunk's records, `aheadCount` from `ahead`, are fetched.
void GroupRuns(const FillBatchInstanceHandlesJobData& data, const DrawInstance* records, BatchCacheEntry* cache,
               KeyVector lastMask, const DrawInstance* ahead, int32_t aheadCount, FillChunk& chunk) {
  const DrawBatch* batches = data.drawBatches.list->data;
  // Four records per run, as many as a run has on average; the records left
  // over come in the next pass 1 as they would have.
  const int32_t aheadLast = Max(aheadCount - 4, 0);
  for (int32_t r = 0; r < chunk.runCount; ++r) {
    const DrawInstance* fetch = &ahead[Min(4 * r, aheadLast)];
    if (aheadCount >= 4) {
      for (int32_t j = 0; j < 4; ++j) __builtin_prefetch(&fetch[j]);
    }
    const DrawInstance& first = records[chunk.runFirst[r]];
    const KeyBytes key = LoadKey(&first, lastMask);
    const uint32_t slot = BatchCacheSlot(key);
    BatchCacheEntry& entry = cache[slot];
    int32_t group;
    if (entry.batch >= 0 && SameBytes(LoadKey(&batches[entry.batch], lastMask), key)) {
      if (entry.group < 0) entry.group = NewGroup(chunk, entry.batch, static_cast<int32_t>(slot));
      group = entry.group;
    } else {
      group = GroupFromMap(data, cache, slot, key, first.key, lastMask, chunk);
    }
    chunk.runTarget[r] = group;
    chunk.groupNext[group] += chunk.runFirst[r + 1] - chunk.runFirst[r];
  }
}

void FillChunkRuns(const FillBatchInstanceHandlesJobData& data, int32_t begin, int32_t end, int32_t rangeEnd,
                   BatchCacheEntry* cache, KeyVector lastMask, FillChunk& chunk) {
  const DrawInstance* records = data.drawInstances.list->data + begin;
  FindRuns(data.drawInstances.list->data, begin, end, lastMask, chunk);
  chunk.groupCount = 0;
  GroupRuns(data, records, cache, lastMask, records + (end - begin), Min(rangeEnd - end, kFillChunk), chunk);
  // Pass 3: slots for each group, and the cache forgets the chunk's groups.
  const DrawBatch* batches = data.drawBatches.list->data;
  for (int32_t g = 0; g < chunk.groupCount; ++g) {
    const int32_t batch = chunk.groupBatch[g];
    chunk.groupNext[g] = batches[batch].instanceOffset +
                         __atomic_fetch_add(FillCounter(data, batch), chunk.groupNext[g], __ATOMIC_RELAXED);
    if (chunk.groupCacheSlot[g] >= 0) cache[chunk.groupCacheSlot[g]].group = -1;
  }
  // Pass 4: each run's place, then each handle at its place.
  for (int32_t r = 0; r < chunk.runCount; ++r) {
    int32_t& next = chunk.groupNext[chunk.runTarget[r]];
    chunk.runTarget[r] = next - chunk.runFirst[r];
    next += chunk.runFirst[r + 1] - chunk.runFirst[r];
  }
  InstanceHandle* out = data.batchInstanceHandles.data;
  for (int32_t k = 0; k < end - begin; ++k) out[chunk.runTarget[chunk.runOf[k]] + k] = records[k].instance;
}

}  // namespace

SKARP_JOB(FillBatchInstanceHandlesJob) {
  const auto& data = *static_cast<const FillBatchInstanceHandlesJobData*>(jobData);
  BatchCacheEntry cache[kBatchCacheSlots];
  for (BatchCacheEntry& entry : cache) entry = {-1, -1};
  FillChunk chunk;
  const KeyVector lastMask = LastKeyVectorMask();
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t first = begin; first < end;) {
      const int32_t last = first + Min(end - first, kFillChunk);
      FillChunkRuns(data, first, last, end, cache, lastMask, chunk);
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
  ForEachVisibleHandle(handles, batch.instanceCount, data.visibilityMasks.data,
                       [&](int32_t, InstanceHandle h, uint8_t visibility) {
    if (MatchMeshLod(batch.key.meshLod, batch.key.drawFlags, data.meshLods.data[h]) == MeshLodMatch::None) return;
    const int32_t key = BinKey(visibility, data.instanceData, h);
    ++scratch.counts[key];
    scratch.used[key >> 6] |= uint64_t{1} << (key & 63);
  });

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
