/*
 * Runs one radix sort pass by filling the argument structs of four jobs and running them in turn
 * on the shared JobRunner. The jobs hand results on through RadixSortBuffers, and the last one
 * scatters keys into output.
 */
#include "radix_sort_passes.h"

#include "entries.h"

namespace skarp::host {

RadixSortJobs RadixSortJobs::Find(Variant variant) {
  return {entries::ByteHistogramJob.Function(variant), entries::BucketOffsetsJob.Function(variant),
          entries::AddSliceOffsetsJob.Function(variant), entries::RadixScatterJob.Function(variant)};
}

// Rounds the chunk count up, in 64 bits so the sum cannot overflow: 1000 keys in chunks of 256
// give 1255 / 256 = 4 rows. The chunk must be positive.
RadixSortBuffers::RadixSortBuffers(int32_t keyCount, int32_t chunk)
    : chunkSize(chunk),
      chunkCount(static_cast<int32_t>((int64_t{keyCount} + chunk - 1) / chunk)),
      histograms(static_cast<size_t>(chunkCount) * 256, 0),
      offsets(static_cast<size_t>(chunkCount) * 256, 0) {}

// keyCount has to match the one the buffers were built for, since chunkCount was fixed then and
// sets how many indices run.
bool RunRadixPass(const RadixSortJobs& jobs, int32_t byteIndex, const int32_t* keys, int32_t* output,
                  int32_t keyCount, RadixSortBuffers& buffers, const ParallelOptions& options) {
  ByteHistogramJobData histogram{};
  histogram.byteIndex = byteIndex;
  histogram.chunkSize = buffers.chunkSize;
  histogram.keys = keys;
  histogram.keyCount = keyCount;
  histogram.histograms = buffers.histograms.data();

  BucketOffsetsJobData bucketOffsets{};
  bucketOffsets.byteIndex = byteIndex;
  bucketOffsets.rowCount = buffers.chunkCount;
  bucketOffsets.finishedCount = &buffers.finishedCount;
  bucketOffsets.sliceTotals = buffers.sliceTotals;
  bucketOffsets.histograms = buffers.histograms.data();
  bucketOffsets.offsets = buffers.offsets.data();

  AddSliceOffsetsJobData addSliceOffsets{};
  addSliceOffsets.rowCount = buffers.chunkCount;
  // The same array the previous job received as sliceTotals.
  addSliceOffsets.sliceStarts = buffers.sliceTotals;
  addSliceOffsets.offsets = buffers.offsets.data();

  RadixScatterJobData scatter{};
  scatter.byteIndex = byteIndex;
  scatter.chunkSize = buffers.chunkSize;
  scatter.keys = keys;
  scatter.keyCount = keyCount;
  scatter.offsets = buffers.offsets.data();
  scatter.output = output;

  JobRunner& runner = JobRunner::Instance();
  // && skips the remaining jobs once one returns false, so the scatter never starts on unfinished
  // offsets.
  return runner.RunParallel(jobs.histogram, &histogram, buffers.chunkCount, options) &&
         runner.RunParallel(jobs.bucketOffsets, &bucketOffsets, 16, options) &&
         runner.RunParallel(jobs.addSliceOffsets, &addSliceOffsets, 16, options) &&
         runner.RunParallel(jobs.scatter, &scatter, buffers.chunkCount, options);
}

}  // namespace skarp::host
