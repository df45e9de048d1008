// Four-component integer vectors of skinning data (joint indices): widened
// from 8 or 16 bits to 32 bits, or narrowed from 32 to 16 bits, between
// strided streams.
#include "lanes.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

using Components = lanes::Simd<uint32_t, 4>;

// Four unsigned components zero-extended to 32 bits.
template <class In>
inline lanes::Vec<Components> WidenFour(const uint8_t* p) {
  return lanes::PromoteTo(Components(), lanes::LoadU(lanes::Simd<In, 4>(), p));
}

template <class In>
void WidenJob(const void* jobData, void* ranges, int32_t jobIndex) {
  const auto& data = *static_cast<const WidenJointIndicesJobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input);
  auto* result = static_cast<uint8_t*>(data.result);
  const int64_t inputStride = data.inputByteStride, outputStride = data.outputByteStride;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int64_t i = begin; i < end; ++i) {
      lanes::StoreU(WidenFour<In>(input + i * inputStride), Components(), result + i * outputStride);
    }
  });
}

}  // namespace

SKARP_JOB(WidenUInt8x4Job) { WidenJob<uint8_t>(jobData, ranges, jobIndex); }
SKARP_JOB(WidenUInt16x4Job) { WidenJob<uint16_t>(jobData, ranges, jobIndex); }

// The low 16 bits of each component; the attribute offset moves both the
// source and the result address.
SKARP_JOB(NarrowUInt32x4ToUInt16x4Job) {
  const auto& data = *static_cast<const NarrowUInt32x4ToUInt16x4JobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input) + data.attributeOffset;
  auto* result = static_cast<uint8_t*>(data.result) + data.attributeOffset;
  const int64_t inputStride = data.inputByteStride, outputStride = data.outputByteStride;  // zero-extended
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const lanes::Simd<uint16_t, 4> narrow;
    for (int64_t i = begin; i < end; ++i) {
      const auto v = lanes::LoadU(Components(), input + i * inputStride);
      lanes::StoreU(lanes::TruncateTo(narrow, v), narrow, result + i * outputStride);
    }
  });
}

SKARP_END_VARIANT
