// CountsToOffsetsJob: per-item counts become start offsets (an exclusive
// prefix sum), and the output list is sized to the total for the caller to
// fill.
#include "list.h"
#include "skarp/containers.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(CountsToOffsetsJob) {
  const auto& data = *static_cast<const CountsToOffsetsJobData*>(jobData);
  uint32_t sum = 0;  // wraps like the host's int32 arithmetic, without overflow traps
  for (int32_t i = 0; i < data.counts.length; ++i) {
    data.offsets.data[i] = static_cast<int32_t>(sum);
    sum += static_cast<uint32_t>(data.counts.data[i]);
  }
  Resize(*data.output.list, static_cast<int32_t>(sum));
}

SKARP_END_VARIANT
