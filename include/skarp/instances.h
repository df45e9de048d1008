// The CPU-side instance tables of GPU-driven rendering, the handles that name
// their rows, the allocators that issue the handles, the per-camera bytes,
// the LOD group records, and the entries that keep them consistent.
//
// The host creates and sizes every structure here; the library adds and
// removes rows and grows only the handle-to-row lists, the allocator free
// lists and the hash maps. All layouts are shared byte for byte.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/hash_map.h"
#include "skarp/types.h"

namespace skarp {

// --- handles ---------------------------------------------------------------

// Raw 32-bit handle values; all bits set is the invalid value (exported as
// InstanceHandle::Invalid, SharedInstanceHandle::Invalid and
// GPUInstanceIndex::Invalid). An instance handle is 2 * slot + kind.
using InstanceHandle = int32_t;
using SharedInstanceHandle = int32_t;
using GPUInstanceIndex = int32_t;
inline constexpr InstanceHandle kInvalidInstanceHandle = -1;
inline constexpr SharedInstanceHandle kInvalidSharedInstanceHandle = -1;
inline constexpr GPUInstanceIndex kInvalidGPUInstanceIndex = -1;

// The low bit of an instance handle.
enum InstanceKind : int32_t { kInstanceKindStandard = 0, kInstanceKindAlternate = 1 };

// --- small records -----------------------------------------------------------

struct AABB {
  float3 center;
  float3 extents;
};
static_assert(sizeof(AABB) == 24);
static_assert(offsetof(AABB, extents) == 12);

struct MeshLodSettings {
  int32_t forcedLevel;  // -1: the level is computed
  float levelOffset;
};
static_assert(sizeof(MeshLodSettings) == 8);

// The LOD chain of a mesh.
struct MeshLodInfo {
  int32_t levelCount;
  float slope;
  float bias;
};
static_assert(sizeof(MeshLodInfo) == 12);

struct SharedInstanceFlags {
  uint8_t rendererFlags;  // kRendererFlag*
  uint8_t instanceFlags;  // kInstanceFlag*
};
static_assert(sizeof(SharedInstanceFlags) == 2);

enum : uint8_t {
  // Lightmap index 0xFFFE or 0xFFFF and light-probe usage 1.
  kRendererFlagProbeLit = 1,
  // Packed renderer bit 17: the transform update clears the moved bit instead of setting it.
  kRendererFlagClearsMovedBit = 2,
};

enum : uint8_t {
  kInstanceFlagLightmapped = 1,   // lightmap index is not 0xFFFF
  kInstanceFlagShadowsOff = 2,    // shadow-casting field 0
  kInstanceFlagShadowsOnly = 4,   // shadow-casting field 3
  kInstanceFlagHasMeshLods = 8,   // the mesh has 2 or more LOD levels
  kInstanceFlagSmallMeshCulling = 16,  // packed renderer bit 20: culled when small on screen
};

// Bits of GPUDrivenPackedRendererData (one 32-bit word per renderer).
enum : uint32_t {
  kPackedRendererLodMaskShift = 2,  // bits 2-9: LOD level mask within the group
  kPackedRendererLodMaskBits = 0xFFu << 2,
  kPackedRendererShadowShift = 10,  // bits 10-11: shadow casting
  kPackedRendererProbeUsageShift = 12,  // bits 12-14
  kPackedRendererClearsMovedBit = 1u << 17,
  kPackedRendererAlternateKind = 1u << 19,
  kPackedRendererSmallMeshCulling = 1u << 20,  // culled when small on screen (outside LOD groups)
};

// lodGroupAndMasks: all bits set = no LOD group; else the group's data
// index in bits 8-31 and the renderer's level mask in bits 0-7.
inline constexpr uint32_t kNoLodGroup = 0xFFFFFFFFu;

// --- allocators ----------------------------------------------------------------

// Issues the values offset, offset + stride, ... and reuses released values
// last-in first-out.
struct InstanceAllocator {
  NativeArray<int32_t> counter;  // count cell: element 0 = values issued so far
  NativeList<int32_t> freeList;
  int32_t offset;
  int32_t stride;
};
static_assert(sizeof(InstanceAllocator) == 32);
static_assert(offsetof(InstanceAllocator, freeList) == 16);
static_assert(offsetof(InstanceAllocator, offset) == 24);
static_assert(offsetof(InstanceAllocator, stride) == 28);

// The two instance allocators are (offset 0, stride 2) and (offset 1,
// stride 2): a handle's low bit names the allocator it returns to.
struct InstanceAllocators {
  InstanceAllocator standardAllocator;
  InstanceAllocator alternateAllocator;
  InstanceAllocator sharedAllocator;
};
static_assert(sizeof(InstanceAllocators) == 96);
static_assert(offsetof(InstanceAllocators, alternateAllocator) == 32);
static_assert(offsetof(InstanceAllocators, sharedAllocator) == 64);

// --- bit sets and inline arrays ------------------------------------------------

// Bit i is bit (i mod 64) of words[i / 64]. The kernels use only the words
// and write a bit with a compare-and-exchange loop on its 64-bit word; the
// two other fields belong to the host.
struct InstanceBitSet {
  int32_t bitCapacity;  // host's: bits the words hold
  uint32_t unused4;
  NativeArray<uint64_t> words;
  AllocatorHandle allocator;  // host's: allocator of the words
  uint32_t unused28;
};
static_assert(sizeof(InstanceBitSet) == 32);
static_assert(offsetof(InstanceBitSet, words) == 8);
static_assert(offsetof(InstanceBitSet, allocator) == 24);

inline constexpr int32_t kSmallEntityIdArrayInlineCapacity = 7;

// Up to 7 values inline, more in a list of its own that the owner releases.
struct SmallEntityIdArray {
  uint16_t inlineLength;
  uint16_t unused2;
  EntityId inlineValues[kSmallEntityIdArrayInlineCapacity];
  UnsafeList<EntityId> list;
  uint8_t isEmbedded;
  uint8_t isCreated;
  uint16_t unused58;
  int32_t length;
};
static_assert(sizeof(SmallEntityIdArray) == 64);
static_assert(offsetof(SmallEntityIdArray, inlineValues) == 4);
static_assert(offsetof(SmallEntityIdArray, list) == 32);
static_assert(offsetof(SmallEntityIdArray, isEmbedded) == 56);
static_assert(offsetof(SmallEntityIdArray, isCreated) == 57);
static_assert(offsetof(SmallEntityIdArray, length) == 60);

// --- the tables ----------------------------------------------------------------

// One row per live instance; rows 0 .. count - 1 are live, in no order.
// instanceIndices is indexed by raw handle value: the handle's row, or -1.
struct CPUInstanceData {
  NativeArray<int32_t> instanceCount;  // count cell
  NativeList<int32_t> instanceIndices;
  NativeArray<InstanceHandle> instances;
  NativeArray<SharedInstanceHandle> sharedInstances;
  InstanceBitSet flippedBits;  // negative determinant of the 3x3 local-to-world
  NativeArray<AABB> worldAABBs;
  NativeArray<int32_t> tetrahedronIndices;  // -1: none cached
  InstanceBitSet movedBits;
  InstanceBitSet prevFrameMovedBits;
  InstanceBitSet auxiliaryBits;
  uint64_t reserved;  // host's
  NativeArray<MeshLodSettings> meshLodSettings;
};
static_assert(sizeof(CPUInstanceData) == 240);
static_assert(offsetof(CPUInstanceData, instanceIndices) == 16);
static_assert(offsetof(CPUInstanceData, instances) == 24);
static_assert(offsetof(CPUInstanceData, sharedInstances) == 40);
static_assert(offsetof(CPUInstanceData, flippedBits) == 56);
static_assert(offsetof(CPUInstanceData, worldAABBs) == 88);
static_assert(offsetof(CPUInstanceData, tetrahedronIndices) == 104);
static_assert(offsetof(CPUInstanceData, movedBits) == 120);
static_assert(offsetof(CPUInstanceData, prevFrameMovedBits) == 152);
static_assert(offsetof(CPUInstanceData, auxiliaryBits) == 184);
static_assert(offsetof(CPUInstanceData, reserved) == 216);
static_assert(offsetof(CPUInstanceData, meshLodSettings) == 224);

// One row per registered renderer group; instanceIndices is indexed by raw
// shared handle value.
struct CPUSharedInstanceData {
  NativeArray<int32_t> instanceCount;  // count cell
  NativeList<int32_t> instanceIndices;
  NativeArray<SharedInstanceHandle> instances;
  NativeArray<EntityId> rendererGroupIDs;
  NativeArray<SmallEntityIdArray> materialIDArrays;  // the row owns each array's storage
  NativeArray<EntityId> meshIDs;
  NativeArray<AABB> localAABBs;
  NativeArray<SharedInstanceFlags> flags;
  NativeArray<uint32_t> lodGroupAndMasks;
  NativeArray<MeshLodInfo> meshLodInfos;
  NativeArray<int32_t> layers;
  NativeArray<int32_t> refCounts;  // live instances referencing the row
};
static_assert(sizeof(CPUSharedInstanceData) == 184);
static_assert(offsetof(CPUSharedInstanceData, instanceIndices) == 16);
static_assert(offsetof(CPUSharedInstanceData, instances) == 24);
static_assert(offsetof(CPUSharedInstanceData, rendererGroupIDs) == 40);
static_assert(offsetof(CPUSharedInstanceData, materialIDArrays) == 56);
static_assert(offsetof(CPUSharedInstanceData, meshIDs) == 72);
static_assert(offsetof(CPUSharedInstanceData, localAABBs) == 88);
static_assert(offsetof(CPUSharedInstanceData, flags) == 104);
static_assert(offsetof(CPUSharedInstanceData, lodGroupAndMasks) == 120);
static_assert(offsetof(CPUSharedInstanceData, meshLodInfos) == 136);
static_assert(offsetof(CPUSharedInstanceData, layers) == 152);
static_assert(offsetof(CPUSharedInstanceData, refCounts) == 168);

// Per camera, indexed by instance row; 255 = no value stored.
struct PerCameraInstanceArrays {
  UnsafeList<uint8_t> storedMeshLods;
  UnsafeList<uint8_t> meshLodTransitions;
};
static_assert(sizeof(PerCameraInstanceArrays) == 48);
static_assert(offsetof(PerCameraInstanceArrays, meshLodTransitions) == 24);

inline constexpr uint8_t kNoPerCameraValue = 255;

// perCameraArrays maps a 32-bit camera key to PerCameraInstanceArrays: its
// values are 48 bytes, unlike the library's other maps.
struct CPUPerCameraInstanceData {
  UnsafeParallelHashMap perCameraArrays;
  NativeArray<int32_t> instanceCount;  // count cell: rows the arrays cover
};
static_assert(sizeof(CPUPerCameraInstanceData) == 32);
static_assert(offsetof(CPUPerCameraInstanceData, instanceCount) == 16);

// Read-only views: the tables' fields in the same order, without the count
// cell, with the handle-to-row list as an array view of its contents.
struct CPUInstanceDataView {
  NativeArray<const int32_t> instanceIndices;
  NativeArray<const InstanceHandle> instances;
  NativeArray<const SharedInstanceHandle> sharedInstances;
  InstanceBitSet flippedBits;
  NativeArray<const AABB> worldAABBs;
  NativeArray<const int32_t> tetrahedronIndices;
  InstanceBitSet movedBits;
  InstanceBitSet prevFrameMovedBits;
  InstanceBitSet auxiliaryBits;
  uint64_t reserved;
  NativeArray<const MeshLodSettings> meshLodSettings;
};
static_assert(sizeof(CPUInstanceDataView) == 232);
static_assert(offsetof(CPUInstanceDataView, instances) == 16);
static_assert(offsetof(CPUInstanceDataView, sharedInstances) == 32);
static_assert(offsetof(CPUInstanceDataView, flippedBits) == 48);
static_assert(offsetof(CPUInstanceDataView, flippedBits) + offsetof(InstanceBitSet, words) == 56);
static_assert(offsetof(CPUInstanceDataView, worldAABBs) == 80);
static_assert(offsetof(CPUInstanceDataView, tetrahedronIndices) == 96);
static_assert(offsetof(CPUInstanceDataView, movedBits) == 112);
static_assert(offsetof(CPUInstanceDataView, prevFrameMovedBits) == 144);
static_assert(offsetof(CPUInstanceDataView, auxiliaryBits) == 176);
static_assert(offsetof(CPUInstanceDataView, reserved) == 208);
static_assert(offsetof(CPUInstanceDataView, meshLodSettings) == 216);

struct CPUSharedInstanceDataView {
  NativeArray<const int32_t> instanceIndices;
  NativeArray<const SharedInstanceHandle> instances;
  NativeArray<const EntityId> rendererGroupIDs;
  NativeArray<const SmallEntityIdArray> materialIDArrays;
  NativeArray<const EntityId> meshIDs;
  NativeArray<const AABB> localAABBs;
  NativeArray<const SharedInstanceFlags> flags;
  NativeArray<const uint32_t> lodGroupAndMasks;
  NativeArray<const MeshLodInfo> meshLodInfos;
  NativeArray<const int32_t> layers;
  NativeArray<const int32_t> refCounts;
};
static_assert(sizeof(CPUSharedInstanceDataView) == 176);
static_assert(offsetof(CPUSharedInstanceDataView, instances) == 16);
static_assert(offsetof(CPUSharedInstanceDataView, rendererGroupIDs) == 32);
static_assert(offsetof(CPUSharedInstanceDataView, materialIDArrays) == 48);
static_assert(offsetof(CPUSharedInstanceDataView, meshIDs) == 64);
static_assert(offsetof(CPUSharedInstanceDataView, localAABBs) == 80);
static_assert(offsetof(CPUSharedInstanceDataView, flags) == 96);
static_assert(offsetof(CPUSharedInstanceDataView, lodGroupAndMasks) == 112);
static_assert(offsetof(CPUSharedInstanceDataView, meshLodInfos) == 128);
static_assert(offsetof(CPUSharedInstanceDataView, layers) == 144);
static_assert(offsetof(CPUSharedInstanceDataView, refCounts) == 160);

// --- LOD groups ---------------------------------------------------------------

inline constexpr int32_t kMaxLodLevels = 8;

// A group's settings as the host gave them; level 0 is the most detailed.
struct LODGroupData {
  uint8_t valid;  // bool: the record belongs to a live group
  uint8_t unused1[3];
  int32_t lodCount;
  int32_t crossFadeRendererCount;  // the group's renderer count when it cross-fades, else 0
  float screenRelativeTransitionHeights[kMaxLodLevels];
  float fadeTransitionWidths[kMaxLodLevels];  // fraction of the level's band; 0 = no distance fade
};
static_assert(sizeof(LODGroupData) == 76);
static_assert(offsetof(LODGroupData, lodCount) == 4);
static_assert(offsetof(LODGroupData, crossFadeRendererCount) == 8);
static_assert(offsetof(LODGroupData, screenRelativeTransitionHeights) == 12);
static_assert(offsetof(LODGroupData, fadeTransitionWidths) == 44);

// World-space distances derived from LODGroupData, read by culling.
struct LODGroupCullingData {
  float3 worldReferencePoint;
  int32_t lodCount;
  float lodEndDistancesSq[kMaxLodLevels];  // (worldSpaceSize / height)^2
  float fadeWidths[kMaxLodLevels];         // distance units; 0 = no fade band
  float worldSpaceSize;
  uint8_t continuousFadeLevels[kMaxLodLevels];  // 1: the level fades continuously
  uint8_t forcedLodMask;                        // nonzero: only these levels
  uint8_t unused93[3];
};
static_assert(sizeof(LODGroupCullingData) == 96);
static_assert(offsetof(LODGroupCullingData, lodCount) == 12);
static_assert(offsetof(LODGroupCullingData, lodEndDistancesSq) == 16);
static_assert(offsetof(LODGroupCullingData, fadeWidths) == 48);
static_assert(offsetof(LODGroupCullingData, worldSpaceSize) == 80);
static_assert(offsetof(LODGroupCullingData, continuousFadeLevels) == 84);
static_assert(offsetof(LODGroupCullingData, forcedLodMask) == 92);

// fadeModes of UpdateLODGroupDataJob; any value but these two makes every
// level fade by distance.
enum : int32_t { kLodFadeModeNone = 0, kLodFadeModeLastLevels = 2 };

// Parallel job over LOD groups (one index per group g). Per-level arrays
// are indexed by lodOffsets[g] + level.
struct UpdateLODGroupDataJobData {
  NativeArray<const GPUInstanceIndex> lodGroupInstances;  // record index of group g
  NativeArray<const uint8_t> unused16;                    // not read
  NativeArray<const int32_t> lodOffsets;
  NativeArray<const int32_t> lodCounts;
  NativeArray<const int32_t> fadeModes;
  NativeArray<const float3> worldReferencePoints;
  NativeArray<const float> worldSpaceSizes;
  NativeArray<const int16_t> rendererCounts;
  NativeArray<const uint8_t> lastLevelFlags;  // bit 0
  NativeArray<const uint8_t> forcedLodMasks;
  NativeArray<const uint8_t> unused160;  // not read
  NativeArray<const int16_t> lodMarkers;
  NativeArray<const float> lodScreenRelativeHeights;
  NativeArray<const float> lodFadeWidths;
  uint8_t crossFadeEnabled;  // bool
  uint8_t unused225[7];
  NativeArray<LODGroupData> lodGroupsData;
  NativeArray<LODGroupCullingData> lodGroupCullingData;
  int32_t* crossFadeRendererTotal;  // added to atomically
};
static_assert(sizeof(UpdateLODGroupDataJobData) == 272);
static_assert(offsetof(UpdateLODGroupDataJobData, unused16) == 16);
static_assert(offsetof(UpdateLODGroupDataJobData, lodOffsets) == 32);
static_assert(offsetof(UpdateLODGroupDataJobData, lodCounts) == 48);
static_assert(offsetof(UpdateLODGroupDataJobData, fadeModes) == 64);
static_assert(offsetof(UpdateLODGroupDataJobData, worldReferencePoints) == 80);
static_assert(offsetof(UpdateLODGroupDataJobData, worldSpaceSizes) == 96);
static_assert(offsetof(UpdateLODGroupDataJobData, rendererCounts) == 112);
static_assert(offsetof(UpdateLODGroupDataJobData, lastLevelFlags) == 128);
static_assert(offsetof(UpdateLODGroupDataJobData, forcedLodMasks) == 144);
static_assert(offsetof(UpdateLODGroupDataJobData, unused160) == 160);
static_assert(offsetof(UpdateLODGroupDataJobData, lodMarkers) == 176);
static_assert(offsetof(UpdateLODGroupDataJobData, lodScreenRelativeHeights) == 192);
static_assert(offsetof(UpdateLODGroupDataJobData, lodFadeWidths) == 208);
static_assert(offsetof(UpdateLODGroupDataJobData, crossFadeEnabled) == 224);
static_assert(offsetof(UpdateLODGroupDataJobData, lodGroupsData) == 232);
static_assert(offsetof(UpdateLODGroupDataJobData, lodGroupCullingData) == 248);
static_assert(offsetof(UpdateLODGroupDataJobData, crossFadeRendererTotal) == 264);

// Parallel job over moved or rescaled groups (one index per group).
struct UpdateLODGroupTransformsJobData {
  UnsafeParallelHashMap lodGroupDataHash;  // EntityId -> record index
  NativeArray<const EntityId> lodGroupIDs;
  NativeArray<const float3> worldReferencePoints;
  NativeArray<const float> worldSpaceSizes;
  uint8_t unused64;
  uint8_t crossFadeEnabled;  // bool
  uint8_t unused66[6];
  NativeList<LODGroupData> lodGroupsData;
  NativeList<LODGroupCullingData> lodGroupCullingData;
};
static_assert(sizeof(UpdateLODGroupTransformsJobData) == 88);
static_assert(offsetof(UpdateLODGroupTransformsJobData, lodGroupIDs) == 16);
static_assert(offsetof(UpdateLODGroupTransformsJobData, worldReferencePoints) == 32);
static_assert(offsetof(UpdateLODGroupTransformsJobData, worldSpaceSizes) == 48);
static_assert(offsetof(UpdateLODGroupTransformsJobData, crossFadeEnabled) == 65);
static_assert(offsetof(UpdateLODGroupTransformsJobData, lodGroupsData) == 72);
static_assert(offsetof(UpdateLODGroupTransformsJobData, lodGroupCullingData) == 80);

// --- direct-call entries ----------------------------------------------------------

// The boolean is reduced to its lowest bit. rendererGroupInstanceMultiHash
// maps EntityId (renderer group) to InstanceHandle, one entry per instance.
using ReallocateInstancesFn = void (*)(int32_t implicitInstanceIndices, const NativeArray<const EntityId>* rendererGroupIDs,
                                       const NativeArray<const uint32_t>* packedRendererData,
                                       const NativeArray<const int32_t>* instanceOffsets,
                                       const NativeArray<const int32_t>* instanceCounts,
                                       InstanceAllocators* instanceAllocators, CPUInstanceData* instanceData,
                                       CPUPerCameraInstanceData* perCameraInstanceData,
                                       CPUSharedInstanceData* sharedInstanceData, NativeArray<InstanceHandle>* instances,
                                       UnsafeParallelHashMap* rendererGroupInstanceMultiHash);
using FreeInstancesFn = void (*)(const NativeArray<const InstanceHandle>* instances,
                                 InstanceAllocators* instanceAllocators, CPUInstanceData* instanceData,
                                 CPUPerCameraInstanceData* perCameraInstanceData,
                                 CPUSharedInstanceData* sharedInstanceData,
                                 UnsafeParallelHashMap* rendererGroupInstanceMultiHash);
using FreeRendererGroupInstancesFn = void (*)(const NativeArray<const EntityId>* rendererGroupsID,
                                              InstanceAllocators* instanceAllocators, CPUInstanceData* instanceData,
                                              CPUPerCameraInstanceData* perCameraInstanceData,
                                              CPUSharedInstanceData* sharedInstanceData,
                                              UnsafeParallelHashMap* rendererGroupInstanceMultiHash);

// Both return a sum of crossFadeRendererCount (of the groups found, of the
// groups released), for the host's running total of cross-fading renderers.
using AllocateOrGetLODGroupDataInstancesFn = int32_t (*)(const NativeArray<const EntityId>* lodGroupsID,
                                                          NativeList<LODGroupData>* lodGroupsData,
                                                          NativeList<LODGroupCullingData>* lodGroupCullingData,
                                                          UnsafeParallelHashMap* lodGroupDataHash,
                                                          NativeList<GPUInstanceIndex>* freeLODGroupDataHandles,
                                                          NativeArray<GPUInstanceIndex>* lodGroupInstances);
using FreeLODGroupDataFn = int32_t (*)(const NativeArray<const EntityId>* destroyedLODGroupsID,
                                       NativeList<LODGroupData>* lodGroupsData, UnsafeParallelHashMap* lodGroupDataHash,
                                       NativeList<GPUInstanceIndex>* freeLODGroupDataHandles);

}  // namespace skarp
