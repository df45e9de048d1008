// Row operations of the instance tables, the handle allocators, the
// instance bit sets and the small inline id array. Single-threaded except
// the bit writes: parallel kernels write distinct rows, and bits of
// distinct rows share 64-bit words.
//
// The per-row arrays never grow here (the host sizes them beforehand);
// only the handle-to-row lists and the allocator free lists do.
#pragma once
#include "../collections/allocator.h"
#include "../collections/list.h"
#include "kernel.h"
#include "skarp/instances.h"

SKARP_BEGIN_VARIANT

// --- bit sets ---------------------------------------------------------------------

inline bool GetBit(const InstanceBitSet& set, int32_t index) {
  const uint64_t word = __atomic_load_n(&set.words.data[index >> 6], __ATOMIC_RELAXED);
  return (word >> (index & 63)) & 1;
}

inline void SetBit(InstanceBitSet& set, int32_t index, bool value) {
  uint64_t* const word = &set.words.data[index >> 6];
  const uint64_t mask = uint64_t{1} << (index & 63);
  const uint64_t bit = value ? mask : 0;
  uint64_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  // A bit that already holds the value needs no write (most rows' bits are clear).
  while ((old & mask) != bit &&
         !__atomic_compare_exchange_n(word, &old, (old & ~mask) | bit, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

inline void CopyBit(InstanceBitSet& set, int32_t to, int32_t from) { SetBit(set, to, GetBit(set, from)); }

// --- handle allocators --------------------------------------------------------------

inline int32_t AllocateHandle(InstanceAllocator& allocator) {
  UnsafeList<int32_t>& freeList = *allocator.freeList.list;
  if (freeList.length > 0) return freeList.data[--freeList.length];
  int32_t& counter = allocator.counter.data[0];
  return counter++ * allocator.stride + allocator.offset;
}

// No check that the value was issued or is not already free.
inline void ReleaseHandle(InstanceAllocator& allocator, int32_t value) { Add(*allocator.freeList.list, value); }

// The low bit of an instance handle names its allocator.
inline InstanceAllocator& AllocatorOf(InstanceAllocators& allocators, InstanceHandle h) {
  return (h & 1) == kInstanceKindStandard ? allocators.standardAllocator : allocators.alternateAllocator;
}

// --- small inline id arrays -----------------------------------------------------------

inline SmallEntityIdArray ConstructSmallEntityIdArray(int32_t length, AllocatorHandle allocator) {
  SmallEntityIdArray array;
  __builtin_memset(&array, 0, sizeof array);
  array.length = length;
  array.isCreated = 1;
  if (length <= kSmallEntityIdArrayInlineCapacity) {
    array.inlineLength = static_cast<uint16_t>(length);
    array.isEmbedded = 1;
    return array;
  }
  const int32_t capacity = ListCapacityFor<EntityId>(length);
  array.list.data = static_cast<EntityId*>(Allocate(allocator, capacity, sizeof(EntityId), kContainerAlignment));
  array.list.capacity = capacity;
  array.list.allocator = allocator;
  array.list.length = length;
  return array;
}

inline EntityId* SmallEntityIdArrayData(SmallEntityIdArray& array) {
  return array.isEmbedded ? array.inlineValues : array.list.data;
}
inline const EntityId* SmallEntityIdArrayData(const SmallEntityIdArray& array) {
  return array.isEmbedded ? array.inlineValues : array.list.data;
}

// Gives back the list storage as a list's disposal does; the owner clears
// the record.
inline void Dispose(SmallEntityIdArray& array) {
  if (array.isCreated && array.list.data != nullptr && OwnsStorage(array.list.allocator)) {
    FreeSkipNone(array.list.allocator, array.list.data, sizeof(EntityId), array.list.capacity,
                 kListElementsReleaseAlignmentLog2);
  }
}

// --- the instance table ------------------------------------------------------------------

inline int32_t& Count(NativeArray<int32_t>& countCell) { return countCell.data[0]; }

// Makes room for raw handle value h in a handle-to-row list; new entries
// in front of h are not live.
inline void GrowHandleToRowList(UnsafeList<int32_t>& indices, int32_t h) {
  if (h < indices.length) return;
  const int32_t old = indices.length;
  Resize(indices, h + 1);
  for (int32_t i = old; i < h; ++i) indices.data[i] = -1;
}

// Appends a row for h with default contents; returns the row.
inline int32_t AddNoGrow(CPUInstanceData& table, InstanceHandle h) {
  UnsafeList<int32_t>& indices = *table.instanceIndices.list;
  GrowHandleToRowList(indices, h);
  int32_t& count = Count(table.instanceCount);
  const int32_t d = count;
  indices.data[h] = d;
  table.instances.data[d] = h;
  ++count;
  table.sharedInstances.data[d] = kInvalidSharedInstanceHandle;
  SetBit(table.flippedBits, d, false);
  table.worldAABBs.data[d] = AABB{};
  table.tetrahedronIndices.data[d] = -1;
  SetBit(table.movedBits, d, false);
  SetBit(table.prevFrameMovedBits, d, false);
  SetBit(table.auxiliaryBits, d, false);
  table.meshLodSettings.data[d] = MeshLodSettings{0, 0.0f};
  return d;
}

// Removes live handle h by moving the last row into its place. The last
// row keeps stale contents.
inline void Remove(CPUInstanceData& table, InstanceHandle h) {
  int32_t* const indices = table.instanceIndices.list->data;
  int32_t& count = Count(table.instanceCount);
  const int32_t d = indices[h];
  const int32_t last = count - 1;
  table.instances.data[d] = table.instances.data[last];
  table.sharedInstances.data[d] = table.sharedInstances.data[last];
  CopyBit(table.flippedBits, d, last);
  table.worldAABBs.data[d] = table.worldAABBs.data[last];
  table.tetrahedronIndices.data[d] = table.tetrahedronIndices.data[last];
  CopyBit(table.movedBits, d, last);
  CopyBit(table.prevFrameMovedBits, d, last);
  CopyBit(table.auxiliaryBits, d, last);
  table.meshLodSettings.data[d] = table.meshLodSettings.data[last];
  indices[table.instances.data[last]] = d;
  indices[h] = -1;  // wins when d == last
  --count;
}

// --- the shared table ----------------------------------------------------------------------

// Appends a row for s; SetDefault fills it.
inline int32_t AddNoGrow(CPUSharedInstanceData& table, SharedInstanceHandle s) {
  UnsafeList<int32_t>& indices = *table.instanceIndices.list;
  GrowHandleToRowList(indices, s);
  int32_t& count = Count(table.instanceCount);
  const int32_t d = count;
  indices.data[s] = d;
  table.instances.data[d] = s;
  ++count;
  return d;
}

inline void SetDefault(CPUSharedInstanceData& table, SharedInstanceHandle s) {
  const int32_t d = table.instanceIndices.list->data[s];
  table.rendererGroupIDs.data[d] = 0;
  SmallEntityIdArray& materials = table.materialIDArrays.data[d];
  Dispose(materials);
  __builtin_memset(&materials, 0, sizeof materials);
  table.meshIDs.data[d] = 0;
  table.localAABBs.data[d] = AABB{};
  table.flags.data[d] = SharedInstanceFlags{0, 0};
  table.lodGroupAndMasks.data[d] = kNoLodGroup;
  table.meshLodInfos.data[d] = MeshLodInfo{0, 0.0f, 0.0f};
  table.layers.data[d] = 0;
  table.refCounts.data[d] = 0;
}

// Removes live handle s by moving the last row into its place; the moved
// material array keeps exactly one owner.
inline void Remove(CPUSharedInstanceData& table, SharedInstanceHandle s) {
  int32_t* const indices = table.instanceIndices.list->data;
  int32_t& count = Count(table.instanceCount);
  const int32_t d = indices[s];
  const int32_t last = count - 1;
  table.instances.data[d] = table.instances.data[last];
  table.rendererGroupIDs.data[d] = table.rendererGroupIDs.data[last];
  SmallEntityIdArray* const materials = table.materialIDArrays.data;
  Dispose(materials[d]);
  __builtin_memcpy(&materials[d], &materials[last], sizeof(SmallEntityIdArray));
  __builtin_memset(&materials[last], 0, sizeof(SmallEntityIdArray));
  table.meshIDs.data[d] = table.meshIDs.data[last];
  table.localAABBs.data[d] = table.localAABBs.data[last];
  table.flags.data[d] = table.flags.data[last];
  table.lodGroupAndMasks.data[d] = table.lodGroupAndMasks.data[last];
  table.meshLodInfos.data[d] = table.meshLodInfos.data[last];
  table.layers.data[d] = table.layers.data[last];
  table.refCounts.data[d] = table.refCounts.data[last];
  indices[table.instances.data[last]] = d;
  indices[s] = -1;
  --count;
}

// --- per-camera rows ---------------------------------------------------------------------------

// Visits the arrays of every camera, bucket by bucket and each chain front
// to back. A map without storage has no camera.
template <class Body>
inline void ForEachCamera(CPUPerCameraInstanceData& perCamera, Body&& body) {
  const UnsafeParallelHashMapData* const map = perCamera.perCameraArrays.data;
  if (map->buckets == nullptr || map->entryCapacity <= 0) return;
  auto* const arrays = reinterpret_cast<PerCameraInstanceArrays*>(map->values);
  for (int32_t b = 0; b <= map->bucketMask; ++b) {
    for (int32_t i = map->buckets[b]; i >= 0 && i < map->entryCapacity; i = map->next[i]) body(arrays[i]);
  }
}

// Moves the last row into row d; follows the instance table's Remove of d.
inline void RemoveRow(CPUPerCameraInstanceData& perCamera, int32_t d) {
  int32_t& count = Count(perCamera.instanceCount);
  const int32_t last = count - 1;
  ForEachCamera(perCamera, [&](PerCameraInstanceArrays& arrays) {
    arrays.storedMeshLods.data[d] = arrays.storedMeshLods.data[last];
    arrays.meshLodTransitions.data[d] = arrays.meshLodTransitions.data[last];
  });
  --count;
}

inline void AddRow(CPUPerCameraInstanceData& perCamera) { ++Count(perCamera.instanceCount); }

inline void ResetRow(CPUPerCameraInstanceData& perCamera, int32_t d) {
  ForEachCamera(perCamera, [&](PerCameraInstanceArrays& arrays) {
    arrays.storedMeshLods.data[d] = kNoPerCameraValue;
    arrays.meshLodTransitions.data[d] = kNoPerCameraValue;
  });
}

SKARP_END_VARIANT
