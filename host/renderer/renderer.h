// A small OpenGL 4.5 core renderer fed only by what the library emits, the
// way an engine's batch renderer is: converted vertex and index bytes, the
// transform upload list, direct and indirect draw commands with their
// visible-instance lists, and the tile masks and depth bins of tiled light
// culling. It runs headless on Mesa's software rasteriser (llvmpipe)
// through EGL's surfaceless platform and renders into an offscreen
// framebuffer that is read back as an image.
//
//   Renderer renderer(1280, 720);              // throws, naming the packages, without a context
//   renderer.AddMesh({.id = 7, .vertices = bytes, .format = ..., .indices = ..., .subMeshes = ...});
//   renderer.UploadTransforms({.handles = uploadHandles, .matrices = uploadMatrices, .kindBaseIndices = {0, n}});
//   Image image = renderer.Render(view, {.direct = ..., .indirect = ...}, lights);
//
// Pictures are compared pixel for pixel between renders of one scene drawn
// in different orders (per bin, per instance, direct, indirect). A pixel's
// colour depends only on the frontmost surface point: the instance's
// colour comes from its GPU instance index, the depth test is GL_LESS,
// nothing is blended, and a cross-fade discards by a fixed screen-space
// pattern. The one order-dependent case is an exact depth tie between two
// instances, so scenes meant for comparison keep different instances'
// surfaces from touching or being coplanar.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "integration/camera.h"
#include "skarp/batching.h"
#include "skarp/culling.h"
#include "skarp/draw_output.h"
#include "skarp/lighting.h"

namespace skarp::renderer {

// --- meshes --------------------------------------------------------------------------

enum class ComponentType : uint8_t { Float32, Float16, SNorm8, UNorm8, SNorm16, UNorm16 };

struct VertexAttribute {
  int32_t components = 0;  // 0: the mesh has no such attribute
  ComponentType type = ComponentType::Float32;
  int32_t offset = 0;  // bytes from the start of a vertex
};

// Only x, y, z of each attribute are used; a mesh without normals faces +y.
struct VertexFormat {
  int32_t stride = 0;
  VertexAttribute position;
  VertexAttribute normal;
};

// The sub-mesh descriptor words are the host's to define; this renderer
// reads them as the fields of a GL indexed draw, so an indirect argument
// record translates field for field:
//   word 6 (topology)    0 triangles, 3 lines, 4 line strip, 5 points; quads
//                        (2) must be converted to triangles before upload
//   word 7               first index, counted from the start of the mesh's
//                        index buffer
//   word 8 (indexCount)  indices per instance
//   word 9               base vertex, added to every index
enum : int32_t { kTopologyTriangles = 0, kTopologyQuads = 2, kTopologyLines = 3, kTopologyLineStrip = 4, kTopologyPoints = 5 };
SubMeshDescriptor DescribeSubMesh(int32_t topology, int32_t firstIndex, int32_t indexCount, int32_t baseVertex);

// Bytes are uploaded as they are. The descriptors are the mesh's entries of
// the renderer group's subMeshDescriptors: sub-mesh s at level l is entry
// s * max(1, lodLevelCount) + l; a direct command's meshLod 0xFFFF is level 0.
struct MeshData {
  BatchMeshID id = 0;
  std::span<const uint8_t> vertices;
  VertexFormat format;
  std::span<const uint8_t> indices;
  int32_t indexSize = 2;  // bytes: 2 or 4
  int32_t lodLevelCount = 0;
  std::span<const SubMeshDescriptor> subMeshes;
  // Black: every instance has a colour of its own, from its GPU instance
  // index. Else the mesh's instances take this colour, a little lighter or
  // darker by their index.
  float3 albedo = {0, 0, 0};
};

// --- per frame -----------------------------------------------------------------------

// PackInstanceTransformsJob's upload list. Each matrix lands in the
// instance's slot of the transform buffer, at its GPU instance index
// (handle >> 1) + kindBaseIndices[handle & 1]; an initial upload holds
// (current, previous) pairs, of which the current one is used.
struct TransformUpload {
  std::span<const InstanceHandle> handles;
  std::span<const PackedMatrix3x4> matrices;
  int32_t kindBaseIndices[2] = {0, 0};
  bool initialUpload = false;
};

struct DirectDraws {
  std::span<const DirectDrawCommand> commands;
  std::span<const int32_t> visible;  // GPU instance words
};

// The shared indirect buffers, or a request's slice of them: args starts at
// argument record firstArgs and visible at position firstVisible (the
// request's IndirectBases; 0 for whole buffers).
struct IndirectDraws {
  std::span<const IndirectDrawCommand> commands;
  std::span<const IndirectDrawArgs> args;
  int32_t firstArgs = 0;
  std::span<const IndirectVisibleInstance> visible;
  int32_t firstVisible = 0;
};

struct DrawList {
  DirectDraws direct;
  IndirectDraws indirect;
};

// The matrices a picture is drawn with: column-major, as the library's
// matrices; view space looks down -z. A camera of the kit gives both.
struct View {
  float4x4 worldToView;
  float4x4 viewToClip;
};

// One view's output of ExpandTileRangesJob and BinLightsByDepthJob. Tile
// row 0 is the bottom row of the picture, as the tiling counts rows; a
// fragment's depth bin is f(depth) * binScale + binBias with f = depth or
// log2(depth), depth being the negated view-space z.
struct LightGrid {
  int32_t tileSize = 16;  // pixels
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t maskWordCount = 0;
  std::span<const uint32_t> tileMasks;  // maskWordCount words per tile, (row * columns + column)
  int32_t binCount = 0;
  float binScale = 0;
  float binBias = 0;
  bool linearBins = false;
  std::span<const uint32_t> binWords;  // (maskWordCount + 2) words per bin
};

// Spot (type 0) and point (type 2) lights; any other type lights nothing.
// A light's bit k in the masks is its index k here.
struct Lights {
  std::span<const LightRecord> records;
  std::span<const float3> colours;  // one per record
  LightGrid grid;
};

enum class LightLoop {
  Tiled,      // each fragment visits the lights of its tile's mask AND its depth bin's mask
  AllLights,  // each fragment visits every light; the grid is not read
};

struct FrameOptions {
  LightLoop lightLoop = LightLoop::Tiled;
  bool tileOverlay = false;  // the tile grid, tiles tinted by their light count
  float3 ambient = {0.12f, 0.12f, 0.14f};
  // A directional light (sun or moon) besides the tiled ones; sunDirection
  // points towards it, a unit vector.
  float3 sunDirection = {0, 1, 0};
  float3 sunColour = {0, 0, 0};
  float4 background = {0.05f, 0.06f, 0.08f, 1.0f};
};

// RGBA, 8 bits per channel, the top row first.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;

  const uint8_t* Pixel(int32_t x, int32_t y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// One EGL context and its offscreen framebuffer; all calls come from the
// thread that created it. Failures throw std::runtime_error.
class Renderer {
 public:
  Renderer(int32_t width, int32_t height);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  int32_t Width() const;
  int32_t Height() const;
  // GL_VERSION and GL_RENDERER, e.g. "4.5 (Core Profile) Mesa 22.3.6, llvmpipe (LLVM 15.0.6, 256 bits)".
  std::string Device() const;

  void AddMesh(const MeshData& mesh);  // replaces a mesh of the same id
  void UploadTransforms(const TransformUpload& upload);
  Image Render(const View& view, const DrawList& draws, const Lights& lights, const FrameOptions& options = {});
  Image Render(const host::Camera& camera, const DrawList& draws, const Lights& lights, const FrameOptions& options = {}) {
    return Render(View{camera.WorldToView(), camera.ViewToClip()}, draws, lights, options);
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarp::renderer
