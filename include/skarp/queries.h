// Job data of the small parallel kernels that move instance flags between
// encodings, answer per-item lookups against the instance tables and hash
// maps, and filter draw instances, keys and renderers into shared lists.
//
// The 64-aligned kernels (PackBytesToBits, GatherHandleBits,
// CollectAlternateInstances, CollectInstancesWithMeshes) need work ranges
// that start at a multiple of 64 and hold at most 64 indices; the filters
// that append through a 128-entry stack buffer need ranges of at most 128.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/batching.h"
#include "skarp/hash_map.h"
#include "skarp/instances.h"
#include "skarp/types.h"

namespace skarp {

// --- instance bit sets and collection ------------------------------------------

// Bits are only ever added: the host clears the set for an exact copy.
struct PackBytesToBitsJobData {
  NativeArray<const uint8_t> byteFlags;  // non-zero = set
  InstanceBitSet bits;
};
static_assert(sizeof(PackBytesToBitsJobData) == 48);
static_assert(offsetof(PackBytesToBitsJobData, bits) == 16);

// The whole instance table sits at byte 32; only `instances` is read and
// only the words of `auxiliaryBits` are written (each word replaced).
struct GatherHandleBitsJobData {
  InstanceBitSet handleBits;  // indexed by raw handle value
  CPUInstanceData instanceData;
};
static_assert(sizeof(GatherHandleBitsJobData) == 272);
static_assert(offsetof(GatherHandleBitsJobData, instanceData) + offsetof(CPUInstanceData, instances) == 56);
static_assert(offsetof(GatherHandleBitsJobData, instanceData) + offsetof(CPUInstanceData, auxiliaryBits) == 216);

struct CollectAlternateInstancesJobData {
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedInstanceData;
  InstanceBitSet handleBits;  // indexed by raw handle value
  uint8_t selectClearedAuxiliary;  // bool: 0 selects rows whose auxiliary bit is set
  uint8_t unused457[7];
  InstanceBitSet processedBits;  // per row; collected rows are added
  NativeArray<EntityId> collectedRendererGroupIDs;
  NativeArray<InstanceHandle> collectedHandles;
  int32_t* collectedCounter;  // slots are numbered from its value
};
static_assert(sizeof(CollectAlternateInstancesJobData) == 536);
static_assert(offsetof(CollectAlternateInstancesJobData, sharedInstanceData) == 240);
static_assert(offsetof(CollectAlternateInstancesJobData, handleBits) == 424);
static_assert(offsetof(CollectAlternateInstancesJobData, selectClearedAuxiliary) == 456);
static_assert(offsetof(CollectAlternateInstancesJobData, processedBits) == 464);
static_assert(offsetof(CollectAlternateInstancesJobData, collectedRendererGroupIDs) == 496);
static_assert(offsetof(CollectAlternateInstancesJobData, collectedHandles) == 512);
static_assert(offsetof(CollectAlternateInstancesJobData, collectedCounter) == 528);

// --- instance lookups and row copy ----------------------------------------------

struct GetRendererGroupInstanceCountsJobData {
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedInstanceData;
  UnsafeParallelHashMap rendererGroupInstanceMultiHash;  // EntityId -> InstanceHandle
  NativeArray<const EntityId> rendererGroupIDs;
  NativeArray<int32_t> instanceCounts;  // 0 for an unregistered group
};
static_assert(sizeof(GetRendererGroupInstanceCountsJobData) == 472);
static_assert(offsetof(GetRendererGroupInstanceCountsJobData, rendererGroupInstanceMultiHash) == 424);
static_assert(offsetof(GetRendererGroupInstanceCountsJobData, rendererGroupIDs) == 440);
static_assert(offsetof(GetRendererGroupInstanceCountsJobData, instanceCounts) == 456);

// Handles must be live and distinct within one run.
struct SetTetrahedronIndicesJobData {
  NativeArray<const InstanceHandle> handles;
  NativeArray<const int32_t> tetrahedronIndices;
  CPUInstanceData instanceData;
};
static_assert(sizeof(SetTetrahedronIndicesJobData) == 272);
static_assert(offsetof(SetTetrahedronIndicesJobData, tetrahedronIndices) == 16);
static_assert(offsetof(SetTetrahedronIndicesJobData, instanceData) == 32);

struct LookupHashMapValuesJobData {
  UnsafeParallelHashMap map;  // int32 -> int32
  NativeArray<const int32_t> keys;
  NativeArray<int32_t> values;  // -1 for a missing key
  int32_t* missingKeyCounter;   // may be null
};
static_assert(sizeof(LookupHashMapValuesJobData) == 56);
static_assert(offsetof(LookupHashMapValuesJobData, keys) == 16);
static_assert(offsetof(LookupHashMapValuesJobData, values) == 32);
static_assert(offsetof(LookupHashMapValuesJobData, missingKeyCounter) == 48);

// Key i fills values[offsets[i] .. offsets[i] + counts[i]) with its values,
// newest first, then -1.
struct LookupMultiHashMapValuesJobData {
  UnsafeParallelHashMap map;  // int32 -> int32, several values per key
  NativeArray<const int32_t> keys;
  NativeArray<const int32_t> offsets;
  NativeArray<const int32_t> counts;
  NativeArray<int32_t> values;
  int32_t* missingKeyCounter;    // may be null
  int32_t* missingValueCounter;  // may be null
};
static_assert(sizeof(LookupMultiHashMapValuesJobData) == 96);
static_assert(offsetof(LookupMultiHashMapValuesJobData, keys) == 16);
static_assert(offsetof(LookupMultiHashMapValuesJobData, offsets) == 32);
static_assert(offsetof(LookupMultiHashMapValuesJobData, counts) == 48);
static_assert(offsetof(LookupMultiHashMapValuesJobData, values) == 64);
static_assert(offsetof(LookupMultiHashMapValuesJobData, missingKeyCounter) == 80);
static_assert(offsetof(LookupMultiHashMapValuesJobData, missingValueCounter) == 88);

// Output row i goes to word sliceOffsets[sliceIndex] + i * destinationStride.
struct CopyIntRowsJobData {
  uint8_t useRowIndices;  // bool: source row of i is rowIndices[i], else i
  uint8_t unused1[3];
  int32_t sliceIndex;
  int32_t rowWidth;  // words per row
  int32_t destinationStride;
  NativeArray<const int32_t> sliceOffsets;
  NativeArray<const int32_t> rowIndices;
  NativeArray<const uint32_t> source;
  NativeArray<uint32_t> destination;
};
static_assert(sizeof(CopyIntRowsJobData) == 80);
static_assert(offsetof(CopyIntRowsJobData, sliceIndex) == 4);
static_assert(offsetof(CopyIntRowsJobData, rowWidth) == 8);
static_assert(offsetof(CopyIntRowsJobData, destinationStride) == 12);
static_assert(offsetof(CopyIntRowsJobData, sliceOffsets) == 16);
static_assert(offsetof(CopyIntRowsJobData, rowIndices) == 32);
static_assert(offsetof(CopyIntRowsJobData, source) == 48);
static_assert(offsetof(CopyIntRowsJobData, destination) == 64);

// --- draw instance and renderer filters -------------------------------------------

// Selected positions in drawInstances are appended; sortedKeys ascending
// (unsigned for material ids).
struct FindDrawInstancesByMaterialJobData {
  NativeArray<const BatchMaterialID> sortedKeys;
  UnsafeList<DrawInstance>* drawInstances;
  UnsafeList<int32_t>* drawInstancePositions;
};
static_assert(sizeof(FindDrawInstancesByMaterialJobData) == 32);
static_assert(offsetof(FindDrawInstancesByMaterialJobData, drawInstances) == 16);
static_assert(offsetof(FindDrawInstancesByMaterialJobData, drawInstancePositions) == 24);

struct FindDrawInstancesByInstanceJobData {
  NativeArray<const InstanceHandle> sortedKeys;  // ascending, signed
  UnsafeList<DrawInstance>* drawInstances;
  UnsafeList<int32_t>* drawInstancePositions;
};
static_assert(sizeof(FindDrawInstancesByInstanceJobData) == 32);
static_assert(offsetof(FindDrawInstancesByInstanceJobData, drawInstancePositions) == 24);

struct CollectKeysMissingFromMapJobData {
  NativeArray<const int32_t> keys;
  UnsafeParallelHashMap map;  // values not read
  UnsafeList<int32_t>* absentKeys;
};
static_assert(sizeof(CollectKeysMissingFromMapJobData) == 40);
static_assert(offsetof(CollectKeysMissingFromMapJobData, map) == 16);
static_assert(offsetof(CollectKeysMissingFromMapJobData, absentKeys) == 32);

// The two outputs are reserved together: absentValues[j] travels with
// absentKeys[j] when both lists start at the same length.
struct CollectPairsMissingFromMapJobData {
  NativeArray<const int32_t> keys;
  NativeArray<const int32_t> pairedValues;
  UnsafeParallelHashMap map;  // values not read
  UnsafeList<int32_t>* absentKeys;
  UnsafeList<int32_t>* absentValues;
};
static_assert(sizeof(CollectPairsMissingFromMapJobData) == 64);
static_assert(offsetof(CollectPairsMissingFromMapJobData, map) == 32);
static_assert(offsetof(CollectPairsMissingFromMapJobData, absentKeys) == 48);
static_assert(offsetof(CollectPairsMissingFromMapJobData, absentValues) == 56);

// One index per renderer; a mesh match wins over a material match.
struct FindRenderersByMeshOrMaterialJobData {
  const HashMapHelper* materialSet;
  NativeArray<const SmallEntityIdArray> materialIDArrays;
  NativeArray<const EntityId> meshList;  // searched linearly
  NativeArray<const EntityId> meshIDs;
  NativeArray<const EntityId> rendererGroupIDs;
  NativeArray<const EntityId> excludedRendererGroupIDs;  // ascending, signed
  UnsafeList<EntityId>* materialMatches;
  UnsafeList<EntityId>* meshMatches;
};
static_assert(sizeof(FindRenderersByMeshOrMaterialJobData) == 104);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, materialIDArrays) == 8);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, meshList) == 24);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, meshIDs) == 40);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, rendererGroupIDs) == 56);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, excludedRendererGroupIDs) == 72);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, materialMatches) == 88);
static_assert(offsetof(FindRenderersByMeshOrMaterialJobData, meshMatches) == 96);

// --- instances-by-mesh query ---------------------------------------------------------

struct CollectInstancesWithMeshesJobData {
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedInstanceData;
  NativeArray<const EntityId> sortedMeshIDs;  // ascending, signed
  NativeList<InstanceHandle> foundInstances;  // room for every match
};
static_assert(sizeof(CollectInstancesWithMeshesJobData) == 448);
static_assert(offsetof(CollectInstancesWithMeshesJobData, sortedMeshIDs) == 424);
static_assert(offsetof(CollectInstancesWithMeshesJobData, foundInstances) == 440);

}  // namespace skarp
