// The vertex and index conversion jobs against scalar references, on every
// CPU variant. Outputs sit in guarded buffers: every byte outside the
// result elements must keep its fill.
//
// Input (read with FuzzedDataProvider): vertex conversion or index remap,
// the job, strides, the worker split, then the source bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "integration/mesh_conversions.h"
#include "skarp/meshconvert.h"
#include "testing/conversion_formulas.h"

using namespace skarp;
using namespace skarp::fuzz;
using host::Bits;
using host::ComponentType;
using host::ConvertedElement;
using host::VertexConversion;
using host::VertexTransform;

namespace {

constexpr uint8_t kUntouched = 0xA5;
// Elements per input: enough to cross every block of the kernels' wide
// paths; more only slows every execution down.
constexpr size_t kMaxElements = 300;

// A strided region of `count` elements with 32 guard bytes on both sides;
// a negative stride puts element 0 at the high end.
struct Region {
  std::vector<uint8_t> memory;
  int64_t base, stride;
  Region(int64_t count, int64_t stride_, int elementBytes, uint8_t fill) : stride(stride_) {
    const int64_t reach = std::abs(stride) * std::max<int64_t>(count - 1, 0);
    memory.assign(static_cast<size_t>(reach + elementBytes + 64), fill);
    base = (stride < 0 ? reach : 0) + 32;
  }
  uint8_t* At(int64_t i) { return memory.data() + base + i * stride; }
};

// Whether every byte still holds the fill.
bool Untouched(const std::vector<uint8_t>& bytes) {
  static std::vector<uint8_t> fill;
  if (fill.size() < bytes.size()) fill.assign(bytes.size(), kUntouched);
  return std::memcmp(bytes.data(), fill.data(), bytes.size()) == 0;
}

void FuzzVertexConversion(TestHost& host, FuzzedDataProvider& in) {
  const std::span<const VertexConversion> conversions = host::VertexConversions();
  const size_t index = in.ConsumeIntegralInRange<size_t>(0, conversions.size() - 1);
  const VertexConversion& c = conversions[index];
  const int inBytes = host::InputElementBytes(c), outBytes = host::OutputElementBytes(c);
  const bool signedStrides = host::HasSignedStrides(c.layout);
  // Packed, or gapped (and unaligned) by up to 9 bytes; downwards where the
  // layout's strides are signed; a zero input stride repeats element 0.
  int64_t inputStride = inBytes, outputStride = outBytes;
  if (host::HasInputStride(c.layout)) {
    const int gap = in.ConsumeIntegralInRange(-1, 9);
    inputStride = gap < 0 ? 0 : inBytes + gap;
    if (signedStrides && in.ConsumeBool()) inputStride = -inputStride;
  }
  if (host::HasOutputStride(c.layout)) {
    outputStride = outBytes + 4 * in.ConsumeIntegralInRange(0, 2) + in.ConsumeIntegralInRange(0, 3);
    if (signedStrides && in.ConsumeBool()) outputStride = -outputStride;
  }
  const host::ParallelOptions options{.threads = Workers(in),
                                      .batch = in.ConsumeIntegralInRange(1, 70),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  const std::vector<uint8_t> elements = in.ConsumeRemainingBytes<uint8_t>();
  const int64_t count = static_cast<int64_t>(std::min<size_t>(elements.size() / inBytes, kMaxElements));
  Region input(count, inputStride, inBytes, 0x5C);
  for (int64_t i = count - 1; i >= 0; --i) std::memcpy(input.At(i), elements.data() + i * inBytes, inBytes);
  // The formulas' results, once for both variants: component k of element i
  // at i * components + k.
  std::vector<uint32_t> expected;
  for (int64_t i = 0; i < count; ++i) {
    for (float f : ConvertedElement(c, input.At(i))) expected.push_back(Bits(f));
  }
  const size_t components = count > 0 ? expected.size() / count : 0;
  for (Variant variant : Variants()) {
    Region output(count, outputStride, outBytes, kUntouched);
    auto data = host::MakeVertexJobData(c.layout, input.At(0), inputStride, output.At(0), outputStride);
    FUZZ_CHECK(host.jobs.RunParallel(c.entry.Function(variant), data.bytes,
                                     static_cast<int32_t>(count), options));
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t* got = output.At(i);
      for (size_t k = 0; k < components; ++k) {
        uint32_t bits;
        std::memcpy(&bits, got + 4 * k, 4);
        const uint32_t want = expected[i * components + k];
        if (bits != want) {
          std::fprintf(stderr, "%s (%s) element %lld component %zu: 0x%08x, expected 0x%08x\n", c.entry.Name(),
                       host::VariantName(variant), static_cast<long long>(i), k, bits, want);
          FUZZ_CHECK(!"element matches the formula");
        }
      }
      // Checked: back to the fill, so that one comparison finds any byte
      // written outside the elements (they never overlap).
      std::memset(output.At(i), kUntouched, outBytes);
    }
    FUZZ_CHECK(Untouched(output.memory));
  }
}

// --- index remaps: widening, reversed winding, quads ---------------------------

using Remap = host::IndexRemap;

void FuzzRemap(TestHost& host, FuzzedDataProvider& in) {
  const std::span<const Remap> remaps = host::IndexRemaps();
  const Remap& r = remaps[in.ConsumeIntegralInRange<size_t>(0, remaps.size() - 1)];
  const uint32_t offset = r.addsOffset ? in.ConsumeIntegral<uint32_t>() : 0;
  const host::ParallelOptions options{.threads = Workers(in),
                                      .batch = in.ConsumeIntegralInRange(1, 70),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  std::vector<uint8_t> input = in.ConsumeRemainingBytes<uint8_t>();
  const auto items = static_cast<int32_t>(std::min<size_t>(input.size() / (r.inputs * r.inSize), kMaxElements));
  input.resize(static_cast<size_t>(items) * r.inputs * r.inSize);
  input.shrink_to_fit();  // reads past the end reach ASan's redzone
  static const int kTriangle[] = {0, 2, 1}, kQuad[] = {0, 2, 1, 2, 0, 3};
  const int* order = r.outputs == 6 ? kQuad : kTriangle;
  const uint64_t mask = r.outSize == 2 ? 0xFFFF : 0xFFFFFFFF;
  std::vector<uint64_t> expected;
  for (int32_t item = 0; item < items; ++item) {
    for (int j = 0; j < r.outputs; ++j) {
      uint64_t v = 0;
      std::memcpy(&v, input.data() + (item * r.inputs + order[j]) * r.inSize, r.inSize);
      expected.push_back((v + offset) & mask);
    }
  }
  for (Variant variant : Variants()) {
    std::vector<uint8_t> result(expected.size() * r.outSize + 32, kUntouched);
    host::IndexRemapJobData data = host::MakeIndexRemapJobData(r, input.data(), result.data() + 16, offset);
    FUZZ_CHECK(host.jobs.RunParallel(r.entry.Function(variant), data.data(), items, options));
    for (size_t i = 0; i < expected.size(); ++i) {
      uint64_t got = 0;
      std::memcpy(&got, result.data() + 16 + i * r.outSize, r.outSize);
      if (got != expected[i]) {
        std::fprintf(stderr, "%s (%s) position %zu: %llu, expected %llu\n", r.entry.Name(), host::VariantName(variant), i,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected[i]));
        FUZZ_CHECK(!"index matches the formula");
      }
    }
    for (size_t b = 0; b < 16; ++b) FUZZ_CHECK(result[b] == kUntouched && result[result.size() - 1 - b] == kUntouched);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  TestHost& host = TestHost::Instance();
  InputBegins(bytes, size);
  FuzzedDataProvider in(bytes, size);
  if (in.ConsumeIntegralInRange(0, 3) == 0) FuzzRemap(host, in);
  else FuzzVertexConversion(host, in);
  Settle(host);
  return 0;
}
