// CullingJob and AdvanceMeshLodTransitionsJob through their exported
// entries under both CPU variants. The split masks are compared with a
// straightforward per-plane, per-split evaluation written here; LOD, mesh
// LOD and transition cases are worked out by hand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "integration/culling_requests.h"
#include "integration/vector_operations.h"
#include "test_support.h"
#include "testing/scene_fixtures.h"
#include "testing/reference_oracles.h"

namespace skarp::test {
namespace {

using host::CascadeOptions;
using host::Contents;
using host::CullingOutputs;
using host::CullingRequest;
using host::CullingSetup;
using host::InstanceRows;
using host::Camera;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();
// Marks output bytes that the job must leave alone for culled instances. It differs from 0 and
// 255, the mesh LOD and cross-fade bytes of a plain visible instance.
constexpr uint8_t kUntouched = 0xAB;

// The oracle: a per-plane, per-split evaluation (host::ReferenceSplitMask).
uint32_t OracleMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box, bool spheresToo = true) {
  // With spheresToo off the result is the plane test alone, which lets a caller see what the
  // cascade spheres removed.
  return host::ReferenceSplitMask(request, setup, box, spheresToo);
}

using host::Dot;

// --- scenes -----------------------------------------------------------------------

class CullingTest : public VariantTest {
 protected:
  // The setup is kept for TearDown because the job data built from it needs its lists for as long
  // as the test culls.
  CullingSetup Setup(CullingRequest& request) {
    CullingSetup setup = host::RunCullingSetup(entries::SetupCullingJobInput.Function(GetParam()), request);
    setups_.push_back(setup);
    return setup;
  }
  void TearDown() override {
    for (CullingSetup& setup : setups_) host::DisposeCullingSetup(setup);
    VariantTest::TearDown();
  }
  // Defaults to two threads and small batches, so ordinary tests also run the job over split
  // ranges. A failed ASSERT returns from this helper only, and the test carries on with old
  // output.
  void Cull(CullingJobData& data, int32_t count, int threads = 2, int32_t batch = 37) {
    ASSERT_TRUE(host.jobs.Run(entries::CullingJob, data, count, {.threads = threads, .batch = batch, .variant = GetParam()}));
  }
  // Steps the states in place. The job data holds the vector's raw pointer, so the vector must not
  // be resized while the job runs.
  void Advance(std::vector<uint8_t>& states, float deltaTime) {
    AdvanceMeshLodTransitionsJobData data = {deltaTime, 0, states.data()};
    ASSERT_TRUE(host.jobs.Run(entries::AdvanceMeshLodTransitionsJob, data, static_cast<int32_t>(states.size()), {.threads = 2, .batch = 16, .variant = GetParam()}));
  }

 private:
  std::vector<CullingSetup> setups_;
};

float3 RandomPoint(std::mt19937& random, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread);
  return {u(random), u(random), u(random)};
}

// Boxes around the origin, of every size, with a few non-finite ones.
void RandomBoxes(InstanceRows& rows, std::mt19937& random, float spread) {
  std::uniform_real_distribution<float> size(0, 1);
  for (int32_t i = 0; i < rows.instanceCount; ++i) {
    // Every seventh box can reach extents of 40, the others at most 3, so a scene has boxes that
    // span several splits as well as small ones.
    const float scale = i % 7 == 0 ? 40.0f : 3.0f;
    AABB box = {RandomPoint(random, spread), {scale * size(random), scale * size(random), scale * size(random)}};
    // The three special cases use different strides. Where two meet, both changes apply, except
    // that the zero extents come last and replace an infinite one.
    if (i % 97 == 5) box.center.y = kNaN;
    if (i % 89 == 7) box.extents.z = kInfinity;
    if (i % 83 == 3) box.extents = {0, 0, 0};
    rows.worldAABBs[i] = box;
  }
}

Camera RandomCamera(std::mt19937& random) {
  std::uniform_real_distribution<float> u(0, 1);
  Camera camera = host::Camera::LookingAlong(RandomPoint(random, 20), RandomPoint(random, 1));
  // Ranges: field of view 20 to 120 degrees, aspect 0.5 to 2.5, near plane 0.1 to 1.1, far plane
  // 30 to 180. About one camera in five is orthographic.
  camera.fieldOfView = 20 + 100 * u(random);
  camera.height = 1000, camera.width = static_cast<int32_t>(1000 * (0.5f + 2 * u(random)));
  camera.nearPlane = 0.1f + u(random);
  camera.farPlane = 30 + 150 * u(random);
  camera.orthographic = u(random) < 0.2f;
  camera.orthographicSize = 5 + 40 * u(random);
  return camera;
}

// A request with `splits` splits of random plane counts (random planes
// through points near the origin), for the packet pairing paths.
CullingRequest ManyPlaneRequest(std::mt19937& random, int splits, int maxPlanes) {
  CullingRequest request = host::CameraRequest(Camera{});
  request.planes.clear();
  request.splits.clear();
  std::uniform_int_distribution<int> count(1, maxPlanes);
  for (int i = 0; i < splits; ++i) {
    ViewSplit split = {};
    // Recorded before the split's planes are appended, so it is the index of the first of them.
    split.firstPlane = static_cast<int32_t>(request.planes.size());
    split.planeCount = count(random);
    for (int k = 0; k < split.planeCount; ++k) {
      float3 n = RandomPoint(random, 1);
      const float length = std::sqrt(Dot(n, n));
      n = {n.x / length, n.y / length, n.z / length};
      // With a unit normal and distance 30, each plane keeps the ball of radius 30 around the
      // origin on its inner side. Boxes near the origin stay visible however many planes a split
      // has.
      request.planes.push_back({n, 30.0f});  // 30 units inside of the origin
    }
    request.splits.push_back(split);
  }
  // Called last, when all planes and splits are in place, for its effect on the request; the
  // result is not used.
  request.Context();
  return request;
}

// Every instance visible under flags 0: culling then writes the split mask.
void ExpectOracleMasks(const CullingRequest& request, const CullingSetup& setup, const InstanceRows& rows,
                       const CullingOutputs& out) {
  int visible = 0, culled = 0;
  for (int32_t i = 0; i < rows.instanceCount; ++i) {
    // Visibility is one byte per instance, so at most eight splits can be told apart.
    const uint32_t expected = OracleMask(request, setup, rows.worldAABBs[i]) & 0xFF;
    // Outputs are indexed by instance handle, not by row.
    const InstanceHandle h = rows.instances[i];
    ASSERT_EQ(out.visibilityMasks[h], expected) << "instance " << i;
    (expected ? visible : culled) += 1;
    if (expected) {
      // No mesh LODs and no fade: level 0 and a cross-fade byte of 255, which means fully shown.
      EXPECT_EQ(out.meshLods[h], 0);
      EXPECT_EQ(out.crossFades[h], 255);
    } else {
      EXPECT_EQ(out.meshLods[h], kUntouched);
      EXPECT_EQ(out.crossFades[h], kUntouched);
    }
  }
  // Both outcomes must occur in more than 2% of the rows, over 40 of 2000, or agreement with the
  // oracle would prove little.
  EXPECT_GT(visible, rows.instanceCount / 50);
  EXPECT_GT(culled, rows.instanceCount / 50);
}

// --- the split masks ------------------------------------------------------------

TEST_P(CullingTest, CameraFrustaMatchTheOracle) {
  std::mt19937 random(21);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    InstanceRows rows(2000, 16, 5 + trial);
    RandomBoxes(rows, random, 60);
    CullingRequest request = host::CameraRequest(RandomCamera(random));
    const CullingSetup setup = Setup(request);
    CullingOutputs out(rows);
    // Built last, because it ties together the setup, the rows and the output buffers of this
    // trial.
    CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
    Cull(data, rows.instanceCount);
    ExpectOracleMasks(request, setup, rows, out);
  }
}

TEST_P(CullingTest, ShadowCascadesWithReceiverPlanesAndSpheresMatchTheOracle) {
  std::mt19937 random(22);
  int sphereCulled = 0, laterCascadesSkipped = 0;
  for (int trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE(trial);
    InstanceRows rows(2000, 16, 9 + trial);
    const Camera camera = RandomCamera(random);
    CascadeOptions options;
    // Every fourth trial has no blending; the others run from 0.5 to 0.9.
    options.blendCullingFactor = trial % 4 == 0 ? 0.0f : 0.5f + 0.1f * static_cast<float>(trial % 5);
    options.casterReach = 10.0f * static_cast<float>(trial % 3);
    options.receiverPlanes = trial % 8 != 3;
    CullingRequest request = host::DirectionalShadowRequest(camera, RandomPoint(random, 1), options);
    // One zero radius turns the spheres off for all four cascades, here in trials 2, 7 and 12.
    if (trial % 5 == 2) request.splits[1].boundRadius = 0;  // spheres off: receivers join every split
    const CullingSetup setup = Setup(request);
    EXPECT_EQ(setup.receiverSphereCuller.splitInfos.list->length, trial % 5 == 2 ? 0 : 4);
    // Drawn after the camera, since the spread follows its far plane.
    RandomBoxes(rows, random, 3.0f * camera.farPlane);
    for (int32_t i = 0; i < rows.instanceCount; i += 3) {  // a third near the camera, where cascades overlap
      // Keeps a fifth of the random offset and moves it to the camera, so these centres lie within
      // 0.6 far-plane distances of it on each axis.
      rows.worldAABBs[i].center = {camera.position.x + 0.2f * rows.worldAABBs[i].center.x,
                                   camera.position.y + 0.2f * rows.worldAABBs[i].center.y,
                                   camera.position.z + 0.2f * rows.worldAABBs[i].center.z};
    }
    CullingOutputs out(rows);
    CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
    Cull(data, rows.instanceCount);
    ExpectOracleMasks(request, setup, rows, out);
    for (int32_t i = 0; i < rows.instanceCount; ++i) {
      const uint32_t frustum = OracleMask(request, setup, rows.worldAABBs[i], false);
      const uint32_t spheres = OracleMask(request, setup, rows.worldAABBs[i]);
      // Counts boxes that lost some splits to the spheres but not all of them.
      sphereCulled += spheres != 0 && spheres != frustum;
      // The two masks share no bits, so the larger number has the higher top bit. With frustum
      // 0b0110 and spheres 0b0010, the removed 0b0100 is greater: a cascade after the last kept
      // one was dropped.
      laterCascadesSkipped += spheres != 0 && (frustum & ~spheres) > spheres;
    }
  }
  // The cascade spheres took splits away, also after a cascade that holds the shadow.
  EXPECT_GT(sphereCulled, 100);
  EXPECT_GT(laterCascadesSkipped, 100);
}

TEST_P(CullingTest, SpotShadowViewMatchesTheOracle) {
  std::mt19937 random(23);
  for (int trial = 0; trial < 8; ++trial) {
    InstanceRows rows(1500, 4, 1 + trial);
    RandomBoxes(rows, random, 50);
    // A positional light placed independently of the viewing camera, so the receiver planes of the
    // view can face it or turn away in any mix.
    Camera light = host::Camera::LookingAlong(RandomPoint(random, 30), RandomPoint(random, 1));
    light.width = light.height = 1024;
    light.farPlane = 80;
    CullingRequest request = host::SpotShadowRequest(RandomCamera(random), light);
    const CullingSetup setup = Setup(request);
    CullingOutputs out(rows);
    CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
    Cull(data, rows.instanceCount);
    ExpectOracleMasks(request, setup, rows, out);
  }
}

// Odd packet counts, packets paired across splits, and more packets than
// the AVX2 variant pairs up front.
TEST_P(CullingTest, AnyPlaneCountsPerSplitMatchTheOracle) {
  std::mt19937 random(24);
  // Three planes fit one packet, 9 need up to three, 13 up to four and 100 up to 25. Eight splits
  // is as many as the visibility byte can hold.
  const struct {
    int splits, maxPlanes;
  } shapes[] = {{1, 3}, {3, 9}, {6, 13}, {8, 100}};
  for (const auto& shape : shapes) {
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << shape.splits << " splits, trial " << trial);
      InstanceRows rows(1000, 4, 3 + trial);
      RandomBoxes(rows, random, 40);
      CullingRequest request = ManyPlaneRequest(random, shape.splits, shape.maxPlanes);
      const CullingSetup setup = Setup(request);
      if (shape.maxPlanes == 100) {  // more eight-plane pairs than the AVX2 variant sets up
        int32_t pairs = 0;
        // An odd packet count leaves a half-filled pair, hence the rounding up: 25 packets make 13
        // pairs.
        for (const FrustumSplitInfo& info : Contents(setup.frustumPlaneCuller.splitInfos)) pairs += (info.packetCount + 1) / 2;
        EXPECT_GT(pairs, 32);
      }
      CullingOutputs out(rows);
      CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
      Cull(data, rows.instanceCount);
      for (int32_t i = 0; i < rows.instanceCount; ++i) {
        ASSERT_EQ(out.visibilityMasks[rows.instances[i]], OracleMask(request, setup, rows.worldAABBs[i]) & 0xFF) << i;
      }
    }
  }
}

TEST_P(CullingTest, NoSplitsOrNoLayersCullEverything) {
  std::mt19937 random(25);
  InstanceRows rows(300, 4, 2);
  RandomBoxes(rows, random, 5);
  CullingRequest request = host::CameraRequest(Camera{});
  // With no plane to fail, even the boxes with NaN or infinite values pass and get bit 0.
  request.splits[0].planeCount = 0;  // a split without planes sees everything
  const CullingSetup setup = Setup(request);
  CullingOutputs out(rows);
  CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
  Cull(data, rows.instanceCount);
  for (int32_t i = 0; i < rows.instanceCount; ++i) EXPECT_EQ(out.visibilityMasks[rows.instances[i]], 1);
  data.cullingLayerMask = 0;
  Cull(data, rows.instanceCount);
  for (int32_t i = 0; i < rows.instanceCount; ++i) EXPECT_EQ(out.visibilityMasks[rows.instances[i]], 0);
  data.cullingLayerMask = ~0u;
  // Shortens only the view in the job data; the list in the setup keeps its length.
  data.frustumSplitInfos.length = 0;
  // The previous run left zeros everywhere. Without this fill a job that wrote nothing would pass
  // the check below.
  std::fill(out.visibilityMasks.begin(), out.visibilityMasks.end(), 1);
  Cull(data, rows.instanceCount);
  for (int32_t i = 0; i < rows.instanceCount; ++i) EXPECT_EQ(out.visibilityMasks[rows.instances[i]], 0);
}

// --- filters, motion, occlusion -------------------------------------------------------

// Instances 0..n-1 each on their own shared row, in front of everything.
struct OpenScene {
  // Declaration order matters: out is constructed from rows, and data is then built from both. The
  // job data refers to the storage of rows, so tests may change elements in place, but growing an
  // array needs a new list in data.
  InstanceRows rows;
  CullingRequest request;
  CullingOutputs out;
  CullingJobData data = {};

  // The setup comes in as a callback because Setup is protected in the fixture and this struct is
  // no part of it.
  OpenScene(CullingTest& test, int32_t count, const std::function<CullingSetup(CullingRequest&)>& setup)
      : rows(count, count, 7), request(host::CameraRequest(Camera{})), out(rows) {
    // Must come before setup runs, which packs the planes. With none, each instance gets mask 1
    // and the later filters alone decide.
    request.splits[0].planeCount = 0;
    data = host::MakeCullingJobData(setup(request), request, rows, out);
    (void)test;
  }
  uint8_t Visibility(int32_t i) const { return out.visibilityMasks[rows.instances[i]]; }
  uint8_t MeshLod(int32_t i) const { return out.meshLods[rows.instances[i]]; }
  uint8_t CrossFade(int32_t i) const { return out.crossFades[rows.instances[i]]; }
};

// The lambda is written inside the test body, where the protected Setup can be called, and what it
// makes is disposed in TearDown.
#define OPEN_SCENE(name, count) OpenScene name(*this, count, [&](CullingRequest& r) { return Setup(r); })

TEST_P(CullingTest, LayerAndFlagFilters) {
  OPEN_SCENE(scene, 6);
  InstanceRows& rows = scene.rows;
  rows.layers = {33, 3, 0, 0, 0, 0};  // layer 33 uses bit 1
  rows.flags[2].instanceFlags = kInstanceFlagLightmapped;
  rows.flags[3].instanceFlags = kInstanceFlagShadowsOnly;
  rows.flags[4].instanceFlags = kInstanceFlagShadowsOff;
  scene.data.cullingLayerMask = 0b011;
  // Row 1 is on layer 3, outside the mask, and stays hidden throughout. Row 3 shows only outside
  // the camera view and row 4 only outside the light view. Kind 5 is neither, so it shows both,
  // and the lightmapped filter still applies to it.
  const struct {
    int32_t viewKind;
    bool cullLightmapped;
    std::vector<uint8_t> expected;
  } cases[] = {{kViewKindCamera, false, {1, 0, 1, 0, 1, 1}},
               {kViewKindCamera, true, {1, 0, 0, 0, 1, 1}},
               {kViewKindLightShadow, false, {1, 0, 1, 1, 0, 1}},
               {5, true, {1, 0, 0, 1, 1, 1}}};
  for (const auto& c : cases) {
    scene.data.viewKind = c.viewKind;
    scene.data.cullLightmappedInstances = c.cullLightmapped;
    Cull(scene.data, rows.instanceCount);
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(scene.Visibility(i), c.expected[i]) << "view " << c.viewKind << " row " << i;
  }
}

TEST_P(CullingTest, MotionAndCrossFadeBitsSitBelowTheMask) {
  OPEN_SCENE(scene, 130);
  // Bits are packed 64 rows to a word: row 67 is 64 + 3, so word 1, bit 3.
  scene.rows.prevMovedWords[1] = 1ull << 3;  // row 67
  scene.data.emitMotionBit = 1;
  Cull(scene.data, 130);
  // The mask of 1 moves up one place and the motion bit takes bit 0.
  for (int32_t i = 0; i < 130; ++i) EXPECT_EQ(scene.Visibility(i), i == 67 ? 0b11 : 0b10) << i;
  scene.data.emitCrossFadeBit = 1;
  Cull(scene.data, 130);
  // With both extras on, the fade bit is bit 0, motion bit 1, and the mask starts at bit 2.
  // Nothing fades here, so bit 0 stays clear.
  for (int32_t i = 0; i < 130; ++i) EXPECT_EQ(scene.Visibility(i), i == 67 ? 0b110 : 0b100) << i;
}

TEST_P(CullingTest, OcclusionGoesThroughTheHost) {
  OPEN_SCENE(scene, 200);
  std::mt19937 random(26);
  RandomBoxes(scene.rows, random, 10);
  std::mutex mutex;
  std::vector<AABB> tested;
  // The service table belongs to the shared host, so the old callback has to be put back for later
  // tests.
  const auto saved = host.services.occlusionTest;
  host.services.occlusionTest = [&](void* buffer, const void* aabb) {
    AABB box;
    std::memcpy(&box, aabb, sizeof box);
    // Two worker threads call this at once, and push_back needs the lock.
    std::lock_guard<std::mutex> lock(mutex);
    tested.push_back(box);
    // A wrong buffer handle hides everything, which the visibility check below would then report.
    if (buffer != reinterpret_cast<void*>(0x5150)) return 0;
    return box.center.x > 0 ? 3 : 2;  // only bit 0 counts
  };
  scene.data.occlusionBuffer = 0x5150;
  scene.rows.layers[9] = 4;
  scene.data.cullingLayerMask = 1;  // row 9 is culled before the occlusion test
  Cull(scene.data, 200);
  host.services.occlusionTest = saved;
  // One call for each of the 200 rows except row 9: the layer filter comes first and spares the
  // host call.
  EXPECT_EQ(tested.size(), 199u);
  for (int32_t i = 0; i < 200; ++i) {
    const AABB& box = scene.rows.worldAABBs[i];
    EXPECT_EQ(scene.Visibility(i), i != 9 && box.center.x > 0 ? 1 : 0) << i;
    if (i != 9) {
      // Compared as bytes because some boxes hold NaN, which would not equal itself as a float.
      EXPECT_TRUE(std::any_of(tested.begin(), tested.end(), [&](const AABB& t) { return !std::memcmp(&t, &box, sizeof box); }));
    }
  }
}

// --- LOD groups -------------------------------------------------------------------------

// Levels end at distances 10, 20, 40; levels 0 and 1 fade over the last 2
// and 4 units. Distances are set exactly through an orthographic view,
// where the scale alone is the squared distance.
LODGroupCullingData ThreeLevelGroup() {
  LODGroupCullingData group = {};
  group.lodCount = 3;
  // Ends are squared distances while widths are plain distances. The third level has width 0 and
  // so ends without a fade.
  const float ends[3] = {100, 400, 1600}, widths[3] = {2, 4, 0};
  std::copy(ends, ends + 3, group.lodEndDistancesSq);
  std::copy(widths, widths + 3, group.fadeWidths);
  group.worldSpaceSize = 5;
  return group;
}

// The fade value encoding of a fade parameter t.
uint32_t Fade(float t) {
  // Maps -1..1 onto 0..254 with rounding. For t = 0.5 this is 1.5 * 127 + 0.5 = 191.
  const float value = (t + 1.0f) * 127.0f + 0.5f;
  const int32_t v = static_cast<int32_t>(value);
  // Zero maps to 127, which stands for culled, so the two halves are kept away from it: negative
  // values end at 126, and zero or more begins at 128. Since -0 < 0 is false, -0 takes the upper
  // half.
  return t < 0 ? std::min<uint32_t>(v, 126) : std::clamp(v, 128, 254);
}

struct LodExpectation {
  float g;
  std::vector<uint32_t> lod;  // per renderer: 127 culled, else the LOD value
};

// Renderers of one LOD group, seen through an orthographic view so that
// the scale alone is the squared distance.
struct LodScene {
  LodScene(CullingTest& test, const std::vector<uint32_t>& rendererMasks,
           const std::function<CullingSetup(CullingRequest&)>& setup)
      : scene(test, static_cast<int32_t>(rendererMasks.size()), setup) {
    scene.rows.lodGroups = {ThreeLevelGroup()};
    // The low eight bits are the levels a renderer belongs to, the rest is the group index, here
    // 0.
    for (size_t i = 0; i < rendererMasks.size(); ++i) scene.rows.lodGroupAndMasks[i] = (0u << 8) | rendererMasks[i];
    // The groups were replaced after data was built, so the list has to be fetched again.
    scene.data.lodGroupCullingData = scene.rows.LodGroupList();
    scene.data.orthographic = 1;
    scene.data.emitCrossFadeBit = 1;
  }
  OpenScene scene;
};

class CullingLodTest : public CullingTest {
 protected:
  // Checks the visibility byte (mask 1, fade bit below it) and the
  // cross-fade byte of every renderer.
  void Check(LodScene& lod, const std::vector<LodExpectation>& expectations) {
    OpenScene& scene = lod.scene;
    for (const LodExpectation& e : expectations) {
      scene.data.lodDistanceScale = e.g;
      // Each expectation starts from fresh markers; otherwise a value from the one before would
      // hide that a culled renderer was written.
      std::fill(scene.out.crossFades.begin(), scene.out.crossFades.end(), kUntouched);
      // A batch of one row puts each renderer in a batch of its own.
      Cull(scene.data, scene.rows.instanceCount, 2, 1);
      for (size_t i = 0; i < e.lod.size(); ++i) {
        const int32_t row = static_cast<int32_t>(i);
        SCOPED_TRACE(testing::Message() << "g " << e.g << " renderer " << i);
        if (e.lod[i] == kLodCulled) {
          EXPECT_EQ(scene.Visibility(row), 0);
          EXPECT_EQ(scene.CrossFade(row), kUntouched);
          continue;
        }
        // The fade bit is set for values below 255 only. Continuous levels lie above it: they are
        // fully visible, without the bit, and carry their value in the low byte, such as 384 &
        // 0xFF = 128.
        EXPECT_EQ(scene.Visibility(row), 0b10 | (e.lod[i] < 255 ? 1 : 0));
        EXPECT_EQ(scene.CrossFade(row), e.lod[i] & 0xFF);
      }
    }
  }
};

#define LOD_SCENE(name, ...) LodScene name(*this, __VA_ARGS__, [&](CullingRequest& r) { return Setup(r); })

TEST_P(CullingLodTest, FadeBandsOnBothSidesOfALevelEnd) {
  // Renderers: level 0 only, level 1 only, levels 0 and 1, level 2 only.
  LOD_SCENE(lod, {0b001, 0b010, 0b011, 0b100});
  // At 81 the distance is 9, one unit before the end at 10 in a band of 2, so level 0 has t = 0.5
  // and level 1 the opposite. A renderer in both levels is drawn on either side and does not fade.
  // At 361 the distance is 19, and (20 - 19) / 4 = 0.25.
  Check(lod, {{1, {255, 127, 255, 127}},
              {64, {255, 127, 255, 127}},          // 2 units before the end: the band's edge
              {81, {Fade(0.5f), Fade(-0.5f), 255, 127}},
              {100, {128, 128, 255, 127}},         // exactly at the end: +0 and -0, both high rule
              {121, {127, 255, 255, 127}},
              {361, {127, Fade(0.25f), Fade(0.25f), Fade(-0.25f)}},
              {900, {127, 127, 127, 255}},         // level 2 has no band
              {1601, {127, 127, 127, 127}},        // beyond the last level
              {kNaN, {127, 127, 127, 127}}});
  EXPECT_EQ(Fade(0.5f), 191u);
  EXPECT_EQ(Fade(-0.5f), 64u);
}

TEST_P(CullingLodTest, MaximumLodLevelSkipsTheFinerLevels) {
  LOD_SCENE(lod, {0b001, 0b010, 0b011, 0b100, 0b110});
  // Level 2 is then chosen from distance 0 on, with no fade at its near side. Its far end still
  // culls: 1700 is past 1600.
  lod.scene.data.maximumLODLevel = 2;
  Check(lod, {{1, {127, 127, 127, 255, 255}},
              {121, {127, 127, 127, 255, 255}},
              {900, {127, 127, 127, 255, 255}},
              {1700, {127, 127, 127, 127, 127}}});
  lod.scene.data.maximumLODLevel = 1;
  // At 19 units the band between levels 1 and 2 still works, and the renderer with mask 0b110 is
  // in both, so it stays at 255.
  Check(lod, {{1, {127, 255, 255, 127, 255}}, {361, {127, Fade(0.25f), Fade(0.25f), Fade(-0.25f), 255}}});
  // A negative lowest level selects what 0 selects (rather than shifting by -1).
  for (int32_t lowest : {0, -3}) {
    lod.scene.data.maximumLODLevel = lowest;
    Check(lod, {{1, {255, 127, 255, 127, 127}}, {81, {Fade(0.5f), Fade(-0.5f), 255, 127, Fade(-0.5f)}}});
  }
}

TEST_P(CullingLodTest, ForcedMaskOverridesDistances) {
  LOD_SCENE(lod, {0b001, 0b010, 0b011, 0b100});
  // Changed in place, so the list already in the job data sees it. The forced level also holds at
  // 1e9, past the last end, and shows no fade at 81, inside a band.
  lod.scene.rows.lodGroups[0].forcedLodMask = 0b010;
  for (float g : {1.0f, 81.0f, 900.0f, 1e9f}) Check(lod, {{g, {127, 255, 255, 127}}});
}

TEST_P(CullingLodTest, ContinuousFadeLevelsGiveValuesAbove255) {
  LOD_SCENE(lod, {0b001, 0b010, 0b011});
  LODGroupCullingData& group = lod.scene.rows.lodGroups[0];
  group.continuousFadeLevels[0] = 1;
  group.continuousFadeLevels[1] = 1;
  // Position within the level from 0 to 1, held at 0 before its start. At g = 81 level 0 gives (9
  // - 5) / 5 = 0.8.
  const auto t = [](float g, float start, float end) { return std::max(std::sqrt(g) - start, 0.0f) / (end - start); };
  // Level 0 starts at the group's size (5), level 1 at level 0's end (10).
  Check(lod, {{16, {256 + Fade(0), 128, 255}},
              {81, {256 + Fade(t(81, 5, 10)), 128, 255}},
              {225, {127, 256 + Fade(t(225, 10, 20)), 256 + Fade(t(225, 10, 20))}}});  // level 1 is the last
  EXPECT_EQ(256 + Fade(0), 384u);
  EXPECT_GE(256 + Fade(t(81, 5, 10)), 256u + 128u);
  EXPECT_LE(256 + Fade(t(81, 5, 10)), 510u);
}

TEST_P(CullingLodTest, PerspectiveDistanceFromTheGroupsReferencePoint) {
  LOD_SCENE(lod, {0b001, 0b010});
  lod.scene.rows.lodGroups[0].worldReferencePoint = {3, 4, 0};  // 5 units from the camera
  lod.scene.data.orthographic = 0;
  lod.scene.data.cameraPosition = {0, 0, 0};
  // The scale multiplies the squared distance of 25. With 3.24 it becomes 81, so distance 9, one
  // unit before the end in a band of 2: t is 0.5 for level 0 and -0.5 for level 1.
  Check(lod, {{1.0f, {255, 127}},  // scaled squared distance 25
              {4.0f, {128, 128}},  // 100: exactly where level 0 ends
              {3.24f, {Fade((10 - 9) / 2.0f), Fade(-(10 - 9) / 2.0f)}}});  // 81
}

TEST_P(CullingLodTest, SmallMeshCullingFadesOverTheLastTenPercent) {
  OPEN_SCENE(scene, 4);
  InstanceRows& rows = scene.rows;
  for (int32_t i = 0; i < 4; ++i) rows.worldAABBs[i] = {{0, 0, 0}, {1, 0.5f, kNaN}};  // size 2, NaN skipped
  rows.flags[0].instanceFlags = kInstanceFlagSmallMeshCulling;
  rows.flags[1].instanceFlags = kInstanceFlagSmallMeshCulling;
  scene.data.orthographic = 1;
  scene.data.emitCrossFadeBit = 1;
  scene.data.minScreenRelativeSize = 0.1f;
  // a = 2 / 0.1 = 20; the band is a - 2 / 0.11.
  const float a = 2.0f / 0.1f, band = a - 2.0f / (0.1f * 0.1f + 0.1f);
  const struct {
    float d;
    uint32_t expected;
  } cases[] = {{10, 255}, {18, 255}, {19, Fade((a - 19) / band)}, {20, 128}, {20.5f, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    scene.data.lodDistanceScale = c.d * c.d;
    Cull(scene.data, 4);
    if (c.expected == kLodCulled) {
      EXPECT_EQ(scene.Visibility(0), 0);
    } else {
      EXPECT_EQ(scene.Visibility(0), 0b10 | (c.expected < 255 ? 1 : 0));
      EXPECT_EQ(scene.CrossFade(0), c.expected);
    }
    EXPECT_EQ(scene.Visibility(2), 0b10);  // lacks flag 16
    EXPECT_EQ(scene.CrossFade(2), 255);
  }
  // Distance 21 is past the cutoff, so the rows are visible below only because the view kind, and
  // then a minimum size of 0, turns the test off.
  scene.data.lodDistanceScale = 21 * 21;
  scene.data.viewKind = kViewKindNoSmallMeshCulling;
  Cull(scene.data, 4);
  EXPECT_EQ(scene.Visibility(0), 0b10);
  scene.data.viewKind = kViewKindCamera;
  scene.data.minScreenRelativeSize = 0;
  Cull(scene.data, 4);
  EXPECT_EQ(scene.Visibility(1), 0b10);
}

// --- mesh LOD -------------------------------------------------------------------------

TEST_P(CullingTest, MeshLodLevelFromDistance) {
  OPEN_SCENE(scene, 12);
  InstanceRows& rows = scene.rows;
  // A forced level of -1 means that the level is computed: log2 of the distance, not below 0, plus
  // the offset, rounded down and held to count - 1. Distance 3 gives 1.58, so level 1, and with
  // offset 0.5 it is 2.08, so level 2. A NaN distance counts as 0 before the offset, a NaN offset
  // selects the last level, and a forced 7 of 3 levels becomes 2.
  const struct {
    float distance;
    int32_t forced;
    float offset;
    int32_t count;
    uint8_t expected;
  } cases[] = {{0, -1, 0, 6, 0},      {1, -1, 0, 6, 0},       {2, -1, 0, 6, 1},     {3, -1, 0, 6, 1},
               {3, -1, 0.5f, 6, 2},   {5, -1, 0, 6, 2},       {1000, -1, 0, 6, 5},  {kInfinity, -1, 0, 6, 5},
               {kNaN, -1, 1.5f, 6, 1}, {4, -1, kNaN, 6, 5},    {4, 7, 0, 3, 2},      {4000, 1, 0, 3, 1}};
  for (int32_t i = 0; i < 12; ++i) {
    // Extents of length 0.5: the squared diameter is 1, so x is the distance.
    rows.worldAABBs[i] = {{cases[i].distance, 0, 0}, {0.3f, 0.4f, 0}};
    rows.flags[i].instanceFlags = kInstanceFlagHasMeshLods;
    // Count, slope and bias: slope 1 and bias 0 leave plain log2.
    rows.meshLodInfos[i] = {cases[i].count, 1.0f, 0.0f};
    rows.meshLodSettings[i] = {cases[i].forced, cases[i].offset};
  }
  scene.data.cameraPosition = {0, 0, 0};
  scene.data.meshLodDistanceScale = 1;
  Cull(scene.data, 12);
  for (int32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(scene.MeshLod(i), cases[i].expected) << "distance " << cases[i].distance << " forced " << cases[i].forced;
    EXPECT_EQ(scene.Visibility(i), 1);
    EXPECT_EQ(scene.CrossFade(i), 255);
  }

  // Slope and bias against log2 in double precision; orthographic views
  // use the scale alone.
  std::mt19937 random(27);
  std::uniform_real_distribution<float> u(0.01f, 3000);
  for (int32_t i = 0; i < 12; ++i) {
    rows.worldAABBs[i].center = {u(random), 0, 0};
    rows.meshLodInfos[i] = {40, 0.75f, -1.25f};
    rows.meshLodSettings[i] = {-1, 0.25f};
  }
  Cull(scene.data, 12);
  for (int32_t i = 0; i < 12; ++i) {
    // The square is formed in float before the widening, and the extents set above still give a
    // squared diameter of 1.
    const double x = std::sqrt(static_cast<double>(rows.worldAABBs[i].center.x * rows.worldAABBs[i].center.x / 1.0f));
    // The lower bound applies before the offset and the upper one, count - 1 = 39, after it. A
    // close instance thus still gets its offset of 0.25.
    const double t = std::min(39.0, std::max(0.75 * std::log2(x) - 1.25, 0.0) + 0.25);
    EXPECT_EQ(scene.MeshLod(i), static_cast<int>(std::floor(t))) << rows.worldAABBs[i].center.x;
  }
  scene.data.orthographic = 1;
  // 16 over a squared diameter of 1 has the root 4, so log2 is 2 and the sum 1.5 - 1.25 + 0.25 =
  // 0.5, which is level 0 at any position.
  scene.data.meshLodDistanceScale = 16;  // x = 4 for every instance
  Cull(scene.data, 12);
  for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(scene.MeshLod(i), static_cast<int>(0.75 * 2 - 1.25 + 0.25)) << i;
}

TEST_P(CullingTest, MeshLodTransitionsOverSeveralFrames) {
  OPEN_SCENE(scene, 2);
  InstanceRows& rows = scene.rows;
  for (int32_t i = 0; i < 2; ++i) {
    rows.flags[i].instanceFlags = kInstanceFlagHasMeshLods;
    rows.meshLodInfos[i] = {6, 1.0f, 0.0f};
    rows.worldAABBs[i] = {{2, 0, 0}, {0.3f, 0.4f, 0}};  // level 1
  }
  // Row 1 belongs to a LOD group that is cross-fading (renderer in level 0, band of level 0).
  rows.lodGroups = {ThreeLevelGroup()};
  // Nine units away, so level 0 of the group is halfway through its last two units, with a fade
  // parameter of 0.5.
  rows.lodGroups[0].worldReferencePoint = {9, 0, 0};
  rows.lodGroupAndMasks[1] = 1;
  scene.data.lodGroupCullingData = rows.LodGroupList();
  scene.data.cameraPosition = {0, 0, 0};
  scene.data.meshLodDistanceScale = 1;
  scene.data.lodDistanceScale = 1;
  scene.data.emitCrossFadeBit = 1;
  scene.data.trackMeshLodTransitions = 1;
  // The extra half step keeps rounding from turning the truncated result into 49.
  const float step50 = 50.5f * 0.333f / 127.0f;  // trunc(dt / 0.333 * 127) = 50

  // What one frame does and the bytes it must leave. stored is the level kept from frame to frame.
  // state is 255 at rest, 1 to 126 while going coarser and 128 to 254 while going finer.
  struct Frame {
    float distance;  // of row 0
    float advanceBefore;
    uint8_t meshLod, visibility, crossFade, stored, state;
  };
  // In a fading frame the mesh LOD byte has bit 64 set, and bit 128 as well when going finer: 1 |
  // 64 | 128 = 193. The cross-fade byte is then the state itself. Each row depends on the stored
  // level and state left by the row before, so the order cannot change.
  const Frame frames[] = {
      {2, 0, 1, 0b10, 255, 1, 255},            // first sight: level 1 stored
      {8, 0, 1, 0b10, 255, 3, 1},              // level 3: transition to coarser starts, old level drawn
      {8, 0, 3, 0b10, 255, 3, 1},              // not advanced yet: the new level, no fade
      {8, step50, 3 | 64, 0b11, 51, 3, 51},    // cross-fading
      {8, step50, 3 | 64, 0b11, 101, 3, 101},
      {8, step50, 3, 0b10, 255, 3, 255},       // 151 would cross 127: over
      {2, 0, 3, 0b10, 255, 1, 128},            // back to level 1: finer, old level drawn
      {2, step50, 1 | 64 | 128, 0b11, 178, 1, 178},
  };
  for (size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(f);
    const Frame& frame = frames[f];
    // Advancing comes before culling within a frame, so the fade shown is already the stepped one:
    // 1 + 50 = 51 in the fourth row.
    if (frame.advanceBefore > 0) Advance(rows.meshLodTransitions, frame.advanceBefore);
    rows.worldAABBs[0].center.x = frame.distance;
    Cull(scene.data, 2);
    EXPECT_EQ(scene.MeshLod(0), frame.meshLod);
    EXPECT_EQ(scene.Visibility(0), frame.visibility);
    EXPECT_EQ(scene.CrossFade(0), frame.crossFade);
    EXPECT_EQ(rows.storedMeshLods[0], frame.stored);
    EXPECT_EQ(rows.meshLodTransitions[0], frame.state);
  }
  // The cross-fading LOD group member never touches its state: nothing was
  // stored, so it shows its computed level.
  EXPECT_EQ(scene.MeshLod(1), 1);
  EXPECT_EQ(scene.Visibility(1), 0b11);
  EXPECT_EQ(scene.CrossFade(1), Fade(0.5f));
  EXPECT_EQ(rows.storedMeshLods[1], 255);
  EXPECT_EQ(rows.meshLodTransitions[1], 255);
  // Once something is stored, a LOD group cross-fade keeps it.
  rows.storedMeshLods[1] = 4;
  Cull(scene.data, 2);
  EXPECT_EQ(scene.MeshLod(1), 4);
  // Without tracking, the computed level and no state.
  scene.data.trackMeshLodTransitions = 0;
  rows.worldAABBs[0].center.x = 8;
  // A state of 60 would show as a fade if it were read; the cross-fade byte of 255 below shows
  // that it is not.
  rows.meshLodTransitions[0] = 60;
  Cull(scene.data, 2);
  EXPECT_EQ(scene.MeshLod(0), 3);
  EXPECT_EQ(scene.CrossFade(0), 255);
}

TEST_P(CullingTest, AdvanceMeshLodTransitionsSteps) {
  const auto stepOf = [](float dt) { return static_cast<int32_t>(dt / 0.333f * 127.0f); };
  // Aims at the middle of a step, so that float rounding cannot tip the truncation to a neighbour.
  const auto deltaFor = [](int step) { return (static_cast<float>(step) + 0.5f) * 0.333f / 127.0f; };
  // Each of the 256 states occurs four times, at different places in the batches of 16.
  std::vector<uint8_t> all(256 * 4);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (int step : {0, 1, 50, 125, 126, 200, 253, 254}) {
    SCOPED_TRACE(step);
    const float dt = step == 0 ? 0.0f : deltaFor(step);
    ASSERT_EQ(stepOf(dt), step);
    std::vector<uint8_t> states = all;
    Advance(states, dt);
    for (size_t i = 0; i < states.size(); ++i) {
      const int u = all[i];
      // A state ends once it would leave its half of the byte: 1..126 or
      // 128..254. (Steps that would wrap past 255 are no frame's.)
      const int target = u + step;
      // 255 means no transition and stays whatever the step is.
      if (u == 255) {
        EXPECT_EQ(states[i], 255);
      } else if (target <= 255) {
        // The lower half ends at 126 and the upper at 254. With step 50, 76 becomes 126 and goes
        // on, while 77 would reach 127 and ends; 204 becomes 254 and 205 ends.
        const bool over = u < 128 ? target >= 127 : target >= 255;
        EXPECT_EQ(states[i], over ? 255 : target) << "state " << u;
      }
    }
    if (step == 125) EXPECT_EQ(states[1], 126);
    if (step >= 126 && step <= 253) EXPECT_EQ(states[1], 255);
  }
}

SKARP_INSTANTIATE_VARIANTS(CullingTest);
// The derived fixture is a suite of its own to the framework, so the line above does not cover its
// tests.
SKARP_INSTANTIATE_VARIANTS(CullingLodTest);

// --- both variants, many threads ------------------------------------------------------------

// A scene that takes every path: cascades, LOD groups with bands and
// continuous levels, small meshes, mesh LODs with transitions, motion bits.
struct RichScene {
  InstanceRows rows{3000, 40, 17};
  CullingRequest request;
  // Culling with transitions on writes to the stored levels and states, so their starting values
  // are kept for Run to restore.
  std::vector<uint8_t> initialStored, initialStates;

  RichScene() {
    std::mt19937 random(28);
    const Camera camera = host::Camera::LookingAlong({0, 5, -40}, {0.1f, -0.1f, 1});
    request = host::DirectionalShadowRequest(camera, {0.4f, -1, 0.3f});
    RandomBoxes(rows, random, 120);
    std::uniform_int_distribution<int> any(0, 255);
    std::vector<int32_t> sharedOf(rows.instanceCount);
    for (int32_t& s : sharedOf) s = any(random) % rows.sharedCount;
    rows.AssignShared(sharedOf);
    for (int32_t j = 0; j < rows.sharedCount; ++j) {
      // Masking a random byte sets each of the two flags independently, so shared rows with both,
      // one or neither occur.
      rows.flags[j].instanceFlags = static_cast<uint8_t>(any(random) & (kInstanceFlagHasMeshLods | kInstanceFlagSmallMeshCulling));
      // Layers 0 to 2, of which the layer mask in Run lets 0 and 1 through.
      rows.layers[j] = any(random) % 3;
      rows.meshLodInfos[j] = {1 + any(random) % 8, 0.5f + 0.01f * any(random), -1.0f};
      // Every third shared row has no LOD group. The others take group j % 4 and a level mask from
      // 1 to 255, never the empty one.
      rows.lodGroupAndMasks[j] = j % 3 == 0 ? kNoLodGroup : static_cast<uint32_t>((j % 4) << 8 | (1 + any(random) % 255));
    }
    for (int g = 0; g < 4; ++g) {
      LODGroupCullingData group = ThreeLevelGroup();
      // The ends are squared, so a factor of 4 doubles the distances: group 0 ends at 20, 40 and
      // 80, and group 3 with a factor of 16 at 40, 80 and 160.
      for (float& e : group.lodEndDistancesSq) e *= 4.0f * static_cast<float>(g + 1);
      group.worldReferencePoint = RandomPoint(random, 60);
      group.continuousFadeLevels[1] = g % 2;
      rows.lodGroups.push_back(group);
    }
    for (int32_t i = 0; i < rows.instanceCount; ++i) {
      // About half the instances have nothing stored, and below about two thirds are at rest; the
      // others start with a level, or at any point of a transition.
      rows.storedMeshLods[i] = static_cast<uint8_t>(any(random) % 2 ? 255 : any(random) % 8);
      rows.meshLodTransitions[i] = static_cast<uint8_t>(any(random) % 3 ? 255 : any(random));
      rows.meshLodSettings[i] = {any(random) % 5 == 0 ? any(random) % 10 : -1, 0.1f * (any(random) % 10)};
    }
    // The generator yields 32 bits a call, so a word takes two.
    for (uint64_t& w : rows.prevMovedWords) w = (uint64_t(random()) << 32) | random();
    initialStored = rows.storedMeshLods;
    initialStates = rows.meshLodTransitions;
  }

  struct Result {
    std::vector<uint8_t> visibility, meshLods, crossFades, stored, states;
    bool operator==(const Result&) const = default;
  };

  Result Run(TestHost& host, Variant variant, int threads, int32_t batch) {
    // Without this a second run would start from the levels and states the first one left, and two
    // runs could differ although the job is the same.
    rows.storedMeshLods = initialStored;
    rows.meshLodTransitions = initialStates;
    // Setup and culling use the same variant, so a difference in either one shows in the result.
    CullingSetup setup = host::RunCullingSetup(entries::SetupCullingJobInput.Function(variant),
                                               request, {.lodBias = 1.3f, .meshLodThreshold = 0.8f});
    CullingOutputs out(rows);
    CullingJobData data = host::MakeCullingJobData(setup, request, rows, out);
    data.emitCrossFadeBit = 1;
    data.emitMotionBit = 1;
    data.trackMeshLodTransitions = 1;
    data.minScreenRelativeSize = 0.02f;
    data.cameraPosition = {0, 5, -40};
    data.cullingLayerMask = 0b011;
    data.lodDistanceScale = 0.5f;
    EXPECT_TRUE(host.jobs.Run(entries::CullingJob, data, rows.instanceCount, {.threads = threads, .batch = batch, .variant = variant}));
    // The job has finished and its outputs lie in out and rows, so the setup's lists are no longer
    // needed.
    host::DisposeCullingSetup(setup);
    return {out.visibilityMasks, out.meshLods, out.crossFades, rows.storedMeshLods, rows.meshLodTransitions};
  }
};

TEST(CullingVariants, Sse2AndAvx2WriteTheSameBytes) {
  TestHost& host = TheHost();
  if (!host.library.Avx2Supported()) GTEST_SKIP() << "no AVX2";
  RichScene scene;
  const RichScene::Result sse2 = scene.Run(host, Variant::Sse2, 1, 256);
  const RichScene::Result avx2 = scene.Run(host, Variant::Avx2, 1, 256);
  EXPECT_TRUE(sse2 == avx2);
  // The scene reaches the interesting values.
  const auto count = [](const std::vector<uint8_t>& v, auto predicate) { return std::count_if(v.begin(), v.end(), predicate); };
  // Bit 0 is the cross-fade bit. Two runs without any fade could agree too, so the counts below
  // make sure that fades and mesh LOD transitions took place.
  EXPECT_GT(count(sse2.visibility, [](uint8_t v) { return v & 1; }), 10);
  EXPECT_GT(count(sse2.meshLods, [](uint8_t v) { return v != kUntouched && (v & 64); }), 10);
  EXPECT_GT(count(sse2.crossFades, [](uint8_t v) { return v != kUntouched && v < 127; }), 3);
}

TEST(CullingConcurrent, EightWorkersWriteWhatOneWrites) {
  TestHost& host = TheHost();
  RichScene scene;
  for (Variant variant : Variants()) {
    SCOPED_TRACE(host::VariantName(variant));
    const RichScene::Result one = scene.Run(host, variant, 1, 3000);
    // Batches of 7 cut the 3000 rows into 429 pieces whose bounds fall inside the 64-row motion
    // words, and neighbouring output bytes can be written by different threads. The run before
    // takes all rows in one batch.
    const RichScene::Result many = scene.Run(host, variant, 8, 7);
    EXPECT_TRUE(one == many);
  }
}

}  // namespace
}  // namespace skarp::test
