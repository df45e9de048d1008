// The importer's choice of conversion entry, in one table: which of the
// kit's vertex conversions (mesh_conversions.h) converts a stream of a
// given kind, component type, normalisation and component count, which
// index remaps and generators serve each index width and topology, and
// which entries serve skins and sparse accessors. Every entry the importer
// runs is chosen here and nowhere else.
#pragma once
#include <cstdint>

#include "entries.h"
#include "mesh_conversions.h"
#include "skarp/meshconvert.h"

namespace skarp::host::mesh_import {

enum class StreamKind : uint8_t { Position, Normal, Tangent, TexCoord, Colour, Joints, Weights };
// glTF's component types, by their byte sizes and signedness.
enum class Component : uint8_t { Int8, UInt8, Int16, UInt16, UInt32, Float };

int ComponentBytes(Component component);
const char* ComponentName(Component component);  // glTF's names: "UNSIGNED_SHORT", ...

// A vertex conversion by what it does; the kit's table has the entry.
struct ConversionStep {
  ComponentType component;
  int components;
  VertexTransform transform;
};

// One row: a stream kind in one source format, and what turns it into
// `outputComponents` floats (joints: four int32). Most rows are one step;
// a tangent takes two, w from a four-component conversion and then x, y, z
// overwritten by the three-component mirror. Joints are widened by their
// own entry; sparse values go through an element converter where one fits.
struct StreamConversion {
  StreamKind kind;
  Component component;
  bool normalized;
  int32_t components;
  int32_t outputComponents;
  int32_t stepCount;
  ConversionStep steps[2];
  const ParallelJob<WidenJointIndicesJobData>* widen = nullptr;
  const DirectCall<ConvertElementFn>* scatter = nullptr;
};

// nullptr when no entry serves the combination.
const StreamConversion* FindStreamConversion(StreamKind kind, Component component, bool normalized, int32_t components);

// The kit's vertex conversion for a step: one that reads a strided source
// if there is one, and writes a strided result unless `packedResult` (the
// result's stride is its element size) lets a packed one do. nullptr when
// the library has none.
const VertexConversion* StepConversion(const ConversionStep& step, bool packedResult);

// Index lists into triangle lists of `outputBytes` indices.
enum class Topology : uint8_t { Triangles, Strip, Fan };
const char* TopologyName(Topology topology);
struct IndexEntries {
  const IndexRemap* remap = nullptr;  // indexed triangles: reversed winding
  const IndexRemap* widen = nullptr;  // indexed strips and fans: widened, or
  bool copyBytes = false;             //   copied (CopyBytesJob) when the widths agree,
  const SingleJob<InPlaceIndicesJobData>* inPlace = nullptr;  // then expanded in place
  const ParallelJob<GeneratedIndicesJobData>* generate = nullptr;  // no index list
};
// sourceBytes 0: the primitive has no index list.
IndexEntries FindIndexEntries(Topology topology, int sourceBytes, int outputBytes);

// Sparse indices of 1, 2 or 4 bytes.
const DirectCall<ReadIndexFn>& ReadIndexEntry(int indexBytes);

}  // namespace skarp::host::mesh_import
