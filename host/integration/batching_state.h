// What an engine keeps for draw batching: the registration maps and the
// batch containers, created as an engine creates them, filled through the
// library's registration and batching entries, disposed of on destruction.
//
//   skarp::host::RendererGroupArrays arrays(scene);
//   skarp::host::BatchingState state;
//   state.Register(scene);
//   state.CreateDrawBatches(arrays);
//   std::vector<int32_t> drawBatchIndices = state.AssignDrawOffsets();
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "host_functions.h"
#include "instance_tables.h"
#include "job_runner.h"
#include "library.h"
#include "scene_description.h"
#include "skarp/batching.h"

namespace skarp::host {

// A list header and elements from an allocator (the host's persistent one
// unless told otherwise), which the library may grow; released on
// destruction.
template <class T>
class HostList {
 public:
  explicit HostList(int32_t capacity = 0, AllocatorHandle allocator = kPersistentAllocator)
      : reference_(CreateList<T>(capacity, allocator)) {}
  ~HostList() { DisposeList(reference_); }
  HostList(const HostList&) = delete;
  HostList& operator=(const HostList&) = delete;

  NativeList<T>* Ref() { return &reference_; }
  UnsafeList<T>& List() { return *reference_.list; }
  const UnsafeList<T>& List() const { return *reference_.list; }
  int32_t Length() const { return List().length; }
  T& operator[](int32_t i) { return List().data[i]; }
  const T& operator[](int32_t i) const { return List().data[i]; }
  std::vector<T> ToVector() const { return std::vector<T>(List().data, List().data + List().length); }

 private:
  NativeList<T> reference_{};
};

struct BatchingOptions {
  // Entry capacities of the maps the library fills in parallel; the batch
  // and range maps start empty and grow.
  int32_t registrationCapacity = 1024;
  Variant variant = Variant::Dispatch;
  int threads = 2;
  // Where the maps and lists live; a custom allocator (index 64 and up)
  // serves them through the allocator table.
  AllocatorHandle allocator = kPersistentAllocator;
};

// The BatchMeshID that BatchingState::Register gives the scene's mesh i,
// as the draw commands name it.
inline BatchMeshID RegisteredMeshID(size_t meshIndex) { return static_cast<BatchMeshID>(meshIndex + 1); }

// The registration maps and batch containers of draw batching, created as
// an engine creates them and disposed of on destruction. Change them
// through the methods below: each one moves the version on, which tells a
// draw pipeline whether the batch instance handles it filled still hold.
class BatchingState {
 public:
  explicit BatchingState(const BatchingOptions& options = {});
  ~BatchingState();
  BatchingState(const BatchingState&) = delete;
  BatchingState& operator=(const BatchingState&) = delete;

  // Registers every mesh and every material of the scene through
  // RegisterMeshesJob and RegisterMaterialsJob: mesh i gets BatchMeshID
  // i + 1, material j (with an id) BatchMaterialID j + 1. Throws
  // std::runtime_error when a job aborted.
  void Register(const Scene& scene);
  // The same through the given job entries, on `threads` workers in ranges
  // of `batch`; false when a job aborted.
  bool Register(const Scene& scene, JobFn meshesJob, JobFn materialsJob, int threads, int32_t batch);

  // The batching calls below throw std::runtime_error when the library
  // aborts (the containers stay valid and can be disposed of).
  //
  // Instance slots hold `instances`, or slot i = handle 2 i when empty.
  void CreateDrawBatches(const RendererGroupArrays& arrays, std::span<const InstanceHandle> instances = {},
                         bool implicitInstanceIndices = false);
  void RemoveDrawInstanceIndices(std::span<const int32_t> positions);
  // Where the draw instances of some instances are, ascending as the removal
  // wants them, found with FindDrawInstancesByInstanceJob as an engine finds
  // them. `bound` is the most the job may find: an instance has a draw
  // instance per material and mesh-LOD level. The second form refills
  // `positions`, its storage kept.
  std::vector<int32_t> FindDrawInstances(std::span<const InstanceHandle> handles, int64_t bound);
  void FindDrawInstances(std::span<const InstanceHandle> handles, int64_t bound, std::vector<int32_t>& positions);
  // Room for queries and batch creation over this many handles, so that
  // calls up to that size take nothing from the system allocator.
  void ReserveScratch(size_t handles) { scratchHandles_.reserve(handles); }
  // Runs AssignDrawOffsetsJob; returns (or refills) drawBatchIndices.
  std::vector<int32_t> AssignDrawOffsets();
  void AssignDrawOffsets(std::vector<int32_t>& drawBatchIndices);

  // Unique among all batching states of the process and changed by every
  // call above, so one version names one content of one state.
  uint64_t Version() const { return version_; }

  UnsafeParallelHashMap batchMeshHash{};
  UnsafeParallelHashMap batchMaterialHash{};
  UnsafeParallelHashMap packedMaterialDataHash{};
  UnsafeParallelHashMap rangeHash{};
  UnsafeParallelHashMap batchHash{};
  HostList<DrawRange> drawRanges;
  HostList<DrawBatch> drawBatches;
  HostList<DrawInstance> drawInstances;

 private:
  void Changed();
  void DisposeMaps();
  static void Call(const char* name, FunctionRef<void()> call);

  BatchingOptions options_;
  uint64_t version_ = 0;
  std::vector<InstanceHandle> scratchHandles_;  // kept from call to call
};

}  // namespace skarp::host
