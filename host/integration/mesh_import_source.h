// The importer's view of a file once read and validated: every stream as a
// pointer into the file's bytes, a stride and a conversion row, with every
// element it will read known to lie inside its buffer. The readers (glTF
// through tinygltf, the rest through assimp) fill it; the converter runs the
// entries over it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh_import.h"
#include "mesh_import_entries.h"
#include "skarp/types.h"

namespace skarp::host::mesh_import {

struct SourceStream {
  std::string attribute;  // "POSITION", "TEXCOORD_1", ...
  const StreamConversion* conversion = nullptr;
  const uint8_t* data = nullptr;  // element 0
  int32_t stride = 0;             // 0: every element reads element 0 (an accessor without a buffer view: zeros)
  // Sparse substitution (values replace elements at the indices), through
  // the indexed scatter; count 0 when none.
  int32_t sparseCount = 0;
  const uint8_t* sparseIndices = nullptr;
  int32_t sparseIndexBytes = 0;
  const uint8_t* sparseValues = nullptr;
  int32_t ElementBytes() const { return conversion->components * ComponentBytes(conversion->component); }
};

struct SourcePrimitive {
  int32_t vertexCount = 0;
  Topology topology = Topology::Triangles;
  const uint8_t* indices = nullptr;  // nullptr: none
  int32_t indexBytes = 0;
  int32_t indexCount = 0;     // of the list, or the vertices when there is none
  int32_t maxIndex = -1;      // found while validating
  std::vector<SourceStream> streams;
  int32_t TriangleCount() const {
    return topology == Topology::Triangles ? indexCount / 3 : (indexCount >= 3 ? indexCount - 2 : 0);
  }
};

struct SourceMesh {
  std::string name;
  std::vector<SourcePrimitive> primitives;
};

struct SourceNode {
  std::string name;
  int32_t mesh = -1;
  int32_t skin = -1;
  float4x4 localToWorld = {};  // the file's axes
};

struct SourceSkin {
  std::vector<int32_t> joints;
  const uint8_t* inverseBindMatrices = nullptr;  // packed float 4x4, one per joint; nullptr: identities
};

struct SourceModel {
  std::string file;
  std::vector<SourceMesh> meshes;
  std::vector<SourceNode> nodes;  // those with a mesh
  std::vector<SourceSkin> skins;
  std::shared_ptr<void> storage;  // keeps the bytes the pointers point into
};

// One line naming the file, the place and the fault.
[[noreturn]] void Fail(const std::string& file, const std::string& where, const std::string& what);

SourceModel ReadGltf(const std::string& path, const ImportOptions& options);
SourceModel ReadGltfMemory(const uint8_t* bytes, size_t size, const std::string& name, const ImportOptions& options);
SourceModel ReadWithAssimp(const std::string& path);

}  // namespace skarp::host::mesh_import
