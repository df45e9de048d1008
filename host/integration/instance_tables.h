// The instance tables, handle allocators, per-camera data, renderer-group
// map and LOD group pool as an engine keeps them: the host creates them,
// sizes the per-row arrays to a capacity and grows them before it asks the
// library for more rows, and disposes of them.
//
//   auto tables = skarp::host::CreateInstanceTables({.instances = 1024, .sharedInstances = 64});
//   reallocate(0, &groupIds, ..., &tables.allocators, &tables.instanceData, &tables.perCamera,
//              &tables.sharedData, &handles, &tables.rendererGroupInstances);
//   skarp::host::DisposeInstanceTables(tables);
//
// Storage comes from the host's tracked allocators; lists the library grew
// are given back through the allocator they name.
#pragma once
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "skarp/instances.h"
#include "skarp/types.h"

namespace skarp::host {

inline constexpr AllocatorHandle kPersistentAllocator = {kAllocatorPersistent, 0};

// --- plain containers ---------------------------------------------------------

// Gives back storage as the library's containers do: host indices through
// FreeTracked, custom indices through their table function.
void ReleaseStorage(AllocatorHandle allocator, void* pointer, int32_t itemSize, int32_t itemCount);

// Storage as the library's containers get it (host indices from the host's
// memory, custom indices from their table function as one item of `bytes`
// bytes), 64-byte aligned and zeroed. Throws std::bad_alloc when the
// allocator has no memory.
void* AllocateZeroed(int64_t bytes, AllocatorHandle allocator);

// An array of `length` zeroed elements.
template <class T>
NativeArray<T> CreateArray(int32_t length, AllocatorHandle allocator = kPersistentAllocator) {
  return {static_cast<T*>(AllocateZeroed(int64_t{length} * sizeof(T), allocator)), length, allocator};
}
template <class T>
void DisposeArray(NativeArray<T>& array) {
  if (array.data) ReleaseStorage(array.allocator, const_cast<std::remove_const_t<T>*>(array.data), sizeof(T), array.length);
  array = {};
}

// A list header with `capacity` elements (none and a null pointer for 0).
template <class T>
NativeList<T> CreateList(int32_t capacity, AllocatorHandle allocator = kPersistentAllocator) {
  auto* header = static_cast<UnsafeList<T>*>(AllocateZeroed(sizeof(UnsafeList<T>), allocator));
  header->allocator = allocator;
  header->capacity = capacity;
  if (capacity > 0) {
    try {
      header->data = static_cast<T*>(AllocateZeroed(int64_t{capacity} * sizeof(T), allocator));
    } catch (...) {
      ReleaseStorage(allocator, header, sizeof(UnsafeList<T>), 1);
      throw;
    }
  }
  return {header};
}
template <class T>
void DisposeList(NativeList<T>& list) {
  if (!list.list) return;
  if (list.list->data) ReleaseStorage(list.list->allocator, list.list->data, sizeof(T), list.list->capacity);
  ReleaseStorage(list.list->allocator, list.list, sizeof(UnsafeList<T>), 1);
  list.list = nullptr;
}
template <class T>
std::vector<T> ListContents(const NativeList<T>& list) {
  return {list.list->data, list.list->data + list.list->length};
}

InstanceBitSet CreateBitSet(int32_t bitCapacity, AllocatorHandle allocator = kPersistentAllocator);
void DisposeBitSet(InstanceBitSet& set);
inline bool TestBit(const InstanceBitSet& set, int32_t i) { return (set.words.data[i >> 6] >> (i & 63)) & 1; }

// --- the tables ----------------------------------------------------------------

// Issues offset, offset + stride, ...; the free list starts without storage.
InstanceAllocator CreateInstanceAllocator(int32_t offset, int32_t stride);
void DisposeInstanceAllocator(InstanceAllocator& allocator);

// Per-row arrays of `capacity` rows; the handle-to-row list starts empty.
CPUInstanceData CreateInstanceData(int32_t capacity);
void GrowInstanceData(CPUInstanceData& table, int32_t capacity);  // keeps the rows
void DisposeInstanceData(CPUInstanceData& table);
int32_t RowCapacity(const CPUInstanceData& table);

// Per-row arrays of `capacity` rows, material arrays zeroed (not created).
CPUSharedInstanceData CreateSharedInstanceData(int32_t capacity);
void GrowSharedInstanceData(CPUSharedInstanceData& table, int32_t capacity);
// Also gives back the storage of every row's material array.
void DisposeSharedInstanceData(CPUSharedInstanceData& table);
int32_t RowCapacity(const CPUSharedInstanceData& table);

// One entry per camera key, each with byte lists of `rowCapacity` rows
// holding 255.
CPUPerCameraInstanceData CreatePerCameraInstanceData(std::span<const int32_t> cameraKeys, int32_t rowCapacity);
void GrowPerCameraInstanceData(CPUPerCameraInstanceData& perCamera, int32_t rowCapacity);
void DisposePerCameraInstanceData(CPUPerCameraInstanceData& perCamera);
// The camera's arrays, or null.
PerCameraInstanceArrays* FindCamera(const CPUPerCameraInstanceData& perCamera, int32_t cameraKey);

CPUInstanceDataView MakeView(const CPUInstanceData& table);
CPUSharedInstanceDataView MakeView(const CPUSharedInstanceData& table);

// Everything ReallocateInstances and the two release entries work on.
struct InstanceTables {
  InstanceAllocators allocators;
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedData;
  CPUPerCameraInstanceData perCamera;
  UnsafeParallelHashMap rendererGroupInstances;  // multi-map: EntityId -> InstanceHandle
};

struct InstanceTablesOptions {
  int32_t instances = 64;        // instance rows
  int32_t sharedInstances = 16;  // shared rows
  std::vector<int32_t> cameraKeys = {};
  int32_t rendererGroupMapCapacity = 0;  // 0: the library grows the map
  int32_t sharedOffset = 0, sharedStride = 1;
};

// When an allocation fails, what was created is given back and
// std::bad_alloc thrown. Disposal takes partly created tables too.
InstanceTables CreateInstanceTables(const InstanceTablesOptions& options);
// Grows the per-row arrays (and per-camera lists) to hold at least the
// given number of rows, doubling as an engine's growth does.
void ReserveRows(InstanceTables& tables, int32_t instanceRows, int32_t sharedRows);
void DisposeInstanceTables(InstanceTables& tables);

// --- the LOD group pool ---------------------------------------------------------------

struct LODGroupPool {
  NativeList<LODGroupData> lodGroupsData;
  NativeList<LODGroupCullingData> lodGroupCullingData;
  UnsafeParallelHashMap lodGroupDataHash;  // EntityId -> record index
  NativeList<GPUInstanceIndex> freeLODGroupDataHandles;
};

// Record lists with room for `capacity` records (the library grows them),
// a map with room for `capacity` groups.
LODGroupPool CreateLODGroupPool(int32_t capacity);
void DisposeLODGroupPool(LODGroupPool& pool);

}  // namespace skarp::host
