// Host memory that keeps a record of every live allocation, so that tests
// can assert that nothing leaks and that nothing is freed twice or through
// the wrong allocator.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "integration/host_functions.h"

namespace skarp::host {

class TrackedMemory final : public HostMemory {
 public:
  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource source) override;
  // A pointer it did not hand out is recorded as an error and not freed.
  void Free(void* pointer, AllocatorHandle handle) override;

  int64_t LiveAllocations() const;
  int64_t LiveAllocations(int allocatorIndex) const;  // host indices below 64
  int64_t LiveBytes() const override;
  int64_t PeakBytes() const;
  // Frees of unknown pointers and through the wrong allocator, since the
  // last call.
  std::vector<std::string> TakeAllocationErrors();
  // Frees every live allocation made through `Temp`, as the engine does at
  // the end of a frame; returns how many there were.
  int64_t ReleaseTempAllocations();
  void EndFrame() override { ReleaseTempAllocations(); }

 private:
  struct Allocation {
    int64_t size;
    int index;
  };
  mutable std::mutex mutex_;
  std::unordered_map<void*, Allocation> allocations_;
  std::array<int64_t, 64> liveByIndex_{};
  int64_t liveBytes_ = 0;
  int64_t peakBytes_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace skarp::host
