// Decal transform caching. A decal's matrices and bounding sphere are rebuilt
// only when its position, rotation or scale moved by more than the change
// threshold (squared distance) or it was marked dirty, so still decals cost
// four transform reads and no matrix work.
#include "skarp/decals.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

typedef float Vec4 __attribute__((vector_size(16)));

struct Mat4 {
  Vec4 c[4];
};

inline Vec4 Load(const float4& v) {
  Vec4 r;
  __builtin_memcpy(&r, &v, sizeof r);
  return r;
}

inline Mat4 Load(const float4x4& m) { return {{Load(m.c0), Load(m.c1), Load(m.c2), Load(m.c3)}}; }

inline void Store(const Mat4& m, float4x4* out) { __builtin_memcpy(out, &m, sizeof(float4x4)); }

// a × b: column j of the product is a's columns weighted by column j of b,
// summed in column order.
Mat4 Multiply(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int j = 0; j < 4; ++j) {
    r.c[j] = a.c[0] * b.c[j][0] + a.c[1] * b.c[j][1] + a.c[2] * b.c[j][2] + a.c[3] * b.c[j][3];
  }
  return r;
}

// Rotation matrix of a quaternion (x, y, z, w); the quaternion is not
// normalised first. Translation zero, bottom row (0, 0, 0, 1).
Mat4 RotationMatrix(const quaternion& q) {
  const float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
  const float xx = q.x * x2, yy = q.y * y2, zz = q.z * z2;
  const float xy = q.x * y2, xz = q.x * z2, yz = q.y * z2;
  const float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;
  return {{Vec4{1.0f - (yy + zz), xy + wz, xz - wy, 0.0f}, Vec4{xy - wz, 1.0f - (xx + zz), yz + wx, 0.0f},
           Vec4{xz + wy, yz - wx, 1.0f - (xx + yy), 0.0f}, Vec4{0.0f, 0.0f, 0.0f, 1.0f}}};
}

// Hamilton product a ⊗ b: b's rotation is applied first.
quaternion Product(const quaternion& a, const quaternion& b) {
  return {a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y), a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z),
          a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x), a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z)};
}

struct TransformAccess {
  hostfn::TransformRead position, rotation, localScale, localToWorld;
};

struct Rebuild {
  const UpdateTransformsJobData& data;
  const TransformAccess& access;
  Mat4 minusYToZ;  // rotation matrix of k_MinusYtoZRotation
  quaternion minusYToZRotation;

  void operator()(int32_t i, const void* transform) const {
    bool changed = false;
    float3 position{};
    access.position(transform, &position);
    if (DistanceSquared(position, data.cachedPositions.data[i]) > data.changeThreshold) {
      data.cachedPositions.data[i] = position;
      changed = true;
    }
    quaternion rotation{};
    access.rotation(transform, &rotation);
    if (DistanceSquared(rotation, data.cachedRotations.data[i]) > data.changeThreshold) {
      data.cachedRotations.data[i] = rotation;
      changed = true;
    }
    float3 scale{};
    access.localScale(transform, &scale);
    if (DistanceSquared(scale, data.cachedScales.data[i]) > data.changeThreshold) {
      data.cachedScales.data[i] = scale;
      changed = true;
    }
    if (!changed && (data.dirtyFlags.data[i] & 1) == 0) return;

    Mat4 normalToWorld;
    if (data.scaleModes.data[i] == 1) {
      // Scale inherited: the decal's axes follow the full matrix, skew included.
      float4x4 localToWorld{};
      access.localToWorld(transform, &localToWorld);
      normalToWorld = Multiply(Load(localToWorld), minusYToZ);
    } else {
      // The current rotation, even when it moved too little to be cached,
      // placed at the cached position.
      quaternion current{};
      access.rotation(transform, &current);
      normalToWorld = RotationMatrix(Product(current, minusYToZRotation));
      const float3& at = data.cachedPositions.data[i];
      normalToWorld.c[3] = Vec4{at.x, at.y, at.z, 1.0f};
    }
    const Mat4 decalToWorld = Multiply(normalToWorld, Load(data.sizeOffsets.data[i]));
    Store(normalToWorld, &data.normalToWorlds.data[i]);
    Store(decalToWorld, &data.decalToWorlds.data[i]);

    // The sphere through the two opposite corners of the decal's unit box.
    const Vec4 halfDiagonal = 0.5f * (decalToWorld.c[0] + decalToWorld.c[1] + decalToWorld.c[2]);
    const Vec4 a = decalToWorld.c[3] + halfDiagonal;
    const Vec4 b = decalToWorld.c[3] - halfDiagonal;
    const Vec4 centre = (a + b) / 2.0f;
    const Vec4 d = a - b;
    const float radius = __builtin_sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]) / 2.0f;
    data.boundingSpheres.data[i] = {centre[0], centre[1], centre[2], radius};

    data.dirtyFlags.data[i] = 0;
  }
};

}  // namespace

SKARP_JOB(UpdateTransformsJob) {
  const auto& data = *static_cast<const UpdateTransformsJobData*>(jobData);
  const auto& array = *static_cast<const TransformAccessArrayRecord*>(extra);
  const int32_t* const userIndex =
      Host<hostfn::GetSortedToUserIndex>(skarp_slot_GetSortedToUserIndex)(array.handle);
  const auto* const sorted = static_cast<const uint8_t*>(
      Host<hostfn::GetSortedTransformAccess>(skarp_slot_GetSortedTransformAccess)(array.handle));
  const TransformAccess access = {
      Host<hostfn::TransformRead>(skarp_slot_GetPosition), Host<hostfn::TransformRead>(skarp_slot_GetRotation),
      Host<hostfn::TransformRead>(skarp_slot_GetLocalScale),
      Host<hostfn::TransformRead>(skarp_slot_GetLocalToWorldMatrix)};
  const quaternion k = skarp_minus_y_to_z_rotation;
  const Rebuild rebuild{data, access, RotationMatrix(k), k};
  constexpr int64_t kTransformRecordSize = 16;

  const auto process = [&](int32_t begin, int32_t end) {
    for (int32_t s = begin; s < end; ++s) rebuild(userIndex[s], sorted + s * kTransformRecordSize);
  };
  if (array.runsOverSortedTable == 1) {
    ForEachWorkRange(ranges, jobIndex, process);
    return;
  }
  // Otherwise the host has already split the array: one (begin, end) pair
  // per job index, in the table at byte 16 of the range descriptor.
  const int32_t* table;
  __builtin_memcpy(&table, static_cast<const uint8_t*>(ranges) + 16, sizeof table);
  const int32_t begin = table[2 * static_cast<int64_t>(jobIndex)];
  const int32_t end = table[2 * static_cast<int64_t>(jobIndex) + 1];
  if (begin < end) process(begin, end);
}

SKARP_END_VARIANT
