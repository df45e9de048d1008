// Test tools for the container layer: observing what the library releases
// (host frees and table allocator requests, in call order), a recording
// allocator for the shared table, and swapping a host function slot.
#pragma once
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "integration/custom_allocators.h"
#include "test_support.h"

namespace skarp {
inline bool operator==(AllocatorHandle a, AllocatorHandle b) { return a.index == b.index && a.version == b.version; }
inline std::ostream& operator<<(std::ostream& out, AllocatorHandle h) {
  return out << "{index " << h.index << ", version " << h.version << "}";
}
}  // namespace skarp

namespace skarp::test {

inline constexpr AllocatorHandle kInvalid = {kAllocatorInvalid, 0};
inline constexpr AllocatorHandle kNone = {kAllocatorNone, 0};
inline constexpr AllocatorHandle kPersistent = {kAllocatorPersistent, 0};
inline constexpr uint16_t kRecorderIndex = 120;

inline uint32_t Value(AllocatorHandle handle) { return handle.index | uint32_t{handle.version} << 16; }

// One call that reached an allocator. Host calls carry no block fields.
struct Call {
  bool table = false;
  bool release = false;
  void* pointer = nullptr;
  uint32_t handle = 0;
  int32_t itemCount = 0, itemSize = 0, allocatedItemCount = 0;
  uint8_t alignmentLog2 = 0;
  bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << (c.table ? "table " : "host ") << (c.release ? "release " : "allocate ") << c.pointer << " handle 0x"
             << std::hex << c.handle << std::dec << " (" << c.itemCount << ", " << c.itemSize << ", "
             << c.allocatedItemCount << ", " << int(c.alignmentLog2) << ")";
}

inline Call HostRelease(void* pointer, AllocatorHandle handle) { return {false, true, pointer, Value(handle)}; }
inline Call TableRelease(void* pointer, AllocatorHandle handle, int32_t itemSize, int32_t allocatedItemCount,
                         uint8_t alignmentLog2) {
  return {true, true, pointer, Value(handle), 0, itemSize, allocatedItemCount, alignmentLog2};
}
// The release a container makes through `handle`, as it reaches the host or the table.
inline Call ReleaseThrough(AllocatorHandle handle, void* pointer, int32_t itemSize, int32_t allocatedItemCount,
                           uint8_t alignmentLog2) {
  return handle.index < kFirstCustomAllocatorIndex ? HostRelease(pointer, handle)
                                                   : TableRelease(pointer, handle, itemSize, allocatedItemCount, alignmentLog2);
}

// Replaces one host function slot (the library's, found by its exported
// name, or any other pointer slot) for the lifetime of the object.
class ScopedSlot {
 public:
  ScopedSlot(void** slot, void* replacement) : slot_(slot), saved_(*slot) { *slot_ = replacement; }
  ScopedSlot(const std::string& lookupName, void* replacement)
      : ScopedSlot(static_cast<void**>(TheHost().library.Symbol(lookupName + "_Ptr")), replacement) {}
  ~ScopedSlot() { *slot_ = saved_; }
  void* Saved() const { return saved_; }

 private:
  void** slot_;
  void* saved_;
};

inline const std::string kFreeTrackedName = "Quarn.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked";
inline const std::string kMallocTrackedName = "Quarn.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked";

// Records every release that reaches the host (FreeTracked) or the
// recording table allocator, in order, and holds the memory back until
// Flush so that a test can still read a released record.
class ReleaseLog {
 public:
  // Records the host frees made through `freeTrackedSlot` (default: the
  // loaded library's slot).
  explicit ReleaseLog(void** freeTrackedSlot = nullptr);
  ~ReleaseLog();
  AllocatorHandle TableHandle() const { return tableHandle_; }
  // Memory handed out through `handle` as a container would get it.
  void* Allocate(AllocatorHandle handle, size_t bytes);
  // Allocation requests to the table allocator fail with this status (0: serve them).
  void RefuseTableAllocations(int32_t status) { refuse_ = status; }
  std::vector<Call> Take();
  // Gives back everything released so far and everything still held, and
  // forgets the calls not taken.
  void Flush();
  int64_t LiveTableAllocations() const { return static_cast<int64_t>(tableLive_.size()); }

 private:
  static void RecordFreeTracked(void* pointer, AllocatorHandle handle);
  static int32_t TableTry(void* state, Block* block);
  void ReleaseNow(void* pointer, AllocatorHandle handle);

  static ReleaseLog* active_;
  std::recursive_mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<void*, AllocatorHandle>> heldBack_;
  std::map<void*, bool> tableLive_;
  std::map<void*, AllocatorHandle> handedOut_;  // by Allocate, not yet released
  AllocatorHandle tableHandle_{};
  int32_t refuse_ = 0;
  ScopedSlot freeSlot_;
};

}  // namespace skarp::test
