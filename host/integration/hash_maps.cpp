/*
 * Builds hash containers out of raw storage: a record plus one block cut into arrays for keys,
 * chain links and buckets, and for values in the parallel map. A bucket holds the index of its
 * chain's first entry, next holds the following one, and -1 ends the chain. Creation fills links
 * and buckets with 0xFF bytes to make them -1, which inserting and reading rely on. Storage goes
 * back through ReleaseStorage with the allocator it came from.
 */
#include "hash_maps.h"

#include "host_functions.h"
#include "instance_tables.h"
#include "job_runner.h"

namespace skarp::host {

namespace {

int64_t RoundUp64(int64_t bytes) { return (bytes + 63) & ~int64_t{63}; }

// Zero and negative values give 1; 5 gives 8.
int32_t PowerOfTwoAtLeast(int32_t value) {
  int32_t power = 1;
  while (power < value) power *= 2;
  return power;
}

}  // namespace

int32_t* FreeListHead(UnsafeParallelHashMapData* data, int threadIndex) {
  // The first line belongs to the record itself, so the head of thread 0 is one line in and that
  // of thread 2 is three.
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(data) + kFreeListLineBytes * (1 + threadIndex));
}

UnsafeParallelHashMap CreateParallelHashMap(int32_t keySize, int32_t capacity, int32_t bucketCapacity,
                                            AllocatorHandle allocator, int32_t valueSize) {
  const int64_t recordBytes = kFreeListLineBytes * (1 + kThreadIndexCount);
  auto* data = static_cast<UnsafeParallelHashMapData*>(AllocateZeroed(recordBytes, allocator));
  for (int t = 0; t < kThreadIndexCount; ++t) *FreeListHead(data, t) = kFreeListEmpty;
  if (capacity > 0) {
    const int32_t buckets = PowerOfTwoAtLeast(bucketCapacity);
    // Each part is padded to 64 bytes so that the next one starts on a 64-byte boundary of the
    // block. With 4-byte keys and values, capacity 5 and 10 buckets asked for, 16 buckets are made
    // and each of the four parts takes 64 bytes.
    const int64_t valueBytes = RoundUp64(int64_t{capacity} * valueSize), keyBytes = RoundUp64(int64_t{capacity} * keySize);
    const int64_t nextBytes = RoundUp64(int64_t{capacity} * 4), bucketBytes = RoundUp64(int64_t{buckets} * 4);
    uint8_t* block;
    try {
      block = static_cast<uint8_t*>(AllocateZeroed(valueBytes + keyBytes + nextBytes + bucketBytes, allocator));
    } catch (...) {
      ReleaseStorage(allocator, data, 1, 1);
      throw;
    }
    data->values = block;
    data->keys = block + valueBytes;
    data->next = reinterpret_cast<int32_t*>(data->keys + keyBytes);
    data->buckets = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(data->next) + nextBytes);
    std::memset(data->next, 0xFF, capacity * 4);
    std::memset(data->buckets, 0xFF, buckets * 4);
    data->entryCapacity = capacity;
    data->bucketMask = buckets - 1;
  }
  return {data, allocator, 0};
}

// The block the library may have grown goes back as the library gives it
// back: one item through the map's allocator.
void DisposeParallelHashMap(UnsafeParallelHashMap& map) {
  if (!map.data) return;
  if (map.data->values) ReleaseStorage(map.allocator, map.data->values, 1, 1);
  ReleaseStorage(map.allocator, map.data, 1, 1);
  map.data = nullptr;
}

void MapInsert(UnsafeParallelHashMap& map, int32_t key, int32_t value) {
  UnsafeParallelHashMapData* data = map.data;
  // There is no check for room or for an equal key: a second insert of the same key adds a second
  // entry in front of the first. With a mask of 7, key 13 goes to bucket 5.
  const int32_t i = data->allocatedCount++;
  std::memcpy(data->keys + 4 * i, &key, 4);
  std::memcpy(data->values + 4 * i, &value, 4);
  const int32_t b = key & data->bucketMask;
  data->next[i] = data->buckets[b];
  data->buckets[b] = i;
}

HashMapHelper* CreateHashSet(int32_t capacity, int32_t minGrowthLog2, AllocatorHandle allocator) {
  auto* set = static_cast<HashMapHelper*>(AllocateZeroed(sizeof(HashMapHelper), allocator));
  set->minGrowthLog2 = minGrowthLog2;
  set->firstFree = -1;
  set->allocator = allocator;
  if (capacity > 0) {
    // At least two buckets per key keep the chains short. Capacity 3 asks for 6 and gets 8, so the
    // block takes 3 * 8 + 8 * 4 = 56 bytes.
    const int32_t buckets = PowerOfTwoAtLeast(2 * capacity);
    uint8_t* block;
    try {
      block = static_cast<uint8_t*>(AllocateZeroed(int64_t{capacity} * 8 + int64_t{buckets} * 4, allocator));
    } catch (...) {
      ReleaseStorage(allocator, set, 1, 1);
      throw;
    }
    set->data = block;
    set->keys = reinterpret_cast<int32_t*>(block);
    set->next = set->keys + capacity;
    set->buckets = set->next + capacity;
    std::memset(set->next, 0xFF, capacity * 4);
    std::memset(set->buckets, 0xFF, buckets * 4);
    set->entryCapacity = capacity;
    set->bucketCount = buckets;
  }
  return set;
}

void DisposeHashSet(HashMapHelper* set) {
  if (set->data) ReleaseStorage(set->allocator, set->data, 1, 1);
  ReleaseStorage(set->allocator, set, 1, 1);
}

std::vector<EntityId> SetKeys(const HashMapHelper* set) {
  std::vector<EntityId> keys;
  for (int32_t b = 0; b < set->bucketCount; ++b) {
    // As unsigned, -1 becomes 4294967295, so one comparison ends the loop both at the chain's end
    // and at an index past the capacity.
    for (int32_t i = set->buckets[b]; static_cast<uint32_t>(i) < static_cast<uint32_t>(set->entryCapacity);
         i = set->next[i]) {
      keys.push_back(set->keys[i]);
    }
  }
  return keys;
}

}  // namespace skarp::host
