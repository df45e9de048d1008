/*
 * Keeps transforms by user index next to a separate sorted order, and lets jobs reach them through
 * callbacks installed in the engine services. Each sorted slot has an access record holding the
 * scene's address and a user index, from which the callbacks compute world position, rotation or
 * matrix on request. Add, RemoveAtSwapBack and SetSortedOrder keep the order and the records in
 * step. RunTransformJob installs the callbacks, works out the index ranges and runs the job.
 */
#include "transform_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>

#include "job_runner.h"

namespace skarp::host {

namespace {

float4 Scaled(const float4& v, float s) { return {v.x * s, v.y * s, v.z * s, v.w * s}; }
float4 Sum(const float4& a, const float4& b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }

// m × v for a column-major matrix.
float4 Transform(const float4x4& m, const float4& v) {
  // The grouping (c0 + c1) + (c2 + c3) is part of the result, since another order of additions can
  // round differently.
  return Sum(Sum(Scaled(m.c0, v.x), Scaled(m.c1, v.y)), Sum(Scaled(m.c2, v.z), Scaled(m.c3, v.w)));
}

// a × b, each element summed in pairs (unlike Multiply's left-to-right):
// the scene's world matrices stay as they were.
float4x4 PairwiseMultiply(const float4x4& a, const float4x4& b) {
  return {Transform(a, b.c0), Transform(a, b.c1), Transform(a, b.c2), Transform(a, b.c3)};
}

// Scales each column of the rotation, so scale applies before rotation. q must have unit length
// for the columns to form a rotation; the translation column is left at zero for the caller to
// fill.
float4x4 RotationScale(const quaternion& q, const float3& s) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  const float4 c0 = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0};
  const float4 c1 = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0};
  const float4 c2 = {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0};
  return {Scaled(c0, s.x), Scaled(c1, s.y), Scaled(c2, s.z), {0, 0, 0, 1}};
}

// Applied to a vector, the product rotates by b first and then by a.
quaternion Product(const quaternion& a, const quaternion& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Rotation of a matrix whose upper 3x3 is a rotation times a scale.
quaternion RotationOf(const float4x4& m) {
  // Dividing by the length strips the scale; a zero-length column stays zero instead of dividing
  // by zero.
  const auto unit = [](const float4& c) {
    const float length = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    return length > 0 ? float3{c.x / length, c.y / length, c.z / length} : float3{0, 0, 0};
  };
  const float3 a = unit(m.c0), b = unit(m.c1), c = unit(m.c2);
  // Element (row r, column k): a, b, c are columns 0, 1, 2.
  const float m00 = a.x, m10 = a.y, m20 = a.z, m01 = b.x, m11 = b.y, m21 = b.z, m02 = c.x, m12 = c.y, m22 = c.z;
  // The branches pick a component that is large enough to divide by. Identity has trace 3, so s =
  // 4 and w = 1. A half turn about x has diagonal 1, -1, -1 and trace -1, so the second branch
  // gets s = 4 and x = 1.
  const float trace = m00 + m11 + m22;
  quaternion q;
  if (trace > 0) {
    const float s = std::sqrt(trace + 1) * 2;
    q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, s / 4};
  } else if (m00 > m11 && m00 > m22) {
    const float s = std::sqrt(1 + m00 - m11 - m22) * 2;
    q = {s / 4, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  } else if (m11 > m22) {
    const float s = std::sqrt(1 + m11 - m00 - m22) * 2;
    q = {(m01 + m10) / s, s / 4, (m12 + m21) / s, (m02 - m20) / s};
  } else {
    const float s = std::sqrt(1 + m22 - m00 - m11) * 2;
    q = {(m02 + m20) / s, (m12 + m21) / s, s / 4, (m10 - m01) / s};
  }
  return q;
}

// The handle is the scene's address as an integer, so it is only good while the scene lives at
// that address.
TransformScene& SceneOf(int64_t handle) { return *reinterpret_cast<TransformScene*>(handle); }
const TransformAccessRecord& RecordOf(const void* record) { return *static_cast<const TransformAccessRecord*>(record); }

}  // namespace

int32_t TransformScene::Add(const SceneTransform& transform) {
  const int32_t index = Count();
  transforms_.push_back(transform);
  sortedToUser_.push_back(index);
  sortedAccess_.push_back({this, index, 0});
  return index;
}

// The last transform takes over the freed user index, while the sorted order keeps its sequence.
// With four transforms sorted {2, 0, 3, 1}, removing 1 drops that entry and renames 3 to 1, giving
// {2, 0, 1}. userIndex must be in range.
void TransformScene::RemoveAtSwapBack(int32_t userIndex) {
  const int32_t last = Count() - 1;
  transforms_[userIndex] = transforms_[last];
  transforms_.pop_back();
  size_t kept = 0;
  for (int32_t u : sortedToUser_) {
    // Testing for the removed index first also covers removing the last transform, where both
    // indices are equal.
    if (u != userIndex) sortedToUser_[kept++] = u == last ? userIndex : u;
  }
  sortedToUser_.resize(kept);
  sortedAccess_.resize(kept);
  for (size_t s = 0; s < kept; ++s) sortedAccess_[s] = {this, sortedToUser_[s], 0};
}

float4x4 TransformScene::LocalToWorld(int32_t userIndex) const {
  const SceneTransform& t = transforms_[userIndex];
  float4x4 local = RotationScale(t.localRotation, t.localScale);
  // Set after the scale went into the other columns, so the position is not scaled by localScale.
  local.c3 = {t.localPosition.x, t.localPosition.y, t.localPosition.z, 1};
  return PairwiseMultiply(t.parent, local);
}

float3 TransformScene::Position(int32_t userIndex) const {
  const float4 p = LocalToWorld(userIndex).c3;
  return {p.x, p.y, p.z};
}

quaternion TransformScene::Rotation(int32_t userIndex) const {
  const SceneTransform& t = transforms_[userIndex];
  // The parent is stored as a matrix, so its rotation has to be extracted before the local one is
  // applied.
  return Product(RotationOf(t.parent), t.localRotation);
}

// Comparing the sorted copy with 0..n-1 catches duplicates, gaps and a wrong length at once: {0,
// 0, 2} throws. The check precedes the assignment, so a rejected order changes nothing.
void TransformScene::SetSortedOrder(std::vector<int32_t> sortedToUser) {
  std::vector<int32_t> check = sortedToUser;
  std::sort(check.begin(), check.end());
  std::vector<int32_t> identity(transforms_.size());
  std::iota(identity.begin(), identity.end(), 0);
  if (check != identity) throw std::invalid_argument("a sorted order must be a permutation of the user indices");
  sortedToUser_ = std::move(sortedToUser);
  for (size_t s = 0; s < sortedToUser_.size(); ++s) sortedAccess_[s] = {this, sortedToUser_[s], 0};
}

// Shuffles the current order, not the user order, so the result depends on earlier calls as well
// as on the seed.
void TransformScene::ShuffleSortedOrder(uint32_t seed) {
  std::vector<int32_t> order = sortedToUser_;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  SetSortedOrder(std::move(order));
}

// The lambdas capture nothing and find their scene through the handle or record, so one
// installation serves any number of scenes.
void InstallTransformScenes(EngineServices& services) {
  services.sortedToUserIndex = [](int64_t handle) { return SceneOf(handle).SortedToUserIndex(); };
  services.sortedTransformAccess = [](int64_t handle) -> void* { return SceneOf(handle).SortedTransformAccess(); };
  services.transformPosition = [](const void* record, float* out) {
    const float3 p = RecordOf(record).scene->Position(RecordOf(record).userIndex);
    out[0] = p.x, out[1] = p.y, out[2] = p.z;
  };
  services.transformRotation = [](const void* record, float* out) {
    const quaternion q = RecordOf(record).scene->Rotation(RecordOf(record).userIndex);
    out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
  };
  services.transformLocalScale = [](const void* record, float* out) {
    const float3 s = RecordOf(record).scene->LocalScale(RecordOf(record).userIndex);
    out[0] = s.x, out[1] = s.y, out[2] = s.z;
  };
  services.transformLocalToWorld = [](const void* record, float* out) {
    const float4x4 m = RecordOf(record).scene->LocalToWorld(RecordOf(record).userIndex);
    std::memcpy(out, &m, sizeof m);
  };
}

bool RunTransformJob(JobFn job, void* jobData, TransformScene& scene, const TransformJobOptions& options) {
  InstallTransformScenes(HostFunctions::Instance().services);
  // This record and the range table are locals that the runner gets by pointer, so both are
  // declared where they outlive the RunParallel call.
  TransformAccessArrayRecord record = scene.Record(options.workStealing);
  ParallelOptions parallel{.threads = options.threads,
                           .batch = options.batch,
                           .emptyRanges = options.emptyRanges,
                           .extra = &record};
  std::vector<int32_t> table;
  if (!options.workStealing) {
    if (options.perJobRanges.empty()) {
      // 64-bit so that count * j cannot overflow. Ten transforms on 4 threads give 0-2, 2-5, 5-7
      // and 7-10; each end is the next begin, so no transform is skipped or repeated. With fewer
      // transforms than threads some ranges are empty.
      const int64_t count = scene.Count();
      for (int j = 0; j < options.threads; ++j) {
        table.push_back(static_cast<int32_t>(count * j / options.threads));
        table.push_back(static_cast<int32_t>(count * (j + 1) / options.threads));
      }
    } else {
      for (const auto& [begin, end] : options.perJobRanges) table.insert(table.end(), {begin, end});
      // One job index per given range, overriding options.threads.
      parallel.threads = static_cast<int>(options.perJobRanges.size());
    }
    if (parallel.threads > kThreadIndexCount) throw std::invalid_argument("more job indices than worker threads");
    // Taken once the table is complete, as growing it could move its storage.
    parallel.perJobRanges = table.data();
  }
  return JobRunner::Instance().RunParallel(job, jobData, scene.Count(), parallel);
}

}  // namespace skarp::host
