// The LOD group pool and its two update jobs through the exported entries.
#include <cmath>
#include <cstring>
#include <random>

#include "integration/hash_maps.h"
#include "integration/instance_tables.h"
#include "lod_group_support.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using namespace lod;

using LODGroupTest = VariantTest;
// Exercises registration, release, filling and moving of LOD groups for each available variant.
// Allocating yields record indices, the data job fills those records from the flattened inputs,
// and the transforms job later finds groups by ID through the hash map and rescales what is
// stored. Tests read the records straight from the pool's lists. The first tests work through
// small groups with numbers that can be checked by hand; the last ones compare whole record arrays
// byte for byte between serial and parallel runs and between variants.
SKARP_INSTANTIATE_VARIANTS(LODGroupTest);

// Registers groups and fills them with UpdateLODGroupDataJob.
void Register(Pool& pool, Variant variant, const std::vector<EntityId>& ids, const std::vector<GroupInput>& groups,
              bool crossFade = true, int32_t* total = nullptr) {
  // Allocation comes first, because the job data built below captures the record lists as they are
  // now.
  const auto records = pool.Allocate(ids);
  UpdateInputs inputs(groups, records);
  auto data = inputs.JobData(pool, crossFade);
  // A failed assertion here leaves only this helper; the calling test carries on.
  ASSERT_TRUE(TheHost().jobs.Run(entries::UpdateLODGroupDataJob, data, int32_t(groups.size()), {.threads = 2, .variant = variant}));
  // Adds to the caller's value instead of replacing it, so it must be initialised.
  if (total) *total += inputs.total;
}

TEST_P(LODGroupTest, NewGroupsTakeFreshIndicesThenTheMostRecentlyReleasedOne) {
  Pool pool(GetParam());
  int32_t sum = -1;
  EXPECT_EQ(pool.Allocate({10, 11, 12}, &sum), (std::vector<GPUInstanceIndex>{0, 1, 2}));
  // New groups contribute nothing, as their records are not filled yet.
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(pool.Length(), 3);
  EXPECT_EQ(pool.pool.lodGroupCullingData.list->length, 3);
  // Gives each group a cross-fade count of 4, which is what the releases below return per group.
  for (int32_t x = 0; x < 3; ++x) pool.Data(x) = {1, {}, 1, 4, {}, {}};  // filled as the update job would
  EXPECT_EQ(pool.Free({11}), 4);
  EXPECT_EQ(pool.Data(1).valid, 0);
  EXPECT_EQ(pool.Length(), 3);
  EXPECT_EQ(pool.Free({11, 99}), 0);  // already gone, never registered
  // The order of the IDs decides the order on the free list: index 2 is pushed before index 0.
  EXPECT_EQ(pool.Free({12, 10}), 8);
  EXPECT_EQ(host::ListContents(pool.pool.freeLODGroupDataHandles), (std::vector<GPUInstanceIndex>{1, 2, 0}));
  // Indices are taken from the end of the free list, so 0 comes before 2 and index 1 stays behind.
  EXPECT_EQ(pool.Allocate({20, 21}, &sum), (std::vector<GPUInstanceIndex>{0, 2}));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(host::ListContents(pool.pool.freeLODGroupDataHandles), (std::vector<GPUInstanceIndex>{1}));
  // The first group takes the last free index, 1. The list is then empty, so the second gets a new
  // record at the end.
  EXPECT_EQ(pool.Allocate({22, 23}, &sum), (std::vector<GPUInstanceIndex>{1, 3}));
  EXPECT_EQ(pool.Length(), 4);
  EXPECT_EQ(pool.Free({99, 98}), 0);
}

TEST_P(LODGroupTest, ExistingGroupsKeepTheirIndexAndReportTheirCrossFadeCount) {
  Pool pool(GetParam());
  const GroupInput group{.rendererCount = 6, .heights = {0.5f}, .fadeWidths = {0.1f}};
  int32_t total = 0;
  Register(pool, GetParam(), {5, 6}, {group, group}, true, &total);
  EXPECT_EQ(total, 12);
  int32_t sum = -1;
  // Groups 6 and 5 are found under their old indices and count 6 each, while the new group 7
  // between them takes index 2 and adds 0.
  EXPECT_EQ(pool.Allocate({6, 7, 5}, &sum), (std::vector<GPUInstanceIndex>{1, 2, 0}));
  EXPECT_EQ(sum, 12);
  EXPECT_EQ(pool.Length(), 3);
}

TEST_P(LODGroupTest, AGroupListedTwiceInOneCallCountsNothingForItsUnfilledRecord) {
  Pool pool(GetParam());
  int32_t sum = -1;
  // A new group's record lies past the list's length until the call ends.
  EXPECT_EQ(pool.Allocate({4, 4, 4}, &sum), (std::vector<GPUInstanceIndex>{0, 0, 0}));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(pool.Length(), 1);
  // A reused record still holds the released group's count, already taken
  // off the total when it was released.
  const GroupInput group{.rendererCount = 9, .heights = {0.5f}, .fadeWidths = {0.1f}};
  Register(pool, GetParam(), {8}, {group});
  EXPECT_EQ(pool.Free({8}), 9);
  // The first 3 takes over index 1 and the second finds it in the map. Adding up what the record
  // holds would wrongly give 9.
  EXPECT_EQ(pool.Allocate({3, 3}, &sum), (std::vector<GPUInstanceIndex>{1, 1}));
  EXPECT_EQ(sum, 0);
}

TEST_P(LODGroupTest, DistancesAndFadeWidthsOfEveryLevelFading) {
  Pool pool(GetParam());
  const GroupInput group{.referencePoint = {4, 5, 6}, .size = 10, .fadeMode = 1, .rendererCount = 3,
                         .forcedMask = 0x6, .heights = {0.5f, 0.25f}, .fadeWidths = {0.1f, 0.2f}};
  pool.Allocate({1});
  // Levels beyond the count keep what they held.
  std::memset(&pool.Data(0), 0x7F, sizeof(LODGroupData));
  std::memset(&pool.Culling(0), 0x7F, sizeof(LODGroupCullingData));
  // Puts index 0 on the free list, so that Register gets this patterned record back and not a
  // fresh one.
  pool.Free({1});
  int32_t total = 0;
  Register(pool, GetParam(), {1}, {group}, true, &total);
  const LODGroupData& data = pool.Data(0);
  const LODGroupCullingData& culling = pool.Culling(0);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(data.valid, 1);
  EXPECT_EQ(data.lodCount, 2);
  EXPECT_EQ(data.crossFadeRendererCount, 3);
  EXPECT_EQ(data.screenRelativeTransitionHeights[1], 0.25f);
  EXPECT_EQ(data.fadeTransitionWidths[0], 0.1f);
  EXPECT_EQ(data.fadeTransitionWidths[1], 0.2f);
  EXPECT_EQ(culling.worldReferencePoint.y, 5.0f);
  EXPECT_EQ(culling.worldSpaceSize, 10.0f);
  EXPECT_EQ(culling.lodCount, 2);
  EXPECT_EQ(culling.forcedLodMask, 0x6);
  // A level ends at size / height: 10 / 0.5 = 20, squared 400, and 10 / 0.25 = 40, squared 1600.
  EXPECT_EQ(culling.lodEndDistancesSq[0], 400.0f);
  EXPECT_EQ(culling.lodEndDistancesSq[1], 1600.0f);
  // The band runs from the distance of a raised height to the level's end. 0.55 lies a tenth of
  // the way from 0.5 to 1, and 0.3 a fifth of the way from 0.25 to 0.5, matching the widths 0.1
  // and 0.2.
  EXPECT_NEAR(culling.fadeWidths[0], 20.0 - 10.0 / 0.55, 1e-4);
  EXPECT_NEAR(culling.fadeWidths[1], 40.0 - 10.0 / 0.3, 1e-4);
  // The same widths as plain decimals: 20 - 18.182 and 40 - 33.333.
  EXPECT_NEAR(culling.fadeWidths[0], 1.818, 1e-3);
  EXPECT_NEAR(culling.fadeWidths[1], 6.667, 1e-3);
  EXPECT_EQ(culling.continuousFadeLevels[0], 0);
  EXPECT_EQ(culling.continuousFadeLevels[1], 0);
  for (int k = 2; k < kMaxLodLevels; ++k) {
    EXPECT_EQ(culling.continuousFadeLevels[k], 0x7F);
    // Comparing the bits shows that not even one byte of the float was touched.
    uint32_t bits;
    std::memcpy(&bits, &culling.fadeWidths[k], 4);
    EXPECT_EQ(bits, 0x7F7F7F7Fu);
    std::memcpy(&bits, &data.screenRelativeTransitionHeights[k], 4);
    EXPECT_EQ(bits, 0x7F7F7F7Fu);
  }
}

TEST_P(LODGroupTest, ModeTwoFadesOnlyTheLastLevelsByDistance) {
  struct Case {
    int32_t levels;
    uint8_t flag;
    // Set on the last level only; the markers of the levels before it stay 0.
    int16_t lastMarker;
    // Expected value per level: 1 for a level that fades continuously by distance, 0 for one with
    // a fade band of its own.
    std::vector<uint8_t> continuous;
  };
  const Case cases[] = {
      {4, 0, 0, {1, 1, 1, 0}},  // only the last level fades
      {4, 1, 0, {1, 1, 1, 0}},  // the flag alone changes nothing
      {4, 0, 1, {1, 1, 1, 0}},  // nor the marker alone
      {4, 1, 1, {1, 1, 0, 0}},  // both: the last two levels fade
      {3, 1, 1, {1, 0, 0}},
      {2, 1, 1, {0, 0}},  // fewer than three levels: every level fades
      {1, 1, 1, {0}},
      {1, 0, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.levels << " levels, flag " << int(c.flag) << ", marker " << c.lastMarker);
    Pool pool(GetParam());
    GroupInput group{.fadeMode = 2, .lastLevelFlag = c.flag};
    for (int k = 0; k < c.levels; ++k) {
      // Halves the height per level: 0.5, 0.25, 0.125, 0.0625.
      group.heights.push_back(0.5f / float(1 << k));
      group.fadeWidths.push_back(0.25f);
    }
    group.markers.assign(c.levels, 0);
    group.markers.back() = c.lastMarker;
    Register(pool, GetParam(), {1}, {group});
    const LODGroupCullingData& culling = pool.Culling(0);
    for (int k = 0; k < c.levels; ++k) {
      EXPECT_EQ(culling.continuousFadeLevels[k], c.continuous[k]) << k;
      // The two kinds of fading exclude each other: a continuous level has no band, and the others
      // have a positive one.
      EXPECT_EQ(culling.fadeWidths[k] > 0.0f, c.continuous[k] == 0) << k;
      // For a continuous level the stored width is 0 too, although the input was 0.25.
      EXPECT_EQ(pool.Data(0).fadeTransitionWidths[k], c.continuous[k] ? 0.0f : 0.25f) << k;
    }
  }
}

TEST_P(LODGroupTest, NoCrossFadeLeavesEveryWidthAndCountAtZero) {
  // Turning cross-fading off for the job and giving the group mode 0 must each be enough to
  // suppress the bands and the count.
  for (auto [crossFade, mode] : {std::pair{false, 1}, std::pair{false, 2}, std::pair{true, 0}}) {
    SCOPED_TRACE(::testing::Message() << "crossFade " << crossFade << ", mode " << mode);
    Pool pool(GetParam());
    GroupInput group{.fadeMode = mode, .rendererCount = 4, .heights = {0.5f, 0.1f, 0.01f}, .fadeWidths = {0.3f, 0.3f, 0.3f}};
    int32_t total = 0;
    Register(pool, GetParam(), {1}, {group}, crossFade, &total);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(pool.Data(0).crossFadeRendererCount, 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(pool.Culling(0).fadeWidths[k], 0.0f);
      EXPECT_EQ(pool.Data(0).fadeTransitionWidths[k], 0.0f);
      // The continuous flags depend on the mode alone: in mode 2 they are set for the first two of
      // three levels even with cross-fading off.
      EXPECT_EQ(pool.Culling(0).continuousFadeLevels[k], mode == 2 && k < 2 ? 1 : 0);
    }
    // The last level ends at 10 / 0.01 = 1000. The comparison allows for rounding because 0.01f is
    // not exact.
    EXPECT_FLOAT_EQ(pool.Culling(0).lodEndDistancesSq[2], 1000.0f * 1000.0f);
  }
}

TEST_P(LODGroupTest, ZeroHeightsAndSizesAreStoredAsComputed) {
  Pool pool(GetParam());
  Register(pool, GetParam(), {1, 2}, {GroupInput{.size = 10, .heights = {0.0f}, .fadeWidths = {0.5f}},
                                      GroupInput{.size = 0, .heights = {0.0f}, .fadeWidths = {0.5f}}});
  EXPECT_EQ(pool.Culling(0).lodEndDistancesSq[0], INFINITY);
  // The end is infinite but the band's start is finite, so the difference stays infinite. Had the
  // raised height been 0 as well, infinity minus infinity would give NaN.
  EXPECT_EQ(pool.Culling(0).fadeWidths[0], INFINITY);
  // Size 0 over height 0 is 0 / 0, and the NaN is stored as it comes, not replaced.
  EXPECT_TRUE(std::isnan(pool.Culling(1).lodEndDistancesSq[0]));
  EXPECT_TRUE(std::isnan(pool.Culling(1).fadeWidths[0]));
}

TEST_P(LODGroupTest, ATransformUpdateRescalesTheStoredLevels) {
  Pool pool(GetParam());
  // With two levels in mode 2 and no flag, level 0 is continuous and level 1 has a band, so one
  // group covers both cases.
  const GroupInput fading{.size = 10, .fadeMode = 2, .heights = {0.5f, 0.25f}, .fadeWidths = {0.1f, 0.2f}};
  const GroupInput empty{.referencePoint = {7, 7, 7}, .size = 3};
  Register(pool, GetParam(), {30, 31}, {fading, empty});
  // A copy, because the job overwrites the record in place.
  const LODGroupCullingData before = pool.Culling(0);
  // The order differs from registration and 999 is unknown, so records must be found through the
  // map, not by position. The unknown ID is skipped.
  std::vector<EntityId> ids = {31, 999, 30};
  std::vector<float3> points = {{-1, -2, -3}, {9, 9, 9}, {1, 1, 1}};
  std::vector<float> sizes = {6, 100, 20};
  UpdateLODGroupTransformsJobData data{};
  data.lodGroupDataHash = pool.pool.lodGroupDataHash;
  data.lodGroupIDs = ArrayView(ids);
  data.worldReferencePoints = ArrayView(points);
  data.worldSpaceSizes = ArrayView(sizes);
  data.crossFadeEnabled = 1;
  data.lodGroupsData = pool.pool.lodGroupsData;
  data.lodGroupCullingData = pool.pool.lodGroupCullingData;
  ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupTransformsJob, data, 3, {.threads = 2, .variant = GetParam()}));
  // Group 31 has no levels: only its point and size change.
  const LODGroupCullingData& moved = pool.Culling(1);
  EXPECT_EQ(moved.worldSpaceSize, 6.0f);
  EXPECT_EQ(moved.worldReferencePoint.x, -1.0f);
  EXPECT_EQ(moved.lodCount, 0);
  // Group 30: distances follow the new size; the continuous level keeps no band.
  const LODGroupCullingData& rescaled = pool.Culling(0);
  EXPECT_EQ(rescaled.worldSpaceSize, 20.0f);
  // The heights are unchanged, so 20 / 0.5 = 40 and 20 / 0.25 = 80, squared 1600 and 6400.
  EXPECT_EQ(rescaled.lodEndDistancesSq[0], 1600.0f);
  EXPECT_EQ(rescaled.lodEndDistancesSq[1], 6400.0f);
  EXPECT_EQ(rescaled.fadeWidths[0], 0.0f);
  EXPECT_EQ(before.fadeWidths[0], 0.0f);
  // Both ends of the band scale with the size, so going from 10 to 20 doubles its width.
  EXPECT_NEAR(rescaled.fadeWidths[1], 2 * before.fadeWidths[1], 1e-4);
  EXPECT_EQ(pool.Length(), 2);

  // Without cross-fading every band closes; an empty map changes nothing.
  data.crossFadeEnabled = 0;
  ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupTransformsJob, data, 3, {.threads = 2, .variant = GetParam()}));
  EXPECT_EQ(pool.Culling(0).fadeWidths[1], 0.0f);
  // Releasing both groups empties the map, while their records stay in the lists.
  pool.Free({30, 31});
  // New sizes make sure that a stray write would change the record; repeating the old ones could
  // hide it.
  sizes = {1, 1, 1};
  data.worldSpaceSizes = ArrayView(sizes);
  // Taken after the release, so that the comparison covers only what the job does.
  const LODGroupCullingData kept = pool.Culling(0);
  ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupTransformsJob, data, 3, {.threads = 2, .variant = GetParam()}));
  EXPECT_EQ(std::memcmp(&kept, &pool.Culling(0), sizeof kept), 0);
}

// Many groups on 8 workers: one atomic total, records as a serial run makes
// them; then every group moves, again on 8 workers against a serial run.
TEST_P(LODGroupTest, ConcurrentUpdateOfManyGroupsSumsTheCrossFadeTotalOnce) {
  constexpr int kGroups = 20000;
  const auto groups = RandomGroups(kGroups, 5);
  std::vector<EntityId> ids(kGroups);
  for (int i = 0; i < kGroups; ++i) ids[i] = 1000 + 3 * i;
  int32_t expected = 0;
  // Groups in mode 0 do not cross-fade, so their renderers must be missing from the total.
  for (const GroupInput& g : groups) expected += g.fadeMode == 0 ? 0 : g.rendererCount;

  Pool serial(GetParam(), kGroups), parallel(GetParam(), kGroups);
  const auto records = serial.Allocate(ids);
  // Both pools must hand out the same indices, or the byte comparisons below would set different
  // groups side by side.
  EXPECT_EQ(parallel.Allocate(ids), records);
  // Each run needs its own inputs, because the job adds into the total stored there.
  UpdateInputs serialInputs(groups, records), parallelInputs(groups, records);
  auto serialData = serialInputs.JobData(serial, true);
  auto parallelData = parallelInputs.JobData(parallel, true);
  ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupDataJob, serialData, kGroups, {.threads = 1, .batch = kGroups, .variant = GetParam()}));
  // Batches of 3 spread neighbouring records over different workers, and empty ranges mixed in
  // must change nothing.
  ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupDataJob, parallelData, kGroups, {.threads = 8, .batch = 3, .emptyRanges = 5, .variant = GetParam()}));
  EXPECT_EQ(serialInputs.total, expected);
  EXPECT_EQ(parallelInputs.total, expected);
  EXPECT_EQ(std::memcmp(serial.pool.lodGroupsData.list->data, parallel.pool.lodGroupsData.list->data,
                        sizeof(LODGroupData) * kGroups),
            0);
  EXPECT_EQ(std::memcmp(serial.pool.lodGroupCullingData.list->data, parallel.pool.lodGroupCullingData.list->data,
                        sizeof(LODGroupCullingData) * kGroups),
            0);

  std::vector<float3> points(kGroups);
  std::vector<float> sizes(kGroups);
  for (int i = 0; i < kGroups; ++i) {
    points[i] = {float(i % 97) - 40, float(i % 13), float(i % 89) * 0.5f};
    // Sizes run from 0.5 to 30.5 and are never 0, which keeps NaN out of the records.
    sizes[i] = 0.5f + float(i % 31);
  }
  for (Pool* pool : {&serial, &parallel}) {
    UpdateLODGroupTransformsJobData move{};
    move.lodGroupDataHash = pool->pool.lodGroupDataHash;
    move.lodGroupIDs = ArrayView(ids);
    move.worldReferencePoints = ArrayView(points);
    move.worldSpaceSizes = ArrayView(sizes);
    move.crossFadeEnabled = 1;
    move.lodGroupsData = pool->pool.lodGroupsData;
    move.lodGroupCullingData = pool->pool.lodGroupCullingData;
    // The serial pool gets the whole range as one batch on one thread, which makes it the
    // reference for the other.
    const host::ParallelOptions options =
        pool == &serial ? host::ParallelOptions{.threads = 1, .batch = kGroups, .variant = GetParam()}
                        : host::ParallelOptions{.threads = 8, .batch = 5, .emptyRanges = 3, .variant = GetParam()};
    ASSERT_TRUE(host.jobs.Run(entries::UpdateLODGroupTransformsJob, move, kGroups, options));
  }
  EXPECT_EQ(std::memcmp(serial.pool.lodGroupCullingData.list->data, parallel.pool.lodGroupCullingData.list->data,
                        sizeof(LODGroupCullingData) * kGroups),
            0);
}

TEST(LODGroupVariants, BothVariantsWriteTheSameRecords) {
  // With a single variant there is nothing to compare.
  if (Variants().size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
  const auto groups = RandomGroups(3000, 11);
  std::vector<EntityId> ids(groups.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(i) + 1;
  std::vector<std::vector<uint8_t>> results;
  for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
    Pool pool(variant);
    const auto records = pool.Allocate(ids);
    // The job leaves levels beyond a group's count untouched, so the records are cleared first to
    // keep leftover bytes from differing between the pools.
    std::memset(pool.pool.lodGroupsData.list->data, 0, sizeof(LODGroupData) * ids.size());
    std::memset(pool.pool.lodGroupCullingData.list->data, 0, sizeof(LODGroupCullingData) * ids.size());
    UpdateInputs inputs(groups, records);
    auto data = inputs.JobData(pool, true);
    ASSERT_TRUE(TheHost().jobs.Run(entries::UpdateLODGroupDataJob, data, int32_t(groups.size()), {.threads = 4, .batch = 16, .variant = variant}));
    // Then move every group to a new size.
    std::vector<float> sizes(ids.size());
    // Sizes run from 1 to about 36.5 and repeat after 97 groups.
    for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = 1.0f + float(i % 97) * 0.37f;
    std::vector<float3> points(ids.size(), float3{1, 2, 3});
    UpdateLODGroupTransformsJobData move{};
    move.lodGroupDataHash = pool.pool.lodGroupDataHash;
    move.lodGroupIDs = ArrayView(ids);
    move.worldReferencePoints = ArrayView(points);
    move.worldSpaceSizes = ArrayView(sizes);
    move.crossFadeEnabled = 1;
    move.lodGroupsData = pool.pool.lodGroupsData;
    move.lodGroupCullingData = pool.pool.lodGroupCullingData;
    ASSERT_TRUE(TheHost().jobs.Run(entries::UpdateLODGroupTransformsJob, move, int32_t(ids.size()), {.threads = 4, .batch = 16, .variant = variant}));
    const auto* bytes = reinterpret_cast<const uint8_t*>(pool.pool.lodGroupCullingData.list->data);
    // The bytes are copied out because the pool is disposed of at the end of this iteration.
    results.emplace_back(bytes, bytes + sizeof(LODGroupCullingData) * ids.size());
    const auto* dataBytes = reinterpret_cast<const uint8_t*>(pool.pool.lodGroupsData.list->data);
    results.back().insert(results.back().end(), dataBytes, dataBytes + sizeof(LODGroupData) * ids.size());
  }
  // Comparing bytes allows no tolerance: a difference in the last bit of one float between the
  // variants fails the test.
  EXPECT_TRUE(results[0] == results[1]);
}

}  // namespace
}  // namespace skarp::test
