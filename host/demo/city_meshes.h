// The city's meshes, as an importer makes them: source data in another
// tool's axes and formats, converted by the library's conversion jobs into
// the interleaved float vertices and triangle lists the renderer uploads,
// and a tile of terrain built from a height grid.
#pragma once
#include <cstdint>
#include <vector>

#include "integration/typed_entries.h"
#include "renderer/renderer.h"
#include "skarp/types.h"

namespace skarp::host::demo {

// The workers and build the demo's jobs run with.
struct StageSettings {
  Variant variant = Variant::Dispatch;
  int threads = 2;
};

// Mesh id 10 + kind: a tower (two sub-meshes, three mesh-LOD levels), a
// house, a tree (two sub-meshes, two levels), the three levels of the
// LOD-grouped office block, and a tile of terrain.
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
  // Every converted vertex holds its source value (in the engine's axes)
  // within the source format's precision, and every index its source's.
  bool verified = false;
  double milliseconds = 0;
};
struct MeshImport {
  MeshImportCounts counts;
  std::vector<ConvertedMesh> meshes;  // per CityMesh
};
// Throws std::runtime_error when a conversion job aborts.
MeshImport ImportMeshes(const StageSettings& settings);

}  // namespace skarp::host::demo
