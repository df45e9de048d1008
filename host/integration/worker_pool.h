// A fixed set of worker threads; Run hands one task to the first n workers
// and waits for all of them. Worker w always runs as thread index w; worker
// 0 is the calling thread, and only the workers a run needs are woken.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace skarp::host {

// A callable passed down a call, by reference: unlike std::function it never
// copies the callable to the heap, so running a job allocates nothing.
template <class Signature>
class FunctionRef;
template <class Result, class... Args>
class FunctionRef<Result(Args...)> {
 public:
  template <class Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef>)
  FunctionRef(Callable&& callable)  // NOLINT: converts implicitly, as a std::function parameter would
      : object_(const_cast<void*>(static_cast<const void*>(&callable))),
        call_([](void* object, Args... args) -> Result {
          return (*static_cast<std::remove_reference_t<Callable>*>(object))(std::forward<Args>(args)...);
        }) {}
  Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Result (*call_)(void*, Args...);
};

class WorkerPool {
 public:
  explicit WorkerPool(int maxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(int workers, FunctionRef<void(int worker)> task);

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
  const FunctionRef<void(int)>* task_ = nullptr;
  int remaining_ = 0;
  bool stopping_ = false;
  std::mutex runMutex_;  // one Run at a time
};

}  // namespace skarp::host
