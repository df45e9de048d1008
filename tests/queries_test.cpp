// Instance bit sets, lookups, filters and the instances-by-mesh query
// through the exported entries, on the reference host's worker pool, each
// against a brute-force answer computed here.
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "integration/hash_maps.h"
#include "skarp/queries.h"
#include "query_tables.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using namespace queries;

// Runs each query kernel over random or handmade tables and compares its output with an answer
// worked out by plain loops. A test fills its arrays, wraps them in the job's data, passes that to
// Run with a thread count and a batch size, and then reads the same arrays back. Ranges may finish
// in any order on several threads, so such outputs are compared as sets or after sorting, while
// ExpectRangeBlocks checks the order inside a range. Output arrays often start with a fill value
// or a nonzero length, so that a stray write or a lost starting value shows.
class QueriesTest : public VariantTest {
 protected:
  // The seed is fixed and gtest builds a new fixture for each test, so every test sees the same
  // sequence on each run. An added draw changes all data drawn after it in that test.
  std::mt19937 rng{20261215};
  template <class Data>
  bool Run(host::ParallelJob<Data> job, Data* data, int32_t count, int threads, int32_t batch) {
    // The job gets the caller's data by reference. A false result means that a kernel refused its
    // range, and the reason can then be read from the host's messages.
    return host.jobs.Run(job, *data, count, {.threads = threads, .batch = batch, .variant = GetParam()});
  }
};
SKARP_INSTANTIATE_VARIANTS(QueriesTest);

// --- bit sets and collection --------------------------------------------------------

TEST_P(QueriesTest, PackBytesToBitsConcurrentAddsBitsForNonZeroBytes) {
  // The counts cover no work at all, a single bit, both sides of a word boundary, and 1000, which
  // fills 15 words and 40 bits of a sixteenth.
  for (const int32_t count : {0, 1, 63, 64, 1000}) {
    std::vector<uint8_t> bytes(count);
    // Values such as 2 catch a kernel that tests only the lowest bit instead of the whole byte.
    for (auto& b : bytes) b = std::array<uint8_t, 5>{0, 0, 1, 2, 255}[rng() % 5];
    // One word more than the count needs, so that a write past the last word shows: 1000 bytes
    // need 16 words and get 17.
    std::vector<uint64_t> words = RandomWords(rng, (count + 63) / 64 + 1);
    for (auto& w : words) w &= rng() % 2 ? ~uint64_t{0} : 0x8000'0000'0000'0001ull;  // bits that must stay
    std::vector<uint64_t> expected = words;
    for (int32_t i = 0; i < count; ++i) {
      // Bits are only ever added: a zero byte leaves its bit as it was, whether set or clear.
      if (bytes[i]) expected[i / 64] |= uint64_t{1} << (i % 64);
    }
    PackBytesToBitsJobData data{ArrayView(bytes), BitSetOf(words)};
    // With batches of 64 each range owns exactly one word, so no two threads update the same one.
    ASSERT_TRUE(Run(entries::PackBytesToBitsJob, &data, count, 8, 64));
    EXPECT_EQ(words, expected) << count;
  }
  // All-zero bytes leave the set as it was.
  std::vector<uint8_t> zeros(200, 0);
  // 200 bytes reach into the fourth word, whose only set bit, number 255, lies beyond the count
  // and must stay as well.
  std::vector<uint64_t> words = {5, 0, ~uint64_t{0}, 1ull << 63};
  const std::vector<uint64_t> before = words;
  PackBytesToBitsJobData data{ArrayView(zeros), BitSetOf(words)};
  ASSERT_TRUE(Run(entries::PackBytesToBitsJob, &data, 200, 2, 64));
  EXPECT_EQ(words, before);
}

TEST_P(QueriesTest, WordKernelsRefuseRangesThatSplitAWord) {
  std::vector<uint8_t> bytes(256, 1);
  std::vector<uint64_t> words(4, 0);
  PackBytesToBitsJobData data{ArrayView(bytes), BitSetOf(words)};
  // Batches of 100 put bytes 64 to 99 in the first range and 100 to 127 in the second, so both
  // would write word 1. The kernel has to refuse this even on one thread, where no race could
  // happen.
  EXPECT_FALSE(Run(entries::PackBytesToBitsJob, &data, 256, 1, 100));
  const auto aborts = host.messages.TakeAborts();
  ASSERT_FALSE(aborts.empty());
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
}

TEST_P(QueriesTest, GatherHandleBitsConcurrentReplacesWholeWords) {
  // Neither count is a multiple of 64: 74 rows leave 10 in the last word and 333 leave 13.
  for (const int32_t rows : {74, 333}) {
    Tables t(rng, rows, 9);
    std::vector<uint64_t> handleWords = RandomWords(rng, (2 * rows + 8) / 64 + 1);
    // Starting from all ones shows that the kernel overwrites: one that only added bits would
    // leave the clear ones set.
    std::fill(t.auxiliaryWords.begin(), t.auxiliaryWords.end(), ~uint64_t{0});
    GatherHandleBitsJobData data{BitSetOf(handleWords), t.table};
    ASSERT_TRUE(Run(entries::GatherHandleBitsJob, &data, rows, 8, 64));
    // The check runs to the end of the last word, not just to the last row. For 74 rows it reads
    // 128 bits, and bits 74 to 127 must have become zero.
    for (int32_t d = 0; d < 64 * ((rows + 63) / 64); ++d) {
      const bool expected = d < rows && Bit(handleWords, t.instances[d]);
      ASSERT_EQ(Bit(t.auxiliaryWords, d), expected) << rows << " row " << d;
    }
    EXPECT_EQ(t.auxiliaryWords.back(), ~uint64_t{0}) << "a word beyond the rows";
  }
}

TEST_P(QueriesTest, CollectAlternateInstancesConcurrentListsEachOnce) {
  // With 0 the job takes rows whose auxiliary bit is set, with 1 those whose bit is clear.
  for (const uint8_t selectCleared : {0, 1}) {
    Tables t(rng, 700, 23);
    std::vector<uint64_t> handleWords = RandomWords(rng, (2 * 700 + 8) / 64 + 1);
    std::vector<uint64_t> processedWords = RandomWords(rng, 12);
    for (auto& w : processedWords) w &= RandomWords(rng, 1)[0];  // a quarter already processed
    const std::vector<uint64_t> processedBefore = processedWords;
    std::vector<EntityId> groups(700, 0);
    std::vector<InstanceHandle> handles(700, -1);
    // The counter starts at 5 as if five items were already collected; new ones must go to slot 5
    // and after.
    int32_t counter = 5;
    CollectAlternateInstancesJobData data{};
    data.instanceData = t.table;
    data.sharedInstanceData = t.shared;
    data.handleBits = BitSetOf(handleWords);
    data.selectClearedAuxiliary = selectCleared;
    data.processedBits = BitSetOf(processedWords);
    data.collectedRendererGroupIDs = ArrayView(groups);
    data.collectedHandles = ArrayView(handles);
    data.collectedCounter = &counter;

    // Handle and group are compared as a pair, so a handle written beside another row's group is
    // caught. A set is used because the order across ranges depends on the threads.
    std::set<std::pair<InstanceHandle, EntityId>> expected;
    std::vector<uint64_t> expectedProcessed = processedBefore;
    for (int32_t d = 0; d < 700; ++d) {
      const InstanceHandle h = t.instances[d];
      const bool auxiliary = Bit(t.auxiliaryWords, d);
      // Two kinds of index meet here: the handle bits are looked up by handle, the auxiliary and
      // processed bits by row. Odd handles are the alternate ones.
      if (h % 2 == 1 && Bit(handleWords, h) && !Bit(processedBefore, d) && auxiliary == (selectCleared == 0)) {
        expected.emplace(h, t.rendererGroupIDs[t.SharedRow(d)]);
        expectedProcessed[d / 64] |= uint64_t{1} << (d % 64);
      }
    }
    ASSERT_TRUE(Run(entries::CollectAlternateInstancesJob, &data, 700, 8, 64));
    // The count is checked before the sets, because a set would hide a handle listed twice. It
    // also bounds the reading loop below.
    ASSERT_EQ(counter, 5 + static_cast<int32_t>(expected.size()));
    std::set<std::pair<InstanceHandle, EntityId>> got;
    for (int32_t s = 5; s < counter; ++s) got.emplace(handles[s], groups[s]);
    EXPECT_EQ(got, expected);
    // The job marks exactly the rows it lists. Rows that were marked before stay marked, and rows
    // it passes over stay unmarked.
    EXPECT_EQ(processedWords, expectedProcessed);
    // Rows of one range come out in row order.
    for (int32_t s = 6; s < counter; ++s) {
      // Handles are turned back into rows, and only neighbours from the same group of 64 are
      // compared, which matches the batch size. Two ranges may follow each other in either order.
      const int32_t a = t.instanceIndices[handles[s - 1]], b = t.instanceIndices[handles[s]];
      if (a / 64 == b / 64) EXPECT_LT(a, b);
    }
    // A second run finds nothing and leaves the counter alone.
    counter = 0;
    // The first run marked every row it listed as processed, so the same selection is now empty.
    ASSERT_TRUE(Run(entries::CollectAlternateInstancesJob, &data, 700, 8, 64));
    EXPECT_EQ(counter, 0);
  }
}

TEST_P(QueriesTest, CollectAlternateInstancesNeverListsStandardHandles) {
  Tables t(rng, 128, 4);
  // Every handle bit is set and no row is processed, which leaves the handle's parity and the
  // auxiliary bit as the only conditions.
  std::vector<uint64_t> handleWords(5, ~uint64_t{0});
  std::vector<uint64_t> processedWords(2, 0);
  std::vector<EntityId> groups(128);
  std::vector<InstanceHandle> handles(128);
  int32_t counter = 0;
  CollectAlternateInstancesJobData data{};
  data.instanceData = t.table;
  data.sharedInstanceData = t.shared;
  data.handleBits = BitSetOf(handleWords);
  data.processedBits = BitSetOf(processedWords);
  data.collectedRendererGroupIDs = ArrayView(groups);
  data.collectedHandles = ArrayView(handles);
  data.collectedCounter = &counter;
  int32_t total = 0;
  // A row's auxiliary bit is either set or clear, so the two runs split the alternate rows between
  // them. Both append through the same counter, and the processed bits carry over from the first
  // run to the second.
  for (const uint8_t selectCleared : {0, 1}) {
    data.selectClearedAuxiliary = selectCleared;
    ASSERT_TRUE(Run(entries::CollectAlternateInstancesJob, &data, 128, 2, 64));
  }
  for (int32_t d = 0; d < 128; ++d) total += t.instances[d] % 2;
  ASSERT_EQ(counter, total);  // every alternate row once, over both selections
  for (int32_t s = 0; s < counter; ++s) EXPECT_EQ(handles[s] % 2, 1);
}


// --- lookups and row copy ------------------------------------------------------------

TEST_P(QueriesTest, GetRendererGroupInstanceCountsConcurrentReadsTheSharedRowCount) {
  Tables t(rng, 500, 31);
  // The map gets one entry per instance under its group's ID, so a group with several instances
  // has several entries; the capacity of 600 leaves room for all 500 rows.
  UnsafeParallelHashMap groups = host::CreateParallelHashMap(4, 600, 256);
  for (int32_t d = 0; d < t.Rows(); ++d) host::MapInsert(groups, t.rendererGroupIDs[t.SharedRow(d)], t.instances[d]);
  std::vector<EntityId> ids;
  std::vector<int32_t> expected;
  for (int32_t r = 0; r < 31; ++r) {
    ids.push_back(t.rendererGroupIDs[r]);
    expected.push_back(t.refCounts[r]);
    // Known and unknown IDs alternate, so a range of three always mixes hits and misses. An
    // unknown ID must give 0, not keep the old content.
    ids.push_back(-5 - r);  // never registered
    expected.push_back(0);
  }
  // A reallocated group reports its new count.
  t.refCounts[3] = 77;
  // Only the shared row was changed, after the map was filled. A kernel that counted the map's
  // entries would still give the old number, so 77 shows that the count is read from the row.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == t.rendererGroupIDs[3]) expected[i] = 77;
  }
  // The fill of -9 is no valid count, so an entry that no range wrote stands out.
  std::vector<int32_t> counts(ids.size(), -9);
  GetRendererGroupInstanceCountsJobData data{t.table, t.shared, groups, ArrayView(ids),
                                             ArrayView(counts)};
  ASSERT_TRUE(Run(entries::GetRendererGroupInstanceCountsJob, &data, static_cast<int32_t>(ids.size()), 8, 3));
  EXPECT_EQ(counts, expected);
  host::DisposeParallelHashMap(groups);
}

TEST_P(QueriesTest, SetTetrahedronIndicesConcurrentWritesTheHandlesRows) {
  Tables t(rng, 300, 5);
  std::vector<InstanceHandle> handles(t.instances.begin(), t.instances.end());
  std::shuffle(handles.begin(), handles.end(), rng);
  // The shuffled handles are distinct, so the 200 that remain lead to 200 different rows and no
  // two threads write the same one.
  handles.resize(200);
  std::vector<int32_t> indices(200);
  // Values from 0 to 4999 can never be mistaken for the -1 of an untouched row.
  for (auto& v : indices) v = static_cast<int32_t>(rng() % 5000);
  // The 100 rows whose handles were dropped must still hold -1, the value this test expects the
  // tables to start with.
  std::vector<int32_t> expected(300, -1);
  for (int32_t i = 0; i < 200; ++i) expected[t.instanceIndices[handles[i]]] = indices[i];
  SetTetrahedronIndicesJobData data{ArrayView(handles), ArrayView(indices), t.table};
  ASSERT_TRUE(Run(entries::SetTetrahedronIndicesJob, &data, 200, 8, 7));
  EXPECT_EQ(t.tetrahedronIndices, expected);
}

TEST_P(QueriesTest, LookupHashMapValuesConcurrentCountsMisses) {
  struct Case {
    int32_t capacity;
    bool counter;
  };
  // Capacity 0 tests a map without entries, and the cases without a counter pass null, which the
  // job must accept.
  for (const Case c : {Case{400, true}, Case{400, false}, Case{0, true}, Case{0, false}}) {
    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, c.capacity, 64);
    std::map<int32_t, int32_t> oracle;
    for (int32_t i = 0; i < c.capacity; ++i) {
      const int32_t key = static_cast<int32_t>(rng() % 1000) - 300;
      // A second insert under the same key would add another entry and leave it open which value a
      // lookup finds, so repeated keys are skipped. The map thus holds at most its capacity.
      if (oracle.count(key)) continue;
      oracle[key] = static_cast<int32_t>(rng());
      host::MapInsert(map, key, oracle[key]);
    }
    // Keys come from the same span as the inserted ones, -300 to 699, so both hits and misses
    // occur, and negative keys too.
    std::vector<int32_t> keys(777);
    for (auto& k : keys) k = static_cast<int32_t>(rng() % 1000) - 300;
    std::vector<int32_t> values(777, 12345), expected;
    int32_t misses = 0;
    for (int32_t k : keys) {
      const auto it = oracle.find(k);
      expected.push_back(it == oracle.end() ? -1 : it->second);
      // Misses are counted per lookup, not per distinct key: an absent key that appears three
      // times adds 3.
      misses += it == oracle.end();
    }
    // Starting at 10 shows that the job adds its misses to the counter instead of setting it.
    int32_t counter = 10;
    LookupHashMapValuesJobData data{map, ArrayView(keys), ArrayView(values),
                                    c.counter ? &counter : nullptr};
    ASSERT_TRUE(Run(entries::LookupHashMapValuesJob, &data, 777, 8, 50));
    EXPECT_EQ(values, expected);
    EXPECT_EQ(counter, c.counter ? 10 + misses : 10);
    if (c.capacity == 0) EXPECT_EQ(misses, 777);
    host::DisposeParallelHashMap(map);
  }
}

TEST_P(QueriesTest, LookupMultiHashMapValuesFillsSlicesNewestFirst) {
  UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 64, 16);
  for (int32_t v : {10, 11, 12}) host::MapInsert(map, 7, v);  // newest is 12
  // A lookup that walked the bucket without comparing keys would mix 50 into the values of key 7.
  host::MapInsert(map, 23, 50);  // same bucket as 7
  std::vector<int32_t> keys = {7, 9, 9, 23, 7};
  std::vector<int32_t> offsets = {0, 5, 8, 8, 9};
  // Key 7 has three values for five slots, so two stay missing. Key 9 is absent and leaves three
  // more missing in its first slice and none in its empty one, which makes five. The count of -2
  // acts as an empty slice: slot 9 keeps its 99 and nothing is counted.
  std::vector<int32_t> counts = {5, 3, 0, 1, -2};
  std::vector<int32_t> values(10, 99);
  int32_t missingKeys = 0, missingValues = 0;
  LookupMultiHashMapValuesJobData data{map, ArrayView(keys), ArrayView(offsets),
                                       ArrayView(counts), ArrayView(values),
                                       &missingKeys, &missingValues};
  ASSERT_TRUE(Run(entries::LookupMultiHashMapValuesJob, &data, 5, 2, 1));
  EXPECT_EQ(values, (std::vector<int32_t>{12, 11, 10, -1, -1, -1, -1, -1, 50, 99}));
  EXPECT_EQ(missingKeys, 2);  // key 9 twice, the second with an empty slice
  EXPECT_EQ(missingValues, 5);
  host::DisposeParallelHashMap(map);
}

TEST_P(QueriesTest, LookupMultiHashMapValuesConcurrentMatchesBruteForce) {
  UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 900, 128);
  std::map<int32_t, std::vector<int32_t>> oracle;  // newest first
  for (int32_t i = 0; i < 900; ++i) {
    const int32_t key = static_cast<int32_t>(rng() % 300);
    const int32_t value = static_cast<int32_t>(rng() % 100000);
    host::MapInsert(map, key, value);
    // The newest value goes to the front, the order in which the job must return the values of one
    // key.
    oracle[key].insert(oracle[key].begin(), value);
  }
  std::vector<int32_t> keys(500), offsets, counts, expected;
  int32_t expectMissingKeys = 0, expectMissingValues = 0;
  for (auto& k : keys) {
    // Only keys below 300 were inserted, so about a quarter of these lookups ask for a key that
    // cannot be there.
    k = static_cast<int32_t>(rng() % 400);
    const int32_t n = static_cast<int32_t>(rng() % 6);
    // Each slice starts where the previous one ended, so the slices never overlap and threads
    // write to separate places. An empty slice shares its offset with the next one.
    offsets.push_back(static_cast<int32_t>(expected.size()));
    counts.push_back(n);
    const auto& have = oracle[k];
    // A key without values counts as missing even when its slice has no slots, as in the test
    // above.
    expectMissingKeys += have.empty();
    for (int32_t j = 0; j < n; ++j) {
      // With at most five slots and about three values per key, some slices cut the list short and
      // others are filled up with -1. Values that do not fit are not counted anywhere.
      expected.push_back(j < static_cast<int32_t>(have.size()) ? have[j] : -1);
      expectMissingValues += j >= static_cast<int32_t>(have.size());
    }
  }
  std::vector<int32_t> values(expected.size(), 99);
  int32_t missingKeys = 0, missingValues = 0;
  LookupMultiHashMapValuesJobData data{map, ArrayView(keys), ArrayView(offsets),
                                       ArrayView(counts), ArrayView(values),
                                       &missingKeys, &missingValues};
  ASSERT_TRUE(Run(entries::LookupMultiHashMapValuesJob, &data, 500, 8, 16));
  EXPECT_EQ(values, expected);
  EXPECT_EQ(missingKeys, expectMissingKeys);
  EXPECT_EQ(missingValues, expectMissingValues);
  host::DisposeParallelHashMap(map);
}

TEST_P(QueriesTest, CopyIntRowsConcurrentPlacesRowsAtTheirStride) {
  struct Case {
    bool useRowIndices;
    int32_t width, stride;
  };
  // The cases cover rows packed tightly, rows with gaps behind them, with and without row indices,
  // and rows of width 0, for which nothing may be written.
  for (const Case c : {Case{false, 3, 3}, Case{true, 3, 5}, Case{true, 1, 4}, Case{false, 4, 6}, Case{true, 0, 2}}) {
    const int32_t rows = 90, sourceRows = 120;
    std::vector<uint32_t> source(sourceRows * c.width);
    for (auto& w : source) w = rng();
    std::vector<int32_t> rowIndices(rows);
    for (auto& r : rowIndices) r = static_cast<int32_t>(rng() % sourceRows);
    // The job is given slice 2, so its first row starts at word 40 and everything before that must
    // stay as it was.
    std::vector<int32_t> sliceOffsets = {0, 17, 40};
    // The fill value marks the words before the slice, the gaps between rows and eight words after
    // the end, so the final comparison also finds writes outside the rows.
    std::vector<uint32_t> destination(40 + rows * std::max(c.stride, c.width) + 8, 0xABCDu);
    std::vector<uint32_t> expected = destination;
    for (int32_t i = 0; i < rows; ++i) {
      const int32_t src = c.useRowIndices ? rowIndices[i] : i;
      // With width 3 and stride 5, word 1 of row 2 goes to 40 + 2 * 5 + 1 = 51. If that row's
      // index is 7, it comes from source word 7 * 3 + 1 = 22.
      for (int32_t w = 0; w < c.width; ++w) expected[40 + i * c.stride + w] = source[src * c.width + w];
    }
    CopyIntRowsJobData data{};
    data.useRowIndices = c.useRowIndices;
    data.sliceIndex = 2;
    data.rowWidth = c.width;
    data.destinationStride = c.stride;
    data.sliceOffsets = ArrayView(sliceOffsets);
    data.rowIndices = ArrayView(rowIndices);
    data.source = ArrayView(source);
    data.destination = ArrayView(destination);
    ASSERT_TRUE(Run(entries::CopyIntRowsJob, &data, rows, 8, 5));
    EXPECT_EQ(destination, expected) << c.width << " " << c.stride;
  }
}


// --- draw instance and renderer filters ------------------------------------------------

// Items of one work range (index / batch) form one contiguous, ascending
// block of the output: `indexOf` gives an output item's work index.
template <class T, class IndexOf>
void ExpectRangeBlocks(const std::vector<T>& output, int32_t batch, IndexOf indexOf) {
  // Holds each range whose block has begun, so a second start of the same range fails. With
  // batches of 64, the work indices 70, 90, 3, 100 belong to ranges 1, 1, 0, 1, and the last item
  // reports range 1 as split. The ranges themselves may come in any order.
  std::set<int32_t> closedRanges;
  for (size_t j = 0; j < output.size(); ++j) {
    const int32_t range = indexOf(output[j]) / batch;
    if (j > 0 && indexOf(output[j - 1]) / batch == range) {
      EXPECT_LT(indexOf(output[j - 1]), indexOf(output[j]));
    } else {
      EXPECT_TRUE(closedRanges.insert(range).second) << "range " << range << " split";
    }
  }
}


TEST_P(QueriesTest, FindDrawInstancesByMaterialConcurrentComparesUnsigned) {
  // The values lie on both sides of 0x80000000. Read as signed numbers the upper ones would be
  // negative, the sorted key lists would no longer be ascending, and a binary search could miss a
  // match.
  const std::vector<uint32_t> materials = {1, 5, 0x7FFFFFFFu, 0x80000000u, 0x80000007u, 0xFFFFFFFFu, 42, 9};
  std::vector<DrawInstance> draws = RandomDrawInstances(rng, 1500, materials);
  UnsafeList<DrawInstance> drawList = ListOf(draws, 1500);
  struct Case {
    std::vector<uint32_t> keys;  // ascending unsigned
  };
  for (const Case& c : {Case{{}}, Case{{5}}, Case{{0x80000000u, 0xFFFFFFFFu}}, Case{{1, 9, 0x7FFFFFFFu, 0x80000007u}},
                        Case{{0, 3, 0x80000001u}}}) {
    // 128 is the longest range the filters take, and 100 shows that they do not need ranges of
    // whole 64-bit words.
    for (const int32_t batch : {128, 100}) {
      std::vector<int32_t> storage(1500, -7);
      UnsafeList<int32_t> positions = ListOf(storage, 0);
      std::vector<uint32_t> keys = c.keys;
      FindDrawInstancesByMaterialJobData data{ArrayView(keys), &drawList, &positions};
      ASSERT_TRUE(Run(entries::FindDrawInstancesByMaterialJob, &data, 1500, 8, batch));
      std::vector<int32_t> expected;
      for (int32_t i = 0; i < 1500; ++i) {
        if (std::binary_search(keys.begin(), keys.end(), draws[i].key.materialID)) expected.push_back(i);
      }
      std::vector<int32_t> got(storage.begin(), storage.begin() + positions.length);
      // The block order has to be checked before the sort below, which destroys it.
      ExpectRangeBlocks(got, batch, [](int32_t i) { return i; });
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << keys.size();
      // The slot after the last item must keep its fill value. Reading it stays inside the storage
      // because no key list names all eight materials, so some draws are left out.
      EXPECT_EQ(storage[positions.length], -7);
    }
  }
}

TEST_P(QueriesTest, FindDrawInstancesByInstanceConcurrentComparesSigned) {
  std::vector<DrawInstance> draws = RandomDrawInstances(rng, 900, {1});
  UnsafeList<DrawInstance> drawList = ListOf(draws, 900);
  // The keys ascend as signed numbers, with the negative ones first. Compared as unsigned, -100
  // would rank above 499 and the search would go the wrong way.
  for (const std::vector<int32_t>& sorted : {std::vector<int32_t>{}, std::vector<int32_t>{-100, -3, 0, 7, 250, 499},
                                             std::vector<int32_t>{-1}}) {
    std::vector<int32_t> storage(900);
    UnsafeList<int32_t> positions = ListOf(storage, 3);  // appended after what the list holds
    std::vector<int32_t> keys = sorted;
    FindDrawInstancesByInstanceJobData data{ArrayView(keys), &drawList, &positions};
    ASSERT_TRUE(Run(entries::FindDrawInstancesByInstanceJob, &data, 900, 8, 128));
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 900; ++i) {
      if (std::binary_search(keys.begin(), keys.end(), draws[i].instance)) expected.push_back(i);
    }
    // The three slots counted as already filled are skipped; the job's own items start behind
    // them.
    std::vector<int32_t> got(storage.begin() + 3, storage.begin() + positions.length);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_P(QueriesTest, FiltersRefuseRangesLongerThanTheirBuffer) {
  std::vector<int32_t> keys(300, 1), storage(300);
  UnsafeList<int32_t> absent = ListOf(storage, 0);
  UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 0, 0);
  CollectKeysMissingFromMapJobData data{ArrayView(keys), map, &absent};
  // One key more than the limit of 128 per range. The map is empty, so every key would be kept and
  // a full range would overrun the buffer; the job must stop before it appends anything, which the
  // length of 0 confirms.
  EXPECT_FALSE(Run(entries::CollectKeysMissingFromMapJob, &data, 300, 1, 129));
  EXPECT_FALSE(host.messages.TakeAborts().empty());
  EXPECT_EQ(absent.length, 0);
  host::DisposeParallelHashMap(map);
}

TEST_P(QueriesTest, CollectKeysMissingFromMapConcurrent) {
  // An empty map gives back every key, in order on one thread.
  std::vector<int32_t> keys(1000);
  for (auto& k : keys) k = static_cast<int32_t>(rng() % 3000) - 1000;
  {
    UnsafeParallelHashMap empty = host::CreateParallelHashMap(4, 0, 0);
    std::vector<int32_t> storage(1000);
    UnsafeList<int32_t> absent = ListOf(storage, 0);
    CollectKeysMissingFromMapJobData data{ArrayView(keys), empty, &absent};
    // A single thread takes the ranges one after another, so here the output can be compared with
    // the input item by item.
    ASSERT_TRUE(Run(entries::CollectKeysMissingFromMapJob, &data, 1000, 1, 128));
    EXPECT_EQ(storage, keys);
    host::DisposeParallelHashMap(empty);
  }
  UnsafeParallelHashMap map = host::CreateParallelHashMap(4, 1500, 512);
  std::set<int32_t> held;
  for (int32_t i = 0; i < 1500; ++i) {
    const int32_t k = static_cast<int32_t>(rng() % 3000) - 1000;
    if (held.insert(k).second) host::MapInsert(map, k, i);
  }
  // The keys may repeat, and every occurrence of an absent key must be listed, so the comparison
  // keeps duplicates.
  std::multiset<int32_t> expected;
  for (int32_t k : keys) {
    if (!held.count(k)) expected.insert(k);
  }
  std::vector<int32_t> storage(1000);
  UnsafeList<int32_t> absent = ListOf(storage, 0);
  CollectKeysMissingFromMapJobData data{ArrayView(keys), map, &absent};
  ASSERT_TRUE(Run(entries::CollectKeysMissingFromMapJob, &data, 1000, 8, 64));
  EXPECT_EQ(std::multiset<int32_t>(storage.begin(), storage.begin() + absent.length), expected);
  host::DisposeParallelHashMap(map);
}

TEST_P(QueriesTest, CollectPairsMissingFromMapConcurrentKeepsPairsAligned) {
  // Distinct keys, so each output key names its work index.
  std::vector<int32_t> keys(3000);
  std::iota(keys.begin(), keys.end(), -1200);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<int32_t> paired(3000);
  for (auto& v : paired) v = static_cast<int32_t>(rng());
  std::map<int32_t, int32_t> indexOfKey;
  // Leads from an output key back to its position in the input, which gives both the value that
  // belongs to it and the range that produced it.
  for (int32_t i = 0; i < 3000; ++i) indexOfKey[keys[i]] = i;
  for (const int32_t capacity : {0, 2000}) {
    UnsafeParallelHashMap map = host::CreateParallelHashMap(4, capacity, 512);
    std::set<int32_t> held;
    for (int32_t i = 0; i < capacity; ++i) {
      // The map's keys come from the same 3000 numbers as the input, so every held key removes
      // exactly one input key. This is why the expected length below is 3000 less the number held.
      const int32_t k = static_cast<int32_t>(rng() % 3000) - 1200;
      if (held.insert(k).second) host::MapInsert(map, k, 0);
    }
    for (int round = 0; round < 5; ++round) {
      std::vector<int32_t> keyStorage(3000), valueStorage(3000);
      UnsafeList<int32_t> absentKeys = ListOf(keyStorage, 0), absentValues = ListOf(valueStorage, 0);
      CollectPairsMissingFromMapJobData data{ArrayView(keys), ArrayView(paired), map,
                                             &absentKeys, &absentValues};
      // The batch grows from 1 over 32, 63 and 94 to 125. Single-item ranges make the threads
      // append most often, while the longer ones test whole blocks; all stay within the limit of
      // 128.
      ASSERT_TRUE(Run(entries::CollectPairsMissingFromMapJob, &data, 3000, 8, 1 + round * 31));
      ASSERT_EQ(absentKeys.length, 3000 - static_cast<int32_t>(held.size()));
      ASSERT_EQ(absentValues.length, absentKeys.length);
      std::set<int32_t> seen;
      for (int32_t j = 0; j < absentKeys.length; ++j) {
        const int32_t i = indexOfKey.at(keyStorage[j]);
        // Keys and values go to two separate lists, so a range must get the same slots in both. If
        // it reserved them independently, another thread could come between and shift one list
        // against the other.
        ASSERT_EQ(valueStorage[j], paired[i]) << "pair " << j << " misaligned";
        EXPECT_FALSE(held.count(keyStorage[j]));
        seen.insert(keyStorage[j]);
      }
      // As many distinct keys as items means that no pair was written twice.
      EXPECT_EQ(seen.size(), static_cast<size_t>(absentKeys.length));
      std::vector<int32_t> got(keyStorage.begin(), keyStorage.begin() + absentKeys.length);
      ExpectRangeBlocks(got, 1 + round * 31, [&](int32_t k) { return indexOfKey.at(k); });
    }
    host::DisposeParallelHashMap(map);
  }
}


TEST_P(QueriesTest, FindRenderersByMeshOrMaterialConcurrentMatchesBruteForce) {
  const int32_t n = 1200;
  std::vector<std::vector<EntityId>> owned;
  owned.reserve(n);
  std::vector<std::vector<EntityId>> materialLists(n);
  std::vector<SmallEntityIdArray> arrays;
  std::vector<EntityId> meshes(n), ids(n);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t count = static_cast<int32_t>(rng() % 12);  // up to 11: inline and list storage
    for (int32_t j = 0; j < count; ++j) materialLists[i].push_back(static_cast<EntityId>(rng() % 500) - 250);
    arrays.push_back(MaterialsOf(materialLists[i], owned));
    meshes[i] = static_cast<EntityId>(rng() % 200);
    // The IDs are 3000 + 3 * i and so rise with the index. This keeps the exclusion list and the
    // expected results sorted, and lets an ID be turned back into its index.
    ids[i] = 5000 + 3 * i - 2000;
  }
  // The one material in the set sits last in a 10-material list.
  materialLists[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9, -999};
  arrays[0] = MaterialsOf(materialLists[0], owned);
  // No mesh list contains this ID and random meshes stay below 200, so renderer 0 can match only
  // through its last material.
  meshes[0] = 100000;
  std::vector<EntityId> setValues = {-999};
  for (int32_t i = 0; i < 40; ++i) setValues.push_back(static_cast<EntityId>(rng() % 500) - 250);
  std::sort(setValues.begin(), setValues.end());
  setValues.erase(std::unique(setValues.begin(), setValues.end()), setValues.end());
  struct Case {
    bool emptySet;
    // The list 7, 150, 3, 99 is deliberately unsorted, as mesh IDs are accepted here in any order.
    std::vector<EntityId> meshList;
    int32_t excludedEvery;  // 0: no exclusions
  };
  for (const Case& c : {Case{false, {}, 0}, Case{false, {7, 150, 3, 99}, 0}, Case{false, {7, 150, 3, 99}, 5},
                        Case{true, {12}, 3}, Case{true, {}, 0}}) {
    EntitySet set(c.emptySet ? std::vector<EntityId>{} : setValues, 16);
    std::vector<EntityId> meshList = c.meshList, excluded;
    // A step of 0 must skip the loop altogether, as it would never advance.
    for (int32_t i = 0; c.excludedEvery && i < n; i += c.excludedEvery) excluded.push_back(ids[i]);
    std::vector<EntityId> expectMaterial, expectMesh;
    for (int32_t i = 0; i < n; ++i) {
      // The order of the tests decides the result: an excluded renderer is in neither list, a mesh
      // match ends the search, and only then do the materials count. The break lists a renderer
      // once even if several of its materials are in the set.
      if (std::binary_search(excluded.begin(), excluded.end(), ids[i])) continue;
      if (std::find(meshList.begin(), meshList.end(), meshes[i]) != meshList.end()) {
        expectMesh.push_back(ids[i]);
        continue;
      }
      for (EntityId m : materialLists[i]) {
        if (!c.emptySet && std::binary_search(setValues.begin(), setValues.end(), m)) {
          expectMaterial.push_back(ids[i]);
          break;
        }
      }
    }
    std::vector<EntityId> materialStorage(n), meshStorage(n);
    UnsafeList<EntityId> materialMatches = ListOf(materialStorage, 0), meshMatches = ListOf(meshStorage, 0);
    FindRenderersByMeshOrMaterialJobData data{&set.set,
                                              ArrayView(arrays),
                                              ArrayView(meshList),
                                              ArrayView(meshes),
                                              ArrayView(ids),
                                              ArrayView(excluded),
                                              &materialMatches,
                                              &meshMatches};
    ASSERT_TRUE(Run(entries::FindRenderersByMeshOrMaterialJob, &data, n, 8, 128));
    std::vector<EntityId> gotMaterial(materialStorage.begin(), materialStorage.begin() + materialMatches.length);
    std::vector<EntityId> gotMesh(meshStorage.begin(), meshStorage.begin() + meshMatches.length);
    // Undoes the ID formula: index 10 has ID 3030, and (3030 + 2000 - 5000) / 3 gives 10 again.
    const auto indexOf = [](EntityId id) { return (id + 2000 - 5000) / 3; };
    ExpectRangeBlocks(gotMaterial, 128, indexOf);
    ExpectRangeBlocks(gotMesh, 128, indexOf);
    std::sort(gotMaterial.begin(), gotMaterial.end());
    std::sort(gotMesh.begin(), gotMesh.end());
    EXPECT_EQ(gotMaterial, expectMaterial);
    EXPECT_EQ(gotMesh, expectMesh);
    // With exclusions, renderer 0 is always the first one excluded, and with an empty set nothing
    // matches by material, so the check applies only to the other cases.
    if (!c.emptySet && !c.excludedEvery) {
      EXPECT_TRUE(std::binary_search(gotMaterial.begin(), gotMaterial.end(), ids[0]));
    }
  }
}

TEST_P(QueriesTest, FindRenderersMeshMatchWinsOverMaterialMatch) {
  std::vector<std::vector<EntityId>> owned;
  std::vector<SmallEntityIdArray> arrays = {MaterialsOf({4}, owned), MaterialsOf({4}, owned), MaterialsOf({4}, owned)};
  // All three renderers use material 4. The first also has mesh 10 and goes to the mesh list
  // alone, the second has another mesh and falls back to its material, and the third is excluded
  // although its mesh matches.
  std::vector<EntityId> meshes = {10, 11, 10}, ids = {-5, 6, 7}, meshList = {10}, excluded = {7};
  EntitySet set({4}, 4);
  std::vector<EntityId> materialStorage(3, 0), meshStorage(3, 0);
  UnsafeList<EntityId> materialMatches = ListOf(materialStorage, 0), meshMatches = ListOf(meshStorage, 0);
  FindRenderersByMeshOrMaterialJobData data{&set.set, ArrayView(arrays),
                                            ArrayView(meshList), ArrayView(meshes),
                                            ArrayView(ids), ArrayView(excluded),
                                            &materialMatches, &meshMatches};
  ASSERT_TRUE(Run(entries::FindRenderersByMeshOrMaterialJob, &data, 3, 2, 128));
  EXPECT_EQ(meshMatches.length, 1);
  EXPECT_EQ(meshStorage[0], -5);
  EXPECT_EQ(materialMatches.length, 1);
  EXPECT_EQ(materialStorage[0], 6);
}


// --- instances by mesh --------------------------------------------------------------------

struct MeshQuery {
  std::vector<InstanceHandle> storage;
  UnsafeList<InstanceHandle> found;
  CollectInstancesWithMeshesJobData data{};
  // Leaves room for every row to match, behind startLength slots that count as already filled. The
  // job sees the mesh IDs through a view, so the caller's vector must outlive the query and be
  // sorted.
  MeshQuery(Tables& t, std::vector<EntityId>& sortedMeshes, int32_t startLength = 0)
      : storage(t.Rows() + startLength, -3) {
    found = ListOf(storage, startLength);
    data.instanceData = t.table;
    data.sharedInstanceData = t.shared;
    data.sortedMeshIDs = ArrayView(sortedMeshes);
    // The job data points at this object's own list, so a copied query would still append to the
    // original's.
    data.foundInstances.list = &found;
  }
  std::vector<InstanceHandle> Found(int32_t from = 0) const {
    return {storage.begin() + from, storage.begin() + found.length};
  }
};

TEST_P(QueriesTest, CollectInstancesWithMeshesKeepsRowOrderInARange) {
  Tables t(rng, 4, 4);
  // Row d uses shared row d, whose mesh is rowMeshes[d].
  const std::vector<EntityId> rowMeshes = {9, 3, 12, 9};
  for (int32_t d = 0; d < 4; ++d) {
    // Shared rows are reached through handles, so this searches for the handle that leads to
    // shared row d and gives it to row d. Each row then has a mesh of its own to set.
    t.sharedInstances[d] = static_cast<int32_t>(std::find(t.sharedIndices.begin(), t.sharedIndices.end(), d) -
                                                t.sharedIndices.begin());
    t.meshIDs[d] = rowMeshes[d];
  }
  // Mesh 5 belongs to no row and mesh 3 is not asked for, so rows 0, 2 and 3 remain.
  std::vector<EntityId> sorted = {5, 9, 12};
  const std::vector<int32_t> expectedRows = {0, 2, 3};
  MeshQuery q(t, sorted);
  ASSERT_TRUE(Run(entries::CollectInstancesWithMeshesJob, &q.data, 4, 1, 64));
  std::vector<InstanceHandle> expected;
  for (int32_t d : expectedRows) expected.push_back(t.instances[d]);
  EXPECT_EQ(q.Found(), expected);
  // Nothing to look for, or nothing found: the list is not touched.
  for (const std::vector<EntityId>& none : {std::vector<EntityId>{}, std::vector<EntityId>{-40, 1000}}) {
    std::vector<EntityId> sortedNone = none;
    MeshQuery empty(t, sortedNone, 2);
    ASSERT_TRUE(Run(entries::CollectInstancesWithMeshesJob, &empty.data, 4, 1, 64));
    // The list starts with two items, so an unchanged length and the untouched slot behind them
    // show that nothing was appended.
    EXPECT_EQ(empty.found.length, 2);
    EXPECT_EQ(empty.storage[2], -3);
  }
}

TEST_P(QueriesTest, CollectInstancesWithMeshesConcurrentMatchesBruteForce) {
  Tables t(rng, 2000, 61);
  std::vector<EntityId> sorted = {-10, -4, 0, 3, 17, 29};
  // Handles are collected with repeats kept, so a row listed twice makes the comparison fail.
  std::multiset<InstanceHandle> expected;
  for (int32_t d = 0; d < t.Rows(); ++d) {
    if (std::binary_search(sorted.begin(), sorted.end(), t.meshIDs[t.SharedRow(d)])) expected.insert(t.instances[d]);
  }
  // 37 does not divide a 64-bit word evenly, so this query must work with ranges that start
  // anywhere.
  for (const int32_t batch : {64, 37}) {
    MeshQuery q(t, sorted);
    ASSERT_TRUE(Run(entries::CollectInstancesWithMeshesJob, &q.data, t.Rows(), 8, batch));
    const std::vector<InstanceHandle> got = q.Found();
    EXPECT_EQ(std::multiset<InstanceHandle>(got.begin(), got.end()), expected);
    // A found handle is turned back into its row, since the ranges are made of rows and handles
    // need not follow their order.
    ExpectRangeBlocks(got, batch, [&](InstanceHandle h) { return t.instanceIndices[h]; });
  }
}

}  // namespace
}  // namespace skarp::test
