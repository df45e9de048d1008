// The frame demo's engine-side stages: the instance tables and LOD group
// pool, the decal system, and the mesh import.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "integration/batching_state.h"
#include "integration/culling_requests.h"
#include "renderer/renderer.h"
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

// What PackInstanceTransformsJob appended: handles, and one matrix per
// handle or, for an initial upload, (current, previous) pairs.
struct TransformUploadList {
  std::vector<InstanceHandle> handles;
  std::vector<PackedMatrix3x4> matrices;
  bool initialUpload = false;

  int32_t Count() const { return static_cast<int32_t>(handles.size()); }
  renderer::TransformUpload View(std::array<int32_t, 2> kindBaseIndices) const {
    return {handles, matrices, {kindBaseIndices[0], kindBaseIndices[1]}, initialUpload};
  }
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
  // New local-to-worlds of some instance slots through
  // PackInstanceTransformsJob; returns its upload list. An initial upload
  // packs every slot given, (current, previous) pairs, as for instances
  // the GPU has not seen yet.
  TransformUploadList UploadTransforms(const std::vector<int32_t>& slots, const std::vector<float4x4>& localToWorlds,
                                       bool initialUpload = false);
  // The same for instances given by handle (streamed in after set-up).
  TransformUploadList UploadHandleTransforms(const std::vector<InstanceHandle>& handles,
                                             const std::vector<float4x4>& localToWorlds, bool initialUpload);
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

// The city's meshes, mesh id 10 + kind: a tower (two sub-meshes, three
// mesh-LOD levels), a house, a tree (two sub-meshes, two levels), the three
// levels of the LOD-grouped office block, and a tile of terrain.
enum CityMesh : int32_t { kTower, kHouse, kTree, kOffice0, kOffice1, kOffice2, kTerrain, kCityMeshCount };
inline constexpr EntityId kFirstCityMeshID = 10;

// One mesh as the conversion jobs left it: interleaved float positions,
// normals and texture coordinates, a triangle list of 16- or 32-bit
// indices, and the descriptor of each sub-mesh at each LOD level (its
// index range, filled with the renderer's DescribeSubMesh).
struct ConvertedMesh {
  static constexpr int32_t kStride = 32, kPositionOffset = 0, kNormalOffset = 12, kUvOffset = 24;

  EntityId id = 0;
  int32_t subMeshCount = 1;
  int32_t lodLevels = 0;  // below 2: no mesh LOD
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> indices;
  int32_t indexSize = 2;
  std::vector<SubMeshDescriptor> descriptors;  // sub-mesh s at level l: entry s * max(1, lodLevels) + l
  AABB bounds = {};                            // of every vertex

  // The renderer's record of the mesh under the id the draw commands use.
  renderer::MeshData Data(BatchMeshID batchMeshID) const;
};

// Source meshes converted as an importer converts them (mirrored along x,
// so the winding is reversed and texture rows flipped; quads split into
// triangles; the tower's skinning data widened and normalised), and the
// terrain built from a height grid.
struct MeshImportCounts {
  int32_t vertices = 0, triangles = 0, skinnedVertices = 0;  // the buildings and the tree
  int32_t terrainVertices = 0, terrainTriangles = 0;
  bool verified = false;  // samples of every converted stream agree with the source
  double milliseconds = 0;
};
struct MeshImport {
  MeshImportCounts counts;
  std::vector<ConvertedMesh> meshes;  // per CityMesh
};
MeshImport ImportMeshes(const StageSettings& settings);

}  // namespace skarp::host::demo
