// A fixed set of worker threads; Run hands one task to the first n workers
// and waits for all of them. Worker w always runs as thread index w.
#pragma once
#include <condition_variable>
#include <functional>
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
  void WorkerLoop(int worker);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* task_ = nullptr;
  int active_ = 0;
  int remaining_ = 0;
  unsigned generation_ = 0;
  bool stopping_ = false;
  std::mutex runMutex_;  // one Run at a time
};

}  // namespace skarp::host
