/*
 * Runs one task on several threads by publishing its address under mutex_, raising a go flag per
 * needed slot and counting remaining_ down to zero.
 */
#include "worker_pool.h"

namespace skarp::host {

WorkerPool::WorkerPool(int maxWorkers) {
  for (int w = 0; w < maxWorkers; ++w) slots_.push_back(std::make_unique<Slot>());
  // Starts only after the loop above has filled slots_, because WorkerLoop indexes that vector
  // without a lock.
  for (int w = 1; w < maxWorkers; ++w) threads_.emplace_back([this, w] { WorkerLoop(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (auto& slot : slots_) slot->wake.notify_one();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Run(int workers, FunctionRef<void(int)> task) {
  if (workers < 1) workers = 1;
  if (workers > static_cast<int>(slots_.size())) workers = static_cast<int>(slots_.size());
  std::lock_guard<std::mutex> runLock(runMutex_);
  if (workers > 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    remaining_ = workers - 1;
    for (int w = 1; w < workers; ++w) {
      slots_[w]->go = true;
      slots_[w]->wake.notify_one();
    }
  }
  // Called with mutex_ released, so the woken threads can start while the caller does its share.
  task(0);
  if (workers > 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
  }
}

void WorkerPool::WorkerLoop(int worker) {
  Slot& slot = *slots_[worker];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    slot.wake.wait(lock, [&] { return stopping_ || slot.go; });
    if (stopping_) return;
    slot.go = false;
    const FunctionRef<void(int)>* task = task_;
    lock.unlock();
    (*task)(worker);
    lock.lock();
    // Run set this to workers - 1: with 4 workers, the third decrement ends its wait.
    if (--remaining_ == 0) done_.notify_one();
  }
}

}  // namespace skarp::host
