// The three jobs of a radix pass that follow ByteHistogramJob. Rows hold 256
// counters per chunk of keys, chunk-major.
//
// BucketOffsetsJob turns the counters into start offsets within 16 slices
// of 16 byte values each (one slice per work index) and clears them for the
// next pass; the last slice to finish turns the slice totals into slice
// starts. AddSliceOffsetsJob moves every offset by its slice's start, and
// RadixScatterJob writes each chunk's keys to their places in order, so a
// pass is stable.
#include "kernel.h"
#include "skarp/sorting.h"

SKARP_BEGIN_VARIANT
namespace {

constexpr int32_t kSlices = 16;
constexpr int32_t kValuesPerSlice = 256 / kSlices;

inline int ByteShift(int32_t byteIndex) { return 8 * (byteIndex & 3); }

// The slice totals become exclusive prefix sums. For the top byte the
// slices of negative keys (byte values 128..255) come first.
void SliceStarts(int32_t* totals, int32_t byteIndex) {
  int32_t running = 0;
  for (int32_t i = 0; i < kSlices; ++i) {
    const int32_t s = byteIndex > 2 ? (i + kSlices / 2) % kSlices : i;
    const int32_t total = totals[s];
    totals[s] = running;
    running += total;
  }
}

}  // namespace

SKARP_JOB(BucketOffsetsJob) {
  const auto& data = *static_cast<const BucketOffsetsJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t s = begin; s < end; ++s) {
      int32_t running = 0;
      for (int32_t v = s * kValuesPerSlice; v < (s + 1) * kValuesPerSlice; ++v) {
        for (int32_t r = 0; r < data.rowCount; ++r) {
          const int64_t at = static_cast<int64_t>(r) * 256 + v;
          data.offsets[at] = running;
          running += data.histograms[at];
          data.histograms[at] = 0;
        }
      }
      data.sliceTotals[s] = running;
      // The last slice to finish sees every other slice's total (each was
      // written before its increment).
      if (__atomic_fetch_add(data.finishedCount, 1, __ATOMIC_ACQ_REL) == kSlices - 1) {
        SliceStarts(data.sliceTotals, data.byteIndex);
        __atomic_store_n(data.finishedCount, 0, __ATOMIC_RELEASE);
      }
    }
  });
}

SKARP_JOB(AddSliceOffsetsJob) {
  const auto& data = *static_cast<const AddSliceOffsetsJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t s = begin; s < end; ++s) {
      const int32_t start = data.sliceStarts[s];
      for (int32_t r = 0; r < data.rowCount; ++r) {
        int32_t* const row = data.offsets + static_cast<int64_t>(r) * 256 + s * kValuesPerSlice;
        for (int32_t v = 0; v < kValuesPerSlice; ++v) row[v] += start;
      }
    }
  });
}

SKARP_JOB(RadixScatterJob) {
  const auto& data = *static_cast<const RadixScatterJobData*>(jobData);
  const int shift = ByteShift(data.byteIndex);
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t chunk = begin; chunk < end; ++chunk) {
      const int64_t first = static_cast<int64_t>(chunk) * data.chunkSize;
      const int64_t last = Min<int64_t>(first + data.chunkSize, data.keyCount);
      int32_t* const row = data.offsets + static_cast<int64_t>(chunk) * 256;
      for (int64_t k = first; k < last; ++k) {
        const int32_t key = data.keys[k];
        data.output[row[(key >> shift) & 255]++] = key;
      }
    }
  });
}

SKARP_END_VARIANT
