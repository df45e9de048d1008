/*
 * Flattens a Scene into parallel arrays, one entry per mesh, material or renderer, with
 * variable-length parts appended to shared arrays and found again by offset and count. Assign
 * clears and refills the vectors, then calls Refresh, which points the views in data_ at them.
 * Code that changes a vector afterwards has to call Refresh again before using Data().
 */
#include "scene_description.h"
#include "array_view.h"

#include <algorithm>
#include <stdexcept>

namespace skarp::host {

// Matrices are listed column by column, so the offset sits in the fourth column.
float4x4 Translation(float x, float y, float z) { return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}}; }
float4x4 Scaling(float x, float y, float z) { return {{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}; }

// Mesh 1, sub-mesh 2, level 1 gives topology 0, word7 2100, indexCount 3 * 2 * 3 + 1 = 19 and
// word9 1. word7 tells a mesh's entries apart as long as it has at most ten levels.
SubMeshDescriptor SceneDescriptor(int32_t mesh, int32_t subMesh, int32_t level) {
  SubMeshDescriptor descriptor{};
  descriptor.topology = subMesh % 2 == 0 ? 0 : 2;
  descriptor.word7 = 1000 * subMesh + 100 * level;
  descriptor.indexCount = 3 * (mesh + 1) * (subMesh + 1) + level;
  descriptor.word9 = mesh;
  return descriptor;
}

RendererGroupArrays::RendererGroupArrays(const Scene& scene, const RendererGroupOptions& options) {
  Assign(scene, {}, options);
}

// The values in renderers index scene.renderers and are not range-checked. Meshes and materials
// are copied in full even for a subset, so the indices the renderers hold stay valid without
// remapping.
void RendererGroupArrays::Assign(const Scene& scene, std::span<const int32_t> renderers,
                                 const RendererGroupOptions& options) {
  // clear() keeps each vector's capacity for the next fill. The lists are grouped by element type
  // because one braced list can only hold pointers of one type.
  for (auto* list : {&rendererGroupID, &lodGroupID, &meshID, &materialID}) list->clear();
  for (auto* list : {&layer, &lightmapIndex, &rangeValue, &meshIndex, &materialsOffset, &instancesOffset, &instancesCount,
                     &subMeshDescriptorsOffset, &materialIndex}) {
    list->clear();
  }
  for (auto* list : {&subMeshStartIndex, &materialsCount, &subMeshCount}) list->clear();
  localBounds.clear(), rangeMask.clear(), packedRendererData.clear(), meshLodSettings.clear();
  localToWorldMatrices.clear(), meshLodInfo.clear(), subMeshDescriptors.clear(), packedMaterialData.clear();
  for (size_t m = 0; m < scene.meshes.size(); ++m) {
    const SceneMesh& mesh = scene.meshes[m];
    meshID.push_back(mesh.id);
    meshLodInfo.push_back({mesh.lodLevels, mesh.lodSlope, mesh.lodBias});
    subMeshCount.push_back(static_cast<int16_t>(mesh.subMeshCount));
    // Taken before the mesh's descriptors are appended, so it is the position of its first one.
    subMeshDescriptorsOffset.push_back(static_cast<int32_t>(subMeshDescriptors.size()));
    // A mesh without LOD levels still has one descriptor per sub-mesh.
    const int32_t levels = std::max(1, mesh.lodLevels);
    if (!mesh.descriptors.empty()) {
      if (mesh.descriptors.size() != static_cast<size_t>(mesh.subMeshCount) * levels) {
        throw std::invalid_argument("a mesh needs one descriptor per sub-mesh and LOD level");
      }
      subMeshDescriptors.insert(subMeshDescriptors.end(), mesh.descriptors.begin(), mesh.descriptors.end());
      continue;
    }
    // Levels vary fastest: with 3 levels, sub-mesh 1 at level 2 lands at 1 * 3 + 2 = 5 past the
    // mesh's offset.
    for (int32_t s = 0; s < mesh.subMeshCount; ++s) {
      for (int32_t l = 0; l < levels; ++l) subMeshDescriptors.push_back(SceneDescriptor(static_cast<int32_t>(m), s, l));
    }
  }
  for (const SceneMaterial& material : scene.materials) {
    materialID.push_back(material.id);
    if (options.packedMaterialDataArray) packedMaterialData.push_back(material.packed);
  }
  // An empty span selects every renderer, so it cannot be used to ask for none.
  const size_t count = renderers.empty() ? scene.renderers.size() : renderers.size();
  for (size_t r = 0; r < count; ++r) {
    const SceneRenderer& renderer = scene.renderers[renderers.empty() ? r : static_cast<size_t>(renderers[r])];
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
    // The running size is the renderer's start in the shared array: renderers with 2 and 3
    // materials get offsets 0 and 2. Instances below work the same way.
    materialsOffset.push_back(static_cast<int32_t>(materialIndex.size()));
    materialsCount.push_back(static_cast<int16_t>(renderer.materials.size()));
    materialIndex.insert(materialIndex.end(), renderer.materials.begin(), renderer.materials.end());
    instancesOffset.push_back(static_cast<int32_t>(localToWorldMatrices.size()));
    instancesCount.push_back(static_cast<int32_t>(renderer.instances.size()));
    localToWorldMatrices.insert(localToWorldMatrices.end(), renderer.instances.begin(), renderer.instances.end());
    meshLodSettings.push_back(renderer.meshLodSettings);
  }
  // Comes last because the appends may have moved the vectors' storage.
  Refresh();
}

void RendererGroupArrays::Refresh() {
  // Resetting first leaves any field not assigned below at its initial value.
  data_ = {};
  data_.rendererGroupID = ArrayView(rendererGroupID);
  data_.localBounds = ArrayView(localBounds);
  data_.layer = ArrayView(layer);
  data_.rangeMask = ArrayView(rangeMask);
  data_.lodGroupID = ArrayView(lodGroupID);
  data_.lightmapIndex = ArrayView(lightmapIndex);
  data_.packedRendererData = ArrayView(packedRendererData);
  data_.rangeValue = ArrayView(rangeValue);
  data_.meshIndex = ArrayView(meshIndex);
  data_.subMeshStartIndex = ArrayView(subMeshStartIndex);
  data_.materialsOffset = ArrayView(materialsOffset);
  data_.materialsCount = ArrayView(materialsCount);
  data_.instancesOffset = ArrayView(instancesOffset);
  data_.instancesCount = ArrayView(instancesCount);
  data_.meshLodSettings = ArrayView(meshLodSettings);
  data_.localToWorldMatrices = ArrayView(localToWorldMatrices);
  data_.meshID = ArrayView(meshID);
  data_.meshLodInfo = ArrayView(meshLodInfo);
  data_.subMeshCount = ArrayView(subMeshCount);
  data_.subMeshDescriptorsOffset = ArrayView(subMeshDescriptorsOffset);
  data_.subMeshDescriptors = ArrayView(subMeshDescriptors);
  data_.materialIndex = ArrayView(materialIndex);
  data_.materialID = ArrayView(materialID);
  data_.packedMaterialData = ArrayView(packedMaterialData);
}

}  // namespace skarp::host
