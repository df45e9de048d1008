// Host memory that runs out on request: while `when` is set and returns
// true for an allocation, the allocation gets null, as from a host out of
// memory; everything else goes to the memory behind it.
//
//   refusal.when = [](int64_t size, skarp::AllocatorHandle handle) { return handle.index == skarp::kAllocatorTempJob; };
//   ... run the job; it aborts ...
//   refusal.when = nullptr;
#pragma once
#include <functional>

#include "integration/host_functions.h"

namespace skarp::host {

class AllocationRefusal final : public HostMemory {
 public:
  explicit AllocationRefusal(HostMemory& behind) : behind_(behind) {}

  std::function<bool(int64_t size, AllocatorHandle handle)> when;

  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle) override {
    if (when && when(size, handle)) return nullptr;
    return behind_.Allocate(size, alignment, handle);
  }
  void Free(void* pointer, AllocatorHandle handle) override { behind_.Free(pointer, handle); }

 private:
  HostMemory& behind_;
};

}  // namespace skarp::host
