// Membership filters that append what they select to shared lists. Each
// work range gathers its picks on the stack, in work-index order, and
// publishes them with one reservation per output list.
#include "../collections/hash_map.h"
#include "query_support.h"
#include "skarp/queries.h"

SKARP_BEGIN_VARIANT
namespace {

using IntMap = ParallelHashMap<int32_t, int32_t>;

inline bool MapHolds(const UnsafeParallelHashMap& map, int32_t key) { return IntMap::Find(map.data, key) >= 0; }

// The single-threaded set: chains end at any index outside the entries.
inline bool SetHolds(const HashMapHelper& set, EntityId key) {
  const uint32_t capacity = static_cast<uint32_t>(set.entryCapacity);
  for (int32_t i = set.buckets[static_cast<uint32_t>(key) & static_cast<uint32_t>(set.bucketCount - 1)];
       static_cast<uint32_t>(i) < capacity; i = set.next[i]) {
    if (set.keys[i] == key) return true;
  }
  return false;
}

// A bit per hash of every key: the draw instances a query looks for are
// usually few among many, and one bit test turns most of the others away
// without the halving search, whose branches the processor cannot guess.
struct KeyFilter {
  static constexpr int32_t kBits = 4096;
  uint64_t words[kBits / 64] = {};

  static uint32_t BitOf(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - 12); }
  void Add(uint32_t key) { words[BitOf(key) >> 6] |= uint64_t{1} << (BitOf(key) & 63); }
  bool MayHold(uint32_t key) const { return (words[BitOf(key) >> 6] >> (BitOf(key) & 63)) & 1; }
};

// Material ids compare unsigned, instance handles signed: the key type
// carries the order.
template <class Data, class Key, int KeyOffset>
void FindDrawInstances(void* jobData, void* ranges, int32_t jobIndex) {
  static_assert(sizeof(Key) == sizeof(uint32_t));
  auto& data = *static_cast<Data*>(jobData);
  KeyFilter filter;
  for (int32_t k = 0; k < data.sortedKeys.length; ++k) filter.Add(static_cast<uint32_t>(data.sortedKeys.data[k]));
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireAppendRange(begin, end);
    AppendBuffer picks;
    if (data.sortedKeys.length > 0) {
      for (int32_t i = begin; i < end; ++i) {
        Key key;
        __builtin_memcpy(&key, reinterpret_cast<const uint8_t*>(&data.drawInstances->data[i]) + KeyOffset, sizeof key);
        if (!filter.MayHold(static_cast<uint32_t>(key))) continue;
        if (SortedContains(data.sortedKeys.data, data.sortedKeys.length, key)) picks.Push(i);
      }
    }
    Publish(*data.drawInstancePositions, picks);
  });
}

// Both lists are reserved under one short lock so that every range's block
// sits at the same distance in the two lists: keys and values stay paired
// position by position however the ranges interleave.
int32_t pairReservationLock = 0;

void PublishPairs(UnsafeList<int32_t>& keys, UnsafeList<int32_t>& values, const AppendBuffer& keyPicks,
                  const AppendBuffer& valuePicks) {
  if (keyPicks.count == 0 && valuePicks.count == 0) return;  // as Publish: nothing to reserve
  while (__atomic_exchange_n(&pairReservationLock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&pairReservationLock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
  const int32_t firstKey = Reserve(keys, keyPicks.count);
  const int32_t firstValue = Reserve(values, valuePicks.count);
  __atomic_store_n(&pairReservationLock, 0, __ATOMIC_RELEASE);
  if (keyPicks.count == 0) return;
  __builtin_memcpy(keys.data + firstKey, keyPicks.items, sizeof(int32_t) * keyPicks.count);
  __builtin_memcpy(values.data + firstValue, valuePicks.items, sizeof(int32_t) * valuePicks.count);
}

}  // namespace

SKARP_JOB(FindDrawInstancesByMaterialJob) {
  FindDrawInstances<FindDrawInstancesByMaterialJobData, BatchMaterialID, offsetof(DrawKey, materialID)>(jobData, ranges,
                                                                                                        jobIndex);
}

SKARP_JOB(FindDrawInstancesByInstanceJob) {
  FindDrawInstances<FindDrawInstancesByInstanceJobData, InstanceHandle, offsetof(DrawInstance, instance)>(
      jobData, ranges, jobIndex);
}

SKARP_JOB(CollectKeysMissingFromMapJob) {
  auto& data = *static_cast<CollectKeysMissingFromMapJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireAppendRange(begin, end);
    AppendBuffer picks;
    for (int32_t i = begin; i < end; ++i) {
      if (!MapHolds(data.map, data.keys.data[i])) picks.Push(data.keys.data[i]);
    }
    Publish(*data.absentKeys, picks);
  });
}

SKARP_JOB(CollectPairsMissingFromMapJob) {
  auto& data = *static_cast<CollectPairsMissingFromMapJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireAppendRange(begin, end);
    AppendBuffer keyPicks, valuePicks;
    for (int32_t i = begin; i < end; ++i) {
      if (MapHolds(data.map, data.keys.data[i])) continue;
      keyPicks.Push(data.keys.data[i]);
      valuePicks.Push(data.pairedValues.data[i]);
    }
    PublishPairs(*data.absentKeys, *data.absentValues, keyPicks, valuePicks);
  });
}

SKARP_JOB(FindRenderersByMeshOrMaterialJob) {
  auto& data = *static_cast<FindRenderersByMeshOrMaterialJobData*>(jobData);
  const HashMapHelper& set = *data.materialSet;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    RequireAppendRange(begin, end);
    AppendBuffer materialPicks, meshPicks;
    for (int32_t i = begin; i < end; ++i) {
      const EntityId id = data.rendererGroupIDs.data[i];
      if (data.excludedRendererGroupIDs.length > 0 &&
          SortedContains(data.excludedRendererGroupIDs.data, data.excludedRendererGroupIDs.length, id)) {
        continue;
      }
      if (data.meshList.length > 0) {
        bool meshFound = false;
        for (int32_t m = 0; m < data.meshList.length && !meshFound; ++m) meshFound = data.meshList.data[m] == data.meshIDs.data[i];
        if (meshFound) {
          meshPicks.Push(id);
          continue;
        }
      }
      const SmallEntityIdArray& materials = data.materialIDArrays.data[i];
      if (materials.length <= 0 || set.allocatedCount <= 0) continue;
      const EntityId* values = materials.isEmbedded ? materials.inlineValues : materials.list.data;
      for (int32_t j = 0; j < materials.length; ++j) {
        if (SetHolds(set, values[j])) {
          materialPicks.Push(id);
          break;
        }
      }
    }
    Publish(*data.materialMatches, materialPicks);
    Publish(*data.meshMatches, meshPicks);
  });
}

SKARP_END_VARIANT
