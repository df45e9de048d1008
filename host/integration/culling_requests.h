// Culling requests as an engine makes them from its cameras (camera.h),
// and the tables the culling job reads:
//
//   auto request = skarp::host::CameraRequest(camera);                // or DirectionalShadowRequest(...)
//   skarp::host::CullingSetup setup = skarp::host::RunCullingSetup(setupFn, request, {.lodBias = 1});
//   skarp::CullingJobData data = skarp::host::MakeCullingJobData(setup, request, tables, visibility, meshLods, fades);
//   jobs.RunParallel(cullingJob, &data, tables.rowCount, {.batch = 256});
//   skarp::host::DisposeCullingSetup(setup);
//
// A request owns its planes and splits; its context points into them.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "camera.h"
#include "skarp/culling.h"
#include "skarp/types.h"

namespace skarp::host {

// --- requests ------------------------------------------------------------------

struct CullingRequest {
  std::vector<Plane> planes;
  std::vector<ViewSplit> splits;
  BatchCullingContext context = {};

  // The context, pointing at this request's planes and splits.
  const BatchCullingContext* Context();
};

// One split holding the camera's six planes and its bounding sphere. The
// second form refills a request the engine keeps, reusing its storage.
CullingRequest CameraRequest(const Camera& camera);
void SetCameraRequest(const Camera& camera, CullingRequest& request);

struct CascadeOptions {
  std::vector<float> splitEnds = {0.1f, 0.25f, 0.5f, 1.0f};  // fractions of the camera's depth range
  float casterReach = 50.0f;  // how far behind a cascade, towards the light, casters still count
  float blendCullingFactor = 0.8f;
  bool receiverPlanes = true;  // the camera's planes, after the splits' planes
};

// A directional light's cascades over the camera's depth range: per split
// a light-aligned box of six planes around the slice's bounding sphere, and
// an orthographic projection.
CullingRequest DirectionalShadowRequest(const Camera& camera, float3 lightDirection, const CascadeOptions& options = {});
void SetDirectionalShadowRequest(const Camera& camera, float3 lightDirection, const CascadeOptions& options,
                                 CullingRequest& request);

// A spot light: one split holding the light's frustum, a perspective
// projection, and the camera's planes as receivers.
CullingRequest SpotShadowRequest(const Camera& camera, const Camera& light);

// --- set-up results --------------------------------------------------------------

struct CullingSetup {
  ReceiverPlanes receiverPlanes = {};
  ReceiverSphereCuller receiverSphereCuller = {};
  FrustumPlaneCuller frustumPlaneCuller = {};
  float screenRelativeMetric = 0, meshLodConstant = 0;
  bool ok = true;  // false when the set-up aborted; the lists it made are still given back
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

// --- the tables culling reads ----------------------------------------------------

// The tables a request culls, as views of an engine's instance tables (or
// of the test fixtures' InstanceRows).
struct CullingTables {
  CPUInstanceDataView instances = {};
  CPUSharedInstanceDataView shared = {};
  NativeList<const LODGroupCullingData> lodGroups = {};
  UnsafeList<uint8_t> storedMeshLods = {}, meshLodTransitions = {};  // per instance row
  int32_t rowCount = 0;        // instance rows to cull
  int32_t handleCapacity = 0;  // length of the per-handle culling outputs
};

// The job data of a request over the tables: the set-up results copied in
// (every receiver plane, squared LOD scales), the camera position from the
// context's view, default switches (every layer, no occlusion test), and
// outputs of tables.handleCapacity bytes each.
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request,
                                  const CullingTables& tables, uint8_t* visibilityMasks, uint8_t* meshLods,
                                  uint8_t* crossFades);

}  // namespace skarp::host
