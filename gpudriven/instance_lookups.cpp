// Per-item lookups against the instance tables and the hash maps, and the
// strided row copy. Each work index writes only its own output.
#include "../collections/hash_map.h"
#include "skarp/queries.h"

// Turns arrays of handles and keys into values. A handle is first mapped to a row through an index
// list, since rows are not addressed by handle, and an instance row leads on to its shared row by
// the same two steps. Keys are looked up in hash maps that the jobs only read. Ranges meet only at
// the optional miss counters, which take one atomic sum each.
SKARP_BEGIN_VARIANT
namespace {

using IntMap = ParallelHashMap<int32_t, int32_t>;

// Misses are published once per range to keep threads off the shared counter.
inline void AddCount(int32_t* counter, int32_t n) {
  // A null counter means that nobody wants the count, and a sum of 0 skips the atomic write.
  if (counter && n > 0) __atomic_fetch_add(counter, n, __ATOMIC_SEQ_CST);
}

}  // namespace

SKARP_JOB(GetRendererGroupInstanceCountsJob) {
  auto& data = *static_cast<GetRendererGroupInstanceCountsJobData*>(jobData);
  const CPUInstanceData& table = data.instanceData;
  const CPUSharedInstanceData& shared = data.sharedInstanceData;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      InstanceHandle h;
      int32_t iterator;
      // One instance is enough to reach the shared row, so the iterator is filled but never
      // advanced.
      if (!IntMap::TryGetFirstValue(data.rendererGroupInstanceMultiHash.data, data.rendererGroupIDs.data[i], &h,
                                    &iterator)) {
        data.instanceCounts.data[i] = 0;
        continue;
      }
      // Every instance of a group references the group's shared row, whose
      // reference count is the group's live instance count.
      const SharedInstanceHandle s = table.sharedInstances.data[table.instanceIndices.list->data[h]];
      data.instanceCounts.data[i] = shared.refCounts.data[shared.instanceIndices.list->data[s]];
    }
  });
}

SKARP_JOB(SetTetrahedronIndicesJob) {
  auto& data = *static_cast<SetTetrahedronIndicesJobData*>(jobData);
  CPUInstanceData& table = data.instanceData;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      // The handle indexes the list unchecked, so it must be valid. A handle listed twice could
      // have two ranges writing one row.
      table.tetrahedronIndices.data[table.instanceIndices.list->data[data.handles.data[i]]] =
          data.tetrahedronIndices.data[i];
    }
  });
}

SKARP_JOB(LookupHashMapValuesJob) {
  auto& data = *static_cast<LookupHashMapValuesJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    int32_t misses = 0;
    for (int32_t i = begin; i < end; ++i) {
      int32_t value;
      if (!IntMap::TryGetValue(data.map.data, data.keys.data[i], &value)) {
        // A stored -1 looks the same as a miss in the output; only the counter tells them apart.
        value = -1;
        ++misses;
      }
      data.values.data[i] = value;
    }
    AddCount(data.missingKeyCounter, misses);
  });
}

SKARP_JOB(LookupMultiHashMapValuesJob) {
  auto& data = *static_cast<LookupMultiHashMapValuesJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    int32_t missingKeys = 0, missingValues = 0;
    for (int32_t i = begin; i < end; ++i) {
      const int32_t key = data.keys.data[i];
      int32_t value, iterator;
      bool more = IntMap::TryGetFirstValue(data.map.data, key, &value, &iterator);
      if (!more) ++missingKeys;
      int32_t* slice = data.values.data + data.offsets.data[i];
      // The slice is always filled to its count. With offset 4, count 3 and two stored values,
      // slots 4 and 5 get the values, slot 6 gets -1 and one missing value is counted. Values
      // beyond the count are dropped.
      for (int32_t j = 0; j < data.counts.data[i]; ++j) {
        if (more) {
          slice[j] = value;
          more = IntMap::TryGetNextValue(data.map.data, key, &value, &iterator);
        } else {
          slice[j] = -1;
          ++missingValues;
        }
      }
    }
    AddCount(data.missingKeyCounter, missingKeys);
    AddCount(data.missingValueCounter, missingValues);
  });
}

SKARP_JOB(CopyIntRowsJob) {
  auto& data = *static_cast<CopyIntRowsJobData*>(jobData);
  const int64_t width = data.rowWidth;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // A negative width would become a huge unsigned byte count in the copy.
    if (width <= 0) return;
    const int64_t base = data.sliceOffsets.data[data.sliceIndex];
    for (int32_t i = begin; i < end; ++i) {
      // With base 10, stride 8, width 3 and i = 2, source row 5 copies elements 15 to 17 onto 26
      // to 28. A stride below the width would make neighbouring rows overlap.
      const int64_t row = data.useRowIndices ? data.rowIndices.data[i] : i;
      __builtin_memcpy(data.destination.data + base + i * int64_t{data.destinationStride},
                       data.source.data + row * width, 4 * width);
    }
  });
}

SKARP_END_VARIANT
