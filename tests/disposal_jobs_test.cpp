// The disposal jobs and CountsToOffsetsJob, under both variants, with a
// host allocator, `None`, `Invalid` and an allocator from the shared table.
#include <functional>
#include <numeric>
#include <random>

#include "container_support.h"

namespace skarp::test {
namespace {

// Runs disposal jobs on hand-built records and compares the exact sequence of release calls with
// one worked out from the handle, then checks what the job left in the record. A test turns a
// Through value into a handle with HandleFor, allocates through the shared ReleaseLog, and passes
// the job to Run, which hands back the calls the log took. Pointers needed for the expected calls
// are saved before the run because the jobs clear the fields, and the log is flushed only after
// the last read of the record. The later tests check a job that turns counts into prefix-sum
// offsets and grows a list to the total, with OffsetsRun holding its buffers.
enum class Through { Persistent, None, Invalid, Table };
// The loops take their handles from this array, so a new enumerator that is not added here goes
// untested in them.
const Through kAllHandles[] = {Through::Persistent, Through::None, Through::Invalid, Through::Table};
const char* Name(Through through) {
  switch (through) {
    case Through::Persistent: return "Persistent";
    case Through::None: return "None";
    case Through::Invalid: return "Invalid";
    case Through::Table: return "table";
  }
  return "?";
}

class DisposalTest : public VariantTest {
 protected:
  // The table handle comes from log_, so this can only be called between SetUp and TearDown. The
  // return after the switch is reached only by a value outside the enum.
  AllocatorHandle HandleFor(Through through) const {
    switch (through) {
      case Through::Persistent: return kPersistent;
      case Through::None: return kNone;
      case Through::Invalid: return kInvalid;
      case Through::Table: return log_->TableHandle();
    }
    return kInvalid;
  }
  // Runs a single job and returns the releases it made, in order.
  template <class Data>
  std::vector<Call> Run(host::SingleJob<Data> job, Data* data, bool expectAbort = false) {
    return RunAny(job, data, expectAbort);
  }
  // Any disposal job over a record of no particular type.
  std::vector<Call> RunAny(host::EntryHandle job, void* data, bool expectAbort = false) {
    EXPECT_EQ(host.jobs.RunSingle(reinterpret_cast<JobFn>(job.Address(GetParam())), data), !expectAbort) << job.Name();
    return log_->Take();
  }
  void SetUp() override {
    VariantTest::SetUp();
    log_ = std::make_unique<ReleaseLog>();
  }
  // Reverses SetUp: the log is dropped while the base fixture is still up.
  void TearDown() override {
    log_.reset();
    VariantTest::TearDown();
  }
  std::unique_ptr<ReleaseLog> log_;
};
SKARP_INSTANTIATE_VARIANTS(DisposalTest);

// Would a container skip this release on the host path because it is `None`?
bool SkipsNone(AllocatorHandle handle) { return handle.index == kAllocatorNone; }

template <class T>
T* Make(ReleaseLog& log, AllocatorHandle handle, size_t bytes = sizeof(T)) {
  auto* record = static_cast<T*>(log.Allocate(handle, bytes));
  std::memset(record, 0, bytes);
  return record;
}

TEST_P(DisposalTest, ListReleasesOwnedElementsAndHeaderUnlessNone) {
  for (Through through : kAllHandles) {
    for (bool withElements : {true, false}) {
      SCOPED_TRACE(std::string(Name(through)) + (withElements ? " with elements" : " already emptied"));
      const AllocatorHandle h = HandleFor(through);
      auto* list = Make<UnsafeList<int32_t>>(*log_, h);
      *list = {withElements ? static_cast<int32_t*>(log_->Allocate(h, 64)) : nullptr, withElements ? 5 : 0,
               withElements ? 16 : 0, h, 0};
      int32_t* const elements = list->data;
      DisposeListJobData data{list};
      std::vector<Call> expected;
      // Elements are released only when the list has some and its handle value is above 1. The
      // size and count are 4 and 16, the capacity and not the length of 5, which together give the
      // 64 bytes allocated above.
      if (withElements && Value(h) > 1 && !SkipsNone(h)) expected.push_back(ReleaseThrough(h, elements, 4, 16, 2));
      if (!SkipsNone(h)) expected.push_back(ReleaseThrough(h, list, 24, 1, 3));
      EXPECT_EQ(Run(entries::DisposeListJob, &data), expected);
      // These reads come after the job may have released the record itself, so the Flush has to
      // stay below them.
      EXPECT_EQ(list->data, nullptr);
      EXPECT_EQ(list->length, 0);
      EXPECT_EQ(list->capacity, 0);
      // The handle is swapped for kInvalid only when the elements were released through it. An
      // already emptied list keeps the handle it came with.
      EXPECT_EQ(list->allocator, withElements && Value(h) > 1 ? kInvalid : h);
      log_->Flush();
    }
  }
}

TEST_P(DisposalTest, TextReleasesBytesAndAlwaysItsHeader) {
  for (Through through : kAllHandles) {
    SCOPED_TRACE(Name(through));
    const AllocatorHandle h = HandleFor(through);
    auto* text = Make<UnsafeText>(*log_, h);
    *text = {static_cast<uint8_t*>(log_->Allocate(h, 64)), 10, 64, h, 0};
    uint8_t* const bytes = text->data;
    DisposeTextJobData data{text};
    std::vector<Call> expected;
    // The byte count is the capacity of 64, not the length of 10. Unlike the header, the bytes are
    // left alone for handle values of 1 or below.
    if (Value(h) > 1) expected.push_back(ReleaseThrough(h, bytes, 1, 64, 0));
    expected.push_back(ReleaseThrough(h, text, 24, 1, 6));  // `None` reaches the host too
    EXPECT_EQ(Run(entries::DisposeTextJob, &data), expected);
    EXPECT_EQ(text->data, nullptr);
    EXPECT_EQ(text->capacity, 0);
    EXPECT_EQ(text->allocator, Value(h) > 1 ? kInvalid : h);
    log_->Flush();
  }
}

// The array's own handle w and the job's handle h vary independently here, so a job that used one
// of them for both releases would fail in the mixed cases.
TEST_P(DisposalTest, BitArrayReleasesWordsThroughTheirHandleAndHeaderThroughTheJobs) {
  for (Through words : kAllHandles) {
    for (Through header : {Through::Persistent, Through::Table, Through::None}) {
      SCOPED_TRACE(std::string("words ") + Name(words) + ", header " + Name(header));
      const AllocatorHandle w = HandleFor(words), h = HandleFor(header);
      auto* bits = Make<UnsafeBitArray>(*log_, h);
      *bits = {static_cast<uint64_t*>(log_->Allocate(w, 64)), 0x1234567800000200ull, w, 0};
      uint64_t* const wordsPointer = bits->words;
      DisposeBitArrayJobData data{bits, h, 0};
      std::vector<Call> expected;
      if (Value(w) > 1) expected.push_back(ReleaseThrough(w, wordsPointer, 8, 1, 6));
      expected.push_back(ReleaseThrough(h, bits, 24, 1, 6));
      EXPECT_EQ(Run(entries::DisposeBitArrayJob, &data), expected);
      EXPECT_EQ(bits->words, nullptr);
      // The starting value has bits set in both 32-bit halves, so clearing just one half would
      // fail this check.
      EXPECT_EQ(bits->lengthData, 0u);
      EXPECT_EQ(bits->allocator, Value(w) > 1 ? kInvalid : w);
      log_->Flush();
    }
  }
}

TEST_P(DisposalTest, RingQueueReleasesItemsThenHeaderWithTheHandleReadFirst) {
  for (Through through : kAllHandles) {
    SCOPED_TRACE(Name(through));
    const AllocatorHandle h = HandleFor(through);
    auto* queue = Make<UnsafeRingQueue>(*log_, h);
    queue->items = static_cast<int32_t*>(log_->Allocate(h, 64));
    queue->allocator = h;
    int32_t* const items = queue->items;
    DisposeRingQueueJobData data{queue};
    std::vector<Call> expected;
    if (Value(h) > 1) expected.push_back(ReleaseThrough(h, items, 4, 1, 6));
    // Releasing the items overwrites queue->allocator with kInvalid, yet the header must still go
    // through h. The job therefore has to read the handle before it touches the items.
    expected.push_back(ReleaseThrough(h, queue, 32, 1, 6));
    EXPECT_EQ(Run(entries::DisposeRingQueueJob, &data), expected);
    EXPECT_EQ(queue->items, nullptr);
    EXPECT_EQ(queue->allocator, Value(h) > 1 ? kInvalid : h);
    log_->Flush();
  }
}

// A queue data record with `blocks` chained blocks.
UnsafeQueueData* MakeQueueData(ReleaseLog& log, AllocatorHandle h, int blocks, std::vector<void*>* chain) {
  auto* queueData = Make<UnsafeQueueData>(log, h);
  UnsafeQueueBlock** link = &queueData->firstBlock;
  for (int i = 0; i < blocks; ++i) {
    auto* block = Make<UnsafeQueueBlock>(log, h, 64);
    chain->push_back(block);
    *link = block;
    link = &block->next;
  }
  return queueData;
}

TEST_P(DisposalTest, QueueReleasesEveryBlockFirstToLastThenDataThenRecord) {
  for (Through through : kAllHandles) {
    for (int blocks : {3, 0, -1}) {  // -1: the record has no queue data
      SCOPED_TRACE(std::string(Name(through)) + ", blocks " + std::to_string(blocks));
      const AllocatorHandle h = HandleFor(through);
      auto* queue = Make<UnsafeQueue>(*log_, h);
      std::vector<void*> chain;
      // Zero blocks and -1 differ: zero gives a data record with an empty chain, which is still
      // released, while -1 leaves the pointer null and only the queue record is released.
      queue->data = blocks >= 0 ? MakeQueueData(*log_, h, blocks, &chain) : nullptr;
      queue->allocator = h;
      UnsafeQueueData* const queueData = queue->data;
      DisposeQueueJobData data{queue};
      std::vector<Call> expected;
      // There is no test on the handle value here, so blocks are expected to be released even
      // through None and Invalid, unlike the bytes of a text.
      for (void* block : chain) expected.push_back(ReleaseThrough(h, block, 16, 1, 6));
      if (queueData) expected.push_back(ReleaseThrough(h, queueData, 32, 1, 6));
      expected.push_back(ReleaseThrough(h, queue, 16, 1, 6));
      EXPECT_EQ(Run(entries::DisposeQueueJob, &data), expected);
      EXPECT_EQ(queue->data, nullptr);
      log_->Flush();
    }
  }
}

TEST_P(DisposalTest, QueueDataReleasesBlocksThenItself) {
  for (Through through : kAllHandles) {
    for (int blocks : {2, 0}) {
      SCOPED_TRACE(std::string(Name(through)) + ", blocks " + std::to_string(blocks));
      const AllocatorHandle h = HandleFor(through);
      std::vector<void*> chain;
      UnsafeQueueData* queueData = MakeQueueData(*log_, h, blocks, &chain);
      // The job gets the handle in its own data, since no queue record is involved to read it
      // from.
      DisposeQueueDataJobData data{queueData, h, 0};
      std::vector<Call> expected;
      for (void* block : chain) expected.push_back(ReleaseThrough(h, block, 16, 1, 6));
      expected.push_back(ReleaseThrough(h, queueData, 32, 1, 6));
      EXPECT_EQ(Run(entries::DisposeQueueDataJob, &data), expected);
      log_->Flush();
    }
  }
}

TEST_P(DisposalTest, HashMapReleasesStorageAndRecordAndClearsTheRecord) {
  for (Through through : kAllHandles) {
    for (bool withStorage : {true, false}) {
      SCOPED_TRACE(std::string(Name(through)) + (withStorage ? " with storage" : " without storage"));
      const AllocatorHandle h = HandleFor(through);
      auto* map = Make<HashMapHelper>(*log_, h);
      // One 256-byte block holds all four arrays at offsets 0, 64, 128 and 192. That is why a
      // single release of storage is expected and none for keys, next or buckets.
      auto* storage = withStorage ? static_cast<uint8_t*>(log_->Allocate(h, 256)) : nullptr;
      *map = {storage, reinterpret_cast<int32_t*>(storage + 64), reinterpret_cast<int32_t*>(storage + 128),
              reinterpret_cast<int32_t*>(storage + 192), 7, 16, 3, 32, 9, 2, 0, h};
      DisposeHashMapJobData data{map};
      std::vector<Call> expected;
      if (withStorage) expected.push_back(ReleaseThrough(h, storage, 1, 1, 6));
      expected.push_back(ReleaseThrough(h, map, 64, 1, 6));
      EXPECT_EQ(Run(entries::DisposeHashMapJob, &data), expected);
      EXPECT_EQ(map->data, nullptr);
      EXPECT_EQ(map->keys, nullptr);
      EXPECT_EQ(map->next, nullptr);
      EXPECT_EQ(map->buckets, nullptr);
      EXPECT_EQ(map->count, 0);
      EXPECT_EQ(map->bucketCount, 0);
      // The map keeps its handle even after its storage is released, whereas the list, text and
      // ring queue switch to kInvalid.
      EXPECT_EQ(map->allocator, h);
      log_->Flush();
    }
  }
}

TEST_P(DisposalTest, ParallelHashMapDataReleasesStorageThenRecordInBothInstances) {
  for (const auto job : {entries::DisposeParallelHashMapDataJob_0, entries::DisposeParallelHashMapDataJob_1}) {
    for (Through through : kAllHandles) {
      for (bool withStorage : {true, false}) {
        SCOPED_TRACE(std::string(job.Name()) + ", " + Name(through) + (withStorage ? " with storage" : " without storage"));
        const AllocatorHandle h = HandleFor(through);
        // The record is allocated with 64 bytes plus another 64 for each thread index, all zeroed,
        // but the release is expected to report a size of 48.
        auto* mapData = Make<UnsafeParallelHashMapData>(*log_, h, 64 + 64 * host::kThreadIndexCount);
        mapData->values = withStorage ? static_cast<uint8_t*>(log_->Allocate(h, 256)) : nullptr;
        uint8_t* const storage = mapData->values;
        DisposeParallelHashMapDataJobData data{mapData, h, 0};
        std::vector<Call> expected;
        if (withStorage) expected.push_back(ReleaseThrough(h, storage, 1, 1, 6));
        expected.push_back(ReleaseThrough(h, mapData, 48, 1, 6));
        EXPECT_EQ(Run(job, &data), expected);
        log_->Flush();
      }
    }
  }
}

TEST_P(DisposalTest, AllocationReleasesThroughAnyHandleAndTheSkipNoneFormSkipsNone) {
  for (Through through : kAllHandles) {
    SCOPED_TRACE(Name(through));
    const AllocatorHandle h = HandleFor(through);
    void* pointer = log_->Allocate(h, 100);
    DisposeAllocationJobData data{pointer, h, 0};
    // Exactly one call is expected for every handle, None included. The skip-None form below
    // differs in that case and also in the last argument, 0 instead of 6.
    EXPECT_EQ(Run(entries::DisposeAllocationJob, &data), std::vector<Call>{ReleaseThrough(h, pointer, 1, 1, 6)});
    log_->Flush();

    // The first job has already released its pointer, so the second needs a fresh one. Only target
    // changes in data; the handle stays the same.
    pointer = log_->Allocate(h, 100);
    data.target = pointer;
    std::vector<Call> expected;
    if (!SkipsNone(h)) expected.push_back(ReleaseThrough(h, pointer, 1, 1, 0));
    EXPECT_EQ(Run(entries::DisposeAllocationSkipNoneJob, &data), expected);
    log_->Flush();

    data.target = nullptr;  // nothing to release
    EXPECT_TRUE(Run(entries::DisposeAllocationJob, &data).empty());
    EXPECT_TRUE(Run(entries::DisposeAllocationSkipNoneJob, &data).empty());
  }
}

TEST_P(DisposalTest, MissingRecordsAbortWithTheContainersMessageAndReleaseNothing) {
  const std::pair<host::EntryHandle, const char*> cases[] = {
      {entries::DisposeTextJob, "UnsafeText has yet to be created or has been destroyed!"},
      {entries::DisposeBitArrayJob, "UnsafeBitArray has yet to be created or has been destroyed!"},
      {entries::DisposeRingQueueJob, "UnsafeRingQueue has yet to be created or has been destroyed!"},
      {entries::DisposeQueueJob, "UnsafeQueue has yet to be created or has been destroyed!"},
      {entries::DisposeHashMapJob, "Hash based container has yet to be created or has been destroyed!"},
  };
  for (const auto& [job, message] : cases) {
    // One void-typed record serves all the jobs in the table because each takes the pointer to its
    // container first, and here that pointer is null.
    DisposeWithAllocatorJobData<void> data{nullptr, kPersistent, 0};
    EXPECT_TRUE(RunAny(job, &data, /*expectAbort=*/true).empty()) << job.Name();
    const auto aborts = host.messages.TakeAborts();
    // This must be an ASSERT, as the next lines index aborts[0] and would read past the end of an
    // empty vector.
    ASSERT_EQ(aborts.size(), 1u) << job.Name();
    EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
    EXPECT_EQ(aborts[0].message, message);
  }
}

// --- CountsToOffsetsJob -----------------------------------------------------------

using CountsToOffsetsTest = DisposalTest;
SKARP_INSTANTIATE_VARIANTS(CountsToOffsetsTest);

// The data member points into this object's vectors and at its list, so the object must stay in
// place and outlive the run; a copy would still point at the original. The list is copied in by
// value, so growth shows up in run.list and not in the caller's copy.
struct OffsetsRun {
  std::vector<int32_t> counts, offsets;
  UnsafeList<uint32_t> list;
  CountsToOffsetsJobData data;
  explicit OffsetsRun(std::vector<int32_t> c, UnsafeList<uint32_t> l)
      : counts(std::move(c)), offsets(counts.size(), -7), list(l) {
    data.counts = {counts.data(), static_cast<int32_t>(counts.size()), kNone};
    data.offsets = {offsets.data(), static_cast<int32_t>(offsets.size()), kNone};
    data.output = {&list};
  }
};

TEST_P(CountsToOffsetsTest, PrefixSumAndOutputSizedToTheTotal) {
  // The fixed seed repeats the same counts on every run. The generator is shared by the cases, so
  // reordering or adding one changes the counts of those after it.
  std::mt19937 random(11);
  for (Through through : {Through::Persistent, Through::Table}) {
    for (int itemCount : {1, 5, 100, 1000}) {
      SCOPED_TRACE(std::string(Name(through)) + ", items " + std::to_string(itemCount));
      const AllocatorHandle h = HandleFor(through);
      std::vector<int32_t> counts(itemCount);
      for (int32_t& count : counts) count = static_cast<int32_t>(random() % 9);
      // Keeps the total above zero, since the other counts can be 0 to 8. With one item the total
      // is 3, which fits the existing 16 slots and exercises the path without growth.
      counts[0] = 3;
      // An existing list of 16 elements, 5 of them filled, to be grown.
      auto* elements = static_cast<uint32_t*>(log_->Allocate(h, 64));
      for (uint32_t i = 0; i < 16; ++i) elements[i] = 0xC0DE0000u + i;
      OffsetsRun run(counts, {elements, 5, 16, h, 0});
      ASSERT_TRUE(host.jobs.Run(entries::CountsToOffsetsJob, run.data, GetParam()));
      std::vector<int32_t> expectedOffsets(itemCount);
      // Each offset is the sum of the counts before it: counts 3, 2, 5 give offsets 0, 3, 5 and a
      // total of 10.
      std::exclusive_scan(counts.begin(), counts.end(), expectedOffsets.begin(), 0);
      EXPECT_EQ(run.offsets, expectedOffsets);
      const int32_t total = std::accumulate(counts.begin(), counts.end(), 0);
      EXPECT_EQ(run.list.length, total);
      // A total up to 16 keeps the capacity; beyond that it becomes the next power of two, so 17
      // gives 32 and 400 gives 512.
      const int32_t capacity = total <= 16 ? 16 : static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(total)));
      EXPECT_EQ(run.list.capacity, capacity);
      EXPECT_EQ(run.list.allocator, h);
      const auto calls = log_->Take();
      if (capacity == 16) {
        EXPECT_EQ(run.list.data, elements);
        EXPECT_TRUE(calls.empty());
      } else {
        // All 16 old slots must be carried over, not just the 5 that counted as filled.
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(run.list.data[i], 0xC0DE0000u + i) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(run.list.data) % 64, 0u);
        std::vector<Call> expected;
        if (through == Through::Table) {
          // The allocation comes before the release, because the old elements must stay readable
          // until they are copied. On the host path only the release is expected in the log.
          expected.push_back({true, false, nullptr, Value(h), capacity, 4, 0, 6});
          expected.push_back(TableRelease(elements, h, 4, 16, 2));
        } else {
          expected.push_back(HostRelease(elements, h));
        }
        EXPECT_EQ(calls, expected);
        log_->Flush();
        // The grown elements are the test's to give back now.
        if (through == Through::Table) {
          DisposeAllocationJobData dispose{run.list.data, h, 0};
          ASSERT_TRUE(host.jobs.Run(entries::DisposeAllocationJob, dispose, GetParam()));
          // The release now reports size 1 and count 1, as the allocation job knows the pointer
          // but not the element type or capacity.
          EXPECT_EQ(log_->Take(), std::vector<Call>{TableRelease(run.list.data, h, 1, 1, 6)});
        } else {
          host.memory.Free(run.list.data, h);
        }
      }
      log_->Flush();
    }
  }
}

TEST_P(CountsToOffsetsTest, AllCountsZeroAllocatesNothing) {
  for (int32_t capacity : {0, 16}) {
    SCOPED_TRACE(capacity);
    auto* elements = capacity ? static_cast<uint32_t*>(log_->Allocate(kPersistent, 64)) : nullptr;
    OffsetsRun run(std::vector<int32_t>(50, 0), {elements, capacity ? 3 : 0, capacity, kPersistent, 0});
    // Counted after the list's elements are allocated, so the comparison sees only what the job
    // itself does.
    const int64_t live = host.memory.LiveAllocations();
    ASSERT_TRUE(host.jobs.Run(entries::CountsToOffsetsJob, run.data, GetParam()));
    EXPECT_EQ(host.memory.LiveAllocations(), live);
    EXPECT_TRUE(log_->Take().empty());
    EXPECT_EQ(run.offsets, std::vector<int32_t>(50, 0));
    EXPECT_EQ(run.list.data, elements);
    // A list that held 3 elements is cut to length 0 but keeps its buffer and capacity.
    EXPECT_EQ(run.list.length, 0);
    EXPECT_EQ(run.list.capacity, capacity);
    log_->Flush();
  }
}

// With no counts the total is zero, so a list without a buffer must stay without one.
TEST_P(CountsToOffsetsTest, NoItemsLeavesAnEmptyList) {
  OffsetsRun run({}, {nullptr, 0, 0, kPersistent, 0});
  ASSERT_TRUE(host.jobs.Run(entries::CountsToOffsetsJob, run.data, GetParam()));
  EXPECT_EQ(run.list.length, 0);
  EXPECT_EQ(run.list.data, nullptr);
}

TEST_P(CountsToOffsetsTest, GrowthTheTableRefusesAbortsAndLeavesTheListAlone) {
  log_->RefuseTableAllocations(-1);
  const AllocatorHandle h = log_->TableHandle();
  auto* elements = static_cast<uint32_t*>(log_->Allocate(h, 64));
  // The counts add up to 20, which does not fit in 16, so the job has to ask the table for 32
  // elements.
  OffsetsRun run({10, 10}, {elements, 0, 16, h, 0});
  EXPECT_FALSE(host.jobs.Run(entries::CountsToOffsetsJob, run.data, GetParam()));
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_EQ(aborts[0].message, "The allocator could not serve a container allocation: it returned no memory.");
  EXPECT_EQ(run.list.data, elements);
  EXPECT_EQ(run.list.capacity, 16);
  // The refused request is still logged, and no release follows it: the old elements must not be
  // given up before their replacement exists.
  EXPECT_EQ(log_->Take(), (std::vector<Call>{{true, false, nullptr, Value(h), 32, 4, 0, 6}}));
}

}  // namespace
}  // namespace skarp::test
