// Draw batch construction, offsets and removal through the exported
// entries, on scenes built by the reference host.
#include <algorithm>
#include <random>

#include "batching_support.h"

namespace skarp::test {
namespace {

using host::BatchingState;
using host::RendererGroupArrays;
using host::Scene;
using host::SceneRenderer;
using host::Translation;

// Each test makes its own BatchingState from Options(), so draw batches never carry over from one
// test to the next. GetParam() supplies the kernel variant, and the instantiation below repeats
// the tests for each one.
class DrawBatchTest : public VariantTest {
 protected:
  host::BatchingOptions Options() const { return {.registrationCapacity = 256, .variant = GetParam()}; }

  // Registers the scene, batches all its renderers and checks the containers.
  void Build(BatchingState& state, const Scene& scene, const host::RendererGroupOptions& options = {}) {
    // Registration comes first because batch keys take their mesh and material IDs from it;
    // without it both IDs come out as 0, as UnregisteredMeshAndMaterialContributeZero checks.
    state.Register(scene);
    RendererGroupArrays arrays(scene, options);
    state.CreateDrawBatches(arrays);
    ExpectConsistent(state);
  }

  // Takes the recorded logs and returns their texts in order. Tests compare the whole list, so an
  // extra message fails as surely as a missing one.
  std::vector<std::string> Logs() {
    std::vector<std::string> texts;
    for (const auto& record : host.messages.TakeLogs()) {
      EXPECT_EQ(record.level, 1);
      EXPECT_EQ(record.storedLength, static_cast<int32_t>(record.message.size()));
      texts.push_back(record.message);
    }
    return texts;
  }
};
SKARP_INSTANTIATE_VARIANTS(DrawBatchTest);

std::vector<float4x4> Instances(int count) {
  std::vector<float4x4> matrices;
  for (int i = 0; i < count; ++i) matrices.push_back(Translation(float(i), 0, 0));
  return matrices;
}

// One mesh (id 100), materials 200, 201, 202, one renderer of group 7.
Scene SingleRenderer(int subMeshes, int lodLevels, std::vector<int32_t> slots, int instances) {
  Scene scene;
  scene.meshes.push_back({.id = 100, .subMeshCount = subMeshes, .lodLevels = lodLevels});
  scene.materials = {{.id = 200}, {.id = 201}, {.id = 202}};
  // Slots are indices into scene.materials, not material ids: {0, 1} selects ids 200 and 201.
  // Index 3 is valid only once the caller has appended a fourth material, as the null material
  // tests do.
  scene.renderers.push_back({.group = 7, .mesh = 0, .materials = std::move(slots), .instances = Instances(instances)});
  return scene;
}

TEST_P(DrawBatchTest, TwoSlotsOnTwoSubMeshesMakeTwoBatchesOfThreeInstances) {
  BatchingState state(Options());
  Build(state, SingleRenderer(2, 0, {0, 1}, 3));
  ASSERT_EQ(state.drawBatches.Length(), 2);
  ASSERT_EQ(state.drawRanges.Length(), 1);
  ASSERT_EQ(state.drawInstances.Length(), 6);
  EXPECT_EQ(state.drawRanges[0].drawCount, 2);
  for (int32_t k = 0; k < 2; ++k) {
    const DrawBatch& batch = state.drawBatches[k];
    // IDs count up from 1 in order of registration, so mesh id 100 becomes 1 and materials 200 and
    // 201 become 1 and 2.
    EXPECT_EQ(batch.key.meshID, 1u);
    EXPECT_EQ(batch.key.subMeshIndex, k);
    EXPECT_EQ(batch.key.meshLod, -1);
    EXPECT_EQ(batch.key.materialID, static_cast<BatchMaterialID>(k + 1));
    EXPECT_EQ(batch.key.drawFlags, 0x60);
    // The renderer's group is 7, yet the key holds 0, because the group enters the key only when
    // the material has its exclusive bit.
    EXPECT_EQ(batch.key.exclusiveGroupID, 0);
    EXPECT_EQ(batch.key.batchKey, 1);
    EXPECT_EQ(batch.key.lightmapIndex, 0xFFFF);
    EXPECT_EQ(batch.instanceCount, 3);
    const SubMeshDescriptor descriptor = host::SceneDescriptor(0, k, 0);
    EXPECT_EQ(batch.topology, descriptor.topology);
    EXPECT_EQ(batch.descriptorWord7, descriptor.word7);
    EXPECT_EQ(batch.indexCount, descriptor.indexCount);
    EXPECT_EQ(batch.descriptorWord9, descriptor.word9);
  }
  // Slot by slot, each slot's instances in slot order.
  for (int32_t j = 0; j < 6; ++j) {
    // Instance handles are even numbers here: j = 4 is the second instance of slot 1, so its
    // handle is 2 * (4 % 3) = 2.
    EXPECT_EQ(state.drawInstances[j].instance, 2 * (j % 3));
    EXPECT_EQ(Bytes(state.drawInstances[j].key), Bytes(state.drawBatches[j / 3].key));
  }
  EXPECT_TRUE(Logs().empty());
}

// Each instance is recorded once per level as well as once per slot: 2 slots times 3 levels make 6
// batches, and 3 instances in each make 18 draw instances. No level is chosen at this stage.
TEST_P(DrawBatchTest, ThreeMeshLodLevelsMakeABatchPerLevel) {
  BatchingState state(Options());
  Build(state, SingleRenderer(2, 3, {0, 1}, 3));
  ASSERT_EQ(state.drawBatches.Length(), 6);
  EXPECT_EQ(state.drawInstances.Length(), 18);
  EXPECT_EQ(state.drawRanges[0].drawCount, 6);
  for (int32_t b = 0; b < 6; ++b) {
    const DrawBatch& batch = state.drawBatches[b];
    // Levels vary fastest: batch 4 is sub-mesh 4 / 3 = 1 at level 4 % 3 = 1.
    EXPECT_EQ(batch.key.subMeshIndex, b / 3);
    EXPECT_EQ(batch.key.meshLod, b % 3);
    EXPECT_EQ(batch.instanceCount, 3);
    EXPECT_EQ(batch.descriptorWord7, host::SceneDescriptor(0, b / 3, b % 3).word7);
    EXPECT_EQ(batch.indexCount, host::SceneDescriptor(0, b / 3, b % 3).indexCount);
  }
}

TEST_P(DrawBatchTest, IdenticalRenderersShareBatchesAndMaterialBit0SeparatesGroups) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive material" : "shared material");
    BatchingState state(Options());
    Scene scene = SingleRenderer(2, 0, {0, 1}, 3);
    for (auto& material : scene.materials) material.packed |= exclusive ? kPackedMaterialExclusiveGroup : 0;
    scene.renderers.push_back(scene.renderers[0]);
    // Apart from the instance count, the group is all that differs between the two renderers, so
    // the exclusive bit alone decides whether their batches merge.
    scene.renderers[1].group = 8;
    scene.renderers[1].instances = Instances(2);
    Build(state, scene);
    EXPECT_EQ(state.drawRanges.Length(), 1);
    EXPECT_EQ(state.drawInstances.Length(), 10);
    if (!exclusive) {
      ASSERT_EQ(state.drawBatches.Length(), 2);
      EXPECT_EQ(state.drawRanges[0].drawCount, 2);
      EXPECT_EQ(state.drawBatches[0].instanceCount, 5);
      EXPECT_EQ(state.drawBatches[0].key.exclusiveGroupID, 0);
    } else {
      ASSERT_EQ(state.drawBatches.Length(), 4);
      EXPECT_EQ(state.drawRanges[0].drawCount, 4);
      // Batches appear renderer by renderer, then slot by slot: two of group 7 with 3 instances,
      // then two of group 8 with 2, which adds up to the same 10.
      const int32_t groups[] = {7, 7, 8, 8}, counts[] = {3, 3, 2, 2};
      for (int32_t b = 0; b < 4; ++b) {
        EXPECT_EQ(state.drawBatches[b].key.exclusiveGroupID, groups[b]);
        EXPECT_EQ(state.drawBatches[b].key.drawFlags, 0x60 | 8);
        EXPECT_EQ(state.drawBatches[b].instanceCount, counts[b]);
      }
    }
  }
}

// Slots that cannot be drawn cost a log message but do not stop the batching: the other slots of
// the same renderer still get their batches.
TEST_P(DrawBatchTest, ExcessAndMissingMaterialsAreLoggedAndSkipped) {
  {
    SCOPED_TRACE("three slots on two sub-meshes");
    BatchingState state(Options());
    Build(state, SingleRenderer(2, 0, {0, 1, 2}, 3));
    EXPECT_EQ(state.drawBatches.Length(), 2);
    EXPECT_EQ(state.drawInstances.Length(), 6);
    EXPECT_EQ(Logs(), (std::vector<std::string>{kMessageMaterialCount, kMessageMaterialCount}));
  }
  {
    SCOPED_TRACE("a null material among others");
    BatchingState state(Options());
    Scene scene = SingleRenderer(3, 0, {0, 3, 1}, 2);
    scene.materials.push_back({.id = 0});
    Build(state, scene);
    ASSERT_EQ(state.drawBatches.Length(), 2);
    // A skipped slot leaves a gap rather than shifting its successors, so the material of slot 2
    // stays on sub-mesh 2.
    EXPECT_EQ(state.drawBatches[0].key.subMeshIndex, 0);
    EXPECT_EQ(state.drawBatches[1].key.subMeshIndex, 2);
    EXPECT_EQ(Logs(), (std::vector<std::string>{kMessageNullMaterial}));
  }
  {
    SCOPED_TRACE("every material null");
    BatchingState state(Options());
    Scene scene = SingleRenderer(2, 0, {3, 3}, 2);
    scene.materials.push_back({.id = 0});
    Build(state, scene);
    // The range is recorded even though none of its slots gives a batch, which leaves a range with
    // a drawCount of 0. Code that walks ranges has to accept that.
    EXPECT_EQ(state.drawBatches.Length(), 0);
    ASSERT_EQ(state.drawRanges.Length(), 1);
    EXPECT_EQ(state.drawRanges[0].drawCount, 0);
    EXPECT_EQ(Logs(), (std::vector<std::string>{kMessageNullMaterial, kMessageNullMaterial}));
  }
}

// A renderer without instances leaves no range either, unlike one whose materials are all null. A
// count of -2 is treated like 0.
TEST_P(DrawBatchTest, RenderersWithoutInstancesRecordNothing) {
  for (const int32_t count : {0, -2}) {
    BatchingState state(Options());
    // Three slots on two sub-meshes would log the material count message if the slots were looked
    // at, so the empty log shows that the renderer is dropped before that.
    Scene scene = SingleRenderer(2, 0, {0, 1, 2}, 0);
    scene.materials.push_back({.id = 0});
    RendererGroupArrays arrays(scene);
    // The count is set in the arrays because no scene can express -2: Instances(-2) would simply
    // be empty. Refresh() follows the edit, before anything reads the arrays.
    arrays.instancesCount[0] = count;
    arrays.Refresh();
    state.Register(scene);
    state.CreateDrawBatches(arrays);
    EXPECT_EQ(state.drawRanges.Length(), 0) << count;
    EXPECT_EQ(state.drawBatches.Length(), 0);
    EXPECT_EQ(state.drawInstances.Length(), 0);
    EXPECT_TRUE(Logs().empty());
  }
}

// The flag is an AND over the slots that are drawn, so a renderer with no slots counts as capable.
// It is part of the range key, so one slot without the bit moves the whole renderer into a range
// that is not indirect capable.
TEST_P(DrawBatchTest, IndirectCapableNeedsBit2OnEveryDrawnSlot) {
  struct Case {
    const char* name;
    std::vector<uint32_t> packed;  // per slot
    int subMeshes;
    bool packedArray;
    uint8_t expected;
  };
  // Bit 2 has the value 4: 12 is 8 + 4 and passes, while 2 lacks it. In the last row slot 1 has
  // packed bits 0, but with one sub-mesh it is not drawn and so does not count.
  const Case cases[] = {
      {"no material slots", {}, 1, true, 1},
      {"every slot capable", {4, 4 | 1}, 2, true, 1},
      {"one slot lacking bit 2", {4, 2}, 2, true, 0},
      {"one slot lacking bit 2, from the map", {4, 2}, 2, false, 0},
      {"every slot capable, from the map", {4, 12}, 2, false, 1},
      {"only the slot past the sub-meshes lacks it", {4, 0}, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchingState state(Options());
    Scene scene = SingleRenderer(c.subMeshes, 0, {}, 1);
    scene.materials.clear();
    for (size_t k = 0; k < c.packed.size(); ++k) {
      scene.materials.push_back({.id = 300 + int32_t(k), .packed = c.packed[k]});
      scene.renderers[0].materials.push_back(int32_t(k));
    }
    Build(state, scene, {.packedMaterialDataArray = c.packedArray});
    ASSERT_EQ(state.drawRanges.Length(), 1);
    EXPECT_EQ(state.drawRanges[0].key.indirectCapable, c.expected);
    for (int32_t b = 0; b < state.drawBatches.Length(); ++b) {
      EXPECT_EQ(state.drawBatches[b].key.range.indirectCapable, c.expected);
    }
    host.messages.TakeLogs();
  }
}

TEST_P(DrawBatchTest, KeyFieldsComeFromRendererAndMaterialBits) {
  struct Case {
    const char* name;
    uint32_t packed;
    int32_t lightmapIndex;
    uint32_t material;
    int32_t batchKey, drawFlags, motion, shadows;
    uint8_t rangeFlag;
  };
  // Only the low 16 bits of the lightmap index decide about lightmapping: 0x10003 has 3 there and
  // counts as lightmapped (8), while 0x7FFFFFFF has 0xFFFF and falls through to the probe test
  // (4). 0xFFFE also means no lightmap. Lightmapping takes precedence, so a lightmapped renderer
  // does not get the 4 as well.
  const Case cases[] = {
      {"defaults", 0, 0xFFFF, 4, 1, 0x60, 0, 0, 0},
      {"alternate kind", 1u << 19, 0xFFFF, 4, 1 | 2, 0x60, 0, 0, 0},
      {"lightmapped", 0, 3, 4, 1 | 8, 0x60, 0, 0, 0},
      {"lightmapped wins over probes", 1u << 12, 0x10003, 4, 1 | 8, 0x60, 0, 0, 0},
      {"probe lit without lightmap", 1u << 12, 0xFFFE, 4, 1 | 4, 0x60, 0, 0, 0},
      {"probe usage 2 is not probe lit", 2u << 12, 0xFFFF, 4, 1, 0x60, 0, 0, 0},
      {"upper lightmap bits ignored", 1u << 12, 0x7FFFFFFF, 4, 1 | 4, 0x60, 0, 0, 0},
      {"material bits 1 and 3", 0, 0xFFFF, 4 | 2 | 8, 1, 0x60 | 2 | 16, 0, 0, 0},
      {"range fields", (3u << 15) | (2u << 10) | 2u, 0xFFFF, 4, 1, 0x60, 3, 2, 1},
      {"range fields, other values", (1u << 15) | (3u << 10), 0xFFFF, 4, 1, 0x60, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchingState state(Options());
    Scene scene = SingleRenderer(1, 0, {0}, 1);
    scene.materials[0].packed = c.material;
    SceneRenderer& r = scene.renderers[0];
    r.packed = c.packed;
    r.lightmapIndex = c.lightmapIndex;
    r.layer = 0x1234;
    r.rangeMask = 0xA5A5F00F;
    r.rangeValue = -9;
    Build(state, scene);
    ASSERT_EQ(state.drawBatches.Length(), 1);
    const DrawKey& key = state.drawBatches[0].key;
    EXPECT_EQ(key.batchKey, c.batchKey);
    EXPECT_EQ(key.drawFlags, c.drawFlags);
    EXPECT_EQ(key.lightmapIndex, c.lightmapIndex);
    EXPECT_EQ(key.range.layer, 0x34);
    EXPECT_EQ(key.range.rangeMask, 0xA5A5F00Fu);
    EXPECT_EQ(key.range.motionMode, c.motion);
    EXPECT_EQ(key.range.shadowCastingMode, c.shadows);
    EXPECT_EQ(key.range.rangeFlag, c.rangeFlag);
    EXPECT_EQ(key.range.rangeValue, -9);
    EXPECT_EQ(Bytes(state.drawRanges[0].key), Bytes(key.range));
  }
}

TEST_P(DrawBatchTest, UnregisteredMeshAndMaterialContributeZero) {
  BatchingState state(Options());
  Scene scene = SingleRenderer(1, 0, {0}, 2);
  RendererGroupArrays arrays(scene);
  state.CreateDrawBatches(arrays);  // nothing registered
  ExpectConsistent(state);
  ASSERT_EQ(state.drawBatches.Length(), 1);
  EXPECT_EQ(state.drawBatches[0].key.meshID, 0u);
  EXPECT_EQ(state.drawBatches[0].key.materialID, 0u);
  EXPECT_EQ(state.drawBatches[0].instanceCount, 2);
}

TEST_P(DrawBatchTest, ImplicitInstanceIndicesGiveEachRendererItsOwnSlot) {
  BatchingState state(Options());
  Scene scene = SingleRenderer(1, 0, {0}, 5);  // the instance count is ignored
  scene.renderers.push_back(scene.renderers[0]);
  // Another material gives the second renderer a batch of its own; with the same one both would
  // merge and drawBatches[0] would count 2.
  scene.renderers[1].materials = {1};
  state.Register(scene);
  RendererGroupArrays arrays(scene);
  // The final true asks for implicit indices: renderer r simply takes handle r of the list, so two
  // handles are enough although each renderer has 5 matrices.
  state.CreateDrawBatches(arrays, std::vector<InstanceHandle>{40, 42}, true);
  ExpectConsistent(state);
  ASSERT_EQ(state.drawInstances.Length(), 2);
  EXPECT_EQ(state.drawInstances[0].instance, 40);
  EXPECT_EQ(state.drawInstances[1].instance, 42);
  EXPECT_EQ(state.drawBatches[0].instanceCount, 1);
}

TEST_P(DrawBatchTest, AssignDrawOffsetsLaysOutRangeByRange) {
  BatchingState state(Options());
  Scene scene;
  scene.meshes = {{.id = 1, .subMeshCount = 2}, {.id = 2, .subMeshCount = 1}};
  scene.materials = {{.id = 10}};
  // Range A gets batches 0 and 2, range B (another layer) batch 1.
  scene.renderers.push_back({.group = 1, .mesh = 0, .materials = {0}, .instances = Instances(2)});
  scene.renderers.push_back({.group = 2, .mesh = 1, .materials = {0}, .layer = 5, .instances = Instances(4)});
  scene.renderers.push_back({.group = 3, .mesh = 0, .materials = {0, 0}, .instances = Instances(3)});
  // Batch 0 is sub-mesh 0 of mesh 0, shared by the first and third renderers (2 + 3 = 5
  // instances), batch 1 holds the 4 instances on layer 5, and batch 2 is the third renderer's
  // sub-mesh 1 with 3.
  Build(state, scene);
  ASSERT_EQ(state.drawRanges.Length(), 2);
  EXPECT_EQ(state.drawRanges[0].drawCount, 2);
  EXPECT_EQ(state.drawRanges[1].drawCount, 1);
  // The returned list holds batch numbers grouped by range: places 0 and 1 belong to range A,
  // place 2 to range B. A range finds its batches through drawOffset and drawCount in this list.
  const std::vector<int32_t> indices = state.AssignDrawOffsets();
  EXPECT_EQ(indices, (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(state.drawRanges[0].drawOffset, 0);
  EXPECT_EQ(state.drawRanges[1].drawOffset, 2);
  EXPECT_EQ(state.drawBatches[0].instanceOffset, 0);
  EXPECT_EQ(state.drawBatches[2].instanceOffset, 5);
  // Instance offsets follow that list, not the batch numbers: 5 for batch 0, then 3 for batch 2,
  // put batch 1 at 8.
  EXPECT_EQ(state.drawBatches[1].instanceOffset, 8);
  ExpectLaidOut(state, indices);
}

// --- removal ----------------------------------------------------------------------

TEST_P(DrawBatchTest, RemovalFillsEachPositionFromTheCurrentLast) {
  BatchingState state(Options());
  Build(state, SingleRenderer(2, 0, {0, 1}, 3));  // 6 draw instances, 2 batches
  const std::vector<DrawInstance> before = state.drawInstances.ToVector();
  state.RemoveDrawInstanceIndices(std::vector<int32_t>{1, 4});
  ASSERT_EQ(state.drawInstances.Length(), 4);
  // Four records stay, so positions 0 to 3 must hold them: the hole at 1 is filled with former
  // record 5, and the others keep their places.
  const int former[] = {0, 5, 2, 3};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(Bytes(state.drawInstances[j]), Bytes(before[former[j]])) << j;
  EXPECT_EQ(state.drawBatches[0].instanceCount, 2);
  EXPECT_EQ(state.drawBatches[1].instanceCount, 2);
  ExpectConsistent(state);

  state.RemoveDrawInstanceIndices(std::vector<int32_t>{});
  EXPECT_EQ(state.drawInstances.Length(), 4);
  ExpectConsistent(state);
}

TEST_P(DrawBatchTest, RemovingABatchMovesTheLastBatchIntoItsPlace) {
  // Three batches of one range: sub-meshes 0, 1, 2 with 1, 2 and 3 instances.
  Scene scene;
  scene.meshes = {{.id = 1, .subMeshCount = 3}};
  scene.materials = {{.id = 10}};
  // Renderer s draws only sub-mesh s, with s + 1 instances, so draw instance 0 belongs to batch 0,
  // 1 and 2 to batch 1, and 3 to 5 to batch 2.
  for (int s = 0; s < 3; ++s) {
    scene.renderers.push_back(
        {.group = s + 1, .mesh = 0, .materials = {0}, .subMeshStart = int16_t(s), .instances = Instances(s + 1)});
  }
  {
    SCOPED_TRACE("first batch");
    BatchingState state(Options());
    Build(state, scene);
    const DrawKey moved = state.drawBatches[2].key;
    state.RemoveDrawInstanceIndices(std::vector<int32_t>{0});
    ExpectConsistent(state);
    ASSERT_EQ(state.drawBatches.Length(), 2);
    EXPECT_EQ(Bytes(state.drawBatches[0].key), Bytes(moved));
    EXPECT_EQ(state.drawBatches[0].instanceCount, 3);
    EXPECT_EQ(state.drawRanges[0].drawCount, 2);
  }
  {
    SCOPED_TRACE("last batch");
    BatchingState state(Options());
    Build(state, scene);
    const DrawKey first = state.drawBatches[0].key, second = state.drawBatches[1].key;
    state.RemoveDrawInstanceIndices(std::vector<int32_t>{3, 4, 5});
    ExpectConsistent(state);
    ASSERT_EQ(state.drawBatches.Length(), 2);
    EXPECT_EQ(Bytes(state.drawBatches[0].key), Bytes(first));
    EXPECT_EQ(Bytes(state.drawBatches[1].key), Bytes(second));
  }
}

TEST_P(DrawBatchTest, RemovingTheLastBatchOfARangeRemovesTheRange) {
  BatchingState state(Options());
  Scene scene = SingleRenderer(1, 0, {0}, 2);
  scene.renderers.push_back(scene.renderers[0]);
  scene.renderers[1].layer = 3;  // a second range, after the first
  Build(state, scene);
  ASSERT_EQ(state.drawRanges.Length(), 2);
  const RangeKey kept = state.drawRanges[1].key;
  // Removing the first range's two draw instances leaves the other two at positions 0 and 1, which
  // is why the same list empties the state on the second call.
  state.RemoveDrawInstanceIndices(std::vector<int32_t>{0, 1});
  ExpectConsistent(state);
  ASSERT_EQ(state.drawRanges.Length(), 1);
  EXPECT_EQ(Bytes(state.drawRanges[0].key), Bytes(kept));
  state.RemoveDrawInstanceIndices(std::vector<int32_t>{0, 1});
  ExpectConsistent(state);
  EXPECT_EQ(state.drawRanges.Length(), 0);
  EXPECT_EQ(state.drawBatches.Length(), 0);
  EXPECT_TRUE((host::MapEntries<RangeKey, int32_t>(state.rangeHash.data).empty()));
  EXPECT_TRUE((host::MapEntries<DrawKey, int32_t>(state.batchHash.data).empty()));
}

// --- randomized sequences ------------------------------------------------------------

Scene RandomScene(std::mt19937& random, int renderers, int firstGroup) {
  Scene scene;
  // The ids are the same in every call, so a scene registered once serves all later ones. With 12
  // meshes, m % 3 and m % 4 pair each sub-mesh count from 1 to 3 with each LOD level count from 0
  // to 3.
  for (int m = 0; m < 12; ++m) {
    scene.meshes.push_back({.id = 1000 + m, .subMeshCount = 1 + m % 3, .lodLevels = m % 4});
  }
  const uint32_t materialBits[] = {4, 4, 4 | 1, 0, 4 | 2, 4 | 8};
  for (int j = 0; j < 10; ++j) scene.materials.push_back({.id = 2000 + j, .packed = materialBits[j % 6]});
  scene.materials.push_back({.id = 0});  // a missing material
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  for (int i = 0; i < renderers; ++i) {
    SceneRenderer r;
    r.group = firstGroup + i;
    r.mesh = pick(12);
    const int slots = pick(4);  // may exceed the sub-mesh count
    for (int k = 0; k < slots; ++k) r.materials.push_back(pick(20) == 0 ? 10 : pick(10));
    r.layer = pick(3);
    r.rangeValue = pick(2);
    r.lightmapIndex = pick(3) == 0 ? pick(4) : 0xFFFF;
    r.packed = (pick(2) << 19) | (pick(4) << 10) | (pick(2) << 12);
    r.instances = Instances(pick(4));  // 0 to 3
    scene.renderers.push_back(std::move(r));
  }
  return scene;
}

// Random ascending, distinct positions: about `fraction` of the draw instances.
std::vector<int32_t> RandomPositions(std::mt19937& random, int32_t count, double fraction) {
  std::vector<int32_t> positions;
  std::bernoulli_distribution take(fraction);
  for (int32_t p = 0; p < count; ++p) {
    if (take(random)) positions.push_back(p);
  }
  return positions;
}

// Removal reorders the records, so both sides are sorted as byte strings and compared as sets that
// keep duplicates.
std::vector<std::string> SortedRecords(const std::vector<DrawInstance>& records) {
  std::vector<std::string> bytes;
  for (const DrawInstance& record : records) bytes.push_back(Bytes(record));
  std::sort(bytes.begin(), bytes.end());
  return bytes;
}

// Runs a random sequence of batching and removal, checking the containers
// after every step; returns the final draw instances, batches and ranges.
std::string RunRandomSequence(host::BatchingOptions options, uint32_t seed, int steps) {
  std::mt19937 random(seed);
  BatchingState state(options);
  state.Register(RandomScene(random, 0, 0));
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Scene scene = RandomScene(random, 150, 1 + 1000 * step);
    RendererGroupArrays arrays(scene);
    state.CreateDrawBatches(arrays);
    ExpectConsistent(state);

    const std::vector<DrawInstance> before = state.drawInstances.ToVector();
    // Two steps in three remove about 30 percent, so the containers grow; the third removes about
    // 80 percent and shrinks them, which empties more batches and ranges.
    const std::vector<int32_t> positions = RandomPositions(random, state.drawInstances.Length(), step % 3 == 2 ? 0.8 : 0.3);
    state.RemoveDrawInstanceIndices(positions);
    ExpectConsistent(state);
    // The records that stay are the ones not named, in some order.
    std::vector<DrawInstance> kept;
    // Both sequences ascend, so a single index j into positions suffices: it moves on only when
    // its position is met.
    for (size_t p = 0, j = 0; p < before.size(); ++p) {
      if (j < positions.size() && positions[j] == int32_t(p)) {
        ++j;
      } else {
        kept.push_back(before[p]);
      }
    }
    EXPECT_EQ(SortedRecords(state.drawInstances.ToVector()), SortedRecords(kept));
    ExpectLaidOut(state, state.AssignDrawOffsets());
    if (::testing::Test::HasFailure()) break;
  }
  std::string result;
  // Records are joined in stored order, so comparing two results checks their order as well as
  // their contents.
  for (const auto& r : state.drawInstances.ToVector()) result += Bytes(r);
  for (const auto& b : state.drawBatches.ToVector()) result += Bytes(b);
  for (const auto& r : state.drawRanges.ToVector()) result += Bytes(r);

  // Taking everything out leaves all containers empty.
  std::vector<int32_t> all(state.drawInstances.Length());
  for (size_t p = 0; p < all.size(); ++p) all[p] = int32_t(p);
  state.RemoveDrawInstanceIndices(all);
  ExpectConsistent(state);
  EXPECT_EQ(state.drawBatches.Length(), 0);
  EXPECT_EQ(state.drawRanges.Length(), 0);
  // Random scenes contain surplus slots and null materials; the messages they cause are discarded.
  // The host comes from Instance() because this is a free function, not a fixture member.
  TestHost::Instance().messages.TakeLogs();
  return result;
}

TEST_P(DrawBatchTest, RandomSequencesKeepBatchesRangesAndMapsConsistent) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunRandomSequence(Options(), seed, 12);
  }
}

// Both runs use seed 9, hence the same scenes and removals, as long as their draw instance counts
// agree.
TEST(DrawBatchVariants, SequencesGiveByteIdenticalContainers) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  const std::string sse2 = RunRandomSequence({.registrationCapacity = 256, .variant = Variant::Sse2}, 9, 6);
  const std::string avx2 = RunRandomSequence({.registrationCapacity = 256, .variant = Variant::Avx2}, 9, 6);
  EXPECT_FALSE(sse2.empty());
  EXPECT_EQ(sse2, avx2);
}

}  // namespace
}  // namespace skarp::test
