// Instance culling: the culling request the host hands over, the
// ready-to-test structures SetupCullingJobInput builds from it, the
// per-instance culling job, and the per-frame transform upload and bit
// kernels that feed it.
//
// A culling request is one camera view, or one light's shadow view with its
// splits (cascades). All layouts are shared byte for byte with the host.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/instances.h"
#include "skarp/types.h"

namespace skarp {

// --- the request ---------------------------------------------------------------

// dot(normal, p) + distance is the signed distance of p; the positive side
// is the inside.
struct Plane {
  float3 normal;
  float distance;
};
static_assert(sizeof(Plane) == 16);

// One split (cascade) of a request: its bounding sphere and its range of
// culling planes.
struct ViewSplit {
  float3 boundCenter;
  float boundRadius;
  int32_t firstPlane;  // into BatchCullingContext::planes
  int32_t planeCount;
  float blendCullingFactor;  // fraction of the radius that counts as fully covered
  uint32_t unused28;
  float4x4 projection;  // only the bottom row is read
};
static_assert(sizeof(ViewSplit) == 96);
static_assert(offsetof(ViewSplit, boundRadius) == 12);
static_assert(offsetof(ViewSplit, firstPlane) == 16);
static_assert(offsetof(ViewSplit, planeCount) == 20);
static_assert(offsetof(ViewSplit, blendCullingFactor) == 24);
static_assert(offsetof(ViewSplit, projection) == 32);

enum : int32_t {
  kViewKindCamera = 1,
  kViewKindLightShadow = 2,  // receiver planes exist only for this kind
  kViewKindNoSmallMeshCulling = 4,  // this value and above
};

// The host's description of a request; only these fields are read.
struct BatchCullingContext {
  NativeArray<const Plane> planes;  // splits and receiver planes are ranges of it
  NativeArray<const ViewSplit> splits;
  int32_t orthographic;
  uint8_t unused36[12];
  float fieldOfView;  // vertical, degrees
  float orthographicSize;  // replaces the tangent of the half field of view
  int32_t pixelHeight;
  float4x4 viewToWorld;  // column 2: forward axis, column 3: position
  int32_t viewKind;
  uint8_t unused128[36];
  int32_t firstReceiverPlane;
  int32_t receiverPlaneCount;
  uint8_t unused172[4];
};
static_assert(sizeof(BatchCullingContext) == 176);
static_assert(offsetof(BatchCullingContext, splits) == 16);
static_assert(offsetof(BatchCullingContext, orthographic) == 32);
static_assert(offsetof(BatchCullingContext, fieldOfView) == 48);
static_assert(offsetof(BatchCullingContext, orthographicSize) == 52);
static_assert(offsetof(BatchCullingContext, pixelHeight) == 56);
static_assert(offsetof(BatchCullingContext, viewToWorld) == 60);
static_assert(offsetof(BatchCullingContext, viewKind) == 124);
static_assert(offsetof(BatchCullingContext, firstReceiverPlane) == 164);
static_assert(offsetof(BatchCullingContext, receiverPlaneCount) == 168);

// --- what SetupCullingJobInput builds ----------------------------------------------

// Light-facing receiver planes first, then the silhouette planes.
struct ReceiverPlanes {
  NativeList<Plane> planes;
  int32_t lightFacingPlaneCount;
  uint32_t unused12;
};
static_assert(sizeof(ReceiverPlanes) == 16);
static_assert(offsetof(ReceiverPlanes, lightFacingPlaneCount) == 8);

struct ReceiverSphereSplitInfo {
  float3 lightSpaceCenter;
  float radius;
  float blendCullingFactor;
};
static_assert(sizeof(ReceiverSphereSplitInfo) == 20);

// worldToLightRotation is a column-major 3x3 whose columns are the rows of
// the view's rotation; its third row is the light's forward axis.
struct ReceiverSphereCuller {
  NativeList<ReceiverSphereSplitInfo> splitInfos;  // empty when sphere culling is off
  float3 worldToLightRotation[3];                  // columns
  uint32_t unused44;
};
static_assert(sizeof(ReceiverSphereCuller) == 48);
static_assert(offsetof(ReceiverSphereCuller, worldToLightRotation) == 8);

// Four planes in structure-of-arrays form; lane m of every member belongs
// to plane m. A short last packet repeats its last plane.
struct PlanePacket4 {
  float4 normalX, normalY, normalZ, distance;
  float4 absNormalX, absNormalY, absNormalZ;
};
static_assert(sizeof(PlanePacket4) == 112);

// The packets of split i start after the packets of splits 0 .. i-1.
struct FrustumSplitInfo {
  int32_t packetCount;
};
static_assert(sizeof(FrustumSplitInfo) == 4);

struct FrustumPlaneCuller {
  NativeList<PlanePacket4> packets;
  NativeList<FrustumSplitInfo> splitInfos;
};
static_assert(sizeof(FrustumPlaneCuller) == 16);

// Direct call on one thread. The three lists are new allocations from
// TempJob that the host disposes of after the request's culling jobs.
using SetupCullingJobInputFn = void (*)(float lodBias, float meshLodThreshold, const BatchCullingContext* context,
                                        ReceiverPlanes* receiverPlanes, ReceiverSphereCuller* receiverSphereCuller,
                                        FrustumPlaneCuller* frustumPlaneCuller, float* screenRelativeMetric,
                                        float* meshLodConstant);

// --- per-instance culling -------------------------------------------------------

// Values of CullingJob.CalculateLODVisibility.
enum : uint32_t {
  kLodVisible = 255,   // fully visible, no cross-fade
  kLodCulled = 127,    // not drawn
  kLodContinuousFade = 256,  // + the fade value (128-254)
};

// Mesh-LOD transition states: 255 none, 1 towards a coarser level just
// started, 128 towards a finer level just started.
enum : uint8_t {
  kMeshLodNoTransition = 255,
  kMeshLodTransitionCoarser = 1,
  kMeshLodTransitionFiner = 128,
};

// Parallel over instance indices. Writes one visibility, mesh-LOD and
// cross-fade byte per instance handle; an instance that is not drawn gets
// only its visibility byte (0).
struct CullingJobData {
  uint32_t unused0;
  uint8_t emitCrossFadeBit;  // bool
  uint8_t emitMotionBit;     // bool
  uint8_t unused6[2];
  int32_t viewKind;
  float3 cameraPosition;
  float meshLodDistanceScale;  // multiplies squared distances; replaces them when orthographic
  float lodDistanceScale;
  float minScreenRelativeSize;  // 0: no small-mesh culling
  uint8_t orthographic;         // bool
  uint8_t cullLightmappedInstances;  // bool
  uint8_t unused38[2];
  int32_t maximumLODLevel;
  uint32_t cullingLayerMask;
  uint8_t unused48[8];
  uint8_t trackMeshLodTransitions;  // bool
  uint8_t unused57[7];
  NativeArray<const PlanePacket4> planePackets;
  NativeArray<const FrustumSplitInfo> frustumSplitInfos;  // its length is the split count
  NativeArray<const Plane> receiverPlanes;
  NativeArray<const ReceiverSphereSplitInfo> sphereSplitInfos;  // empty: no sphere culling
  float3 worldToLightRotation[3];  // columns
  uint32_t unused164;
  CPUInstanceDataView instanceData;
  CPUSharedInstanceDataView sharedInstanceData;
  NativeList<const LODGroupCullingData> lodGroupCullingData;
  uint64_t occlusionBuffer;  // 0: no occlusion test
  UnsafeList<uint8_t> storedMeshLods;      // per instance index; 255 = none yet
  UnsafeList<uint8_t> meshLodTransitions;  // per instance index
  NativeArray<uint8_t> visibilityMasks;    // per instance handle
  NativeArray<uint8_t> meshLods;
  NativeArray<uint8_t> crossFades;
};
static_assert(sizeof(CullingJobData) == 688);
static_assert(offsetof(CullingJobData, emitCrossFadeBit) == 4);
static_assert(offsetof(CullingJobData, emitMotionBit) == 5);
static_assert(offsetof(CullingJobData, viewKind) == 8);
static_assert(offsetof(CullingJobData, cameraPosition) == 12);
static_assert(offsetof(CullingJobData, meshLodDistanceScale) == 24);
static_assert(offsetof(CullingJobData, lodDistanceScale) == 28);
static_assert(offsetof(CullingJobData, minScreenRelativeSize) == 32);
static_assert(offsetof(CullingJobData, orthographic) == 36);
static_assert(offsetof(CullingJobData, cullLightmappedInstances) == 37);
static_assert(offsetof(CullingJobData, maximumLODLevel) == 40);
static_assert(offsetof(CullingJobData, cullingLayerMask) == 44);
static_assert(offsetof(CullingJobData, trackMeshLodTransitions) == 56);
static_assert(offsetof(CullingJobData, planePackets) == 64);
static_assert(offsetof(CullingJobData, frustumSplitInfos) == 80);
static_assert(offsetof(CullingJobData, receiverPlanes) == 96);
static_assert(offsetof(CullingJobData, sphereSplitInfos) == 112);
static_assert(offsetof(CullingJobData, worldToLightRotation) == 128);
static_assert(offsetof(CullingJobData, instanceData) == 168);
static_assert(offsetof(CullingJobData, instanceData.instances) == 184);
static_assert(offsetof(CullingJobData, instanceData.sharedInstances) == 200);
static_assert(offsetof(CullingJobData, instanceData.worldAABBs) == 248);
static_assert(offsetof(CullingJobData, instanceData.prevFrameMovedBits.words) == 320);
static_assert(offsetof(CullingJobData, instanceData.meshLodSettings) == 384);
static_assert(offsetof(CullingJobData, sharedInstanceData) == 400);
static_assert(offsetof(CullingJobData, sharedInstanceData.flags) == 496);
static_assert(offsetof(CullingJobData, sharedInstanceData.lodGroupAndMasks) == 512);
static_assert(offsetof(CullingJobData, sharedInstanceData.meshLodInfos) == 528);
static_assert(offsetof(CullingJobData, sharedInstanceData.layers) == 544);
static_assert(offsetof(CullingJobData, lodGroupCullingData) == 576);
static_assert(offsetof(CullingJobData, occlusionBuffer) == 584);
static_assert(offsetof(CullingJobData, storedMeshLods) == 592);
static_assert(offsetof(CullingJobData, meshLodTransitions) == 616);
static_assert(offsetof(CullingJobData, visibilityMasks) == 640);
static_assert(offsetof(CullingJobData, meshLods) == 656);
static_assert(offsetof(CullingJobData, crossFades) == 672);

// Mesh-LOD byte: bits 0-5 the level, bit 6 a transition is cross-faded,
// bit 7 its direction.
enum : uint8_t { kMeshLodCrossFading = 64, kMeshLodDirection = 128 };

// Parallel over the indices of one byte array of transition states.
struct AdvanceMeshLodTransitionsJobData {
  float deltaTime;  // seconds
  uint32_t unused4;
  uint8_t* states;
};
static_assert(sizeof(AdvanceMeshLodTransitionsJobData) == 16);
static_assert(offsetof(AdvanceMeshLodTransitionsJobData, states) == 8);

// --- transform upload and per-frame bits --------------------------------------------

// Rows 0-2 of a column-major 4x4, column after column.
struct PackedMatrix3x4 {
  float m00, m10, m20, m01, m11, m21, m02, m12, m22, m03, m13, m23;
};
static_assert(sizeof(PackedMatrix3x4) == 48);

// Parallel over positions in `handles`, in ranges of at most 64.
struct PackInstanceTransformsJobData {
  uint8_t initialUpload;         // bool: every valid handle, two matrices each
  uint8_t writeBoundingSpheres;  // bool
  uint8_t unused2[6];
  NativeArray<const InstanceHandle> handles;  // all bits set: skip
  NativeArray<const float4x4> localToWorlds;
  NativeArray<const float4x4> prevLocalToWorlds;  // read only for an initial upload
  int32_t* uploadCounter;
  CPUSharedInstanceData sharedInstanceData;
  CPUInstanceData instanceData;
  NativeArray<InstanceHandle> uploadHandles;
  NativeArray<PackedMatrix3x4> uploadMatrices;  // per slot; (current, previous) pairs for an initial upload
  NativeArray<float4> uploadSpheres;            // centre xyz, radius w
};
static_assert(sizeof(PackInstanceTransformsJobData) == 536);
static_assert(offsetof(PackInstanceTransformsJobData, writeBoundingSpheres) == 1);
static_assert(offsetof(PackInstanceTransformsJobData, handles) == 8);
static_assert(offsetof(PackInstanceTransformsJobData, localToWorlds) == 24);
static_assert(offsetof(PackInstanceTransformsJobData, prevLocalToWorlds) == 40);
static_assert(offsetof(PackInstanceTransformsJobData, uploadCounter) == 56);
static_assert(offsetof(PackInstanceTransformsJobData, sharedInstanceData) == 64);
static_assert(offsetof(PackInstanceTransformsJobData, instanceData) == 248);
static_assert(offsetof(PackInstanceTransformsJobData, uploadHandles) == 488);
static_assert(offsetof(PackInstanceTransformsJobData, uploadMatrices) == 504);
static_assert(offsetof(PackInstanceTransformsJobData, uploadSpheres) == 520);

// Parallel over 64-bit word indices of the bit sets: ceil(count / 64).
struct AdvanceMovedBitsJobData {
  int32_t outputBase;  // added to every reserved slot
  uint32_t unused4;
  CPUInstanceData instanceData;
  int32_t* stoppedCounter;
  NativeArray<InstanceHandle> stoppedHandles;
};
static_assert(sizeof(AdvanceMovedBitsJobData) == 272);
static_assert(offsetof(AdvanceMovedBitsJobData, instanceData) == 8);
static_assert(offsetof(AdvanceMovedBitsJobData, stoppedCounter) == 248);
static_assert(offsetof(AdvanceMovedBitsJobData, stoppedHandles) == 256);

// Parallel over positions in `handles`, in ranges of at most 64.
struct CollectProbeLitInstancesJobData {
  NativeArray<const InstanceHandle> handles;  // all bits set: skip
  CPUInstanceData instanceData;
  CPUSharedInstanceData sharedInstanceData;
  int32_t* probeCounter;
  NativeArray<InstanceHandle> probeHandles;
  NativeArray<int32_t> probeTetrahedronIndices;
  NativeArray<float3> probePositions;
};
static_assert(sizeof(CollectProbeLitInstancesJobData) == 496);
static_assert(offsetof(CollectProbeLitInstancesJobData, instanceData) == 16);
static_assert(offsetof(CollectProbeLitInstancesJobData, sharedInstanceData) == 256);
static_assert(offsetof(CollectProbeLitInstancesJobData, probeCounter) == 440);
static_assert(offsetof(CollectProbeLitInstancesJobData, probeHandles) == 448);
static_assert(offsetof(CollectProbeLitInstancesJobData, probeTetrahedronIndices) == 464);
static_assert(offsetof(CollectProbeLitInstancesJobData, probePositions) == 480);

}  // namespace skarp
