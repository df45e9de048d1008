// The frame demo on a small city under both variants: the outputs exist
// (the rendered frame among them) and agree with brute force (drawn
// instances against the straightforward reference, the heat map against the
// tile masks), the tiling sees only the lights in the view, and nothing
// leaks; and the same city for 200 frames of streaming.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/city.h"
#include "demo/frame_demo.h"
#include "demo/frame_outputs.h"
#include "demo/heap_counter.h"
#include "demo/png_image.h"
#include "integration/frame_memory.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using FrameDemoTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FrameDemoTest);

TEST_P(FrameDemoTest, SmallCityAgreesWithBruteForce) {
  const std::filesystem::path out = TestScratchDirectory();
  std::filesystem::remove_all(out);
  host::FrameDemoOptions options;
  options.instances = 3000;
  options.lights = 512;
  options.probes = 32;
  options.decals = 200;
  options.frames = 3;
  options.variant = GetParam();
  options.outDir = out.string();
  options.check = true;
  const int64_t liveBefore = host.memory.LiveAllocations();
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
  // Every tile in its colour behind the grid's lines, and under the map a
  // legend that shows the colour of every count up to the most.
  const host::RgbImage heat = host::RgbImage::ReadPng(r.lightTilesPng);
  const host::demo::Pixel topLeft = host::demo::LightTileCentre(r, 0, r.tileRows - 1);
  const host::demo::Pixel bottomRight = host::demo::LightTileCentre(r, r.tileColumns - 1, 0);
  const int32_t half = host::demo::kLightTilePixels / 2;
  ASSERT_GE(host::demo::kLightTilePixels, 9) << "a tile is at least 8 pixels behind a grid line";
  ASSERT_LT(bottomRight.x + half, heat.Width());
  ASSERT_LT(bottomRight.y + half, heat.Height());
  EXPECT_EQ(bottomRight.x - topLeft.x, (r.tileColumns - 1) * host::demo::kLightTilePixels);
  EXPECT_EQ(bottomRight.y - topLeft.y, (r.tileRows - 1) * host::demo::kLightTilePixels);
  const host::Rgb gridLine = heat.At(topLeft.x - half, topLeft.y - half);
  int mismatches = 0, gridMismatches = 0;
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      const int32_t popcount = r.tileMaskPopcounts[static_cast<size_t>(row) * r.tileColumns + x];
      const host::demo::Pixel c = host::demo::LightTileCentre(r, x, row);
      mismatches += heat.At(c.x, c.y) != host::HeatColour(popcount, r.tileMax);
      gridMismatches += heat.At(c.x - half, c.y) != gridLine || heat.At(c.x, c.y - half) != gridLine ||
                        heat.At(c.x - half + 1, c.y) == gridLine;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(gridMismatches, 0);
  std::vector<bool> inLegend(r.tileMax + 1);
  for (int32_t y = bottomRight.y + half + 1; y < heat.Height(); ++y) {
    for (int32_t x = 0; x < heat.Width(); ++x) {
      for (int32_t count = 0; count <= r.tileMax; ++count) {
        if (heat.At(x, y) == host::HeatColour(count, r.tileMax)) inLegend[count] = true;
      }
    }
  }
  for (int32_t count = 0; count <= r.tileMax; ++count) EXPECT_TRUE(inLegend[count]) << "no legend colour for " << count;

  // Lights and probes beside the view are culled before the tiling, so the
  // first and last columns hold about what their neighbours hold instead of
  // everything beside the view clamped into them.
  EXPECT_GT(r.visibleLights, 0);
  EXPECT_LT(r.visibleLights, options.lights);
  EXPECT_GT(r.visibleProbes, 0);
  EXPECT_LE(r.visibleProbes, options.probes);
  const auto columnMean = [&](int32_t x) {
    double sum = 0;
    for (int32_t row = 0; row < r.tileRows; ++row) sum += r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x];
    return sum / r.tileRows;
  };
  const int32_t last = r.tileColumns - 1;
  for (const auto& [edge, inward] : {std::pair{0, 1}, std::pair{last, -1}}) {
    const double neighbours = (columnMean(edge + inward) + columnMean(edge + 2 * inward) + columnMean(edge + 3 * inward)) / 3;
    EXPECT_GT(neighbours, 1.0) << "the scene puts lights near column " << edge;
    EXPECT_LE(columnMean(edge), 1.5 * neighbours) << "column " << edge;
    EXPECT_GE(columnMean(edge), neighbours / 1.5) << "column " << edge;
  }

  const host::RgbImage culling = host::RgbImage::ReadPng(r.cullingPng);
  EXPECT_EQ(culling.Width(), 1024);
  // The camera's view, drawn every frame.
  EXPECT_EQ(r.renderMs.size(), 3u);
  const host::RgbImage frame = host::RgbImage::ReadPng(r.framePng);
  EXPECT_EQ(frame.Width(), host::demo::kFrameWidth);
  EXPECT_EQ(frame.Height(), host::demo::kFrameHeight);
  std::ifstream json(r.frameJson);
  std::stringstream text;
  text << json.rdbuf();
  EXPECT_NE(text.str().find("\"matchesReference\": true"), std::string::npos);
  EXPECT_EQ(text.str().find("\"matchesReference\": false"), std::string::npos);
  EXPECT_NE(text.str().find("\"lightCulling\": {\"lights\": 512, \"lightsVisible\": " + std::to_string(r.visibleLights) +
                            ", \"probes\": 32, \"probesVisible\": " + std::to_string(r.visibleProbes) + "}"),
            std::string::npos);

  // Every stage has a floor in every frame; a request's is the sum of its
  // parts' and the frame's the sum over the stages that are not requests.
  EXPECT_GT(r.bandwidth.readBytesPerSecond, 0);
  EXPECT_GT(r.bandwidth.copyBytesPerSecond, 0);
  ASSERT_EQ(r.stageFloorMs.size(), r.stageNames.size());
  ASSERT_EQ(r.frameFloorMs.size(), 3u);
  for (size_t f = 0; f < 3; ++f) {
    double leaves = 0;
    for (size_t s = 0; s < r.stageNames.size(); ++s) {
      ASSERT_EQ(r.stageFloorMs[s].size(), 3u) << r.stageNames[s];
      const bool request = r.stageNames[s].find(" request") != std::string::npos;
      if (!request) {
        leaves += r.stageFloorMs[s][f];
        continue;
      }
      double parts = 0;
      for (size_t p = s + 1; p < r.stageNames.size() && r.stageNames[p].find(": ") != std::string::npos; ++p) {
        parts += r.stageFloorMs[p][f];
      }
      EXPECT_NEAR(r.stageFloorMs[s][f], parts, 1e-9) << r.stageNames[s];
    }
    EXPECT_NEAR(r.frameFloorMs[f], leaves, 1e-9);
  }
  for (const char* stage : {"camera: culling", "shadow: culling", "camera: draw bins", "renderer removal and return"}) {
    const auto it = std::find(r.stageNames.begin(), r.stageNames.end(), stage);
    ASSERT_NE(it, r.stageNames.end()) << stage;
    EXPECT_GT(r.Median(r.stageFloorMs[it - r.stageNames.begin()]), 0) << stage;
  }
  EXPECT_NE(text.str().find("\"timeOverFloor\": {"), std::string::npos);

  EXPECT_EQ(host.memory.LiveAllocations(), liveBefore) << "the demo leaked tracked allocations";
  std::filesystem::remove_all(out);
}

// Soak: 200 frames of a small city while waves of renderers stream in and
// out, lights and probes move and decals come and go. The draws agree with
// the reference whenever they are checked (every 25 frames and the last),
// every wave that left gave back its instances, renderers, LOD groups and
// batches, and the tracked memory of the second hundred frames stays
// within 5% of the first hundred's peak.
TEST_P(FrameDemoTest, SmallCityStreamingFor200FramesKeepsDrawingRightAndMemoryFlat) {
  const std::filesystem::path out = TestScratchDirectory();
  host::FrameDemoOptions options;
  options.instances = 2000;
  options.lights = 32;
  options.probes = 8;
  options.decals = 100;
  options.frames = 200;
  options.variant = GetParam();
  options.outDir = out.string();
  options.churn = true;
  const int64_t liveBefore = host.memory.LiveAllocations();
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
  EXPECT_EQ(host.memory.LiveAllocations(), liveBefore) << "the demo leaked tracked allocations";
  std::filesystem::remove_all(out);
}

// The kit's frame memory in front of the test's tracked memory, as an
// engine runs: after three frames have sized the kit's pools and the arena,
// a steady frame (no streaming) takes nothing from the system, neither
// through the host's memory (the library's allocations and the kit's
// containers) nor from the C++ heap (counted where no sanitizer replaces
// operator new).
TEST_P(FrameDemoTest, SteadyFramesOfASmallCityAllocateNothing) {
  host::FrameMemory frameMemory(&host.memory, 1 << 16);  // small, so that the first frames grow it
  host::HostMemory* const previous = std::exchange(host.functions.memory, &frameMemory);
  host::FrameDemoOptions options;
  options.instances = 3000;
  options.lights = 64;
  options.probes = 8;
  options.decals = 100;
  options.frames = 8;
  options.variant = GetParam();
  options.render = false;
  options.outDir = TestScratchDirectory().string();
  const host::FrameDemoResult r = host::RunFrameDemo(options);
  host.functions.memory = previous;
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.hostAllocationsPerFrame.size(), 8u);
  EXPECT_GT(frameMemory.Read().frames, 7) << "every frame ends the frame memory's frame";
  for (size_t frame = 3; frame < 8; ++frame) {
    EXPECT_EQ(r.hostAllocationsPerFrame[frame], 0) << "frame " << frame;
    if (host::demo::HeapAllocations() >= 0) EXPECT_EQ(r.heapAllocationsPerFrame[frame], 0) << "frame " << frame;
  }
  std::filesystem::remove_all(options.outDir);
}

}  // namespace
}  // namespace skarp::test
