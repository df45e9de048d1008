// Triangle index conversion through the exported entries under both CPU
// variants: widening, reversed winding, quads, generated lists and the
// in-place strip and fan expansion, against formulas written out here.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "skarp/meshconvert.h"
#include "integration/mesh_conversions.h"
#include "test_support.h"

namespace skarp::test {
namespace {

// Runs index-conversion jobs over buffers the test has filled and compares the output, element by
// element, with values from plain scalar formulas. The parallel jobs go through the fixture's
// split helpers, which differ in thread count and batch size; a first run is checked against the
// formula, later runs against that first buffer. In the larger tests the output is prefilled with
// 0xA5 and a few bytes too long, so a write past the end shows up. The kGenerators table serves
// twice: it predicts the generated lists and, by position in the table, the in-place expansions.
class IndexConversionTest : public VariantTest {
 public:
  // Odd splits: a batch that divides no count here (longer than a vector
  // block, so ranges mix blocks and scalar ends), empty ranges first; then
  // more workers than cores; then ranges shorter than any block.
  void RunSplit(host::EntryHandle job, void* data, int32_t count) {
    // A count of 3001 makes 56 ranges of 53 and one of 33. ASSERT_TRUE returns from this helper
    // alone, so after a failed run the calling test still goes on to its comparisons.
    ASSERT_TRUE(host.jobs.RunParallel(Function(job), data, count, {.threads = 3, .batch = 53, .emptyRanges = 2}));
  }
  void RunTiny(host::EntryHandle job, void* data, int32_t count) {
    ASSERT_TRUE(host.jobs.RunParallel(Function(job), data, count, {.threads = 2, .batch = 7}));
  }
  void RunMany(host::EntryHandle job, void* data, int32_t count) {
    ASSERT_TRUE(host.jobs.RunParallel(Function(job), data, count, {.threads = 8, .batch = 101}));
  }
};

template <class T>
std::vector<uint8_t> AsBytes(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t i) {
  T v;
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}

// --- remaps: widening, reversed winding, quads --------------------------------

using Remap = host::IndexRemap;

// Copies size bytes into the low end of a zeroed word, so shorter values come out zero-extended.
// This relies on a little-endian host and a size of at most 8; the bytes FF 00 read with size 2
// give 255.
uint64_t ReadLE(const uint8_t* p, int size) {
  uint64_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}

// (a, c, b) per triangle; (a, c, b, c, a, d) per quad; plus the offset,
// modulo the output width.
std::vector<uint64_t> ExpectedRemap(const Remap& r, const std::vector<uint8_t>& input, int32_t items, uint32_t offset) {
  // The quad's second triangle is (c, a, d): the two triangles share the diagonal between a and c
  // and run along it in opposite directions, which keeps their winding the same.
  static const int kTriangle[] = {0, 2, 1}, kQuad[] = {0, 2, 1, 2, 0, 3};
  const int* order = r.outputs == 6 ? kQuad : r.outputs == 3 ? kTriangle : kTriangle;
  const uint64_t mask = r.outSize == 2 ? 0xFFFF : 0xFFFFFFFF;
  std::vector<uint64_t> out;
  for (int32_t item = 0; item < items; ++item) {
    for (int j = 0; j < r.outputs; ++j) {
      // For item 2 of a quad remap, j = 1 reads input element 2 * 4 + 2 = 10, the third corner of
      // that quad.
      const uint64_t v = ReadLE(input.data() + (item * r.inputs + order[j]) * r.inSize, r.inSize);
      // The sum is taken in 64 bits and the mask does the wrapping: 65535 + 1 = 65536 becomes 0 in
      // a 16-bit output.
      out.push_back((v + (r.addsOffset ? offset : 0)) & mask);
    }
  }
  return out;
}

TEST_P(IndexConversionTest, RemapsMatchTheFormulas) {
  std::mt19937 rng(21);
  for (const Remap& r : host::IndexRemaps()) {
    // In a 16-bit output 65535 acts as -1, and 0xFFFFFFF0 acts as -16 at either width, so these
    // offsets make sums wrap.
    for (uint32_t offset : {0u, 1u, 65535u, 0xFFFFFFF0u}) {
      if (!r.addsOffset && offset != 0) continue;
      SCOPED_TRACE(testing::Message() << r.entry.Name() << " offset " << offset);
      const int32_t items = 3001;
      std::vector<uint8_t> input(items * r.inputs * r.inSize);
      // Since 5 shares no factor with 2 or 4, the 0xFF bytes fall on each byte position of such
      // elements in turn, giving values with a full low or high byte.
      for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i % 5 == 0 ? 0xFF : rng());
      std::vector<uint8_t> result(items * r.outputs * r.outSize + 8, 0xA5);
      auto data = host::MakeIndexRemapJobData(r, input.data(), result.data(), offset);
      RunSplit(r.entry, data.data(), items);
      const auto expected = ExpectedRemap(r, input, items, offset);
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(ReadLE(result.data() + i * r.outSize, r.outSize), expected[i]) << "position " << i;
      }
      for (size_t b = expected.size() * r.outSize; b < result.size(); ++b) ASSERT_EQ(result[b], 0xA5);
      // Other splits give the same buffer.
      for (auto run : {&IndexConversionTest::RunMany, &IndexConversionTest::RunTiny}) {
        std::vector<uint8_t> again(result.size(), 0xA5);
        auto other = host::MakeIndexRemapJobData(r, input.data(), again.data(), offset);
        (this->*run)(r.entry, other.data(), items);
        // Both buffers start with the same fill, so this comparison covers the guard bytes as
        // well.
        ASSERT_EQ(again, result);
      }
    }
  }
}

TEST_P(IndexConversionTest, RemapExamples) {
  {
    std::vector<uint16_t> in = {65535, 0, 1}, out(3);
    // The descriptor picked by table position lays out the job data, while the entry is named
    // separately below, so the two must stay in step if the table is reordered.
    auto data = host::MakeIndexRemapJobData(host::IndexRemaps()[8], in.data(), out.data(), 1);
    RunSplit(entries::ReverseWindingOffsetUInt16Job, data.data(), 1);
    // Adding 1 in 16 bits turns 65535, 0, 1 into 0, 1, 2, and the order (a, c, b) makes that 0, 2,
    // 1.
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 2, 1}));
  }
  {
    std::vector<uint32_t> in = {0, 1, 2, 3}, out(6);
    auto data = host::MakeIndexRemapJobData(host::IndexRemaps()[11], in.data(), out.data(), 10);
    RunSplit(entries::QuadsToTrianglesUInt32Job, data.data(), 1);
    EXPECT_EQ(out, (std::vector<uint32_t>{10, 12, 11, 12, 10, 13}));
  }
  {
    std::vector<uint16_t> in = {0xFFFF, 1, 2, 3}, out(6);
    auto data = host::MakeIndexRemapJobData(host::IndexRemaps()[10], in.data(), out.data(), 2);
    RunSplit(entries::QuadsToTrianglesUInt16Job, data.data(), 1);
    // With 2 added, the corners are a = 1 (wrapped), b = 3, c = 4 and d = 5.
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 4, 3, 4, 1, 5}));
  }
}

// --- generated lists ---------------------------------------------------------------

struct Generator {
  host::ParallelJob<GeneratedIndicesJobData> job;
  int size;
  // Maps an output position to its index at full 32-bit width; the tests cut it to the entry's
  // size.
  std::function<uint32_t(uint32_t p)> value;
};

// The order matters: ExpectedInPlace picks entries 4 to 7 by number. The reversed formula mirrors
// positions within a triangle, so p = 3 gives 3 * 1 + 2 - 0 = 5 and p = 5 gives 3.
const Generator kGenerators[] = {
    {entries::GenerateSequentialIndicesUInt16Job, 2, [](uint32_t p) { return p; }},
    {entries::GenerateSequentialIndicesUInt32Job, 4, [](uint32_t p) { return p; }},
    {entries::GenerateReversedTriangleIndicesUInt16Job, 2, [](uint32_t p) { return 3 * (p / 3) + 2 - p % 3; }},
    {entries::GenerateReversedTriangleIndicesUInt32Job, 4, [](uint32_t p) { return 3 * (p / 3) + 2 - p % 3; }},
    {entries::GenerateStripTriangleIndicesUInt16Job, 2,
     [](uint32_t p) {
       // Triangle t starts at vertex t, and odd triangles take the other two corners in the
       // opposite order to keep the winding: t = 0 gives 0, 2, 1 and t = 1 gives 1, 2, 3.
       const uint32_t t = p / 3, k = p % 3;
       if (k == 0) return t;
       return t + ((t % 2 == 0) == (k == 1) ? 2 : 1);
     }},
    {entries::GenerateStripTriangleIndicesUInt32Job, 4,
     [](uint32_t p) {
       const uint32_t t = p / 3, k = p % 3;
       if (k == 0) return t;
       return t + ((t % 2 == 0) == (k == 1) ? 2 : 1);
     }},
    {entries::GenerateFanTriangleIndicesUInt16Job, 2,
     [](uint32_t p) {
       // The shared vertex 0 comes last in each triangle: t = 1 gives 3, 2, 0.
       const uint32_t t = p / 3, k = p % 3;
       return k == 0 ? t + 2 : k == 1 ? t + 1 : 0;
     }},
    {entries::GenerateFanTriangleIndicesUInt32Job, 4,
     [](uint32_t p) {
       const uint32_t t = p / 3, k = p % 3;
       return k == 0 ? t + 2 : k == 1 ? t + 1 : 0;
     }},
};

// Past 65,536 positions the 16-bit members keep the low 16 bits.
TEST_P(IndexConversionTest, GeneratedListsMatchTheFormulas) {
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.job.Name());
    // 200003 is 3 * 66667 + 2, so the list ends inside a triangle, and the 16-bit values wrap
    // three times on the way.
    const int32_t count = 200003;
    std::vector<uint8_t> result(count * g.size + 8, 0xA5);
    GeneratedIndicesJobData data{};
    data.result.data = result.data();
    RunSplit(g.job, &data, count);
    const uint64_t mask = g.size == 2 ? 0xFFFF : 0xFFFFFFFF;
    for (int32_t p = 0; p < count; ++p) {
      ASSERT_EQ(ReadLE(result.data() + p * g.size, g.size), g.value(p) & mask) << "position " << p;
    }
    for (size_t b = count * g.size; b < result.size(); ++b) ASSERT_EQ(result[b], 0xA5);
    // Any split gives the same buffer.
    std::vector<uint8_t> again(result.size(), 0xA5);
    data.result.data = again.data();
    RunMany(g.job, &data, count);
    EXPECT_EQ(again, result);
    // Refilled so that values left by the previous run cannot satisfy the next comparison, which
    // covers just the first 20011 positions.
    std::fill(again.begin(), again.end(), 0xA5);
    RunTiny(g.job, &data, 20011);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + 20011 * g.size, result.begin()));
  }
}

// Positions near the top of the int32 range, handed out in odd ranges: the
// values keep counting without overflow and the vector blocks stay aligned
// to their pattern.
TEST_P(IndexConversionTest, GeneratedListsFarOut) {
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.job.Name());
    // first is 2 modulo 3, so the window opens on the last corner of a triangle. The end stays 255
    // below the int32 maximum.
    const int32_t first = 0x7FFFFF00 - 500, last = 0x7FFFFF00;  // the host's range counter must not wrap
    // Storage for just these 500 positions. The base given to the job is moved back by first *
    // size bytes, so that position first lands on window[0]; that product needs 64 bits, as first
    // * 4 overflows int32.
    std::vector<uint8_t> window((last - first) * g.size + 8, 0xA5);
    GeneratedIndicesJobData data{};
    // Only positions [first, last) are written, so only the window is touched.
    data.result.data = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(window.data()) - int64_t{first} * g.size);
    host::WorkRanges ranges{};
    ranges.next = first;
    // This is the end position, not the number of positions to do. A batch of 97 is 1 modulo 3, so
    // successive ranges begin on different corners.
    ranges.count = last;
    ranges.batch = 97;
    const JobFn job = g.job.Function(GetParam());
    // The job function is called directly, since the ranges must begin at first. This one call has
    // to work through all of them, because the loop below checks the whole window.
    ASSERT_TRUE(host.jobs.Guarded([&] { job(&data, nullptr, nullptr, &ranges, 0); }));
    const uint64_t mask = g.size == 2 ? 0xFFFF : 0xFFFFFFFF;
    for (int32_t p = first; p < last; ++p) {
      ASSERT_EQ(ReadLE(window.data() + int64_t{p - first} * g.size, g.size), g.value(p) & mask) << "position " << p;
    }
    for (size_t b = (last - first) * g.size; b < window.size(); ++b) ASSERT_EQ(window[b], 0xA5);
  }
}

TEST_P(IndexConversionTest, GeneratedExamples) {
  auto generate = [&](host::EntryHandle job, int size, int32_t count) {
    std::vector<uint8_t> result(count * size);
    GeneratedIndicesJobData data{};
    data.result.data = result.data();
    RunSplit(job, &data, count);
    std::vector<uint32_t> values;
    for (int32_t p = 0; p < count; ++p) values.push_back(static_cast<uint32_t>(ReadLE(result.data() + p * size, size)));
    return values;
  };
  EXPECT_EQ(generate(entries::GenerateStripTriangleIndicesUInt32Job, 4, 9), (std::vector<uint32_t>{0, 2, 1, 1, 2, 3, 2, 4, 3}));
  EXPECT_EQ(generate(entries::GenerateFanTriangleIndicesUInt16Job, 2, 6), (std::vector<uint32_t>{2, 1, 0, 3, 2, 0}));
  EXPECT_EQ(generate(entries::GenerateReversedTriangleIndicesUInt32Job, 4, 6), (std::vector<uint32_t>{2, 1, 0, 5, 4, 3}));
  EXPECT_EQ(generate(entries::GenerateSequentialIndicesUInt16Job, 2, 65537)[65536], 0u);
}

// --- in-place expansion --------------------------------------------------------------

struct InPlace {
  host::SingleJob<InPlaceIndicesJobData> job;
  int size;
  bool strip;
};

const InPlace kInPlace[] = {
    {entries::StripToTrianglesInPlaceUInt16Job, 2, true},
    {entries::StripToTrianglesInPlaceUInt32Job, 4, true},
    {entries::FanToTrianglesInPlaceUInt16Job, 2, false},
    {entries::FanToTrianglesInPlaceUInt32Job, 4, false},
};

// The generated strip or fan list with each generated index t replaced by
// the entry s[t]; slots past 3T stay as they were; fewer than three slots
// stay untouched.
std::vector<uint64_t> ExpectedInPlace(const InPlace& k, const std::vector<uint64_t>& slots) {
  const size_t n = slots.size();
  if (n < 3) return slots;
  std::vector<uint64_t> out = slots;
  // Positions in kGenerators: 4 and 5 are the strip entries, 6 and 7 the fan entries, 16-bit
  // before 32-bit.
  const size_t generator = k.strip ? (k.size == 2 ? 4 : 5) : (k.size == 2 ? 6 : 7);
  // Reads from slots, not out, because later triangles need entries that earlier ones have
  // overwritten. With n = 9 there are three triangles, which read slots 0 to 4.
  for (size_t p = 0; p < 3 * (n / 3); ++p) out[p] = slots[kGenerators[generator].value(static_cast<uint32_t>(p))];
  return out;
}

// Every length from 0 to 20, then longer buffers that go through whole
// vector blocks with every remainder.
TEST_P(IndexConversionTest, InPlaceExpansionOnEveryShortLengthAndLongOnes) {
  std::vector<int32_t> lengths;
  for (int32_t n = 0; n <= 20; ++n) lengths.push_back(n);
  for (int32_t n = 48; n <= 120; ++n) lengths.push_back(n);
  lengths.push_back(3000), lengths.push_back(3001), lengths.push_back(3005);
  for (const InPlace& k : kInPlace) {
    for (int32_t n : lengths) {
      SCOPED_TRACE(testing::Message() << k.job.Name() << " length " << n);
      std::vector<uint64_t> slots(n);
      const uint64_t top = k.size == 2 ? 0xFF00 : 0xFFFFFF00;
      const uint64_t mask = k.size == 2 ? 0xFFFF : 0xFFFFFFFF;
      // Either width starts 356 below its wrap point, so slot 51 is the first past it: 7 * 51 =
      // 357 gives the value 1.
      for (int32_t i = 0; i < n; ++i) slots[i] = (top - 100 + 7 * i) & mask;  // distinct, wrapping past the top
      std::vector<uint8_t> buffer(n * k.size + 16, 0xA5);
      for (int32_t i = 0; i < n; ++i) std::memcpy(buffer.data() + i * k.size, &slots[i], k.size);
      InPlaceIndicesJobData data{};
      data.indices.data = buffer.data();
      data.indices.length = n;
      ASSERT_TRUE(host.jobs.Run(k.job, data, GetParam()));
      const auto expected = ExpectedInPlace(k, slots);
      for (int32_t i = 0; i < n; ++i) EXPECT_EQ(ReadLE(buffer.data() + i * k.size, k.size), expected[i]) << "slot " << i;
      for (size_t b = n * k.size; b < buffer.size(); ++b) ASSERT_EQ(buffer[b], 0xA5);
    }
  }
}

TEST_P(IndexConversionTest, InPlaceExamples) {
  {
    // Five vertices make three strip triangles. They sit at the front of a buffer already sized
    // for the nine indices, and the zeros are room to be overwritten.
    std::vector<uint16_t> buffer = {10, 11, 12, 13, 14, 0, 0, 0, 0};
    InPlaceIndicesJobData data{};
    data.indices.data = reinterpret_cast<uint8_t*>(buffer.data());
    data.indices.length = 9;
    ASSERT_TRUE(host.jobs.Run(entries::StripToTrianglesInPlaceUInt16Job, data, GetParam()));
    EXPECT_EQ(buffer, (std::vector<uint16_t>{10, 12, 11, 11, 12, 13, 12, 14, 13}));
  }
  {
    std::vector<uint32_t> buffer = {10, 11, 12, 13, 14, 0, 0, 0, 0};
    InPlaceIndicesJobData data{};
    data.indices.data = reinterpret_cast<uint8_t*>(buffer.data());
    data.indices.length = 9;
    ASSERT_TRUE(host.jobs.Run(entries::FanToTrianglesInPlaceUInt32Job, data, GetParam()));
    EXPECT_EQ(buffer, (std::vector<uint32_t>{12, 11, 10, 13, 12, 10, 14, 13, 10}));
  }
  {
    // Lengths 3 to 5: only the first triangle is reordered.
    std::vector<uint32_t> buffer = {1, 2, 3, 4, 5};
    InPlaceIndicesJobData data{};
    data.indices.data = reinterpret_cast<uint8_t*>(buffer.data());
    data.indices.length = 5;
    ASSERT_TRUE(host.jobs.Run(entries::StripToTrianglesInPlaceUInt32Job, data, GetParam()));
    // Five slots hold one whole group of three, so 1, 2, 3 becomes 1, 3, 2 while 4 and 5 stay.
    EXPECT_EQ(buffer, (std::vector<uint32_t>{1, 3, 2, 4, 5}));
  }
}

SKARP_INSTANTIATE_VARIANTS(IndexConversionTest);

}  // namespace
}  // namespace skarp::test
