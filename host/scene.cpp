/*
 * Flattens a scene description into the arrays that draw batching reads, and drives the library's
 * batching entries over them. RendererGroupArrays turns nested meshes, materials and renderers
 * into parallel vectors linked by offset and count, then exposes them as non-owning views.
 * BatchingState holds the maps and lists that carry results from one call to the next. Register
 * therefore comes first, so that CreateDrawBatches gets filled mesh and material maps;
 * RemoveDrawInstanceIndices and AssignDrawOffsets then work on the ranges and batches it left
 * behind.
 */
#include "scene.h"

#include <algorithm>
#include <stdexcept>

#include "hash_maps.h"
#include "integration/job_runner.h"

namespace skarp::host {

namespace {

// The view borrows the vector's storage, so it dangles once the vector reallocates or is
// destroyed. kAllocatorNone marks it as memory that is not owned through the view.
template <class T>
NativeArray<const T> View(const std::vector<T>& values) {
  return {values.data(), static_cast<int32_t>(values.size()), {kAllocatorNone, 0}};
}

}  // namespace

float4x4 Translation(float x, float y, float z) { return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}}; }
float4x4 Scaling(float x, float y, float z) { return {{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}; }

// Each word depends on the arguments in its own way, so a batch that copied the wrong descriptor
// shows it. Mesh 1, sub-mesh 2, level 1 gives topology 0, word7 2100, indexCount 3 * 2 * 3 + 1 =
// 19 and word9 1. word7 tells sub-mesh and level apart as long as levels stay below 10.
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
    // Taken before this mesh's descriptors are appended, so it is the index of the first one.
    // Sub-mesh s at level l lies at offset + s * levels + l; with 2 sub-meshes and 3 levels, the
    // next mesh starts 6 further on.
    subMeshDescriptorsOffset.push_back(static_cast<int32_t>(subMeshDescriptors.size()));
    // A mesh without LODs has lodLevels 0 but still needs one descriptor per sub-mesh.
    const int32_t levels = std::max(1, mesh.lodLevels);
    for (int32_t s = 0; s < mesh.subMeshCount; ++s) {
      for (int32_t l = 0; l < levels; ++l) subMeshDescriptors.push_back(SceneDescriptor(static_cast<int32_t>(m), s, l));
    }
  }
  for (const SceneMaterial& material : scene.materials) {
    // Materials with id 0 keep their entry here, because the renderers' material slots are indices
    // into this order. Register, by contrast, skips them.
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
    // Offsets are read before the insert and so point at this renderer's first slot. Renderers
    // with materials {0, 0} and {1} give offsets 0 and 2, counts 2 and 1, and materialIndex {0, 0,
    // 1}. Instances follow the same scheme below.
    materialsOffset.push_back(static_cast<int32_t>(materialIndex.size()));
    materialsCount.push_back(static_cast<int16_t>(renderer.materials.size()));
    materialIndex.insert(materialIndex.end(), renderer.materials.begin(), renderer.materials.end());
    instancesOffset.push_back(static_cast<int32_t>(localToWorldMatrices.size()));
    instancesCount.push_back(static_cast<int32_t>(renderer.instances.size()));
    localToWorldMatrices.insert(localToWorldMatrices.end(), renderer.instances.begin(), renderer.instances.end());
    meshLodSettings.push_back(renderer.meshLodSettings);
  }
  // The views come last, since a push_back after this point could move a vector's storage.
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

BatchingState::BatchingState(const BatchingOptions& options) : options_(options) {
  const int32_t capacity = options.registrationCapacity;
  // These three are sized up front: the registration jobs get only the maps' data pointers, and
  // Register checks scenes against this same capacity.
  batchMeshHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity);
  batchMaterialHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity);
  packedMaterialDataHash = CreateParallelHashMap(sizeof(EntityId), capacity, 2 * capacity);
  rangeHash = CreateParallelHashMap(sizeof(RangeKey), 0, 0);
  batchHash = CreateParallelHashMap(sizeof(DrawKey), 0, 0);
}

BatchingState::~BatchingState() {
  // A map added to the class must be added here too. The lists free themselves as members, after
  // this body has run.
  for (UnsafeParallelHashMap* map : {&batchMeshHash, &batchMaterialHash, &packedMaterialDataHash, &rangeHash, &batchHash}) {
    DisposeParallelHashMap(*map);
  }
}

void BatchingState::Register(const Scene& scene) {
  const Library& library = Library::Instance();
  Register(scene, library.Entry<JobFn>("RegisterMeshesJob", options_.variant),
           library.Entry<JobFn>("RegisterMaterialsJob", options_.variant), options_.threads, 64);
}

// The views handed to both jobs point into local vectors, so they are good only until this call
// returns.
bool BatchingState::Register(const Scene& scene, JobFn meshesJob, JobFn materialsJob, int threads, int32_t batch) {
  JobRunner& jobs = JobRunner::Instance();
  std::vector<EntityId> meshIDs, materialIDs;
  std::vector<BatchMeshID> batchMeshIDs;
  std::vector<BatchMaterialID> batchMaterialIDs;
  std::vector<GPUDrivenPackedMaterialData> packed;
  for (size_t m = 0; m < scene.meshes.size(); ++m) {
    meshIDs.push_back(scene.meshes[m].id);
    batchMeshIDs.push_back(static_cast<BatchMeshID>(m + 1));
  }
  for (size_t j = 0; j < scene.materials.size(); ++j) {
    // The index still advances past a missing material, leaving a gap in the batch IDs: ids 20, 0,
    // 30 register as 1 and 3. An ID thus stays tied to its position in the scene.
    if (scene.materials[j].id == 0) continue;
    materialIDs.push_back(scene.materials[j].id);
    batchMaterialIDs.push_back(static_cast<BatchMaterialID>(j + 1));
    packed.push_back(scene.materials[j].packed);
  }
  // Checked before either job starts, so a scene that is too large throws with the maps untouched.
  // At the default capacity 1024 meshes pass and 1025 throw; materials without an id don't count.
  if (meshIDs.size() > static_cast<size_t>(options_.registrationCapacity) ||
      materialIDs.size() > static_cast<size_t>(options_.registrationCapacity)) {
    throw std::runtime_error("BatchingState: scene has more meshes or materials than the registration capacity");
  }
  RegisterMeshesJobData meshes{};
  meshes.meshIDs = View(meshIDs);
  meshes.batchMeshIDs = View(batchMeshIDs);
  meshes.batchMeshHash = {batchMeshHash.data, 0, 0};
  const int32_t meshCount = static_cast<int32_t>(meshIDs.size());
  // The thread-index field sits 8 bytes into the map writer, behind its data pointer. The runner
  // needs its offset, and the job data's size, to give each worker its own index.
  bool ok = jobs.RunParallel(meshesJob, &meshes, meshCount,
                   {.threads = threads,
                    .batch = batch,
                    .threadIndexFields = {offsetof(RegisterMeshesJobData, batchMeshHash) + 8},
                    .jobDataSize = sizeof meshes});
  RegisterMaterialsJobData materials{};
  materials.materialIDs = View(materialIDs);
  materials.packedMaterialDatas = View(packed);
  materials.batchMaterialIDs = View(batchMaterialIDs);
  materials.batchMaterialHash = {batchMaterialHash.data, 0, 0};
  materials.packedMaterialDataHash = {packedMaterialDataHash.data, 0, 0};
  // The call is an operand of &=, which doesn't short-circuit, so materials are registered even
  // when the mesh job aborted.
  ok &= jobs.RunParallel(materialsJob, &materials, static_cast<int32_t>(materialIDs.size()),
                   {.threads = threads,
                    .batch = batch,
                    .threadIndexFields = {offsetof(RegisterMaterialsJobData, batchMaterialHash) + 8,
                                          offsetof(RegisterMaterialsJobData, packedMaterialDataHash) + 8},
                    .jobDataSize = sizeof materials});
  return ok;
}

void BatchingState::CreateDrawBatches(const RendererGroupArrays& arrays, const std::vector<InstanceHandle>& instances,
                                      bool implicitInstanceIndices) {
  std::vector<InstanceHandle> slots = instances;
  if (slots.empty()) {
    // Implicit indices use one slot per renderer, otherwise one per matrix. Two renderers with 3
    // and 1 instances give slots {0, 2} or {0, 2, 4, 6}.
    const int32_t count = implicitInstanceIndices ? arrays.RendererCount() : arrays.InstanceSlotCount();
    for (int32_t i = 0; i < count; ++i) slots.push_back(2 * i);
  }
  const NativeArray<const InstanceHandle> slotView = View(slots);
  // arrays.Data() must be current: call Refresh after editing its vectors. The maps share one
  // type, so the compiler won't notice two swapped arguments.
  Library::Instance().Entry<CreateDrawBatchesFn>("CreateDrawBatches", options_.variant)(
      implicitInstanceIndices, &slotView, &arrays.Data(), &batchMeshHash, &batchMaterialHash, &packedMaterialDataHash,
      &rangeHash, drawRanges.Ref(), &batchHash, drawBatches.Ref(), drawInstances.Ref());
}

void BatchingState::RemoveDrawInstanceIndices(const std::vector<int32_t>& positions) {
  const NativeArray<const int32_t> view = View(positions);
  Library::Instance().Entry<RemoveDrawInstanceIndicesFn>("RemoveDrawInstanceIndices", options_.variant)(
      &view, drawInstances.Ref(), &rangeHash, &batchHash, drawRanges.Ref(), drawBatches.Ref());
}

std::vector<int32_t> BatchingState::AssignDrawOffsets() {
  // Sized from the batch count before the job runs; an entry the job doesn't write stays -1.
  std::vector<int32_t> indices(drawBatches.Length(), -1);
  AssignDrawOffsetsJobData job{};
  job.rangeHash = rangeHash;
  job.drawRanges = *drawRanges.Ref();
  job.drawBatches = *drawBatches.Ref();
  // Built by hand because View yields const elements and the job writes its results straight into
  // the vector.
  job.drawBatchIndices = {indices.data(), static_cast<int32_t>(indices.size()), {kAllocatorNone, 0}};
  JobRunner::Instance().RunSingle(Library::Instance().Entry<JobFn>("AssignDrawOffsetsJob", options_.variant), &job);
  return indices;
}

}  // namespace skarp::host
