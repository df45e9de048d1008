// Per-instance culling for one request: which splits draw the instance
// (layer and flag filters, frustum planes, cascade spheres, occlusion),
// whether its LOD level is drawn and how far it has cross-faded, and which
// mesh LOD level it uses, with mesh-LOD transitions started and reported.
//
// The request is first turned into a plain view of what every instance is
// tested against (CullingView); CullRange at the end is the loop over the
// instances, eight at a time: their rows are looked up together, then
// their frustum masks, then each instance is finished by one function per
// concern. Frustum masks take as many boxes as a vector has lanes,
// transposed into lanes and tested against one plane per instruction
// (partial groups, and requests with more planes than the view lists up
// front, test one box against a packet of four planes per instruction).
// Receiver planes and cascade spheres are likewise taken several per
// instruction. Every lane follows the same operations in the same order, so
// both variants and both frustum layouts write the same bytes.
#include <sleef.h>

#include "lanes.h"
#include "skarp/culling.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

using FloatLanes = lanes::Full<float>;
using Floats = lanes::Vec<FloatLanes>;
constexpr int32_t kLaneCount = FloatLanes::kLanes;

// max(x, 0) and max(x, floor) where a NaN x gives the other operand.
inline float AtLeast(float x, float floor) { return x > floor ? x : floor; }
inline double AtLeast(double x, double floor) { return x > floor ? x : floor; }

// --- frustum -------------------------------------------------------------------------

// Signed distance of the box's far corner from a plane, a lane per plane
// or per box: negative means the whole box is outside that plane. A NaN is
// never outside. Written once for both layouts so the lanes agree.
template <class V>
inline V FarCornerDistance(const V* planes, const V* box) {
  return (planes[0] * box[0] + planes[1] * box[1] + planes[2] * box[2] + planes[3]) +
         (planes[4] * box[3] + planes[5] * box[4] + planes[6] * box[5]);
}

// One box against the packets of four planes, a lane per plane.
uint32_t FrustumMaskByPackets(const PlanePacket4* packets, const FrustumSplitInfo* splits, int32_t splitCount,
                              const AABB& box) {
  const lanes::Full128<float> d;
  const float* values = &box.center.x;
  lanes::Vec<decltype(d)> boxLanes[6];  // center x, y, z, extents x, y, z
  for (int k = 0; k < 6; ++k) boxLanes[k] = lanes::Set(d, values[k]);
  uint32_t mask = 0;
  const PlanePacket4* packet = packets;
  for (int32_t i = 0; i < splitCount; ++i) {
    uint32_t outside = 0;
    for (int32_t k = 0; k < splits[i].packetCount; ++k, ++packet) {
      const float* members = &packet->normalX.x;
      lanes::Vec<decltype(d)> planes[7];
      for (int m = 0; m < 7; ++m) planes[m] = lanes::LoadU(d, members + 4 * m);
      outside |= lanes::BitsFromMask(FarCornerDistance(planes, boxLanes) < lanes::Zero(d));
    }
    if (outside == 0) mask |= 1u << (i & 31);
  }
  return mask;
}

constexpr int32_t kMaxListedPlanes = 128;
constexpr int32_t kMaxListedSplits = 32;

// Every plane of every split, for testing a vector of boxes per
// instruction: each value is broadcast from here to all lanes. A lane that
// repeats the lane before it in its packet is left out, as it answers the
// same.
struct PlaneList {
  float planes[kMaxListedPlanes][7];
  int32_t planeCounts[kMaxListedSplits];
  bool usable;  // false: too many splits or planes, every box goes by packets
};

void ListPlanes(const PlanePacket4* packets, const FrustumSplitInfo* splits, int32_t splitCount, PlaneList* list) {
  list->usable = false;
  if (splitCount > kMaxListedSplits) return;
  int32_t total = 0;
  for (int32_t i = 0; i < splitCount; ++i) {
    list->planeCounts[i] = 0;
    for (int32_t k = 0; k < splits[i].packetCount; ++k, ++packets) {
      const float* members = &packets->normalX.x;
      for (int lane = 0; lane < 4; ++lane) {
        float plane[7];
        for (int m = 0; m < 7; ++m) plane[m] = members[4 * m + lane];
        if (lane > 0 && __builtin_memcmp(plane, list->planes[total - 1], sizeof plane) == 0) continue;
        if (total == kMaxListedPlanes) return;
        __builtin_memcpy(list->planes[total++], plane, sizeof plane);
        ++list->planeCounts[i];
      }
    }
  }
  list->usable = true;
}

struct FrustumPlanes {
  const PlanePacket4* packets;
  const FrustumSplitInfo* splits;
  int32_t splitCount;
  PlaneList list;
};

// kLaneCount consecutive boxes, one per lane: columns[0..5] hold centre x,
// y, z and extents x, y, z. Each 16-byte block takes four boxes (0-3, then
// 4-7), transposed from their four 6-float records by pairs.
inline void LoadBoxes(const AABB* boxes, Floats columns[6]) {
  const float* f = &boxes->center.x;
  Floats m[6];
  for (int i = 0; i < 6; ++i) m[i] = lanes::LoadBlocks(FloatLanes(), f + 4 * i, 4 * sizeof(AABB));
  // Per block: p = boxes 0 and 1, q = boxes 2 and 3, each as (c0 c1 | c0 c1), (c2 c3 | c2 c3), (c4 c5 | c4 c5).
  const Floats p0 = lanes::Shuffle<0, 1, 2, 3>(m[0], m[1]);
  const Floats p1 = lanes::Shuffle<2, 3, 0, 1>(m[0], m[2]);
  const Floats p2 = lanes::Shuffle<0, 1, 2, 3>(m[1], m[2]);
  const Floats q0 = lanes::Shuffle<0, 1, 2, 3>(m[3], m[4]);
  const Floats q1 = lanes::Shuffle<2, 3, 0, 1>(m[3], m[5]);
  const Floats q2 = lanes::Shuffle<0, 1, 2, 3>(m[4], m[5]);
  columns[0] = lanes::Shuffle<0, 2, 0, 2>(p0, q0);
  columns[1] = lanes::Shuffle<1, 3, 1, 3>(p0, q0);
  columns[2] = lanes::Shuffle<0, 2, 0, 2>(p1, q1);
  columns[3] = lanes::Shuffle<1, 3, 1, 3>(p1, q1);
  columns[4] = lanes::Shuffle<0, 2, 0, 2>(p2, q2);
  columns[5] = lanes::Shuffle<1, 3, 1, 3>(p2, q2);
}

// Split masks of kLaneCount consecutive boxes, one box per lane.
void FrustumMasksByLanes(const PlaneList& list, int32_t splitCount, const AABB* boxes, uint32_t* masks) {
  const lanes::Full<int32_t> di;
  Floats box[6];
  LoadBoxes(boxes, box);
  lanes::Vec<decltype(di)> mask = lanes::Zero(di);
  const float(*plane)[7] = list.planes;
  for (int32_t i = 0; i < splitCount; ++i) {
    lanes::Mask<FloatLanes> outside = lanes::Zero(di);
    for (int32_t q = 0; q < list.planeCounts[i]; ++q, ++plane) {
      Floats values[7];
      for (int m = 0; m < 7; ++m) values[m] = lanes::Set(FloatLanes(), (*plane)[m]);
      outside |= FarCornerDistance(values, box) < lanes::Zero(FloatLanes());
    }
    mask |= lanes::IfThenZeroElse(outside, lanes::Set(di, static_cast<int32_t>(1u << (i & 31))));
  }
  lanes::StoreU(mask, di, masks);
}

// Split masks of `count` consecutive boxes. Both variants take the
// transposed layout (BM_CullingJob/sse2_camera/1: 10.4 ns per instance
// transposed, 14.5 by packets alone; it was the AVX2 variant's only).
void FrustumMasks(const FrustumPlanes& frustum, const AABB* boxes, int32_t count, uint32_t* masks) {
  int32_t k = 0;
  if (frustum.list.usable) {
    for (; count - k >= kLaneCount; k += kLaneCount) {
      FrustumMasksByLanes(frustum.list, frustum.splitCount, boxes + k, masks + k);
    }
  }
  for (; k < count; ++k) {
    masks[k] = FrustumMaskByPackets(frustum.packets, frustum.splits, frustum.splitCount, boxes[k]);
  }
}

// --- shadow length ---------------------------------------------------------------------

// How steeply a receiver plane meets the light's forward axis; it turns a
// distance from the plane into a length along the light.
struct PlaneSlope {
  float cosA, sinA;
};

PlaneSlope SlopeOf(const Plane& plane, float3 lightForward) {
  const float cosA = AtLeast(__builtin_fabsf(Dot(lightForward, plane.normal)), 0.001f);
  return {cosA, __builtin_sqrtf(AtLeast(1.0f - cosA * cosA, 0.0f))};
}

constexpr int32_t kColumnPlanes = 32;

// The receiver planes, the first kColumnPlanes with their slopes as
// columns, several planes per instruction. Lanes past the last plane have a
// NaN slope, so their candidates are NaN and ignored.
struct ShadowReceivers {
  float nx[kColumnPlanes], ny[kColumnPlanes], nz[kColumnPlanes], d[kColumnPlanes];
  float sinA[kColumnPlanes], cosA[kColumnPlanes];
  int32_t filled;  // a multiple of the lane count
  NativeArray<const Plane> planes;
  float3 lightForward;
};

void ListReceivers(NativeArray<const Plane> planes, float3 lightForward, ShadowReceivers* r) {
  const int32_t count = Min(planes.length, kColumnPlanes);
  r->filled = (count + kLaneCount - 1) / kLaneCount * kLaneCount;
  for (int32_t k = 0; k < r->filled; ++k) {
    const Plane plane = k < count ? planes.data[k] : Plane{};
    const PlaneSlope slope = k < count ? SlopeOf(plane, lightForward) : PlaneSlope{__builtin_nanf(""), 0.0f};
    r->nx[k] = plane.normal.x, r->ny[k] = plane.normal.y, r->nz[k] = plane.normal.z, r->d[k] = plane.distance;
    r->sinA[k] = slope.sinA, r->cosA[k] = slope.cosA;
  }
  r->planes = planes;
  r->lightForward = lightForward;
}

// How far the instance's shadow can reach along the light before it meets
// a receiver: the nearest receiver plane, measured along the light. The
// minimum is exact whatever the order, and a -0 and a +0 both end as +0,
// so taking it lane by lane changes nothing.
float ShadowLength(const ShadowReceivers& r, float3 center, float radius) {
  const FloatLanes d;
  const Floats cx = lanes::Set(d, center.x), cy = lanes::Set(d, center.y), cz = lanes::Set(d, center.z);
  const Floats lanesRadius = lanes::Set(d, radius);
  Floats best = lanes::Set(d, __builtin_inff());
  for (int32_t k = 0; k < r.filled; k += kLaneCount) {
    const Floats distance = lanes::LoadU(d, r.nx + k) * cx + lanes::LoadU(d, r.ny + k) * cy +
                            lanes::LoadU(d, r.nz + k) * cz + lanes::LoadU(d, r.d + k);
    const Floats candidate = (distance + lanes::LoadU(d, r.sinA + k) * lanesRadius) / lanes::LoadU(d, r.cosA + k);
    best = lanes::Min(candidate, best);  // NaN: ignored
  }
  float bestLanes[kLaneCount];
  lanes::StoreU(best, d, bestLanes);
  float length = __builtin_inff();
  for (int32_t k = 0; k < kLaneCount; ++k) length = bestLanes[k] < length ? bestLanes[k] : length;
  for (int32_t k = kColumnPlanes; k < r.planes.length; ++k) {
    const Plane& plane = r.planes.data[k];
    const PlaneSlope slope = SlopeOf(plane, r.lightForward);
    const float candidate = (Dot(plane.normal, center) + plane.distance + slope.sinA * radius) / slope.cosA;
    if (candidate < length) length = candidate;  // a NaN candidate is never smaller
  }
  return AtLeast(length, 0.0f);
}

// --- cascade spheres -------------------------------------------------------------------

// Cascade spheres as columns, one vector of splits; `valid` has a bit per
// lane that holds a split.
struct SphereGroup {
  Floats x, y, z, radius, blend;
  uint32_t valid;
};

SphereGroup LoadSphereGroup(NativeArray<const ReceiverSphereSplitInfo> splits, int32_t first) {
  float columns[5][kLaneCount];
  const int32_t count = Min(splits.length - first, kLaneCount);
  for (int32_t lane = 0; lane < kLaneCount; ++lane) {
    const ReceiverSphereSplitInfo split = lane < count ? splits.data[first + lane] : ReceiverSphereSplitInfo{};
    const float values[5] = {split.lightSpaceCenter.x, split.lightSpaceCenter.y, split.lightSpaceCenter.z,
                             split.radius, split.blendCullingFactor};
    for (int m = 0; m < 5; ++m) columns[m][lane] = values[m];
  }
  const FloatLanes d;
  return {lanes::LoadU(d, columns[0]), lanes::LoadU(d, columns[1]), lanes::LoadU(d, columns[2]),
          lanes::LoadU(d, columns[3]), lanes::LoadU(d, columns[4]), (1u << count) - 1};
}

// Groups worked out once per invocation; more cascades are loaded as needed.
constexpr int32_t kColumnSphereGroups = 32 / kLaneCount;

struct CascadeSpheres {
  SphereGroup groups[kColumnSphereGroups];
  NativeArray<const ReceiverSphereSplitInfo> splits;
  const float3* worldToLight;  // columns
};

void ListCascades(NativeArray<const ReceiverSphereSplitInfo> splits, const float3* worldToLight, CascadeSpheres* c) {
  for (int32_t group = 0; group < kColumnSphereGroups && group * kLaneCount < splits.length; ++group) {
    c->groups[group] = LoadSphereGroup(splits, group * kLaneCount);
  }
  c->splits = splits;
  c->worldToLight = worldToLight;
}

// Cascades the instance's bounding sphere reaches, stopping after the first
// cascade that holds the instance and its whole shadow. Several cascades
// are tested per instruction; each lane follows the scalar operations, and
// the bits are cut after the first cascade that stops.
uint32_t CascadeMask(const CascadeSpheres& cascades, const ShadowReceivers& receivers, const AABB& box) {
  const float3 c = box.center;
  const float radius = Length(box.extents);
  const float3* rotation = cascades.worldToLight;
  const float3 p = {c.x * rotation[0].x + c.y * rotation[1].x + c.z * rotation[2].x,
                    c.x * rotation[0].y + c.y * rotation[1].y + c.z * rotation[2].y,
                    c.x * rotation[0].z + c.y * rotation[1].z + c.z * rotation[2].z};
  const FloatLanes d;
  const Floats px = lanes::Set(d, p.x), py = lanes::Set(d, p.y), pz = lanes::Set(d, p.z), r = lanes::Set(d, radius);
  const Floats zero = lanes::Zero(d);
  Floats shadowLength = zero;
  bool shadowKnown = false;
  uint32_t mask = 0;
  const int32_t count = cascades.splits.length;
  for (int32_t first = 0, group = 0; first < count; first += kLaneCount, ++group) {
    const SphereGroup g =
        group < kColumnSphereGroups ? cascades.groups[group] : LoadSphereGroup(cascades.splits, first);
    const Floats dx = px - g.x, dy = py - g.y, dz = pz - g.z;
    const Floats reach = r + g.radius;
    const Floats acrossSq = dx * dx + dy * dy;
    const Floats remaining = reach * reach - acrossSq;
    // Outside the cascade's cylinder along the light, or beyond the sphere, away from the light.
    const uint32_t skipped = lanes::BitsFromMask((remaining < zero) | ((zero < dz) & (remaining < dz * dz)));
    const uint32_t reached = ~skipped & g.valid;
    const Floats inner = g.radius * g.blend - r;
    const uint32_t holding = reached & lanes::BitsFromMask(zero < inner);
    uint32_t stops = 0;
    if (holding != 0) {
      if (!shadowKnown) shadowLength = lanes::Set(d, ShadowLength(receivers, c, radius)), shadowKnown = true;
      const Floats nearSq = acrossSq + dz * dz;
      const Floats shadowEndZ = dz + shadowLength;
      const Floats farEndSq = acrossSq + shadowEndZ * shadowEndZ;
      stops = holding & lanes::BitsFromMask(lanes::Max(farEndSq, nearSq) < inner * inner);
    }
    const uint32_t shift = static_cast<uint32_t>(first) & 31;
    if (stops != 0) {
      // Later cascades need not draw it.
      mask |= (reached & ((stops & (0u - stops)) * 2 - 1)) << shift;
      break;
    }
    mask |= reached << shift;
  }
  return mask;
}

// CascadeMask for kLaneCount consecutive boxes, one box per lane: every
// lane follows CascadeMask's operations in its order, cascade by cascade,
// and a lane's later cascades stay clear once one holds it and its shadow.
// The shadow length is only worked out once some lane needs it.
void CascadeMasksByLanes(const CascadeSpheres& cascades, const ShadowReceivers& receivers, const AABB* boxes,
                         uint32_t* masks) {
  const FloatLanes d;
  const lanes::Full<int32_t> di;
  Floats box[6];
  LoadBoxes(boxes, box);
  const Floats radius = lanes::Sqrt(box[3] * box[3] + box[4] * box[4] + box[5] * box[5]);
  const float3* rotation = cascades.worldToLight;
  const auto rotated = [&](float x, float y, float z) {
    return box[0] * lanes::Set(d, x) + box[1] * lanes::Set(d, y) + box[2] * lanes::Set(d, z);
  };
  const Floats px = rotated(rotation[0].x, rotation[1].x, rotation[2].x);
  const Floats py = rotated(rotation[0].y, rotation[1].y, rotation[2].y);
  const Floats pz = rotated(rotation[0].z, rotation[1].z, rotation[2].z);
  const Floats zero = lanes::Zero(d);
  Floats shadowLength = zero;
  bool shadowKnown = false;
  lanes::Vec<decltype(di)> mask = lanes::Zero(di);
  lanes::Mask<FloatLanes> stopped = lanes::Zero(di);
  const ReceiverSphereSplitInfo* splits = cascades.splits.data;
  for (int32_t i = 0; i < cascades.splits.length; ++i) {
    const ReceiverSphereSplitInfo& split = splits[i];
    const Floats dx = px - lanes::Set(d, split.lightSpaceCenter.x);
    const Floats dy = py - lanes::Set(d, split.lightSpaceCenter.y);
    const Floats dz = pz - lanes::Set(d, split.lightSpaceCenter.z);
    const Floats splitRadius = lanes::Set(d, split.radius);
    const Floats reach = radius + splitRadius;
    const Floats acrossSq = dx * dx + dy * dy;
    const Floats remaining = reach * reach - acrossSq;
    const auto skipped = (remaining < zero) | ((zero < dz) & (remaining < dz * dz));
    const auto reached = ~skipped & ~stopped;
    const Floats inner = splitRadius * lanes::Set(d, split.blendCullingFactor) - radius;
    const auto holding = reached & (zero < inner);
    mask |= lanes::And(reached, lanes::Set(di, static_cast<int32_t>(1u << (i & 31))));
    if (lanes::BitsFromMask(holding) == 0) continue;
    if (!shadowKnown) {
      // ShadowLength, a lane per box: the minimum is exact whatever the
      // order, and NaN candidates are ignored as there.
      Floats best = lanes::Set(d, __builtin_inff());
      for (int32_t k = 0; k < receivers.planes.length; ++k) {
        const Plane& plane = receivers.planes.data[k];
        const PlaneSlope slope = k < kColumnPlanes ? PlaneSlope{receivers.cosA[k], receivers.sinA[k]}
                                                   : SlopeOf(plane, receivers.lightForward);
        const Floats distance = lanes::Set(d, plane.normal.x) * box[0] + lanes::Set(d, plane.normal.y) * box[1] +
                                lanes::Set(d, plane.normal.z) * box[2] + lanes::Set(d, plane.distance);
        const Floats candidate = (distance + lanes::Set(d, slope.sinA) * radius) / lanes::Set(d, slope.cosA);
        best = lanes::Min(candidate, best);
      }
      shadowLength = lanes::Max(best, zero);
      shadowKnown = true;
    }
    const Floats nearSq = acrossSq + dz * dz;
    const Floats shadowEndZ = dz + shadowLength;
    const Floats farEndSq = acrossSq + shadowEndZ * shadowEndZ;
    stopped |= holding & (lanes::Max(farEndSq, nearSq) < inner * inner);
  }
  lanes::StoreU(mask, di, masks);
}

// --- the view of a request ---------------------------------------------------------------

// Everything of the job data that is the same for every instance, worked
// out once per invocation.
struct CullingView {
  const CullingJobData* job;
  uint8_t rejectedFlags;     // InstanceFlags that keep an instance out of this view
  bool smallMeshCulling;
  FrustumPlanes frustum;
  ShadowReceivers receivers;
  CascadeSpheres cascades;
};

uint8_t RejectedFlags(const CullingJobData& job) {
  return static_cast<uint8_t>((job.cullLightmappedInstances != 0 ? kInstanceFlagLightmapped : 0) |
                              (job.viewKind == kViewKindCamera ? kInstanceFlagShadowsOnly : 0) |
                              (job.viewKind == kViewKindLightShadow ? kInstanceFlagShadowsOff : 0));
}

void PrepareView(const CullingJobData& job, CullingView* view) {
  view->job = &job;
  const float3 lightForward = {job.worldToLightRotation[0].z, job.worldToLightRotation[1].z,
                               job.worldToLightRotation[2].z};
  view->rejectedFlags = RejectedFlags(job);
  view->smallMeshCulling = job.viewKind < kViewKindNoSmallMeshCulling && job.minScreenRelativeSize != 0.0f;
  view->frustum.packets = job.planePackets.data;
  view->frustum.splits = job.frustumSplitInfos.data;
  view->frustum.splitCount = job.frustumSplitInfos.length;
  ListPlanes(job.planePackets.data, job.frustumSplitInfos.data, job.frustumSplitInfos.length, &view->frustum.list);
  ListReceivers(job.receiverPlanes, lightForward, &view->receivers);
  ListCascades(job.sphereSplitInfos, job.worldToLightRotation, &view->cascades);
}

// --- tests beyond the frustum ------------------------------------------------------------

// What the frustum and the cascade spheres left of the split mask,
// narrowed by the occlusion test.
uint32_t OcclusionMask(const CullingView& view, int32_t instanceRow, uint32_t mask) {
  const CullingJobData& job = *view.job;
  if (job.occlusionBuffer == 0) return mask;
  const auto test = Host<hostfn::OcclusionTestAABB>(skarp_slot_OcclusionTestAABB);
  const AABB& box = job.instanceData.worldAABBs.data[instanceRow];
  return (test(reinterpret_cast<void*>(job.occlusionBuffer), &box) & 1) != 0 ? mask : 0;
}

// The cascade spheres' masks of `count` consecutive boxes.
void CascadeMasks(const CullingView& view, const AABB* boxes, int32_t count, uint32_t* masks) {
  int32_t k = 0;
  for (; count - k >= kLaneCount; k += kLaneCount) {
    CascadeMasksByLanes(view.cascades, view.receivers, boxes + k, masks + k);
  }
  for (; k < count; ++k) masks[k] = CascadeMask(view.cascades, view.receivers, boxes[k]);
}

// --- LOD ---------------------------------------------------------------------------------

// Squared distance to the camera, scaled; orthographic views use the scale
// alone.
float ScaledDistanceSq(const CullingJobData& job, float3 point, float scale) {
  if (job.orthographic != 0) return scale;
  return DistanceSquared(point, job.cameraPosition) * scale;
}

uint32_t FadeValue(float t) {
  const int32_t value = lanes::TruncateToInt32((t + 1.0f) * 127.0f + 0.5f);
  if (t < 0.0f) return Min(static_cast<uint32_t>(value), 126u);  // fading in; a negative value gives 126
  return static_cast<uint32_t>(Max(Min(value, 254), 128));       // fading out
}

uint32_t LodGroupVisibility(const CullingJobData& job, uint32_t lodGroupAndMask) {
  const LODGroupCullingData& group = job.lodGroupCullingData.list->data[lodGroupAndMask >> 8];
  if (group.forcedLodMask != 0) return (lodGroupAndMask & group.forcedLodMask) != 0 ? kLodVisible : kLodCulled;
  // A negative lowest level would shift by -1 and read before the
  // distances; it selects what 0 selects.
  const int32_t lowest = Max(job.maximumLODLevel, 0);
  uint32_t m = lodGroupAndMask & 0xFF;
  if (lowest >= 8) m = 0;
  m &= ~((1u << Min(lowest, 8)) - 1);
  if (m == 0) return kLodCulled;
  // Start one level before the renderer's first, to see it fade in.
  int32_t i = Max(__builtin_ctz(m) - 1, lowest);
  m >>= i;
  if (m == 0) return kLodCulled;
  const float g = ScaledDistanceSq(job, group.worldReferencePoint, job.lodDistanceScale);
  float upper;
  for (;;) {
    const float lower = i == lowest ? 0.0f : group.lodEndDistancesSq[i - 1];
    if (lower > g) return kLodCulled;
    upper = group.lodEndDistancesSq[i];
    if (g <= upper) break;
    ++i;
    m >>= 1;
    if (m == 0) return kLodCulled;
  }
  // Level i is active; bit 0 of m: the renderer is in level i, bit 1: in level i + 1.
  const uint32_t b = m & 3;
  if (b == 0) return kLodCulled;
  if (b == 3) return kLodVisible;
  if (group.continuousFadeLevels[i] != 0) {
    if (b == 2) return 128;
    const float start = i > 0 ? __builtin_sqrtf(group.lodEndDistancesSq[i - 1]) : group.worldSpaceSize;
    const float t = AtLeast(__builtin_sqrtf(g) - start, 0.0f) / (__builtin_sqrtf(upper) - start);
    return kLodContinuousFade + FadeValue(t);
  }
  const float width = group.fadeWidths[i];
  const float remaining = __builtin_sqrtf(upper) - __builtin_sqrtf(g);
  if (!(width > remaining)) return b == 1 ? kLodVisible : kLodCulled;
  const float t = remaining / width;
  return FadeValue(b == 2 ? -t : t);
}

// Fades out over the last 10 % before the instance becomes smaller than the
// threshold on screen.
uint32_t SmallMeshVisibility(const CullingJobData& job, const AABB& box) {
  const float threshold = job.minScreenRelativeSize;
  const float d = __builtin_sqrtf(ScaledDistanceSq(job, box.center, job.lodDistanceScale));
  const float sizes[3] = {2.0f * box.extents.x, 2.0f * box.extents.y, 2.0f * box.extents.z};
  float size = sizes[0];
  for (int k = 1; k < 3; ++k) {
    if (sizes[k] > size || IsNaN(size)) size = sizes[k];  // a NaN size is skipped
  }
  const float a = size / threshold;
  if (d > a) return kLodCulled;
  const float band = AtLeast(a - size / (0.1f * threshold + threshold), 0.0f);
  const float t = (a - d) / band;
  if (t > 1.0f) return kLodVisible;
  return FadeValue(t);
}

// Whether the LOD value can differ from 255: the renderer is in a LOD
// group, or small-mesh culling applies to it.
bool LodMatters(const CullingView& view, int32_t sharedRow, uint8_t flags) {
  return view.job->sharedInstanceData.lodGroupAndMasks.data[sharedRow] != kNoLodGroup ||
         (view.smallMeshCulling && (flags & kInstanceFlagSmallMeshCulling) != 0);
}

uint32_t LodVisibility(const CullingView& view, int32_t instanceRow, int32_t sharedRow, uint8_t flags) {
  const CullingJobData& job = *view.job;
  const uint32_t lodGroupAndMask = job.sharedInstanceData.lodGroupAndMasks.data[sharedRow];
  if (lodGroupAndMask != kNoLodGroup) return LodGroupVisibility(job, lodGroupAndMask);
  if (!view.smallMeshCulling || (flags & kInstanceFlagSmallMeshCulling) == 0) return kLodVisible;
  return SmallMeshVisibility(job, job.instanceData.worldAABBs.data[instanceRow]);
}

// --- mesh LOD ------------------------------------------------------------------------------

// The mesh LOD level from the bounding sphere's size over its distance, on
// the mesh's log2 slope and bias; a forced level is only clamped.
uint32_t MeshLodLevel(const CullingJobData& job, int32_t instanceRow, int32_t sharedRow) {
  const MeshLodInfo& info = job.sharedInstanceData.meshLodInfos.data[sharedRow];
  const MeshLodSettings& settings = job.instanceData.meshLodSettings.data[instanceRow];
  const int32_t count = info.levelCount;
  if (settings.forcedLevel >= 0) return static_cast<uint32_t>(Max(0, Min(count - 1, settings.forcedLevel)));
  const AABB& box = job.instanceData.worldAABBs.data[instanceRow];
  const float diameterSq = 4.0f * AtLeast(Dot(box.extents, box.extents), 1e-5f);
  const float distanceSq = ScaledDistanceSq(job, box.center, job.meshLodDistanceScale);
  const double x = __builtin_sqrt(static_cast<double>(distanceSq / diameterSq));
  const double top = static_cast<double>(count - 1);
  double t = AtLeast(static_cast<double>(info.slope) * Sleef_log2_u10(x) + static_cast<double>(info.bias), 0.0);
  t = t + static_cast<double>(settings.levelOffset);
  t = t < top ? t : top;  // a NaN becomes the coarsest level
  t = AtLeast(t, 0.0);
  return static_cast<uint32_t>(static_cast<int32_t>(t));
}

// What a drawn instance writes besides its split bits: its mesh-LOD byte,
// its cross-fade byte and the fade bit of its visibility byte.
struct DrawnLod {
  uint32_t meshLod;
  uint32_t crossFade;
  uint32_t fadeBit;
};

// The mesh-LOD level drawn and the transition state it reports, with the
// per-camera state moved on; `out.meshLod` comes in as computed.
void TrackMeshLod(const CullingJobData& job, int32_t instanceRow, uint32_t lod, DrawnLod& out) {
  uint8_t* const stored = &job.storedMeshLods.data[instanceRow];
  uint8_t* const state = &job.meshLodTransitions.data[instanceRow];
  if (lod != kLodVisible) {
    // A LOD group cross-fade is running: keep the level the instance had.
    if (*stored != kNoPerCameraValue) out.meshLod = *stored;
  } else if (*stored == kNoPerCameraValue) {
    *stored = static_cast<uint8_t>(out.meshLod);
  } else if (*state == kMeshLodNoTransition) {
    if (out.meshLod != *stored) {
      // Start a transition; this frame still draws the old level.
      *state = out.meshLod < *stored ? kMeshLodTransitionFiner : kMeshLodTransitionCoarser;
      const uint32_t old = *stored;
      *stored = static_cast<uint8_t>(out.meshLod);
      out.meshLod = old;
    }
  } else if (*state == kMeshLodTransitionCoarser || *state == kMeshLodTransitionFiner) {
    out.meshLod = *stored;  // started, not advanced yet
  } else {
    out.meshLod = *stored | kMeshLodCrossFading | (*state & kMeshLodDirection);
    out.fadeBit = 1;
    out.crossFade = *state;
  }
}

// --- the loop ------------------------------------------------------------------------------

// Where one instance's renderer data is, and the renderer's instance flags.
struct InstanceRows {
  InstanceHandle handle;
  int32_t sharedRow;
  uint8_t flags;  // InstanceFlags
};

InstanceRows RowsOf(const CullingJobData& job, int32_t instanceRow) {
  const CPUInstanceDataView& instances = job.instanceData;
  const CPUSharedInstanceDataView& shared = job.sharedInstanceData;
  const InstanceHandle handle = instances.instances.data[instanceRow];
  const int32_t sharedRow =
      shared.instanceIndices.data[instances.sharedInstances.data[instances.instanceIndices.data[handle]]];
  return {handle, sharedRow, shared.flags.data[sharedRow].instanceFlags};
}

bool PrevFrameMoved(const CullingJobData& job, int32_t instanceRow) {
  return (job.instanceData.prevFrameMovedBits.words.data[instanceRow >> 6] >> (instanceRow & 63)) & 1;
}

// The visibility, mesh-LOD and cross-fade bytes of one instance. Culled
// instances keep their mesh-LOD and cross-fade bytes; those are rewritten
// with their own value rather than skipped, which saves a branch the
// processor cannot predict.
void CullInstance(const CullingView& view, int32_t instanceRow, InstanceRows rows, uint32_t splitMask) {
  const CullingJobData& job = *view.job;
  const uint32_t mask = splitMask != 0 ? OcclusionMask(view, instanceRow, splitMask) : 0;
  uint32_t lod = kLodVisible;
  if (LodMatters(view, rows.sharedRow, rows.flags) && mask != 0) {
    lod = LodVisibility(view, instanceRow, rows.sharedRow, rows.flags);
  }
  const bool drawn = mask != 0 && lod != kLodCulled;

  const uint32_t v = job.emitMotionBit != 0 ? mask << 1 | (PrevFrameMoved(job, instanceRow) ? 1 : 0) : mask;
  // A continuous fade (above 255) is not flagged.
  DrawnLod out = {.meshLod = 0, .crossFade = lod & 0xFF, .fadeBit = lod < kLodVisible ? 1u : 0u};
  if ((rows.flags & kInstanceFlagHasMeshLods) && drawn) {
    out.meshLod = MeshLodLevel(job, instanceRow, rows.sharedRow);
    if (job.emitCrossFadeBit != 0 && job.trackMeshLodTransitions != 0) TrackMeshLod(job, instanceRow, lod, out);
  }
  const uint32_t visibility = job.emitCrossFadeBit != 0 ? v << 1 | out.fadeBit : v;
  uint8_t& meshLod = job.meshLods.data[rows.handle];
  uint8_t& crossFade = job.crossFades.data[rows.handle];
  job.visibilityMasks.data[rows.handle] = static_cast<uint8_t>(drawn ? visibility : 0);
  meshLod = drawn ? static_cast<uint8_t>(out.meshLod) : meshLod;
  crossFade = drawn ? static_cast<uint8_t>(out.crossFade) : crossFade;
}

// What the loop over instances reads and writes, as plain pointers taken
// once per invocation: the outputs are bytes, and a store through a byte
// pointer may alias anything, so reading the pointers from the job data
// made the compiler load them again after every store.
struct LoopTables {
  const InstanceHandle* instances;
  const int32_t* instanceIndices;
  const SharedInstanceHandle* sharedInstances;
  const int32_t* sharedIndices;
  const SharedInstanceFlags* flags;
  const int32_t* layers;
  const uint32_t* lodGroupAndMasks;
  const uint64_t* prevMovedWords;
  uint8_t* visibility;
  uint8_t* meshLods;
  uint8_t* crossFades;
  uint32_t layerMask;
  uint8_t rejectedFlags;
  uint8_t moreWorkFlags;  // InstanceFlags that need more than the frustum: mesh LODs, small-mesh culling
  bool cascadeSpheres, occlusionTest;
  bool motionBit, crossFadeBit;
};

LoopTables TablesOf(const CullingView& view) {
  const CullingJobData& job = *view.job;
  return {job.instanceData.instances.data,
          job.instanceData.instanceIndices.data,
          job.instanceData.sharedInstances.data,
          job.sharedInstanceData.instanceIndices.data,
          job.sharedInstanceData.flags.data,
          job.sharedInstanceData.layers.data,
          job.sharedInstanceData.lodGroupAndMasks.data,
          job.instanceData.prevFrameMovedBits.words.data,
          job.visibilityMasks.data,
          job.meshLods.data,
          job.crossFades.data,
          job.cullingLayerMask,
          view.rejectedFlags,
          static_cast<uint8_t>(kInstanceFlagHasMeshLods | (view.smallMeshCulling ? kInstanceFlagSmallMeshCulling : 0)),
          job.sphereSplitInfos.length != 0,
          job.occlusionBuffer != 0,
          job.emitMotionBit != 0,
          job.emitCrossFadeBit != 0};
}

// Instances are taken eight at a time: their frustum and cascade-sphere
// masks are computed together, then each is finished without a branch when
// those and the filters decide it: culled, or drawn whole at no mesh LOD
// (LOD value 255). The others (LOD groups, small-mesh culling, mesh LODs,
// the occlusion test) are finished one by one by CullInstance, which
// writes all their bytes.
constexpr int32_t kChunk = 8;

void CullRange(const CullingView& view, const LoopTables& tables, int32_t begin, int32_t end) {
  const LoopTables t = tables;  // a copy whose address no store can alias
  const AABB* const boxes = view.job->instanceData.worldAABBs.data;
  for (int32_t first = begin; first < end; first += kChunk) {
    const int32_t count = Min(end - first, kChunk);
    uint32_t frustumMasks[kChunk], cascadeMasks[kChunk];
    FrustumMasks(view.frustum, boxes + first, count, frustumMasks);
    uint32_t anyVisible = 0;
    for (int32_t k = 0; k < count; ++k) anyVisible |= frustumMasks[k];
    if (t.cascadeSpheres && anyVisible != 0) {
      CascadeMasks(view, boxes + first, count, cascadeMasks);
      for (int32_t k = 0; k < count; ++k) frustumMasks[k] &= cascadeMasks[k];
    }
    // The chunk's previous-frame moved bits, from the one or two words that hold them.
    const uint64_t* movedWords = t.prevMovedWords + (first >> 6);
    const uint32_t movedShift = static_cast<uint32_t>(first & 63);
    uint64_t moved = movedWords[0] >> movedShift;
    if (movedShift + static_cast<uint32_t>(count) > 64) moved |= movedWords[1] << (64 - movedShift);
    uint32_t moreWork = 0;  // a bit per instance left to CullInstance
    for (int32_t k = 0; k < count; ++k) {
      // Written with & rather than && and || so that no branch waits on a
      // load; the bytes that only a drawn instance writes are rewritten
      // with their own value otherwise (AND with all ones, OR with zero),
      // which the compiler cannot turn into a branch the processor would
      // mispredict.
      const int32_t row = first + k;
      const InstanceHandle handle = t.instances[row];
      const int32_t sharedRow = t.sharedIndices[t.sharedInstances[t.instanceIndices[handle]]];
      const uint32_t flags = t.flags[sharedRow].instanceFlags;
      const uint32_t passes = ((t.layerMask >> (t.layers[sharedRow] & 31)) & 1) & ((flags & t.rejectedFlags) == 0);
      const uint32_t mask = frustumMasks[k] & (0u - passes);
      const uint32_t more = static_cast<uint32_t>(t.occlusionTest) |
                            (t.lodGroupAndMasks[sharedRow] != kNoLodGroup) | ((flags & t.moreWorkFlags) != 0);
      const uint32_t visible = mask != 0;
      moreWork |= (visible & more) << k;
      const uint32_t drawn = visible & (more ^ 1);
      const uint32_t movedBit = static_cast<uint32_t>(moved >> k) & 1;
      uint32_t visibility = t.motionBit ? mask << 1 | movedBit : mask;
      visibility = t.crossFadeBit ? visibility << 1 : visibility;
      const uint8_t keep = static_cast<uint8_t>(drawn - 1);  // all ones unless drawn
      t.visibility[handle] = static_cast<uint8_t>(visibility & (0u - drawn));
      t.meshLods[handle] &= keep;                                   // 0 when drawn
      t.crossFades[handle] |= static_cast<uint8_t>(~keep);          // kLodVisible when drawn
    }
    for (; moreWork != 0; moreWork &= moreWork - 1) {
      const int32_t k = __builtin_ctz(moreWork);
      CullInstance(view, first + k, RowsOf(*view.job, first + k), frustumMasks[k]);
    }
  }
}

}  // namespace

SKARP_JOB(CullingJob) {
  CullingView view;
  PrepareView(*static_cast<const CullingJobData*>(jobData), &view);
  const LoopTables tables = TablesOf(view);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) { CullRange(view, tables, begin, end); });
}

SKARP_END_VARIANT
