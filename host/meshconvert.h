// Host-side catalogue of the vertex conversion family and a filler for its
// seven job-data layouts, shared by the tests and the benchmarks.
#pragma once
#include <cstdint>

#include "skarp/meshconvert.h"

namespace skarp::host {

enum class VertexLayout { A, B, C, D, DPrime, E, F };
enum class ComponentType { Float, Half, UNorm8, UNorm16, SNorm8, SNorm16, UInt8, Int8, UInt16, Int16 };
enum class VertexTransform { Keep, FlipY, NegateX, NegateXNormalize, NegateZ, NegateZNormalize, NegateYZ, ToVector4 };

struct VertexConversion {
  const char* job;
  VertexLayout layout;
  ComponentType component;
  int components;
  VertexTransform transform;
};

extern const VertexConversion kVertexConversions[47];

int ComponentSize(ComponentType type);
bool IsPlainInteger(ComponentType type);
inline int InputElementBytes(const VertexConversion& c) { return c.components * ComponentSize(c.component); }
inline int OutputComponents(const VertexConversion& c) {
  return c.transform == VertexTransform::ToVector4 ? 4 : c.components;
}
inline int OutputElementBytes(const VertexConversion& c) { return 4 * OutputComponents(c); }

// Which strides a layout carries, and whether they are signed.
bool HasInputStride(VertexLayout layout);
bool HasOutputStride(VertexLayout layout);
bool HasSignedStrides(VertexLayout layout);

// Job data of any layout, 8-byte aligned; strides go where the layout has them.
struct VertexJobData {
  alignas(8) uint8_t bytes[32];
};
VertexJobData MakeVertexJobData(VertexLayout layout, const void* input, int64_t inputStride, void* result,
                                int64_t outputStride);

}  // namespace skarp::host
