/*
 * Builds, grows and disposes of tables kept as parallel arrays, in which one row index addresses
 * the same instance throughout. Storage comes from AllocateZeroed, which picks the host's memory
 * or a registered allocator function by the handle's index, and goes back through ReleaseStorage.
 * Most Create functions fill a record step by step and pass it to the matching Dispose function if
 * a step throws. ReserveRows grows the instance table and the per-camera lists to the same
 * capacity. Growth moves the arrays, so a view from MakeView must be made anew afterwards.
 */
#include "instance_tables.h"

#include <algorithm>
#include <new>

#include "hash_maps.h"
#include "host_functions.h"

namespace skarp::host {

namespace {

// Doubles from the present capacity: 100 with 350 needed gives 400, and 0 with 5 needed gives 8.
int32_t Grown(int32_t capacity, int32_t needed) {
  int32_t grown = std::max(capacity, 1);
  while (grown < needed) grown *= 2;
  return grown;
}

// Reallocates an array to `length` elements, keeping the old ones and
// filling the new ones with `fill` bytes.
template <class T>
void Regrow(NativeArray<T>& array, int32_t length, uint8_t fill = 0) {
  // The new array is made before the old one is touched, so an exception while creating it leaves
  // the old one whole. The allocator must already be set in the record, even when it has no data
  // yet.
  NativeArray<T> grown = CreateArray<T>(length, array.allocator);
  if (array.data) std::memcpy(grown.data, array.data, sizeof(T) * std::min(array.length, length));
  if (length > array.length) std::memset(grown.data + array.length, fill, sizeof(T) * (length - array.length));
  DisposeArray(array);
  array = grown;
}

template <class T>
void RegrowList(UnsafeList<T>& list, int32_t capacity, uint8_t fill) {
  auto* elements = static_cast<T*>(AllocateZeroed(int64_t{capacity} * sizeof(T), list.allocator));
  // Copies by capacity and not by length, so elements beyond the list's length survive too. The
  // length itself is left to the caller.
  if (list.data) std::memcpy(elements, list.data, sizeof(T) * std::min(list.capacity, capacity));
  if (capacity > list.capacity) std::memset(elements + list.capacity, fill, sizeof(T) * (capacity - list.capacity));
  if (list.data) ReleaseStorage(list.allocator, list.data, sizeof(T), list.capacity);
  list.data = elements;
  list.capacity = capacity;
}

void RegrowBitSet(InstanceBitSet& set, int32_t bitCapacity) {
  NativeArray<uint64_t>& words = set.words;
  // Room comes in whole words: 100 bits need 2 words, so bitCapacity becomes 128. New words start
  // at zero.
  Regrow(words, (bitCapacity + 63) / 64);
  set.bitCapacity = words.length * 64;
}

// The count cells of a table: one int32.
NativeArray<int32_t> CreateCountCell() { return CreateArray<int32_t>(1); }

// A record filled step by step; when a step fails, what the earlier ones
// created is disposed of before the exception goes on.
template <class T, class Fill, class Dispose>
T Created(Fill&& fill, Dispose&& dispose) {
  // The record starts zeroed, so the dispose function must accept one in which some parts are
  // still null.
  T record{};
  try {
    fill(record);
  } catch (...) {
    dispose(record);
    throw;
  }
  return record;
}

// Creation, growth and disposal reach the per-row arrays through this list. An array added to the
// table has to be added here as well, or it gets no rows and is not given back.
template <class Table>
void ForEachInstanceArray(Table& table, auto&& body) {
  body(table.instances);
  body(table.sharedInstances);
  body(table.worldAABBs);
  body(table.tetrahedronIndices);
  body(table.meshLodSettings);
}

template <class Table>
void ForEachSharedArray(Table& table, auto&& body) {
  body(table.instances);
  body(table.rendererGroupIDs);
  body(table.materialIDArrays);
  body(table.meshIDs);
  body(table.localAABBs);
  body(table.flags);
  body(table.lodGroupAndMasks);
  body(table.meshLodInfos);
  body(table.layers);
  body(table.refCounts);
}

template <class Table>
void ForEachBitSet(Table& table, auto&& body) {
  body(table.flippedBits);
  body(table.movedBits);
  body(table.prevFrameMovedBits);
  body(table.auxiliaryBits);
}

// The result points at the same storage and owns nothing: it must not be disposed of, and it is
// stale once the array is regrown.
template <class T>
NativeArray<const T> ReadOnly(const NativeArray<T>& array) {
  return {array.data, array.length, array.allocator};
}

}  // namespace

void* AllocateZeroed(int64_t bytes, AllocatorHandle allocator) {
  void* pointer = nullptr;
  if (allocator.index < kFirstCustomAllocatorIndex) {
    pointer = HostFunctions::Instance().Allocate(bytes, 64, allocator);
  } else if (bytes > 0) {
    // Asks for single bytes aligned to 2^6 = 64, the same alignment as on the host path above. The
    // answer is read from block.pointer, where null leads to std::bad_alloc below.
    Block block{};
    block.itemCount = static_cast<int32_t>(bytes);
    block.allocator = allocator;
    block.itemSize = 1;
    block.alignmentLog2 = 6;
    const TableEntry& entry = HostFunctions::Instance().AllocatorTable()[allocator.index];
    entry.function(entry.state, &block);
    pointer = block.pointer;
  }
  if (pointer == nullptr) {
    // Null is a valid answer for zero bytes; a custom allocator is not even called then.
    if (bytes > 0) throw std::bad_alloc();
    return nullptr;
  }
  std::memset(pointer, 0, static_cast<size_t>(std::max<int64_t>(bytes, 0)));
  return pointer;
}

void ReleaseStorage(AllocatorHandle allocator, void* pointer, int32_t itemSize, int32_t itemCount) {
  if (!pointer) return;
  if (allocator.index < kFirstCustomAllocatorIndex) {
    HostFunctions::Instance().Free(pointer, allocator);
    return;
  }
  // With pointer set and itemCount left at 0, the function that allocates is asked to take the
  // block back, and allocatedItemCount tells it how much was there. The host path above uses
  // neither the item size nor the count.
  Block block{};
  block.pointer = pointer;
  block.allocator = allocator;
  block.itemSize = itemSize;
  block.allocatedItemCount = itemCount;
  block.alignmentLog2 = 6;
  const TableEntry& entry = HostFunctions::Instance().AllocatorTable()[allocator.index];
  entry.function(entry.state, &block);
}

InstanceBitSet CreateBitSet(int32_t bitCapacity, AllocatorHandle allocator) {
  InstanceBitSet set{};
  set.words = CreateArray<uint64_t>((bitCapacity + 63) / 64, allocator);
  set.bitCapacity = set.words.length * 64;
  set.allocator = allocator;
  return set;
}

void DisposeBitSet(InstanceBitSet& set) {
  DisposeArray(set.words);
  set.bitCapacity = 0;
}

InstanceAllocator CreateInstanceAllocator(int32_t offset, int32_t stride) {
  return Created<InstanceAllocator>(
      [&](InstanceAllocator& allocator) {
        allocator.counter = CreateCountCell();
        allocator.freeList = CreateList<int32_t>(0);
        allocator.offset = offset;
        allocator.stride = stride;
      },
      DisposeInstanceAllocator);
}

void DisposeInstanceAllocator(InstanceAllocator& allocator) {
  DisposeArray(allocator.counter);
  DisposeList(allocator.freeList);
}

CPUInstanceData CreateInstanceData(int32_t capacity) {
  return Created<CPUInstanceData>(
      [&](CPUInstanceData& table) {
        table.instanceCount = CreateCountCell();
        table.instanceIndices = CreateList<int32_t>(0);
        // Regrow takes the allocator from the array itself, so it has to be set before the first
        // growth. The bit sets get theirs through CreateBitSet.
        ForEachInstanceArray(table, [&](auto& array) { array.allocator = kPersistentAllocator; });
        ForEachBitSet(table, [&](InstanceBitSet& set) { set = CreateBitSet(0); });
        GrowInstanceData(table, capacity);
      },
      DisposeInstanceData);
}

// Changes the room and leaves the instance count alone. A smaller capacity would cut rows off;
// ReserveRows calls this just for larger ones.
void GrowInstanceData(CPUInstanceData& table, int32_t capacity) {
  ForEachInstanceArray(table, [&](auto& array) { Regrow(array, capacity); });
  ForEachBitSet(table, [&](InstanceBitSet& set) { RegrowBitSet(set, capacity); });
}

int32_t RowCapacity(const CPUInstanceData& table) { return table.instances.length; }

void DisposeInstanceData(CPUInstanceData& table) {
  DisposeArray(table.instanceCount);
  DisposeList(table.instanceIndices);
  ForEachInstanceArray(table, [&](auto& array) { DisposeArray(array); });
  ForEachBitSet(table, [&](InstanceBitSet& set) { DisposeBitSet(set); });
}

CPUSharedInstanceData CreateSharedInstanceData(int32_t capacity) {
  return Created<CPUSharedInstanceData>(
      [&](CPUSharedInstanceData& table) {
        table.instanceCount = CreateCountCell();
        table.instanceIndices = CreateList<int32_t>(0);
        ForEachSharedArray(table, [&](auto& array) { array.allocator = kPersistentAllocator; });
        GrowSharedInstanceData(table, capacity);
      },
      DisposeSharedInstanceData);
}

void GrowSharedInstanceData(CPUSharedInstanceData& table, int32_t capacity) {
  ForEachSharedArray(table, [&](auto& array) { Regrow(array, capacity); });
}

int32_t RowCapacity(const CPUSharedInstanceData& table) { return table.instances.length; }

void DisposeSharedInstanceData(CPUSharedInstanceData& table) {
  // The material lists are reached through the array, so they go before it does. The loop covers
  // the whole capacity and not just the instance count; rows that were never filled are zero, so
  // isCreated is false there.
  for (int32_t d = 0; table.materialIDArrays.data && d < table.materialIDArrays.length; ++d) {
    SmallEntityIdArray& materials = table.materialIDArrays.data[d];
    // The index goes into the low 16 bits and the version into the high 16. Values 0 and 1 are
    // therefore those indexes with version 0, and such lists are left alone; index 1 with version
    // 1 gives 65537 and is released.
    const uint32_t handle = materials.list.allocator.index | uint32_t{materials.list.allocator.version} << 16;
    if (materials.isCreated && materials.list.data && handle >= 2) {
      ReleaseStorage(materials.list.allocator, materials.list.data, sizeof(EntityId), materials.list.capacity);
    }
  }
  DisposeArray(table.instanceCount);
  DisposeList(table.instanceIndices);
  ForEachSharedArray(table, [&](auto& array) { DisposeArray(array); });
}

CPUPerCameraInstanceData CreatePerCameraInstanceData(std::span<const int32_t> cameraKeys, int32_t rowCapacity) {
  return Created<CPUPerCameraInstanceData>(
      [&](CPUPerCameraInstanceData& perCamera) {
        const int32_t cameras = static_cast<int32_t>(cameraKeys.size());
        perCamera.perCameraArrays =
            CreateParallelHashMap(4, cameras, 2 * cameras, kPersistentAllocator, sizeof(PerCameraInstanceArrays));
        perCamera.instanceCount = CreateCountCell();
        UnsafeParallelHashMapData* map = perCamera.perCameraArrays.data;
        // These are the steps of MapInsert, written out because the values are records and not
        // int32. A key given twice gets two entries. The lists start empty but with their
        // allocator set, which the growth at the end needs.
        for (int32_t key : cameraKeys) {
          const int32_t i = map->allocatedCount++;
          std::memcpy(map->keys + 4 * i, &key, 4);
          auto* arrays = reinterpret_cast<PerCameraInstanceArrays*>(map->values) + i;
          *arrays = {};
          arrays->storedMeshLods.allocator = arrays->meshLodTransitions.allocator = kPersistentAllocator;
          const int32_t b = key & map->bucketMask;
          map->next[i] = map->buckets[b];
          map->buckets[b] = i;
        }
        GrowPerCameraInstanceData(perCamera, rowCapacity);
      },
      DisposePerCameraInstanceData);
}

namespace {
template <class Body>
void ForEachCameraArrays(const CPUPerCameraInstanceData& perCamera, Body&& body) {
  const UnsafeParallelHashMapData* map = perCamera.perCameraArrays.data;
  // Goes by slot number, in the order of insertion, and not along the chains. A map without
  // storage has no slots in use, so the body is not called.
  for (int32_t i = 0; map && i < map->allocatedCount; ++i) {
    body(*reinterpret_cast<int32_t*>(map->keys + 4 * i), reinterpret_cast<PerCameraInstanceArrays*>(map->values)[i]);
  }
}
}  // namespace

void GrowPerCameraInstanceData(CPUPerCameraInstanceData& perCamera, int32_t rowCapacity) {
  ForEachCameraArrays(perCamera, [&](int32_t, PerCameraInstanceArrays& arrays) {
    for (UnsafeList<uint8_t>* list : {&arrays.storedMeshLods, &arrays.meshLodTransitions}) {
      // New rows are filled with kNoPerCameraValue and old rows keep their bytes. The length is
      // then set to the full capacity, so a row index can be used without appending first.
      RegrowList(*list, rowCapacity, kNoPerCameraValue);
      list->length = rowCapacity;
    }
  });
}

void DisposePerCameraInstanceData(CPUPerCameraInstanceData& perCamera) {
  // The lists are stored in the map's values, so they must go before the map.
  ForEachCameraArrays(perCamera, [&](int32_t, PerCameraInstanceArrays& arrays) {
    for (UnsafeList<uint8_t>* list : {&arrays.storedMeshLods, &arrays.meshLodTransitions}) {
      ReleaseStorage(list->allocator, list->data, 1, list->capacity);
    }
  });
  DisposeParallelHashMap(perCamera.perCameraArrays);
  DisposeArray(perCamera.instanceCount);
}

PerCameraInstanceArrays* FindCamera(const CPUPerCameraInstanceData& perCamera, int32_t cameraKey) {
  PerCameraInstanceArrays* found = nullptr;
  ForEachCameraArrays(perCamera, [&](int32_t key, PerCameraInstanceArrays& arrays) {
    // The walk does not stop at a match, so for a repeated key the entry added last is returned.
    // The pointer leads into the map's own storage and is valid as long as that is.
    if (key == cameraKey) found = &arrays;
  });
  return found;
}

CPUInstanceDataView MakeView(const CPUInstanceData& table) {
  const UnsafeList<int32_t>& indices = *table.instanceIndices.list;
  // The fields are filled by position, so their order must follow the declaration of the view. The
  // index list is taken with its present length, so later additions do not show.
  return {{indices.data, indices.length, indices.allocator},
          ReadOnly(table.instances),
          ReadOnly(table.sharedInstances),
          table.flippedBits,
          ReadOnly(table.worldAABBs),
          ReadOnly(table.tetrahedronIndices),
          table.movedBits,
          table.prevFrameMovedBits,
          table.auxiliaryBits,
          table.reserved,
          ReadOnly(table.meshLodSettings)};
}

CPUSharedInstanceDataView MakeView(const CPUSharedInstanceData& table) {
  // The list pointer is used without a check, so the table must have been created and not yet
  // disposed of.
  const UnsafeList<int32_t>& indices = *table.instanceIndices.list;
  return {{indices.data, indices.length, indices.allocator},
          ReadOnly(table.instances),
          ReadOnly(table.rendererGroupIDs),
          ReadOnly(table.materialIDArrays),
          ReadOnly(table.meshIDs),
          ReadOnly(table.localAABBs),
          ReadOnly(table.flags),
          ReadOnly(table.lodGroupAndMasks),
          ReadOnly(table.meshLodInfos),
          ReadOnly(table.layers),
          ReadOnly(table.refCounts)};
}

InstanceTables CreateInstanceTables(const InstanceTablesOptions& options) {
  return Created<InstanceTables>(
      [&](InstanceTables& tables) {
        tables.allocators.standardAllocator = CreateInstanceAllocator(0, 2);
        // Offsets 0 and 1 with a stride of 2 describe the even and the odd numbers, so the two do
        // not meet.
        tables.allocators.alternateAllocator = CreateInstanceAllocator(1, 2);
        tables.allocators.sharedAllocator = CreateInstanceAllocator(options.sharedOffset, options.sharedStride);
        tables.instanceData = CreateInstanceData(options.instances);
        tables.sharedData = CreateSharedInstanceData(options.sharedInstances);
        tables.perCamera = CreatePerCameraInstanceData(options.cameraKeys, options.instances);
        const int32_t mapCapacity = options.rendererGroupMapCapacity;
        // Asking for twice as many buckets as entries keeps chains short; a capacity of 100 asks
        // for 200 and gets 256.
        tables.rendererGroupInstances = CreateParallelHashMap(4, mapCapacity, 2 * mapCapacity);
      },
      DisposeInstanceTables);
}

void ReserveRows(InstanceTables& tables, int32_t instanceRows, int32_t sharedRows) {
  const int32_t instanceCapacity = RowCapacity(tables.instanceData);
  // A request within the capacity leaves the arrays where they are. With 64 rows and 65 asked for,
  // the instance table and the per-camera lists both go to 128, so one row index stays valid in
  // both.
  if (instanceRows > instanceCapacity) {
    const int32_t grown = Grown(instanceCapacity, instanceRows);
    GrowInstanceData(tables.instanceData, grown);
    GrowPerCameraInstanceData(tables.perCamera, grown);
  }
  const int32_t sharedCapacity = RowCapacity(tables.sharedData);
  if (sharedRows > sharedCapacity) GrowSharedInstanceData(tables.sharedData, Grown(sharedCapacity, sharedRows));
}

// This is also the clean-up of CreateInstanceTables, so the calls below may meet parts that were
// not filled yet.
void DisposeInstanceTables(InstanceTables& tables) {
  DisposeInstanceAllocator(tables.allocators.standardAllocator);
  DisposeInstanceAllocator(tables.allocators.alternateAllocator);
  DisposeInstanceAllocator(tables.allocators.sharedAllocator);
  DisposeInstanceData(tables.instanceData);
  DisposeSharedInstanceData(tables.sharedData);
  DisposePerCameraInstanceData(tables.perCamera);
  DisposeParallelHashMap(tables.rendererGroupInstances);
}

LODGroupPool CreateLODGroupPool(int32_t capacity) {
  return Created<LODGroupPool>(
      [&](LODGroupPool& pool) {
        pool.lodGroupsData = CreateList<LODGroupData>(capacity);
        pool.lodGroupCullingData = CreateList<LODGroupCullingData>(capacity);
        pool.lodGroupDataHash = CreateParallelHashMap(4, capacity, 2 * capacity);
        // Starts without room, as no handle has been freed yet; the other three parts get room for
        // the full capacity at once.
        pool.freeLODGroupDataHandles = CreateList<GPUInstanceIndex>(0);
      },
      DisposeLODGroupPool);
}

void DisposeLODGroupPool(LODGroupPool& pool) {
  DisposeList(pool.lodGroupsData);
  DisposeList(pool.lodGroupCullingData);
  DisposeParallelHashMap(pool.lodGroupDataHash);
  DisposeList(pool.freeLODGroupDataHandles);
}

}  // namespace skarp::host
