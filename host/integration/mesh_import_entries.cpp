#include "mesh_import_entries.h"

#include <cstring>
#include <stdexcept>

namespace skarp::host::mesh_import {

namespace {

using enum StreamKind;
using enum Component;
using enum Layout;

// The engine mirrors the file along x and flips texture rows, so positions,
// normals and tangents take the NegateX entries, texture coordinates the
// FlipY ones; quantised normals and tangents are renormalised. A tangent's
// w keeps its sign: the mirror and the row flip each reverse the frame's
// handedness, and together they cancel. No single entry negates x alone of
// four components, so a tangent's w comes from a four-component entry that
// leaves w as it is, and its x, y, z are then overwritten by the
// three-component mirror. Colours and weights are decoded unchanged;
// joints are widened to int32.
constexpr StreamConversion kConversions[] = {
    {Position, Float, false, 3, 3, {{"ConvertVector3FloatNegateXJob", UnsignedStrides}}, "ConvertElementFloatNegateX"},
    {Position, Int8, false, 3, 3, {{"ConvertVector3Int8NegateXJob", StridesAfterInput}}, "ConvertElementInt8NegateX"},
    {Position, UInt8, false, 3, 3, {{"ConvertVector3UInt8NegateXJob", StridesAfterInput}}, "ConvertElementUInt8NegateX"},
    {Position, Int16, false, 3, 3, {{"ConvertVector3Int16NegateXJob", StrideAfterResult}}, "ConvertElementInt16NegateX"},
    {Position, UInt16, false, 3, 3, {{"ConvertVector3UInt16NegateXJob", StridesAfterInput}}, "ConvertElementUInt16NegateX"},
    {Position, Int8, true, 3, 3, {{"ConvertVector3SNorm8NegateXJob", StridesAfterInput}}, "ConvertElementSNorm8NegateX"},
    {Position, UInt8, true, 3, 3, {{"ConvertVector3UNorm8NegateXJob", StridesAfterInput}}, "ConvertElementUNorm8NegateX"},
    {Position, Int16, true, 3, 3, {{"ConvertVector3SNorm16NegateXJob", StridesAfterInput}}, "ConvertElementSNorm16NegateX"},
    {Position, UInt16, true, 3, 3, {{"ConvertVector3UNorm16NegateXJob", StridesAfterInput}}, "ConvertElementUNorm16NegateX"},
    {Normal, Float, false, 3, 3, {{"ConvertVector3FloatNegateXJob", UnsignedStrides}}, "ConvertElementFloatNegateX"},
    {Normal, Int8, true, 3, 3, {{"ConvertVector3SNorm8NegateXNormalizeJob", StridesAfterInput}}, nullptr},
    {Normal, Int16, true, 3, 3, {{"ConvertVector3SNorm16NegateXNormalizeJob", StridesAfterInput}}, nullptr},
    {Tangent, Float, false, 4, 4,
     {{"CopyVector4FloatJob", UnsignedStrides}, {"ConvertVector3FloatNegateXJob", UnsignedStrides}}},
    {Tangent, Int8, true, 4, 4,
     {{"ConvertVector4SNorm8NegateYZJob", Packed}, {"ConvertVector3SNorm8NegateXNormalizeJob", StridesAfterInput}}},
    {Tangent, Int16, true, 4, 4,
     {{"ConvertVector4SNorm16NegateYZJob", Packed}, {"ConvertVector3SNorm16NegateXNormalizeJob", StridesAfterInput}}},
    {TexCoord, Float, false, 2, 2, {{"ConvertVector2FloatFlipYJob", UnsignedStrides}}},
    {TexCoord, UInt8, true, 2, 2, {{"ConvertVector2UNorm8FlipYJob", SignedStrides}}},
    {TexCoord, UInt16, true, 2, 2, {{"ConvertVector2UNorm16FlipYJob", SignedStrides}}},
    {TexCoord, Int8, true, 2, 2, {{"ConvertVector2SNorm8FlipYJob", SignedStrides}}},
    {TexCoord, Int16, true, 2, 2, {{"ConvertVector2SNorm16FlipYJob", SignedStrides}}},
    {TexCoord, UInt8, false, 2, 2, {{"ConvertVector2UInt8FlipYJob", SignedStrides}}},
    {TexCoord, Int8, false, 2, 2, {{"ConvertVector2Int8FlipYJob", SignedStrides}}},
    {TexCoord, UInt16, false, 2, 2, {{"ConvertVector2UInt16FlipYJob", SignedStrides}}},
    {TexCoord, Int16, false, 2, 2, {{"ConvertVector2Int16FlipYJob", SignedStrides}}},
    {Colour, Float, false, 3, 4, {{"ConvertVector3FloatToVector4Job", ToPackedVector4}}},
    {Colour, UInt8, true, 3, 4, {{"ConvertVector3UNorm8ToVector4Job", ToPackedVector4}}},
    {Colour, UInt16, true, 3, 4, {{"ConvertVector3UNorm16ToVector4Job", ToPackedVector4}}},
    {Colour, Float, false, 4, 4, {{"CopyVector4FloatPackedJob", ToPackedVector4}}},
    {Colour, UInt8, true, 4, 4, {{"ConvertVector4UNorm8PackedJob", ToPackedVector4}}},
    {Colour, UInt16, true, 4, 4, {{"ConvertVector4UNorm16PackedJob", ToPackedVector4}}},
    {Joints, UInt8, false, 4, 4, {{"WidenUInt8x4Job", WidenJoints}}},
    {Joints, UInt16, false, 4, 4, {{"WidenUInt16x4Job", WidenJoints}}},
    {Weights, Float, false, 4, 4, {{"CopyVector4FloatJob", UnsignedStrides}}},
    {Weights, UInt8, true, 4, 4, {{"ConvertVector4UNorm8Job", SignedStrides}}},
    {Weights, UInt16, true, 4, 4, {{"ConvertVector4UNorm16Job", SignedStrides}}},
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

const char* StreamKindName(StreamKind kind) {
  switch (kind) {
    case Position: return "POSITION";
    case Normal: return "NORMAL";
    case Tangent: return "TANGENT";
    case TexCoord: return "TEXCOORD";
    case Colour: return "COLOR";
    case Joints: return "JOINTS";
    case Weights: return "WEIGHTS";
  }
  return "?";
}

const StreamConversion* FindStreamConversion(StreamKind kind, Component component, bool normalized, int32_t components) {
  for (const StreamConversion& c : kConversions) {
    if (c.kind == kind && c.component == component && c.normalized == normalized && c.components == components) return &c;
  }
  return nullptr;
}

int32_t StepCount(const StreamConversion& conversion) { return conversion.steps[1].entry ? 2 : 1; }

const char* TopologyName(Topology topology) {
  switch (topology) {
    case Topology::Triangles: return "triangles";
    case Topology::Strip: return "triangle strip";
    case Topology::Fan: return "triangle fan";
  }
  return "?";
}

IndexEntries FindIndexEntries(Topology topology, int sourceBytes, int outputBytes) {
  const bool wide = outputBytes == 4;
  IndexEntries e;
  if (sourceBytes == 0) {
    switch (topology) {
      case Topology::Triangles: e.generate = wide ? "GenerateReversedTriangleIndicesUInt32Job" : "GenerateReversedTriangleIndicesUInt16Job"; break;
      case Topology::Strip: e.generate = wide ? "GenerateStripTriangleIndicesUInt32Job" : "GenerateStripTriangleIndicesUInt16Job"; break;
      case Topology::Fan: e.generate = wide ? "GenerateFanTriangleIndicesUInt32Job" : "GenerateFanTriangleIndicesUInt16Job"; break;
    }
    return e;
  }
  if (sourceBytes > outputBytes) return e;  // no narrowing entry
  if (topology == Topology::Triangles) {
    static const char* const kReverse[3][2] = {{"ReverseWindingUInt8ToUInt16Job", "ReverseWindingUInt8ToUInt32Job"},
                                               {"ReverseWindingUInt16Job", "ReverseWindingUInt16ToUInt32Job"},
                                               {nullptr, "ReverseWindingUInt32Job"}};
    e.remap = kReverse[sourceBytes == 1 ? 0 : sourceBytes == 2 ? 1 : 2][wide];
    return e;
  }
  if (sourceBytes == outputBytes) {
    e.copyBytes = true;
  } else {
    e.widen = sourceBytes == 1 ? (wide ? "ConvertIndicesUInt8ToUInt32Job" : "ConvertIndicesUInt8ToUInt16Job")
                               : "ConvertIndicesUInt16ToUInt32Job";
  }
  if (topology == Topology::Strip) {
    e.inPlace = wide ? "StripToTrianglesInPlaceUInt32Job" : "StripToTrianglesInPlaceUInt16Job";
  } else {
    e.inPlace = wide ? "FanToTrianglesInPlaceUInt32Job" : "FanToTrianglesInPlaceUInt16Job";
  }
  return e;
}

const char* ReadIndexEntry(int indexBytes) {
  return indexBytes == 1 ? "ReadIndexUInt8" : indexBytes == 2 ? "ReadIndexUInt16" : "ReadIndexUInt32";
}

JobFn Job(const char* entry, Variant variant) { return Library::Instance().Entry<JobFn>(entry, variant); }

StepJobData MakeStepJobData(Layout layout, const void* input, int32_t inputStride, void* result, int32_t outputStride) {
  StepJobData data{};
  const auto put = [&](const auto& record) {
    static_assert(sizeof record <= sizeof data.bytes);
    std::memcpy(data.bytes, &record, sizeof record);
  };
  switch (layout) {
    case UnsignedStrides:
      put(VertexUnsignedStridesJobData{static_cast<uint32_t>(inputStride), static_cast<uint32_t>(outputStride), input, result});
      break;
    case SignedStrides:
      put(VertexSignedStridesJobData{inputStride, 0, input, outputStride, 0, result});
      break;
    case StridesAfterInput:
      put(VertexStridesAfterInputJobData{input, 0, inputStride, outputStride, 0, result});
      break;
    case StrideAfterResult:
      put(VertexStrideAfterResultJobData{input, 0, inputStride, result, outputStride, 0});
      break;
    case ToPackedVector4:
      put(VertexToPackedVector4JobData{inputStride, 0, input, result});
      break;
    case Packed: {
      VertexPackedJobData packed{};
      packed.input.data = static_cast<uint8_t*>(const_cast<void*>(input));
      packed.result.data = static_cast<uint8_t*>(result);
      put(packed);
      break;
    }
    case WidenJoints:
      put(WidenJointIndicesJobData{input, inputStride, 0, result, outputStride, 0});
      break;
  }
  return data;
}

}  // namespace skarp::host::mesh_import
