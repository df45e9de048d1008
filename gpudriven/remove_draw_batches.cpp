// Draw batch removal: draw instances leave their batches, a batch whose
// last instance goes is removed, and a range whose last batch goes is
// removed. Every removal moves the list's last record into the freed place
// and points the moved record's map entry at it. One thread.
#include "draw_batching.h"

SKARP_BEGIN_VARIANT
namespace {

void RemoveDrawRange(const RangeKey& key, UnsafeParallelHashMap& rangeHash, UnsafeList<DrawRange>& drawRanges) {
  int32_t r;
  RangeIndexMap::TryGetValue(rangeHash.data, key, &r);
  const int32_t last = drawRanges.length - 1;
  RangeIndexMap::SetItem(&rangeHash, drawRanges.data[last].key, r);
  RangeIndexMap::Remove(rangeHash.data, key, false);
  drawRanges.data[r] = drawRanges.data[last];
  drawRanges.length = last;
}

// When the batch is the last one, the key's entry is set and then removed,
// and the record is copied onto itself.
void RemoveDrawBatch(const DrawKey& key, UnsafeList<DrawRange>& drawRanges, UnsafeParallelHashMap& rangeHash,
                     UnsafeParallelHashMap& batchHash, UnsafeList<DrawBatch>& drawBatches) {
  int32_t b;
  BatchIndexMap::TryGetValue(batchHash.data, key, &b);
  int32_t r;
  RangeIndexMap::TryGetValue(rangeHash.data, key.range, &r);
  if (--drawRanges.data[r].drawCount == 0) RemoveDrawRange(drawRanges.data[r].key, rangeHash, drawRanges);
  const int32_t last = drawBatches.length - 1;
  BatchIndexMap::SetItem(&batchHash, drawBatches.data[last].key, b);
  BatchIndexMap::Remove(batchHash.data, key, false);
  drawBatches.data[b] = drawBatches.data[last];
  drawBatches.length = last;
}

}  // namespace

// The positions must be ascending and distinct: taking them from the
// highest down keeps every position still to come valid.
SKARP_ENTRY(RemoveDrawInstanceIndices, void,
            (const NativeArray<const int32_t>* drawInstanceIndices, NativeList<DrawInstance>* drawInstances,
             UnsafeParallelHashMap* rangeHash, UnsafeParallelHashMap* batchHash, NativeList<DrawRange>* drawRanges,
             NativeList<DrawBatch>* drawBatches)) {
  UnsafeList<DrawInstance>& instances = *drawInstances->list;
  UnsafeList<DrawRange>& ranges = *drawRanges->list;
  UnsafeList<DrawBatch>& batches = *drawBatches->list;
  int32_t last = instances.length - 1;
  for (int32_t j = drawInstanceIndices->length - 1; j >= 0; --j) {
    const int32_t p = drawInstanceIndices->data[j];
    int32_t b;
    BatchIndexMap::TryGetValue(batchHash->data, instances.data[p].key, &b);
    if (--batches.data[b].instanceCount == 0) RemoveDrawBatch(batches.data[b].key, ranges, *rangeHash, *batchHash, batches);
    instances.data[p] = instances.data[last];
    --last;
  }
  instances.length = last + 1;
}

SKARP_END_VARIANT
