// Vertex attribute conversion and the byte copies, through the exported
// entries under both CPU variants. The expected values come from the
// decoding formulas (testing/conversion_formulas.h), element by element,
// and are compared bit for bit; gaps between strided output elements must stay
// untouched.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "integration/mesh_conversions.h"
#include "test_support.h"
#include "testing/conversion_formulas.h"

namespace skarp::test {
namespace {

using host::Bits;
using host::ComponentType;
using host::ConvertedElement;
using host::HalfToFloat;
using host::VertexConversion;
using host::VertexTransform;

// Work ranges split at odd places: a batch that divides no count used here,
// empty ranges first, and more workers than cores.
struct Split {
  // These values go straight into the options of RunParallel, so a failing split can be replayed
  // by its three numbers.
  int threads;
  int32_t batch;
  int32_t emptyRanges;
};
constexpr Split kOddSplit{3, 37, 2};
constexpr Split kTinyRanges{2, 7, 0};  // shorter than a vector step: tails only
constexpr Split kManyThreads{8, 101, 1};

// Looks a conversion up by its exported entry, so that tests naming a job get its layout and
// element sizes from the same table the sweeping tests walk. An entry missing from the table
// throws instead of returning a default. The result is a reference into that table.
const VertexConversion& Find(host::EntryHandle job) {
  for (const auto& c : host::VertexConversions()) {
    if (c.entry == job) return c;
  }
  throw std::runtime_error(job.Name());
}

// Source elements covering every code of the component type in every
// component position (all 256 or 65,536; floats: special values and
// random bit patterns), then random elements for mixed combinations.
std::vector<uint8_t> SourceElements(const VertexConversion& c, std::mt19937& rng) {
  const int n = c.components, size = host::ComponentSize(c.component);
  std::vector<uint8_t> bytes;
  // Appends the low `size` bytes of the code, lowest byte first, which is the memory order the
  // jobs read. With a size of 2, 0x2A5B becomes 5B 2A.
  auto put = [&](uint32_t code) {
    for (int b = 0; b < size; ++b) bytes.push_back(static_cast<uint8_t>(code >> (8 * b)));
  };
  if (c.component == ComponentType::Float) {
    const uint32_t specials[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                 0x7FC00000, 0xFFC00001, 0x7F800001, 0x7FA00000, 0x00000001, 0x807FFFFF,
                                 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x3EAAAAAB};
    // Every ordered pair of the 16 specials forms one element, 256 in all: even components take a,
    // odd ones take b. Each special thus meets each other one in a neighbouring component, which
    // matters to conversions that combine components, such as the normalizing ones.
    for (uint32_t a : specials) {
      for (uint32_t b : specials) {
        for (int k = 0; k < n; ++k) put(k % 2 == 0 ? a : b);
      }
    }
    for (int e = 0; e < 3000; ++e) {
      // About a third of the components are raw bit patterns, which include NaNs and extreme
      // exponents; the rest lie in an ordinary range where rounding differences would show.
      for (int k = 0; k < n; ++k) put(rng() % 3 == 0 ? rng() : Bits(std::uniform_real_distribution<float>(-4, 4)(rng)));
    }
    return bytes;
  }
  const uint32_t codes = size == 1 ? 256u : 65536u;
  for (uint32_t e = 0; e < codes; ++e) {
    // Adding a constant modulo the number of codes is a permutation, so each component position
    // still visits every code exactly once while the components of one element differ. For bytes
    // the step is 0x5B = 91: element 200 has 200 in component 0 and (200 + 91) & 255 = 35 in
    // component 1.
    for (int k = 0; k < n; ++k) put((e + k * 0x2A5Bu) & (codes - 1));
  }
  // The extra elements bring the totals to 1,255 for bytes and 66,535 for 16-bit codes, both odd,
  // so a run over the whole list cannot end on an even vector boundary.
  for (int e = 0; e < 999; ++e) {
    for (int k = 0; k < n; ++k) put(rng() & (codes - 1));
  }
  return bytes;
}

// --- running a conversion over laid-out memory --------------------------------

// A strided region: element i at base + i * stride; negative strides put
// element 0 at the high end.
struct Region {
  std::vector<uint8_t> memory;
  // Kept as an offset, not a pointer, so a copied or moved Region still addresses its own memory.
  int64_t baseOffset;
  int64_t stride;
  int elementBytes;

  Region(int64_t count, int64_t stride_, int elementBytes_, uint8_t fill) : stride(stride_), elementBytes(elementBytes_) {
    // The extra 64 bytes give 32 guard bytes on each side of the elements. Only count - 1 strides
    // are needed because the last element adds its own size. A count of zero still reserves room
    // for one element.
    const int64_t span = std::abs(stride) * (count > 0 ? count - 1 : 0) + elementBytes + 64;
    memory.assign(static_cast<size_t>(span), fill);
    // With 3 elements of 8 bytes at stride -10, the span is 20 + 8 + 64 = 92 and the base offset
    // is 20 + 32 = 52. Element 2 then starts at 32 and element 0 ends at 60, leaving 32 bytes free
    // at either end.
    baseOffset = stride < 0 ? -stride * (count > 0 ? count - 1 : 0) + 32 : 32;
  }
  uint8_t* At(int64_t i) { return memory.data() + baseOffset + i * stride; }
  uint8_t* Base() { return memory.data() + baseOffset; }
};

// Fill for output bytes that a job must leave alone. It differs from the 0x5C that pads strided
// inputs, so input padding copied into an output gap is noticed.
constexpr uint8_t kUntouched = 0xA5;

// Runs each test once per CPU variant, the test parameter. Check is the common path of the stride
// tests: it lays the elements out, runs the job, then compares values and gaps.
class VertexConversionTest : public VariantTest {
 protected:
  // Converts `elements` (packed source elements) laid out with the given
  // strides and checks every output element and every byte in between.
  void Check(const VertexConversion& c, const std::vector<uint8_t>& elements, int64_t inputStride,
             int64_t outputStride, Split split) {
    SCOPED_TRACE(std::string(c.entry.Name()) + " input stride " + std::to_string(inputStride) + " output stride " +
                 std::to_string(outputStride));
    const int inBytes = host::InputElementBytes(c), outBytes = host::OutputElementBytes(c);
    const auto count = static_cast<int64_t>(elements.size() / inBytes);
    Region input(count, inputStride, inBytes, 0x5C);
    // With a stride of zero each copy lands on the same place and the last one stays. The expected
    // values are therefore read back from this region later, not from `elements`.
    for (int64_t i = 0; i < count; ++i) std::memcpy(input.At(i), elements.data() + i * inBytes, inBytes);
    Region output(count, outputStride, outBytes, kUntouched);
    std::vector<bool> covered(output.memory.size(), false);
    auto data = host::MakeVertexJobData(c.layout, input.Base(), inputStride, output.Base(), outputStride);
    // A fatal failure here returns from Check only; the calling test carries on with its next
    // conversion.
    ASSERT_TRUE(host.jobs.RunParallel(Function(c.entry), data.bytes, static_cast<int32_t>(count),
                                 {.threads = split.threads, .batch = split.batch, .emptyRanges = split.emptyRanges}));
    int failures = 0;
    for (int64_t i = 0; i < count && failures < 5; ++i) {
      // Computed from the laid-out input after the job has run, which works because input and
      // output are separate regions here. The in-place test cannot do this and keeps its own copy
      // of the source.
      const std::vector<float> expected = ConvertedElement(c, input.At(i));
      const uint8_t* got = output.At(i);
      for (size_t k = 0; k < expected.size(); ++k) {
        uint32_t bits;
        // Copied out because a strided output element need not be aligned for a float access. The
        // comparison is on bits, since as floats a NaN never equals itself and -0 equals +0.
        std::memcpy(&bits, got + 4 * k, 4);
        if (bits != Bits(expected[k]) && failures++ < 5) {
          ADD_FAILURE() << "element " << i << " component " << k << ": got 0x" << std::hex << bits << " expected 0x"
                        << Bits(expected[k]);
        }
      }
      // Marks the element's bytes as legitimately written; whatever stays unmarked must still hold
      // the fill value.
      std::fill_n(covered.begin() + (got - output.memory.data()), outBytes, true);
    }
    for (size_t b = 0; b < output.memory.size(); ++b) {
      if (!covered[b] && output.memory[b] != kUntouched) {
        ADD_FAILURE() << "byte " << b << " outside the output elements was written";
        break;
      }
    }
  }
};

// Every code of every component type, through every member, with
// interleaved (gapped, unaligned) strides wherever the layout has them.
TEST_P(VertexConversionTest, EveryCodeMatchesTheFormulas) {
  // A fixed seed makes a failure repeat with the same elements.
  std::mt19937 rng(12);
  for (const VertexConversion& c : host::VertexConversions()) {
    const std::vector<uint8_t> elements = SourceElements(c, rng);
    const int inBytes = host::InputElementBytes(c), outBytes = host::OutputElementBytes(c);
    // Three extra bytes push most elements off any natural alignment: 12-byte elements start 15
    // bytes apart. A layout without a stride field has no way to tell the job about a gap, so it
    // must be laid out packed.
    const int64_t inputStride = host::HasInputStride(c.layout) ? inBytes + 3 : inBytes;
    const int64_t outputStride = host::HasOutputStride(c.layout) ? outBytes + 4 : outBytes;
    Check(c, elements, inputStride, outputStride, kOddSplit);
    Check(c, elements, inputStride, outputStride, kTinyRanges);
  }
}

// Packed streams take whole-vector loads and stores: the same values.
TEST_P(VertexConversionTest, PackedStridesMatchTheFormulas) {
  std::mt19937 rng(13);
  for (const VertexConversion& c : host::VertexConversions()) {
    if (!host::HasInputStride(c.layout) && !host::HasOutputStride(c.layout)) continue;  // covered above
    std::vector<uint8_t> elements = SourceElements(c, rng);
    // Caps the 65,536-code sources at 5,003 elements; the byte and float lists are shorter and
    // keep their full length.
    elements.resize(std::min<size_t>(elements.size(), 5003 * host::InputElementBytes(c)));
    Check(c, elements, host::InputElementBytes(c), host::OutputElementBytes(c), kManyThreads);
  }
}

TEST_P(VertexConversionTest, ZeroInputStrideRepeatsElementZero) {
  std::mt19937 rng(14);
  for (const VertexConversion& c : host::VertexConversions()) {
    if (!host::HasInputStride(c.layout)) continue;
    std::vector<uint8_t> elements = SourceElements(c, rng);
    // All 101 elements are written to one place, so the input ends up holding the last of them,
    // and every output element must equal its conversion.
    elements.resize(101 * host::InputElementBytes(c));
    const int64_t outputStride = host::HasOutputStride(c.layout) ? host::OutputElementBytes(c) + 8 : host::OutputElementBytes(c);
    Check(c, elements, 0, outputStride, kOddSplit);
  }
}

TEST_P(VertexConversionTest, NegativeStridesWalkDownwards) {
  std::mt19937 rng(15);
  for (const VertexConversion& c : host::VertexConversions()) {
    // Layouts with unsigned strides cannot express a downward walk; for those a large stride means
    // forward, which UnsignedStridesAreZeroExtended checks.
    if (!host::HasSignedStrides(c.layout)) continue;
    std::vector<uint8_t> elements = SourceElements(c, rng);
    elements.resize(257 * host::InputElementBytes(c));
    // Both sides walk down where the layout allows it. A 12-byte input uses stride -13 and a
    // 12-byte output -16, so the two addresses move at different rates. A layout without an output
    // stride writes upwards, packed.
    const int64_t outputStride = host::HasOutputStride(c.layout) ? -(host::OutputElementBytes(c) + 4) : host::OutputElementBytes(c);
    Check(c, elements, -(host::InputElementBytes(c) + 1), outputStride, kOddSplit);
  }
}

// Converting a stream in place is allowed (each result element overlaps
// only its own source): packed and interleaved.
TEST_P(VertexConversionTest, InPlaceStreams) {
  std::mt19937 rng(18);
  for (const VertexConversion& c : host::VertexConversions()) {
    const int bytes = host::InputElementBytes(c);
    // Only equal sizes can share a buffer: a narrower source would have its later elements
    // overwritten by earlier, wider results.
    if (bytes != host::OutputElementBytes(c)) continue;
    for (int gap : {0, 8}) {
      if (gap && !host::HasOutputStride(c.layout)) continue;
      SCOPED_TRACE(testing::Message() << c.entry.Name() << " gap " << gap);
      std::vector<uint8_t> elements = SourceElements(c, rng);
      elements.resize(1001 * bytes);
      const int stride = bytes + gap;
      std::vector<uint8_t> buffer(1001 * stride, kUntouched);
      // `elements` stays as the pristine source, because the job overwrites the buffer's copy and
      // the expected values are needed afterwards.
      for (int i = 0; i < 1001; ++i) std::memcpy(buffer.data() + i * stride, elements.data() + i * bytes, bytes);
      auto data = host::MakeVertexJobData(c.layout, buffer.data(), stride, buffer.data(), stride);
      // Several workers share the buffer, so a store reaching past its own element could destroy a
      // neighbour's source before another worker reads it.
      ASSERT_TRUE(host.jobs.RunParallel(Function(c.entry), data.bytes, 1001, {.threads = 3, .batch = 37}));
      for (int i = 0; i < 1001; ++i) {
        const std::vector<float> expected = ConvertedElement(c, elements.data() + i * bytes);
        // A byte comparison, so NaN payloads and the sign of zero count as well.
        ASSERT_EQ(0, std::memcmp(buffer.data() + i * stride, expected.data(), bytes)) << "element " << i;
        for (int g = bytes; g < stride; ++g) ASSERT_EQ(buffer[i * stride + g], kUntouched);
      }
    }
  }
}

// A uint32 stride of 2^31 or more reaches forward: element 1 sits 2 GiB
// past element 0 (only the two touched pages are ever backed).
TEST_P(VertexConversionTest, UnsignedStridesAreZeroExtended) {
  // 0x80000010 fits a uint32, but read as an int32 it is -2147483632. A job that sign-extended it
  // would look for element 1 about 2 GiB below the mapping.
  const int64_t stride = (int64_t{1} << 31) + 16;
  // The extra page holds element 1, whose eight bytes begin exactly one stride in.
  const size_t span = static_cast<size_t>(stride) + 4096;
  void* mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mapping);
  const float in[4] = {0.25f, 0.75f, 2.0f, 4.0f};
  std::memcpy(bytes, in, 8);
  std::memcpy(bytes + stride, in + 2, 8);
  float out[4] = {};
  auto data = host::MakeVertexJobData(Find(entries::ConvertVector2FloatFlipYJob).layout, bytes, stride, out, 8);
  ASSERT_TRUE(host.jobs.RunParallel(Function(entries::ConvertVector2FloatFlipYJob), data.bytes, 2));
  EXPECT_EQ(out[0], 0.25f);
  // The Y flip is 1 - y: 0.75 becomes 0.25 here, and 4 becomes -3 in the second element. X passes
  // through unchanged.
  EXPECT_EQ(out[1], 0.25f);
  EXPECT_EQ(out[2], 2.0f);
  EXPECT_EQ(out[3], -3.0f);
  munmap(mapping, span);
}

// The worked cases, written out by hand as an independent check of the
// formulas above.
TEST_P(VertexConversionTest, WorkedExamples) {
  struct Case {
    host::EntryHandle job;
    std::vector<uint8_t> element;
    std::vector<uint32_t> expected;  // bit patterns
  };
  // Writes each value as two bytes, low byte first. Negative values keep their two's complement
  // form: -32768 becomes 00 80.
  auto b16 = [](std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
    return out;
  };
  auto f32 = [](std::initializer_list<float> values) {
    std::vector<uint8_t> out;
    for (float v : values) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(Bits(v) >> (8 * b)));
    }
    return out;
  };
  // The kNaN | 0x80000000 used below is 0xFFC00000, the pattern SSE arithmetic yields for an
  // invalid operation such as 0 / 0.
  const uint32_t kOne = 0x3F800000, kMinusZero = 0x80000000, kNaN = 0x7FC00000;
  // Signed codes have one more negative value than positive: 0x80 is -128, and -128 / 127 is
  // clamped to -1, so its Y flip gives 1 - (-1) = 2 and its negation 1. Unscaled integers are not
  // clamped: Int8 -128 flips to 129. A negated zero is -0 for normalized and float sources but +0
  // for UInt8. Normalizing (1, 0, 0, 1) gives 1 / sqrt(2), 0x3F3504F3. The half NaN 0x7E01 keeps
  // its payload, shifted up 13 bits: 0x7FC02000.
  const std::vector<Case> cases = {
      {entries::ConvertVector3UInt8NegateXJob, {0, 1, 2}, {0, kOne, Bits(2.0f)}},
      {entries::ConvertVector3UNorm8NegateXJob, {0, 0, 0}, {kMinusZero, 0, 0}},
      {entries::ConvertVector3FloatNegateXJob, f32({0.0f, 1.0f, 2.0f}), {kMinusZero, kOne, Bits(2.0f)}},
      {entries::ConvertVector2UInt16FlipYJob, b16({3, 65535}), {Bits(3.0f), Bits(-65534.0f)}},
      {entries::ConvertVector2UNorm8FlipYJob, {0, 0}, {0, kOne}},
      {entries::ConvertVector2SNorm8FlipYJob, {0x80, 0x80}, {Bits(-1.0f), Bits(2.0f)}},
      {entries::ConvertVector3SNorm8NegateXJob, {0x80, 0x81, 127}, {kOne, Bits(-1.0f), kOne}},
      {entries::ConvertVector3SNorm16NegateXJob, b16({-32768, -32767, 32767}), {kOne, Bits(-1.0f), kOne}},
      {entries::ConvertVector4UNorm8Job, {255, 0, 128, 1}, {kOne, 0, Bits(128.0f / 255.0f), Bits(1.0f / 255.0f)}},
      {entries::ConvertVector4UNorm16Job, b16({65535, 0, 1, 2}), {kOne, 0, Bits(1.0f / 65535.0f), Bits(2.0f / 65535.0f)}},
      {entries::ConvertVector3SNorm8NegateXNormalizeJob, {0, 0, 0}, {kNaN | 0x80000000, kNaN | 0x80000000, kNaN | 0x80000000}},
      {entries::ConvertVector4SNorm8NegateZNormalizeJob, {127, 0, 0, 127}, {0x3F3504F3, 0, kMinusZero, 0x3F3504F3}},
      {entries::ConvertVector4HalfNegateZJob, b16({0x7C00, 0xFC00, 0x7C00, 0x7E01}),
       {0x7F800000, 0xFF800000, 0xFF800000, 0x7FC02000}},
      {entries::ConvertVector3UNorm8ToVector4Job, {255, 0, 51}, {kOne, 0, Bits(51.0f / 255.0f), kOne}},
      {entries::ConvertScalarSNorm16Job, b16({-32768}), {Bits(-1.0f)}},
      {entries::ConvertVector2Int8FlipYJob, {0x80, 0x80}, {Bits(-128.0f), Bits(129.0f)}},
  };
  // Shows that the 51 / 255 in the table rounds to the same float as the literal 0.2.
  EXPECT_EQ(Bits(51.0f / 255.0f), Bits(0.2f));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.job.Name());
    const VertexConversion& c = Find(test.job);
    // Sixteen bytes hold the largest result, four floats; shorter results leave the rest unused.
    std::vector<uint8_t> out(16, kUntouched);
    auto data = host::MakeVertexJobData(c.layout, test.element.data(), host::InputElementBytes(c), out.data(),
                                        host::OutputElementBytes(c));
    ASSERT_TRUE(host.jobs.RunParallel(Function(c.entry), data.bytes, 1));
    for (size_t k = 0; k < test.expected.size(); ++k) {
      uint32_t bits;
      std::memcpy(&bits, out.data() + 4 * k, 4);
      // The zero vector's NaN is the processor's default NaN.
      EXPECT_EQ(bits, test.expected[k]) << "component " << k;
    }
  }
}

// All 65,536 halves through each half kernel, in every component
// position, against F16C itself (signed zeros, subnormals, infinities,
// NaN payloads).
TEST_P(VertexConversionTest, EveryHalfEqualsF16C) {
  // The Y flip is not a plain sign change, so the two-component kernel carries -1 here and is
  // handled separately in the comparison loop.
  const struct {
    host::EntryHandle job;
    int components;
    int negated;  // component whose sign flips, or -1
  } kernels[] = {{entries::ConvertVector2HalfFlipYJob, 2, -1}, {entries::ConvertVector3HalfNegateXJob, 3, 0},
                 {entries::ConvertVector4HalfNegateZJob, 4, 2}};
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.job.Name());
    const int n = kernel.components;
    std::vector<uint16_t> in(65536 * n);
    for (uint32_t h = 0; h < 65536; ++h) {
      // The cast wraps modulo 65,536, so every position sees each half once, in a different order.
      // For h = 65000 and k = 1 the sum 69099 wraps to 3563.
      for (int k = 0; k < n; ++k) in[h * n + k] = static_cast<uint16_t>(h + 4099 * k);
    }
    std::vector<float> out(65536 * n);
    auto data = host::MakeVertexJobData(Find(kernel.job).layout, in.data(), 2 * n, out.data(), 4 * n);
    ASSERT_TRUE(host.jobs.RunParallel(Function(kernel.job), data.bytes, 65536, {.threads = 3, .batch = 1001}));
    int failures = 0;
    for (size_t i = 0; i < in.size() && failures < 5; ++i) {
      const int k = static_cast<int>(i % n);
      float expected = HalfToFloat(in[i]);
      // Unary minus flips the sign of zeros, infinities and NaNs too, where subtracting from zero
      // would turn +0 into +0 again.
      if (k == kernel.negated) expected = -expected;
      // Only the two-component kernel flips Y. A NaN passes through the subtraction with its
      // payload, so the bit comparison holds for NaNs as well.
      if (n == 2 && k == 1) expected = 1.0f - expected;
      if (Bits(out[i]) != Bits(expected)) {
        ++failures;
        ADD_FAILURE() << "half 0x" << std::hex << in[i] << ": 0x" << Bits(out[i]) << " vs 0x" << Bits(expected);
      }
    }
  }
}

// The variants are compared directly under every MXCSR rounding mode and
// with flush-to-zero and denormals-are-zero on: the AVX2 variant's faster
// quotient is only used in round-to-nearest and must never show. The jobs
// run on this thread, whose control register is the one set here.
TEST(VertexConversionVariants, AgreeInEveryRoundingMode) {
  // The variable and the namespace share a name: lookup before `::` ignores variables, so `host::`
  // still means the namespace while `host.` means this object.
  TestHost& host = TheHost();
  if (!host.library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(17);
  const unsigned saved = _mm_getcsr();
  for (const VertexConversion& c : host::VertexConversions()) {
    const std::vector<uint8_t> elements = SourceElements(c, rng);
    const auto count = static_cast<int32_t>(elements.size() / host::InputElementBytes(c));
    // The first four values set the rounding bits to nearest, down, up and toward zero. The last
    // sets flush-to-zero (0x8000) and denormals-are-zero (0x0040) with rounding to nearest. The
    // 0x1F80 added below keeps all floating-point exceptions masked, as in the default register
    // value; otherwise the special inputs could trap.
    for (unsigned mode : {0x0000u, 0x2000u, 0x4000u, 0x6000u, 0x8040u}) {
      SCOPED_TRACE(testing::Message() << c.entry.Name() << " MXCSR 0x" << std::hex << (0x1F80u | mode));
      std::vector<uint8_t> results[2];
      for (int v = 0; v < 2; ++v) {
        results[v].assign(static_cast<size_t>(count) * host::OutputElementBytes(c), 0);
        auto data = host::MakeVertexJobData(c.layout, elements.data(), host::InputElementBytes(c),
                                            results[v].data(), host::OutputElementBytes(c));
        // The function is fetched for each variant and called directly, not through the job
        // system, since a worker thread would have its own control register.
        const JobFn job = c.entry.Function(v == 0 ? Variant::Sse2 : Variant::Avx2);
        host::WorkRanges ranges{};
        ranges.count = count;
        // An odd batch size leaves tail elements after the vector steps in each full batch, so
        // vector and tail code both run in every mode.
        ranges.batch = 29;
        // The mode is set just around the call and restored at once, so source generation,
        // allocation and the test framework run under the thread's usual settings.
        _mm_setcsr(0x1F80u | mode);
        job(data.bytes, nullptr, nullptr, &ranges, 0);
        _mm_setcsr(saved);
      }
      // No formula is involved: the SSE2 output is the reference, byte for byte, in whichever mode
      // is set.
      ASSERT_EQ(results[0], results[1]);
    }
  }
}

// --- raw copies ------------------------------------------------------------------

TEST_P(VertexConversionTest, CopyStridedElementsMovesEachElement) {
  std::mt19937 rng(16);
  for (uint32_t size : {1u, 3u, 4u, 8u, 12u, 16u, 20u}) {
    for (uint32_t gap : {0u, 5u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " gap " << gap);
      const int32_t count = 777;
      // The input stride is always one byte wider than the output's, so the job cannot pass by
      // copying one contiguous block. With size 3 and no gap, element 1 is read at byte 4 and
      // written at byte 3.
      const uint32_t inStride = size + gap + 1, outStride = size + gap;
      // The 16 bytes after the last output element catch a wide store that runs over the end.
      std::vector<uint8_t> input(inStride * count), output(outStride * count + 16, kUntouched);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      CopyStridedElementsJobData data{inStride, outStride, size, 0, input.data(), output.data()};
      ASSERT_TRUE(host.jobs.Run(entries::CopyStridedElementsJob, data, count, {.threads = 3, .batch = 7, .emptyRanges = 2, .variant = GetParam()}));
      for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, std::memcmp(output.data() + i * outStride, input.data() + i * inStride, size)) << i;
        for (uint32_t g = size; g < outStride; ++g) ASSERT_EQ(output[i * outStride + g], kUntouched);
      }
      for (size_t b = outStride * count; b < output.size(); ++b) ASSERT_EQ(output[b], kUntouched);
    }
  }
}

TEST_P(VertexConversionTest, CopyBytesCopiesExactlyTheCount) {
  std::vector<uint8_t> source(1000), destination(1010, kUntouched);
  // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by a few bytes cannot match.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
  // Zero must leave the destination entirely alone, one is the smallest real copy, and 999 is odd
  // and one short of the source, so copying the whole source or rounding the count up to a word
  // shows.
  for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{999}}) {
    // Refilled for each count, or the bytes left by the previous copy would fail the tail check or
    // hide a missing write.
    std::fill(destination.begin(), destination.end(), kUntouched);
    CopyBytesJobData data{count, source.data(), destination.data()};
    ASSERT_TRUE(host.jobs.Run(entries::CopyBytesJob, data, GetParam()));
    EXPECT_EQ(0, std::memcmp(destination.data(), source.data(), count));
    for (size_t b = count; b < destination.size(); ++b) ASSERT_EQ(destination[b], kUntouched) << count;
  }
}

// Supplies the variants to the TEST_P cases. The rounding-mode test is a plain TEST and picks both
// variants itself.
SKARP_INSTANTIATE_VARIANTS(VertexConversionTest);

}  // namespace
}  // namespace skarp::test
