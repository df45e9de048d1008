// The eighteen host functions the library binds by name at initialisation
// (work ranges, thread index count, allocation, shared memory, log, abort,
// transform access, light probes, occlusion test, material classification,
// matrix rotation), as plain C-callable functions. They carry no context,
// so they forward to the one HostFunctions of the process: allocation to
// its memory, log messages and aborts to its message sink, and the engine's
// services to its EngineServices. Each of the three can be replaced; the
// defaults are a FrameMemory (frame_memory.h: Temp and TempJob from a frame
// arena, the rest from the system), stderr, and neutral answers.
//
//   skarp::host::HostFunctions::Instance().services.occlusionTest = [](void* buffer, const void* box) { ... };
//   library.Initialize(&skarp::host::HostFunctions::Lookup);
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "skarp/types.h"

namespace skarp::host {

// Who asks for memory: the host's own code, or the library through
// MallocTracked, through Malloc (the draw output arrays), or through an
// allocator function the host registered in the allocator table.
enum class AllocationSource { Host, Tracked, Untracked, Table };

// Where the allocation host functions take memory from.
class HostMemory {
 public:
  virtual ~HostMemory() = default;
  // Null when there is no memory: the kernel then aborts (the host's own
  // code throws std::bad_alloc).
  virtual void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle, AllocationSource source) = 0;
  virtual void Free(void* pointer, AllocatorHandle handle) = 0;
  // The frame is over: memory the library took from Temp (and, where the
  // memory keeps frames, TempJob) goes back, as an engine reclaims it.
  virtual void EndFrame() {}
  // Bytes it holds for the library now, or -1 when it does not count them.
  virtual int64_t LiveBytes() const { return -1; }
};

// Where the library's log messages and aborts go. After Abort returns, the
// aborting kernel call is ended (see JobRunner::Guarded).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // storedLength: the 16-bit length the library keeps in front of the text.
  virtual void Log(int32_t level, const char* message, int32_t storedLength) = 0;
  virtual void Abort(const char* typeName, const char* message) = 0;
};

// Counts the library's log messages and aborts while it is plugged into
// the host functions, and passes them on to the sink it replaced (log
// messages only when asked to).
//
//   MessageCounter counter;             // plugged in until it goes
//   ... jobs ...
//   if (counter.aborts) std::puts(counter.firstAbort.c_str());
class MessageCounter final : public MessageSink {
 public:
  explicit MessageCounter(bool passLogsOn = true);
  ~MessageCounter() override;
  MessageCounter(const MessageCounter&) = delete;
  MessageCounter& operator=(const MessageCounter&) = delete;

  void Log(int32_t level, const char* message, int32_t storedLength) override;
  void Abort(const char* typeName, const char* message) override;

  int32_t logs = 0, aborts = 0;
  std::string firstAbort;  // "type: message"

 private:
  MessageSink* behind_;
  bool passLogsOn_;
};

// Memory aligned to `alignment` (16 at least), the size rounded up to it;
// give it back with std::free.
void* AlignedAllocate(int64_t size, int32_t alignment);

// The engine's services the library calls back into.
struct EngineServices {
  std::function<int32_t(void* occlusionBuffer, const void* aabb)> occlusionTest;
  std::function<void(const float* matrix, float* quaternion)> matrixRotation;
  std::function<void(void* query, const void* positions, int32_t* tetrahedra, void* probes, void* occlusion,
                     int32_t count)>
      interpolateLightProbes;
  std::function<int32_t(void*, void*, void*, void*)> classifyMaterials;
  // The transform access arrays: the sorted tables of an array handle, and
  // the reads of one transform record.
  std::function<int32_t*(int64_t)> sortedToUserIndex;
  std::function<void*(int64_t)> sortedTransformAccess;
  std::function<void(const void* record, float* position)> transformPosition;
  std::function<void(const void* record, float* rotation)> transformRotation;
  std::function<void(const void* record, float* scale)> transformLocalScale;
  std::function<void(const void* record, float* matrix)> transformLocalToWorld;

  // Neutral answers: everything passes the occlusion test, no probes, no
  // unsupported material, identity transforms, no transform tables.
  EngineServices();
};

class HostFunctions {
 public:
  static HostFunctions& Instance();
  // What skarp.initialize receives: the address of a host function by its
  // lookup name, or null.
  static void* Lookup(const char* name);

  HostMemory* memory;
  MessageSink* messages;
  EngineServices services;

  // The end of a frame, for the memory in use (see HostMemory::EndFrame).
  void EndFrame() { memory->EndFrame(); }

  // Allocation as the library's MallocTracked and FreeTracked do it.
  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle,
                 AllocationSource source = AllocationSource::Host) {
    return memory->Allocate(size, alignment, handle, source);
  }
  void Free(void* pointer, AllocatorHandle handle) {
    if (pointer) memory->Free(pointer, handle);
  }

  // Zeroed memory kept for the life of the process, one block per 16-byte key.
  void* SharedMemory(const void* key16, uint32_t size, uint32_t alignment);
  // The allocator table the library shares with the host (a shared memory
  // block); custom allocators live at index 64 and above.
  TableEntry* AllocatorTable();
  void RegisterAllocator(uint16_t index, AllocatorTryFn function, void* state);
  void UnregisterAllocator(uint16_t index);

 private:
  HostFunctions();

  std::mutex sharedMutex_;
  std::map<std::array<uint8_t, 16>, void*> sharedMemory_;
};

}  // namespace skarp::host
