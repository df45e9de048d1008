// Per-instance culling for one request: which splits draw the instance
// (layer and flag filters, frustum packets, cascade spheres, occlusion),
// whether its LOD level is drawn and how far it has cross-faded, and which
// mesh LOD level it uses, with mesh-LOD transitions started and reported.
//
// Instances go eight at a time: their rows are looked up together, then
// their frustum masks, then each is finished. The SSE2 variant tests one
// box against a packet of four planes per instruction; the AVX2 variant
// transposes eight boxes into lanes and tests them against one plane per
// instruction (partial groups, and requests with more planes than it
// lists up front, go the SSE2 way). Receiver planes and cascade spheres
// are likewise taken several per instruction. Every lane follows the same
// operations in the same order, so both variants write the same bytes.
#include <immintrin.h>
#include <sleef.h>

#include "kernel.h"
#include "skarp/culling.h"

SKARP_BEGIN_VARIANT
namespace {

inline float3 Minus(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float Dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline bool IsNaN(float x) { return x != x; }
// max(x, 0) and max(x, floor) where a NaN x gives the other operand.
inline float AtLeast(float x, float floor) { return x > floor ? x : floor; }
inline double AtLeast(double x, double floor) { return x > floor ? x : floor; }

// --- frustum packets -----------------------------------------------------------

// Signed distance of the box's far corner from a plane, a lane per plane
// or per box: negative means the whole box is outside that plane. A NaN is
// never outside. Written once for both layouts so the lanes agree.
template <class V>
inline V FarCornerDistance(const V* planes, const V* box) {
  return (planes[0] * box[0] + planes[1] * box[1] + planes[2] * box[2] + planes[3]) +
         (planes[4] * box[3] + planes[5] * box[4] + planes[6] * box[5]);
}
inline int OutsideLanes(__m128 distance) { return _mm_movemask_ps(_mm_cmplt_ps(distance, _mm_setzero_ps())); }

struct BoxLanes4 {
  __m128 lanes[6];  // center x, y, z, extents x, y, z
  explicit BoxLanes4(const AABB& box) {
    const float* values = &box.center.x;
    for (int k = 0; k < 6; ++k) lanes[k] = _mm_set1_ps(values[k]);
  }
};

uint32_t FrustumMaskByPackets(const PlanePacket4* packets, const FrustumSplitInfo* splits, int32_t splitCount,
                              const AABB& box) {
  const BoxLanes4 lanes(box);
  uint32_t mask = 0;
  const PlanePacket4* packet = packets;
  for (int32_t i = 0; i < splitCount; ++i) {
    int outside = 0;
    for (int32_t k = 0; k < splits[i].packetCount; ++k, ++packet) {
      const float* members = &packet->normalX.x;
      __m128 planes[7];
      for (int m = 0; m < 7; ++m) planes[m] = _mm_loadu_ps(members + 4 * m);
      outside |= OutsideLanes(FarCornerDistance(planes, lanes.lanes));
    }
    if (outside == 0) mask |= 1u << (i & 31);
  }
  return mask;
}

#if defined(SKARP_VARIANT_AVX2)
constexpr int32_t kMaxBroadcastPlanes = 128;
constexpr int32_t kMaxBroadcastSplits = 32;

// Every plane of every split, for testing eight boxes per instruction:
// each value is broadcast from here to all lanes. A lane that repeats the
// lane before it in its packet is left out, as it answers the same.
struct PlaneList {
  float planes[kMaxBroadcastPlanes][7];
  int32_t planeCounts[kMaxBroadcastSplits];
  bool usable = false;

  PlaneList(const PlanePacket4* packets, const FrustumSplitInfo* splits, int32_t splitCount) {
    if (splitCount > kMaxBroadcastSplits) return;
    int32_t total = 0;
    for (int32_t i = 0; i < splitCount; ++i) {
      planeCounts[i] = 0;
      for (int32_t k = 0; k < splits[i].packetCount; ++k, ++packets) {
        const float* members = &packets->normalX.x;
        for (int lane = 0; lane < 4; ++lane) {
          float plane[7];
          for (int m = 0; m < 7; ++m) plane[m] = members[4 * m + lane];
          if (lane > 0 && __builtin_memcmp(plane, planes[total - 1], sizeof plane) == 0) continue;
          if (total == kMaxBroadcastPlanes) return;
          __builtin_memcpy(planes[total++], plane, sizeof plane);
          ++planeCounts[i];
        }
      }
    }
    usable = true;
  }
};

constexpr int32_t kBoxesPerVector = 8;

// Eight consecutive boxes, one per lane: lanes[0..5] hold centre x, y, z
// and extents x, y, z. Boxes 0-3 go to the low half, 4-7 to the high
// half, and each half is transposed from four 6-float records by pairs.
inline void LoadBoxes8(const AABB* boxes, __m256 lanes[6]) {
  const float* f = &boxes->center.x;
  __m256 m[6];
  for (int i = 0; i < 6; ++i) m[i] = _mm256_loadu2_m128(f + 24 + 4 * i, f + 4 * i);
  // Per half: p = boxes 0 and 1, q = boxes 2 and 3, each as (c0 c1 | c0 c1), (c2 c3 | c2 c3), (c4 c5 | c4 c5).
  const __m256 p0 = _mm256_shuffle_ps(m[0], m[1], _MM_SHUFFLE(3, 2, 1, 0));
  const __m256 p1 = _mm256_shuffle_ps(m[0], m[2], _MM_SHUFFLE(1, 0, 3, 2));
  const __m256 p2 = _mm256_shuffle_ps(m[1], m[2], _MM_SHUFFLE(3, 2, 1, 0));
  const __m256 q0 = _mm256_shuffle_ps(m[3], m[4], _MM_SHUFFLE(3, 2, 1, 0));
  const __m256 q1 = _mm256_shuffle_ps(m[3], m[5], _MM_SHUFFLE(1, 0, 3, 2));
  const __m256 q2 = _mm256_shuffle_ps(m[4], m[5], _MM_SHUFFLE(3, 2, 1, 0));
  lanes[0] = _mm256_shuffle_ps(p0, q0, _MM_SHUFFLE(2, 0, 2, 0));
  lanes[1] = _mm256_shuffle_ps(p0, q0, _MM_SHUFFLE(3, 1, 3, 1));
  lanes[2] = _mm256_shuffle_ps(p1, q1, _MM_SHUFFLE(2, 0, 2, 0));
  lanes[3] = _mm256_shuffle_ps(p1, q1, _MM_SHUFFLE(3, 1, 3, 1));
  lanes[4] = _mm256_shuffle_ps(p2, q2, _MM_SHUFFLE(2, 0, 2, 0));
  lanes[5] = _mm256_shuffle_ps(p2, q2, _MM_SHUFFLE(3, 1, 3, 1));
}

// Split masks of eight consecutive boxes, one box per lane.
void FrustumMasks8(const PlaneList& list, int32_t splitCount, const AABB* boxes, uint32_t* masks) {
  __m256 lanes[6];
  LoadBoxes8(boxes, lanes);
  __m256i mask = _mm256_setzero_si256();
  const float(*plane)[7] = list.planes;
  for (int32_t i = 0; i < splitCount; ++i) {
    __m256 outside = _mm256_setzero_ps();
    for (int32_t q = 0; q < list.planeCounts[i]; ++q, ++plane) {
      __m256 values[7];
      for (int m = 0; m < 7; ++m) values[m] = _mm256_broadcast_ss(&(*plane)[m]);
      outside = _mm256_or_ps(outside, _mm256_cmp_ps(FarCornerDistance(values, lanes), _mm256_setzero_ps(), _CMP_LT_OQ));
    }
    mask = _mm256_or_si256(mask, _mm256_andnot_si256(_mm256_castps_si256(outside), _mm256_set1_epi32(int32_t(1u << (i & 31)))));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(masks), mask);
}
#endif

// --- receiver spheres ------------------------------------------------------------

// How steeply a receiver plane meets the light's forward axis; it turns a
// distance from the plane into a length along the light.
struct PlaneSlope {
  float cosA, sinA;
};

PlaneSlope SlopeOf(const Plane& plane, float3 lightForward) {
  const float cosA = AtLeast(__builtin_fabsf(Dot(lightForward, plane.normal)), 0.001f);
  return {cosA, __builtin_sqrtf(AtLeast(1.0f - cosA * cosA, 0.0f))};
}

// Lanes of floats at the variant's widest; comparisons give all-ones
// lanes, Bits gathers their top bits.
#if defined(SKARP_VARIANT_AVX2)
using Lanes = __m256;
inline Lanes LoadLanes(const float* p) { return _mm256_loadu_ps(p); }
inline Lanes SplatLanes(float x) { return _mm256_set1_ps(x); }
inline Lanes MinLanes(Lanes candidate, Lanes best) { return _mm256_min_ps(candidate, best); }  // NaN: best
inline Lanes LessThan(Lanes a, Lanes b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline Lanes MaxLanes(Lanes a, Lanes b) { return _mm256_max_ps(a, b); }  // a > b ? a : b
inline Lanes OrLanes(Lanes a, Lanes b) { return _mm256_or_ps(a, b); }
inline Lanes AndLanes(Lanes a, Lanes b) { return _mm256_and_ps(a, b); }
inline uint32_t Bits(Lanes a) { return static_cast<uint32_t>(_mm256_movemask_ps(a)); }
#else
using Lanes = __m128;
inline Lanes LoadLanes(const float* p) { return _mm_loadu_ps(p); }
inline Lanes SplatLanes(float x) { return _mm_set1_ps(x); }
inline Lanes MinLanes(Lanes candidate, Lanes best) { return _mm_min_ps(candidate, best); }  // NaN: best
inline Lanes LessThan(Lanes a, Lanes b) { return _mm_cmplt_ps(a, b); }
inline Lanes MaxLanes(Lanes a, Lanes b) { return _mm_max_ps(a, b); }  // a > b ? a : b
inline Lanes OrLanes(Lanes a, Lanes b) { return _mm_or_ps(a, b); }
inline Lanes AndLanes(Lanes a, Lanes b) { return _mm_and_ps(a, b); }
inline uint32_t Bits(Lanes a) { return static_cast<uint32_t>(_mm_movemask_ps(a)); }
#endif
constexpr int32_t kLaneCount = sizeof(Lanes) / sizeof(float);

// Cascade spheres as columns, one group of lanes of splits; `valid` has a
// bit per lane that holds a split.
struct SphereGroup {
  Lanes x, y, z, radius, blend;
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
  return {LoadLanes(columns[0]), LoadLanes(columns[1]), LoadLanes(columns[2]), LoadLanes(columns[3]),
          LoadLanes(columns[4]), (1u << count) - 1};
}

// Groups worked out once per invocation; more cascades are loaded as needed.
constexpr int32_t kColumnSphereGroups = 32 / kLaneCount;

// The receiver planes with their slopes, as columns, several planes per
// instruction. Lanes past the last plane have a NaN slope, so their
// candidates are NaN and ignored.
constexpr int32_t kColumnPlanes = 32;

struct ReceiverColumns {
  float nx[kColumnPlanes], ny[kColumnPlanes], nz[kColumnPlanes], d[kColumnPlanes];
  float sinA[kColumnPlanes], cosA[kColumnPlanes];
  int32_t filled;  // a multiple of the lane count

  ReceiverColumns(NativeArray<const Plane> planes, float3 lightForward) {
    const int32_t count = Min(planes.length, kColumnPlanes);
    filled = (count + kLaneCount - 1) / kLaneCount * kLaneCount;
    for (int32_t k = 0; k < filled; ++k) {
      const Plane plane = k < count ? planes.data[k] : Plane{};
      const PlaneSlope slope = k < count ? SlopeOf(plane, lightForward) : PlaneSlope{__builtin_nanf(""), 0.0f};
      nx[k] = plane.normal.x, ny[k] = plane.normal.y, nz[k] = plane.normal.z, d[k] = plane.distance;
      sinA[k] = slope.sinA, cosA[k] = slope.cosA;
    }
  }
};

// Everything of the job data that is the same for every instance, worked
// out once per invocation.
struct Request {
  const CullingJobData& job;
  const int32_t splitCount;
  const float3 lightForward;
  // InstanceFlags that keep an instance out of this view.
  const uint8_t rejectedFlags;
  const bool smallMeshCulling;
  // Cascade spheres or the occlusion test are in use.
  const bool checksBeyondFrustum;
  const ReceiverColumns receivers;
  SphereGroup spheres[kColumnSphereGroups];
#if defined(SKARP_VARIANT_AVX2)
  PlaneList planeList;
#endif

  explicit Request(const CullingJobData& data)
      : job(data),
        splitCount(data.frustumSplitInfos.length),
        lightForward{data.worldToLightRotation[0].z, data.worldToLightRotation[1].z, data.worldToLightRotation[2].z},
        rejectedFlags(static_cast<uint8_t>((data.cullLightmappedInstances != 0 ? kInstanceFlagLightmapped : 0) |
                                           (data.viewKind == kViewKindCamera ? kInstanceFlagShadowsOnly : 0) |
                                           (data.viewKind == kViewKindLightShadow ? kInstanceFlagShadowsOff : 0))),
        smallMeshCulling(data.viewKind < kViewKindNoSmallMeshCulling && data.minScreenRelativeSize != 0.0f),
        checksBeyondFrustum(data.sphereSplitInfos.length != 0 || data.occlusionBuffer != 0),
        receivers(data.receiverPlanes, lightForward)
#if defined(SKARP_VARIANT_AVX2)
        ,
        planeList(data.planePackets.data, data.frustumSplitInfos.data, data.frustumSplitInfos.length)
#endif
  {
    for (int32_t group = 0; group < kColumnSphereGroups && group * kLaneCount < data.sphereSplitInfos.length; ++group) {
      spheres[group] = LoadSphereGroup(data.sphereSplitInfos, group * kLaneCount);
    }
  }

  // Split masks of the boxes of instances first .. first + count - 1.
  void FrustumMasks(int32_t first, int32_t count, uint32_t* masks) const {
    const AABB* boxes = job.instanceData.worldAABBs.data + first;
#if defined(SKARP_VARIANT_AVX2)
    if (planeList.usable && count == kBoxesPerVector) return FrustumMasks8(planeList, splitCount, boxes, masks);
#endif
    for (int32_t k = 0; k < count; ++k) {
      masks[k] = FrustumMaskByPackets(job.planePackets.data, job.frustumSplitInfos.data, splitCount, boxes[k]);
    }
  }

  // How far the instance's shadow can reach along the light before it
  // meets a receiver: the nearest receiver plane, measured along the light.
  // The minimum is exact whatever the order, and a -0 and a +0 both end
  // as +0, so taking it lane by lane changes nothing.
  float ShadowLength(float3 center, float radius) const {
    const ReceiverColumns& r = receivers;
    const Lanes cx = SplatLanes(center.x), cy = SplatLanes(center.y), cz = SplatLanes(center.z);
    const Lanes lanesRadius = SplatLanes(radius);
    Lanes best = SplatLanes(__builtin_inff());
    for (int32_t k = 0; k < r.filled; k += kLaneCount) {
      const Lanes distance = LoadLanes(r.nx + k) * cx + LoadLanes(r.ny + k) * cy + LoadLanes(r.nz + k) * cz + LoadLanes(r.d + k);
      best = MinLanes((distance + LoadLanes(r.sinA + k) * lanesRadius) / LoadLanes(r.cosA + k), best);  // NaN: ignored
    }
    float bestLanes[kLaneCount];
    __builtin_memcpy(bestLanes, &best, sizeof best);
    float length = __builtin_inff();
    for (int32_t k = 0; k < kLaneCount; ++k) length = bestLanes[k] < length ? bestLanes[k] : length;
    for (int32_t k = kColumnPlanes; k < job.receiverPlanes.length; ++k) {
      const Plane& plane = job.receiverPlanes.data[k];
      const PlaneSlope slope = SlopeOf(plane, lightForward);
      const float candidate = (Dot(plane.normal, center) + plane.distance + slope.sinA * radius) / slope.cosA;
      if (candidate < length) length = candidate;  // a NaN candidate is never smaller
    }
    return AtLeast(length, 0.0f);
  }

  // Cascades the instance's bounding sphere reaches, stopping after the
  // first cascade that holds the instance and its whole shadow. Several
  // cascades are tested per instruction; each lane follows the scalar
  // operations, and the bits are cut after the first cascade that stops.
  uint32_t SphereMask(const AABB& box) const {
    const float3 c = box.center, e = box.extents;
    const float radius = __builtin_sqrtf(Dot(e, e));
    const float3* rotation = job.worldToLightRotation;
    const float3 p = {c.x * rotation[0].x + c.y * rotation[1].x + c.z * rotation[2].x,
                      c.x * rotation[0].y + c.y * rotation[1].y + c.z * rotation[2].y,
                      c.x * rotation[0].z + c.y * rotation[1].z + c.z * rotation[2].z};
    const Lanes px = SplatLanes(p.x), py = SplatLanes(p.y), pz = SplatLanes(p.z), r = SplatLanes(radius);
    const Lanes zero = SplatLanes(0.0f);
    Lanes shadowLength = zero;
    bool shadowKnown = false;
    uint32_t mask = 0;
    const int32_t count = job.sphereSplitInfos.length;
    for (int32_t first = 0, group = 0; first < count; first += kLaneCount, ++group) {
      const SphereGroup g = group < kColumnSphereGroups ? spheres[group] : LoadSphereGroup(job.sphereSplitInfos, first);
      const Lanes dx = px - g.x, dy = py - g.y, dz = pz - g.z;
      const Lanes reach = r + g.radius;
      const Lanes acrossSq = dx * dx + dy * dy;
      const Lanes remaining = reach * reach - acrossSq;
      // Outside the cascade's cylinder along the light, or beyond the sphere, away from the light.
      const uint32_t skipped = Bits(OrLanes(LessThan(remaining, zero), AndLanes(LessThan(zero, dz), LessThan(remaining, dz * dz))));
      const uint32_t reached = ~skipped & g.valid;
      const Lanes inner = g.radius * g.blend - r;
      const uint32_t holding = reached & Bits(LessThan(zero, inner));
      uint32_t stops = 0;
      if (holding != 0) {
        if (!shadowKnown) shadowLength = SplatLanes(ShadowLength(c, radius)), shadowKnown = true;
        const Lanes nearSq = acrossSq + dz * dz;
        const Lanes shadowEndZ = dz + shadowLength;
        const Lanes farEndSq = acrossSq + shadowEndZ * shadowEndZ;
        stops = holding & Bits(LessThan(MaxLanes(farEndSq, nearSq), inner * inner));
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

  // The layer and flag filters of the view.
  bool PassesFilters(int32_t S, uint8_t flags) const {
    const uint32_t layerBit = (job.cullingLayerMask >> (job.sharedInstanceData.layers.data[S] & 31)) & 1;
    return layerBit != 0 && (flags & rejectedFlags) == 0;
  }

  // What the frustum left of the split mask, narrowed by the cascade
  // spheres and the occlusion test.
  uint32_t VisibilityMask(int32_t K, uint32_t frustumMask) const {
    uint32_t mask = frustumMask;
    const AABB& box = job.instanceData.worldAABBs.data[K];
    if (job.sphereSplitInfos.length != 0) {
      mask &= SphereMask(box);
      if (mask == 0) return 0;
    }
    if (job.occlusionBuffer != 0) {
      const auto test = Host<hostfn::OcclusionTestAABB>(skarp_slot_OcclusionTestAABB);
      if ((test(reinterpret_cast<void*>(job.occlusionBuffer), &box) & 1) == 0) return 0;
    }
    return mask;
  }

  // --- LOD ---------------------------------------------------------------------

  // Squared distance to the camera, scaled; orthographic views use the
  // scale alone.
  float ScaledDistanceSq(float3 point, float scale) const {
    if (job.orthographic != 0) return scale;
    const float3 v = Minus(point, job.cameraPosition);
    return Dot(v, v) * scale;
  }

  static uint32_t FadeValue(float t) {
    const int32_t value = _mm_cvttss_si32(_mm_set_ss((t + 1.0f) * 127.0f + 0.5f));
    if (t < 0.0f) return Min(static_cast<uint32_t>(value), 126u);  // fading in; a negative value gives 126
    return static_cast<uint32_t>(Max(Min(value, 254), 128));       // fading out
  }

  uint32_t LodGroupVisibility(uint32_t lodGroupAndMask) const {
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
    const float g = ScaledDistanceSq(group.worldReferencePoint, job.lodDistanceScale);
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

  // Fades out over the last 10 % before the instance becomes smaller than
  // the threshold on screen.
  uint32_t SmallMeshVisibility(const AABB& box) const {
    const float threshold = job.minScreenRelativeSize;
    const float d = __builtin_sqrtf(ScaledDistanceSq(box.center, job.lodDistanceScale));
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

  uint32_t LodVisibility(int32_t K, int32_t S, uint8_t flags) const {
    const uint32_t lodGroupAndMask = job.sharedInstanceData.lodGroupAndMasks.data[S];
    if (lodGroupAndMask != kNoLodGroup) return LodGroupVisibility(lodGroupAndMask);
    if (!smallMeshCulling || (flags & kInstanceFlagSmallMeshCulling) == 0) return kLodVisible;
    return SmallMeshVisibility(job.instanceData.worldAABBs.data[K]);
  }

  // The mesh LOD level from the bounding sphere's size over its distance,
  // on the mesh's log2 slope and bias; a forced level is only clamped.
  int32_t MeshLodLevel(int32_t K, int32_t S) const {
    const MeshLodInfo& info = job.sharedInstanceData.meshLodInfos.data[S];
    const MeshLodSettings& settings = job.instanceData.meshLodSettings.data[K];
    const int32_t count = info.levelCount;
    if (settings.forcedLevel >= 0) return Max(0, Min(count - 1, settings.forcedLevel));
    const AABB& box = job.instanceData.worldAABBs.data[K];
    const float diameterSq = 4.0f * AtLeast(Dot(box.extents, box.extents), 1e-5f);
    const float distanceSq = ScaledDistanceSq(box.center, job.meshLodDistanceScale);
    const double x = __builtin_sqrt(static_cast<double>(distanceSq / diameterSq));
    const double top = static_cast<double>(count - 1);
    double t = AtLeast(static_cast<double>(info.slope) * Sleef_log2_u10(x) + static_cast<double>(info.bias), 0.0);
    t = t + static_cast<double>(settings.levelOffset);
    t = t < top ? t : top;  // a NaN becomes the coarsest level
    t = AtLeast(t, 0.0);
    return static_cast<int32_t>(t);
  }

  bool PrevFrameMoved(int32_t K) const {
    return (job.instanceData.prevFrameMovedBits.words.data[K >> 6] >> (K & 63)) & 1;
  }

  // Whether the LOD value can differ from 255: the renderer is in a LOD
  // group, or small-mesh culling applies to it.
  bool LodMatters(int32_t S, uint8_t flags) const {
    return job.sharedInstanceData.lodGroupAndMasks.data[S] != kNoLodGroup ||
           (smallMeshCulling && (flags & kInstanceFlagSmallMeshCulling) != 0);
  }

  // The mesh-LOD level drawn and the transition state it reports, with the
  // per-camera state moved on; `level` comes in as computed.
  void TrackMeshLod(int32_t K, uint32_t lod, uint32_t* level, uint32_t* fadeBit, uint32_t* fade) const {
    uint8_t* const stored = &job.storedMeshLods.data[K];
    uint8_t* const state = &job.meshLodTransitions.data[K];
    if (lod != kLodVisible) {
      // A LOD group cross-fade is running: keep the level the instance had.
      if (*stored != kNoPerCameraValue) *level = *stored;
    } else if (*stored == kNoPerCameraValue) {
      *stored = static_cast<uint8_t>(*level);
    } else if (*state == kMeshLodNoTransition) {
      if (*level != *stored) {
        // Start a transition; this frame still draws the old level.
        *state = *level < *stored ? kMeshLodTransitionFiner : kMeshLodTransitionCoarser;
        const uint32_t old = *stored;
        *stored = static_cast<uint8_t>(*level);
        *level = old;
      }
    } else if (*state == kMeshLodTransitionCoarser || *state == kMeshLodTransitionFiner) {
      *level = *stored;  // started, not advanced yet
    } else {
      *level = *stored | kMeshLodCrossFading | (*state & kMeshLodDirection);
      *fadeBit = 1;
      *fade = *state;
    }
  }

  // Instances are taken eight at a time: their rows are looked up first,
  // then their split masks are computed together, then each is finished.
  // Culled instances keep their mesh-LOD and cross-fade bytes; those are
  // rewritten with their own value rather than skipped, which saves a
  // branch the processor cannot predict.
  static constexpr int32_t kChunk = 8;

  void CullRange(int32_t begin, int32_t end) const {
    const CPUInstanceDataView& instances = job.instanceData;
    const CPUSharedInstanceDataView& shared = job.sharedInstanceData;
    for (int32_t first = begin; first < end; first += kChunk) {
      const int32_t count = Min(end - first, kChunk);
      InstanceHandle handles[kChunk];
      int32_t rows[kChunk];
      uint8_t flags[kChunk];
      uint32_t masks[kChunk];
      for (int32_t k = 0; k < count; ++k) {
        handles[k] = instances.instances.data[first + k];
        rows[k] = shared.instanceIndices.data[instances.sharedInstances.data[instances.instanceIndices.data[handles[k]]]];
        flags[k] = shared.flags.data[rows[k]].instanceFlags;
      }
      FrustumMasks(first, count, masks);
      for (int32_t k = 0; k < count; ++k) Finish(first + k, handles[k], rows[k], flags[k], masks[k]);
    }
  }

  void Finish(int32_t K, InstanceHandle handle, int32_t S, uint8_t flags, uint32_t frustumMask) const {
    // Tests that hold for whole views or renderers come first: whether a
    // box is inside is what the processor cannot predict.
    uint32_t mask = PassesFilters(S, flags) ? frustumMask : 0;
    if (checksBeyondFrustum && mask != 0) mask = VisibilityMask(K, mask);
    uint32_t lod = kLodVisible;
    if (LodMatters(S, flags) && mask != 0) lod = LodVisibility(K, S, flags);
    const bool drawn = mask != 0 && lod != kLodCulled;

    const uint32_t v = job.emitMotionBit != 0 ? mask << 1 | (PrevFrameMoved(K) ? 1 : 0) : mask;
    uint32_t fadeBit = lod < kLodVisible ? 1 : 0;  // a continuous fade (above 255) is not flagged
    uint32_t fade = lod & 0xFF;
    uint32_t level = 0;
    if ((flags & kInstanceFlagHasMeshLods) && drawn) {
      level = static_cast<uint32_t>(MeshLodLevel(K, S));
      if (job.emitCrossFadeBit != 0 && job.trackMeshLodTransitions != 0) TrackMeshLod(K, lod, &level, &fadeBit, &fade);
    }
    const uint32_t visibility = job.emitCrossFadeBit != 0 ? v << 1 | fadeBit : v;
    uint8_t& meshLod = job.meshLods.data[handle];
    uint8_t& crossFade = job.crossFades.data[handle];
    job.visibilityMasks.data[handle] = static_cast<uint8_t>(drawn ? visibility : 0);
    meshLod = drawn ? static_cast<uint8_t>(level) : meshLod;
    crossFade = drawn ? static_cast<uint8_t>(fade) : crossFade;
  }
};

}  // namespace

SKARP_JOB(CullingJob) {
  const Request request(*static_cast<const CullingJobData*>(jobData));
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    request.CullRange(begin, end);
  });
}

SKARP_END_VARIANT
