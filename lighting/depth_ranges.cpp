// LightDepthRangeJob and ProbeDepthRangeJob: the interval of view depths
// each light's or probe's volume can occupy, one float2 per item.
#include "light_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {
namespace {

DepthRange LightDepthRange(const float4 (&worldToView)[4], const LightRecord& light) {
  const Vec3 position = ToVec3(light.localToWorld[3]);
  const Vec3 p = TransformPoint(worldToView, position);
  const float depth = -p.z;
  const float r = light.range;
  DepthRange range = {depth - r, depth + r};
  if (light.type == kLightTypeSpot) {
    // Tighten the sphere with the cone: where the sphere's nearest (farthest)
    // point lies outside the cone, the volume's extreme is the apex or the
    // cap's rim, whose depth extent is the rim radius times the share of
    // the axis that is not along depth.
    const float halfAngle = light.spotAngle * kDegreesToRadians * 0.5f;
    const float c = Sleef_cosf_u35(halfAngle);
    const Vec3 cap = TransformPoint(worldToView, position + ToVec3(light.localToWorld[2]) * (r * c));
    const float capDepth = -cap.z;
    const Vec3 axis = {cap.x - p.x, cap.y - p.y, capDepth - depth};
    const float rimRadius = (r * c * Sleef_sinf_u35(halfAngle)) / Sleef_sinf_u35(1.5707964f - halfAngle);
    const float alongDepth = Sqrt(1.0f - axis.z * axis.z / Dot(axis, axis));
    const float rimExtent = rimRadius * alongDepth;
    if (r * c * c > -axis.z) range.minimum = Min(depth, capDepth - rimExtent);
    if (r * c * c > axis.z) range.maximum = Max(depth, capDepth + rimExtent);
  } else if (light.type != kLightTypePoint) {
    range = {kFloatMax, -kFloatMax};
  }
  return {Max(range.minimum, 0.0f), Max(range.maximum, 0.0f)};
}

DepthRange ProbeDepthRange(const float4 (&worldToView)[4], const ProbeRecord& probe, bool useRotation) {
  const quaternion q = ProbeRotation(probe, useRotation);
  DepthRange range = {kFloatMax, -kFloatMax};
  for (int corner = 0; corner < 8; ++corner) {
    const Vec3 local = {(corner & 1) ? probe.extents.x : -probe.extents.x,
                        (corner & 2) ? probe.extents.y : -probe.extents.y,
                        (corner & 4) ? probe.extents.z : -probe.extents.z};
    const Vec3 world = ToVec3(probe.center) + Rotate(q, local);
    const float depth = -(worldToView[0].z * world.x + worldToView[1].z * world.y + worldToView[2].z * world.z +
                          worldToView[3].z);
    if (depth < range.minimum) range.minimum = depth;  // NaN changes neither
    if (depth > range.maximum) range.maximum = depth;
  }
  return range;
}

}  // namespace
}  // namespace lighting

SKARP_JOB(LightDepthRangeJob) {
  const auto& data = *static_cast<const LightDepthRangeJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t view = i / data.lightsPerView;
      data.depthRanges[i] = lighting::LightDepthRange(data.worldToView[view], data.lights[i % data.lightsPerView]);
    }
  });
}

SKARP_JOB(ProbeDepthRangeJob) {
  const auto& data = *static_cast<const ProbeDepthRangeJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int32_t view = i / data.probesPerView;
      data.depthRanges[i] = lighting::ProbeDepthRange(data.worldToView[view], data.probes[i % data.probesPerView],
                                                      data.useProbeRotation != 0);
    }
  });
}

SKARP_END_VARIANT
