// Operation sequences on the parallel hash map against a model. The
// container code is this binary's copy (as the host binds it); lookups also
// go through the exported lookup jobs of both CPU variants. The storage
// comes from the host, from a host that stops serving the map's
// allocations, or from a small custom allocator; a refused allocation must
// abort the edit through the host and leave the map as it was.
//
// Input (read with FuzzedDataProvider): where the storage comes from,
// initial capacity and bucket count, then per step an operation and its
// operands (key, value, thread index, growth).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "integration/custom_allocators.h"
#include "integration/hash_maps.h"
#include "testing/inline_kernels.h"
#include "skarp/queries.h"

namespace skarp::fuzz {
namespace {

using Map = sse2::ParallelHashMap<int32_t, int32_t>;
constexpr int kMaxSteps = 160;
constexpr uint16_t kCustomAllocatorIndex = 64;
// Values of each key in chain order: newest first until a regrow re-links
// every chain front to back, which reverses each key's values. Vectors, not
// deques: an empty one allocates nothing, and allocations are most of what
// an execution costs under ASan.
using Values = std::vector<int32_t>;
using Model = std::map<int32_t, Values>;

// Whether the key's chain holds exactly these values, in this order.
bool ChainHolds(const UnsafeParallelHashMapData* data, int32_t key, const Values& values) {
  size_t n = 0;
  int32_t value, it;
  for (bool ok = Map::TryGetFirstValue(data, key, &value, &it); ok; ok = Map::TryGetNextValue(data, key, &value, &it)) {
    if (n == values.size() || values[n] != value) return false;
    ++n;
  }
  return n == values.size();
}

// Every handed-out entry is linked in exactly one chain or free list, and
// no entry at or above the handed-out count is reachable.
void CheckEntriesAccountedFor(UnsafeParallelHashMapData* data) {
  const int32_t capacity = data->entryCapacity;
  std::vector<int> seen(capacity, 0);
  auto walk = [&](int32_t i) {
    for (int32_t steps = 0; i >= 0; i = data->next[i], ++steps) {
      FUZZ_CHECK(i < capacity && steps <= capacity);
      ++seen[i];
    }
  };
  if (capacity > 0) {
    for (int32_t b = 0; b <= data->bucketMask; ++b) walk(data->buckets[b]);
  }
  for (int t = 0; t < host::kThreadIndexCount; ++t) walk(*host::FreeListHead(data, t));
  const int32_t handedOut = std::min(data->allocatedCount, capacity);
  for (int32_t i = 0; i < capacity; ++i) FUZZ_CHECK(seen[i] == (i < handedOut ? 1 : 0));
}

void CheckModel(const UnsafeParallelHashMapData* data, const Model& model) {
  size_t total = 0;
  for (const auto& [key, values] : model) {
    FUZZ_CHECK(ChainHolds(data, key, values));
    total += values.size();
  }
  FUZZ_CHECK((host::MapEntries<int32_t, int32_t>(data).size()) == total);
}

// Both lookup jobs on every variant for the model's keys and a few absent
// ones; each key asks for one value more than it has.
void CheckLookupJobs(TestHost& host, const UnsafeParallelHashMap& map, const Model& model, FuzzedDataProvider& in) {
  std::vector<int32_t> keys, offsets, counts, expectedFirst, expectedAll;
  int32_t missingKeys = 0, missingValues = 0;
  auto add = [&](int32_t key, const Values* values) {
    keys.push_back(key);
    const bool has = values && !values->empty();
    expectedFirst.push_back(has ? values->front() : -1);
    missingKeys += !has;
    offsets.push_back(static_cast<int32_t>(expectedAll.size()));
    const int32_t n = has ? static_cast<int32_t>(values->size()) : 0;
    counts.push_back(n + 1);
    for (int32_t j = 0; j < n; ++j) expectedAll.push_back((*values)[j]);
    expectedAll.push_back(-1);
    ++missingValues;
  };
  for (const auto& [key, values] : model) add(key, &values);
  for (int32_t absent : {-1000001, 7777777, 0x40000000}) {
    if (!model.count(absent)) add(absent, nullptr);
  }
  const auto count = static_cast<int32_t>(keys.size());
  const host::ParallelOptions options{.threads = Workers(in),
                                      .batch = in.ConsumeIntegralInRange(1, 9),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  namespace entries = host::entries;
  static const JobFn singleJobs[] = {entries::LookupHashMapValuesJob.Function(Variant::Sse2),
                                     entries::LookupHashMapValuesJob.Function(Variant::Avx2)};
  static const JobFn multiJobs[] = {entries::LookupMultiHashMapValuesJob.Function(Variant::Sse2),
                                    entries::LookupMultiHashMapValuesJob.Function(Variant::Avx2)};
  for (Variant variant : Variants()) {
    const bool avx2 = variant == Variant::Avx2;
    std::vector<int32_t> values(keys.size(), 12345);
    int32_t misses = 0;
    LookupHashMapValuesJobData single{map, {keys.data(), count, {}}, {values.data(), count, {}}, &misses};
    FUZZ_CHECK(host.jobs.RunParallel(singleJobs[avx2], &single, count, options));
    FUZZ_CHECK(values == expectedFirst);
    FUZZ_CHECK(misses == missingKeys);

    std::vector<int32_t> all(expectedAll.size(), 12345);
    int32_t keyMisses = 0, valueMisses = 0;
    LookupMultiHashMapValuesJobData multi{map,
                                          {keys.data(), count, {}},
                                          {offsets.data(), count, {}},
                                          {counts.data(), count, {}},
                                          {all.data(), static_cast<int32_t>(all.size()), {}},
                                          &keyMisses,
                                          &valueMisses};
    FUZZ_CHECK(host.jobs.RunParallel(multiJobs[avx2], &multi, count, options));
    FUZZ_CHECK(all == expectedAll);
    FUZZ_CHECK(keyMisses == missingKeys);
    FUZZ_CHECK(valueMisses == missingValues);
  }
}

int32_t TotalEntries(const Model& model) {
  size_t total = 0;
  for (const auto& [key, values] : model) total += values.size();
  return static_cast<int32_t>(total);
}

}  // namespace
}  // namespace skarp::fuzz

using namespace skarp;
using namespace skarp::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  static const bool bound = (host::BindInlineKernels(), true);
  (void)bound;
  InputBegins(bytes, size);
  FuzzedDataProvider in(bytes, size);
  const int64_t liveAtStart = host.memory.LiveAllocations();
  // Where the map's storage comes from: the host's tracked memory, the same
  // refusing every allocation of the map from some point on, or a custom
  // allocator in the shared table whose few small blocks run out.
  const int source = in.ConsumeIntegralInRange(0, 3);
  std::optional<host::RewindableAllocator> custom;
  AllocatorHandle allocator{kAllocatorPersistent, 0};
  if (source == 3) {
    custom.emplace(host::RewindableOptions{.initialBlockBytes = 4096, .blockCapacity = 2});
    allocator = custom->Register(kCustomAllocatorIndex);
  }
  if (source == 2) {
    int served = in.ConsumeIntegralInRange(0, 4);
    host.refusal.when = [served](const host::AllocationRequest& r) mutable {
      return r.source == host::AllocationSource::Tracked && served-- <= 0;
    };
  }
  // The growing edits run guarded where an allocation may be refused.
  const bool mayRefuse = source >= 2;
  UnsafeParallelHashMap map =
      host::CreateParallelHashMap(4, in.ConsumeIntegralInRange(0, 40), in.ConsumeIntegralInRange(0, 64), allocator);
  Model model;
  // Runs an edit that may grow the map; false when the allocator refused,
  // which must end the edit through the host before it changed anything.
  auto grows = [&](auto&& edit) {
    if (!mayRefuse) {
      edit();
      return true;
    }
    const int32_t capacity = map.data->entryCapacity, mask = map.data->bucketMask;
    if (host.jobs.Guarded(edit)) return true;
    const auto aborts = host.messages.TakeAborts();
    FUZZ_CHECK(aborts.size() == 1 && aborts[0].message == kAllocationFailed);
    FUZZ_CHECK(map.data->entryCapacity == capacity && map.data->bucketMask == mask);
    return false;
  };
  auto regrown = [&](int32_t capacityBefore, int32_t maskBefore, bool hadStorage) {
    if (hadStorage && (map.data->entryCapacity != capacityBefore || map.data->bucketMask != maskBefore)) {
      for (auto& [key, values] : model) std::reverse(values.begin(), values.end());
    }
  };
  // Few steps and lookups per input keep an execution short; the corpus
  // carries the long histories.
  int lookupsLeft = 1;
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 15);
    // Small keys, and multiples of 4096 that share the low bits of a bucket.
    int32_t key = in.ConsumeIntegralInRange(-40, 100);
    if (in.ConsumeIntegralInRange(0, 3) == 0) key *= 4096;
    const int32_t value = in.ConsumeIntegral<int32_t>();
    UnsafeParallelHashMapData* data = map.data;
    const int32_t capacity = data->entryCapacity, mask = data->bucketMask;
    const bool hadStorage = data->values != nullptr;
    auto& values = model[key];
    switch (op) {
      case 0:
      case 1: {
        bool added = false;
        if (!grows([&] { added = Map::TryAdd(data, key, value, false, map.allocator); })) break;
        FUZZ_CHECK(added == values.empty());
        regrown(capacity, mask, hadStorage);
        if (added) values.insert(values.begin(), value);
        break;
      }
      case 2:
      case 3:
        if (!grows([&] { Map::MultiAdd(&map, key, value); })) break;
        regrown(capacity, mask, hadStorage);
        values.insert(values.begin(), value);
        break;
      case 4:
      case 5: {
        const bool multi = op == 5;
        const int32_t removed = Map::Remove(data, key, multi);
        FUZZ_CHECK(removed == (multi ? static_cast<int32_t>(values.size()) : (values.empty() ? 0 : 1)));
        if (multi) values.clear();
        else if (!values.empty()) values.erase(values.begin());
        break;
      }
      case 6:
      case 7:
        if (!grows([&] { Map::SetItem(&map, key, value); })) break;
        regrown(capacity, mask, hadStorage);
        if (values.empty()) values.push_back(value);
        else values.front() = value;
        break;
      case 8:
      case 9:
      case 10: {
        // A parallel writer's insert: refuses a present key, never grows,
        // and aborts only when every entry holds a key.
        const int32_t thread = in.ConsumeIntegralInRange(0, host::kThreadIndexCount - 1);
        bool added = false;
        const bool finished = host.jobs.Guarded([&] { added = Map::TryAddAtomic(data, key, value, thread); });
        if (!finished) {
          FUZZ_CHECK(host.messages.TakeAborts().size() == 1);
          FUZZ_CHECK(TotalEntries(model) == data->entryCapacity);
          break;
        }
        FUZZ_CHECK(added == values.empty());
        if (added) values.push_back(value);
        break;
      }
      case 11: {
        const int32_t newCapacity = capacity + in.ConsumeIntegralInRange(0, 40);
        const int32_t newBuckets = in.ConsumeIntegralInRange(0, 2 * newCapacity + 64);
        if (newCapacity > 0 && grows([&] { Map::Reallocate(data, newCapacity, std::max(newBuckets, 1), map.allocator); })) {
          regrown(capacity, mask, hadStorage);
        }
        break;
      }
      case 12:
        if (lookupsLeft-- > 0) CheckLookupJobs(host, map, model, in);
        break;
      default: {
        int32_t got = -5;
        const bool found = Map::TryGetValue(data, key, &got);
        FUZZ_CHECK(found == !values.empty());
        FUZZ_CHECK(got == (found ? values.front() : 0));
        break;
      }
    }
    FUZZ_CHECK(ChainHolds(map.data, key, values));
    if (values.empty()) model.erase(key);
  }
  CheckModel(map.data, model);
  CheckEntriesAccountedFor(map.data);
  CheckLookupJobs(host, map, model, in);
  host.refusal.when = nullptr;
  host::DisposeParallelHashMap(map);
  custom.reset();
  FUZZ_CHECK(host.memory.LiveAllocations() == liveAtStart);
  Settle(host);
  return 0;
}
