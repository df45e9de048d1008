// Differential runs of the instance, registration, batching and query
// entries. Their inputs are tables, hash maps and draw batches, built here
// through the same host helpers their own tests use. Appending filters run
// with one worker thread, so the order of what they append is the order of
// the work ranges and comparable byte for byte; maps filled in parallel are
// compared as sorted (key, value) sets.
#include <algorithm>
#include <cstring>
#include <random>

#include "integration/hash_maps.h"
#include "integration/instance_tables.h"
#include "lod_group_support.h"
#include "integration/batching_state.h"
#include "query_tables.h"
#include "variant_diff_rows.h"

namespace skarp::test::diff {
namespace {

using namespace queries;

// Puts the length in front of the items and stops at that length, so storage behind the list's end
// does not count. The length includes entries the list held before the job ran. The list must be a
// view of `storage`.
template <class T>
std::vector<uint8_t> Appended(const std::vector<T>& storage, const UnsafeList<T>& list) {
  std::vector<uint8_t> bytes = Value(list.length);
  const std::vector<uint8_t> items = Bytes(storage.data(), list.length);
  bytes.insert(bytes.end(), items.begin(), items.end());
  return bytes;
}

// A map of int32 keys to int32 values, filled from the seed; returns the keys.
std::vector<int32_t> FillMap(UnsafeParallelHashMap& map, std::mt19937& rng, int32_t count, int32_t keyRange,
                             bool unique) {
  std::vector<int32_t> keys;
  // Indexed by the key before it is shifted, since a vector cannot take the negative keys that are
  // stored.
  std::vector<bool> used(keyRange, false);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t k = Between(rng, 0, keyRange - 1);
    // A repeated draw is skipped and not drawn again, so a unique map may hold fewer than `count`
    // keys. Without `unique`, one key can get several values.
    if (unique && used[k]) continue;
    used[k] = true;
    // Shifts about a third of the keys below zero: a range of 1000 gives keys from -333 to 666,
    // and one of 3000 gives -1000 to 1999.
    keys.push_back(k - keyRange / 3);
    host::MapInsert(map, keys.back(), static_cast<int32_t>(rng()));
  }
  return keys;
}

// --- queries ----------------------------------------------------------------------------

void AddQueries(std::vector<Row>& rows) {
  // Each row pairs an entry with a function that builds its inputs from the seed, runs it and
  // returns the outputs as bytes. The variant must not influence the inputs, since otherwise a
  // difference in the outputs would say nothing about the entry.
  rows.push_back({entries::GatherHandleBitsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 700);
                    Tables t(rng, count, Between(rng, 1, 20));
                    // Enough words for bit numbers beyond 2 * count + 8: with 700 rows that is
                    // 1408 / 64 + 1 = 23 words, or 1472 bits.
                    std::vector<uint64_t> handleWords = RandomWords(rng, (2 * count + 8) / 64 + 1);
                    GatherHandleBitsJobData data{BitSetOf(handleWords), t.table};
                    Parallel(host, entry, variant, &data, count, rng, 64);  // whole words per range
                    return Outputs{Bytes(t.auxiliaryWords)};
                  }});
  rows.push_back({entries::CollectAlternateInstancesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 700);
                    Tables t(rng, count, Between(rng, 1, 30));
                    std::vector<uint64_t> handleWords = RandomWords(rng, (2 * count + 8) / 64 + 1);
                    // Rounds up to whole words, so 65 rows get two.
                    std::vector<uint64_t> processedWords = RandomWords(rng, (count + 63) / 64);
                    // Combining two random words leaves about a quarter of the bits set, so most
                    // rows start out as not processed.
                    for (auto& w : processedWords) w &= RandomWords(rng, 1)[0];
                    std::vector<EntityId> groups(count, 0);
                    std::vector<InstanceHandle> handles(count, -1);
                    // A start above zero makes the job append behind slots it did not fill. The
                    // final counter is part of the outputs.
                    int32_t counter = Between(rng, 0, 5);
                    CollectAlternateInstancesJobData data{};
                    data.instanceData = t.table;
                    data.sharedInstanceData = t.shared;
                    data.handleBits = BitSetOf(handleWords);
                    data.selectClearedAuxiliary = static_cast<uint8_t>(rng() % 2);
                    data.processedBits = BitSetOf(processedWords);
                    data.collectedRendererGroupIDs = ArrayView(groups);
                    data.collectedHandles = ArrayView(handles);
                    data.collectedCounter = &counter;
                    Appending(host, entry, variant, &data, count, 64);
                    // The processed bits are returned along with the collected lists, so that the
                    // job's effect on them is compared too.
                    return Outputs{Value(counter), Bytes(groups), Bytes(handles), Bytes(processedWords)};
                  }});
  rows.push_back({entries::GetRendererGroupInstanceCountsJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                          uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 500), groupCount = Between(rng, 1, 40);
                    Tables t(rng, count, groupCount);
                    UnsafeParallelHashMap groups = host::CreateParallelHashMap(4, count, Between(rng, 1, 256));
                    // Adds one entry per instance row under its group's id, so a group with
                    // several instances has several entries under one key. The capacity of `count`
                    // fits exactly.
                    for (int32_t d = 0; d < count; ++d) host::MapInsert(groups, t.rendererGroupIDs[t.SharedRow(d)], t.instances[d]);
                    std::vector<EntityId> ids;
                    for (int32_t i = Between(rng, 1, 100); i > 0; --i) {
                      // Three in four ids come from the table. The rest are negative, from -50 to
                      // -1, and the same id may be asked for more than once.
                      ids.push_back(rng() % 4 ? t.rendererGroupIDs[rng() % groupCount] : -Between(rng, 1, 50));
                    }
                    std::vector<int32_t> counts(ids.size(), -9);
                    GetRendererGroupInstanceCountsJobData data{t.table, t.shared, groups, ArrayView(ids),
                                                               ArrayView(counts)};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(ids.size()), rng);
                    host::DisposeParallelHashMap(groups);
                    return Outputs{Bytes(counts)};
                  }});
  rows.push_back({entries::SetTetrahedronIndicesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 500);
                    Tables t(rng, count, Between(rng, 1, 10));
                    std::vector<InstanceHandle> handles(t.instances.begin(), t.instances.end());
                    // Shuffling the table's own handles and cutting the list gives a random subset
                    // in random order, without listing an entry twice. That matters here: with
                    // ranges on several workers, two writes to one row could land in either order.
                    std::shuffle(handles.begin(), handles.end(), rng);
                    handles.resize(Between(rng, 1, count));
                    std::vector<int32_t> indices(handles.size());
                    for (auto& v : indices) v = static_cast<int32_t>(rng() % 5000);
                    SetTetrahedronIndicesJobData data{ArrayView(handles), ArrayView(indices),
                                                      t.table};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(handles.size()), rng);
                    return Outputs{Bytes(t.tetrahedronIndices)};
                  }});
  rows.push_back({entries::LookupHashMapValuesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // One time in five the map has no capacity at all, so lookups in an empty map
                    // are covered too.
                    const int32_t capacity = rng() % 5 ? Between(rng, 1, 600) : 0;
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, Between(rng, 1, 128));
                    FillMap(map, rng, capacity, 1000, true);
                    std::vector<int32_t> keys(Between(rng, 1, 800));
                    // Wider than the stored keys, which lie between -333 and 666. Keys from -400
                    // to -334 and from 667 to 700 are certain to miss.
                    for (auto& k : keys) k = Between(rng, -400, 700);
                    std::vector<int32_t> values(keys.size(), 12345);
                    int32_t counter = Between(rng, 0, 10);
                    const bool counted = rng() % 2;
                    // The counter is optional: half of the runs pass null. The counter returned
                    // below then still has its random start value, which is the same for both
                    // variants.
                    LookupHashMapValuesJobData data{map, ArrayView(keys), ArrayView(values),
                                                    counted ? &counter : nullptr};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(keys.size()), rng);
                    host::DisposeParallelHashMap(map);
                    return Outputs{Bytes(values), Value(counter)};
                  }});
  rows.push_back({entries::LookupMultiHashMapValuesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t capacity = Between(rng, 0, 900);
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, Between(rng, 1, 128));
                    // Allows repeated keys, so a key may have no value, one or several. The map is
                    // filled by one thread, so the values of a key are stored in the same order
                    // for each variant.
                    FillMap(map, rng, capacity, 300, false);
                    std::vector<int32_t> keys(Between(rng, 1, 500)), offsets, counts;
                    // Offsets are running totals of the counts, with a negative count taken as
                    // zero: counts 2, -1, 3 give offsets 0, 2, 2 and a total of 5. The output
                    // ranges therefore do not overlap, and workers do not write to each other's
                    // part.
                    int32_t total = 0;
                    for (auto& k : keys) {
                      k = Between(rng, -100, 300);
                      offsets.push_back(total);
                      counts.push_back(Between(rng, -1, 5));
                      total += std::max(counts.back(), 0);
                    }
                    // One element more than the counts ask for. It keeps the array from being
                    // empty when all counts are zero or less, and a write just past the last range
                    // would show in it.
                    std::vector<int32_t> values(total + 1, 99);
                    int32_t missingKeys = 0, missingValues = 0;
                    LookupMultiHashMapValuesJobData data{map,
                                                         ArrayView(keys),
                                                         ArrayView(offsets),
                                                         ArrayView(counts),
                                                         ArrayView(values),
                                                         &missingKeys,
                                                         &missingValues};
                    Parallel(host, entry, variant, &data, static_cast<int32_t>(keys.size()), rng);
                    host::DisposeParallelHashMap(map);
                    return Outputs{Bytes(values), Value(missingKeys), Value(missingValues)};
                  }});
  rows.push_back({entries::FindDrawInstancesByMaterialJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                       uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    // Has values on both sides of 0x80000000. A signed comparison would order
                    // those from 0x80000000 up before 1, against the unsigned order in which the
                    // keys are sorted below.
                    const std::vector<uint32_t> materials = {1, 5, 0x7FFFFFFFu, 0x80000000u, 0x80000007u, 0xFFFFFFFFu, 42, 9};
                    const int32_t count = Between(rng, 1, 1500);
                    std::vector<DrawInstance> draws = RandomDrawInstances(rng, count, materials);
                    UnsafeList<DrawInstance> drawList = ListOf(draws, count);
                    std::vector<uint32_t> keys;
                    // Keeps each material with a chance of one in three, so the key list can also
                    // be empty.
                    for (uint32_t m : materials) {
                      if (rng() % 3 == 0) keys.push_back(m);
                    }
                    std::sort(keys.begin(), keys.end());  // ascending unsigned
                    // A draw adds one position at most, so `count` places are enough.
                    std::vector<int32_t> storage(count, -7);
                    UnsafeList<int32_t> positions = ListOf(storage, 0);
                    FindDrawInstancesByMaterialJobData data{ArrayView(keys), &drawList, &positions};
                    // Random range lengths give starts and ends that do not line up with any
                    // vector width, which exercises the leftover elements of each range.
                    Appending(host, entry, variant, &data, count, Between(rng, 1, 128));
                    return Outputs{Appended(storage, positions)};
                  }});
  rows.push_back({entries::FindDrawInstancesByInstanceJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                       uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 1500);
                    std::vector<DrawInstance> draws = RandomDrawInstances(rng, count, {1});
                    UnsafeList<DrawInstance> drawList = ListOf(draws, count);
                    // May be empty, and repeated keys stay in: the list is sorted but not made
                    // unique.
                    std::vector<int32_t> keys(Between(rng, 0, 60));
                    for (auto& k : keys) k = Between(rng, -120, 520);
                    std::sort(keys.begin(), keys.end());
                    std::vector<int32_t> storage(count + 3, -7);
                    // The list may already hold up to three entries, which is why the storage has
                    // three spare places. Those entries count in the length and are compared too,
                    // so overwriting them would show.
                    UnsafeList<int32_t> positions = ListOf(storage, Between(rng, 0, 3));
                    FindDrawInstancesByInstanceJobData data{ArrayView(keys), &drawList, &positions};
                    Appending(host, entry, variant, &data, count, Between(rng, 1, 128));
                    return Outputs{Appended(storage, positions)};
                  }});
  rows.push_back({entries::CollectKeysMissingFromMapJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                     uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t capacity = rng() % 5 ? Between(rng, 1, 1500) : 0;
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, Between(rng, 1, 512));
                    FillMap(map, rng, capacity, 3000, true);
                    std::vector<int32_t> keys(Between(rng, 1, 1000));
                    // Covers the same range as the stored keys. At most 1500 of the 3000 possible
                    // keys are in the map, so hits and misses mix. The list may name a key more
                    // than once.
                    for (auto& k : keys) k = Between(rng, -1000, 1999);
                    std::vector<int32_t> storage(keys.size(), -7);
                    UnsafeList<int32_t> absent = ListOf(storage, 0);
                    CollectKeysMissingFromMapJobData data{ArrayView(keys), map, &absent};
                    Appending(host, entry, variant, &data, static_cast<int32_t>(keys.size()), Between(rng, 1, 128));
                    host::DisposeParallelHashMap(map);
                    return Outputs{Appended(storage, absent)};
                  }});
  rows.push_back({entries::CollectPairsMissingFromMapJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                      uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t capacity = rng() % 5 ? Between(rng, 1, 1500) : 0;
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, Between(rng, 1, 512));
                    FillMap(map, rng, capacity, 3000, true);
                    std::vector<int32_t> keys(Between(rng, 1, 1000)), paired(keys.size());
                    for (auto& k : keys) k = Between(rng, -1000, 1999);
                    for (auto& v : paired) v = static_cast<int32_t>(rng());
                    // The two lists belong together: entry i of one pairs with entry i of the
                    // other. Comparing both byte for byte catches a variant that puts them in a
                    // different order.
                    std::vector<int32_t> keyStorage(keys.size(), -7), valueStorage(keys.size(), -7);
                    UnsafeList<int32_t> absentKeys = ListOf(keyStorage, 0), absentValues = ListOf(valueStorage, 0);
                    CollectPairsMissingFromMapJobData data{ArrayView(keys), ArrayView(paired), map,
                                                           &absentKeys, &absentValues};
                    Appending(host, entry, variant, &data, static_cast<int32_t>(keys.size()), Between(rng, 1, 128));
                    host::DisposeParallelHashMap(map);
                    return Outputs{Appended(keyStorage, absentKeys), Appended(valueStorage, absentValues)};
                  }});
  rows.push_back({entries::FindRenderersByMeshOrMaterialJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                         uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t n = Between(rng, 1, 1200);
                    std::vector<std::vector<EntityId>> owned;
                    // Reserving up front keeps the elements at their addresses for up to n
                    // additions while the loop hands the vector to MaterialsOf. It must also
                    // outlive `arrays`, which is used until the job has run.
                    owned.reserve(n);
                    std::vector<SmallEntityIdArray> arrays;
                    std::vector<EntityId> meshes(n), ids(n);
                    for (int32_t i = 0; i < n; ++i) {
                      std::vector<EntityId> materials(Between(rng, 0, 11));  // inline and list storage
                      for (auto& m : materials) m = Between(rng, -250, 249);
                      arrays.push_back(MaterialsOf(materials, owned));
                      meshes[i] = Between(rng, 0, 199);
                      // Ids rise by three from 3000, so they are distinct and in order, and the
                      // excluded list picked from them below is in ascending order as well.
                      ids[i] = 3000 + 3 * i;
                    }
                    std::vector<EntityId> setValues(Between(rng, 0, 40)), meshList(Between(rng, 0, 5)), excluded;
                    for (auto& v : setValues) v = Between(rng, -250, 249);
                    // Sorting first is what lets std::unique remove all repeats, as it drops equal
                    // neighbours only.
                    std::sort(setValues.begin(), setValues.end());
                    setValues.erase(std::unique(setValues.begin(), setValues.end()), setValues.end());
                    for (auto& m : meshList) m = Between(rng, 0, 199);
                    const int32_t every = rng() % 3 ? 0 : Between(rng, 2, 6);  // 0: none excluded
                    // The test of `every` also keeps the loop from running forever, as a step of 0
                    // would not advance i. With a step of 4 and ten renderers, ids 3000, 3012 and
                    // 3024 are excluded.
                    for (int32_t i = 0; every && i < n; i += every) excluded.push_back(ids[i]);
                    EntitySet set(setValues, 16);
                    // A renderer can match by mesh, by material or by both, so each list gets room
                    // for all n.
                    std::vector<EntityId> materialStorage(n, -7), meshStorage(n, -7);
                    UnsafeList<EntityId> materialMatches = ListOf(materialStorage, 0), meshMatches = ListOf(meshStorage, 0);
                    FindRenderersByMeshOrMaterialJobData data{&set.set,
                                                              ArrayView(arrays),
                                                              ArrayView(meshList),
                                                              ArrayView(meshes),
                                                              ArrayView(ids),
                                                              ArrayView(excluded),
                                                              &materialMatches,
                                                              &meshMatches};
                    Appending(host, entry, variant, &data, n, Between(rng, 1, 128));
                    return Outputs{Appended(materialStorage, materialMatches), Appended(meshStorage, meshMatches)};
                  }});
  rows.push_back({entries::CollectInstancesWithMeshesJob, [](TestHost& host, host::EntryHandle entry, Variant variant,
                                                      uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    const int32_t count = Between(rng, 1, 2000);
                    Tables t(rng, count, Between(rng, 1, 61));
                    // Zero to eight mesh ids, sorted and without repeats. An empty list is a valid
                    // case.
                    std::vector<EntityId> sorted(Between(rng, 0, 8));
                    for (auto& m : sorted) m = Between(rng, -10, 29);
                    std::sort(sorted.begin(), sorted.end());
                    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
                    // Two spare places make up for the zero to two entries the list already holds
                    // when the job starts.
                    std::vector<InstanceHandle> storage(count + 2, -3);
                    UnsafeList<InstanceHandle> found = ListOf(storage, Between(rng, 0, 2));
                    CollectInstancesWithMeshesJobData data{};
                    data.instanceData = t.table;
                    data.sharedInstanceData = t.shared;
                    data.sortedMeshIDs = ArrayView(sorted);
                    data.foundInstances.list = &found;
                    Appending(host, entry, variant, &data, count, Between(rng, 1, 64));
                    return Outputs{Appended(storage, found)};
                  }});
}


// --- instance allocation ------------------------------------------------------------------

// A seeded sequence of reallocations and releases on one set of tables. The
// entry under test runs under the given variant, the other two under SSE2,
// so a difference points at that entry. Rows the sequence fills get tags
// that travel with them when rows move.
Outputs RunInstanceSequence(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  constexpr int32_t kCamera = 7;
  // Starts with room for few rows, so the sequence has to enlarge the tables while they are in
  // use. Pointers into them should be fetched again after each step and not kept.
  host::InstanceTables tables = host::CreateInstanceTables({.instances = 8, .sharedInstances = 4, .cameraKeys = {kCamera}});
  const auto reallocate = Under(entries::ReallocateInstances, entry, variant);
  const auto freeInstances = Under(entries::FreeInstances, entry, variant);
  const auto freeGroups = Under(entries::FreeRendererGroupInstances, entry, variant);
  // Reads the count through the tables on each call, because a step changes it and the storage
  // behind it may be replaced.
  auto count = [&] { return tables.instanceData.instanceCount.data[0]; };
  // Follows the bucket's chain by hand and collects the handles of one group in chain order. Other
  // ids can share the bucket, hence the key comparison. A negative index ends the chain, and a map
  // without buckets gives an empty list.
  auto groupEntries = [&](EntityId id) {
    std::vector<InstanceHandle> handles;
    const UnsafeParallelHashMapData* map = tables.rendererGroupInstances.data;
    if (!map->buckets) return handles;
    for (int32_t i = map->buckets[id & map->bucketMask]; i >= 0; i = map->next[i]) {
      if (reinterpret_cast<const EntityId*>(map->keys)[i] == id) {
        handles.push_back(reinterpret_cast<const InstanceHandle*>(map->values)[i]);
      }
    }
    return handles;
  };
  std::vector<uint8_t> issued;  // every handle list the reallocations returned
  for (int step = Between(rng, 20, 120); step > 0; --step) {
    // Rows from this index on are the ones the step added. The tagging at the end of the loop
    // relies on it.
    const int32_t before = count();
    // Six steps in ten reallocate groups, two release single instances and two release whole
    // groups, so the tables tend to stay filled.
    const int what = Between(rng, 0, 9);
    if (what < 6) {
      std::vector<EntityId> ids;
      for (int k = Between(rng, 1, 4); k > 0; --k) {
        const EntityId id = Between(rng, 1, 40);
        // Leaves out repeats so that a group is named once per call. Its current handles are read
        // before the call and would be out of date for a second mention.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
      std::vector<uint32_t> packed;
      std::vector<int32_t> offsets, counts;
      std::vector<InstanceHandle> handles;
      int32_t added = 0;
      for (EntityId id : ids) {
        const int32_t n = Between(rng, -1, 6);
        std::vector<InstanceHandle> current = groupEntries(id);
        // When a group shrinks, the first n handles are the ones passed on. Shuffling half of the
        // time changes which ones those are, so rows are given up from the middle as well as from
        // the end.
        if (n < static_cast<int32_t>(current.size()) && rng() % 2) std::shuffle(current.begin(), current.end(), rng);
        // The kind depends on the id alone, so a group keeps its kind for the whole sequence.
        packed.push_back(id % 3 == 0 ? kPackedRendererAlternateKind : 0u);
        offsets.push_back(static_cast<int32_t>(handles.size()));
        counts.push_back(n);
        for (int32_t j = 0; j < n; ++j) {
          // Existing handles come first and invalid ones stand for instances still to be created.
          // A group that has 2 and wants 4 passes its two handles and two invalid ones, which adds
          // 2 to `added`.
          handles.push_back(j < static_cast<int32_t>(current.size()) ? current[j] : kInvalidInstanceHandle);
          added += j >= static_cast<int32_t>(current.size());
        }
      }
      // Makes room before the call for the largest possible growth: each added instance, and one
      // new shared row per group.
      host::ReserveRows(tables, count() + added, tables.sharedData.instanceCount.data[0] + static_cast<int32_t>(ids.size()));
      NativeArray<const EntityId> idView{ids.data(), static_cast<int32_t>(ids.size()), {}};
      NativeArray<const uint32_t> packedView{packed.data(), static_cast<int32_t>(packed.size()), {}};
      NativeArray<const int32_t> offsetView{offsets.data(), static_cast<int32_t>(offsets.size()), {}};
      NativeArray<const int32_t> countView{counts.data(), static_cast<int32_t>(counts.size()), {}};
      NativeArray<InstanceHandle> handleView{handles.data(), static_cast<int32_t>(handles.size()), {}};
      reallocate(0, &idView, &packedView, &offsetView, &countView, &tables.allocators, &tables.instanceData,
                 &tables.perCamera, &tables.sharedData, &handleView, &tables.rendererGroupInstances);
      // As the renderer data update does: each group's id into its shared row.
      for (size_t g = 0; g < ids.size(); ++g) {
        // Groups that asked for no instances have no handle to start from, and their offset may
        // point at the next group's handles or past the end. The count has to be tested first.
        if (counts[g] <= 0 || handles[offsets[g]] == kInvalidInstanceHandle) continue;
        // From the group's first handle to its row, from there to the shared handle, and from that
        // to the shared row.
        const int32_t row = tables.instanceData.instanceIndices.list->data[handles[offsets[g]]];
        const SharedInstanceHandle shared = tables.instanceData.sharedInstances.data[row];
        tables.sharedData.rendererGroupIDs.data[tables.sharedData.instanceIndices.list->data[shared]] = ids[g];
      }
      // Taken after the call, when the invalid entries have been replaced by the new handles, so
      // the handles given out are compared as well.
      const std::vector<uint8_t> bytes = Bytes(handles);
      issued.insert(issued.end(), bytes.begin(), bytes.end());
    } else if (what < 8) {
      std::vector<InstanceHandle> handles;
      for (int k = Between(rng, 0, 6); k > 0; --k) {
        const int32_t rows = count();
        // One handle in four is any number from -1 to 400, which may belong to no live instance.
        // The others come from live rows, or are invalid if the table is empty.
        handles.push_back(rng() % 4 == 0 ? Between(rng, -1, 400)
                          : rows ? tables.instanceData.instances.data[Between(rng, 0, rows - 1)]
                                 : kInvalidInstanceHandle);
      }
      // Half of the time the first handle is listed again, so the entry meets a handle it has
      // already released in the same call.
      if (!handles.empty() && rng() % 2) handles.push_back(handles.front());
      NativeArray<const InstanceHandle> view{handles.data(), static_cast<int32_t>(handles.size()), {}};
      freeInstances(&view, &tables.allocators, &tables.instanceData, &tables.perCamera, &tables.sharedData,
                    &tables.rendererGroupInstances);
    } else {
      std::vector<EntityId> ids;
      // Ids may repeat or name groups without instances; both are left in on purpose of coverage,
      // unlike in the reallocation step.
      for (int k = Between(rng, 1, 3); k > 0; --k) ids.push_back(Between(rng, 1, 40));
      NativeArray<const EntityId> view{ids.data(), static_cast<int32_t>(ids.size()), {}};
      freeGroups(&view, &tables.allocators, &tables.instanceData, &tables.perCamera, &tables.sharedData,
                 &tables.rendererGroupInstances);
    }
    // Looked up anew in each step, since reserving rows may have moved the camera's arrays.
    PerCameraInstanceArrays& camera = *host::FindCamera(tables.perCamera, kCamera);
    for (int32_t d = before; d < count(); ++d) {
      const InstanceHandle h = tables.instanceData.instances.data[d];
      // Ties the row's contents to its handle and step: handle 12 at step 30 gives 114. If a later
      // release moves a row but forgets one of its columns, the tags no longer fit and the final
      // bytes differ.
      tables.instanceData.tetrahedronIndices.data[d] = 7 * h + step;
      tables.instanceData.worldAABBs.data[d].center.x = static_cast<float>(h);
      // Keeps the low byte, so handle 300 is stored as 44. That is enough for a tag, as it is
      // compared and not read back.
      camera.storedMeshLods.data[d] = static_cast<uint8_t>(h);
      camera.meshLodTransitions.data[d] = static_cast<uint8_t>(step);
    }
  }
  const CPUInstanceData& table = tables.instanceData;
  const CPUSharedInstanceData& shared = tables.sharedData;
  const int32_t rows = count(), sharedRows = shared.instanceCount.data[0];
  const PerCameraInstanceArrays& camera = *host::FindCamera(tables.perCamera, kCamera);
  std::vector<std::pair<EntityId, InstanceHandle>> entries =
      host::MapEntries<EntityId, InstanceHandle>(tables.rendererGroupInstances.data);
  // Columns are cut at the number of live rows, because what released rows leave behind them is
  // not part of the result. The map's entries stay in their stored order: all calls run one after
  // the other, so that order has to agree too.
  Outputs out = {issued,
                 Value(rows),
                 Bytes(host::ListContents(table.instanceIndices)),
                 Bytes(table.instances.data, rows),
                 Bytes(table.sharedInstances.data, rows),
                 Bytes(table.tetrahedronIndices.data, rows),
                 Bytes(table.worldAABBs.data, rows),
                 Bytes(camera.storedMeshLods.data, rows),
                 Bytes(camera.meshLodTransitions.data, rows),
                 Value(tables.perCamera.instanceCount.data[0]),
                 Value(sharedRows),
                 Bytes(host::ListContents(shared.instanceIndices)),
                 Bytes(shared.instances.data, sharedRows),
                 Bytes(shared.rendererGroupIDs.data, sharedRows),
                 Bytes(shared.refCounts.data, sharedRows),
                 Bytes(entries)};
  // The order of a free list matters as well as its contents, since it affects which handles are
  // given out later.
  for (const InstanceAllocator* allocator : {&tables.allocators.standardAllocator, &tables.allocators.alternateAllocator,
                                             &tables.allocators.sharedAllocator}) {
    out.push_back(Value(allocator->counter.data[0]));
    out.push_back(Bytes(host::ListContents(allocator->freeList)));
  }
  // Comes after the outputs are complete, as those hold copies of the bytes and no views of the
  // tables.
  host::DisposeInstanceTables(tables);
  return out;
}

// Runs one and the same sequence for each of the three entries, and each time a different one of
// them uses the tested variant. The conversion to EntryHandle gives entries of different types a
// common one for the list.
void AddInstanceAllocation(std::vector<Row>& rows) {
  for (const host::EntryHandle name : {host::EntryHandle(entries::ReallocateInstances), host::EntryHandle(entries::FreeInstances), host::EntryHandle(entries::FreeRendererGroupInstances)}) {
    rows.push_back({name, RunInstanceSequence});
  }
}

// --- LOD groups -----------------------------------------------------------------------------

// Seeded rounds of registering groups, filling their records, moving them
// and releasing some. The pool is created with room for every group id, so
// the records sit in zeroed host storage and bytes the kernels leave alone
// compare equal.
Outputs RunLODGroupSequence(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
  constexpr int32_t kGroupIds = 60;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  lod::Pool pool(Variant::Sse2, kGroupIds + 4);
  // The pool is created for SSE2, and these two functions are then replaced. Under() selects the
  // tested variant for the entry that is being compared.
  pool.allocate = Under(entries::AllocateOrGetLODGroupDataInstances, entry, variant);
  pool.free = Under(entries::FreeLODGroupData, entry, variant);
  const JobFn update = Under(entries::UpdateLODGroupDataJob, entry, variant);
  const JobFn move = Under(entries::UpdateLODGroupTransformsJob, entry, variant);
  std::vector<uint8_t> results;
  // Appends to one byte string without separators. That is enough, because the seed fixes how many
  // values each step records.
  auto record = [&](const auto& values) {
    const std::vector<uint8_t> bytes = Bytes(values);
    results.insert(results.end(), bytes.begin(), bytes.end());
  };
  // Chosen once for the whole sequence, so that records and later moves agree on it. It is on in
  // three runs out of four.
  const bool crossFade = rng() % 4 != 0;
  for (int round = Between(rng, 3, 8); round > 0; --round) {
    std::vector<EntityId> ids(Between(rng, 1, 12));
    for (auto& id : ids) id = Between(rng, 1, kGroupIds);
    // Starts at -1 and is recorded after the call, so a variant that fails to set it stands out.
    int32_t sum = -1;
    const std::vector<GPUInstanceIndex> records = pool.Allocate(ids, &sum);
    record(records);
    record(std::vector<int32_t>{sum});
    lod::UpdateInputs inputs(lod::RandomGroups(static_cast<int>(ids.size()), static_cast<uint32_t>(rng())), records);
    auto data = inputs.JobData(pool, crossFade);
    // An id listed twice fills its record from two ranges: one worker keeps the last write.
    EXPECT_TRUE(host.jobs.RunParallel(update, &data, static_cast<int32_t>(ids.size()), {.threads = 1, .batch = Between(rng, 1, 5)}));
    record(std::vector<int32_t>{inputs.total});

    // May list an id more than once and may name groups released in earlier rounds.
    std::vector<EntityId> moved(Between(rng, 1, 20));
    for (auto& id : moved) id = Between(rng, 1, kGroupIds + 5);  // some never registered
    std::vector<float3> points(moved.size());
    std::vector<float> sizes(moved.size());
    for (size_t i = 0; i < moved.size(); ++i) {
      // Factors such as 0.37 have no exact binary form, so the coordinates use the full precision
      // of a float and a different rounding in one variant becomes visible.
      points[i] = {static_cast<float>(Between(rng, -500, 500)) * 0.37f, static_cast<float>(rng() % 1000) * 0.1f,
                   static_cast<float>(Between(rng, -500, 500)) * 0.11f};
      // One size in ten is exactly zero, to cover groups without any extent.
      sizes[i] = rng() % 10 == 0 ? 0.0f : static_cast<float>(rng() % 10000) * 0.013f;
    }
    UpdateLODGroupTransformsJobData transform{};
    // Read from the pool in each round, after Allocate, because the pool's containers may have
    // changed since the last one.
    transform.lodGroupDataHash = pool.pool.lodGroupDataHash;
    transform.lodGroupIDs = ArrayView(moved);
    transform.worldReferencePoints = ArrayView(points);
    transform.worldSpaceSizes = ArrayView(sizes);
    transform.crossFadeEnabled = crossFade;
    transform.lodGroupsData = pool.pool.lodGroupsData;
    transform.lodGroupCullingData = pool.pool.lodGroupCullingData;
    // One worker here too: if an id is listed twice, the later entry has to win in each run.
    EXPECT_TRUE(host.jobs.RunParallel(move, &transform, static_cast<int32_t>(moved.size()),
                                 {.threads = 1, .batch = Between(rng, 1, 8)}));

    // May be empty, repeat an id or contain ids that are not registered. The value Free returns is
    // recorded, so both variants must agree on it.
    std::vector<EntityId> released(Between(rng, 0, 6));
    for (auto& id : released) id = Between(rng, 1, kGroupIds + 5);
    record(std::vector<int32_t>{pool.Free(released)});
  }
  const int32_t length = pool.Length();
  // The free list and the map are returned in stored order, without sorting. That order is part of
  // the behaviour being compared, as the sequence is the same and no step runs on several workers.
  return Outputs{results,
                 Bytes(pool.pool.lodGroupsData.list->data, length),
                 Bytes(pool.pool.lodGroupCullingData.list->data, pool.pool.lodGroupCullingData.list->length),
                 Bytes(host::ListContents(pool.pool.freeLODGroupDataHandles)),
                 Bytes(host::MapEntries<EntityId, int32_t>(pool.pool.lodGroupDataHash.data))};
}

void AddLODGroups(std::vector<Row>& rows) {
  for (const host::EntryHandle name : {host::EntryHandle(entries::AllocateOrGetLODGroupDataInstances), host::EntryHandle(entries::FreeLODGroupData), host::EntryHandle(entries::UpdateLODGroupDataJob), host::EntryHandle(entries::UpdateLODGroupTransformsJob)}) {
    rows.push_back({name, RunLODGroupSequence});
  }
}

// --- registration and draw batches ------------------------------------------------------------

// Meshes and materials with distinct ids, renderers drawing from them with
// seeded material slots, kinds, layers and instance counts.
host::Scene RandomBatchScene(std::mt19937& rng, int32_t firstGroup) {
  host::Scene scene;
  for (int32_t m = 0; m < 12; ++m) {
    // Twelve meshes with one to three submeshes and 0 to 3 as LOD level value, both following from
    // the index. The ids 1000 to 1011 are the same in each scene, so later scenes refer to meshes
    // registered with the first.
    scene.meshes.push_back({.id = 1000 + m, .subMeshCount = 1 + m % 3, .lodLevels = m % 4});
  }
  const uint32_t materialBits[] = {4, 4, 4 | 1, 0, 4 | 2, 4 | 8};
  // The random part changes which flags a material gets, while its id stays 2000 + j.
  for (int32_t j = 0; j < 10; ++j) scene.materials.push_back({.id = 2000 + j, .packed = materialBits[(j + rng()) % 6]});
  scene.materials.push_back({.id = 0});  // a missing material
  for (int32_t i = Between(rng, 1, 150); i > 0; --i) {
    host::SceneRenderer r;
    // Group ids run from firstGroup + 1 to at most firstGroup + 150. Callers pass multiples of
    // 1000, so scenes of different rounds do not share a group.
    r.group = firstGroup + i;
    r.mesh = Between(rng, 0, 11);
    // Zero to three slots, regardless of how many submeshes the mesh has. One slot in twenty takes
    // index 10, the missing material with id 0.
    for (int32_t k = Between(rng, 0, 3); k > 0; --k) r.materials.push_back(rng() % 20 == 0 ? 10 : Between(rng, 0, 9));
    r.layer = Between(rng, 0, 2);
    r.rangeValue = Between(rng, 0, 1);
    // One renderer in three gets a lightmap index from 0 to 3, the others 0xFFFF.
    r.lightmapIndex = rng() % 3 == 0 ? Between(rng, 0, 3) : 0xFFFF;
    // Fills bit 19, bits 10 and 11, and bit 12 independently. The fields do not overlap: with all
    // of them at their highest the value is 0x81C00.
    r.packed = (Between(rng, 0, 1) << 19) | (Between(rng, 0, 3) << 10) | (Between(rng, 0, 1) << 12);
    // May add no instance at all, so renderers without instances are part of the scene.
    for (int32_t k = Between(rng, 0, 3); k > 0; --k) r.instances.push_back(host::Translation(float(k), float(i), 0));
    scene.renderers.push_back(std::move(r));
  }
  return scene;
}

// Sorting removes the order in which workers happened to insert. What remains is the set of pairs,
// which must be equal for both variants.
template <class Key, class Value>
std::vector<uint8_t> SortedEntries(const UnsafeParallelHashMap& map) {
  auto entries = host::MapEntries<Key, Value>(map.data);
  std::sort(entries.begin(), entries.end());
  return Bytes(entries);
}

// Seeded rounds of batching new renderers, removing draw instances and
// laying the batches out; every container after every round.
Outputs RunBatchingSequence(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  // The state itself uses SSE2 and one thread. Only the entry under test is exchanged, through
  // Under(), so a difference leads back to it.
  host::BatchingState state({.registrationCapacity = 64, .variant = Variant::Sse2, .threads = 1});
  // Maps filled on several workers are compared as sorted (key, value) sets.
  EXPECT_TRUE(state.Register(RandomBatchScene(rng, 0), Under(entries::RegisterMeshesJob, entry, variant),
                             Under(entries::RegisterMaterialsJob, entry, variant), Between(rng, 1, 4),
                             Between(rng, 1, 8)));
  Outputs out = {SortedEntries<EntityId, int32_t>(state.batchMeshHash),
                 SortedEntries<EntityId, int32_t>(state.batchMaterialHash),
                 SortedEntries<EntityId, uint32_t>(state.packedMaterialDataHash)};
  // These work on the maps that the registration above has filled. A fault in a registration entry
  // could therefore also appear in the batches of later rounds.
  const auto create = Under(entries::CreateDrawBatches, entry, variant);
  const auto remove = Under(entries::RemoveDrawInstanceIndices, entry, variant);
  const JobFn assign = Under(entries::AssignDrawOffsetsJob, entry, variant);
  for (int32_t round = Between(rng, 1, 4); round > 0; --round) {
    const host::Scene scene = RandomBatchScene(rng, 1000 * round);
    host::RendererGroupArrays arrays(scene);
    std::vector<InstanceHandle> slots(arrays.InstanceSlotCount());
    // Handles are distinct within a round: round 1 uses 1, 3, 5 and round 2 uses 2, 4, 6. The
    // instances are not allocated in any table here.
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<InstanceHandle>(2 * i + round);
    const NativeArray<const InstanceHandle> slotView = ArrayView(slots);
    // Containers are passed by address so that the entry can enlarge them, and the state carries
    // them over to the next round.
    create(0, &slotView, &arrays.Data(), &state.batchMeshHash, &state.batchMaterialHash, &state.packedMaterialDataHash,
           &state.rangeHash, state.drawRanges.Ref(), &state.batchHash, state.drawBatches.Ref(), state.drawInstances.Ref());

    std::vector<int32_t> positions;
    // Picks a share of 10 to 80 percent for the round, so that some rounds remove few draws and
    // others most of them.
    const uint32_t fraction = 1 + rng() % 8;
    for (int32_t p = 0; p < state.drawInstances.Length(); ++p) {
      // Walking upwards gives positions in ascending order without repeats.
      if (rng() % 10 < fraction) positions.push_back(p);
    }
    const NativeArray<const int32_t> positionView = ArrayView(positions);
    remove(&positionView, state.drawInstances.Ref(), &state.rangeHash, &state.batchHash, state.drawRanges.Ref(),
           state.drawBatches.Ref());

    // Sized after the removal, when the number of batches for this round is settled. The -1 shows
    // an index that was not assigned.
    std::vector<int32_t> indices(state.drawBatches.Length(), -1);
    AssignDrawOffsetsJobData job{};
    job.rangeHash = state.rangeHash;
    // The job takes the lists by value, so they have to be read after creation and removal are
    // done, not once before the loop.
    job.drawRanges = *state.drawRanges.Ref();
    job.drawBatches = *state.drawBatches.Ref();
    job.drawBatchIndices = {indices.data(), static_cast<int32_t>(indices.size()), {kAllocatorNone, 0}};
    EXPECT_TRUE(host.jobs.RunSingle(assign, &job));
    // Records all containers in each round, so a difference is caught where it arises and not
    // hidden by later rounds. The maps keep their stored order here, because these steps run on
    // one thread.
    for (std::vector<uint8_t> bytes :
         {Bytes(state.drawInstances.ToVector()), Bytes(state.drawBatches.ToVector()), Bytes(state.drawRanges.ToVector()),
          Bytes(indices), Bytes(host::MapEntries<RangeKey, int32_t>(state.rangeHash.data)),
          Bytes(host::MapEntries<DrawKey, int32_t>(state.batchHash.data))}) {
      out.push_back(std::move(bytes));
    }
  }
  // Takes out what the sequence has logged, so that it does not carry over into the next run.
  host.messages.TakeLogs();
  return out;
}

// All five entries share one sequence, as batching needs registered meshes and materials and the
// removal needs batches. In each row another entry runs under the tested variant.
void AddBatching(std::vector<Row>& rows) {
  for (const host::EntryHandle name : {host::EntryHandle(entries::RegisterMeshesJob), host::EntryHandle(entries::RegisterMaterialsJob), host::EntryHandle(entries::CreateDrawBatches), host::EntryHandle(entries::RemoveDrawInstanceIndices), host::EntryHandle(entries::AssignDrawOffsetsJob)}) {
    rows.push_back({name, RunBatchingSequence});
  }
}

void AddPackedMaterialData(std::vector<Row>& rows) {
  rows.push_back({entries::SetPackedMaterialDataJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 0, 0);  // the job grows it
                    Outputs out;
                    // The rounds work on one map, so later ones meet keys that are already there
                    // as well as new ones, and the map may grow more than once.
                    for (int32_t round = Between(rng, 1, 4); round > 0; --round) {
                      std::vector<EntityId> ids(Between(rng, 1, 200));
                      std::vector<uint32_t> packed(ids.size());
                      // Ids can repeat within a round. The job runs as a single unit, so which of
                      // the values remains does not depend on timing.
                      for (auto& id : ids) id = rng() % 8 == 0 ? 0 : Between(rng, -50, 300);  // 0 is skipped
                      for (auto& v : packed) v = static_cast<uint32_t>(rng());
                      SetPackedMaterialDataJobData job{ArrayView(ids), ArrayView(packed), map};
                      EXPECT_TRUE(host.jobs.RunSingle(Job(entry, variant), &job));
                      // The job holds the map by value and may replace its storage when it grows.
                      // Without copying it back, the next round and the disposal would use the old
                      // one.
                      map = job.packedMaterialDataHash;
                      out.push_back(Bytes(host::MapEntries<EntityId, uint32_t>(map.data)));
                    }
                    host::DisposeParallelHashMap(map);
                    return out;
                  }});
}

}  // namespace

// The one function here with external linkage. It appends to the given rows and leaves those
// already present in place.
void AddInstanceRows(std::vector<Row>& rows) {
  AddQueries(rows);
  AddInstanceAllocation(rows);
  AddLODGroups(rows);
  AddBatching(rows);
  AddPackedMaterialData(rows);
}

}  // namespace skarp::test::diff
