// Draw instance lists, bins, output layout and command emission: whole
// culling requests through the reference host's pipeline against a
// brute-force reading of the culling bytes, and the kernels' edge cases on
// small hand-built inputs.
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "integration/draw_check.h"
#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "test_support.h"
#include "testing/scene_fixtures.h"
#include "testing/reference_oracles.h"

namespace skarp::test {
namespace {

using host::DrawPipeline;
using host::DrawRequestOptions;
using host::DrawResult;
using host::InstanceRows;
using host::Scene;

// --- a scene that reaches every path ------------------------------------------------

enum : int {
  kPlainMaterial,       // indirect capable
  kDirectMaterial,      // not indirect capable
  kCrossFadeMaterial,   // draw flag 16: draws both sides of mesh-LOD transitions
  kPerRendererMaterial, // draw flag 8: its own batches, sorting positions
  kFlag2Material,
};

// A random scene taken through batching, instance rows and draw offsets, ready for culling
// requests. sources refers to the other members, batchIDs by address, so the object has to stay
// where it was built, and sources must be made again whenever the batching changes, which
// LayOutAgain() does.
struct PipelineScene {
  Scene scene;
  std::unique_ptr<host::RendererGroupArrays> arrays;
  std::unique_ptr<host::BatchingState> batching;
  std::unique_ptr<InstanceRows> rows;
  std::vector<int32_t> drawBatchIndices;
  UnsafeParallelHashMap batchIDs = host::CreateBatchIDHash();
  host::DrawSources sources;
  // Mesh LOD state of the rows as first filled. Run() copies it back before each request, so every
  // request starts from the same history whatever the one before it left in the rows.
  std::vector<uint8_t> initialStored, initialStates;
  host::Camera camera = host::Camera::LookingAlong({0, 6, -30}, {0.05f, -0.08f, 1});

  PipelineScene(Variant variant, uint32_t seed, int rendererCount) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    std::uniform_int_distribution<int> any(0, 1 << 20);
    scene = host::DrawCheckCatalogue();
    int32_t instanceCount = 0;
    for (int r = 0; r < rendererCount; ++r) {
      host::SceneRenderer renderer;
      renderer.group = 100 + r;
      renderer.mesh = any(random) % 4;
      const int slots = scene.meshes[renderer.mesh].subMeshCount;
      for (int s = 0; s < slots; ++s) renderer.materials.push_back(any(random) % 5);
      renderer.layer = any(random) % 2;
      renderer.packed = static_cast<uint32_t>(any(random) % 3) << kPackedRendererMotionShift;
      if (any(random) % 4 == 0) renderer.packed |= kPackedRendererRangeFlag;
      if (r % 5 == 0) {
        // Every fifth renderer joins one of four LOD groups in turn: renderers 0, 5, 10 and 15
        // take 7000 to 7003, and renderer 20 takes 7000 again.
        renderer.lodGroup = 7000 + (r / 5) % 4;
        renderer.packed |= (1u << (any(random) % 3)) << kPackedRendererLodMaskShift;
      }
      const int instances = 1 + any(random) % 40;
      for (int i = 0; i < instances; ++i) {
        const float x = unit(random) * 160 - 80, z = unit(random) * 200 - 20, y = unit(random) * 8;
        float4x4 m = host::Translation(x, y, z);
        const float scale = 0.5f + 2.0f * unit(random);
        // About one instance in six gets a negative x scale, which mirrors it and so reaches the
        // mirror bit of the bin keys.
        const float mirror = any(random) % 6 == 0 ? -1.0f : 1.0f;
        m.c0 = {mirror * scale, 0, 0, 0};
        m.c1 = {0, scale, 0, 0};
        m.c2 = {0, 0, scale, 0};
        renderer.instances.push_back(m);
      }
      instanceCount += instances;
      scene.renderers.push_back(std::move(renderer));
    }

    arrays = std::make_unique<host::RendererGroupArrays>(scene);
    batching = std::make_unique<host::BatchingState>(
        host::BatchingOptions{.registrationCapacity = 256, .variant = variant});
    batching->Register(scene);
    rows = std::make_unique<InstanceRows>(instanceCount, rendererCount, seed);
    // Instance rows come first because batching needs their handles; the draw offsets come last
    // because they need the finished batches.
    batching->CreateDrawBatches(*arrays, rows->instances);
    drawBatchIndices = batching->AssignDrawOffsets();

    std::unordered_map<EntityId, int32_t> groups;
    for (int g = 0; g < 4; ++g) {
      rows->lodGroups.push_back(host::DrawCheckLodGroup({unit(random) * 100 - 50, 2, unit(random) * 120}));
      groups[7000 + g] = g;
    }
    host::FillInstanceRows(scene, *rows, groups);
    for (int32_t i = 0; i < instanceCount; ++i) {
      rows->storedMeshLods[i] = static_cast<uint8_t>(any(random) % 2 ? 255 : any(random) % 4);
      rows->meshLodTransitions[i] = static_cast<uint8_t>(any(random) % 3 ? 255 : any(random) % 256);
    }
    for (uint64_t& w : rows->prevMovedWords) w = (uint64_t(random()) << 32) | random();
    // Copied only after the loops above have filled the rows; an earlier copy would restore the
    // wrong starting state.
    initialStored = rows->storedMeshLods;
    initialStates = rows->meshLodTransitions;

    sources = host::SourcesOf(*batching, drawBatchIndices, &batchIDs);
    // The two bases lie far apart, so an index built on the wrong one cannot pass for a right one:
    // with at most 40 instances per renderer, no scene here comes near 1 << 20.
    sources.kindBaseIndices = {5, 1 << 20};
  }
  ~PipelineScene() { host::DisposeParallelHashMap(batchIDs); }

  // Renderers leave draw batching, as streaming takes them out, or come
  // back; the offsets are laid out again either way.
  void Remove(const std::vector<int32_t>& renderers) {
    // One instance has a draw instance for each slot and level of its renderer, so the whole list
    // is searched by handle. The scan runs upwards and yields the positions ascending and
    // distinct.
    const std::set<InstanceHandle> leaving = HandlesOf(renderers);
    std::vector<int32_t> positions;
    for (int32_t p = 0; p < batching->drawInstances.Length(); ++p) {
      if (leaving.count(batching->drawInstances[p].instance)) positions.push_back(p);
    }
    batching->RemoveDrawInstanceIndices(positions);
    LayOutAgain();
  }
  void Return(const std::vector<int32_t>& renderers) {
    // Just the returning renderers go into this scene, but it keeps the full mesh and material
    // lists, because renderers refer to them by index. Nothing is registered again; the
    // constructor's registration still stands.
    Scene returning{scene.meshes, scene.materials, {}};
    std::vector<InstanceHandle> handles;
    for (int32_t r : renderers) {
      returning.renderers.push_back(scene.renderers[r]);
      const auto first = rows->instances.begin() + arrays->instancesOffset[r];
      // Handles are appended in the same order as the renderers, which gives each instance its old
      // handle back and so its old row.
      handles.insert(handles.end(), first, first + arrays->instancesCount[r]);
    }
    batching->CreateDrawBatches(host::RendererGroupArrays(returning), handles);
    LayOutAgain();
  }
  std::set<InstanceHandle> HandlesOf(const std::vector<int32_t>& renderers) const {
    std::set<InstanceHandle> handles;
    for (int32_t r : renderers) {
      const auto first = rows->instances.begin() + arrays->instancesOffset[r];
      handles.insert(first, first + arrays->instancesCount[r]);
    }
    return handles;
  }
  int32_t RendererOf(InstanceHandle handle) const {
    // Turns the handle into its slot, then finds the block holding it: upper_bound gives the first
    // renderer that starts after the slot, and the one before it is the owner. With offsets {0,
    // 10, 15}, slot 12 gives index 2 and so renderer 1. Each renderer has at least one instance,
    // so no two offsets are equal. The handle must occur in the rows.
    const auto slot = std::find(rows->instances.begin(), rows->instances.end(), handle) - rows->instances.begin();
    return static_cast<int32_t>(std::upper_bound(arrays->instancesOffset.begin(), arrays->instancesOffset.end(), slot) -
                                arrays->instancesOffset.begin()) - 1;
  }
  void LayOutAgain() {
    // Assigning drawBatchIndices can move its storage, so sources is built again from it. The new
    // object would lose the instance bases the constructor set, so they are carried across.
    drawBatchIndices = batching->AssignDrawOffsets();
    const std::array<int32_t, 2> bases = sources.kindBaseIndices;
    sources = host::SourcesOf(*batching, drawBatchIndices, &batchIDs);
    sources.kindBaseIndices = bases;
  }

  host::CullingRequest CameraRequest() const { return host::CameraRequest(camera); }
  host::CullingRequest ShadowRequest() const { return host::DirectionalShadowRequest(camera, {0.4f, -1, 0.3f}); }

  DrawResult Run(DrawPipeline& pipeline, host::CullingRequest request, DrawRequestOptions options = {}) {
    rows->storedMeshLods = initialStored;
    rows->meshLodTransitions = initialStates;
    options.lod = {.lodBias = 1.0f, .meshLodThreshold = 1.0f};
    options.adjustCulling = [](CullingJobData& data) { data.trackMeshLodTransitions = 1; };
    return pipeline.Run(sources, rows->Tables(), request, options);
  }
};

// Offsets and counts of one kind's commands tile [0, total) without gaps.
void ExpectPartition(std::vector<std::pair<int32_t, int32_t>> spans, int64_t total, const char* kind) {
  // After sorting, each span must begin where the one before it ends: {0, 3} and {3, 2} fill a
  // total of 5. A gap, an overlap or an empty span fails, and no spans at all pass only for a
  // total of 0.
  std::sort(spans.begin(), spans.end());
  int64_t next = 0;
  for (const auto& [offset, count] : spans) {
    EXPECT_EQ(offset, next) << kind;
    EXPECT_GT(count, 0) << kind;
    next = offset + int64_t{count};
  }
  EXPECT_EQ(next, total) << kind;
}

class DrawPipelineTest : public VariantTest {};
SKARP_INSTANTIATE_VARIANTS(DrawPipelineTest);

TEST_P(DrawPipelineTest, CameraAndShadowRequestsDrawWhatCullingSaw) {
  PipelineScene world(GetParam(), 31, 160);
  DrawPipeline pipeline({.variant = GetParam(), .threads = 2});
  const UnsafeList<DrawBatch>& batches = *world.sources.drawBatches.list;

  for (bool shadow : {false, true}) {
    SCOPED_TRACE(shadow ? "shadow" : "camera");
    const IndirectCounters before = pipeline.Counters();
    DrawResult result = world.Run(pipeline, shadow ? world.ShadowRequest() : world.CameraRequest(),
                                  {.statistics = shadow});
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.splitCount, shadow ? 4 : 1);

    const auto drawn = host::DrawnInstances(world.sources, result);
    // The expectation comes straight from the culling bytes, without bins, layout or commands, so
    // a mistake in any of those stages shows as a difference.
    const auto expected = host::ReferenceDrawnInstances(world.sources, world.rows->Tables(), result);
    ASSERT_EQ(drawn.size(), expected.size());
    EXPECT_TRUE(drawn == expected);

    // Every command is one bin: one visibility byte, one mirror bit.
    int64_t binned = 0;
    for (int32_t s = 0; s < result.binSlotsUsed; ++s) binned += result.binInstanceCounts[s];
    EXPECT_EQ(binned, static_cast<int64_t>(drawn.size()));
    EXPECT_EQ(result.directCommands.size() + result.indirectCommands.size(), static_cast<size_t>(result.binSlotsUsed));

    std::vector<std::pair<int32_t, int32_t>> direct, indirect;
    for (const auto& c : result.directCommands) direct.emplace_back(c.visibleOffset, c.visibleCount);
    for (size_t d = 0; d < result.indirectCommands.size(); ++d) {
      const IndirectDrawArgs& args = result.indirectArgs[d];
      EXPECT_EQ(result.indirectCommands[d].visibleOffset, args.firstVisible);
      // Argument records lie 20 bytes apart in a buffer shared by all requests, so the offset
      // starts at the request's own first record: with firstArgs 10, command 2 sits at 240.
      EXPECT_EQ(result.indirectCommands[d].argsByteOffset, (result.indirectBases.firstArgs + int32_t(d)) * 20);
      // firstVisible counts from the start of the shared buffer and is brought back to this
      // request's part. The count sits above three topology bits: 50 is (6 << 3) | 2, six
      // instances of topology 2.
      indirect.emplace_back(args.firstVisible - result.indirectBases.firstVisible, args.countAndTopology >> 3);
      // Each indirect visible instance names its own command.
      for (int32_t i = 0; i < (args.countAndTopology >> 3); ++i) {
        const auto& v = result.indirectVisible[static_cast<size_t>(indirect.back().first + i)];
        // The upper bits hold the command's number within the request, and the low 8 bits repeat
        // its split mask.
        EXPECT_EQ(v.commandAndSplitMask >> 8, d);
        EXPECT_EQ(v.commandAndSplitMask & 255, result.indirectCommands[d].splitMask);
      }
    }
    ExpectPartition(direct, static_cast<int64_t>(result.directVisible.size()), "direct");
    ExpectPartition(indirect, static_cast<int64_t>(result.indirectVisible.size()), "indirect");
    EXPECT_EQ(result.output.directVisibleCount, static_cast<int32_t>(result.directVisible.size()));

    // The shared counters grew by exactly this request's reservation.
    EXPECT_EQ(pipeline.Counters().argsUsed - before.argsUsed, result.indirectBases.commandCount);
    EXPECT_EQ(pipeline.Counters().visibleUsed - before.visibleUsed, result.indirectBases.visibleCount);
    // The request's bases are the counter values found before its own addition.
    EXPECT_EQ(result.indirectBases.firstArgs, before.argsUsed);
    EXPECT_EQ(result.indirectBases.firstVisible, before.visibleUsed);

    // Per-renderer batches carry a sorting position: an instance they draw.
    std::map<int32_t, std::set<std::tuple<float, float, float>>> centres;
    // Collects, for each batch, the centres of all instances it draws. A drawn handle leads
    // through instanceIndices to its row and from there to the world box.
    for (const auto& d : drawn) {
      const AABB& box = world.rows->worldAABBs[world.rows->instanceIndices[d.instance]];
      centres[d.batch].insert({box.center.x, box.center.y, box.center.z});
    }
    // The sorting index counts floats, three per position, hence the factor 3; batches without the
    // exclusive flag keep 0. Direct commands use the first entries and indirect ones follow, which
    // sortBase expresses. The position itself is checked only for the first command of a batch,
    // because the others have none written.
    const auto checkSorting = [&](int32_t flags, int32_t sortingIndex, int32_t b, int32_t d, int32_t sortBase) {
      if (!(flags & kDrawFlagExclusiveGroup)) {
        EXPECT_EQ(sortingIndex, 0);
        return;
      }
      EXPECT_EQ(sortingIndex, (sortBase + d) * 3);
      if (d != result.batchDrawOffsets[b]) return;
      const float3 p = result.sortingPositions[static_cast<size_t>(sortBase + d)];
      EXPECT_TRUE(centres[b].count({p.x, p.y, p.z})) << "batch " << b;
    };
    const host::CommandBatches owners = host::BatchesOfCommands(world.sources, result);
    const auto &directOwner = owners.direct, &indirectOwner = owners.indirect;
    for (size_t d = 0; d < result.directCommands.size(); ++d) {
      const auto& c = result.directCommands[d];
      checkSorting(c.flags, c.sortingIndex, directOwner[d], int32_t(d), 0);
      const DrawBatch& B = batches.data[directOwner[d]];
      // The batch ID hash of these tests maps a batch key to 1000 plus that key.
      EXPECT_EQ(c.batchID, 1000 + B.key.batchKey);
      // Level -1 narrows to 0xFFFF in the command's 16 bits.
      EXPECT_EQ(c.meshLod, static_cast<uint16_t>(B.key.meshLod));
    }
    for (size_t d = 0; d < result.indirectCommands.size(); ++d) {
      const auto& c = result.indirectCommands[d];
      checkSorting(c.flags, c.sortingIndex, indirectOwner[d], int32_t(d), result.output.directCommandCount);
      const DrawBatch& B = batches.data[indirectOwner[d]];
      EXPECT_EQ(result.indirectArgs[d].countAndTopology & 7, B.topology);
      EXPECT_EQ(result.indirectArgs[d].indexCount, B.indexCount);
      EXPECT_EQ(c.indirectWordA, 0x0A0A);
      EXPECT_EQ(c.indirectWordB, 0x0B0B);
    }

    // Split statistics, recounted from what was drawn.
    if (shadow) {
      const std::vector<SplitStatistics> stats = host::ReferenceSplitStatistics(world.sources, result, drawn);
      ASSERT_EQ(result.splitStats.size(), 4u);
      for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(result.splitStats[s].instances, stats[s].instances) << s;
        EXPECT_EQ(result.splitStats[s].primitives, stats[s].primitives) << s;
        EXPECT_EQ(result.splitStats[s].draws, stats[s].draws) << s;
      }
    }

    // The scene reaches what the kernels distinguish.
    const auto some = [&](auto predicate) { return std::count_if(drawn.begin(), drawn.end(), predicate); };
    // Without these minimums a scene that draws almost nothing would pass all checks above. They
    // ask for mirrored instances (flag 1), cross-fade bytes in the top of the instance word,
    // per-renderer batches (flag 8) and, for shadows, instances in several splits.
    EXPECT_GT(result.directCommands.size(), 10u);
    EXPECT_GT(result.indirectCommands.size(), 10u);
    EXPECT_GT(some([](const auto& d) { return d.flags & 1; }), 5);
    EXPECT_GT(some([](const auto& d) { return uint32_t(d.gpuWord) >> 24 != 0; }), 5);
    EXPECT_GT(some([](const auto& d) { return d.flags & 8; }), 5);
    // A mask and itself minus 1 share a bit only when more than one is set: 6 & 5 is 4, while 4 &
    // 3 is 0.
    if (shadow) EXPECT_GT(some([](const auto& d) { return d.splitMask != 0 && (d.splitMask & (d.splitMask - 1)); }), 5);
  }
}

// Indirect output, direct-only output and the overflow fallback draw the
// same instances; the fallback's commands equal the direct-only ones.
TEST_P(DrawPipelineTest, OverflowFallsBackToDirectOutputForTheWholeRequest) {
  PipelineScene world(GetParam(), 47, 60);
  DrawPipeline roomy({.variant = GetParam(), .threads = 1});
  // Same variant and thread count, but with room for only 64 visible instances and 8 commands; the
  // assertion below on the roomy run proves that the request needs more.
  DrawPipeline cramped({.variant = GetParam(), .threads = 1, .indirectVisibleCapacity = 64, .indirectCommandCapacity = 8});
  const DrawResult indirect = world.Run(roomy, world.ShadowRequest());
  const DrawResult direct = world.Run(roomy, world.ShadowRequest(), {.indirect = false});
  const IndirectCounters before = cramped.Counters();
  const DrawResult fallback = world.Run(cramped, world.ShadowRequest());
  ASSERT_TRUE(indirect.ok && direct.ok && fallback.ok);
  ASSERT_GT(indirect.indirectBases.commandCount, 8);

  // Reduces each drawn instance to what must not depend on the output kind, then sorts, because
  // the two outputs may list them in different order.
  const auto ignoringKind = [&](const DrawResult& r) {
    auto drawn = host::DrawnInstances(world.sources, r);
    std::vector<std::tuple<InstanceHandle, int32_t, int32_t, int32_t>> set;
    for (const auto& d : drawn) set.emplace_back(d.instance, d.batch, d.flags, d.splitMask);
    std::sort(set.begin(), set.end());
    return set;
  };
  EXPECT_EQ(ignoringKind(indirect), ignoringKind(direct));
  EXPECT_TRUE(direct.indirectCommands.empty());

  // A failed reservation leaves zeroed bases, and a command count of 0 is what makes the emission
  // send everything to direct commands.
  EXPECT_EQ(fallback.indirectBases.commandCount, 0);
  EXPECT_EQ(fallback.indirectBases.firstArgs, 0);
  EXPECT_TRUE(fallback.indirectCommands.empty());
  const auto bytes = [](const auto& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  EXPECT_TRUE(bytes(fallback.directCommands) == bytes(direct.directCommands));
  EXPECT_TRUE(bytes(fallback.directVisible) == bytes(direct.directVisible));
  EXPECT_TRUE(bytes(fallback.outputRanges) == bytes(direct.outputRanges));
  EXPECT_EQ(fallback.batchDrawOffsets, direct.batchDrawOffsets);
  // Only a per-renderer batch's first command has its sorting entry written.
  const UnsafeList<DrawBatch>& batches = *world.sources.drawBatches.list;
  for (int32_t b = 0; b < batches.length; ++b) {
    if (!(batches.data[b].key.drawFlags & kDrawFlagExclusiveGroup) || direct.batchBinCounts[b] == 0) continue;
    // Everything is direct in both results, so the sorting entry is the batch's draw offset with
    // no base added.
    const float3 a = fallback.sortingPositions[direct.batchDrawOffsets[b]];
    const float3 e = direct.sortingPositions[direct.batchDrawOffsets[b]];
    EXPECT_TRUE(a.x == e.x && a.y == e.y && a.z == e.z) << "batch " << b;
  }
  // What the failed reservation added stays in the counters.
  EXPECT_EQ(cramped.Counters().argsUsed - before.argsUsed, indirect.indirectBases.commandCount);
  EXPECT_EQ(cramped.Counters().visibleUsed - before.visibleUsed, indirect.indirectBases.visibleCount);
}

TEST(DrawPipelineConcurrent, EightWorkersDrawWhatOneDraws) {
  for (Variant variant : Variants()) {
    SCOPED_TRACE(host::VariantName(variant));
    PipelineScene world(variant, 53, 120);
    DrawPipeline one({.variant = variant, .threads = 1});
    // Tiny work ranges on eight workers make the jobs interleave often; the single worker provides
    // the result to compare with.
    DrawPipeline many({.variant = variant, .threads = 8, .cullingBatch = 7, .fillBatch = 5, .batchBatch = 1});
    for (int request = 0; request < 2; ++request) {
      // With split statistics, which the bins add up with atomics.
      const DrawResult a = world.Run(one, request ? world.ShadowRequest() : world.CameraRequest(), {.statistics = true});
      const DrawResult b = world.Run(many, request ? world.ShadowRequest() : world.CameraRequest(), {.statistics = true});
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_TRUE(host::DrawnInstances(world.sources, a) == host::DrawnInstances(world.sources, b));
      ASSERT_EQ(a.splitStats.size(), b.splitStats.size());
      EXPECT_EQ(std::memcmp(a.splitStats.data(), b.splitStats.data(), a.splitStats.size() * sizeof(SplitStatistics)), 0);
      // Bins may be numbered in another order, but each batch has the same ones.
      for (size_t batch = 0; batch < a.batchBinCounts.size(); ++batch) {
        // Pairs of key and count are compared without their slot numbers, since the slots depend
        // on which worker reserved first.
        const auto bins = [&](const DrawResult& r) {
          std::multiset<std::pair<int16_t, int32_t>> set;
          for (int32_t j = 0; j < r.batchBinCounts[batch]; ++j) {
            const int32_t s = r.batchBinOffsets[batch] + j;
            set.insert({r.binKeys[s], r.binInstanceCounts[s]});
          }
          return set;
        };
        EXPECT_EQ(bins(a), bins(b)) << "batch " << batch;
      }
      EXPECT_EQ(a.output.directCommandCount, b.output.directCommandCount);
      EXPECT_EQ(a.output.indirectCommandCount, b.output.indirectCommandCount);
    }
  }
}

// One request under each variant on one worker: every array the stages
// write is the same byte for byte.
TEST(DrawPipelineVariants, Sse2AndAvx2WriteTheSameBytes) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2";
  // The scene is batched once, under SSE2, so both pipelines read identical input and a difference
  // can only come from their own stages.
  PipelineScene world(Variant::Sse2, 59, 140);
  // One worker each keeps the numbering of bins the same from run to run; with more, equivalent
  // results could differ in their bytes.
  DrawPipeline sse2({.variant = Variant::Sse2, .threads = 1});
  DrawPipeline avx2({.variant = Variant::Avx2, .threads = 1});
  const auto bytes = [](const auto& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request ? "shadow" : "camera");
    const DrawRequestOptions options = {.statistics = request == 1};
    const DrawResult a = world.Run(sse2, request ? world.ShadowRequest() : world.CameraRequest(), options);
    const DrawResult b = world.Run(avx2, request ? world.ShadowRequest() : world.CameraRequest(), options);
    ASSERT_TRUE(a.ok && b.ok);
    // Compared in the order in which the stages work, so the first failing line points to the
    // earliest stage that differs.
    EXPECT_TRUE(bytes(a.visibility) == bytes(b.visibility));
    EXPECT_TRUE(bytes(a.meshLods) == bytes(b.meshLods));
    EXPECT_TRUE(bytes(a.batchInstanceHandles) == bytes(b.batchInstanceHandles));
    EXPECT_TRUE(bytes(a.batchBinOffsets) == bytes(b.batchBinOffsets));
    EXPECT_TRUE(bytes(a.batchBinCounts) == bytes(b.batchBinCounts));
    EXPECT_TRUE(bytes(a.binKeys) == bytes(b.binKeys));
    EXPECT_TRUE(bytes(a.binInstanceCounts) == bytes(b.binInstanceCounts));
    EXPECT_TRUE(bytes(a.batchDrawOffsets) == bytes(b.batchDrawOffsets));
    EXPECT_TRUE(bytes(a.binVisibleOffsets) == bytes(b.binVisibleOffsets));
    EXPECT_TRUE(bytes(a.outputRanges) == bytes(b.outputRanges));
    EXPECT_TRUE(bytes(a.directCommands) == bytes(b.directCommands));
    EXPECT_TRUE(bytes(a.directVisible) == bytes(b.directVisible));
    EXPECT_TRUE(bytes(a.indirectCommands) == bytes(b.indirectCommands));
    EXPECT_TRUE(bytes(a.indirectArgs) == bytes(b.indirectArgs));
    EXPECT_TRUE(bytes(a.indirectVisible) == bytes(b.indirectVisible));
    EXPECT_TRUE(bytes(a.splitStats) == bytes(b.splitStats));
    EXPECT_EQ(0, std::memcmp(&a.indirectBases, &b.indirectBases, sizeof a.indirectBases));
    // Sorting entries: those the emission writes (a per-renderer batch's first command).
    const UnsafeList<DrawBatch>& batches = *world.sources.drawBatches.list;
    for (int32_t batch = 0; batch < batches.length; ++batch) {
      if (!(batches.data[batch].key.drawFlags & kDrawFlagExclusiveGroup) || a.batchBinCounts[batch] == 0) continue;
      // Indirect batches have their sorting entries behind those of the direct commands, but only
      // if the request got indirect space; otherwise all batches are direct and the base is 0.
      const bool indirect = a.indirectBases.commandCount != 0 && batches.data[batch].key.range.indirectCapable;
      const size_t entry = size_t((indirect ? a.output.directCommandCount : 0) + a.batchDrawOffsets[batch]);
      EXPECT_EQ(0, std::memcmp(&a.sortingPositions[entry], &b.sortingPositions[entry], sizeof(float3)));
    }
  }
}

// The batch instance handles are filled once per batching change and
// reused by every request until the next one, between frames and within
// one; every request still draws what the reference draws, and a result
// keeps the handles it was given however often the pipeline fills again.
TEST_P(DrawPipelineTest, BatchInstanceHandlesFollowEveryBatchingChange) {
  PipelineScene world(GetParam(), 61, 150);
  DrawPipeline pipeline({.variant = GetParam(), .threads = 2});
  // Both checks are needed: stale handles would satisfy the flag when no refill is expected, and a
  // needless refill would still draw correctly.
  const auto request = [&](bool shadow, bool expectFilled) {
    SCOPED_TRACE(shadow ? "shadow" : "camera");
    DrawResult result = world.Run(pipeline, shadow ? world.ShadowRequest() : world.CameraRequest());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.filledBatchInstanceHandles, expectFilled);
    EXPECT_TRUE(host::DrawnInstances(world.sources, result) ==
                host::ReferenceDrawnInstances(world.sources, world.rows->Tables(), result));
    return result;
  };
  const auto handles = [](const DrawResult& r) {
    return std::vector<InstanceHandle>(r.batchInstanceHandles.begin(), r.batchInstanceHandles.end());
  };

  // Frame 0: the first request fills, the second reuses.
  const DrawResult first = request(false, true);
  const std::vector<InstanceHandle> firstHandles = handles(first);
  request(true, false);

  // Leaving: renderers the camera drew, so that stale handles would draw them.
  std::vector<int32_t> leaving;
  for (const host::DrawnInstance& d : host::DrawnInstances(world.sources, first)) {
    const int32_t r = world.RendererOf(d.instance);
    // The result lists a renderer once per drawn instance; the search keeps one entry for each.
    // Six are enough, and the assertion below guards against a scene that draws fewer.
    if (std::find(leaving.begin(), leaving.end(), r) == leaving.end()) leaving.push_back(r);
    if (leaving.size() == 6) break;
  }
  ASSERT_EQ(leaving.size(), 6u);
  const std::set<InstanceHandle> leavingHandles = world.HandlesOf(leaving);
  const auto drawsAnyOf = [&](const DrawResult& r) {
    for (const host::DrawnInstance& d : host::DrawnInstances(world.sources, r)) {
      if (leavingHandles.count(d.instance)) return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("frame 1: removed between frames");
    world.Remove(leaving);
    EXPECT_FALSE(drawsAnyOf(request(false, true)));
    EXPECT_FALSE(drawsAnyOf(request(true, false)));
  }
  {
    SCOPED_TRACE("frame 2: returned between the requests");
    // Nothing has changed since frame 1, so the camera request reuses that fill; the return then
    // forces a new one within the same frame, and the renderers show up again.
    EXPECT_FALSE(drawsAnyOf(request(false, false)));
    world.Return(leaving);
    EXPECT_TRUE(drawsAnyOf(request(true, true)));
  }
  {
    SCOPED_TRACE("frame 3: no change, the last fill still holds");
    request(false, false);
    request(true, false);
  }
  {
    SCOPED_TRACE("frame 4: half of them leave again between the requests");
    request(false, false);
    // Only three leave, so drawsAnyOf() would prove nothing here; the comparison with the
    // reference has to tell them from the three that remain.
    world.Remove({leaving.begin(), leaving.begin() + 3});
    request(true, true);
  }
  // A result given out earlier kept its handles through every refill.
  EXPECT_EQ(handles(first), firstHandles);
}

// --- the kernels on small inputs ---------------------------------------------------------

// Rows 0..7 with handles 0, 2, ..., 14 and room for per-handle bytes.
struct SmallTable {
  InstanceRows rows{8, 1};
  // These arrays are indexed by handle, not by row: row 7 has handle 14, so 8 entries would be too
  // few. Visibility starts at 0, invisible, and cross-fade at 255, for which the emission writes a
  // plain index.
  std::vector<uint8_t> visibility = std::vector<uint8_t>(17, 0), meshLods = std::vector<uint8_t>(17, 0),
                       crossFades = std::vector<uint8_t>(17, 255);
  std::vector<AABB> boxes;

  SmallTable() {
    // Every row gets a centre of its own, (2, 12, 22) for row 2, so a sorting position tells which
    // instance it came from.
    for (int i = 0; i < 8; ++i) rows.worldAABBs[i] = {{float(i), 10.0f + i, 20.0f + i}, {1, 1, 1}};
  }
  InstanceHandle Handle(int row) const { return rows.instances[row]; }
  host::CullingBytes Culled() const { return {visibility, meshLods, crossFades}; }
  void Mirror(int row) { rows.flippedWords[0] |= uint64_t{1} << row; }
};

DrawBatch MakeBatch(int32_t meshLod, int32_t drawFlags, int32_t instanceCount, int32_t instanceOffset) {
  // Zeroing first matters for the key: its range part stays 0, so the batch is not indirect
  // capable until a test says so.
  DrawBatch batch = {};
  batch.key.meshID = 3;
  batch.key.meshLod = meshLod;
  batch.key.drawFlags = drawFlags;
  batch.key.batchKey = 1;
  batch.instanceCount = instanceCount;
  batch.instanceOffset = instanceOffset;
  batch.topology = 0;
  batch.indexCount = 30;
  return batch;
}

struct BinRun {
  std::vector<int32_t> offsets, counts, instanceCounts;
  std::vector<int16_t> keys;
  int32_t counter = 0;
  // The preset -7 shows two things at once: a record nobody touched still reads -7, and one that
  // was used reads -7 plus its sum, because the job adds rather than overwrites.
  std::vector<SplitStatistics> stats = std::vector<SplitStatistics>(6, SplitStatistics{-7, -7, -7});

  std::vector<std::pair<int16_t, int32_t>> BinsOf(int b) const {
    std::vector<std::pair<int16_t, int32_t>> bins;
    for (int32_t j = 0; j < counts[b]; ++j) bins.emplace_back(keys[offsets[b] + j], instanceCounts[offsets[b] + j]);
    return bins;
  }
};

class DrawBinsTest : public VariantTest {
 protected:
  BinRun Bin(SmallTable& table, std::vector<DrawBatch> batchList, const std::vector<InstanceHandle>& handles,
             int32_t splitCount, bool crossFadeBit, bool motionBit, int32_t statsBase) {
    host::HostList<DrawBatch> batches(static_cast<int32_t>(batchList.size()));
    for (const DrawBatch& b : batchList) batches.List().data[batches.List().length++] = b;
    BinRun run;
    const size_t n = batchList.size();
    run.offsets.assign(n, -5), run.counts.assign(n, -5), run.instanceCounts.assign(64, -5), run.keys.assign(64, -5);
    run.counter = 3;  // slots before were taken by another request
    host::DrawSources sources;
    sources.drawBatches = *batches.Ref();
    const host::BinArrays bins{run.offsets, run.counts, &run.counter, run.keys, run.instanceCounts, statsBase, run.stats};
    // statsBase is the first statistics record this request may use; callers pass -1 to switch
    // statistics off.
    AllocateDrawBinsJobData data = host::AllocateDrawBinsData(sources, {splitCount, crossFadeBit, motionBit}, handles,
                                                              table.rows.View(), table.Culled(), bins);
    EXPECT_TRUE(host.jobs.Run(entries::AllocateDrawBinsJob, data, int32_t(n), {.threads = 2, .variant = GetParam()}));
    return run;
  }
};
SKARP_INSTANTIATE_VARIANTS(DrawBinsTest);

TEST_P(DrawBinsTest, BinsByVisibilityAndMirrorBitWithOneReservationPerBatch) {
  SmallTable t;
  t.Mirror(1);
  const std::vector<InstanceHandle> handles = {t.Handle(0), t.Handle(1), t.Handle(2), t.Handle(3),  // batch 0
                                               t.Handle(4), t.Handle(5)};                            // batch 1
  // A bin key is the visibility byte shifted left once, with the mirror bit below: 0b10 gives 4,
  // or 5 when mirrored, and 0b110 gives 12.
  t.visibility[t.Handle(0)] = 0b10, t.visibility[t.Handle(1)] = 0b10;  // same byte, opposite mirror bits
  t.visibility[t.Handle(2)] = 0b110, t.visibility[t.Handle(3)] = 0b10;
  // batch 1: all invisible
  const BinRun run = Bin(t, {MakeBatch(-1, 0x60, 4, 0), MakeBatch(-1, 0x60, 2, 4)}, handles, 2, false, false, -1);
  // Three bins are taken in one reservation after the 3 slots already in use, so the batch starts
  // at slot 3.
  EXPECT_EQ(run.counter, 3 + 3);
  EXPECT_EQ(run.offsets[0], 3);
  EXPECT_EQ(run.BinsOf(0), (std::vector<std::pair<int16_t, int32_t>>{{4, 2}, {5, 1}, {12, 1}}));
  // A batch without visible instances reserves nothing; it reports offset 0 and count 0, not the
  // current counter.
  EXPECT_EQ(run.offsets[1], 0);
  EXPECT_EQ(run.counts[1], 0);
  for (const SplitStatistics& s : run.stats) EXPECT_EQ(s.instances, -7);  // statistics off: untouched
}

// A fading instance is drawn by two levels, its own and the neighbour it fades towards, but the
// neighbour takes part only if the batch has draw flag 16. Its own level draws it with or without
// the flag.
TEST_P(DrawBinsTest, MeshLodTransitionsCountOnBothSidesOnlyWithDrawFlag16) {
  SmallTable t;
  const std::vector<InstanceHandle> handles = {t.Handle(0), t.Handle(1)};
  t.visibility[t.Handle(0)] = 2, t.visibility[t.Handle(1)] = 2;
  // 66 is 64 + 2 and 194 is 128 + 64 + 2: the low bits give the level, 64 marks a cross-fade, and
  // 128 sends it to the coarser side.
  t.meshLods[t.Handle(0)] = 66;   // level 2, cross-fading, towards the finer level
  t.meshLods[t.Handle(1)] = 194;  // level 2, cross-fading, towards the coarser level
  // Level 1 with flag 16 picks up only the first instance and level 3 only the second; level 0 is
  // no neighbour of 2 and gets none. A batch of level -1 has no LOD and takes both.
  const struct {
    int32_t meshLod, flags;
    int32_t expected;
  } cases[] = {{2, 0x60, 2}, {2, 0x60 | 16, 2}, {1, 0x60, 0}, {1, 0x60 | 16, 1},
               {3, 0x60, 0}, {3, 0x60 | 16, 1}, {0, 0x60 | 16, 0}, {-1, 0x60, 2}};
  for (const auto& c : cases) {
    const BinRun run = Bin(t, {MakeBatch(c.meshLod, c.flags, 2, 0)}, handles, 1, false, false, -1);
    const int32_t counted = run.counts[0] ? run.instanceCounts[run.offsets[0]] : 0;
    EXPECT_EQ(counted, c.expected) << "batch level " << c.meshLod << " flags " << c.flags;
  }
}

TEST_P(DrawBinsTest, StatisticsPerSplitWithPrimitivesByTopology) {
  SmallTable t;
  // With the two optional bits taking the lowest places, the split mask is the byte shifted right
  // by 2: 0b0111 gives 1, 0b1100 gives 3 and 0b1000 gives 2. Each split thus holds two instances
  // in two different bins.
  const std::vector<InstanceHandle> handles = {t.Handle(0), t.Handle(1), t.Handle(2)};
  // Both optional bits present: split mask above bit 2 of the visibility byte.
  t.visibility[t.Handle(0)] = 0b0111;  // splits 0, cross-fading, moved
  t.visibility[t.Handle(1)] = 0b1100;  // splits 0 and 1
  t.visibility[t.Handle(2)] = 0b1000;  // split 1
  // Thirty indices make 10, 14, 15, 29 or 30 primitives depending on the topology, and topology 1
  // counts none. Topology 4 takes one off the index count, so the row with 0 indices checks that
  // the result is held at 0 instead of -1.
  const struct {
    int32_t topology, indexCount, primitives;
  } cases[] = {{0, 30, 10}, {2, 30, 14}, {3, 30, 15}, {4, 30, 29}, {4, 0, 0}, {5, 30, 30}, {1, 30, 0}};
  for (const auto& c : cases) {
    DrawBatch batch = MakeBatch(-1, 0x60, 3, 0);
    batch.topology = c.topology;
    batch.indexCount = c.indexCount;
    const BinRun run = Bin(t, {batch}, handles, 2, true, true, 2);
    SCOPED_TRACE(c.topology);
    EXPECT_EQ(run.stats[1].instances, -7);  // records before statsBase untouched
    // Split s goes to record statsBase + s, here 2 and 3; the neighbours 1 and 4 must keep their
    // preset.
    EXPECT_EQ(run.stats[2].instances, -7 + 2);
    EXPECT_EQ(run.stats[2].draws, -7 + 2);
    EXPECT_EQ(run.stats[2].primitives, -7 + 2 * c.primitives);
    EXPECT_EQ(run.stats[3].instances, -7 + 2);
    EXPECT_EQ(run.stats[3].draws, -7 + 2);
    EXPECT_EQ(run.stats[4].instances, -7);
  }
}

TEST_P(DrawBinsTest, FillGroupsHandlesByBatchAndSendsMissingKeysToBatchZero) {
  host::BatchingState state({.registrationCapacity = 16, .variant = GetParam()});
  host::Scene scene;
  scene.meshes = {{.id = 1, .subMeshCount = 2}};
  scene.materials = {{.id = 5}};
  scene.renderers.push_back({.group = 1, .mesh = 0, .materials = {0, 0}, .instances = {host::Translation(0, 0, 0),
                                                                                         host::Translation(1, 0, 0)}});
  host::RendererGroupArrays arrays(scene);
  state.Register(scene);
  state.CreateDrawBatches(arrays, std::vector<InstanceHandle>{40, 42});
  state.AssignDrawOffsets();
  ASSERT_EQ(state.drawBatches.Length(), 2);
  ASSERT_EQ(state.drawInstances.Length(), 4);
  // Move one draw instance of batch 1 out of every batch: it joins batch 0,
  // whose run gets room for it.
  int32_t moved = 0;
  while (std::memcmp(&state.drawInstances[moved].key, &state.drawBatches[1].key, sizeof(DrawKey)) != 0) ++moved;
  // The edited key matches no batch, so the lookup fails and the handle lands in batch 0, which
  // then needs a third place in its run.
  state.drawInstances[moved].key.meshID = 999;
  state.drawBatches[0].instanceOffset = 0;
  // Overrides the layout AssignDrawOffsets() made, which allowed two places per batch: batch 0 now
  // has 0 to 2 and batch 1 only 3. Without it the third handle would land in the run of batch 1.
  state.drawBatches[1].instanceOffset = 3;
  std::vector<int32_t> counters(2 * kBatchFillCounterStride, 0);
  std::vector<InstanceHandle> handles(4, -1);
  FillBatchInstanceHandlesJobData data =
      host::FillBatchInstanceHandlesData(host::SourcesOf(state, {}, nullptr), counters, handles);
  ASSERT_TRUE(host.jobs.Run(entries::FillBatchInstanceHandlesJob, data, 4, {.threads = 2, .variant = GetParam()}));
  EXPECT_EQ(counters[0], 3);
  EXPECT_EQ(counters[kBatchFillCounterStride], 1);
  for (int32_t i = 1; i < kBatchFillCounterStride; ++i) EXPECT_EQ(counters[i], 0);  // a cache line per batch
  // Two workers may fill a run in either order, so it is compared as a multiset. The moved handle
  // appears twice in it, once from its own batch 0 entry and once from the edited one.
  const InstanceHandle movedHandle = state.drawInstances[moved].instance;
  EXPECT_EQ(std::multiset<InstanceHandle>(handles.begin(), handles.begin() + 3),
            (std::multiset<InstanceHandle>{40, 42, movedHandle}));
  EXPECT_EQ(handles[3], movedHandle == 40 ? 42 : 40);
}

// However the draw instances are cut into work ranges (one range longer
// than any chunk the fill works in, or a few draw instances each) and
// shared among workers, each batch's run holds the handles of exactly its
// draw instances and its counter ends at its instance count.
TEST_P(DrawBinsTest, FillRunsHoldEachBatchsDrawInstancesForAnyRanges) {
  PipelineScene world(GetParam(), 67, 200);
  const UnsafeList<DrawInstance>& instances = *world.sources.drawInstances.list;
  const UnsafeList<DrawBatch>& batches = *world.sources.drawBatches.list;
  ASSERT_GT(instances.length, 2000);
  // Keys are written whole, so their bytes name the batch.
  std::vector<std::multiset<InstanceHandle>> expected(static_cast<size_t>(batches.length));
  // The expected batch is found by plain search over the keys, independent of the job under test.
  // The search has no bound and relies on each draw instance having a batch with the same key.
  for (int32_t i = 0; i < instances.length; ++i) {
    int32_t b = 0;
    while (std::memcmp(&batches.data[b].key, &instances.data[i].key, sizeof(DrawKey)) != 0) ++b;
    expected[b].insert(instances.data[i].instance);
  }
  const struct {
    int threads;
    int32_t batch;
  } cases[] = {{1, 1 << 20}, {2, 1000}, {2, 3}, {8, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " workers, ranges of " << c.batch);
    std::vector<int32_t> counters(static_cast<size_t>(batches.length) * kBatchFillCounterStride, 0);
    std::vector<InstanceHandle> handles(static_cast<size_t>(instances.length), -1);
    FillBatchInstanceHandlesJobData data = host::FillBatchInstanceHandlesData(world.sources, counters, handles);
    ASSERT_TRUE(host.jobs.Run(entries::FillBatchInstanceHandlesJob, data, instances.length, {.threads = c.threads, .batch = c.batch, .variant = GetParam()}));
    for (int32_t b = 0; b < batches.length; ++b) {
      const DrawBatch& batch = batches.data[b];
      // The final counter must equal the instance count: less would mean lost handles, and more a
      // run that spills into the next.
      EXPECT_EQ(counters[static_cast<size_t>(b) * kBatchFillCounterStride], batch.instanceCount) << "batch " << b;
      const auto run = handles.begin() + batch.instanceOffset;
      EXPECT_EQ(std::multiset<InstanceHandle>(run, run + batch.instanceCount), expected[b]) << "batch " << b;
    }
  }
}

// --- layout -----------------------------------------------------------------------------------

struct LayoutCase {
  std::vector<DrawRange> ranges;
  std::vector<int32_t> drawBatchIndices, binOffsets, binCounts, binInstanceCounts;
};

// Three ranges: 0 direct (batches 0, 1), 1 indirect capable (batches 2, 3),
// 2 indirect capable whose batch has no bins.
LayoutCase ThreeRanges() {
  LayoutCase c;
  DrawRange direct = {}, indirect = {}, empty = {};
  // 0x102 does not fit in a byte; the output range is expected to hold its low byte, 2.
  direct.key.layer = 4, direct.key.rangeMask = 0xF0F0, direct.key.motionMode = 0x102, direct.key.shadowCastingMode = 3;
  direct.key.rangeFlag = 1, direct.key.rangeValue = -9, direct.drawCount = 2, direct.drawOffset = 0;
  indirect.key.indirectCapable = 1, indirect.key.layer = 7, indirect.drawCount = 2, indirect.drawOffset = 2;
  empty.key.indirectCapable = 1, empty.drawCount = 1, empty.drawOffset = 4;
  c.ranges = {direct, indirect, empty};
  // drawBatchIndices lists the two batches of a range in reverse, and the bin offsets are shuffled
  // too, so a layout that followed batch or bin numbers instead of this list would give other
  // offsets.
  c.drawBatchIndices = {1, 0, 3, 2, 4};
  c.binOffsets = {5, 0, 2, 7, 0};
  c.binCounts = {2, 2, 3, 1, 0};
  // Read through the offsets: batch 1 has 3 + 1, batch 0 has 6 + 5, batch 3 has 8 and batch 2 has
  // 4 + 4 + 2. That makes 15 instances in the direct range and 18 in the indirect one, with 4
  // commands each.
  c.binInstanceCounts = {3, 1, 4, 4, 2, 6, 5, 8, 0};
  return c;
}

struct LayoutRun {
  DrawOutput output = {};
  std::vector<DrawOutputRange> ranges;
  std::vector<int32_t> batchDrawOffsets, binVisibleOffsets;
  // The preset -3 shows whether the job wrote the bases at all. The counters begin at 100 visible
  // instances and 10 argument records, as if earlier requests had taken those.
  IndirectBases bases = {-3, -3, -3, -3};
  IndirectCounters counters = {100, 10};
  bool ok = false;

  // The layout allocates these four arrays and leaves them to its caller, so each test hands them
  // back here. outputRanges is left out because it points into the ranges vector.
  void Release(TestHost& host) {
    for (void* p : {static_cast<void*>(output.directCommands), static_cast<void*>(output.indirectCommands),
                    static_cast<void*>(output.directVisibleInstances), static_cast<void*>(output.sortingPositions)}) {
      host.memory.Free(p, {kAllocatorTempJob, 0});
    }
  }
};

class DrawLayoutTest : public VariantTest {
 protected:
  // `shared` counters stand for those of other requests laying out at the same time.
  LayoutRun Layout(const LayoutCase& c, int32_t visibleCapacity, int32_t commandCapacity, DrawOutput start = {},
                   IndirectCounters* shared = nullptr) {
    host::HostList<DrawRange> ranges(int32_t(c.ranges.size()));
    for (const DrawRange& r : c.ranges) ranges.List().data[ranges.List().length++] = r;
    LayoutRun run;
    run.output = start;
    run.ranges.assign(c.ranges.size(), DrawOutputRange{});
    run.output.outputRanges = run.ranges.data();
    run.batchDrawOffsets.assign(c.binOffsets.size(), -1);
    run.binVisibleOffsets.assign(c.binInstanceCounts.size(), -1);
    host::DrawSources sources;
    sources.drawRanges = *ranges.Ref();
    sources.drawBatchIndices = c.drawBatchIndices;
    const host::ReservedBins bins{c.binOffsets, c.binCounts, {}, c.binInstanceCounts};
    LayoutDrawOutputJobData data =
        host::LayoutDrawOutputData(sources, bins, run.batchDrawOffsets, run.binVisibleOffsets, &run.output,
                                   {visibleCapacity, commandCapacity, &run.bases, shared ? shared : &run.counters});
    run.ok = host.jobs.Run(entries::LayoutDrawOutputJob, data, GetParam());
    return run;
  }
};
SKARP_INSTANTIATE_VARIANTS(DrawLayoutTest);

TEST_P(DrawLayoutTest, NumbersCommandsAndVisiblesPerKindAndReservesIndirectSpace) {
  LayoutRun run = Layout(ThreeRanges(), 1000, 1000);
  ASSERT_TRUE(run.ok);
  // Direct: batch 1 (bins 0, 1), then batch 0 (bins 5, 6).
  EXPECT_EQ(run.batchDrawOffsets[1], 0);
  // Batch 1 comes first in the range and has two commands, so batch 0 starts at 2. Its bins follow
  // the 3 + 1 instances already placed, at 4 and 4 + 6 = 10.
  EXPECT_EQ(run.batchDrawOffsets[0], 2);
  EXPECT_EQ(run.binVisibleOffsets[0], 0);
  EXPECT_EQ(run.binVisibleOffsets[1], 3);
  EXPECT_EQ(run.binVisibleOffsets[5], 4);
  EXPECT_EQ(run.binVisibleOffsets[6], 10);
  // Indirect: batch 3 (bin 7), then batch 2 (bins 2, 3, 4).
  EXPECT_EQ(run.batchDrawOffsets[3], 0);
  // Indirect numbering starts again from 0. Batch 3 has a single command with 8 instances, which
  // puts batch 2 at command 1 and its bins at 8, 12 and 16.
  EXPECT_EQ(run.batchDrawOffsets[2], 1);
  EXPECT_EQ(run.binVisibleOffsets[7], 0);
  EXPECT_EQ(run.binVisibleOffsets[2], 8);
  EXPECT_EQ(run.binVisibleOffsets[4], 16);
  // The bases are the counters as found, 10 and 100, and the counters move on by 4 commands and 18
  // instances to 14 and 118.
  EXPECT_EQ(run.bases.firstArgs, 10);
  EXPECT_EQ(run.bases.commandCount, 4);
  EXPECT_EQ(run.bases.firstVisible, 100);
  EXPECT_EQ(run.bases.visibleCount, 18);
  EXPECT_EQ(run.counters.argsUsed, 14);
  EXPECT_EQ(run.counters.visibleUsed, 118);

  EXPECT_EQ(run.output.directCommandCount, 4);
  EXPECT_EQ(run.output.directVisibleCount, 15);
  EXPECT_EQ(run.output.indirectCommandCount, 4);
  EXPECT_EQ(run.output.outputRangeCount, 2);  // the range without bins has no record
  EXPECT_NE(run.output.directCommands, nullptr);
  EXPECT_NE(run.output.indirectCommands, nullptr);
  EXPECT_NE(run.output.sortingPositions, nullptr);
  // These are the direct commands, direct visible instances, indirect commands and sorting
  // positions; indirect visible instances go to the shared space and need no allocation here.
  EXPECT_EQ(host.memory.LiveAllocations(kAllocatorTempJob), 4);

  const DrawOutputRange& d = run.ranges[0];
  EXPECT_EQ(d.commandKind, 0);
  EXPECT_EQ(d.firstCommand, 0);
  EXPECT_EQ(d.commandCount, 4);
  EXPECT_EQ(d.rangeMask, 0xF0F0u);
  EXPECT_EQ(d.rangeValue, -9);
  EXPECT_EQ(d.layer, 4);
  EXPECT_EQ(d.kindCode, 29);
  EXPECT_EQ(d.motionMode, 2);  // low byte
  EXPECT_EQ(d.shadowCastingMode, 3);
  EXPECT_EQ(d.one, 1);
  EXPECT_EQ(d.rangeFlag, 1);
  const DrawOutputRange& i = run.ranges[1];
  EXPECT_EQ(i.commandKind, 1);
  EXPECT_EQ(i.commandCount, 4);
  EXPECT_EQ(i.kindCode, 28);
  EXPECT_EQ(i.layer, 7);
  run.Release(host);
}

// Eight requests lay out at once against one pair of counters: each gets
// indirect space of its own, and the counters hold what all of them took.
TEST_P(DrawLayoutTest, ConcurrentRequestsReserveDisjointIndirectSpace) {
  constexpr int kRequests = 8;
  IndirectCounters counters = {0, 0};
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<LayoutRun> runs(kRequests);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRequests; ++r) {
    // r is captured by value because the loop changes it while threads are starting; the counters
    // are captured by reference so that all requests share them.
    threads.emplace_back([&, r] { runs[r] = Layout(ThreeRanges(), 1000, 1000, {}, &counters); });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::pair<int32_t, int32_t>> args, visible;
  for (LayoutRun& run : runs) {
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.bases.commandCount, 4);
    EXPECT_EQ(run.bases.visibleCount, 18);
    args.push_back({run.bases.firstArgs, run.bases.commandCount});
    visible.push_back({run.bases.firstVisible, run.bases.visibleCount});
    run.Release(host);
  }
  // A partition of 32 argument records and, below, 144 instances means that no two requests
  // overlap and nothing is left between them, in whatever order they came.
  ExpectPartition(args, 4 * kRequests, "indirect arguments");
  ExpectPartition(visible, 18 * kRequests, "indirect visible instances");
  EXPECT_EQ(counters.argsUsed, 4 * kRequests);
  EXPECT_EQ(counters.visibleUsed, 18 * kRequests);
}

TEST_P(DrawLayoutTest, DisabledOrOverflowingIndirectOutputLaysOutEverythingDirect) {
  // A visible capacity of 0 turns indirect output off before anything is reserved, which is why
  // the bases still read -3. An overflow is found only after reserving, so there the counters have
  // moved and the bases are zeroed.
  LayoutRun disabled = Layout(ThreeRanges(), 0, 1000);
  // Counters and bases untouched when indirect output is off.
  EXPECT_EQ(disabled.counters.argsUsed, 10);
  EXPECT_EQ(disabled.counters.visibleUsed, 100);
  EXPECT_EQ(disabled.bases.commandCount, -3);
  // All bins are direct now: 4 + 4 commands and 15 + 18 instances, with the second range starting
  // at command 4.
  EXPECT_EQ(disabled.output.directCommandCount, 8);
  EXPECT_EQ(disabled.output.directVisibleCount, 33);
  EXPECT_EQ(disabled.output.indirectCommands, nullptr);
  EXPECT_EQ(disabled.output.outputRangeCount, 2);
  EXPECT_EQ(disabled.ranges[1].kindCode, 29);
  EXPECT_EQ(disabled.ranges[1].firstCommand, 4);

  // Each pair falls short by one in one respect: the request needs 100 + 18 = 118 visible places
  // with 117 allowed, then 10 + 4 = 14 argument records with 13 allowed.
  for (const auto& [visibleCapacity, commandCapacity] : {std::pair{117, 1000}, std::pair{1000, 13}}) {
    LayoutRun overflow = Layout(ThreeRanges(), visibleCapacity, commandCapacity);
    EXPECT_EQ(overflow.bases.firstArgs, 0);
    EXPECT_EQ(overflow.bases.commandCount, 0);
    EXPECT_EQ(overflow.bases.visibleCount, 0);
    EXPECT_EQ(overflow.counters.argsUsed, 14);  // the failed reservation stays
    EXPECT_EQ(overflow.counters.visibleUsed, 118);
    EXPECT_EQ(overflow.batchDrawOffsets, disabled.batchDrawOffsets);
    EXPECT_EQ(overflow.binVisibleOffsets, disabled.binVisibleOffsets);
    EXPECT_EQ(overflow.output.directCommandCount, disabled.output.directCommandCount);
    EXPECT_EQ(overflow.output.indirectCommands, nullptr);
    EXPECT_EQ(0, std::memcmp(overflow.ranges.data(), disabled.ranges.data(), 2 * sizeof(DrawOutputRange)));
    overflow.Release(host);
  }
  disabled.Release(host);
}

TEST_P(DrawLayoutTest, OnlyIndirectRangesLeaveTheDirectFieldsAlone) {
  LayoutCase c = ThreeRanges();
  c.binCounts[0] = c.binCounts[1] = 0;  // the direct range draws nothing
  DrawOutput start = {};
  // 77 and 78 match nothing in this case, so finding them afterwards shows that the fields were
  // not written, not even with 0.
  start.directCommandCount = 77;
  start.directVisibleCount = 78;
  std::memset(start.hostBytes16, 0x5A, sizeof start.hostBytes16);
  LayoutRun run = Layout(c, 1000, 1000, start);
  EXPECT_EQ(run.output.directCommands, nullptr);
  EXPECT_EQ(run.output.directVisibleInstances, nullptr);
  EXPECT_EQ(run.output.directCommandCount, 77);
  EXPECT_EQ(run.output.directVisibleCount, 78);
  EXPECT_EQ(run.output.hostBytes16[15], 0x5A);
  EXPECT_EQ(run.output.indirectCommandCount, 4);
  EXPECT_EQ(run.output.outputRangeCount, 1);
  EXPECT_EQ(host.memory.LiveAllocations(kAllocatorTempJob), 2);  // indirect commands and sorting positions
  run.Release(host);
}

TEST_P(DrawLayoutTest, AHostWithoutMemoryAbortsTheLayout) {
  // Singles out one allocation by its size: with indirect output off all 33 instances are direct,
  // at 4 bytes each. A change to the counts in ThreeRanges() changes this size as well.
  host.refusal.when = [](const host::AllocationRequest& r) {
    return r.source == host::AllocationSource::Untracked && r.size == 33 * 4;  // the direct visible list
  };
  LayoutRun run = Layout(ThreeRanges(), 0, 0);
  host.refusal.when = nullptr;
  EXPECT_FALSE(run.ok);
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_NE(aborts[0].message.find("Malloc returned no memory"), std::string::npos);
  run.Release(host);
}

// --- emission ----------------------------------------------------------------------------------

struct EmitRun {
  // An initializer of -1 sets just the first member, flags for the commands and indexCount for the
  // arguments, and zeroes the rest. Checks for untouched entries must therefore look at that
  // member.
  std::vector<DirectDrawCommand> direct = std::vector<DirectDrawCommand>(8, DirectDrawCommand{-1});
  std::vector<IndirectDrawCommand> indirect = std::vector<IndirectDrawCommand>(8, IndirectDrawCommand{-1});
  std::vector<int32_t> visible = std::vector<int32_t>(16, -1);
  std::vector<IndirectDrawArgs> args = std::vector<IndirectDrawArgs>(16, IndirectDrawArgs{-1});
  std::vector<IndirectVisibleInstance> indirectVisible =
      std::vector<IndirectVisibleInstance>(32, IndirectVisibleInstance{0xFFFFFFFF, -1});
  std::vector<float3> sorting = std::vector<float3>(16, float3{-1, -1, -1});
};

// One batch over rows 0..3 of a small table with the given bins.
struct EmitCase {
  DrawBatch batch = MakeBatch(-1, 0x60, 4, 0);
  std::vector<int16_t> keys;
  std::vector<int32_t> counts;
  bool crossFadeBit = true, motionBit = true;
  int32_t indirectEnabled = 0;
  // Argument records start at 4 and visible instances at 10, so a write that ignores the bases
  // hits an entry that must stay untouched. The command count of 1 only has to be non-zero; 0
  // means that the request has no indirect space.
  IndirectBases bases = {4, 1, 10, 0};
  int32_t directCommandCount = 2;  // the indirect sorting base
};

class DrawEmitTest : public VariantTest {
 protected:
  EmitRun Emit(SmallTable& t, const EmitCase& c) {
    host::HostList<DrawBatch> batches(1);
    batches.List().data[batches.List().length++] = c.batch;
    EmitRun run;
    const std::vector<InstanceHandle> handles = {t.Handle(0), t.Handle(1), t.Handle(2), t.Handle(3)};
    std::vector<int32_t> visibleOffsets;
    int32_t next = 0;
    // Running sum of the bin sizes: counts {2, 1} give offsets {0, 2}, as the layout would.
    for (int32_t count : c.counts) visibleOffsets.push_back(next), next += count;
    // A draw offset of 1 keeps command 0 free, which lets tests see a write to the wrong command.
    const std::vector<int32_t> binOffsets = {0}, binCounts = {int32_t(c.keys.size())}, drawOffsets = {1};
    UnsafeParallelHashMap ids = host::CreateBatchIDHash();
    DrawOutput output = {};
    output.directCommands = run.direct.data();
    output.indirectCommands = run.indirect.data();
    output.directVisibleInstances = run.visible.data();
    output.sortingPositions = run.sorting.data();
    output.directCommandCount = c.directCommandCount;
    host::DrawSources sources;
    sources.drawBatches = *batches.Ref();
    sources.batchIDHash = &ids;
    sources.kindBaseIndices = {100, 5000};
    const host::IndirectOutput indirect{c.indirectEnabled != 0, 0x77, 0x88, &c.bases, run.args, run.indirectVisible};
    EmitDrawCommandsJobData data = host::EmitDrawCommandsData(
        sources, {2, c.crossFadeBit, c.motionBit}, handles, t.rows.View(), t.Culled(),
        {binOffsets, binCounts, c.keys, c.counts}, drawOffsets, visibleOffsets, &output, indirect);
    EXPECT_TRUE(host.jobs.Run(entries::EmitDrawCommandsJob, data, 1, {.variant = GetParam()}));
    host::DisposeParallelHashMap(ids);
    return run;
  }
};
SKARP_INSTANTIATE_VARIANTS(DrawEmitTest);

TEST_P(DrawEmitTest, BinKeysDecodeIntoFlagsAndSplitMask) {
  // From the lowest bit up, a key holds mirror, cross-fade, moved and split mask: 15 is 0b1111
  // with split mask 1, 11 is 0b1011 and lacks moved, 0b11000 has split mask 3 only. The three bits
  // become flags 1, 16 and 2, but moved counts only for motion modes 1 and 2.
  const struct {
    int16_t key;
    int32_t motionMode;
    int32_t flags;
    uint16_t splitMask;
  } cases[] = {{15, 1, 0x60 | 1 | 16 | 2, 1}, {15, 2, 0x60 | 1 | 16 | 2, 1}, {15, 0, 0x60 | 1 | 16, 1},
               {15, 3, 0x60 | 1 | 16, 1},     {11, 1, 0x60 | 1 | 16, 1},     {0b11000, 1, 0x60, 3}};
  for (const auto& c : cases) {
    SmallTable t;
    // The emission is given the culling bytes as well as the bins, so byte and mirror bit must
    // match the key under test.
    t.visibility[t.Handle(0)] = static_cast<uint8_t>(c.key >> 1);
    if (c.key & 1) t.Mirror(0);
    EmitCase e;
    e.batch = MakeBatch(-1, 0x60 | 16, 1, 0);  // flag 16 of the batch never reaches a command
    e.batch.key.range.motionMode = c.motionMode;
    e.keys = {c.key};
    e.counts = {1};
    const EmitRun run = Emit(t, e);
    SCOPED_TRACE(testing::Message() << "key " << c.key << " motion " << c.motionMode);
    const DirectDrawCommand& command = run.direct[1];
    EXPECT_EQ(command.flags, c.flags);
    EXPECT_EQ(command.splitMask, c.splitMask);
    EXPECT_EQ(command.batchID, 1001);
    EXPECT_EQ(command.visibleOffset, 0);
    EXPECT_EQ(command.visibleCount, 1);
    EXPECT_EQ(command.meshLod, 0xFFFF);
    EXPECT_EQ(command.sortingIndex, 0);
    EXPECT_EQ(run.direct[0].flags, -1);
    EXPECT_EQ(run.direct[2].flags, -1);
    // An instance word is the base index 100 plus half the handle, since handles go up in twos.
    EXPECT_EQ(run.visible[0], 100 + (t.Handle(0) >> 1));
  }
}

TEST_P(DrawEmitTest, CrossFadeBytesGoToTheTopOfTheInstanceWord) {
  SmallTable t;
  for (int row = 0; row < 4; ++row) t.visibility[t.Handle(row)] = 2;
  // Fade byte 255 leaves the instance word a plain index. On an instance's own level, the other
  // bytes here get 129 added modulo 256: 0 gives 129 and 130 gives 259 - 256 = 3.
  t.crossFades[t.Handle(0)] = 255;
  t.crossFades[t.Handle(1)] = 0;
  t.crossFades[t.Handle(2)] = 130;
  t.meshLods[t.Handle(2)] = 64 + 3;  // level 3 fading towards 2: drawn from the other side by level 2
  t.crossFades[t.Handle(3)] = 130;
  t.meshLods[t.Handle(3)] = 2;
  for (int row = 0; row < 2; ++row) t.meshLods[t.Handle(row)] = 2;
  EmitCase e;
  e.batch = MakeBatch(2, 0x60 | 16, 4, 0);
  e.crossFadeBit = e.motionBit = false;
  e.keys = {4};
  e.counts = {4};
  const EmitRun run = Emit(t, e);
  const auto word = [&](int row, uint32_t top) {
    const uint32_t index = 100 + (t.Handle(row) >> 1);
    // 256 cannot be a byte and stands for no fade. Otherwise the index is cut to 24 bits to make
    // room for the fade.
    return static_cast<int32_t>(top == 256 ? index : (index & 0xFFFFFF) | top << 24);
  };
  EXPECT_EQ(run.visible[0], word(0, 256));
  EXPECT_EQ(run.visible[1], word(1, 129));
  // Seen from the other side the fade is negated: the 3 that row 3 gets for the same byte becomes
  // 256 - 3 = 253, so the two levels complement each other.
  EXPECT_EQ(run.visible[2], word(2, 253));
  EXPECT_EQ(run.visible[3], word(3, (130 + 129) & 255));
}

TEST_P(DrawEmitTest, IndirectBatchesWriteArgumentsAndTaggedVisibleInstances) {
  SmallTable t;
  t.Mirror(1);
  for (int row = 0; row < 3; ++row) t.visibility[t.Handle(row)] = 0b1100;  // split mask 0b11 with both bits
  EmitCase e;
  e.batch = MakeBatch(-1, 0x60 | kDrawFlagExclusiveGroup, 3, 0);
  e.batch.key.range.indirectCapable = 1;
  e.batch.topology = 2;
  e.batch.descriptorWord7 = 71, e.batch.descriptorWord9 = 91;
  // Byte 0b1100 gives key 24, or 25 for the mirrored row 1, so rows 0 and 2 share the first bin
  // and row 1 has the second.
  e.keys = {24, 25};
  e.counts = {2, 1};
  e.indirectEnabled = 1;
  const EmitRun run = Emit(t, e);
  // Commands 1 and 2 (the batch's draw offset is 1), arguments from base 4.
  for (int j = 0; j < 2; ++j) {
    const IndirectDrawCommand& command = run.indirect[1 + j];
    EXPECT_EQ(command.flags, 0x60 | 8 | j);
    EXPECT_EQ(command.splitMask, 3);
    EXPECT_EQ(command.visibleOffset, 10 + 2 * j);
    EXPECT_EQ(command.topology, 2);
    EXPECT_EQ(command.indirectWordA, 0x77);
    EXPECT_EQ(command.zero[0] | command.zero[1], 0);
    EXPECT_EQ(command.indirectWordB, 0x88);
    // Arguments start at record 4 and the draw offset is 1, so the two commands point to 5 * 20 =
    // 100 and 6 * 20 = 120 bytes.
    EXPECT_EQ(command.argsByteOffset, (4 + 1 + j) * 20);
    // The 2 direct commands come first among the sorting positions, so entries 3 and 4 give float
    // indices 9 and 12.
    EXPECT_EQ(command.sortingIndex, (2 + 1 + j) * 3);
    const IndirectDrawArgs& args = run.args[5 + j];
    EXPECT_EQ(args.indexCount, 30);
    EXPECT_EQ(args.descriptorWord7, 71);
    EXPECT_EQ(args.descriptorWord9, 91);
    EXPECT_EQ(args.firstVisible, 10 + 2 * j);
    EXPECT_EQ(args.countAndTopology, (e.counts[j] << 3) | 2);
  }
  EXPECT_EQ(run.direct[1].flags, -1);  // nothing direct
  EXPECT_EQ(run.visible[0], -1);
  std::multiset<std::pair<uint32_t, int32_t>> tagged;
  for (int i = 10; i < 13; ++i) tagged.insert({run.indirectVisible[i].commandAndSplitMask, run.indirectVisible[i].gpuInstance});
  EXPECT_EQ(tagged, (std::multiset<std::pair<uint32_t, int32_t>>{{(1u << 8) | 3, 100 + (t.Handle(0) >> 1)},
                                                                  {(1u << 8) | 3, 100 + (t.Handle(2) >> 1)},
                                                                  {(2u << 8) | 3, 100 + (t.Handle(1) >> 1)}}));
  EXPECT_EQ(run.indirectVisible[9].gpuInstance, -1);
  EXPECT_EQ(run.indirectVisible[13].gpuInstance, -1);
  // The sorting entry of the batch's first command: the last drawn instance's centre.
  EXPECT_EQ(run.sorting[2 + 1].x, 2.0f);
  // Row 2 is the last one drawn: the handle list also names row 3, but the batch counts only 3
  // instances.
  EXPECT_EQ(run.sorting[2 + 1].z, 22.0f);
  EXPECT_EQ(run.sorting[2 + 2].x, -1.0f);  // further commands' entries are the host's

  // The same batch with indirect output off, or no indirect output this request.
  for (const auto& [enabled, count] : {std::pair{0, 1}, std::pair{1, 0}}) {
    // Either condition alone is enough to send the batch direct: indirect output is switched off,
    // or the request ended up with no indirect commands.
    e.indirectEnabled = enabled;
    e.bases.commandCount = count;
    const EmitRun direct = Emit(t, e);
    EXPECT_EQ(direct.indirect[1].flags, -1);
    EXPECT_EQ(direct.args[5].indexCount, -1);
    EXPECT_EQ(direct.direct[1].visibleOffset, 0);
    EXPECT_EQ(direct.direct[2].visibleOffset, 2);
    EXPECT_EQ(direct.direct[1].sortingIndex, 3);
    EXPECT_EQ(direct.sorting[1].x, 2.0f);
  }
}

TEST_P(DrawEmitTest, ABatchWithoutBinsWritesNothing) {
  SmallTable t;
  // The instance is visible, yet the batch has no bins, and the emission goes by the bins. Even
  // the sorting position, which the exclusive flag would call for, stays unwritten.
  t.visibility[t.Handle(0)] = 2;
  EmitCase e;
  e.batch = MakeBatch(-1, 0x60 | kDrawFlagExclusiveGroup, 1, 0);
  e.keys = {};
  e.counts = {};
  const EmitRun run = Emit(t, e);
  for (const auto& c : run.direct) EXPECT_EQ(c.flags, -1);
  for (int32_t v : run.visible) EXPECT_EQ(v, -1);
  for (const float3& p : run.sorting) EXPECT_EQ(p.x, -1.0f);
}

}  // namespace
}  // namespace skarp::test
