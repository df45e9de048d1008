// Pictures as oracles. A small city (the frame demo's, its meshes as the
// demo's import converts them) goes through the reference host's draw
// pipeline and light tiling under each variant; the OpenGL renderer draws
// the results on llvmpipe, and each picture is compared pixel for pixel
// with one drawn from a reference that shares nothing with the kernels
// under test, so that the GPU's clipping and rasterisation are the judge:
// - culling: the camera request's commands draw the picture that every
//   instance the LOD rules keep draws, at the level they choose, with no
//   frustum test at all (the GPU clips): a visible instance wrongly culled
//   is a differing pixel;
// - light tiling: each tile's light list shades as every light does (a
//   light adds exactly zero beyond its reach, and both loops visit lights
//   in index order);
// - a request's indirect output draws what its direct output draws;
// and planted faults (a visible instance's visibility byte cleared, a
// light removed from one tile) must show. The city's instances keep apart:
// no two of them share a surface, so no depth tie makes a picture depend
// on draw order.
//
// Without a headless OpenGL context every test here fails with the reason
// and the packages to install; none passes or is skipped.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "demo/city.h"
#include "demo/city_meshes.h"
#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "integration/light_tiling.h"
#include "picture_support.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "testing/reference_oracles.h"
#include "renderer/kit_inputs.h"
#include "testing/scene_fixtures.h"

namespace skarp::test {
namespace {

namespace demo = host::demo;
namespace lighting = host::lighting;
using host::DrawResult;
using renderer::Image;
using renderer::LightLoop;

constexpr int32_t kWidth = 480, kHeight = 270, kTileSize = 16;  // 30 x 17 tiles, the top row cut
constexpr int32_t kInstances = 800;

// A request with the camera's view and LOD metrics but no culling plane.
host::CullingRequest WithoutFrustum(const host::Camera& view) {
  host::CullingRequest request = host::CameraRequest(view);
  request.planes.clear();
  request.splits[0].planeCount = 0;
  return request;
}

// Lamps over the city, a third of them spots.
std::vector<LightRecord> Lamps(float citySize) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<LightRecord> lights;
  for (int32_t i = 0; i < 60; ++i) {
    const float3 at = {citySize * unit(random), 2 + 6 * unit(random), citySize * unit(random)};
    if (i % 3 == 2) {
      lights.push_back(lighting::SpotLight(at, {unit(random) - 0.5f, -1, unit(random) - 0.5f}, 8 + 10 * unit(random),
                                           40 + 60 * unit(random)));
    } else {
      lights.push_back(lighting::PointLight(at, 6 + 10 * unit(random)));
    }
  }
  return lights;
}

// Probes: the masks' items after the lights, which shade nothing.
std::vector<ProbeRecord> Probes(float citySize) {
  std::mt19937 random(6);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<ProbeRecord> probes;
  for (int32_t i = 0; i < 16; ++i) probes.push_back(lighting::Probe({citySize * unit(random), 4, citySize * unit(random)}, {6, 4, 6}));
  return probes;
}

// The city as the frame demo sets it up, drawn by its own renderer; the
// renderer comes first, so that a machine without a context fails at once.
struct PictureCity {
  explicit PictureCity(Variant variant)
      : renderer(kWidth, kHeight),
        settings{variant, 2},
        import(demo::ImportMeshes(settings)),
        city(demo::BuildCity(kInstances, 3, import.meshes)),
        arrays(city.scene),
        batching({.registrationCapacity = 64, .variant = variant}),
        engine({.instances = arrays.InstanceSlotCount(),
                .sharedInstances = arrays.RendererCount(),
                .cameraKeys = {demo::kCameraKey},
                .variant = variant}),
        batchIDs(host::CreateBatchIDHash()),
        pipeline({.variant = variant}),
        view(demo::CameraAt(city, 12)),  // inside the city: much of it behind and beside the view
        tiling({host::lighting::TilingViewOf(view)}, {.width = kWidth, .height = kHeight, .tileSize = kTileSize},
               Lamps(city.size), Probes(city.size)) {
    tiling.Run(variant);
    engine.AddLodGroups(city.groups);
    handles = engine.AddRenderers(arrays);
    batching.Register(city.scene);
    batching.CreateDrawBatches(arrays, handles);
    drawBatchIndices = batching.AssignDrawOffsets();
    sources = host::SourcesOf(batching, drawBatchIndices, &batchIDs.Map());
    sources.kindBaseIndices = {0, (engine.Tables().handleCapacity + 1) / 2};
    for (size_t k = 0; k < import.meshes.size(); ++k) renderer.AddMesh(import.meshes[k].Data(host::RegisteredMeshID(k)));
    host::TransformUploadList uploads;
    engine.UploadTransforms(handles, arrays.localToWorldMatrices, uploads, true);
    renderer.UploadTransforms(renderer::TransformUploadOf(uploads, sources.kindBaseIndices));
    std::uniform_real_distribution<float> unit(0.3f, 0.9f);
    std::mt19937 random(9);
    for (size_t i = 0; i < tiling.lights.size(); ++i) colours.push_back({unit(random), unit(random), unit(random)});
  }

  // The shared indirect buffers are never reset here: every request keeps
  // its own slice, so an earlier result can still be drawn.
  DrawResult Run(host::CullingRequest request, const host::DrawRequestOptions& options = {}) {
    DrawResult result = pipeline.Run(sources, engine.Tables(), request, options);
    if (!result.ok) throw std::runtime_error("a kernel of the draw pipeline aborted");
    return result;
  }
  DrawResult Camera(const host::DrawRequestOptions& options = {}) { return Run(host::CameraRequest(view), options); }

  renderer::Lights Lights() const { return renderer::LightsOf(tiling, kTileSize, colours); }
  Image Draw(const renderer::DrawList& draws, const renderer::Lights& lights, LightLoop loop) {
    return renderer.Render(view, draws, lights, {.lightLoop = loop, .ambient = {0.25f, 0.25f, 0.28f}});
  }
  Image Draw(const DrawResult& result, LightLoop loop = LightLoop::AllLights) {
    return Draw(renderer::DrawListOf(result), Lights(), loop);
  }

  renderer::Renderer renderer;
  demo::StageSettings settings;
  demo::MeshImport import;
  demo::City city;
  host::RendererGroupArrays arrays;
  host::BatchingState batching;
  host::InstanceWorld engine;
  std::vector<InstanceHandle> handles;  // per instance slot
  host::OwnedParallelHashMap batchIDs;
  host::DrawPipeline pipeline;
  host::Camera view;
  lighting::LightTiling tiling;
  std::vector<int32_t> drawBatchIndices;
  host::DrawSources sources;
  std::vector<float3> colours;
};

// Every instance the LOD rules keep, read from a culling run without
// planes by the straightforward reference (never by the emission kernel):
// one direct command per instance, in handle order.
struct EveryKeptInstance {
  std::vector<DirectDrawCommand> commands;
  std::vector<int32_t> visible;

  EveryKeptInstance(const PictureCity& c, const DrawResult& withoutFrustum) {
    const UnsafeList<DrawBatch>& batches = *c.sources.drawBatches.list;
    for (const host::DrawnInstance& d : host::ReferenceDrawnInstances(c.sources, c.engine.Tables(), withoutFrustum)) {
      const DrawKey& key = batches.data[d.batch].key;
      DirectDrawCommand command{};
      command.flags = d.flags;
      command.meshID = key.meshID;
      command.subMeshIndex = static_cast<uint16_t>(key.subMeshIndex);
      command.meshLod = key.meshLod < 0 ? 0xFFFF : static_cast<uint16_t>(key.meshLod);
      command.visibleOffset = static_cast<int32_t>(visible.size());
      command.visibleCount = 1;
      commands.push_back(command);
      visible.push_back(d.gpuWord);
    }
  }
  renderer::DrawList Draws() const { return {.direct = {commands, visible}}; }
};

// A building the camera sees near the middle of the picture, the nearest
// such: nothing stands in front of it.
InstanceHandle VisibleBuilding(const PictureCity& c, const DrawResult& camera) {
  const renderer::View v = {c.view.WorldToView(), c.view.ViewToClip()};
  const auto transform = [](const float4x4& m, float4 p) {
    return float4{m.c0.x * p.x + m.c1.x * p.y + m.c2.x * p.z + m.c3.x * p.w,
                  m.c0.y * p.x + m.c1.y * p.y + m.c2.y * p.z + m.c3.y * p.w,
                  m.c0.z * p.x + m.c1.z * p.y + m.c2.z * p.z + m.c3.z * p.w,
                  m.c0.w * p.x + m.c1.w * p.y + m.c2.w * p.z + m.c3.w * p.w};
  };
  InstanceHandle best = -1;
  float nearest = INFINITY;
  for (size_t slot = 0; slot < c.handles.size(); ++slot) {
    const InstanceHandle h = c.handles[slot];
    if (camera.visibility[h] == 0 || c.city.scene.renderers[c.city.rendererOfSlot[slot]].mesh == demo::kTerrain) continue;
    const float4 at = c.arrays.localToWorldMatrices[slot].c3;
    const float4 clip = transform(v.viewToClip, transform(v.worldToView, {at.x, at.y + 1, at.z, 1}));
    if (clip.w <= 0 || std::fabs(clip.x) > 0.6f * clip.w || std::fabs(clip.y) > 0.6f * clip.w) continue;
    if (clip.w < nearest) nearest = clip.w, best = h;
  }
  return best;
}

// A light, and a tile in which it lights a pixel of the picture.
struct LitTile {
  int32_t light = -1, column = -1, row = -1;
};

LitTile FindLitTile(PictureCity& c, const DrawResult& camera) {
  const renderer::DrawList draws = renderer::DrawListOf(camera);
  const Image unlit = c.Draw(draws, {}, LightLoop::AllLights);
  for (int32_t k = 0; k < static_cast<int32_t>(c.tiling.lights.size()); ++k) {
    const renderer::Lights one = {std::span(&c.tiling.lights[k], 1), std::span(&c.colours[k], 1), {}};
    const Difference lit = Compare(unlit, c.Draw(draws, one, LightLoop::AllLights));
    if (lit.pixels > 0) return {k, lit.firstX / kTileSize, (kHeight - 1 - lit.firstY) / kTileSize};
  }
  return {};
}

using PictureOracleTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(PictureOracleTest);

struct PictureCase {
  const char* name;
  std::function<Image()> drawn, oracle;
  bool same;
};

TEST_P(PictureOracleTest, CullingTilingAndIndirectOutputAgreeWithTheirReferences) {
  PictureCity c(GetParam());
  const DrawResult camera = c.Camera();
  const DrawResult withoutFrustum = c.Run(WithoutFrustum(c.view), {.indirect = false});
  const EveryKeptInstance kept(c, withoutFrustum);
  // The comparisons mean something: the camera draws much of the picture,
  // both directly and indirectly, yet culls many of the kept instances;
  // the lights light much of it, and each tile lists few of them.
  const Image picture = c.Draw(camera);
  const Image empty = c.Draw(DrawResult{});
  ASSERT_GT(Compare(empty, picture).pixels, kWidth * kHeight / 3);
  ASSERT_GT(camera.directCommands.size(), 0u);
  ASSERT_GT(camera.indirectCommands.size(), 0u);
  ASSERT_LT(camera.DrawnInstances() * 3, static_cast<int64_t>(kept.visible.size()) * 2) << "the frustum culls little";
  EXPECT_GT(Compare(c.Draw(renderer::DrawListOf(camera), {}, LightLoop::AllLights), picture).pixels, kWidth * kHeight / 10);
  int64_t listed = 0;
  for (uint32_t word : c.Lights().grid.tileMasks) listed += __builtin_popcount(word);
  EXPECT_LT(listed * 4, int64_t{c.tiling.Columns()} * c.tiling.Rows() * c.tiling.ItemsPerView());

  const InstanceHandle victim = VisibleBuilding(c, camera);
  ASSERT_GE(victim, 0);
  const LitTile lit = FindLitTile(c, camera);
  ASSERT_GE(lit.light, 0);
  const std::vector<PictureCase> cases = {
      {"the camera's commands, every instance the LOD rules keep", [&] { return picture; },
       [&] { return c.Draw(kept.Draws(), c.Lights(), LightLoop::AllLights); }, true},
      {"a visible instance's visibility byte cleared", [&] {
         return c.Draw(c.Camera({.adjustVisibility = [&](std::span<uint8_t> visibility) { visibility[victim] = 0; }}));
       }, [&] { return c.Draw(kept.Draws(), c.Lights(), LightLoop::AllLights); }, false},
      {"each tile's lights, every light", [&] { return c.Draw(camera, LightLoop::Tiled); }, [&] { return picture; }, true},
      {"a light removed from one tile it lights", [&] {
         renderer::Lights lights = c.Lights();
         std::vector<uint32_t> masks(lights.grid.tileMasks.begin(), lights.grid.tileMasks.end());
         uint32_t& word = masks[(lit.row * c.tiling.Columns() + lit.column) * c.tiling.MaskWordCount() + lit.light / 32];
         EXPECT_NE(word & (1u << lit.light % 32), 0u) << "the tile does not list a light that lights it";
         word &= ~(1u << lit.light % 32);
         lights.grid.tileMasks = masks;
         return c.Draw(renderer::DrawListOf(camera), lights, LightLoop::Tiled);
       }, [&] { return picture; }, false},
      {"indirect and direct output of one request", [&] { return picture; },
       [&] { return c.Draw(c.Camera({.indirect = false})); }, true},
  };
  for (const PictureCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    const Difference difference = Compare(pc.drawn(), pc.oracle());
    if (pc.same) {
      EXPECT_EQ(difference.pixels, 0) << Describe(difference);
    } else {
      EXPECT_GT(difference.pixels, 0) << "the planted fault does not show";
    }
  }
}

// Without Mesa's EGL (here: no EGL vendor to load) the renderer cannot
// start, and says which packages to install; the picture tests fail with
// that message (gtest reports the exception) rather than pass or skip.
TEST(PictureOracleContext, WithoutEglTheRendererFailsNamingThePackages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1);
        try {
          renderer::Renderer renderer(16, 16);
        } catch (const std::runtime_error& error) {
          std::fprintf(stderr, "%s\n", error.what());
          std::_Exit(1);  // no exit handlers: the driver's state is of no interest here
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "install libegl-mesa0, libgl1-mesa-dri, libegl-dev and libepoxy-dev");
}

}  // namespace
}  // namespace skarp::test
