/*
 * Serves allocations along two paths chosen by the handle's index. Temp and TempJob requests
 * advance one atomic offset through a single block; those that do not fit go to the system and
 * onto a list under a mutex. Other handles go straight to the system with a small header that Free
 * reads back. EndFrame gives back the list, enlarges the block if the list was not empty, and sets
 * the offset to zero.
 */
#include "frame_memory.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace skarp::host {

namespace {

class SystemMemory final : public HostMemory {
 public:
  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle, AllocationSource) override {
    return AlignedAllocate(size, alignment);
  }
  void Free(void* pointer, AllocatorHandle) override { std::free(pointer); }
};

constexpr AllocatorHandle kArenaBlock = {kAllocatorPersistent, 0};
constexpr int64_t kArenaAlignment = 64;

// The alignment need not be a power of two, and the value must not be negative: AlignUp(100, 16)
// is 115 / 16 * 16 = 112.
int64_t AlignUp(int64_t value, int64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// A persistent allocation carries its size and its distance from the
// system's block just in front of it, so that the memory knows what is
// live without a table (a free brings only the pointer).
struct Header {
  int64_t size;
  int64_t offset;
};
static_assert(sizeof(Header) == 16);

}  // namespace

FrameMemory::FrameMemory(HostMemory* system, int64_t arenaBytes) {
  static SystemMemory systemMemory;
  system_ = system ? system : &systemMemory;
  arenaSize_ = AlignUp(std::max<int64_t>(arenaBytes, kArenaAlignment), kArenaAlignment);
  arena_ = static_cast<uint8_t*>(FromSystem(arenaSize_, kArenaAlignment, kArenaBlock));
  overflow_.reserve(64);
}

FrameMemory::~FrameMemory() {
  EndFrame();
  system_->Free(arena_, kArenaBlock);
}

bool FrameMemory::IsFrameAllocator(AllocatorHandle handle) {
  return handle.index == kAllocatorTemp || handle.index == kAllocatorTempJob;
}

// Throws where Allocate returns null, because it serves the arena's own blocks and has no kernel
// waiting for an answer.
void* FrameMemory::FromSystem(int64_t size, int32_t alignment, AllocatorHandle handle) {
  void* pointer = system_->Allocate(size, alignment, handle, AllocationSource::Host);
  if (!pointer) throw std::bad_alloc();
  systemAllocations_.fetch_add(1, std::memory_order_relaxed);
  return pointer;
}

void* FrameMemory::Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource source) {
  if (!IsFrameAllocator(handle)) {
    // At least 16 bytes go in front of the pointer, which is exactly what the Header needs. For
    // size 100 and alignment 64 the system is asked for 164 bytes, the pointer is block + 64 and
    // the header fills bytes 48 to 63 of the block.
    const int64_t align = std::max<int64_t>(alignment, 16);
    auto* block = static_cast<uint8_t*>(system_->Allocate(std::max<int64_t>(size, 0) + align, static_cast<int32_t>(align),
                                                           handle, source));
    if (!block) return nullptr;
    systemAllocations_.fetch_add(1, std::memory_order_relaxed);
    liveBytes_.fetch_add(size, std::memory_order_relaxed);
    uint8_t* pointer = block + align;
    reinterpret_cast<Header*>(pointer)[-1] = {size, align};
    return pointer;
  }
  // One atomic add reserves the size rounded up and room to align the start
  // (16 bytes come with every reservation).
  const int64_t align = std::max<int64_t>(alignment, 16);
  const int64_t reserve = AlignUp(std::max<int64_t>(size, 1), 16) + (align > 16 ? align : 0);
  const int64_t at = arenaUsed_.fetch_add(reserve, std::memory_order_relaxed);
  // The counter is not rolled back when a request does not fit, so later requests of the frame
  // overflow too, until EndFrame resets it. Size 100 at alignment 64 reserves 112 + 64 = 176
  // bytes: from offset 16 it starts at 64 and ends at 164, inside the reservation that ends at
  // 192.
  if (at + reserve <= arenaSize_) {
    const auto start = reinterpret_cast<uintptr_t>(arena_ + at);
    return reinterpret_cast<void*>(AlignUp(static_cast<int64_t>(start), align));
  }
  // The arena is full for this frame: the system serves the rest, and the
  // arena takes the frame's size when it ends.
  void* pointer = system_->Allocate(size, alignment, handle, source);
  if (!pointer) return nullptr;
  systemAllocations_.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(overflowMutex_);
  overflow_.push_back(pointer);
  overflowBytes_ += reserve;
  return pointer;
}

void FrameMemory::Free(void* pointer, AllocatorHandle handle) {
  if (!pointer || IsFrameAllocator(handle)) return;
  const Header header = static_cast<const Header*>(pointer)[-1];
  liveBytes_.fetch_sub(header.size, std::memory_order_relaxed);
  system_->Free(static_cast<uint8_t*>(pointer) - header.offset, handle);
  systemFrees_.fetch_add(1, std::memory_order_relaxed);
}

void FrameMemory::EndFrame() {
  // Failed reservations push the counter past the end, hence the cap; their bytes are in
  // overflowBytes_ instead. With an arena of 1024, 1008 used and a request that reserves 48, the
  // frame used 1024 + 48 = 1072 bytes, and the next arena is 1072 + 268 rounded up to 1344.
  const int64_t used = std::min(arenaUsed_.load(std::memory_order_relaxed), arenaSize_);
  lastFrameTempBytes_ = used + overflowBytes_;
  for (void* pointer : overflow_) system_->Free(pointer, {kAllocatorTempJob, 0});
  systemFrees_.fetch_add(static_cast<int64_t>(overflow_.size()), std::memory_order_relaxed);
  if (!overflow_.empty()) {
    // Grow to what this frame needed, with room to spare.
    const int64_t size = AlignUp(lastFrameTempBytes_ + lastFrameTempBytes_ / 4, kArenaAlignment);
    uint8_t* grown = static_cast<uint8_t*>(FromSystem(size, kArenaAlignment, kArenaBlock));
    // Nothing is copied over, since the frame's pointers are dead by now.
    system_->Free(arena_, kArenaBlock);
    systemFrees_.fetch_add(1, std::memory_order_relaxed);
    arena_ = grown;
    arenaSize_ = size;
  }
  overflow_.clear();
  overflowBytes_ = 0;
  arenaUsed_.store(0, std::memory_order_relaxed);
  ++frames_;
}

int64_t FrameMemory::LiveBytes() const { return liveBytes_.load(std::memory_order_relaxed) + arenaSize_; }

FrameMemory::Counts FrameMemory::Read() const {
  return {.systemAllocations = systemAllocations_.load(std::memory_order_relaxed),
          .systemFrees = systemFrees_.load(std::memory_order_relaxed),
          .liveBytes = liveBytes_.load(std::memory_order_relaxed),
          .arenaBytes = arenaSize_,
          .lastFrameTempBytes = lastFrameTempBytes_,
          .frames = frames_};
}

}  // namespace skarp::host
