// The OpenGL renderer, fed with hand-built records shaped as the library
// emits them: a headless llvmpipe context, direct and indirect commands of
// one scene drawing the same picture, cross-fade dithering, mirrored bins,
// and tiled light lists shading as every light does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/vector_operations.h"
#include "picture_support.h"
#include "renderer/renderer.h"

namespace skarp::renderer {
namespace {

using test::Compare;
using test::Describe;
using test::Difference;
using test::DistinctColours;

constexpr int32_t kWidth = 192, kHeight = 128;  // 12 x 8 tiles of 16 pixels
constexpr int32_t kTileSize = 16, kColumns = kWidth / kTileSize, kRows = kHeight / kTileSize;
constexpr int32_t kKindBase[2] = {0, 100};
constexpr BatchMeshID kShapesMesh = 11, kGroundMesh = 12;
constexpr uint16_t kNoMeshLod = 0xFFFF;

// --- small maths -----------------------------------------------------------------------

using host::Cross;
using host::Dot;
using host::Normalize;
using host::operator-;
constexpr float4x4 kIdentity = host::kIdentityMatrix;

float4x4 LookAt(float3 eye, float3 target) {
  const float3 f = Normalize(target - eye), s = Normalize(Cross(f, {0, 1, 0})), u = Cross(s, f);
  return {{s.x, u.x, -f.x, 0}, {s.y, u.y, -f.y, 0}, {s.z, u.z, -f.z, 0}, {-Dot(s, eye), -Dot(u, eye), Dot(f, eye), 1}};
}

// Scale, then a turn about y, then a move.
PackedMatrix3x4 Placement(float3 position, float yaw, float3 scale) {
  const float c = std::cos(yaw), s = std::sin(yaw);
  return {c * scale.x, 0, -s * scale.x, 0, scale.y, 0, s * scale.z, 0, c * scale.z, position.x, position.y, position.z};
}

// Exact for the values used here (small multiples of powers of two).
uint16_t Half(float value) {
  if (value == 0) return 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
  const auto mantissa = static_cast<uint16_t>(std::lround((fraction * 2 - 1) * 1024));
  return static_cast<uint16_t>((value < 0 ? 0x8000 : 0) | ((exponent - 1 + 15) << 10) | mantissa);
}

template <class T>
std::span<const uint8_t> Bytes(const std::vector<T>& values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)};
}

// --- meshes ----------------------------------------------------------------------------

// Float positions, SNorm16 normals, 16-bit indices. Three stray vertices and
// six stray indices come first, so a wrong base vertex or first index shows.
struct ShapeVertex {
  float position[3];
  int16_t normal[4];
};
static_assert(sizeof(ShapeVertex) == 20);

// Half positions, SNorm8 normals, 32-bit indices.
struct GroundVertex {
  uint16_t position[4];
  int8_t normal[4];
};
static_assert(sizeof(GroundVertex) == 12);

struct Meshes {
  std::vector<ShapeVertex> shapeVertices;
  std::vector<uint16_t> shapeIndices;
  std::vector<SubMeshDescriptor> shapeSubMeshes;  // 0: unit cube, 1: unit square facing +z
  std::vector<GroundVertex> groundVertices;
  std::vector<uint32_t> groundIndices;
  std::vector<SubMeshDescriptor> groundSubMeshes;  // one sub-mesh, two levels: a 4 x 4 grid, one square

  const SubMeshDescriptor& Descriptor(BatchMeshID mesh, int32_t subMesh, uint16_t meshLod) const {
    return mesh == kShapesMesh ? shapeSubMeshes[subMesh] : groundSubMeshes[subMesh * 2 + (meshLod == kNoMeshLod ? 0 : meshLod)];
  }
};

void AddShapeVertex(Meshes& m, float3 p, float3 n) {
  const auto snorm = [](float v) { return static_cast<int16_t>(std::lround(v * 32767)); };
  m.shapeVertices.push_back({{p.x, p.y, p.z}, {snorm(n.x), snorm(n.y), snorm(n.z), 0}});
}

// Two triangles over corners listed counter-clockwise seen from outside.
template <class Index>
void AddSquareIndices(std::vector<Index>& indices, uint32_t first) {
  for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(static_cast<Index>(first + k));
}

Meshes BuildMeshes() {
  Meshes m;
  for (int k = 0; k < 3; ++k) AddShapeVertex(m, {40.0f + k, 40, 40}, {0, 1, 0});
  for (int k = 0; k < 6; ++k) m.shapeIndices.push_back(static_cast<uint16_t>(k % 3));
  // Cube: each face's corners (-u-v, +u-v, +u+v, -u+v) with u x v = its normal.
  const int32_t cubeFirstIndex = static_cast<int32_t>(m.shapeIndices.size());
  const int32_t cubeBaseVertex = static_cast<int32_t>(m.shapeVertices.size());
  const float3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int a = 0; a < 3; ++a) {
    for (float sign : {1.0f, -1.0f}) {
      const float3 n = {axes[a].x * sign, axes[a].y * sign, axes[a].z * sign};
      const float3 u = sign > 0 ? axes[(a + 1) % 3] : axes[(a + 2) % 3];
      const float3 v = sign > 0 ? axes[(a + 2) % 3] : axes[(a + 1) % 3];
      const uint32_t first = static_cast<uint32_t>(m.shapeVertices.size()) - cubeBaseVertex;
      for (auto [su, sv] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
        AddShapeVertex(m, {n.x + su * u.x + sv * v.x, n.y + su * u.y + sv * v.y, n.z + su * u.z + sv * v.z}, n);
      }
      AddSquareIndices(m.shapeIndices, first);
    }
  }
  m.shapeSubMeshes.push_back(DescribeSubMesh(kTopologyTriangles, cubeFirstIndex, 36, cubeBaseVertex));
  const int32_t squareFirstIndex = static_cast<int32_t>(m.shapeIndices.size());
  const int32_t squareBaseVertex = static_cast<int32_t>(m.shapeVertices.size());
  for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) AddShapeVertex(m, {float(x), float(y), 0}, {0, 0, 1});
  AddSquareIndices(m.shapeIndices, 0);
  m.shapeSubMeshes.push_back(DescribeSubMesh(kTopologyTriangles, squareFirstIndex, 6, squareBaseVertex));

  // Ground in the y = 0 plane facing +y: level 1's square indices first,
  // level 0's grid vertices first.
  const auto groundVertex = [&](float x, float z) {
    m.groundVertices.push_back({{Half(x), 0, Half(z), Half(1)}, {0, 127, 0, 0}});
  };
  for (int iz = 0; iz <= 4; ++iz) {
    for (int ix = 0; ix <= 4; ++ix) groundVertex(-1 + 0.5f * ix, -1 + 0.5f * iz);
  }
  const int32_t squareVertices = static_cast<int32_t>(m.groundVertices.size());
  for (auto [x, z] : {std::pair{-1, -1}, {-1, 1}, {1, 1}, {1, -1}}) groundVertex(float(x), float(z));
  AddSquareIndices(m.groundIndices, 0);
  const int32_t gridFirstIndex = static_cast<int32_t>(m.groundIndices.size());
  for (uint32_t iz = 0; iz < 4; ++iz) {
    for (uint32_t ix = 0; ix < 4; ++ix) {
      const uint32_t corner = iz * 5 + ix;  // (x0, z0), (x0, z1), (x1, z1), (x1, z0)
      for (uint32_t k : {corner, corner + 5, corner + 6, corner, corner + 6, corner + 1}) m.groundIndices.push_back(k);
    }
  }
  m.groundSubMeshes.push_back(DescribeSubMesh(kTopologyTriangles, gridFirstIndex, 96, 0));
  m.groundSubMeshes.push_back(DescribeSubMesh(kTopologyTriangles, 0, 6, squareVertices));
  return m;
}

void AddMeshes(Renderer& renderer, const Meshes& m) {
  renderer.AddMesh({.id = kShapesMesh,
                    .vertices = Bytes(m.shapeVertices),
                    .format = {.stride = 20,
                               .position = {3, ComponentType::Float32, 0},
                               .normal = {3, ComponentType::SNorm16, 12}},
                    .indices = Bytes(m.shapeIndices),
                    .indexSize = 2,
                    .subMeshes = m.shapeSubMeshes});
  renderer.AddMesh({.id = kGroundMesh,
                    .vertices = Bytes(m.groundVertices),
                    .format = {.stride = 12,
                               .position = {3, ComponentType::Float16, 0},
                               .normal = {3, ComponentType::SNorm8, 8}},
                    .indices = Bytes(m.groundIndices),
                    .indexSize = 4,
                    .lodLevelCount = 2,
                    .subMeshes = m.groundSubMeshes});
}

// --- instances and commands ------------------------------------------------------------

struct Instance {
  InstanceHandle handle;
  PackedMatrix3x4 transform;
};

int32_t GpuIndex(InstanceHandle handle) { return (handle >> 1) + kKindBase[handle & 1]; }

// Fade byte of the GPU instance word for cross-fade byte c: (c + 129) mod
// 256, or (127 - c) mod 256 from the other side of a mesh-LOD transition.
int32_t GpuWord(InstanceHandle handle, int32_t crossFade = 255, bool otherSide = false) {
  if (crossFade == 255) return GpuIndex(handle);
  const int32_t fade = (otherSide ? 127 - crossFade : crossFade + 129) & 255;
  return GpuIndex(handle) | static_cast<int32_t>(static_cast<uint32_t>(fade) << 24);
}

struct Bin {
  BatchMeshID mesh;
  uint16_t subMesh;
  uint16_t meshLod;
  int32_t flags;
  std::vector<int32_t> words;
};

struct DirectOutput {
  std::vector<DirectDrawCommand> commands;
  std::vector<int32_t> visible;
  DirectDraws Draws() const { return {commands, visible}; }
};

// One command per bin, as the library groups a batch's instances.
DirectOutput Direct(const std::vector<Bin>& bins) {
  DirectOutput out;
  for (const Bin& bin : bins) {
    DirectDrawCommand command{};
    command.flags = kDrawFlagsBase | bin.flags;
    command.meshID = bin.mesh;
    command.subMeshIndex = bin.subMesh;
    command.meshLod = bin.meshLod;
    command.visibleOffset = static_cast<int32_t>(out.visible.size());
    command.visibleCount = static_cast<int32_t>(bin.words.size());
    command.splitMask = 1;
    out.commands.push_back(command);
    out.visible.insert(out.visible.end(), bin.words.begin(), bin.words.end());
  }
  return out;
}

// A request's slice of the shared indirect buffers, which begins at
// argument record firstArgs and visible position firstVisible.
struct IndirectOutput {
  std::vector<IndirectDrawCommand> commands;
  std::vector<IndirectDrawArgs> args;
  std::vector<IndirectVisibleInstance> visible;
  int32_t firstArgs = 0, firstVisible = 0;
  IndirectDraws Draws() const { return {commands, args, firstArgs, visible, firstVisible}; }
};

// One command per instance, last instance first: another draw order for
// the same picture.
IndirectOutput PerInstanceIndirect(const Meshes& meshes, const std::vector<Bin>& bins, int32_t firstArgs,
                                   int32_t firstVisible) {
  IndirectOutput out;
  out.firstArgs = firstArgs;
  out.firstVisible = firstVisible;
  for (auto bin = bins.rbegin(); bin != bins.rend(); ++bin) {
    const SubMeshDescriptor& d = meshes.Descriptor(bin->mesh, bin->subMesh, bin->meshLod);
    for (auto word = bin->words.rbegin(); word != bin->words.rend(); ++word) {
      const int32_t index = static_cast<int32_t>(out.commands.size());
      IndirectDrawCommand command{};
      command.flags = kDrawFlagsBase | bin->flags;
      command.meshID = bin->mesh;
      command.topology = d.topology;
      command.visibleOffset = firstVisible + index;
      command.argsByteOffset = (firstArgs + index) * static_cast<int32_t>(sizeof(IndirectDrawArgs));
      command.splitMask = 1;
      out.commands.push_back(command);
      out.args.push_back({d.indexCount, d.word7, d.word9, firstVisible + index, (1 << 3) | d.topology});
      out.visible.push_back({static_cast<uint32_t>(index) << 8 | 1u, *word});
    }
  }
  return out;
}

// --- lights ------------------------------------------------------------------------------

LightRecord Light(int32_t type, float3 position, float range, float3 forward = {0, -1, 0}, float spotAngle = 0) {
  LightRecord light{};
  light.type = type;
  light.localToWorld[0] = {1, 0, 0, 0};
  light.localToWorld[1] = {0, 1, 0, 0};
  light.localToWorld[2] = {forward.x, forward.y, forward.z, 0};
  light.localToWorld[3] = {position.x, position.y, position.z, 1};
  light.range = range;
  light.spotAngle = spotAngle;
  return light;
}

// --- the shared scene ----------------------------------------------------------------------

// A ground of two LOD levels, eleven turned cubes (one mirrored, one
// cross-fading) clear of the ground and of each other, and a standing square.
struct Scene {
  Meshes meshes = BuildMeshes();
  std::vector<Instance> instances;
  std::vector<Bin> bins;
};

Scene BuildScene() {
  Scene scene;
  int32_t slot = 0;
  const auto add = [&](int32_t kind, PackedMatrix3x4 transform) {
    const InstanceHandle handle = 2 * slot++ + kind;
    scene.instances.push_back({handle, transform});
    return handle;
  };
  const InstanceHandle ground = add(0, Placement({0, 0, 0}, 0, {10, 1, 10}));
  std::vector<int32_t> cubes;
  InstanceHandle mirrored = 0, fading = 0;
  for (int32_t i = 0; i < 12; ++i) {
    const float3 at = {-4.5f + 3.0f * (i % 4), 0.6f, -3.0f + 3.0f * (i / 4)};
    const float yaw = 0.35f * static_cast<float>(i);
    if (i == 5) {
      mirrored = add(1, Placement(at, yaw, {-0.5f, 0.5f, 0.5f}));
    } else if (i == 9) {
      fading = add(0, Placement(at, yaw, {0.5f, 0.5f, 0.5f}));
    } else {
      cubes.push_back(GpuWord(add(i % 2, Placement(at, yaw, {0.5f, 0.5f, 0.5f}))));
    }
  }
  const InstanceHandle square = add(1, Placement({0, 1.8f, -5.5f}, 0, {1.4f, 1.4f, 1}));
  scene.bins = {
      {kGroundMesh, 0, 1, 0, {GpuWord(ground)}},
      {kShapesMesh, 0, kNoMeshLod, 0, cubes},
      {kShapesMesh, 0, kNoMeshLod, 1, {GpuWord(mirrored)}},
      {kShapesMesh, 0, kNoMeshLod, kDrawFlagMeshLodCrossFade, {GpuWord(fading, 191)}},
      {kShapesMesh, 1, kNoMeshLod, 0, {GpuWord(square)}},
  };
  return scene;
}

const Scene& TheScene() {
  static const Scene scene = BuildScene();
  return scene;
}

// One context for the suite, set up by the first test that needs it; a
// context that cannot be made fails every test with the reason.
class RendererTest : public ::testing::Test {
 protected:
  static Renderer& Shared() {
    static std::unique_ptr<Renderer> renderer;
    if (!renderer) {
      auto fresh = std::make_unique<Renderer>(kWidth, kHeight);
      const Scene& scene = TheScene();
      AddMeshes(*fresh, scene.meshes);
      // Half the instances as an initial upload (current, previous pairs),
      // the rest as a frame's update.
      const size_t half = scene.instances.size() / 2;
      std::vector<InstanceHandle> handles;
      std::vector<PackedMatrix3x4> pairs, matrices;
      for (size_t i = 0; i < half; ++i) {
        handles.push_back(scene.instances[i].handle);
        pairs.push_back(scene.instances[i].transform);
        pairs.push_back(Placement({99, 99, 99}, 0, {1, 1, 1}));
      }
      fresh->UploadTransforms({handles, pairs, {kKindBase[0], kKindBase[1]}, true});
      handles.clear();
      for (size_t i = half; i < scene.instances.size(); ++i) {
        handles.push_back(scene.instances[i].handle);
        matrices.push_back(scene.instances[i].transform);
      }
      fresh->UploadTransforms({handles, matrices, {kKindBase[0], kKindBase[1]}, false});
      renderer = std::move(fresh);
    }
    return *renderer;
  }

  Renderer& renderer = Shared();
};

View CityView() {
  return {LookAt({0, 7, 9}, {0, 0, -0.5f}), host::PerspectiveMatrix(60, float(kWidth) / kHeight, 0.5f, 50)};
}

const std::vector<LightRecord> kCityLights = {
    Light(kLightTypePoint, {-3, 2, -1}, 5),      Light(kLightTypePoint, {3, 2.5f, 2}, 6),
    Light(kLightTypeSpot, {0, 4, 1}, 7, Normalize({0, -1, -0.3f}), 70), Light(kLightTypePoint, {5, 1.5f, -4}, 4)};
const std::vector<float3> kCityColours = {{0.9f, 0.6f, 0.3f}, {0.3f, 0.6f, 0.9f}, {1.0f, 1.0f, 0.9f}, {0.5f, 0.9f, 0.4f}};

Image RenderCity(Renderer& renderer, const DrawList& draws) {
  return renderer.Render(CityView(), draws, {kCityLights, kCityColours, {}}, {.lightLoop = LightLoop::AllLights});
}

// --- tests -------------------------------------------------------------------------------

TEST_F(RendererTest, HeadlessContextIsLlvmpipeOpenGL45Core) {
  const std::string device = renderer.Device();
  EXPECT_NE(device.find("4.5 (Core Profile)"), std::string::npos) << device;
  EXPECT_NE(device.find("llvmpipe"), std::string::npos) << device;
}

// The same request as per-bin direct commands and as per-instance indirect
// records in reverse order: the same picture. Each planted fault in the
// indirect records must show.
struct IndirectCase {
  const char* name;
  std::function<void(IndirectOutput&)> plant;
  bool same;
};

TEST_F(RendererTest, DirectAndIndirectRecordsDrawTheSamePicture) {
  const Scene& scene = TheScene();
  const DirectOutput direct = Direct(scene.bins);
  const Image empty = RenderCity(renderer, {});
  const Image picture = RenderCity(renderer, {.direct = direct.Draws()});
  const Difference drawn = Compare(empty, picture);
  EXPECT_GT(drawn.pixels, kWidth * kHeight / 2) << "the scene should fill most of the picture";
  EXPECT_GT(DistinctColours(picture), 500);

  const auto argsOf = [](IndirectOutput& o, int32_t k) -> IndirectDrawArgs& {
    return o.args[o.commands[k].argsByteOffset / 20 - o.firstArgs];
  };
  const std::vector<IndirectCase> cases = {
      {"unchanged", [](IndirectOutput&) {}, true},
      {"one instance dropped", [&](IndirectOutput& o) { argsOf(o, 3).countAndTopology = 0; }, false},
      {"base vertex off by one", [&](IndirectOutput& o) { argsOf(o, 4).descriptorWord9 += 1; }, false},
      {"first index off by one", [&](IndirectOutput& o) { argsOf(o, 4).descriptorWord7 += 1; }, false},
      {"visible run shifted", [&](IndirectOutput& o) { argsOf(o, 2).firstVisible += 1; }, false},
      {"mirror bit lost", [](IndirectOutput& o) {
         for (IndirectDrawCommand& c : o.commands) c.flags &= ~1;
       }, false},
  };
  for (const IndirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    IndirectOutput indirect = PerInstanceIndirect(scene.meshes, scene.bins, 5, 9);
    c.plant(indirect);
    const Difference difference = Compare(picture, RenderCity(renderer, {.indirect = indirect.Draws()}));
    if (c.same) {
      EXPECT_EQ(difference.pixels, 0) << Describe(difference);
    } else {
      EXPECT_GT(difference.pixels, 0) << "the planted fault does not show";
    }
  }
  // Half direct, half indirect, in one frame.
  const std::vector<Bin> directBins(scene.bins.begin(), scene.bins.begin() + 2);
  const std::vector<Bin> indirectBins(scene.bins.begin() + 2, scene.bins.end());
  const DirectOutput someDirect = Direct(directBins);
  const IndirectOutput someIndirect = PerInstanceIndirect(scene.meshes, indirectBins, 0, 0);
  const Difference mixed = Compare(picture, RenderCity(renderer, {someDirect.Draws(), someIndirect.Draws()}));
  EXPECT_EQ(mixed.pixels, 0) << Describe(mixed);
}

// A square filling the picture in clip space, drawn with one GPU instance
// word; its pixels are those that differ from the empty picture.
struct Coverage {
  std::vector<bool> covered;
  int64_t count = 0;
};

Coverage CoverageOf(Renderer& renderer, int32_t word, int32_t flags, bool indirect) {
  const Scene& scene = TheScene();
  const std::vector<Bin> bins = {{kShapesMesh, 1, kNoMeshLod, flags, {word}}};
  const DirectOutput direct = Direct(bins);
  const IndirectOutput viaIndirect = PerInstanceIndirect(scene.meshes, bins, 0, 0);
  const View clip = {kIdentity, kIdentity};
  // Unlit and at full ambient, the square shows its own colour, far from the background.
  const FrameOptions options = {.ambient = {1, 1, 1}};
  const Image empty = renderer.Render(clip, {}, {}, options);
  const DrawList draws = indirect ? DrawList{.indirect = viaIndirect.Draws()} : DrawList{.direct = direct.Draws()};
  const Image image = renderer.Render(clip, draws, {}, options);
  Coverage coverage;
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      const bool covered = std::memcmp(empty.Pixel(x, y), image.Pixel(x, y), 4) != 0;
      coverage.covered.push_back(covered);
      coverage.count += covered;
    }
  }
  return coverage;
}

// Instances placed in clip space: a screen-filling square, and its mirror image.
InstanceHandle ScreenSquare(Renderer& renderer, bool mirrored) {
  const InstanceHandle handle = mirrored ? 2 * 40 + 1 : 2 * 41;
  const PackedMatrix3x4 m = Placement({0, 0, 0}, 0, {mirrored ? -1.0f : 1.0f, 1, 1});
  renderer.UploadTransforms({std::span(&handle, 1), std::span(&m, 1), {kKindBase[0], kKindBase[1]}, false});
  return handle;
}

struct FadeCase {
  int32_t crossFade;
  bool otherSide;
  int32_t ranksKept;  // of the 64 in each 8 x 8 block
};

TEST_F(RendererTest, FadeByteDithersByAFixedScreenPattern) {
  const InstanceHandle square = ScreenSquare(renderer, false);
  const std::vector<FadeCase> cases = {
      {255, false, 64},  // no cross-fade: the plain index
      {254, false, 64},  // the far end of a fade
      {191, false, 33},  {191, true, 31},  // the two sides of one transition
      {128, false, 1},   {128, true, 63},  {126, false, 63}, {0, false, 0},
  };
  std::vector<Coverage> coverages;
  for (const FadeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "cross-fade " << c.crossFade << (c.otherSide ? ", other side" : ""));
    Coverage coverage = CoverageOf(renderer, GpuWord(square, c.crossFade, c.otherSide), kDrawFlagMeshLodCrossFade, false);
    EXPECT_EQ(coverage.count, int64_t{kWidth} * kHeight / 64 * c.ranksKept);
    // The same pattern in every 8 x 8 block of the screen.
    int64_t mismatches = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) mismatches += coverage.covered[y * kWidth + x] != coverage.covered[(y % 8) * kWidth + x % 8];
    }
    EXPECT_EQ(mismatches, 0);
    coverages.push_back(std::move(coverage));
  }
  // Both sides of a transition together cover each pixel exactly once.
  for (auto [a, b] : {std::pair{2, 3}, {4, 5}}) {
    for (size_t p = 0; p < coverages[a].covered.size(); ++p) {
      ASSERT_NE(coverages[a].covered[p], coverages[b].covered[p]) << "pixel " << p;
    }
  }
}

struct MirrorCase {
  bool mirroredTransform, mirroredBin, indirect;
};

TEST_F(RendererTest, MirroredBinFlipsTheFrontFace) {
  const InstanceHandle plain = ScreenSquare(renderer, false), mirrored = ScreenSquare(renderer, true);
  for (const MirrorCase& c : std::vector<MirrorCase>{{false, false, false}, {true, true, false}, {true, false, false},
                                                     {false, true, false}, {false, false, true}, {true, true, true},
                                                     {true, false, true}, {false, true, true}}) {
    SCOPED_TRACE(testing::Message() << "mirrored transform " << c.mirroredTransform << ", mirrored bin " << c.mirroredBin
                                    << ", indirect " << c.indirect);
    const Coverage coverage = CoverageOf(renderer, GpuWord(c.mirroredTransform ? mirrored : plain), c.mirroredBin, c.indirect);
    // A face is kept when its winding agrees with the bin; otherwise culled.
    EXPECT_EQ(coverage.count, c.mirroredTransform == c.mirroredBin ? int64_t{kWidth} * kHeight : 0);
  }
}

// --- tiled shading -------------------------------------------------------------------------

// Looking straight down from height kEyeHeight through an orthographic
// projection, a pixel shows the point of the scene above its ground point,
// so a light can reach only pixels within its range of its own pixel:
// masks built from that disc (plus a pixel) and from the light's depth
// span (plus one bin) are conservative, and far from full.
constexpr float kEyeHeight = 20, kNear = 1, kFar = 40, kHalfHeight = 6, kHalfWidth = kHalfHeight * kWidth / kHeight;
constexpr int32_t kBinCount = 16;
constexpr float kBinScale = kBinCount / (kFar - kNear), kBinBias = -kNear * kBinScale;
constexpr float kPixelsPerUnit = kHeight / (2 * kHalfHeight);

View TopDownView() {
  // View x = world x, view y = -world z, looking down -y.
  const float4x4 worldToView = {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, -kEyeHeight, 1}};
  return {worldToView, host::OrthographicMatrix(kHalfWidth, kHalfHeight, kNear, kFar)};
}

struct TiledLights {
  std::vector<LightRecord> records;
  std::vector<float3> colours;
  int32_t maskWordCount = 0;
  std::vector<uint32_t> tileMasks, binWords;

  Lights AsLights() const {
    return {records, colours,
            {.tileSize = kTileSize, .columns = kColumns, .rows = kRows, .maskWordCount = maskWordCount,
             .tileMasks = tileMasks, .binCount = kBinCount, .binScale = kBinScale, .binBias = kBinBias,
             .linearBins = true, .binWords = binWords}};
  }
  uint32_t* TileMask(int32_t column, int32_t row) { return &tileMasks[(row * kColumns + column) * maskWordCount]; }
  uint32_t* BinMask(int32_t bin) { return &binWords[bin * (maskWordCount + 2) + 2]; }
};

int32_t BinOfDepth(float depth) { return static_cast<int32_t>(depth * kBinScale + kBinBias); }

// Forty lights over the ground (two mask words), a third of them spots
// pointing down; light 0 stands in a corner clear of the cubes.
TiledLights BuildTiledLights() {
  TiledLights t;
  uint32_t seed = 12345;
  const auto next = [&](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int32_t i = 0; i < 40; ++i) {
    const float3 at = i == 0 ? float3{-7.5f, 1.5f, 4.5f} : float3{next(-8.5f, 8.5f), next(1.2f, 1.7f), next(-5.5f, 5.5f)};
    const float range = i == 0 ? 3.0f : next(2.0f, 3.2f);
    if (i % 3 == 2) {
      t.records.push_back(Light(kLightTypeSpot, at, range, Normalize({next(-0.4f, 0.4f), -1, next(-0.4f, 0.4f)}), next(50, 110)));
    } else {
      t.records.push_back(Light(kLightTypePoint, at, range));
    }
    t.colours.push_back({next(0.2f, 1.0f), next(0.2f, 1.0f), next(0.2f, 1.0f)});
  }
  t.maskWordCount = 2;
  t.tileMasks.assign(kColumns * kRows * t.maskWordCount, 0);
  t.binWords.assign(kBinCount * (t.maskWordCount + 2), 0);
  for (int32_t l = 0; l < 40; ++l) {
    const LightRecord& light = t.records[l];
    const float4& at = light.localToWorld[3];
    const float x = (at.x + kHalfWidth) * kPixelsPerUnit, y = (kHalfHeight - at.z) * kPixelsPerUnit;  // from the bottom
    const float reach = light.range * kPixelsPerUnit + 1;  // a pixel of margin for rounding
    for (int32_t row = std::max(0, int32_t(std::floor((y - reach) / kTileSize)));
         row <= std::min(kRows - 1, int32_t(std::floor((y + reach) / kTileSize))); ++row) {
      for (int32_t column = std::max(0, int32_t(std::floor((x - reach) / kTileSize)));
           column <= std::min(kColumns - 1, int32_t(std::floor((x + reach) / kTileSize))); ++column) {
        t.TileMask(column, row)[l / 32] |= 1u << (l % 32);
      }
    }
    const float depth = kEyeHeight - at.y;
    for (int32_t bin = std::max(0, BinOfDepth(depth - light.range) - 1);
         bin <= std::min(kBinCount - 1, BinOfDepth(depth + light.range) + 1); ++bin) {
      t.BinMask(bin)[l / 32] |= 1u << (l % 32);
    }
  }
  return t;
}

std::pair<int32_t, int32_t> TileOfLight(const TiledLights& t, int32_t l) {
  const float4& at = t.records[l].localToWorld[3];
  return {int32_t((at.x + kHalfWidth) * kPixelsPerUnit) / kTileSize, int32_t((kHalfHeight - at.z) * kPixelsPerUnit) / kTileSize};
}

Image RenderTopDown(Renderer& renderer, const Lights& lights, LightLoop loop, bool overlay = false) {
  const DirectOutput direct = Direct(TheScene().bins);
  return renderer.Render(TopDownView(), {.direct = direct.Draws()}, lights, {.lightLoop = loop, .tileOverlay = overlay});
}

struct TileFaultCase {
  const char* name;
  std::function<void(TiledLights&)> plant;
  bool same;
};

TEST_F(RendererTest, TileListShadingEqualsEveryLightShading) {
  const TiledLights base = BuildTiledLights();
  const Image everyLight = RenderTopDown(renderer, base.AsLights(), LightLoop::AllLights);
  const Image unlit = RenderTopDown(renderer, {}, LightLoop::AllLights);
  EXPECT_GT(Compare(unlit, everyLight).pixels, kWidth * kHeight / 2) << "the lights should light most of the ground";
  int64_t bits = 0;
  for (uint32_t word : base.tileMasks) bits += __builtin_popcount(word);
  EXPECT_LT(bits, int64_t{kColumns} * kRows * 40 / 3) << "the masks should be far from full";

  const auto [column, row] = TileOfLight(base, 0);
  const std::vector<TileFaultCase> cases = {
      {"conservative lists", [](TiledLights&) {}, true},
      // Light 0 lights pixels within 32 of (16, 16); its square of tiles
      // reaches to (63, 63).
      {"light 0 removed from a corner tile of its square that it does not reach", [](TiledLights& t) {
         ASSERT_EQ(t.TileMask(3, 3)[0] & 1u, 1u);
         t.TileMask(3, 3)[0] &= ~1u;
       }, true},
      {"light 0 removed from the tile under it", [&](TiledLights& t) { t.TileMask(column, row)[0] &= ~1u; }, false},
      {"light 0 removed from the ground's depth bin", [](TiledLights& t) { t.BinMask(BinOfDepth(kEyeHeight))[0] &= ~1u; }, false},
      {"light 33 removed from every tile", [](TiledLights& t) {
         for (int32_t y = 0; y < kRows; ++y) {
           for (int32_t x = 0; x < kColumns; ++x) t.TileMask(x, y)[1] &= ~2u;
         }
       }, false},
  };
  for (const TileFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiledLights lights = base;
    c.plant(lights);
    const Difference difference = Compare(everyLight, RenderTopDown(renderer, lights.AsLights(), LightLoop::Tiled));
    if (c.same) {
      EXPECT_EQ(difference.pixels, 0) << Describe(difference);
    } else {
      EXPECT_GT(difference.pixels, 0) << "the planted fault does not show";
    }
  }
}

TEST_F(RendererTest, TileOverlayDrawsTheGridOverTheLitPicture) {
  const TiledLights lights = BuildTiledLights();
  const Image plain = RenderTopDown(renderer, lights.AsLights(), LightLoop::Tiled);
  const Image overlaid = RenderTopDown(renderer, lights.AsLights(), LightLoop::Tiled, true);
  int64_t unchangedBorders = 0, changedInEmptyTiles = 0, unchangedInLitTiles = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      const int32_t fromBottom = kHeight - 1 - y;
      const bool border = x % kTileSize == 0 || fromBottom % kTileSize == 0;
      const bool changed = std::memcmp(plain.Pixel(x, y), overlaid.Pixel(x, y), 4) != 0;
      const uint32_t* mask = &lights.tileMasks[((fromBottom / kTileSize) * kColumns + x / kTileSize) * lights.maskWordCount];
      const bool lit = mask[0] != 0 || (mask[1] & 0xFF) != 0;
      unchangedBorders += border && !changed;
      changedInEmptyTiles += !border && !lit && changed;
      unchangedInLitTiles += !border && lit && !changed;
    }
  }
  EXPECT_EQ(unchangedBorders, 0);
  EXPECT_EQ(changedInEmptyTiles, 0);
  EXPECT_EQ(unchangedInLitTiles, 0);
}

struct RejectCase {
  const char* name;
  std::function<void(DirectOutput&)> plant;
};

TEST_F(RendererTest, RejectsCommandsItCannotDraw) {
  const std::vector<RejectCase> cases = {
      {"an instance without a transform", [](DirectOutput& o) { o.visible[0] = 5000; }},
      {"an unknown mesh", [](DirectOutput& o) { o.commands[1].meshID = 99; }},
      {"a sub-mesh the mesh lacks", [](DirectOutput& o) { o.commands[1].subMeshIndex = 7; }},
      {"a run past the visible list", [](DirectOutput& o) { o.commands.back().visibleCount += 1; }},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    DirectOutput direct = Direct(TheScene().bins);
    c.plant(direct);
    EXPECT_THROW(RenderCity(renderer, {.direct = direct.Draws()}), std::invalid_argument);
  }
  IndirectOutput indirect = PerInstanceIndirect(TheScene().meshes, TheScene().bins, 3, 4);
  indirect.commands[0].argsByteOffset = 20 * (3 + static_cast<int32_t>(indirect.args.size()));
  EXPECT_THROW(RenderCity(renderer, {.indirect = indirect.Draws()}), std::invalid_argument) << "arguments";
  indirect = PerInstanceIndirect(TheScene().meshes, TheScene().bins, 3, 4);
  indirect.args[0].firstVisible = 3;  // before the request's slice
  EXPECT_THROW(RenderCity(renderer, {.indirect = indirect.Draws()}), std::invalid_argument) << "visible run";
}

}  // namespace
}  // namespace skarp::renderer
