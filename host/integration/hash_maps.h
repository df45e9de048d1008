// Creating, reading and disposing of the library's hash containers as an
// engine does. Storage comes from the host's tracked allocators.
#pragma once
#include <cstring>
#include <utility>
#include <vector>

#include "skarp/hash_map.h"
#include "skarp/types.h"

namespace skarp::host {

// A parallel hash map with room for `capacity` entries of `keySize`-byte keys
// and `valueSize`-byte values, and `bucketCapacity` rounded up to a power of
// two. A capacity of 0 leaves the map without storage; the library grows it.
UnsafeParallelHashMap CreateParallelHashMap(int32_t keySize, int32_t capacity, int32_t bucketCapacity,
                                            AllocatorHandle allocator = {kAllocatorPersistent, 0},
                                            int32_t valueSize = 4);
void DisposeParallelHashMap(UnsafeParallelHashMap& map);

// Owns a map made by CreateParallelHashMap and disposes of it on destruction.
class OwnedParallelHashMap {
 public:
  explicit OwnedParallelHashMap(UnsafeParallelHashMap map) : map_(map) {}
  ~OwnedParallelHashMap() { DisposeParallelHashMap(map_); }
  OwnedParallelHashMap(const OwnedParallelHashMap&) = delete;
  OwnedParallelHashMap& operator=(const OwnedParallelHashMap&) = delete;

  UnsafeParallelHashMap& Map() { return map_; }
  const UnsafeParallelHashMap& Map() const { return map_; }

 private:
  UnsafeParallelHashMap map_;
};
int32_t* FreeListHead(UnsafeParallelHashMapData* data, int threadIndex);

// Inserts a key and value into a map with int32-sized keys and values that
// has room for it, at the front of its chain, as the host fills a map.
void MapInsert(UnsafeParallelHashMap& map, int32_t key, int32_t value);

// Every (key, value) pair, bucket by bucket, each chain front to back.
template <class Key, class Value>
std::vector<std::pair<Key, Value>> MapEntries(const UnsafeParallelHashMapData* data) {
  std::vector<std::pair<Key, Value>> entries;
  if (!data || !data->buckets) return entries;
  for (int32_t b = 0; b <= data->bucketMask; ++b) {
    for (int32_t i = data->buckets[b]; i >= 0 && i < data->entryCapacity; i = data->next[i]) {
      Key key;
      Value value;
      std::memcpy(&key, data->keys + sizeof(Key) * i, sizeof(Key));
      std::memcpy(&value, data->values + sizeof(Value) * i, sizeof(Value));
      entries.emplace_back(key, value);
    }
  }
  return entries;
}

// A HashMapHelper set of EntityId with room for `capacity` keys.
HashMapHelper* CreateHashSet(int32_t capacity, int32_t minGrowthLog2 = 0,
                             AllocatorHandle allocator = {kAllocatorPersistent, 0});
void DisposeHashSet(HashMapHelper* set);
std::vector<EntityId> SetKeys(const HashMapHelper* set);

}  // namespace skarp::host
