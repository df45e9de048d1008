// Runs job entries as an engine's job system does: a parallel job on the
// worker pool, each worker pulling work ranges through the
// GetWorkStealingRange host function until none are left; a single job on
// the calling thread. An abort ends the kernel call that raised it (the
// runner unwinds to the call with longjmp) and the process keeps running.
//
//   skarp::host::JobRunner& jobs = skarp::host::JobRunner::Instance();
//   bool completed = jobs.Run(entries::ByteHistogramJob, jobData, chunkCount, {.threads = 4, .batch = 1});
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "skarp/entry.h"
#include "typed_entries.h"
#include "worker_pool.h"

namespace skarp::host {

// Thread indices 0 .. kThreadIndexCount-1, as the GetThreadIndexCount host
// function reports; the pool has a worker for each.
inline constexpr int kThreadIndexCount = 16;

// The range descriptor handed to parallel jobs as `ranges`. Byte offset 16
// holds the per-job-index (begin, end) table that transform jobs read when
// they do not pull ranges.
// One worker's share of the indices when shares are in use: it takes its
// ranges from here, then from the others' shares once its own is done.
struct alignas(64) WorkShare {
  std::atomic<int32_t> next;
  int32_t end;
};

struct WorkRanges {
  std::atomic<int32_t> next;
  int32_t count;
  int32_t batch;
  std::atomic<int32_t> emptyRangesLeft;  // hand out this many empty ranges first
  const int32_t* perJobRanges;
  WorkShare* shares = nullptr;  // one per job index, or none: every range from `next`
  int32_t shareCount = 0;
};
static_assert(offsetof(WorkRanges, perJobRanges) == 16);

struct ParallelOptions {
  int threads = 2;          // worker threads taking part (thread indices 0..threads-1)
  int32_t batch = 1;        // indices per work range
  int32_t emptyRanges = 0;  // empty ranges handed out before the real ones
  void* extra = nullptr;
  // Byte offsets of int32 thread-index fields in the job data; when set, each
  // worker runs on its own copy of the job data (at most kMaxJobDataCopy
  // bytes) with its index filled in.
  std::vector<size_t> threadIndexFields = {};
  size_t jobDataSize = 0;
  // Published at WorkRanges::perJobRanges: one (begin, end) pair per job index.
  const int32_t* perJobRanges = nullptr;
  // Each worker first takes the ranges of its own contiguous share of the
  // indices, from a counter on its own cache line, and only then helps with
  // the others' shares. With short ranges over a long array the workers
  // otherwise move the one shared counter between their cores for every
  // range, which can cost more than the range's work.
  bool ownShares = false;
  Variant variant = Variant::Dispatch;  // the build of the entry a typed Run calls
  // Indices a worker must have to be worth waking: below `threads` times
  // this the calling thread runs the job alone. Waking a worker costs tens
  // of microseconds, more than a small job's whole work (0 = always wake).
  int32_t leastPerWorker = 0;
};

class JobRunner {
 public:
  static JobRunner& Instance();

  // Each returns false when the kernel aborted.
  template <class Data>
  bool Run(ParallelJob<Data> job, Data& jobData, int32_t count, const ParallelOptions& options = {}) {
    return RunParallel(job.Function(options.variant), &jobData, count, options);
  }
  template <class Data>
  bool Run(SingleJob<Data> job, Data& jobData, Variant variant = Variant::Dispatch) {
    return RunSingle(job.Function(variant), &jobData);
  }
  bool Run(SingleJob<void> job, Variant variant = Variant::Dispatch) { return RunSingle(job.Function(variant), nullptr); }
  // Untyped, for callers that choose the entry at run time or hand a kernel
  // bytes of their own (fuzz targets).
  bool RunParallel(JobFn job, void* jobData, int32_t count, const ParallelOptions& options = {});
  bool RunSingle(JobFn job, void* jobData);
  // Any call into the library: an abort inside it returns here.
  bool Guarded(FunctionRef<void()> call);

  static constexpr size_t kMaxJobDataCopy = 512;

 private:
  JobRunner();
  WorkerPool pool_;
};

// Ends the guarded call running on this thread, for the Abort host
// function; returns only when there is none.
void UnwindGuardedCall();

}  // namespace skarp::host
