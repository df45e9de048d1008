// Renderer registration and draw batching: the host's description of a set
// of renderers, the keys and records of draw ranges, draw batches and draw
// instances, the job data of the registration, batching and renderer data
// kernels, and the direct-call entries' signatures.
//
// Instances that share mesh, sub-mesh, mesh LOD level, material, flags and
// draw-range settings go into one draw batch; batches with equal draw-range
// settings form a draw range. All layouts are shared byte for byte.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/hash_map.h"
#include "skarp/instances.h"
#include "skarp/types.h"

namespace skarp {

// Registrations issued by the host's batch renderer; 0 = not registered.
using BatchMeshID = uint32_t;
using BatchMaterialID = uint32_t;

// Material properties packed by the host.
using GPUDrivenPackedMaterialData = uint32_t;
enum : uint32_t {
  kPackedMaterialExclusiveGroup = 1u << 0,  // each renderer group gets batches of its own
  kPackedMaterialMotionVectors = 1u << 1,     // drawFlags value 2: moved instances draw motion vectors
  kPackedMaterialIndirectCapable = 1u << 2,
  kPackedMaterialMeshLodCrossFade = 1u << 3,  // drawFlags value 16: mesh-LOD transitions cross-fade
};

// Bits of GPUDrivenPackedRendererData read by batching (see instances.h for the rest).
enum : uint32_t {
  kPackedRendererRangeFlag = 1u << 1,
  kPackedRendererMotionShift = 15,  // bits 15-16
};

// One sub-mesh at one mesh LOD level. Batches copy four of its words.
struct SubMeshDescriptor {
  int32_t unused0[6];
  int32_t topology;  // word 6
  int32_t word7;
  int32_t indexCount;  // word 8
  int32_t word9;
  int32_t unused40[2];
};
static_assert(sizeof(SubMeshDescriptor) == 48);
static_assert(offsetof(SubMeshDescriptor, topology) == 24);
static_assert(offsetof(SubMeshDescriptor, word7) == 28);
static_assert(offsetof(SubMeshDescriptor, indexCount) == 32);
static_assert(offsetof(SubMeshDescriptor, word9) == 36);

// A set of renderers, as 30 array views. The renderer count is the length
// of rendererGroupID. Arrays are indexed per renderer, per mesh (through
// meshIndex), per material slot (materialsOffset + slot), per material
// (through materialIndex), per sub-mesh descriptor, or per instance slot
// (instancesOffset + instance).
struct GPUDrivenRendererGroupData {
  NativeArray<const EntityId> rendererGroupID;
  NativeArray<const AABB> localBounds;
  NativeArray<const uint8_t> unused2;
  NativeArray<const int32_t> layer;
  NativeArray<const uint32_t> rangeMask;
  NativeArray<const uint8_t> unused5;
  NativeArray<const EntityId> lodGroupID;
  NativeArray<const int32_t> lightmapIndex;  // low 16 bits; 0xFFFF and 0xFFFE: no lightmap
  NativeArray<const uint32_t> packedRendererData;
  NativeArray<const int32_t> rangeValue;
  NativeArray<const int32_t> meshIndex;
  NativeArray<const int16_t> subMeshStartIndex;  // sub-mesh that material slot 0 draws
  NativeArray<const int32_t> materialsOffset;
  NativeArray<const int16_t> materialsCount;
  NativeArray<const int32_t> instancesOffset;
  NativeArray<const int32_t> instancesCount;
  NativeArray<const uint8_t> unused16;
  NativeArray<const MeshLodSettings> meshLodSettings;
  NativeArray<const uint8_t> unused18;
  NativeArray<const float4x4> localToWorldMatrices;  // per instance slot
  NativeArray<const uint8_t> unused20;
  NativeArray<const uint8_t> unused21;
  NativeArray<const EntityId> meshID;  // per mesh from here to subMeshDescriptorsOffset
  NativeArray<const MeshLodInfo> meshLodInfo;
  NativeArray<const int16_t> subMeshCount;
  NativeArray<const int32_t> subMeshDescriptorsOffset;
  // Sub-mesh major: sub-mesh s at level l is entry offset + s * max(1, levelCount) + l.
  NativeArray<const SubMeshDescriptor> subMeshDescriptors;
  NativeArray<const int32_t> materialIndex;  // per material slot
  NativeArray<const EntityId> materialID;    // per material; 0 = missing material
  NativeArray<const GPUDrivenPackedMaterialData> packedMaterialData;  // per material, when not empty
};
static_assert(sizeof(GPUDrivenRendererGroupData) == 480);
static_assert(offsetof(GPUDrivenRendererGroupData, layer) == 48);
static_assert(offsetof(GPUDrivenRendererGroupData, lodGroupID) == 96);
static_assert(offsetof(GPUDrivenRendererGroupData, packedRendererData) == 128);
static_assert(offsetof(GPUDrivenRendererGroupData, meshIndex) == 160);
static_assert(offsetof(GPUDrivenRendererGroupData, instancesCount) == 240);
static_assert(offsetof(GPUDrivenRendererGroupData, meshLodSettings) == 272);
static_assert(offsetof(GPUDrivenRendererGroupData, localToWorldMatrices) == 304);
static_assert(offsetof(GPUDrivenRendererGroupData, meshID) == 352);
static_assert(offsetof(GPUDrivenRendererGroupData, subMeshDescriptors) == 416);
static_assert(offsetof(GPUDrivenRendererGroupData, packedMaterialData) == 464);

// --- keys and records ------------------------------------------------------------

// Draw-range settings. Bytes 1-3, 17-19 and 25-27 are not part of the key
// and are written as 0.
struct RangeKey {
  uint8_t layer;
  uint8_t unused1[3];
  uint32_t rangeMask;
  int32_t motionMode;         // packed renderer bits 15-16
  int32_t shadowCastingMode;  // packed renderer bits 10-11
  uint8_t rangeFlag;          // bool: packed renderer bit 1
  uint8_t unused17[3];
  int32_t rangeValue;
  uint8_t indirectCapable;  // bool: every drawn slot's material has bit 2
  uint8_t unused25[3];
};
static_assert(sizeof(RangeKey) == 28);
static_assert(offsetof(RangeKey, rangeMask) == 4);
static_assert(offsetof(RangeKey, motionMode) == 8);
static_assert(offsetof(RangeKey, shadowCastingMode) == 12);
static_assert(offsetof(RangeKey, rangeFlag) == 16);
static_assert(offsetof(RangeKey, rangeValue) == 20);
static_assert(offsetof(RangeKey, indirectCapable) == 24);

struct DrawRange {
  RangeKey key;
  int32_t drawCount;   // batches of the range that hold instances
  int32_t drawOffset;  // position of the range's first batch in the batch order
};
static_assert(sizeof(DrawRange) == 36);
static_assert(offsetof(DrawRange, drawCount) == 28);
static_assert(offsetof(DrawRange, drawOffset) == 32);

// drawFlags: always 0x60, plus values from the material's packed data.
enum : int32_t {
  kDrawFlagsBase = 0x60,
  kDrawFlagMotionVectors = 2,
  kDrawFlagExclusiveGroup = 8,
  kDrawFlagMeshLodCrossFade = 16,
};

// batchKey: always 1, plus the instance kind and the lighting mode.
enum : int32_t {
  kBatchKeyBase = 1,
  kBatchKeyAlternateKind = 2,
  kBatchKeyProbeLit = 4,
  kBatchKeyLightmapped = 8,
};

struct DrawKey {
  BatchMeshID meshID;
  int32_t subMeshIndex;
  int32_t meshLod;  // -1 when the mesh has fewer than 2 LOD levels
  BatchMaterialID materialID;
  int32_t drawFlags;
  EntityId exclusiveGroupID;  // the renderer group when material bit 0 is set, else 0
  int32_t batchKey;
  RangeKey range;
  int32_t lightmapIndex;  // all 32 bits
};
static_assert(sizeof(DrawKey) == 60);
static_assert(offsetof(DrawKey, subMeshIndex) == 4);
static_assert(offsetof(DrawKey, meshLod) == 8);
static_assert(offsetof(DrawKey, materialID) == 12);
static_assert(offsetof(DrawKey, drawFlags) == 16);
static_assert(offsetof(DrawKey, exclusiveGroupID) == 20);
static_assert(offsetof(DrawKey, batchKey) == 24);
static_assert(offsetof(DrawKey, range) == 28);
static_assert(offsetof(DrawKey, lightmapIndex) == 56);

struct DrawBatch {
  DrawKey key;
  int32_t instanceCount;
  int32_t instanceOffset;  // first instance slot of the batch, set by AssignDrawOffsetsJob
  // Copied from the descriptor the batch was created with.
  int32_t topology;
  int32_t descriptorWord9;
  int32_t descriptorWord7;
  int32_t indexCount;
};
static_assert(sizeof(DrawBatch) == 84);
static_assert(offsetof(DrawBatch, instanceCount) == 60);
static_assert(offsetof(DrawBatch, instanceOffset) == 64);
static_assert(offsetof(DrawBatch, topology) == 68);
static_assert(offsetof(DrawBatch, descriptorWord9) == 72);
static_assert(offsetof(DrawBatch, descriptorWord7) == 76);
static_assert(offsetof(DrawBatch, indexCount) == 80);

// One per instance and draw key.
struct DrawInstance {
  DrawKey key;
  InstanceHandle instance;
};
static_assert(sizeof(DrawInstance) == 64);
static_assert(offsetof(DrawInstance, instance) == 60);

// --- registration job data ---------------------------------------------------------

// Parallel, one index per material. Both maps: EntityId -> value, add-if-absent.
struct RegisterMaterialsJobData {
  NativeArray<const EntityId> materialIDs;
  NativeArray<const GPUDrivenPackedMaterialData> packedMaterialDatas;
  NativeArray<const BatchMaterialID> batchMaterialIDs;
  ParallelHashMapWriter batchMaterialHash;
  ParallelHashMapWriter packedMaterialDataHash;
};
static_assert(sizeof(RegisterMaterialsJobData) == 80);
static_assert(offsetof(RegisterMaterialsJobData, batchMaterialHash) == 48);
static_assert(offsetof(RegisterMaterialsJobData, batchMaterialHash) + offsetof(ParallelHashMapWriter, threadIndex) == 56);
static_assert(offsetof(RegisterMaterialsJobData, packedMaterialDataHash) == 64);
static_assert(offsetof(RegisterMaterialsJobData, packedMaterialDataHash) + offsetof(ParallelHashMapWriter, threadIndex) ==
              72);

// Parallel, one index per mesh.
struct RegisterMeshesJobData {
  NativeArray<const EntityId> meshIDs;
  NativeArray<const BatchMeshID> batchMeshIDs;
  ParallelHashMapWriter batchMeshHash;
};
static_assert(sizeof(RegisterMeshesJobData) == 48);
static_assert(offsetof(RegisterMeshesJobData, batchMeshHash) == 32);
static_assert(offsetof(RegisterMeshesJobData, batchMeshHash) + offsetof(ParallelHashMapWriter, threadIndex) == 40);

// Single. The length of materialIDs is the item count; id 0 is skipped.
struct SetPackedMaterialDataJobData {
  NativeArray<const EntityId> materialIDs;
  NativeArray<const GPUDrivenPackedMaterialData> packedMaterialDatas;
  UnsafeParallelHashMap packedMaterialDataHash;  // grows with its own allocator
};
static_assert(sizeof(SetPackedMaterialDataJobData) == 48);
static_assert(offsetof(SetPackedMaterialDataJobData, packedMaterialDataHash) == 32);

// Single. drawBatchIndices has one entry per batch.
struct AssignDrawOffsetsJobData {
  UnsafeParallelHashMap rangeHash;  // RangeKey -> index in drawRanges
  NativeList<DrawRange> drawRanges;
  NativeList<DrawBatch> drawBatches;
  NativeArray<int32_t> drawBatchIndices;
};
static_assert(sizeof(AssignDrawOffsetsJobData) == 48);
static_assert(offsetof(AssignDrawOffsetsJobData, drawRanges) == 16);
static_assert(offsetof(AssignDrawOffsetsJobData, drawBatches) == 24);
static_assert(offsetof(AssignDrawOffsetsJobData, drawBatchIndices) == 32);

// --- renderer data job data -------------------------------------------------------

// Parallel, one index per renderer. No two renderers of one call may share
// a shared row or an instance.
struct WriteRendererDataJobData {
  uint8_t implicitInstanceIndices;  // bool: renderer i owns instance slot i alone
  uint8_t unused1[7];
  GPUDrivenRendererGroupData rendererData;
  uint8_t unused488[16];
  NativeArray<const InstanceHandle> instances;  // per instance slot
  UnsafeParallelHashMap lodGroupDataHash;       // EntityId -> LOD group record index
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedInstanceData;
  CPUPerCameraInstanceData perCameraInstanceData;
};
static_assert(sizeof(WriteRendererDataJobData) == 992);
static_assert(offsetof(WriteRendererDataJobData, rendererData) == 8);
static_assert(offsetof(WriteRendererDataJobData, instances) == 504);
static_assert(offsetof(WriteRendererDataJobData, lodGroupDataHash) == 520);
static_assert(offsetof(WriteRendererDataJobData, instanceData) == 536);
static_assert(offsetof(WriteRendererDataJobData, sharedInstanceData) == 776);
static_assert(offsetof(WriteRendererDataJobData, perCameraInstanceData) == 960);

// Parallel, one index per handle.
struct InstanceHandlesToGPUIndicesJobData {
  NativeArray<const int32_t> kindBaseIndices;  // first GPU index of kind Standard, of kind Alternate
  NativeArray<const InstanceHandle> instances;
  NativeArray<GPUInstanceIndex> gpuInstanceIndices;
};
static_assert(sizeof(InstanceHandlesToGPUIndicesJobData) == 48);
static_assert(offsetof(InstanceHandlesToGPUIndicesJobData, instances) == 16);
static_assert(offsetof(InstanceHandlesToGPUIndicesJobData, gpuInstanceIndices) == 32);

// Parallel, one index per live handle.
struct GatherLodGroupAndMasksJobData {
  NativeArray<const InstanceHandle> instances;
  CPUInstanceDataView instanceData;
  CPUSharedInstanceDataView sharedInstanceData;
  NativeArray<uint32_t> lodGroupAndMasksOut;
};
static_assert(sizeof(GatherLodGroupAndMasksJobData) == 440);
static_assert(offsetof(GatherLodGroupAndMasksJobData, instanceData) == 16);
static_assert(offsetof(GatherLodGroupAndMasksJobData, sharedInstanceData) == 248);
static_assert(offsetof(GatherLodGroupAndMasksJobData, sharedInstanceData) +
                  offsetof(CPUSharedInstanceDataView, lodGroupAndMasks) ==
              360);
static_assert(offsetof(GatherLodGroupAndMasksJobData, lodGroupAndMasksOut) == 424);

// Interpolated light probe: the 27 coefficients of the host's probe record.
struct LightProbeCoefficients {
  float coefficients[27];
};
static_assert(sizeof(LightProbeCoefficients) == 108);

inline constexpr int32_t kLightProbeBatchSize = 8;

// Parallel, one index per batch of 8 positions.
struct InterpolateLightProbesJobData {
  int32_t positionCount;
  int32_t unused4;
  void* query;  // the host's query handle, passed on by value
  uint64_t unused16;
  NativeArray<const float3> positions;
  NativeArray<int32_t> tetrahedronIndices;  // read and written by the host; -1 = none
  NativeArray<LightProbeCoefficients> lightProbes;
  NativeArray<float4> occlusionProbes;
};
static_assert(sizeof(InterpolateLightProbesJobData) == 88);
static_assert(offsetof(InterpolateLightProbesJobData, query) == 8);
static_assert(offsetof(InterpolateLightProbesJobData, positions) == 24);
static_assert(offsetof(InterpolateLightProbesJobData, tetrahedronIndices) == 40);
static_assert(offsetof(InterpolateLightProbesJobData, lightProbes) == 56);
static_assert(offsetof(InterpolateLightProbesJobData, occlusionProbes) == 72);

// --- direct-call entries -------------------------------------------------------------

// The span in which lists reach the host's material classification, called
// as (materials, unsupported, supported, supported packed data) and
// returning the number of unsupported materials it wrote.
struct MaterialSpan {
  void* data;
  int32_t length;
  int32_t zero;
};
static_assert(sizeof(MaterialSpan) == 16);

using ClassifyMaterialsFn = void (*)(const NativeArray<const EntityId>* materialIDs,
                                     const UnsafeParallelHashMap* batchMaterialHash,
                                     NativeList<EntityId>* supportedMaterialIDs,
                                     NativeList<EntityId>* unsupportedMaterialIDs,
                                     NativeList<GPUDrivenPackedMaterialData>* supportedPackedMaterialDatas);
using FindUnsupportedRenderersFn = void (*)(const NativeArray<const EntityId>* unsupportedMaterials,
                                            const NativeArray<const SmallEntityIdArray>* materialIDArrays,
                                            const NativeArray<const EntityId>* rendererGroups,
                                            NativeList<EntityId>* unsupportedRenderers);

// The boolean is reduced to its lowest bit. Maps: batchMeshHash and
// batchMaterialHash EntityId -> registration, packedMaterialDataHash
// EntityId -> packed data, rangeHash RangeKey -> index in drawRanges,
// batchHash DrawKey -> index in drawBatches.
using CreateDrawBatchesFn = void (*)(int32_t implicitInstanceIndices, const NativeArray<const InstanceHandle>* instances,
                                     const GPUDrivenRendererGroupData* rendererData,
                                     const UnsafeParallelHashMap* batchMeshHash,
                                     const UnsafeParallelHashMap* batchMaterialHash,
                                     const UnsafeParallelHashMap* packedMaterialDataHash, UnsafeParallelHashMap* rangeHash,
                                     NativeList<DrawRange>* drawRanges, UnsafeParallelHashMap* batchHash,
                                     NativeList<DrawBatch>* drawBatches, NativeList<DrawInstance>* drawInstances);

// Positions in drawInstances, ascending and without duplicates.
using RemoveDrawInstanceIndicesFn = void (*)(const NativeArray<const int32_t>* drawInstanceIndices,
                                             NativeList<DrawInstance>* drawInstances, UnsafeParallelHashMap* rangeHash,
                                             UnsafeParallelHashMap* batchHash, NativeList<DrawRange>* drawRanges,
                                             NativeList<DrawBatch>* drawBatches);

}  // namespace skarp
