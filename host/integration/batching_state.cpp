/*
 * Fills and edits a set of hash maps and draw lists by handing them to library jobs and functions.
 * Registration comes first: it fills the mesh, material and packed-material maps that batch
 * creation then takes along with the renderer arrays. Batch creation fills the ranges, batches and
 * instances, from which positions can be looked up, instances removed and draw offsets assigned.
 * Jobs go through the shared JobRunner and direct library calls through its guard, so an abort
 * comes back as a false result, which is turned into an exception everywhere except in the
 * Register overload that returns it.
 */
#include "batching_state.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "array_view.h"
#include "entries.h"
#include "hash_maps.h"
#include "job_runner.h"
#include "skarp/queries.h"

namespace skarp::host {

// One counter serves all states in the process, so two states never share a version. The increment
// comes before the read, so the first version handed out is 1 and the member's initial 0 never
// names any content. Being atomic, it also holds when states change on different threads.
void BatchingState::Changed() {
  static std::atomic<uint64_t> versions{0};
  version_ = ++versions;
}

BatchingState::BatchingState(const BatchingOptions& options)
    : drawRanges(0, options.allocator),
      drawBatches(0, options.allocator),
      drawInstances(0, options.allocator),
      options_(options) {
  Changed();
  const int32_t capacity = options.registrationCapacity;
  const AllocatorHandle allocator = options.allocator;
  // A constructor that throws never gets its destructor run, so maps created before the failure
  // must be released here. The three lists are complete members by now and are destroyed by the
  // language itself.
  try {
    batchMeshHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity, allocator);
    batchMaterialHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity, allocator);
    packedMaterialDataHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity, allocator);
    rangeHash = CreateParallelHashMap(sizeof(RangeKey), 0, 0, allocator);
    batchHash = CreateParallelHashMap(sizeof(DrawKey), 0, 0, allocator);
  } catch (...) {
    DisposeMaps();
    throw;
  }
}

BatchingState::~BatchingState() { DisposeMaps(); }

void BatchingState::DisposeMaps() {
  for (UnsafeParallelHashMap* map : {&batchMeshHash, &batchMaterialHash, &packedMaterialDataHash, &rangeHash, &batchHash}) {
    DisposeParallelHashMap(*map);
  }
}

void BatchingState::Register(const Scene& scene) {
  if (!Register(scene, entries::RegisterMeshesJob.Function(options_.variant),
                entries::RegisterMaterialsJob.Function(options_.variant), options_.threads, 64)) {
    throw std::runtime_error("registration aborted");
  }
}

bool BatchingState::Register(const Scene& scene, JobFn meshesJob, JobFn materialsJob, int threads, int32_t batch) {
  Changed();
  JobRunner& jobs = JobRunner::Instance();
  std::vector<EntityId> meshIDs, materialIDs;
  std::vector<BatchMeshID> batchMeshIDs;
  std::vector<BatchMaterialID> batchMaterialIDs;
  std::vector<GPUDrivenPackedMaterialData> packed;
  for (size_t m = 0; m < scene.meshes.size(); ++m) {
    meshIDs.push_back(scene.meshes[m].id);
    batchMeshIDs.push_back(RegisteredMeshID(m));
  }
  for (size_t j = 0; j < scene.materials.size(); ++j) {
    // A material without an id is skipped, but the numbering still follows the scene position.
    // With ids 7, 0, 9 the registered batch materials are 1 and 3, so a draw can work out its
    // material's number from the scene index alone.
    if (scene.materials[j].id == 0) continue;
    materialIDs.push_back(scene.materials[j].id);
    batchMaterialIDs.push_back(static_cast<BatchMaterialID>(j + 1));
    packed.push_back(scene.materials[j].packed);
  }
  // Checked before either job starts, so a scene that is too large leaves the maps as they were,
  // although the version has already moved on.
  if (meshIDs.size() > static_cast<size_t>(options_.registrationCapacity) ||
      materialIDs.size() > static_cast<size_t>(options_.registrationCapacity)) {
    throw std::runtime_error("BatchingState: scene has more meshes or materials than the registration capacity");
  }
  RegisterMeshesJobData meshes{};
  meshes.meshIDs = ArrayView(meshIDs);
  meshes.batchMeshIDs = ArrayView(batchMeshIDs);
  // The job gets the map's data pointer and a zeroed field behind it, at offset 8 after the 64-bit
  // pointer. That offset goes to the runner as the thread index field, so it must follow any
  // change in the struct's layout.
  meshes.batchMeshHash = {batchMeshHash.data, 0, 0};
  const int32_t meshCount = static_cast<int32_t>(meshIDs.size());
  bool ok = jobs.RunParallel(meshesJob, &meshes, meshCount,
                   {.threads = threads,
                    .batch = batch,
                    .threadIndexFields = {offsetof(RegisterMeshesJobData, batchMeshHash) + 8},
                    .jobDataSize = sizeof meshes});
  RegisterMaterialsJobData materials{};
  materials.materialIDs = ArrayView(materialIDs);
  materials.packedMaterialDatas = ArrayView(packed);
  materials.batchMaterialIDs = ArrayView(batchMaterialIDs);
  materials.batchMaterialHash = {batchMaterialHash.data, 0, 0};
  materials.packedMaterialDataHash = {packedMaterialDataHash.data, 0, 0};
  // The &= does not short-circuit: the material job runs even after the mesh job aborted, and the
  // result is true only when both finished.
  ok &= jobs.RunParallel(materialsJob, &materials, static_cast<int32_t>(materialIDs.size()),
                   {.threads = threads,
                    .batch = batch,
                    .threadIndexFields = {offsetof(RegisterMaterialsJobData, batchMaterialHash) + 8,
                                          offsetof(RegisterMaterialsJobData, packedMaterialDataHash) + 8},
                    .jobDataSize = sizeof materials});
  return ok;
}

void BatchingState::CreateDrawBatches(const RendererGroupArrays& arrays, std::span<const InstanceHandle> instances,
                                      bool implicitInstanceIndices) {
  Changed();
  std::span<const InstanceHandle> slots = instances;
  if (slots.empty()) {
    // Without given handles, one is made up per renderer in implicit mode and one per instance
    // slot otherwise. Three slots get the handles 0, 2 and 4.
    const int32_t count = implicitInstanceIndices ? arrays.RendererCount() : arrays.InstanceSlotCount();
    scratchHandles_.clear();
    for (int32_t i = 0; i < count; ++i) scratchHandles_.push_back(2 * i);
    slots = scratchHandles_;
  }
  // This view may point into scratchHandles_, so the scratch must not be resized until the library
  // call has returned.
  const NativeArray<const InstanceHandle> slotView = ArrayView(slots);
  const auto create = entries::CreateDrawBatches.Function(options_.variant);
  Call("CreateDrawBatches", [&] {
    create(implicitInstanceIndices, &slotView, &arrays.Data(), &batchMeshHash, &batchMaterialHash,
           &packedMaterialDataHash, &rangeHash, drawRanges.Ref(), &batchHash, drawBatches.Ref(), drawInstances.Ref());
  });
}

// The positions are expected in ascending order, as FindDrawInstances returns them.
void BatchingState::RemoveDrawInstanceIndices(std::span<const int32_t> positions) {
  Changed();
  const NativeArray<const int32_t> view = ArrayView(positions);
  const auto remove = entries::RemoveDrawInstanceIndices.Function(options_.variant);
  Call("RemoveDrawInstanceIndices",
       [&] { remove(&view, drawInstances.Ref(), &rangeHash, &batchHash, drawRanges.Ref(), drawBatches.Ref()); });
}

std::vector<int32_t> BatchingState::FindDrawInstances(std::span<const InstanceHandle> handles, int64_t bound) {
  std::vector<int32_t> positions;
  FindDrawInstances(handles, bound, positions);
  return positions;
}

void BatchingState::FindDrawInstances(std::span<const InstanceHandle> handles, int64_t bound,
                                      std::vector<int32_t>& positions) {
  // Sorting a copy leaves the caller's span in its own order and reuses the scratch storage from
  // earlier calls.
  scratchHandles_.assign(handles.begin(), handles.end());
  std::sort(scratchHandles_.begin(), scratchHandles_.end());
  positions.resize(static_cast<size_t>(bound));
  // The list header lives on the stack over the caller's vector, with length 0 and capacity
  // `bound`. It has no allocator to grow with, so `bound` must cover every match. With a bound of
  // 8 and 3 matches, the vector is resized to 8 first and cut back to 3 below.
  UnsafeList<int32_t> found{positions.data(), 0, static_cast<int32_t>(bound), {kAllocatorNone, 0}, 0};
  FindDrawInstancesByInstanceJobData data{ArrayView(scratchHandles_), &drawInstances.List(), &found};
  // Ranges of at most 128 (the kernel's buffer) from each worker's own
  // share: one shared counter for thousands of short ranges made two
  // workers slower than one.
  if (!JobRunner::Instance().Run(entries::FindDrawInstancesByInstanceJob, data, drawInstances.Length(),
                                 {.threads = options_.threads, .batch = 128, .ownShares = true, .variant = options_.variant})) {
    throw std::runtime_error("FindDrawInstancesByInstanceJob aborted");
  }
  positions.resize(static_cast<size_t>(found.length));
  // Several workers add to the list, so the order of the matches depends on their timing; sorting
  // makes it ascending and repeatable.
  std::sort(positions.begin(), positions.end());
}

std::vector<int32_t> BatchingState::AssignDrawOffsets() {
  std::vector<int32_t> indices;
  AssignDrawOffsets(indices);
  return indices;
}

void BatchingState::AssignDrawOffsets(std::vector<int32_t>& indices) {
  Changed();
  // Every batch starts at -1, so an entry the job does not write stays recognisable. Old contents
  // are overwritten even when the vector keeps its storage.
  indices.assign(static_cast<size_t>(drawBatches.Length()), -1);
  AssignDrawOffsetsJobData job{};
  job.rangeHash = rangeHash;
  job.drawRanges = *drawRanges.Ref();
  job.drawBatches = *drawBatches.Ref();
  job.drawBatchIndices = ArrayView(indices);
  if (!JobRunner::Instance().Run(entries::AssignDrawOffsetsJob, job, options_.variant)) {
    throw std::runtime_error("AssignDrawOffsetsJob aborted");
  }
}

// Turns an aborted library call into a C++ exception that carries the entry's name. The throw
// happens after the guard has returned, not inside the guarded call.
void BatchingState::Call(const char* name, FunctionRef<void()> call) {
  if (!JobRunner::Instance().Guarded(call)) throw std::runtime_error(std::string(name) + " aborted");
}

}  // namespace skarp::host
