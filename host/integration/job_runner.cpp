/*
 * Runs job entries on the worker pool or on the calling thread, and turns an abort inside one into
 * a false result. Each job call goes through Guarded, which registers a jump target for its own
 * thread; UnwindGuardedCall jumps to that target. RunParallel keeps the range counters, the shares
 * and the abort flag on its stack, and the workers use them by reference.
 */
#include "job_runner.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace skarp::host {

namespace {

// One per thread, so an abort lands in the guarded call of the thread that raised it; null outside
// such a call.
thread_local std::jmp_buf* t_abortTarget = nullptr;

}  // namespace

void UnwindGuardedCall() {
  if (t_abortTarget) std::longjmp(*t_abortTarget, 1);
}

JobRunner::JobRunner() : pool_(kThreadIndexCount) {}

JobRunner& JobRunner::Instance() {
  static JobRunner runner;
  return runner;
}

bool JobRunner::Guarded(FunctionRef<void()> call) {
  std::jmp_buf target;
  // Restored on both ways out, so after a nested call an abort in the outer one still finds the
  // outer target.
  std::jmp_buf* const outer = t_abortTarget;
  bool completed = false;
  if (setjmp(target) == 0) {
    t_abortTarget = &target;
    call();
    completed = true;
  }
  t_abortTarget = outer;
  return completed;
}

bool JobRunner::RunSingle(JobFn job, void* jobData) {
  WorkRanges ranges{};
  return Guarded([&] { job(jobData, nullptr, nullptr, &ranges, 0); });
}

bool JobRunner::RunParallel(JobFn job, void* jobData, int32_t count, const ParallelOptions& options) {
  WorkRanges ranges{};
  ranges.next = 0;
  ranges.count = count;
  // A batch below 1 would hand out ranges that never advance, and the share split divides by it.
  ranges.batch = options.batch < 1 ? 1 : options.batch;
  ranges.emptyRangesLeft = options.emptyRanges;
  ranges.perJobRanges = options.perJobRanges;
  // On the stack: running a job allocates nothing.
  std::array<WorkShare, kThreadIndexCount> shares;
  const int threads =
      options.leastPerWorker > 0 && count < int64_t{options.threads} * options.leastPerWorker ? 1 : options.threads;
  if (options.ownShares && threads > 1) {
    if (threads > kThreadIndexCount) throw std::invalid_argument("more workers than thread indices");
    for (int t = 0; t < threads; ++t) {
      // Shares end on a range boundary, so they split into whole ranges.
      const int64_t rangeCount = (int64_t{count} + ranges.batch - 1) / ranges.batch;
      // For example, 10 indices in batches of 4 make 3 ranges; two workers get 0..4 and 4..10.
      const auto shareStart = [&](int64_t share) {
        return static_cast<int32_t>(std::min<int64_t>(rangeCount * share / threads * ranges.batch, count));
      };
      const int32_t begin = shareStart(t), end = shareStart(t + 1);
      shares[t].next = begin;
      shares[t].end = end;
    }
    ranges.shares = shares.data();
    ranges.shareCount = threads;
  }
  std::atomic<bool> aborted{false};
  const bool copies = !options.threadIndexFields.empty();
  if (copies && options.jobDataSize > kMaxJobDataCopy) throw std::invalid_argument("job data too large to copy per worker");
  pool_.Run(threads, [&](int worker) {
    alignas(64) uint8_t ownData[kMaxJobDataCopy];
    void* data = jobData;
    if (copies) {
      std::memcpy(ownData, jobData, options.jobDataSize);
      for (size_t offset : options.threadIndexFields) std::memcpy(ownData + offset, &worker, sizeof(int32_t));
      data = ownData;
    }
    // An abort ends only this worker's call, so a false result can leave the work partly done.
    if (!Guarded([&] { job(data, options.extra, nullptr, &ranges, worker); })) aborted = true;
  });
  return !aborted;
}

}  // namespace skarp::host
