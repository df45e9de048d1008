// Host-side catalogues of the vertex conversion family and of the index
// remaps, expanded from meshconvert/vertex_conversions.def and
// meshconvert/index_conversions.def, with fillers for their job-data
// layouts; shared by the tests, the fuzz targets and the benchmarks.
#pragma once
#include <cstdint>

#include "skarp/meshconvert.h"

namespace skarp::host {

enum class ComponentType { Float, Half, UNorm8, UNorm16, SNorm8, SNorm16, UInt8, Int8, UInt16, Int16 };
enum class VertexTransform { Keep, FlipY, NegateX, NegateXNormalize, NegateZ, NegateZNormalize, NegateYZ, ToVector4 };

// Job data of any vertex layout, 8-byte aligned.
struct VertexJobData {
  alignas(8) uint8_t bytes[32];
};

// One of the Vertex*JobData records of skarp/meshconvert.h, as read off the
// record itself: which strides it has, whether they are signed, and how to
// fill it.
struct VertexLayout {
  bool inputStride;    // else the input is packed
  bool outputStride;   // else the output is packed
  bool signedStrides;  // int32 strides, sign-extended; else uint32, zero-extended
  VertexJobData (*make)(const void* input, int64_t inputStride, void* result, int64_t outputStride);
};

struct VertexConversion {
  const char* job;
  VertexLayout layout;
  ComponentType component;
  int components;
  VertexTransform transform;
};

// One per row of the table.
inline constexpr int kVertexConversionCount = 0
#define SKARP_VERTEX_CONVERSION(...) +1
#include "../../meshconvert/vertex_conversions.def"
#undef SKARP_VERTEX_CONVERSION
    ;
extern const VertexConversion kVertexConversions[kVertexConversionCount];

int ComponentSize(ComponentType type);
bool IsPlainInteger(ComponentType type);
inline int InputElementBytes(const VertexConversion& c) { return c.components * ComponentSize(c.component); }
inline int OutputComponents(const VertexConversion& c) {
  return c.transform == VertexTransform::ToVector4 ? 4 : c.components;
}
inline int OutputElementBytes(const VertexConversion& c) { return 4 * OutputComponents(c); }

inline bool HasInputStride(const VertexLayout& layout) { return layout.inputStride; }
inline bool HasOutputStride(const VertexLayout& layout) { return layout.outputStride; }
inline bool HasSignedStrides(const VertexLayout& layout) { return layout.signedStrides; }

// Strides go where the layout has them; a word the kernels do not read
// holds 0xDEADBEEF.
inline VertexJobData MakeVertexJobData(const VertexLayout& layout, const void* input, int64_t inputStride,
                                       void* result, int64_t outputStride) {
  return layout.make(input, inputStride, result, outputStride);
}

// The index remaps (widening, reversed winding, quads): element sizes in
// bytes, indices read and written per work item, and whether the layout
// carries an index offset.
struct IndexRemapJobData {
  alignas(8) uint8_t bytes[40];
  uint8_t* data() { return bytes; }
};

struct IndexRemap {
  const char* job;
  int inSize, outSize;
  int inputs, outputs;  // per work item
  bool addsOffset;
  IndexRemapJobData (*make)(const void* input, void* result, uint32_t offset);
};

inline constexpr int kIndexRemapCount = 0
#define SKARP_INDEX_REMAP(...) +1
#include "../../meshconvert/index_conversions.def"
#undef SKARP_INDEX_REMAP
    ;
extern const IndexRemap kIndexRemaps[kIndexRemapCount];

// The offset goes where the layout keeps it, cut to the layout's width; a
// word the kernels do not read holds 0xDEADBEEF.
inline IndexRemapJobData MakeIndexRemapJobData(const IndexRemap& remap, const void* input, void* result,
                                               uint32_t offset) {
  return remap.make(input, result, offset);
}

}  // namespace skarp::host
