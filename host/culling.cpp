/*
 * Builds culling inputs on the host and computes a scalar reference for the split mask. A view
 * becomes a request of inward-facing planes and splits; a setup function turns that into plane
 * packets, receiver planes and sphere data, which then serve both the job data and the reference.
 * Instance rows keep their storage in vectors, and the tables made from them only borrow it. The
 * request, the setup and the rows must therefore outlive the job data, and resizing a vector calls
 * for fresh tables. The setup's lists are released explicitly, after their last use.
 */
#include "culling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "integration/host_functions.h"

namespace skarp::host {
namespace {

// List headers are freed under this allocator, while each element buffer goes back to the
// allocator recorded in its header.
constexpr AllocatorHandle kTempJob = {kAllocatorTempJob, 0};

float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float3 operator*(float s, float3 v) { return {s * v.x, s * v.y, s * v.z}; }
float3 operator-(float3 v) { return {-v.x, -v.y, -v.z}; }
float Dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float3 Cross(float3 a, float3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Needs a non-zero vector: a length of 0 multiplies infinity by 0 and gives NaN components.
float3 Normalize(float3 v) { return (1.0f / std::sqrt(Dot(v, v))) * v; }

// Inside is where the normal points; the plane passes through `point`.
Plane PlaneThrough(float3 normal, float3 point) {
  // Unit length makes the plane equation a distance in world units, which the receiver-length
  // arithmetic below depends on. Normal (0, 0, 2) through (0, 0, 5) becomes (0, 0, 1) with
  // distance -5, so a point at z = 7 evaluates to +2, inside.
  const float3 n = Normalize(normal);
  return {n, -Dot(n, point)};
}

// For a perspective view this is the half height at depth 1, to be scaled by depth; for an
// orthographic one it is the half height at every depth. A 90 degree field of view gives about 1.
float HalfHeight(const View& view) {
  return view.orthographic ? view.orthographicSize : std::tan(view.fieldOfView * 0.5f * 3.14159265f / 180.0f);
}

// Corners of the view's slice between the depths `from` and `to`.
std::vector<float3> SliceCorners(const View& view, float from, float to) {
  // Eight corners result, the four at `from` first. Depth is measured along the forward axis, not
  // along the ray to the corner.
  std::vector<float3> corners;
  for (float depth : {from, to}) {
    const float h = view.orthographic ? view.orthographicSize : HalfHeight(view) * depth;
    const float w = h * view.aspect;
    for (float sy : {-1.0f, 1.0f}) {
      for (float sx : {-1.0f, 1.0f}) {
        corners.push_back(view.position + depth * view.forward + (sx * w) * view.right + (sy * h) * view.up);
      }
    }
  }
  return corners;
}

// The centre is the mean of the points and the radius reaches the farthest of them, so the sphere
// holds them all but need not be the smallest. It needs at least one point, since the mean divides
// by the count.
void BoundingSphere(const std::vector<float3>& points, float3* center, float* radius) {
  float3 sum = {0, 0, 0};
  for (const float3& p : points) sum = sum + p;
  *center = (1.0f / static_cast<float>(points.size())) * sum;
  float r = 0;
  for (const float3& p : points) r = std::max(r, std::sqrt(Dot(p - *center, p - *center)));
  *radius = r;
}

// Only the projection type is reflected here: field of view, aspect and clip distances do not
// enter, so views of the same type share one matrix.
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

// One sphere covers the view's whole depth range. The plane range refers to the request's plane
// array, which the caller fills.
ViewSplit SplitOf(const View& view, int32_t firstPlane, int32_t planeCount) {
  ViewSplit split = {};
  BoundingSphere(SliceCorners(view, view.nearPlane, view.farPlane), &split.boundCenter, &split.boundRadius);
  split.firstPlane = firstPlane;
  split.planeCount = planeCount;
  split.blendCullingFactor = 1.0f;
  split.projection = Projection(view.orthographic);
  return split;
}

// Fills the scalar view fields and the matrix only; the plane and split pointers are set by
// CullingRequest::Context.
void SetView(BatchCullingContext& context, const View& view, int32_t viewKind) {
  context.orthographic = view.orthographic ? 1 : 0;
  context.fieldOfView = view.fieldOfView;
  context.orthographicSize = view.orthographicSize;
  context.pixelHeight = view.pixelHeight;
  context.viewToWorld = ViewToWorld(view);
  context.viewKind = viewKind;
}

template <class T>
void FreeList(NativeList<T>& list) {
  // A null header means nothing to release, which makes a repeated call harmless because the
  // pointer is cleared at the end.
  if (list.list == nullptr) return;
  HostFunctions& functions = HostFunctions::Instance();
  // The buffer goes first, since its address and allocator are read from the header. Other copies
  // of the list still point to the freed header afterwards.
  functions.Free(list.list->data, list.list->allocator);
  functions.Free(list.list, kTempJob);
  list.list = nullptr;
}

}  // namespace

View LookingAlong(float3 position, float3 forward) {
  View view;
  view.position = position;
  view.forward = Normalize(forward);
  // Close to vertical, the cross product with the y axis shrinks towards zero and could not be
  // normalized, so z takes over as the reference. Forward (0, 1, 0) uses z; forward (0, 0, 1)
  // keeps y and gives right (1, 0, 0) and up (0, 1, 0).
  const float3 worldUp = std::fabs(view.forward.y) > 0.99f ? float3{0, 0, 1} : float3{0, 1, 0};
  view.right = Normalize(Cross(worldUp, view.forward));
  // No normalizing is needed: forward and right are already unit length and perpendicular.
  view.up = Cross(view.forward, view.right);
  return view;
}

// Six planes with normals pointing inwards, in the order left, right, bottom, top, near, far.
// Callers rely on the count of six when they set plane ranges.
std::vector<Plane> FrustumPlanes(const View& v) {
  const float3 p = v.position;
  if (v.orthographic) {
    const float h = v.orthographicSize, w = h * v.aspect;
    return {PlaneThrough(v.right, p - w * v.right),   PlaneThrough(-v.right, p + w * v.right),
            PlaneThrough(v.up, p - h * v.up),         PlaneThrough(-v.up, p + h * v.up),
            PlaneThrough(v.forward, p + v.nearPlane * v.forward), PlaneThrough(-v.forward, p + v.farPlane * v.forward)};
  }
  // The perspective side planes all pass through the eye, with normals tilted forward by the
  // half-angle tangent. With tanH = 1 the left normal is right + forward: a point 3 to the left at
  // depth 3 gives -3 + 3 = 0, exactly on the edge.
  const float tanV = HalfHeight(v), tanH = tanV * v.aspect;
  return {PlaneThrough(v.right + tanH * v.forward, p),  PlaneThrough(-v.right + tanH * v.forward, p),
          PlaneThrough(v.up + tanV * v.forward, p),     PlaneThrough(-v.up + tanV * v.forward, p),
          PlaneThrough(v.forward, p + v.nearPlane * v.forward), PlaneThrough(-v.forward, p + v.farPlane * v.forward)};
}

// The axes and the position are the columns, so view-space +z maps to the forward direction.
float4x4 ViewToWorld(const View& v) {
  return {{v.right.x, v.right.y, v.right.z, 0},
          {v.up.x, v.up.y, v.up.z, 0},
          {v.forward.x, v.forward.y, v.forward.z, 0},
          {v.position.x, v.position.y, v.position.z, 1}};
}

// Points the context at the vectors' current storage. Adding planes or splits can move that
// storage, so this has to run again after such a change and before the context is read.
const BatchCullingContext* CullingRequest::Context() {
  context.planes = {planes.data(), static_cast<int32_t>(planes.size()), {}};
  context.splits = {splits.data(), static_cast<int32_t>(splits.size()), {}};
  return &context;
}

CullingRequest CameraRequest(const View& camera) {
  CullingRequest request;
  request.planes = FrustumPlanes(camera);
  request.splits.push_back(SplitOf(camera, 0, 6));
  SetView(request.context, camera, kViewKindCamera);
  request.Context();
  return request;
}

// Each cascade gets a sphere around its slice of the camera frustum and six planes forming a
// light-aligned box around that sphere. All cascades append to one plane array, so each split
// records its start before pushing its own planes.
CullingRequest DirectionalShadowRequest(const View& camera, float3 lightDirection, const CascadeOptions& options) {
  CullingRequest request;
  const View light = LookingAlong({0, 0, 0}, lightDirection);
  const float3 toLight = -light.forward;
  float from = camera.nearPlane;
  for (float end : options.splitEnds) {
    // Split ends are fractions of the near-to-far range. With near 1 and far 101, ends of 0.1 and
    // 1.0 give slices from 1 to 11 and from 11 to 101; they should ascend, as each slice starts
    // where the last one ended.
    const float to = camera.nearPlane + end * (camera.farPlane - camera.nearPlane);
    ViewSplit split = {};
    BoundingSphere(SliceCorners(camera, from, to), &split.boundCenter, &split.boundRadius);
    const float3 c = split.boundCenter;
    const float r = split.boundRadius;
    split.firstPlane = static_cast<int32_t>(request.planes.size());
    split.planeCount = 6;
    split.blendCullingFactor = options.blendCullingFactor;
    split.projection = Projection(true);
    request.planes.push_back(PlaneThrough(light.right, c - r * light.right));
    request.planes.push_back(PlaneThrough(-light.right, c + r * light.right));
    request.planes.push_back(PlaneThrough(light.up, c - r * light.up));
    request.planes.push_back(PlaneThrough(-light.up, c + r * light.up));
    // The box is extended only towards the light, so casters outside the sphere can still throw
    // shadows into it. With r = 10 and a reach of 50 this plane lies 60 from the centre, the
    // opposite one 10.
    request.planes.push_back(PlaneThrough(light.forward, c + (r + options.casterReach) * toLight));
    request.planes.push_back(PlaneThrough(-light.forward, c + r * light.forward));
    request.splits.push_back(split);
    from = to;
  }
  SetView(request.context, light, kViewKindLightShadow);
  // The planes above describe parallel light whatever the light view's own flag holds, so the
  // context is set to match them.
  request.context.orthographic = 1;
  if (options.receiverPlanes) {
    // Receiver planes follow the planes of all the cascades and belong to no split: with four
    // cascades they start at index 24.
    request.context.firstReceiverPlane = static_cast<int32_t>(request.planes.size());
    for (const Plane& plane : FrustumPlanes(camera)) request.planes.push_back(plane);
    request.context.receiverPlaneCount = 6;
  }
  request.Context();
  return request;
}

CullingRequest SpotShadowRequest(const View& camera, const View& light) {
  CullingRequest request;
  request.planes = FrustumPlanes(light);
  request.splits.push_back(SplitOf(light, 0, 6));
  SetView(request.context, light, kViewKindLightShadow);
  // The light's own frustum takes indices 0 to 5, so the camera's planes start at 6.
  request.context.firstReceiverPlane = 6;
  for (const Plane& plane : FrustumPlanes(camera)) request.planes.push_back(plane);
  request.context.receiverPlaneCount = 6;
  request.Context();
  return request;
}

// Refreshes the request's pointers just before the call. The lists in the result are to be
// released with DisposeCullingSetup.
CullingSetup RunCullingSetup(SetupCullingJobInputFn setup, CullingRequest& request, const LodSettings& lod) {
  CullingSetup result;
  setup(lod.lodBias, lod.meshLodThreshold, request.Context(), &result.receiverPlanes, &result.receiverSphereCuller,
        &result.frustumPlaneCuller, &result.screenRelativeMetric, &result.meshLodConstant);
  return result;
}

// Afterwards the setup can no longer feed MakeCullingJobData, which reads through these list
// headers.
void DisposeCullingSetup(CullingSetup& setup) {
  FreeList(setup.receiverPlanes.planes);
  FreeList(setup.receiverSphereCuller.splitInfos);
  FreeList(setup.frustumPlaneCuller.packets);
  FreeList(setup.frustumPlaneCuller.splitInfos);
}

// --- reference ---------------------------------------------------------------------

namespace {

// True only when the box lies wholly behind the plane: the radius is its reach along the normal,
// so the sum belongs to the most inward corner. For the plane x >= 0 and extent 1, a centre at x =
// -1.5 gives -0.5, outside; at x = -1 it gives 0, which counts as inside.
bool Outside(const Plane& p, const AABB& box) {
  const float3 c = box.center, e = box.extents;
  const float distance = p.normal.x * c.x + p.normal.y * c.y + p.normal.z * c.z + p.distance;
  const float radius = std::fabs(p.normal.x) * e.x + std::fabs(p.normal.y) * e.y + std::fabs(p.normal.z) * e.z;
  return distance + radius < 0;
}

}  // namespace

// Bit i stands for split i. The box is tested against each split's planes first; the cascade
// spheres can then only clear bits, as the two masks are combined with AND.
uint32_t ReferenceSplitMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box,
                            bool withSpheres) {
  const auto receivers = Contents(setup.receiverPlanes.planes);
  const auto spheres = Contents(setup.receiverSphereCuller.splitInfos);
  uint32_t mask = 0;
  for (size_t i = 0; i < request.splits.size(); ++i) {
    const ViewSplit& split = request.splits[i];
    bool visible = true;
    for (int32_t k = 0; k < split.planeCount; ++k) visible = visible && !Outside(request.planes[split.firstPlane + k], box);
    // Without spheres the receiver planes cull the box directly. With spheres they must not,
    // because a caster outside the receivers can still shadow them; they bound the shadow's length
    // further down instead.
    if (spheres.empty()) {
      for (const Plane& p : receivers) visible = visible && !Outside(p, box);
    }
    // Bit positions wrap at 32, so split 32 shares bit 0; the sphere mask wraps the same way.
    if (visible) mask |= 1u << (i % 32);
  }
  if (mask == 0 || spheres.empty() || !withSpheres) return mask;

  // Cascade spheres in the light's frame; the shadow reaches along the
  // light's forward axis (the rotation's third row) to the nearest receiver.
  const float3* rot = setup.receiverSphereCuller.worldToLightRotation;
  const float3 c = box.center, e = box.extents;
  // From here on the box is treated as the sphere around it, with the half diagonal as radius.
  const float r = std::sqrt(Dot(e, e));
  const float3 p = {c.x * rot[0].x + c.y * rot[1].x + c.z * rot[2].x, c.x * rot[0].y + c.y * rot[1].y + c.z * rot[2].y,
                    c.x * rot[0].z + c.y * rot[1].z + c.z * rot[2].z};
  const float3 f = {rot[0].z, rot[1].z, rot[2].z};
  // Without a usable receiver plane the shadow stays infinitely long.
  float length = std::numeric_limits<float>::infinity();
  for (const Plane& plane : receivers) {
    // The floor of 0.001 avoids a division by zero when the light runs parallel to the plane.
    const float cosA = std::max(std::fabs(Dot(f, plane.normal)), 0.001f);
    const float sinA = std::sqrt(std::max(1 - cosA * cosA, 0.0f));
    // Distance along the light until the bounding sphere's shadow has passed the plane. With the
    // centre 5 from the plane, r = 1, cosA = 0.6 and sinA = 0.8 this is (5 + 0.8) / 0.6, about
    // 9.67.
    const float candidate = (Dot(plane.normal, c) + plane.distance + sinA * r) / cosA;
    if (!std::isnan(candidate)) length = std::min(length, candidate);
  }
  // A caster already behind a plane can give a negative value; its shadow then ends where it
  // starts.
  length = std::max(length, 0.0f);
  uint32_t sphereMask = 0;
  for (size_t i = 0; i < spheres.size(); ++i) {
    const float3 d = p - spheres[i].lightSpaceCenter;
    const float R = r + spheres[i].radius;
    // What the light-space x and y offsets leave of the summed radii squared. A negative value
    // means that the swept sphere passes beside the cascade sphere and cannot touch it.
    const float rem = R * R - (d.x * d.x + d.y * d.y);
    if (rem < 0) continue;
    // A caster beyond the cascade along the light throws its shadow further away. With R = 5 and a
    // sideways offset of 3, rem is 16: d.z = 5 is rejected as 25 > 16, while d.z = -50 is kept
    // because its shadow heads towards the sphere.
    if (d.z > 0 && d.z * d.z > rem) continue;
    sphereMask |= 1u << (i % 32);
    // Radius within which the caster's centre must stay for the whole caster to lie in the
    // blend-reduced sphere. It has to be positive before it is squared, or a caster too large to
    // fit would pass as contained.
    const float inner = spheres[i].radius * spheres[i].blendCullingFactor - r;
    if (inner > 0) {
      const float nearSq = d.x * d.x + d.y * d.y + d.z * d.z;
      const float endZ = d.z + length;
      const float farEndSq = d.x * d.x + d.y * d.y + endZ * endZ;
      const float farSq = std::isnan(farEndSq) ? nearSq : std::max(nearSq, farEndSq);
      // If both ends of the shadow's path fit, the whole path fits, and later cascades are not
      // needed; split order therefore matters. With radius 10, factor 0.8 and r = 1, inner is 7;
      // for d = (0, 0, -3) and length 5 the ends lie at -3 and 2, so 49 > 9 stops the loop. An
      // infinite length never does.
      if (inner * inner > farSq) break;
    }
  }
  return mask & sphereMask;
}

// --- instance rows -------------------------------------------------------------------

InstanceRows::InstanceRows(int32_t instances_, int32_t shared_, uint32_t handleSeed)
    : instanceCount(instances_), sharedCount(shared_) {
  // One word more than the rows need, so even zero instances leave the bit sets with storage: 64
  // rows give two words.
  const size_t n = static_cast<size_t>(instanceCount), words = (n + 63) / 64 + 1;
  std::vector<int32_t> slots(n);
  std::iota(slots.begin(), slots.end(), 0);
  // Seed 0 keeps handles in row order; another seed scatters them, so that handle order and row
  // order differ.
  if (handleSeed != 0) std::shuffle(slots.begin(), slots.end(), std::mt19937(handleSeed));
  // Handles are even numbers, and the odd entries and the last one stay -1 as unused handles.
  // Slots {2, 0, 1} give handles {4, 0, 2}, with entries 4, 0 and 2 of the seven leading to rows
  // 0, 1 and 2.
  instanceIndices.assign(2 * n + 1, -1);
  for (size_t i = 0; i < n; ++i) {
    instances.push_back(2 * slots[i]);
    instanceIndices[2 * slots[i]] = static_cast<int32_t>(i);
  }
  sharedInstances.assign(n, 0);
  worldAABBs.assign(n, AABB{{0, 0, 0}, {1, 1, 1}});
  tetrahedronIndices.assign(n, -1);
  meshLodSettings.assign(n, MeshLodSettings{-1, 0.0f});
  flippedWords.assign(words, 0), movedWords.assign(words, 0), prevMovedWords.assign(words, 0);
  auxiliaryWords.assign(words, 0);
  storedMeshLods.assign(n, 255), meshLodTransitions.assign(n, 255);

  // At least one shared row is stored even for a count of 0, which keeps the modulo in
  // AssignShared and its row access valid.
  const size_t s = static_cast<size_t>(std::max(sharedCount, 1));
  sharedIndices.resize(s), sharedHandles.resize(s);
  std::iota(sharedIndices.begin(), sharedIndices.end(), 0);
  std::iota(sharedHandles.begin(), sharedHandles.end(), 0);
  rendererGroupIDs.assign(s, 0), meshIDs.assign(s, 0);
  materialIDArrays.assign(s, SmallEntityIdArray{});
  localAABBs.assign(s, AABB{{0, 0, 0}, {0.5f, 0.5f, 0.5f}});
  flags.assign(s, SharedInstanceFlags{0, 0});
  lodGroupAndMasks.assign(s, kNoLodGroup);
  meshLodInfos.assign(s, MeshLodInfo{1, 1.0f, 0.0f});
  layers.assign(s, 0), refCounts.assign(s, 0);
  for (size_t j = 0; j < s; ++j) rendererGroupIDs[j] = static_cast<EntityId>(j + 1);
  AssignShared({});
}

// Recounts the references from zero, so it can be called again with another mapping. An empty
// mapping deals rows out in turn: five instances over two shared rows give 0, 1, 0, 1, 0 and
// counts of 3 and 2. Otherwise it needs one valid shared row per instance.
void InstanceRows::AssignShared(const std::vector<int32_t>& sharedOf) {
  std::fill(refCounts.begin(), refCounts.end(), 0);
  for (int32_t i = 0; i < instanceCount; ++i) {
    const int32_t j = sharedOf.empty() ? i % std::max(sharedCount, 1) : sharedOf[i];
    sharedInstances[i] = sharedHandles[j];
    ++refCounts[j];
  }
}

// The table borrows this object's vectors, so writes through it land there. The count cell and the
// list header are members because the table holds their addresses; each call resets them,
// discarding any change made through an earlier table.
CPUInstanceData InstanceRows::Table() {
  instanceCountCell_ = instanceCount;
  instanceIndicesHeader_ = {instanceIndices.data(), HandleCapacity(), HandleCapacity(), {kAllocatorNone, 0}, 0};
  const auto bits = [&](std::vector<uint64_t>& words) {
    InstanceBitSet set = {};
    // The capacity covers all the words, spare one included, so it exceeds the instance count.
    set.bitCapacity = static_cast<int32_t>(words.size() * 64);
    set.words = {words.data(), static_cast<int32_t>(words.size()), {}};
    return set;
  };
  CPUInstanceData table = {};
  table.instanceCount = {&instanceCountCell_, 1, {}};
  table.instanceIndices = {&instanceIndicesHeader_};
  table.instances = {instances.data(), instanceCount, {}};
  table.sharedInstances = {sharedInstances.data(), instanceCount, {}};
  table.flippedBits = bits(flippedWords);
  table.worldAABBs = {worldAABBs.data(), instanceCount, {}};
  table.tetrahedronIndices = {tetrahedronIndices.data(), instanceCount, {}};
  table.movedBits = bits(movedWords);
  table.prevFrameMovedBits = bits(prevMovedWords);
  table.auxiliaryBits = bits(auxiliaryWords);
  table.meshLodSettings = {meshLodSettings.data(), instanceCount, {}};
  return table;
}

CPUSharedInstanceData InstanceRows::SharedTable() {
  sharedCountCell_ = sharedCount;
  // The handle list takes its length from the vector, which holds one entry even when the
  // published row count is 0.
  const int32_t handles = static_cast<int32_t>(sharedIndices.size());
  sharedIndicesHeader_ = {sharedIndices.data(), handles, handles, {kAllocatorNone, 0}, 0};
  CPUSharedInstanceData table = {};
  table.instanceCount = {&sharedCountCell_, 1, {}};
  table.instanceIndices = {&sharedIndicesHeader_};
  table.instances = {sharedHandles.data(), sharedCount, {}};
  table.rendererGroupIDs = {rendererGroupIDs.data(), sharedCount, {}};
  table.materialIDArrays = {materialIDArrays.data(), sharedCount, {}};
  table.meshIDs = {meshIDs.data(), sharedCount, {}};
  table.localAABBs = {localAABBs.data(), sharedCount, {}};
  table.flags = {flags.data(), sharedCount, {}};
  table.lodGroupAndMasks = {lodGroupAndMasks.data(), sharedCount, {}};
  table.meshLodInfos = {meshLodInfos.data(), sharedCount, {}};
  table.layers = {layers.data(), sharedCount, {}};
  table.refCounts = {refCounts.data(), sharedCount, {}};
  return table;
}

// The tables' fields without the count cell, the handle-to-row list as an
// array view of its contents.
CPUInstanceDataView InstanceRows::View() {
  const CPUInstanceData t = Table();
  CPUInstanceDataView view;
  view.instanceIndices = {instanceIndices.data(), HandleCapacity(), {}};
  // Copies everything from `instances` to the end in one block, which is correct only while both
  // structs have the same fields in the same order from there on. A field added to one must be
  // added to the other.
  std::memcpy(reinterpret_cast<uint8_t*>(&view) + offsetof(CPUInstanceDataView, instances),
              reinterpret_cast<const uint8_t*>(&t) + offsetof(CPUInstanceData, instances),
              sizeof(CPUInstanceDataView) - offsetof(CPUInstanceDataView, instances));
  return view;
}

CPUSharedInstanceDataView InstanceRows::SharedView() {
  const CPUSharedInstanceData t = SharedTable();
  CPUSharedInstanceDataView view;
  view.instanceIndices = {sharedIndices.data(), static_cast<int32_t>(sharedIndices.size()), {}};
  // The same layout rule applies to the shared table and its view.
  std::memcpy(reinterpret_cast<uint8_t*>(&view) + offsetof(CPUSharedInstanceDataView, instances),
              reinterpret_cast<const uint8_t*>(&t) + offsetof(CPUSharedInstanceData, instances),
              sizeof(CPUSharedInstanceDataView) - offsetof(CPUSharedInstanceDataView, instances));
  return view;
}

// The returned list points to a header stored in this object, so a later call updates lists handed
// out earlier as well.
NativeList<const LODGroupCullingData> InstanceRows::LodGroupList() {
  const int32_t n = static_cast<int32_t>(lodGroups.size());
  lodGroupsHeader_ = {lodGroups.data(), n, n, {kAllocatorNone, 0}, 0};
  return {&lodGroupsHeader_};
}

// Returns the header by value; whoever needs a pointer to it must store it somewhere that lasts as
// long as the list.
UnsafeList<uint8_t> InstanceRows::ByteList(std::vector<uint8_t>& bytes) {
  const int32_t n = static_cast<int32_t>(bytes.size());
  return {bytes.data(), n, n, {kAllocatorNone, 0}, 0};
}

// Sized by handle capacity rather than row count, since handles are sparse and run past the number
// of rows. Entries that a job leaves alone keep `fill`.
CullingOutputs::CullingOutputs(const InstanceRows& rows, uint8_t fill)
    : visibilityMasks(rows.HandleCapacity(), fill), meshLods(rows.HandleCapacity(), fill),
      crossFades(rows.HandleCapacity(), fill) {}

// Each output pointer must have room for the tables' handle capacity in bytes. Only scalar fields
// and the matrix are read from the request's context, so its plane and split pointers need not be
// current here.
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request,
                                  const CullingTables& tables, uint8_t* visibilityMasks, uint8_t* meshLods,
                                  uint8_t* crossFades) {
  CullingJobData data = {};
  const BatchCullingContext& cc = request.context;
  data.viewKind = cc.viewKind;
  data.cameraPosition = {cc.viewToWorld.c3.x, cc.viewToWorld.c3.y, cc.viewToWorld.c3.z};
  // Squared because the LOD end distances are stored squared, which lets distances be compared
  // without a root: a metric of 0.5 becomes 0.25.
  data.lodDistanceScale = setup.screenRelativeMetric * setup.screenRelativeMetric;
  data.meshLodDistanceScale = setup.meshLodConstant * setup.meshLodConstant;
  data.orthographic = cc.orthographic != 0;
  data.cullingLayerMask = ~0u;
  // Wraps a list's current buffer and length without taking ownership. The header must exist, so
  // the setup has to have run and not been disposed.
  const auto view = [](const auto& list) {
    using T = std::remove_pointer_t<decltype(list.list->data)>;
    return NativeArray<const T>{list.list->data, list.list->length, list.list->allocator};
  };
  data.planePackets = view(setup.frustumPlaneCuller.packets);
  data.frustumSplitInfos = view(setup.frustumPlaneCuller.splitInfos);
  data.receiverPlanes = view(setup.receiverPlanes.planes);
  data.sphereSplitInfos = view(setup.receiverSphereCuller.splitInfos);
  // The rotation is copied by value, unlike the lists above, which still refer to the setup's
  // memory.
  std::memcpy(data.worldToLightRotation, setup.receiverSphereCuller.worldToLightRotation,
              sizeof data.worldToLightRotation);
  data.instanceData = tables.instances;
  data.sharedInstanceData = tables.shared;
  data.lodGroupCullingData = tables.lodGroups;
  data.storedMeshLods = tables.storedMeshLods;
  data.meshLodTransitions = tables.meshLodTransitions;
  const int32_t handles = tables.handleCapacity;
  data.visibilityMasks = {visibilityMasks, handles, {}};
  data.meshLods = {meshLods, handles, {}};
  data.crossFades = {crossFades, handles, {}};
  return data;
}

// The outputs must have been sized for these rows, as the handle capacity passed on comes from the
// rows and not from the buffers.
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request, InstanceRows& rows,
                                  CullingOutputs& outputs) {
  return MakeCullingJobData(setup, request, rows.Tables(), outputs.visibilityMasks.data(), outputs.meshLods.data(),
                            outputs.crossFades.data());
}

// Rebuilds every view and header from the vectors as they are now, so call it again after resizing
// any of them.
CullingTables InstanceRows::Tables() {
  return {View(), SharedView(), LodGroupList(), StoredMeshLodsList(), MeshLodTransitionsList(), instanceCount,
          HandleCapacity()};
}

}  // namespace skarp::host
