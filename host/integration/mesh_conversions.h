// The mesh conversion entries by what they convert: every vertex
// conversion with its component type, component count, transform and
// job-data layout, and every index remap with its element sizes and shape,
// each with a filler for its job-data record. A mesh importer picks the
// entry its stream calls for from these tables; tests, fuzz targets and
// benchmarks walk them. The tables are generated from the library's own
// conversion tables, so a conversion added there appears here.
//
//   for (const VertexConversion& c : VertexConversions()) if (c.component == ComponentType::SNorm16 && ...) ...
//   VertexJobData data = MakeVertexJobData(c.layout, input, inputStride, output, 0);
//   jobs.RunParallel(c.entry.Function(), data.bytes, vertexCount, {.batch = 1024});
#pragma once
#include <cstdint>
#include <span>

#include "skarp/entry.h"
#include "skarp/meshconvert.h"
#include "typed_entries.h"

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

// A job entry whose record is one of the layouts above.
struct ConversionEntry : EntryHandle {
  JobFn Function(Variant variant = Variant::Dispatch) const { return reinterpret_cast<JobFn>(Address(variant)); }
};

struct VertexConversion {
  ConversionEntry entry;
  VertexLayout layout;
  ComponentType component;
  int components;
  VertexTransform transform;
};

// One per vertex conversion entry, in manifest order.
std::span<const VertexConversion> VertexConversions();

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
  ConversionEntry entry;
  int inSize, outSize;
  int inputs, outputs;  // per work item
  bool addsOffset;
  IndexRemapJobData (*make)(const void* input, void* result, uint32_t offset);
};

// One per index remap entry, in manifest order.
std::span<const IndexRemap> IndexRemaps();

// The offset goes where the layout keeps it, cut to the layout's width; a
// word the kernels do not read holds 0xDEADBEEF.
inline IndexRemapJobData MakeIndexRemapJobData(const IndexRemap& remap, const void* input, void* result,
                                               uint32_t offset) {
  return remap.make(input, result, offset);
}

}  // namespace skarp::host
