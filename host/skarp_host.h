// The reference host: loads libskarp.so as an engine would, provides the
// eighteen host functions the library binds by name, and runs job entries
// on a worker pool that hands out work ranges.
//
//   skarp::host::Host& host = skarp::host::Host::Instance();
//   auto job = host.Entry<skarp::JobFn>("ByteHistogramJob");
//   host.RunParallel(job, &data, chunkCount, {.threads = 4});
//
// Allocations made through the host functions are tracked per allocator
// index so that tests can assert that nothing leaks; aborts and log messages
// are captured. An abort ends the kernel call that raised it (the host
// unwinds to the call with longjmp) and the process keeps running.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skarp/entry.h"
#include "skarp/types.h"

namespace skarp::host {

enum class Variant { Dispatch, Sse2, Avx2 };
const char* VariantName(Variant variant);

struct ManifestEntry {
  std::string id;
  std::string name;
  std::string kind;
};

struct AbortRecord {
  std::string typeName;
  std::string message;
};

struct LogRecord {
  int32_t level;
  std::string message;
  int32_t storedLength;  // the 16-bit length the library keeps in front of the text
};

// The range descriptor handed to parallel jobs as `ranges`. Byte offset 16
// holds the per-job-index (begin, end) table that transform jobs read when
// they do not pull ranges.
struct WorkRanges {
  std::atomic<int32_t> next;
  int32_t count;
  int32_t batch;
  std::atomic<int32_t> emptyRangesLeft;  // hand out this many empty ranges first
  const int32_t* perJobRanges;
};
static_assert(offsetof(WorkRanges, perJobRanges) == 16);

struct ParallelOptions {
  int threads = 2;          // worker threads taking part (thread indices 0..threads-1)
  int32_t batch = 1;        // indices per work range
  int32_t emptyRanges = 0;  // empty ranges handed out before the real ones
  void* extra = nullptr;
  // Byte offsets of int32 thread-index fields in the job data; when set, each
  // worker runs on its own copy of the job data with its index filled in.
  std::vector<size_t> threadIndexFields = {};
  size_t jobDataSize = 0;
  // Published at WorkRanges::perJobRanges: one (begin, end) pair per job index.
  const int32_t* perJobRanges = nullptr;
};

class Host {
 public:
  static constexpr int kThreadIndexCount = 16;

  // Loads and initialises the library once per process.
  static Host& Instance();

  // --- the library ---
  void* Symbol(const std::string& name) const;  // any exported symbol, or null
  const std::vector<ManifestEntry>& Manifest() const { return manifest_; }
  const ManifestEntry* Find(std::string_view jobName) const;
  void* EntryAddress(std::string_view jobName, Variant variant = Variant::Dispatch) const;
  template <class Fn>
  Fn Entry(std::string_view jobName, Variant variant = Variant::Dispatch) const {
    return reinterpret_cast<Fn>(EntryAddress(jobName, variant));
  }
  int FeatureLevel() const;
  Variant SelectedVariant() const;
  bool Avx2Supported() const;  // the processor can run the AVX2 variant
  void Initialize();           // calls skarp.initialize again
  static void* Lookup(const char* name);

  // --- running entries ---
  // Each returns false when the kernel aborted.
  bool RunParallel(JobFn job, void* jobData, int32_t count, const ParallelOptions& options = {});
  bool RunSingle(JobFn job, void* jobData);
  bool Guarded(const std::function<void()>& call);

  // --- allocation tracking ---
  int64_t LiveAllocations() const;
  int64_t LiveAllocations(int allocatorIndex) const;
  int64_t LiveBytes() const;
  int64_t PeakBytes() const;
  std::vector<std::string> TakeAllocationErrors();  // frees of unknown pointers
  void* Allocate(int64_t size, int32_t alignment, AllocatorHandle handle);  // as MallocTracked
  // When set and returning true, Allocate gives null: a host out of memory.
  std::function<bool(int64_t size, AllocatorHandle handle)> refuseAllocation;
  void Free(void* pointer, AllocatorHandle handle);
  // Frees every live allocation made through `Temp`, as the engine does at
  // the end of a frame; returns how many there were.
  int64_t ReleaseTempAllocations();
  TableEntry* AllocatorTable();
  void RegisterAllocator(uint16_t index, AllocatorTryFn function, void* state);
  void UnregisterAllocator(uint16_t index);

  // --- captured messages ---
  std::vector<AbortRecord> TakeAborts();
  std::vector<LogRecord> TakeLogs();

  // --- stand-ins for engine services (settable) ---
  std::function<int32_t(void* occlusionBuffer, const void* aabb)> occlusionTest;
  std::function<void(const float* matrix, float* quaternion)> matrixRotation;
  std::function<void(void* query, const void* positions, int32_t* tetrahedra, void* probes, void* occlusion,
                     int32_t count)>
      interpolateLightProbes;
  std::function<int32_t(void*, void*, void*, void*)> classifyMaterials;
  std::function<int32_t*(int64_t)> sortedToUserIndex;
  std::function<void*(int64_t)> sortedTransformAccess;
  std::function<void(const void* record, float* position)> transformPosition;
  std::function<void(const void* record, float* rotation)> transformRotation;
  std::function<void(const void* record, float* scale)> transformLocalScale;
  std::function<void(const void* record, float* matrix)> transformLocalToWorld;

  // Host function implementations, public so the lookup table can name them.
  struct Services;

 private:
  Host();
  void LoadLibrary();

  void* library_ = nullptr;
  std::string directory_;
  std::vector<ManifestEntry> manifest_;
  std::unordered_map<std::string, size_t> byName_;

  struct Allocation {
    int64_t size;
    int index;
  };
  mutable std::mutex allocationMutex_;
  std::unordered_map<void*, Allocation> allocations_;
  std::array<int64_t, 64> liveByIndex_{};
  int64_t liveBytes_ = 0;
  int64_t peakBytes_ = 0;
  std::vector<std::string> allocationErrors_;

  std::mutex sharedMutex_;
  std::map<std::array<uint8_t, 16>, void*> sharedMemory_;

  std::mutex messageMutex_;
  std::vector<AbortRecord> aborts_;
  std::vector<LogRecord> logs_;

  friend struct Services;
};

// Reads the manifest file (<id>\t<name>\t<kind> per line).
std::vector<ManifestEntry> ReadManifest(const std::string& path);

}  // namespace skarp::host
