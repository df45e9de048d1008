/*
 * Loads the kernel library, hands it the host functions it calls back into, and runs its jobs.
 * Instance creates the one Host, which opens the library, reads the manifest and passes Lookup to
 * the library's initializer; from then on the functions in Services work on that Host through
 * g_host. Jobs run through Guarded, which turns a kernel's abort into a false result. Allocations,
 * logs and aborts are recorded under mutexes, for the caller to count or take after a run.
 */
#include "skarp_host.h"

#include <dlfcn.h>

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cpu_features.h"
#include "worker_pool.h"

#ifndef SKARP_DEFAULT_LIBRARY_DIR
#define SKARP_DEFAULT_LIBRARY_DIR "."
#endif

namespace skarp::host {

namespace {

// Where an abort on this thread jumps to, null outside Guarded. Per thread, because a jump may
// only go to a frame on its own stack.
thread_local std::jmp_buf* t_abortTarget = nullptr;
Host* g_host = nullptr;

WorkerPool& Pool() {
  // Created at the first parallel run, with one worker index for each index the kernels are told
  // about by GetThreadIndexCount.
  static WorkerPool pool(Host::kThreadIndexCount);
  return pool;
}

const uint64_t kAllocatorTableKey[2] = {0xEDFCCB8B263B8F83ull, 0};

}  // namespace

const char* VariantName(Variant variant) {
  switch (variant) {
    case Variant::Dispatch: return "dispatch";
    case Variant::Sse2: return "sse2";
    case Variant::Avx2: return "avx2";
  }
  return "?";
}

// Each line holds three fields parted by tabs; further tabs stay in the third. Empty lines are
// skipped, and a line with fewer than two tabs throws.
std::vector<ManifestEntry> ReadManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read job manifest " + path);
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    // With no first tab, tab1 + 1 wraps to 0 and the second search starts at the front again,
    // which is harmless as both results are checked before use.
    if (tab1 == std::string::npos || tab2 == std::string::npos) throw std::runtime_error("bad manifest line: " + line);
    entries.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
  }
  return entries;
}

// The eighteen host functions, as plain C-callable functions.
struct Host::Services {
  // Hands out the next piece of the job to whichever worker asks. With count 10 and batch 4 the
  // calls give 0 to 4, 4 to 8 and 8 to 10; the next one finds first at 12 and returns false, which
  // ends that worker's loop.
  static bool GetWorkStealingRange(void* rangesPointer, int32_t, int32_t* begin, int32_t* end) {
    auto* ranges = static_cast<WorkRanges*>(rangesPointer);
    // Empty ranges come first, to let callers exercise a kernel with them. The plain load stops
    // the counter from sinking further once it is used up, and the test on fetch_sub's old value
    // keeps racing workers from handing out more than were asked for.
    if (ranges->emptyRangesLeft.load(std::memory_order_relaxed) > 0 &&
        ranges->emptyRangesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
      *begin = *end = 0;
      return true;
    }
    // Relaxed order is enough for disjoint ranges, since every fetch_add returns a different
    // start.
    const int32_t first = ranges->next.fetch_add(ranges->batch, std::memory_order_relaxed);
    if (first >= ranges->count) return false;
    *begin = first;
    *end = first + ranges->batch < ranges->count ? first + ranges->batch : ranges->count;
    return true;
  }
  static int32_t GetThreadIndexCount() { return kThreadIndexCount; }
  static void* MallocTracked(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t, int32_t) {
    return g_host->Allocate(size, alignment, handle);
  }
  static void FreeTracked(void* pointer, AllocatorHandle handle) { g_host->Free(pointer, handle); }
  static void* Malloc(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t) {
    return g_host->Allocate(size, alignment, handle);
  }
  // One zeroed block per 16-byte key, kept for later calls: a second request with the same key
  // gets the same block, whatever size it names. The lock covers both the search and the creation,
  // so two threads asking at once cannot make two blocks.
  static void* GetOrCreateSharedMemory(const void* key16, uint32_t size, uint32_t alignment) {
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), key16, 16);
    std::lock_guard<std::mutex> lock(g_host->sharedMutex_);
    void*& block = g_host->sharedMemory_[key];
    if (!block) {
      const size_t align = alignment < 16 ? 16 : alignment;
      // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 16 become
      // 112.
      block = std::aligned_alloc(align, (size + align - 1) / align * align);
      std::memset(block, 0, size);
    }
    return block;
  }
  static void RuntimeLog(void*, int32_t level, const char* message, void*, int32_t) {
    uint16_t stored;
    // The caller must place a 16-bit value directly before the text. It is copied bytewise because
    // the address need not be aligned for a uint16_t.
    std::memcpy(&stored, message - 2, 2);
    std::lock_guard<std::mutex> lock(g_host->messageMutex_);
    g_host->logs_.push_back({level, message, stored});
  }
  [[noreturn]] static void Abort(const char* typeName, const char* message) {
    {
      // The inner scope ends before the jump, because longjmp runs no destructors and would leave
      // the mutex locked.
      std::lock_guard<std::mutex> lock(g_host->messageMutex_);
      g_host->aborts_.push_back({typeName ? typeName : "", message ? message : ""});
    }
    if (t_abortTarget) std::longjmp(*t_abortTarget, 1);
    std::fprintf(stderr, "skarp-host: kernel aborted outside a guarded call: %s: %s\n", typeName, message);
    std::abort();
  }
  static int32_t* GetSortedToUserIndex(int64_t handle) {
    // These two callbacks may be unset, and the kernel then gets null. The ones below are called
    // without a check, as the constructor fills them.
    return g_host->sortedToUserIndex ? g_host->sortedToUserIndex(handle) : nullptr;
  }
  static void* GetSortedTransformAccess(int64_t handle) {
    return g_host->sortedTransformAccess ? g_host->sortedTransformAccess(handle) : nullptr;
  }
  static void GetPosition(const void* record, void* out) { g_host->transformPosition(record, static_cast<float*>(out)); }
  static void GetRotation(const void* record, void* out) { g_host->transformRotation(record, static_cast<float*>(out)); }
  static void GetLocalScale(const void* record, void* out) {
    g_host->transformLocalScale(record, static_cast<float*>(out));
  }
  static void GetLocalToWorldMatrix(const void* record, void* out) {
    g_host->transformLocalToWorld(record, static_cast<float*>(out));
  }
  static void GetMatrixRotation(const float* matrix, float* quaternion) { g_host->matrixRotation(matrix, quaternion); }
  static void InterpolateLightProbes(void* query, const void* positions, int32_t* tetrahedra, void* probes,
                                     void* occlusion, int32_t count) {
    g_host->interpolateLightProbes(query, positions, tetrahedra, probes, occlusion, count);
  }
  static int32_t OcclusionTestAABB(void* buffer, const void* aabb) { return g_host->occlusionTest(buffer, aabb); }
  static int32_t ClassifyMaterials(void* a, void* b, void* c, void* d) { return g_host->classifyMaterials(a, b, c, d); }
};

// Called by the library with a function's name; the match is exact and an unknown name gives null.
// Each row of host_functions.def must name a member of Services, or this does not compile.
void* Host::Lookup(const char* name) {
  struct Named {
    const char* name;
    void* function;
  };
  static const Named kFunctions[] = {
#define SKARP_HOST_FUNCTION(id, lookupName) {lookupName, reinterpret_cast<void*>(&Services::id)},
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
  };
  for (const Named& named : kFunctions) {
    if (std::strcmp(named.name, name) == 0) return named.function;
  }
  return nullptr;
}

Host& Host::Instance() {
  static Host* host = [] {
    auto* created = new Host();
    // Set before Initialize, since the library may call host functions from its initializer and
    // those reach the Host only through g_host. The Host is never deleted, so it stays usable
    // until the process ends.
    g_host = created;
    created->LoadLibrary();
    created->Initialize();
    return created;
  }();
  return *host;
}

Host::Host() {
  // Stand-ins with neutral answers; tests and the demo replace them.
  occlusionTest = [](void*, const void*) { return 1; };
  matrixRotation = [](const float* m, float* q) {
    // Rotation of the upper 3x3 of a column-major matrix with unit-length axes.
    const float m00 = m[0], m11 = m[5], m22 = m[10];
    // Each branch takes the root for a component that is not near zero, so the divisions by s
    // (four times that component) stay stable. The identity has trace 3, s = 4 and w = 1. A half
    // turn about x has the diagonal 1, -1, -1 and trace -1, so the next branch gives s = 4, x = 1
    // and w = 0.
    const float trace = m00 + m11 + m22;
    float x, y, z, w;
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
  };
  interpolateLightProbes = [](void*, const void*, int32_t*, void*, void*, int32_t) {};
  classifyMaterials = [](void*, void*, void*, void*) { return 0; };
  transformPosition = [](const void*, float* p) { p[0] = p[1] = p[2] = 0; };
  transformRotation = [](const void*, float* q) { q[0] = q[1] = q[2] = 0, q[3] = 1; };
  transformLocalScale = [](const void*, float* s) { s[0] = s[1] = s[2] = 1; };
  transformLocalToWorld = [](const void*, float* m) {
    // Indices 0, 5, 10 and 15 are the diagonal, which makes this the identity.
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  };
}

void Host::LoadLibrary() {
  const char* override = std::getenv("SKARP_LIBRARY_DIR");
  directory_ = override ? override : SKARP_DEFAULT_LIBRARY_DIR;
  const std::string path = directory_ + "/libskarp.so";
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a job; RTLD_LOCAL keeps
  // the library's symbols out of the global scope, so they are reached through this handle.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  manifest_ = ReadManifest(directory_ + "/skarp-jobs.tsv");
  // Indices into manifest_, so the map holds no pointers into the vector. If a name occurs twice,
  // the last row wins.
  for (size_t i = 0; i < manifest_.size(); ++i) byName_[manifest_[i].name] = i;
}

void Host::Initialize() {
  auto initialize = reinterpret_cast<InitializeFn>(Symbol("skarp.initialize"));
  if (!initialize) throw std::runtime_error("libskarp.so exports no skarp.initialize");
  initialize(&Host::Lookup);
}

void* Host::Symbol(const std::string& name) const { return dlsym(library_, name.c_str()); }

const ManifestEntry* Host::Find(std::string_view jobName) const {
  auto it = byName_.find(std::string(jobName));
  return it == byName_.end() ? nullptr : &manifest_[it->second];
}

// An unknown job name throws, but a known job whose symbol the library does not export gives null,
// so callers must check the result.
void* Host::EntryAddress(std::string_view jobName, Variant variant) const {
  const ManifestEntry* entry = Find(jobName);
  if (!entry) throw std::runtime_error("no job entry named " + std::string(jobName));
  switch (variant) {
    case Variant::Dispatch: return Symbol(entry->id);
    case Variant::Sse2: return Symbol(entry->id + "_x64_sse2");
    case Variant::Avx2: return Symbol(entry->id + "_avx2");
  }
  return nullptr;
}

int Host::FeatureLevel() const { return cpu::ProcessorFeatureLevel(); }
// Any level other than kAvx2Level selects SSE2.
Variant Host::SelectedVariant() const { return FeatureLevel() == cpu::kAvx2Level ? Variant::Avx2 : Variant::Sse2; }
bool Host::Avx2Supported() const { return FeatureLevel() == cpu::kAvx2Level; }

// Runs the call with an abort target in place and returns false if a kernel aborted. The jump
// skips the frames in between without running destructors, so nothing inside the call may hold an
// object that needs one when the kernel aborts.
bool Host::Guarded(const std::function<void()>& call) {
  std::jmp_buf target;
  // Guarded calls can nest: the inner one puts the outer target back on either way out.
  std::jmp_buf* const outer = t_abortTarget;
  bool completed = false;
  if (setjmp(target) == 0) {
    t_abortTarget = &target;
    call();
    completed = true;
  }
  t_abortTarget = outer;
  return completed;
}

bool Host::RunSingle(JobFn job, void* jobData) {
  // All zero: a single job has no ranges to share out, and GetWorkStealingRange would return false
  // at once.
  WorkRanges ranges{};
  return Guarded([&] { job(jobData, nullptr, nullptr, &ranges, 0); });
}

// Every worker runs the same job function and draws its pieces from one shared WorkRanges. An
// abort ends only that worker's call; the others go on claiming ranges, and the result is false if
// at least one aborted.
bool Host::RunParallel(JobFn job, void* jobData, int32_t count, const ParallelOptions& options) {
  WorkRanges ranges{};
  ranges.next = 0;
  ranges.count = count;
  // A batch of 0 would never move next forward, and the workers would not finish.
  ranges.batch = options.batch < 1 ? 1 : options.batch;
  ranges.emptyRangesLeft = options.emptyRanges;
  ranges.perJobRanges = options.perJobRanges;
  std::atomic<bool> aborted{false};
  const bool copies = !options.threadIndexFields.empty();
  Pool().Run(options.threads, [&](int worker) {
    // Declared outside the guarded call, so the copy is released even when the kernel aborts.
    std::vector<uint8_t> ownData;
    void* data = jobData;
    if (copies) {
      ownData.assign(static_cast<uint8_t*>(jobData), static_cast<uint8_t*>(jobData) + options.jobDataSize);
      // A job that stores its thread index needs a separate record per worker. Each offset must
      // leave room for four bytes within jobDataSize, and what a kernel writes into the copy
      // itself does not reach jobData.
      for (size_t offset : options.threadIndexFields) std::memcpy(ownData.data() + offset, &worker, sizeof(int32_t));
      data = ownData.data();
    }
    if (!Guarded([&] { job(data, options.extra, nullptr, &ranges, worker); })) aborted = true;
  });
  return !aborted;
}

void* Host::Allocate(int64_t size, int32_t alignment, AllocatorHandle handle) {
  // Lets a caller simulate a failed allocation; a refused one leaves no trace in the counts.
  if (refuseAllocation && refuseAllocation(size, handle)) return nullptr;
  size_t align = alignment < 16 ? 16 : static_cast<size_t>(alignment);
  // A size of 0 still takes one unit of the alignment, so the kernel gets a real pointer of its
  // own.
  const size_t bytes = size <= 0 ? align : (static_cast<size_t>(size) + align - 1) / align * align;
  void* pointer = std::aligned_alloc(align, bytes);
  if (!pointer) return nullptr;
  std::lock_guard<std::mutex> lock(allocationMutex_);
  // Records the size asked for, not the rounded one, so the live and peak bytes count what the
  // kernels requested.
  allocations_[pointer] = {size, handle.index};
  if (handle.index < 64) ++liveByIndex_[handle.index];
  liveBytes_ += size;
  if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
  return pointer;
}

// Checks the pointer against the record made by Allocate and collects errors for
// TakeAllocationErrors instead of stopping. Null is ignored.
void Host::Free(void* pointer, AllocatorHandle handle) {
  if (!pointer) return;
  {
    std::lock_guard<std::mutex> lock(allocationMutex_);
    auto it = allocations_.find(pointer);
    // A second free of the same pointer ends up here too, as the first one erased its record.
    // Nothing is released in this case.
    if (it == allocations_.end()) {
      allocationErrors_.push_back("free of an unknown pointer through allocator " + std::to_string(handle.index));
      return;
    }
    // The wrong allocator is reported, but the memory is still freed and the count is taken off
    // the allocator that made it.
    if (it->second.index != handle.index) {
      allocationErrors_.push_back("pointer from allocator " + std::to_string(it->second.index) +
                                  " freed through allocator " + std::to_string(handle.index));
    }
    if (it->second.index < 64) --liveByIndex_[it->second.index];
    liveBytes_ -= it->second.size;
    // Erased before the memory goes back: once it is freed, another thread may receive the same
    // address and enter its own record.
    allocations_.erase(it);
  }
  std::free(pointer);
}

int64_t Host::ReleaseTempAllocations() {
  // Gathered first and freed after the lock is released, because Free takes the same mutex and
  // erases from the map walked here.
  std::vector<void*> temp;
  {
    std::lock_guard<std::mutex> lock(allocationMutex_);
    for (const auto& [pointer, allocation] : allocations_) {
      if (allocation.index == kAllocatorTemp) temp.push_back(pointer);
    }
  }
  for (void* pointer : temp) Free(pointer, AllocatorHandle{kAllocatorTemp, 0});
  return static_cast<int64_t>(temp.size());
}

int64_t Host::LiveAllocations() const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  return static_cast<int64_t>(allocations_.size());
}
int64_t Host::LiveAllocations(int index) const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  return index >= 0 && index < 64 ? liveByIndex_[index] : 0;
}
int64_t Host::LiveBytes() const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  return liveBytes_;
}
int64_t Host::PeakBytes() const {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  return peakBytes_;
}
std::vector<std::string> Host::TakeAllocationErrors() {
  std::lock_guard<std::mutex> lock(allocationMutex_);
  // Hands over the list and leaves an empty one, so each error is reported once; the aborts and
  // logs below work the same way.
  return std::exchange(allocationErrors_, {});
}

// The first call creates the table zeroed, so slots without an allocator hold null; later calls
// return the same block.
TableEntry* Host::AllocatorTable() {
  return static_cast<TableEntry*>(
      Services::GetOrCreateSharedMemory(kAllocatorTableKey, kAllocatorTableSize * sizeof(TableEntry), 16));
}

void Host::RegisterAllocator(uint16_t index, AllocatorTryFn function, void* state) {
  if (index < kFirstCustomAllocatorIndex) throw std::invalid_argument("custom allocators live at index 64 and above");
  AllocatorTable()[index] = {function, state};
}

void Host::UnregisterAllocator(uint16_t index) { AllocatorTable()[index] = {nullptr, nullptr}; }

std::vector<AbortRecord> Host::TakeAborts() {
  std::lock_guard<std::mutex> lock(messageMutex_);
  return std::exchange(aborts_, {});
}

std::vector<LogRecord> Host::TakeLogs() {
  std::lock_guard<std::mutex> lock(messageMutex_);
  return std::exchange(logs_, {});
}

}  // namespace skarp::host
