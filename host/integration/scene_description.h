// A plain scene description (meshes with sub-meshes and mesh-LOD levels,
// materials, renderers with their material slots and instances) and the
// renderer group arrays (GPUDrivenRendererGroupData) an engine hands draw
// batching for it. Tests, the demo and the benchmarks share these.
//
//   skarp::host::Scene scene;
//   scene.meshes.push_back({.id = 10, .subMeshCount = 2, .lodLevels = 3});
//   scene.materials.push_back({.id = 20});
//   scene.renderers.push_back({.group = 1, .mesh = 0, .materials = {0, 0}, .instances = {Translation(0, 0, 0)}});
//   skarp::host::RendererGroupArrays arrays(scene);
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "skarp/batching.h"


namespace skarp::host {

struct SceneMesh {
  EntityId id = 0;
  int32_t subMeshCount = 1;
  int32_t lodLevels = 0;  // the LOD chain's levelCount; below 2 means no mesh LOD
  float lodSlope = 0.0f;
  float lodBias = 0.0f;
  // The descriptor of sub-mesh s at level l at entry s * max(1, lodLevels) + l,
  // as the host's renderer reads them; empty: SceneDescriptor's words.
  std::vector<SubMeshDescriptor> descriptors;
};

struct SceneMaterial {
  EntityId id = 0;  // 0 stands for a missing material
  GPUDrivenPackedMaterialData packed = kPackedMaterialIndirectCapable;
};

struct SceneRenderer {
  EntityId group = 0;
  int32_t mesh = 0;                // index into Scene::meshes
  std::vector<int32_t> materials;  // per material slot: index into Scene::materials
  int16_t subMeshStart = 0;
  int32_t layer = 0;
  uint32_t rangeMask = 0;
  int32_t rangeValue = 0;
  int32_t lightmapIndex = 0xFFFF;
  uint32_t packed = 0;  // GPUDrivenPackedRendererData
  EntityId lodGroup = 0;
  AABB localBounds = {{0, 0, 0}, {0.5f, 0.5f, 0.5f}};
  MeshLodSettings meshLodSettings = {-1, 0.0f};
  std::vector<float4x4> instances;  // local-to-world per instance
};

struct Scene {
  std::vector<SceneMesh> meshes;
  std::vector<SceneMaterial> materials;
  std::vector<SceneRenderer> renderers;
};

// The most draw instances a renderer can have in draw batching: one per
// instance, material slot and mesh-LOD level.
inline int64_t MostDrawInstances(const Scene& scene, const SceneRenderer& renderer) {
  const int32_t levels = scene.meshes[static_cast<size_t>(renderer.mesh)].lodLevels;
  return static_cast<int64_t>(renderer.instances.size()) * static_cast<int64_t>(renderer.materials.size()) *
         (levels > 1 ? levels : 1);
}

float4x4 Translation(float x, float y, float z);
float4x4 Scaling(float x, float y, float z);

// The descriptor words a scene's mesh without descriptors of its own has
// for sub-mesh s at LOD level l: made-up values, distinct per entry, so that
// batches can be checked against the descriptor they copied.
SubMeshDescriptor SceneDescriptor(int32_t mesh, int32_t subMesh, int32_t level);

struct RendererGroupOptions {
  // When false, the packed material data array stays empty and batching
  // reads packed data from the packedMaterialDataHash map instead.
  bool packedMaterialDataArray = true;
};

// The 30 arrays of a GPUDrivenRendererGroupData, filled from a scene.
// Renderers take consecutive instance slots in scene order; every material
// of the scene is one entry of the per-material arrays.
class RendererGroupArrays {
 public:
  RendererGroupArrays() { Refresh(); }
  explicit RendererGroupArrays(const Scene& scene, const RendererGroupOptions& options = {});
  // Refilled from the given renderers of a scene (every renderer when
  // empty), the arrays' storage kept: what an engine does for each batch of
  // renderers it hands draw batching.
  void Assign(const Scene& scene, std::span<const int32_t> renderers = {}, const RendererGroupOptions& options = {});
  RendererGroupArrays(const RendererGroupArrays&) = delete;
  RendererGroupArrays& operator=(const RendererGroupArrays&) = delete;

  const GPUDrivenRendererGroupData& Data() const { return data_; }
  int32_t RendererCount() const { return static_cast<int32_t>(rendererGroupID.size()); }
  int32_t InstanceSlotCount() const { return static_cast<int32_t>(localToWorldMatrices.size()); }

  std::vector<EntityId> rendererGroupID;
  std::vector<AABB> localBounds;
  std::vector<int32_t> layer;
  std::vector<uint32_t> rangeMask;
  std::vector<EntityId> lodGroupID;
  std::vector<int32_t> lightmapIndex;
  std::vector<uint32_t> packedRendererData;
  std::vector<int32_t> rangeValue;
  std::vector<int32_t> meshIndex;
  std::vector<int16_t> subMeshStartIndex;
  std::vector<int32_t> materialsOffset;
  std::vector<int16_t> materialsCount;
  std::vector<int32_t> instancesOffset;
  std::vector<int32_t> instancesCount;
  std::vector<MeshLodSettings> meshLodSettings;
  std::vector<float4x4> localToWorldMatrices;
  std::vector<EntityId> meshID;
  std::vector<MeshLodInfo> meshLodInfo;
  std::vector<int16_t> subMeshCount;
  std::vector<int32_t> subMeshDescriptorsOffset;
  std::vector<SubMeshDescriptor> subMeshDescriptors;
  std::vector<int32_t> materialIndex;
  std::vector<EntityId> materialID;
  std::vector<GPUDrivenPackedMaterialData> packedMaterialData;

  // Rebuilds the views after a vector above was changed.
  void Refresh();

 private:
  GPUDrivenRendererGroupData data_{};
};

}  // namespace skarp::host
