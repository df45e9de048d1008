// A plain scene description (meshes with sub-meshes and mesh-LOD levels,
// materials, renderers with their material slots and instances) and what an
// engine builds from it for draw batching: the renderer group arrays
// (GPUDrivenRendererGroupData), the registration maps and the batch
// containers. Tests, the demo and the benchmarks share these.
//
//   skarp::host::Scene scene;
//   scene.meshes.push_back({.id = 10, .subMeshCount = 2, .lodLevels = 3});
//   scene.materials.push_back({.id = 20});
//   scene.renderers.push_back({.group = 1, .mesh = 0, .materials = {0, 0}, .instances = {Translation(0, 0, 0)}});
//   skarp::host::RendererGroupArrays arrays(scene);
//   skarp::host::BatchingState state;
//   state.Register(scene);
//   state.CreateDrawBatches(arrays);
#pragma once
#include <cstdint>
#include <vector>

#include "skarp/batching.h"
#include "integration/host_functions.h"
#include "integration/library.h"

namespace skarp::host {

struct SceneMesh {
  EntityId id = 0;
  int32_t subMeshCount = 1;
  int32_t lodLevels = 0;  // the LOD chain's levelCount; below 2 means no mesh LOD
  float lodSlope = 0.0f;
  float lodBias = 0.0f;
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

float4x4 Translation(float x, float y, float z);
float4x4 Scaling(float x, float y, float z);

// The descriptor words a scene's mesh has for sub-mesh s at LOD level l, so
// that batches can be checked against the descriptor they copied.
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
  explicit RendererGroupArrays(const Scene& scene, const RendererGroupOptions& options = {});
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

// A list header and elements from the host's persistent allocator, which
// the library may grow; released on destruction.
template <class T>
class HostList {
 public:
  explicit HostList(int32_t capacity = 0) {
    HostFunctions& functions = HostFunctions::Instance();
    reference_.list = static_cast<UnsafeList<T>*>(functions.Allocate(sizeof(UnsafeList<T>), 64, kPersistent));
    T* elements =
        capacity > 0 ? static_cast<T*>(functions.Allocate(int64_t{capacity} * sizeof(T), 64, kPersistent)) : nullptr;
    *reference_.list = UnsafeList<T>{elements, 0, capacity, kPersistent, 0};
  }
  ~HostList() {
    HostFunctions& functions = HostFunctions::Instance();
    functions.Free(reference_.list->data, kPersistent);
    functions.Free(reference_.list, kPersistent);
  }
  HostList(const HostList&) = delete;
  HostList& operator=(const HostList&) = delete;

  NativeList<T>* Ref() { return &reference_; }
  UnsafeList<T>& List() { return *reference_.list; }
  const UnsafeList<T>& List() const { return *reference_.list; }
  int32_t Length() const { return List().length; }
  T& operator[](int32_t i) { return List().data[i]; }
  const T& operator[](int32_t i) const { return List().data[i]; }
  std::vector<T> ToVector() const { return std::vector<T>(List().data, List().data + List().length); }

 private:
  static constexpr AllocatorHandle kPersistent = {kAllocatorPersistent, 0};
  NativeList<T> reference_{};
};

struct BatchingOptions {
  // Entry capacities of the maps the library fills in parallel; the batch
  // and range maps start empty and grow.
  int32_t registrationCapacity = 1024;
  Variant variant = Variant::Dispatch;
  int threads = 2;
};

// The registration maps and batch containers of draw batching, created as
// an engine creates them and disposed of on destruction.
class BatchingState {
 public:
  explicit BatchingState(const BatchingOptions& options = {});
  ~BatchingState();
  BatchingState(const BatchingState&) = delete;
  BatchingState& operator=(const BatchingState&) = delete;

  // Registers every mesh and every material of the scene through
  // RegisterMeshesJob and RegisterMaterialsJob: mesh i gets BatchMeshID
  // i + 1, material j (with an id) BatchMaterialID j + 1.
  void Register(const Scene& scene);
  // The same through the given job entries, on `threads` workers in ranges
  // of `batch`; false when a job aborted.
  bool Register(const Scene& scene, JobFn meshesJob, JobFn materialsJob, int threads, int32_t batch);

  // Instance slots hold `instances`, or slot i = handle 2 i when empty.
  void CreateDrawBatches(const RendererGroupArrays& arrays, const std::vector<InstanceHandle>& instances = {},
                         bool implicitInstanceIndices = false);
  void RemoveDrawInstanceIndices(const std::vector<int32_t>& positions);
  // Runs AssignDrawOffsetsJob; returns drawBatchIndices.
  std::vector<int32_t> AssignDrawOffsets();

  UnsafeParallelHashMap batchMeshHash{};
  UnsafeParallelHashMap batchMaterialHash{};
  UnsafeParallelHashMap packedMaterialDataHash{};
  UnsafeParallelHashMap rangeHash{};
  UnsafeParallelHashMap batchHash{};
  HostList<DrawRange> drawRanges;
  HostList<DrawBatch> drawBatches;
  HostList<DrawInstance> drawInstances;

 private:
  BatchingOptions options_;
};

}  // namespace skarp::host
