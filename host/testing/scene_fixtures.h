// Fixtures for culling and the draw pipeline without an engine's instance
// tables: instance and shared rows in plain vectors, filled from a scene
// description, the per-handle outputs of CullingJob, and the host batch
// identifiers a batch renderer would give.
//
//   skarp::host::InstanceRows rows(instanceCount, rendererCount);
//   skarp::host::FillInstanceRows(scene, rows);
//   skarp::host::CullingOutputs outputs(rows);
//   skarp::CullingJobData data = skarp::host::MakeCullingJobData(setup, request, rows, outputs);
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "integration/culling_requests.h"
#include "integration/scene_description.h"

namespace skarp::host {

// Instance and shared rows in plain vectors, with the library's tables and
// views over them. Row i of `instanceCount` rows has the standard handle
// handles[i] (2 * slot, slots shuffled when a seed is given) and shared row
// sharedOf[i]; shared row j has shared handle j. The per-camera mesh-LOD
// bytes start at 255.
class InstanceRows {
 public:
  InstanceRows(int32_t instanceCount, int32_t sharedCount, uint32_t handleSeed = 0);
  InstanceRows(const InstanceRows&) = delete;
  InstanceRows& operator=(const InstanceRows&) = delete;

  const int32_t instanceCount, sharedCount;

  // by handle
  std::vector<int32_t> instanceIndices;
  // per instance row
  std::vector<InstanceHandle> instances;
  std::vector<SharedInstanceHandle> sharedInstances;
  std::vector<AABB> worldAABBs;
  std::vector<int32_t> tetrahedronIndices;
  std::vector<MeshLodSettings> meshLodSettings;
  std::vector<uint64_t> flippedWords, movedWords, prevMovedWords, auxiliaryWords;
  std::vector<uint8_t> storedMeshLods, meshLodTransitions;
  // per shared row
  std::vector<int32_t> sharedIndices;
  std::vector<SharedInstanceHandle> sharedHandles;
  std::vector<EntityId> rendererGroupIDs, meshIDs;
  std::vector<SmallEntityIdArray> materialIDArrays;
  std::vector<AABB> localAABBs;
  std::vector<SharedInstanceFlags> flags;
  std::vector<uint32_t> lodGroupAndMasks;
  std::vector<MeshLodInfo> meshLodInfos;
  std::vector<int32_t> layers, refCounts;
  // LOD groups
  std::vector<LODGroupCullingData> lodGroups;

  // Points shared rows at their instances: row i uses shared row sharedOf(i).
  void AssignShared(const std::vector<int32_t>& sharedOf);
  int32_t HandleCapacity() const { return static_cast<int32_t>(instanceIndices.size()); }

  CPUInstanceData Table();
  CPUSharedInstanceData SharedTable();
  CPUInstanceDataView View();
  CPUSharedInstanceDataView SharedView();
  NativeList<const LODGroupCullingData> LodGroupList();
  CullingTables Tables();
  UnsafeList<uint8_t> StoredMeshLodsList() { return ByteList(storedMeshLods); }
  UnsafeList<uint8_t> MeshLodTransitionsList() { return ByteList(meshLodTransitions); }

 private:
  static UnsafeList<uint8_t> ByteList(std::vector<uint8_t>& bytes);
  int32_t instanceCountCell_, sharedCountCell_;
  UnsafeList<int32_t> instanceIndicesHeader_, sharedIndicesHeader_;
  UnsafeList<const LODGroupCullingData> lodGroupsHeader_;
};

// One byte of each output per instance handle.
struct CullingOutputs {
  explicit CullingOutputs(const InstanceRows& rows, uint8_t fill = 0xAB);
  std::vector<uint8_t> visibilityMasks, meshLods, crossFades;
};

// The job data of a request over the rows (see the overload over tables).
CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request, InstanceRows& rows,
                                  CullingOutputs& outputs);

// A scene with the meshes and materials of the draw pipeline checks and no
// renderers: two meshes with mesh-LOD chains, sub-mesh counts 1 to 3, and
// materials 20 to 24 (plain, no flags, cross-fading, exclusive group and
// motion vectors; all but the first two indirect capable).
Scene DrawCheckCatalogue();

// The LOD group of the draw pipeline checks: three levels ending at
// distances 20, 50 and 200 (levels 0 and 1 fading over 4 and 8 units),
// world size 6, at the given reference point.
LODGroupCullingData DrawCheckLodGroup(const float3& referencePoint);

// The int32 map from every batchKey value (1..15) to 1000 + batchKey, as a
// host's batch renderer would number its batch kinds. Dispose of it with
// DisposeParallelHashMap.
UnsafeParallelHashMap CreateBatchIDHash();

// Culling rows for a scene whose instance slots were given the handles
// rows.instances (slot i is row i): world boxes from the transforms, the
// mirrored bit for negative determinants, renderer r as shared row r with
// its mesh's LOD chain, layer, lightmap flag and LOD group (index from
// lodGroupIndices, levels from packed renderer bits 2-9). The rows must
// have been made with one row per slot and one shared row per renderer.
void FillInstanceRows(const Scene& scene, InstanceRows& rows,
                      const std::unordered_map<EntityId, int32_t>& lodGroupIndices = {});

}  // namespace skarp::host
