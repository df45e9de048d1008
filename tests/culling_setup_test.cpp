// SetupCullingJobInput through its exported entry, under both CPU
// variants: receiver planes (light-facing and silhouette planes, against a
// double-precision oracle), cascade spheres, plane packets and the two LOD
// scale factors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "integration/culling_requests.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using host::CascadeOptions;
using host::Contents;
using host::CullingRequest;
using host::CullingSetup;
using host::Camera;

// NaN fails both radius > 0 and radius <= 0, so the two ways of writing the radius check give
// different answers for it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class CullingSetupTest : public VariantTest {
 protected:
  // Runs the entry for the current variant and keeps a copy of the result for TearDown. The copy
  // and the returned value point at the same lists, so a test that calls this must not dispose the
  // setup itself.
  CullingSetup Setup(CullingRequest& request, host::LodSettings lod = {}) {
    const int64_t tempBefore = host.memory.LiveAllocations(kAllocatorTemp);
    CullingSetup setup = host::RunCullingSetup(entries::SetupCullingJobInput.Function(GetParam()), request, lod);
    EXPECT_EQ(host.memory.LiveAllocations(kAllocatorTemp), tempBefore) << "the scratch list was not given back";
    setups_.push_back(setup);
    return setup;
  }
  // The lists go back before the base fixture's own teardown runs, also when a test body returned
  // early on a failed ASSERT.
  void TearDown() override {
    for (CullingSetup& setup : setups_) host::DisposeCullingSetup(setup);
    VariantTest::TearDown();
  }

 private:
  std::vector<CullingSetup> setups_;
};

// Compares bits, not values: +0 and -0 differ here, which the sign-of-zero test relies on, and a
// NaN would equal itself.
bool SamePlane(const Plane& a, const Plane& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The planes of split `split` as the packets hold them, lane by lane.
std::vector<Plane> Unpack(const CullingSetup& setup, int32_t split) {
  // Packets of all splits lie end to end without stored offsets, so a split's first packet is the
  // sum of the packet counts before it. With counts 2 and 1, split 1 starts at packet 2.
  const auto infos = Contents(setup.frustumPlaneCuller.splitInfos);
  const auto packets = Contents(setup.frustumPlaneCuller.packets);
  int32_t first = 0;
  for (int32_t i = 0; i < split; ++i) first += infos[i].packetCount;
  std::vector<Plane> planes;
  for (int32_t k = 0; k < infos[split].packetCount; ++k) {
    const PlanePacket4& p = packets[first + k];
    // Reads the packet as one run of floats, four lanes per row: normal x at 0, y at 4, z at 8,
    // distance at 12, then the absolute normal components at 16, 20 and 24. A change to the member
    // order of PlanePacket4 breaks these offsets.
    const float* m = &p.normalX.x;
    for (int lane = 0; lane < 4; ++lane) {
      planes.push_back({{m[lane], m[4 + lane], m[8 + lane]}, m[12 + lane]});
      EXPECT_EQ(m[16 + lane], std::fabs(m[lane]));
      EXPECT_EQ(m[20 + lane], std::fabs(m[4 + lane]));
      EXPECT_EQ(m[24 + lane], std::fabs(m[8 + lane]));
    }
  }
  return planes;
}

// What a split's packets must hold: its planes, then `extra`, the last
// one repeated to fill four lanes.
void ExpectPackets(const CullingSetup& setup, int32_t split, std::vector<Plane> planes) {
  // Taken before the padding so that a failure names the real plane count. An empty list needs no
  // padding, since 0 % 4 is 0, so back() is never called on it.
  const size_t count = planes.size();
  while (planes.size() % 4 != 0) planes.push_back(planes.back());
  const std::vector<Plane> unpacked = Unpack(setup, split);
  // The loop below indexes both lists, so it must not run on different sizes. The ASSERT leaves
  // this helper alone; the calling test goes on.
  ASSERT_EQ(unpacked.size(), planes.size()) << "split " << split << " of " << count << " planes";
  for (size_t k = 0; k < planes.size(); ++k) EXPECT_TRUE(SamePlane(unpacked[k], planes[k])) << "split " << split << " lane " << k;
}

// A split is a range into the request's shared plane array, so ranges may overlap or leave planes
// unused.
std::vector<Plane> SplitPlanes(const CullingRequest& request, int32_t split) {
  const ViewSplit& s = request.splits[split];
  return {request.planes.begin() + s.firstPlane, request.planes.begin() + s.firstPlane + s.planeCount};
}

// Receiver planes sit in the same array as the split planes, under their own start and count. The
// range is read whatever the view kind is.
std::vector<Plane> ReceiverPlanesOf(const CullingRequest& request) {
  const BatchCullingContext& cc = request.context;
  return {request.planes.begin() + cc.firstReceiverPlane,
          request.planes.begin() + cc.firstReceiverPlane + cc.receiverPlaneCount};
}

// --- oracle -------------------------------------------------------------------

struct PlaneD {
  // A point p is on the inner side when n . p + d is not negative, as for Plane.
  double n[3], d;
};

// Receiver planes in double precision: light-facing ones as given, then the
// planes through each facing/turned-away edge of a closed frustum and the
// light, normalised; degenerate ones dropped.
std::vector<PlaneD> OracleReceivers(const CullingRequest& request, int* lightFacing) {
  const BatchCullingContext& cc = request.context;
  const std::vector<Plane> receivers = ReceiverPlanesOf(request);
  const float4x4& v = cc.viewToWorld;
  // The light as a homogeneous point: its position with w = 1, so that the product with a plane is
  // n . position + d. This stays in force when the request has no splits.
  double L[4] = {v.c3.x, v.c3.y, v.c3.z, 1};
  if (!request.splits.empty()) {
    const float4x4& p = request.splits[0].projection;
    // A bottom row of 0 0 0 1 marks an orthographic projection, hence a directional light. L then
    // becomes the direction back towards the light with w = 0, which takes the plane distance out
    // of the product. Split 0 decides for the whole request.
    if (p.c0.w == 0 && p.c1.w == 0 && p.c2.w == 0 && p.c3.w == 1) L[0] = -v.c2.x, L[1] = -v.c2.y, L[2] = -v.c2.z, L[3] = 0;
  }
  const auto dotL = [&](const Plane& p) {
    return double(p.normal.x) * L[0] + double(p.normal.y) * L[1] + double(p.normal.z) * L[2] + double(p.distance) * L[3];
  };
  std::vector<PlaneD> out;
  std::vector<bool> away;
  for (const Plane& p : receivers) {
    const double s = dotL(p);
    // The sign bit decides, not a comparison with zero: a product of -0 counts as turned away and
    // +0 as facing.
    away.push_back(std::signbit(s));
    if (!std::signbit(s)) out.push_back({{p.normal.x, p.normal.y, p.normal.z}, p.distance});
  }
  *lightFacing = static_cast<int>(out.size());
  // Pairing by index assumes three pairs of opposite planes, so any other count ends with the
  // facing planes alone.
  if (receivers.size() != 6) return out;
  for (int j = 0; j < 6; ++j) {
    for (int k = j + 1; k < 6; ++k) {
      // Planes 0 and 1, 2 and 3, 4 and 5 are opposite and share no edge; their indices differ in
      // the lowest bit only, so j ^ k is 1. Planes 1 and 2 give 3 and are kept.
      if ((j ^ k) < 2 || away[j] == away[k]) continue;
      const Plane& F = away[j] ? receivers[k] : receivers[j];
      const Plane& B = away[j] ? receivers[j] : receivers[k];
      const double fl = dotL(F), bl = dotL(B);
      // Weighting each plane by the other's product cancels at the light: fl * bl - bl * fl = 0. A
      // sum of F and B also contains their common edge. As fl is not negative and bl not positive,
      // both weights are at least zero, so points inside both planes stay inside the new one.
      double s[4] = {fl * B.normal.x - bl * F.normal.x, fl * B.normal.y - bl * F.normal.y,
                     fl * B.normal.z - bl * F.normal.z, fl * B.distance - bl * F.distance};
      const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      // Written as a negation so that a NaN length is dropped along with a tiny one, before the
      // division.
      if (!(length > 1e-9)) continue;
      out.push_back({{s[0] / length, s[1] / length, s[2] / length}, s[3] / length});
    }
  }
  return out;
}

// Normals are unit length and get the plain tolerance. The distance grows with the scene, so its
// tolerance scales with it: 2e-4 becomes 0.02 at a distance of 100, and never falls below 2e-4.
void ExpectNear(const Plane& actual, const PlaneD& expected, double tolerance) {
  EXPECT_NEAR(actual.normal.x, expected.n[0], tolerance);
  EXPECT_NEAR(actual.normal.y, expected.n[1], tolerance);
  EXPECT_NEAR(actual.normal.z, expected.n[2], tolerance);
  EXPECT_NEAR(actual.distance, expected.d, tolerance * std::max(1.0, std::fabs(expected.d)));
}

Camera TestCamera() {
  Camera camera = host::Camera::LookingAlong({1, 2, -3}, {0.2f, -0.1f, 1});
  camera.nearPlane = 0.5f;
  camera.farPlane = 200;
  return camera;
}

// --- cases ----------------------------------------------------------------------

TEST_P(CullingSetupTest, CameraViewHasNoReceiverPlanesAndPacksItsSixPlanes) {
  CullingRequest request = host::CameraRequest(TestCamera());
  const CullingSetup setup = Setup(request);
  EXPECT_EQ(setup.receiverPlanes.planes.list->length, 0);
  EXPECT_EQ(setup.receiverPlanes.lightFacingPlaneCount, 0);
  // The list exists with room for four elements although nothing was added to it.
  EXPECT_EQ(setup.receiverPlanes.planes.list->capacity, 4);
  EXPECT_EQ(setup.receiverSphereCuller.splitInfos.list->length, 0);
  ASSERT_EQ(setup.frustumPlaneCuller.splitInfos.list->length, 1);
  // Six planes need (6 + 3) / 4 = 2 packets; the second holds planes 4, 5, 5, 5.
  EXPECT_EQ(setup.frustumPlaneCuller.splitInfos.list->data[0].packetCount, 2);
  EXPECT_EQ(setup.frustumPlaneCuller.packets.list->length, 2);
  ExpectPackets(setup, 0, SplitPlanes(request, 0));
}

TEST_P(CullingSetupTest, CameraViewIgnoresReceiverPlaneFieldsOfOtherViewKinds) {
  CullingRequest request = host::DirectionalShadowRequest(TestCamera(), {0.3f, -1, 0.2f});
  // Only the kind changes: the receiver range and the cascades of the shadow request stay in
  // place, so the empty result must come from the kind.
  request.context.viewKind = kViewKindCamera;
  const CullingSetup setup = Setup(request);
  EXPECT_EQ(setup.receiverPlanes.planes.list->length, 0);
  EXPECT_EQ(setup.receiverPlanes.lightFacingPlaneCount, 0);
}

TEST_P(CullingSetupTest, CascadeSpheresInTheLightFrameWhenEverySplitHasARadius) {
  CullingRequest request = host::DirectionalShadowRequest(TestCamera(), {0.3f, -1, 0.2f});
  const CullingSetup setup = Setup(request);
  const auto spheres = Contents(setup.receiverSphereCuller.splitInfos);
  ASSERT_EQ(spheres.size(), 4u);
  const float4x4& v = request.context.viewToWorld;
  const float3* rotation = setup.receiverSphereCuller.worldToLightRotation;
  // The rotation is the transpose of the view's upper 3x3 part, which inverts it because the axes
  // are orthonormal. Column 0 of the result is therefore row 0 of viewToWorld.
  const float viewRows[3][3] = {{v.c0.x, v.c1.x, v.c2.x}, {v.c0.y, v.c1.y, v.c2.y}, {v.c0.z, v.c1.z, v.c2.z}};
  for (int col = 0; col < 3; ++col) {
    EXPECT_EQ(rotation[col].x, viewRows[col][0]);
    EXPECT_EQ(rotation[col].y, viewRows[col][1]);
    EXPECT_EQ(rotation[col].z, viewRows[col][2]);
  }
  for (size_t i = 0; i < spheres.size(); ++i) {
    const ViewSplit& split = request.splits[i];
    const float3 c = split.boundCenter;
    // The centre is projected on the three light axes with no translation removed, so it is in a
    // frame that is turned like the light but keeps the world origin.
    const float expected[3] = {c.x * v.c0.x + c.y * v.c0.y + c.z * v.c0.z, c.x * v.c1.x + c.y * v.c1.y + c.z * v.c1.z,
                               c.x * v.c2.x + c.y * v.c2.y + c.z * v.c2.z};
    EXPECT_NEAR(spheres[i].lightSpaceCenter.x, expected[0], 1e-4f);
    EXPECT_NEAR(spheres[i].lightSpaceCenter.y, expected[1], 1e-4f);
    EXPECT_NEAR(spheres[i].lightSpaceCenter.z, expected[2], 1e-4f);
    EXPECT_EQ(spheres[i].radius, split.boundRadius);
    EXPECT_EQ(spheres[i].blendCullingFactor, split.blendCullingFactor);
    // With spheres on, the splits do not take the receiver planes ...
    ExpectPackets(setup, static_cast<int32_t>(i), SplitPlanes(request, static_cast<int32_t>(i)));
  }
  // ... but the reservation still counts them: (a + 6 + 3) / 4 per split.
  const int32_t a = setup.receiverPlanes.planes.list->length;
  // With 5 receiver planes each split reserves (5 + 9) / 4 = 3 packets but fills 2, so the list is
  // longer than the packet counts add up to. Readers must go by the counts.
  EXPECT_EQ(setup.frustumPlaneCuller.packets.list->length, 4 * ((a + 6 + 3) / 4));
}

TEST_P(CullingSetupTest, OneSplitOrAnyRadiusNotAboveZeroTurnsSphereCullingOff) {
  struct Case {
    const char* what;
    std::vector<float> splitEnds;
    // A value of -1 leaves the radii as the request made them.
    int brokenSplit;
    float radius;
  };
  const Case cases[] = {{"single split", {1.0f}, -1, 0},
                        {"zero radius", {0.1f, 0.3f, 0.6f, 1.0f}, 2, 0.0f},
                        {"negative radius", {0.1f, 0.3f, 0.6f, 1.0f}, 0, -1.0f},
                        {"NaN radius", {0.1f, 0.3f, 0.6f, 1.0f}, 3, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CullingRequest request = host::DirectionalShadowRequest(TestCamera(), {0.3f, -1, 0.2f}, {.splitEnds = c.splitEnds});
    // The bad radius sits in the middle, first or last split in turn; one such split switches the
    // spheres off for all four.
    if (c.brokenSplit >= 0) request.splits[c.brokenSplit].boundRadius = c.radius;
    const CullingSetup setup = Setup(request);
    EXPECT_EQ(setup.receiverSphereCuller.splitInfos.list->length, 0);
    const auto receivers = Contents(setup.receiverPlanes.planes);
    // Without receivers the expected planes below would equal the plain split planes, and the loop
    // could not tell whether they were appended.
    ASSERT_GT(receivers.size(), 0u);
    for (int32_t i = 0; i < static_cast<int32_t>(request.splits.size()); ++i) {
      std::vector<Plane> expected = SplitPlanes(request, i);
      // Facing planes and silhouettes both follow the split's own planes, in list order, before
      // the last packet is filled up.
      expected.insert(expected.end(), receivers.begin(), receivers.end());
      ExpectPackets(setup, i, expected);
    }
  }
}

TEST_P(CullingSetupTest, ReceiverPlanesAndSilhouettesMatchTheOracle) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const Camera camera = host::Camera::LookingAlong({unit(random) * 10, unit(random) * 10, unit(random) * 10},
                                           {unit(random), unit(random), unit(random)});
    CullingRequest request;
    // Even trials give a directional light and odd ones a positional light, so both forms of L in
    // the oracle are used.
    if (trial % 2 == 0) {
      request = host::DirectionalShadowRequest(camera, {unit(random), unit(random), unit(random)});
    } else {
      Camera light = host::Camera::LookingAlong({unit(random) * 30, unit(random) * 30, unit(random) * 30},
                                      {unit(random), unit(random), unit(random)});
      light.width = light.height = 1024;
      request = host::SpotShadowRequest(camera, light);
    }
    const CullingSetup setup = Setup(request);
    int lightFacing = 0;
    const std::vector<PlaneD> expected = OracleReceivers(request, &lightFacing);
    const auto planes = Contents(setup.receiverPlanes.planes);
    EXPECT_EQ(setup.receiverPlanes.lightFacingPlaneCount, lightFacing);
    // The loop compares by index, so the order of the silhouettes, ascending j and then k, is
    // checked as well as their values.
    ASSERT_EQ(planes.size(), expected.size());
    const std::vector<Plane> receivers = ReceiverPlanesOf(request);
    for (size_t k = 0; k < planes.size(); ++k) {
      if (k < static_cast<size_t>(lightFacing)) {
        // A light-facing plane has to be a bit-for-bit copy of a receiver plane; silhouettes are
        // computed and held to the tolerance only.
        EXPECT_TRUE(std::find_if(receivers.begin(), receivers.end(), [&](const Plane& r) {
                      return SamePlane(r, planes[k]);
                    }) != receivers.end());
      }
      ExpectNear(planes[k], expected[k], 2e-4);
    }
  }
}

TEST_P(CullingSetupTest, ZeroLightDistanceFacesTheLightOnlyWithAPositiveSign) {
  // A positional light at the origin (no splits): the signed distance is
  // dot(n, 0) + d, which is -0 + d for these normals.
  CullingRequest request;
  // Each product of a negative component with 0 is -0, and so is their sum. Adding +0 gives +0,
  // which faces the light; adding -0 leaves -0, which does not. The third plane is plainly facing
  // at distance 2.
  request.planes = {{{-0.6f, -0.8f, -0.0f}, 0.0f}, {{-0.6f, -0.8f, -0.0f}, -0.0f}, {{0, 1, 0}, 2.0f}};
  request.context.viewKind = kViewKindLightShadow;
  request.context.viewToWorld = host::Camera{}.ViewToWorld();
  request.context.firstReceiverPlane = 0;
  request.context.receiverPlaneCount = 3;
  const CullingSetup setup = Setup(request);
  const auto planes = Contents(setup.receiverPlanes.planes);
  ASSERT_EQ(planes.size(), 2u);
  EXPECT_TRUE(SamePlane(planes[0], request.planes[0]));
  EXPECT_TRUE(SamePlane(planes[1], request.planes[2]));
  EXPECT_EQ(setup.receiverPlanes.lightFacingPlaneCount, 2);
  EXPECT_EQ(setup.frustumPlaneCuller.packets.list->length, 0);
  EXPECT_EQ(setup.frustumPlaneCuller.splitInfos.list->length, 0);
}

TEST_P(CullingSetupTest, SilhouettePlanesOnlyForExactlySixReceivers) {
  for (int count : {5, 6, 7}) {
    SCOPED_TRACE(count);
    CullingRequest request = host::DirectionalShadowRequest(TestCamera(), {1, -0.4f, 0.3f});
    // The sixth plane stays in the array and is just no longer counted.
    if (count == 5) request.context.receiverPlaneCount = 5;
    if (count == 7) {
      request.planes.push_back({{0, 1, 0}, 100});
      request.context.receiverPlaneCount = 7;
    }
    const CullingSetup setup = Setup(request);
    // At least one plane on each side means that facing and turned-away pairs exist, so zero
    // silhouettes for 5 or 7 planes comes from the count.
    EXPECT_GT(setup.receiverPlanes.lightFacingPlaneCount, 0);
    EXPECT_LT(setup.receiverPlanes.lightFacingPlaneCount, count);
    const int32_t silhouettes = setup.receiverPlanes.planes.list->length - setup.receiverPlanes.lightFacingPlaneCount;
    if (count == 6) EXPECT_GT(silhouettes, 0);
    else EXPECT_EQ(silhouettes, 0);
  }
}

TEST_P(CullingSetupTest, DegenerateSilhouettePlanesAreDropped) {
  // Planes 0 and 2 are one plane facing both ways, so their silhouette has
  // no normal; a light at x = 2 sees all but 2 and 5 facing it.
  CullingRequest request;
  // Distances of the light are 2, 8, -2, 5, 5 and -5. For planes 0 and 2 the sum is 2 * (-1, 0, 0)
  // + 2 * (1, 0, 0), which is a zero normal.
  request.planes = {{{1, 0, 0}, 0},  {{-1, 0, 0}, 10}, {{-1, 0, 0}, 0},
                    {{0, 1, 0}, 5},  {{0, 0, 1}, 5},   {{0, 0, -1}, -5}};
  Camera light;
  light.position = {2, 0, 0};
  request.context.viewKind = kViewKindLightShadow;
  request.context.viewToWorld = light.ViewToWorld();
  request.context.receiverPlaneCount = 6;
  const CullingSetup setup = Setup(request);
  int lightFacing = 0;
  const std::vector<PlaneD> expected = OracleReceivers(request, &lightFacing);
  EXPECT_EQ(lightFacing, 4);
  const auto planes = Contents(setup.receiverPlanes.planes);
  EXPECT_EQ(setup.receiverPlanes.lightFacingPlaneCount, lightFacing);
  ASSERT_EQ(planes.size(), expected.size());
  // Every (facing, turned-away) pair of different opposite pairs but (0, 2) gives a plane.
  int candidates = 0;
  for (int j = 0; j < 6; ++j) {
    for (int k = j + 1; k < 6; ++k) {
      const bool jAway = j == 2 || j == 5, kAway = k == 2 || k == 5;
      if ((j ^ k) >= 2 && jAway != kAway) ++candidates;
    }
  }
  // Plane 2 pairs with 0, 1 and 4, plane 5 with 0, 1 and 3: six candidates, of which five survive.
  EXPECT_EQ(static_cast<int>(planes.size()) - lightFacing, candidates - 1);
  for (size_t k = 0; k < planes.size(); ++k) ExpectNear(planes[k], expected[k], 1e-5);
}

TEST_P(CullingSetupTest, ShortLastPacketRepeatsItsLastPlane) {
  CullingRequest request = host::CameraRequest(TestCamera());
  // Five planes fill one packet and a single lane of the next, so lanes 4 to 7 all hold plane 4.
  request.splits[0].planeCount = 5;
  request.splits.push_back(request.splits[0]);
  request.splits[1].planeCount = 1;
  // Split 1 reuses plane 3 of split 0's range; its one packet holds that plane four times.
  request.splits[1].firstPlane = 3;
  const CullingSetup setup = Setup(request);
  const auto infos = Contents(setup.frustumPlaneCuller.splitInfos);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].packetCount, 2);
  EXPECT_EQ(infos[1].packetCount, 1);
  const std::vector<Plane> lanes = Unpack(setup, 0);
  for (int lane = 4; lane < 8; ++lane) EXPECT_TRUE(SamePlane(lanes[lane], request.planes[4]));
  ExpectPackets(setup, 1, {request.planes[3]});
}

TEST_P(CullingSetupTest, LodScalarsFromTheHalfFieldOfViewTangent) {
  for (float fov : {60.0f, 1.0f, 90.0f, 179.0f}) {
    SCOPED_TRACE(fov);
    Camera camera = TestCamera();
    camera.fieldOfView = fov;
    camera.height = 977;
    CullingRequest request = host::CameraRequest(camera);
    const CullingSetup setup = Setup(request, {.lodBias = 1.7f, .meshLodThreshold = 0.35f});
    // Kept in float up to the angle, with the tangent taken in double and rounded once. The
    // comparisons are exact, so the order of these steps matters. At 90 degrees h is about 1 and
    // the metric about 2 / 1.7 = 1.18.
    const float angle = fov * 0.017453292f * 0.5f;
    const float h = static_cast<float>(std::tan(static_cast<double>(angle)));
    EXPECT_EQ(setup.meshLodConstant, 2.0f * h * 0.35f / 977.0f);
    EXPECT_EQ(setup.screenRelativeMetric, 2.0f * h / 1.7f);
  }
  Camera ortho = TestCamera();
  ortho.orthographic = true;
  ortho.orthographicSize = 12.5f;
  CullingRequest request = host::CameraRequest(ortho);
  const CullingSetup setup = Setup(request, {.lodBias = 2, .meshLodThreshold = 1});
  // The orthographic size takes the place of the tangent: 2 * 12.5 / 2 = 12.5, and 25 * 1 / 1080
  // for the mesh constant.
  EXPECT_EQ(setup.screenRelativeMetric, 12.5f);
  EXPECT_EQ(setup.meshLodConstant, 25.0f / 1080.0f);

  // Neither divisor is checked for zero, so a height or bias of 0 gives infinity.
  request.context.pixelHeight = 0;
  const CullingSetup unguarded = Setup(request, {.lodBias = 0, .meshLodThreshold = 1});
  EXPECT_EQ(unguarded.meshLodConstant, std::numeric_limits<float>::infinity());
  EXPECT_EQ(unguarded.screenRelativeMetric, std::numeric_limits<float>::infinity());
}

TEST_P(CullingSetupTest, ListsComeFromTempJobAndGoBack) {
  const int64_t before = host.memory.LiveAllocations(kAllocatorTempJob);
  CullingRequest request = host::DirectionalShadowRequest(TestCamera(), {0.3f, -1, 0.2f});
  // Calls the entry directly because this test disposes the setup itself; through Setup it would
  // be disposed a second time in TearDown.
  CullingSetup setup = host::RunCullingSetup(entries::SetupCullingJobInput.Function(GetParam()), request);
  EXPECT_EQ(host.memory.LiveAllocations(kAllocatorTempJob), before + 8);  // four headers, four element blocks
  for (const AllocatorHandle h : {setup.receiverPlanes.planes.list->allocator, setup.receiverSphereCuller.splitInfos.list->allocator,
                                  setup.frustumPlaneCuller.packets.list->allocator,
                                  setup.frustumPlaneCuller.splitInfos.list->allocator}) {
    EXPECT_EQ(h.index, kAllocatorTempJob);
  }
  host::DisposeCullingSetup(setup);
  EXPECT_EQ(host.memory.LiveAllocations(kAllocatorTempJob), before);
}

SKARP_INSTANTIATE_VARIANTS(CullingSetupTest);

// Both variants build the same bytes.
TEST(CullingSetupVariants, Sse2AndAvx2AreByteIdentical) {
  // A plain TEST, since one body needs the results of both variants side by side.
  TestHost& host = TheHost();
  if (!host.library.Avx2Supported()) GTEST_SKIP() << "no AVX2";
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (int trial = 0; trial < 20; ++trial) {
    const Camera camera = host::Camera::LookingAlong({unit(random), unit(random), unit(random)}, {unit(random), unit(random), 1});
    CullingRequest request = host::DirectionalShadowRequest(camera, {unit(random), -1, unit(random)});
    CullingSetup setups[2];
    const Variant variants[2] = {Variant::Sse2, Variant::Avx2};
    for (int v = 0; v < 2; ++v) {
      setups[v] = host::RunCullingSetup(entries::SetupCullingJobInput.Function(variants[v]), request);
    }
    // Lengths are compared first, so memcmp never reads past the shorter list.
    const auto same = [](const auto& a, const auto& b) {
      return a.list->length == b.list->length &&
             std::memcmp(a.list->data, b.list->data, a.list->length * sizeof(*a.list->data)) == 0;
    };
    EXPECT_TRUE(same(setups[0].receiverPlanes.planes, setups[1].receiverPlanes.planes));
    EXPECT_TRUE(same(setups[0].receiverSphereCuller.splitInfos, setups[1].receiverSphereCuller.splitInfos));
    EXPECT_TRUE(same(setups[0].frustumPlaneCuller.splitInfos, setups[1].frustumPlaneCuller.splitInfos));
    // Only the packets that were written.
    int32_t written = 0;
    // The packet list is reserved by an upper bound, and the elements past the written ones have
    // no agreed content to compare.
    for (const auto& info : Contents(setups[0].frustumPlaneCuller.splitInfos)) written += info.packetCount;
    EXPECT_EQ(std::memcmp(setups[0].frustumPlaneCuller.packets.list->data, setups[1].frustumPlaneCuller.packets.list->data,
                          written * sizeof(PlanePacket4)),
              0);
    for (CullingSetup& setup : setups) host::DisposeCullingSetup(setup);
  }
}

}  // namespace
}  // namespace skarp::test
