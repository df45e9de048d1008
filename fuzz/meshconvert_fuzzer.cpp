// The vertex and index conversion jobs against scalar references, on every
// CPU variant. Outputs sit in guarded buffers: every byte outside the
// result elements must keep its fill.
//
// Input (read with FuzzedDataProvider): vertex conversion or index remap,
// the job, strides, the worker split, then the source bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "meshconvert.h"
#include "skarp/meshconvert.h"

using namespace skarp;
using namespace skarp::fuzz;
using host::ComponentType;
using host::VertexConversion;
using host::VertexTransform;

namespace {

constexpr uint8_t kUntouched = 0xA5;

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

__attribute__((target("f16c"))) float HalfByF16C(uint16_t h) { return _cvtsh_ss(h); }

// F16C where the processor has it; else by the bits (a finite half is
// m * 2^-24 exactly, and F16C quiets signalling NaNs).
float HalfToFloat(uint16_t h) {
  static const bool f16c = [] {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
  }();
  if (f16c) return HalfByF16C(h);
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31, exponent = (h >> 10) & 31, mantissa = h & 1023;
  uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7F800000u | mantissa << 13 | (mantissa ? 0x00400000u : 0);
  } else if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    bits = sign | Bits(magnitude);
  } else {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float DecodeFloatCoded(ComponentType type, const uint8_t* p) {
  uint16_t u16;
  int16_t s16;
  std::memcpy(&u16, p, 2);
  std::memcpy(&s16, p, 2);
  switch (type) {
    case ComponentType::Float: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case ComponentType::Half: return HalfToFloat(u16);
    case ComponentType::UNorm8: return static_cast<float>(p[0]) / 255.0f;
    case ComponentType::UNorm16: return static_cast<float>(u16) / 65535.0f;
    case ComponentType::SNorm8: return std::max(static_cast<float>(static_cast<int8_t>(p[0])) / 127.0f, -1.0f);
    case ComponentType::SNorm16: return std::max(static_cast<float>(s16) / 32767.0f, -1.0f);
    case ComponentType::UInt8: return p[0];
    case ComponentType::Int8: return static_cast<int8_t>(p[0]);
    case ComponentType::UInt16: return u16;
    case ComponentType::Int16: return s16;
  }
  return 0;
}

// The output element of one source element, by the decoding formulas.
std::vector<float> Expected(const VertexConversion& c, const uint8_t* element) {
  const int n = c.components, size = host::ComponentSize(c.component);
  std::vector<float> out(host::OutputComponents(c));
  const VertexTransform t = c.transform;
  if (host::IsPlainInteger(c.component)) {
    int32_t v[4] = {};
    for (int k = 0; k < n; ++k) v[k] = static_cast<int32_t>(DecodeFloatCoded(c.component, element + k * size));
    if (t == VertexTransform::NegateX) v[0] = -v[0];
    if (t == VertexTransform::FlipY) v[1] = 1 - v[1];
    for (int k = 0; k < n; ++k) out[k] = static_cast<float>(v[k]);
    return out;
  }
  float f[4] = {};
  for (int k = 0; k < n; ++k) f[k] = DecodeFloatCoded(c.component, element + k * size);
  if (t == VertexTransform::NegateX || t == VertexTransform::NegateXNormalize) f[0] = -f[0];
  if (t == VertexTransform::NegateZ || t == VertexTransform::NegateZNormalize) f[2] = -f[2];
  if (t == VertexTransform::NegateYZ) f[1] = -f[1], f[2] = -f[2];
  if (t == VertexTransform::NegateXNormalize) {
    const float r = 1.0f / std::sqrt((f[0] * f[0] + f[1] * f[1]) + f[2] * f[2]);
    for (int k = 0; k < 3; ++k) f[k] = f[k] * r;
  }
  if (t == VertexTransform::NegateZNormalize) {
    const float r = 1.0f / std::sqrt((f[0] * f[0] + f[1] * f[1]) + (f[2] * f[2] + f[3] * f[3]));
    for (int k = 0; k < 4; ++k) f[k] = f[k] * r;
  }
  if (t == VertexTransform::FlipY) f[1] = 1.0f - f[1];
  for (int k = 0; k < n; ++k) out[k] = f[k];
  if (t == VertexTransform::ToVector4) out[3] = 1.0f;
  return out;
}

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

void FuzzVertexConversion(Host& host, FuzzedDataProvider& in) {
  const VertexConversion& c = host::kVertexConversions[in.ConsumeIntegralInRange(0, host::kVertexConversionCount - 1)];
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
  const host::ParallelOptions options{.threads = in.ConsumeIntegralInRange(1, 3),
                                      .batch = in.ConsumeIntegralInRange(1, 70),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  const std::vector<uint8_t> elements = in.ConsumeRemainingBytes<uint8_t>();
  const int64_t count = static_cast<int64_t>(std::min<size_t>(elements.size() / inBytes, 4000));
  Region input(count, inputStride, inBytes, 0x5C);
  for (int64_t i = count - 1; i >= 0; --i) std::memcpy(input.At(i), elements.data() + i * inBytes, inBytes);
  for (Variant variant : Variants()) {
    Region output(count, outputStride, outBytes, kUntouched);
    std::vector<bool> covered(output.memory.size(), false);
    auto data = host::MakeVertexJobData(c.layout, input.At(0), inputStride, output.At(0), outputStride);
    FUZZ_CHECK(host.RunParallel(host.Entry<JobFn>(c.job, variant), data.bytes, static_cast<int32_t>(count), options));
    for (int64_t i = 0; i < count; ++i) {
      const std::vector<float> expected = Expected(c, input.At(i));
      const uint8_t* got = output.At(i);
      for (size_t k = 0; k < expected.size(); ++k) {
        uint32_t bits;
        std::memcpy(&bits, got + 4 * k, 4);
        if (bits != Bits(expected[k])) {
          std::fprintf(stderr, "%s (%s) element %lld component %zu: 0x%08x, expected 0x%08x\n", c.job,
                       host::VariantName(variant), static_cast<long long>(i), k, bits, Bits(expected[k]));
          FUZZ_CHECK(!"element matches the formula");
        }
      }
      std::fill_n(covered.begin() + (got - output.memory.data()), outBytes, true);
    }
    for (size_t b = 0; b < output.memory.size(); ++b) FUZZ_CHECK(covered[b] || output.memory[b] == kUntouched);
  }
}

// --- index remaps: widening, reversed winding, quads ---------------------------

using Remap = host::IndexRemap;
constexpr const auto& kRemaps = host::kIndexRemaps;

void FuzzRemap(Host& host, FuzzedDataProvider& in) {
  const Remap& r = kRemaps[in.ConsumeIntegralInRange<size_t>(0, std::size(kRemaps) - 1)];
  const uint32_t offset = r.addsOffset ? in.ConsumeIntegral<uint32_t>() : 0;
  const host::ParallelOptions options{.threads = in.ConsumeIntegralInRange(1, 3),
                                      .batch = in.ConsumeIntegralInRange(1, 70),
                                      .emptyRanges = in.ConsumeIntegralInRange(0, 2)};
  std::vector<uint8_t> input = in.ConsumeRemainingBytes<uint8_t>();
  const auto items = static_cast<int32_t>(std::min<size_t>(input.size() / (r.inputs * r.inSize), 4000));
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
    FUZZ_CHECK(host.RunParallel(host.Entry<JobFn>(r.job, variant), data.data(), items, options));
    for (size_t i = 0; i < expected.size(); ++i) {
      uint64_t got = 0;
      std::memcpy(&got, result.data() + 16 + i * r.outSize, r.outSize);
      if (got != expected[i]) {
        std::fprintf(stderr, "%s (%s) position %zu: %llu, expected %llu\n", r.job, host::VariantName(variant), i,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected[i]));
        FUZZ_CHECK(!"index matches the formula");
      }
    }
    for (size_t b = 0; b < 16; ++b) FUZZ_CHECK(result[b] == kUntouched && result[result.size() - 1 - b] == kUntouched);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Host& host = Host::Instance();
  FuzzedDataProvider in(bytes, size);
  if (in.ConsumeIntegralInRange(0, 3) == 0) FuzzRemap(host, in);
  else FuzzVertexConversion(host, in);
  Settle(host);
  return 0;
}
