// Stream set-up and release, the deferred-release allocator and the
// lock-free ArrayOfArrays under it, with host and table allocators.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "integration/custom_allocators.h"
#include "container_support.h"
#include "skarp/streams.h"

namespace skarp::test {
namespace {

constexpr uint16_t kRewindableIndex = 121;

class StreamTest : public VariantTest {
 protected:
  // Created after the base fixture is set up and destroyed before it is torn down, so the log
  // exists only while the host fixture is ready.
  std::unique_ptr<ReleaseLog> log_;
  void SetUp() override {
    VariantTest::SetUp();
    log_ = std::make_unique<ReleaseLog>();
  }
  void TearDown() override {
    log_.reset();
    VariantTest::TearDown();
  }
  AllocatorHandle Table() const { return log_->TableHandle(); }

  // A stream whose block data comes from `dataAllocator` and whose chains,
  // of the given lengths, come from `blockAllocator`.
  UnsafeStream MakeStream(AllocatorHandle dataAllocator, AllocatorHandle blockAllocator,
                          const std::vector<int>& chainLengths, std::vector<std::vector<void*>>* chains = nullptr) {
    const int32_t heads = static_cast<int32_t>(chainLengths.size());
    // Block data and head pointers share one allocation, with 8 bytes for each head: four chains
    // add 32 bytes behind the struct.
    const int32_t bytes = static_cast<int32_t>(sizeof(UnsafeStreamBlockData) + 8 * heads);
    auto* data = static_cast<UnsafeStreamBlockData*>(log_->Allocate(dataAllocator, bytes));
    // The zeroing gives a chain of length 0 its null head and leaves the stream without ranges
    // until AllocateRanges is called.
    std::memset(data, 0, bytes);
    data->allocator = blockAllocator;
    data->blockHeads = reinterpret_cast<UnsafeStreamBlock**>(data + 1);
    data->blockHeadCount = heads;
    if (chains) chains->assign(heads, {});
    for (int32_t i = 0; i < heads; ++i) {
      // link points at the place where the next block's address belongs: first the head slot, then
      // the next field of the block just added. This keeps the chain in allocation order without a
      // special case for its first block.
      UnsafeStreamBlock** link = &data->blockHeads[i];
      for (int b = 0; b < chainLengths[i]; ++b) {
        *link = static_cast<UnsafeStreamBlock*>(log_->Allocate(blockAllocator, kStreamBlockSize));
        (*link)->next = nullptr;
        if (chains) (*chains)[i].push_back(*link);
        link = &(*link)->next;
      }
    }
    UnsafeStream stream{};
    stream.pointer = data;
    stream.itemCount = 1;
    stream.allocator = dataAllocator;
    // The whole allocation is described as one item of this many bytes, and the release of the
    // block data is later expected with the same size.
    stream.itemSize = bytes;
    stream.allocatedItemCount = 1;
    stream.alignmentLog2 = 6;
    return stream;
  }

  static UnsafeStreamBlockData& DataOf(const UnsafeStream& stream) {
    return *static_cast<UnsafeStreamBlockData*>(stream.pointer);
  }

  // Runs AllocateStreamRangesJob[instance] with a count source holding
  // `count` (and, for [0] and [1], an array of `arrayLength` elements).
  void AllocateRanges(int instance, UnsafeStream& stream, int32_t count, int32_t arrayLength = 1) {
    AllocateStreamRangesJobData data{};
    // The job works on this copy of the record, so the result is copied back to the caller's
    // stream after the run.
    data.stream = stream;
    int32_t element = count;
    // The element pointer is null and the count sits in the two fields after it, so instances 3
    // and 4 have to take the count from the list's own fields, not from an element.
    UnsafeList<int32_t> list{nullptr, count, count, kNone, 0};
    if (instance <= 1) {
      data.array = {&element, arrayLength, kNone};
    } else if (instance == 2) {
      data.count = &element;
    } else {
      data.list = &list;
    }
    // The position in this array is the instance number, so the order must agree with the branches
    // above that choose the count source. Valid instances are 0 to 4.
    const host::SingleJob<AllocateStreamRangesJobData> instances[] = {
        entries::AllocateStreamRangesJob_0, entries::AllocateStreamRangesJob_1, entries::AllocateStreamRangesJob_2,
        entries::AllocateStreamRangesJob_3, entries::AllocateStreamRangesJob_4};
    ASSERT_TRUE(host.jobs.Run(instances[instance], data, GetParam()));
    stream = data.stream;
  }
  // DisposeStreamJob or DeallocateStreamJob over the stream record.
  void Dispose(host::SingleJob<DisposeStreamJobData> job, UnsafeStream& stream) {
    // As in AllocateRanges, the job changes a copy, and copying it back lets the tests see whether
    // the record was cleared.
    DisposeStreamJobData data{stream};
    ASSERT_TRUE(host.jobs.Run(job, data, GetParam()));
    stream = data.stream;
  }
};
SKARP_INSTANTIATE_VARIANTS(StreamTest);

TEST_P(StreamTest, AllocateRangesFromEveryCountSource) {
  // The rewindable allocator's memory is dirtied first so that the zeroing shows.
  host::RewindableAllocator rewindable;
  std::memset(rewindable.Blocks()[0].pointer, 0xCD, rewindable.Blocks()[0].bytes);
  // Registered for the variant under test, and only after the fill above, so the ranges are then
  // carved out of memory full of 0xCD.
  const AllocatorHandle rewindableHandle = rewindable.Register(kRewindableIndex, GetParam());
  for (AllocatorHandle allocator : {kPersistent, Table(), rewindableHandle}) {
    for (int instance = 0; instance < 5; ++instance) {
      SCOPED_TRACE("instance " + std::to_string(instance) + ", allocator " + std::to_string(allocator.index));
      UnsafeStream stream = MakeStream(allocator, allocator, {});
      // Discards the calls logged while the stream was made, so that the check below sees only
      // what the job requested.
      log_->Take();
      AllocateRanges(instance, stream, 5);
      const UnsafeStreamBlockData& data = DataOf(stream);
      ASSERT_NE(data.ranges.pointer, nullptr);
      EXPECT_EQ(data.ranges.itemCount, 5);
      EXPECT_EQ(data.ranges.allocator, allocator);
      EXPECT_EQ(data.ranges.itemSize, 24);
      EXPECT_EQ(data.ranges.allocatedItemCount, 5);
      EXPECT_EQ(data.ranges.alignmentLog2, 6);
      EXPECT_EQ(data.rangeCount, 5);
      // An alignmentLog2 of 6 means 1 << 6 = 64 bytes.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data.ranges.pointer) % 64, 0u);
      const auto* bytes = static_cast<const uint8_t*>(data.ranges.pointer);
      EXPECT_TRUE(std::all_of(bytes, bytes + 5 * 24, [](uint8_t b) { return b == 0; }));
      if (allocator == Table()) {
        // Only the table allocator's request is compared: a single call for 5 items of 24 bytes
        // with alignment log2 6, which is 120 bytes in all.
        const Call request{true, false, nullptr, Value(allocator), 5, 24, 0, 6};
        EXPECT_EQ(log_->Take(), std::vector<Call>{request});
      }
      Dispose(entries::DisposeStreamJob, stream);
      log_->Flush();
    }
  }
}

TEST_P(StreamTest, NoCountAllocatesNothing) {
  struct Case {
    int instance;
    int32_t count, arrayLength;
  };
  // The first two cases hold a count of 5 behind an array of length 0, so the length has to be
  // tested before the element is used. The others give zero or negative counts through each
  // source.
  const Case cases[] = {{0, 5, 0}, {1, 5, 0}, {0, 0, 1}, {1, -2, 3}, {2, 0, 1}, {2, -1, 1}, {3, 0, 1}, {4, 0, 1}};
  for (const Case& c : cases) {
    UnsafeStream stream = MakeStream(Table(), Table(), {});
    log_->Take();
    AllocateRanges(c.instance, stream, c.count, c.arrayLength);
    EXPECT_TRUE(log_->Take().empty()) << "instance " << c.instance;
    EXPECT_EQ(DataOf(stream).rangeCount, 0);
    EXPECT_EQ(DataOf(stream).ranges.pointer, nullptr);
    log_->Flush();
  }
}

// Releases in order: every chain first to last, then the ranges, then the
// block data, each through its own allocator.
TEST_P(StreamTest, DisposeReleasesChainsRangesAndBlockData) {
  // chains holds the length of each chain, and ranges == 0 means that the ranges are not allocated
  // at all.
  struct Case {
    bool tableData, tableBlocks;
    std::vector<int> chains;
    int32_t ranges;
    host::SingleJob<DisposeStreamJobData> job;
  };
  const Case cases[] = {
      {false, false, {0, 1, 3, 2}, 7, entries::DisposeStreamJob},
      {true, true, {2, 0, 1}, 3, entries::DeallocateStreamJob},
      {false, true, {1, 1}, 4, entries::DisposeStreamJob},
      {true, false, {3}, 1, entries::DeallocateStreamJob},
      {false, false, {0, 0}, 0, entries::DisposeStreamJob},  // empty chains, no ranges
      {true, true, {}, 2, entries::DisposeStreamJob},        // only ranges and block data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.Name());
    const AllocatorHandle dataAllocator = c.tableData ? Table() : kPersistent;
    const AllocatorHandle blockAllocator = c.tableBlocks ? Table() : kPersistent;
    std::vector<std::vector<void*>> chains;
    UnsafeStream stream = MakeStream(dataAllocator, blockAllocator, c.chains, &chains);
    if (c.ranges > 0) AllocateRanges(2, stream, c.ranges);
    // Disposing zeroes the record and releases the block data, so the addresses and sizes that the
    // expected calls need are read beforehand.
    const UnsafeStream before = stream;
    void* const ranges = DataOf(stream).ranges.pointer;
    std::vector<Call> expected;
    for (const auto& chain : chains) {
      // For the first case, chain lengths 0, 1, 3 and 2 give six block releases; with one for the
      // ranges and one for the block data, eight calls are expected. An empty chain adds none.
      for (void* block : chain) expected.push_back(ReleaseThrough(blockAllocator, block, 1, kStreamBlockSize, 6));
    }
    // The ranges go back through the allocator of the block data, not that of the chains. The
    // cases with two different allocators would show a mix-up.
    if (c.ranges > 0) expected.push_back(ReleaseThrough(dataAllocator, ranges, 24, c.ranges, 6));
    expected.push_back(ReleaseThrough(dataAllocator, before.pointer, before.itemSize, 1, 6));
    log_->Take();
    Dispose(c.job, stream);
    EXPECT_EQ(log_->Take(), expected);
    const UnsafeStream zero{};
    EXPECT_EQ(std::memcmp(&stream, &zero, sizeof stream), 0) << "the stream record is zeroed";
    log_->Flush();
  }
}

TEST_P(StreamTest, StreamWithoutBlockDataIsLeftAlone) {
  for (const auto job : {entries::DisposeStreamJob, entries::DeallocateStreamJob}) {
    // The pointer is null while other fields are set, so the comparison of the whole record shows
    // that the job returns before clearing anything.
    UnsafeStream stream{};
    stream.itemCount = 3;
    stream.allocator = kPersistent;
    stream.itemSize = 64;
    const UnsafeStream before = stream;
    Dispose(job, stream);
    EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0) << job.Name();
    EXPECT_TRUE(log_->Take().empty());
  }
}

TEST_P(StreamTest, NoneAllocatorReleasesNothingThroughTheHost) {
  // Block data and ranges owned by the caller (None): the host is not asked
  // to free them, and the record is still cleared.
  alignas(64) uint8_t storage[sizeof(UnsafeStreamBlockData)] = {};
  alignas(64) uint8_t rangeStorage[48] = {};
  auto* data = reinterpret_cast<UnsafeStreamBlockData*>(storage);
  // The zeroed storage has no block heads, so although the chains' allocator is Persistent there
  // is nothing to release through it.
  data->allocator = kPersistent;
  // Two ranges of 24 bytes fill the 48 bytes of rangeStorage.
  data->ranges = {rangeStorage, 2, kNone, 24, 2, 6, {}};
  data->rangeCount = 2;
  UnsafeStream stream{};
  stream.pointer = data;
  stream.allocator = kNone;
  Dispose(entries::DisposeStreamJob, stream);
  EXPECT_TRUE(log_->Take().empty());
  EXPECT_EQ(stream.pointer, nullptr);
  // The block data can still be read after the job because it lives on this stack frame. Its
  // ranges record must have been cleared in place.
  EXPECT_EQ(data->ranges.pointer, nullptr);
  EXPECT_EQ(data->ranges.allocatedItemCount, 0);
}

TEST_P(StreamTest, EmptyJobDoesNothing) { EXPECT_TRUE(host.jobs.Run(entries::EmptyJob, GetParam())); }

// --- deferred-release allocator and ArrayOfArrays ---------------------------

class DeferredReleaseTest : public StreamTest {
 protected:
  // Init must fill this in before tryFn is called, and ReleaseAll must run at the end of a test
  // that used Init, because the block tables and the handed-out memory are released nowhere else.
  DeferredReleaseAllocatorState state{};
  AllocatorTryFn tryFn = entries::DeferredReleaseAllocator_Try.Function(GetParam());

  // Makes room for blockCapacity << log2BlockLength values: 2 and 16 give 64. The trailing
  // parentheses set each slot to null, which marks a block as not yet allocated. The table itself
  // comes from new[], unlike the blocks, so ReleaseAll frees the two in different ways.
  static ArrayOfArrays MakeArray(int32_t log2BlockLength, int32_t blockCapacity) {
    ArrayOfArrays array{};
    array.allocator = kPersistent;
    array.log2BlockLength = log2BlockLength;
    array.blockCapacity = blockCapacity;
    array.blocks = new uint64_t*[blockCapacity]();
    return array;
  }
  void Init(int32_t log2BlockLength, int32_t blockCapacity, AllocatorHandle backing = kPersistent) {
    state.handedOut = MakeArray(log2BlockLength, blockCapacity);
    state.toRelease = MakeArray(log2BlockLength, blockCapacity);
    state.backing = backing;
  }
  static std::vector<uint64_t> Values(const ArrayOfArrays& array) {
    const int shift = array.log2BlockLength & 31;
    // The length is capped at the capacity, so that a record whose length has run past its room is
    // not read beyond the block table. The 64-bit shift keeps the product from overflowing.
    const int64_t count = std::min<int64_t>(array.length, int64_t{array.blockCapacity} << shift);
    std::vector<uint64_t> values;
    // The high bits of the index choose the block and the low bits the place in it: with a shift
    // of 2, value 6 is in block 1 at place 2.
    for (int64_t i = 0; i < count; ++i) values.push_back(array.blocks[i >> shift][i & ((1 << shift) - 1)]);
    return values;
  }
  // What the owner does: release the recorded memory and the blocks.
  void ReleaseAll() {
    // Only handedOut is walked. The pointers in toRelease were handed out earlier and are recorded
    // there too, so freeing from both would release the same memory twice.
    for (uint64_t pointer : Values(state.handedOut)) {
      if (pointer) GiveBack(state.backing, reinterpret_cast<void*>(pointer));
    }
    for (ArrayOfArrays* array : {&state.handedOut, &state.toRelease}) {
      for (int32_t b = 0; b < array->blockCapacity; ++b) {
        if (array->blocks[b]) host.memory.Free(array->blocks[b], array->allocator);
      }
      delete[] array->blocks;
      array->blocks = nullptr;
    }
  }
  // Built-in handles are freed by the host directly. For a custom one, a block with a pointer and
  // an item count of 0 is sent to its table function, which is the form of a release request.
  void GiveBack(AllocatorHandle handle, void* pointer) {
    if (handle.index < kFirstCustomAllocatorIndex) return host.memory.Free(pointer, handle);
    Block block{};
    block.pointer = pointer;
    block.allocator = handle;
    block.itemSize = 1;
    const TableEntry& entry = host.functions.AllocatorTable()[handle.index];
    entry.function(entry.state, &block);
  }
  // A request made through the deferred-release allocator's own handle.
  static Block Request(int32_t itemCount, int32_t itemSize, uint8_t alignmentLog2) {
    // The pointer stays null, which makes this a new allocation. The handle is not the backing
    // one, so the memory's real source has to come from state.backing.
    Block block{};
    block.itemCount = itemCount;
    block.allocator = {200, 1};
    block.itemSize = itemSize;
    block.alignmentLog2 = alignmentLog2;
    return block;
  }
};

TEST_P(DeferredReleaseTest, RecordsWhatItHandsOutAndWhatIsGivenBack) {
  Init(2, 16);
  // A request for no items succeeds, but hands out nothing and must not take up a place in the
  // record.
  Block zero = Request(0, 16, 6);
  EXPECT_EQ(tryFn(&state, &zero), 0);
  EXPECT_EQ(zero.pointer, nullptr);
  EXPECT_EQ(state.handedOut.length, 0);

  // An alignmentLog2 of 2 asks for only 4 bytes, so the 64-byte check shows that small alignments
  // are raised. The next request asks for 1 << 12 = 4096, which must be kept.
  Block small = Request(10, 10, 2);
  ASSERT_EQ(tryFn(&state, &small), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.pointer) % 64, 0u) << "at least 64-byte aligned";
  EXPECT_EQ(small.allocatedItemCount, 10);
  Block aligned = Request(3, 100, 12);
  ASSERT_EQ(tryFn(&state, &aligned), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.pointer) % 4096, 0u);
  EXPECT_EQ(Values(state.handedOut),
            (std::vector<uint64_t>{reinterpret_cast<uint64_t>(small.pointer), reinterpret_cast<uint64_t>(aligned.pointer)}));

  // A live pointer with a nonzero item count is a resize, which is refused with -1.
  Block resize = small;
  resize.itemCount = 20;
  EXPECT_EQ(tryFn(&state, &resize), -1);

  const int64_t live = host.memory.LiveAllocations();
  // A copy, because the call clears the pointer and the original address is still needed to check
  // toRelease.
  Block release = small;
  release.itemCount = 0;
  ASSERT_EQ(tryFn(&state, &release), 0);
  EXPECT_EQ(release.pointer, nullptr);
  EXPECT_EQ(release.allocatedItemCount, 0);
  EXPECT_EQ(host.memory.LiveAllocations(), live + 1) << "only toRelease's first block: the owner releases the memory";
  EXPECT_EQ(Values(state.toRelease), std::vector<uint64_t>{reinterpret_cast<uint64_t>(small.pointer)});
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, BackingThroughTheTableGetsOneItemOfAllBytes) {
  Init(3, 4, Table());
  // 7 items of 12 bytes reach the backing allocator as one item of 84, and the alignment log2 of 3
  // is raised to 6.
  Block block = Request(7, 12, 3);
  ASSERT_EQ(tryFn(&state, &block), 0);
  const Call oneItemOfAllBytes{true, false, nullptr, Value(Table()), 1, 84, 0, 6};
  EXPECT_EQ(log_->Take(), std::vector<Call>{oneItemOfAllBytes});
  // An alignment log2 of 9 is above the minimum of 6 and is passed on unchanged.
  Block wide = Request(1, 8, 9);
  ASSERT_EQ(tryFn(&state, &wide), 0);
  const Call alignedTo512{true, false, nullptr, Value(Table()), 1, 8, 0, 9};
  EXPECT_EQ(log_->Take(), std::vector<Call>{alignedTo512});
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, FullRecordAbortsAndReturnsTheMemory) {
  Init(1, 2);  // room for 4 values
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(Request(1, 32, 6));
    ASSERT_EQ(tryFn(&state, &blocks.back()), 0);
  }
  log_->Take();
  Block fifth = Request(1, 32, 6);
  // Guarded returns false when the call aborts, and the abort's type and text are then collected
  // from the host's messages.
  EXPECT_FALSE(host.jobs.Guarded([&] { tryFn(&state, &fifth); }));
  auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_EQ(aborts[0].message, "ArrayOfArrays is full: the block table has no room for another value.");
  EXPECT_EQ(fifth.pointer, nullptr);
  // The memory that could not be recorded went back to the backing allocator.
  const auto releases = log_->Take();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].handle, Value(kPersistent));
  const auto recorded = Values(state.handedOut);
  EXPECT_EQ(recorded.size(), 4u);
  // The address that went back must not be one of the four recorded, or ReleaseAll would free it a
  // second time.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), reinterpret_cast<uint64_t>(releases[0].pointer)), 0);
  // Giving back memory past the record's room aborts the same way.
  state.toRelease.length = 4;
  // The length was set to full by hand, with no block behind it, so Values must not be called on
  // toRelease from here on. ReleaseAll is still fine, as it reads values only from handedOut.
  Block release = blocks[0];
  release.itemCount = 0;
  EXPECT_FALSE(host.jobs.Guarded([&] { tryFn(&state, &release); }));
  EXPECT_EQ(host.messages.TakeAborts().size(), 1u);
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, BlockInstalledAheadIsUsedWithoutAllocating) {
  Init(2, 8);
  // 8 << 2 = 32 bytes is one block of four 8-byte values, matching Init(2, 8). Once placed in slot
  // 1 it belongs to the record, and ReleaseAll frees it with the other blocks.
  auto* early = static_cast<uint64_t*>(host.memory.Allocate(8 << 2, 64, kPersistent, host::AllocationSource::Host));
  state.handedOut.blocks[1] = early;
  std::vector<Block> blocks(5);
  for (int i = 0; i < 4; ++i) {
    blocks[i] = Request(1, 8, 6);
    ASSERT_EQ(tryFn(&state, &blocks[i]), 0);
  }
  // Counted after four requests, when block 0 is already allocated and full. The fifth value has
  // index 4, and 4 >> 2 = 1 selects the block installed by hand, at place 0.
  const int64_t live = host.memory.LiveAllocations(kAllocatorPersistent);
  blocks[4] = Request(1, 8, 6);
  ASSERT_EQ(tryFn(&state, &blocks[4]), 0);
  EXPECT_EQ(host.memory.LiveAllocations(kAllocatorPersistent), live + 1) << "only the handed-out memory";
  EXPECT_EQ(early[0], reinterpret_cast<uint64_t>(blocks[4].pointer));
  ReleaseAll();
}

// Eight threads allocate and give back through one allocator; with two
// values per block nearly every append races for a block.
TEST_P(DeferredReleaseTest, ConcurrentEightThreadsRacingAcrossBlocks) {
  constexpr int kThreads = 8, kPerThread = 2500;
  // 8 * 2500 = 20000 values at two per block need 10000 blocks; four more are spare.
  Init(1, (kThreads * kPerThread) / 2 + 4);
  std::vector<std::vector<uint64_t>> handedOut(kThreads), givenBack(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Each thread appends only to its own two
    // vectors, so the allocator's state is the only thing they contend for.
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      ready.fetch_add(1);
      // Spins until all eight threads have started, so that their requests overlap from the first
      // one on.
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        Block block = Request(1 + random() % 200, 1, static_cast<uint8_t>(random() % 8));
        // An assertion could not stop the test from inside a thread, so a failed call just ends it
        // early. The total of handed-out values checked after the join then comes out short.
        if (tryFn(&state, &block) != 0) return;
        handedOut[t].push_back(reinterpret_cast<uint64_t>(block.pointer));
        if (i % 3 == 0) {
          block.itemCount = 0;
          if (tryFn(&state, &block) != 0) return;
          // The release clears block.pointer, so the address is taken from the list of handed-out
          // values instead.
          givenBack[t].push_back(handedOut[t].back());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Multisets, because the order in the record depends on which thread wins, while a value stored
  // twice must still be noticed.
  std::multiset<uint64_t> expectedOut, expectedBack;
  for (int t = 0; t < kThreads; ++t) {
    expectedOut.insert(handedOut[t].begin(), handedOut[t].end());
    expectedBack.insert(givenBack[t].begin(), givenBack[t].end());
  }
  ASSERT_EQ(expectedOut.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(state.handedOut.length, kThreads * kPerThread);
  for (const ArrayOfArrays* array : {&state.handedOut, &state.toRelease}) {
    std::set<uint64_t*> distinct;
    // Rounded up, since an odd length leaves the last block of two half full: 5 values use 3
    // blocks.
    const int32_t used = (array->length + 1) / 2;
    for (int32_t b = 0; b < array->blockCapacity; ++b) {
      if (b < used) ASSERT_NE(array->blocks[b], nullptr) << "block " << b;
      // Slots past the used ones may be empty, but a block found there must not be shared with
      // another slot, or ReleaseAll would free it twice.
      if (array->blocks[b]) EXPECT_TRUE(distinct.insert(array->blocks[b]).second) << "one block per slot";
    }
  }
  const auto out = Values(state.handedOut), back = Values(state.toRelease);
  EXPECT_EQ(std::multiset<uint64_t>(out.begin(), out.end()), expectedOut) << "every value stored exactly once";
  EXPECT_EQ(std::multiset<uint64_t>(back.begin(), back.end()), expectedBack);
  // Blocks that lost every race were released: after the owner releases the
  // record, the fixture finds no tracked allocation left.
  ReleaseAll();
}

SKARP_INSTANTIATE_VARIANTS(DeferredReleaseTest);

}  // namespace
}  // namespace skarp::test
