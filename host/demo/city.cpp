/*
 * Generates the demo's city and everything that depends on its layout. BuildCity lists meshes and
 * materials, lays the ground, then walks the grid block by block, handing each finished renderer
 * to one helper that numbers its instances into slots. City and lights both come from seeded
 * generators, so the order of the draws is part of the result. Moved and CameraAt keep no state
 * between frames, and PlaceLights starts from CameraAt to follow the same path. ClassifyMaterials
 * changes the renderers of a finished scene, so it runs after BuildCity.
 */
#include "city.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "integration/array_view.h"
#include "integration/entries.h"
#include "integration/job_runner.h"
#include "integration/light_tiling.h"
#include "integration/vector_operations.h"

namespace skarp::host::demo {

namespace {

// Materials: the glass cannot be drawn indirectly, the sign material gives
// every renderer group batches of its own, the neon is unsupported by the
// host and drawn with the concrete instead; the ground is the terrain's.
enum : int32_t { kConcrete, kGlass, kBrick, kSign, kNeon, kMetal, kGround, kMaterialCount };
// A material's id minus kFirstMaterialID is its index in scene.materials: 502 is entry 2, kBrick.
constexpr EntityId kFirstMaterialID = 500, kFirstLodGroupID = 1'000'000;
constexpr uint32_t kShadowsOn = 1u << kPackedRendererShadowShift;
constexpr uint32_t kMotionVectors = 1u << kPackedRendererMotionShift;
constexpr float kCell = 4;
constexpr int32_t kAssetBlockPercent = 30;  // of the blocks, with real models given

// The height is a vertical scale, not a length: BuildCity gives these renderers local bounds 2
// units high, so 6 makes a building 12 units tall.
float4x4 Building(float x, float z, float height, bool mirrored) {
  float4x4 m = Translation(x, 0, z);
  m.c1.y = height;
  if (mirrored) m.c0.x = -1;  // a negative determinant
  return m;
}

// The host's side of ClassifyMaterials: requested ids in, unsupported ids,
// supported ids and their packed data out; returns the unsupported count.
int32_t AnswerClassification(const Scene& scene, void* requestedSpan, void* unsupportedSpan, void* supportedSpan,
                             void* packedSpan) {
  // Requested ids must come from scene.materials, because the packed data is looked up by index.
  // Supported ids and their packed data are written at the same position, so the two spans stay
  // parallel.
  const auto* requestedIds = static_cast<const MaterialSpan*>(requestedSpan);
  const auto* requested = static_cast<const EntityId*>(requestedIds->data);
  auto* unsupportedIds = static_cast<EntityId*>(static_cast<MaterialSpan*>(unsupportedSpan)->data);
  auto* supportedIds = static_cast<EntityId*>(static_cast<MaterialSpan*>(supportedSpan)->data);
  auto* packed = static_cast<uint32_t*>(static_cast<MaterialSpan*>(packedSpan)->data);
  int32_t unsupported = 0, supported = 0;
  for (int32_t i = 0; i < requestedIds->length; ++i) {
    if (requested[i] == kFirstMaterialID + kNeon) {
      unsupportedIds[unsupported++] = requested[i];
    } else {
      supportedIds[supported] = requested[i];
      packed[supported++] = scene.materials[requested[i] - kFirstMaterialID].packed;
    }
  }
  return unsupported;
}

// Renderers using the material draw with the concrete instead; returns how
// many renderers changed.
int32_t DrawWithConcrete(Scene& scene, int32_t material) {
  int32_t changed = 0;
  for (SceneRenderer& r : scene.renderers) {
    bool uses = false;
    for (int32_t& m : r.materials) {
      if (m == material) m = kConcrete, uses = true;
    }
    // A renderer counts once, even when several of its sub-meshes used the material.
    changed += uses;
  }
  return changed;
}

}  // namespace

City BuildCity(int32_t instanceCount, uint32_t seed, const std::vector<ConvertedMesh>& meshes, const CityAssets& assets) {
  City city;
  Scene& scene = city.scene;
  if (meshes.size() < kCityMeshCount) throw std::invalid_argument("the city needs every one of its meshes");
  // Models may only use meshes that follow the city's own, and their indices must lie inside the
  // list, since the placement below indexes it directly.
  for (const CityAsset& asset : assets.models) {
    for (const CityAsset::Part& part : asset.parts) {
      if (part.mesh < kCityMeshCount || static_cast<size_t>(part.mesh) >= meshes.size()) {
        throw std::invalid_argument("a real model's mesh is not among the city's meshes");
      }
    }
  }
  // Sub-meshes, levels and descriptors as imported. Mesh-LOD level =
  // 0.5 log2(pixels per bounding diameter, inverted) + bias: one level per
  // quadrupled distance, the first change a few sizes away.
  for (const ConvertedMesh& m : meshes) {
    scene.meshes.push_back({.id = m.id, .subMeshCount = m.subMeshCount, .lodLevels = m.lodLevels,
                            .descriptors = m.descriptors});
  }
  // By the formula above the tower leaves its finest level at 512 pixels, as 0.5 * log2(1/512) +
  // 5.5 = 1, and the tree at 256.
  scene.meshes[kTower].lodSlope = 0.5f, scene.meshes[kTower].lodBias = 5.5f;
  scene.meshes[kTree].lodSlope = 0.5f, scene.meshes[kTree].lodBias = 5.0f;
  // Real models: their finest level while they span more than 32 pixels,
  // so that a building-sized one reaches a third level within the far plane.
  for (size_t m = kCityMeshCount; m < scene.meshes.size(); ++m) {
    if (scene.meshes[m].lodLevels > 1) scene.meshes[m].lodSlope = 0.5f, scene.meshes[m].lodBias = 3.5f;
  }
  const uint32_t indirect = kPackedMaterialIndirectCapable;
  // Must stay in the order of the enum, because ids are turned back into indices into this list.
  scene.materials = {{.id = kFirstMaterialID + kConcrete, .packed = indirect},
                     {.id = kFirstMaterialID + kGlass, .packed = 0},
                     {.id = kFirstMaterialID + kBrick, .packed = indirect | kPackedMaterialMotionVectors},
                     {.id = kFirstMaterialID + kSign, .packed = indirect | kPackedMaterialExclusiveGroup},
                     {.id = kFirstMaterialID + kNeon, .packed = indirect},
                     {.id = kFirstMaterialID + kMetal, .packed = indirect | kPackedMaterialMeshLodCrossFade},
                     {.id = kFirstMaterialID + kGround, .packed = indirect}};
  std::mt19937 random(seed);
  const auto percent = [&] { return static_cast<int32_t>(random() % 100); };
  const auto material = [&] {
    const int32_t p = percent();
    return p < 2 ? kSign : p < 5 ? kNeon : p < 20 ? kGlass : p < 50 ? kBrick : p < 60 ? kMetal : kConcrete;
  };
  // Six is the average of the generated blocks: a quarter are offices with 12 instances and the
  // rest hold 4, so 0.25 * 12 + 0.75 * 4. For 600 instances that is 100 blocks, a side of 10 plus
  // one to spare: 11 blocks, or 132 units.
  const int32_t side = static_cast<int32_t>(std::ceil(std::sqrt(instanceCount / 6.0))) + 1;
  city.size = side * kBlockPitch;
  int32_t placed = 0;
  // Takes a renderer whose instances are complete. Slots are numbered in the order they arrive
  // here, with one rendererOfSlot entry per instance and one groupLevel entry per renderer; group
  // ids start at 1.
  const auto add = [&](SceneRenderer renderer, int32_t level) {
    for (size_t k = 0; k < renderer.instances.size(); ++k) {
      city.rendererOfSlot.push_back(static_cast<int32_t>(scene.renderers.size()));
    }
    placed += static_cast<int32_t>(renderer.instances.size());
    renderer.group = static_cast<EntityId>(scene.renderers.size() + 1);
    scene.renderers.push_back(std::move(renderer));
    city.groupLevel.push_back(level);
  };
  // The ground under the whole city, tile by tile; its tiles count among
  // the instances.
  const ConvertedMesh& terrain = meshes[kTerrain];
  const float tileSize = 2 * terrain.bounds.extents.x;
  const int32_t tiles = static_cast<int32_t>(std::ceil(city.size / tileSize));
  SceneRenderer ground{.mesh = kTerrain, .materials = {kGround}, .packed = kShadowsOn, .localBounds = terrain.bounds};
  // The ground alone can use up a small request; the cap then keeps the total at instanceCount and
  // no block is built.
  for (int32_t k = 0; k < tiles * tiles && k < instanceCount; ++k) {
    ground.instances.push_back(Translation(tileSize * static_cast<float>(k % tiles), 0, tileSize * static_cast<float>(k / tiles)));
  }
  add(std::move(ground), -1);
  // A block places at least one instance, given models that have parts, and never more than
  // remain, so the loop ends at exactly instanceCount.
  for (int32_t block = 0; placed < instanceCount; ++block) {
    const float bx = static_cast<float>(block % side) * kBlockPitch, bz = static_cast<float>(block / side) * kBlockPitch;
    // Cell centres lie 2 and 6 units into the block; k = 3 is (bx + 6, bz + 6).
    const auto cellX = [&](int k) { return bx + kCell * (0.5f + static_cast<float>(k % 2)); };
    const auto cellZ = [&](int k) { return bz + kCell * (0.5f + static_cast<float>(k / 2)); };
    const int32_t remaining = instanceCount - placed;
    // Without models the test stops before percent(), so no random number is spent on the choice.
    if (!assets.models.empty() && (assets.only || percent() < kAssetBlockPercent)) {
      // A real model in each cell, one renderer per part; the last block
      // may hold only some of its parts.
      const CityAsset& asset = assets.models[random() % assets.models.size()];
      // With 10 instances left and 3 parts, 10 / 3 gives 3 whole models. With 2 left the quotient
      // 0 is raised to 1, and the break below cuts that model short.
      const int32_t cells = std::clamp<int32_t>(remaining / static_cast<int32_t>(asset.parts.size()), 1, 4);
      // One turn serves the whole block, because parts turned separately would no longer fit
      // together.
      const int32_t turn = static_cast<int32_t>(random() % 4);
      for (const CityAsset::Part& part : asset.parts) {
        if (placed >= instanceCount) break;
        SceneRenderer r{.mesh = part.mesh};
        for (int32_t s = 0; s < scene.meshes[part.mesh].subMeshCount; ++s) r.materials.push_back(material());
        r.packed = kShadowsOn;
        r.localBounds = meshes[part.mesh].bounds;
        for (int32_t k = 0; k < cells && placed + k < instanceCount; ++k) {
          r.instances.push_back(AssetPlacement(asset, part, cellX(k), cellZ(k), turn));
        }
        city.mirrored += part.mirrored ? static_cast<int32_t>(r.instances.size()) : 0;
        add(std::move(r), -1);
      }
      continue;
    }
    // The three levels need 4 instances each, so with fewer than 12 left the block becomes a
    // house, tower or tree instead.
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
      // One group covers all four offices, so its reference point is the middle of the cells, at
      // the centre of the scaled bounds (1 * height). A height of 5 gives a size of 2 * 4 + 5 =
      // 13.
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
        // The renderer is not added yet, so the size of rendererOfSlot is still the slot its first
        // instance will get. This has to stay ahead of add().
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

// The offset is taken from the base, not from the last position, so it never accumulates and
// frames can be computed in any order. It stays within 3 units and repeats about every 21 frames
// (2 pi / 0.3).
float4x4 Moved(const float4x4& base, int32_t frame) {
  float4x4 m = base;
  m.c3.x += 3.0f * std::sin(0.3f * static_cast<float>(frame));
  return m;
}

// The height grows with the city up to a limit: a size of 132 gives 25 + 6.6 = 31.6, and sizes
// from 300 up give 40.
Camera CameraAt(const City& city, int32_t frame) {
  const float3 position = {0.05f * city.size + 3.0f * static_cast<float>(frame), 25 + std::min(0.05f * city.size, 15.0f),
                           0.5f * city.size};
  Camera view = Camera::LookingAlong(position, {1, -0.3f, 0.15f});
  view.farPlane = kFarPlane;
  view.width = kFrameWidth, view.height = kFrameHeight;  // out/frame.png
  return view;
}

CityLights PlaceLights(const City& city, int32_t lightCount, int32_t probeCount, int32_t frames, uint32_t seed) {
  CityLights placed;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  const Camera first = CameraAt(city, 0);
  // The 3.0 is CameraAt's step per frame and has to change with it. The second term adds the
  // stretch still ahead of the camera at the end, limited by the far plane and the city's size.
  const float pathLength = 3.0f * static_cast<float>(frames) + std::min(kFarPlane, city.size);
  const auto nearPath = [&](float height) {
    return float3{first.position.x + pathLength * unit(random), height, city.size * unit(random)};
  };
  for (int32_t i = 0; i < lightCount; ++i) {
    const float3 p = nearPath(1 + 12 * unit(random));
    // Even indices become spot lights and odd ones point lights, so 5 lights are 3 and 2.
    if (i % 2) {
      placed.lights.push_back(lighting::PointLight(p, 4 + 16 * unit(random)));
    } else {
      placed.lights.push_back(lighting::SpotLight(p, {unit(random) - 0.5f, -1, unit(random) - 0.5f}, 6 + 20 * unit(random),
                                                  30 + 60 * unit(random)));
    }
  }
  for (int32_t i = 0; i < probeCount; ++i) {
    placed.probes.push_back(lighting::Probe(nearPath(5), {kBlockPitch, 6, kBlockPitch},
                                            lighting::AxisAngle({0, 1, 0}, 6.28f * unit(random))));
  }
  return placed;
}

// Installs its own classifyMaterials service for a single guarded call. The lambda holds the scene
// by reference, so it must not stay installed after the return.
int32_t ClassifyMaterials(const StageSettings& settings, BatchingState& batching, Scene& scene) {
  std::vector<EntityId> ids;
  for (const SceneMaterial& m : scene.materials) ids.push_back(m.id);
  HostList<EntityId> supported, unsupported;
  HostList<GPUDrivenPackedMaterialData> packed;
  const auto view = ArrayView(std::as_const(ids));
  EngineServices& services = HostFunctions::Instance().services;
  const auto previous = std::exchange(services.classifyMaterials, [&](void* a, void* b, void* c, void* d) {
    return AnswerClassification(scene, a, b, c, d);
  });
  const bool ok = JobRunner::Instance().Guarded([&] {
    entries::ClassifyMaterials.Function(settings.variant)(&view, &batching.batchMaterialHash, supported.Ref(),
                                                          unsupported.Ref(), packed.Ref());
  });
  // Restored before the result is checked, so that the throw below cannot leave the temporary
  // handler in place.
  services.classifyMaterials = previous;
  if (!ok) throw std::runtime_error("ClassifyMaterials aborted");
  for (int32_t i = 0; i < supported.Length(); ++i) {
    // A mismatch throws before any renderer has been changed.
    if (packed[i] != scene.materials[supported[i] - kFirstMaterialID].packed) {
      throw std::runtime_error("ClassifyMaterials returned packed data the host did not give");
    }
  }
  // Counted per unsupported material: if there were two, a renderer using both would count twice.
  int32_t reassigned = 0;
  for (int32_t i = 0; i < unsupported.Length(); ++i) reassigned += DrawWithConcrete(scene, unsupported[i] - kFirstMaterialID);
  return reassigned;
}

}  // namespace skarp::host::demo
