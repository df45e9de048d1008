/*
 * Expands the two conversion lists into constant tables, deriving each row's layout traits from
 * the members its job-data record has. Each row carries a filler instantiated for that record
 * type: it writes the pointers, and those strides or that offset the record has room for, into a
 * zeroed record and copies it into a fixed-size byte blob. Callers therefore pick a row at run
 * time and fill its job data without naming the record type. The tables are static, so the spans
 * handed out stay valid and own nothing.
 */
#include "mesh_conversions.h"

#include <cstring>
#include <type_traits>

#include "entries.h"

namespace skarp::host {
namespace {

constexpr uint32_t kUnread = 0xDEADBEEF;

template <class Record, class Bytes>
Bytes AsBytes(const Record& record) {
  // A record larger than the blob stops the build here. A smaller one leaves zeros behind it,
  // since the blob is zeroed before the copy.
  static_assert(sizeof record <= sizeof(Bytes::bytes));
  Bytes bytes{};
  std::memcpy(bytes.bytes, &record, sizeof record);
  return bytes;
}

// Both families name their buffers input and result: plain pointers, or
// arrays of which only the pointer is read.
template <class Record>
void SetBuffers(Record& record, const void* input, void* result) {
  if constexpr (requires { record.input.data; }) {
    record.input.data = static_cast<uint8_t*>(const_cast<void*>(input));
    record.result.data = static_cast<uint8_t*>(result);
  } else {
    record.input = input;
    record.result = result;
  }
}

// --- vertex layouts, read off their records

template <class Record>
VertexJobData MakeVertex(const void* input, int64_t inputStride, void* result, int64_t outputStride) {
  Record record{};
  SetBuffers(record, input, result);
  if constexpr (requires { record.inputByteStride; }) {
    // The caller's 64-bit stride is cut to the field's type: -12 in a uint32 field is stored as
    // 4294967284.
    record.inputByteStride = static_cast<decltype(record.inputByteStride)>(inputStride);
  }
  if constexpr (requires { record.outputByteStride; }) {
    record.outputByteStride = static_cast<decltype(record.outputByteStride)>(outputStride);
  }
  if constexpr (requires { record.unused8; }) record.unused8 = kUnread;
  return AsBytes<Record, VertexJobData>(record);
}

template <class Record>
constexpr VertexLayout LayoutOf() {
  constexpr bool input = requires(Record r) { r.inputByteStride; };
  constexpr bool output = requires(Record r) { r.outputByteStride; };
  constexpr bool isSigned = [] {
    if constexpr (input) {
      // Signedness is read off the input stride alone, so a layout without one reports unsigned.
      return std::is_signed_v<decltype(Record::inputByteStride)>;
    } else {
      return false;
    }
  }();
  return {input, output, isSigned, &MakeVertex<Record>};
}

// --- index remaps

struct IndexShape {
  int inputs, outputs;
};
// The macro below pastes k in front of a row's shape, so these names must match the list. A quad
// reads 4 indices and writes the 6 of two triangles.
constexpr IndexShape kWiden{1, 1}, kReverseTriangle{3, 3}, kQuad{4, 6};

template <class Record>
IndexRemapJobData MakeRemap(const void* input, void* result, uint32_t offset) {
  Record record{};
  SetBuffers(record, input, result);
  if constexpr (requires { record.indexOffset; }) {
    record.indexOffset = static_cast<decltype(record.indexOffset)>(offset);
  }
  if constexpr (requires { record.unused32; }) record.unused32 = kUnread;
  return AsBytes<Record, IndexRemapJobData>(record);
}

template <class Record>
constexpr bool kAddsOffset = requires(Record r) { r.indexOffset; };

const VertexConversion kVertexConversions[] = {
#define SKARP_VERTEX_CONVERSION(entry, layout, component, components, transform) \
  {{entries::entry}, LayoutOf<layout>(), ComponentType::component, components, VertexTransform::transform},
#include "../../meshconvert/vertex_conversions.def"
#undef SKARP_VERTEX_CONVERSION
};

const IndexRemap kIndexRemaps[] = {
#define SKARP_INDEX_REMAP(entry, layout, input, output, shape, binding)                                   \
  {{entries::entry}, sizeof(input), sizeof(output), k##shape.inputs, k##shape.outputs, kAddsOffset<layout>, \
   &MakeRemap<layout>},
#include "../../meshconvert/index_conversions.def"
#undef SKARP_INDEX_REMAP
};

}  // namespace

std::span<const VertexConversion> VertexConversions() { return kVertexConversions; }
std::span<const IndexRemap> IndexRemaps() { return kIndexRemaps; }

int ComponentSize(ComponentType type) {
  switch (type) {
    case ComponentType::Float: return 4;
    case ComponentType::Half:
    case ComponentType::UNorm16:
    case ComponentType::SNorm16:
    case ComponentType::UInt16:
    case ComponentType::Int16: return 2;
    // The 8-bit types end up here; a wider type added to the enum needs a case of its own.
    default: return 1;
  }
}

bool IsPlainInteger(ComponentType type) {
  using enum ComponentType;
  return type == UInt8 || type == Int8 || type == UInt16 || type == Int16;
}

}  // namespace skarp::host
