// The parallel hash map and the HashMapHelper set, driven directly through
// this binary's copy of the container code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "integration/hash_maps.h"
#include "testing/inline_kernels.h"
#include "testing/test_host.h"

namespace skarp::test {
namespace {

using host::TestHost;
using Map = sse2::ParallelHashMap<int32_t, int32_t>;
using sse2::HashSet;

// The host is shared by the whole process, so each test measures against the allocation count it
// started with. A test must dispose every map and set it creates, or TearDown fails it.
class HashMapTest : public ::testing::Test {
 protected:
  TestHost& host = TestHost::Instance();
  int64_t liveAtStart = 0;
  void SetUp() override {
    host::BindInlineKernels();
    liveAtStart = host.memory.LiveAllocations();
    // Clears aborts left by earlier tests, so that a test can count its own.
    host.messages.TakeAborts();
  }
  void TearDown() override {
    EXPECT_EQ(host.memory.LiveAllocations(), liveAtStart);
    EXPECT_TRUE(host.memory.TakeAllocationErrors().empty());
  }
  // An absent key gives 0, because a failed TryGetValue writes 0 to its output. The -999 remains
  // only if the call wrote nothing at all.
  static int32_t Value(UnsafeParallelHashMapData* data, int32_t key) {
    int32_t value = -999;
    Map::TryGetValue(data, key, &value);
    return value;
  }
  // Collects the values of one key in chain order. The iterator is set by TryGetFirstValue and
  // carries the position from one TryGetNextValue call to the next.
  static std::vector<int32_t> ValuesOf(UnsafeParallelHashMapData* data, int32_t key) {
    std::vector<int32_t> values;
    int32_t value, it;
    for (bool ok = Map::TryGetFirstValue(data, key, &value, &it); ok; ok = Map::TryGetNextValue(data, key, &value, &it)) {
      values.push_back(value);
    }
    return values;
  }
};

// Growth happens inside TryAdd when no entry is left. Capacity goes 0, 1, 2 while the buckets go
// to 2 and 4; bucketMask is the bucket count minus one. The lookup of 42 after the second growth
// shows that old entries were carried over.
TEST_F(HashMapTest, GrowsFromNoStorageToOneEntryAndTwoBuckets) {
  auto map = host::CreateParallelHashMap(4, 0, 0);
  EXPECT_TRUE(Map::TryAdd(map.data, 42, 7, false, map.allocator));
  EXPECT_EQ(map.data->entryCapacity, 1);
  EXPECT_EQ(map.data->bucketMask, 1);
  EXPECT_EQ(Value(map.data, 42), 7);
  EXPECT_TRUE(Map::TryAdd(map.data, 43, 8, false, map.allocator));
  EXPECT_EQ(map.data->entryCapacity, 2);
  EXPECT_EQ(map.data->bucketMask, 3);
  EXPECT_EQ(Value(map.data, 42), 7);
  host::DisposeParallelHashMap(map);
}

TEST_F(HashMapTest, RefusesPresentKeyAndSetItemOverwrites) {
  auto map = host::CreateParallelHashMap(4, 8, 16);
  EXPECT_TRUE(Map::TryAdd(map.data, 5, 1, false, map.allocator));
  EXPECT_FALSE(Map::TryAdd(map.data, 5, 2, false, map.allocator));
  EXPECT_EQ(Value(map.data, 5), 1);
  Map::SetItem(&map, 5, 3);
  EXPECT_EQ(Value(map.data, 5), 3);
  Map::SetItem(&map, 6, 4);  // absent: inserted
  EXPECT_EQ(Value(map.data, 6), 4);
  // A value other than 0, so that the check below proves the failed lookup wrote to it.
  int32_t absent = 123;
  EXPECT_FALSE(Map::TryGetValue(map.data, 7, &absent));
  EXPECT_EQ(absent, 0);
  host::DisposeParallelHashMap(map);
}

TEST_F(HashMapTest, MultiRemoveTakesRunsAtTheFrontOfAChain) {
  auto map = host::CreateParallelHashMap(4, 16, 4);  // 4 buckets: 1, 5, 9 share bucket 1
  Map::MultiAdd(&map, 9, 90);
  for (int v = 0; v < 3; ++v) Map::MultiAdd(&map, 5, 50 + v);
  Map::MultiAdd(&map, 1, 10);
  Map::MultiAdd(&map, 5, 53);  // chain: 5, 1, 5, 5, 5, 9
  EXPECT_EQ(ValuesOf(map.data, 5), (std::vector<int32_t>{53, 52, 51, 50}));  // newest first
  // Returns the number of entries removed. One 5 is at the head of the chain and three more follow
  // the 1, so both the bucket's head and the link from 1 to 9 must be rewritten. The lookups of 1
  // and 9 below check those links.
  EXPECT_EQ(Map::Remove(map.data, 5, true), 4);
  EXPECT_TRUE(ValuesOf(map.data, 5).empty());
  EXPECT_EQ(Value(map.data, 1), 10);
  EXPECT_EQ(Value(map.data, 9), 90);
  // With false at most one entry goes, and a key that is no longer there gives 0.
  EXPECT_EQ(Map::Remove(map.data, 9, false), 1);
  EXPECT_EQ(Map::Remove(map.data, 9, false), 0);
  EXPECT_EQ(Map::Remove(map.data, 2, true), 0);  // empty bucket
  host::DisposeParallelHashMap(map);
}

TEST_F(HashMapTest, RemovedEntriesAreReusedBeforeAllocatedCountGrows) {
  auto map = host::CreateParallelHashMap(4, 8, 8);
  for (int k = 0; k < 3; ++k) Map::TryAdd(map.data, k, k, false, map.allocator);
  // Remembers the entry's index, to show later that the same slot comes back.
  const int32_t entry = Map::Find(map.data, 1);
  EXPECT_EQ(Map::Remove(map.data, 1, false), 1);
  // The single-threaded Remove puts the freed entry on the list of thread 0.
  EXPECT_EQ(*host::FreeListHead(map.data, 0), entry);
  Map::TryAdd(map.data, 10, 100, false, map.allocator);
  // Three entries were handed out before the removal. The count stays at 3 because the insert took
  // its entry from the free list.
  EXPECT_EQ(map.data->allocatedCount, 3);
  EXPECT_EQ(Map::Find(map.data, 10), entry);
  host::DisposeParallelHashMap(map);
}

TEST_F(HashMapTest, FullMapBorrowsFromAnotherThreadsListBeforeGrowing) {
  auto map = host::CreateParallelHashMap(4, 17, 32);
  EXPECT_EQ(Map::AllocEntry(map.data, 3), 0);  // thread 3 claims 0..15, keeps 1..15
  EXPECT_EQ(*host::FreeListHead(map.data, 3), 1);
  // Thread 5 claims 16..31, but the capacity is 17, so only entry 16 exists and its free list
  // stays empty. The claim still counts in full, which is why allocatedCount is 32.
  EXPECT_EQ(Map::AllocEntry(map.data, 5), 16);  // the last fresh batch holds one entry
  EXPECT_EQ(*host::FreeListHead(map.data, 5), -1);
  EXPECT_EQ(map.data->allocatedCount, 32);
  // Single-threaded insert on a map without fresh entries takes thread 3's head.
  EXPECT_TRUE(Map::TryAdd(map.data, 7, 70, false, map.allocator));
  EXPECT_EQ(Map::Find(map.data, 7), 1);
  EXPECT_EQ(*host::FreeListHead(map.data, 3), 2);
  // The insert was served from thread 3's list, so the map did not have to grow.
  EXPECT_EQ(map.data->entryCapacity, 17);
  host::DisposeParallelHashMap(map);
}

TEST_F(HashMapTest, ReallocateWithUnchangedSizesDoesNothing) {
  auto map = host::CreateParallelHashMap(4, 8, 16);
  Map::TryAdd(map.data, 1, 1, false, map.allocator);
  // The address of the values stands for the whole storage: if it is unchanged, nothing was
  // reallocated.
  uint8_t* const storage = map.data->values;
  Map::Reallocate(map.data, 8, 9, map.allocator);  // 9 rounds up to the present 16
  EXPECT_EQ(map.data->values, storage);
  Map::Reallocate(map.data, 8, 1024, map.allocator);
  EXPECT_NE(map.data->values, storage);
  EXPECT_EQ(map.data->bucketMask, 1023);
  EXPECT_EQ(Value(map.data, 1), 1);
  host::DisposeParallelHashMap(map);
}

// Values of each key in chain order. New entries go to the front of their
// chain; a regrow re-links every chain front to back, which reverses the
// order of a key's values.
using Model = std::map<int32_t, std::deque<int32_t>>;

// Runs the same random operations on the map and on a plain model and compares the key just
// touched after each step. The map starts without storage, so growth is part of the run.
TEST_F(HashMapTest, RandomOperationsMatchAModel) {
  auto map = host::CreateParallelHashMap(4, 0, 0);
  Model model;
  std::mt19937 random(2024);
  // Keys come from a small range so that they repeat often, which gives present keys, several
  // values per key and removals that find something. The largest negated product, 2999 * 7919,
  // fits easily in 32 bits.
  auto randomKey = [&] {
    const int32_t k = static_cast<int32_t>(random() % 3000);
    return random() % 16 == 0 ? -k * 7919 : k;  // some negative keys
  };
  // Detects a regrow by a change of capacity or mask. It must run before the model takes the new
  // value, because the new entry is linked after the old chains were reversed. With values 3, 2, 1
  // and a regrow during an add of 4, the map holds 4, 1, 2, 3.
  auto regrown = [&](int32_t capacityBefore, int32_t maskBefore) {
    if (map.data->entryCapacity != capacityBefore || map.data->bucketMask != maskBefore) {
      for (auto& [key, values] : model) std::reverse(values.begin(), values.end());
    }
  };
  for (int step = 0; step < 100000; ++step) {
    const int32_t key = randomKey();
    const int32_t value = static_cast<int32_t>(random());
    // Read before the operation, as regrown needs the sizes from before any growth.
    const int32_t capacity = map.data->entryCapacity, mask = map.data->bucketMask;
    // Creates an empty list for a key not seen before. The reference stays valid through the step,
    // because nothing is erased from the map.
    auto& values = model[key];
    switch (random() % 8) {
      case 0:
      case 1: {
        const bool added = Map::TryAdd(map.data, key, value, false, map.allocator);
        ASSERT_EQ(added, values.empty()) << "step " << step;
        regrown(capacity, mask);
        if (added) values.push_front(value);
        break;
      }
      case 2:
      case 3:
        Map::MultiAdd(&map, key, value);
        regrown(capacity, mask);
        values.push_front(value);
        break;
      case 4: {
        // A multi remove takes all values of the key; a single one takes the first in the chain,
        // which is the front of the model's list.
        const bool multi = random() % 2;
        const int32_t removed = Map::Remove(map.data, key, multi);
        const int32_t expected = multi ? static_cast<int32_t>(values.size()) : (values.empty() ? 0 : 1);
        ASSERT_EQ(removed, expected) << "step " << step;
        if (multi) values.clear();
        else if (!values.empty()) values.pop_front();
        break;
      }
      case 5:
      case 6:
        // Overwrites only the first value in the chain and leaves further values of the key alone.
        Map::SetItem(&map, key, value);
        regrown(capacity, mask);
        if (values.empty()) values.push_front(value);
        else values.front() = value;
        break;
      case 7:
        // Reached in about one step in 512. The new sizes are never below the present capacity and
        // twice that many buckets, so no entry has to be dropped.
        if (random() % 64 == 0) {
          Map::Reallocate(map.data, map.data->entryCapacity + static_cast<int32_t>(random() % 64),
                          2 * map.data->entryCapacity + static_cast<int32_t>(random() % 4096), map.allocator);
          regrown(capacity, mask);
        }
        break;
    }
    const std::vector<int32_t> expected(values.begin(), values.end());
    ASSERT_EQ(ValuesOf(map.data, key), expected) << "key " << key << " at step " << step;
    // Now and then every key is compared, to catch damage to chains the current step did not
    // touch. The total also exposes entries in the map that the model does not know.
    if (step % 5000 == 0) {
      size_t total = 0;
      for (const auto& [k, v] : model) {
        ASSERT_EQ(ValuesOf(map.data, k), std::vector<int32_t>(v.begin(), v.end())) << "key " << k;
        total += v.size();
      }
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's arguments.
      ASSERT_EQ((host::MapEntries<int32_t, int32_t>(map.data).size()), total);
    }
  }
  host::DisposeParallelHashMap(map);
}

// Every handed-out entry is either linked in a chain or on exactly one free list.
void ExpectEntriesAccountedFor(UnsafeParallelHashMapData* data) {
  // Counts how often each entry is reached, first through the bucket chains and then through the
  // free list of each thread index. A negative index ends either kind of list.
  std::vector<int> seen(data->entryCapacity, 0);
  for (int32_t b = 0; b <= data->bucketMask; ++b) {
    for (int32_t i = data->buckets[b]; i >= 0; i = data->next[i]) ++seen[i];
  }
  for (int t = 0; t < host::kThreadIndexCount; ++t) {
    for (int32_t i = *host::FreeListHead(data, t); i >= 0; i = data->next[i]) ++seen[i];
  }
  // Batches claimed by parallel adds can take allocatedCount past the end of the storage. With a
  // capacity of 17 and a count of 32, only 17 entries exist to be accounted for.
  const int32_t handedOut = std::min(data->allocatedCount, data->entryCapacity);
  for (int32_t i = 0; i < data->entryCapacity; ++i) {
    // Below handedOut, 0 means a lost entry and 2 or more an entry linked twice. Above it, an
    // entry must not have been linked yet.
    EXPECT_EQ(seen[i], i < handedOut ? 1 : 0) << "entry " << i;
  }
}

TEST_F(HashMapTest, ConcurrentTryAddAtomicKeepsEveryKeyOnce) {
  constexpr int kThreads = 8, kKeys = 4000;
  // With 16 spare entries, threads whose batches run dry must take entries
  // stranded on other threads' lists. (Racing inserts of one key hold an
  // entry each for a moment, so a map needs a little room beyond its keys.)
  for (const int32_t slack : {16 * kThreads, 16}) {
    auto map = host::CreateParallelHashMap(4, kKeys + slack, 2 * kKeys);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::atomic<int> inserted{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        std::vector<int32_t> keys(kKeys);
        for (int k = 0; k < kKeys; ++k) keys[k] = k;
        std::shuffle(keys.begin(), keys.end(), random);
        // The threads wait for one another here, so that their inserts overlap instead of running
        // one after the other.
        ++ready;
        while (ready < kThreads) {
        }
        // The first pass tries a random half of the keys and the second tries them all. Every
        // thread thus attempts every key, yet only one attempt per key may succeed.
        for (int k = 0; k < kKeys; ++k) {
          if (random() % 2 && Map::TryAddAtomic(map.data, keys[k], keys[k] * 10 + t, t)) ++inserted;
        }
        for (int k = 0; k < kKeys; ++k) {
          if (Map::TryAddAtomic(map.data, keys[k], keys[k] * 10 + t, t)) ++inserted;
        }
      });
    }
    // The checks below read the map without synchronisation, so all writers must have finished.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(inserted, kKeys);
    std::map<int32_t, int> counts;
    for (const auto& [key, value] : host::MapEntries<int32_t, int32_t>(map.data)) {
      ++counts[key];
      // Values are key * 10 + t with t below 8, so dividing by 10 gives back the key whichever
      // thread won.
      EXPECT_EQ(value / 10, key);
    }
    EXPECT_EQ(counts.size(), static_cast<size_t>(kKeys));
    for (const auto& [key, count] : counts) EXPECT_EQ(count, 1) << key;
    ExpectEntriesAccountedFor(map.data);
    host::DisposeParallelHashMap(map);
  }
}

TEST_F(HashMapTest, TryAddAtomicOnAFullMapAbortsInsteadOfOverrunning) {
  auto map = host::CreateParallelHashMap(4, 4, 8);
  // Declared outside the guarded callable, so the count survives the abort. Keys 0 to 3 fill the
  // four entries, and the add of key 4 does not return.
  int added = 0;
  EXPECT_FALSE(host.jobs.Guarded([&] {
    for (int32_t key = 0; key < 5; ++key) added += Map::TryAddAtomic(map.data, key, key, 0);
  }));
  EXPECT_EQ(added, 4);
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_NE(aborts[0].message.find("no free entry"), std::string::npos);
  host::DisposeParallelHashMap(map);
}

// Parallel writers claim fresh entries 16 at a time, which can carry
// allocatedCount past the capacity. Growing the map afterwards, by a
// single-threaded add or by the host, must hand out the entries from the old
// capacity on, and never an index past the new storage.
TEST_F(HashMapTest, GrowingAfterParallelAddsHandsOutEveryNewEntry) {
  struct Case {
    int32_t capacity, atomicKeys, hostCapacity, addedKeys;
  };
  // 1 entry (allocatedCount 16, growth to 2); 8 (16, growth to 16); host
  // growth from 8 to 16, then 8 more parallel adds fill it exactly.
  for (const Case c : {Case{1, 1, 0, 40}, Case{8, 8, 0, 20}, Case{8, 8, 16, 0}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", host capacity " << c.hostCapacity);
    auto map = host::CreateParallelHashMap(4, c.capacity, 2 * c.capacity);
    int32_t key = 0;
    for (; key < c.atomicKeys; ++key) ASSERT_TRUE(Map::TryAddAtomic(map.data, key, key * 10, 0));
    // Confirms the starting condition: a single parallel add to a map of capacity 1 already claims
    // 16 entries.
    EXPECT_GT(map.data->allocatedCount, map.data->entryCapacity);
    if (c.hostCapacity) {
      Map::Reallocate(map.data, c.hostCapacity, 2 * c.hostCapacity, map.allocator);
      // A parallel add cannot grow the map, so running out of entries would abort and make Guarded
      // return false. Thread 3 fills the new room here, while thread 0 made the first adds.
      EXPECT_TRUE(host.jobs.Guarded([&] {
        for (; key < c.hostCapacity; ++key) ASSERT_TRUE(Map::TryAddAtomic(map.data, key, key * 10, 3));
      }));
    }
    for (int32_t n = 0; n < c.addedKeys; ++n, ++key) {
      ASSERT_TRUE(Map::TryAdd(map.data, key, key * 10, false, map.allocator));
      // Find returns the entry's index, which must lie inside the present storage.
      ASSERT_LT(Map::Find(map.data, key), map.data->entryCapacity);
    }
    for (int32_t k = 0; k < key; ++k) EXPECT_EQ(Value(map.data, k), k * 10) << k;
    EXPECT_EQ((host::MapEntries<int32_t, int32_t>(map.data).size()), static_cast<size_t>(key));
    ExpectEntriesAccountedFor(map.data);
    host::DisposeParallelHashMap(map);
  }
}

// Compares the set with a std::set under random keys from -1000 to 999. TryAdd returns the entry's
// index, or -1 for a key already present, so a result of 0 or more must coincide with a fresh
// insert in the model.
TEST_F(HashMapTest, HashSetGrowsAndRefusesPresentKeys) {
  HashMapHelper* set = host::CreateHashSet(0, 2);
  std::set<int32_t> model;
  std::mt19937 random(5);
  for (int step = 0; step < 5000; ++step) {
    const int32_t key = static_cast<int32_t>(random() % 2000) - 1000;
    const int32_t at = HashSet::TryAdd(set, key);
    EXPECT_EQ(at >= 0, model.insert(key).second) << key;
  }
  auto keys = host::SetKeys(set);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, std::vector<int32_t>(model.begin(), model.end()));
  EXPECT_EQ(set->count, static_cast<int32_t>(model.size()));
  // A power of two has a single bit set, so clearing the lowest one must leave zero.
  EXPECT_EQ(set->entryCapacity & (set->entryCapacity - 1), 0);
  EXPECT_GE(set->bucketCount, 2 * set->entryCapacity);
  host::DisposeHashSet(set);

  HashMapHelper* small = host::CreateHashSet(0, 0);
  EXPECT_EQ(HashSet::TryAdd(small, 9), 0);
  EXPECT_EQ(small->entryCapacity, 1);  // 0 + 2^0 entries
  EXPECT_EQ(small->bucketCount, 2);
  EXPECT_EQ(HashSet::TryAdd(small, 9), -1);
  host::DisposeHashSet(small);
}

}  // namespace
}  // namespace skarp::test
