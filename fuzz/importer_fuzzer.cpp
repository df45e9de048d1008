// The mesh importer over arbitrary glTF: JSON documents and .glb files
// (headers, chunk lengths, accessors, views, strides, sparse substitutions,
// node trees, skins), read from memory with external files refused. Each
// input either ends in one MeshImportError of one line, or imports; an
// import must agree byte for byte between the CPU variants, keep every
// index inside its range's vertices and every position finite. ASan stands
// guard over every read of a buffer.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "integration/mesh_import.h"

using namespace skarp;
using namespace skarp::fuzz;

namespace {

// Small enough that a count the file makes up costs no more than a
// millisecond to convert.
constexpr int32_t kMaxVertices = 4096;

void CheckModel(const host::ImportedModel& model) {
  for (const host::ImportedMesh& mesh : model.meshes) {
    FUZZ_CHECK(mesh.vertices.size() == static_cast<size_t>(mesh.vertexCount) * host::ImportedMesh::kStride);
    for (int32_t i = 0; i < mesh.vertexCount; ++i) {
      float p[3];
      std::memcpy(p, mesh.vertices.data() + static_cast<size_t>(i) * host::ImportedMesh::kStride, sizeof p);
      FUZZ_CHECK(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
    }
    for (const host::ImportedRange& r : mesh.ranges) {
      FUZZ_CHECK(r.firstIndex >= 0 && r.indexCount % 3 == 0 && r.baseVertex + r.vertexCount <= mesh.vertexCount);
      FUZZ_CHECK(static_cast<size_t>(r.firstIndex + r.indexCount) * mesh.indexSize <= mesh.indices.size());
      for (int32_t k = 0; k < r.indexCount; ++k) {
        uint32_t index = 0;
        std::memcpy(&index, mesh.indices.data() + static_cast<size_t>(r.firstIndex + k) * mesh.indexSize, mesh.indexSize);
        FUZZ_CHECK(index < static_cast<uint32_t>(r.vertexCount));
      }
    }
  }
  for (const host::ImportedNode& node : model.nodes) FUZZ_CHECK(node.mesh >= 0 && node.mesh < static_cast<int32_t>(model.meshes.size()));
}

bool SameBytes(const host::ImportedModel& a, const host::ImportedModel& b) {
  if (a.meshes.size() != b.meshes.size()) return false;
  for (size_t m = 0; m < a.meshes.size(); ++m) {
    const host::ImportedMesh &x = a.meshes[m], &y = b.meshes[m];
    if (x.vertices != y.vertices || x.indices != y.indices || x.skinWeights.size() != y.skinWeights.size()) return false;
    if (!x.skinWeights.empty() && std::memcmp(x.skinWeights.data(), y.skinWeights.data(), x.skinWeights.size() * sizeof(SkinWeight))) {
      return false;
    }
    for (size_t s = 0; s < x.streams.size(); ++s) {
      if (std::memcmp(x.streams[s].values.data(), y.streams[s].values.data(), x.streams[s].values.size() * 4)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestHost& host = TestHost::Instance();
  host::ImportOptions options{.variant = Variant::Sse2, .threads = 1, .externalFiles = false, .maxVertices = kMaxVertices};
  std::vector<host::ImportedModel> models;
  for (Variant variant : Variants()) {
    options.variant = variant;
    try {
      models.push_back(host::ImportGltfMemory({data, size}, "input", options));
    } catch (const host::MeshImportError& error) {
      const std::string line = error.what();
      FUZZ_CHECK(line.rfind("input: ", 0) == 0 && line.find('\n') == std::string::npos);
      FUZZ_CHECK(models.empty());  // a file is refused under every variant or none
    }
  }
  if (!models.empty()) {
    FUZZ_CHECK(models.size() == Variants().size());
    CheckModel(models[0]);
    for (size_t v = 1; v < models.size(); ++v) FUZZ_CHECK(SameBytes(models[0], models[v]));
  }
  Settle(host);
  return 0;
}
