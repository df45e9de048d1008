// Job data of the mesh data conversion kernels and the height-grid builder:
// vertex attribute streams, triangle indices, skinning data, the indexed
// scatter. The host fills these records by byte offset.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// --- vertex attribute streams ----------------------------------------------
// Seven job-data layouts serve the conversion family. int32 strides are
// sign-extended and uint32 strides zero-extended into 64-bit addresses;
// packed streams have no stride field. In the layouts that keep the input
// stride behind the input pointer, bytes 8..11 hold a value the kernels do
// not read.

// int32 strides, strided output.
struct VertexSignedStridesJobData {
  int32_t inputByteStride;
  uint32_t padding4;
  const void* input;
  int32_t outputByteStride;
  uint32_t padding20;
  void* result;
};
static_assert(sizeof(VertexSignedStridesJobData) == 32);
static_assert(offsetof(VertexSignedStridesJobData, input) == 8);
static_assert(offsetof(VertexSignedStridesJobData, outputByteStride) == 16);
static_assert(offsetof(VertexSignedStridesJobData, result) == 24);

// uint32 strides, strided output.
struct VertexUnsignedStridesJobData {
  uint32_t inputByteStride;
  uint32_t outputByteStride;
  const void* input;
  void* result;
};
static_assert(sizeof(VertexUnsignedStridesJobData) == 24);
static_assert(offsetof(VertexUnsignedStridesJobData, outputByteStride) == 4);
static_assert(offsetof(VertexUnsignedStridesJobData, input) == 8);
static_assert(offsetof(VertexUnsignedStridesJobData, result) == 16);

// Strided input, packed Vector4 output.
struct VertexToPackedVector4JobData {
  int32_t inputByteStride;
  uint32_t padding4;
  const void* input;
  void* result;
};
static_assert(sizeof(VertexToPackedVector4JobData) == 24);
static_assert(offsetof(VertexToPackedVector4JobData, input) == 8);
static_assert(offsetof(VertexToPackedVector4JobData, result) == 16);

// int32 strides behind the input pointer, strided output.
struct VertexStridesAfterInputJobData {
  const void* input;
  uint32_t unused8;
  int32_t inputByteStride;
  int32_t outputByteStride;
  uint32_t padding20;
  void* result;
};
static_assert(sizeof(VertexStridesAfterInputJobData) == 32);
static_assert(offsetof(VertexStridesAfterInputJobData, inputByteStride) == 12);
static_assert(offsetof(VertexStridesAfterInputJobData, outputByteStride) == 16);
static_assert(offsetof(VertexStridesAfterInputJobData, result) == 24);

// As VertexStridesAfterInputJobData, with the output stride behind the
// result pointer.
struct VertexStrideAfterResultJobData {
  const void* input;
  uint32_t unused8;
  int32_t inputByteStride;
  void* result;
  int32_t outputByteStride;
  uint32_t padding28;
};
static_assert(sizeof(VertexStrideAfterResultJobData) == 32);
static_assert(offsetof(VertexStrideAfterResultJobData, inputByteStride) == 12);
static_assert(offsetof(VertexStrideAfterResultJobData, result) == 16);
static_assert(offsetof(VertexStrideAfterResultJobData, outputByteStride) == 24);

// Strided input, packed Vector3 output.
struct VertexToPackedVector3JobData {
  const void* input;
  uint32_t unused8;
  int32_t inputByteStride;
  void* result;
};
static_assert(sizeof(VertexToPackedVector3JobData) == 24);
static_assert(offsetof(VertexToPackedVector3JobData, inputByteStride) == 12);
static_assert(offsetof(VertexToPackedVector3JobData, result) == 16);

// Packed input and output; only the buffer pointers are read.
struct VertexPackedJobData {
  NativeArray<uint8_t> input;
  NativeArray<uint8_t> result;
};
static_assert(sizeof(VertexPackedJobData) == 32);
static_assert(offsetof(VertexPackedJobData, result) == 16);

struct CopyStridedElementsJobData {
  uint32_t inputByteStride;
  uint32_t outputByteStride;
  uint32_t elementByteSize;
  uint32_t padding12;
  const void* input;
  void* result;
};
static_assert(sizeof(CopyStridedElementsJobData) == 32);
static_assert(offsetof(CopyStridedElementsJobData, elementByteSize) == 8);
static_assert(offsetof(CopyStridedElementsJobData, input) == 16);
static_assert(offsetof(CopyStridedElementsJobData, result) == 24);

struct CopyBytesJobData {
  int64_t byteCount;
  const void* source;
  void* destination;
};
static_assert(sizeof(CopyBytesJobData) == 24);
static_assert(offsetof(CopyBytesJobData, source) == 8);
static_assert(offsetof(CopyBytesJobData, destination) == 16);

// --- triangle indices ------------------------------------------------------
// Only the buffer pointers of the arrays are read, except the in-place
// kernels, which also read the length.

// Input and result.
struct IndexPairJobData {
  NativeArray<uint8_t> input;
  NativeArray<uint8_t> result;
};
static_assert(sizeof(IndexPairJobData) == 32);
static_assert(offsetof(IndexPairJobData, result) == 16);

// A 16-bit offset behind an unread 32-bit value.
struct IndexPairOffset16JobData {
  NativeArray<uint8_t> input;
  NativeArray<uint8_t> result;
  uint32_t unused32;
  uint16_t indexOffset;
  uint16_t padding38;
};
static_assert(sizeof(IndexPairOffset16JobData) == 40);
static_assert(offsetof(IndexPairOffset16JobData, indexOffset) == 36);

// The quad kernel's 16-bit offset, right behind the arrays.
struct IndexQuadOffset16JobData {
  NativeArray<uint8_t> input;
  NativeArray<uint8_t> result;
  uint16_t indexOffset;
  uint16_t padding34;
  uint32_t padding36;
};
static_assert(sizeof(IndexQuadOffset16JobData) == 40);
static_assert(offsetof(IndexQuadOffset16JobData, indexOffset) == 32);

// A 32-bit offset, added modulo 2^32.
struct IndexPairOffset32JobData {
  NativeArray<uint8_t> input;
  NativeArray<uint8_t> result;
  int32_t indexOffset;
  uint32_t padding36;
};
static_assert(sizeof(IndexPairOffset32JobData) == 40);
static_assert(offsetof(IndexPairOffset32JobData, indexOffset) == 32);

// Generated indices.
struct GeneratedIndicesJobData {
  NativeArray<uint8_t> result;
};
static_assert(sizeof(GeneratedIndicesJobData) == 16);

// An index buffer rewritten in place; its length counts the slots of the
// finished triangle list.
struct InPlaceIndicesJobData {
  NativeArray<uint8_t> indices;
};
static_assert(sizeof(InPlaceIndicesJobData) == 16);

// --- skinning data ---------------------------------------------------------

struct WidenJointIndicesJobData {
  const void* input;
  int32_t inputByteStride;
  uint32_t padding12;
  void* result;
  int32_t outputByteStride;
  uint32_t padding28;
};
static_assert(sizeof(WidenJointIndicesJobData) == 32);
static_assert(offsetof(WidenJointIndicesJobData, inputByteStride) == 8);
static_assert(offsetof(WidenJointIndicesJobData, result) == 16);
static_assert(offsetof(WidenJointIndicesJobData, outputByteStride) == 24);

// The same attribute offset is added to the source and the result address.
struct NarrowUInt32x4ToUInt16x4JobData {
  uint32_t inputByteStride;
  int32_t attributeOffset;
  uint32_t outputByteStride;
  uint32_t padding12;
  const void* input;
  void* result;
};
static_assert(sizeof(NarrowUInt32x4ToUInt16x4JobData) == 32);
static_assert(offsetof(NarrowUInt32x4ToUInt16x4JobData, attributeOffset) == 4);
static_assert(offsetof(NarrowUInt32x4ToUInt16x4JobData, outputByteStride) == 8);
static_assert(offsetof(NarrowUInt32x4ToUInt16x4JobData, input) == 16);
static_assert(offsetof(NarrowUInt32x4ToUInt16x4JobData, result) == 24);

// Four weights, then the joint each weight belongs to.
struct SkinWeight {
  float weights[4];
  int32_t joints[4];
};
static_assert(sizeof(SkinWeight) == 32);
static_assert(offsetof(SkinWeight, joints) == 16);

struct SortAndNormalizeSkinWeightsJobData {
  NativeArray<SkinWeight> skinWeights;
  int32_t influenceCount;  // 0..4
  uint32_t padding20;
};
static_assert(sizeof(SortAndNormalizeSkinWeightsJobData) == 24);
static_assert(offsetof(SortAndNormalizeSkinWeightsJobData, influenceCount) == 16);

// Matrices are 16 column-major floats, packed.
struct MirrorMatricesXJobData {
  NativeArray<float> input;
  NativeArray<float> result;
};
static_assert(sizeof(MirrorMatricesXJobData) == 32);
static_assert(offsetof(MirrorMatricesXJobData, result) == 16);

struct MirrorMatricesXInPlaceJobData {
  NativeArray<float> matrices;
};
static_assert(sizeof(MirrorMatricesXInPlaceJobData) == 16);

// --- indexed scatter -------------------------------------------------------

// Index reader: entry `position` of the index list as a destination position.
using ReadIndexFn = int32_t (*)(const void* indices, int32_t position);
// Element converter: one source value into one float3 destination element.
using ConvertElementFn = void (*)(void* destination, const void* source);

struct ScatterConvertedElementsJobData {
  const void* indices;
  ReadIndexFn readIndex;
  int32_t inputByteStride;
  uint32_t padding20;
  const void* input;
  ConvertElementFn convertElement;
  int32_t outputByteStride;
  uint32_t padding44;
  void* result;
};
static_assert(sizeof(ScatterConvertedElementsJobData) == 56);
static_assert(offsetof(ScatterConvertedElementsJobData, readIndex) == 8);
static_assert(offsetof(ScatterConvertedElementsJobData, inputByteStride) == 16);
static_assert(offsetof(ScatterConvertedElementsJobData, input) == 24);
static_assert(offsetof(ScatterConvertedElementsJobData, convertElement) == 32);
static_assert(offsetof(ScatterConvertedElementsJobData, outputByteStride) == 40);
static_assert(offsetof(ScatterConvertedElementsJobData, result) == 48);

// --- height grid -------------------------------------------------------------

// Samples along x (W), then along z (H).
struct HeightGridSize {
  int32_t width;
  int32_t height;
};

// W x H samples stored row by row; one flag byte per cell (bit 0: emit the
// cell's two triangles).
struct BuildHeightGridMeshJobData {
  NativeArray<float> heights;
  NativeArray<uint8_t> cellFlags;
  HeightGridSize gridSize;
  float3 scale;        // x step, height unit, z step
  uint32_t padding52;
  NativeArray<float3> positions;
  NativeArray<float> uvs;  // two floats per sample
  NativeArray<float3> normals;
  NativeArray<int32_t> triangles;  // six per cell
};
static_assert(sizeof(BuildHeightGridMeshJobData) == 120);
static_assert(offsetof(BuildHeightGridMeshJobData, cellFlags) == 16);
static_assert(offsetof(BuildHeightGridMeshJobData, gridSize) == 32);
static_assert(offsetof(BuildHeightGridMeshJobData, scale) == 40);
static_assert(offsetof(BuildHeightGridMeshJobData, positions) == 56);
static_assert(offsetof(BuildHeightGridMeshJobData, uvs) == 72);
static_assert(offsetof(BuildHeightGridMeshJobData, normals) == 88);
static_assert(offsetof(BuildHeightGridMeshJobData, triangles) == 104);

}  // namespace skarp
