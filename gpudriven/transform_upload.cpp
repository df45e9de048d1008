// Per-frame upload of moved instances: for each handle with a new
// local-to-world matrix, the instance's world bounds and its moved and
// mirrored bits are brought up to date, and the matrix (packed 3x4, with
// the previous one on an initial upload) and optionally a bounding sphere
// are appended to the upload lists.
#include "instance_data.h"
#include "selection_blocks.h"
#include "skarp/culling.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

inline PackedMatrix3x4 Pack(const float4x4& m) {
  return {m.c0.x, m.c0.y, m.c0.z, m.c1.x, m.c1.y, m.c1.z, m.c2.x, m.c2.y, m.c2.z, m.c3.x, m.c3.y, m.c3.z};
}

// The box that holds the transformed local box: the centre goes through
// the matrix, each world extent sums the absolute contributions of the
// local extents.
AABB TransformBox(const float4x4& m, const AABB& local) {
  const float3 c = local.center, e = local.extents;
  const auto row = [&](float m0, float m1, float m2, float m3) { return m0 * c.x + m1 * c.y + m2 * c.z + m3; };
  const auto extent = [&](float m0, float m1, float m2) {
    return __builtin_fabsf(m0 * e.x) + __builtin_fabsf(m1 * e.y) + __builtin_fabsf(m2 * e.z);
  };
  return {{row(m.c0.x, m.c1.x, m.c2.x, m.c3.x), row(m.c0.y, m.c1.y, m.c2.y, m.c3.y), row(m.c0.z, m.c1.z, m.c2.z, m.c3.z)},
          {extent(m.c0.x, m.c1.x, m.c2.x), extent(m.c0.y, m.c1.y, m.c2.y), extent(m.c0.z, m.c1.z, m.c2.z)}};
}

// Determinant of the upper 3x3 by cofactors of the first row.
inline float Determinant3x3(const float4x4& m) {
  const float4 a = m.c0, b = m.c1, c = m.c2;
  const float minor0 = b.y * c.z - b.z * c.y;
  const float minor1 = a.y * c.z - a.z * c.y;
  const float minor2 = a.y * b.z - a.z * b.y;
  return a.x * minor0 - b.x * minor1 + c.x * minor2;
}

struct Rows {
  int32_t instance;  // d
  int32_t shared;    // S
};

inline Rows RowsOf(const PackInstanceTransformsJobData& data, InstanceHandle h) {
  const int32_t d = data.instanceData.instanceIndices.list->data[h];
  const SharedInstanceHandle s = data.instanceData.sharedInstances.data[d];
  return {d, data.sharedInstanceData.instanceIndices.list->data[s]};
}

inline bool ClearsMovedBit(const PackInstanceTransformsJobData& data, int32_t S) {
  return (data.sharedInstanceData.flags.data[S].rendererFlags & kRendererFlagClearsMovedBit) != 0;
}

}  // namespace

SKARP_JOB(PackInstanceTransformsJob) {
  auto& data = *static_cast<PackInstanceTransformsJobData*>(jobData);
  const bool initialUpload = data.initialUpload != 0;
  CPUInstanceData& instances = data.instanceData;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    ForEachSelectionBlock(begin, end, [&](int32_t first, int32_t count) {
      uint64_t selected = 0;
      for (int32_t k = 0; k < count; ++k) {
        const InstanceHandle h = data.handles.data[first + k];
        if (h == kInvalidInstanceHandle) continue;
        if (!initialUpload) {
          // Packed at most once per frame, until the moved bits roll over.
          const Rows rows = RowsOf(data, h);
          if (ClearsMovedBit(data, rows.shared) || GetBit(instances.movedBits, rows.instance)) continue;
        }
        selected |= uint64_t{1} << k;
      }
      WriteSelected(selected, data.uploadCounter, 0, [&](int32_t k, int32_t slot) {
        const InstanceHandle h = data.handles.data[first + k];
        const Rows rows = RowsOf(data, h);
        SetBit(instances.movedBits, rows.instance, !ClearsMovedBit(data, rows.shared));
        data.uploadHandles.data[slot] = h;
        const float4x4& m = data.localToWorlds.data[first + k];
        const AABB box = TransformBox(m, data.sharedInstanceData.localAABBs.data[rows.shared]);
        instances.worldAABBs.data[rows.instance] = box;
        if (initialUpload) {
          data.uploadMatrices.data[2 * slot] = Pack(m);
          data.uploadMatrices.data[2 * slot + 1] = Pack(data.prevLocalToWorlds.data[first + k]);
        } else {
          data.uploadMatrices.data[slot] = Pack(m);
          SetBit(instances.flippedBits, rows.instance, Determinant3x3(m) < 0.0f);  // a NaN clears it
        }
        if (data.writeBoundingSpheres != 0) {
          data.uploadSpheres.data[slot] = {box.center.x, box.center.y, box.center.z, Length(box.extents)};
        }
      });
    });
  });
}

SKARP_END_VARIANT
