// Skinning data, the indexed scatter with its exported readers and
// converters, and the height-grid builder, through the exported entries
// under both CPU variants.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "skarp/meshconvert.h"
#include "test_support.h"
#include "testing/conversion_formulas.h"

namespace skarp::test {
namespace {

using host::Bits;

// Feeds mesh-data jobs small synthetic buffers and compares what they write with reference code in
// the tests, mostly bit for bit, so the order of float operations in that reference code matters.
// A test fills the inputs, points a job data struct at them and runs it through RunSplit or
// RunMany, which pass on the variant under test. SortAndNormalize and ExpectVertex are the
// references for skin weights and height grids. The index readers and element converters are
// tested both as plain function calls and as callbacks stored in the scatter job's data. Sentinel
// values in gaps and past the ends reveal stray writes.
class MeshDataTest : public VariantTest {
 protected:
  template <class Data>
  void RunSplit(host::ParallelJob<Data> job, Data* data, int32_t count) {
    // ASSERT_TRUE leaves just this helper, so the calling test carries on to its comparisons after
    // a failed run.
    ASSERT_TRUE(host.jobs.Run(job, *data, count, {.threads = 3, .batch = 7, .emptyRanges = 2, .variant = GetParam()}));
  }
  template <class Data>
  void RunMany(host::ParallelJob<Data> job, Data* data, int32_t count) {
    ASSERT_TRUE(host.jobs.Run(job, *data, count, {.threads = 8, .batch = 13, .variant = GetParam()}));
  }
};

// --- joint indices -------------------------------------------------------------

TEST_P(MeshDataTest, WidenJointIndicesWithStrides) {
  std::mt19937 rng(31);
  for (int size : {1, 2}) {
    // The strides cover elements with a three-byte gap, one element read over and over (stride 0),
    // and elements laid out backwards with a one-byte gap. The odd strides also leave most
    // elements unaligned.
    for (int32_t inStride : {4 * size + 3, 0, -(4 * size + 1)}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " input stride " << inStride);
      // Each output element is 16 bytes of data and 4 bytes of gap.
      const int32_t count = 523, outStride = inStride < 0 ? -20 : 20;
      // With stride 0 the input is just the 16 spare bytes, enough for the one element of at most
      // 8 bytes.
      std::vector<uint8_t> input(std::abs(inStride) * count + 16), output(std::abs(outStride) * count + 16, 0xA5);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      // For a negative stride the base is the highest element, so element count - 1 ends up at the
      // start of the buffer.
      uint8_t* inBase = input.data() + (inStride < 0 ? std::abs(inStride) * (count - 1) : 0);
      uint8_t* outBase = output.data() + (outStride < 0 ? std::abs(outStride) * (count - 1) : 0);
      WidenJointIndicesJobData data{inBase, inStride, 0, outBase, outStride, 0};
      RunSplit(size == 1 ? entries::WidenUInt8x4Job : entries::WidenUInt16x4Job, &data, count);
      for (int32_t i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) {
          // expected starts at zero because the copy fills just its low one or two bytes, which is
          // the zero-extension the job must perform.
          uint32_t expected = 0, got;
          std::memcpy(&expected, inBase + int64_t{i} * inStride + k * size, size);
          std::memcpy(&got, outBase + int64_t{i} * outStride + 4 * k, 4);
          ASSERT_EQ(got, expected) << i << "," << k;
        }
        for (int g = 16; g < 20; ++g) ASSERT_EQ(outBase[int64_t{i} * outStride + g], 0xA5);
      }
    }
  }
}

TEST_P(MeshDataTest, NarrowKeepsLowBitsAtTheAttributeOffset) {
  // The same offset of 6 applies on both sides: input bytes 6 to 21 of each 28 become output bytes
  // 6 to 13 of each 14.
  const uint32_t inStride = 28, outStride = 14;
  const int32_t offset = 6, count = 301;
  std::vector<uint32_t> input(inStride / 4 * count + 4);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint32_t>(i * 0x9E3779B1u);
  // Cut to 16 bits these become 2, 3, 65535 and 0: high bits are dropped, not clamped.
  const uint32_t example[4] = {65536 + 2, 3, 65535, 65536};
  std::memcpy(reinterpret_cast<uint8_t*>(input.data()) + offset, example, 16);  // element 0
  std::vector<uint8_t> output(outStride * count + 16, 0xA5);
  NarrowUInt32x4ToUInt16x4JobData data{inStride, offset, outStride, 0, input.data(), output.data()};
  RunSplit(entries::NarrowUInt32x4ToUInt16x4Job, &data, count);
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  for (int32_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) {
      uint32_t value;
      uint16_t got;
      std::memcpy(&value, in + i * inStride + offset + 4 * k, 4);
      std::memcpy(&got, output.data() + i * outStride + offset + 2 * k, 2);
      ASSERT_EQ(got, static_cast<uint16_t>(value)) << i << "," << k;
    }
    // The attribute fills the output element up to its end, so the six bytes in front of it are
    // the gap to check.
    for (int g = 0; g < offset; ++g) ASSERT_EQ(output[i * outStride + g], 0xA5);
  }
  uint16_t first[4];
  std::memcpy(first, output.data() + offset, 8);
  EXPECT_EQ(std::vector<uint16_t>(first, first + 4), (std::vector<uint16_t>{2, 3, 65535, 0}));
}

// --- skin weights -----------------------------------------------------------------

// The selection sort and renormalisation, written out independently.
bool SortAndNormalize(SkinWeight& r, int n) {
  // Sorts the larger weights to the front with their joints, scales the first n weights to sum to
  // 1, and returns whether the record counts as changed. Weights from n on are never scaled,
  // though sorting may move them.
  float* w = r.weights;
  // Looks at all four weights whatever n is. A comparison with NaN is false, so NaN does not count
  // as out of order.
  const bool outOfOrder = w[1] > w[0] || w[2] > w[1] || w[3] > w[2];
  if (n <= 0) return false;
  bool changed = false;
  if (outOfOrder) {
    // Three passes settle all four places; a smaller n settles just the first n. For n = 2, (0.1,
    // 0.2, 0.9, 0) becomes (0.9, 0.2, 0.1, 0) with joints 3, 2, 1, 4.
    for (int s = 0; s < std::min(n, 3); ++s) {
      int m = s;
      // The strict comparison keeps the earliest of equal weights. Swapping can still reorder
      // ties: (0.2, 0.2, 0.4, 0.2) ends with joints 3, 2, 1, 4.
      for (int k = s + 1; k < 4; ++k) m = w[k] > w[m] ? k : m;
      std::swap(w[s], w[m]);
      std::swap(r.joints[s], r.joints[m]);
    }
    changed = true;
  }
  float sum = 0;
  for (int k = 0; k < n; ++k) sum += w[k];
  // A sum close enough to 1 is left alone so that rounding noise causes no write. Zero, negative
  // and NaN sums fail the test too, so those weights are never divided.
  if (std::fabs(sum - 1.0f) > 2.0e-7f && sum > 0) {
    for (int k = 0; k < n; ++k) w[k] /= sum;
    changed = true;
  }
  return changed;
}

TEST_P(MeshDataTest, SkinWeightExamples) {
  struct Case {
    int n;
    SkinWeight in;
    SkinWeight out;
    bool written;
  };
  // Added in single precision in the same order as the sorted weights, so the expected quotients
  // match to the last bit.
  const float sum11 = 0.9f + 0.2f;
  // The last three rows should come back untouched: a zero sum, an influence count of 0 despite
  // unsorted weights, and a NaN that passes both the order test and the sum test.
  const Case cases[] = {
      {4, {{0.1f, 0.6f, 0.3f, 0.0f}, {1, 2, 3, 4}}, {{0.6f, 0.3f, 0.1f, 0.0f}, {2, 3, 1, 4}}, true},
      {4, {{0.5f, 0.5f, 0.0f, 0.0f}, {7, 8, 9, 10}}, {{0.5f, 0.5f, 0.0f, 0.0f}, {7, 8, 9, 10}}, false},
      {4, {{0.2f, 0.2f, 0.4f, 0.2f}, {1, 2, 3, 4}}, {{0.4f, 0.2f, 0.2f, 0.2f}, {3, 2, 1, 4}}, true},
      {2, {{0.1f, 0.2f, 0.9f, 0.0f}, {1, 2, 3, 4}}, {{0.9f / sum11, 0.2f / sum11, 0.1f, 0.0f}, {3, 2, 1, 4}}, true},
      {4, {{0, 0, 0, 0}, {1, 2, 3, 4}}, {{0, 0, 0, 0}, {1, 2, 3, 4}}, false},
      {0, {{0.1f, 0.6f, 0.3f, 0.0f}, {1, 2, 3, 4}}, {{0.1f, 0.6f, 0.3f, 0.0f}, {1, 2, 3, 4}}, false},
      {4, {{NAN, 0.5f, 0.25f, 0.25f}, {1, 2, 3, 4}}, {{NAN, 0.5f, 0.25f, 0.25f}, {1, 2, 3, 4}}, false},
  };
  // The independent version reproduces the worked cases; the kernel must
  // agree with it bit for bit. (0.2, 0.2, 0.4, 0.2) may pick up a division
  // by its single-precision sum, so only its order is compared by hand.
  for (const Case& c : cases) {
    SkinWeight record = c.in, expected = c.in;
    EXPECT_EQ(SortAndNormalize(expected, c.n), c.written);
    // Picks out the (0.2, 0.2, 0.4, 0.2) case by its third weight.
    if (c.in.weights[2] == 0.4f) {
      EXPECT_EQ(std::vector<int32_t>(expected.joints, expected.joints + 4), (std::vector<int32_t>{3, 2, 1, 4}));
      EXPECT_EQ(expected.weights[1], expected.weights[2]);
      EXPECT_GT(expected.weights[0], expected.weights[1]);
    } else if (!std::isnan(c.in.weights[0])) {
      EXPECT_EQ(0, std::memcmp(&expected, &c.out, sizeof expected));
    }
    SortAndNormalizeSkinWeightsJobData data{};
    data.skinWeights.data = &record;
    data.influenceCount = c.n;
    RunSplit(entries::SortAndNormalizeSkinWeightsJob, &data, 1);
    // Comparing bytes also tells -0 from +0 and checks that a NaN comes through unchanged.
    EXPECT_EQ(0, std::memcmp(&record, &expected, sizeof record)) << "n " << c.n << " first weight " << c.in.weights[0];
  }
  // n = 2: 0.9 and 0.2 are divided by 1.1, 0.1 and 0.0 stay.
  SkinWeight r = {{0.1f, 0.2f, 0.9f, 0.0f}, {1, 2, 3, 4}};
  SortAndNormalizeSkinWeightsJobData data{};
  data.skinWeights.data = &r;
  data.influenceCount = 2;
  RunSplit(entries::SortAndNormalizeSkinWeightsJob, &data, 1);
  EXPECT_NEAR(r.weights[0], 0.8181818f, 1e-7f);
  EXPECT_NEAR(r.weights[1], 0.1818182f, 1e-7f);
  EXPECT_EQ(r.weights[2], 0.1f);
  EXPECT_EQ(r.weights[3], 0.0f);
  EXPECT_EQ(r.joints[0], 3);
  EXPECT_EQ(r.joints[2], 1);
}

// Records that need no change are never stored to: they sit on a
// read-only page, where any store would fault.
TEST_P(MeshDataTest, SkinWeightsInShapeAreNotWritten) {
  const size_t page = 4096;
  void* mapping = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* records = static_cast<SkinWeight*>(mapping);
  const int32_t count = static_cast<int32_t>(page / sizeof(SkinWeight));
  // Each shape is already in descending order and sums to exactly 1 or 0 in binary floating point,
  // so with n = 4 neither the sort nor the division applies.
  const SkinWeight shapes[] = {{{0.5f, 0.25f, 0.25f, 0.0f}, {1, 2, 3, 4}},
                               {{1.0f, 0.0f, 0.0f, 0.0f}, {5, 6, 7, 8}},
                               {{0.0f, 0.0f, 0.0f, 0.0f}, {1, 2, 3, 4}},
                               {{0.5f, 0.5f, 0.0f, 0.0f}, {7, 8, 9, 10}}};
  for (int32_t i = 0; i < count; ++i) records[i] = shapes[i % 4];
  // Write access is taken away only after the records have been filled in.
  ASSERT_EQ(mprotect(mapping, page, PROT_READ), 0);
  SortAndNormalizeSkinWeightsJobData data{};
  data.skinWeights.data = records;
  // Values between 0 and 4 would not do: with n = 1 the first shape sums to 0.5 and would have to
  // be rescaled.
  for (int32_t n : {0, 4}) {
    data.influenceCount = n;
    RunSplit(entries::SortAndNormalizeSkinWeightsJob, &data, count);
  }
  munmap(mapping, page);
}

TEST_P(MeshDataTest, SkinWeightsMatchTheIndependentVersion) {
  std::mt19937 rng(32);
  // Drawing from a short list makes ties common and lets zero, negative and exact sums occur,
  // which uniform random weights would hardly ever give.
  const float choices[] = {0.0f, 0.1f, 0.2f, 0.25f, 0.3f, 0.5f, 0.6f, 1.0f, 2.0f, -0.5f};
  for (int n = 0; n <= 4; ++n) {
    std::vector<SkinWeight> records(2000);
    for (auto& r : records) {
      for (int k = 0; k < 4; ++k) {
        r.weights[k] = rng() % 2 ? choices[rng() % 10] : std::uniform_real_distribution<float>(0, 1)(rng);
        r.joints[k] = static_cast<int32_t>(rng() % 100);
      }
    }
    // Copied before the job runs, since the job overwrites records.
    std::vector<SkinWeight> expected = records;
    for (auto& r : expected) SortAndNormalize(r, n);
    SortAndNormalizeSkinWeightsJobData data{};
    data.skinWeights.data = records.data();
    data.influenceCount = n;
    RunMany(entries::SortAndNormalizeSkinWeightsJob, &data, 2000);
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(0, std::memcmp(&records[i], &expected[i], sizeof(SkinWeight))) << "n " << n << " record " << i;
    }
  }
}

// --- matrices -----------------------------------------------------------------------

TEST_P(MeshDataTest, MirrorMatricesFlipFivePositions) {
  std::mt19937 rng(33);
  const int32_t count = 301;
  std::vector<float> input(16 * count);
  for (auto& v : input) v = std::uniform_real_distribution<float>(-2, 2)(rng);
  for (int p = 0; p < 16; ++p) input[p] = (p % 5 == 0) ? 1.0f : 0.0f;  // matrix 0: identity
  // Position 3 of matrix 1 is not one of the flipped five, so this NaN must come through with its
  // bits intact.
  input[16 + 3] = NAN;
  auto expected = input;
  for (int32_t i = 0; i < count; ++i) {
    // Read column by column, this is S * M * S with S = diag(-1, 1, 1, 1): the first row and the
    // first column change sign, and their shared corner 0 changes twice. Position 3, in the bottom
    // row, is left alone.
    for (int p : {1, 2, 4, 8, 12}) expected[16 * i + p] = -expected[16 * i + p];
  }
  std::vector<float> result(16 * count + 4, 7.0f);
  MirrorMatricesXJobData data{};
  data.input.data = input.data();
  data.result.data = result.data();
  RunSplit(entries::MirrorMatricesXJob, &data, count);
  EXPECT_EQ(0, std::memcmp(result.data(), expected.data(), expected.size() * 4));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(result[16 * count + k], 7.0f);
  // The identity's zeros must become -0.0, which a sign flip gives but a subtraction from zero
  // would not.
  for (int p : {1, 2, 4, 8, 12}) EXPECT_EQ(Bits(result[p]), 0x80000000u);

  // Must follow the out-of-place check, because it overwrites input, which up to here still holds
  // the unmirrored matrices.
  MirrorMatricesXInPlaceJobData inPlace{};
  inPlace.matrices.data = input.data();
  RunMany(entries::MirrorMatricesXInPlaceJob, &inPlace, count);
  EXPECT_EQ(0, std::memcmp(input.data(), expected.data(), expected.size() * 4));
}

// --- indexed scatter ----------------------------------------------------------------

TEST_P(MeshDataTest, ScatterThroughUInt16IndicesAndInt16Converter) {
  // Element 0 goes to slot 5 and element 1 to slot 2; the other six slots must keep their 9s.
  const uint16_t indices[] = {5, 2};
  const int16_t values[] = {1, 2, 3, 4, 5, 6};
  std::vector<float> result(3 * 8, 9.0f);
  // The host may store the dispatching entries or either variant's.
  for (Variant functions : {Variant::Dispatch, GetParam()}) {
    std::fill(result.begin(), result.end(), 9.0f);
    ScatterConvertedElementsJobData data{};
    data.indices = indices;
    data.readIndex = entries::ReadIndexUInt16.Function(functions);
    // Strides are in bytes: three int16 values in, three floats out.
    data.inputByteStride = 6;
    data.input = values;
    data.convertElement = entries::ConvertElementInt16NegateX.Function(functions);
    data.outputByteStride = 12;
    data.result = result.data();
    RunSplit(entries::ScatterConvertedElementsJob, &data, 2);
    for (int e = 0; e < 8; ++e) {
      const std::vector<float> got(result.begin() + 3 * e, result.begin() + 3 * e + 3);
      if (e == 5) {
        EXPECT_EQ(got, (std::vector<float>{-1, 2, 3}));
      } else if (e == 2) {
        EXPECT_EQ(got, (std::vector<float>{-4, 5, 6}));
      } else {
        EXPECT_EQ(got, (std::vector<float>{9, 9, 9})) << e;
      }
    }
  }
}

// Test-side reader and converter: a permutation scattered with gapped and
// negative strides lands every element where its index says.
std::atomic<int> g_calls{0};
// Returns the entry at the given position as it stands and counts the call. Several workers call
// it at once, hence the atomic counter.
int32_t ReverseIndex(const void* indices, int32_t position) {
  ++g_calls;
  return static_cast<const int32_t*>(indices)[position];
}
void CopyTriple(void* destination, const void* source) { std::memcpy(destination, source, 12); }

TEST_P(MeshDataTest, ScatterFollowsTheIndexListWithAnyStrides) {
  const int32_t count = 1000;
  std::vector<int32_t> permutation(count);
  // 7919 shares no factor with 1000, so each slot is hit exactly once and no two workers write the
  // same one. Element 1 goes to slot 919.
  for (int32_t i = 0; i < count; ++i) permutation[i] = (i * 7919) % count;
  std::vector<int32_t> source(4 * count);
  for (int32_t i = 0; i < 4 * count; ++i) source[i] = i;
  std::vector<int32_t> result(5 * count, -1);
  ScatterConvertedElementsJobData data{};
  data.indices = permutation.data();
  data.readIndex = ReverseIndex;
  data.inputByteStride = -16;
  // Both strides are negative, so input and result start at their last element: four ints per
  // input element, five per result element, of which three are written.
  data.input = source.data() + 4 * (count - 1);
  data.convertElement = CopyTriple;
  data.outputByteStride = -20;
  data.result = result.data() + 5 * (count - 1);
  g_calls = 0;
  RunMany(entries::ScatterConvertedElementsJob, &data, count);
  // The reader must run once per element, neither skipped nor repeated at range borders.
  EXPECT_EQ(g_calls.load(), count);
  for (int32_t i = 0; i < count; ++i) {
    // Offsets in ints: element 1 reads from 4 * 998 = 3992 and lands at 5 * (999 - 919) = 400.
    const int32_t d = 5 * (count - 1) - 5 * permutation[i], s = 4 * (count - 1) - 4 * i;
    ASSERT_EQ(result[d], source[s]);
    ASSERT_EQ(result[d + 2], source[s + 2]);
    ASSERT_EQ(result[d + 3], -1);
  }
  // An empty work range calls neither function.
  g_calls = 0;
  RunSplit(entries::ScatterConvertedElementsJob, &data, 0);
  EXPECT_EQ(g_calls.load(), 0);
}

TEST_P(MeshDataTest, IndexReadersWidenTheirType) {
  // Read as little-endian: the first two bytes are 0x80FF, or -32513 when signed. The four bytes
  // FE FF FF FF make a 32-bit value that the int32 return type shows as -2.
  const uint8_t bytes[] = {0xFF, 0x80, 0x7F, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0xFF, 0x7F};
  struct Case {
    host::DirectCall<ReadIndexFn> entry;
    int32_t position;
    int32_t expected;
  };
  const Case cases[] = {
      {entries::ReadIndexUInt8, 0, 255},   {entries::ReadIndexInt8, 0, -1},        {entries::ReadIndexInt8, 1, -128},
      {entries::ReadIndexUInt8, 2, 127},   {entries::ReadIndexUInt16, 0, 0x80FF},  {entries::ReadIndexInt16, 0, -32513},
      {entries::ReadIndexUInt16, 2, 0xFFFE}, {entries::ReadIndexInt16, 2, -2},     {entries::ReadIndexInt16, 3, -1},
      {entries::ReadIndexUInt32, 1, -2},   {entries::ReadIndexUInt32, 2, 0x7FFF1234}, {entries::ReadIndexUInt16, 5, 0x7FFF},
  };
  for (const Case& c : cases) {
    for (Variant functions : {Variant::Dispatch, GetParam()}) {
      EXPECT_EQ(c.entry.Function(functions)(bytes, c.position), c.expected) << c.entry.Name() << c.position;
    }
  }
  // The position is sign-extended: -1 reads the entry before the pointer.
  EXPECT_EQ(entries::ReadIndexInt8.Function(GetParam())(bytes + 2, -1), -128);
  // Position -1 steps back one whole 16-bit entry, to the bytes 7F 00.
  EXPECT_EQ(entries::ReadIndexUInt16.Function(GetParam())(bytes + 4, -1), 0x7F);
}

// Every element converter against its formula over a spread of values.
TEST_P(MeshDataTest, ElementConvertersMatchTheFormulas) {
  // The codings differ in where the first component is negated: Integer, UNorm and UNorm32 negate
  // the integer before converting it, while Float and SNorm negate the float, so a zero there
  // becomes -0.0.
  enum Coding { Float, Integer, UNorm, SNorm, UNorm32 };
  struct Converter {
    host::DirectCall<ConvertElementFn> entry;
    int size;
    bool isSigned;
    Coding coding;
  };
  const Converter converters[] = {
      {entries::ConvertElementFloatNegateX, 4, false, Float},   {entries::ConvertElementInt8NegateX, 1, true, Integer},
      {entries::ConvertElementUInt8NegateX, 1, false, Integer}, {entries::ConvertElementInt16NegateX, 2, true, Integer},
      {entries::ConvertElementUInt16NegateX, 2, false, Integer}, {entries::ConvertElementUInt32NegateX, 4, false, Integer},
      {entries::ConvertElementUNorm8NegateX, 1, false, UNorm},  {entries::ConvertElementUNorm16NegateX, 2, false, UNorm},
      {entries::ConvertElementSNorm8NegateX, 1, true, SNorm},   {entries::ConvertElementSNorm16NegateX, 2, true, SNorm},
      {entries::ConvertElementUNorm32NegateX, 4, false, UNorm32},
  };
  std::mt19937 rng(34);
  for (const Converter& c : converters) {
    SCOPED_TRACE(c.entry.Name());
    const auto convert = c.entry.Function(GetParam());
    // The number of distinct codes for one- and two-byte components; 0 marks the four-byte types,
    // which get random values instead.
    const uint64_t codes = c.size == 4 ? 0 : uint64_t{1} << (8 * c.size);
    for (int trial = 0; trial < 70000; ++trial) {
      uint32_t raw[3];
      for (int k = 0; k < 3; ++k) {
        // Each component starts at a different code, so the three differ while each still walks
        // through all the codes.
        raw[k] = codes ? static_cast<uint32_t>((trial + 0x5A5u * k) % codes) : static_cast<uint32_t>(rng());
        // The first 27 trials use the base-3 digits of trial to decide which components are zero,
        // so zero and nonzero values mix in all combinations.
        if (c.size == 4 && trial < 27) raw[k] = (trial / (k == 0 ? 1 : k == 1 ? 3 : 9)) % 3 == 0 ? 0 : trial % 2 ? 0xFFFFFFFF : 1;
      }
      uint8_t source[12];
      for (int k = 0; k < 3; ++k) std::memcpy(source + k * c.size, &raw[k], c.size);
      float out[4] = {0, 0, 0, 777.0f};
      convert(out, source);
      float expected[3];
      for (int k = 0; k < 3; ++k) {
        int64_t v = raw[k];
        if (c.isSigned) v = c.size == 1 ? int64_t{static_cast<int8_t>(raw[k])} : int64_t{static_cast<int16_t>(raw[k])};
        if (c.coding == Float) {
          std::memcpy(&expected[k], &raw[k], 4);
          if (k == 0) expected[k] = -expected[k];
        } else if (c.coding == SNorm) {
          // The clamp matters for the lowest code: -128 / 127 is about -1.008 and becomes -1. It
          // comes before the negation, so an x of -128 ends as exactly 1.
          expected[k] = std::max(static_cast<float>(v) / (c.size == 1 ? 127.0f : 32767.0f), -1.0f);
          if (k == 0) expected[k] = -expected[k];
        } else {
          // Negating in 64 bits gives 128 for -128 instead of wrapping, and leaves zero as +0.
          if (k == 0) v = -v;
          expected[k] = static_cast<float>(v);
          if (c.coding == UNorm) expected[k] = expected[k] / (c.size == 1 ? 255.0f : 65535.0f);
          if (c.coding == UNorm32) expected[k] = expected[k] * 0x1p-32f;
        }
      }
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(Bits(out[k]), Bits(expected[k])) << "component " << k << " raw " << raw[0] << "," << raw[1] << ","
                                                    << raw[2];
      }
      // A converter may write just three floats; a fourth would overwrite this marker.
      ASSERT_EQ(out[3], 777.0f);
      // The small types stop once all codes have been seen, after 260 trials for one byte; the
      // four-byte types run all 70000.
      if (codes && trial >= static_cast<int>(codes) + 3) break;
    }
  }
}

TEST_P(MeshDataTest, ElementConverterExamples) {
  auto run = [&](host::DirectCall<ConvertElementFn> entry, const void* source) {
    std::vector<float> out(3);
    entry.Function(GetParam())(out.data(), source);
    return out;
  };
  const int8_t snorm[] = {-128, 127, 0};
  EXPECT_EQ(run(entries::ConvertElementSNorm8NegateX, snorm), (std::vector<float>{1.0f, 1.0f, 0.0f}));
  const uint8_t unorm[] = {0, 255, 51};
  const auto u = run(entries::ConvertElementUNorm8NegateX, unorm);
  EXPECT_EQ(Bits(u[0]), 0u);  // +0.0: the integer is negated
  EXPECT_EQ(u[1], 1.0f);
  EXPECT_EQ(u[2], 0.2f);
  const uint32_t wide[] = {4294967295u, 1, 0};
  // 4294967295 has no exact float and rounds up to 2^32, which is also why the scaled result in
  // the next check is exactly -1.
  EXPECT_EQ(run(entries::ConvertElementUInt32NegateX, wide), (std::vector<float>{-4294967296.0f, 1.0f, 0.0f}));
  EXPECT_EQ(run(entries::ConvertElementUNorm32NegateX, wide)[0], -1.0f);
}

// --- height grid ------------------------------------------------------------------

struct HeightGrid {
  // Counted in samples, not cells: there are (w - 1) * (h - 1) cells, and none when either side is
  // 1.
  int32_t w, h;
  std::vector<float> heights;
  std::vector<uint8_t> flags;
  float3 scale;
  std::vector<float3> positions, normals;
  std::vector<float> uvs;
  std::vector<int32_t> triangles;

  HeightGrid(int32_t w_, int32_t h_, float3 scale_) : w(w_), h(h_), heights(w_ * h_), flags((w_ - 1) * (h_ - 1), 1), scale(scale_) {}

  // Resets the outputs to marker values, one spare element each, and returns job data that points
  // into this object. The grid must outlive the run, and a repeated run needs a fresh call so that
  // old results cannot pass for new ones.
  BuildHeightGridMeshJobData Data() {
    positions.assign(w * h + 1, {7, 7, 7});
    normals.assign(w * h + 1, {7, 7, 7});
    uvs.assign(2 * w * h + 1, 7);
    // The marker is not 0, because a cell that is switched off writes zeros.
    triangles.assign(6 * (w - 1) * (h - 1) + 1, 77);
    BuildHeightGridMeshJobData d{};
    d.heights.data = heights.data();
    d.cellFlags.data = flags.data();
    d.gridSize = {w, h};
    d.scale = scale;
    d.positions.data = positions.data();
    d.uvs.data = uvs.data();
    d.normals.data = normals.data();
    d.triangles.data = triangles.data();
    return d;
  }
};

// The vertex formulas written out independently, in the same operation order.
void ExpectVertex(const HeightGrid& g, int32_t i) {
  const int32_t x = i % g.w, z = i / g.w;
  auto s = [&](int32_t a, int32_t b) { return g.heights[b * g.w + a] * g.scale.y; };
  // Neighbours past the border are clamped to the edge sample, so a border vertex uses its own row
  // or column as the missing one. In a grid one sample wide both neighbours are the vertex itself
  // and the slope is 0.
  const int32_t xm = std::max(std::min(x - 1, g.w - 1), 0), xp = std::max(std::min(x + 1, g.w - 1), 0);
  const int32_t zm = std::max(std::min(z - 1, g.h - 1), 0), zp = std::max(std::min(z + 1, g.h - 1), 0);
  // Weights 1, 2, 1 across a two-step difference add up to 8 times the slope per step, which is
  // why the upward part of the normal is 8.
  const float gx = s(xp, zm) + 2 * s(xp, z) + s(xp, zp) - s(xm, zm) - 2 * s(xm, z) - s(xm, zp);
  const float gz = s(xm, zp) + 2 * s(x, zp) + s(xp, zp) - s(xm, zm) - 2 * s(x, zm) - s(xp, zm);
  const float n[3] = {-gx / g.scale.x, 8.0f, -gz / g.scale.z};
  // Grouping and the multiplication by a reciprocal affect the last bit, and the results are
  // compared by bits, so neither can be rearranged.
  const float r = 1.0f / std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
  const float3 normal = g.normals[i], position = g.positions[i];
  ASSERT_EQ(Bits(position.x), Bits(static_cast<float>(x) * g.scale.x)) << i;
  ASSERT_EQ(Bits(position.y), Bits(g.heights[i] * g.scale.y)) << i;
  ASSERT_EQ(Bits(position.z), Bits(static_cast<float>(z) * g.scale.z)) << i;
  // Divided by the sample count and not by one less, so the last column stays short of 1.
  ASSERT_EQ(Bits(g.uvs[2 * i]), Bits(static_cast<float>(x) / static_cast<float>(g.w))) << i;
  ASSERT_EQ(Bits(g.uvs[2 * i + 1]), Bits(static_cast<float>(z) / static_cast<float>(g.h))) << i;
  ASSERT_EQ(Bits(normal.x), Bits(n[0] * r)) << i;
  ASSERT_EQ(Bits(normal.y), Bits(n[1] * r)) << i;
  ASSERT_EQ(Bits(normal.z), Bits(n[2] * r)) << i;
  if (x < g.w - 1 && z < g.h - 1) {
    // Cells are numbered in rows of w - 1, unlike the vertices, which run in rows of w.
    const int32_t c = z * (g.w - 1) + x;
    const std::vector<int32_t> got(g.triangles.begin() + 6 * c, g.triangles.begin() + 6 * c + 6);
    // Bit 0 alone switches a cell on. With w = 2, cell 0 gives 0, 3, 1 and 0, 2, 3; a cell that is
    // off still fills its six slots, with zeros.
    const std::vector<int32_t> expected =
        g.flags[c] & 1 ? std::vector<int32_t>{i, i + g.w + 1, i + 1, i, i + g.w, i + g.w + 1} : std::vector<int32_t>(6, 0);
    ASSERT_EQ(got, expected) << "cell " << c;
  }
}

TEST_P(MeshDataTest, HeightGridMatchesTheFormulas) {
  std::mt19937 rng(35);
  // The grids one sample wide or deep have no cells, so their index buffer holds nothing but the
  // marker.
  for (auto [w, h] : {std::pair{37, 23}, std::pair{1, 9}, std::pair{9, 1}, std::pair{2, 2}, std::pair{64, 64}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    HeightGrid g(w, h, {0.5f, 3.0f, 1.25f});
    for (auto& v : g.heights) v = std::uniform_real_distribution<float>(-10, 10)(rng);
    // Values 0 to 3 also set bit 1 in places, which must make no difference.
    for (auto& f : g.flags) f = static_cast<uint8_t>(rng() % 4);
    auto data = g.Data();
    // The job counts vertices; the cell indices come from the vertex at each cell's lowest corner.
    RunSplit(entries::BuildHeightGridMeshJob, &data, w * h);
    for (int32_t i = 0; i < w * h; ++i) ExpectVertex(g, i);
    EXPECT_EQ(g.positions[w * h].x, 7.0f);
    EXPECT_EQ(g.uvs[2 * w * h], 7.0f);
    EXPECT_EQ(g.triangles[6 * (w - 1) * (h - 1)], 77);  // last column and row write no indices
  }
}

TEST_P(MeshDataTest, HeightGridExamples) {
  {  // flat: (0, 1, 0) everywhere, border included
    HeightGrid g(5, 4, {1, 1, 1});
    std::fill(g.heights.begin(), g.heights.end(), 2.5f);
    auto data = g.Data();
    RunSplit(entries::BuildHeightGridMeshJob, &data, 20);
    for (const float3& n : g.normals) {
      if (&n == &g.normals.back()) break;
      EXPECT_EQ(std::fabs(n.x), 0.0f);
      EXPECT_EQ(n.y, 1.0f);
      EXPECT_EQ(std::fabs(n.z), 0.0f);
    }
  }
  {  // 2 x 2 with the cell on; then the flag byte 2 (bit 0 clear)
    HeightGrid g(2, 2, {1, 1, 1});
    auto data = g.Data();
    RunSplit(entries::BuildHeightGridMeshJob, &data, 4);
    EXPECT_EQ(std::vector<int32_t>(g.triangles.begin(), g.triangles.begin() + 6), (std::vector<int32_t>{0, 3, 1, 0, 2, 3}));
    g.flags[0] = 2;
    // Data() puts the markers back, so the zeros expected below must come from this second run.
    data = g.Data();
    RunSplit(entries::BuildHeightGridMeshJob, &data, 4);
    EXPECT_EQ(std::vector<int32_t>(g.triangles.begin(), g.triangles.begin() + 6), std::vector<int32_t>(6, 0));
  }
  {  // rising by 1 per step along x: interior (-1, 1, 0)/sqrt 2, border columns (-1, 2, 0)/sqrt 5
    HeightGrid g(6, 3, {1, 1, 1});
    for (int32_t i = 0; i < 18; ++i) g.heights[i] = static_cast<float>(i % 6);
    auto data = g.Data();
    RunSplit(entries::BuildHeightGridMeshJob, &data, 18);
    for (int32_t i = 0; i < 18; ++i) {
      const int32_t x = i % 6;
      const float3 n = g.normals[i];
      // A border column sees a rise of 1 instead of 2, so gx is 4 and the normal (-4, 8, 0);
      // inside, gx is 8 and the normal (-8, 8, 0).
      if (x == 0 || x == 5) {
        EXPECT_NEAR(n.x, -1 / std::sqrt(5.0f), 1e-6f) << i;
        EXPECT_NEAR(n.y, 2 / std::sqrt(5.0f), 1e-6f) << i;
      } else {
        EXPECT_NEAR(n.x, -1 / std::sqrt(2.0f), 1e-6f) << i;
        EXPECT_NEAR(n.y, 1 / std::sqrt(2.0f), 1e-6f) << i;
      }
      EXPECT_EQ(std::fabs(n.z), 0.0f) << i;
    }
  }
  {  // non-square: sample i sits at column i mod W, row i / W
    HeightGrid g(7, 3, {2, 1, 3});
    auto data = g.Data();
    RunMany(entries::BuildHeightGridMeshJob, &data, 21);
    // Sample 9 is column 9 mod 7 = 2 and row 9 / 7 = 1, so x = 2 * 2 and z = 1 * 3.
    EXPECT_EQ(g.positions[9].x, 4.0f);   // column 2
    EXPECT_EQ(g.positions[9].z, 3.0f);   // row 1
    EXPECT_EQ(g.uvs[2 * 20], 6.0f / 7);  // last column: (W - 1) / W
    EXPECT_EQ(g.uvs[2 * 20 + 1], 2.0f / 3);
  }
}

SKARP_INSTANTIATE_VARIANTS(MeshDataTest);

}  // namespace
}  // namespace skarp::test
