// The renderer data update and the instance lookup jobs through the
// exported entries: tables allocated by ReallocateInstances, renderers
// described by the reference host's scene builder.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "batching_support.h"
#include "integration/hash_maps.h"
#include "integration/instance_tables.h"

namespace skarp::test {
namespace {

using host::RendererGroupArrays;
using host::Scene;
using host::SceneRenderer;
using host::Scaling;
using host::Translation;

constexpr int32_t kCamera = 3;
constexpr int32_t kLodGroupIndex = 5;  // record index of LOD group 900

// Column-major rotation about Y with per-axis scale, then translation. The determinant is sx * sy
// * sz whatever the angle, so an odd number of negative scales gives a mirrored matrix.
float4x4 Affine(float angle, float sx, float sy, float sz, float tx, float ty, float tz) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {{c * sx, 0, -s * sx, 0}, {0, sy, 0, 0}, {s * sz, 0, c * sz, 0}, {tx, ty, tz, 1}};
}

// Tables, a LOD group map and the renderers' instances, allocated through
// ReallocateInstances.
class RendererData {
 public:
  // The LOD group must be in the map before the first Write, which looks up the renderers' groups
  // there. The implicit flag is fixed here because Allocate and Write have to agree on how handles
  // are laid out.
  RendererData(Variant variant, const Scene& scene, bool implicit = false)
      : variant_(variant),
        tables(host::CreateInstanceTables({.instances = 256, .sharedInstances = 128, .cameraKeys = {kCamera, 11}})),
        lodGroups(host::CreateParallelHashMap(4, 16, 32)),
        arrays(scene),
        implicit_(implicit) {
    host::MapInsert(lodGroups, 900, kLodGroupIndex);
    Allocate();
  }
  ~RendererData() {
    host::DisposeParallelHashMap(lodGroups);
    host::DisposeInstanceTables(tables);
  }

  void Allocate() {
    // Implicit mode has one handle per renderer, otherwise there is one per instance slot. All
    // start invalid, and the entry stores the allocated handles back through handleView, which is
    // why the view must be over this member and not a copy.
    handles.assign(implicit_ ? arrays.RendererCount() : arrays.InstanceSlotCount(), kInvalidInstanceHandle);
    auto ids = ArrayView(std::as_const(arrays.rendererGroupID));
    auto packed = ArrayView(std::as_const(arrays.packedRendererData));
    auto offsets = ArrayView(std::as_const(arrays.instancesOffset)), counts = ArrayView(std::as_const(arrays.instancesCount));
    auto handleView = ArrayView(handles);
    entries::ReallocateInstances.Function(variant_)(
        implicit_, &ids, &packed, &offsets, &counts, &tables.allocators, &tables.instanceData, &tables.perCamera,
        &tables.sharedData, &handleView, &tables.rendererGroupInstances);
  }

  // Runs one job index per renderer and returns whether the run succeeded. The job is rebuilt on
  // each call, so it picks up the current arrays, while the table structs copied into it still
  // point at the storage the tests read afterwards. With a batch of 1, neighbouring renderers can
  // land on different threads.
  bool Write(int threads = 2, int32_t batch = 1) {
    WriteRendererDataJobData job{};
    job.implicitInstanceIndices = implicit_;
    job.rendererData = arrays.Data();
    job.instances = ArrayView(handles);
    job.lodGroupDataHash = lodGroups;
    job.instanceData = tables.instanceData;
    job.sharedInstanceData = tables.sharedData;
    job.perCameraInstanceData = tables.perCamera;
    TestHost& host = TheHost();
    return host.jobs.Run(entries::WriteRendererDataJob, job, arrays.RendererCount(), {.threads = threads, .batch = batch, .variant = variant_});
  }

  // Indexes the list by raw handle with no check, so only a handle that Allocate filled in may be
  // passed.
  int32_t Row(InstanceHandle h) const { return tables.instanceData.instanceIndices.list->data[h]; }
  // Two lookups: the instance's row gives its shared handle, and the shared index list turns that
  // into a shared row.
  int32_t SharedRow(InstanceHandle h) const {
    return tables.sharedData.instanceIndices.list->data[tables.instanceData.sharedInstances.data[Row(h)]];
  }
  // In explicit mode a renderer's handles are contiguous from its offset; in implicit mode the
  // renderer index is itself the slot.
  InstanceHandle FirstHandle(int32_t renderer) const {
    return handles[implicit_ ? renderer : arrays.instancesOffset[renderer]];
  }
  // Reads through whichever storage the array uses, inline values or the separate list, so callers
  // can compare ids without caring how many there are.
  std::vector<EntityId> Materials(int32_t renderer) const {
    const SmallEntityIdArray& a = tables.sharedData.materialIDArrays.data[SharedRow(FirstHandle(renderer))];
    const EntityId* values = a.isEmbedded ? a.inlineValues : a.list.data;
    return std::vector<EntityId>(values, values + a.length);
  }
  // The lookup result is dereferenced at once, so key must be one of the two cameras the tables
  // were created with, 3 or 11.
  PerCameraInstanceArrays& Camera(int32_t key) { return *host::FindCamera(tables.perCamera, key); }

  Variant variant_;
  host::InstanceTables tables;
  UnsafeParallelHashMap lodGroups;
  RendererGroupArrays arrays;
  std::vector<InstanceHandle> handles;
  bool implicit_;
};

using RendererDataTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(RendererDataTest);

// The shadow mode is a two-bit field at bit 10. The cases below expect mode 0 to set instance flag
// 2, mode 3 to set flag 4, and modes 1 and 2 to set neither, so most cases use mode 1 to keep
// shadow flags out of the result.
constexpr uint32_t kShadowsOn = 1u << 10;

TEST_P(RendererDataTest, FlagsAndLodGroupLinkFollowTheRendererBits) {
  struct Case {
    const char* name;
    uint32_t packed;
    int32_t lightmapIndex;
    int32_t mesh;  // mesh 0 has no LOD chain, mesh 1 has two levels
    EntityId lodGroup;
    uint8_t rendererFlags, instanceFlags;
    uint32_t lodGroupAndMask;
  };
  const uint32_t probes = 1u << 12;
  // Only the low 16 bits of the lightmap index count: 0x3FFFF behaves as 0xFFFF. Instance flag 1
  // is expected for any index other than 0xFFFF, and renderer flag 1 for probe usage 1 with 0xFFFE
  // or 0xFFFF. The LOD mask sits in bits 2 to 9, so mask 0x85 with record 5 packs to 0x585. A zero
  // mask or a group absent from the map gives no link at all.
  const Case cases[] = {
      {"probe lit, lightmap 0xFFFE", kShadowsOn | probes, 0xFFFE, 0, 0, 1, 1, kNoLodGroup},
      {"probe lit, lightmap 0xFFFF", kShadowsOn | probes, 0xFFFF, 0, 0, 1, 0, kNoLodGroup},
      {"lightmapped, probe usage ignored", kShadowsOn | probes, 7, 0, 0, 0, 1, kNoLodGroup},
      {"upper lightmap bits ignored", kShadowsOn, 0x3FFFF, 0, 0, 0, 0, kNoLodGroup},
      {"probe usage 3 is not probe lit", kShadowsOn | (3u << 12), 0xFFFF, 0, 0, 0, 0, kNoLodGroup},
      {"no shadows", 0, 0xFFFF, 0, 0, 0, 2, kNoLodGroup},
      {"shadows only", 3u << 10, 0xFFFF, 0, 0, 0, 4, kNoLodGroup},
      {"two-sided shadows", 2u << 10, 0xFFFF, 0, 0, 0, 0, kNoLodGroup},
      {"mesh LOD chain", kShadowsOn, 0xFFFF, 1, 0, 0, 8, kNoLodGroup},
      {"bit 20", kShadowsOn | (1u << 20), 0xFFFF, 0, 0, 0, 16, kNoLodGroup},
      {"bit 17", kShadowsOn | (1u << 17), 0xFFFF, 0, 0, 2, 0, kNoLodGroup},
      {"LOD group with mask", kShadowsOn | (0x85u << 2), 0xFFFF, 0, 900, 0, 0, 0x85u | (kLodGroupIndex << 8)},
      {"LOD group, mask 0", kShadowsOn, 0xFFFF, 0, 900, 0, 0, kNoLodGroup},
      {"unregistered LOD group", kShadowsOn | (1u << 2), 0xFFFF, 0, 901, 0, 0, kNoLodGroup},
  };
  Scene scene;
  scene.meshes = {{.id = 50}, {.id = 51, .lodLevels = 2, .lodSlope = 0.5f, .lodBias = 1.5f}};
  scene.materials = {{.id = 60}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    // One renderer per case, in case order, so the renderer index is the case index when the
    // results are read back.
    scene.renderers.push_back({.group = 100 + int32_t(c),
                               .mesh = cases[c].mesh,
                               .materials = {0},
                               .lightmapIndex = cases[c].lightmapIndex,
                               .packed = cases[c].packed & ~kPackedRendererAlternateKind,
                               .lodGroup = cases[c].lodGroup,
                               .instances = {Translation(1, 2, 3)}});
  }
  RendererData data(GetParam(), scene);
  ASSERT_TRUE(data.Write());
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    // The flags and the LOD link are stored per renderer, so any instance's handle leads to them;
    // the first one is used.
    const int32_t sd = data.SharedRow(data.FirstHandle(int32_t(c)));
    EXPECT_EQ(data.tables.sharedData.flags.data[sd].rendererFlags, cases[c].rendererFlags);
    EXPECT_EQ(data.tables.sharedData.flags.data[sd].instanceFlags, cases[c].instanceFlags);
    EXPECT_EQ(data.tables.sharedData.lodGroupAndMasks.data[sd], cases[c].lodGroupAndMask);
  }
}

// Bounds of the eight transformed corners, in double precision.
AABB CornerBounds(const float4x4& m, const AABB& box) {
  // Starts inverted and beyond any coordinate used here, so the first corner replaces both limits.
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  const float4* cols[] = {&m.c0, &m.c1, &m.c2, &m.c3};
  for (int corner = 0; corner < 8; ++corner) {
    // Bits 0, 1 and 2 of corner choose the sign on x, y and z: corner 5 is +x, -y, +z.
    const double p[3] = {box.center.x + (corner & 1 ? 1.0 : -1.0) * box.extents.x,
                         box.center.y + (corner & 2 ? 1.0 : -1.0) * box.extents.y,
                         box.center.z + (corner & 4 ? 1.0 : -1.0) * box.extents.z};
    for (int axis = 0; axis < 3; ++axis) {
      // Starts from the translation column and adds each linear column times the corner's
      // coordinate, which is one row of the matrix product. Indexing from x relies on float4
      // storing its components in sequence.
      double v = (&cols[3]->x)[axis];
      for (int j = 0; j < 3; ++j) v += (&cols[j]->x)[axis] * p[j];
      lo[axis] = std::min(lo[axis], v);
      hi[axis] = std::max(hi[axis], v);
    }
  }
  return {{float((lo[0] + hi[0]) / 2), float((lo[1] + hi[1]) / 2), float((lo[2] + hi[2]) / 2)},
          {float((hi[0] - lo[0]) / 2), float((hi[1] - lo[1]) / 2), float((hi[2] - lo[2]) / 2)}};
}

void ExpectNear(const float3& a, const float3& b) {
  // The tolerance grows with the expected value b: for (5, 6, 7) it is 1e-4 * 19 = 0.0019. Pass
  // the reference result second.
  const float tolerance = 1e-4f * (1 + std::fabs(b.x) + std::fabs(b.y) + std::fabs(b.z));
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

Scene RowsScene() {
  Scene scene;
  scene.meshes = {{.id = 50, .subMeshCount = 2}, {.id = 51, .subMeshCount = 9, .lodLevels = 3, .lodSlope = 2, .lodBias = -1}};
  for (int j = 0; j < 10; ++j) scene.materials.push_back({.id = 60 + j});
  // Material index 10 has id 0. Renderer 0 uses it, so a null id has to come through in its place
  // and not be dropped.
  scene.materials.push_back({.id = 0});
  // Renderer 0 has two materials, which fit inline, and two instances, which take handle slots 0
  // and 1.
  scene.renderers.push_back({.group = 1,
                             .mesh = 0,
                             .materials = {3, 10},
                             .layer = 12,
                             .localBounds = {{1, -2, 0.5f}, {0.5f, 2, 1}},
                             .meshLodSettings = {2, 0.25f},
                             .instances = {Affine(0.3f, 1, 2, 3, 5, 6, 7), Affine(-1.2f, -1, 1, 1, 0, 0, -4)}});
  // Renderer 1 has nine materials, more than the seven that fit inline, so its ids need a separate
  // list. Its one instance takes slot 2. The negative layer and LOD setting check that signs
  // survive.
  scene.renderers.push_back({.group = 2,
                             .mesh = 1,
                             .materials = {0, 1, 2, 3, 4, 5, 6, 7, 8},
                             .layer = -3,
                             .localBounds = {{0, 0, 0}, {1, 1, 1}},
                             .meshLodSettings = {-1, 1.5f},
                             .instances = {Affine(2.0f, 0.5f, 0.5f, -0.5f, 1, 1, 1)}});
  return scene;
}

TEST_P(RendererDataTest, WritesTheSharedRowAndEveryInstanceRow) {
  const Scene scene = RowsScene();
  RendererData data(GetParam(), scene);
  CPUInstanceData& rows = data.tables.instanceData;
  // Stale per-row values the update must replace.
  for (InstanceHandle h : data.handles) {
    rows.tetrahedronIndices.data[data.Row(h)] = 9;
    data.Camera(kCamera).storedMeshLods.data[data.Row(h)] = 3;
    data.Camera(11).meshLodTransitions.data[data.Row(h)] = 4;
  }
  // Indexed by shared row further down, so it relies on the two renderers holding shared rows 0
  // and 1 of the fresh tables. The counts come from allocation, and the update must leave them as
  // they were.
  const std::vector<int32_t> refCounts = {data.tables.sharedData.refCounts.data[0], data.tables.sharedData.refCounts.data[1]};
  ASSERT_TRUE(data.Write());

  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("renderer " + std::to_string(i));
    const SceneRenderer& r = scene.renderers[i];
    const int32_t sd = data.SharedRow(data.FirstHandle(i));
    const CPUSharedInstanceData& shared = data.tables.sharedData;
    EXPECT_EQ(shared.rendererGroupIDs.data[sd], r.group);
    EXPECT_EQ(shared.meshIDs.data[sd], scene.meshes[r.mesh].id);
    // Compared as bytes because local bounds are copied unchanged. The world bounds below are
    // computed, so they get a tolerance instead.
    EXPECT_EQ(Bytes(shared.localAABBs.data[sd]), Bytes(r.localBounds));
    EXPECT_EQ(shared.meshLodInfos.data[sd].levelCount, scene.meshes[r.mesh].lodLevels);
    EXPECT_EQ(shared.meshLodInfos.data[sd].slope, scene.meshes[r.mesh].lodSlope);
    EXPECT_EQ(shared.meshLodInfos.data[sd].bias, scene.meshes[r.mesh].lodBias);
    EXPECT_EQ(shared.layers.data[sd], r.layer);
    EXPECT_EQ(shared.refCounts.data[sd], refCounts[sd]);
    std::vector<EntityId> materials;
    for (int32_t m : r.materials) materials.push_back(scene.materials[m].id);
    EXPECT_EQ(data.Materials(i), materials);
    // Two ids must be stored inline and nine in a list, which pins the limit's effect and not just
    // the contents.
    EXPECT_EQ(shared.materialIDArrays.data[sd].isEmbedded, materials.size() <= 7);
    for (size_t k = 0; k < r.instances.size(); ++k) {
      // The handle slot is the renderer's offset plus k, in the same order as the scene's
      // instances.
      const int32_t d = data.Row(data.handles[data.arrays.instancesOffset[i] + k]);
      const AABB expected = CornerBounds(r.instances[k], r.localBounds);
      ExpectNear(rows.worldAABBs.data[d].center, expected.center);
      ExpectNear(rows.worldAABBs.data[d].extents, expected.extents);
      EXPECT_EQ(rows.tetrahedronIndices.data[d], -1);
      EXPECT_EQ(Bytes(rows.meshLodSettings.data[d]), Bytes(r.meshLodSettings));
      // 255 must replace the stale 3 here and the stale 4 for camera 11, so the reset is seen to
      // reach both cameras.
      EXPECT_EQ(data.Camera(kCamera).storedMeshLods.data[d], 255);
      EXPECT_EQ(data.Camera(11).meshLodTransitions.data[d], 255);
    }
  }
  // Only the second instance of renderer 0 and the instance of renderer 1 are mirrored.
  EXPECT_FALSE(host::TestBit(rows.flippedBits, data.Row(data.handles[0])));
  // The scale products are 6 for the first instance, -1 for this one and -0.125 for the next; only
  // the sign decides the bit.
  EXPECT_TRUE(host::TestBit(rows.flippedBits, data.Row(data.handles[1])));
  EXPECT_TRUE(host::TestBit(rows.flippedBits, data.Row(data.handles[2])));
}

TEST_P(RendererDataTest, RewriteClearsTheMirrorBitAndFreesTheOldMaterialList) {
  Scene scene = RowsScene();
  RendererData data(GetParam(), scene);
  ASSERT_TRUE(data.Write());
  const InstanceHandle mirrored = data.handles[2];
  ASSERT_TRUE(host::TestBit(data.tables.instanceData.flippedBits, data.Row(mirrored)));
  // Taken after the first write, when renderer 1's nine-id list already exists, so the next write
  // can only match live - 1 by releasing it.
  const int64_t live = host.memory.LiveAllocations();

  // Same renderers, same handles: normal matrices and two materials each.
  data.arrays.localToWorldMatrices = {Translation(1, 1, 1), Translation(2, 2, 2), Scaling(2, 2, 2)};
  // Only the counts change. Renderer 1 still starts at the same offset and now reads its first two
  // ids, 60 and 61, which fit inline.
  data.arrays.materialsCount = {2, 2};
  // Each edit of the arrays in these tests is followed by Refresh before the next Write.
  data.arrays.Refresh();
  ASSERT_TRUE(data.Write());
  EXPECT_FALSE(host::TestBit(data.tables.instanceData.flippedBits, data.Row(mirrored)));
  EXPECT_EQ(host.memory.LiveAllocations(), live - 1) << "the nine-material list is given back, no new list is made";
  EXPECT_EQ(data.Materials(1), (std::vector<EntityId>{60, 61}));

  // A NaN determinant clears the bit as well.
  data.arrays.localToWorldMatrices[2] = Affine(2.0f, 0.5f, 0.5f, -0.5f, 1, 1, 1);
  data.arrays.Refresh();
  ASSERT_TRUE(data.Write());
  // The bit has to be set again first, or the check after the NaN write would pass without
  // anything being cleared.
  ASSERT_TRUE(host::TestBit(data.tables.instanceData.flippedBits, data.Row(mirrored)));
  // The NaN spreads through the determinant, and since NaN is never less than zero, the matrix
  // does not count as mirrored.
  data.arrays.localToWorldMatrices[2].c1.y = std::nanf("");
  data.arrays.Refresh();
  ASSERT_TRUE(data.Write());
  EXPECT_FALSE(host::TestBit(data.tables.instanceData.flippedBits, data.Row(mirrored)));
}

TEST_P(RendererDataTest, RendererWithoutInstancesLeavesItsRowsAlone) {
  Scene scene = RowsScene();
  RendererData data(GetParam(), scene);
  // The handle is taken before the count drops to zero. Its rows stay allocated, which lets the
  // test look at them after the write.
  const InstanceHandle h = data.handles[0];
  const int32_t sd = data.SharedRow(h);
  // The sentinels 77 and 9 differ from what an update would store, group id 1 and index -1, so any
  // write to these rows shows.
  data.tables.sharedData.rendererGroupIDs.data[sd] = 77;
  data.tables.instanceData.tetrahedronIndices.data[data.Row(h)] = 9;
  data.arrays.instancesCount[0] = 0;
  data.arrays.Refresh();
  ASSERT_TRUE(data.Write());
  EXPECT_EQ(data.tables.sharedData.rendererGroupIDs.data[sd], 77);
  EXPECT_EQ(data.tables.instanceData.tetrahedronIndices.data[data.Row(h)], 9);
  // Renderer 1 still has its instance, and its reset index shows that the job did run past the
  // empty renderer.
  EXPECT_EQ(data.tables.instanceData.tetrahedronIndices.data[data.Row(data.handles[2])], -1);
}

TEST_P(RendererDataTest, ImplicitInstanceIndicesWriteOneInstancePerRenderer) {
  Scene scene = RowsScene();
  RendererData data(GetParam(), scene, true);
  // Three instance slots exist in the scene, but implicit mode hands out one handle per renderer.
  ASSERT_EQ(data.handles.size(), 2u);
  // Renderer i's instance slot i holds the first matrix of the scene's slots.
  ASSERT_TRUE(data.Write());
  for (int32_t i = 0; i < 2; ++i) {
    // For i = 1 this pairs renderer 0's second matrix with renderer 1's bounds, because matrices
    // are now taken by renderer index.
    const AABB expected = CornerBounds(data.arrays.localToWorldMatrices[i], scene.renderers[i].localBounds);
    ExpectNear(data.tables.instanceData.worldAABBs.data[data.Row(data.handles[i])].center, expected.center);
    EXPECT_EQ(data.tables.sharedData.rendererGroupIDs.data[data.SharedRow(data.handles[i])], i + 1);
  }
}

// Many renderers whose instances share bit-set words, on 8 threads.
TEST_P(RendererDataTest, ConcurrentWritesKeepEveryMirrorBit) {
  Scene scene;
  scene.meshes = {{.id = 50}};
  scene.materials = {{.id = 60}};
  // A fixed seed gives the same layout and mirror pattern on every run, so a failing slot can be
  // reproduced.
  std::mt19937 random(5);
  std::vector<bool> mirrored;
  for (int i = 0; i < 100; ++i) {
    SceneRenderer r{.group = 1 + i, .mesh = 0, .materials = {0}};
    const int count = 1 + int(random() % 4);
    for (int k = 0; k < count; ++k) {
      const bool mirror = random() % 2;
      r.instances.push_back(Affine(float(k), mirror ? -1 : 1, 1, 1, float(i), 0, 0));
      // Appended in the order in which slots are laid out, so mirrored[slot] describes
      // handles[slot].
      mirrored.push_back(mirror);
    }
    scene.renderers.push_back(std::move(r));
  }
  RendererData data(GetParam(), scene);
  for (int round = 0; round < 3; ++round) {
    // Neighbouring renderers are handed out singly to 8 threads, so several can update bits of one
    // 64-bit word at the same time. An update that is not atomic could lose a neighbour's bit.
    ASSERT_TRUE(data.Write(8, 1));
    for (size_t slot = 0; slot < mirrored.size(); ++slot) {
      ASSERT_EQ(host::TestBit(data.tables.instanceData.flippedBits, data.Row(data.handles[slot])), mirrored[slot])
          << "slot " << slot << ", round " << round;
    }
    for (size_t slot = 0; slot < mirrored.size(); ++slot) {  // flip everything for the next round
      mirrored[slot] = !mirrored[slot];
      // Negating the x and z of the first column negates the whole column, since its y is 0, and
      // that reverses the determinant's sign. The next round therefore needs every set bit cleared
      // and every clear bit set.
      data.arrays.localToWorldMatrices[slot].c0.x *= -1;
      data.arrays.localToWorldMatrices[slot].c0.z *= -1;
    }
    data.arrays.Refresh();
  }
}

TEST_P(RendererDataTest, GatherLodGroupAndMasksReadsEachInstancesSharedRow) {
  Scene scene;
  scene.meshes = {{.id = 50}};
  scene.materials = {{.id = 60}};
  scene.renderers.push_back({.group = 1, .mesh = 0, .materials = {0}, .packed = 3u << 2, .lodGroup = 900,
                             .instances = {Translation(0, 0, 0), Translation(1, 0, 0)}});
  // Has the same mask as renderer 1's group but no LOD group, so the mask alone must not produce a
  // link.
  scene.renderers.push_back({.group = 2, .mesh = 0, .materials = {0}, .packed = 3u << 2, .instances = {Translation(2, 0, 0)}});
  RendererData data(GetParam(), scene);
  ASSERT_TRUE(data.Write());
  // Deliberately not in slot order, so output must follow the query's order. The first two entries
  // belong to different renderers, the last two share one.
  const std::vector<InstanceHandle> query = {data.handles[2], data.handles[0], data.handles[1]};
  std::vector<uint32_t> out(3, 0xABCD);
  GatherLodGroupAndMasksJobData job{};
  job.instances = ArrayView(query);
  job.instanceData = host::MakeView(data.tables.instanceData);
  job.sharedInstanceData = host::MakeView(data.tables.sharedData);
  job.lodGroupAndMasksOut = {out.data(), 3, {}};
  ASSERT_TRUE(host.jobs.Run(entries::GatherLodGroupAndMasksJob, job, 3, {.threads = 2, .variant = GetParam()}));
  // Mask 3 with record index 5 above it: 3 | 0x500 = 0x503.
  const uint32_t linked = 3u | (kLodGroupIndex << 8);
  EXPECT_EQ(out, (std::vector<uint32_t>{kNoLodGroup, linked, linked}));
}

TEST_P(RendererDataTest, GPUIndicesAreTheSlotPlusTheKindsBase) {
  const std::vector<int32_t> bases = {100, 500};
  // The low bit of a handle is its kind and the rest is its slot. Handle 7 is slot 3 of kind 1,
  // giving 500 + 3 = 503, and 2000001 is slot 1000000 of kind 1, giving 1000500. An invalid handle
  // maps to the invalid index with no base added.
  const std::vector<InstanceHandle> handles = {6, 7, kInvalidInstanceHandle, 0, 1, 2 * 1000000 + 1};
  std::vector<GPUInstanceIndex> out(handles.size(), 0);
  InstanceHandlesToGPUIndicesJobData job{};
  job.kindBaseIndices = ArrayView(bases);
  job.instances = ArrayView(handles);
  job.gpuInstanceIndices = {out.data(), static_cast<int32_t>(out.size()), {}};
  ASSERT_TRUE(host.jobs.Run(entries::InstanceHandlesToGPUIndicesJob, job, int32_t(out.size()), {.threads = 2, .variant = GetParam()}));
  EXPECT_EQ(out, (std::vector<GPUInstanceIndex>{103, 503, kInvalidGPUInstanceIndex, 100, 500, 1000500}));
}

class LightProbeTest : public VariantTest {
 protected:
  void TearDown() override {
    // The test's callback captures its locals by reference. Replacing it here, which also runs
    // after a failed assertion, keeps the shared host from holding a callback into a finished
    // test.
    host.services.interpolateLightProbes = [](void*, const void*, int32_t*, void*, void*, int32_t) {};
    VariantTest::TearDown();
  }
};
SKARP_INSTANTIATE_VARIANTS(LightProbeTest);

TEST_P(LightProbeTest, TwentyPositionsTakeThreeCallsOfEightEightAndFour) {
  struct Call {
    void* query;
    int64_t start;  // position index of the first item
    int32_t count;
    bool aligned;  // the four pointers name the same item
  };
  std::vector<float3> positions(20);
  std::vector<int32_t> tetrahedra(20, -1);
  std::vector<LightProbeCoefficients> probes(20);
  std::vector<float4> occlusion(20);
  std::mutex mutex;
  std::vector<Call> calls;
  host.services.interpolateLightProbes = [&](void* query, const void* p, int32_t* t, void* sh, void* o, int32_t count) {
    // Subtracting the vector's start turns the pointer back into a position index, so the callback
    // can tell which batch it was given.
    const int64_t start = static_cast<const float3*>(p) - positions.data();
    const bool aligned = t - tetrahedra.data() == start &&
                         static_cast<LightProbeCoefficients*>(sh) - probes.data() == start &&
                         static_cast<float4*>(o) - occlusion.data() == start;
    // Done outside the lock because each call fills its own range of indices; only the shared call
    // list needs the mutex.
    for (int32_t j = 0; j < count; ++j) t[j] = int32_t(start) + j;
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({query, start, count, aligned});
  };
  InterpolateLightProbesJobData job{};
  job.positionCount = 20;
  // An arbitrary value that is only passed through and compared, never dereferenced by this test.
  // It uses the upper 32 bits too, so a truncated pointer would be noticed.
  job.query = reinterpret_cast<void*>(uintptr_t{0x1234567890ABCDEF});
  job.positions = ArrayView(positions);
  job.tetrahedronIndices = {tetrahedra.data(), 20, {}};
  job.lightProbes = {probes.data(), 20, {}};
  job.occlusionProbes = {occlusion.data(), 20, {}};
  // Three job indices cover 20 positions in steps of 8: index 2 starts at 16 and has 20 - 16 = 4
  // left.
  ASSERT_TRUE(host.jobs.Run(entries::InterpolateLightProbesJob, job, 3, {.threads = 3, .variant = GetParam()}));
  // The threads finish in any order, so calls are sorted by start before they are compared.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  ASSERT_EQ(calls.size(), 3u);
  const int64_t starts[] = {0, 8, 16};
  const int32_t counts[] = {8, 8, 4};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(calls[c].query, job.query);
    EXPECT_EQ(calls[c].start, starts[c]);
    EXPECT_EQ(calls[c].count, counts[c]);
    EXPECT_TRUE(calls[c].aligned);
  }
  // The callback wrote each position's own index, so a gap or a shifted batch leaves a wrong
  // number here.
  for (int32_t j = 0; j < 20; ++j) EXPECT_EQ(tetrahedra[j], j);
}

// Bit-identical rows from both variants.
TEST(RendererDataVariants, BothVariantsWriteTheSameRows) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::string rows[2];
  const Variant variants[] = {Variant::Sse2, Variant::Avx2};
  for (int v = 0; v < 2; ++v) {
    // Each variant gets fresh tables for the same scene, so the two runs allocate alike and no
    // result carries over.
    RendererData data(variants[v], RowsScene());
    ASSERT_TRUE(data.Write());
    const CPUInstanceData& t = data.tables.instanceData;
    // The scene has three instances, which occupy rows 0 to 2 of fresh tables. Comparing raw bytes
    // allows no rounding difference between the variants.
    rows[v].append(reinterpret_cast<const char*>(t.worldAABBs.data), sizeof(AABB) * 3);
    // One 64-bit word holds the mirror bits of all three rows.
    rows[v].append(reinterpret_cast<const char*>(t.flippedBits.words.data), 8);
    rows[v].append(reinterpret_cast<const char*>(data.tables.sharedData.flags.data), 4);
  }
  EXPECT_EQ(rows[0], rows[1]);
}

}  // namespace
}  // namespace skarp::test
