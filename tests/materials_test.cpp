// Material classification, renderer support checks and the registration
// kernels through the exported entries.
#include <algorithm>
#include <map>
#include <numeric>

#include "batching_support.h"

namespace skarp::test {
namespace {

using Entries = std::vector<std::pair<EntityId, uint32_t>>;

// The order in which MapEntries yields pairs is no part of a map's content. Sorting by id and then
// by value lets the tests compare a whole map with an expected list by ==.
Entries Sorted(const UnsafeParallelHashMapData* data) {
  Entries entries = host::MapEntries<EntityId, uint32_t>(data);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// --- ClassifyMaterials -------------------------------------------------------------

class ClassifyMaterialsTest : public VariantTest {
 protected:
  void TearDown() override {
    // The handler a test installs holds a pointer to that test's local vector of calls, which is
    // gone once the test body ends. This replacement touches none of its arguments, so nothing in
    // the host refers to the dead vector.
    host.services.classifyMaterials = [](void*, void*, void*, void*) { return 0; };
    VariantTest::TearDown();
  }
  // Registers ids with BatchMaterialID = id + 1000, directly in the map.
  void RegisterIds(UnsafeParallelHashMap& map, const std::vector<EntityId>& ids) {
    // Only the registration map matters to these tests, so the packed values are zeros and go to a
    // second map that is thrown away at the end.
    std::vector<uint32_t> registrations, packed(ids.size(), 0);
    for (EntityId id : ids) registrations.push_back(static_cast<uint32_t>(id + 1000));
    auto other = host::CreateParallelHashMap(4, 64, 128);
    RegisterMaterialsJobData job{};
    job.materialIDs = ArrayView(ids);
    job.packedMaterialDatas = ArrayView(packed);
    job.batchMaterialIDs = ArrayView(registrations);
    // The job gets the map's data pointer, not storage of its own, so what it adds is visible
    // through the caller's map afterwards.
    job.batchMaterialHash = {map.data, 0, 0};
    job.packedMaterialDataHash = {other.data, 0, 0};
    ASSERT_TRUE(host.jobs.Run(entries::RegisterMaterialsJob, job, static_cast<int32_t>(ids.size()), {.variant = GetParam()}));
    host::DisposeParallelHashMap(other);
  }

  // What one call handed to the host, copied out of the spans so that a test can still look at it
  // after the entry has returned and its lists have been resized.
  struct HostCall {
    std::vector<EntityId> materials;
    int32_t lengths[4];
    int32_t zeros[4];
  };

  // A host that finds every odd id unsupported and packs supported ids as id * 16;
  // forcedResult, when set, replaces the count it returns.
  void InstallOddUnsupportedHost(std::vector<HostCall>* calls, int32_t forcedResult = -1) {
    // The four arguments are, in order, the ids to classify, the room for unsupported ids, the
    // room for supported ids and the room for their packed data. The lambda keeps the calls
    // pointer, so the vector must outlive every entry call made while it is installed.
    host.services.classifyMaterials = [calls, forcedResult](void* a, void* b, void* c, void* d) {
      MaterialSpan* spans[] = {static_cast<MaterialSpan*>(a), static_cast<MaterialSpan*>(b),
                               static_cast<MaterialSpan*>(c), static_cast<MaterialSpan*>(d)};
      HostCall call;
      const auto* ids = static_cast<const EntityId*>(spans[0]->data);
      call.materials.assign(ids, ids + spans[0]->length);
      for (int s = 0; s < 4; ++s) call.lengths[s] = spans[s]->length, call.zeros[s] = spans[s]->zero;
      calls->push_back(call);
      // One cursor serves spans 2 and 3, which keeps a supported id and its packed value at the
      // same position. For 11, 10, 11, 12 the unsupported span receives 11, 11, the supported span
      // 10, 12, the packed span 160, 192, and the result is 2.
      int32_t u = 0, supported = 0;
      for (EntityId id : call.materials) {
        // Comparing with 0 rather than 1 also catches negative odd ids, whose remainder is -1 in
        // C++.
        if (id % 2 != 0) {
          static_cast<EntityId*>(spans[1]->data)[u++] = id;
        } else {
          static_cast<EntityId*>(spans[2]->data)[supported] = id;
          static_cast<uint32_t*>(spans[3]->data)[supported++] = static_cast<uint32_t>(id * 16);
        }
      }
      // Zero is a result a test may want to force, so only a negative forcedResult means that the
      // real count is returned.
      return forcedResult >= 0 ? forcedResult : u;
    };
  }
};
// A TEST_P suite produces no runs until it is instantiated. The parameter is the variant that
// GetParam hands to the job runner and to the entries' Function lookup.
SKARP_INSTANTIATE_VARIANTS(ClassifyMaterialsTest);

TEST_P(ClassifyMaterialsTest, OnlyRegisteredMaterialsReachTheHostInOrderWithDuplicates) {
  auto map = host::CreateParallelHashMap(4, 64, 128);
  // Id 13 is registered but not asked for, while 99 and 98 are asked for but not registered.
  // Neither kind may reach the host, and 11, asked for twice, must reach it twice.
  RegisterIds(map, {10, 11, 12, 13});
  std::vector<HostCall> calls;
  InstallOddUnsupportedHost(&calls);
  const std::vector<EntityId> ids = {11, 99, 10, 11, 12, 98};
  const auto view = ArrayView(ids);
  host::HostList<EntityId> supported, unsupported;
  host::HostList<GPUDrivenPackedMaterialData> packed;
  entries::ClassifyMaterials.Function(GetParam())(&view, &map, supported.Ref(), unsupported.Ref(), packed.Ref());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].materials, (std::vector<EntityId>{11, 10, 11, 12}));
  // Each output span has room for all four registered ids, because the host may put every one of
  // them on either side. The lengths therefore follow the filtered count, not the six ids passed
  // in.
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(calls[0].lengths[s], 4);
    EXPECT_EQ(calls[0].zeros[s], 0);
  }
  // The returned count of 2 splits the four ids: the unsupported list is cut to 2 entries and the
  // supported and packed lists to 4 - 2 = 2.
  EXPECT_EQ(unsupported.ToVector(), (std::vector<EntityId>{11, 11}));
  EXPECT_EQ(supported.ToVector(), (std::vector<EntityId>{10, 12}));
  EXPECT_EQ(packed.ToVector(), (std::vector<uint32_t>{160, 192}));
  host::DisposeParallelHashMap(map);
}

TEST_P(ClassifyMaterialsTest, NothingRegisteredLeavesTheListsAndDoesNotCallTheHost) {
  std::vector<HostCall> calls;
  InstallOddUnsupportedHost(&calls);
  // The first round has a map without entries, the second a map whose only id, 50, is not among
  // those asked for. Both leave nothing to classify.
  for (const bool emptyMap : {true, false}) {
    auto map = host::CreateParallelHashMap(4, 64, 128);
    if (!emptyMap) RegisterIds(map, {50});
    const std::vector<EntityId> ids = {1, 2, 3};
    const auto view = ArrayView(ids);
    host::HostList<EntityId> supported(16), unsupported(16);
    host::HostList<GPUDrivenPackedMaterialData> packed(16);
    // Three different lengths, all within the 16 given to each list, make a cleared, resized or
    // swapped list show up. The contents are not looked at.
    supported.List().length = 5, unsupported.List().length = 2, packed.List().length = 7;
    entries::ClassifyMaterials.Function(GetParam())(&view, &map, supported.Ref(), unsupported.Ref(), packed.Ref());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(supported.Length(), 5);
    EXPECT_EQ(unsupported.Length(), 2);
    EXPECT_EQ(packed.Length(), 7);
    host::DisposeParallelHashMap(map);
  }
}

// With three registered ids and a returned count of 0, the supported and packed lists keep 3 - 0 =
// 3 entries.
TEST_P(ClassifyMaterialsTest, HostReturningZeroEmptiesOnlyTheUnsupportedList) {
  auto map = host::CreateParallelHashMap(4, 64, 128);
  RegisterIds(map, {2, 4, 6});
  std::vector<HostCall> calls;
  InstallOddUnsupportedHost(&calls, 0);
  const std::vector<EntityId> ids = {2, 4, 6};
  const auto view = ArrayView(ids);
  host::HostList<EntityId> supported, unsupported;
  host::HostList<GPUDrivenPackedMaterialData> packed;
  unsupported.List().length = 0;
  entries::ClassifyMaterials.Function(GetParam())(&view, &map, supported.Ref(), unsupported.Ref(), packed.Ref());
  EXPECT_EQ(unsupported.Length(), 0);
  EXPECT_EQ(supported.ToVector(), (std::vector<EntityId>{2, 4, 6}));
  EXPECT_EQ(packed.ToVector(), (std::vector<uint32_t>{32, 64, 96}));
  host::DisposeParallelHashMap(map);
}

// --- FindUnsupportedRenderers --------------------------------------------------------

using FindUnsupportedRenderersTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FindUnsupportedRenderersTest);

// Builds the array in either of its two forms: up to 7 ids lie inside the struct, more are kept in
// storage and pointed to. In the second form the result is valid only as long as storage and its
// inner vector live.
SmallEntityIdArray MaterialArray(const std::vector<EntityId>& ids, std::vector<std::vector<EntityId>>& storage) {
  SmallEntityIdArray array{};
  array.isCreated = 1;
  array.length = static_cast<int32_t>(ids.size());
  if (ids.size() <= 7) {
    array.isEmbedded = 1;
    array.inlineLength = static_cast<uint16_t>(ids.size());
    std::copy(ids.begin(), ids.end(), array.inlineValues);
  } else {
    storage.push_back(ids);
    // The inner vector owns the memory, so the list names no allocator that could free it.
    array.list = {storage.back().data(), array.length, array.length, {kAllocatorNone, 0}, 0};
  }
  return array;
}

TEST_P(FindUnsupportedRenderersTest, ListsEachGroupWithAnUnsupportedMaterialOnceInOrder) {
  std::vector<std::vector<EntityId>> storage;
  // Reserving ahead keeps the outer vector from reallocating while the arrays below point into its
  // elements. Two of the six arrays, those with 9 and 8 ids, use it.
  storage.reserve(8);
  const std::vector<SmallEntityIdArray> arrays = {
      MaterialArray({1, 2}, storage),                        // supported
      MaterialArray({5, 9, 5}, storage),                     // two unsupported materials
      MaterialArray({}, storage),                            // no materials
      MaterialArray({1, 2, 3, 4, 6, 7, 8, 10, 11}, storage),  // listed storage, unsupported 11
      MaterialArray({2, 9}, storage),
      MaterialArray({1, 2, 3, 4, 6, 7, 8, 10}, storage),  // listed storage, supported
  };
  const std::vector<EntityId> groups = {100, 101, 102, 103, 104, 105};
  const auto arrayView = ArrayView(arrays);
  const auto groupView = ArrayView(groups);
  for (const bool empty : {false, true}) {
    // The unsupported ids are out of order on purpose, so the entry cannot rely on sorted input.
    // Array i belongs to groups[i]: 101 matches three times but is listed once, and 103 matches
    // only by the last id of its list.
    const std::vector<EntityId> unsupported = empty ? std::vector<EntityId>{} : std::vector<EntityId>{9, 5, 11};
    const auto unsupportedView = ArrayView(unsupported);
    host::HostList<EntityId> out;
    entries::FindUnsupportedRenderers.Function(GetParam())(&unsupportedView, &arrayView, &groupView, out.Ref());
    EXPECT_EQ(out.ToVector(), empty ? std::vector<EntityId>{} : std::vector<EntityId>({101, 103, 104}));
  }
}

// --- registration kernels --------------------------------------------------------------

class RegistrationTest : public VariantTest {
 protected:
  // Registers the same ids in two maps at once. The packed value is the registration value with
  // bits 8 to 15 inverted, so an entry written to the wrong map would not match.
  void RunMaterials(UnsafeParallelHashMap& registrations, UnsafeParallelHashMap& packedData,
                    const std::vector<EntityId>& ids, const std::vector<uint32_t>& values, int threads) {
    std::vector<uint32_t> packed;
    for (uint32_t v : values) packed.push_back(v ^ 0xFF00);
    RegisterMaterialsJobData job{};
    job.materialIDs = ArrayView(ids);
    job.packedMaterialDatas = ArrayView(packed);
    job.batchMaterialIDs = ArrayView(values);
    job.batchMaterialHash = {registrations.data, 0, 0};
    job.packedMaterialDataHash = {packedData.data, 0, 0};
    // The job writes two maps and names two thread index fields, where RunMeshes has one of each.
    // With batches of 7, the copies of an id, 3000 positions apart, fall into different batches
    // that several threads can work on at once.
    ASSERT_TRUE(host.jobs.Run(entries::RegisterMaterialsJob, job, static_cast<int32_t>(ids.size()), {.threads = threads,
                                  .batch = 7,
                                  .threadIndexFields = {56, 72},
                                  .jobDataSize = sizeof job, .variant = GetParam()}));
  }
  void RunMeshes(UnsafeParallelHashMap& map, const std::vector<EntityId>& ids, const std::vector<uint32_t>& values,
                 int threads) {
    RegisterMeshesJobData job{};
    job.meshIDs = ArrayView(ids);
    job.batchMeshIDs = ArrayView(values);
    job.batchMeshHash = {map.data, 0, 0};
    ASSERT_TRUE(host.jobs.Run(entries::RegisterMeshesJob, job, static_cast<int32_t>(ids.size()), {.threads = threads, .batch = 5, .threadIndexFields = {40}, .jobDataSize = sizeof job, .variant = GetParam()}));
  }
};
SKARP_INSTANTIATE_VARIANTS(RegistrationTest);

// Every id appears several times; within one call each copy carries the
// same value, and a second call with other values keeps the first ones.
TEST_P(RegistrationTest, ConcurrentRegistrationKeepsEachIdOnceWithItsFirstValue) {
  constexpr int kIds = 3000, kCopies = 3;
  std::vector<EntityId> ids;
  std::vector<uint32_t> values, later;
  for (int c = 0; c < kCopies; ++c) {
    for (int i = 0; i < kIds; ++i) {
      // Since 100003 is prime and i stays below it, the 3000 ids are distinct and lie between
      // -50000 and 50002. The largest product, 2999 * 7919, still fits an int.
      const EntityId id = (i * 7919) % 100003 - 50000;  // negative ids too
      ids.push_back(id);
      // The cast makes negative ids wrap modulo 2^32, which is well defined, and the value depends
      // on the id alone, so all copies agree whichever thread wins.
      values.push_back(static_cast<uint32_t>(id) * 3 + 1);
      later.push_back(static_cast<uint32_t>(id) * 5 + 2);
    }
  }
  Entries expectedRegistrations, expectedPacked;
  for (int i = 0; i < kIds; ++i) {
    expectedRegistrations.emplace_back(ids[i], values[i]);
    expectedPacked.emplace_back(ids[i], values[i] ^ 0xFF00);
  }
  std::sort(expectedRegistrations.begin(), expectedRegistrations.end());
  std::sort(expectedPacked.begin(), expectedPacked.end());
  // The capacity counts each distinct id once, plus 16 entries for each thread index. It is not
  // sized by the 9000 writes.
  const int32_t capacity = kIds + 16 * host::kThreadIndexCount;
  auto meshes = host::CreateParallelHashMap(4, capacity, 4096);
  auto registrations = host::CreateParallelHashMap(4, capacity, 4096);
  auto packed = host::CreateParallelHashMap(4, capacity, 4096);
  // Both rounds are held against the same expected lists. The second offers other values for ids
  // already present, so any overwrite shows.
  for (const auto* round : {&values, &later}) {
    RunMaterials(registrations, packed, ids, *round, 8);
    RunMeshes(meshes, ids, *round, 8);
    EXPECT_EQ(Sorted(registrations.data), expectedRegistrations);
    EXPECT_EQ(Sorted(packed.data), expectedPacked);
    EXPECT_EQ(Sorted(meshes.data), expectedRegistrations);
  }
  for (auto* map : {&meshes, &registrations, &packed}) host::DisposeParallelHashMap(*map);
}

TEST_P(RegistrationTest, SetPackedMaterialDataOverwritesInPlaceSkipsZeroAndGrows) {
  auto map = host::CreateParallelHashMap(4, 0, 0);  // no storage: the job grows it
  auto run = [&](const std::vector<EntityId>& ids, const std::vector<uint32_t>& packed) {
    SetPackedMaterialDataJobData job{};
    job.materialIDs = ArrayView(ids);
    job.packedMaterialDatas = ArrayView(packed);
    // The job works on a copy of the map handle and may give it new storage when it grows, so the
    // handle is copied back after the run. Without that, map would still refer to the old storage.
    job.packedMaterialDataHash = map;
    ASSERT_TRUE(host.jobs.Run(entries::SetPackedMaterialDataJob, job, GetParam()));
    map = job.packedMaterialDataHash;
  };
  // Id 0 is skipped together with its packed value 1, and the later pairs stay aligned: 6 still
  // gets 60 and 7 gets 70.
  run({5, 0, 6, 7}, {50, 1, 60, 70});
  EXPECT_EQ(Sorted(map.data), (Entries{{5, 50}, {6, 60}, {7, 70}}));
  const int32_t allocated = map.data->allocatedCount;
  const auto keysBefore = host::MapEntries<EntityId, uint32_t>(map.data);
  // Id 7 is left out and must keep 70, while 6 and 5 come in another order than before, so they
  // have to be found by key and not by position.
  run({6, 0, 5}, {61, 2, 51});
  EXPECT_EQ(Sorted(map.data), (Entries{{5, 51}, {6, 61}, {7, 70}}));
  EXPECT_EQ(map.data->allocatedCount, allocated) << "an overwrite takes no new entry";
  EXPECT_EQ((host::MapEntries<EntityId, uint32_t>(map.data).size()), keysBefore.size());
  host::DisposeParallelHashMap(map);
}

}  // namespace
}  // namespace skarp::test
