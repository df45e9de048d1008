// List growth and NativeList creation for every element size the kernels
// use. No job entry exposes these on their own, so the templates are
// compiled into the test binary and bound to the reference host.
#include <bit>

#include "container_support.h"
#include "testing/inline_kernels.h"

namespace skarp::test {
namespace {

namespace k = skarp::inline_kernels;

// Drives the inline list kernels over element types from 4 to 112 bytes and checks capacity,
// contents and allocator traffic. Test elements carry a byte pattern derived from their number, so
// a lost or misplaced copy shows up in a memcmp. Expected capacities come from a separate
// statement of the rule, and expected allocations and releases are compared with what the release
// log recorded. The fixture binds the kernels before a test runs and compares live allocations
// afterwards, so a test has to give back the buffers it makes.
template <int Size>
struct Element {
  uint8_t bytes[Size];
};

// Byte j holds n * 7 + j modulo 256, so element 2 starts 14, 15, 16. Neighbouring elements differ
// in every byte; the pattern comes round again after 256 elements.
template <class T>
T Numbered(int n) {
  T value;
  for (size_t j = 0; j < sizeof(T); ++j) reinterpret_cast<uint8_t*>(&value)[j] = static_cast<uint8_t>(n * 7 + j);
  return value;
}

template <class T>
int32_t ExpectedCapacity(int32_t count) {
  // Elements larger than 64 bytes divide to 0, hence the floor of 1. For 20 bytes this gives 3,
  // which the rounding below turns into 4.
  const int32_t perLine = std::max<int32_t>(1, 64 / static_cast<int32_t>(sizeof(T)));
  // The count must not exceed 2^30, because the next power of two does not fit int32_t. For
  // int32_t elements, counts 1 to 16 give 16 and 17 gives 32.
  return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(std::max(count, perLine))));
}

// Checks for leaks; the release log watches this binary's FreeTracked slot.
class InlineListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::BindInlineKernels();
    // The host is shared between tests, so leaks are measured against this baseline and not
    // against zero.
    live_ = host.memory.LiveAllocations();
    log = std::make_unique<ReleaseLog>(&skarp_slot_FreeTracked);
  }
  void TearDown() override {
    // The log goes first, so that the count is taken without a log, just as the baseline was.
    log.reset();
    EXPECT_EQ(host.memory.LiveAllocations(), live_);
    EXPECT_TRUE(host.memory.TakeAllocationErrors().empty());
    // Taking the aborts also removes them, so a test that provokes some must take them itself
    // before it ends.
    EXPECT_TRUE(host.messages.TakeAborts().empty());
  }
  // Gives back a list's elements the way the tests made them.
  template <class T>
  void Drop(UnsafeList<T>& list) {
    k::ResizeExact(list, 0);
    log->Flush();
  }
  TestHost& host = TheHost();
  std::unique_ptr<ReleaseLog> log;

 private:
  int64_t live_ = 0;
};

template <class T>
class ListGrowthTest : public InlineListTest {};
using ElementSizes = ::testing::Types<int32_t, Element<20>, Element<16>, Element<36>, Element<64>, Element<76>,
                                      Element<84>, Element<96>, Element<112>>;
// Sizes 4 and 16 divide a 64-byte line and start at 16 and 4 elements, 20 starts at 3 rounded up
// to 4, and 36 and above start at 1.
TYPED_TEST_SUITE(ListGrowthTest, ElementSizes);

TYPED_TEST(ListGrowthTest, AddGrowsByTheCapacityRuleAndKeepsEveryElement) {
  using T = TypeParam;
  constexpr int32_t s = sizeof(T);
  for (AllocatorHandle h : {kPersistent, this->log->TableHandle()}) {
    SCOPED_TRACE(h.index);
    UnsafeList<T> list{nullptr, 0, 0, h, 0};
    std::vector<int32_t> capacities;
    for (int i = 0; i < 300; ++i) {
      const int32_t before = list.capacity;
      T* const old = list.data;
      k::Add(list, Numbered<T>(i));
      ASSERT_EQ(list.length, i + 1);
      // The length before this add was i, so a larger capacity means a free slot: no growth and no
      // allocator call.
      if (before > i) {
        EXPECT_EQ(list.capacity, before);
        EXPECT_TRUE(this->log->Take().empty());
        continue;
      }
      const int32_t grown = ExpectedCapacity<T>(i + 1);
      ASSERT_EQ(list.capacity, grown) << "after " << i + 1 << " adds";
      capacities.push_back(grown);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(list.data) % 64, 0u);
      std::vector<Call> expected;
      // Only handles from the custom range log their allocation. It comes before the release,
      // since the old elements must still be readable while they are copied.
      if (h.index >= kFirstCustomAllocatorIndex) expected.push_back({true, false, nullptr, Value(h), grown, s, 0, 6});
      // The first growth starts from a null buffer and so releases nothing. Later ones name the
      // old capacity, not the new one.
      if (old) expected.push_back(ReleaseThrough(h, old, s, before, 2));
      EXPECT_EQ(this->log->Take(), expected);
    }
    // Checked after the last growth, so the early elements have been through every move.
    for (int i = 0; i < 300; ++i) {
      const T want = Numbered<T>(i);
      ASSERT_EQ(std::memcmp(&list.data[i], &want, s), 0) << i;
    }
    // Powers of two from one cache line of elements up.
    EXPECT_EQ(capacities.front(), ExpectedCapacity<T>(1));
    for (size_t i = 1; i < capacities.size(); ++i) EXPECT_EQ(capacities[i], 2 * capacities[i - 1]);
    this->Drop(list);
  }
}

TYPED_TEST(ListGrowthTest, NativeListCreationRoundsTheInitialCapacity) {
  using T = TypeParam;
  constexpr int32_t s = sizeof(T);
  const AllocatorHandle h = this->log->TableHandle();
  for (int32_t initial : {0, -3, 1, 5, 100}) {
    SCOPED_TRACE(initial);
    // A bogus non-null pointer shows that creation overwrites the reference without following it.
    NativeList<T> reference{reinterpret_cast<UnsafeList<T>*>(0x1)};
    k::CreateNativeList(reference, initial, h);
    ASSERT_NE(reference.list, nullptr);
    const UnsafeList<T>& list = *reference.list;
    // Zero and negative requests count as 1. For int32_t elements, 5 still gives 16 and 100 gives
    // 128.
    const int32_t capacity = ExpectedCapacity<T>(std::max(initial, 1));
    EXPECT_EQ(list.capacity, capacity);
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.allocator, h);
    EXPECT_EQ(list.padding, 0u);
    // The 24-byte header is allocated first, then the elements, both through the same handle.
    EXPECT_EQ(this->log->Take(), (std::vector<Call>{{true, false, nullptr, Value(h), 1, 24, 0, 6},
                                                    {true, false, nullptr, Value(h), capacity, s, 0, 6}}));
    // The elements must go before the header, because their pointer and allocator are read from
    // it.
    this->Drop(*reference.list);
    k::FreeSkipNone(h, reference.list, 24, 1, 3);
    this->log->Flush();
  }
}

using ListTest = InlineListTest;

TEST_F(ListTest, TheExamplesOfTheCapacityRule) {
  UnsafeList<int32_t> words{nullptr, 0, 0, kPersistent, 0};
  k::Add(words, 1);
  EXPECT_EQ(words.capacity, 16);
  for (int i = 1; i < 16; ++i) k::Add(words, i);
  k::Add(words, 16);
  EXPECT_EQ(words.capacity, 32);
  this->Drop(words);

  UnsafeList<Element<36>> ranges{nullptr, 0, 0, kPersistent, 0};
  // Reserves four slots but leaves the length at 0. Were the length set to 4, the five adds would
  // need 9 slots and end at 16, not 8.
  k::ResizeExact(ranges, 4);
  for (int i = 0; i < 4; ++i) k::Add(ranges, Numbered<Element<36>>(i));
  k::Add(ranges, Numbered<Element<36>>(4));
  EXPECT_EQ(ranges.capacity, 8);
  this->Drop(ranges);
}

TEST_F(ListTest, ResizeExactToZeroReleasesAndEmptiesTheList) {
  for (AllocatorHandle h : {kPersistent, kNone, log->TableHandle()}) {
    SCOPED_TRACE(h.index);
    auto* elements = static_cast<Element<76>*>(log->Allocate(h, 16 * 76));
    // Length and capacity differ on purpose: the release must report the 16 allocated slots, not
    // the 10 in use.
    UnsafeList<Element<76>> list{elements, 10, 16, h, 0};
    k::ResizeExact(list, 0);
    EXPECT_EQ(list.data, nullptr);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.length, 0);
    std::vector<Call> expected;
    if (h.index != kAllocatorNone) expected.push_back(ReleaseThrough(h, elements, 76, 16, 2));  // None: no allocator
    EXPECT_EQ(log->Take(), expected);
    log->Flush();
    list = {nullptr, 0, 0, h, 0};
    k::ResizeExact(list, -4);  // negative counts as 0; nothing to release
    EXPECT_EQ(list.capacity, 0);
    EXPECT_TRUE(log->Take().empty());
  }
}

TEST_F(ListTest, ResizeExactToFewerKeepsTheLeadingElementsAndClampsTheLength) {
  const AllocatorHandle h = log->TableHandle();
  UnsafeList<Element<20>> list{nullptr, 0, 0, h, 0};
  for (int i = 0; i < 12; ++i) k::Add(list, Numbered<Element<20>>(i));
  ASSERT_EQ(list.capacity, 16);
  Element<20>* const old = list.data;
  // Discards the calls made while growing through 4, 8 and 16, so that only those of the shrink
  // are compared below.
  log->Take();
  k::ResizeExact(list, 5);
  // An exact resize does not round: 5 stays 5, where an add would have made it 8.
  EXPECT_EQ(list.capacity, 5);
  EXPECT_EQ(list.length, 5);
  for (int i = 0; i < 5; ++i) {
    const auto want = Numbered<Element<20>>(i);
    EXPECT_EQ(std::memcmp(&list.data[i], &want, 20), 0) << i;
  }
  EXPECT_EQ(log->Take(), (std::vector<Call>{{true, false, nullptr, Value(h), 5, 20, 0, 6},
                                            TableRelease(old, h, 20, 16, 2)}));
  // Growing again from a capacity that is not a power of two.
  for (int i = 5; i < 7; ++i) k::Add(list, Numbered<Element<20>>(i));
  // The sixth element needs 6 slots, which round up to 8. Doubling the old capacity would have
  // given 10.
  EXPECT_EQ(list.capacity, 8);
  this->Drop(list);
}

TEST_F(ListTest, ResizeSetsTheLengthAndGrowsOnlyPastTheCapacity) {
  UnsafeList<int32_t> list{nullptr, 0, 0, kPersistent, 0};
  k::Resize(list, 3);
  EXPECT_EQ(list.capacity, 16);
  int32_t* const first = list.data;
  // Filling the capacity exactly is the boundary case: the buffer must stay where it is.
  k::Resize(list, 16);
  EXPECT_EQ(list.data, first);
  EXPECT_EQ(list.length, 16);
  k::Resize(list, 17);
  EXPECT_EQ(list.capacity, 32);
  k::Resize(list, 2);  // no shrinking
  EXPECT_EQ(list.capacity, 32);
  EXPECT_EQ(list.length, 2);
  this->Drop(list);
}

TEST_F(ListTest, HostReleasesOfListsPassOnlyTheIndex) {
  // The release expected below carries the plain persistent handle, so the version 3 must not
  // reach the host.
  const AllocatorHandle versioned = {kAllocatorPersistent, 3};
  auto* elements = static_cast<int32_t*>(host.memory.Allocate(64, 64, kPersistent, host::AllocationSource::Host));
  UnsafeList<int32_t> list{elements, 0, 16, versioned, 0};
  k::ResizeExact(list, 0);
  EXPECT_EQ(log->Take(), std::vector<Call>{HostRelease(elements, kPersistent)});
  log->Flush();
}

TEST_F(ListTest, NativeListBeyondTwoToThe30HasNoElements) {
  // Both requests would round up to 2^31, one more than INT32_MAX.
  for (int32_t initial : {(1 << 30) + 1, INT32_MAX}) {
    NativeList<int32_t> reference{};
    const int64_t live = host.memory.LiveAllocations();
    k::CreateNativeList(reference, initial, kPersistent);
    EXPECT_EQ(host.memory.LiveAllocations(), live + 1);  // the header only
    EXPECT_EQ(reference.list->data, nullptr);
    EXPECT_EQ(reference.list->capacity, 0);
    // The library's disposal takes it apart.
    DisposeListJobData dispose{reference.list};
    // Disposal has to cope with a header whose data pointer is null.
    ASSERT_TRUE(host.jobs.Run(entries::DisposeListJob, dispose));
    EXPECT_EQ(host.memory.LiveAllocations(), live);
  }
}

TEST_F(ListTest, AnAllocatorThatRefusesEndsTheKernelBeforeTheListChanges) {
  log->RefuseTableAllocations(-1);
  const AllocatorHandle h = log->TableHandle();
  UnsafeList<int32_t> list{nullptr, 0, 0, h, 0};
  // Guarded returns false when the kernel aborts partway, which lets the test look at the list it
  // left behind.
  EXPECT_FALSE(host.jobs.Guarded([&] { k::Add(list, 5); }));
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_EQ(aborts[0].message, "The allocator could not serve a container allocation: it returned no memory.");
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.length, 0);
  NativeList<int32_t> reference{};
  EXPECT_FALSE(host.jobs.Guarded([&] { k::CreateNativeList(reference, 4, h); }));
  EXPECT_EQ(host.messages.TakeAborts().size(), 1u);
  // The refusal already hits the header, the first of the two allocations, so the reference is not
  // assigned.
  EXPECT_EQ(reference.list, nullptr);
}

}  // namespace
}  // namespace skarp::test
