// A fixed set of worker threads; Run hands one task to the first n workers
// and waits for all of them. Worker w always runs as thread index w; worker
// 0 is the calling thread, and only the workers a run needs are woken.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace skarp::host {

class WorkerPool {
 public:
  explicit WorkerPool(int maxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(int workers, const std::function<void(int worker)>& task);

 private:
  // One per pool thread: its own wake-up, so that a run of n workers wakes n - 1 threads.
  struct Slot {
    std::condition_variable wake;
    bool go = false;
  };
  void WorkerLoop(int worker);

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<Slot>> slots_;  // index w for worker w; slot 0 unused
  std::vector<std::thread> threads_;
  const std::function<void(int)>* task_ = nullptr;
  int remaining_ = 0;
  bool stopping_ = false;
  std::mutex runMutex_;  // one Run at a time
};

}  // namespace skarp::host
