#include "scene_description.h"

#include <algorithm>

namespace skarp::host {

namespace {

template <class T>
NativeArray<const T> View(const std::vector<T>& values) {
  return {values.data(), static_cast<int32_t>(values.size()), {kAllocatorNone, 0}};
}

}  // namespace

float4x4 Translation(float x, float y, float z) { return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}}; }
float4x4 Scaling(float x, float y, float z) { return {{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}; }

SubMeshDescriptor SceneDescriptor(int32_t mesh, int32_t subMesh, int32_t level) {
  SubMeshDescriptor descriptor{};
  descriptor.topology = subMesh % 2 == 0 ? 0 : 2;
  descriptor.word7 = 1000 * subMesh + 100 * level;
  descriptor.indexCount = 3 * (mesh + 1) * (subMesh + 1) + level;
  descriptor.word9 = mesh;
  return descriptor;
}

RendererGroupArrays::RendererGroupArrays(const Scene& scene, const RendererGroupOptions& options) {
  for (size_t m = 0; m < scene.meshes.size(); ++m) {
    const SceneMesh& mesh = scene.meshes[m];
    meshID.push_back(mesh.id);
    meshLodInfo.push_back({mesh.lodLevels, mesh.lodSlope, mesh.lodBias});
    subMeshCount.push_back(static_cast<int16_t>(mesh.subMeshCount));
    subMeshDescriptorsOffset.push_back(static_cast<int32_t>(subMeshDescriptors.size()));
    const int32_t levels = std::max(1, mesh.lodLevels);
    for (int32_t s = 0; s < mesh.subMeshCount; ++s) {
      for (int32_t l = 0; l < levels; ++l) subMeshDescriptors.push_back(SceneDescriptor(static_cast<int32_t>(m), s, l));
    }
  }
  for (const SceneMaterial& material : scene.materials) {
    materialID.push_back(material.id);
    if (options.packedMaterialDataArray) packedMaterialData.push_back(material.packed);
  }
  for (const SceneRenderer& renderer : scene.renderers) {
    rendererGroupID.push_back(renderer.group);
    localBounds.push_back(renderer.localBounds);
    layer.push_back(renderer.layer);
    rangeMask.push_back(renderer.rangeMask);
    lodGroupID.push_back(renderer.lodGroup);
    lightmapIndex.push_back(renderer.lightmapIndex);
    packedRendererData.push_back(renderer.packed);
    rangeValue.push_back(renderer.rangeValue);
    meshIndex.push_back(renderer.mesh);
    subMeshStartIndex.push_back(renderer.subMeshStart);
    materialsOffset.push_back(static_cast<int32_t>(materialIndex.size()));
    materialsCount.push_back(static_cast<int16_t>(renderer.materials.size()));
    materialIndex.insert(materialIndex.end(), renderer.materials.begin(), renderer.materials.end());
    instancesOffset.push_back(static_cast<int32_t>(localToWorldMatrices.size()));
    instancesCount.push_back(static_cast<int32_t>(renderer.instances.size()));
    localToWorldMatrices.insert(localToWorldMatrices.end(), renderer.instances.begin(), renderer.instances.end());
    meshLodSettings.push_back(renderer.meshLodSettings);
  }
  Refresh();
}

void RendererGroupArrays::Refresh() {
  data_ = {};
  data_.rendererGroupID = View(rendererGroupID);
  data_.localBounds = View(localBounds);
  data_.layer = View(layer);
  data_.rangeMask = View(rangeMask);
  data_.lodGroupID = View(lodGroupID);
  data_.lightmapIndex = View(lightmapIndex);
  data_.packedRendererData = View(packedRendererData);
  data_.rangeValue = View(rangeValue);
  data_.meshIndex = View(meshIndex);
  data_.subMeshStartIndex = View(subMeshStartIndex);
  data_.materialsOffset = View(materialsOffset);
  data_.materialsCount = View(materialsCount);
  data_.instancesOffset = View(instancesOffset);
  data_.instancesCount = View(instancesCount);
  data_.meshLodSettings = View(meshLodSettings);
  data_.localToWorldMatrices = View(localToWorldMatrices);
  data_.meshID = View(meshID);
  data_.meshLodInfo = View(meshLodInfo);
  data_.subMeshCount = View(subMeshCount);
  data_.subMeshDescriptorsOffset = View(subMeshDescriptorsOffset);
  data_.subMeshDescriptors = View(subMeshDescriptors);
  data_.materialIndex = View(materialIndex);
  data_.materialID = View(materialID);
  data_.packedMaterialData = View(packedMaterialData);
}

}  // namespace skarp::host
