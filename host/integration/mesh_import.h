// Real assets into the library's meshes: a glTF 2 file (.gltf or .glb),
// or another format through assimp (as floats), becomes meshes whose every
// vertex stream, index list and skin went through the conversion entries,
// straight from the file's bytes and strides.
//
//   skarp::host::ImportedModel model = skarp::host::ImportModel("engine.glb");   // throws MeshImportError
//   skarp::host::ImportedModel chain = skarp::host::ImportLodChain({"a.glb", "a-50.glb", "a-20.glb"});
//   for (const skarp::host::ImportedMesh& mesh : model.meshes) {
//     std::vector<SubMeshDescriptor> d = mesh.Descriptors(&skarp::renderer::DescribeSubMesh);
//     // upload mesh.vertices (stride 32: position, normal, uv) and mesh.indices (mesh.indexSize bytes each)
//   }
//   for (const skarp::host::ImportedNode& node : model.nodes) { /* one instance of node.mesh at node.localToWorld */ }
//
// The engine's axes are the file's mirrored along x: positions, normals and
// tangents have x negated, texture rows are flipped (v becomes 1 - v),
// triangles are wound the other way, node matrices and inverse bind
// matrices are mirrored on both sides. Everything is validated before the
// first conversion job runs; a bad file throws one MeshImportError whose
// message is one line naming the file, the mesh and what is wrong, and
// nothing is returned.
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "library.h"
#include "skarp/batching.h"
#include "skarp/instances.h"
#include "skarp/meshconvert.h"

namespace skarp::host {

class MeshImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportOptions {
  Variant variant = Variant::Dispatch;
  int threads = 2;
  // glTF buffers named by URI are read from beside the file; off, only
  // embedded (data:) buffers and a .glb's own chunk are accepted.
  bool externalFiles = true;
  // Vertices per primitive; every converted mesh is allocated whole, so a
  // file cannot ask for more memory than this allows.
  int32_t maxVertices = 1 << 26;
};

// What one stream of one primitive went through, for reports.
struct StreamReport {
  std::string attribute;  // "POSITION", "TEXCOORD_1", "indices", "inverseBindMatrices", ...
  std::string source;     // "VEC3 UNSIGNED_SHORT", "VEC3 BYTE normalized", "triangle strip UNSIGNED_BYTE", ...
  std::vector<std::string> entries;  // in the order they ran
  int64_t bytesIn = 0, bytesOut = 0;
  double seconds = 0;  // the stream's entries took, gathers included
};

struct PrimitiveReport {
  std::string mesh;     // the mesh's name, or "mesh N"
  int32_t primitive = 0;
  int32_t level = 0;    // in a LOD chain
  int32_t vertices = 0, triangles = 0;
  std::vector<StreamReport> streams;
};

// A stream beyond the interleaved three, one value per vertex of the mesh
// (zeros for sub-meshes that lack it), floats packed.
struct ImportedStream {
  std::string attribute;  // "TANGENT", "TEXCOORD_1", "COLOR_0"
  int32_t components = 0;
  std::vector<float> values;
};

// Index range of one sub-mesh at one mesh-LOD level.
struct ImportedRange {
  int32_t firstIndex = 0, indexCount = 0;
  int32_t baseVertex = 0, vertexCount = 0;
};

// One mesh as the conversion entries left it, laid out as the frame demo's
// meshes are: interleaved float position, normal and texture coordinate at
// stride 32, one triangle list of 16- or 32-bit indices, sub-meshes (the
// glTF primitives) and mesh-LOD levels (the files of a chain) as index
// ranges.
struct ImportedMesh {
  static constexpr int32_t kStride = 32, kPositionOffset = 0, kNormalOffset = 12, kUvOffset = 24;

  std::string name;
  int32_t subMeshCount = 1;
  int32_t lodLevels = 0;  // below 2: no mesh LOD
  int32_t vertexCount = 0;
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> indices;
  int32_t indexSize = 2;
  std::vector<ImportedRange> ranges;  // sub-mesh s at level l: entry s * max(1, lodLevels) + l
  AABB bounds = {};                   // of every vertex, in the mesh's own space
  std::vector<ImportedStream> streams;
  std::vector<SkinWeight> skinWeights;  // per vertex when the mesh is skinned, sorted and normalised
  bool hasNormals = false, hasUvs = false;

  // The ranges as the host's sub-mesh descriptors, in the same order
  // (topology 0: triangle lists).
  template <class Describe>
  std::vector<SubMeshDescriptor> Descriptors(Describe&& describe) const {
    std::vector<SubMeshDescriptor> descriptors;
    for (const ImportedRange& r : ranges) descriptors.push_back(describe(0, r.firstIndex, r.indexCount, r.baseVertex));
    return descriptors;
  }
  const ImportedStream* Stream(std::string_view attribute) const;
};

// An instance of a mesh in the scene.
struct ImportedNode {
  std::string name;
  int32_t mesh = 0;
  int32_t skin = -1;
  float4x4 localToWorld = {};  // engine axes
  bool mirrored = false;       // negative determinant: drawn with the front face flipped
};

struct ImportedSkin {
  std::vector<int32_t> joints;               // node indices of the file
  std::vector<float4x4> inverseBindMatrices;  // engine axes, one per joint
};

struct ImportedModel {
  std::vector<std::string> files;  // one per LOD level
  std::vector<ImportedMesh> meshes;
  std::vector<ImportedNode> nodes;
  std::vector<ImportedSkin> skins;
  AABB bounds = {};  // of every node's mesh bounds, in world space
  std::vector<PrimitiveReport> report;
};

ImportedModel ImportModel(const std::string& path, const ImportOptions& options = {});
// Files given as one chain of detail levels, finest first: the same meshes
// with the same primitives in each (such as a model and its simplified
// copies); level l of sub-mesh s is range s * levels + l.
ImportedModel ImportLodChain(const std::vector<std::string>& paths, const ImportOptions& options = {});
// A .glb or .gltf held in memory; `name` stands for the file in messages.
ImportedModel ImportGltfMemory(std::span<const uint8_t> bytes, const std::string& name, const ImportOptions& options = {});

}  // namespace skarp::host
