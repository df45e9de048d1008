// The indexed scatter: value i of a source list is converted and stored at
// the destination position that entry i of an index list names. The kernel
// knows neither type: the job data carries an index reader and an element
// converter, and the library exports one reader per index type and one
// converter per component type for the host to pick from. The converters
// apply the x-axis mirror of the three-component vertex kernels.
#include "kernel.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

template <class T>
inline T LoadUnaligned(const void* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
int32_t ReadIndex(const void* indices, int32_t position) {
  return static_cast<int32_t>(LoadUnaligned<T>(static_cast<const T*>(indices) + position));
}

enum class Coding { Float, Integer, UNorm, SNorm, UNorm32 };

// Three components of type T to (x, y, z) floats with x negated. Integer
// codings negate the integer before conversion (64-bit for 32-bit
// components), so a zero x stays +0.0; float and signed normalised codings
// flip the sign bit of the decoded x.
template <class T, Coding K>
void ConvertElement(void* destination, const void* source) {
  T v[3];
  __builtin_memcpy(v, source, sizeof v);
  float out[3];
  if constexpr (K == Coding::Float) {
    __builtin_memcpy(out, v, sizeof out);
    out[0] = -out[0];
  } else if constexpr (K == Coding::SNorm) {
    constexpr float kMax = sizeof(T) == 1 ? 127.0f : 32767.0f;
    for (int c = 0; c < 3; ++c) {
      const float value = static_cast<float>(v[c]) / kMax;
      out[c] = value < -1.0f ? -1.0f : value;
    }
    out[0] = -out[0];
  } else {
    // Wide enough to negate any component exactly.
    const int64_t x = -static_cast<int64_t>(v[0]);
    const int64_t integers[3] = {x, static_cast<int64_t>(v[1]), static_cast<int64_t>(v[2])};
    for (int c = 0; c < 3; ++c) {
      const float value = static_cast<float>(integers[c]);
      if constexpr (K == Coding::UNorm) {
        out[c] = value / (sizeof(T) == 1 ? 255.0f : 65535.0f);
      } else if constexpr (K == Coding::UNorm32) {
        out[c] = value * 0x1p-32f;
      } else {
        out[c] = value;
      }
    }
  }
  __builtin_memcpy(destination, out, sizeof out);
}

}  // namespace

// X(entry, index type)
#define SKARP_INDEX_READERS(X) \
  X(ReadIndexUInt8, uint8_t)   \
  X(ReadIndexInt8, int8_t)     \
  X(ReadIndexUInt16, uint16_t) \
  X(ReadIndexInt16, int16_t)   \
  X(ReadIndexUInt32, uint32_t)

// X(entry, component type, coding)
#define SKARP_ELEMENT_CONVERTERS(X)                  \
  X(ConvertElementFloatNegateX, float, Float)        \
  X(ConvertElementInt8NegateX, int8_t, Integer)      \
  X(ConvertElementUInt8NegateX, uint8_t, Integer)    \
  X(ConvertElementInt16NegateX, int16_t, Integer)    \
  X(ConvertElementUInt16NegateX, uint16_t, Integer)  \
  X(ConvertElementUInt32NegateX, uint32_t, Integer)  \
  X(ConvertElementUNorm8NegateX, uint8_t, UNorm)     \
  X(ConvertElementUNorm16NegateX, uint16_t, UNorm)   \
  X(ConvertElementSNorm8NegateX, int8_t, SNorm)      \
  X(ConvertElementSNorm16NegateX, int16_t, SNorm)    \
  X(ConvertElementUNorm32NegateX, uint32_t, UNorm32)

#define SKARP_INDEX_READER_ENTRY(entry, type) \
  SKARP_ENTRY(entry, int32_t, (const void* indices, int32_t position)) { return ReadIndex<type>(indices, position); }
SKARP_INDEX_READERS(SKARP_INDEX_READER_ENTRY)
#undef SKARP_INDEX_READER_ENTRY

#define SKARP_ELEMENT_CONVERTER_ENTRY(entry, type, coding)                 \
  SKARP_ENTRY(entry, void, (void* destination, const void* source)) {      \
    ConvertElement<type, Coding::coding>(destination, source);             \
  }
SKARP_ELEMENT_CONVERTERS(SKARP_ELEMENT_CONVERTER_ENTRY)
#undef SKARP_ELEMENT_CONVERTER_ENTRY

// Read the index first, convert second: that is the whole contract.
SKARP_JOB(ScatterConvertedElementsJob) {
  const auto& data = *static_cast<const ScatterConvertedElementsJobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input);
  auto* result = static_cast<uint8_t*>(data.result);
  const int64_t inputStride = data.inputByteStride, outputStride = data.outputByteStride;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int64_t position = data.readIndex(data.indices, i);
      data.convertElement(result + position * outputStride, input + i * inputStride);
    }
  });
}

SKARP_END_VARIANT
