// Host memory that runs out on request: while `when` is set and returns
// true for an allocation, the allocation gets null, as from a host out of
// memory; everything else goes to the memory behind it.
//
//   refusal.when = [](const AllocationRequest& r) { return r.handle.index == skarp::kAllocatorTempJob; };
//   ... run the job; it aborts ...
//   refusal.when = nullptr;
#pragma once
#include <functional>

#include "integration/host_functions.h"

namespace skarp::host {

struct AllocationRequest {
  int64_t size;
  AllocatorHandle handle;
  AllocationSource source;  // the host itself, MallocTracked, Malloc or a table allocator
};

class AllocationRefusal final : public HostMemory {
 public:
  explicit AllocationRefusal(HostMemory& behind) : behind_(behind) {}

  std::function<bool(const AllocationRequest& request)> when;

  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource source) override {
    if (when && when({size, handle, source})) return nullptr;
    return behind_.Allocate(size, alignment, handle, source);
  }
  void Free(void* pointer, AllocatorHandle handle) override { behind_.Free(pointer, handle); }
  void EndFrame() override { behind_.EndFrame(); }
  int64_t LiveBytes() const override { return behind_.LiveBytes(); }

 private:
  HostMemory& behind_;
};

}  // namespace skarp::host
