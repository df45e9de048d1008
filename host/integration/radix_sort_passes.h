// Host side of the radix sort: the buffers the host owns and one pass run as
// the engine schedules it (ByteHistogramJob, BucketOffsetsJob,
// AddSliceOffsetsJob, RadixScatterJob, in that order, each on the pool).
#pragma once
#include <cstdint>
#include <vector>

#include "job_runner.h"
#include "library.h"

namespace skarp::host {

struct RadixSortJobs {
  JobFn histogram, bucketOffsets, addSliceOffsets, scatter;
  static RadixSortJobs Find(Variant variant);
};

struct RadixSortBuffers {
  int32_t chunkSize = 0;
  int32_t chunkCount = 0;
  std::vector<int32_t> histograms;  // chunkCount rows of 256, zero between passes
  std::vector<int32_t> offsets;     // chunkCount rows of 256
  int32_t sliceTotals[16] = {};
  int32_t finishedCount = 0;

  RadixSortBuffers(int32_t keyCount, int32_t chunkSize);
};

// One pass over byte `byteIndex`: keys -> output, stable. Returns false if a
// job aborted.
bool RunRadixPass(const RadixSortJobs& jobs, int32_t byteIndex, const int32_t* keys, int32_t* output,
                  int32_t keyCount, RadixSortBuffers& buffers, const ParallelOptions& options);

}  // namespace skarp::host
