// One pass of the radix sort's counting: each work index counts the byte
// values of its own chunk of keys into its own row of 256 counters, so the
// increments need no atomics.
#include "kernel.h"
#include "skarp/sorting.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(ByteHistogramJob) {
  const auto& data = *static_cast<const ByteHistogramJobData*>(jobData);
  const int shift = 8 * (data.byteIndex & 3);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t chunk = begin; chunk < end; ++chunk) {
      const int64_t first = static_cast<int64_t>(chunk) * data.chunkSize;
      const int64_t last = Min<int64_t>(first + data.chunkSize, data.keyCount);
      int32_t* const row = data.histograms + static_cast<int64_t>(chunk) * 256;
      // Arithmetic shift: a negative key counts under its top byte (128..255).
      for (int64_t k = first; k < last; ++k) ++row[(data.keys[k] >> shift) & 255];
    }
  });
}

SKARP_END_VARIANT
