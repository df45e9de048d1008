// The frame's own entries: the byte histogram and the utility entries.
#include <random>

#include "skarp/frame_jobs.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using ByteHistogramTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(ByteHistogramTest);

// The test's own count of what the job should produce: one row of 256 counters per chunk, rows
// laid end to end. The chunk count rounds up, so 1003 keys in chunks of 100 give (1003 + 99) / 100
// = 11 rows, the last one counting 3 keys. No keys give no rows.
std::vector<int32_t> Histograms(const std::vector<int32_t>& keys, int byteIndex, int32_t chunkSize) {
  const size_t chunks = (keys.size() + chunkSize - 1) / chunkSize;
  std::vector<int32_t> rows(chunks * 256);
  // Key 250 with chunks of 100 falls in row 2, whose counters start at 512. The mask with 255 is
  // needed because shifting a negative key right copies its sign bit into the upper bits.
  for (size_t k = 0; k < keys.size(); ++k) ++rows[(k / chunkSize) * 256 + ((keys[k] >> (8 * byteIndex)) & 255)];
  return rows;
}

TEST_P(ByteHistogramTest, CountsEachChunkIntoItsOwnRow) {
  struct Case {
    int keyCount, chunkSize, byteIndex, threads, batch, emptyRanges;
  };
  const Case cases[] = {
      {1000, 100, 0, 1, 1, 0},     // even chunks
      {1003, 100, 1, 2, 3, 0},     // uneven last chunk, ranges of 3 chunks
      {777, 64, 2, 8, 1, 0},       // more threads than cores
      {5000, 333, 3, 8, 2, 5},     // top byte; empty ranges mixed in
      {17, 100, 0, 4, 1, 3},       // one short chunk
      {0, 100, 0, 2, 1, 2},        // nothing to count
  };
  // A fixed seed gives the same keys on each run, so a failing case can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    std::vector<int32_t> keys(c.keyCount);
    for (int32_t& key : keys) key = static_cast<int32_t>(random());
    const int32_t chunks = (c.keyCount + c.chunkSize - 1) / c.chunkSize;
    // Must have the same size as the result of Histograms, since the vectors are compared whole.
    // With no keys both are empty, and the case only checks that the run succeeds.
    std::vector<int32_t> rows(static_cast<size_t>(chunks) * 256);
    ByteHistogramJobData data{};
    data.byteIndex = c.byteIndex;
    data.chunkSize = c.chunkSize;
    data.keys = keys.data();
    data.keyCount = c.keyCount;
    data.histograms = rows.data();
    ASSERT_TRUE(host.jobs.Run(entries::ByteHistogramJob, data, chunks, {.threads = c.threads, .batch = c.batch, .emptyRanges = c.emptyRanges, .variant = GetParam()}));
    EXPECT_EQ(rows, Histograms(keys, c.byteIndex, c.chunkSize)) << c.keyCount << " keys, byte " << c.byteIndex;
  }
}

TEST_P(ByteHistogramTest, NegativeKeysCountUnderTheirTopByte) {
  std::vector<int32_t> keys = {-1, -2, INT32_MIN, 0x7FFFFFFF, -0x01000000};
  std::vector<int32_t> rows(256);
  // Filled by position, so the values depend on the declaration order of ByteHistogramJobData.
  // Byte index 3 selects the top byte, and five keys fit in one chunk of 100, hence the single
  // row.
  ByteHistogramJobData data{3, 0, 100, 0, keys.data(), static_cast<int32_t>(keys.size()), 0, rows.data()};
  ASSERT_TRUE(host.jobs.Run(entries::ByteHistogramJob, data, 1, {.variant = GetParam()}));
  EXPECT_EQ(rows[255], 3);  // -1, -2, -0x01000000 >> 24 = -1
  EXPECT_EQ(rows[128], 1);  // INT32_MIN
  EXPECT_EQ(rows[127], 1);
}

using UtilityTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(UtilityTest);

TEST_P(UtilityTest, ReturnOne) {
  auto returnOne = entries::ReturnOne.Function(GetParam());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(returnOne(), 1);
  EXPECT_EQ(entries::ReturnOne.Function()(), 1);  // through the dispatching entry
}

TEST_P(UtilityTest, FloatingPointControlWordRoundTrip) {
  auto set = entries::SetFloatingPointControlWord.Function(GetParam());
  auto get = entries::GetFloatingPointControlWord.Function(GetParam());
  // The control word belongs to the calling thread and outlives the test, so it is saved here and
  // put back at the end.
  const uint32_t original = get();
  // All six exception masks, flush-to-zero, denormals-are-zero, round to nearest.
  const uint32_t value = 0x1F80u | 0x8000u | 0x0040u;
  set(value);
  // EXPECT rather than ASSERT lets the test go on to restore the original word even when a check
  // fails.
  EXPECT_EQ(get(), value);
  set(0x1F80u | 0x6000u);  // round toward zero
  EXPECT_EQ(get(), 0x1F80u | 0x6000u);
  // volatile keeps the compiler from folding the division at build time, where the rounding mode
  // set above would have no effect.
  volatile float a = 1.0f, b = 3.0f;
  EXPECT_EQ(a / b, 0.333333313f);  // truncated, not rounded to nearest (0.333333343)
  set(original);
  EXPECT_EQ(get(), original);
}

// One entry serves both directions. A null pointer with a size asks for memory, a pointer with a
// count of zero gives it back, and 0 or -1 reports success or refusal. stack.top is the number of
// bytes in use, so only the block that ends at top can be released.
TEST_P(UtilityTest, StackAllocatorHandsOutAndTakesBackInOrder) {
  auto tryFn = entries::StackAllocatorTry.Function(GetParam());
  std::vector<uint8_t> storage(1024);
  StackAllocatorState stack{};
  stack.storage.pointer = storage.data();
  stack.storage.itemCount = 1024;
  stack.storage.itemSize = 1;
  auto request = [](int32_t count, int32_t size) {
    Block block{};
    block.itemCount = count;
    block.itemSize = size;
    block.alignmentLog2 = 6;  // not applied: blocks are packed
    return block;
  };
  // 16 items of 4 bytes move top from 0 to 64; the next request, 8 items of 1 byte, starts there
  // and moves it to 72.
  Block first = request(16, 4);
  ASSERT_EQ(tryFn(&stack, &first), 0);
  EXPECT_EQ(first.pointer, storage.data());
  EXPECT_EQ(first.allocatedItemCount, 16);
  EXPECT_EQ(stack.top, 64);
  Block second = request(8, 1);
  ASSERT_EQ(tryFn(&stack, &second), 0);
  EXPECT_EQ(second.pointer, storage.data() + 64);
  EXPECT_EQ(stack.top, 72);

  Block resize = first;  // a pointer with a non-zero size asks for a resize
  EXPECT_EQ(tryFn(&stack, &resize), -1);

  // Works on a copy and clears only itemCount, so the pointer and allocatedItemCount of the
  // original block stay in the request.
  auto release = [](Block block) {
    block.itemCount = 0;
    return block;
  };
  // The first block ends at byte 64 while top is 72, so the second block still lies above it.
  Block releaseFirst = release(first);
  EXPECT_EQ(tryFn(&stack, &releaseFirst), -1);  // out of order
  EXPECT_EQ(releaseFirst.pointer, first.pointer);
  EXPECT_EQ(stack.top, 72);
  Block releaseSecond = release(second);
  EXPECT_EQ(tryFn(&stack, &releaseSecond), 0);
  EXPECT_EQ(releaseSecond.pointer, nullptr);
  EXPECT_EQ(releaseSecond.allocatedItemCount, 0);
  // The refused request can be used again unchanged, because the refusal left its pointer in
  // place.
  EXPECT_EQ(tryFn(&stack, &releaseFirst), 0);
  EXPECT_EQ(stack.top, 0);

  Block exact = request(256, 4);
  EXPECT_EQ(tryFn(&stack, &exact), 0);  // ends exactly at the capacity
  EXPECT_EQ(stack.top, 1024);
  Block exactRelease = release(exact);
  EXPECT_EQ(tryFn(&stack, &exactRelease), 0);
  // One byte more than the 1024 available, asked of an empty stack. The refusal must leave both
  // the block and top as they were.
  Block oneMore = request(1025, 1);
  EXPECT_EQ(tryFn(&stack, &oneMore), -1);
  EXPECT_EQ(oneMore.pointer, nullptr);
  EXPECT_EQ(stack.top, 0);
}

TEST(HostServices, AbortReachesTheHostAndTheProcessGoesOn) {
  TestHost& host = TheHost();
  // Drops aborts recorded by earlier tests, so that the count of one below belongs to this test.
  host.messages.TakeAborts();
  // The symbol is a variable that holds the function's address, hence the cast to a pointer to
  // hostfn::Abort and the dereference.
  auto abortFn = *static_cast<hostfn::Abort*>(host.library.Symbol("skarp_abort_Ptr"));
  ASSERT_NE(abortFn, nullptr);
  bool after = false;
  // Guarded returns false when an abort ended the callable. The flag staying false shows that
  // abortFn did not return to its caller.
  EXPECT_FALSE(host.jobs.Guarded([&] {
    abortFn("System.InvalidOperationException", "UnsafeQueue has yet to be created or has been destroyed!");
    after = true;
  }));
  EXPECT_FALSE(after);
  const auto aborts = host.messages.TakeAborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].typeName, "System.InvalidOperationException");
  EXPECT_EQ(aborts[0].message, "UnsafeQueue has yet to be created or has been destroyed!");
  EXPECT_EQ(entries::ReturnOne.Function()(), 1);
}

TEST(HostServices, SharedMemoryIsTheSameBlockForTheSameKey) {
  auto get = reinterpret_cast<hostfn::GetOrCreateSharedMemory>(
      host::HostFunctions::Lookup("Quarn.Skarp.LowLevel.SkarpCompilerService::GetOrCreateSharedMemory"));
  // The keys differ only in their second half, so a lookup that compared just the first 64 bits
  // would hand out the same block for both.
  const uint64_t keyA[2] = {1, 2}, keyB[2] = {1, 3};
  void* a = get(keyA, 256, 64);
  EXPECT_EQ(get(keyA, 256, 64), a);
  EXPECT_NE(get(keyB, 256, 64), a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
}

}  // namespace
}  // namespace skarp::test
