// Formats other than glTF through assimp, which hands over floats:
// positions, normals, texture coordinates (three floats each, of which the
// importer reads two) and colours, faces triangulated. Each aiMesh becomes
// a mesh of one sub-mesh; the node tree gives the instances.
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mesh_import_source.h"
#include "vector_operations.h"

namespace skarp::host::mesh_import {

namespace {

// Owns the memory the returned model's streams and index lists point into: the assimp scene and
// the index bytes built from its faces. It is held through a shared pointer, so the scene is
// released when the last holder goes, including when an import fails halfway.
struct AssimpStorage {
  const aiScene* scene = nullptr;
  // One list per mesh. Growing the outer vector moves the inner ones without moving their bytes,
  // so pointers taken from earlier lists stay valid.
  std::vector<std::vector<uint8_t>> indexLists;
  ~AssimpStorage() {
    if (scene) aiReleaseImport(scene);
  }
};

// assimp names its elements by row (a to d) and column (1 to 4), so each braced group here gathers
// one column. A translation of (5, 6, 7) sits in a4, b4, c4 and comes out as the last group, {5,
// 6, 7, 1}.
float4x4 ColumnMajor(const aiMatrix4x4& m) {
  return {{m.a1, m.b1, m.c1, m.d1}, {m.a2, m.b2, m.c2, m.d2}, {m.a3, m.b3, m.c3, m.d3}, {m.a4, m.b4, m.c4, m.d4}};
}

// Describes the floats where they lie and copies nothing, so the data must outlive the stream.
SourceStream FloatStream(const char* attribute, StreamKind kind, int32_t components, const void* data, int32_t stride) {
  SourceStream s;
  s.attribute = attribute;
  s.conversion = FindStreamConversion(kind, Component::Float, false, components);
  s.data = static_cast<const uint8_t*>(data);
  s.stride = stride;
  return s;
}

}  // namespace

SourceModel ReadWithAssimp(const std::string& path) {
  auto storage = std::make_shared<AssimpStorage>();
  // Triangulation splits larger polygons but leaves points and lines as faces of one or two
  // corners, which the face loop below rejects.
  storage->scene = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_ValidateDataStructure);
  const aiScene* scene = storage->scene;
  if (!scene || !scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE)) {
    Fail(path, "file", std::string("assimp: ") + aiGetErrorString());
  }
  SourceModel out;
  out.file = path;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    SourceMesh sourceMesh;
    sourceMesh.name = mesh->mName.length ? mesh->mName.C_Str() : "mesh " + std::to_string(m);
    const std::string where = "mesh '" + sourceMesh.name + "'";
    SourcePrimitive p;
    if (mesh->mNumVertices == 0 || mesh->mNumVertices > static_cast<unsigned>(1 << 26)) {
      Fail(path, where, std::to_string(mesh->mNumVertices) + " vertices");
    }
    p.vertexCount = static_cast<int32_t>(mesh->mNumVertices);
    for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
      const aiVector3D& v = mesh->mVertices[i];
      if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
        Fail(path, where, "position " + std::to_string(i) + " is not finite");
      }
    }
    p.streams.push_back(FloatStream("POSITION", StreamKind::Position, 3, mesh->mVertices, sizeof(aiVector3D)));
    if (mesh->mNormals) p.streams.push_back(FloatStream("NORMAL", StreamKind::Normal, 3, mesh->mNormals, sizeof(aiVector3D)));
    for (unsigned k = 0; k < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++k) {
      // Skipped sets leave a gap in the numbering: with set 0 absent, set 1 is still TEXCOORD_1.
      if (!mesh->mTextureCoords[k] || mesh->mNumUVComponents[k] < 2) continue;
      const std::string name = "TEXCOORD_" + std::to_string(k);
      // Two components are read at a stride of three floats, so the third is stepped over.
      p.streams.push_back(FloatStream("", StreamKind::TexCoord, 2, mesh->mTextureCoords[k], sizeof(aiVector3D)));
      p.streams.back().attribute = name;
    }
    for (unsigned k = 0; k < AI_MAX_NUMBER_OF_COLOR_SETS; ++k) {
      if (!mesh->mColors[k]) continue;
      p.streams.push_back(FloatStream("", StreamKind::Colour, 4, mesh->mColors[k], sizeof(aiColor4D)));
      p.streams.back().attribute = "COLOR_" + std::to_string(k);
    }
    // The faces as one list, 16-bit when the vertices allow.
    p.indexBytes = mesh->mNumVertices <= 65536 ? 2 : 4;
    std::vector<uint8_t>& list = storage->indexLists.emplace_back();
    list.reserve(static_cast<size_t>(mesh->mNumFaces) * 3 * p.indexBytes);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) {
        Fail(path, where, "a face of " + std::to_string(face.mNumIndices) + " corners: the index entries make triangle lists only");
      }
      for (unsigned k = 0; k < 3; ++k) {
        const uint32_t index = face.mIndices[k];
        // Must come before the narrowing below, which would turn an index of 65536 into 0.
        if (index >= mesh->mNumVertices) Fail(path, where, "index " + std::to_string(index) + " is past the vertices");
        const uint16_t narrow = static_cast<uint16_t>(index);
        const uint8_t* bytes = p.indexBytes == 2 ? reinterpret_cast<const uint8_t*>(&narrow) : reinterpret_cast<const uint8_t*>(&index);
        list.insert(list.end(), bytes, bytes + p.indexBytes);
      }
    }
    if (mesh->mNumFaces == 0) Fail(path, where, "no faces");
    // Taken only once the list is full, since an insert that reallocates would leave the pointer
    // dangling.
    p.indices = list.data();
    p.indexCount = static_cast<int32_t>(mesh->mNumFaces * 3);
    // An upper bound, not the highest index in use; the check on each index above guarantees it.
    p.maxIndex = static_cast<int32_t>(mesh->mNumVertices - 1);
    sourceMesh.primitives.push_back(std::move(p));
    out.meshes.push_back(std::move(sourceMesh));
  }
  // The node tree, depth first.
  std::vector<std::pair<const aiNode*, float4x4>> stack = {
      {scene->mRootNode, kIdentityMatrix}};
  while (!stack.empty()) {
    // Copied, not referenced, because the pop destroys the stack entry.
    const auto [node, parent] = stack.back();
    stack.pop_back();
    const float4x4 local = ColumnMajor(node->mTransformation);
    // The parent goes on the left, so a vertex passes through the node's own transform first and
    // then its ancestors'.
    const float4x4 world = Multiply(parent, local);
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] >= scene->mNumMeshes) Fail(path, node->mName.C_Str(), "names a mesh that does not exist");
      // A mesh named by several nodes gives one instance for each; -1 means no skin.
      out.nodes.push_back({node->mName.C_Str(), static_cast<int32_t>(node->mMeshes[k]), -1, world});
    }
    // Pushed last to first so that the first child is popped next: three children go on as 2, 1,
    // 0. Testing before the decrement also ends the unsigned count correctly at zero children.
    for (unsigned c = node->mNumChildren; c-- > 0;) stack.push_back({node->mChildren[c], world});
  }
  // From here the model shares ownership, keeping its pointers valid after this function returns.
  out.storage = storage;
  return out;
}

}  // namespace skarp::host::mesh_import
