// Stream set-up and release, the deferred-release allocator and the
// lock-free ArrayOfArrays under it, with host and table allocators.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "skarp/streams.h"
#include "test_support.h"

namespace skarp::test {
namespace {

constexpr AllocatorHandle kPersistent{kAllocatorPersistent, 0};
constexpr uint16_t kTableIndex = 1000;
constexpr AllocatorHandle kTable{kTableIndex, 3};

// A custom allocator for the shared table: malloc-backed, fills new memory
// with 0xCD, keeps every request it receives and the set of live blocks.
struct RecordingAllocator {
  std::mutex mutex;
  std::vector<Block> requests;
  std::set<void*> live;
  std::vector<std::string> errors;

  static int32_t Try(void* state, Block* block) {
    auto& self = *static_cast<RecordingAllocator*>(state);
    std::lock_guard<std::mutex> lock(self.mutex);
    self.requests.push_back(*block);
    if (block->pointer == nullptr) {
      const size_t size = static_cast<size_t>(block->itemCount) * block->itemSize;
      const size_t alignment = size_t{1} << std::max<int>(block->alignmentLog2, 4);
      void* memory = std::aligned_alloc(alignment, (std::max<size_t>(size, 1) + alignment - 1) / alignment * alignment);
      std::memset(memory, 0xCD, size);
      self.live.insert(memory);
      block->pointer = memory;
      block->allocatedItemCount = block->itemCount;
      return 0;
    }
    if (block->itemCount != 0) return -1;
    if (!self.live.erase(block->pointer)) self.errors.push_back("release of a pointer not handed out");
    std::free(block->pointer);
    block->pointer = nullptr;
    block->allocatedItemCount = 0;
    return 0;
  }
  std::vector<Block> Releases() {
    std::vector<Block> releases;
    for (const Block& b : requests) {
      if (b.pointer != nullptr) releases.push_back(b);
    }
    return releases;
  }
};

// Allocation the way a host would set up containers, through either path.
void* HostSideAllocate(Host& host, AllocatorHandle handle, int32_t bytes) {
  if (handle.index < kFirstCustomAllocatorIndex) return host.Allocate(bytes, 64, handle);
  Block block{};
  block.itemCount = 1;
  block.allocator = handle;
  block.itemSize = bytes;
  block.alignmentLog2 = 6;
  const TableEntry& entry = host.AllocatorTable()[handle.index];
  entry.function(entry.state, &block);
  return block.pointer;
}

void HostSideFree(Host& host, AllocatorHandle handle, void* pointer) {
  if (handle.index < kFirstCustomAllocatorIndex) return host.Free(pointer, handle);
  Block block{};
  block.pointer = pointer;
  block.allocator = handle;
  block.itemSize = 1;
  const TableEntry& entry = host.AllocatorTable()[handle.index];
  entry.function(entry.state, &block);
}

class StreamTest : public VariantTest {
 protected:
  RecordingAllocator table;
  void SetUp() override {
    VariantTest::SetUp();
    host.RegisterAllocator(kTableIndex, &RecordingAllocator::Try, &table);
  }
  void TearDown() override {
    host.UnregisterAllocator(kTableIndex);
    EXPECT_TRUE(table.live.empty()) << table.live.size() << " table blocks leaked";
    EXPECT_TRUE(table.errors.empty());
    VariantTest::TearDown();
  }

  // A stream whose block data comes from `dataAllocator` and whose chains,
  // of the given lengths, come from `blockAllocator`.
  UnsafeStream MakeStream(AllocatorHandle dataAllocator, AllocatorHandle blockAllocator,
                          const std::vector<int>& chainLengths) {
    const int32_t heads = static_cast<int32_t>(chainLengths.size());
    const int32_t bytes = static_cast<int32_t>(sizeof(UnsafeStreamBlockData) + 8 * heads);
    auto* data = static_cast<UnsafeStreamBlockData*>(HostSideAllocate(host, dataAllocator, bytes));
    std::memset(data, 0, bytes);
    data->allocator = blockAllocator;
    data->blockHeads = reinterpret_cast<UnsafeStreamBlock**>(data + 1);
    data->blockHeadCount = heads;
    for (int32_t i = 0; i < heads; ++i) {
      UnsafeStreamBlock** link = &data->blockHeads[i];
      for (int b = 0; b < chainLengths[i]; ++b) {
        *link = static_cast<UnsafeStreamBlock*>(HostSideAllocate(host, blockAllocator, kStreamBlockSize));
        (*link)->next = nullptr;
        link = &(*link)->next;
      }
    }
    UnsafeStream stream{};
    stream.pointer = data;
    stream.itemCount = 1;
    stream.allocator = dataAllocator;
    stream.itemSize = bytes;
    stream.allocatedItemCount = 1;
    stream.alignmentLog2 = 6;
    return stream;
  }

  static UnsafeStreamBlockData& DataOf(const UnsafeStream& stream) {
    return *static_cast<UnsafeStreamBlockData*>(stream.pointer);
  }
};

// Runs AllocateStreamRangesJob[instance] with a count source holding `count`
// (and, for [0] and [1], an array of `arrayLength` elements).
bool RunAllocateRanges(Host& host, Variant variant, int instance, UnsafeStream& stream, int32_t count,
                       int32_t arrayLength = 1) {
  const std::string name = "AllocateStreamRangesJob[" + std::to_string(instance) + "]";
  AllocateStreamRangesJobData data{};
  data.stream = stream;
  int32_t element = count;
  UnsafeList<int32_t> list{nullptr, count, count, {kAllocatorNone, 0}, 0};
  if (instance <= 1) {
    data.array = {&element, arrayLength, {kAllocatorNone, 0}};
  } else if (instance == 2) {
    data.count = &element;
  } else {
    data.list = &list;
  }
  const bool completed = host.RunSingle(host.Entry<JobFn>(name, variant), &data);
  stream = data.stream;
  return completed;
}

TEST_P(StreamTest, AllocateRangesFromEveryCountSource) {
  for (AllocatorHandle allocator : {kPersistent, kTable}) {
    for (int instance = 0; instance < 5; ++instance) {
      SCOPED_TRACE("instance " + std::to_string(instance) + ", allocator " + std::to_string(allocator.index));
      UnsafeStream stream = MakeStream(allocator, allocator, {});
      const int64_t liveBefore = host.LiveAllocations() + static_cast<int64_t>(table.live.size());
      ASSERT_TRUE(RunAllocateRanges(host, GetParam(), instance, stream, 5));
      const UnsafeStreamBlockData& data = DataOf(stream);
      EXPECT_EQ(host.LiveAllocations() + static_cast<int64_t>(table.live.size()), liveBefore + 1);
      ASSERT_NE(data.ranges.pointer, nullptr);
      EXPECT_EQ(data.ranges.itemCount, 5);
      EXPECT_EQ(data.ranges.allocator.index, allocator.index);
      EXPECT_EQ(data.ranges.allocator.version, allocator.version);
      EXPECT_EQ(data.ranges.itemSize, 24);
      EXPECT_EQ(data.ranges.allocatedItemCount, 5);
      EXPECT_EQ(data.ranges.alignmentLog2, 6);
      EXPECT_EQ(data.rangeCount, 5);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data.ranges.pointer) % 64, 0u);
      const auto* bytes = static_cast<const uint8_t*>(data.ranges.pointer);
      EXPECT_TRUE(std::all_of(bytes, bytes + 5 * 24, [](uint8_t b) { return b == 0; }));
      if (allocator.index == kTableIndex) {
        const Block& request = table.requests.back();
        EXPECT_EQ(request.itemCount, 5);
        EXPECT_EQ(request.itemSize, 24);
        EXPECT_EQ(request.alignmentLog2, 6);
      }
      ASSERT_TRUE(host.RunSingle(Entry<JobFn>("DisposeStreamJob"), &stream));
    }
  }
}

TEST_P(StreamTest, NoCountAllocatesNothing) {
  struct Case {
    int instance;
    int32_t count, arrayLength;
  };
  const Case cases[] = {{0, 5, 0}, {1, 5, 0}, {0, 0, 1}, {1, -2, 3}, {2, 0, 1}, {2, -1, 1}, {3, 0, 1}, {4, 0, 1}};
  for (const Case& c : cases) {
    UnsafeStream stream = MakeStream(kPersistent, kPersistent, {});
    DataOf(stream).rangeCount = 0;
    const int64_t liveBefore = host.LiveAllocations();
    ASSERT_TRUE(RunAllocateRanges(host, GetParam(), c.instance, stream, c.count, c.arrayLength));
    EXPECT_EQ(host.LiveAllocations(), liveBefore) << "instance " << c.instance;
    EXPECT_EQ(DataOf(stream).rangeCount, 0);
    EXPECT_EQ(DataOf(stream).ranges.pointer, nullptr);
    ASSERT_TRUE(host.RunSingle(Entry<JobFn>("DeallocateStreamJob"), &stream));
  }
}

TEST_P(StreamTest, DisposeReleasesChainsRangesAndBlockData) {
  struct Case {
    AllocatorHandle data, blocks;
    std::vector<int> chains;
    int32_t ranges;
    const char* job;
  };
  const Case cases[] = {
      {kPersistent, kPersistent, {0, 1, 3, 2}, 7, "DisposeStreamJob"},
      {kTable, kTable, {2, 0, 1}, 3, "DeallocateStreamJob"},
      {kPersistent, kTable, {1, 1}, 4, "DisposeStreamJob"},
      {kTable, kPersistent, {3}, 1, "DeallocateStreamJob"},
      {kPersistent, kPersistent, {0, 0}, 0, "DisposeStreamJob"},  // empty chains, no ranges
      {kTable, kTable, {}, 2, "DisposeStreamJob"},                // only ranges and block data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    table.requests.clear();
    UnsafeStream stream = MakeStream(c.data, c.blocks, c.chains);
    void* const blockData = stream.pointer;
    const int32_t blockDataBytes = stream.itemSize;
    if (c.ranges > 0) ASSERT_TRUE(RunAllocateRanges(host, GetParam(), 2, stream, c.ranges));
    void* const ranges = DataOf(stream).ranges.pointer;
    table.requests.clear();
    ASSERT_TRUE(host.RunSingle(Entry<JobFn>(c.job), &stream));
    const UnsafeStream zero{};
    EXPECT_EQ(std::memcmp(&stream, &zero, sizeof stream), 0) << "the stream record is zeroed";
    // What the table allocator was asked to release, in order.
    int tableBlocks = 0;
    for (const Block& release : table.Releases()) {
      EXPECT_EQ(release.itemCount, 0);
      if (release.pointer == blockData) {
        EXPECT_EQ(release.itemSize, blockDataBytes) << "the stream record's own Block";
        EXPECT_EQ(release.allocatedItemCount, 1);
      } else if (release.pointer == ranges) {
        EXPECT_EQ(release.itemSize, 24);
        EXPECT_EQ(release.allocatedItemCount, c.ranges);
        EXPECT_EQ(release.alignmentLog2, 6);
      } else {
        ++tableBlocks;
        EXPECT_EQ(release.itemSize, 1);
        EXPECT_EQ(release.allocatedItemCount, kStreamBlockSize);
        EXPECT_EQ(release.alignmentLog2, 6);
        EXPECT_EQ(release.allocator.version, kTable.version);
      }
    }
    int chainBlocks = 0;
    for (int length : c.chains) chainBlocks += length;
    EXPECT_EQ(tableBlocks, c.blocks.index == kTableIndex ? chainBlocks : 0);
  }
}

TEST_P(StreamTest, StreamWithoutBlockDataIsLeftAlone) {
  for (const char* job : {"DisposeStreamJob", "DeallocateStreamJob"}) {
    UnsafeStream stream{};
    stream.itemCount = 3;
    stream.allocator = kPersistent;
    stream.itemSize = 64;
    const UnsafeStream before = stream;
    ASSERT_TRUE(host.RunSingle(Entry<JobFn>(job), &stream));
    EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0) << job;
  }
}

TEST_P(StreamTest, NoneAllocatorReleasesNothingThroughTheHost) {
  // Block data owned by the caller (None): the host is not asked to free it.
  alignas(64) uint8_t storage[sizeof(UnsafeStreamBlockData)] = {};
  auto* data = reinterpret_cast<UnsafeStreamBlockData*>(storage);
  data->allocator = kPersistent;
  UnsafeStream stream{};
  stream.pointer = data;
  stream.allocator = {kAllocatorNone, 0};
  ASSERT_TRUE(host.RunSingle(Entry<JobFn>("DisposeStreamJob"), &stream));
  EXPECT_EQ(stream.pointer, nullptr);
}

TEST_P(StreamTest, EmptyJobDoesNothing) { EXPECT_TRUE(host.RunSingle(Entry<JobFn>("EmptyJob"), nullptr)); }

SKARP_INSTANTIATE_VARIANTS(StreamTest);

// --- deferred-release allocator and ArrayOfArrays ---------------------------

class DeferredReleaseTest : public StreamTest {
 protected:
  DeferredReleaseAllocatorState state{};
  AllocatorTryFn tryFn = Entry<AllocatorTryFn>("DeferredReleaseAllocator.Try");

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
    const int64_t count = std::min<int64_t>(array.length, int64_t{array.blockCapacity} << shift);
    std::vector<uint64_t> values;
    for (int64_t i = 0; i < count; ++i) values.push_back(array.blocks[i >> shift][i & ((1 << shift) - 1)]);
    return values;
  }
  // What the owner does: release the recorded memory and the blocks.
  void ReleaseAll() {
    for (uint64_t pointer : Values(state.handedOut)) {
      if (pointer) HostSideFree(host, state.backing, reinterpret_cast<void*>(pointer));
    }
    for (ArrayOfArrays* array : {&state.handedOut, &state.toRelease}) {
      for (int32_t b = 0; b < array->blockCapacity; ++b) {
        if (array->blocks[b]) host.Free(array->blocks[b], array->allocator);
      }
      delete[] array->blocks;
      array->blocks = nullptr;
    }
  }
  Block Request(int32_t itemCount, int32_t itemSize, uint8_t alignmentLog2) {
    Block block{};
    block.itemCount = itemCount;
    block.allocator = kTable;
    block.itemSize = itemSize;
    block.alignmentLog2 = alignmentLog2;
    return block;
  }
};

TEST_P(DeferredReleaseTest, RecordsWhatItHandsOutAndWhatIsGivenBack) {
  Init(2, 16);
  Block zero = Request(0, 16, 6);
  EXPECT_EQ(tryFn(&state, &zero), 0);
  EXPECT_EQ(zero.pointer, nullptr);
  EXPECT_EQ(state.handedOut.length, 0);

  Block small = Request(10, 10, 2);
  ASSERT_EQ(tryFn(&state, &small), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.pointer) % 64, 0u) << "at least 64-byte aligned";
  EXPECT_EQ(small.allocatedItemCount, 10);
  Block aligned = Request(3, 100, 12);
  ASSERT_EQ(tryFn(&state, &aligned), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.pointer) % 4096, 0u);
  EXPECT_EQ(Values(state.handedOut),
            (std::vector<uint64_t>{reinterpret_cast<uint64_t>(small.pointer), reinterpret_cast<uint64_t>(aligned.pointer)}));

  Block resize = small;
  resize.itemCount = 20;
  EXPECT_EQ(tryFn(&state, &resize), -1);

  const int64_t live = host.LiveAllocations();
  Block release = small;
  release.itemCount = 0;
  ASSERT_EQ(tryFn(&state, &release), 0);
  EXPECT_EQ(release.pointer, nullptr);
  EXPECT_EQ(release.allocatedItemCount, 0);
  EXPECT_EQ(host.LiveAllocations(), live + 1) << "only toRelease's first block: the owner releases the memory";
  EXPECT_EQ(Values(state.toRelease), std::vector<uint64_t>{reinterpret_cast<uint64_t>(small.pointer)});
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, BackingThroughTheTableGetsOneItemOfAllBytes) {
  Init(3, 4, kTable);
  Block block = Request(7, 12, 3);
  ASSERT_EQ(tryFn(&state, &block), 0);
  ASSERT_EQ(table.requests.size(), 1u);
  const Block& request = table.requests[0];
  EXPECT_EQ(request.pointer, nullptr);
  EXPECT_EQ(request.itemCount, 1);
  EXPECT_EQ(request.allocator.index, kTable.index);
  EXPECT_EQ(request.allocator.version, kTable.version);
  EXPECT_EQ(request.itemSize, 84);
  EXPECT_EQ(request.allocatedItemCount, 0);
  EXPECT_EQ(request.alignmentLog2, 6);
  Block wide = Request(1, 8, 9);
  ASSERT_EQ(tryFn(&state, &wide), 0);
  EXPECT_EQ(table.requests.back().alignmentLog2, 9);
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, FullRecordAbortsAndReturnsTheMemory) {
  Init(1, 2);  // room for 4 values
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(Request(1, 32, 6));
    ASSERT_EQ(tryFn(&state, &blocks.back()), 0);
  }
  const int64_t live = host.LiveAllocations();
  Block fifth = Request(1, 32, 6);
  EXPECT_FALSE(host.Guarded([&] { tryFn(&state, &fifth); }));
  auto aborts = host.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_EQ(aborts[0].message, "ArrayOfArrays is full: the block table has no room for another value.");
  EXPECT_EQ(fifth.pointer, nullptr);
  EXPECT_EQ(host.LiveAllocations(), live) << "the memory that could not be recorded went back";
  // Giving back memory past the record's room aborts the same way.
  state.toRelease.length = 4;
  Block release = blocks[0];
  release.itemCount = 0;
  EXPECT_FALSE(host.Guarded([&] { tryFn(&state, &release); }));
  EXPECT_EQ(host.TakeAborts().size(), 1u);
  ReleaseAll();
}

TEST_P(DeferredReleaseTest, BlockInstalledAheadIsUsedWithoutAllocating) {
  Init(2, 8);
  auto* early = static_cast<uint64_t*>(host.Allocate(8 << 2, 64, kPersistent));
  state.handedOut.blocks[1] = early;
  std::vector<Block> blocks(5);
  for (int i = 0; i < 4; ++i) {
    blocks[i] = Request(1, 8, 6);
    ASSERT_EQ(tryFn(&state, &blocks[i]), 0);
  }
  const int64_t live = host.LiveAllocations(kAllocatorPersistent);
  blocks[4] = Request(1, 8, 6);
  ASSERT_EQ(tryFn(&state, &blocks[4]), 0);
  EXPECT_EQ(host.LiveAllocations(kAllocatorPersistent), live + 1) << "only the handed-out memory";
  EXPECT_EQ(early[0], reinterpret_cast<uint64_t>(blocks[4].pointer));
  ReleaseAll();
}

// Eight threads allocate and give back through one allocator; with two
// values per block nearly every append races for a block.
TEST_P(DeferredReleaseTest, EightThreadsRacingAcrossBlocks) {
  constexpr int kThreads = 8, kPerThread = 2500;
  Init(1, (kThreads * kPerThread) / 2 + 4);
  std::vector<std::vector<uint64_t>> handedOut(kThreads), givenBack(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        Block block = Request(1 + random() % 200, 1, static_cast<uint8_t>(random() % 8));
        if (tryFn(&state, &block) != 0) return;
        handedOut[t].push_back(reinterpret_cast<uint64_t>(block.pointer));
        if (i % 3 == 0) {
          block.itemCount = 0;
          if (tryFn(&state, &block) != 0) return;
          givenBack[t].push_back(handedOut[t].back());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::multiset<uint64_t> expectedOut, expectedBack;
  for (int t = 0; t < kThreads; ++t) {
    expectedOut.insert(handedOut[t].begin(), handedOut[t].end());
    expectedBack.insert(givenBack[t].begin(), givenBack[t].end());
  }
  ASSERT_EQ(expectedOut.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(state.handedOut.length, kThreads * kPerThread);
  for (const ArrayOfArrays* array : {&state.handedOut, &state.toRelease}) {
    std::set<uint64_t*> distinct;
    const int32_t used = (array->length + 1) / 2;
    for (int32_t b = 0; b < array->blockCapacity; ++b) {
      if (b < used) ASSERT_NE(array->blocks[b], nullptr) << "block " << b;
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
