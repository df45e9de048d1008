// Instance allocation and release through the exported entries: handles,
// rows, reference counts, the renderer-group multi-map and the per-camera
// rows, checked case by case and against a model over random sequences.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "integration/hash_maps.h"
#include "integration/instance_tables.h"
#include "test_support.h"

namespace skarp::test {
namespace {

constexpr InstanceHandle kInvalid = kInvalidInstanceHandle;
// As a group's packed renderer value, this makes the group draw odd handles from the alternate
// allocator.
constexpr uint32_t kAlternate = kPackedRendererAlternateKind;
constexpr int32_t kCamera = 7;

// The tables plus the three entries of one variant.
struct Scene {
  host::InstanceTables tables;
  ReallocateInstancesFn reallocate;
  FreeInstancesFn freeInstances;
  FreeRendererGroupInstancesFn freeGroups;

  // Without camera keys the tables track one camera, kCamera.
  Scene(Variant variant, host::InstanceTablesOptions options = {}, bool anyCamera = true)
      : tables(host::CreateInstanceTables(options.cameraKeys.empty() && anyCamera ? WithCamera(options) : options)),
        reallocate(entries::ReallocateInstances.Function(variant)),
        freeInstances(entries::FreeInstances.Function(variant)),
        freeGroups(entries::FreeRendererGroupInstances.Function(variant)) {}
  // The tables are released here, before the fixture looks for leaks, so a test must not keep
  // pointers into them beyond the scene's scope.
  ~Scene() { host::DisposeInstanceTables(tables); }

  // Takes the options by value, so the caller's copy keeps its empty key list.
  static host::InstanceTablesOptions WithCamera(host::InstanceTablesOptions options) {
    options.cameraKeys = {kCamera};
    return options;
  }

  // Groups with explicit offsets into `handles`.
  void Reallocate(const std::vector<EntityId>& ids, const std::vector<uint32_t>& packed,
                  const std::vector<int32_t>& offsets, const std::vector<int32_t>& counts,
                  std::vector<InstanceHandle>& handles, bool implicit = false) {
    auto idView = ArrayView(ids), offsetView = ArrayView(offsets), countView = ArrayView(counts);
    auto packedView = ArrayView(packed);
    // The view points into the caller's vector, so handles written by the entry come back through
    // it. The vector must already have a slot for each requested instance, since a view cannot
    // grow it.
    NativeArray<InstanceHandle> handleView{handles.data(), static_cast<int32_t>(handles.size()), {}};
    reallocate(implicit ? 1 : 0, &idView, &packedView, &offsetView, &countView, &tables.allocators,
               &tables.instanceData, &tables.perCamera, &tables.sharedData, &handleView,
               &tables.rendererGroupInstances);
    // The renderer data update then writes each group's id into its shared
    // row; releasing single instances finds their map entries through it.
    for (size_t i = 0; i < ids.size(); ++i) {
      // With implicit indices the offset array may be empty, so group i's slot is i itself.
      const int32_t first = implicit ? int32_t(i) : offsets[i];
      // The order of the tests matters. An implicit call may pass no counts at all, and a group
      // with count zero may have an offset equal to the size of `handles`, where reading a slot
      // would run past the end.
      if ((implicit || counts[i] > 0) && handles[first] != kInvalid) {
        // One write per group is enough because all its instances refer to the same shared row;
        // the first handle leads to it.
        tables.sharedData.rendererGroupIDs.data[SharedRowOf(SharedOf(handles[first]))] = ids[i];
      }
    }
  }
  // One group: its handles in, its handles out.
  std::vector<InstanceHandle> Reallocate(EntityId id, int32_t count, std::vector<InstanceHandle> handles = {},
                                         uint32_t packed = 0) {
    // Slots beyond the handles passed in become Invalid, which asks for new instances: count 3
    // with one handle passes that handle and two Invalid slots. A negative count is passed on
    // unchanged, but with an empty handle vector.
    handles.resize(std::max(count, 0), kInvalid);
    Reallocate({id}, {packed}, {0}, {count}, handles);
    return handles;
  }
  void Free(const std::vector<InstanceHandle>& handles) {
    auto view = ArrayView(handles);
    freeInstances(&view, &tables.allocators, &tables.instanceData, &tables.perCamera, &tables.sharedData,
                  &tables.rendererGroupInstances);
  }
  void FreeGroups(const std::vector<EntityId>& ids) {
    auto view = ArrayView(ids);
    freeGroups(&view, &tables.allocators, &tables.instanceData, &tables.perCamera, &tables.sharedData,
               &tables.rendererGroupInstances);
  }

  // --- reading the tables ---
  int32_t InstanceCount() const { return tables.instanceData.instanceCount.data[0]; }
  int32_t SharedCount() const { return tables.sharedData.instanceCount.data[0]; }
  int32_t PerCameraCount() const { return tables.perCamera.instanceCount.data[0]; }
  std::vector<int32_t> InstanceIndices() const { return host::ListContents(tables.instanceData.instanceIndices); }
  // The handle is a direct index into the list, with no range check here, so it must be below the
  // list's length. A released handle yields -1.
  int32_t RowOf(InstanceHandle h) const { return tables.instanceData.instanceIndices.list->data[h]; }
  int32_t SharedRowOf(SharedInstanceHandle s) const { return tables.sharedData.instanceIndices.list->data[s]; }
  // Needs a live handle, because a row of -1 would index in front of the array.
  SharedInstanceHandle SharedOf(InstanceHandle h) const { return tables.instanceData.sharedInstances.data[RowOf(h)]; }
  // Goes from shared handle to row first; the two differ once a removal has moved the last shared
  // row into a gap.
  int32_t RefCount(SharedInstanceHandle s) const { return tables.sharedData.refCounts.data[SharedRowOf(s)]; }
  std::vector<int32_t> FreeList(const InstanceAllocator& allocator) const {
    return host::ListContents(allocator.freeList);
  }
  // The group's handles in the map's iteration order.
  std::vector<InstanceHandle> GroupEntries(EntityId id) const {
    std::vector<InstanceHandle> handles;
    const UnsafeParallelHashMapData* map = tables.rendererGroupInstances.data;
    // A map whose storage has not been allocated yet has no bucket array to index.
    if (!map->buckets) return handles;
    // The mask picks the bucket, and a negative index ends its chain. Different ids can share a
    // chain, for example 1 and 9 under a mask of 7, so each key is compared before its value is
    // taken.
    for (int32_t i = map->buckets[id & map->bucketMask]; i >= 0; i = map->next[i]) {
      if (reinterpret_cast<const EntityId*>(map->keys)[i] == id) {
        handles.push_back(reinterpret_cast<const InstanceHandle*>(map->values)[i]);
      }
    }
    return handles;
  }
  // Dereferences the lookup result directly, so it is only for scenes that track kCamera, not for
  // those built with their own keys or with no camera.
  PerCameraInstanceArrays& Camera() const { return *host::FindCamera(tables.perCamera, kCamera); }
};

// For comparisons where the map's iteration order must not matter.
std::vector<InstanceHandle> Sorted(std::vector<InstanceHandle> v) {
  std::sort(v.begin(), v.end());
  return v;
}

using InstanceAllocationTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(InstanceAllocationTest);

TEST_P(InstanceAllocationTest, NewGroupGetsOneSharedRowAndEvenHandlesInOrder) {
  Scene scene(GetParam());
  const auto handles = scene.Reallocate(11, 3);
  EXPECT_EQ(handles, (std::vector<InstanceHandle>{0, 2, 4}));
  EXPECT_EQ(scene.InstanceCount(), 3);
  EXPECT_EQ(scene.PerCameraCount(), 3);
  EXPECT_EQ(scene.SharedCount(), 1);
  // The list is indexed by handle: 0, 2 and 4 lead to rows 0, 1 and 2, and the odd entries stay at
  // -1 because no such handle was issued.
  EXPECT_EQ(scene.InstanceIndices(), (std::vector<int32_t>{0, -1, 1, -1, 2}));
  const SharedInstanceHandle s = scene.SharedOf(0);
  EXPECT_EQ(s, 0);
  for (InstanceHandle h : handles) EXPECT_EQ(scene.SharedOf(h), s);
  EXPECT_EQ(scene.RefCount(s), 3);
  // The fresh shared row holds its defaults.
  const CPUSharedInstanceData& shared = scene.tables.sharedData;
  EXPECT_EQ(shared.lodGroupAndMasks.data[0], kNoLodGroup);
  EXPECT_EQ(shared.meshIDs.data[0], 0);
  EXPECT_EQ(shared.meshLodInfos.data[0].levelCount, 0);
  EXPECT_EQ(shared.flags.data[0].instanceFlags, 0);
  EXPECT_EQ(Sorted(scene.GroupEntries(11)), handles);
  // The counter counts handles issued, not the largest value: three of them reach handle 4.
  EXPECT_EQ(scene.tables.allocators.standardAllocator.counter.data[0], 3);
}

TEST_P(InstanceAllocationTest, Bit19GivesOddHandlesFromTheAlternateAllocator) {
  Scene scene(GetParam());
  // The alternate allocator issues 2 * n + 1, so its first three values are 1, 3 and 5.
  EXPECT_EQ(scene.Reallocate(5, 3, {}, kAlternate), (std::vector<InstanceHandle>{1, 3, 5}));
  EXPECT_EQ(scene.tables.allocators.alternateAllocator.counter.data[0], 3);
  EXPECT_EQ(scene.tables.allocators.standardAllocator.counter.data[0], 0);
  // Released odd handles go back to the alternate allocator, last in first out.
  scene.Free({3, 1});
  // The list keeps the order of release, and the next allocation pops from its end, which is why 1
  // precedes 3 below.
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.alternateAllocator), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(scene.Reallocate(6, 2, {}, kAlternate), (std::vector<InstanceHandle>{1, 3}));
  // The plain group still starts at 0, since the odd handles did not advance the standard
  // allocator's counter.
  EXPECT_EQ(scene.Reallocate(7, 1), (std::vector<InstanceHandle>{0}));
}

TEST_P(InstanceAllocationTest, HandleFortyGrowsTheIndexListToFortyOneEntriesOfCapacitySixtyFour) {
  Scene scene(GetParam());
  scene.tables.allocators.standardAllocator.counter.data[0] = 20;  // next issue: 2 * 20
  EXPECT_EQ(scene.Reallocate(1, 1), (std::vector<InstanceHandle>{40}));
  const UnsafeList<int32_t>& indices = *scene.tables.instanceData.instanceIndices.list;
  // Handle 40 needs entry 40, hence length 41, and the capacity is rounded up to the next power of
  // two.
  EXPECT_EQ(indices.length, 41);
  EXPECT_EQ(indices.capacity, 64);
  // The growth must fill the skipped entries 0 to 39 with -1; anything else there could make a
  // handle that was never issued look live.
  std::vector<int32_t> expected(41, -1);
  expected[40] = 0;
  EXPECT_EQ(scene.InstanceIndices(), expected);
  // Removing the only row leaves the table empty.
  scene.Free({40});
  EXPECT_EQ(scene.InstanceCount(), 0);
  // Release resets the entry but does not shorten the list, so index 40 can still be read.
  EXPECT_EQ(scene.InstanceIndices()[40], -1);
  EXPECT_EQ(scene.SharedCount(), 0);
}

TEST_P(InstanceAllocationTest, SurplusInstancesAreReleasedInMapOrderWithoutAllocating) {
  Scene scene(GetParam());
  const auto handles = scene.Reallocate(9, 3);
  // The survivors are chosen by the map's order, so the expectations are built from this list and
  // not from the order in which the handles were issued.
  const auto order = scene.GroupEntries(9);
  ASSERT_EQ(order.size(), 3u);
  const auto standardIssued = scene.tables.allocators.standardAllocator.counter.data[0];
  EXPECT_EQ(scene.Reallocate(9, 1, {order[0]}), (std::vector<InstanceHandle>{order[0]}));
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.PerCameraCount(), 1);
  EXPECT_EQ(scene.RefCount(scene.SharedOf(order[0])), 1);
  EXPECT_EQ(scene.GroupEntries(9), (std::vector<InstanceHandle>{order[0]}));
  EXPECT_EQ(scene.tables.allocators.standardAllocator.counter.data[0], standardIssued);
  // The surplus handles are pushed in map order, which decides the order in which they are issued
  // again below.
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.standardAllocator), (std::vector<int32_t>{order[1], order[2]}));
  EXPECT_EQ(scene.InstanceIndices()[order[1]], -1);
  EXPECT_EQ(scene.InstanceIndices()[order[2]], -1);
  // Growing again keeps the listed survivor and adds new rows.
  const auto grown = scene.Reallocate(9, 3, {order[0]});
  // The free list held order[1] then order[2], so popping from the end gives order[2] first.
  EXPECT_EQ(grown, (std::vector<InstanceHandle>{order[0], order[2], order[1]}));
  EXPECT_EQ(scene.RefCount(scene.SharedOf(order[0])), 3);
  EXPECT_EQ(scene.SharedCount(), 1);
  (void)handles;
}

TEST_P(InstanceAllocationTest, ShrinkingWritesTheSurvivorsWhateverTheSlotsListed) {
  Scene scene(GetParam());
  scene.Reallocate(9, 4);
  const auto order = scene.GroupEntries(9);
  // Listing the handle that comes last in the map's order, and Invalid.
  const auto shrunk = scene.Reallocate(9, 2, {order[3], kInvalid});
  // The slots are overwritten: order[3] was listed but is released, and the first two entries in
  // map order take its place. A caller must therefore read its handles back after shrinking a
  // group.
  EXPECT_EQ(shrunk, (std::vector<InstanceHandle>{order[0], order[1]}));
  EXPECT_EQ(scene.InstanceCount(), 2);
  EXPECT_EQ(scene.RefCount(scene.SharedOf(order[0])), 2);
  // Shrinking issues nothing new, so the counter stays at the 4 handles of the first call.
  EXPECT_EQ(scene.tables.allocators.standardAllocator.counter.data[0], 4);
  for (InstanceHandle h : shrunk) EXPECT_GE(scene.RowOf(h), 0);
  EXPECT_EQ(scene.InstanceIndices()[order[3]], -1);
}

TEST_P(InstanceAllocationTest, CountZeroReleasesAGroupOrPassesOneSharedHandleThrough) {
  {
    Scene empty(GetParam());
    empty.Reallocate(3, 0);  // the shared counter advances, the handle ends on the free list
    EXPECT_EQ(empty.tables.allocators.sharedAllocator.counter.data[0], 1);
    EXPECT_EQ(empty.FreeList(empty.tables.allocators.sharedAllocator), (std::vector<int32_t>{0}));
    EXPECT_EQ(empty.SharedCount(), 0);
    EXPECT_EQ(empty.InstanceCount(), 0);
    EXPECT_TRUE(empty.GroupEntries(3).empty());
  }
  Scene scene(GetParam());
  scene.Reallocate(1, 2);
  scene.Reallocate(2, 1);
  // Group 1 has shared handle 0 in row 0, and group 2 has shared handle 1 in row 1.
  EXPECT_EQ(scene.SharedCount(), 2);
  scene.Reallocate(1, 0);  // existing group: every instance and the shared row go
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.SharedCount(), 1);
  EXPECT_TRUE(scene.GroupEntries(1).empty());
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.sharedAllocator), (std::vector<int32_t>{0}));
  // Group 2's shared row moved into row 0.
  EXPECT_EQ(scene.SharedRowOf(1), 0);
  EXPECT_EQ(scene.RefCount(1), 1);

  const auto indicesBefore = scene.InstanceIndices();
  scene.Reallocate(3, 0);  // new group: its fresh shared handle goes straight back
  EXPECT_EQ(scene.InstanceIndices(), indicesBefore);
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.SharedCount(), 1);
  // The new group took handle 0 from the free list and gave it back, so the counter stays at the
  // two shared handles issued before.
  EXPECT_EQ(scene.tables.allocators.sharedAllocator.counter.data[0], 2);
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.sharedAllocator), (std::vector<int32_t>{0}));
  scene.FreeGroups({2});
  scene.Reallocate(5, 0);
  // Freeing group 2 pushed 1 behind 0. The empty group 5 then popped 1 and pushed it again, which
  // leaves the list as it was.
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.sharedAllocator), (std::vector<int32_t>{0, 1}));
}

TEST_P(InstanceAllocationTest, FreeInstancesSkipsInvalidNeverIssuedAndRepeatedHandles) {
  Scene scene(GetParam());
  const auto handles = scene.Reallocate(3, 2);  // 0, 2
  // Only the first 2 releases anything. Its index entry is -1 afterwards, so the repeats find a
  // dead handle, while 6 and 1000 lie beyond the three entries of the index list.
  scene.Free({kInvalid, 1000, 6, 2, 2, -5, 2});
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.PerCameraCount(), 1);
  EXPECT_EQ(scene.RefCount(scene.SharedOf(0)), 1);
  EXPECT_EQ(scene.GroupEntries(3), (std::vector<InstanceHandle>{0}));
  // Handle 2 must be listed once, since a second copy would later give the same handle to two
  // instances.
  EXPECT_EQ(scene.FreeList(scene.tables.allocators.standardAllocator), (std::vector<int32_t>{2}));
  // A handle whose entry names a row beyond the count, or a row of another
  // handle, is not live either.
  scene.Reallocate(4, 1);  // reuses 2 at row 1
  scene.Free({0});         // row 1 moves to row 0
  int32_t* indices = scene.tables.instanceData.instanceIndices.list->data;
  // The entry leads to a row within the count, but that row names handle 2. The link from row back
  // to handle has to agree before a handle counts as live.
  indices[0] = 0;  // row 0 holds handle 2
  indices[4] = 1;  // beyond the count
  scene.Free({0, 4});
  // The forged entries are reset so that the tables are consistent again for the release of handle
  // 2.
  indices[0] = indices[4] = -1;
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.RowOf(2), 0);
  // The last instance removes the shared row.
  EXPECT_EQ(scene.SharedCount(), 1);
  // This takes the group's reference count from 1 to 0, and that is what removes the shared row.
  scene.Free({2});
  EXPECT_EQ(scene.SharedCount(), 0);
  EXPECT_EQ(scene.InstanceCount(), 0);
  (void)handles;
}

TEST_P(InstanceAllocationTest, FreeRendererGroupReleasesAllItsInstancesAndTheSharedRow) {
  Scene scene(GetParam());
  scene.Reallocate(8, 2);
  const auto kept = scene.Reallocate(9, 1);
  const auto indicesBefore = scene.InstanceIndices();
  scene.FreeGroups({77});  // no entries: nothing changes
  EXPECT_EQ(scene.InstanceIndices(), indicesBefore);
  EXPECT_EQ(scene.SharedCount(), 2);
  scene.FreeGroups({8});
  EXPECT_EQ(scene.InstanceCount(), 1);
  EXPECT_EQ(scene.PerCameraCount(), 1);
  EXPECT_EQ(scene.SharedCount(), 1);
  EXPECT_TRUE(scene.GroupEntries(8).empty());
  // Group 9 started in row 2, behind the two rows of group 8. Whichever of those goes first,
  // moving the last row into the gap brings it to row 0.
  EXPECT_EQ(scene.RowOf(kept[0]), 0);
  EXPECT_EQ(scene.RefCount(scene.SharedOf(kept[0])), 1);
  // Sorted because the release order follows the map's chain, which this test does not fix.
  EXPECT_EQ(Sorted(scene.FreeList(scene.tables.allocators.standardAllocator)), (std::vector<int32_t>{0, 2}));
}

TEST_P(InstanceAllocationTest, ImplicitIndicesGiveGroupIOneInstanceInSlotI) {
  Scene scene(GetParam());
  std::vector<InstanceHandle> handles = {kInvalid, kInvalid, kInvalid};
  // The offset and count arrays are not read.
  scene.Reallocate({4, 5, 6}, {0, kAlternate, 0}, {}, {}, handles, true);
  // The standard allocator supplies 0 and 2 for the first and third group, and the alternate one
  // supplies 1 for the second.
  EXPECT_EQ(handles, (std::vector<InstanceHandle>{0, 1, 2}));
  EXPECT_EQ(scene.SharedCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scene.GroupEntries(4 + i), (std::vector<InstanceHandle>{handles[i]}));
    EXPECT_EQ(scene.RefCount(scene.SharedOf(handles[i])), 1);
  }
}

TEST_P(InstanceAllocationTest, RemovalMovesTheLastRowWithAllItsDataAndPerCameraBytes) {
  Scene scene(GetParam());
  const auto handles = scene.Reallocate(1, 3);  // rows 0, 1, 2
  CPUInstanceData& table = scene.tables.instanceData;
  PerCameraInstanceArrays& camera = scene.Camera();
  // Each row gets its own values in each array, so a row that is moved only in part shows up as a
  // mix of two rows.
  for (int32_t d = 0; d < 3; ++d) {
    table.worldAABBs.data[d] = {{float(d), 0, 0}, {1, 1, 1}};
    table.tetrahedronIndices.data[d] = 100 + d;
    table.meshLodSettings.data[d] = {d, 0.5f * d};
    camera.storedMeshLods.data[d] = uint8_t(10 + d);
    camera.meshLodTransitions.data[d] = uint8_t(20 + d);
  }
  // Row 2 carries every bit, row 0 none.
  for (InstanceBitSet* set : {&table.flippedBits, &table.movedBits, &table.prevFrameMovedBits, &table.auxiliaryBits}) {
    set->words.data[0] = 0b100;
  }
  // The removed row is also the last one, so the other rows must keep both their place and their
  // contents.
  scene.Free({handles[2]});  // the last row: nothing moves
  EXPECT_EQ(table.tetrahedronIndices.data[0], 100);
  EXPECT_EQ(camera.storedMeshLods.data[1], 11);
  scene.Reallocate(1, 3, {handles[0], handles[1]});  // row 2 again, with default contents
  EXPECT_EQ(table.tetrahedronIndices.data[2], -1);
  // The extents were 1 before the release, so 0 shows that the reused row was reset and did not
  // inherit the old box.
  EXPECT_EQ(table.worldAABBs.data[2].extents.x, 0.0f);
  EXPECT_EQ(table.movedBits.words.data[0], 0u);
  EXPECT_EQ(table.flippedBits.words.data[0], 0u);
  EXPECT_EQ(camera.storedMeshLods.data[2], 12);  // the library leaves per-camera bytes alone

  // Row 2 now holds defaults, so it is given recognisable values again before the removal that
  // moves it.
  table.tetrahedronIndices.data[2] = 102;
  table.meshLodSettings.data[2] = {2, 1.0f};
  for (InstanceBitSet* set : {&table.flippedBits, &table.movedBits, &table.prevFrameMovedBits, &table.auxiliaryBits}) {
    set->words.data[0] = 0b100;
  }
  // Read before the release, while row 2 still exists, so that the handle can be followed to its
  // new row.
  const InstanceHandle moved = table.instances.data[2];
  scene.Free({handles[0]});  // row 0 of three: row 2 moves into row 0
  EXPECT_EQ(scene.RowOf(moved), 0);
  EXPECT_EQ(table.instances.data[0], moved);
  EXPECT_EQ(table.tetrahedronIndices.data[0], 102);
  EXPECT_EQ(table.meshLodSettings.data[0].forcedLevel, 2);
  EXPECT_EQ(table.meshLodSettings.data[0].levelOffset, 1.0f);
  // 12 and 22 are the bytes written to row 2 at the start, which its reissue left in place.
  EXPECT_EQ(camera.storedMeshLods.data[0], 12);
  EXPECT_EQ(camera.meshLodTransitions.data[0], 22);
  for (InstanceBitSet* set : {&table.flippedBits, &table.movedBits, &table.prevFrameMovedBits, &table.auxiliaryBits}) {
    // Bit 0 was clear and bit 2 set, so a 1 here can only have come along with the moved row, in
    // each of the four sets.
    EXPECT_EQ(set->words.data[0] & 1, 1u);
  }
  // The removed handle's entry must be cleared even though its row number is in use again by the
  // moved instance.
  EXPECT_EQ(scene.InstanceIndices()[handles[0]], -1);
}

TEST_P(InstanceAllocationTest, SharedRowRemovalMovesTheMaterialArrayToOneOwner) {
  Scene scene(GetParam());
  // Give the free lists and the map their storage first, so that only the
  // material lists change the count of live allocations below.
  scene.Reallocate(100, 1);
  scene.Reallocate(101, 1);
  scene.FreeGroups({100, 101});
  const auto a = scene.Reallocate(1, 1);
  const auto b = scene.Reallocate(2, 1);
  CPUSharedInstanceData& shared = scene.tables.sharedData;
  // Both rows own allocated material lists (as the renderer data update makes them).
  for (int32_t d = 0; d < 2; ++d) {
    SmallEntityIdArray& materials = shared.materialIDArrays.data[d];
    materials = {};
    materials.isCreated = 1;
    // Nine ids are more than the seven that fit inline, so disposal has to go through the
    // allocated list.
    materials.length = 9;
    materials.list.allocator = host::kPersistentAllocator;
    materials.list.capacity = 16;
    materials.list.length = 9;
    materials.list.data = static_cast<EntityId*>(host::AllocateZeroed(16 * 4, host::kPersistentAllocator));
    materials.list.data[0] = 500 + d;
    shared.rendererGroupIDs.data[d] = 1 + d;
    shared.layers.data[d] = 30 + d;
  }
  // Saved now because the release clears row 1, and the pointer is needed to show that the list
  // moved without being copied.
  EntityId* const movedList = shared.materialIDArrays.data[1].list.data;
  const int64_t live = TheHost().memory.LiveAllocations();
  scene.Free(a);  // group 1's row 0 goes; group 2's row 1 moves into it
  // One allocation fewer: group 1's list is freed, while group 2's survives the move of its row.
  EXPECT_EQ(TheHost().memory.LiveAllocations(), live - 1);
  EXPECT_EQ(scene.SharedRowOf(scene.SharedOf(b[0])), 0);
  EXPECT_EQ(shared.materialIDArrays.data[0].list.data, movedList);
  EXPECT_EQ(shared.materialIDArrays.data[0].list.data[0], 501);
  EXPECT_EQ(shared.rendererGroupIDs.data[0], 2);
  EXPECT_EQ(shared.layers.data[0], 31);
  const SmallEntityIdArray cleared{};
  // The vacated row must hold no pointer any more. If both rows kept it, the list would have two
  // owners and could be freed twice.
  EXPECT_EQ(std::memcmp(&shared.materialIDArrays.data[1], &cleared, sizeof cleared), 0);
  // Group 2's removal disposes of the moved list: the fixture checks for leaks.
  scene.FreeGroups({2});
  EXPECT_EQ(TheHost().memory.LiveAllocations(), live - 2);
}

TEST_P(InstanceAllocationTest, EveryCameraMovesItsBytesAndNoCameraIsFine) {
  {
    Scene scene(GetParam(), {}, false);
    const auto handles = scene.Reallocate(1, 3);
    scene.Free({handles[0]});
    // The main table still removes its row, and the per-camera count follows it although there are
    // no camera arrays to move.
    EXPECT_EQ(scene.InstanceCount(), 2);
    EXPECT_EQ(scene.PerCameraCount(), 2);
  }
  // Keys 1, 9 and 17 share a bucket of the 8-bucket map: one chain of three.
  const std::vector<int32_t> cameras = {1, 9, 17};
  Scene scene(GetParam(), {.cameraKeys = cameras});
  // The test depends on this mask, since 1, 9 and 17 all give 1 under 7. With a mask of 15, key 9
  // would leave the chain and the walk would cover less.
  ASSERT_EQ(scene.tables.perCamera.perCameraArrays.data->bucketMask, 7);
  const auto handles = scene.Reallocate(1, 2);
  for (int32_t key : cameras) {
    PerCameraInstanceArrays& arrays = *host::FindCamera(scene.tables.perCamera, key);
    // The bytes depend on the key, so a camera that was skipped or updated with another camera's
    // data is noticed: key 9 stores 9 and 109.
    arrays.storedMeshLods.data[1] = uint8_t(key);
    arrays.meshLodTransitions.data[1] = uint8_t(key + 100);
  }
  // Row 1 is the last row and moves into row 0, so each camera on the chain must copy its own two
  // bytes.
  scene.Free({handles[0]});
  for (int32_t key : cameras) {
    const PerCameraInstanceArrays& arrays = *host::FindCamera(scene.tables.perCamera, key);
    EXPECT_EQ(arrays.storedMeshLods.data[0], key);
    EXPECT_EQ(arrays.meshLodTransitions.data[0], key + 100);
  }
  // One count serves all the cameras, so it drops by one, not by one per camera.
  EXPECT_EQ(scene.PerCameraCount(), 1);
}

// --- random sequences against a model ---------------------------------------------------

// A tag per handle that the test writes into the rows of each instance, to
// see that row contents travel with their rows.
int32_t Tag(InstanceHandle h) { return h * 7 + 3; }
// The product wraps at 256: handle 20 gives 261, stored as 5. The result 255 is replaced by 0, as
// for handle 118, where 1535 has 255 as its low byte.
uint8_t ByteTag(InstanceHandle h) { return uint8_t(h * 13 + 1) == 255 ? 0 : uint8_t(h * 13 + 1); }

// Holds the expected contents of each group and compares the scene's tables with them. After each
// call on the scene the caller updates `groups`, then runs TagNewRows and then Check. The scene is
// held by reference and must outlive the model.
class Model {
 public:
  explicit Model(Scene& scene) : scene_(scene) {}

  // group id -> its live handles
  std::map<EntityId, std::set<InstanceHandle>> groups;

  // The asserts return from this function only, so the caller has to ask afterwards whether a
  // fatal failure occurred.
  void Check() {
    const CPUInstanceData& table = scene_.tables.instanceData;
    const CPUSharedInstanceData& shared = scene_.tables.sharedData;
    std::map<InstanceHandle, EntityId> live;
    for (const auto& [id, handles] : groups) {
      for (InstanceHandle h : handles) live[h] = id;
    }
    ASSERT_EQ(scene_.InstanceCount(), int32_t(live.size()));
    ASSERT_EQ(scene_.PerCameraCount(), int32_t(live.size()));
    const auto indices = scene_.InstanceIndices();
    for (int32_t h = 0; h < int32_t(indices.size()); ++h) {
      if (!live.count(h)) {
        ASSERT_EQ(indices[h], -1) << h;
        continue;
      }
      const int32_t d = indices[h];
      ASSERT_TRUE(d >= 0 && d < scene_.InstanceCount()) << h;
      // Following handle to row and back to the same handle, for as many live handles as there are
      // rows, shows that each row belongs to exactly one live handle.
      ASSERT_EQ(table.instances.data[d], h);
    }
    // The loop above walks the index list and would miss a live handle that lies beyond its end.
    for (const auto& [h, id] : live) ASSERT_LT(h, int32_t(indices.size()));

    // Shared rows: one per group, counting its instances, tagged with its id.
    ASSERT_EQ(scene_.SharedCount(), int32_t(groups.size()));
    const auto sharedIndices = host::ListContents(shared.instanceIndices);
    int32_t liveShared = 0;
    for (int32_t s = 0; s < int32_t(sharedIndices.size()); ++s) {
      if (sharedIndices[s] < 0) continue;
      ++liveShared;
      ASSERT_LT(sharedIndices[s], scene_.SharedCount());
      ASSERT_EQ(shared.instances.data[sharedIndices[s]], s);
    }
    ASSERT_EQ(liveShared, scene_.SharedCount());
    for (const auto& [id, handles] : groups) {
      // Reads the first handle without a test, so `groups` must not contain an empty set. The
      // random sequence erases a group as soon as it loses its last handle.
      const SharedInstanceHandle s = scene_.SharedOf(*handles.begin());
      const int32_t sd = scene_.SharedRowOf(s);
      ASSERT_EQ(shared.rendererGroupIDs.data[sd], id);
      ASSERT_EQ(shared.refCounts.data[sd], int32_t(handles.size())) << id;
      for (InstanceHandle h : handles) ASSERT_EQ(scene_.SharedOf(h), s);
      // The multi-map holds exactly the group's live instances.
      auto entries = scene_.GroupEntries(id);
      ASSERT_EQ(std::set<InstanceHandle>(entries.begin(), entries.end()), handles);
      // The set above hides repeated entries; comparing the sizes reveals a handle that is in the
      // map twice.
      ASSERT_EQ(entries.size(), handles.size());
    }
    const size_t entries = host::MapEntries<EntityId, InstanceHandle>(scene_.tables.rendererGroupInstances.data).size();
    // Catches entries left behind for groups the model no longer has, which the loop over `groups`
    // does not look up.
    ASSERT_EQ(entries, live.size());

    // Row contents moved with their rows.
    const PerCameraInstanceArrays& camera = scene_.Camera();
    for (const auto& [h, id] : live) {
      const int32_t d = indices[h];
      if (!tagged_.count(h)) continue;
      ASSERT_EQ(table.tetrahedronIndices.data[d], Tag(h));
      ASSERT_EQ(table.worldAABBs.data[d].center.x, float(Tag(h)));
      // The bits follow from the handle: 2 is moved only, 4 is flipped only, 6 is both and 8 is
      // neither.
      ASSERT_EQ(host::TestBit(table.movedBits, d), (h & 2) != 0);
      ASSERT_EQ(host::TestBit(table.flippedBits, d), (h & 4) != 0);
      ASSERT_EQ(camera.storedMeshLods.data[d], ByteTag(h));
      // The complement differs from the other byte for any handle, so swapping the two arrays
      // cannot go unnoticed.
      ASSERT_EQ(camera.meshLodTransitions.data[d], uint8_t(~ByteTag(h)));
    }

    // Every issued handle is live or free, exactly once.
    CheckAllocator(scene_.tables.allocators.standardAllocator, live, 0);
    CheckAllocator(scene_.tables.allocators.alternateAllocator, live, 1);
  }

  // A handle issued again gets a fresh row.
  void Untag(InstanceHandle h) { tagged_.erase(h); }

  // Writes the tags of new instances, as the host's renderer data update
  // fills new rows.
  void TagNewRows() {
    CPUInstanceData& table = scene_.tables.instanceData;
    PerCameraInstanceArrays& camera = scene_.Camera();
    std::set<InstanceHandle> live;
    for (const auto& [id, handles] : groups) {
      for (InstanceHandle h : handles) {
        live.insert(h);
        // A row that is already tagged must not be written again, because that would repair a row
        // whose contents failed to move before Check could see it.
        if (tagged_.count(h)) continue;
        const int32_t d = scene_.RowOf(h);
        table.tetrahedronIndices.data[d] = Tag(h);
        table.worldAABBs.data[d].center.x = float(Tag(h));
        auto setBit = [&](InstanceBitSet& set, bool on) {
          // Row 70, for example, is bit 6 of word 1.
          uint64_t& word = set.words.data[d >> 6];
          // Clears the bit before setting it, so a stale 1 cannot remain, and leaves the other 63
          // rows of the word unchanged.
          word = (word & ~(uint64_t{1} << (d & 63))) | (uint64_t{on} << (d & 63));
        };
        setBit(table.movedBits, (h & 2) != 0);
        setBit(table.flippedBits, (h & 4) != 0);
        camera.storedMeshLods.data[d] = ByteTag(h);
        camera.meshLodTransitions.data[d] = uint8_t(~ByteTag(h));
        tagged_.insert(h);
      }
    }
    // Handles that are gone lose their tag mark here, so that they are tagged afresh if a later
    // call issues them again.
    std::erase_if(tagged_, [&](InstanceHandle h) { return !live.count(h); });
  }

 private:
  // Works on one allocator, where `kind` is the low bit of its handles: 0 for standard and 1 for
  // alternate.
  void CheckAllocator(const InstanceAllocator& allocator, const std::map<InstanceHandle, EntityId>& live, int kind) {
    const auto freeList = scene_.FreeList(allocator);
    std::set<int32_t> seen(freeList.begin(), freeList.end());
    ASSERT_EQ(seen.size(), freeList.size()) << "a handle is free twice";
    for (const auto& [h, id] : live) {
      // Inserting into the set of free handles fails if the handle is already there, which would
      // mean it is live and free at once.
      if ((h & 1) == kind) ASSERT_TRUE(seen.insert(h).second) << "live handle " << h << " is also free";
    }
    // Live and free handles together must equal the number issued, so a handle lost on release
    // makes the set too small.
    ASSERT_EQ(int32_t(seen.size()), allocator.counter.data[0]);
    // After three issues the largest value must be 4 for the standard allocator and 5 for the
    // alternate one. An unused allocator has no largest value to read.
    if (!seen.empty()) ASSERT_EQ(*seen.rbegin(), 2 * (allocator.counter.data[0] - 1) + kind);
  }

  Scene& scene_;
  // Handles whose rows carry the tags, and so the ones whose contents Check can compare.
  std::set<InstanceHandle> tagged_;
};

// Runs a random sequence of reallocations and releases, checking every
// invariant after each call; keeps the final handle-to-row list, rows and
// map entries for comparing variants.
void RunRandomSequence(Variant variant, uint32_t seed, int steps, std::vector<int32_t>* snapshot = nullptr) {
  Scene scene(variant, {.instances = 8, .sharedInstances = 4});
  Model model(scene);
  // The same seed gives the same stream of numbers, but later choices also depend on the order of
  // the map's entries. Two variants therefore make the same calls only as long as their tables
  // agree.
  std::mt19937 random(seed);
  // Both bounds are inclusive, and `lo` must not exceed `hi`.
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  constexpr int kGroupIds = 40;
  // The kind follows from the id, so a group keeps handles of one parity however often it is
  // resized: group 6 gets odd ones, group 7 even ones.
  auto kindOf = [](EntityId id) { return id % 3 == 0 ? kAlternate : 0u; };

  for (int step = 0; step < steps; ++step) {
    // Out of ten draws, six values reallocate, two free single handles and two free whole groups.
    const int what = uniform(0, 9);
    if (what < 6) {
      // Reallocate a few distinct groups: survivors listed first, new slots Invalid.
      std::set<EntityId> picked;
      const int n = uniform(1, 4);
      while (int(picked.size()) < n) picked.insert(uniform(1, kGroupIds));
      std::vector<EntityId> ids(picked.begin(), picked.end());
      std::vector<uint32_t> packed;
      std::vector<int32_t> offsets, counts;
      std::vector<InstanceHandle> handles;
      int32_t added = 0;
      for (EntityId id : ids) {
        // The range includes -1, which must release a group just as 0 does.
        const int32_t count = uniform(-1, 6);
        auto current = scene.GroupEntries(id);
        packed.push_back(kindOf(id));
        // The groups' slots lie one after another. A group with no slots has the same offset as
        // the one that follows it.
        offsets.push_back(int32_t(handles.size()));
        counts.push_back(count);
        // A shrinking group may list any of its handles, or none: the
        // survivors are the map's first entries either way.
        if (count < int32_t(current.size())) {
          switch (uniform(0, 2)) {
            case 0: break;
            case 1: std::shuffle(current.begin(), current.end(), random); break;
            default: current.assign(current.size(), kInvalid);
          }
        }
        for (int32_t j = 0; j < count; ++j) {
          // A group of 2 that grows to 5 lists its two handles and then three Invalid slots, which
          // adds 3 to `added`. A shrinking group adds none.
          handles.push_back(j < int32_t(current.size()) ? current[j] : kInvalid);
          if (j >= int32_t(current.size())) ++added;
        }
      }
      // This is an upper bound: rows released within the same call are not subtracted, and each of
      // the n groups is counted as if it were new.
      host::ReserveRows(scene.tables, scene.InstanceCount() + added, scene.SharedCount() + n);
      std::map<InstanceHandle, EntityId> groupBefore;
      for (const auto& [id, group] : model.groups) {
        for (InstanceHandle h : group) groupBefore[h] = id;
      }
      // The owners were recorded before this call because it can release a handle from one group
      // and issue it to another, which the resulting slots alone do not show.
      scene.Reallocate(ids, packed, offsets, counts, handles);
      // Handles issued in this call have fresh rows.
      for (size_t g = 0; g < ids.size(); ++g) {
        for (int32_t j = 0; j < counts[g]; ++j) {
          const InstanceHandle h = handles[offsets[g] + j];
          auto it = groupBefore.find(h);
          // If group 3 shrinks and group 6 picks up its handle in the same call, the handle is
          // still marked as tagged although its row is fresh. Without this, Check would expect the
          // old contents.
          if (it == groupBefore.end() || it->second != ids[g]) model.Untag(h);
        }
      }
      for (size_t g = 0; g < ids.size(); ++g) {
        if (counts[g] <= 0) {
          model.groups.erase(ids[g]);
          continue;
        }
        std::set<InstanceHandle>& group = model.groups[ids[g]];
        // The set is rebuilt from the returned slots, since a shrinking group may keep other
        // handles than the ones it listed.
        group.clear();
        for (int32_t j = 0; j < counts[g]; ++j) {
          const InstanceHandle h = handles[offsets[g] + j];
          ASSERT_NE(h, kInvalid);
          ASSERT_EQ(h & 1, kindOf(ids[g]) ? 1 : 0);
          group.insert(h);
        }
      }
    } else if (what < 8) {
      // Free some handles: live ones, dead ones, repeats, invalid and never issued.
      std::vector<InstanceHandle> handles;
      for (int k = uniform(0, 6); k > 0; --k) {
        switch (uniform(0, 4)) {
          case 0: handles.push_back(kInvalid); break;
          case 1: handles.push_back(uniform(0, 400)); break;
          default:
            // Without groups there is nothing to choose from, and the range 0 to -1 would not be
            // valid.
            if (!model.groups.empty()) {
              auto it = std::next(model.groups.begin(), uniform(0, int(model.groups.size()) - 1));
              handles.push_back(*std::next(it->second.begin(), uniform(0, int(it->second.size()) - 1)));
            }
        }
      }
      // Half of the non-empty lists repeat their first handle, so that freeing twice in one call
      // comes up often.
      if (!handles.empty() && uniform(0, 1)) handles.push_back(handles.front());
      scene.Free(handles);
      for (InstanceHandle h : handles) {
        for (auto it = model.groups.begin(); it != model.groups.end(); ++it) {
          // Erasing from the set reports 0 for handles that are invalid, dead or repeated, so the
          // model ignores the same entries that the release has to skip.
          if (it->second.erase(h) && it->second.empty()) {
            // The loop has to stop here, because erasing the group invalidates the iterator it
            // would advance.
            model.groups.erase(it);
            break;
          }
        }
      }
    } else {
      std::vector<EntityId> ids;
      // The ids may repeat or name groups that do not exist; the model's erase does nothing for
      // those.
      for (int k = uniform(1, 3); k > 0; --k) ids.push_back(uniform(1, kGroupIds));
      scene.FreeGroups(ids);
      for (EntityId id : ids) model.groups.erase(id);
    }
    // Must come before Check, which compares contents only for tagged handles.
    model.TagNewRows();
    model.Check();
    // A failed assert in Check ends Check alone. Stopping here keeps one broken table from
    // producing failures in the steps after it, and names the step that broke it.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "after step " << step;
      return;
    }
  }
  if (!snapshot) return;
  *snapshot = scene.InstanceIndices();
  const CPUInstanceData& table = scene.tables.instanceData;
  // Handles are stored in row order, so two variants must agree on the place of each instance and
  // not just on which ones are live.
  snapshot->insert(snapshot->end(), table.instances.data, table.instances.data + scene.InstanceCount());
  snapshot->insert(snapshot->end(), table.sharedInstances.data, table.sharedInstances.data + scene.InstanceCount());
  // The pairs are appended in the order MapEntries yields them, without sorting here.
  for (const auto& [key, value] : host::MapEntries<EntityId, InstanceHandle>(scene.tables.rendererGroupInstances.data)) {
    snapshot->push_back(key);
    snapshot->push_back(value);
  }
}

TEST_P(InstanceAllocationTest, RandomSequencesKeepEveryInvariant) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    RunRandomSequence(GetParam(), seed, 1200);
    // Skips the second seed once the first has failed.
    if (HasFatalFailure()) return;
  }
}

TEST(InstanceAllocationVariants, BothVariantsBuildTheSameTables) {
  // Comparing needs both variants, and a processor without AVX2 offers just one.
  if (Variants().size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<int32_t> sse2, avx2;
  RunRandomSequence(Variant::Sse2, 9, 600, &sse2);
  RunRandomSequence(Variant::Avx2, 9, 600, &avx2);
  // A run that stops at a failure leaves its snapshot empty, and two empty snapshots would compare
  // equal.
  EXPECT_FALSE(sse2.empty());
  EXPECT_EQ(sse2, avx2);
}

}  // namespace
}  // namespace skarp::test
