/*
 * Builds the planes, splits and context that describe a camera, directional shadow or spot shadow
 * view, then carries them through the library's culling setup into the data of a culling job. A
 * request owns its planes and splits in vectors, and its context only points at them. The expected
 * order is to build a request, run the setup, make the job data, run the job and only then dispose
 * of the setup, because the job data borrows the setup's lists.
 */
#include "culling_requests.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "array_view.h"
#include "host_functions.h"
#include "job_runner.h"
#include "vector_operations.h"

namespace skarp::host {
namespace {

constexpr AllocatorHandle kTempJob = {kAllocatorTempJob, 0};

// Inside is where the normal points; the plane passes through `point`.
Plane PlaneThrough(float3 normal, float3 point) {
  const float3 n = Normalize(normal);
  return {n, -Dot(n, point)};
}

// For a perspective view this is the half height at depth 1, which SliceCorners multiplies by the
// depth; for an orthographic view it is the same at any depth.
float HalfHeight(const Camera& view) {
  return view.orthographic ? view.orthographicSize : std::tan(view.fieldOfView * 0.5f * 3.14159265f / 180.0f);
}

// Corners of the view's slice between the depths `from` and `to`.
std::array<float3, 8> SliceCorners(const Camera& view, float from, float to) {
  std::array<float3, 8> corners;
  size_t k = 0;
  for (float depth : {from, to}) {
    const float h = view.orthographic ? view.orthographicSize : HalfHeight(view) * depth;
    const float w = h * view.Aspect();
    for (float sy : {-1.0f, 1.0f}) {
      for (float sx : {-1.0f, 1.0f}) {
        corners[k++] = view.position + depth * view.forward + (sx * w) * view.right + (sy * h) * view.up;
      }
    }
  }
  return corners;
}

// Takes the average of the corners as centre and the distance to the farthest one as radius. The
// sphere encloses all eight corners but need not be the smallest that does.
void BoundingSphere(const std::array<float3, 8>& points, float3* center, float* radius) {
  float3 sum = {0, 0, 0};
  for (const float3& p : points) sum = sum + p;
  *center = (1.0f / static_cast<float>(points.size())) * sum;
  float r = 0;
  for (const float3& p : points) r = std::max(r, std::sqrt(Dot(p - *center, p - *center)));
  *radius = r;
}

// Depends only on the kind of projection; field of view, aspect and clip distances do not enter.
float4x4 Projection(bool orthographic) {
  float4x4 m = {};
  m.c0.x = m.c1.y = 1;
  if (orthographic) {
    m.c2.z = -0.01f;
    m.c3.w = 1;  // bottom row (0, 0, 0, 1)
  } else {
    m.c2.z = -1.0f;
    m.c2.w = -1;  // bottom row (0, 0, -1, 0)
    m.c3.z = -0.6f;
  }
  return m;
}

ViewSplit SplitOf(const Camera& view, int32_t firstPlane, int32_t planeCount) {
  ViewSplit split = {};
  BoundingSphere(SliceCorners(view, view.nearPlane, view.farPlane), &split.boundCenter, &split.boundRadius);
  split.firstPlane = firstPlane;
  split.planeCount = planeCount;
  split.blendCullingFactor = 1.0f;
  split.projection = Projection(view.orthographic);
  return split;
}

void SetView(BatchCullingContext& context, const Camera& view, int32_t viewKind) {
  // Clears the whole context, including the plane and split views and the receiver plane range.
  // Callers must therefore set those after this call, not before.
  context = {};
  context.orthographic = view.orthographic ? 1 : 0;
  context.fieldOfView = view.fieldOfView;
  context.orthographicSize = view.orthographicSize;
  context.pixelHeight = view.height;
  context.viewToWorld = view.ViewToWorld();
  context.viewKind = viewKind;
}

template <class T>
void FreeList(NativeList<T>& list) {
  if (list.list == nullptr) return;
  HostFunctions& functions = HostFunctions::Instance();
  // The elements go back to the allocator recorded in the list, the header to the temp-job one.
  // The data must go first, since the header holds its pointer and allocator. Clearing the pointer
  // makes a second disposal of the same setup do nothing.
  functions.Free(list.list->data, list.list->allocator);
  functions.Free(list.list, kTempJob);
  list.list = nullptr;
}

}  // namespace

const BatchCullingContext* CullingRequest::Context() {
  // Points the context at the vectors as they are now. Adding planes or splits can move their
  // storage, and copying a request leaves the copy's context aimed at the source, so this has to
  // run after the last change and before the context is used.
  context.planes = ArrayView(planes);
  context.splits = ArrayView(splits);
  return &context;
}

CullingRequest CameraRequest(const Camera& camera) {
  CullingRequest request;
  SetCameraRequest(camera, request);
  return request;
}

void SetCameraRequest(const Camera& camera, CullingRequest& request) {
  const std::array<Plane, 6> planes = camera.FrustumPlanes();
  // Assigning instead of building new vectors lets a request that is refilled every frame keep its
  // storage.
  request.planes.assign(planes.begin(), planes.end());
  request.splits.assign(1, SplitOf(camera, 0, 6));
  SetView(request.context, camera, kViewKindCamera);
  request.Context();
}

CullingRequest DirectionalShadowRequest(const Camera& camera, float3 lightDirection, const CascadeOptions& options) {
  CullingRequest request;
  SetDirectionalShadowRequest(camera, lightDirection, options, request);
  return request;
}

void SetDirectionalShadowRequest(const Camera& camera, float3 lightDirection, const CascadeOptions& options,
                                 CullingRequest& request) {
  request.planes.clear();
  request.splits.clear();
  // Only the light's axes matter here, so it stands at the origin; each cascade's box is placed
  // around its own slice of the camera's view.
  const Camera light = Camera::LookingAlong({0, 0, 0}, lightDirection);
  const float3 toLight = -light.forward;
  float from = camera.nearPlane;
  for (float end : options.splitEnds) {
    // Split ends are fractions of the range from near to far. With near 1, far 101 and ends 0.1,
    // 0.5 and 1, the slices are 1 to 11, 11 to 51 and 51 to 101. The ends should ascend, as each
    // slice begins where the previous one stopped.
    const float to = camera.nearPlane + end * (camera.farPlane - camera.nearPlane);
    ViewSplit split = {};
    BoundingSphere(SliceCorners(camera, from, to), &split.boundCenter, &split.boundRadius);
    const float3 c = split.boundCenter;
    const float r = split.boundRadius;
    // Read before this cascade's six planes are added, so the cascades start at 0, 6, 12 and so
    // on.
    split.firstPlane = static_cast<int32_t>(request.planes.size());
    split.planeCount = 6;
    split.blendCullingFactor = options.blendCullingFactor;
    split.projection = Projection(true);
    request.planes.push_back(PlaneThrough(light.right, c - r * light.right));
    request.planes.push_back(PlaneThrough(-light.right, c + r * light.right));
    request.planes.push_back(PlaneThrough(light.up, c - r * light.up));
    request.planes.push_back(PlaneThrough(-light.up, c + r * light.up));
    // The plane facing the light is pushed casterReach beyond the sphere, so that objects outside
    // the slice that can still cast a shadow into it are kept. With radius 10 and reach 100 it
    // lies 110 from the centre, while the other five lie 10 away.
    request.planes.push_back(PlaneThrough(light.forward, c + (r + options.casterReach) * toLight));
    request.planes.push_back(PlaneThrough(-light.forward, c + r * light.forward));
    request.splits.push_back(split);
    from = to;
  }
  SetView(request.context, light, kViewKindLightShadow);
  // The light was made by LookingAlong, which leaves it perspective, so the flag is set by hand to
  // match the box-shaped splits.
  request.context.orthographic = 1;
  if (options.receiverPlanes) {
    // The camera's planes follow those of all cascades, outside any split's range. With four
    // cascades they start at index 24.
    request.context.firstReceiverPlane = static_cast<int32_t>(request.planes.size());
    for (const Plane& plane : camera.FrustumPlanes()) request.planes.push_back(plane);
    request.context.receiverPlaneCount = 6;
  }
  request.Context();
}

CullingRequest SpotShadowRequest(const Camera& camera, const Camera& light) {
  CullingRequest request;
  const std::array<Plane, 6> planes = light.FrustumPlanes();
  request.planes.assign(planes.begin(), planes.end());
  request.splits.push_back(SplitOf(light, 0, 6));
  SetView(request.context, light, kViewKindLightShadow);
  // The light's own planes take indices 0 to 5 and the camera's 6 to 11. The single split covers
  // only the first six.
  request.context.firstReceiverPlane = 6;
  for (const Plane& plane : camera.FrustumPlanes()) request.planes.push_back(plane);
  request.context.receiverPlaneCount = 6;
  request.Context();
  return request;
}

// An abort leaves ok false instead of throwing, so callers must check it before using the result.
// The lists the setup fills belong to the caller, who releases them with DisposeCullingSetup.
CullingSetup RunCullingSetup(SetupCullingJobInputFn setup, CullingRequest& request, const LodSettings& lod) {
  CullingSetup result;
  result.ok = JobRunner::Instance().Guarded([&] {
    setup(lod.lodBias, lod.meshLodThreshold, request.Context(), &result.receiverPlanes, &result.receiverSphereCuller,
          &result.frustumPlaneCuller, &result.screenRelativeMetric, &result.meshLodConstant);
  });
  return result;
}

void DisposeCullingSetup(CullingSetup& setup) {
  FreeList(setup.receiverPlanes.planes);
  FreeList(setup.receiverSphereCuller.splitInfos);
  FreeList(setup.frustumPlaneCuller.packets);
  FreeList(setup.frustumPlaneCuller.splitInfos);
}

CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request,
                                  const CullingTables& tables, uint8_t* visibilityMasks, uint8_t* meshLods,
                                  uint8_t* crossFades) {
  CullingJobData data = {};
  const BatchCullingContext& cc = request.context;
  data.viewKind = cc.viewKind;
  // The position is the last column of view-to-world. For a directional shadow request this is the
  // origin, where its light was placed.
  data.cameraPosition = {cc.viewToWorld.c3.x, cc.viewToWorld.c3.y, cc.viewToWorld.c3.z};
  data.lodDistanceScale = setup.screenRelativeMetric * setup.screenRelativeMetric;
  data.meshLodDistanceScale = setup.meshLodConstant * setup.meshLodConstant;
  data.orthographic = cc.orthographic != 0;
  // With every bit set, the mask leaves out no layer.
  data.cullingLayerMask = ~0u;
  const auto view = [](const auto& list) {
    using T = std::remove_pointer_t<decltype(list.list->data)>;
    // Borrows the list's elements without copying and reads through its header, so all four lists
    // must exist and outlive the job.
    return NativeArray<const T>{list.list->data, list.list->length, list.list->allocator};
  };
  data.planePackets = view(setup.frustumPlaneCuller.packets);
  data.frustumSplitInfos = view(setup.frustumPlaneCuller.splitInfos);
  data.receiverPlanes = view(setup.receiverPlanes.planes);
  data.sphereSplitInfos = view(setup.receiverSphereCuller.splitInfos);
  std::memcpy(data.worldToLightRotation, setup.receiverSphereCuller.worldToLightRotation,
              sizeof data.worldToLightRotation);
  data.instanceData = tables.instances;
  data.sharedInstanceData = tables.shared;
  data.lodGroupCullingData = tables.lodGroups;
  data.storedMeshLods = tables.storedMeshLods;
  data.meshLodTransitions = tables.meshLodTransitions;
  // One capacity sizes all three output arrays, so each buffer passed in needs room for that many
  // bytes, however few instances turn out visible.
  const int32_t handles = tables.handleCapacity;
  data.visibilityMasks = {visibilityMasks, handles, {}};
  data.meshLods = {meshLods, handles, {}};
  data.crossFades = {crossFades, handles, {}};
  return data;
}

}  // namespace skarp::host
