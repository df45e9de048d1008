// Culling requests as an engine makes them, and the tables the culling
// job reads:
//
//   auto request = skarp::host::CameraRequest(camera);                // or DirectionalShadowRequest(...)
//   skarp::host::CullingSetup setup = skarp::host::RunCullingSetup(setupFn, request, {.lodBias = 1});
//   skarp::host::InstanceRows rows(instanceCount, sharedCount);      // fill rows.worldAABBs, ...
//   skarp::host::CullingOutputs outputs(rows);
//   skarp::CullingJobData data = skarp::host::MakeCullingJobData(setup, request, rows, outputs);
//   jobs.RunParallel(cullingJob, &data, rows.instanceCount, {.batch = 256});
//   skarp::host::DisposeCullingSetup(setup);
//
// A request owns its planes and splits; its context points into them.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarp/culling.h"
#include "skarp/types.h"

namespace skarp::host {

// --- requests ------------------------------------------------------------------

// A camera or a spot light: an orthonormal frame and a projection.
struct View {
  float3 position = {0, 0, 0};
  float3 right = {1, 0, 0}, up = {0, 1, 0}, forward = {0, 0, 1};
  float fieldOfView = 60.0f;  // vertical, degrees
  float aspect = 16.0f / 9.0f;
  float nearPlane = 0.3f, farPlane = 1000.0f;
  bool orthographic = false;
  float orthographicSize = 5.0f;  // half height
  int32_t pixelHeight = 1080;
};

// A frame looking along `forward` (normalised), with `up` as close to the
// world's y axis as the direction allows.
View LookingAlong(float3 position, float3 forward);

// Left, right, bottom, top, near, far: opposite planes in pairs, normals
// pointing inside.
std::vector<Plane> FrustumPlanes(const View& view);
float4x4 ViewToWorld(const View& view);

struct CullingRequest {
  std::vector<Plane> planes;
  std::vector<ViewSplit> splits;
  BatchCullingContext context = {};

  // The context, pointing at this request's planes and splits.
  const BatchCullingContext* Context();
};

// One split holding the view's six planes and its bounding sphere.
CullingRequest CameraRequest(const View& camera);

struct CascadeOptions {
  std::vector<float> splitEnds = {0.1f, 0.25f, 0.5f, 1.0f};  // fractions of the camera's depth range
  float casterReach = 50.0f;  // how far behind a cascade, towards the light, casters still count
  float blendCullingFactor = 0.8f;
  bool receiverPlanes = true;  // the camera's planes, after the splits' planes
};

// A directional light's cascades over the camera's depth range: per split
// a light-aligned box of six planes around the slice's bounding sphere, and
// an orthographic projection.
CullingRequest DirectionalShadowRequest(const View& camera, float3 lightDirection, const CascadeOptions& options = {});

// A spot light: one split holding the light's frustum, a perspective
// projection, and the camera's planes as receivers.
CullingRequest SpotShadowRequest(const View& camera, const View& light);

// --- set-up results --------------------------------------------------------------

struct CullingSetup {
  ReceiverPlanes receiverPlanes = {};
  ReceiverSphereCuller receiverSphereCuller = {};
  FrustumPlaneCuller frustumPlaneCuller = {};
  float screenRelativeMetric = 0, meshLodConstant = 0;
};

struct LodSettings {
  float lodBias = 1.0f;
  float meshLodThreshold = 1.0f;
};

CullingSetup RunCullingSetup(SetupCullingJobInputFn setup, CullingRequest& request, const LodSettings& lod = {});
// Gives the four lists back to TempJob.
void DisposeCullingSetup(CullingSetup& setup);

template <class T>
std::span<const T> Contents(const NativeList<T>& list) {
  return {list.list->data, static_cast<size_t>(list.list->length)};
}

// The split mask of one box, evaluated plane by plane and split by split
// from the request's own planes and the set-up's receiver planes and
// cascade spheres: a straightforward reference for CullingJob.
uint32_t ReferenceSplitMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box,
                            bool withSpheres = true);

// --- the tables culling reads ----------------------------------------------------

// The tables a request culls, as views: from InstanceRows below, or from
// an engine's instance tables.
struct CullingTables {
  CPUInstanceDataView instances = {};
  CPUSharedInstanceDataView shared = {};
  NativeList<const LODGroupCullingData> lodGroups = {};
  UnsafeList<uint8_t> storedMeshLods = {}, meshLodTransitions = {};  // per instance row
  int32_t rowCount = 0;        // instance rows to cull
  int32_t handleCapacity = 0;  // length of the per-handle culling outputs
};

// Instance and shared rows in plain vectors, with the library's tables and
// views over them. Row i of `instanceCount` rows has the standard handle
// handles[i] (2 * slot, slots shuffled when a seed is given) and shared row
// sharedOf[i]; shared row j has shared handle j. The per-camera mesh-LOD
// bytes start at 255.
class InstanceRows {
 public:
  InstanceRows(int32_t instanceCount, int32_t sharedCount, uint32_t handleSeed = 0);
  InstanceRows(const InstanceRows&) = delete;
  InstanceRows& operator=(const InstanceRows&) = delete;

  const int32_t instanceCount, sharedCount;

  // by handle
  std::vector<int32_t> instanceIndices;
  // per instance row
  std::vector<InstanceHandle> instances;
  std::vector<SharedInstanceHandle> sharedInstances;
  std::vector<AABB> worldAABBs;
  std::vector<int32_t> tetrahedronIndices;
  std::vector<MeshLodSettings> meshLodSettings;
  std::vector<uint64_t> flippedWords, movedWords, prevMovedWords, auxiliaryWords;
  std::vector<uint8_t> storedMeshLods, meshLodTransitions;
  // per shared row
  std::vector<int32_t> sharedIndices;
  std::vector<SharedInstanceHandle> sharedHandles;
  std::vector<EntityId> rendererGroupIDs, meshIDs;
  std::vector<SmallEntityIdArray> materialIDArrays;
  std::vector<AABB> localAABBs;
  std::vector<SharedInstanceFlags> flags;
  std::vector<uint32_t> lodGroupAndMasks;
  std::vector<MeshLodInfo> meshLodInfos;
  std::vector<int32_t> layers, refCounts;
  // LOD groups
  std::vector<LODGroupCullingData> lodGroups;

  // Points shared rows at their instances: row i uses shared row sharedOf(i).
  void AssignShared(const std::vector<int32_t>& sharedOf);
  int32_t HandleCapacity() const { return static_cast<int32_t>(instanceIndices.size()); }

  CPUInstanceData Table();
  CPUSharedInstanceData SharedTable();
  CPUInstanceDataView View();
  CPUSharedInstanceDataView SharedView();
  NativeList<const LODGroupCullingData> LodGroupList();
  CullingTables Tables();
  UnsafeList<uint8_t> StoredMeshLodsList() { return ByteList(storedMeshLods); }
  UnsafeList<uint8_t> MeshLodTransitionsList() { return ByteList(meshLodTransitions); }

 private:
  static UnsafeList<uint8_t> ByteList(std::vector<uint8_t>& bytes);
  int32_t instanceCountCell_, sharedCountCell_;
  UnsafeList<int32_t> instanceIndicesHeader_, sharedIndicesHeader_;
  UnsafeList<const LODGroupCullingData> lodGroupsHeader_;
};

// One byte of each output per instance handle.
struct CullingOutputs {
  explicit CullingOutputs(const InstanceRows& rows, uint8_t fill = 0xAB);
  std::vector<uint8_t> visibilityMasks, meshLods, crossFades;
};

// The job data of a request over the rows: the set-up results copied in
// (every receiver plane, squared LOD scales), the camera position from the
// context's view, default switches (every layer, no occlusion test).
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request, InstanceRows& rows,
                                  CullingOutputs& outputs);
// The same over any tables, with outputs of tables.handleCapacity bytes each.
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request,
                                  const CullingTables& tables, uint8_t* visibilityMasks, uint8_t* meshLods,
                                  uint8_t* crossFades);

}  // namespace skarp::host
