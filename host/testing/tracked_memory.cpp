/*
 * Pairs each block handed out with a record of its size and allocator index, and keeps the live
 * and peak totals in step with those records. Free looks the pointer up before releasing it, so a
 * bad free becomes an error string for TakeAllocationErrors. One mutex guards all of this state.
 */
#include "tracked_memory.h"

#include <cstdlib>
#include <utility>

namespace skarp::host {

void* TrackedMemory::Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource) {
  void* pointer = AlignedAllocate(size, alignment);
  if (!pointer) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  allocations_[pointer] = {size, handle.index};
  if (handle.index < 64) ++liveByIndex_[handle.index];
  liveBytes_ += size;
  if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
  return pointer;
}

void TrackedMemory::Free(void* pointer, AllocatorHandle handle) {
  if (!pointer) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = allocations_.find(pointer);
    if (it == allocations_.end()) {
      errors_.push_back("free of an unknown pointer through allocator " + std::to_string(handle.index));
      return;
    }
    // A mismatch is only reported: the block is still released, and the counts are lowered for the
    // allocator that made it.
    if (it->second.index != handle.index) {
      errors_.push_back("pointer from allocator " + std::to_string(it->second.index) + " freed through allocator " +
                        std::to_string(handle.index));
    }
    if (it->second.index < 64) --liveByIndex_[it->second.index];
    liveBytes_ -= it->second.size;
    allocations_.erase(it);
  }
  // The record goes before the memory does. In the other order, another thread could be given the
  // same address and have its new record erased here.
  std::free(pointer);
}

int64_t TrackedMemory::ReleaseTempAllocations() {
  std::vector<void*> temp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pointer, allocation] : allocations_) {
      if (allocation.index == kAllocatorTemp) temp.push_back(pointer);
    }
  }
  // Free takes the same non-recursive mutex and erases from the map, so the pointers are gathered
  // first and released after the lock and the iteration have ended.
  for (void* pointer : temp) Free(pointer, AllocatorHandle{kAllocatorTemp, 0});
  return static_cast<int64_t>(temp.size());
}

int64_t TrackedMemory::LiveAllocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(allocations_.size());
}
int64_t TrackedMemory::LiveAllocations(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index >= 0 && index < 64 ? liveByIndex_[index] : 0;
}
int64_t TrackedMemory::LiveBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveBytes_;
}
int64_t TrackedMemory::PeakBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peakBytes_;
}
std::vector<std::string> TrackedMemory::TakeAllocationErrors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(errors_, {});
}

}  // namespace skarp::host
