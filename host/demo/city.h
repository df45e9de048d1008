// The demo's city: instances on a grid over a handful of meshes with
// sub-meshes and mesh-LOD chains, three-level LOD groups, several
// materials, mirrored and moving instances, on tiles of terrain; lights and
// probes along the camera's path; the camera's path over it; and the host's
// classification of its materials.
#pragma once
#include <cstdint>
#include <vector>

#include "city_assets.h"
#include "city_meshes.h"
#include "integration/batching_state.h"
#include "integration/camera.h"
#include "integration/instance_world.h"
#include "integration/scene_description.h"
#include "skarp/lighting.h"

namespace skarp::host::demo {

constexpr float kBlockPitch = 12;  // a block: two by two cells and a street
constexpr int32_t kCameraKey = 1;
constexpr float kFarPlane = 500;
constexpr float3 kSunDirection = {0.4f, -0.8f, 0.3f};
// out/frame.png, and the tile grid of the light tiling laid over it.
inline constexpr int32_t kFrameWidth = 1280, kFrameHeight = 720, kFrameTileSize = 16;

struct City {
  Scene scene;
  std::vector<LodGroup> groups;
  std::vector<int32_t> groupLevel;      // per renderer: its level in its LOD group, or -1
  std::vector<int32_t> rendererOfSlot;  // per instance slot
  std::vector<int32_t> movingSlots;
  std::vector<float4x4> movingBase;
  int32_t mirrored = 0;
  float size = 0;
};

// `instanceCount` instances over the imported meshes (one per CityMesh,
// then the real models' meshes), the terrain's tiles among them. Real
// models take a share of the blocks (all of them with `assets.only`); a
// mesh of theirs with detail levels selects its mesh-LOD level as the
// tower does.
City BuildCity(int32_t instanceCount, uint32_t seed, const std::vector<ConvertedMesh>& meshes,
               const CityAssets& assets = {});

// Vehicles drive along their street, back and forth.
float4x4 Moved(const float4x4& base, int32_t frame);

// The camera flies along the city's middle, looking ahead and down, with
// the picture's size.
Camera CameraAt(const City& city, int32_t frame);

// Street lamps (point lights) and spot lights, and reflection probes,
// scattered near the camera's path over `frames` frames.
struct CityLights {
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
};
CityLights PlaceLights(const City& city, int32_t lights, int32_t probes, int32_t frames, uint32_t seed);

// The host's classification of the city's materials through
// ClassifyMaterials: the neon material is not supported by the render
// pipeline; the others keep their packed data. Renderers using an
// unsupported material draw with the concrete instead. Returns how many
// renderers were reassigned.
int32_t ClassifyMaterials(const StageSettings& settings, BatchingState& batching, Scene& scene);

}  // namespace skarp::host::demo
