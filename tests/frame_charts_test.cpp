// The demo's charts of its own timings: the scaling sweep over two small
// cities gives a point per size and worker count, every figure in place,
// and writes a chart, JSON and CSV that read back whole; the frame demo
// draws out/stages.png with a bar for each worker count it ran on. Times
// are whatever the machine gave: only their shape is checked.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "demo/charts.h"
#include "demo/frame_demo.h"
#include "demo/frame_scaling.h"
#include "demo/png_image.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using FrameChartsTest = VariantTest;
SKARP_INSTANTIATE_VARIANTS(FrameChartsTest);

// A file that cannot be opened gives an empty string instead of an error, so a missing output
// shows up in the caller's searches.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The match is exact, so at least one pixel must carry the colour unblended; where it sits in the
// image is not checked.
bool HasColour(const host::RgbImage& image, host::Rgb colour) {
  for (int32_t y = 0; y < image.Height(); ++y) {
    for (int32_t x = 0; x < image.Width(); ++x) {
      if (image.At(x, y) == colour) return true;
    }
  }
  return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(FrameChartsTest, ScalingSweepOfTwoSmallCitiesIsWellFormed) {
  const std::filesystem::path out = TestScratchDirectory();
  // Files left by an interrupted run would otherwise be read back below as this run's output.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  host::demo::ScalingOptions options;
  options.sizes = {2000, 4000};
  options.referenceSize = 2000;
  options.lightsPerMillion = 8192;  // 16 and 33 lights
  options.probesPerMillion = 1000;  // 2 and 4 probes
  options.decals = 100;
  options.frames = 2;
  // The warm-up comes on top of the two measured frames, so each point must still hold two times.
  options.warmupFrames = 1;
  options.variant = GetParam();
  int32_t reported = 0;
  options.measured = [&](const host::demo::ScalingPoint&) { ++reported; };
  const host::demo::ScalingResult r = host::demo::MeasureScaling(options);

  EXPECT_EQ(reported, 4);
  EXPECT_EQ(r.stageNames, host::FrameDemoStageNames());
  // Two sizes by two worker counts. The loop indexes the four-element arrays below by point, so a
  // wrong count has to stop the test here.
  ASSERT_EQ(r.points.size(), 4u);
  // The size is the outer order and the worker count the inner one.
  const int32_t sizes[] = {2000, 2000, 4000, 4000};
  const int threads[] = {1, 2, 1, 2};
  for (size_t i = 0; i < r.points.size(); ++i) {
    const host::demo::ScalingPoint& p = r.points[i];
    SCOPED_TRACE(std::to_string(p.instances) + " instances on " + std::to_string(p.threads));
    EXPECT_EQ(p.instances, sizes[i]);
    EXPECT_EQ(p.threads, threads[i]);
    // Counts round to the nearest whole: 4000 instances at 8192 per million are 32.77 lights,
    // hence 33, where cutting off would give 32.
    EXPECT_EQ(p.lights, sizes[i] == 2000 ? 16 : 33);
    EXPECT_EQ(p.probes, sizes[i] == 2000 ? 2 : 4);
    EXPECT_EQ(p.frameMs.size(), 2u) << "the warm-up frame is not measured";
    EXPECT_EQ(p.stageMedianMs.size(), r.stageNames.size());
    EXPECT_GT(p.medianMs, 0);
    EXPECT_LE(p.minMs, p.medianMs);
    EXPECT_GE(p.maxMs, p.medianMs);
    EXPECT_GT(p.floorMs, 0);
    EXPECT_GT(p.setupMs, 0);
    // Milliseconds times 1e6 are nanoseconds: a median of 3 ms over 2000 instances is 1500 ns
    // each.
    EXPECT_DOUBLE_EQ(p.NanosecondsPerInstance(), p.medianMs * 1e6 / p.instances);
    // Comparing addresses shows that Find points into r.points and that no earlier point answers
    // for the same pair.
    EXPECT_EQ(r.Find(p.instances, p.threads), &p);
  }
  EXPECT_EQ(r.LargestSize(), 4000);
  EXPECT_EQ(r.Find(3000, 1), nullptr);
  // The ratio is the cost per instance at the largest size over that at the reference size. With 2
  // ms at 2000 (1000 ns each) and 5 ms at 4000 (1250 ns each) it is 1.25; 1 means time grows in
  // step with the city.
  for (int t : {1, 2}) {
    EXPECT_DOUBLE_EQ(r.GrowthRatio(t),
                     r.Find(4000, t)->NanosecondsPerInstance() / r.Find(2000, t)->NanosecondsPerInstance());
  }
  // Zero cannot be mistaken for a measured ratio, since the medians are above zero.
  EXPECT_EQ(r.GrowthRatio(3), 0) << "no such worker count was measured";

  host::demo::WriteScalingChart(r, (out / "scaling.png").string());
  const host::RgbImage chart = host::RgbImage::ReadPng((out / "scaling.png").string());
  EXPECT_EQ(chart.Width(), host::demo::kScalingChartSize.width);
  EXPECT_EQ(chart.Height(), host::demo::kScalingChartSize.height);
  EXPECT_TRUE(HasColour(chart, host::demo::WorkerColour(1)));
  EXPECT_TRUE(HasColour(chart, host::demo::WorkerColour(2)));

  host::demo::WriteScalingJson(r, (out / "scaling.json").string());
  const std::string json = Contents(out / "scaling.json");
  EXPECT_EQ(Count(json, "{\"instances\": "), 4u);
  EXPECT_NE(json.find("\"threads:1\": "), std::string::npos);
  EXPECT_NE(json.find("\"threads:2\": "), std::string::npos);
  // The closing brace and newline show that the file was written to its end.
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");

  // A header and a row per point, each row with a field per header column
  // (the stage names are quoted: some hold commas; the rows hold none).
  host::demo::WriteScalingCsv(r, (out / "scaling.csv").string());
  std::istringstream csv(Contents(out / "scaling.csv"));
  std::string header, row;
  ASSERT_TRUE(std::getline(csv, header));
  EXPECT_EQ(Count(header, "\""), 2 * r.stageNames.size());
  // Ten fixed columns come before or beside the stages; with 5 stages a row has 15 fields and so
  // 14 commas.
  const size_t columns = 10 + r.stageNames.size();
  for (size_t i = 0; i < r.points.size(); ++i) {
    ASSERT_TRUE(std::getline(csv, row));
    EXPECT_EQ(Count(row, ",") + 1, columns) << row;
    // Searching backwards from position 0 can match only at the start of the row, and the comma
    // keeps 2000 from matching 20000.
    EXPECT_EQ(row.rfind(std::to_string(sizes[i]) + ",", 0), 0u) << row;
  }
  EXPECT_FALSE(std::getline(csv, row));
  std::filesystem::remove_all(out);
}

// Without compareThreads the chart holds the run's worker count and the
// floor; with it, both worker counts, from the same frames.
TEST_P(FrameChartsTest, FrameDemoDrawsItsStagesForEveryWorkerCountItRan) {
  for (const bool compare : {false, true}) {
    SCOPED_TRACE(compare ? "compareThreads" : "one worker count");
    const std::filesystem::path out = TestScratchDirectory();
    // Both passes use this directory, so clearing it keeps the second from reading the first one's
    // chart. The demo has to create it again itself.
    std::filesystem::remove_all(out);
    host::FrameDemoOptions options;
    options.instances = 3000;
    options.lights = 64;
    options.probes = 8;
    options.decals = 100;
    options.frames = 2;
    options.threads = 2;
    options.variant = GetParam();
    options.render = false;
    options.compareThreads = compare;
    options.outDir = out.string();
    const host::FrameDemoResult r = host::RunFrameDemo(options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.everyFrameMatched);
    // The second set of results exists exactly when the comparison was asked for; the test stops
    // here otherwise, because the block below dereferences it.
    ASSERT_EQ(r.otherWorkers != nullptr, compare);
    if (compare) {
      EXPECT_EQ(r.otherWorkers->bandwidth.threads, 1);
      EXPECT_EQ(r.otherWorkers->frameMs.size(), 2u);
      EXPECT_EQ(r.otherWorkers->stageNames, r.stageNames);
    }

    EXPECT_EQ(r.stagesPng, (out / "stages.png").string());
    const host::RgbImage chart = host::RgbImage::ReadPng(r.stagesPng);
    // The expected size follows from the number of stages and the bars per stage, one or two.
    const host::demo::ChartSize size = host::demo::StageChartSize(r.stageNames.size(), compare ? 2 : 1);
    EXPECT_EQ(chart.Width(), size.width);
    EXPECT_EQ(chart.Height(), size.height);
    EXPECT_TRUE(HasColour(chart, host::demo::WorkerColour(2)));
    // This checks both ways: the one-worker colour must appear with the comparison and must be
    // absent without it.
    EXPECT_EQ(HasColour(chart, host::demo::WorkerColour(1)), compare);

    const std::string json = Contents(r.frameJson);
    EXPECT_NE(json.find("\"stages\": \"" + r.stagesPng + "\""), std::string::npos);
    EXPECT_EQ(json.find("\"otherWorkers\": {\"threads\": 1,") != std::string::npos, compare);
    std::filesystem::remove_all(out);
  }
}

}  // namespace
}  // namespace skarp::test
