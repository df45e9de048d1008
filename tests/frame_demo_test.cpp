// The frame demo on a small city under both variants: the outputs exist and
// agree with brute force (drawn instances against the straightforward
// reference, the heat map against the tile masks), and nothing leaks; and
// the same city for 200 frames of streaming.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/frame_demo.h"
#include "demo/png_image.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using FrameDemoTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FrameDemoTest);

TEST_P(FrameDemoTest, SmallCityAgreesWithBruteForce) {
  const std::filesystem::path out =
      std::filesystem::path(::testing::TempDir()) / (std::string("skarp-frame-demo-") + host::VariantName(GetParam()));
  std::filesystem::remove_all(out);
  host::FrameDemoOptions options;
  options.instances = 3000;
  options.lights = 32;
  options.probes = 8;
  options.decals = 200;
  options.frames = 3;
  options.variant = GetParam();
  options.outDir = out.string();
  options.verifyEveryFrame = true;
  const host::FrameDemoResult r = host::RunFrameDemo(options);
  ASSERT_TRUE(r.ok) << r.error;

  EXPECT_EQ(r.instanceCount, 3000);
  EXPECT_GT(r.lodGroupCount, 0);
  EXPECT_GT(r.movingInstances, 0);
  EXPECT_GT(r.mirroredInstances, 0);
  EXPECT_GT(r.reassignedRenderers, 0);
  EXPECT_TRUE(r.meshImport.verified);
  EXPECT_EQ(r.frameMs.size(), 3u);

  // Every request of every frame drew exactly what the reference says.
  EXPECT_TRUE(r.everyFrameMatched);
  for (const host::RequestCounts* c : {&r.camera, &r.shadow}) {
    EXPECT_TRUE(c->matchesReference);
    EXPECT_EQ(c->drawn, c->referenceDrawn);
    EXPECT_GT(c->drawn, 0);
    EXPECT_GT(c->directCommands + c->indirectCommands, 0);
  }
  ASSERT_EQ(r.camera.visiblePerSplit.size(), 1u);
  ASSERT_EQ(r.shadow.visiblePerSplit.size(), 4u);
  EXPECT_GT(r.camera.visiblePerSplit[0], 0);
  EXPECT_LT(r.camera.visiblePerSplit[0], 3000) << "the camera sees part of the city";

  // The heat map shows, tile by tile, the popcount of the tile's mask.
  ASSERT_EQ(r.tileCounts, r.tileMaskPopcounts);
  EXPECT_GT(r.tileMax, 0);
  const host::RgbImage heat = host::RgbImage::ReadPng(r.lightTilesPng);
  ASSERT_EQ(heat.Width(), r.tileColumns * host::kLightTilePixels);
  ASSERT_EQ(heat.Height(), r.tileRows * host::kLightTilePixels);
  int mismatches = 0;
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      const int32_t popcount = r.tileMaskPopcounts[static_cast<size_t>(row) * r.tileColumns + x];
      const int32_t py = (r.tileRows - 1 - row) * host::kLightTilePixels + host::kLightTilePixels / 2;
      mismatches += heat.At(x * host::kLightTilePixels + 1, py) != host::HeatColour(popcount, r.tileMax);
    }
  }
  EXPECT_EQ(mismatches, 0);

  const host::RgbImage culling = host::RgbImage::ReadPng(r.cullingPng);
  EXPECT_EQ(culling.Width(), 1024);
  std::ifstream json(r.frameJson);
  std::stringstream text;
  text << json.rdbuf();
  EXPECT_NE(text.str().find("\"matchesReference\": true"), std::string::npos);
  EXPECT_EQ(text.str().find("\"matchesReference\": false"), std::string::npos);

  EXPECT_EQ(r.liveAllocationsAfter, r.liveAllocationsBefore) << "the demo leaked tracked allocations";
  std::filesystem::remove_all(out);
}

// Soak: 200 frames of a small city while waves of renderers stream in and
// out, lights and probes move and decals come and go. The draws agree with
// the reference whenever they are checked (every 25 frames and the last),
// every wave that left gave back its instances, renderers, LOD groups and
// batches, and the tracked memory of the second hundred frames stays
// within 5% of the first hundred's peak.
TEST_P(FrameDemoTest, SmallCityStreamingFor200FramesKeepsDrawingRightAndMemoryFlat) {
  const std::filesystem::path out =
      std::filesystem::path(::testing::TempDir()) / (std::string("skarp-soak-") + host::VariantName(GetParam()));
  host::FrameDemoOptions options;
  options.instances = 2000;
  options.lights = 32;
  options.probes = 8;
  options.decals = 100;
  options.frames = 200;
  options.variant = GetParam();
  options.outDir = out.string();
  options.churn = true;
  const host::FrameDemoResult r = host::RunFrameDemo(options);
  ASSERT_TRUE(r.ok) << r.error;

  EXPECT_TRUE(r.everyFrameMatched);
  EXPECT_TRUE(r.camera.matchesReference && r.shadow.matchesReference);
  const host::demo::ChurnCounts& c = r.churn;
  EXPECT_EQ(c.wavesIn, 200);
  EXPECT_EQ(c.wavesOut, 196) << "four waves are in the world at the end";
  EXPECT_GT(c.instancesFreedOneByOne, 0);
  EXPECT_GT(c.renderersFreedByGroup, 0);
  EXPECT_GT(c.lodGroupsFreed, 0);
  EXPECT_GT(c.drawBatchesRemoved, 0);
  EXPECT_EQ(c.decalsReplaced, 200 * 2);
  ASSERT_EQ(r.liveBytesPerFrame.size(), 200u);
  ASSERT_EQ(r.windowPeakBytes.size(), 2u);
  EXPECT_TRUE(r.memoryPlateaued) << "peak of frames 0-99: " << r.windowPeakBytes[0]
                                 << " bytes, of frames 100-199: " << r.windowPeakBytes[1];
  EXPECT_EQ(r.liveAllocationsAfter, r.liveAllocationsBefore) << "the demo leaked tracked allocations";
  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace skarp::test
