/*
 * Owns one set of instance tables plus an LOD group pool and drives the library's entry points
 * over them. Adding and freeing go through direct calls guarded by Call, while filling in records
 * and the per-frame stages go through Run, which splits a job into ranges; both turn an abort into
 * std::runtime_error. Jobs receive the table headers and raw pointers as they stand when the job
 * is filled in, so that happens after any call that may grow the tables. LOD groups belong in the
 * pool before the renderers that refer to them, since the renderer job is handed the group map.
 * Readers then take the current state through Tables().
 */
#include "instance_world.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "array_view.h"
#include "entries.h"
#include "hash_maps.h"
#include "job_runner.h"

namespace skarp::host {

struct InstanceWorld::State {
  State() = default;
  // The tables hold raw storage that the destructor gives back, so a copy would give the same
  // storage back twice.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also after a construction that threw halfway: disposal takes what was created.
  ~State() {
    DisposeLODGroupPool(pool);
    DisposeInstanceTables(tables);
  }

  InstanceWorldOptions options;
  // Value-initialised, like the pool, so the destructor finds null pointers rather than garbage
  // when the constructor throws before creating them.
  InstanceTables tables{};
  LODGroupPool pool{};
  // Running total over the registered groups: the LOD group job updates it through a pointer, and
  // the counts returned by the allocate and free calls are subtracted from it.
  int32_t crossFadeTotal = 0;
  // Only the first stoppedCount entries are current. The vector is not shrunk between frames, so
  // what lies behind them is left over from earlier calls.
  std::vector<InstanceHandle> stopped;
  int32_t stoppedCount = 0;

  // The per-frame stages' inputs, kept from frame to frame.
  std::vector<float4> uploadSpheres;
  std::vector<EntityId> groupIDs;
  std::vector<float3> groupPoints;
  std::vector<float> groupSizes;

  ParallelOptions Ranges(int32_t batch) const {
    return {.threads = options.threads, .batch = batch, .variant = options.variant};
  }
  // Each worker first takes the ranges of its own share (ParallelOptions::ownShares).
  ParallelOptions SharedRanges(int32_t batch) const {
    ParallelOptions ranges = Ranges(batch);
    ranges.ownShares = true;
    return ranges;
  }
  template <class Data>
  void Run(ParallelJob<Data> job, Data& data, int32_t count, int32_t batch) {
    Run(job, data, count, Ranges(batch));
  }
  template <class Data>
  void Run(ParallelJob<Data> job, Data& data, int32_t count, const ParallelOptions& ranges) {
    // Returns only after the runner is done with the job, which is why callers may point a job at
    // their own locals and vectors.
    if (!JobRunner::Instance().Run(job, data, count, ranges)) {
      throw std::runtime_error(std::string(job.Name()) + " aborted");
    }
  }
  // A direct call into the library; an abort ends the stage.
  void Call(const char* name, FunctionRef<void()> call) {
    if (!JobRunner::Instance().Guarded(call)) throw std::runtime_error(std::string(name) + " aborted");
  }
  // Only the first camera key is used here. The constructor refuses an empty key list and creates
  // an entry for each key, so both front() and the dereference rely on it having succeeded.
  PerCameraInstanceArrays& Camera() const { return *FindCamera(tables.perCamera, options.cameraKeys.front()); }
  // Read from the table each time, because the library's calls change the count behind this class.
  int32_t Rows() const { return tables.instanceData.instanceCount.data[0]; }
  int32_t SharedRows() const { return tables.sharedData.instanceCount.data[0]; }
};

// The state is built before anything can throw, so a failure further down still runs its
// destructor and gives back whatever was created.
InstanceWorld::InstanceWorld(const InstanceWorldOptions& options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = options;
  if (s.options.cameraKeys.empty()) throw std::invalid_argument("an instance world needs a camera key");
  // Small requests are raised to a minimum: 10 instances still get 64 rows, and 100 get 100.
  // AddRenderers grows the tables later when needed.
  s.tables = CreateInstanceTables({.instances = std::max(64, options.instances),
                                   .sharedInstances = std::max(16, options.sharedInstances),
                                   .cameraKeys = options.cameraKeys});
  s.pool = CreateLODGroupPool(std::max(16, options.lodGroups));
}

InstanceWorld::~InstanceWorld() = default;

void InstanceWorld::AddLodGroups(std::span<const LodGroup> groups) {
  State& s = *state_;
  if (groups.empty()) return;
  std::vector<EntityId> ids;
  for (const LodGroup& g : groups) ids.push_back(g.id);
  std::vector<GPUInstanceIndex> records(groups.size(), kInvalidGPUInstanceIndex);
  const NativeArray<const EntityId> idView = ArrayView(std::as_const(ids));
  NativeArray<GPUInstanceIndex> out = ArrayView(records);
  // Receives the cross-fade count that groups already in the pool contributed earlier. With a
  // total of 12 of which 5 came from such groups, the subtraction leaves 7, and the job below adds
  // their new contribution.
  int32_t found = 0;
  s.Call("AllocateOrGetLODGroupDataInstances", [&] {
    found = entries::AllocateOrGetLODGroupDataInstances.Function(s.options.variant)(
        &idView, &s.pool.lodGroupsData, &s.pool.lodGroupCullingData, &s.pool.lodGroupDataHash,
        &s.pool.freeLODGroupDataHandles, &out);
  });
  s.crossFadeTotal -= found;  // groups registered again count anew below

  std::vector<int32_t> offsets, counts, modes;
  std::vector<float3> points;
  std::vector<float> sizes, heights, fadeWidths;
  std::vector<int16_t> rendererCounts, markers;
  std::vector<uint8_t> lastLevel, forced;
  for (const LodGroup& g : groups) {
    if (g.levelCount < 0 || g.levelCount > kMaxLodLevels) throw std::invalid_argument("a LOD group has 0 to 8 levels");
    // The per-level arrays are shared by all groups, so the offset is taken before this group's
    // levels are appended. Groups with 3 and 2 levels get offsets 0 and 3, and the arrays end up
    // with 5 entries.
    offsets.push_back(static_cast<int32_t>(heights.size()));
    counts.push_back(g.levelCount);
    modes.push_back(g.fadeMode);
    points.push_back(g.referencePoint);
    sizes.push_back(g.worldSpaceSize);
    rendererCounts.push_back(g.rendererCount);
    lastLevel.push_back(0);
    forced.push_back(0);
    heights.insert(heights.end(), g.screenRelativeHeights, g.screenRelativeHeights + g.levelCount);
    fadeWidths.insert(fadeWidths.end(), g.fadeWidths, g.fadeWidths + g.levelCount);
    markers.insert(markers.end(), static_cast<size_t>(g.levelCount), 0);
  }
  UpdateLODGroupDataJobData job{};
  job.lodGroupInstances = ArrayView(records);
  job.lodOffsets = ArrayView(offsets);
  job.lodCounts = ArrayView(counts);
  job.fadeModes = ArrayView(modes);
  job.worldReferencePoints = ArrayView(points);
  job.worldSpaceSizes = ArrayView(sizes);
  job.rendererCounts = ArrayView(rendererCounts);
  job.lastLevelFlags = ArrayView(lastLevel);
  job.forcedLodMasks = ArrayView(forced);
  job.lodMarkers = ArrayView(markers);
  job.lodScreenRelativeHeights = ArrayView(heights);
  job.lodFadeWidths = ArrayView(fadeWidths);
  job.crossFadeEnabled = 1;
  // Length and data pointers are read only now, since the allocation call above may have grown the
  // lists and moved their storage.
  const int32_t length = s.pool.lodGroupsData.list->length;
  job.lodGroupsData = {s.pool.lodGroupsData.list->data, length, {}};
  job.lodGroupCullingData = {s.pool.lodGroupCullingData.list->data, length, {}};
  job.crossFadeRendererTotal = &s.crossFadeTotal;
  s.Run(entries::UpdateLODGroupDataJob, job, static_cast<int32_t>(groups.size()), 64);
}

// Returns one handle per instance slot, in slot order, so a renderer's handles are found through
// the same offsets and counts that were passed in.
std::vector<InstanceHandle> InstanceWorld::AddRenderers(const RendererGroupArrays& arrays) {
  State& s = *state_;
  // Must come before the reallocation, which expects the rows to be there already. Room is made
  // for the worst case, in which each slot and each renderer needs a new row.
  ReserveRows(s.tables, s.Rows() + arrays.InstanceSlotCount(), s.SharedRows() + arrays.RendererCount());
  std::vector<InstanceHandle> slots(arrays.InstanceSlotCount(), kInvalidInstanceHandle);
  const NativeArray<const EntityId> ids = ArrayView(arrays.rendererGroupID);
  const NativeArray<const uint32_t> packed = ArrayView(arrays.packedRendererData);
  const NativeArray<const int32_t> offsets = ArrayView(arrays.instancesOffset), counts = ArrayView(arrays.instancesCount);
  NativeArray<InstanceHandle> out = ArrayView(slots);
  s.Call("ReallocateInstances", [&] {
    entries::ReallocateInstances.Function(s.options.variant)(0, &ids, &packed, &offsets, &counts, &s.tables.allocators,
                                                              &s.tables.instanceData, &s.tables.perCamera,
                                                              &s.tables.sharedData, &out, &s.tables.rendererGroupInstances);
  });
  WriteRendererDataJobData job{};
  job.rendererData = arrays.Data();
  job.instances = ArrayView(slots);
  job.lodGroupDataHash = s.pool.lodGroupDataHash;
  // The headers are copied after both the growth and the reallocation; copies taken earlier could
  // still point at the old arrays and hold old counts.
  job.instanceData = s.tables.instanceData;
  job.sharedInstanceData = s.tables.sharedData;
  job.perCameraInstanceData = s.tables.perCamera;
  s.Run(entries::WriteRendererDataJob, job, arrays.RendererCount(), 64);
  return slots;
}

void InstanceWorld::FreeInstances(std::span<const InstanceHandle> handles) {
  State& s = *state_;
  const NativeArray<const InstanceHandle> view = ArrayView(handles);
  s.Call("FreeInstances", [&] {
    entries::FreeInstances.Function(s.options.variant)(&view, &s.tables.allocators, &s.tables.instanceData,
                                                        &s.tables.perCamera, &s.tables.sharedData,
                                                        &s.tables.rendererGroupInstances);
  });
}

// Frees by renderer group rather than by handle: the library gets at the instances through the
// multi-map from group to handles.
void InstanceWorld::FreeRendererGroups(std::span<const EntityId> groups) {
  State& s = *state_;
  const NativeArray<const EntityId> view = ArrayView(groups);
  s.Call("FreeRendererGroupInstances", [&] {
    entries::FreeRendererGroupInstances.Function(s.options.variant)(&view, &s.tables.allocators, &s.tables.instanceData,
                                                                     &s.tables.perCamera, &s.tables.sharedData,
                                                                     &s.tables.rendererGroupInstances);
  });
}

void InstanceWorld::FreeLodGroups(std::span<const EntityId> groups) {
  State& s = *state_;
  const NativeArray<const EntityId> view = ArrayView(groups);
  int32_t released = 0;
  s.Call("FreeLODGroupData", [&] {
    released = entries::FreeLODGroupData.Function(s.options.variant)(&view, &s.pool.lodGroupsData,
                                                                      &s.pool.lodGroupDataHash,
                                                                      &s.pool.freeLODGroupDataHandles);
  });
  // The call returns the freed groups' cross-fade count, which has to leave the running total with
  // them.
  s.crossFadeTotal -= released;
}

int32_t InstanceWorld::AdvanceMovedBits() {
  State& s = *state_;
  // The job appends at most a row's worth of handles per row.
  if (s.stopped.size() < static_cast<size_t>(std::max(1, s.Rows()))) s.stopped.resize(static_cast<size_t>(s.Rows()) + 1);
  // The job appends from this counter on, so it starts at zero for each call and the previous
  // call's handles are overwritten.
  s.stoppedCount = 0;
  // One job index covers 64 rows, rounded up so that a partial last word is included: 130 rows
  // give (130 + 63) / 64 = 3.
  AdvanceMovedBitsJobData job{};
  job.instanceData = s.tables.instanceData;
  job.stoppedCounter = &s.stoppedCount;
  job.stoppedHandles = ArrayView(s.stopped);
  // About a thousand short ranges: from the workers' own shares.
  s.Run(entries::AdvanceMovedBitsJob, job, (s.Rows() + 63) / 64, s.SharedRanges(16));
  return s.stoppedCount;
}

void InstanceWorld::UploadTransforms(std::span<const InstanceHandle> handles, std::span<const float4x4> localToWorlds,
                                     TransformUploadList& uploads, bool initialUpload) {
  State& s = *state_;
  if (handles.size() != localToWorlds.size()) throw std::invalid_argument("a transform per handle");
  const int32_t n = static_cast<int32_t>(handles.size());
  uploads.initialUpload = initialUpload;
  // The outputs are sized for the case that every handle is packed, as the job writes into them
  // without being able to grow them.
  uploads.handles.resize(static_cast<size_t>(n));
  // An initial upload takes two matrices per handle, other uploads one.
  uploads.matrices.resize(static_cast<size_t>(initialUpload ? 2 * n : n));
  if (s.uploadSpheres.size() < handles.size()) s.uploadSpheres.resize(handles.size());
  int32_t counter = 0;
  PackInstanceTransformsJobData job{};
  job.initialUpload = initialUpload ? 1 : 0;
  job.writeBoundingSpheres = 1;
  job.handles = ArrayView(handles);
  job.localToWorlds = ArrayView(localToWorlds);
  // The same matrices serve as the previous ones, so no motion is passed in by this call.
  job.prevLocalToWorlds = ArrayView(localToWorlds);
  job.uploadCounter = &counter;
  job.sharedInstanceData = s.tables.sharedData;
  job.instanceData = s.tables.instanceData;
  job.uploadHandles = ArrayView(uploads.handles);
  job.uploadMatrices = ArrayView(uploads.matrices);
  // The scratch vector may be longer from an earlier, larger upload, so the view is cut to n.
  job.uploadSpheres = {s.uploadSpheres.data(), n, {}};
  s.Run(entries::PackInstanceTransformsJob, job, n, 64);
  // Cuts the lists to what was packed. If 7 of 10 handles were, 7 handles remain, with 14 matrices
  // for an initial upload and 7 otherwise.
  uploads.handles.resize(static_cast<size_t>(counter));
  uploads.matrices.resize(static_cast<size_t>(initialUpload ? 2 * counter : counter));
}

void InstanceWorld::MoveLodGroups(std::span<const LodGroup> groups) {
  State& s = *state_;
  // Clearing keeps the capacity, so frames that move a similar number of groups do not allocate
  // again.
  s.groupIDs.clear(), s.groupPoints.clear(), s.groupSizes.clear();
  for (const LodGroup& g : groups) {
    s.groupIDs.push_back(g.id);
    s.groupPoints.push_back(g.referencePoint);
    s.groupSizes.push_back(g.worldSpaceSize);
  }
  UpdateLODGroupTransformsJobData job{};
  job.lodGroupDataHash = s.pool.lodGroupDataHash;
  job.lodGroupIDs = ArrayView(s.groupIDs);
  job.worldReferencePoints = ArrayView(s.groupPoints);
  job.worldSpaceSizes = ArrayView(s.groupSizes);
  job.crossFadeEnabled = 1;
  job.lodGroupsData = s.pool.lodGroupsData;
  job.lodGroupCullingData = s.pool.lodGroupCullingData;
  // A frame moves a few thousand groups: fewer than this a worker each and
  // the second worker's wake costs more than it saves.
  ParallelOptions ranges = s.Ranges(64);
  ranges.leastPerWorker = 4096;
  s.Run(entries::UpdateLODGroupTransformsJob, job, static_cast<int32_t>(s.groupIDs.size()), ranges);
}

void InstanceWorld::AdvanceMeshLodTransitions(float deltaTime) {
  State& s = *state_;
  AdvanceMeshLodTransitionsJobData job{deltaTime, 0, s.Camera().meshLodTransitions.data};
  // A byte a row: a million rows take one thread about 30 microseconds,
  // less than waking a second.
  ParallelOptions ranges = s.SharedRanges(4096);
  // This is 2,097,152 rows, so a table of a million rows stays below one worker's minimum.
  ranges.leastPerWorker = 1 << 21;
  s.Run(entries::AdvanceMeshLodTransitionsJob, job, s.Rows(), ranges);
}

// Describes the tables as they are now. AddRenderers and AddLodGroups can move the arrays and
// change the counts, so fetch the result again after either.
CullingTables InstanceWorld::Tables() const {
  const State& s = *state_;
  CullingTables tables;
  tables.instances = MakeView(s.tables.instanceData);
  tables.shared = MakeView(s.tables.sharedData);
  // The cast only adds const to the element type; the list header stays the pool's own.
  tables.lodGroups = {reinterpret_cast<UnsafeList<const LODGroupCullingData>*>(s.pool.lodGroupCullingData.list)};
  tables.storedMeshLods = s.Camera().storedMeshLods;
  tables.meshLodTransitions = s.Camera().meshLodTransitions;
  tables.rowCount = s.Rows();
  // Length of the handle-to-row list, which is a different bound from rowCount: handles are
  // checked against this one, rows against the other.
  tables.handleCapacity = s.tables.instanceData.instanceIndices.list->length;
  return tables;
}

// Points into the buffer that the next AdvanceMovedBits overwrites or reallocates, so use or copy
// it before then.
std::span<const InstanceHandle> InstanceWorld::StoppedInstances() const {
  return {state_->stopped.data(), static_cast<size_t>(state_->stoppedCount)};
}

int32_t InstanceWorld::RunningMeshLodTransitions() const {
  const UnsafeList<uint8_t>& states = state_->Camera().meshLodTransitions;
  int32_t running = 0;
  // Each comparison adds 0 or 1, over the first camera's rows in use and not the list's whole
  // capacity.
  for (int32_t i = 0; i < state_->Rows(); ++i) running += states.data[i] != kMeshLodNoTransition;
  return running;
}

int32_t InstanceWorld::CrossFadeRendererTotal() const { return state_->crossFadeTotal; }

const LODGroupCullingData* InstanceWorld::CullingRecord(EntityId group) const {
  const State& s = *state_;
  // Walks the whole map instead of hashing the key, so the cost grows with the number of groups.
  // An unregistered group gives null, and a returned pointer lasts only until the record list
  // grows.
  for (const auto& [id, record] : MapEntries<EntityId, int32_t>(s.pool.lodGroupDataHash.data)) {
    if (id == group) return &s.pool.lodGroupCullingData.list->data[record];
  }
  return nullptr;
}

const InstanceTables& InstanceWorld::Raw() const { return state_->tables; }

}  // namespace skarp::host
