// The kit's host memory, divided as an engine divides it: Persistent (and
// every other host allocator index) one allocation at a time from the
// system; Temp and TempJob from a frame arena that EndFrame rewinds. The
// library's Temp and TempJob memory lives until the end of the frame (the
// draw output arrays, culling set-up lists, scratch of the kernels), so its
// frees cost nothing and the frame gives it all back at once.
//
// The arena keeps its memory from frame to frame. A frame that needs more
// than the arena holds takes the rest from the system, and the arena grows
// to that frame's size when the frame ends: after the first frames a steady
// frame takes nothing from the system.
//
//   skarp::host::FrameMemory memory;
//   skarp::host::HostFunctions::Instance().memory = &memory;  // before the first job
//   ... the frame's jobs ...
//   memory.EndFrame();                                         // Temp and TempJob are gone
//   memory.Read().systemAllocations;                           // every allocation from the system so far
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host_functions.h"

namespace skarp::host {

class FrameMemory final : public HostMemory {
 public:
  // `system` serves persistent memory and the arena's own blocks; null is
  // aligned_alloc and free. `arenaBytes` is the arena's first size.
  explicit FrameMemory(HostMemory* system = nullptr, int64_t arenaBytes = int64_t{4} << 20);
  ~FrameMemory() override;
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource source) override;
  // Temp and TempJob memory is given back by EndFrame, not here.
  void Free(void* pointer, AllocatorHandle handle) override;

  // The frame's Temp and TempJob memory is gone; no pointer into it may be
  // used afterwards. Not while a job runs.
  void EndFrame() override;
  int64_t LiveBytes() const override;  // persistent bytes and the arena

  struct Counts {
    int64_t systemAllocations = 0;  // taken from the system, persistent and arena blocks alike
    int64_t systemFrees = 0;
    int64_t liveBytes = 0;          // persistent bytes not given back yet
    int64_t arenaBytes = 0;         // the arena's size
    int64_t lastFrameTempBytes = 0;  // Temp and TempJob bytes the last ended frame used
    int64_t frames = 0;              // frames ended
  };
  Counts Read() const;

 private:
  static bool IsFrameAllocator(AllocatorHandle handle);
  void* FromSystem(int64_t size, int32_t alignment, AllocatorHandle handle);

  HostMemory* system_;
  // The arena: one block, handed out front to back.
  uint8_t* arena_ = nullptr;
  int64_t arenaSize_ = 0;
  std::atomic<int64_t> arenaUsed_{0};
  // What did not fit this frame, returned at its end.
  std::mutex overflowMutex_;
  std::vector<void*> overflow_;
  int64_t overflowBytes_ = 0;
  std::atomic<int64_t> systemAllocations_{0}, systemFrees_{0}, liveBytes_{0};
  int64_t lastFrameTempBytes_ = 0, frames_ = 0;
};

}  // namespace skarp::host
