/*
 * Offers context-free functions that are found by name through Lookup, and forwards most of their
 * work to one process-wide HostFunctions object: allocation to its memory, logs and aborts to its
 * message sink, engine questions to replaceable std::function members. Work ranges are handed out
 * here directly, from atomic counters that a job's workers share. Shared memory blocks live in a
 * map under a mutex, and the allocator table is one of them. Memory has to be plugged in before
 * the first allocation, since Free goes to whichever one is in place at that moment.
 */
#include "host_functions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "frame_memory.h"
#include "job_runner.h"

namespace skarp::host {

namespace {

class StderrMessages final : public MessageSink {
 public:
  void Log(int32_t level, const char* message, int32_t) override {
    std::fprintf(stderr, "skarp: log level %d: %s\n", level, message);
  }
  void Abort(const char* typeName, const char* message) override {
    std::fprintf(stderr, "skarp: kernel aborted: %s: %s\n", typeName ? typeName : "", message ? message : "");
  }
};

HostFunctions& The() { return HostFunctions::Instance(); }

// Rotation of the upper 3x3 of a column-major matrix with unit-length axes.
void RotationOfMatrix(const float* m, float* q) {
  const float m00 = m[0], m11 = m[5], m22 = m[10];
  const float trace = m00 + m11 + m22;
  float x, y, z, w;
  // The branches pick a component that is well away from zero and divide the others by it. The
  // identity has trace 3, so s is 4 and w is 1; a half turn about x has the diagonal 1, -1, -1 and
  // trace -1, so the second branch gives s = 4 and x = 1.
  if (trace > 0) {
    const float s = std::sqrt(trace + 1.0f) * 2;
    w = 0.25f * s, x = (m[6] - m[9]) / s, y = (m[8] - m[2]) / s, z = (m[1] - m[4]) / s;
  } else if (m00 > m11 && m00 > m22) {
    const float s = std::sqrt(1.0f + m00 - m11 - m22) * 2;
    w = (m[6] - m[9]) / s, x = 0.25f * s, y = (m[4] + m[1]) / s, z = (m[8] + m[2]) / s;
  } else if (m11 > m22) {
    const float s = std::sqrt(1.0f + m11 - m00 - m22) * 2;
    w = (m[8] - m[2]) / s, x = (m[4] + m[1]) / s, y = 0.25f * s, z = (m[9] + m[6]) / s;
  } else {
    const float s = std::sqrt(1.0f + m22 - m00 - m11) * 2;
    w = (m[1] - m[4]) / s, x = (m[8] + m[2]) / s, y = (m[9] + m[6]) / s, z = 0.25f * s;
  }
  q[0] = x, q[1] = y, q[2] = z, q[3] = w;
}

// The C-callable functions, named as in host_functions.def.
struct Functions {
  // The worker's own share first, then the others' in turn.
  static bool RangeFromShares(WorkRanges& ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
    const int32_t own = jobIndex >= 0 && jobIndex < ranges.shareCount ? jobIndex : 0;
    for (int32_t k = 0; k < ranges.shareCount; ++k) {
      WorkShare& share = ranges.shares[(own + k) % ranges.shareCount];
      // The plain load keeps the counter of a finished share from climbing at each visit. The
      // fetch_add still has to be checked, since another worker may take the last batch in
      // between. With next 8, end 10 and batch 4 the caller gets 8 to 10, and next becomes 12.
      if (share.next.load(std::memory_order_relaxed) >= share.end) continue;
      const int32_t first = share.next.fetch_add(ranges.batch, std::memory_order_relaxed);
      if (first >= share.end) continue;
      *begin = first;
      *end = first + ranges.batch < share.end ? first + ranges.batch : share.end;
      return true;
    }
    return false;
  }
  static bool GetWorkStealingRange(void* rangesPointer, int32_t jobIndex, int32_t* begin, int32_t* end) {
    auto* ranges = static_cast<WorkRanges*>(rangesPointer);
    // Hands out the wanted number of empty ranges before real work, returning true although begin
    // equals end. Two workers may both see 1 left: the one whose fetch_sub returns 1 gets the
    // empty range, the other gets 0 and goes on to real work.
    if (ranges->emptyRangesLeft.load(std::memory_order_relaxed) > 0 &&
        ranges->emptyRangesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
      *begin = *end = 0;
      return true;
    }
    if (ranges->shares) return RangeFromShares(*ranges, jobIndex, begin, end);
    // Count 10 with batch 4 gives 0 to 4, 4 to 8 and 8 to 10; the call after that gets 12 and
    // returns false.
    const int32_t first = ranges->next.fetch_add(ranges->batch, std::memory_order_relaxed);
    if (first >= ranges->count) return false;
    *begin = first;
    *end = first + ranges->batch < ranges->count ? first + ranges->batch : ranges->count;
    return true;
  }
  static int32_t GetThreadIndexCount() { return kThreadIndexCount; }
  static void* MallocTracked(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t, int32_t) {
    return The().Allocate(size, alignment, handle, AllocationSource::Tracked);
  }
  static void FreeTracked(void* pointer, AllocatorHandle handle) { The().Free(pointer, handle); }
  static void* Malloc(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t) {
    return The().Allocate(size, alignment, handle, AllocationSource::Untracked);
  }
  static void* GetOrCreateSharedMemory(const void* key16, uint32_t size, uint32_t alignment) {
    return The().SharedMemory(key16, size, alignment);
  }
  static void RuntimeLog(void*, int32_t level, const char* message, void*, int32_t) {
    uint16_t stored;
    // The length sits in the two bytes before the text, so message must point at text stored that
    // way; memcpy reads it at any alignment.
    std::memcpy(&stored, message - 2, 2);
    The().messages->Log(level, message, stored);
  }
  [[noreturn]] static void Abort(const char* typeName, const char* message) {
    The().messages->Abort(typeName, message);
    // Control comes back from here when there is no guarded call to end. The process is then
    // stopped, because this function must not return to the kernel.
    UnwindGuardedCall();
    std::fprintf(stderr, "skarp-host: kernel aborted outside a guarded call: %s: %s\n", typeName, message);
    std::abort();
  }
  static int32_t* GetSortedToUserIndex(int64_t handle) {
    // The two table services start out empty, and calling an empty std::function throws, so an
    // unset one is answered with null.
    const auto& find = The().services.sortedToUserIndex;
    return find ? find(handle) : nullptr;
  }
  static void* GetSortedTransformAccess(int64_t handle) {
    const auto& find = The().services.sortedTransformAccess;
    return find ? find(handle) : nullptr;
  }
  static void GetPosition(const void* record, void* out) {
    // There is no such check here or in the calls below: EngineServices sets these services in its
    // constructor, and a host that replaces one must supply something callable.
    The().services.transformPosition(record, static_cast<float*>(out));
  }
  static void GetRotation(const void* record, void* out) {
    The().services.transformRotation(record, static_cast<float*>(out));
  }
  static void GetLocalScale(const void* record, void* out) {
    The().services.transformLocalScale(record, static_cast<float*>(out));
  }
  static void GetLocalToWorldMatrix(const void* record, void* out) {
    The().services.transformLocalToWorld(record, static_cast<float*>(out));
  }
  static void GetMatrixRotation(const float* matrix, float* quaternion) {
    The().services.matrixRotation(matrix, quaternion);
  }
  static void InterpolateLightProbes(void* query, const void* positions, int32_t* tetrahedra, void* probes,
                                     void* occlusion, int32_t count) {
    The().services.interpolateLightProbes(query, positions, tetrahedra, probes, occlusion, count);
  }
  static int32_t OcclusionTestAABB(void* buffer, const void* aabb) { return The().services.occlusionTest(buffer, aabb); }
  static int32_t ClassifyMaterials(void* a, void* b, void* c, void* d) {
    return The().services.classifyMaterials(a, b, c, d);
  }
};

}  // namespace

// The sink in place is saved before this one takes over, so counters can be nested. They must go
// in the reverse order of their creation, or a destructor would put back the wrong sink.
MessageCounter::MessageCounter(bool passLogsOn) : behind_(HostFunctions::Instance().messages), passLogsOn_(passLogsOn) {
  HostFunctions::Instance().messages = this;
}

MessageCounter::~MessageCounter() { HostFunctions::Instance().messages = behind_; }

void MessageCounter::Log(int32_t level, const char* message, int32_t storedLength) {
  ++logs;
  if (passLogsOn_) behind_->Log(level, message, storedLength);
}

void MessageCounter::Abort(const char* typeName, const char* message) {
  if (aborts++ == 0) firstAbort = std::string(typeName ? typeName : "") + ": " + (message ? message : "");
  behind_->Abort(typeName, message);
}

void* AlignedAllocate(int64_t size, int32_t alignment) {
  const size_t align = alignment < 16 ? 16 : static_cast<size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become 128. A
  // size of zero or less takes one unit of the alignment.
  const size_t bytes = size <= 0 ? align : (static_cast<size_t>(size) + align - 1) / align * align;
  return std::aligned_alloc(align, bytes);
}

EngineServices::EngineServices()
    : occlusionTest([](void*, const void*) { return 1; }),
      matrixRotation(&RotationOfMatrix),
      interpolateLightProbes([](void*, const void*, int32_t*, void*, void*, int32_t) {}),
      classifyMaterials([](void*, void*, void*, void*) { return 0; }),
      transformPosition([](const void*, float* p) { p[0] = p[1] = p[2] = 0; }),
      transformRotation([](const void*, float* q) { q[0] = q[1] = q[2] = 0, q[3] = 1; }),
      transformLocalScale([](const void*, float* s) { s[0] = s[1] = s[2] = 1; }),
      transformLocalToWorld([](const void*, float* m) {
        for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
      }) {}

// The defaults stay reachable (and alive) when a host plugs in its own.
HostFunctions::HostFunctions() {
  static HostMemory* const frameMemory = new FrameMemory();
  static MessageSink* const stderrMessages = new StderrMessages();
  memory = frameMemory;
  messages = stderrMessages;
}

HostFunctions& HostFunctions::Instance() {
  // Never destroyed: kernels and host objects may still free memory while
  // the process exits.
  static HostFunctions* functions = new HostFunctions();
  return *functions;
}

void* HostFunctions::Lookup(const char* name) {
  struct Named {
    const char* name;
    void* function;
  };
  // The table gets a row for each entry of host_functions.def; an id there without a member of the
  // same name in Functions does not compile.
  static const Named kFunctions[] = {
#define SKARP_HOST_FUNCTION(id, lookupName) {lookupName, reinterpret_cast<void*>(&Functions::id)},
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
  };
  for (const Named& named : kFunctions) {
    if (std::strcmp(named.name, name) == 0) return named.function;
  }
  return nullptr;
}

void* HostFunctions::SharedMemory(const void* key16, uint32_t size, uint32_t alignment) {
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), key16, 16);
  std::lock_guard<std::mutex> lock(sharedMutex_);
  // The first caller's size and alignment fix the block; a later call with the same key gets that
  // block whatever it asks for. The lock covers creation too, so two first callers cannot make two
  // blocks.
  void*& block = sharedMemory_[key];
  if (!block) {
    block = AlignedAllocate(size, static_cast<int32_t>(alignment));
    std::memset(block, 0, size);
  }
  return block;
}

TableEntry* HostFunctions::AllocatorTable() {
  return static_cast<TableEntry*>(SharedMemory(kAllocatorTableKey, kAllocatorTableSize * sizeof(TableEntry), 16));
}

void HostFunctions::RegisterAllocator(uint16_t index, AllocatorTryFn function, void* state) {
  // An entry at a lower index would have no effect on AllocateZeroed and ReleaseStorage, which
  // send those handles to the host's memory without looking at the table.
  if (index < kFirstCustomAllocatorIndex) throw std::invalid_argument("custom allocators live at index 64 and above");
  AllocatorTable()[index] = {function, state};
}

// Storage taken through this index must be given back first, because ReleaseStorage calls the
// function in the table.
void HostFunctions::UnregisterAllocator(uint16_t index) { AllocatorTable()[index] = {nullptr, nullptr}; }

}  // namespace skarp::host
