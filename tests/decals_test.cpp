// Decal kernels through their exported entries, under both CPU variants,
// with GLM as the independent reference for the matrix work.
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/decal_system.h"
#include "test_support.h"
#include "integration/transform_scene.h"

namespace skarp::test {
namespace {

using host::DecalArrays;
using host::DecalCamera;
using host::DecalDraws;
using host::SceneTransform;
using host::TransformJobOptions;
using host::TransformScene;

// Fill byte for job outputs. Buffers are filled with it before a run, and a value whose bytes all
// still hold it counts as not written. As a float the pattern reads about -1.2e-12, which a real
// matrix or sphere is very unlikely to hold in every element.
constexpr uint8_t kUntouched = 0xAB;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// Reads 16 consecutive floats from the first column's x, so float4x4 must be four tightly packed
// columns, the same column-major order GLM uses.
glm::mat4 ToGlm(const float4x4& m) { return glm::make_mat4(&m.c0.x); }
// The GLM constructor takes w first, while quaternion stores it last.
glm::quat ToGlm(const quaternion& q) { return glm::quat(q.w, q.x, q.y, q.z); }
glm::vec3 ToGlm(const float3& v) { return {v.x, v.y, v.z}; }
float4x4 FromGlm(const glm::mat4& m) {
  float4x4 r;
  // A raw copy needs both matrix types to have the same size and column order.
  std::memcpy(&r, glm::value_ptr(m), sizeof r);
  return r;
}

// The decal's -y to +z turn: -90 degrees about x.
glm::quat MinusYToZ() { return glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0)); }

glm::mat4 LocalToWorld(const SceneTransform& t) {
  // Applied right to left: scale, then rotation, then translation, then the parent. Another order
  // would let the scale stretch the translation or turn the axes differently.
  return ToGlm(t.parent) * glm::translate(glm::mat4(1), ToGlm(t.localPosition)) * glm::mat4_cast(ToGlm(t.localRotation)) *
         glm::scale(glm::mat4(1), ToGlm(t.localScale));
}

// World rotation of a transform whose parent is a rotation times a scale.
glm::quat WorldRotation(const SceneTransform& t) {
  const glm::mat4 parent = ToGlm(t.parent);
  // The columns of a rotation times a scale are the rotated axes, each stretched by its own
  // factor, so normalizing them leaves the pure rotation. This needs non-zero scales, and an odd
  // number of negative ones would leave a mirror that no quaternion can express.
  const glm::mat3 axes(glm::normalize(glm::vec3(parent[0])), glm::normalize(glm::vec3(parent[1])),
                       glm::normalize(glm::vec3(parent[2])));
  // The transform's own scale never enters, which is why the rotation-only modes can ignore it.
  return glm::quat_cast(axes) * ToGlm(t.localRotation);
}

// Reference result for one decal, computed with GLM alone so that it shares no arithmetic with the
// kernel.
struct ExpectedDecal {
  glm::mat4 normalToWorld, decalToWorld;
  // Centre in xyz, radius in w.
  glm::vec4 sphere;
};

// What a rebuild should produce, from the scene transform and the decal's
// cached position (used by the rotation-only modes).
ExpectedDecal Expected(const SceneTransform& t, int32_t scaleMode, const float4x4& sizeOffset, const float3& cachedPosition) {
  ExpectedDecal e;
  // Only the value 1 inherits scale; 0, 2 and -1 all take the other branch.
  if (scaleMode == 1) {
    e.normalToWorld = LocalToWorld(t) * glm::mat4_cast(MinusYToZ());
  } else {
    e.normalToWorld = glm::mat4_cast(WorldRotation(t) * MinusYToZ());
    // Replaces the whole translation column. The rotation matrix has none of its own, and the
    // position comes from the cache, not from the scene transform.
    e.normalToWorld[3] = glm::vec4(ToGlm(cachedPosition), 1);
  }
  // The size offset is applied first, in decal space, so it shapes the box without affecting
  // normalToWorld.
  e.decalToWorld = e.normalToWorld * ToGlm(sizeOffset);
  // The sum of the three axis columns is the image of the unit cube's (1,1,1) diagonal, and half
  // its length is the radius. For an identity matrix that is sqrt(3) / 2, about 0.866.
  const glm::vec4 diagonal = e.decalToWorld[0] + e.decalToWorld[1] + e.decalToWorld[2];
  e.sphere = glm::vec4(glm::vec3(e.decalToWorld[3]), 0.5f * glm::length(diagonal));
  return e;
}

::testing::AssertionResult Near(const float* actual, const float* expected, int count, float tolerance) {
  for (int k = 0; k < count; ++k) {
    // The tolerance is absolute up to a magnitude of 1 and relative above it: with 2e-5, an
    // expected 0.1 may be off by 2e-5 and an expected 50 by 0.001.
    const float scale = std::max(1.0f, std::fabs(expected[k]));
    // Written as a negated <= so that a NaN on either side fails; a plain > would be false for NaN
    // and let it pass.
    if (!(std::fabs(actual[k] - expected[k]) <= tolerance * scale)) {
      return ::testing::AssertionFailure() << "element " << k << ": " << actual[k] << " expected " << expected[k];
    }
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult Near(const float4x4& actual, const glm::mat4& expected, float tolerance = 2e-5f) {
  return Near(&actual.c0.x, glm::value_ptr(expected), 16, tolerance);
}
::testing::AssertionResult Near(const float4& actual, const glm::vec4& expected, float tolerance = 2e-5f) {
  return Near(&actual.x, glm::value_ptr(expected), 4, tolerance);
}

// True only if every byte still holds the fill pattern, so a single changed byte counts as a
// write.
template <class T>
bool Untouched(const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  for (size_t k = 0; k < sizeof(T); ++k) {
    if (bytes[k] != kUntouched) return false;
  }
  return true;
}

// Fills only the three rebuilt outputs. The cached values and dirty flags are also inputs of the
// job, and overwriting them would change which decals it rebuilds.
void MarkOutputsUntouched(DecalArrays& decals) {
  std::memset(decals.decalToWorlds.data(), kUntouched, decals.decalToWorlds.size() * sizeof(float4x4));
  std::memset(decals.normalToWorlds.data(), kUntouched, decals.normalToWorlds.size() * sizeof(float4x4));
  std::memset(decals.boundingSpheres.data(), kUntouched, decals.boundingSpheres.size() * sizeof(float4));
}

// Everything UpdateTransformsJob writes, as bytes.
std::vector<uint8_t> UpdateState(const DecalArrays& d) {
  // The arrays are joined in a fixed order, so comparing two results covers the cache, the flags
  // and the outputs in one step, bit for bit.
  std::vector<uint8_t> bytes;
  const auto append = [&](const auto& values) {
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    bytes.insert(bytes.end(), p, p + values.size() * sizeof(values[0]));
  };
  append(d.cachedPositions), append(d.cachedRotations), append(d.cachedScales), append(d.dirtyFlags);
  append(d.decalToWorlds), append(d.normalToWorlds), append(d.boundingSpheres);
  return bytes;
}

// Normalizing four independent normal samples gives rotations spread evenly over all orientations;
// uniform samples would favour some directions.
quaternion RandomRotation(std::mt19937& random) {
  std::normal_distribution<float> normal;
  glm::quat q(normal(random), normal(random), normal(random), normal(random));
  q = glm::normalize(q);
  return {q.x, q.y, q.z, q.w};
}

// Transforms under parents that rotate, scale non-uniformly and translate,
// with mixed scale modes and box sizes; the sorted order is shuffled.
struct RandomDecals {
  TransformScene scene;
  DecalArrays decals;

  // The same count and seed give the same scene and decals within one build, which lets tests
  // rebuild identical input for each run they compare.
  RandomDecals(int32_t count, uint32_t seed) : decals(count) {
    std::mt19937 random(seed);
    // Scale factors stay within 0.25 and 4, never zero or negative, as WorldRotation needs.
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f), positive(0.25f, 4.0f);
    const int32_t kModes[] = {1, 0, 2, -1};
    for (int32_t i = 0; i < count; ++i) {
      SceneTransform t;
      const glm::mat4 parent = glm::translate(glm::mat4(1), glm::vec3(uniform(random), uniform(random), uniform(random))) *
                               glm::mat4_cast(ToGlm(RandomRotation(random))) *
                               glm::scale(glm::mat4(1), glm::vec3(positive(random), positive(random), positive(random)));
      // Every fifth transform gets an identity parent. The random parent is computed first
      // regardless, so the draws that follow do not depend on this choice.
      t.parent = i % 5 == 0 ? host::kIdentityMatrix : FromGlm(parent);
      t.localPosition = {uniform(random), uniform(random), uniform(random)};
      t.localRotation = RandomRotation(random);
      t.localScale = {positive(random), positive(random), positive(random)};
      scene.Add(t);
      // Modes repeat every four decals: decal 0 gets 1, decal 1 gets 0, decal 2 gets 2 and decal 3
      // gets -1.
      decals.scaleModes[i] = kModes[i % 4];
      decals.sizeOffsets[i] = FromGlm(glm::translate(glm::mat4(1), glm::vec3(0, 0, positive(random))) *
                                      glm::scale(glm::mat4(1), glm::vec3(positive(random), positive(random), positive(random))));
    }
    // After the shuffle a sorted position no longer equals its decal index, so code that confuses
    // the two gives wrong results instead of passing by luck.
    scene.ShuffleSortedOrder(seed);
  }
};

class DecalUpdateTest : public VariantTest {
 protected:
  // Runs the update job once over the scene and returns the runner's success flag. Leaving the
  // variant at Dispatch means the variant the test is parameterized with; naming another one
  // overrides it, which lets a test compare the two.
  bool Update(TransformScene& scene, DecalArrays& decals, float threshold, const TransformJobOptions& options = {},
              Variant variant = Variant::Dispatch) {
    UpdateTransformsJobData data = host::UpdateTransformsData(decals, threshold);
    const JobFn job = entries::UpdateTransformsJob.Function(variant == Variant::Dispatch ? GetParam() : variant);
    return host::RunTransformJob(job, &data, scene, options);
  }
};
SKARP_INSTANTIATE_VARIANTS(DecalUpdateTest);

TEST(DecalExports, ConstantsAndEntryKinds) {
  TestHost& host = TheHost();
  const auto* maxBatchSize = static_cast<const uint32_t*>(host.library.Symbol("DecalDrawSystem::MaxBatchSize"));
  ASSERT_NE(maxBatchSize, nullptr);
  EXPECT_EQ(*maxBatchSize, 250u);
  // The literal pins the exported value, and this second check keeps the C++ constant in step with
  // it.
  EXPECT_EQ(*maxBatchSize, static_cast<uint32_t>(kDecalMaxBatchSize));
  const auto* rotation = static_cast<const uint32_t*>(host.library.Symbol("UpdateTransformsJob::k_MinusYtoZRotation"));
  ASSERT_NE(rotation, nullptr);
  // The bits of -sqrt(0.5) in x and +sqrt(0.5) in w: the half-angle sine and cosine of -90 degrees
  // about x, the same turn as MinusYToZ. Comparing bits also rejects a negative zero in y or z.
  EXPECT_EQ(rotation[0], 0xBF3504F3u);
  EXPECT_EQ(rotation[1], 0u);
  EXPECT_EQ(rotation[2], 0u);
  EXPECT_EQ(rotation[3], 0x3F3504F3u);
  EXPECT_EQ(host.library.Manifest()[entries::UpdateTransformsJob.index].kind, "transform");
  EXPECT_EQ(host.library.Manifest()[entries::PrepareDecalDrawsJob.index].kind, "single");
}

TEST(TransformSceneTest, AnswersMatchAnIndependentComputation) {
  RandomDecals random(64, 3);
  for (int32_t i = 0; i < random.scene.Count(); ++i) {
    const SceneTransform& t = random.scene[i];
    const float4x4 localToWorld = random.scene.LocalToWorld(i);
    EXPECT_TRUE(Near(localToWorld, LocalToWorld(t))) << i;
    const float3 position = random.scene.Position(i);
    // The position must be byte-identical to the translation column, not merely close to it.
    EXPECT_EQ(std::memcmp(&position, &localToWorld.c3, sizeof position), 0) << i;
    // q and -q are the same rotation.
    const glm::quat expected = WorldRotation(t);
    const quaternion q = random.scene.Rotation(i);
    EXPECT_NEAR(std::fabs(glm::dot(ToGlm(q), expected)), 1.0f, 1e-5f) << i;
  }
  // An order of three entries does not fit 64 transforms and must be refused.
  EXPECT_THROW(random.scene.SetSortedOrder({0, 1, 2}), std::invalid_argument);
}

// One decal whose cached values sit exactly sqrt(0.25) away from the scene in
// one component: a squared difference equal to the threshold is no change.
struct ThresholdCase {
  // One row of the threshold test: the threshold and the dirty byte going in, whether the outputs
  // get written, and the dirty byte expected afterwards.
  const char* name;
  float threshold;
  uint8_t dirty;
  bool rebuilt;
  uint8_t dirtyAfter;
};

TEST_P(DecalUpdateTest, ThresholdsAndDirtyFlag) {
  // The offset of 0.5 squares to exactly 0.25 in floating point, so the first two rows sit right
  // at and just past the limit. The last two show that only bit 0 requests a rebuild: 0xFF
  // triggers one and the whole byte is cleared, while 0xFE triggers none and stays as it was.
  const ThresholdCase kCases[] = {
      {"at threshold", 0.25f, 0, false, 0},
      {"above threshold", 0.2499f, 0, true, 0},
      {"at threshold, dirty", 0.25f, 1, true, 0},
      {"at threshold, dirty byte all set", 0.25f, 0xFF, true, 0},
      {"at threshold, bit 0 clear", 0.25f, 0xFE, false, 0xFE},
  };
  // Component 0 moves the position, 1 the rotation, 2 the scale.
  for (int component = 0; component < 3; ++component) {
    for (const ThresholdCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", component " + std::to_string(component));
      TransformScene scene;
      scene.Add({.localPosition = {1, 2, 3}, .localRotation = {0, 0, 0, 1}, .localScale = {1, 1, 1}});
      DecalArrays decals(1);
      // Exactly one of the three cached values differs from the scene, so each pass exercises one
      // comparison alone. The offset rotation is not of unit length, which is fine because it
      // serves only as the old value to compare with.
      decals.cachedPositions[0] = {component == 0 ? 1.5f : 1.0f, 2, 3};
      decals.cachedRotations[0] = {0, 0, component == 1 ? 0.5f : 0.0f, 1};
      decals.cachedScales[0] = {1, 1, component == 2 ? 1.5f : 1.0f};
      decals.dirtyFlags[0] = c.dirty;
      // Taken before the run, since the job may overwrite the cached values that the checks below
      // need.
      const DecalArrays before = decals;
      MarkOutputsUntouched(decals);
      ASSERT_TRUE(Update(scene, decals, c.threshold));

      EXPECT_EQ(decals.dirtyFlags[0], c.dirtyAfter);
      EXPECT_EQ(Untouched(decals.normalToWorlds[0]), !c.rebuilt);
      EXPECT_EQ(Untouched(decals.decalToWorlds[0]), !c.rebuilt);
      EXPECT_EQ(Untouched(decals.boundingSpheres[0]), !c.rebuilt);
      // Only a value beyond the threshold is cached; a dirty rebuild alone
      // leaves the cache as it was.
      const bool moved = c.threshold < 0.25f;
      const float3 position = moved && component == 0 ? float3{1, 2, 3} : before.cachedPositions[0];
      const quaternion rotation = moved && component == 1 ? quaternion{0, 0, 0, 1} : before.cachedRotations[0];
      const float3 scale = moved && component == 2 ? float3{1, 1, 1} : before.cachedScales[0];
      EXPECT_EQ(std::memcmp(&decals.cachedPositions[0], &position, sizeof position), 0);
      EXPECT_EQ(std::memcmp(&decals.cachedRotations[0], &rotation, sizeof rotation), 0);
      EXPECT_EQ(std::memcmp(&decals.cachedScales[0], &scale, sizeof scale), 0);
    }
  }
}

// A dirty rebuild in the rotation-only modes turns the decal by the current
// rotation, even one too small to be cached, and places it at the cached
// position, not the current one.
TEST_P(DecalUpdateTest, RotationModeUsesCurrentRotationAndCachedPosition) {
  TransformScene scene;
  const float angle = 0.02f;
  // A turn of 0.02 radians changes y by about 0.01, a squared difference near 1e-4. The position
  // is off by 0.001, or 1e-6 squared. Both lie below the threshold of 0.01, so only the dirty flag
  // causes the rebuild.
  scene.Add({.localPosition = {5, 6, 7}, .localRotation = {0, std::sin(angle / 2), 0, std::cos(angle / 2)}});
  DecalArrays decals(1);
  decals.cachedPositions[0] = {5, 6, 7.001f};
  decals.cachedRotations[0] = {0, 0, 0, 1};
  decals.dirtyFlags[0] = 1;
  ASSERT_TRUE(Update(scene, decals, 0.01f));
  EXPECT_EQ(decals.cachedRotations[0].y, 0.0f) << "a small turn is not cached";
  EXPECT_EQ(decals.cachedPositions[0].z, 7.001f);
  const ExpectedDecal e = Expected(scene[0], 0, decals.sizeOffsets[0], {5, 6, 7.001f});
  EXPECT_TRUE(Near(decals.normalToWorlds[0], e.normalToWorld));
  EXPECT_TRUE(Near(decals.decalToWorlds[0], e.decalToWorld));
  EXPECT_TRUE(Near(decals.boundingSpheres[0], e.sphere));
}

// Scale mode 1 builds from the full local-to-world matrix; every other mode
// from the world rotation and the cached position. Checked against GLM over
// random transforms whose parents scale non-uniformly.
TEST_P(DecalUpdateTest, ScaleModesMatchGlm) {
  RandomDecals random(400, 11);
  DecalArrays& decals = random.decals;
  ASSERT_TRUE(Update(random.scene, decals, 1e-6f, {.threads = 8, .batch = 7}));
  for (int32_t i = 0; i < decals.Count(); ++i) {
    SCOPED_TRACE("decal " + std::to_string(i) + ", scale mode " + std::to_string(decals.scaleModes[i]));
    // The scene position can stand in for the cached one because this run caches every position
    // that differs by more than the tiny threshold.
    const ExpectedDecal e = Expected(random.scene[i], decals.scaleModes[i], decals.sizeOffsets[i], random.scene.Position(i));
    EXPECT_TRUE(Near(decals.normalToWorlds[i], e.normalToWorld, 1e-4f));
    EXPECT_TRUE(Near(decals.decalToWorlds[i], e.decalToWorld, 1e-4f));
    EXPECT_TRUE(Near(decals.boundingSpheres[i], e.sphere, 1e-4f));
    EXPECT_EQ(decals.dirtyFlags[i], 0);
  }
}

// A child turned under a parent stretched along y: with scale inherited the
// decal's axes are no longer perpendicular; otherwise they stay orthonormal
// and the scale has no effect at all.
TEST_P(DecalUpdateTest, NonUniformScaleSkewsOnlyInScaleMode1) {
  TransformScene scene;
  // Quaternions take half the angle, so this is a 45 degree turn about z.
  const float half = glm::radians(45.0f) / 2;
  const SceneTransform turned = {.localPosition = {1, 0, 0},
                                 .localRotation = {0, 0, std::sin(half), std::cos(half)},
                                 .localScale = {2, 5, 7},
                                 .parent = FromGlm(glm::scale(glm::mat4(1), glm::vec3(1, 3, 1)))};
  SceneTransform unscaled = turned;
  unscaled.localScale = {1, 1, 1};
  for (const SceneTransform& t : {turned, turned, turned, unscaled}) scene.Add(t);
  DecalArrays decals(4);
  // Decals 0 to 2 share one transform and differ only in mode; decal 3 repeats mode 0 without the
  // local scale.
  decals.scaleModes = {1, 0, 2, 0};
  ASSERT_TRUE(Update(scene, decals, 1e-6f));

  const auto axis = [&](int decal, int column) { return glm::vec3(ToGlm(decals.normalToWorlds[decal])[column]); };
  // After the -90 degree turn, columns 0 and 2 are the transform's x and y axes. Here they come to
  // about (1.41, 4.24, 0) and (-3.54, 10.61, 0), whose dot product is 40, far from the 0 of
  // perpendicular axes.
  EXPECT_GT(std::fabs(glm::dot(axis(0, 0), axis(0, 2))), 1.0f) << "scale mode 1 is skewed";
  // The empty cached position does not matter, as mode 1 takes its translation from the matrix.
  EXPECT_TRUE(Near(decals.normalToWorlds[0], Expected(turned, 1, decals.sizeOffsets[0], {}).normalToWorld));
  for (int decal : {1, 2, 3}) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(glm::length(axis(decal, a)), 1.0f, 1e-6f);
      for (int b = a + 1; b < 3; ++b) EXPECT_NEAR(glm::dot(axis(decal, a), axis(decal, b)), 0.0f, 1e-6f);
    }
  }
  // Decals 1 and 3 differ only in local scale, and 1 and 2 only in mode, so equal bytes show that
  // neither has an influence here.
  EXPECT_EQ(std::memcmp(&decals.normalToWorlds[1], &decals.normalToWorlds[3], sizeof(float4x4)), 0);
  EXPECT_EQ(std::memcmp(&decals.normalToWorlds[1], &decals.normalToWorlds[2], sizeof(float4x4)), 0);
}

// Work stealing over sorted positions and one range per job index (even,
// uneven, empty) rebuild the same decals to the same bytes, and both variants
// agree byte for byte.
TEST_P(DecalUpdateTest, WorkDistributionModesAgree) {
  // The explicit ranges cover 0 to 1000 without gap or overlap, including two empty pairs, so they
  // describe the same work as the stealing modes.
  const TransformJobOptions kModes[] = {
      {.threads = 8, .workStealing = true, .batch = 7, .emptyRanges = 5},
      {.threads = 1, .workStealing = true, .batch = 1000},
      {.threads = 3, .workStealing = false},
      {.workStealing = false,
       .perJobRanges = {{0, 1}, {1, 1}, {1, 250}, {250, 251}, {251, 251}, {251, 700}, {700, 999}, {999, 1000}}},
  };
  std::vector<uint8_t> reference;
  for (Variant variant : {Variant::Sse2, GetParam()}) {
    for (const TransformJobOptions& mode : kModes) {
      // Built anew for each run, because an update changes the cache and clears the dirty flags,
      // and a second run on the same arrays would find nothing to do.
      RandomDecals random(1000, 5);
      ASSERT_TRUE(Update(random.scene, random.decals, 1e-6f, mode, variant));
      const std::vector<uint8_t> state = UpdateState(random.decals);
      // The first run, SSE2 with stealing on eight threads, becomes the reference for all later
      // ones.
      if (reference.empty()) reference = state;
      EXPECT_TRUE(state == reference) << VariantName(variant) << ", " << (mode.workStealing ? "stealing" : "per job index")
                                      << ", " << mode.threads << " threads";
    }
  }
}

// Without work stealing a job index processes its own pair of the table and
// nothing else: here only sorted positions 10 to 19.
TEST_P(DecalUpdateTest, PerJobIndexRangeIsTheOnlyWork) {
  RandomDecals random(40, 9);
  MarkOutputsUntouched(random.decals);
  ASSERT_TRUE(Update(random.scene, random.decals, 1e-6f,
                     {.workStealing = false, .perJobRanges = {{0, 0}, {5, 5}, {10, 20}, {30, 30}}}));
  const std::vector<int32_t>& order = random.scene.SortedOrder();
  for (int32_t s = 0; s < 40; ++s) {
    // Ranges count sorted positions, while the decal arrays are indexed by transform, so the
    // shuffled order has to be looked up.
    const int32_t i = order[s];
    const bool inRange = s >= 10 && s < 20;
    // A decal outside the range keeps its initial dirty flag of 1, so a later update would still
    // rebuild it.
    EXPECT_EQ(random.decals.dirtyFlags[i], inRange ? 0 : 1) << "sorted position " << s;
    EXPECT_EQ(Untouched(random.decals.normalToWorlds[i]), !inRange) << "sorted position " << s;
  }
}

// Frame to frame: only the transforms that moved are rebuilt, and they end up
// as a full rebuild of the moved scene would make them.
TEST_P(DecalUpdateTest, OnlyMovedTransformsAreRebuiltNextFrame) {
  RandomDecals random(300, 21);
  // The first update rebuilds everything and fills the cache, giving the next frame something to
  // compare with.
  ASSERT_TRUE(Update(random.scene, random.decals, 1e-4f, {.threads = 8, .batch = 16}));
  const std::vector<int32_t> moved = {3, 17, 150, 299};
  // Half a unit is well above the threshold even under the smallest parent scale: 0.5 * 0.25 =
  // 0.125, or about 0.0156 squared, against 1e-4.
  for (int32_t i : moved) random.scene[i].localPosition.x += 0.5f;
  std::mt19937 rng(4);
  random.scene[17].localRotation = RandomRotation(rng);
  random.scene[150].localScale.y *= 2;
  random.scene[299].parent.c3.z -= 1;
  // Must come after the first update, so that the fill pattern shows what the second one wrote.
  MarkOutputsUntouched(random.decals);
  ASSERT_TRUE(Update(random.scene, random.decals, 1e-4f, {.threads = 8, .batch = 16}));

  // The copy carries the cache as the second update left it. Setting every dirty flag then forces
  // a full rebuild from the same cached positions, which the rotation-only modes depend on for a
  // byte-exact match.
  DecalArrays fresh = random.decals;
  std::fill(fresh.dirtyFlags.begin(), fresh.dirtyFlags.end(), 1);
  ASSERT_TRUE(Update(random.scene, fresh, 1e-4f));
  for (int32_t i = 0; i < random.decals.Count(); ++i) {
    const bool wasMoved = std::find(moved.begin(), moved.end(), i) != moved.end();
    EXPECT_EQ(Untouched(random.decals.normalToWorlds[i]), !wasMoved) << i;
    if (wasMoved) {
      EXPECT_EQ(std::memcmp(&random.decals.decalToWorlds[i], &fresh.decalToWorlds[i], sizeof(float4x4)), 0) << i;
      EXPECT_EQ(std::memcmp(&random.decals.boundingSpheres[i], &fresh.boundingSpheres[i], sizeof(float4)), 0) << i;
    }
  }
}

// --- PrepareDecalDrawsJob ---------------------------------------------------

class DecalDrawTest : public VariantTest {
 protected:
  // Runs the draw job over the candidates and returns its output. The buffers get one slot per
  // candidate, the most that can be drawn, and matrices and records are filled beforehand so that
  // unwritten slots can be recognized.
  DecalDraws Prepare(const DecalArrays& decals, const DecalCamera& camera, const std::vector<int32_t>& candidates,
                     Variant variant = Variant::Dispatch) {
    DecalDraws draws(candidates.size());
    for (auto* bytes : {static_cast<void*>(draws.decalToWorlds.data()), static_cast<void*>(draws.packedRecords.data())}) {
      // With no candidates the vectors may return null, which memset must not receive even for
      // zero bytes. The 64 is the size of one matrix and of one packed record.
      if (bytes) std::memset(bytes, kUntouched, candidates.size() * 64);
    }
    PrepareDecalDrawsJobData data = host::PrepareDecalDrawsData(decals, camera, candidates, draws);
    const JobFn job = entries::PrepareDecalDrawsJob.Function(variant == Variant::Dispatch ? GetParam() : variant);
    // EXPECT and not ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(host.jobs.RunSingle(job, &data));
    return draws;
  }
};
SKARP_INSTANTIATE_VARIANTS(DecalDrawTest);

// Decals at the origin with distinct matrices, values and layers.
DecalArrays DrawableDecals(int32_t count) {
  DecalArrays decals(count);
  for (int32_t i = 0; i < count; ++i) {
    decals.decalToWorlds[i] = host::kIdentityMatrix;
    // The index in the translation makes each matrix distinct, so a misplaced copy shows up. The
    // spheres below do not follow it and all stay at the origin, so distance treats every decal
    // alike.
    decals.decalToWorlds[i].c3 = {static_cast<float>(i), 0, 0, 1};
    decals.normalToWorlds[i] = decals.decalToWorlds[i];
    decals.boundingSpheres[i] = {0, 0, 0, 1};
    decals.decalValues[i] = 0x10000u + static_cast<uint32_t>(i);
  }
  return decals;
}

TEST_P(DecalDrawTest, BatchesOfAtMost250) {
  struct Case {
    int32_t candidates;
    int32_t culledEvery;  // every n-th candidate is on a masked layer; 0: none
    std::vector<DecalBatchRange> batches;
  };
  // Ranges are half-open and index the surviving draws, not the candidates. With 600 candidates
  // and every third masked, 400 survive and form 250 + 150; with 750, exactly 500 survive and must
  // not open an empty third batch.
  const Case kCases[] = {
      {0, 0, {}},
      {1, 0, {{0, 1}}},
      {250, 0, {{0, 250}}},
      {251, 0, {{0, 250}, {250, 251}}},
      {500, 0, {{0, 250}, {250, 500}}},
      {600, 3, {{0, 250}, {250, 400}}},
      {750, 3, {{0, 250}, {250, 500}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.candidates) + " candidates");
    DecalArrays decals = DrawableDecals(c.candidates);
    std::vector<int32_t> candidates;
    for (int32_t k = 0; k < c.candidates; ++k) {
      candidates.push_back(c.candidates - 1 - k);  // drawing order is candidate order, not decal order
      // The first test guards the modulo against a zero divisor.
      if (c.culledEvery && k % c.culledEvery == 0) decals.layers[candidates.back()] = 9;
    }
    const DecalDraws draws = Prepare(decals, {.cullingLayerMask = ~(1u << 9)}, candidates);
    // Must stop the test on a mismatch, since the loop below indexes the batch ranges by the
    // expected count.
    ASSERT_EQ(draws.batchCount, static_cast<int32_t>(c.batches.size()));
    for (size_t b = 0; b < c.batches.size(); ++b) {
      EXPECT_EQ(draws.batchRanges[b].begin, c.batches[b].begin);
      EXPECT_EQ(draws.batchRanges[b].end, c.batches[b].end);
    }
    int32_t drawn = 0;
    for (int32_t e : candidates) {
      // Survivors are packed without gaps in candidate order, so the draw index advances only for
      // candidates that are not masked.
      if (decals.layers[e] == 9) continue;
      EXPECT_EQ(draws.values[drawn], decals.decalValues[e]);
      EXPECT_EQ(std::memcmp(&draws.decalToWorlds[drawn], &decals.decalToWorlds[e], sizeof(float4x4)), 0);
      ++drawn;
    }
    // Slots past the last draw must not be written at all.
    for (size_t k = drawn; k < candidates.size(); ++k) EXPECT_TRUE(Untouched(draws.packedRecords[k]));
  }
}

TEST_P(DecalDrawTest, PackedRecordLayout) {
  DecalArrays decals = DrawableDecals(1);
  float* n = &decals.normalToWorlds[0].c0.x;
  for (int k = 0; k < 16; ++k) n[k] = static_cast<float>(k + 1);
  decals.rowParams[0] = {101, 102, 103, 104};
  decals.columnParams[0] = {201, 202};
  decals.fadeFactors[0] = 0.5f;
  const DecalDraws draws = Prepare(decals, {}, {0});
  const PackedDecalRecord& r = draws.packedRecords[0];
  // The first three columns keep their xyz, while their w elements 4, 8 and 12 give way to the
  // first three row parameters. The last column drops the translation 13 to 16 and holds the fade,
  // both column parameters and the fourth row parameter.
  const float expected[16] = {1, 2, 3, 101, 5, 6, 7, 102, 9, 10, 11, 103, 0.5f, 201, 202, 104};
  EXPECT_EQ(std::memcmp(&r, expected, sizeof expected), 0);
}

TEST_P(DecalDrawTest, LayerMaskUsesTheLowFiveBits) {
  DecalArrays decals = DrawableDecals(5);
  // 37 - 32 and -27 + 32 both give 5, so the first three decals share layer 5. Layer 6 is masked
  // out, and 31 tests the top bit of the mask.
  decals.layers = {5, 37, -27, 6, 31};
  const DecalDraws draws = Prepare(decals, {.cullingLayerMask = 1u << 5 | 1u << 31}, {0, 1, 2, 3, 4});
  ASSERT_EQ(draws.batchCount, 1);
  EXPECT_EQ(draws.batchRanges[0].end, 4);
  // Decal 3 is dropped, so decal 4 moves up into draw slot 3.
  EXPECT_EQ(draws.values[3], decals.decalValues[4]);
}

// Distance limit = min(own draw distance, camera cap) + radius; the sphere's
// centre sits at (3, 4, 0), exactly 5 from the camera.
TEST_P(DecalDrawTest, DistanceLimitAndFade) {
  struct Case {
    const char* name;
    float drawDistance, fadeStart, radius, cap, factor;
    bool drawn;
    float fade;
  };
  // A NaN cap counts as no cap. For "three quarters of the fade" the limit is 19 + 1 = 20 and the
  // distance 5, so (20 - 5) / 20 = 0.75, times the factor 0.5. With a cap of 9 the limit is 10 and
  // the fade 0.5. A fade start of 1 leaves no fading range, so even a decal exactly at the limit
  // keeps its full factor.
  const Case kCases[] = {
      {"exactly at the limit", 4, 0.5f, 1, kNaN, 0.7f, true, 0},
      {"just beyond", 4, 0.5f, 0.999f, kNaN, 0.7f, false, 0},
      {"camera cap below own", 4, 0.5f, 1, 3.5f, 0.7f, false, 0},
      {"camera cap above own", 4, 0.5f, 1, 100, 0.7f, true, 0},
      {"infinite cap", 4, 0.5f, 1, kInfinity, 0.7f, true, 0},
      {"NaN cap, beyond own", 3, 0.5f, 1, kNaN, 0.7f, false, 0},
      {"three quarters of the fade", 19, 0, 1, kNaN, 0.5f, true, 0.75f * 0.5f},
      {"fade capped at 1", 19, 0.5f, 1, kNaN, 0.5f, true, 0.5f},
      {"capped distance fades", 19, 0, 1, 9, 1, true, 0.5f},
      {"fade start 1 inside", 19, 1, 1, kNaN, 0.375f, true, 0.375f},
      {"fade start 1 at the limit", 4, 1, 1, kNaN, 0.375f, true, 0.375f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecalArrays decals = DrawableDecals(1);
    // Relative to the camera at (10, 10, 10) this is (3, 4, 0). The offset also reveals a distance
    // measured from the world origin.
    decals.boundingSpheres[0] = {13, 14, 10, c.radius};
    decals.drawDistances[0] = {c.drawDistance, c.fadeStart};
    decals.fadeFactors[0] = c.factor;
    const DecalDraws draws = Prepare(decals, {.position = {10, 10, 10}, .maxDrawDistance = c.cap}, {0});
    ASSERT_EQ(draws.batchCount, c.drawn ? 1 : 0);
    // An exact comparison works because the non-zero results are products of small binary
    // fractions such as 0.75 * 0.5.
    if (c.drawn) EXPECT_EQ(draws.packedRecords[0].c3.x, c.fade);
  }
}

// Random decals, duplicates among the candidates: both variants write the
// same bytes.
TEST_P(DecalDrawTest, VariantsAgree) {
  RandomDecals random(3000, 17);
  DecalArrays& decals = random.decals;
  UpdateTransformsJobData update = host::UpdateTransformsData(decals, 0);
  // One fixed variant prepares the matrices and spheres, so both draw runs start from identical
  // input.
  ASSERT_TRUE(host::RunTransformJob(entries::UpdateTransformsJob.Function(Variant::Sse2), &update, random.scene,
                                    {.threads = 8, .batch = 64}));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<int32_t> candidates;
  for (int32_t i = 0; i < decals.Count(); ++i) {
    // Layers run from -32 to 31, covering negative values as well.
    decals.layers[i] = static_cast<int32_t>(rng() % 64) - 32;
    decals.drawDistances[i] = {40 * uniform(rng), uniform(rng)};
    decals.fadeFactors[i] = uniform(rng);
    decals.rowParams[i] = {uniform(rng), uniform(rng), uniform(rng), uniform(rng)};
    decals.columnParams[i] = {uniform(rng), uniform(rng)};
    // Drawn with replacement, so some decals appear several times and others not at all.
    candidates.push_back(static_cast<int32_t>(rng() % decals.Count()));
  }
  const DecalCamera camera{.position = {1, 2, 3}, .cullingLayerMask = 0xF0F0F0F0u, .maxDrawDistance = 25};
  const DecalDraws a = Prepare(decals, camera, candidates, Variant::Sse2);
  const DecalDraws b = Prepare(decals, camera, candidates);
  ASSERT_EQ(a.batchCount, b.batchCount);
  // More than one batch means the batch boundary is exercised, and it also keeps the index below
  // from becoming -1.
  ASSERT_GT(a.batchCount, 1);
  // The end of the last range is the total number of draws; only that many elements are compared.
  const int32_t drawn = a.batchRanges[a.batchCount - 1].end;
  EXPECT_EQ(std::memcmp(a.packedRecords.data(), b.packedRecords.data(), drawn * sizeof(PackedDecalRecord)), 0);
  EXPECT_EQ(std::memcmp(a.decalToWorlds.data(), b.decalToWorlds.data(), drawn * sizeof(float4x4)), 0);
  EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), drawn * sizeof(uint32_t)), 0);
}

}  // namespace
}  // namespace skarp::test
