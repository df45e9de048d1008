// The LOD group pool with the entries of one variant, and the per-group
// inputs of UpdateLODGroupDataJob: shared by the LOD group tests and the
// variant differential run.
#pragma once
#include <random>
#include <vector>

#include "integration/hash_maps.h"
#include "integration/instance_tables.h"
#include "test_support.h"

namespace skarp::test::lod {

// Wraps a host LOD group pool so that tests can allocate, release and inspect its records through
// one variant's entries. Group descriptions are flattened into the parallel arrays the update job
// reads, and JobData joins those arrays with the pool's record lists. Records must be allocated
// first, because JobData captures the lists' current pointers and length. The job data only
// borrows from the pool and the inputs, so both must outlive the run.
struct Pool {
  host::LODGroupPool pool;
  AllocateOrGetLODGroupDataInstancesFn allocate;
  FreeLODGroupDataFn free;

  Pool(Variant variant, int32_t capacity = 0)
      : pool(host::CreateLODGroupPool(capacity)),
        allocate(entries::AllocateOrGetLODGroupDataInstances.Function(variant)),
        free(entries::FreeLODGroupData.Function(variant)) {}
  ~Pool() { host::DisposeLODGroupPool(pool); }

  // Returns the record indices; *sum receives the entry's result.
  std::vector<GPUInstanceIndex> Allocate(const std::vector<EntityId>& ids, int32_t* sum = nullptr) {
    // No record has index -2, so a slot the entry fails to write stands out.
    std::vector<GPUInstanceIndex> indices(ids.size(), -2);
    auto idView = ArrayView(ids);
    NativeArray<GPUInstanceIndex> out{indices.data(), static_cast<int32_t>(indices.size()), {}};
    // The lists and the map go in by address because the entry changes them: new groups lengthen
    // the lists and enter the map. The result adds up the cross-fade renderer counts of groups
    // that were already registered.
    const int32_t result = allocate(&idView, &pool.lodGroupsData, &pool.lodGroupCullingData, &pool.lodGroupDataHash,
                                    &pool.freeLODGroupDataHandles, &out);
    if (sum) *sum = result;
    return indices;
  }
  // Returns the sum of the released groups' cross-fade renderer counts; unknown IDs add 0. The
  // record lists keep their length, and the freed indices go on the free list.
  int32_t Free(const std::vector<EntityId>& ids) {
    auto idView = ArrayView(ids);
    return free(&idView, &pool.lodGroupsData, &pool.lodGroupDataHash, &pool.freeLODGroupDataHandles);
  }
  // The reference points into the list's buffer, so fetch it again after an Allocate that may have
  // grown the list.
  LODGroupData& Data(int32_t x) { return pool.lodGroupsData.list->data[x]; }
  LODGroupCullingData& Culling(int32_t x) { return pool.lodGroupCullingData.list->data[x]; }
  int32_t Length() const { return pool.lodGroupsData.list->length; }
};

// The per-group and per-level inputs of UpdateLODGroupDataJob, kept together.
struct GroupInput {
  float3 referencePoint{1, 2, 3};
  float size = 10;
  int32_t fadeMode = 1;
  int16_t rendererCount = 5;
  uint8_t lastLevelFlag = 0;
  uint8_t forcedMask = 0;
  std::vector<float> heights;
  // Needs as many entries as heights, because one offset and one count per group address both.
  std::vector<float> fadeWidths;
  std::vector<int16_t> markers;  // empty: all 0
};

struct UpdateInputs {
  std::vector<GPUInstanceIndex> instances;
  std::vector<int32_t> offsets, counts, modes;
  std::vector<float3> points;
  std::vector<float> sizes;
  std::vector<int16_t> rendererCounts;
  std::vector<uint8_t> flags, masks;
  std::vector<int16_t> markers;
  std::vector<float> heights, fadeWidths;
  // The job adds to this through a pointer, so it starts at 0 and collects the sum over all groups
  // of a run.
  int32_t total = 0;

  // Entry i of records is the pool index that groups[i] is written to, so both must have the same
  // order and size.
  UpdateInputs(const std::vector<GroupInput>& groups, const std::vector<GPUInstanceIndex>& records) {
    instances = records;
    for (const GroupInput& g : groups) {
      // Taken before the group's levels are appended: groups of 2 and 3 levels get offsets 0 and
      // 2.
      offsets.push_back(int32_t(heights.size()));
      counts.push_back(int32_t(g.heights.size()));
      modes.push_back(g.fadeMode);
      points.push_back(g.referencePoint);
      sizes.push_back(g.size);
      rendererCounts.push_back(g.rendererCount);
      flags.push_back(g.lastLevelFlag);
      masks.push_back(g.forcedMask);
      heights.insert(heights.end(), g.heights.begin(), g.heights.end());
      fadeWidths.insert(fadeWidths.end(), g.fadeWidths.begin(), g.fadeWidths.end());
      std::vector<int16_t> m = g.markers;
      // Pads or cuts the markers to the level count, so that the shared offsets fit this array
      // too.
      m.resize(g.heights.size(), 0);
      markers.insert(markers.end(), m.begin(), m.end());
    }
  }

  UpdateLODGroupDataJobData JobData(Pool& pool, bool crossFade) {
    UpdateLODGroupDataJobData data{};
    data.lodGroupInstances = ArrayView(instances);
    data.lodOffsets = ArrayView(offsets);
    data.lodCounts = ArrayView(counts);
    data.fadeModes = ArrayView(modes);
    data.worldReferencePoints = ArrayView(points);
    data.worldSpaceSizes = ArrayView(sizes);
    data.rendererCounts = ArrayView(rendererCounts);
    data.lastLevelFlags = ArrayView(flags);
    data.forcedLodMasks = ArrayView(masks);
    data.lodMarkers = ArrayView(markers);
    data.lodScreenRelativeHeights = ArrayView(heights);
    data.lodFadeWidths = ArrayView(fadeWidths);
    data.crossFadeEnabled = crossFade;
    data.lodGroupsData = {pool.pool.lodGroupsData.list->data, pool.Length(), {}};
    data.lodGroupCullingData = {pool.pool.lodGroupCullingData.list->data, pool.Length(), {}};
    // Points into this object, which therefore must not be moved or destroyed while the job runs.
    data.crossFadeRendererTotal = &total;
    return data;
  }
};

// Groups of 1 to 8 levels with every fade mode, drawn from the seed.
inline std::vector<GroupInput> RandomGroups(int count, uint32_t seed) {
  // Everything comes from one generator, so the order of the draws is part of the result: an extra
  // draw changes all later values for the same seed.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<GroupInput> groups(count);
  for (GroupInput& g : groups) {
    g.referencePoint = {unit(random) * 100, unit(random) * 100, unit(random) * 100};
    g.size = 0.5f + unit(random) * 50;
    g.fadeMode = int32_t(random() % 3);
    g.rendererCount = int16_t(random() % 20);
    g.lastLevelFlag = uint8_t(random() % 2);
    // About one group in four gets a random mask; the others get 0, and then no second number is
    // drawn.
    g.forcedMask = uint8_t(random() % 4 == 0 ? random() % 256 : 0);
    const int levels = 1 + int(random() % 8);
    float h = 0.9f;
    for (int k = 0; k < levels; ++k) {
      // Each height is 0.3 to 0.8 times the one before, so the levels fall strictly and stay above
      // 0. The first lies between 0.27 and 0.72.
      h *= 0.3f + 0.5f * unit(random);
      g.heights.push_back(h);
      g.fadeWidths.push_back(unit(random));
      g.markers.push_back(int16_t(random() % 2));
    }
  }
  return groups;
}

}  // namespace skarp::test::lod
