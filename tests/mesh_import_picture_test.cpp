// A real model drawn by the renderer from the importer's converted bytes,
// once from the float file and once from gltfpack's quantised form (16-bit
// positions, 8-bit normals, meshes merged and nodes flattened): the two
// pictures, under one camera and one sun, stay within a small per-pixel
// difference. The renderer culls back faces, so a wrong winding would
// empty the picture, and a wrong axis flip or node matrix would move it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../host/demo/png_image.h"
#include "import_models.h"
#include "integration/mesh_import.h"
#include "integration/vector_operations.h"
#include "renderer/renderer.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using host::ImportedMesh;
using host::ImportedModel;

constexpr int32_t kWidth = 480, kHeight = 320;

// GPU instance indices whose shade (the renderer varies a mesh's albedo by
// a hash of the index) is one and the same, so that the two files' different
// instance counts colour nothing differently.
std::vector<int32_t> SameShadeIndices(size_t count) {
  std::vector<int32_t> indices;
  for (uint32_t index = 0; indices.size() < count; ++index) {
    uint32_t h = index * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    if (((h >> 8) & 255u) == 128u) indices.push_back(static_cast<int32_t>(index));
  }
  return indices;
}

// Looking at the box from above and to one side, far enough to hold it.
host::Camera Framing(const AABB& bounds) {
  const float radius = std::sqrt(bounds.extents.x * bounds.extents.x + bounds.extents.y * bounds.extents.y +
                                 bounds.extents.z * bounds.extents.z);
  const float3 c = bounds.center;
  const float distance = radius / std::sin(0.5f * 40.0f * 3.14159265f / 180.0f);
  const float3 eye = {c.x + 0.55f * distance, c.y + 0.45f * distance, c.z + 0.70f * distance};
  host::Camera camera = host::Camera::LookingAlong(eye, {c.x - eye.x, c.y - eye.y, c.z - eye.z});
  camera.fieldOfView = 40;
  camera.nearPlane = 0.05f * distance, camera.farPlane = 3 * distance;
  camera.width = kWidth, camera.height = kHeight;
  return camera;
}

renderer::Image Draw(renderer::Renderer& r, const ImportedModel& model, const host::Camera& camera) {
  std::vector<std::vector<SubMeshDescriptor>> descriptors;
  for (size_t m = 0; m < model.meshes.size(); ++m) {
    const ImportedMesh& mesh = model.meshes[m];
    descriptors.push_back(mesh.Descriptors(&renderer::DescribeSubMesh));
    r.AddMesh({.id = static_cast<BatchMeshID>(m + 1),
               .vertices = mesh.vertices,
               .format = {.stride = ImportedMesh::kStride,
                          .position = {3, renderer::ComponentType::Float32, ImportedMesh::kPositionOffset},
                          .normal = {3, renderer::ComponentType::Float32, ImportedMesh::kNormalOffset}},
               .indices = mesh.indices,
               .indexSize = mesh.indexSize,
               .lodLevelCount = mesh.lodLevels,
               .subMeshes = descriptors.back(),
               .albedo = {0.75f, 0.62f, 0.45f}});
  }
  const std::vector<int32_t> gpu = SameShadeIndices(model.nodes.size());
  std::vector<InstanceHandle> handles;
  std::vector<PackedMatrix3x4> matrices;
  std::vector<DirectDrawCommand> commands;
  std::vector<int32_t> visible;
  for (size_t n = 0; n < model.nodes.size(); ++n) {
    const host::ImportedNode& node = model.nodes[n];
    const float4x4& m = node.localToWorld;
    handles.push_back(gpu[n] << 1);
    matrices.push_back({m.c0.x, m.c0.y, m.c0.z, m.c1.x, m.c1.y, m.c1.z, m.c2.x, m.c2.y, m.c2.z, m.c3.x, m.c3.y, m.c3.z});
    for (int32_t s = 0; s < model.meshes[node.mesh].subMeshCount; ++s) {
      DirectDrawCommand command{};
      command.flags = kDrawFlagsBase | (node.mirrored ? 1 : 0);
      command.meshID = static_cast<BatchMeshID>(node.mesh + 1);
      command.subMeshIndex = static_cast<uint16_t>(s);
      command.meshLod = 0xFFFF;
      command.visibleOffset = static_cast<int32_t>(visible.size());
      command.visibleCount = 1;
      command.splitMask = 1;
      commands.push_back(command);
      visible.push_back(gpu[n]);
    }
  }
  r.UploadTransforms({.handles = handles, .matrices = matrices, .kindBaseIndices = {0, 0}});
  renderer::FrameOptions options;
  options.lightLoop = renderer::LightLoop::AllLights;
  const float3 sun = host::Normalize(float3{0.35f, 0.8f, 0.5f});
  options.sunDirection = sun;
  options.sunColour = {0.85f, 0.85f, 0.8f};
  return r.Render(camera, {.direct = {commands, visible}}, {}, options);
}

void Save(const renderer::Image& image, const std::string& name) {
  host::RgbImage png(image.width, image.height);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) png.Set(x, y, {image.Pixel(x, y)[0], image.Pixel(x, y)[1], image.Pixel(x, y)[2]});
  }
  png.WritePng((std::filesystem::path(SKARP_BINARY_DIR) / "import-models" / name).string());
}

TEST(MeshImportPicture, QuantisedEngineDrawsAsTheFloatOriginal) {
  const std::string original = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  const std::string quantised = Gltfpack(original, "engine-q", "");
  if (original.empty() || quantised.empty()) return;
  std::unique_ptr<renderer::Renderer> r;
  try {
    r = std::make_unique<renderer::Renderer>(kWidth, kHeight);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  const ImportedModel floats = host::ImportModel(original), q = host::ImportModel(quantised);
  const host::Camera camera = Framing(floats.bounds);
  const renderer::Image a = Draw(*r, floats, camera);
  const renderer::Image b = Draw(*r, q, camera);
  Save(a, "engine-float.png");
  Save(b, "engine-quantised.png");
  // Per pixel, the largest channel difference.
  const uint8_t* background = a.Pixel(0, 0);
  int64_t covered = 0, differing = 0, total = 0;
  int32_t worst = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      int32_t d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a.Pixel(x, y)[c] - b.Pixel(x, y)[c]));
      covered += std::memcmp(a.Pixel(x, y), background, 3) != 0;
      differing += d > 24;
      total += d;
      worst = std::max(worst, d);
    }
  }
  const double mean = static_cast<double>(total) / (kWidth * kHeight);
  std::printf("engine float vs quantised: %lld pixels covered, %lld differ by more than 24 of 255, mean difference %.3f, worst %d\n",
              static_cast<long long>(covered), static_cast<long long>(differing), mean, worst);
  EXPECT_GT(covered, kWidth * kHeight / 8) << "the model hardly shows";
  EXPECT_LT(mean, 1.0);
  EXPECT_LT(differing, covered / 100) << "more than 1% of the model's pixels differ by more than 24 levels";
}

}  // namespace
}  // namespace skarp::test
