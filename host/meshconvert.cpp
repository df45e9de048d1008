/*
 * Describes each mesh conversion kernel as a row of data and packs arguments into the byte layout
 * that the kernel expects. A caller picks a row from one of the two tables, sizes its buffers from
 * the row's element fields, then passes the row's layout or offset kind to the matching Make
 * function. Those functions build a typed record and copy its bytes into a fixed, zeroed buffer,
 * so one type can carry every layout. The tables and the fillers must agree: a row with the wrong
 * layout puts pointers and strides where its kernel does not look for them.
 */
#include "meshconvert.h"

#include <cstring>

namespace skarp::host {

namespace {
using L = VertexLayout;
using C = ComponentType;
using T = VertexTransform;
}  // namespace

// Each row gives the job name, layout, input component type, input component count and transform.
// Outputs are sized as 4-byte components, so ConvertVector3UNorm8ToVector4Job takes 3 × 1 = 3
// bytes in and 4 × 4 = 16 bytes out per element. The bound must follow the row count: a bound that
// is too large would leave trailing rows with a null job name.
const VertexConversion kVertexConversions[47] = {
    {"ConvertVector2FloatFlipYJob", L::B, C::Float, 2, T::FlipY},
    {"ConvertVector2FloatFlipYAltJob", L::A, C::Float, 2, T::FlipY},
    {"ConvertVector2HalfFlipYJob", L::B, C::Half, 2, T::FlipY},
    {"ConvertVector2UNorm8FlipYJob", L::A, C::UNorm8, 2, T::FlipY},
    {"ConvertVector2UNorm16FlipYJob", L::A, C::UNorm16, 2, T::FlipY},
    {"ConvertVector2SNorm8FlipYJob", L::A, C::SNorm8, 2, T::FlipY},
    {"ConvertVector2SNorm16FlipYJob", L::A, C::SNorm16, 2, T::FlipY},
    {"ConvertVector2UInt8FlipYJob", L::A, C::UInt8, 2, T::FlipY},
    {"ConvertVector2Int8FlipYJob", L::A, C::Int8, 2, T::FlipY},
    {"ConvertVector2UInt16FlipYJob", L::A, C::UInt16, 2, T::FlipY},
    {"ConvertVector2Int16FlipYJob", L::A, C::Int16, 2, T::FlipY},
    {"ConvertVector3FloatNegateXJob", L::B, C::Float, 3, T::NegateX},
    {"ConvertVector3FloatNegateXAltJob", L::D, C::Float, 3, T::NegateX},
    {"ConvertVector3FloatNegateXPackedJob", L::E, C::Float, 3, T::NegateX},
    {"ConvertVector3HalfNegateXJob", L::B, C::Half, 3, T::NegateX},
    {"ConvertVector3UInt8NegateXJob", L::D, C::UInt8, 3, T::NegateX},
    {"ConvertVector3Int8NegateXJob", L::D, C::Int8, 3, T::NegateX},
    {"ConvertVector3UInt16NegateXJob", L::D, C::UInt16, 3, T::NegateX},
    {"ConvertVector3Int16NegateXJob", L::DPrime, C::Int16, 3, T::NegateX},
    {"ConvertVector3UNorm8NegateXJob", L::D, C::UNorm8, 3, T::NegateX},
    {"ConvertVector3UNorm16NegateXJob", L::D, C::UNorm16, 3, T::NegateX},
    {"ConvertVector3SNorm8NegateXJob", L::D, C::SNorm8, 3, T::NegateX},
    {"ConvertVector3SNorm16NegateXJob", L::D, C::SNorm16, 3, T::NegateX},
    {"ConvertVector3SNorm8NegateXNormalizeJob", L::D, C::SNorm8, 3, T::NegateXNormalize},
    {"ConvertVector3SNorm16NegateXNormalizeJob", L::D, C::SNorm16, 3, T::NegateXNormalize},
    {"ConvertVector4FloatNegateZJob", L::B, C::Float, 4, T::NegateZ},
    {"ConvertVector4FloatNegateZAltJob", L::A, C::Float, 4, T::NegateZ},
    {"ConvertVector4HalfNegateZJob", L::B, C::Half, 4, T::NegateZ},
    {"ConvertVector4SNorm8NegateZNormalizeJob", L::A, C::SNorm8, 4, T::NegateZNormalize},
    {"ConvertVector4SNorm16NegateZNormalizeJob", L::A, C::SNorm16, 4, T::NegateZNormalize},
    {"ConvertVector4FloatNegateYZJob", L::F, C::Float, 4, T::NegateYZ},
    {"ConvertVector4SNorm8NegateYZJob", L::F, C::SNorm8, 4, T::NegateYZ},
    {"ConvertVector4SNorm16NegateYZJob", L::F, C::SNorm16, 4, T::NegateYZ},
    {"CopyVector4FloatJob", L::B, C::Float, 4, T::Keep},
    {"CopyVector4FloatAltJob", L::A, C::Float, 4, T::Keep},
    {"CopyVector4FloatPackedJob", L::C, C::Float, 4, T::Keep},
    {"ConvertVector4UNorm8Job", L::A, C::UNorm8, 4, T::Keep},
    {"ConvertVector4UNorm16Job", L::A, C::UNorm16, 4, T::Keep},
    {"ConvertVector4UNorm8PackedJob", L::C, C::UNorm8, 4, T::Keep},
    {"ConvertVector4UNorm16PackedJob", L::C, C::UNorm16, 4, T::Keep},
    {"ConvertVector3FloatToVector4Job", L::C, C::Float, 3, T::ToVector4},
    {"ConvertVector3UNorm8ToVector4Job", L::C, C::UNorm8, 3, T::ToVector4},
    {"ConvertVector3UNorm16ToVector4Job", L::C, C::UNorm16, 3, T::ToVector4},
    {"ConvertScalarUNorm8Job", L::F, C::UNorm8, 1, T::Keep},
    {"ConvertScalarUNorm16Job", L::F, C::UNorm16, 1, T::Keep},
    {"ConvertScalarSNorm8Job", L::F, C::SNorm8, 1, T::Keep},
    {"ConvertScalarSNorm16Job", L::F, C::SNorm16, 1, T::Keep},
};

// Size of one input component in bytes; the default case covers the four 8-bit types. A
// three-component Half element is therefore 3 × 2 = 6 bytes.
int ComponentSize(ComponentType type) {
  switch (type) {
    case C::Float: return 4;
    case C::Half:
    case C::UNorm16:
    case C::SNorm16:
    case C::UInt16:
    case C::Int16: return 2;
    default: return 1;
  }
}

// Separates these types from the normalised ones of equal width, which ComponentSize cannot tell
// apart.
bool IsPlainInteger(ComponentType type) {
  return type == C::UInt8 || type == C::Int8 || type == C::UInt16 || type == C::Int16;
}

bool HasInputStride(VertexLayout layout) { return layout != L::F; }
// C and E carry an input stride only and F carries none, so MakeVertexJobData ignores the output
// stride for all three.
bool HasOutputStride(VertexLayout layout) {
  return layout == L::A || layout == L::B || layout == L::D || layout == L::DPrime;
}
// B stores its strides as uint32_t, and F is excluded because it has no stride at all.
bool HasSignedStrides(VertexLayout layout) { return layout != L::B && layout != L::F; }

// Strides are narrowed to 32 bits. An input stride of -12 stays -12 in layout A but becomes
// 4294967284 in layout B, so check HasSignedStrides before passing a negative one.
VertexJobData MakeVertexJobData(VertexLayout layout, const void* input, int64_t inputStride, void* result,
                                int64_t outputStride) {
  // Zeroed first, so the bytes after a record shorter than the buffer have a fixed value.
  VertexJobData data{};
  auto put = [&](const auto& record) {
    static_assert(sizeof record <= sizeof data.bytes);
    std::memcpy(data.bytes, &record, sizeof record);
  };
  const auto in32 = static_cast<int32_t>(inputStride), out32 = static_cast<int32_t>(outputStride);
  switch (layout) {
    case L::A: put(VertexSignedStridesJobData{in32, 0, input, out32, 0, result}); break;
    case L::B:
      put(VertexUnsignedStridesJobData{static_cast<uint32_t>(inputStride), static_cast<uint32_t>(outputStride), input,
                                result});
      break;
    case L::C: put(VertexToPackedVector4JobData{in32, 0, input, result}); break;
    case L::D: put(VertexStridesAfterInputJobData{input, 0xDEADBEEF, in32, out32, 0, result}); break;
    // Holds the same values as D, but the result pointer comes before the output stride. Mixing up
    // the two would make a kernel take stride bits for part of an address.
    case L::DPrime: put(VertexStrideAfterResultJobData{input, 0xDEADBEEF, in32, result, out32, 0}); break;
    case L::E: put(VertexToPackedVector3JobData{input, 0xDEADBEEF, in32, result}); break;
    case L::F: {
      // Only the two data pointers are set; the record's other fields stay zero. The input loses
      // its const because the field takes a mutable pointer.
      VertexPackedJobData f{};
      f.input.data = static_cast<uint8_t*>(const_cast<void*>(input));
      f.result.data = static_cast<uint8_t*>(result);
      put(f);
      break;
    }
  }
  return data;
}

// After the name come input and output index sizes, then indices read and written per work item.
// QuadsToTrianglesUInt16Job reads 4 × 2 = 8 bytes and writes 6 × 2 = 12 bytes per item, so buffers
// must be sized from both pairs of fields.
const IndexRemap kIndexRemaps[12] = {
    {"ConvertIndicesUInt8ToUInt32Job", 1, 4, 1, 1, IndexOffset::None},
    {"ConvertIndicesUInt8ToUInt16Job", 1, 2, 1, 1, IndexOffset::None},
    {"ConvertIndicesUInt16ToUInt32Job", 2, 4, 1, 1, IndexOffset::None},
    {"ReverseWindingUInt8ToUInt32Job", 1, 4, 3, 3, IndexOffset::None},
    {"ReverseWindingUInt8ToUInt16Job", 1, 2, 3, 3, IndexOffset::None},
    {"ReverseWindingUInt16Job", 2, 2, 3, 3, IndexOffset::None},
    {"ReverseWindingUInt16ToUInt32Job", 2, 4, 3, 3, IndexOffset::None},
    {"ReverseWindingUInt32Job", 4, 4, 3, 3, IndexOffset::None},
    {"ReverseWindingOffsetUInt16Job", 2, 2, 3, 3, IndexOffset::P16},
    {"ReverseWindingOffsetUInt32Job", 4, 4, 3, 3, IndexOffset::P32},
    {"QuadsToTrianglesUInt16Job", 2, 2, 4, 6, IndexOffset::P16Q},
    {"QuadsToTrianglesUInt32Job", 4, 4, 4, 6, IndexOffset::P32},
};

IndexRemapJobData MakeIndexRemapJobData(const IndexRemap& remap, const void* input, void* result, uint32_t offset) {
  IndexRemapJobData data{};
  IndexPairJobData pair{};
  pair.input.data = static_cast<uint8_t*>(const_cast<void*>(input));
  pair.result.data = static_cast<uint8_t*>(result);
  // Copied before the offset is written, so the pair cannot overwrite it.
  std::memcpy(data.bytes, &pair, sizeof pair);
  // The 16-bit layouts keep only the low half of the offset: 65537 is stored as 1.
  const auto o16 = static_cast<uint16_t>(offset);
  switch (remap.offset) {
    case IndexOffset::None: break;
    // The four filler bytes spell 0xDEADBEEF in little-endian order, and the offset follows them
    // at byte 36.
    case IndexOffset::P16: std::memcpy(data.bytes + 32, "\xEF\xBE\xAD\xDE", 4), std::memcpy(data.bytes + 36, &o16, 2); break;
    case IndexOffset::P16Q: std::memcpy(data.bytes + 32, &o16, 2); break;
    case IndexOffset::P32: std::memcpy(data.bytes + 32, &offset, 4); break;
  }
  return data;
}

}  // namespace skarp::host
