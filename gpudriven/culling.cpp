// Per-instance culling for one request: which splits draw the instance
// (layer and flag filters, frustum packets, cascade spheres, occlusion),
// whether its LOD level is drawn and how far it has cross-faded, and which
// mesh LOD level it uses, with mesh-LOD transitions started and reported.
//
// The frustum test is the hot part. The SSE2 variant tests one packet of
// four planes per instruction; the AVX2 variant first pairs each split's
// packets into eight-plane packets (an odd last packet is paired with
// itself, which answers the same), then tests eight planes at once. Both
// evaluate every lane with the same operations in the same order, so the
// masks are identical.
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

// Signed distance of the box's far corner from each plane of the packet:
// negative means the whole box is outside that plane. A NaN is never
// outside. Written once for both vector widths so the lanes agree.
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
inline int OutsideLanes(__m256 distance) {
  return _mm256_movemask_ps(_mm256_cmp_ps(distance, _mm256_setzero_ps(), _CMP_LT_OQ));
}

// Eight planes, two packets side by side.
struct PlanePacket8 {
  __m256 members[7];
};

// Pairs for requests of up to 256 planes per invocation; larger requests
// fall back to four planes per instruction.
constexpr int32_t kMaxPlanePairs = 32;

struct PairedPackets {
  PlanePacket8 pairs[kMaxPlanePairs];
  bool usable = false;

  PairedPackets(const PlanePacket4* packets, const FrustumSplitInfo* splits, int32_t splitCount) {
    int32_t total = 0;
    for (int32_t i = 0; i < splitCount; ++i) total += (splits[i].packetCount + 1) / 2;
    if (total > kMaxPlanePairs) return;
    PlanePacket8* pair = pairs;
    const PlanePacket4* first = packets;
    for (int32_t i = 0; i < splitCount; ++i) {
      const int32_t count = splits[i].packetCount;
      for (int32_t k = 0; k < count; k += 2, ++pair) {
        const float* low = &first[k].normalX.x;
        const float* high = &first[Min(k + 1, count - 1)].normalX.x;
        for (int m = 0; m < 7; ++m) {
          pair->members[m] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + 4 * m)),
                                                  _mm_loadu_ps(high + 4 * m), 1);
        }
      }
      first += count;
    }
    usable = true;
  }
};

uint32_t FrustumMaskByPairs(const PlanePacket8* pairs, const FrustumSplitInfo* splits, int32_t splitCount,
                            const AABB& box) {
  __m256 lanes[6];
  const float* values = &box.center.x;
  for (int k = 0; k < 6; ++k) lanes[k] = _mm256_set1_ps(values[k]);
  uint32_t mask = 0;
  const PlanePacket8* pair = pairs;
  for (int32_t i = 0; i < splitCount; ++i) {
    int outside = 0;
    const int32_t pairCount = (splits[i].packetCount + 1) / 2;
    for (int32_t k = 0; k < pairCount; ++k, ++pair) outside |= OutsideLanes(FarCornerDistance(pair->members, lanes));
    if (outside == 0) mask |= 1u << (i & 31);
  }
  return mask;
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

constexpr int32_t kCachedSlopes = 32;

// Everything of the job data that is the same for every instance, worked
// out once per invocation.
struct Request {
  const CullingJobData& job;
  const int32_t splitCount;
  const float3 lightForward;
  PlaneSlope slopes[kCachedSlopes];
#if defined(SKARP_VARIANT_AVX2)
  PairedPackets paired;
#endif

  explicit Request(const CullingJobData& data)
      : job(data),
        splitCount(data.frustumSplitInfos.length),
        lightForward{data.worldToLightRotation[0].z, data.worldToLightRotation[1].z, data.worldToLightRotation[2].z}
#if defined(SKARP_VARIANT_AVX2)
        ,
        paired(data.planePackets.data, data.frustumSplitInfos.data, data.frustumSplitInfos.length)
#endif
  {
    const int32_t cached = Min(job.receiverPlanes.length, kCachedSlopes);
    for (int32_t k = 0; k < cached; ++k) slopes[k] = SlopeOf(job.receiverPlanes.data[k], lightForward);
  }

  PlaneSlope Slope(int32_t k) const {
    return k < kCachedSlopes ? slopes[k] : SlopeOf(job.receiverPlanes.data[k], lightForward);
  }

  uint32_t FrustumMask(const AABB& box) const {
#if defined(SKARP_VARIANT_AVX2)
    if (paired.usable) return FrustumMaskByPairs(paired.pairs, job.frustumSplitInfos.data, splitCount, box);
#endif
    return FrustumMaskByPackets(job.planePackets.data, job.frustumSplitInfos.data, splitCount, box);
  }

  // How far the instance's shadow can reach along the light before it
  // meets a receiver: the nearest receiver plane, measured along the light.
  float ShadowLength(float3 center, float radius) const {
    float length = __builtin_inff();
    for (int32_t k = 0; k < job.receiverPlanes.length; ++k) {
      const Plane& plane = job.receiverPlanes.data[k];
      const PlaneSlope slope = Slope(k);
      const float candidate = (Dot(plane.normal, center) + plane.distance + slope.sinA * radius) / slope.cosA;
      if (candidate < length) length = candidate;  // a NaN candidate is never smaller
    }
    return AtLeast(length, 0.0f);
  }

  // Cascades the instance's bounding sphere reaches, stopping after the
  // first cascade that holds the instance and its whole shadow.
  uint32_t SphereMask(const AABB& box) const {
    const float3 c = box.center, e = box.extents;
    const float radius = __builtin_sqrtf(Dot(e, e));
    const float3* rotation = job.worldToLightRotation;
    const float3 p = {c.x * rotation[0].x + c.y * rotation[1].x + c.z * rotation[2].x,
                      c.x * rotation[0].y + c.y * rotation[1].y + c.z * rotation[2].y,
                      c.x * rotation[0].z + c.y * rotation[1].z + c.z * rotation[2].z};
    float shadowLength = 0.0f;
    bool shadowKnown = false;
    uint32_t mask = 0;
    for (int32_t i = 0; i < job.sphereSplitInfos.length; ++i) {
      const ReceiverSphereSplitInfo& split = job.sphereSplitInfos.data[i];
      const float3 d = Minus(p, split.lightSpaceCenter);
      const float reach = radius + split.radius;
      const float acrossSq = d.x * d.x + d.y * d.y;
      const float remaining = reach * reach - acrossSq;
      if (remaining < 0.0f) continue;  // outside the cascade's cylinder along the light
      if (d.z > 0.0f && d.z * d.z > remaining) continue;  // beyond the sphere, away from the light
      mask |= 1u << (i & 31);
      const float inner = split.radius * split.blendCullingFactor - radius;
      if (inner > 0.0f) {
        if (!shadowKnown) shadowLength = ShadowLength(c, radius), shadowKnown = true;
        const float nearSq = acrossSq + d.z * d.z;
        const float shadowEndZ = d.z + shadowLength;
        const float farEndSq = acrossSq + shadowEndZ * shadowEndZ;
        const float farSq = farEndSq > nearSq ? farEndSq : nearSq;
        if (inner * inner > farSq) break;  // later cascades need not draw it
      }
    }
    return mask;
  }

  uint32_t VisibilityMask(int32_t K, int32_t S, uint8_t flags) const {
    const uint32_t layerMask = job.cullingLayerMask;
    if (layerMask == 0 || ((layerMask >> (job.sharedInstanceData.layers.data[S] & 31)) & 1) == 0) return 0;
    if (job.cullLightmappedInstances != 0 && (flags & kInstanceFlagLightmapped)) return 0;
    if (job.viewKind == kViewKindCamera && (flags & kInstanceFlagShadowsOnly)) return 0;
    if (job.viewKind == kViewKindLightShadow && (flags & kInstanceFlagShadowsOff)) return 0;
    if (splitCount == 0) return 0;
    const AABB& box = job.instanceData.worldAABBs.data[K];
    uint32_t mask = FrustumMask(box);
    if (mask == 0) return 0;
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
    if (job.viewKind >= kViewKindNoSmallMeshCulling || (flags & kInstanceFlagPackedBit20) == 0 ||
        job.minScreenRelativeSize == 0.0f) {
      return kLodVisible;
    }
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

  void CullInstance(int32_t K) const {
    const InstanceHandle handle = job.instanceData.instances.data[K];
    const SharedInstanceHandle shared = job.instanceData.sharedInstances.data[job.instanceData.instanceIndices.data[handle]];
    const int32_t S = job.sharedInstanceData.instanceIndices.data[shared];
    const uint8_t flags = job.sharedInstanceData.flags.data[S].instanceFlags;

    const uint32_t mask = VisibilityMask(K, S, flags);
    if (mask == 0) {
      job.visibilityMasks.data[handle] = 0;
      return;
    }
    const uint32_t lod = LodVisibility(K, S, flags);
    if (lod == kLodCulled) {
      job.visibilityMasks.data[handle] = 0;
      return;
    }
    const uint32_t v = job.emitMotionBit != 0 ? mask << 1 | (PrevFrameMoved(K) ? 1 : 0) : mask;
    uint32_t fadeBit = lod < kLodVisible ? 1 : 0;  // a continuous fade (above 255) is not flagged
    uint32_t fade = lod & 0xFF;
    uint32_t level = 0;
    if (flags & kInstanceFlagHasMeshLods) {
      level = static_cast<uint32_t>(MeshLodLevel(K, S));
      if (job.emitCrossFadeBit != 0 && job.trackMeshLodTransitions != 0) {
        uint8_t* const stored = &job.storedMeshLods.data[K];
        uint8_t* const state = &job.meshLodTransitions.data[K];
        if (lod != kLodVisible) {
          // A LOD group cross-fade is running: keep the level the instance had.
          if (*stored != kNoPerCameraValue) level = *stored;
        } else if (*stored == kNoPerCameraValue) {
          *stored = static_cast<uint8_t>(level);
        } else if (*state == kMeshLodNoTransition) {
          if (level != *stored) {
            // Start a transition; this frame still draws the old level.
            *state = level < *stored ? kMeshLodTransitionFiner : kMeshLodTransitionCoarser;
            const uint32_t old = *stored;
            *stored = static_cast<uint8_t>(level);
            level = old;
          }
        } else if (*state == kMeshLodTransitionCoarser || *state == kMeshLodTransitionFiner) {
          level = *stored;  // started, not advanced yet
        } else {
          level = *stored | kMeshLodCrossFading | (*state & kMeshLodDirection);
          fadeBit = 1;
          fade = *state;
        }
      }
    }
    job.visibilityMasks.data[handle] = static_cast<uint8_t>(job.emitCrossFadeBit != 0 ? v << 1 | fadeBit : v);
    job.meshLods.data[handle] = static_cast<uint8_t>(level);
    job.crossFades.data[handle] = static_cast<uint8_t>(fade);
  }
};

}  // namespace

SKARP_JOB(CullingJob) {
  const Request request(*static_cast<const CullingJobData*>(jobData));
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t K = begin; K < end; ++K) request.CullInstance(K);
  });
}

SKARP_END_VARIANT
