// The frame demo's engine-side stages: the instance tables and LOD group
// pool, the decal system, and the mesh import.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "integration/batching_state.h"
#include "integration/culling_requests.h"
#include "skarp/culling.h"
#include "skarp/instances.h"
#include "testing/test_host.h"

namespace skarp::host::demo {

// One LOD group of three levels: level l is drawn by the renderers whose
// packed LOD mask holds bit l.
struct DemoLodGroup {
  EntityId id = 0;
  float3 referencePoint = {0, 0, 0};
  float worldSpaceSize = 1;
  int16_t rendererCount = 3;
};

struct StageSettings {
  Variant variant = Variant::Dispatch;
  int threads = 2;
};

// The instance tables, per-camera bytes, renderer-group map and LOD group
// pool of one camera, filled as an engine fills them: LOD groups through
// AllocateOrGetLODGroupDataInstances and UpdateLODGroupDataJob, instances
// through ReallocateInstances, rows through WriteRendererDataJob.
class EngineInstances {
 public:
  EngineInstances(const RendererGroupArrays& arrays, const std::vector<DemoLodGroup>& groups, int32_t cameraKey,
                  const StageSettings& settings);
  ~EngineInstances();
  EngineInstances(const EngineInstances&) = delete;
  EngineInstances& operator=(const EngineInstances&) = delete;

  // Per instance slot of the arrays.
  const std::vector<InstanceHandle>& Handles() const;
  CullingTables Tables() const;  // what culling reads, as views
  int32_t CrossFadeRendererTotal() const;
  const LODGroupCullingData* CullingRecord(EntityId group) const;

  // --- per frame ---
  // Starts a frame: this frame's moved bits become last frame's; returns
  // the instances that stopped moving.
  int32_t AdvanceMovedBits();
  // New local-to-worlds of some instance slots; returns the uploaded count.
  int32_t UploadTransforms(const std::vector<int32_t>& slots, const std::vector<float4x4>& localToWorlds);
  void UpdateLodGroupTransforms(const std::vector<DemoLodGroup>& moved);
  void AdvanceMeshLodTransitions(float deltaTime);
  // Counts of the per-camera mesh-LOD transition states that are running.
  int32_t RunningMeshLodTransitions() const;

  // --- streaming (skarp-host frame --churn) ---
  // Renderers streamed in after set-up, taken in as set-up takes in the
  // city's: their LOD groups registered and updated, rows reserved,
  // instances allocated and renderer data written. Returns the handle of
  // each instance slot of the arrays.
  std::vector<InstanceHandle> StreamIn(const RendererGroupArrays& arrays, const std::vector<DemoLodGroup>& groups);
  // Streamed out: single instances (FreeInstances), whole renderer groups
  // (FreeRendererGroupInstances) and LOD groups (FreeLODGroupData).
  void FreeInstances(const std::vector<InstanceHandle>& handles);
  void FreeRendererGroups(const std::vector<EntityId>& groups);
  void FreeLodGroups(const std::vector<EntityId>& groups);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The decals of the scene under UpdateTransformsJob and PrepareDecalDrawsJob.
class DecalStage {
 public:
  // Squares on a 4 x 4 grid over the ground rectangle from `origin`.
  DecalStage(int32_t count, float3 origin, float sizeX, float sizeZ, uint32_t seed, const StageSettings& settings);
  ~DecalStage();
  DecalStage(const DecalStage&) = delete;
  DecalStage& operator=(const DecalStage&) = delete;

  struct FrameCounts {
    int32_t rebuilt = 0, drawn = 0, batches = 0;
    double updateMs = 0, prepareMs = 0;
  };
  // Moves the decals on moving platforms, re-caches the transforms and
  // prepares the draws for a camera at `camera`.
  FrameCounts Frame(int32_t frame, float3 camera);
  // Removes `count` decals (the last one takes each one's place, as an
  // engine's decal system removes) and adds as many new ones, dirty.
  void Replace(int32_t frame, int32_t count);
  int32_t Count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A generated mesh converted as an importer converts it, and a height-grid
// terrain mesh.
struct MeshImportCounts {
  int32_t vertices = 0, triangles = 0, skinnedVertices = 0;
  int32_t terrainVertices = 0, terrainTriangles = 0;
  bool verified = false;  // samples of every converted stream agree with the source
  double milliseconds = 0;
};
MeshImportCounts ImportMeshes(int32_t ringSegments, int32_t terrainSamples, const StageSettings& settings);

}  // namespace skarp::host::demo
