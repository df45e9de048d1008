/*
 * Turns model files into meshes and parts that the city can place, and later counts what was drawn
 * of them. ImportAssets splits each name into files, imports them, fills in missing normals and
 * appends the meshes. Parts refer to meshes by index in the demo's whole list, so the caller has
 * to append the imported ones in order, directly after the first firstMesh. AssetPlacement then
 * gives a part's matrix in a cell, and DrawsPerMeshLevel traces draw commands back to the same
 * indices.
 */
#include "city_assets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

#include "integration/batching_state.h"
#include "integration/mesh_import.h"
#include "integration/vector_operations.h"
#include "renderer/renderer.h"

namespace skarp::host::demo {

namespace {

// A building's footprint fills most of a 4-unit cell; the tallest towers
// reach 16 units.
constexpr float kFootprint = 3.0f, kMostHeight = 12.0f;

// Empty names are dropped: "a.obj,,b.obj" gives two files, while "," gives none and throws.
std::vector<std::string> Files(const std::string& model) {
  std::vector<std::string> files;
  std::stringstream in(model);
  for (std::string file; std::getline(in, file, ',');) {
    if (!file.empty()) files.push_back(file);
  }
  if (files.empty()) throw MeshImportError("--assets: '" + model + "' names no file");
  return files;
}

// A file without normals (glmark2's bunny) would draw unlit: smooth
// normals from the converted triangles, weighted by their areas, as an
// engine's importer makes them. The converted winding faces outwards in the
// engine's axes, so the cross product of its edges does too.
void SmoothNormals(ImportedMesh& mesh) {
  const auto position = [&](int64_t v) {
    float3 p;
    std::memcpy(&p, mesh.vertices.data() + v * ImportedMesh::kStride + ImportedMesh::kPositionOffset, sizeof p);
    return p;
  };
  std::vector<float3> sums(static_cast<size_t>(mesh.vertexCount), float3{0, 0, 0});
  for (const ImportedRange& r : mesh.ranges) {
    // An incomplete last triangle is dropped: 7 indices give the triangles at 0 and 3.
    for (int32_t k = 0; k + 2 < r.indexCount; k += 3) {
      int64_t v[3];
      for (int32_t c = 0; c < 3; ++c) {
        // Starts at 0 because a 2-byte index fills only the first half, which yields its value on
        // a little-endian machine.
        uint32_t index = 0;
        std::memcpy(&index, mesh.indices.data() + static_cast<size_t>(r.firstIndex + k + c) * mesh.indexSize, mesh.indexSize);
        v[c] = std::min<int64_t>(static_cast<int64_t>(r.baseVertex) + index, mesh.vertexCount - 1);
      }
      // The cross product is twice as long as the triangle's area, so summing it without
      // normalising gives the weighting.
      const float3 n = Cross(position(v[1]) - position(v[0]), position(v[2]) - position(v[0]));
      for (int64_t vertex : v) sums[vertex] = sums[vertex] + n;
    }
  }
  for (size_t v = 0; v < sums.size(); ++v) {
    // Vertices that no triangle uses, or whose normals cancel out, have length 0 and point up
    // instead.
    const float length = std::sqrt(Dot(sums[v], sums[v]));
    const float3 n = length > 0 ? (1 / length) * sums[v] : float3{0, 1, 0};
    std::memcpy(mesh.vertices.data() + v * ImportedMesh::kStride + ImportedMesh::kNormalOffset, &n, sizeof n);
  }
  mesh.hasNormals = true;
}

// Normals and descriptors are made while the mesh still owns its buffers, so the moves have to
// stay after them.
ConvertedMesh Converted(ImportedMesh&& mesh, EntityId id) {
  if (!mesh.hasNormals) SmoothNormals(mesh);
  ConvertedMesh out;
  out.id = id;
  out.subMeshCount = mesh.subMeshCount;
  out.lodLevels = mesh.lodLevels;
  out.descriptors = mesh.Descriptors(&renderer::DescribeSubMesh);
  out.vertices = std::move(mesh.vertices);
  out.indices = std::move(mesh.indices);
  out.indexSize = mesh.indexSize;
  out.bounds = mesh.bounds;
  return out;
}

}  // namespace

AssetImport ImportAssets(const std::vector<std::string>& models, const StageSettings& settings, size_t firstMesh) {
  const auto start = std::chrono::steady_clock::now();
  static_assert(ImportedMesh::kStride == ConvertedMesh::kStride && ImportedMesh::kNormalOffset == ConvertedMesh::kNormalOffset &&
                    ImportedMesh::kUvOffset == ConvertedMesh::kUvOffset,
                "imported vertices are uploaded as the city's are");
  AssetImport imported;
  const ImportOptions options = {.variant = settings.variant, .threads = settings.threads};
  for (const std::string& named : models) {
    const std::vector<std::string> files = Files(named);
    ImportedModel model = files.size() > 1 ? ImportLodChain(files, options) : ImportModel(files[0], options);
    if (model.meshes.empty()) throw MeshImportError(files[0] + ": no mesh to place");
    CityAsset asset{.name = files[0], .lodLevels = static_cast<int32_t>(files.size()), .parts = {}, .bounds = model.bounds};
    // Read before the loop below appends this model's meshes. With firstMesh 7 and 2 meshes
    // already imported, first is 9, and a node naming mesh 1 becomes a part with mesh 10.
    const size_t first = firstMesh + imported.meshes.size();
    for (const PrimitiveReport& p : model.report) imported.counts.vertices += p.vertices, imported.counts.triangles += p.triangles;
    for (ImportedMesh& mesh : model.meshes) {
      const EntityId id = kFirstCityMeshID + static_cast<EntityId>(firstMesh + imported.meshes.size());
      imported.meshes.push_back(Converted(std::move(mesh), id));
    }
    for (const ImportedNode& node : model.nodes) {
      asset.parts.push_back({static_cast<int32_t>(first) + node.mesh, node.localToWorld, node.mirrored});
    }
    // Together with the check for empty meshes above, this leaves every model with at least one
    // part, which BuildCity divides by.
    if (model.nodes.empty()) {  // meshes without a scene: each where it was modelled
      for (size_t m = 0; m < model.meshes.size(); ++m) asset.parts.push_back({static_cast<int32_t>(first + m), kIdentityMatrix, false});
      asset.bounds = imported.meshes[first - firstMesh].bounds;
    }
    imported.assets.models.push_back(std::move(asset));
  }
  imported.counts.models = static_cast<int32_t>(imported.assets.models.size());
  imported.counts.meshes = static_cast<int32_t>(imported.meshes.size());
  imported.counts.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return imported;
}

// One scale serves all axes, the smaller of the two limits: a model 2 wide and 20 tall gets min(3
// / 2, 12 / 20) = 0.6 and stands 12 tall. The wider of x and z counts, so a quarter turn cannot
// exceed the footprint.
float4x4 AssetPlacement(const CityAsset& asset, const CityAsset::Part& part, float x, float z, int32_t quarterTurns) {
  const AABB& b = asset.bounds;
  const float wide = 2 * std::max(b.extents.x, b.extents.z), tall = 2 * b.extents.y;
  float scale = std::min(wide > 0 ? kFootprint / wide : 1.0f, tall > 0 ? kMostHeight / tall : 1.0f);
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  // Its bounds' base centre to the origin, then scaled, turned and moved.
  const float4x4 toBase = Translation(-b.center.x, b.extents.y - b.center.y, -b.center.z);
  static constexpr float kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
  // The remainder of a negative number is negative, so -1 needs the added 4 to become 3.
  const int32_t turn = ((quarterTurns % 4) + 4) % 4;
  const float c = scale * kCos[turn], s = scale * kSin[turn];
  const float4x4 placed = {{c, 0, -s, 0}, {0, scale, 0, 0}, {s, 0, c, 0}, {x, 0, z, 1}};
  // Applied from right to left: part to model, base centre to the origin, then scale, turn and
  // move. The scale is positive and the turn is a pure rotation, so part.mirrored still holds for
  // the result.
  return Multiply(placed, Multiply(toBase, part.localToModel));
}

std::vector<std::vector<int64_t>> DrawsPerMeshLevel(const Scene& scene, const DrawResult& draws) {
  std::vector<std::vector<int64_t>> counts;
  for (const SceneMesh& m : scene.meshes) counts.emplace_back(static_cast<size_t>(std::max(1, m.lodLevels)), 0);
  // Reverses RegisteredMeshID, which relies on its ids running consecutively; ids outside the
  // scene's meshes give -1 and are skipped.
  const auto meshOf = [&](BatchMeshID id) -> int64_t {
    const int64_t m = static_cast<int64_t>(id) - static_cast<int64_t>(RegisteredMeshID(0));
    return m >= 0 && m < static_cast<int64_t>(scene.meshes.size()) ? m : -1;
  };
  for (const DirectDrawCommand& command : draws.directCommands) {
    const int64_t m = meshOf(command.meshID);
    if (m < 0) continue;
    const size_t level = command.meshLod == 0xFFFF ? 0 : command.meshLod;
    if (level < counts[m].size()) counts[m][level] += command.visibleCount;
  }
  for (const IndirectDrawCommand& command : draws.indirectCommands) {
    const int64_t m = meshOf(command.meshID);
    // The byte offset becomes an index into indirectArgs: an offset of 12 records with firstArgs
    // 10 gives 2.
    const int64_t argument = command.argsByteOffset / static_cast<int64_t>(sizeof(IndirectDrawArgs)) - draws.indirectBases.firstArgs;
    if (m < 0 || argument < 0 || argument >= static_cast<int64_t>(draws.indirectArgs.size())) continue;
    const IndirectDrawArgs& args = draws.indirectArgs[argument];
    const SceneMesh& mesh = scene.meshes[m];
    const int32_t levels = std::max(1, mesh.lodLevels);
    // Descriptors are read as sub-mesh by sub-mesh with the levels inside: with 3 levels,
    // descriptor 4 is level 1 of sub-mesh 1. The low three bits of countAndTopology are shifted
    // out, so 42 counts as 5. The break keeps equal descriptors from counting twice.
    for (size_t d = 0; d < mesh.descriptors.size(); ++d) {
      if (mesh.descriptors[d].word7 == args.descriptorWord7 && mesh.descriptors[d].indexCount == args.indexCount) {
        counts[m][d % levels] += args.countAndTopology >> 3;
        break;
      }
    }
  }
  return counts;
}

}  // namespace skarp::host::demo
