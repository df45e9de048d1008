// RewindableAllocator.Try and SlabAllocator.Try, called as the allocator
// table calls them, and registered in the table behind container handles.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "container_support.h"

namespace skarp::test {
namespace {

using host::RewindableAllocator;
using host::SlabAllocator;

// Binary megabyte in 64 bits, so sums such as 129 * kMiB are computed in int64_t; the casts to
// int32_t at the calls still fit, as 65 MiB is far below 2^31.
constexpr int64_t kMiB = int64_t{1} << 20;

// The pointer stays null, and a null pointer with a nonzero item count is how these tests ask a
// Try function for new memory.
Block Request(int32_t itemCount, int32_t itemSize, uint8_t alignmentLog2 = 0) {
  Block block{};
  block.itemCount = itemCount;
  block.itemSize = itemSize;
  block.alignmentLog2 = alignmentLog2;
  return block;
}

// A release is the finished allocation with its item count set to zero: pointer, item size and
// allocatedItemCount have to travel with it. Working on a copy leaves the caller's block usable
// for later checks.
Block ReleaseOf(const Block& allocation) {
  Block block = allocation;
  block.itemCount = 0;
  return block;
}

// One word holds both the offset of the next free byte, under the mask, and the number of counted
// allocations, in the bits above it. Tests can therefore compare the whole word to show that
// neither changed.
uint64_t Current(const RewindableMemoryBlock& block) { return block.word & kRewindableCurrentMask; }
uint64_t Allocations(const RewindableMemoryBlock& block) { return block.word >> kRewindableCurrentBits; }

// Fixture that runs each test once per variant of the entry point. The helpers call that variant
// directly on the allocator's state, without going through the allocator table.
class RewindableTest : public VariantTest {
 protected:
  // Allocates and returns the block; fails the test on a refusal.
  Block Allocate(RewindableAllocator& allocator, int32_t count, int32_t size, uint8_t alignmentLog2 = 0) {
    Block block = Request(count, size, alignmentLog2);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    // After a refusal the test goes on with the block as the call left it.
    EXPECT_EQ(tryFn(&allocator.State(), &block), 0);
    EXPECT_EQ(block.allocatedItemCount, count);
    return block;
  }
  int32_t Release(RewindableAllocator& allocator, const Block& allocation) {
    Block release = ReleaseOf(allocation);
    return tryFn(&allocator.State(), &release);
  }
  // Initialised when gtest constructs the fixture, where GetParam() already names the variant
  // under test.
  AllocatorTryFn tryFn = entries::RewindableAllocator_Try.Function(GetParam());
};
SKARP_INSTANTIATE_VARIANTS(RewindableTest);

TEST_P(RewindableTest, FirstFitInBlockOrderAndTheReservationCutAtTheBlockEnd) {
  RewindableAllocator allocator({.initialBlockBytes = 256});
  auto& state = allocator.State();
  uint8_t* const block0 = state.blocks[0].pointer;

  EXPECT_EQ(Allocate(allocator, 100, 1).pointer, block0);  // reserves 128
  // Block 0 has 256 - 128 = 128 bytes left, so the request moves on and appends a block. It
  // reserves 256 bytes there, which is why the next allocation in block 1 starts at offset 256.
  const Block second = Allocate(allocator, 50, 4);        // 200 bytes: no room left in block 0
  ASSERT_EQ(state.last, 1);
  EXPECT_EQ(state.blocks[1].bytes, 512);  // twice the newest
  EXPECT_EQ(second.pointer, state.blocks[1].pointer);
  EXPECT_EQ(state.used, 1);
  // Block 0 still has room: it is tried first.
  EXPECT_EQ(Allocate(allocator, 64, 1).pointer, block0 + 128);
  // Block 0 now stands at 192 and has 64 bytes left, too few for 100, so the search goes on to
  // block 1.
  EXPECT_EQ(Allocate(allocator, 100, 1).pointer, state.blocks[1].pointer + 256);
  // 128-byte alignment: the reservation is 10 + 128 rounded to 256 bytes,
  // cut short at the end of block 1.
  const Block aligned = Allocate(allocator, 10, 1, 7);
  // Offset 384 is already a multiple of 128. The full reservation would end at 384 + 256 = 640,
  // past the 512 bytes of the block, but the 10 bytes themselves fit, so the request is served and
  // the offset stops at 512.
  EXPECT_EQ(aligned.pointer, state.blocks[1].pointer + 384);
  EXPECT_EQ(Current(state.blocks[0]), 192u);
  EXPECT_EQ(Allocations(state.blocks[0]), 2u);
  EXPECT_EQ(Current(state.blocks[1]), 512u);
  EXPECT_EQ(Allocations(state.blocks[1]), 3u);
  EXPECT_EQ(state.last, 1);
  EXPECT_EQ(state.used, 1);
}

TEST_P(RewindableTest, RequestBeyondTwiceTheNewestBlockGetsABlockOfItsRoundedSize) {
  RewindableAllocator allocator({.initialBlockBytes = 512});
  auto& state = allocator.State();
  // Twice the newest block would be 1024 bytes, too small, so the rounded request sets the size:
  // 5000 goes up to 79 * 64 = 5056. The block is full from the start.
  const Block big = Allocate(allocator, 1000, 5);  // 5000 bytes, reserving 5056
  ASSERT_EQ(state.last, 1);
  EXPECT_EQ(state.blocks[1].bytes, 5056);
  EXPECT_EQ(big.pointer, state.blocks[1].pointer);
  EXPECT_EQ(Current(state.blocks[1]), 5056u);
  Allocate(allocator, 600, 1);  // neither block has room: twice the newest
  ASSERT_EQ(state.last, 2);
  EXPECT_EQ(state.blocks[2].bytes, 10112);
  EXPECT_FALSE(state.reachedMaxBlockSize);
}

TEST_P(RewindableTest, OnceA64MiBBlockExistsBlocksGrowBy64MiB) {
  RewindableAllocator allocator({.initialBlockBytes = kMiB});
  auto& state = allocator.State();
  // The block is sized by the request, past 64 MiB in one step, and this alone sets
  // reachedMaxBlockSize.
  Allocate(allocator, static_cast<int32_t>(65 * kMiB), 1);
  ASSERT_EQ(state.last, 1);
  EXPECT_EQ(state.blocks[1].bytes, 65 * kMiB);
  EXPECT_TRUE(state.reachedMaxBlockSize);
  // The first block has only 1 MiB and the second is full, so this forces a growth. Doubling would
  // give 130 MiB; the expected size is 65 + 64 = 129 MiB.
  Allocate(allocator, static_cast<int32_t>(2 * kMiB), 1);
  ASSERT_EQ(state.last, 2);
  EXPECT_EQ(state.blocks[2].bytes, 129 * kMiB);
}

TEST_P(RewindableTest, AlignmentAbove64PadsTheReservation) {
  RewindableAllocator allocator({.initialBlockBytes = 4096});
  auto& state = allocator.State();
  uint8_t* const base = state.blocks[0].pointer;
  EXPECT_EQ(Allocate(allocator, 1, 1).pointer, base);  // working alignment 64 at least
  EXPECT_EQ(Current(state.blocks[0]), 64u);
  EXPECT_EQ(Allocate(allocator, 1, 1, 3).pointer, base + 64);
  // The offset is 128 here. It is first rounded up to 256, then the reservation of 10 + 256 bytes,
  // rounded to 512, is added, which leaves the offset at 768.
  const Block aligned = Allocate(allocator, 10, 1, 8);  // 256: pad 256, reservation 512
  EXPECT_EQ(aligned.pointer, base + 256);
  EXPECT_EQ(Current(state.blocks[0]), 768u);
  const Block next = Allocate(allocator, 1, 1);
  EXPECT_EQ(next.pointer, base + 768);
  // Alignment beyond the blocks' own: still honoured, in a fresh block too.
  for (uint8_t log2 : {15, 16}) {
    // The small size and the large one put different demands on the blocks: 300000 bytes cannot
    // fit the initial 4096, whatever the alignment.
    for (int32_t bytes : {16, 300000}) {
      const Block wide = Allocate(allocator, bytes, 1, log2);
      // Tests the address itself and not the offset in the block, since a block's base need not be
      // a multiple of 32768 or 65536.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.pointer) % (uintptr_t{1} << log2), 0u) << int(log2) << " " << bytes;
    }
  }
}

TEST_P(RewindableTest, ReleasesCountDownOnlyWithBlockFreeAndAnEmptiedBlockStartsOver) {
  for (bool blockFree : {true, false}) {
    SCOPED_TRACE(blockFree ? "block free on" : "block free off");
    RewindableAllocator allocator({.initialBlockBytes = 1024, .enableBlockFree = blockFree});
    auto& state = allocator.State();
    uint8_t* const base = state.blocks[0].pointer;
    const Block a = Allocate(allocator, 100, 1);
    const Block b = Allocate(allocator, 100, 1);
    // Releasing the older allocation lowers the count from 2 to 1 but leaves the offset at 256:
    // space comes back for a whole block at a time, when its count reaches zero.
    EXPECT_EQ(Release(allocator, a), 0);
    EXPECT_EQ(Allocations(state.blocks[0]), blockFree ? 1u : 2u);
    EXPECT_EQ(Current(state.blocks[0]), 256u);
    EXPECT_EQ(Release(allocator, b), 0);
    EXPECT_EQ(Allocations(state.blocks[0]), blockFree ? 0u : 2u);
    EXPECT_EQ(Current(state.blocks[0]), blockFree ? 0u : 256u);
    // Shows the effect of the reset: an emptied block hands out its base again, while with block
    // free off the next allocation follows the two earlier reservations of 128 bytes each.
    EXPECT_EQ(Allocate(allocator, 10, 1).pointer, blockFree ? base : base + 256);
  }
}

TEST_P(RewindableTest, ReleaseOfMemoryItDoesNotOwnChangesNothing) {
  RewindableAllocator allocator({.initialBlockBytes = 1024, .enableBlockFree = true});
  auto& state = allocator.State();
  const Block a = Allocate(allocator, 100, 1);
  const uint64_t word = state.blocks[0].word;
  int onTheStack = 0;
  Block foreign = a;
  // Three kinds of foreign address: outside the blocks, inside the block but beyond the 128 bytes
  // reserved so far, and one byte before its start. The release still reports 0, so only the
  // unchanged word shows that it was ignored.
  for (void* pointer : {static_cast<void*>(&onTheStack), static_cast<void*>(state.blocks[0].pointer + 512),
                        static_cast<void*>(state.blocks[0].pointer - 1)}) {
    foreign.pointer = pointer;
    EXPECT_EQ(Release(allocator, foreign), 0);
    EXPECT_EQ(state.blocks[0].word, word);
  }
  Block resize = a;  // a pointer with a size asks for a resize
  resize.itemCount = 200;
  // A refused resize must leave the caller's pointer as it was, because the old allocation is
  // still live.
  EXPECT_EQ(tryFn(&state, &resize), -1);
  EXPECT_EQ(resize.pointer, a.pointer);
  EXPECT_EQ(state.blocks[0].word, word);
}

TEST_P(RewindableTest, FullBlockArrayRefusesAndWritesNothingPastIt) {
  // Two block records and a guard record behind them.
  RewindableMemoryBlock records[3] = {};
  // The pattern makes a write into the third record visible, which a zeroed record could hide.
  std::memset(&records[2], 0x5A, sizeof records[2]);
  const RewindableMemoryBlock guard = records[2];
  RewindableAllocatorState state{};
  state.blocks = records;
  state.blockCapacity = 2;
  // The state is built by hand so that the test owns the record array and its capacity. Block 0
  // must exist before the first call, and no RewindableAllocator is there to free the blocks at
  // the end.
  records[0] = {static_cast<uint8_t*>(host.memory.Allocate(256, 16384, kPersistent, host::AllocationSource::Host)), 256, 0};

  Block a = Request(200, 1);
  ASSERT_EQ(tryFn(&state, &a), 0);
  // Block 0 is used up by the 200 bytes, which reserve 256. This appends a block of 512 bytes and
  // reserves 320 of them, the offset at which the small request lands later.
  Block b = Request(300, 1);
  ASSERT_EQ(tryFn(&state, &b), 0);
  ASSERT_EQ(state.last, 1);
  Block c = Request(1000, 1);
  EXPECT_EQ(tryFn(&state, &c), -1);
  EXPECT_EQ(c.pointer, nullptr);
  EXPECT_EQ(state.last, 1);
  // The refusal has to leave the lock free, or the next call that needs to grow would spin on it
  // forever.
  EXPECT_EQ(state.spinLock, 0);
  EXPECT_EQ(std::memcmp(&records[2], &guard, sizeof guard), 0);
  Block small = Request(64, 1);  // what still fits is still served
  EXPECT_EQ(tryFn(&state, &small), 0);
  EXPECT_EQ(small.pointer, records[1].pointer + 320);
  // Covers block 1 as well, which the function under test took from the host.
  for (int i = 0; i <= state.last; ++i) host.memory.Free(records[i].pointer, kPersistent);
}

// Stands in for the host's tracked malloc, so its parameters must match that slot's signature: it
// is called through the cast pointer.
void* RefuseMemory(int64_t, int32_t, AllocatorHandle, int32_t, int32_t) { return nullptr; }

TEST_P(RewindableTest, GrowthWithoutHostMemoryRefusesAndAppendsNothing) {
  RewindableAllocator allocator({.initialBlockBytes = 256});
  auto& state = allocator.State();
  {
    // The inner scope puts the real host function back before the last request of the test, which
    // must be able to grow.
    ScopedSlot noMemory(kMallocTrackedName, reinterpret_cast<void*>(&RefuseMemory));
    Block block = Request(1000, 1);
    EXPECT_EQ(tryFn(&state, &block), -1);
    EXPECT_EQ(block.pointer, nullptr);
  }
  EXPECT_EQ(state.last, 0);
  EXPECT_EQ(state.spinLock, 0);
  // The same request succeeds once memory is available, so the failed growth left the state
  // usable. The fresh block takes index 1, the place the refusal did not use up.
  EXPECT_EQ(Allocate(allocator, 1000, 1).pointer, state.blocks[1].pointer);
}

// A host that hands out the first block 16 bytes past the alignment asked
// for, so that the fresh block cannot hold the request that made it.
uint8_t* g_misalignedBase = nullptr;
hostfn::MallocTracked g_hostMalloc = nullptr;
// Asks for alignment extra bytes so that the shifted block still ends inside the host's memory.
// The saved base doubles as the flag that the first call has happened; later calls pass straight
// through.
void* FirstBlockMisaligned(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t a, int32_t b) {
  if (g_misalignedBase) return g_hostMalloc(size, alignment, handle, a, b);
  g_misalignedBase = static_cast<uint8_t*>(g_hostMalloc(size + alignment, alignment, handle, a, b));
  return g_misalignedBase + 16;
}

TEST_P(RewindableTest, AFreshBlockThatCannotServeTheRequestIsFollowedByAnother) {
  RewindableAllocator allocator({.initialBlockBytes = 256});
  auto& state = allocator.State();
  // The global outlives a test run, so without the reset the next variant would take the
  // pass-through path and never see a misaligned block.
  g_misalignedBase = nullptr;
  Block block = Request(1024, 1);
  {
    ScopedSlot misaligned(kMallocTrackedName, reinterpret_cast<void*>(&FirstBlockMisaligned));
    // Must be set before the call to tryFn, since the replacement forwards to it.
    g_hostMalloc = reinterpret_cast<hostfn::MallocTracked>(misaligned.Saved());
    EXPECT_EQ(tryFn(&state, &block), 0);
  }
  ASSERT_EQ(state.last, 2);
  EXPECT_EQ(state.blocks[1].bytes, 1024);
  // The base lies 16 bytes past a multiple of 64, so the first aligned address is at offset 48,
  // and 48 + 1024 exceeds the block's 1024 bytes. The next growth doubles to 2048, where the
  // request fits.
  EXPECT_EQ(state.blocks[1].word, 0u);  // from offset 48, 1024 bytes did not fit
  EXPECT_EQ(state.blocks[2].bytes, 2048);
  EXPECT_EQ(block.pointer, state.blocks[2].pointer);
  EXPECT_EQ(state.used, 2);
  state.blocks[1].pointer = g_misalignedBase;  // so that the host takes it back
}

// --- concurrency -------------------------------------------------------------------

RewindableAllocatorState* g_watched = nullptr;
// Atomic because the replacement malloc runs on whichever worker thread triggers a growth.
std::atomic<int> g_growths{0}, g_growthsOutsideTheLock{0};
hostfn::MallocTracked g_mallocTracked = nullptr;

// Checks that the lock is taken while the host is asked for memory. It sees only the lock's value,
// not which thread holds it. Requires g_watched and g_mallocTracked to be set before the first
// growth.
void* WatchingMalloc(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t a, int32_t b) {
  ++g_growths;
  if (__atomic_load_n(&g_watched->spinLock, __ATOMIC_ACQUIRE) != 1) ++g_growthsOutsideTheLock;
  return g_mallocTracked(size, alignment, handle, a, b);
}

TEST_P(RewindableTest, ConcurrentEightThreadsGetDisjointAlignedMemory) {
  constexpr int kThreads = 8, kPerThread = 2000;
  RewindableAllocator allocator({.initialBlockBytes = 4096, .blockCapacity = 64});
  auto& state = allocator.State();
  g_watched = &state;
  g_growths = 0;
  g_growthsOutsideTheLock = 0;
  // Installed after the allocator is built, so the initial block is not counted. Being declared
  // later, it is also destroyed earlier, and the host's function is back in place when the
  // allocator goes away.
  ScopedSlot watch(kMallocTrackedName, reinterpret_cast<void*>(&WatchingMalloc));
  g_mallocTracked = reinterpret_cast<hostfn::MallocTracked>(watch.Saved());

  struct Allocation {
    uint8_t* pointer;
    int32_t bytes;
    uint8_t pattern;
  };
  // Sized up front and indexed by thread: each worker appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<Allocation>> made(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> usedFell{0}, lastFell{0}, refused{0}, misaligned{0};
  // Samples both indices while the workers run and counts each step backwards. A thread that
  // stores an older index over a newer one would show here, though the final values might look
  // right.
  std::thread monitor([&] {
    int32_t used = 0, last = 0;
    while (!done.load()) {
      const int32_t nowUsed = __atomic_load_n(&state.used, __ATOMIC_ACQUIRE);
      const int32_t nowLast = __atomic_load_n(&state.last, __ATOMIC_ACQUIRE);
      if (nowUsed < used) ++usedFell;
      if (nowLast < last) ++lastFell;
      used = nowUsed, last = nowLast;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Fixed seeds repeat each thread's sequence of requests; the interleaving still differs
      // between runs.
      std::mt19937 random(100 + t);
      for (int k = 0; k < kPerThread; ++k) {
        // Sizes run from 1 to 3000 bytes and alignments from 1 to 512, so requests with and
        // without padding are mixed.
        const int32_t bytes = 1 + static_cast<int32_t>(random() % 3000);
        const uint8_t log2 = static_cast<uint8_t>(random() % 10);
        Block block = Request(bytes, 1, log2);
        if (tryFn(&state, &block) != 0) {
          ++refused;
          continue;
        }
        auto* pointer = static_cast<uint8_t*>(block.pointer);
        if (reinterpret_cast<uintptr_t>(pointer) % (uintptr_t{1} << log2) != 0) ++misaligned;
        // The value depends on thread and step and wraps at 256, so two allocations may share a
        // pattern. The overlap check on sorted addresses covers what equal patterns would hide.
        const auto pattern = static_cast<uint8_t>(t * 37 + k);
        std::memset(pointer, pattern, bytes);
        made[t].push_back({pointer, bytes, pattern});
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set only after the workers have joined, so the monitor watches for the whole run.
  done = true;
  monitor.join();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(misaligned.load(), 0);
  EXPECT_EQ(usedFell.load(), 0);
  EXPECT_EQ(lastFell.load(), 0);
  EXPECT_EQ(g_growthsOutsideTheLock.load(), 0);
  // state.last is an index, so it equals the number of blocks appended after the initial one. A
  // surplus of host calls would mean that a thread allocated a block and did not append it.
  EXPECT_EQ(g_growths.load(), state.last) << "one host allocation per appended block";
  // Guards against a run that hardly grows. Blocks double from 4096 bytes, so the first six hold
  // 4096 * 63 = 258048 bytes, while 16000 requests averaging about 1500 bytes need some 24 MB.
  EXPECT_GT(state.last, 5);
  EXPECT_EQ(state.used, state.last);
  EXPECT_EQ(state.spinLock, 0);

  std::vector<Allocation> all;
  for (const auto& list : made) {
    for (const Allocation& a : list) {
      all.push_back(a);
      const bool intact = std::all_of(a.pointer, a.pointer + a.bytes, [&](uint8_t v) { return v == a.pattern; });
      EXPECT_TRUE(intact) << "allocation at " << static_cast<void*>(a.pointer) << " was overwritten";
    }
  }
  // Once sorted by address, comparing direct neighbours is enough to rule out any overlap.
  std::sort(all.begin(), all.end(), [](const Allocation& a, const Allocation& b) { return a.pointer < b.pointer; });
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_LE(all[i - 1].pointer + all[i - 1].bytes, all[i].pointer) << "allocations overlap";
  }
  // Every allocation lies inside one of the blocks.
  for (const Allocation& a : all) {
    const bool inside = std::any_of(allocator.Blocks().begin(), allocator.Blocks().end(), [&](const auto& block) {
      return a.pointer >= block.pointer && a.pointer + a.bytes <= block.pointer + block.bytes;
    });
    ASSERT_TRUE(inside);
  }
}

// --- slab ---------------------------------------------------------------------------

class SlabTest : public VariantTest {
 protected:
  int32_t Try(SlabAllocator& slabs, Block* block) { return tryFn(&slabs.State(), block); }
  AllocatorTryFn tryFn = entries::SlabAllocator_Try.Function(GetParam());
};
SKARP_INSTANTIATE_VARIANTS(SlabTest);

TEST_P(SlabTest, ExactSlabSizeFitsOneByteMoreDoesNot) {
  SlabAllocator slabs({.log2SlabSize = 10, .slabCount = 8});
  Block exact = Request(1024, 1);
  ASSERT_EQ(Try(slabs, &exact), 0);
  EXPECT_EQ(exact.pointer, slabs.Storage());
  EXPECT_EQ(exact.allocatedItemCount, 1024);
  // 200 * 4 = 800 bytes fit the 1024-byte slab. The reported count is the slab's capacity, 1024 /
  // 4, and not the count asked for.
  Block words = Request(200, 4);
  ASSERT_EQ(Try(slabs, &words), 0);
  EXPECT_EQ(words.pointer, slabs.Storage() + 1024);
  EXPECT_EQ(words.allocatedItemCount, 256);  // what the slab holds
  Block odd = Request(3, 300);
  ASSERT_EQ(Try(slabs, &odd), 0);
  // 1024 / 300 rounds down to 3, so the 124 bytes left over are not reported.
  EXPECT_EQ(odd.allocatedItemCount, 3);
  // An allocation is charged the bytes requested, 800 for the second one, and not the 1024 its
  // slab holds.
  EXPECT_EQ(slabs.State().allocatedBytes, 1024 + 800 + 900);
  Block tooBig = Request(1025, 1);
  EXPECT_EQ(Try(slabs, &tooBig), -1);
  EXPECT_EQ(tooBig.pointer, nullptr);
  // The block still has its pointer and item count, which makes it a resize, refused even though
  // the size is unchanged.
  Block resize = exact;
  EXPECT_EQ(Try(slabs, &resize), -1);
}

TEST_P(SlabTest, OverBudgetGivesMinusTwoEvenWithFreeSlabs) {
  SlabAllocator slabs({.log2SlabSize = 10, .slabCount = 8, .budgetBytes = 2048});
  Block a = Request(1024, 1), b = Request(1024, 1), c = Request(1, 1), huge = Request(5000, 1);
  ASSERT_EQ(Try(slabs, &a), 0);
  ASSERT_EQ(Try(slabs, &b), 0);
  // The two slabs use up exactly 2048 bytes, which is allowed; one byte more is refused with six
  // slabs still free.
  EXPECT_EQ(Try(slabs, &c), -2);
  EXPECT_EQ(Try(slabs, &huge), -2);  // the budget is checked before the slab size
  EXPECT_EQ(c.pointer, nullptr);
  Block release = ReleaseOf(b);
  ASSERT_EQ(Try(slabs, &release), 0);
  // The refused block can be sent again as it is, since its pointer is still null. The release
  // gave back 1024 bytes, so 1024 + 1 is within the budget.
  EXPECT_EQ(Try(slabs, &c), 0);
}

TEST_P(SlabTest, ReleaseFreesTheSlabAndTheLowestFreeSlabIsReusedFirst) {
  SlabAllocator slabs({.log2SlabSize = 8, .slabCount = 40});  // 40 slabs: two occupancy words
  std::vector<Block> blocks;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(Request(64, 1));
    // The pointer to the last element is used only during the call, so a later push_back may move
    // the vector.
    ASSERT_EQ(Try(slabs, &blocks.back()), 0);
    EXPECT_EQ(blocks.back().pointer, slabs.Storage() + 256 * i);
  }
  Block none = Request(1, 1);
  EXPECT_EQ(Try(slabs, &none), -1);  // the spare bits of the last word never hand out a slab
  EXPECT_EQ(slabs.State().allocatedBytes, 40 * 64);
  // Released out of order and from both occupancy words, so that the reuse in the order 3, 17, 35
  // can come only from searching for the lowest free slab.
  for (int slab : {35, 3, 17}) {
    Block release = ReleaseOf(blocks[slab]);
    ASSERT_EQ(Try(slabs, &release), 0);
    EXPECT_EQ(release.pointer, nullptr);
    EXPECT_EQ(release.allocatedItemCount, 0);
  }
  // A release gives back itemSize x allocatedItemCount: the whole slab here.
  EXPECT_EQ(slabs.State().allocatedBytes, 40 * 64 - 3 * 256);
  for (int slab : {3, 17, 35}) {
    Block again = Request(10, 2);
    ASSERT_EQ(Try(slabs, &again), 0);
    EXPECT_EQ(again.pointer, slabs.Storage() + 256 * slab);
  }
}

// --- registered behind container handles ---------------------------------------------

using RegisteredAllocatorTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(RegisteredAllocatorTest);

// Grows an empty list through CountsToOffsetsJob to `total` elements.
bool GrowList(TestHost& host, JobFn job, UnsafeList<uint32_t>& list, int32_t total) {
  // One count equal to the total makes the sum of counts the wanted length. Both vectors are read
  // or written by the job and must live until RunSingle returns.
  std::vector<int32_t> counts = {total}, offsets(1);
  CountsToOffsetsJobData data{};
  data.counts = {counts.data(), 1, kNone};
  data.offsets = {offsets.data(), 1, kNone};
  data.output = {&list};
  return host.jobs.RunSingle(job, &data);
}

TEST_P(RegisteredAllocatorTest, ListsGrowInARewindableAllocatorAndReleaseIntoIt) {
  RewindableAllocator scratch({.initialBlockBytes = 64 * 1024, .enableBlockFree = true});
  const AllocatorHandle handle = scratch.Register(100, GetParam());
  EXPECT_EQ(handle.index, 100);
  auto& state = scratch.State();
  const auto job = entries::CountsToOffsetsJob.Function(GetParam());
  UnsafeList<uint32_t> list{nullptr, 0, 0, handle, 0};
  ASSERT_TRUE(GrowList(host, job, list, 100));
  // 100 elements round up to a capacity of 128, or 512 bytes, which is why the second buffer
  // starts at offset 512.
  EXPECT_EQ(list.capacity, 128);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list.data), state.blocks[0].pointer);
  ASSERT_TRUE(GrowList(host, job, list, 1000));  // moves, releasing the first elements
  EXPECT_EQ(list.capacity, 1024);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list.data), state.blocks[0].pointer + 512);
  // Two allocations less the release of the old buffer. Its 512 bytes stay reserved while the new
  // buffer is live.
  EXPECT_EQ(Allocations(state.blocks[0]), 1u);
  DisposeAllocationJobData dispose{list.data, handle, 0};
  ASSERT_TRUE(host.jobs.Run(entries::DisposeAllocationJob, dispose, GetParam()));
  EXPECT_EQ(state.blocks[0].word, 0u);

  // The list is reset by hand, because disposing of the buffer left the old pointer in it. 100000
  // elements round up to 131072, or 512 KiB, more than twice the first block, so the new block
  // gets exactly that size.
  ASSERT_TRUE(GrowList(host, job, list = {nullptr, 0, 0, handle, 0}, 100000));  // a second block
  EXPECT_EQ(state.last, 1);
  scratch.Rewind();
  EXPECT_EQ(state.last, 0);
  EXPECT_EQ(state.used, 0);
  EXPECT_EQ(state.blocks[0].word, 0u);
  EXPECT_EQ(state.blocks[0].bytes, 512 * 1024);  // the newest block is kept
}

TEST_P(RegisteredAllocatorTest, ListsGrowInSlabsUntilASlabIsTooSmall) {
  SlabAllocator slabs({.log2SlabSize = 10, .slabCount = 4});
  const AllocatorHandle handle = slabs.Register(101, GetParam());
  const auto job = entries::CountsToOffsetsJob.Function(GetParam());
  UnsafeList<uint32_t> list{nullptr, 0, 0, handle, 0};
  ASSERT_TRUE(GrowList(host, job, list, 200));  // 256 elements: one whole slab
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list.data), slabs.Storage());
  EXPECT_EQ(slabs.State().allocatedBytes, 1024);
  // 300 elements round up to 512, or 2048 bytes. The job aborts, and the checks below show that
  // the list keeps its old buffer and capacity.
  EXPECT_FALSE(GrowList(host, job, list, 300));  // 2 KiB does not fit a slab
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].message, "The allocator could not serve a container allocation: it returned no memory.");
  EXPECT_EQ(list.capacity, 256);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list.data), slabs.Storage());
  // The header comes from the slabs too; the releases of the list (4-byte
  // elements times its capacity, then the 24-byte header) balance the budget.
  Block headerSlab = Request(1, 24, 6);
  // Asks the allocator directly, since the header is the test's own allocation. It is charged 24
  // bytes beside the list's 1024, and the dispose job has to return both for the total to reach 0.
  ASSERT_EQ(entries::SlabAllocator_Try.Function(GetParam())(&slabs.State(), &headerSlab), 0);
  auto* header = static_cast<UnsafeList<int32_t>*>(headerSlab.pointer);
  *header = {reinterpret_cast<int32_t*>(list.data), list.length, list.capacity, handle, 0};
  DisposeListJobData dispose{header};
  ASSERT_TRUE(host.jobs.Run(entries::DisposeListJob, dispose, GetParam()));
  EXPECT_EQ(slabs.State().allocatedBytes, 0);
  EXPECT_EQ(slabs.State().occupied[0], ~0u << 4);  // only the spare bits past the 4 slabs
}

}  // namespace
}  // namespace skarp::test
