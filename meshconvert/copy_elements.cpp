// Raw byte moves without decoding: fixed-size elements between two strided
// streams, and one block of bytes.
#include "kernel.h"
#include "skarp/meshconvert.h"

// Element i is found from its index alone, at i times the stride in each stream, so the strided
// job can be split into any work ranges. The block copy takes no ranges and moves everything in
// one call.
SKARP_BEGIN_VARIANT
namespace {

template <int Bytes>
void CopyElements(const uint8_t* input, int64_t inputStride, uint8_t* result, int64_t outputStride, int64_t begin,
                  int64_t end) {
  // The 64-bit index keeps the byte offset from overflowing: element 600,000,000 at stride 12
  // starts at byte 7,200,000,000. memcpy needs no alignment, but an element's source and
  // destination must not overlap.
  for (int64_t i = begin; i < end; ++i) __builtin_memcpy(result + i * outputStride, input + i * inputStride, Bytes);
}

}  // namespace

SKARP_JOB(CopyStridedElementsJob) {
  const auto& data = *static_cast<const CopyStridedElementsJobData*>(jobData);
  const auto* input = static_cast<const uint8_t*>(data.input);
  auto* result = static_cast<uint8_t*>(data.result);
  const int64_t inputStride = data.inputByteStride;  // zero-extended
  const int64_t outputStride = data.outputByteStride;
  const uint32_t size = data.elementByteSize;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    // The usual attribute sizes get inline moves instead of a call per element.
    switch (size) {
      // The return leaves only the lambda, ending this range and not the job.
      case 4: return CopyElements<4>(input, inputStride, result, outputStride, begin, end);
      case 8: return CopyElements<8>(input, inputStride, result, outputStride, begin, end);
      case 12: return CopyElements<12>(input, inputStride, result, outputStride, begin, end);
      case 16: return CopyElements<16>(input, inputStride, result, outputStride, begin, end);
      default:
        for (int64_t i = begin; i < end; ++i) __builtin_memcpy(result + i * outputStride, input + i * inputStride, size);
    }
  });
}

SKARP_JOB(CopyBytesJob) {
  const auto& data = *static_cast<const CopyBytesJobData*>(jobData);
  // Source and destination must not overlap.
  __builtin_memcpy(data.destination, data.source, static_cast<size_t>(data.byteCount));
}

SKARP_END_VARIANT
