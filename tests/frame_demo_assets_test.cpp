// Real models in the frame demo's city under both variants: gltfpack's
// quantised chains of detail levels (16-bit positions, 8-bit normals where
// the source has normals, 12-bit texture coordinates) imported, placed
// among the generated buildings or alone, checked against the reference
// every frame and drawn. The camera's commands, decoded per mesh and
// mesh-LOD level, must draw the models' instances at more than one level,
// and account for every instance the request drew.
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "demo/city_meshes.h"
#include "demo/frame_demo.h"
#include "import_models.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using FrameDemoAssetsTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FrameDemoAssetsTest);

// Comma-separated, finest first: --assets's form of a chain.
std::string Chain(const std::vector<std::string>& files) {
  std::string chain;
  for (const std::string& file : files) {
    if (file.empty()) return "";
    chain += (chain.empty() ? "" : ",") + file;
  }
  return chain;
}

int64_t Sum(const std::vector<int64_t>& values) { return std::accumulate(values.begin(), values.end(), int64_t{0}); }

TEST_P(FrameDemoAssetsTest, QuantisedChainsStandInTheCityAndDrawAtSeveralDetailLevels) {
  // The bunny has no normals (the demo makes them); the Wuson has.
  const std::string bunny = PackagedModel(kGlmarkModels + "bunny.obj");
  const std::string wuson = PackagedModel(kAssimpModels + "../OBJ/WusonOBJ.obj");
  const std::vector<std::string> chains = {
      Chain({Gltfpack(bunny, "bunny-q", ""), Gltfpack(bunny, "bunny-q-50", "-si 0.5"), Gltfpack(bunny, "bunny-q-20", "-si 0.2")}),
      Chain({Gltfpack(wuson, "wuson-q", ""), Gltfpack(wuson, "wuson-q-50", "-si 0.5")})};
  const size_t levels[] = {3, 2};
  if (chains[0].empty() || chains[1].empty()) return;

  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "the models alone" : "among the generated buildings");
    host::FrameDemoOptions options;
    options.instances = 3000;
    options.lights = 64;
    options.probes = 8;
    options.decals = 50;
    options.frames = 3;
    options.renderEvery = 1000;  // the last frame
    options.render = !alone;     // drawn once is enough
    options.check = true;
    options.variant = GetParam();
    options.assets = chains;
    options.assetsOnly = alone;
    options.outDir = TestScratchDirectory().string();
    const host::FrameDemoResult r = host::RunFrameDemo(options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.instanceCount, 3000);
    EXPECT_TRUE(r.everyFrameMatched);
    EXPECT_TRUE(r.camera.matchesReference);
    EXPECT_TRUE(r.shadow.matchesReference);
    if (options.render) EXPECT_TRUE(std::filesystem::exists(r.framePng));

    ASSERT_EQ(r.assetImport.models, 2);
    ASSERT_EQ(r.assetImport.meshes, 2);
    ASSERT_EQ(r.meshCount, host::demo::kCityMeshCount + 2);
    ASSERT_EQ(r.cameraDrawsPerMeshLevel.size(), static_cast<size_t>(r.meshCount));
    // Every instance the camera's commands drew is one of a mesh and level.
    int64_t drawn = 0;
    for (const std::vector<int64_t>& perLevel : r.cameraDrawsPerMeshLevel) drawn += Sum(perLevel);
    EXPECT_EQ(drawn, r.camera.drawn);
    for (int32_t k = 0; k < 2; ++k) {
      const std::vector<int64_t>& perLevel = r.cameraDrawsPerMeshLevel[host::demo::kCityMeshCount + k];
      ASSERT_EQ(perLevel.size(), levels[k]) << "model " << k;
      int32_t levelsDrawn = 0;
      for (int64_t n : perLevel) levelsDrawn += n > 0;
      EXPECT_GE(levelsDrawn, 2) << "model " << k << ": its detail levels do not drive the selection";
    }
    if (alone) {
      // Nothing generated stands in the cells: the ground alone besides the models.
      for (int32_t m = 0; m < host::demo::kCityMeshCount; ++m) {
        if (m != host::demo::kTerrain) EXPECT_EQ(Sum(r.cameraDrawsPerMeshLevel[m]), 0) << "mesh " << m;
      }
      EXPECT_EQ(r.lodGroupCount, 0);
    }
    std::filesystem::remove_all(options.outDir);
  }
}

}  // namespace
}  // namespace skarp::test
