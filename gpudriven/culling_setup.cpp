// Turns one culling request into what the per-instance culling tests
// against: the shadow receiver planes (light-facing ones, then silhouette
// planes through the light), every cascade's bounding sphere in the light's
// rotation frame, each split's planes packed four to a packet, and the two
// LOD scale factors.
#include <sleef.h>

#include "../collections/list.h"
#include "skarp/culling.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

constexpr AllocatorHandle kTempAllocator = {kAllocatorTemp, 0};
constexpr AllocatorHandle kTempJobAllocator = {kAllocatorTempJob, 0};
constexpr int32_t kReceiverPlanesInitialCapacity = 4;
constexpr int32_t kClosedFrustumPlaneCount = 6;
constexpr float kDegreesToRadians = 0.017453292f;

// A homogeneous point: w = 0 for a direction (a directional light), 1 for
// a position.
inline float DotHomogeneous(const Plane& plane, float4 point) {
  return Dot(plane.normal, Xyz(point)) + plane.distance * point.w;
}

// Direction towards a directional light, or the position of a light that
// has one. A split whose projection's bottom row is (0, 0, 0, 1) is
// orthographic, which only a directional light has.
float4 LightPoint(const BatchCullingContext& cc) {
  const float4x4& view = cc.viewToWorld;
  if (cc.splits.length > 0) {
    const float4x4& projection = cc.splits.data[0].projection;
    if (projection.c0.w == 0.0f && projection.c1.w == 0.0f && projection.c2.w == 0.0f && projection.c3.w == 1.0f) {
      return {-view.c2.x, -view.c2.y, -view.c2.z, 0.0f};
    }
  }
  return {view.c3.x, view.c3.y, view.c3.z, 1.0f};
}

// The plane constructor's normalisation: the length is taken in double
// precision and a normal too short to have a direction becomes zero.
Plane MakePlane(float3 normal, float distance) {
  const double x = normal.x, y = normal.y, z = normal.z;
  const double length = __builtin_sqrt(x * x + y * y + z * z);
  if (!(length > 1e-5)) return {{0.0f, 0.0f, 0.0f}, distance};
  return {{static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)}, distance};
}

// The plane through the edge where F and B meet and through the light
// point; its positive side holds what is inside both. Returns false for a
// degenerate pair (parallel planes, or the light on the edge).
bool SilhouettePlane(const Plane& f, const Plane& b, float4 light, Plane* out) {
  const float3 l = Xyz(light);
  const float3 edgeTerm = b.normal * f.distance - f.normal * b.distance;
  float3 normal = Cross(Cross(f.normal, b.normal), l) + edgeTerm * light.w;
  float distance = -Dot(edgeTerm, l);
  const float length = Length(normal);
  normal = {normal.x / length, normal.y / length, normal.z / length};
  distance = distance / length;
  if (IsNaN(normal.x) || IsNaN(normal.y) || IsNaN(normal.z) || IsNaN(distance)) return false;
  *out = MakePlane(normal, distance);
  return true;
}

// Built in place: what is created is the caller's at once, also when a
// later allocation aborts.
void CreateReceiverPlanes(const BatchCullingContext& cc, AllocatorHandle allocator, ReceiverPlanes* out) {
  ReceiverPlanes& result = *out;
  CreateNativeList(result.planes, kReceiverPlanesInitialCapacity, allocator);
  if (cc.viewKind != kViewKindLightShadow || cc.receiverPlaneCount == 0) return;

  const float4 light = LightPoint(cc);
  const Plane* receivers = cc.planes.data + cc.firstReceiverPlane;
  uint32_t facesAway = 0;
  UnsafeList<Plane>& planes = *result.planes.list;
  for (int32_t i = 0; i < cc.receiverPlaneCount; ++i) {
    // A plane at exactly -0 from the light faces away, one at +0 does not.
    if (__builtin_signbit(DotHomogeneous(receivers[i], light))) {
      facesAway |= 1u << (i & 31);
    } else {
      Add(planes, receivers[i]);
    }
  }
  result.lightFacingPlaneCount = planes.length;

  // Only a closed frustum, whose planes come in opposite pairs (0, 1),
  // (2, 3), (4, 5), has edges between a facing and a turned-away plane.
  if (cc.receiverPlaneCount != kClosedFrustumPlaneCount) return;
  for (int32_t j = 0; j < kClosedFrustumPlaneCount; ++j) {
    for (int32_t k = j + 1; k < kClosedFrustumPlaneCount; ++k) {
      const bool jAway = (facesAway >> j) & 1, kAway = (facesAway >> k) & 1;
      if ((j ^ k) < 2 || jAway == kAway) continue;
      const Plane& facing = jAway ? receivers[k] : receivers[j];
      const Plane& away = jAway ? receivers[j] : receivers[k];
      Plane silhouette;
      if (SilhouettePlane(facing, away, light, &silhouette)) Add(planes, silhouette);
    }
  }
}

// Cascade spheres take part only when there are several cascades and
// every one has a radius (a NaN radius counts as none).
bool SphereCullingApplies(const BatchCullingContext& cc) {
  if (cc.splits.length < 2) return false;
  for (int32_t i = 0; i < cc.splits.length; ++i) {
    if (!(cc.splits.data[i].boundRadius > 0.0f)) return false;
  }
  return true;
}

void CreateReceiverSphereCuller(const BatchCullingContext& cc, AllocatorHandle allocator, ReceiverSphereCuller* out) {
  const int32_t count = SphereCullingApplies(cc) ? cc.splits.length : 0;
  CreateNativeList(out->splitInfos, count, allocator);
  out->splitInfos.list->length = count;
  const float4x4& view = cc.viewToWorld;
  const float3 viewColumns[3] = {Xyz(view.c0), Xyz(view.c1), Xyz(view.c2)};
  out->worldToLightRotation[0] = {view.c0.x, view.c1.x, view.c2.x};
  out->worldToLightRotation[1] = {view.c0.y, view.c1.y, view.c2.y};
  out->worldToLightRotation[2] = {view.c0.z, view.c1.z, view.c2.z};
  for (int32_t i = 0; i < count; ++i) {
    const ViewSplit& split = cc.splits.data[i];
    const float3 c = split.boundCenter;
    out->splitInfos.list->data[i] = {{Dot(c, viewColumns[0]), Dot(c, viewColumns[1]), Dot(c, viewColumns[2])},
                                     split.boundRadius,
                                     split.blendCullingFactor};
  }
}

inline int32_t PacketsFor(int32_t planeCount) { return (planeCount + 3) / 4; }

void WritePacket(const Plane* planes, int32_t count, int32_t first, PlanePacket4* packet) {
  float* const members[7] = {&packet->normalX.x,    &packet->normalY.x,    &packet->normalZ.x, &packet->distance.x,
                             &packet->absNormalX.x, &packet->absNormalY.x, &packet->absNormalZ.x};
  for (int32_t lane = 0; lane < 4; ++lane) {
    const Plane& plane = planes[Min(first + lane, count - 1)];  // the last plane fills the packet
    const float values[7] = {plane.normal.x,
                             plane.normal.y,
                             plane.normal.z,
                             plane.distance,
                             __builtin_fabsf(plane.normal.x),
                             __builtin_fabsf(plane.normal.y),
                             __builtin_fabsf(plane.normal.z)};
    for (int32_t member = 0; member < 7; ++member) members[member][lane] = values[member];
  }
}

void CreateFrustumPlaneCuller(const BatchCullingContext& cc, NativeArray<const Plane> receiverPlanes,
                              const ReceiverSphereCuller& sphereCuller, AllocatorHandle allocator,
                              FrustumPlaneCuller* out) {
  const int32_t splitCount = cc.splits.length;
  // Counted with the receiver planes for every split, even for those that
  // do not get them; packets past the last one written stay unwritten.
  int32_t total = 0;
  for (int32_t i = 0; i < splitCount; ++i) total += PacketsFor(receiverPlanes.length + cc.splits.data[i].planeCount);

  FrustumPlaneCuller& result = *out;
  CreateNativeList(result.packets, total, allocator);
  result.packets.list->length = total;
  CreateNativeList(result.splitInfos, splitCount, allocator);
  result.splitInfos.list->length = splitCount;

  UnsafeList<Plane> scratch = {nullptr, 0, 0, kTempAllocator, 0};
  SetCapacity(scratch, kReceiverPlanesInitialCapacity);
  const bool withReceivers = sphereCuller.splitInfos.list->length == 0;
  int32_t offset = 0;
  for (int32_t i = 0; i < splitCount; ++i) {
    const ViewSplit& split = cc.splits.data[i];
    scratch.length = 0;
    for (int32_t p = 0; p < split.planeCount; ++p) Add(scratch, cc.planes.data[split.firstPlane + p]);
    if (withReceivers) {
      for (int32_t p = 0; p < receiverPlanes.length; ++p) Add(scratch, receiverPlanes.data[p]);
    }
    const int32_t packetCount = PacketsFor(scratch.length);
    result.splitInfos.list->data[i].packetCount = packetCount;
    for (int32_t k = 0; k < packetCount; ++k) {
      WritePacket(scratch.data, scratch.length, 4 * k, &result.packets.list->data[offset + k]);
    }
    offset += packetCount;
  }
  DisposeListElements(scratch, kListElementsReleaseAlignmentLog2);
}

// Tangent of the half vertical field of view; an orthographic view gives
// its size instead.
float ViewHalfHeight(const BatchCullingContext& cc) {
  if (cc.orthographic != 0) return cc.orthographicSize;
  const float halfAngle = cc.fieldOfView * kDegreesToRadians * 0.5f;
  return static_cast<float>(Sleef_tan_u35(static_cast<double>(halfAngle)));
}

}  // namespace

SKARP_ENTRY(SetupCullingJobInput, void,
            (float lodBias, float meshLodThreshold, const BatchCullingContext* context, ReceiverPlanes* receiverPlanes,
             ReceiverSphereCuller* receiverSphereCuller, FrustumPlaneCuller* frustumPlaneCuller,
             float* screenRelativeMetric, float* meshLodConstant)) {
  const BatchCullingContext& cc = *context;
  // Every list made below is reachable from the outputs as soon as it
  // exists, so that the host can give it back after an abort.
  *receiverPlanes = {};
  *receiverSphereCuller = {};
  *frustumPlaneCuller = {};
  CreateReceiverPlanes(cc, kTempJobAllocator, receiverPlanes);
  CreateReceiverSphereCuller(cc, kTempJobAllocator, receiverSphereCuller);
  const UnsafeList<Plane>& planes = *receiverPlanes->planes.list;
  CreateFrustumPlaneCuller(cc, {planes.data, planes.length, planes.allocator}, *receiverSphereCuller,
                           kTempJobAllocator, frustumPlaneCuller);
  // Neither division is guarded: the host's zero gives an infinity or a NaN.
  const float halfHeight = ViewHalfHeight(cc);
  *meshLodConstant = 2.0f * halfHeight * meshLodThreshold / static_cast<float>(cc.pixelHeight);
  *screenRelativeMetric = 2.0f * halfHeight / lodBias;
}

SKARP_END_VARIANT
