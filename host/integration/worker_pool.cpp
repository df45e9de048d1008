#include "worker_pool.h"

namespace skarp::host {

WorkerPool::WorkerPool(int maxWorkers) {
  threads_.reserve(maxWorkers);
  for (int w = 0; w < maxWorkers; ++w) threads_.emplace_back([this, w] { WorkerLoop(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Run(int workers, const std::function<void(int)>& task) {
  if (workers < 1) workers = 1;
  if (workers > static_cast<int>(threads_.size())) workers = static_cast<int>(threads_.size());
  std::lock_guard<std::mutex> runLock(runMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  active_ = workers;
  remaining_ = workers;
  ++generation_;
  wake_.notify_all();
  done_.wait(lock, [this] { return remaining_ == 0; });
  task_ = nullptr;
}

void WorkerPool::WorkerLoop(int worker) {
  unsigned seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (worker >= active_) continue;
    const std::function<void(int)>* task = task_;
    lock.unlock();
    (*task)(worker);
    lock.lock();
    if (--remaining_ == 0) done_.notify_all();
  }
}

}  // namespace skarp::host
