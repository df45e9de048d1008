/*
 * Stands between the library and its allocators to record their traffic. Host frees arrive through
 * a replaced function slot and table requests through an allocator registered at kRecorderIndex;
 * both append to one ordered call list. Released memory is only queued, so its contents stay
 * readable until Flush gives it back. A mutex guards the shared lists.
 */
#include "container_support.h"

namespace skarp::test {

ReleaseLog* ReleaseLog::active_ = nullptr;

// The host's free function carries no state argument, so RecordFreeTracked finds the log through
// active_. Only one log can therefore be live at a time.
ReleaseLog::ReleaseLog(void** freeTrackedSlot)
    : freeSlot_(freeTrackedSlot ? freeTrackedSlot : static_cast<void**>(TheHost().library.Symbol(kFreeTrackedName + "_Ptr")),
                reinterpret_cast<void*>(&RecordFreeTracked)) {
  active_ = this;
  tableHandle_ = host::RegisterCustomAllocator(kRecorderIndex, &TableTry, this);
}

ReleaseLog::~ReleaseLog() {
  Flush();
  TheHost().functions.UnregisterAllocator(kRecorderIndex);
  active_ = nullptr;
}

void* ReleaseLog::Allocate(AllocatorHandle handle, size_t bytes) {
  void* pointer;
  if (handle.index < kFirstCustomAllocatorIndex) {
    pointer = TheHost().memory.Allocate(static_cast<int64_t>(bytes), 64, handle, host::AllocationSource::Host);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128.
    pointer = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tableLive_[pointer] = true;
  }
  std::memset(pointer, 0xA5, bytes);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handedOut_[pointer] = handle;
  return pointer;
}

void ReleaseLog::RecordFreeTracked(void* pointer, AllocatorHandle handle) {
  std::lock_guard<std::recursive_mutex> lock(active_->mutex_);
  active_->calls_.push_back(HostRelease(pointer, handle));
  active_->heldBack_.push_back({pointer, handle});
}

int32_t ReleaseLog::TableTry(void* state, Block* block) {
  auto& log = *static_cast<ReleaseLog*>(state);
  std::lock_guard<std::recursive_mutex> lock(log.mutex_);
  // Copied before the pointer is cleared below, so the log shows the request as it arrived,
  // refused ones included.
  Call call{true, block->pointer != nullptr, block->pointer, Value(block->allocator), block->itemCount,
            block->itemSize, block->allocatedItemCount, block->alignmentLog2};
  log.calls_.push_back(call);
  if (block->pointer != nullptr) {
    log.heldBack_.push_back({block->pointer, block->allocator});
    block->pointer = nullptr;
    return 0;
  }
  if (log.refuse_ != 0) return log.refuse_;
  const size_t alignment = size_t{1} << (block->alignmentLog2 < 4 ? 4 : block->alignmentLog2);
  const size_t bytes = static_cast<size_t>(block->itemCount) * block->itemSize;
  // The extra alignment unit keeps the size above zero for an empty request; 12 bytes at alignment
  // 16 take 32.
  block->pointer = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment + alignment);
  block->allocatedItemCount = block->itemCount;
  log.tableLive_[block->pointer] = true;
  return 0;
}

std::vector<Call> ReleaseLog::Take() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::exchange(calls_, {});
}

void ReleaseLog::ReleaseNow(void* pointer, AllocatorHandle handle) {
  if (handle.index < kFirstCustomAllocatorIndex) {
    TheHost().memory.Free(pointer, handle);
    return;
  }
  auto it = tableLive_.find(pointer);
  if (it == tableLive_.end()) {
    ADD_FAILURE() << "table allocator asked to release " << pointer << ", which it did not hand out";
    return;
  }
  tableLive_.erase(it);
  std::free(pointer);
}

void ReleaseLog::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  calls_.clear();
  for (const auto& [pointer, handle] : heldBack_) {
    // Memory the library released leaves handedOut_ here, or the second loop would free it again.
    handedOut_.erase(pointer);
    ReleaseNow(pointer, handle);
  }
  heldBack_.clear();
  // What the library did not release stays the test's to give back.
  for (const auto& [pointer, handle] : handedOut_) ReleaseNow(pointer, handle);
  handedOut_.clear();
}

}  // namespace skarp::test
