// Hash containers shared with the host: the parallel hash map (with its
// multi-value form) and the single-threaded HashMapHelper set.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// Data record of a parallel hash map. The host allocates it with one extra
// 64-byte line per thread index: the head of thread t's free list is the
// int32 at byte 64 + 64 * t. A head holds an entry index or a marker.
struct UnsafeParallelHashMapData {
  uint8_t* values;  // start of the storage block
  uint8_t* keys;
  int32_t* next;     // per entry: next in its chain or free list, -1 at the end
  int32_t* buckets;  // per bucket: first entry, -1 when empty
  int32_t entryCapacity;
  int32_t bucketMask;      // bucket count - 1 (a power of two)
  int32_t allocatedCount;  // entries below it have been handed out
  int32_t reserved[5];
};
static_assert(sizeof(UnsafeParallelHashMapData) == 64);
static_assert(offsetof(UnsafeParallelHashMapData, keys) == 8);
static_assert(offsetof(UnsafeParallelHashMapData, next) == 16);
static_assert(offsetof(UnsafeParallelHashMapData, buckets) == 24);
static_assert(offsetof(UnsafeParallelHashMapData, entryCapacity) == 32);
static_assert(offsetof(UnsafeParallelHashMapData, bucketMask) == 36);
static_assert(offsetof(UnsafeParallelHashMapData, allocatedCount) == 40);

enum : int32_t {
  kFreeListEmpty = -1,
  kFreeListRefilling = -2,  // the owner is claiming a fresh batch
  kFreeListLocked = -3,     // a thread is taking the head entry
};

// Free-list head of thread t: byte kFreeListLineBytes * (1 + t) of the record.
enum : int32_t { kFreeListLineBytes = 64 };

// Map record (UnsafeParallelHashMap, UnsafeParallelMultiHashMap and their
// Native forms).
struct UnsafeParallelHashMap {
  UnsafeParallelHashMapData* data;
  AllocatorHandle allocator;  // of the storage block
  int32_t padding;
};
static_assert(sizeof(UnsafeParallelHashMap) == 16);

// The form in which job data holds a map for concurrent inserts.
struct ParallelHashMapWriter {
  UnsafeParallelHashMapData* data;
  int32_t threadIndex;  // filled by the host per worker
  int32_t padding;
};
static_assert(sizeof(ParallelHashMapWriter) == 16);
static_assert(offsetof(ParallelHashMapWriter, threadIndex) == 8);

// Single-threaded hash map or set; the library uses it as a set of EntityId.
// Storage: values, keys, next, buckets back to back, aligned to 64.
struct HashMapHelper {
  uint8_t* data;
  int32_t* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t count;
  int32_t entryCapacity;
  int32_t minGrowthLog2;
  int32_t bucketCount;
  int32_t allocatedCount;
  int32_t firstFree;
  int32_t valueSize;
  AllocatorHandle allocator;
};
static_assert(sizeof(HashMapHelper) == 64);
static_assert(offsetof(HashMapHelper, count) == 32);
static_assert(offsetof(HashMapHelper, entryCapacity) == 36);
static_assert(offsetof(HashMapHelper, minGrowthLog2) == 40);
static_assert(offsetof(HashMapHelper, bucketCount) == 44);
static_assert(offsetof(HashMapHelper, allocatedCount) == 48);
static_assert(offsetof(HashMapHelper, firstFree) == 52);
static_assert(offsetof(HashMapHelper, valueSize) == 56);
static_assert(offsetof(HashMapHelper, allocator) == 60);

// A set record as kernels receive it: a pointer to its HashMapHelper.
struct NativeHashSet {
  HashMapHelper* helper;
};
static_assert(sizeof(NativeHashSet) == 8);

// FindChangedMaterialsJob: the material ids whose packed data is new or
// differs from the stored data in its three low bits.
using FindChangedMaterialsFn = void (*)(const NativeArray<EntityId>* materialIds,
                                        const NativeArray<uint32_t>* packedMaterialData,
                                        const UnsafeParallelHashMap* storedPackedData, NativeHashSet* changedMaterialIds);

}  // namespace skarp
