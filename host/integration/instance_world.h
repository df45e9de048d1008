// The instance side of an engine's world as one object: the instance
// tables and per-camera data (instance_tables.h), the LOD group pool and
// the handles it handed out, filled and changed through the library's
// entries; and the per-frame stages an engine runs over them.
//
//   InstanceWorld world({.instances = 4096, .cameraKeys = {1}, .threads = 2});
//   world.AddLodGroups(groups);
//   std::vector<InstanceHandle> handles = world.AddRenderers(arrays);  // allocation and renderer data
//   every frame:
//     world.AdvanceMovedBits();
//     world.UploadTransforms(moved, matrices, uploads);   // uploads: the caller's list, reused
//     world.MoveLodGroups(movedGroups);
//     world.AdvanceMeshLodTransitions(1.0f / 60);
//     pipeline.Run(sources, world.Tables(), request, result);
//
// The per-frame stages keep their scratch from frame to frame: after the
// first frames they take nothing from the system allocator.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "culling_requests.h"
#include "instance_tables.h"
#include "scene_description.h"
#include "typed_entries.h"

namespace skarp::host {

// One LOD group: level l is drawn by the renderers whose packed LOD mask
// holds bit l and ends where the group's screen-relative height falls
// below screenRelativeHeights[l].
struct LodGroup {
  EntityId id = 0;
  float3 referencePoint = {0, 0, 0};
  float worldSpaceSize = 1;
  int16_t rendererCount = 0;  // renderers drawing its levels
  int32_t levelCount = 3;
  float screenRelativeHeights[kMaxLodLevels] = {0.25f, 0.08f, 0.02f};
  float fadeWidths[kMaxLodLevels] = {0.2f, 0.2f, 0.2f};  // share of each level's band that cross-fades
  int32_t fadeMode = 1;                                  // kLodFadeModeNone, 1 by distance, kLodFadeModeLastLevels
};

// What PackInstanceTransformsJob appended: handles, and one matrix per
// handle or, for an initial upload, (current, previous) pairs. A list is
// refilled by every upload into it, its storage kept.
struct TransformUploadList {
  std::vector<InstanceHandle> handles;
  std::vector<PackedMatrix3x4> matrices;
  bool initialUpload = false;

  int32_t Count() const { return static_cast<int32_t>(handles.size()); }
};

struct InstanceWorldOptions {
  int32_t instances = 64;        // instance rows at first (the world grows them)
  int32_t sharedInstances = 16;  // shared rows at first
  int32_t lodGroups = 16;        // LOD group records at first
  std::vector<int32_t> cameraKeys = {1};
  Variant variant = Variant::Dispatch;
  int threads = 2;
};

class InstanceWorld {
 public:
  explicit InstanceWorld(const InstanceWorldOptions& options = {});
  ~InstanceWorld();
  InstanceWorld(const InstanceWorld&) = delete;
  InstanceWorld& operator=(const InstanceWorld&) = delete;

  // --- as content arrives and leaves. Each throws std::runtime_error when
  // the library aborts (the tables stay valid and can be disposed of).

  // Registers LOD groups (AllocateOrGetLODGroupDataInstances) and writes
  // their records (UpdateLODGroupDataJob); a group registered again is
  // rewritten.
  void AddLodGroups(std::span<const LodGroup> groups);
  // Reserves rows, allocates the instances of the arrays' renderers
  // (ReallocateInstances) and writes their rows (WriteRendererDataJob).
  // Returns the handle of every instance slot of the arrays.
  std::vector<InstanceHandle> AddRenderers(const RendererGroupArrays& arrays);
  // FreeInstances, FreeRendererGroupInstances and FreeLODGroupData.
  void FreeInstances(std::span<const InstanceHandle> handles);
  void FreeRendererGroups(std::span<const EntityId> groups);
  void FreeLodGroups(std::span<const EntityId> groups);

  // --- per frame

  // This frame's moved bits become last frame's (AdvanceMovedBitsJob);
  // returns how many instances stopped moving (StoppedInstances()).
  int32_t AdvanceMovedBits();
  // New local-to-worlds of some instances through
  // PackInstanceTransformsJob, which writes their world bounds and moved
  // and mirrored bits; `uploads` receives what the GPU must be sent. An
  // initial upload gives (current, previous) pairs, for instances the GPU
  // has not seen yet.
  void UploadTransforms(std::span<const InstanceHandle> handles, std::span<const float4x4> localToWorlds,
                        TransformUploadList& uploads, bool initialUpload = false);
  // Moved or rescaled LOD groups (UpdateLODGroupTransformsJob).
  void MoveLodGroups(std::span<const LodGroup> groups);
  // The first camera's mesh-LOD transition states (AdvanceMeshLodTransitionsJob).
  void AdvanceMeshLodTransitions(float deltaTime);

  // --- reading

  CullingTables Tables() const;  // what culling reads, as views
  std::span<const InstanceHandle> StoppedInstances() const;
  int32_t RunningMeshLodTransitions() const;  // transition states that are running
  int32_t CrossFadeRendererTotal() const;
  const LODGroupCullingData* CullingRecord(EntityId group) const;  // null for an unknown group
  const InstanceTables& Raw() const;                                // the tables themselves

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarp::host
