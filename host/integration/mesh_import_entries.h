// The importer's choice of conversion entry, in one table: which entry
// converts a stream of a given kind, component type, normalisation and
// component count, which entries remap each index width and topology, and
// which serve skins and sparse accessors. Every entry the importer runs is
// looked up here and nowhere else.
#pragma once
#include <cstdint>
#include <string>

#include "library.h"
#include "skarp/entry.h"
#include "skarp/meshconvert.h"

namespace skarp::host::mesh_import {

enum class StreamKind : uint8_t { Position, Normal, Tangent, TexCoord, Colour, Joints, Weights };
// glTF's component types, by their byte sizes and signedness.
enum class Component : uint8_t { Int8, UInt8, Int16, UInt16, UInt32, Float };

int ComponentBytes(Component component);
const char* ComponentName(Component component);  // glTF's names: "UNSIGNED_SHORT", ...
const char* StreamKindName(StreamKind kind);

// The job-data layouts of the vertex conversions and the skinning jobs.
enum class Layout : uint8_t {
  UnsignedStrides,    // VertexUnsignedStridesJobData
  SignedStrides,      // VertexSignedStridesJobData
  StridesAfterInput,  // VertexStridesAfterInputJobData
  StrideAfterResult,  // VertexStrideAfterResultJobData
  ToPackedVector4,    // VertexToPackedVector4JobData: packed output
  Packed,             // VertexPackedJobData: packed input and output
  WidenJoints,        // WidenJointIndicesJobData
};

struct ConversionStep {
  const char* entry = nullptr;
  Layout layout = Layout::UnsignedStrides;
  int32_t sourceOffset = 0;  // bytes into the source element
};

// One row: a stream kind in one source format, and the entries that turn
// it into `outputComponents` floats (joints: four int32). Most rows are one
// step; a tangent takes two, w from a four-component entry and then x, y, z
// overwritten by the three-component mirror.
struct StreamConversion {
  StreamKind kind;
  Component component;
  bool normalized;
  int32_t components;
  int32_t outputComponents;
  ConversionStep steps[2];
  const char* scatter = nullptr;  // element converter for sparse values, when one fits
};

// nullptr when no entry serves the combination.
const StreamConversion* FindStreamConversion(StreamKind kind, Component component, bool normalized, int32_t components);
int32_t StepCount(const StreamConversion& conversion);

// Index lists into triangle lists of `outputBytes` indices.
enum class Topology : uint8_t { Triangles, Strip, Fan };
const char* TopologyName(Topology topology);
struct IndexEntries {
  const char* remap = nullptr;   // indexed triangles: reversed winding (IndexPairJobData)
  const char* widen = nullptr;   // indexed strips and fans: widening (IndexPairJobData), or
  bool copyBytes = false;        //   CopyBytesJob when the widths agree
  const char* inPlace = nullptr;  // then expanded in place (InPlaceIndicesJobData)
  const char* generate = nullptr;  // no index list (GeneratedIndicesJobData)
};
// sourceBytes 0: the primitive has no index list.
IndexEntries FindIndexEntries(Topology topology, int sourceBytes, int outputBytes);

inline constexpr const char* kSortSkinWeightsEntry = "SortAndNormalizeSkinWeightsJob";
inline constexpr const char* kMirrorMatricesEntry = "MirrorMatricesXJob";
inline constexpr const char* kCopyStridedEntry = "CopyStridedElementsJob";
inline constexpr const char* kCopyBytesEntry = "CopyBytesJob";
inline constexpr const char* kScatterEntry = "ScatterConvertedElementsJob";
const char* ReadIndexEntry(int indexBytes);  // sparse indices: 1, 2 or 4 bytes

// The one lookup of the importer's entries in the library.
JobFn Job(const char* entry, Variant variant);
template <class Fn>
Fn Direct(const char* entry, Variant variant) {
  return Library::Instance().Entry<Fn>(entry, variant);
}

// Job data of `layout` for element i at input + i * inputStride and
// result + i * outputStride (packed layouts ignore the strides they lack).
struct StepJobData {
  alignas(8) uint8_t bytes[40];
};
StepJobData MakeStepJobData(Layout layout, const void* input, int32_t inputStride, void* result, int32_t outputStride);

}  // namespace skarp::host::mesh_import
