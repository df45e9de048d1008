// The frame demo's engine-side tables: instance rows, shared rows,
// per-camera bytes and LOD groups, created and kept as an engine keeps them.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "frame_demo_stages.h"
#include "integration/array_view.h"
#include "integration/instance_tables.h"

namespace skarp::host::demo {

namespace {

// Screen-relative heights at which levels 0, 1 and 2 end, and the share of
// each level's band that cross-fades into the next.
constexpr float kLevelHeights[3] = {0.25f, 0.08f, 0.02f};
constexpr float kFadeWidths[3] = {0.2f, 0.2f, 0.2f};
constexpr int32_t kFadeByDistance = 1;

}  // namespace

// Owns the native tables and the LOD group pool, which the destructor disposes of; a copy would
// dispose of them twice, hence the deleted copy operations.
struct EngineInstances::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also after a set-up that threw halfway: disposal takes what was created.
  ~State() {
    DisposeLODGroupPool(pool);
    DisposeInstanceTables(tables);
  }

  StageSettings settings;
  int32_t cameraKey = 0;
  // Value-initialised, like the pool, so that the destructor meets zeroed members when set-up
  // throws before they are created.
  InstanceTables tables{};
  LODGroupPool pool{};
  std::vector<InstanceHandle> handles;
  // Parallel to `records`: the group at position k has its pool index in records[k]. Both are
  // filled by the constructor, and StreamIn adds nothing to them.
  std::vector<EntityId> groupIDs;
  std::vector<GPUInstanceIndex> records;
  // Running total: UpdateLODGroupDataJob gets a pointer to it, and the counts returned for groups
  // registered again or freed are subtracted.
  int32_t crossFadeTotal = 0;
  // Scratch for AdvanceMovedBits, kept between frames so that it is allocated only when the row
  // count outgrows it.
  std::vector<InstanceHandle> stopped;

  TestHost& host = TestHost::Instance();
  // Looks the entry up by name for the variant in `settings`, so settings must be assigned before
  // the first job or direct call.
  JobFn Job(const char* name) const { return host.library.Entry<JobFn>(name, settings.variant); }
  template <class Fn>
  Fn Direct(const char* name) const {
    return host.library.Entry<Fn>(name, settings.variant);
  }
  // A direct call into the library; an abort ends the stage.
  void Call(const char* name, const std::function<void()>& call) const {
    if (!host.jobs.Guarded(call)) throw std::runtime_error(std::string(name) + " aborted");
  }
  // Dereferences the lookup without a check: cameraKey has to be one of the keys the tables were
  // created with.
  PerCameraInstanceArrays& Camera() const { return *FindCamera(tables.perCamera, cameraKey); }
  // Read from the table each time, because allocating and freeing instances changes it; do not
  // hold the value across such calls.
  int32_t Rows() const { return tables.instanceData.instanceCount.data[0]; }
  int32_t SharedRows() const { return tables.sharedData.instanceCount.data[0]; }

  // Each returns the record index of every group, the handle of every slot.
  std::vector<GPUInstanceIndex> CreateLodGroups(const std::vector<DemoLodGroup>& groups);
  std::vector<InstanceHandle> Allocate(const RendererGroupArrays& arrays);
};

// Works in two steps: the library finds or allocates a pool record for each id, then a parallel
// job fills those records from flat arrays built here. The result follows the order of `groups`.
// The local vectors back the views handed to the library, so they must stay alive and unresized
// until the job returns.
std::vector<GPUInstanceIndex> EngineInstances::State::CreateLodGroups(const std::vector<DemoLodGroup>& groups) {
  std::vector<EntityId> ids;
  for (const DemoLodGroup& g : groups) ids.push_back(g.id);
  std::vector<GPUInstanceIndex> records(groups.size(), kInvalidGPUInstanceIndex);
  const NativeArray<const EntityId> idView = ArrayView(std::as_const(ids));
  NativeArray<GPUInstanceIndex> out = ArrayView(records);
  int32_t found = 0;
  Call("AllocateOrGetLODGroupDataInstances", [&] {
    found = Direct<AllocateOrGetLODGroupDataInstancesFn>("AllocateOrGetLODGroupDataInstances")(
        &idView, &pool.lodGroupsData, &pool.lodGroupCullingData, &pool.lodGroupDataHash, &pool.freeLODGroupDataHandles,
        &out);
  });
  crossFadeTotal -= found;  // groups registered again count anew below

  std::vector<int32_t> offsets, counts, modes;
  std::vector<float3> points;
  std::vector<float> sizes, heights, fadeWidths;
  std::vector<int16_t> rendererCounts, markers;
  std::vector<uint8_t> lastLevel, forced;
  for (const DemoLodGroup& g : groups) {
    // Taken before this group's heights are appended, so it is the index of its first level in the
    // flat arrays: 0, 3, 6 and so on with three levels each.
    offsets.push_back(static_cast<int32_t>(heights.size()));
    counts.push_back(3);
    modes.push_back(kFadeByDistance);
    points.push_back(g.referencePoint);
    sizes.push_back(g.worldSpaceSize);
    rendererCounts.push_back(g.rendererCount);
    lastLevel.push_back(0);
    forced.push_back(0);
    heights.insert(heights.end(), std::begin(kLevelHeights), std::end(kLevelHeights));
    fadeWidths.insert(fadeWidths.end(), std::begin(kFadeWidths), std::end(kFadeWidths));
    markers.insert(markers.end(), 3, 0);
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
  // Length and data pointers are read after the allocation call, which is handed the lists
  // themselves and may have changed them.
  const int32_t length = pool.lodGroupsData.list->length;
  job.lodGroupsData = {pool.lodGroupsData.list->data, length, {}};
  job.lodGroupCullingData = {pool.lodGroupCullingData.list->data, length, {}};
  job.crossFadeRendererTotal = &crossFadeTotal;
  if (!host.jobs.RunParallel(Job("UpdateLODGroupDataJob"), &job, static_cast<int32_t>(groups.size()),
                        {.threads = settings.threads, .batch = 64})) {
    throw std::runtime_error("UpdateLODGroupDataJob aborted");
  }
  return records;
}

// Makes room, has the library allocate the instances, then writes the renderer data into the new
// rows. The LOD groups the renderers refer to must be registered first, since the write job is
// given the group hash to find them.
std::vector<InstanceHandle> EngineInstances::State::Allocate(const RendererGroupArrays& arrays) {
  // Reserves as if each slot needed a new row: 100 rows in use and 20 slots ask for 120. Doing it
  // before the call and the job means both work on the enlarged tables.
  ReserveRows(tables, Rows() + arrays.InstanceSlotCount(), SharedRows() + arrays.RendererCount());
  // One entry per instance slot, not per renderer; each renderer's share is given by its offset
  // and count.
  std::vector<InstanceHandle> slots(arrays.InstanceSlotCount(), kInvalidInstanceHandle);
  const NativeArray<const EntityId> ids = ArrayView(arrays.rendererGroupID);
  const NativeArray<const uint32_t> packed = ArrayView(arrays.packedRendererData);
  const NativeArray<const int32_t> offsets = ArrayView(arrays.instancesOffset), counts = ArrayView(arrays.instancesCount);
  NativeArray<InstanceHandle> out = ArrayView(slots);
  Call("ReallocateInstances", [&] {
    Direct<ReallocateInstancesFn>("ReallocateInstances")(0, &ids, &packed, &offsets, &counts, &tables.allocators,
                                                         &tables.instanceData, &tables.perCamera, &tables.sharedData,
                                                         &out, &tables.rendererGroupInstances);
  });
  WriteRendererDataJobData job{};
  job.rendererData = arrays.Data();
  job.instances = ArrayView(slots);
  job.lodGroupDataHash = pool.lodGroupDataHash;
  // The table structs are copied into the job only now, after the allocation, so that it sees them
  // as that call left them.
  job.instanceData = tables.instanceData;
  job.sharedInstanceData = tables.sharedData;
  job.perCameraInstanceData = tables.perCamera;
  // One work item is one renderer group, which covers all of its instance slots.
  if (!host.jobs.RunParallel(Job("WriteRendererDataJob"), &job, arrays.RendererCount(),
                        {.threads = settings.threads, .batch = 64})) {
    throw std::runtime_error("WriteRendererDataJob aborted");
  }
  return slots;
}

// If a step throws, the already built state_ is still destroyed and takes the created tables with
// it. The settings and camera key are stored first because the later steps read them.
EngineInstances::EngineInstances(const RendererGroupArrays& arrays, const std::vector<DemoLodGroup>& groups,
                                 int32_t cameraKey, const StageSettings& settings)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = settings;
  s.cameraKey = cameraKey;
  // The lower bounds keep the tables from being created with no capacity when the city has no
  // renderers.
  s.tables = CreateInstanceTables({.instances = std::max(64, arrays.InstanceSlotCount()),
                                   .sharedInstances = std::max(16, arrays.RendererCount()),
                                   .cameraKeys = {cameraKey}});
  s.pool = CreateLODGroupPool(std::max<int32_t>(16, static_cast<int32_t>(groups.size())));
  for (const DemoLodGroup& g : groups) s.groupIDs.push_back(g.id);
  // Groups come before instances, as Allocate passes the group hash on to the write job.
  s.records = s.CreateLodGroups(groups);
  s.handles = s.Allocate(arrays);
}

EngineInstances::~EngineInstances() = default;

const std::vector<InstanceHandle>& EngineInstances::Handles() const { return state_->handles; }
int32_t EngineInstances::CrossFadeRendererTotal() const { return state_->crossFadeTotal; }

// Searches the constructor's groups one by one and returns null for an id that is not among them.
// The pointer leads into the pool's own list, so fetch it again after registering more groups,
// which may move the records.
const LODGroupCullingData* EngineInstances::CullingRecord(EntityId group) const {
  const auto it = std::find(state_->groupIDs.begin(), state_->groupIDs.end(), group);
  if (it == state_->groupIDs.end()) return nullptr;
  return &state_->pool.lodGroupCullingData.list->data[state_->records[it - state_->groupIDs.begin()]];
}

// Hands out views of the live tables, not copies. Take them anew after instances or groups are
// added, since rowCount is a snapshot and the storage behind the views may have moved.
CullingTables EngineInstances::Tables() const {
  const State& s = *state_;
  CullingTables tables;
  tables.instances = MakeView(s.tables.instanceData);
  tables.shared = MakeView(s.tables.sharedData);
  // The cast only makes the elements read-only; it is still the pool's own list.
  tables.lodGroups = {reinterpret_cast<UnsafeList<const LODGroupCullingData>*>(s.pool.lodGroupCullingData.list)};
  tables.storedMeshLods = s.Camera().storedMeshLods;
  tables.meshLodTransitions = s.Camera().meshLodTransitions;
  tables.rowCount = s.Rows();
  // The length of the handle index list, which is separate from the number of rows in use above.
  tables.handleCapacity = s.tables.instanceData.instanceIndices.list->length;
  return tables;
}

// Runs the job over the instance rows and returns how many handles it reported as stopped; only
// that many entries at the start of `stopped` belong to this call, the rest are left from earlier
// ones.
int32_t EngineInstances::AdvanceMovedBits() {
  State& s = *state_;
  // Room for every row, but only the first `counter` are written and read:
  // clearing all of it each frame cost more than the job.
  if (s.stopped.size() < static_cast<size_t>(std::max(1, s.Rows()))) {
    // At least one element, so the view has storage behind it even with no rows. Growing fills
    // only the added entries.
    s.stopped.resize(static_cast<size_t>(std::max(1, s.Rows())), kInvalidInstanceHandle);
  }
  int32_t counter = 0;
  AdvanceMovedBitsJobData job{};
  job.instanceData = s.tables.instanceData;
  job.stoppedCounter = &counter;
  job.stoppedHandles = ArrayView(s.stopped);
  // A work item covers 64 rows, rounded up so that a partly filled last group is included: 130
  // rows give 3 items, no rows give none.
  if (!s.host.jobs.RunParallel(s.Job("AdvanceMovedBitsJob"), &job, (s.Rows() + 63) / 64,
                          {.threads = s.settings.threads, .batch = 16, .ownShares = true})) {
    throw std::runtime_error("AdvanceMovedBitsJob aborted");
  }
  return counter;
}

// Slots index the handles made at construction. Instances from StreamIn have no slot here and go
// through UploadHandleTransforms with the handles it returned.
TransformUploadList EngineInstances::UploadTransforms(const std::vector<int32_t>& slots,
                                                     const std::vector<float4x4>& localToWorlds, bool initialUpload) {
  std::vector<InstanceHandle> handles(slots.size());
  for (size_t k = 0; k < slots.size(); ++k) handles[k] = state_->handles[slots[k]];
  return UploadHandleTransforms(handles, localToWorlds, initialUpload);
}

// The output buffers are sized for the case that each handle needs an upload; the job counts what
// it really wrote, and the lists are then cut to that count. localToWorlds must hold one matrix
// per handle, in the same order.
TransformUploadList EngineInstances::UploadHandleTransforms(const std::vector<InstanceHandle>& handles,
                                                           const std::vector<float4x4>& localToWorlds,
                                                           bool initialUpload) {
  State& s = *state_;
  const int32_t n = static_cast<int32_t>(handles.size());
  // An initial upload takes two matrices per handle, a later one takes one.
  TransformUploadList upload{std::vector<InstanceHandle>(n), std::vector<PackedMatrix3x4>(initialUpload ? 2 * n : n),
                             initialUpload};
  // The job is asked to write spheres and needs room for them, but they are not part of the
  // returned list.
  std::vector<float4> spheres(n);
  int32_t counter = 0;
  PackInstanceTransformsJobData job{};
  job.initialUpload = initialUpload ? 1 : 0;
  job.writeBoundingSpheres = 1;
  job.handles = ArrayView(handles);
  job.localToWorlds = ArrayView(localToWorlds);
  // The same matrices serve as the previous ones, so the job is given no movement between the two.
  job.prevLocalToWorlds = ArrayView(localToWorlds);
  job.uploadCounter = &counter;
  job.sharedInstanceData = s.tables.sharedData;
  job.instanceData = s.tables.instanceData;
  job.uploadHandles = ArrayView(upload.handles);
  job.uploadMatrices = ArrayView(upload.matrices);
  job.uploadSpheres = ArrayView(spheres);
  if (!s.host.jobs.RunParallel(s.Job("PackInstanceTransformsJob"), &job, n, {.threads = s.settings.threads, .batch = 64})) {
    throw std::runtime_error("PackInstanceTransformsJob aborted");
  }
  // With a counter of 4, an initial upload keeps 4 handles and 8 matrices, a later one 4 and 4.
  // Callers can therefore take the list sizes as the upload size.
  upload.handles.resize(counter);
  upload.matrices.resize(initialUpload ? 2 * counter : counter);
  return upload;
}

// Passes ids with the group hash instead of record indices, so groups from StreamIn can be moved
// too, although they are not in `records`. The ids must be registered. Only reference point and
// size are sent; heights and fade widths are left out.
void EngineInstances::UpdateLodGroupTransforms(const std::vector<DemoLodGroup>& moved) {
  State& s = *state_;
  std::vector<EntityId> ids;
  std::vector<float3> points;
  std::vector<float> sizes;
  for (const DemoLodGroup& g : moved) {
    ids.push_back(g.id);
    points.push_back(g.referencePoint);
    sizes.push_back(g.worldSpaceSize);
  }
  UpdateLODGroupTransformsJobData job{};
  job.lodGroupDataHash = s.pool.lodGroupDataHash;
  job.lodGroupIDs = ArrayView(ids);
  job.worldReferencePoints = ArrayView(points);
  job.worldSpaceSizes = ArrayView(sizes);
  job.crossFadeEnabled = 1;
  job.lodGroupsData = s.pool.lodGroupsData;
  job.lodGroupCullingData = s.pool.lodGroupCullingData;
  if (!s.host.jobs.RunParallel(s.Job("UpdateLODGroupTransformsJob"), &job, static_cast<int32_t>(ids.size()),
                          {.threads = s.settings.threads, .batch = 64})) {
    throw std::runtime_error("UpdateLODGroupTransformsJob aborted");
  }
}

// The job changes the camera's transition bytes in place, one per row, so call it once per time
// step: a second call with the same deltaTime would advance them again.
void EngineInstances::AdvanceMeshLodTransitions(float deltaTime) {
  State& s = *state_;
  AdvanceMeshLodTransitionsJobData job{deltaTime, 0, s.Camera().meshLodTransitions.data};
  if (!s.host.jobs.RunParallel(s.Job("AdvanceMeshLodTransitionsJob"), &job, s.Rows(),
                          {.threads = s.settings.threads, .batch = 4096})) {
    throw std::runtime_error("AdvanceMeshLodTransitionsJob aborted");
  }
}

int32_t EngineInstances::RunningMeshLodTransitions() const {
  const UnsafeList<uint8_t>& states = state_->Camera().meshLodTransitions;
  int32_t running = 0;
  // Stops at the rows in use, because the list may have room for more and entries past them belong
  // to no instance.
  for (int32_t i = 0; i < state_->Rows(); ++i) running += states.data[i] != kMeshLodNoTransition;
  return running;
}

// Registers the groups first, then allocates, for the same reason as the constructor. The returned
// handles follow the slot order of `arrays` and are not stored here, so the caller has to keep
// them for later uploads and for freeing.
std::vector<InstanceHandle> EngineInstances::StreamIn(const RendererGroupArrays& arrays,
                                                     const std::vector<DemoLodGroup>& groups) {
  state_->CreateLodGroups(groups);
  return state_->Allocate(arrays);
}

// Frees single instances by handle. Handles() is not shortened, so slots whose handles were freed
// must not be uploaded again.
void EngineInstances::FreeInstances(const std::vector<InstanceHandle>& handles) {
  State& s = *state_;
  const NativeArray<const InstanceHandle> view = ArrayView(handles);
  s.Call("FreeInstances", [&] {
    s.Direct<FreeInstancesFn>("FreeInstances")(&view, &s.tables.allocators, &s.tables.instanceData, &s.tables.perCamera,
                                               &s.tables.sharedData, &s.tables.rendererGroupInstances);
  });
}

// Frees by renderer group id, so the caller needs no handles: the library is given the map from
// groups to instances.
void EngineInstances::FreeRendererGroups(const std::vector<EntityId>& groups) {
  State& s = *state_;
  const NativeArray<const EntityId> view = ArrayView(groups);
  s.Call("FreeRendererGroupInstances", [&] {
    s.Direct<FreeRendererGroupInstancesFn>("FreeRendererGroupInstances")(&view, &s.tables.allocators,
                                                                         &s.tables.instanceData, &s.tables.perCamera,
                                                                         &s.tables.sharedData,
                                                                         &s.tables.rendererGroupInstances);
  });
}

// Gives the groups' records back to the pool and lowers the cross-fade total to match.
void EngineInstances::FreeLodGroups(const std::vector<EntityId>& groups) {
  State& s = *state_;
  const NativeArray<const EntityId> view = ArrayView(groups);
  int32_t released = 0;
  s.Call("FreeLODGroupData", [&] {
    released = s.Direct<FreeLODGroupDataFn>("FreeLODGroupData")(&view, &s.pool.lodGroupsData, &s.pool.lodGroupDataHash,
                                                                &s.pool.freeLODGroupDataHandles);
  });
  // Reached only when the call went through, as Call throws on an abort; the total then stays as
  // it was.
  s.crossFadeTotal -= released;
}

}  // namespace skarp::host::demo
