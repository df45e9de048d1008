// The decal kernels with random transforms, caches, thresholds and draw
// distances, on every CPU variant. UpdateTransformsJob: both variants write
// the same bytes; a decal is rebuilt exactly when a component moved beyond
// the threshold or it was dirty (a cache takes the host's answer or keeps
// its value, an untouched decal keeps its outputs); with finite, moderate
// transforms the rebuilt matrices and sphere agree with a double-precision
// reference. PrepareDecalDrawsJob: every output agrees with the
// straightforward reference, nothing is written past the drawn decals.
//
// Input (read with FuzzedDataProvider): whether values are moderate, the
// decals (transform, cache, dirty bit, scale mode, size, draw distances,
// layer, fade factor), the threshold and work split, then the camera and
// the candidates (now and then repeated past a full batch of draws). Values
// that are not moderate take any bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "integration/decal_system.h"
#include "testing/reference_oracles.h"
#include "integration/transform_scene.h"

using namespace skarp;
using namespace skarp::fuzz;

namespace {

constexpr int kMaxDecals = 12, kMaxCandidates = 24;
constexpr uint8_t kUntouched = 0xC7;

float4 Vector4(FuzzedDataProvider& in, bool moderate, float lo, float hi) {
  const float3 v = Vector(in, moderate, lo, hi);
  return {v.x, v.y, v.z, Value(in, moderate, lo, hi)};
}

quaternion Rotation(FuzzedDataProvider& in, bool moderate) {
  float4 q = Vector4(in, moderate, -1, 1);
  const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (moderate) q = length > 1e-3f ? float4{q.x / length, q.y / length, q.z / length, q.w / length} : float4{0, 0, 0, 1};
  return {q.x, q.y, q.z, q.w};
}

// Translation, rotation about y and scale, or any bits.
float4x4 Matrix(FuzzedDataProvider& in, bool moderate) {
  if (!moderate) return {Vector4(in, false, -2, 2), Vector4(in, false, -2, 2), Vector4(in, false, -2, 2),
                         Vector4(in, false, -2, 2)};
  const float angle = in.ConsumeFloatingPointInRange(0.0f, 6.3f), c = std::cos(angle), s = std::sin(angle);
  const float3 scale = Vector(in, true, 0.1f, 4), at = Vector(in, true, -50, 50);
  return {{c * scale.x, 0, -s * scale.x, 0}, {0, scale.y, 0, 0}, {s * scale.z, 0, c * scale.z, 0}, {at.x, at.y, at.z, 1}};
}

struct Decals {
  host::TransformScene scene;
  host::DecalArrays arrays{0};
};

void AddDecal(FuzzedDataProvider& in, bool moderate, Decals& d) {
  host::SceneTransform t;
  t.parent = Matrix(in, moderate);
  t.localPosition = Vector(in, moderate, -20, 20);
  t.localRotation = Rotation(in, moderate);
  t.localScale = Vector(in, moderate, 0.1f, 4);
  const int32_t i = d.scene.Add(t);
  d.arrays.Add();
  // The cache holds what the host answers (still), a nearby value, or anything.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      d.arrays.cachedPositions[i] = d.scene.Position(i);
      d.arrays.cachedRotations[i] = d.scene.Rotation(i);
      d.arrays.cachedScales[i] = d.scene.LocalScale(i);
      break;
    case 1: {
      const float3 p = d.scene.Position(i);
      const float nudge = Value(in, moderate, -1e-3f, 1e-3f);
      d.arrays.cachedPositions[i] = {p.x + nudge, p.y, p.z};
      d.arrays.cachedRotations[i] = d.scene.Rotation(i);
      d.arrays.cachedScales[i] = d.scene.LocalScale(i);
      break;
    }
    default:
      d.arrays.cachedPositions[i] = Vector(in, moderate, -50, 50);
      d.arrays.cachedRotations[i] = Rotation(in, moderate);
      d.arrays.cachedScales[i] = Vector(in, moderate, 0.1f, 4);
  }
  d.arrays.dirtyFlags[i] = in.ConsumeIntegral<uint8_t>();
  d.arrays.scaleModes[i] = in.ConsumeIntegralInRange(-1, 2);
  d.arrays.sizeOffsets[i] = Matrix(in, moderate);
  d.arrays.drawDistances[i] = {Value(in, moderate, 0, 200), Value(in, moderate, 0, 1)};
  d.arrays.columnParams[i] = {Value(in, moderate, -1, 1), Value(in, moderate, -1, 1)};
  d.arrays.rowParams[i] = Vector4(in, moderate, -1, 1);
  d.arrays.layers[i] = in.ConsumeIntegral<int32_t>();
  d.arrays.fadeFactors[i] = Value(in, moderate, 0, 1);
  d.arrays.decalValues[i] = in.ConsumeIntegral<uint32_t>();
}

template <class T>
void Mark(std::vector<T>& values) {
  if (!values.empty()) std::memset(values.data(), kUntouched, values.size() * sizeof(T));
}
template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
// Float records bit for bit, except that a NaN matches any NaN: the
// variants order operands differently, and a NaN's sign follows the operand
// it came from.
template <class T>
bool SameFloats(const T& a, const T& b) {
  static_assert(sizeof(T) % sizeof(float) == 0);
  float x[sizeof(T) / sizeof(float)], y[sizeof(T) / sizeof(float)];
  std::memcpy(x, &a, sizeof(T));
  std::memcpy(y, &b, sizeof(T));
  for (size_t k = 0; k < std::size(x); ++k) {
    if (!(std::isnan(x[k]) && std::isnan(y[k])) && std::memcmp(&x[k], &y[k], sizeof(float)) != 0) return false;
  }
  return true;
}
template <class T>
bool Untouched(const T& value) {
  T marked;
  std::memset(&marked, kUntouched, sizeof marked);
  return Same(value, marked);
}

double MaxAbs(const float* values, int count) {
  double m = 0;
  for (int k = 0; k < count; ++k) m = std::max(m, std::fabs(double{values[k]}));
  return m;
}
double MaxAbs(const double* values, int count) {
  double m = 0;
  for (int k = 0; k < count; ++k) m = std::max(m, std::fabs(values[k]));
  return m;
}

// Single precision against the double reference: within a few units in the
// last place of the largest term that went into the value.
bool Near(double got, double expected, double termScale) { return std::fabs(got - expected) <= 1e-5 * termScale + 1e-30; }

void CheckRebuilt(const Decals& before, const host::DecalArrays& after, int32_t i) {
  const float4x4 localToWorld = before.scene.LocalToWorld(i);
  const quaternion q = before.scene.Rotation(i);
  const int32_t mode = before.arrays.scaleModes[i];
  const float4x4& size = before.arrays.sizeOffsets[i];
  const float3& at = after.cachedPositions[i];
  const host::ReferenceDecal expected = host::ReferenceDecalRebuild(mode, size, at, q, localToWorld);
  const double turnScale = std::max(1.0, double{q.x} * q.x + double{q.y} * q.y + double{q.z} * q.z + double{q.w} * q.w);
  const double normalScale = mode == 1 ? 4 * MaxAbs(&localToWorld.c0.x, 16) : std::max(8 * turnScale, MaxAbs(&at.x, 3));
  const double decalScale = 8 * normalScale * std::max(1.0, MaxAbs(&size.c0.x, 16));
  const double sphereScale = 8 * std::max(1.0, MaxAbs(expected.decalToWorld, 16));
  const float* normal = &after.normalToWorlds[i].c0.x;
  const float* decal = &after.decalToWorlds[i].c0.x;
  const float* sphere = &after.boundingSpheres[i].x;
  for (int k = 0; k < 16; ++k) {
    FUZZ_CHECK(Near(normal[k], expected.normalToWorld[k], normalScale));
    FUZZ_CHECK(Near(decal[k], expected.decalToWorld[k], decalScale));
  }
  for (int k = 0; k < 4; ++k) FUZZ_CHECK(Near(sphere[k], expected.sphere[k], sphereScale));
}

void FuzzUpdate(FuzzedDataProvider& in, Decals& d, bool moderate) {
  const float threshold = Value(in, moderate, 0, 1e-2f);
  host::TransformJobOptions options;
  options.threads = Workers(in);
  options.workStealing = in.ConsumeBool();
  options.batch = in.ConsumeIntegralInRange(1, 5);
  options.emptyRanges = in.ConsumeIntegralInRange(0, 2);
  if (in.ConsumeBool()) d.scene.ShuffleSortedOrder(in.ConsumeIntegral<uint32_t>());
  std::vector<host::DecalArrays> results;
  for (Variant variant : Variants()) {
    host::DecalArrays arrays = d.arrays;
    Mark(arrays.decalToWorlds), Mark(arrays.normalToWorlds), Mark(arrays.boundingSpheres);
    UpdateTransformsJobData data = host::UpdateTransformsData(arrays, threshold);
    static const JobFn jobs[] = {skarp::host::entries::UpdateTransformsJob.Function(Variant::Sse2),
                                 skarp::host::entries::UpdateTransformsJob.Function(Variant::Avx2)};
    FUZZ_CHECK(host::RunTransformJob(jobs[variant == Variant::Avx2], &data, d.scene, options));
    results.push_back(std::move(arrays));
  }
  const host::DecalArrays& after = results.front();
  for (const host::DecalArrays& other : results) {
    for (int32_t i = 0; i < d.arrays.Count(); ++i) {
      FUZZ_CHECK(SameFloats(other.cachedPositions[i], after.cachedPositions[i]) &&
                 SameFloats(other.cachedRotations[i], after.cachedRotations[i]) &&
                 SameFloats(other.cachedScales[i], after.cachedScales[i]) && other.dirtyFlags[i] == after.dirtyFlags[i] &&
                 SameFloats(other.normalToWorlds[i], after.normalToWorlds[i]) &&
                 SameFloats(other.decalToWorlds[i], after.decalToWorlds[i]) &&
                 SameFloats(other.boundingSpheres[i], after.boundingSpheres[i]));
    }
  }
  for (int32_t i = 0; i < d.arrays.Count(); ++i) {
    const float3 position = d.scene.Position(i), scale = d.scene.LocalScale(i);
    const quaternion rotation = d.scene.Rotation(i);
    // A cache takes the host's answer or keeps its value.
    FUZZ_CHECK(Same(after.cachedPositions[i], position) || Same(after.cachedPositions[i], d.arrays.cachedPositions[i]));
    FUZZ_CHECK(Same(after.cachedRotations[i], rotation) || Same(after.cachedRotations[i], d.arrays.cachedRotations[i]));
    FUZZ_CHECK(Same(after.cachedScales[i], scale) || Same(after.cachedScales[i], d.arrays.cachedScales[i]));
    const bool rebuilt = host::ReferenceDecalRebuilds(d.arrays, i, threshold, position, rotation, scale);
    if (!rebuilt) {
      FUZZ_CHECK(after.dirtyFlags[i] == d.arrays.dirtyFlags[i]);
      FUZZ_CHECK(Untouched(after.normalToWorlds[i]) && Untouched(after.decalToWorlds[i]) &&
                 Untouched(after.boundingSpheres[i]));
      continue;
    }
    FUZZ_CHECK(after.dirtyFlags[i] == 0);
    FUZZ_CHECK(!Untouched(after.boundingSpheres[i]));
    if (moderate) CheckRebuilt(d, after, i);
  }
  d.arrays = after;
}

void FuzzPrepare(FuzzedDataProvider& in, const host::DecalArrays& decals, bool moderate) {
  host::DecalCamera camera;
  camera.position = Vector(in, moderate, -60, 60);
  camera.cullingLayerMask = in.ConsumeIntegral<uint32_t>();
  camera.maxDrawDistance = in.ConsumeBool() ? std::numeric_limits<float>::quiet_NaN() : Value(in, moderate, 0, 300);
  std::vector<int32_t> candidates(in.ConsumeIntegralInRange(0, kMaxCandidates));
  for (int32_t& c : candidates) c = in.ConsumeIntegralInRange(0, decals.Count() - 1);
  // Now and then the list repeated to past one or two full batches, so that
  // the draws are cut.
  if (!candidates.empty() && in.ConsumeIntegralInRange(0, 7) == 7) {
    const size_t given = candidates.size();
    candidates.resize(in.ConsumeIntegralInRange<size_t>(kDecalMaxBatchSize - 1, 2 * kDecalMaxBatchSize + 1));
    for (size_t k = given; k < candidates.size(); ++k) candidates[k] = candidates[k % given];
  }
  const host::DecalDraws expected = host::ReferenceDecalDraws(decals, camera, candidates);
  const int32_t drawn = expected.batchCount > 0 ? expected.batchRanges[expected.batchCount - 1].end : 0;
  for (Variant variant : Variants()) {
    host::DecalDraws draws(candidates.size());
    Mark(draws.decalToWorlds), Mark(draws.packedRecords), Mark(draws.values), Mark(draws.batchRanges);
    PrepareDecalDrawsJobData data = host::PrepareDecalDrawsData(decals, camera, candidates, draws);
    static const JobFn jobs[] = {skarp::host::entries::PrepareDecalDrawsJob.Function(Variant::Sse2),
                                 skarp::host::entries::PrepareDecalDrawsJob.Function(Variant::Avx2)};
    FUZZ_CHECK(TestHost::Instance().jobs.RunSingle(jobs[variant == Variant::Avx2], &data));
    FUZZ_CHECK(draws.batchCount == expected.batchCount);
    for (int32_t b = 0; b < expected.batchCount; ++b) FUZZ_CHECK(Same(draws.batchRanges[b], expected.batchRanges[b]));
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (static_cast<int32_t>(k) >= drawn) {
        FUZZ_CHECK(Untouched(draws.decalToWorlds[k]) && Untouched(draws.packedRecords[k]) && Untouched(draws.values[k]));
        continue;
      }
      FUZZ_CHECK(Same(draws.decalToWorlds[k], expected.decalToWorlds[k]));
      FUZZ_CHECK(draws.values[k] == expected.values[k]);
      PackedDecalRecord got = draws.packedRecords[k], want = expected.packedRecords[k];
      // The fade is compared as a number: a zero may come out with either sign.
      const float fade = got.c3.x, wanted = want.c3.x;
      FUZZ_CHECK(fade == wanted || (std::isnan(fade) && std::isnan(wanted)));
      got.c3.x = want.c3.x = 0;
      FUZZ_CHECK(Same(got, want));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  InputBegins(bytes, size);
  FuzzedDataProvider in(bytes, size);
  const bool moderate = in.ConsumeBool();
  Decals decals;
  const int count = in.ConsumeIntegralInRange(1, kMaxDecals);
  for (int k = 0; k < count; ++k) AddDecal(in, moderate, decals);
  // Two frames: the second sees the caches the first left.
  for (int frame = 0; frame < 2; ++frame) {
    FuzzUpdate(in, decals, moderate);
    FuzzPrepare(in, decals.arrays, moderate);
    if (in.ConsumeBool()) decals.scene[in.ConsumeIntegralInRange(0, count - 1)].localPosition = Vector(in, moderate, -20, 20);
  }
  Settle(host);
  return 0;
}
