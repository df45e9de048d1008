// The inline id array, the instance bit sets and the handle allocators,
// driven directly through this binary's copy of the code: the entries that
// construct arrays and write bits from many threads belong to other kernels.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/inline_kernels.h"
#include "../gpudriven/instance_data.h"
#include "integration/instance_tables.h"
#include "testing/test_host.h"

namespace skarp::test {
namespace {

using host::TestHost;

// TearDown compares the live allocation count with the one SetUp took, so a test that leaves an
// array, bit set or allocator undisposed fails even when its own expectations hold.
class InstanceDataTest : public ::testing::Test {
 protected:
  TestHost& host = TestHost::Instance();
  int64_t liveAtStart = 0;
  void SetUp() override {
    host::BindInlineKernels();
    liveAtStart = host.memory.LiveAllocations();
  }
  void TearDown() override {
    EXPECT_EQ(host.memory.LiveAllocations(), liveAtStart);
    EXPECT_TRUE(host.memory.TakeAllocationErrors().empty());
    EXPECT_TRUE(host.messages.TakeAborts().empty());
  }
};

TEST_F(InstanceDataTest, SmallEntityIdArrayEmbedsSevenAndAllocatesAPowerOfTwoBeyond) {
  struct Case {
    int32_t length;
    bool embedded;
    int32_t capacity;
  };
  // The lengths sit on both sides of each boundary: 7 is the last that stays inline, 8 goes
  // straight to capacity 16, 16 fills that exactly, and 17 doubles it to 32.
  for (const Case& c : {Case{0, true, 0}, Case{7, true, 0}, Case{8, false, 16}, Case{16, false, 16},
                        Case{17, false, 32}}) {
    SCOPED_TRACE(c.length);
    const int64_t before = host.memory.LiveAllocations();
    SmallEntityIdArray array = sse2::ConstructSmallEntityIdArray(c.length, host::kPersistentAllocator);
    EXPECT_EQ(array.length, c.length);
    EXPECT_EQ(array.isCreated, 1);
    EXPECT_EQ(array.isEmbedded, c.embedded ? 1 : 0);
    EXPECT_EQ(array.inlineLength, c.embedded ? c.length : 0);
    EXPECT_EQ(array.list.capacity, c.capacity);
    EXPECT_EQ(array.list.length, c.embedded ? 0 : c.length);
    EXPECT_EQ(host.memory.LiveAllocations() - before, c.embedded ? 0 : 1);
    // List storage starts on a 64-byte boundary.
    if (!c.embedded) EXPECT_EQ(reinterpret_cast<uintptr_t>(array.list.data) % 64, 0u);
    // The values go in through the accessor and are read back below from raw addresses, so the
    // accessor and the struct layout are checked against each other. With length 7, element 6 is
    // expected in bytes 28 to 31.
    for (int32_t i = 0; i < c.length; ++i) sse2::SmallEntityIdArrayData(array)[i] = 100 + i;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&array);
    for (int32_t i = 0; i < c.length; ++i) {
      // Element i lives inline from byte 4, or in the list.
      int32_t stored;
      std::memcpy(&stored, c.embedded ? bytes + 4 + 4 * i : reinterpret_cast<const uint8_t*>(array.list.data + i), 4);
      EXPECT_EQ(stored, 100 + i);
    }
    sse2::Dispose(array);
    EXPECT_EQ(host.memory.LiveAllocations(), before);
  }
}

TEST_F(InstanceDataTest, DisposingAnEmbeddedOrUnownedArrayFreesNothing) {
  SmallEntityIdArray embedded = sse2::ConstructSmallEntityIdArray(3, host::kPersistentAllocator);
  sse2::Dispose(embedded);
  // A list whose allocator is None (or Invalid) does not own its storage.
  std::vector<EntityId> storage(32);
  // The storage belongs to the vector, so an attempt to free it would be an error. Length 20 is
  // above the inline limit, which leaves the allocator index as the reason not to free.
  for (uint16_t index : {uint16_t{kAllocatorNone}, uint16_t{kAllocatorInvalid}}) {
    SmallEntityIdArray borrowed{};
    borrowed.isCreated = 1;
    borrowed.length = 20;
    borrowed.list = {storage.data(), 20, 32, {index, 0}, 0};
    sse2::Dispose(borrowed);
  }
  // Not created: nothing is released either.
  SmallEntityIdArray notCreated{};
  // This list names a real allocator, so isCreated being 0 is what has to keep Dispose from
  // freeing the vector's storage.
  notCreated.list = {storage.data(), 20, 32, host::kPersistentAllocator, 0};
  sse2::Dispose(notCreated);
  EXPECT_TRUE(host.memory.TakeAllocationErrors().empty());
}

TEST_F(InstanceDataTest, ConcurrentBitWritesToSharedWordsKeepEveryBit) {
  // 8 threads own interleaved bits, so every word is written by all of them.
  constexpr int kThreads = 8, kBits = 64 * 64;
  // 4096 bits make 64 words, and each thread owns 8 bits in every word: thread 0 has bits 0, 8, 16
  // and so on up to 56 of the first.
  InstanceBitSet set = host::CreateBitSet(kBits);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The pattern inverts from one round to the next, so threads both set and clear bits while
        // the others update the same words.
        for (int i = t; i < kBits; i += kThreads) sse2::SetBit(set, i, ((i / kThreads) + round) % 2 == 0);
      }
      // Each bit has one writing thread, so this last pass fixes its final value. A plain
      // read-modify-write of the word could still undo a neighbour's bit.
      for (int i = t; i < kBits; i += kThreads) sse2::SetBit(set, i, (i % 3) == 0);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kBits; ++i) ASSERT_EQ(host::TestBit(set, i), i % 3 == 0) << i;
  host::DisposeBitSet(set);
}

TEST_F(InstanceDataTest, HandleAllocatorReusesReleasedValuesLastInFirstOut) {
  InstanceAllocator allocator = host::CreateInstanceAllocator(1, 2);
  EXPECT_EQ(sse2::AllocateHandle(allocator), 1);
  EXPECT_EQ(sse2::AllocateHandle(allocator), 3);
  EXPECT_EQ(sse2::AllocateHandle(allocator), 5);
  sse2::ReleaseHandle(allocator, 3);
  // The free list now holds 3 then 1 and is popped from its end, so 1 comes back before 3.
  sse2::ReleaseHandle(allocator, 1);
  EXPECT_EQ(allocator.freeList.list->capacity, 16);
  EXPECT_EQ(sse2::AllocateHandle(allocator), 1);
  EXPECT_EQ(sse2::AllocateHandle(allocator), 3);
  // With the free list empty a new value is made from the counter: 1 + 2 * 3 = 7. Reused values
  // leave the counter alone, so it ends at 4 for 1, 3, 5 and 7.
  EXPECT_EQ(sse2::AllocateHandle(allocator), 7);
  EXPECT_EQ(allocator.counter.data[0], 4);
  host::DisposeInstanceAllocator(allocator);
}

}  // namespace
}  // namespace skarp::test
