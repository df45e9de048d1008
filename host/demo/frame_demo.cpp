#include "frame_demo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "integration/draw_pipeline.h"
#include "integration/hash_maps.h"
#include "integration/light_tiling.h"
#include "png_image.h"
#include "testing/scene_fixtures.h"
#include "testing/reference_oracles.h"

namespace skarp::host {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// --- the city ------------------------------------------------------------------

// Meshes: a tower (two sub-meshes, three mesh-LOD levels), a house, a tree
// (two sub-meshes, two levels), and the three levels of the LOD-grouped
// office block.
enum : int32_t { kTower, kHouse, kTree, kOffice0, kOffice1, kOffice2, kMeshCount };
// Materials: the glass cannot be drawn indirectly, the sign material gives
// every renderer group batches of its own, the neon is unsupported by the
// host and drawn with the concrete instead.
enum : int32_t { kConcrete, kGlass, kBrick, kSign, kNeon, kMetal, kMaterialCount };
constexpr EntityId kFirstMaterialID = 500, kFirstLodGroupID = 1'000'000;
constexpr uint32_t kShadowsOn = 1u << kPackedRendererShadowShift;
constexpr uint32_t kMotionVectors = 1u << kPackedRendererMotionShift;
constexpr float kCell = 4, kBlockPitch = 12;  // two by two cells and a street
constexpr int32_t kCameraKey = 1;
constexpr float kFarPlane = 500;

struct City {
  Scene scene;
  std::vector<demo::DemoLodGroup> groups;
  std::vector<int32_t> groupLevel;      // per renderer: its level in its LOD group, or -1
  std::vector<int32_t> rendererOfSlot;  // per instance slot
  std::vector<int32_t> movingSlots;
  std::vector<float4x4> movingBase;
  int32_t mirrored = 0;
  float size = 0;
};

float4x4 Building(float x, float z, float height, bool mirrored) {
  float4x4 m = Translation(x, 0, z);
  m.c1.y = height;
  if (mirrored) m.c0.x = -1;  // a negative determinant
  return m;
}

City BuildCity(int32_t instanceCount, uint32_t seed) {
  City city;
  Scene& scene = city.scene;
  // Mesh-LOD level = 0.5 log2(pixels per bounding diameter, inverted) + bias:
  // one level per quadrupled distance, the first change a few sizes away.
  scene.meshes = {{.id = 10, .subMeshCount = 2, .lodLevels = 3, .lodSlope = 0.5f, .lodBias = 5.5f},
                  {.id = 11, .subMeshCount = 1},
                  {.id = 12, .subMeshCount = 2, .lodLevels = 2, .lodSlope = 0.5f, .lodBias = 5.0f},
                  {.id = 13}, {.id = 14}, {.id = 15}};
  const uint32_t indirect = kPackedMaterialIndirectCapable;
  scene.materials = {{.id = kFirstMaterialID + kConcrete, .packed = indirect},
                     {.id = kFirstMaterialID + kGlass, .packed = 0},
                     {.id = kFirstMaterialID + kBrick, .packed = indirect | kPackedMaterialMotionVectors},
                     {.id = kFirstMaterialID + kSign, .packed = indirect | kPackedMaterialExclusiveGroup},
                     {.id = kFirstMaterialID + kNeon, .packed = indirect},
                     {.id = kFirstMaterialID + kMetal, .packed = indirect | kPackedMaterialMeshLodCrossFade}};
  std::mt19937 random(seed);
  const auto percent = [&] { return static_cast<int32_t>(random() % 100); };
  const auto material = [&] {
    const int32_t p = percent();
    return p < 2 ? kSign : p < 5 ? kNeon : p < 20 ? kGlass : p < 50 ? kBrick : p < 60 ? kMetal : kConcrete;
  };
  const int32_t side = static_cast<int32_t>(std::ceil(std::sqrt(instanceCount / 6.0))) + 1;
  city.size = side * kBlockPitch;
  int32_t placed = 0;
  for (int32_t block = 0; placed < instanceCount; ++block) {
    const float bx = static_cast<float>(block % side) * kBlockPitch, bz = static_cast<float>(block / side) * kBlockPitch;
    const auto cellX = [&](int k) { return bx + kCell * (0.5f + static_cast<float>(k % 2)); };
    const auto cellZ = [&](int k) { return bz + kCell * (0.5f + static_cast<float>(k / 2)); };
    const int32_t remaining = instanceCount - placed;
    const auto add = [&](SceneRenderer renderer, int32_t level) {
      for (size_t k = 0; k < renderer.instances.size(); ++k) {
        city.rendererOfSlot.push_back(static_cast<int32_t>(scene.renderers.size()));
      }
      placed += static_cast<int32_t>(renderer.instances.size());
      renderer.group = static_cast<EntityId>(scene.renderers.size() + 1);
      scene.renderers.push_back(std::move(renderer));
      city.groupLevel.push_back(level);
    };
    if (percent() < 25 && remaining >= 12) {
      // An office block: three renderers, one per level of its LOD group.
      const EntityId group = kFirstLodGroupID + static_cast<EntityId>(city.groups.size());
      const float height = static_cast<float>(3 + random() % 6);
      for (int32_t level = 0; level < 3; ++level) {
        SceneRenderer r{.mesh = kOffice0 + level, .materials = {level == 0 ? kGlass : kConcrete}};
        r.packed = kShadowsOn | (1u << (kPackedRendererLodMaskShift + level));
        r.lodGroup = group;
        r.localBounds = {{0, 1, 0}, {1.5f, 1, 1.5f}};
        for (int k = 0; k < 4; ++k) r.instances.push_back(Building(cellX(k), cellZ(k), height, false));
        add(std::move(r), level);
      }
      city.groups.push_back({.id = group,
                             .referencePoint = {bx + kCell, height, bz + kCell},
                             .worldSpaceSize = 2 * kCell + height,
                             .rendererCount = 3});
      continue;
    }
    const int32_t roll = percent();
    const int32_t mesh = roll < 40 ? kHouse : roll < 70 ? kTower : kTree;
    SceneRenderer r{.mesh = mesh};
    for (int32_t s = 0; s < scene.meshes[mesh].subMeshCount; ++s) r.materials.push_back(material());
    const bool mirrored = percent() < 10, moving = mesh != kTower && percent() < 2;
    r.packed = kShadowsOn | (moving ? kMotionVectors : 0u);
    const float height = mesh == kTower ? static_cast<float>(6 + random() % 10) : mesh == kTree ? 3.0f : 2.0f;
    r.localBounds = {{0, 1, 0}, {1.5f, 1, 1.5f}};
    for (int k = 0; k < std::min(4, remaining); ++k) {
      const float4x4 m = Building(cellX(k), cellZ(k), height, mirrored);
      if (moving) {
        city.movingSlots.push_back(static_cast<int32_t>(city.rendererOfSlot.size() + k));
        city.movingBase.push_back(m);
      }
      r.instances.push_back(m);
    }
    city.mirrored += mirrored ? static_cast<int32_t>(r.instances.size()) : 0;
    add(std::move(r), -1);
  }
  return city;
}

// Vehicles drive along their street, back and forth.
float4x4 Moved(const float4x4& base, int32_t frame) {
  float4x4 m = base;
  m.c3.x += 3.0f * std::sin(0.3f * static_cast<float>(frame));
  return m;
}

// The camera flies along the city's middle, looking ahead and down.
View CameraAt(const City& city, int32_t frame) {
  const float3 position = {0.05f * city.size + 3.0f * static_cast<float>(frame), 25 + std::min(0.05f * city.size, 15.0f),
                           0.5f * city.size};
  View view = LookingAlong(position, {1, -0.3f, 0.15f});
  view.farPlane = kFarPlane;
  return view;
}

constexpr float3 kSunDirection = {0.4f, -0.8f, 0.3f};

// --- material classification -----------------------------------------------------

// The host's classification stand-in: the neon material is not supported by
// the render pipeline; the others keep their packed data. Renderers using an
// unsupported material draw with the concrete instead. Returns how many
// renderers were reassigned.
int32_t ClassifyMaterials(TestHost& host, Variant variant, BatchingState& batching, Scene& scene) {
  std::vector<EntityId> ids;
  for (const SceneMaterial& m : scene.materials) ids.push_back(m.id);
  const EntityId unsupportedID = kFirstMaterialID + kNeon;
  const auto previous = host.services.classifyMaterials;
  host.services.classifyMaterials = [&](void* a, void* b, void* c, void* d) {
    MaterialSpan* spans[] = {static_cast<MaterialSpan*>(a), static_cast<MaterialSpan*>(b),
                             static_cast<MaterialSpan*>(c), static_cast<MaterialSpan*>(d)};
    const auto* requested = static_cast<const EntityId*>(spans[0]->data);
    int32_t unsupported = 0, supported = 0;
    for (int32_t i = 0; i < spans[0]->length; ++i) {
      if (requested[i] == unsupportedID) {
        static_cast<EntityId*>(spans[1]->data)[unsupported++] = requested[i];
      } else {
        static_cast<EntityId*>(spans[2]->data)[supported] = requested[i];
        static_cast<uint32_t*>(spans[3]->data)[supported++] = scene.materials[requested[i] - kFirstMaterialID].packed;
      }
    }
    return unsupported;
  };
  HostList<EntityId> supported, unsupported;
  HostList<GPUDrivenPackedMaterialData> packed;
  const NativeArray<const EntityId> view = {ids.data(), static_cast<int32_t>(ids.size()), {kAllocatorNone, 0}};
  const bool ok = host.jobs.Guarded([&] {
    host.library.Entry<ClassifyMaterialsFn>("ClassifyMaterials", variant)(&view, &batching.batchMaterialHash, supported.Ref(),
                                                                 unsupported.Ref(), packed.Ref());
  });
  host.services.classifyMaterials = previous;
  if (!ok) throw std::runtime_error("ClassifyMaterials aborted");
  for (int32_t i = 0; i < supported.Length(); ++i) {
    if (packed[i] != scene.materials[supported[i] - kFirstMaterialID].packed) {
      throw std::runtime_error("ClassifyMaterials returned packed data the host did not give");
    }
  }
  int32_t reassigned = 0;
  for (int32_t i = 0; i < unsupported.Length(); ++i) {
    const int32_t index = unsupported[i] - kFirstMaterialID;
    for (SceneRenderer& r : scene.renderers) {
      bool uses = false;
      for (int32_t& m : r.materials) {
        if (m == index) m = kConcrete, uses = true;
      }
      reassigned += uses;
    }
  }
  return reassigned;
}

// --- per-request counts -------------------------------------------------------------

RequestCounts Count(const DrawSources& sources, const CullingTables& tables, const DrawResult& result, bool verify,
                    const std::vector<InstanceHandle>& handles) {
  RequestCounts counts;
  counts.visiblePerSplit.assign(result.splitCount, 0);
  // The split mask sits above the optional cross-fade and motion bits.
  const int shift = (result.crossFadeBit ? 1 : 0) + (result.motionBit ? 1 : 0);
  for (InstanceHandle h : handles) {
    const uint32_t mask = static_cast<uint32_t>(result.visibility[h]) >> shift;
    for (int32_t s = 0; s < result.splitCount; ++s) counts.visiblePerSplit[s] += (mask >> s) & 1;
  }
  counts.drawn = result.DrawnInstances();
  counts.directCommands = static_cast<int32_t>(result.directCommands.size());
  counts.indirectCommands = static_cast<int32_t>(result.indirectCommands.size());
  if (verify) {
    const std::vector<DrawnInstance> drawn = DrawnInstances(sources, result);
    const std::vector<DrawnInstance> reference = ReferenceDrawnInstances(sources, tables, result);
    counts.referenceDrawn = static_cast<int64_t>(reference.size());
    counts.matchesReference = result.ok && drawn == reference && static_cast<int64_t>(drawn.size()) == counts.drawn;
  }
  return counts;
}

// --- pictures ---------------------------------------------------------------------------

void WriteLightTiles(const FrameDemoResult& r, const std::string& path) {
  RgbImage image(r.tileColumns * kLightTilePixels, r.tileRows * kLightTilePixels);
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      const int32_t y = r.tileRows - 1 - row;  // the top of the view at the top of the picture
      image.FillRect(x * kLightTilePixels, y * kLightTilePixels, (x + 1) * kLightTilePixels, (y + 1) * kLightTilePixels,
                     HeatColour(r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x], r.tileMax));
    }
  }
  image.WritePng(path);
}

struct CullingPicture {
  const City& city;
  const RendererGroupArrays& arrays;
  const std::vector<InstanceHandle>& handles;
  const DrawResult& camera;
  const DrawResult& shadow;
  const View& view;
  const CullingRequest& shadowRequest;
};

void WriteCullingMap(const CullingPicture& p, const std::string& path) {
  constexpr int32_t kSize = 1024;
  const float margin = 0.05f * p.city.size, scale = kSize / (p.city.size + 2 * margin);
  const auto px = [&](float x) { return (x + margin) * scale; };
  const auto py = [&](float z) { return kSize - 1 - (z + margin) * scale; };
  RgbImage image(kSize, kSize, {16, 16, 20});
  const Rgb kLevels[] = {{80, 220, 90}, {240, 220, 60}, {240, 130, 40}};
  // Two passes: hidden instances first, so that any visible level of a
  // LOD group wins its place.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t slot = 0; slot < p.handles.size(); ++slot) {
      const InstanceHandle h = p.handles[slot];
      const float4x4& m = p.arrays.localToWorldMatrices[slot];
      const int32_t renderer = p.city.rendererOfSlot[slot];
      const bool inCamera = p.camera.visibility[h] != 0, inShadow = p.shadow.visibility[h] != 0;
      if ((pass == 1) != inCamera) continue;
      Rgb colour = inShadow ? Rgb{50, 60, 150} : Rgb{60, 60, 60};
      if (inCamera) {
        int32_t level = p.city.groupLevel[renderer];
        if (level < 0) level = p.city.scene.meshes[p.city.scene.renderers[renderer].mesh].lodLevels > 1
                                   ? p.camera.meshLods[h] & 63 : 0;
        colour = kLevels[std::min(level, 2)];
      }
      const int32_t x = static_cast<int32_t>(px(m.c3.x)), y = static_cast<int32_t>(py(m.c3.z));
      image.FillRect(x - 1, y - 1, x + 1, y + 1, colour);
    }
  }
  // The camera's frustum seen from above, and the shadow cascades' spheres.
  const Rgb kFrustum = {255, 255, 255}, kCascade = {255, 80, 200};
  const float3 eye = p.view.position;
  const float halfHeight = std::tan(p.view.fieldOfView * 0.5f * 3.14159265f / 180.0f);
  float3 corners[4];
  for (int k = 0; k < 4; ++k) {
    const float sx = k % 2 ? 1.0f : -1.0f, sy = k / 2 ? 1.0f : -1.0f;
    const float d = p.view.farPlane, h = halfHeight * d, w = h * p.view.aspect;
    corners[k] = {eye.x + d * p.view.forward.x + sx * w * p.view.right.x + sy * h * p.view.up.x, 0,
                  eye.z + d * p.view.forward.z + sx * w * p.view.right.z + sy * h * p.view.up.z};
    image.Line(px(eye.x), py(eye.z), px(corners[k].x), py(corners[k].z), kFrustum);
  }
  for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{3, 2}, std::pair{2, 0}}) {
    image.Line(px(corners[a].x), py(corners[a].z), px(corners[b].x), py(corners[b].z), kFrustum);
  }
  for (const ViewSplit& split : p.shadowRequest.splits) {
    image.Circle(px(split.boundCenter.x), py(split.boundCenter.z), split.boundRadius * scale, kCascade);
  }
  image.WritePng(path);
}

// --- frame.json --------------------------------------------------------------------

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
  }
  return escaped;
}

void WriteJson(const FrameDemoOptions& o, const FrameDemoResult& r, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  const auto list = [&](const auto& values, const char* format) {
    std::fputc('[', f);
    for (size_t i = 0; i < values.size(); ++i) std::fputs(i ? ", " : "", f), std::fprintf(f, format, values[i]);
    std::fputc(']', f);
  };
  const auto request = [&](const char* name, const RequestCounts& c, bool last) {
    std::fprintf(f, "    \"%s\": {\"visiblePerSplit\": ", name);
    list(c.visiblePerSplit, "%" PRId64);
    std::fprintf(f,
                 ", \"drawnInstances\": %lld, \"referenceDrawnInstances\": %lld, \"matchesReference\": %s, "
                 "\"directCommands\": %d, \"indirectCommands\": %d}%s\n",
                 static_cast<long long>(c.drawn), static_cast<long long>(c.referenceDrawn),
                 c.matchesReference ? "true" : "false", c.directCommands, c.indirectCommands, last ? "" : ",");
  };
  std::fprintf(f, "{\n  \"options\": {\"instances\": %d, \"lights\": %d, \"probes\": %d, \"decals\": %d, \"frames\": %d, "
               "\"threads\": %d, \"variant\": \"%s\", \"seed\": %u},\n",
               o.instances, o.lights, o.probes, o.decals, o.frames, o.threads, VariantName(o.variant), o.seed);
  std::fprintf(f, "  \"scene\": {\"instances\": %d, \"renderers\": %d, \"lodGroups\": %d, \"meshes\": %d, \"materials\": %d, "
               "\"movingInstances\": %d, \"mirroredInstances\": %d, \"renderersOffUnsupportedMaterial\": %d, "
               "\"drawInstances\": %d, \"drawBatches\": %d, \"drawRanges\": %d},\n",
               r.instanceCount, r.rendererCount, r.lodGroupCount, r.meshCount, r.materialCount, r.movingInstances,
               r.mirroredInstances, r.reassignedRenderers, r.drawInstances, r.drawBatches, r.drawRanges);
  const demo::MeshImportCounts& m = r.meshImport;
  std::fprintf(f, "  \"meshImport\": {\"vertices\": %d, \"triangles\": %d, \"skinnedVertices\": %d, \"terrainVertices\": %d, "
               "\"terrainTriangles\": %d, \"verified\": %s},\n",
               m.vertices, m.triangles, m.skinnedVertices, m.terrainVertices, m.terrainTriangles, m.verified ? "true" : "false");
  std::fprintf(f, "  \"setupMilliseconds\": {");
  for (size_t i = 0; i < r.setupMs.size(); ++i) std::fprintf(f, "%s\"%s\": %.3f", i ? ", " : "", r.setupMs[i].first.c_str(), r.setupMs[i].second);
  std::fprintf(f, "},\n  \"medianMilliseconds\": {");
  for (size_t s = 0; s < r.stageNames.size(); ++s) std::fprintf(f, "\"%s\": %.3f, ", r.stageNames[s].c_str(), r.Median(r.stageMs[s]));
  std::fprintf(f, "\"frame\": %.3f},\n  \"stageMilliseconds\": {", r.Median(r.frameMs));
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    std::fprintf(f, "%s\"%s\": ", s ? ", " : "", r.stageNames[s].c_str());
    list(r.stageMs[s], "%.3f");
  }
  std::fprintf(f, "},\n  \"frameMilliseconds\": ");
  list(r.frameMs, "%.3f");
  std::fprintf(f, ",\n  \"lastFrame\": {\n");
  request("camera", r.camera, false);
  request("shadow", r.shadow, false);
  std::fprintf(f, "    \"everyCheckedRequestMatched\": %s,\n", r.everyFrameMatched ? "true" : "false");
  std::fprintf(f, "    \"decals\": {\"drawn\": %d, \"batches\": %d, \"rebuilt\": %d},\n", r.decalsDrawn, r.decalBatches, r.decalsRebuilt);
  std::fprintf(f, "    \"uploadedTransforms\": %d, \"stoppedInstances\": %d, \"runningMeshLodTransitions\": %d, "
               "\"renderersRemovedAndReturned\": %d,\n",
               r.uploadedTransforms, r.stoppedInstances, r.runningMeshLodTransitions, r.removedRenderers);
  std::fprintf(f, "    \"lightTiles\": {\"columns\": %d, \"rows\": %d, \"min\": %d, \"mean\": %.3f, \"max\": %d}\n  },\n",
               r.tileColumns, r.tileRows, r.tileMin, r.tileMean, r.tileMax);
  std::fprintf(f, "  \"lightsPerTile\": ");  // row 0 at the bottom of the view
  list(r.tileCounts, "%d");
  std::fprintf(f, ",\n");
  std::fprintf(f, "  \"referenceCheckMilliseconds\": %.3f,\n", r.checkMs);
  std::fprintf(f, "  \"peakTrackedBytes\": %lld,\n  \"outputs\": {\"lightTiles\": \"%s\", \"culling\": \"%s\"}\n}\n",
               static_cast<long long>(r.peakBytes), Escaped(r.lightTilesPng).c_str(), Escaped(r.cullingPng).c_str());
  std::fclose(f);
}

// --- the run ---------------------------------------------------------------------------

struct Stages {
  std::vector<std::string> names;
  std::vector<std::vector<double>> ms;
  size_t Add(const std::string& name) {
    names.push_back(name);
    ms.emplace_back();
    return names.size() - 1;
  }
};

void ProgressBar(int32_t done, int32_t total) {
  constexpr int kWidth = 40;
  const int filled = total ? done * kWidth / total : kWidth;
  std::printf("\rframe %d/%d [%.*s%*s]", done, total, filled, "########################################", kWidth - filled, "");
  if (done == total) std::printf("\r%*s\r", kWidth + 24, "");
  std::fflush(stdout);
}

void Run(const FrameDemoOptions& o, FrameDemoResult& r) {
  TestHost& host = TestHost::Instance();
  const demo::StageSettings settings{o.variant, o.threads};
  std::filesystem::create_directories(o.outDir);

  // --- once ---
  auto start = Clock::now();
  r.meshImport = demo::ImportMeshes(48, 129, settings);
  r.setupMs.push_back({"mesh import", Since(start)});
  if (!r.meshImport.verified) throw std::runtime_error("the imported mesh does not match its source");

  start = Clock::now();
  City city = BuildCity(o.instances, o.seed);
  r.setupMs.push_back({"scene generation (host)", Since(start)});

  start = Clock::now();
  BatchingState batching({.registrationCapacity = 64, .variant = o.variant, .threads = o.threads});
  batching.Register(city.scene);
  r.reassignedRenderers = ClassifyMaterials(host, o.variant, batching, city.scene);
  r.setupMs.push_back({"material registration", Since(start)});

  const RendererGroupArrays arrays(city.scene);
  start = Clock::now();
  demo::EngineInstances engine(arrays, city.groups, kCameraKey, settings);
  r.setupMs.push_back({"instances, LOD groups, renderer data", Since(start)});
  const std::vector<InstanceHandle>& handles = engine.Handles();

  start = Clock::now();
  batching.CreateDrawBatches(arrays, handles);
  std::vector<int32_t> drawBatchIndices = batching.AssignDrawOffsets();
  r.setupMs.push_back({"draw batches", Since(start)});

  r.instanceCount = arrays.InstanceSlotCount();
  r.rendererCount = arrays.RendererCount();
  r.lodGroupCount = static_cast<int32_t>(city.groups.size());
  r.meshCount = static_cast<int32_t>(city.scene.meshes.size());
  r.materialCount = static_cast<int32_t>(city.scene.materials.size());
  r.movingInstances = static_cast<int32_t>(city.movingSlots.size());
  r.mirroredInstances = city.mirrored;

  // Per handle: the renderer, for removals.
  const int32_t handleCapacity = engine.Views().handleCapacity;
  std::vector<int32_t> rendererOfHandle(handleCapacity, -1);
  for (size_t slot = 0; slot < handles.size(); ++slot) rendererOfHandle[handles[slot]] = city.rendererOfSlot[slot];

  // Lights, probes and decals around the camera's path.
  std::mt19937 random(o.seed + 7);
  std::uniform_real_distribution<float> unit(0, 1);
  const View firstView = CameraAt(city, 0);
  const float pathLength = 3.0f * static_cast<float>(o.frames) + std::min(kFarPlane, city.size);
  const auto nearPath = [&](float height) {
    return float3{firstView.position.x + pathLength * unit(random), height, city.size * unit(random)};
  };
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  for (int32_t i = 0; i < o.lights; ++i) {
    const float3 p = nearPath(1 + 12 * unit(random));
    if (i % 2) lights.push_back(lighting::PointLight(p, 4 + 16 * unit(random)));
    else lights.push_back(lighting::SpotLight(p, {unit(random) - 0.5f, -1, unit(random) - 0.5f}, 6 + 20 * unit(random), 30 + 60 * unit(random)));
  }
  for (int32_t i = 0; i < o.probes; ++i) {
    probes.push_back(lighting::Probe(nearPath(5), {kBlockPitch, 6, kBlockPitch}, lighting::AxisAngle({0, 1, 0}, 6.28f * unit(random))));
  }
  const float decalWidth = std::min(city.size, 400.0f);
  demo::DecalStage decals(o.decals, {firstView.position.x, 0, firstView.position.z - 0.5f * decalWidth},
                          std::min(pathLength, city.size), decalWidth, o.seed + 11, settings);

  UnsafeParallelHashMap batchIDHash = CreateBatchIDHash();
  DrawPipeline pipeline({.variant = o.variant, .threads = o.threads});

  Stages stages;
  const size_t sTransforms = stages.Add("transforms, moved bits"), sLodGroups = stages.Add("LOD group transforms"),
               sMeshLods = stages.Add("mesh-LOD transitions"), sCamera = stages.Add("camera request"),
               sShadow = stages.Add("shadow request (4 cascades)");
  const size_t sSetup = stages.Add("draw: culling set-up"), sCulling = stages.Add("draw: culling"),
               sFill = stages.Add("draw: batch instance handles"), sBins = stages.Add("draw: draw bins"),
               sLayout = stages.Add("draw: output layout"), sEmission = stages.Add("draw: command emission");
  const size_t sLights = stages.Add("light tiling"), sDecals = stages.Add("decals"),
               sRemoval = stages.Add("renderer removal and return");

  try {
    for (int32_t frame = 0; frame < o.frames; ++frame) {
      const bool last = frame + 1 == o.frames;
      const auto frameStart = Clock::now();
      std::vector<double> ms(stages.names.size(), 0);

      start = Clock::now();
      const int32_t stopped = engine.AdvanceMovedBits();
      // Every fourth vehicle waits at a light in turn, and stops moving.
      std::vector<int32_t> movedSlots;
      std::vector<float4x4> moved;
      for (size_t k = 0; k < city.movingSlots.size(); ++k) {
        if ((k + frame) % 4 == 0) continue;
        movedSlots.push_back(city.movingSlots[k]);
        moved.push_back(Moved(city.movingBase[k], frame));
      }
      const int32_t uploaded = engine.UploadTransforms(movedSlots, moved);
      ms[sTransforms] = Since(start);

      start = Clock::now();
      std::vector<demo::DemoLodGroup> rescaled;
      for (size_t g = frame % 16; g < city.groups.size(); g += 16) rescaled.push_back(city.groups[g]);
      engine.UpdateLodGroupTransforms(rescaled);
      ms[sLodGroups] = Since(start);

      start = Clock::now();
      engine.AdvanceMeshLodTransitions(1.0f / 60.0f);
      ms[sMeshLods] = Since(start);

      const View view = CameraAt(city, frame);
      CullingRequest cameraRequest = CameraRequest(view);
      CullingRequest shadowRequest = DirectionalShadowRequest(view, kSunDirection);
      const demo::EngineTableViews v = engine.Views();
      const CullingTables tables = {v.instances, v.shared, v.lodGroups, v.storedMeshLods, v.meshLodTransitions,
                                     v.rowCount, v.handleCapacity};
      DrawSources sources = SourcesOf(batching, drawBatchIndices, &batchIDHash);
      // GPU instance indices: every standard handle's slot first, the alternate kind after them.
      sources.kindBaseIndices = {0, (v.handleCapacity + 1) / 2};
      pipeline.ResetIndirect();
      start = Clock::now();
      const DrawResult camera = pipeline.Run(
          sources, tables, cameraRequest, {.adjustCulling = [](CullingJobData& data) { data.trackMeshLodTransitions = 1; }});
      ms[sCamera] = Since(start);
      start = Clock::now();
      const DrawResult shadow = pipeline.Run(sources, tables, shadowRequest, {.crossFadeBit = false});
      ms[sShadow] = Since(start);
      if (!camera.ok || !shadow.ok) throw std::runtime_error("a kernel of the draw pipeline aborted");
      for (const DrawResult* result : {&camera, &shadow}) {
        const DrawStageTimes& t = result->times;
        ms[sSetup] += t.setup, ms[sCulling] += t.culling, ms[sFill] += t.fill;
        ms[sBins] += t.bins, ms[sLayout] += t.layout, ms[sEmission] += t.emission;
      }
      // The checks against the reference are not part of the frame's time.
      const auto checkStart = Clock::now();
      const bool verify = last || o.verifyEveryFrame;
      r.camera = Count(sources, tables, camera, verify, handles);
      r.shadow = Count(sources, tables, shadow, verify, handles);
      const double checkMs = Since(checkStart);
      r.checkMs += checkMs;
      if (verify) r.everyFrameMatched = r.everyFrameMatched && r.camera.matchesReference && r.shadow.matchesReference;

      start = Clock::now();
      lighting::Camera lightingCamera{.worldToView = lighting::LookAlong(view.position, view.forward),
                                      .verticalFieldOfViewDegrees = view.fieldOfView,
                                      .near = view.nearPlane,
                                      .far = view.farPlane};
      lighting::Frame lightFrame({lightingCamera}, lighting::FrameSettings{}, lights, probes);
      lightFrame.Run(o.variant, o.threads);
      ms[sLights] = Since(start);

      start = Clock::now();
      const demo::DecalStage::FrameCounts decalCounts = decals.Frame(frame, view.position);
      ms[sDecals] = Since(start);

      // A few renderers leave draw batching (streamed out) and come back.
      start = Clock::now();
      std::vector<int32_t> chosen;
      for (int32_t k = 0; k < 8 && k < r.rendererCount; ++k) {
        const int32_t renderer = static_cast<int32_t>((frame * 7919ll + k * 104729ll) % r.rendererCount);
        if (std::find(chosen.begin(), chosen.end(), renderer) == chosen.end()) chosen.push_back(renderer);
      }
      std::vector<int32_t> positions;
      for (int32_t p = 0; p < batching.drawInstances.Length(); ++p) {
        const int32_t renderer = rendererOfHandle[batching.drawInstances[p].instance];
        if (std::find(chosen.begin(), chosen.end(), renderer) != chosen.end()) positions.push_back(p);
      }
      batching.RemoveDrawInstanceIndices(positions);
      Scene returning{city.scene.meshes, city.scene.materials, {}};
      std::vector<InstanceHandle> returningHandles;
      for (int32_t renderer : chosen) {
        returning.renderers.push_back(city.scene.renderers[renderer]);
        const int32_t first = arrays.instancesOffset[renderer];
        for (int32_t i = 0; i < arrays.instancesCount[renderer]; ++i) returningHandles.push_back(handles[first + i]);
      }
      batching.CreateDrawBatches(RendererGroupArrays(returning), returningHandles);
      drawBatchIndices = batching.AssignDrawOffsets();
      ms[sRemoval] = Since(start);

      for (size_t s = 0; s < ms.size(); ++s) stages.ms[s].push_back(ms[s]);
      r.frameMs.push_back(Since(frameStart) - checkMs);
      if (o.progress) ProgressBar(frame + 1, o.frames);

      if (!last) continue;
      r.uploadedTransforms = uploaded;
      r.stoppedInstances = stopped;
      r.runningMeshLodTransitions = engine.RunningMeshLodTransitions();
      r.removedRenderers = static_cast<int32_t>(chosen.size());
      r.decalsDrawn = decalCounts.drawn, r.decalBatches = decalCounts.batches, r.decalsRebuilt = decalCounts.rebuilt;
      r.drawInstances = batching.drawInstances.Length();
      r.drawBatches = batching.drawBatches.Length();
      r.drawRanges = batching.drawRanges.Length();

      // Items per tile from the tiling's row and column ranges, and from the masks.
      r.tileColumns = lightFrame.Columns(), r.tileRows = lightFrame.Rows();
      r.tileCounts.assign(static_cast<size_t>(r.tileColumns) * r.tileRows, 0);
      r.tileMaskPopcounts.assign(r.tileCounts.size(), 0);
      for (int32_t item = 0; item < lightFrame.ItemsPerView(); ++item) {
        const TileRange rows = lightFrame.RowRange(0, item);
        for (int32_t row = std::max<int32_t>(rows.start, 0); row <= std::min<int32_t>(rows.end, r.tileRows - 1); ++row) {
          const TileRange columns = lightFrame.ColumnRange(0, item, row);
          for (int32_t x = std::max<int32_t>(columns.start, 0); x <= std::min<int32_t>(columns.end, r.tileColumns - 1); ++x) {
            ++r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x];
          }
        }
      }
      int64_t total = 0;
      for (int32_t row = 0; row < r.tileRows; ++row) {
        for (int32_t x = 0; x < r.tileColumns; ++x) {
          int32_t count = 0;
          const uint32_t* mask = lightFrame.TileMask(0, row, x);
          for (int32_t w = 0; w < lightFrame.MaskWordCount(); ++w) count += __builtin_popcount(mask[w]);
          r.tileMaskPopcounts[static_cast<size_t>(row) * r.tileColumns + x] = count;
        }
      }
      for (int32_t count : r.tileCounts) total += count;
      r.tileMin = *std::min_element(r.tileCounts.begin(), r.tileCounts.end());
      r.tileMax = *std::max_element(r.tileCounts.begin(), r.tileCounts.end());
      r.tileMean = static_cast<double>(total) / static_cast<double>(r.tileCounts.size());

      r.lightTilesPng = (std::filesystem::path(o.outDir) / "light-tiles.png").string();
      r.cullingPng = (std::filesystem::path(o.outDir) / "culling.png").string();
      WriteLightTiles(r, r.lightTilesPng);
      WriteCullingMap({city, arrays, handles, camera, shadow, view, shadowRequest}, r.cullingPng);
    }
  } catch (...) {
    DisposeParallelHashMap(batchIDHash);
    throw;
  }
  DisposeParallelHashMap(batchIDHash);
  r.stageNames = stages.names;
  r.stageMs = stages.ms;
}

}  // namespace

double FrameDemoResult::Median(const std::vector<double>& values) const {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

FrameDemoResult RunFrameDemo(const FrameDemoOptions& options) {
  TestHost& host = TestHost::Instance();
  FrameDemoResult result;
  result.liveAllocationsBefore = host.memory.LiveAllocations();
  try {
    Run(options, result);
    result.ok = true;
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  const std::vector<AbortRecord> aborts = host.messages.TakeAborts();
  if (result.ok && !aborts.empty()) {
    result.ok = false;
    result.error = "the library aborted: " + aborts.front().message;
  }
  result.liveAllocationsAfter = host.memory.LiveAllocations();
  result.peakBytes = host.memory.PeakBytes();
  if (result.ok) {
    result.frameJson = (std::filesystem::path(options.outDir) / "frame.json").string();
    try {
      WriteJson(options, result, result.frameJson);
    } catch (const std::exception& error) {
      result.ok = false;
      result.error = error.what();
    }
  }
  return result;
}

// --- the command -----------------------------------------------------------------------

namespace {

bool Number(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (!*text || *end || errno || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "skarp-host frame: %s\n", message.c_str());
  return 2;
}

void PrintResult(const FrameDemoOptions& o, const FrameDemoResult& r) {
  std::printf("city: %d instances in %d renderers (%d LOD groups), %d meshes, %d materials; %d moving, %d mirrored, "
              "%d renderers off the unsupported material\n",
              r.instanceCount, r.rendererCount, r.lodGroupCount, r.meshCount, r.materialCount, r.movingInstances,
              r.mirroredInstances, r.reassignedRenderers);
  std::printf("draw batching: %d draw instances, %d batches, %d ranges\n", r.drawInstances, r.drawBatches, r.drawRanges);
  std::printf("mesh import: %d vertices, %d triangles, terrain %d vertices %d triangles%s\n", r.meshImport.vertices,
              r.meshImport.triangles, r.meshImport.terrainVertices, r.meshImport.terrainTriangles,
              r.meshImport.verified ? ", verified" : ", MISMATCH");
  const Variant ran = o.variant == Variant::Dispatch ? TestHost::Instance().library.SelectedVariant() : o.variant;
  std::printf("%d frames, %d threads, variant %s%s\n\n", o.frames, o.threads, VariantName(ran),
              o.variant == Variant::Dispatch ? " (auto)" : "");
  std::printf("%-36s %10s\n", "once", "ms");
  for (const auto& [name, ms] : r.setupMs) std::printf("%-36s %10.2f\n", name.c_str(), ms);
  std::printf("\n%-36s %10s %10s %10s\n", "per frame", "median ms", "min ms", "max ms");
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    const auto& v = r.stageMs[s];
    const std::string& name = r.stageNames[s];
    const std::string shown = name.rfind("draw: ", 0) == 0 ? "  " + name.substr(6) : name;  // parts of both requests
    std::printf("%-36s %10.2f %10.2f %10.2f\n", shown.c_str(), r.Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  }
  std::printf("%-36s %10.2f %10.2f %10.2f\n\n", "frame", r.Median(r.frameMs),
              *std::min_element(r.frameMs.begin(), r.frameMs.end()), *std::max_element(r.frameMs.begin(), r.frameMs.end()));
  const auto request = [](const char* name, const RequestCounts& c) {
    std::printf("%-7s visible per split:", name);
    for (int64_t n : c.visiblePerSplit) std::printf(" %lld", static_cast<long long>(n));
    std::printf("; drawn %lld (reference %lld, %s); %d direct, %d indirect commands\n", static_cast<long long>(c.drawn),
                static_cast<long long>(c.referenceDrawn), c.matchesReference ? "agrees" : "DIFFERS", c.directCommands,
                c.indirectCommands);
  };
  std::printf("last frame:\n");
  request("camera", r.camera);
  request("shadow", r.shadow);
  std::printf("decals: %d drawn in %d batches, %d rebuilt\n", r.decalsDrawn, r.decalBatches, r.decalsRebuilt);
  std::printf("transforms: %d uploaded, %d stopped moving; %d mesh-LOD transitions running; %d renderers removed and returned\n",
              r.uploadedTransforms, r.stoppedInstances, r.runningMeshLodTransitions, r.removedRenderers);
  std::printf("lights per tile (%d x %d tiles): min %d, mean %.2f, max %d\n", r.tileColumns, r.tileRows, r.tileMin,
              r.tileMean, r.tileMax);
  std::printf("peak tracked memory: %.1f MiB; checks against the reference took %.0f ms (not in the frame times)\n",
              static_cast<double>(r.peakBytes) / (1 << 20), r.checkMs);
  std::printf("wrote %s, %s, %s\n", r.lightTilesPng.c_str(), r.cullingPng.c_str(), r.frameJson.c_str());
}

}  // namespace

int RunFrameDemoCommand(TestHost& host, int argc, char** argv) {
  FrameDemoOptions o;
  struct Flag {
    const char* name;
    long long low, high;
    std::function<void(long long)> set;
  };
  const Flag flags[] = {
      {"--instances", 1, 1 << 24, [&](long long v) { o.instances = static_cast<int32_t>(v); }},
      {"--lights", 0, 16384, [&](long long v) { o.lights = static_cast<int32_t>(v); }},
      {"--probes", 0, 16384, [&](long long v) { o.probes = static_cast<int32_t>(v); }},
      {"--decals", 0, 1 << 22, [&](long long v) { o.decals = static_cast<int32_t>(v); }},
      {"--frames", 1, 100000, [&](long long v) { o.frames = static_cast<int32_t>(v); }},
      {"--threads", 1, host::kThreadIndexCount, [&](long long v) { o.threads = static_cast<int>(v); }},
      {"--seed", 0, 0xFFFFFFFFll, [&](long long v) { o.seed = static_cast<uint32_t>(v); }},
  };
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : flags) flag = arg == f.name ? &f : flag;
    if (!flag && arg != "--variant" && arg != "--out") return Fail("unknown flag '" + arg + "'");
    if (i + 1 >= argc) return Fail("missing value after " + arg);
    const char* value = argv[++i];
    if (arg == "--variant") {
      if (!std::strcmp(value, "auto")) o.variant = Variant::Dispatch;
      else if (!std::strcmp(value, "sse2")) o.variant = Variant::Sse2;
      else if (!std::strcmp(value, "avx2")) o.variant = Variant::Avx2;
      else return Fail(std::string("--variant must be sse2, avx2 or auto, not '") + value + "'");
      continue;
    }
    if (arg == "--out") {
      if (!*value) return Fail("--out needs a directory");
      o.outDir = value;
      continue;
    }
    long long number = 0;
    if (!Number(value, flag->low, flag->high, &number)) {
      return Fail(arg + " takes a whole number from " + std::to_string(flag->low) + " to " + std::to_string(flag->high) +
                  ", not '" + value + "'");
    }
    flag->set(number);
  }
  if (o.lights + o.probes > 32768) return Fail("--lights and --probes may come to at most 32768 together");
  if (o.variant == Variant::Avx2 && !host.library.Avx2Supported()) return Fail("this processor cannot run the avx2 variant");
  o.progress = isatty(STDOUT_FILENO);
  const FrameDemoResult result = RunFrameDemo(o);
  if (!result.ok) {
    std::fprintf(stderr, "skarp-host frame: %s\n", result.error.c_str());
    return 1;
  }
  PrintResult(o, result);
  const bool agreed = result.everyFrameMatched && result.camera.matchesReference && result.shadow.matchesReference;
  if (!agreed) std::fprintf(stderr, "skarp-host frame: the drawn instances differ from the reference\n");
  return agreed ? 0 : 1;
}

}  // namespace skarp::host
