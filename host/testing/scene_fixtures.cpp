/*
 * Builds instance tables in memory as input for culling and holds their storage. An InstanceRows
 * owns the columns as vectors, and its table, view and list methods hand out records that point
 * into those vectors and into cells and headers of the object itself. The object must therefore
 * outlive those records, and once a vector has been reallocated they have to be taken again.
 * FillInstanceRows writes a scene into rows that already have their size.
 */
#include "scene_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "integration/array_view.h"
#include "integration/hash_maps.h"

namespace skarp::host {

// --- instance rows -------------------------------------------------------------------

InstanceRows::InstanceRows(int32_t instances_, int32_t shared_, uint32_t handleSeed)
    : instanceCount(instances_), sharedCount(shared_) {
  // One word more than n needs, so the bit sets are not empty even for n = 0; n = 65 gives 3.
  const size_t n = static_cast<size_t>(instanceCount), words = (n + 63) / 64 + 1;
  std::vector<int32_t> slots(n);
  std::iota(slots.begin(), slots.end(), 0);
  // Seed 0 keeps the handles in row order; any other seed shuffles them repeatably.
  if (handleSeed != 0) std::shuffle(slots.begin(), slots.end(), std::mt19937(handleSeed));
  // A handle is twice its slot, so odd entries stay -1 and lead to no row. With n = 3 and slots
  // {2, 0, 1}, row 0 has handle 4 and instanceIndices[4] is 0.
  instanceIndices.assign(2 * n + 1, -1);
  for (size_t i = 0; i < n; ++i) {
    instances.push_back(2 * slots[i]);
    instanceIndices[2 * slots[i]] = static_cast<int32_t>(i);
  }
  sharedInstances.assign(n, 0);
  worldAABBs.assign(n, AABB{{0, 0, 0}, {1, 1, 1}});
  tetrahedronIndices.assign(n, -1);
  meshLodSettings.assign(n, MeshLodSettings{-1, 0.0f});
  flippedWords.assign(words, 0), movedWords.assign(words, 0), prevMovedWords.assign(words, 0);
  auxiliaryWords.assign(words, 0);
  storedMeshLods.assign(n, 255), meshLodTransitions.assign(n, 255);

  // At least one shared row is stored even for a shared count of 0, so that AssignShared has a row
  // to point at.
  const size_t s = static_cast<size_t>(std::max(sharedCount, 1));
  sharedIndices.resize(s), sharedHandles.resize(s);
  std::iota(sharedIndices.begin(), sharedIndices.end(), 0);
  std::iota(sharedHandles.begin(), sharedHandles.end(), 0);
  rendererGroupIDs.assign(s, 0), meshIDs.assign(s, 0);
  materialIDArrays.assign(s, SmallEntityIdArray{});
  localAABBs.assign(s, AABB{{0, 0, 0}, {0.5f, 0.5f, 0.5f}});
  flags.assign(s, SharedInstanceFlags{0, 0});
  lodGroupAndMasks.assign(s, kNoLodGroup);
  meshLodInfos.assign(s, MeshLodInfo{1, 1.0f, 0.0f});
  layers.assign(s, 0), refCounts.assign(s, 0);
  for (size_t j = 0; j < s; ++j) rendererGroupIDs[j] = static_cast<EntityId>(j + 1);
  AssignShared({});
}

// Recounts the references from zero, so it can be called again. An empty list deals the shared
// rows out in turn: 5 instances over 2 rows get 0, 1, 0, 1, 0 and counts of 3 and 2. A non-empty
// list needs an entry for each instance.
void InstanceRows::AssignShared(const std::vector<int32_t>& sharedOf) {
  std::fill(refCounts.begin(), refCounts.end(), 0);
  for (int32_t i = 0; i < instanceCount; ++i) {
    const int32_t j = sharedOf.empty() ? i % std::max(sharedCount, 1) : sharedOf[i];
    sharedInstances[i] = sharedHandles[j];
    ++refCounts[j];
  }
}

// Refreshes the count cell and the list header before pointing the table at them. Tables from
// earlier calls share both and see the new values, but keep the column lengths they were given.
CPUInstanceData InstanceRows::Table() {
  instanceCountCell_ = instanceCount;
  instanceIndicesHeader_ = {instanceIndices.data(), HandleCapacity(), HandleCapacity(), {kAllocatorNone, 0}, 0};
  const auto bits = [&](std::vector<uint64_t>& words) {
    InstanceBitSet set = {};
    set.bitCapacity = static_cast<int32_t>(words.size() * 64);
    set.words = ArrayView(words);
    return set;
  };
  CPUInstanceData table = {};
  table.instanceCount = {&instanceCountCell_, 1, {}};
  table.instanceIndices = {&instanceIndicesHeader_};
  table.instances = {instances.data(), instanceCount, {}};
  table.sharedInstances = {sharedInstances.data(), instanceCount, {}};
  table.flippedBits = bits(flippedWords);
  table.worldAABBs = {worldAABBs.data(), instanceCount, {}};
  table.tetrahedronIndices = {tetrahedronIndices.data(), instanceCount, {}};
  table.movedBits = bits(movedWords);
  table.prevFrameMovedBits = bits(prevMovedWords);
  table.auxiliaryBits = bits(auxiliaryWords);
  table.meshLodSettings = {meshLodSettings.data(), instanceCount, {}};
  return table;
}

CPUSharedInstanceData InstanceRows::SharedTable() {
  sharedCountCell_ = sharedCount;
  const int32_t handles = static_cast<int32_t>(sharedIndices.size());
  sharedIndicesHeader_ = {sharedIndices.data(), handles, handles, {kAllocatorNone, 0}, 0};
  CPUSharedInstanceData table = {};
  table.instanceCount = {&sharedCountCell_, 1, {}};
  table.instanceIndices = {&sharedIndicesHeader_};
  table.instances = {sharedHandles.data(), sharedCount, {}};
  table.rendererGroupIDs = {rendererGroupIDs.data(), sharedCount, {}};
  table.materialIDArrays = {materialIDArrays.data(), sharedCount, {}};
  table.meshIDs = {meshIDs.data(), sharedCount, {}};
  table.localAABBs = {localAABBs.data(), sharedCount, {}};
  table.flags = {flags.data(), sharedCount, {}};
  table.lodGroupAndMasks = {lodGroupAndMasks.data(), sharedCount, {}};
  table.meshLodInfos = {meshLodInfos.data(), sharedCount, {}};
  table.layers = {layers.data(), sharedCount, {}};
  table.refCounts = {refCounts.data(), sharedCount, {}};
  return table;
}

// The tables' fields without the count cell, the handle-to-row list as an
// array view of its contents.
CPUInstanceDataView InstanceRows::View() {
  const CPUInstanceData t = Table();
  CPUInstanceDataView view;
  view.instanceIndices = {instanceIndices.data(), HandleCapacity(), {}};
  // Copies the fields from `instances` onwards as raw bytes, so both structs must have the same
  // fields in the same order from there on; a field added to one alone would shift the rest.
  std::memcpy(reinterpret_cast<uint8_t*>(&view) + offsetof(CPUInstanceDataView, instances),
              reinterpret_cast<const uint8_t*>(&t) + offsetof(CPUInstanceData, instances),
              sizeof(CPUInstanceDataView) - offsetof(CPUInstanceDataView, instances));
  return view;
}

CPUSharedInstanceDataView InstanceRows::SharedView() {
  const CPUSharedInstanceData t = SharedTable();
  CPUSharedInstanceDataView view;
  view.instanceIndices = ArrayView(sharedIndices);
  std::memcpy(reinterpret_cast<uint8_t*>(&view) + offsetof(CPUSharedInstanceDataView, instances),
              reinterpret_cast<const uint8_t*>(&t) + offsetof(CPUSharedInstanceData, instances),
              sizeof(CPUSharedInstanceDataView) - offsetof(CPUSharedInstanceDataView, instances));
  return view;
}

NativeList<const LODGroupCullingData> InstanceRows::LodGroupList() {
  const int32_t n = static_cast<int32_t>(lodGroups.size());
  // The header is a member because the returned list points at it after the call ends; the next
  // call rewrites it for earlier lists too.
  lodGroupsHeader_ = {lodGroups.data(), n, n, {kAllocatorNone, 0}, 0};
  return {&lodGroupsHeader_};
}

// Returns the header by value, but it still points at the caller's bytes.
UnsafeList<uint8_t> InstanceRows::ByteList(std::vector<uint8_t>& bytes) {
  const int32_t n = static_cast<int32_t>(bytes.size());
  return {bytes.data(), n, n, {kAllocatorNone, 0}, 0};
}

// Sized by handle rather than by row, since handles run past the instance count; an entry that
// nothing writes keeps `fill`.
CullingOutputs::CullingOutputs(const InstanceRows& rows, uint8_t fill)
    : visibilityMasks(rows.HandleCapacity(), fill), meshLods(rows.HandleCapacity(), fill),
      crossFades(rows.HandleCapacity(), fill) {}

CullingJobData MakeCullingJobData(const CullingSetup& setup, const CullingRequest& request, InstanceRows& rows,
                                  CullingOutputs& outputs) {
  return MakeCullingJobData(setup, request, rows.Tables(), outputs.visibilityMasks.data(), outputs.meshLods.data(),
                            outputs.crossFades.data());
}

CullingTables InstanceRows::Tables() {
  return {View(), SharedView(), LodGroupList(), StoredMeshLodsList(), MeshLodTransitionsList(), instanceCount,
          HandleCapacity()};
}

// Rows are filled in renderer order and nothing is resized. instanceCount must equal the scene's
// total of instances: with a smaller one the row index leaves the columns, with a larger one
// AssignShared runs past the end of sharedOf. Each renderer also needs a shared row.
void FillInstanceRows(const Scene& scene, InstanceRows& rows,
                      const std::unordered_map<EntityId, int32_t>& lodGroupIndices) {
  std::vector<int32_t> sharedOf;
  int32_t row = 0;
  for (size_t r = 0; r < scene.renderers.size(); ++r) {
    const SceneRenderer& renderer = scene.renderers[r];
    const SceneMesh& mesh = scene.meshes[static_cast<size_t>(renderer.mesh)];
    for (const float4x4& m : renderer.instances) {
      const AABB& local = renderer.localBounds;
      const float3 c = local.center, e = local.extents;
      AABB& world = rows.worldAABBs[static_cast<size_t>(row)];
      world.center = {m.c0.x * c.x + m.c1.x * c.y + m.c2.x * c.z + m.c3.x,
                      m.c0.y * c.x + m.c1.y * c.y + m.c2.y * c.z + m.c3.y,
                      m.c0.z * c.x + m.c1.z * c.y + m.c2.z * c.z + m.c3.z};
      // Absolute matrix entries give the axis-aligned box around the turned one: a quarter turn
      // about z takes extents (1, 2, 3) to (2, 1, 3).
      world.extents = {std::abs(m.c0.x) * e.x + std::abs(m.c1.x) * e.y + std::abs(m.c2.x) * e.z,
                       std::abs(m.c0.y) * e.x + std::abs(m.c1.y) * e.y + std::abs(m.c2.y) * e.z,
                       std::abs(m.c0.z) * e.x + std::abs(m.c1.z) * e.y + std::abs(m.c2.z) * e.z};
      // Negative for a matrix that mirrors: scale (-1, 1, 1) gives -1.
      const float determinant = m.c0.x * (m.c1.y * m.c2.z - m.c2.y * m.c1.z) -
                                m.c1.x * (m.c0.y * m.c2.z - m.c2.y * m.c0.z) +
                                m.c2.x * (m.c0.y * m.c1.z - m.c1.y * m.c0.z);
      // Row 70 is bit 6 of word 1. The else branch clears a bit that an earlier fill may have set.
      uint64_t& word = rows.flippedWords[static_cast<size_t>(row >> 6)];
      if (determinant < 0) word |= uint64_t{1} << (row & 63);
      else word &= ~(uint64_t{1} << (row & 63));
      rows.meshLodSettings[static_cast<size_t>(row)] = renderer.meshLodSettings;
      sharedOf.push_back(static_cast<int32_t>(r));
      ++row;
    }
    rows.meshIDs[r] = mesh.id;
    rows.rendererGroupIDs[r] = renderer.group;
    rows.localAABBs[r] = renderer.localBounds;
    rows.layers[r] = renderer.layer;
    rows.meshLodInfos[r] = {mesh.lodLevels, mesh.lodSlope, mesh.lodBias};
    uint8_t flags = 0;
    if (mesh.lodLevels >= 2) flags |= kInstanceFlagHasMeshLods;
    // Only the low 16 bits count: 0x10003 sets the flag, while 0xFFFE and 0xFFFF do not.
    if ((renderer.lightmapIndex & 0xFFFF) < 0xFFFE) flags |= kInstanceFlagLightmapped;
    rows.flags[r] = {0, flags};
    const auto group = lodGroupIndices.find(renderer.lodGroup);
    // The group's index sits above the low 8 bits and the LOD mask below: index 3 with mask 5
    // gives 0x305. Group 0 and a group absent from the map both become kNoLodGroup.
    rows.lodGroupAndMasks[r] = renderer.lodGroup == 0 || group == lodGroupIndices.end()
                                   ? kNoLodGroup
                                   : static_cast<uint32_t>(group->second) << 8 |
                                         ((renderer.packed & kPackedRendererLodMaskBits) >> kPackedRendererLodMaskShift);
  }
  rows.AssignShared(sharedOf);
}

Scene DrawCheckCatalogue() {
  Scene scene;
  // Two meshes set LOD levels and two leave them at the default; no renderers are added here.
  scene.meshes = {{.id = 10, .subMeshCount = 2},
                  {.id = 11, .subMeshCount = 1, .lodLevels = 3, .lodSlope = 0.6f, .lodBias = -1.0f},
                  {.id = 12, .subMeshCount = 3},
                  {.id = 13, .subMeshCount = 2, .lodLevels = 4, .lodSlope = 0.8f, .lodBias = -1.5f}};
  scene.materials = {{.id = 20},
                     {.id = 21, .packed = 0},
                     {.id = 22, .packed = kPackedMaterialIndirectCapable | kPackedMaterialMeshLodCrossFade},
                     {.id = 23, .packed = kPackedMaterialIndirectCapable | kPackedMaterialExclusiveGroup},
                     {.id = 24, .packed = kPackedMaterialIndirectCapable | kPackedMaterialMotionVectors}};
  return scene;
}

LODGroupCullingData DrawCheckLodGroup(const float3& referencePoint) {
  LODGroupCullingData group = {};
  group.lodCount = 3;
  // The ends are squared distances, so they stand for 20, 50 and 200.
  const float ends[3] = {400, 2500, 40000}, widths[3] = {4, 8, 0};
  std::copy(ends, ends + 3, group.lodEndDistancesSq);
  std::copy(widths, widths + 3, group.fadeWidths);
  group.worldSpaceSize = 6;
  group.worldReferencePoint = referencePoint;
  return group;
}

UnsafeParallelHashMap CreateBatchIDHash() {
  UnsafeParallelHashMap map = CreateParallelHashMap(4, 16, 16);
  // Keys 1 to 15 map to 1001 to 1015; key 0 is not inserted.
  for (int32_t key = 1; key < 16; ++key) MapInsert(map, key, 1000 + key);
  return map;
}

}  // namespace skarp::host
