#include "mesh_import_entries.h"

namespace skarp::host::mesh_import {

namespace {

using enum StreamKind;
using enum Component;
using CT = ComponentType;
using VT = VertexTransform;

constexpr ConversionStep Step(CT component, int components, VT transform) { return {component, components, transform}; }
constexpr ConversionStep kNone = {CT::Float, 0, VT::Keep};

// The engine mirrors the file along x and flips texture rows, so positions,
// normals and tangents take the NegateX conversions, texture coordinates
// the FlipY ones; quantised normals and tangents are renormalised. A
// tangent's w keeps its sign: the mirror and the row flip each reverse the
// frame's handedness, and together they cancel. No conversion negates x
// alone of four components (the NegateZ ones mirror along z, and their
// normalising forms would rescale w too), so a tangent's w comes from a
// four-component conversion that leaves w as it is (Keep, or NegateYZ for
// the normalised integers, which have no Keep), and its x, y, z are then
// overwritten by the three-component mirror. Colours and weights are
// decoded unchanged; joints are widened to int32.
constexpr StreamConversion kConversions[] = {
    {Position, Float, false, 3, 3, 1, {Step(CT::Float, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementFloatNegateX},
    {Position, Int8, false, 3, 3, 1, {Step(CT::Int8, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementInt8NegateX},
    {Position, UInt8, false, 3, 3, 1, {Step(CT::UInt8, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementUInt8NegateX},
    {Position, Int16, false, 3, 3, 1, {Step(CT::Int16, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementInt16NegateX},
    {Position, UInt16, false, 3, 3, 1, {Step(CT::UInt16, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementUInt16NegateX},
    {Position, Int8, true, 3, 3, 1, {Step(CT::SNorm8, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementSNorm8NegateX},
    {Position, UInt8, true, 3, 3, 1, {Step(CT::UNorm8, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementUNorm8NegateX},
    {Position, Int16, true, 3, 3, 1, {Step(CT::SNorm16, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementSNorm16NegateX},
    {Position, UInt16, true, 3, 3, 1, {Step(CT::UNorm16, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementUNorm16NegateX},
    {Normal, Float, false, 3, 3, 1, {Step(CT::Float, 3, VT::NegateX), kNone}, nullptr, &entries::ConvertElementFloatNegateX},
    {Normal, Int8, true, 3, 3, 1, {Step(CT::SNorm8, 3, VT::NegateXNormalize), kNone}},
    {Normal, Int16, true, 3, 3, 1, {Step(CT::SNorm16, 3, VT::NegateXNormalize), kNone}},
    {Tangent, Float, false, 4, 4, 2, {Step(CT::Float, 4, VT::Keep), Step(CT::Float, 3, VT::NegateX)}},
    {Tangent, Int8, true, 4, 4, 2, {Step(CT::SNorm8, 4, VT::NegateYZ), Step(CT::SNorm8, 3, VT::NegateXNormalize)}},
    {Tangent, Int16, true, 4, 4, 2, {Step(CT::SNorm16, 4, VT::NegateYZ), Step(CT::SNorm16, 3, VT::NegateXNormalize)}},
    {TexCoord, Float, false, 2, 2, 1, {Step(CT::Float, 2, VT::FlipY), kNone}},
    {TexCoord, UInt8, true, 2, 2, 1, {Step(CT::UNorm8, 2, VT::FlipY), kNone}},
    {TexCoord, UInt16, true, 2, 2, 1, {Step(CT::UNorm16, 2, VT::FlipY), kNone}},
    {TexCoord, Int8, true, 2, 2, 1, {Step(CT::SNorm8, 2, VT::FlipY), kNone}},
    {TexCoord, Int16, true, 2, 2, 1, {Step(CT::SNorm16, 2, VT::FlipY), kNone}},
    {TexCoord, UInt8, false, 2, 2, 1, {Step(CT::UInt8, 2, VT::FlipY), kNone}},
    {TexCoord, Int8, false, 2, 2, 1, {Step(CT::Int8, 2, VT::FlipY), kNone}},
    {TexCoord, UInt16, false, 2, 2, 1, {Step(CT::UInt16, 2, VT::FlipY), kNone}},
    {TexCoord, Int16, false, 2, 2, 1, {Step(CT::Int16, 2, VT::FlipY), kNone}},
    {Colour, Float, false, 3, 4, 1, {Step(CT::Float, 3, VT::ToVector4), kNone}},
    {Colour, UInt8, true, 3, 4, 1, {Step(CT::UNorm8, 3, VT::ToVector4), kNone}},
    {Colour, UInt16, true, 3, 4, 1, {Step(CT::UNorm16, 3, VT::ToVector4), kNone}},
    {Colour, Float, false, 4, 4, 1, {Step(CT::Float, 4, VT::Keep), kNone}},
    {Colour, UInt8, true, 4, 4, 1, {Step(CT::UNorm8, 4, VT::Keep), kNone}},
    {Colour, UInt16, true, 4, 4, 1, {Step(CT::UNorm16, 4, VT::Keep), kNone}},
    {Joints, UInt8, false, 4, 4, 0, {kNone, kNone}, &entries::WidenUInt8x4Job},
    {Joints, UInt16, false, 4, 4, 0, {kNone, kNone}, &entries::WidenUInt16x4Job},
    {Weights, Float, false, 4, 4, 1, {Step(CT::Float, 4, VT::Keep), kNone}},
    {Weights, UInt8, true, 4, 4, 1, {Step(CT::UNorm8, 4, VT::Keep), kNone}},
    {Weights, UInt16, true, 4, 4, 1, {Step(CT::UNorm16, 4, VT::Keep), kNone}},
};

}  // namespace

int ComponentBytes(Component component) {
  switch (component) {
    case Int8:
    case UInt8:
      return 1;
    case Int16:
    case UInt16:
      return 2;
    case UInt32:
    case Float:
      return 4;
  }
  return 0;
}

const char* ComponentName(Component component) {
  switch (component) {
    case Int8: return "BYTE";
    case UInt8: return "UNSIGNED_BYTE";
    case Int16: return "SHORT";
    case UInt16: return "UNSIGNED_SHORT";
    case UInt32: return "UNSIGNED_INT";
    case Float: return "FLOAT";
  }
  return "?";
}

const StreamConversion* FindStreamConversion(StreamKind kind, Component component, bool normalized, int32_t components) {
  for (const StreamConversion& c : kConversions) {
    if (c.kind == kind && c.component == component && c.normalized == normalized && c.components == components) return &c;
  }
  return nullptr;
}

const VertexConversion* StepConversion(const ConversionStep& step, bool packedResult) {
  const VertexConversion* best = nullptr;
  int bestScore = -1;
  for (const VertexConversion& c : VertexConversions()) {
    if (c.component != step.component || c.components != step.components || c.transform != step.transform) continue;
    if (!HasOutputStride(c.layout) && !packedResult) continue;
    // A strided source saves gathering it; the first such in manifest order wins.
    const int score = HasInputStride(c.layout) ? 1 : 0;
    if (score > bestScore) best = &c, bestScore = score;
  }
  return best;
}

const char* TopologyName(Topology topology) {
  switch (topology) {
    case Topology::Triangles: return "triangles";
    case Topology::Strip: return "triangle strip";
    case Topology::Fan: return "triangle fan";
  }
  return "?";
}

namespace {

// The kit's index remap of a shape (3 in, 3 out: reversed triangles; 1, 1:
// widening) between two widths, without an offset.
const IndexRemap* Remap(int inputs, int inSize, int outSize) {
  for (const IndexRemap& r : IndexRemaps()) {
    if (r.inputs == inputs && r.outputs == inputs && r.inSize == inSize && r.outSize == outSize && !r.addsOffset) return &r;
  }
  return nullptr;
}

}  // namespace

IndexEntries FindIndexEntries(Topology topology, int sourceBytes, int outputBytes) {
  const bool wide = outputBytes == 4;
  IndexEntries e;
  if (sourceBytes == 0) {
    switch (topology) {
      case Topology::Triangles:
        e.generate = wide ? &entries::GenerateReversedTriangleIndicesUInt32Job : &entries::GenerateReversedTriangleIndicesUInt16Job;
        break;
      case Topology::Strip:
        e.generate = wide ? &entries::GenerateStripTriangleIndicesUInt32Job : &entries::GenerateStripTriangleIndicesUInt16Job;
        break;
      case Topology::Fan:
        e.generate = wide ? &entries::GenerateFanTriangleIndicesUInt32Job : &entries::GenerateFanTriangleIndicesUInt16Job;
        break;
    }
    return e;
  }
  if (topology == Topology::Triangles) {
    e.remap = Remap(3, sourceBytes, outputBytes);
    return e;
  }
  if (sourceBytes == outputBytes) {
    e.copyBytes = true;
  } else {
    e.widen = Remap(1, sourceBytes, outputBytes);
    if (!e.widen) return {};
  }
  if (topology == Topology::Strip) {
    e.inPlace = wide ? &entries::StripToTrianglesInPlaceUInt32Job : &entries::StripToTrianglesInPlaceUInt16Job;
  } else {
    e.inPlace = wide ? &entries::FanToTrianglesInPlaceUInt32Job : &entries::FanToTrianglesInPlaceUInt16Job;
  }
  return e;
}

const DirectCall<ReadIndexFn>& ReadIndexEntry(int indexBytes) {
  return indexBytes == 1 ? entries::ReadIndexUInt8 : indexBytes == 2 ? entries::ReadIndexUInt16 : entries::ReadIndexUInt32;
}

}  // namespace skarp::host::mesh_import
