// Real models in the city (skarp-host frame --assets): files read by the
// kit's importer, each model or chain of detail levels becoming meshes
// beside the city's own, with its levels as mesh-LOD levels; instances of
// it stand in the city's cells, scaled to a building's size; and what the
// camera's commands drew of them, per mesh-LOD level.
//
//   AssetImport imported = ImportAssets({"bunny.obj", "rock-high.3ds,rock-low.3ds"}, settings, meshes.size());
//   for (ConvertedMesh& m : imported.meshes) meshes.push_back(std::move(m));
//   City city = BuildCity(instances, seed, meshes, imported.assets);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "city_meshes.h"
#include "integration/draw_pipeline.h"
#include "integration/scene_description.h"

namespace skarp::host::demo {

// One model (or chain) as the city places it: a part per instance the file
// places (its node), each a mesh of the demo's list under its transform
// within the model.
struct CityAsset {
  struct Part {
    int32_t mesh = 0;  // index into the demo's meshes (and the scene's)
    float4x4 localToModel = {};
    bool mirrored = false;
  };
  std::string name;  // the finest level's file
  int32_t lodLevels = 0;
  std::vector<Part> parts;
  AABB bounds = {};  // of every part, in the model's space
};

struct CityAssets {
  std::vector<CityAsset> models;
  // Only the models stand in the cells (the ground stays): no generated
  // buildings or trees, no LOD-grouped office blocks.
  bool only = false;
};

struct AssetImportCounts {
  int32_t models = 0, meshes = 0, vertices = 0, triangles = 0;  // triangles of every level
  double milliseconds = 0;
};

struct AssetImport {
  std::vector<ConvertedMesh> meshes;  // to follow the demo's first `firstMesh` meshes
  CityAssets assets;
  AssetImportCounts counts;
};

// Each model is one file, or a chain of detail levels as comma-separated
// files, finest first. Throws MeshImportError for a file the importer
// refuses, naming it.
AssetImport ImportAssets(const std::vector<std::string>& models, const StageSettings& settings, size_t firstMesh);

// The model standing on the ground at (x, z), its footprint a building's,
// turned by `quarterTurns` quarter turns about the vertical: the part's
// local-to-world matrix there.
float4x4 AssetPlacement(const CityAsset& asset, const CityAsset::Part& part, float x, float z, int32_t quarterTurns);

// Instances drawn by a request's commands per mesh of the scene and
// mesh-LOD level (one per sub-mesh draw): a direct command's level is its
// meshLod, an indirect command's the level of the descriptor its argument
// record copied (found by its first index and index count).
std::vector<std::vector<int64_t>> DrawsPerMeshLevel(const Scene& scene, const DrawResult& draws);

}  // namespace skarp::host::demo
