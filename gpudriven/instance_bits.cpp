// Instance flags between their three encodings: a byte per item, a bit per
// row and a bit per raw handle value. Each work range builds one 64-bit word
// and writes it once.
#include "query_support.h"
#include "skarp/queries.h"

// Converts flags 64 rows at a time and collects the alternate-kind instances they select.
// GatherHandleBitsJob brings bits addressed by handle into row order in auxiliaryBits, which
// CollectAlternateInstancesJob compares with the wanted state, so gathering has to finish before a
// collection that relies on it. Picked rows are marked in processedBits and stay out of later
// collections while their bit is set.
SKARP_BEGIN_VARIANT
namespace {

inline bool HandleBit(const InstanceBitSet& set, int32_t h) { return (set.words.data[h >> 6] >> (h & 63)) & 1; }

}  // namespace

SKARP_JOB(PackBytesToBitsJob) {
  auto& data = *static_cast<PackBytesToBitsJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireWordRange(begin, end);
    uint64_t mask = 0;
    // Bit i stands for item begin + i, which holds only when begin is a multiple of 64 and the
    // range has at most 64 items.
    for (int32_t i = 0; i < end - begin; ++i) mask |= uint64_t{data.byteFlags.data[begin + i] != 0} << i;
    // Only adds bits, so other writers to the word (the host's own) keep theirs.
    uint64_t* word = &data.bits.words.data[begin >> 6];
    uint64_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
    // A failed exchange reloads old, so the retry merges the mask into the newest value.
    while (!__atomic_compare_exchange_n(word, &old, old | mask, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
  });
}

SKARP_JOB(GatherHandleBitsJob) {
  auto& data = *static_cast<GatherHandleBitsJobData*>(jobData);
  const InstanceHandle* instances = data.instanceData.instances.data;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireWordRange(begin, end);
    uint64_t mask = 0;
    for (int32_t i = 0; i < end - begin; ++i) mask |= uint64_t{HandleBit(data.handleBits, instances[begin + i])} << i;
    // Replaces the whole word, so bits for rows from end onwards become 0.
    data.instanceData.auxiliaryBits.words.data[begin >> 6] = mask;
  });
}

SKARP_JOB(CollectAlternateInstancesJob) {
  auto& data = *static_cast<CollectAlternateInstancesJobData*>(jobData);
  const CPUInstanceData& table = data.instanceData;
  const CPUSharedInstanceData& shared = data.sharedInstanceData;
  const bool wantCleared = data.selectClearedAuxiliary != 0;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireWordRange(begin, end);
    const int32_t w = begin >> 6;
    const uint64_t auxiliary = table.auxiliaryBits.words.data[w];
    const uint64_t processed = data.processedBits.words.data[w];
    uint64_t mask = 0;
    for (int32_t i = 0; i < end - begin; ++i) {
      const InstanceHandle h = table.instances.data[begin + i];
      if ((h & 1) != kInstanceKindAlternate || !HandleBit(data.handleBits, h)) continue;
      if ((processed >> i) & 1) continue;
      if ((((auxiliary >> i) & 1) == 0) == wantCleared) mask |= uint64_t{1} << i;
    }
    if (mask == 0) return;
    data.processedBits.words.data[w] = processed | mask;
    // One addition reserves slots for the whole word: a range's picks stay together in row order,
    // while the order between ranges depends on timing.
    int32_t slot = __atomic_fetch_add(data.collectedCounter, __builtin_popcountll(mask), __ATOMIC_SEQ_CST);
    // Each step drops the lowest set bit: mask 20 visits rows begin + 2 and begin + 4.
    for (uint64_t m = mask; m != 0; m &= m - 1) {
      const InstanceHandle h = table.instances.data[begin + __builtin_ctzll(m)];
      const SharedInstanceHandle s = table.sharedInstances.data[table.instanceIndices.list->data[h]];
      data.collectedRendererGroupIDs.data[slot] = shared.rendererGroupIDs.data[shared.instanceIndices.list->data[s]];
      data.collectedHandles.data[slot] = h;
      ++slot;
    }
  });
}

SKARP_END_VARIANT
