// Host-side catalogues of the vertex conversion family and of the index
// remaps, with fillers for their job-data layouts, shared by the tests, the
// fuzz targets and the benchmarks.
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

// The index remaps (widening, reversed winding, quads): element sizes in
// bytes, indices read and written per work item, and where the layout keeps
// its index offset (none; 16 bits at byte 36; 16 bits at byte 32; 32 bits at
// byte 32).
enum class IndexOffset { None, P16, P16Q, P32 };

struct IndexRemap {
  const char* job;
  int inSize, outSize;
  int inputs, outputs;  // per work item
  IndexOffset offset;
};

extern const IndexRemap kIndexRemaps[12];

struct IndexRemapJobData {
  alignas(8) uint8_t bytes[40];
  uint8_t* data() { return bytes; }
};
// The offset goes where the layout keeps it; a P16 layout's unread word is
// filled with 0xDEADBEEF.
IndexRemapJobData MakeIndexRemapJobData(const IndexRemap& remap, const void* input, void* result, uint32_t offset);

}  // namespace skarp::host
