// LightDepthRangeJob and ProbeDepthRangeJob against sampled volumes and
// corner brute force; BinLightsByDepthJob and ExpandTileRangesJob against
// brute force over random inputs, and the documented examples.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "testing/tiling_oracle.h"
#include "test_support.h"

namespace skarp::test {

namespace lighting = host::tiling_oracle;
namespace {

namespace hl = host::lighting;
using lighting::D3;
using lighting::ToFloat;
using lighting::World;
using lighting::Random;

constexpr float kFloatMax = std::numeric_limits<float>::max();


// Builds the tiling input for one default camera, or for two when secondView is set, with default
// settings. The depth jobs are not run here: RunDepthRanges must come before LightDepth or
// ProbeDepth is read.
std::unique_ptr<hl::LightTiling> DepthFrame(std::vector<LightRecord> lights, std::vector<ProbeRecord> probes,
                                      bool secondView = false) {
  std::vector<hl::TilingView> cameras(1);
  if (secondView) {
    cameras.emplace_back();
    cameras.back().worldToView = hl::LookAlong({1, -2, 4}, {0.3f, 0.2f, -1});
  }
  return std::make_unique<hl::LightTiling>(cameras, hl::TilingSettings{}, std::move(lights), std::move(probes));
}

// --- depth ranges ---

class DepthRangeTest : public VariantTest {};

TEST_P(DepthRangeTest, DocumentedExamples) {
  LightRecord other = hl::PointLight({0, 0, -5}, 2);
  // Overwrites the type of what was built as a point light, so that it counts as neither point nor
  // spot; it must come out with the empty range (kFloatMax, 0), whose minimum lies above its
  // maximum.
  other.type = 1;
  auto frame = DepthFrame({hl::PointLight({0, 0, -5}, 2), hl::PointLight({1, 1, -1}, 2), other,
                           hl::SpotLight({0, 0, -5}, {0, 0, -1}, 2, 40),   // straight away from the camera
                           hl::SpotLight({0, 0, -5}, {0, 0, 1}, 2, 40)},  // straight at the camera
                          {hl::Probe({0, 0, 5}, {1, 1, 1})});              // behind the camera
  frame->RunDepthRanges(GetParam());
  const auto expect = [&](DepthRange got, float lo, float hi) {
    EXPECT_EQ(got.minimum, lo);
    EXPECT_EQ(got.maximum, hi);
  };
  // Depth grows along -z, so the centre at z = -5 has depth 5 and a range of 2 gives 3 to 7. The
  // second light, at depth 1, would span -1 to 3, and its minimum is clamped to 0.
  expect(frame->LightDepth(0, 0), 3, 7);
  expect(frame->LightDepth(0, 1), 0, 3);
  expect(frame->LightDepth(0, 2), kFloatMax, 0);
  // A spot reaches from its apex at depth 5 along its axis: 2 further away gives 5 to 7, 2 nearer
  // gives 3 to 5. The cone does not cover the other half of the sphere.
  expect(frame->LightDepth(0, 3), 5, 7);
  expect(frame->LightDepth(0, 4), 3, 5);
  // Probe depths are not clamped: a centre 5 behind the camera with half size 1 keeps its negative
  // interval, -6 to -4.
  expect(frame->ProbeDepth(0, 0), -6, -4);
}

// Every sampled depth of a volume (clamped at 0 for lights) lies in its
// interval; a spot's interval lies within its sphere's.
TEST_P(DepthRangeTest, IntervalsHoldEverySampledDepth) {
  Random random(21);
  std::vector<LightRecord> lights, spheres;
  std::vector<ProbeRecord> probes;
  for (int i = 0; i < 200; ++i) {
    const D3 centre = {random.Uniform(-5, 5), random.Uniform(-5, 5), random.Uniform(-6, 30)};
    const float range = static_cast<float>(random.LogUniform(0.1, 10));
    // Odd items are spots, each with a point light of the same centre and range added to spheres.
    // Their indices are half as large: spot 1 pairs with sphere 0, spot 7 with sphere 3, which is
    // what l / 2 looks up below.
    if (i % 2) {
      lights.push_back(hl::SpotLight(World(centre), ToFloat(random.UnitVector()), range,
                                     static_cast<float>(random.LogUniform(1, 178))));
      spheres.push_back(hl::PointLight(World(centre), range));
    } else {
      lights.push_back(hl::PointLight(World(centre), range));
    }
    probes.push_back(hl::Probe(World(centre), ToFloat({random.LogUniform(0.05, 4), random.LogUniform(0.05, 4), random.LogUniform(0.05, 4)}),
                               hl::AxisAngle(ToFloat(random.UnitVector()), static_cast<float>(random.Uniform(0, 6.3)))));
  }
  auto frame = DepthFrame(lights, probes, true);
  auto sphereFrame = DepthFrame(spheres, {}, true);
  frame->RunDepthRanges(GetParam());
  sphereFrame->RunDepthRanges(GetParam());
  for (int view = 0; view < 2; ++view) {
    for (size_t l = 0; l < lights.size(); ++l) {
      const lighting::Volume volume = lighting::LightVolume(frame->tiling, view, lights[l]);
      const DepthRange range = frame->LightDepth(view, static_cast<int>(l));
      const double slack = 1e-5 * (1 + std::fabs(volume.centre.z) + volume.range);
      double lo = 1e300, hi = -1e300;
      for (int s = 0; s < 2000; ++s) {
        const double depth = std::max(lighting::SamplePoint(volume, -1e9, random).z, 0.0);
        lo = std::min(lo, depth), hi = std::max(hi, depth);
      }
      // Checked in one direction, since random samples rarely touch the extremes; an interval
      // wider than the sampled span is accepted, and for spots the sphere comparison below bounds
      // it from outside.
      EXPECT_LE(range.minimum, lo + slack) << "view " << view << " light " << l;
      EXPECT_GE(range.maximum, hi - slack) << "view " << view << " light " << l;
      if (l % 2) {
        const DepthRange sphere = sphereFrame->LightDepth(view, static_cast<int>(l / 2));
        EXPECT_GE(range.minimum, sphere.minimum - slack) << "view " << view << " light " << l;
        EXPECT_LE(range.maximum, sphere.maximum + slack) << "view " << view << " light " << l;
      }
    }
    for (size_t p = 0; p < probes.size(); ++p) {
      const lighting::Volume box = lighting::ProbeVolume(frame->tiling, view, probes[p]);
      double lo = 1e300, hi = -1e300;
      for (int c = 0; c < 8; ++c) {
        // The bits of c choose the sign of each half axis, so c = 5 takes +, -, +. Depth is linear
        // over the box and thus has its extremes at corners, which makes the eight corners an
        // exact reference and allows a two-sided comparison.
        const double depth = box.centre.z + box.boxAxes[0].z * ((c & 1) ? 1 : -1) +
                             box.boxAxes[1].z * ((c & 2) ? 1 : -1) + box.boxAxes[2].z * ((c & 4) ? 1 : -1);
        lo = std::min(lo, depth), hi = std::max(hi, depth);
      }
      const DepthRange range = frame->ProbeDepth(view, static_cast<int>(p));
      const double slack = 1e-5 * (1 + std::fabs(lo) + std::fabs(hi));
      EXPECT_NEAR(range.minimum, lo, slack) << "view " << view << " probe " << p;
      EXPECT_NEAR(range.maximum, hi, slack) << "view " << view << " probe " << p;
    }
  }
}

SKARP_INSTANTIATE_VARIANTS(DepthRangeTest);

// --- depth bins ---

struct BinInput {
  int32_t binCount = 128, maskWordCount = 1, lightCount = 0, probeCount = 0, viewCount = 1;
  float binScale = 1, binBias = 0;
  bool linear = true;
  std::vector<DepthRange> depthRanges;  // lights of every view, then probes of every view
};

std::vector<uint32_t> RunBins(TestHost& host, Variant variant, const BinInput& input, int threads = 2) {
  // Each bin takes maskWordCount + 2 words: the index pair of the lights, that of the probes, then
  // one mask bit per item.
  std::vector<uint32_t> words(static_cast<size_t>(input.viewCount) * input.binCount * (input.maskWordCount + 2), 0);
  std::vector<DepthRange> ranges = input.depthRanges;
  BinLightsByDepthJobData job{};
  job.binWords = {words.data(), static_cast<int32_t>(words.size()), {kAllocatorNone, 0}};
  job.depthRanges = {ranges.data(), static_cast<int32_t>(ranges.size()), {kAllocatorNone, 0}};
  job.binScale = input.binScale;
  job.binBias = input.binBias;
  job.binCount = input.binCount;
  job.maskWordCount = input.maskWordCount;
  job.lightCount = input.lightCount;
  job.probeCount = input.probeCount;
  // Rounds up to chunks of 128 bins: 300 bins make 3 chunks, the last with 44. The job runs once
  // per chunk of each view, so two views give 6 iterations.
  job.chunksPerView = (input.binCount + 127) / 128;
  job.viewCount = input.viewCount;
  job.linearBins = input.linear;
  host.jobs.Run(entries::BinLightsByDepthJob, job, input.viewCount * job.chunksPerView, {.threads = threads, .variant = variant});
  return words;
}

// The bin of a depth in double precision: truncation toward zero, and
// -2^31 for whatever does not convert.
int64_t ExactBin(double depth, const BinInput& input) {
  // Depth 0 becomes minus infinity on the logarithmic scale, which does not convert and therefore
  // ends as -2^31, below every bin.
  const double f = input.linear ? depth : (depth == 0 ? -INFINITY : std::log2(depth));
  const double value = f * input.binScale + input.binBias;
  // Truncation keeps values above -2147483649 and below 2147483648 within 32 bits. Writing the
  // test as a negated range also sends NaN to INT32_MIN, because comparisons with NaN are false.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int64_t>(std::trunc(value));
}

std::vector<uint32_t> BruteForceBins(const BinInput& input) {
  const int32_t entryWords = input.maskWordCount + 2;
  std::vector<uint32_t> words(static_cast<size_t>(input.viewCount) * input.binCount * entryWords, 0);
  const int64_t chunks = (input.binCount + 127) / 128;
  for (int v = 0; v < input.viewCount; ++v) {
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const int64_t first = chunk * 128, last = std::min<int64_t>(first + 128, input.binCount) - 1;
      for (int64_t b = first; b <= last; ++b) {
        uint32_t* entry = &words[(static_cast<size_t>(v) * input.binCount + b) * entryWords];
        // The low half holds the smallest item index and the high half the largest. Starting from
        // 0xFFFF and 0, the first item replaces both, and an untouched bin keeps smallest above
        // largest, which marks it empty.
        entry[0] = entry[1] = 0xFFFF;
      }
      for (int k = 0; k < input.lightCount + input.probeCount; ++k) {
        const bool light = k < input.lightCount;
        // Lights of each view come first, then probes of each view: with 2 views of 45 lights and
        // 30 probes, probe 0 of view 1 sits at 90 + 30 = 120.
        const DepthRange range =
            light ? input.depthRanges[static_cast<size_t>(v) * input.lightCount + k]
                  : input.depthRanges[static_cast<size_t>(input.viewCount) * input.lightCount +
                                      static_cast<size_t>(v) * input.probeCount + (k - input.lightCount)];
        // Clamping to the chunk's bounds makes a start of -2^31 begin at the chunk's first bin. A
        // range whose end bin comes before its start bin leaves b0 above b1 and touches nothing,
        // and so does a maximum that does not convert.
        const int64_t b0 = std::max(ExactBin(range.minimum, input), first);
        const int64_t b1 = std::min(ExactBin(range.maximum, input), last);
        for (int64_t b = b0; b <= b1; ++b) {
          uint32_t* entry = &words[(static_cast<size_t>(v) * input.binCount + b) * entryWords];
          uint32_t& word = entry[light ? 0 : 1];
          // Item 3 turns 0x0000FFFF into 0x00030003, and item 7 after it gives 0x00070003. Probes
          // continue the lights' numbering, so with 40 lights the first probe is item 40.
          word = std::min<uint32_t>(word & 0xFFFF, k) | std::max<uint32_t>(word >> 16, k) << 16;
          entry[2 + k / 32] |= 1u << (k % 32);
        }
      }
    }
  }
  return words;
}

class DepthBinTest : public VariantTest {};

TEST_P(DepthBinTest, DocumentedExamples) {
  BinInput input;
  input.lightCount = 40;
  input.maskWordCount = 2;
  input.depthRanges.assign(40, DepthRange{500, 600});  // beyond every bin
  input.depthRanges[3] = {2.5f, 4.0f};
  input.depthRanges[37] = {10.2f, 10.9f};
  const std::vector<uint32_t> words = RunBins(host, GetParam(), input);
  const auto entry = [&](int bin) { return &words[static_cast<size_t>(bin) * 4]; };
  for (int bin = 0; bin < 128; ++bin) {
    // Scale 1 and bias 0 make the bin the truncated depth: 2.5 to 4.0 covers bins 2 to 4
    // inclusive, and 10.2 to 10.9 stays within bin 10.
    const bool three = bin >= 2 && bin <= 4, thirtySeven = bin == 10;
    EXPECT_EQ(entry(bin)[0], three ? (3u | 3u << 16) : thirtySeven ? (37u | 37u << 16) : 0xFFFFu) << bin;
    EXPECT_EQ(entry(bin)[1], 0xFFFFu) << bin;
    EXPECT_EQ(entry(bin)[2], three ? 1u << 3 : 0u) << bin;
    EXPECT_EQ(entry(bin)[3], thirtySeven ? 1u << 5 : 0u) << bin;  // item 37: word 3, bit 5
  }
}

TEST_P(DepthBinTest, LogarithmicNearZeroStartsEveryChunkItReaches) {
  BinInput input;
  input.linear = false;
  input.binCount = 300;
  input.binScale = 50;  // log2(32.5) * 50 = bin 251.1
  input.lightCount = 2;
  input.probeCount = 1;
  // Each minimum of 0 converts to -2^31 and is clamped to the start of a chunk, so light 0 fills
  // bins 0 to 127 in the first chunk and 128 to 251 in the second. Light 1 also ends at -2^31,
  // before any bin. The last range is the probe, item 2, whose mask bit has the value 4.
  input.depthRanges = {{0, 32.5f}, {0, 0}, {0.0f, 1.5f}};
  const std::vector<uint32_t> words = RunBins(host, GetParam(), input);
  for (int bin = 0; bin < 300; ++bin) {
    const uint32_t* entry = &words[static_cast<size_t>(bin) * 3];
    EXPECT_EQ(entry[0], bin <= 251 ? 0u : 0xFFFFu) << bin;    // light 0; light 1 reaches nothing
    EXPECT_EQ(entry[1], bin <= 29 ? (2u | 2u << 16) : 0xFFFFu) << bin;  // probe: log2(1.5) * 50 = 29.2
    EXPECT_EQ(entry[2], (bin <= 251 ? 1u : 0u) | (bin <= 29 ? 4u : 0u)) << bin;
  }
}

// Random depth ranges, linear and logarithmic, two views, lights and
// probes; depths whose bin value falls within 1e-3 of a bin boundary are
// avoided, so both variants (fused or not) must match exactly.
TEST_P(DepthBinTest, MatchesBruteForce) {
  Random random(22);
  for (const bool linear : {true, false}) {
    BinInput input;
    input.linear = linear;
    input.binCount = 300;
    input.viewCount = 2;
    input.lightCount = 45;
    input.probeCount = 30;
    input.maskWordCount = 3;
    input.binScale = linear ? 3.1f : 41.3f;
    input.binBias = linear ? -2.7f : 18.9f;
    const auto depth = [&]() {
      for (;;) {
        const double d = random.Uniform() < 0.05 ? 0.0 : random.LogUniform(0.01, 120);
        const double f = linear ? d : (d == 0 ? -INFINITY : std::log2(d));
        const double value = f * input.binScale + input.binBias;
        const double fraction = value - std::floor(value);
        // Zero is accepted first because on the logarithmic scale its fraction is minus infinity
        // less itself, a NaN, which would fail both comparisons.
        if (d == 0 || (fraction > 1e-3 && fraction < 1 - 1e-3)) return static_cast<float>(d);
      }
    };
    const int items = input.viewCount * (input.lightCount + input.probeCount);
    for (int i = 0; i < items; ++i) {
      float a = depth(), b = depth();
      if (a > b && random.Uniform() < 0.9) std::swap(a, b);  // a few reversed ranges
      input.depthRanges.push_back({a, b});
    }
    EXPECT_EQ(RunBins(host, GetParam(), input, 8), BruteForceBins(input)) << (linear ? "linear" : "logarithmic");
  }
}

SKARP_INSTANTIATE_VARIANTS(DepthBinTest);

// The AVX2 variant fuses the bin arithmetic; on arbitrary depths the two
// variants may differ only for a depth whose bin value lies within rounding
// distance of a bin boundary.
TEST(DepthBinVariants, DifferOnlyAtBinBoundaries) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  Random random(25);
  for (const bool linear : {true, false}) {
    BinInput input;
    input.linear = linear;
    input.binCount = 1000;
    input.lightCount = 4000;
    input.maskWordCount = 125;
    input.binScale = linear ? 7.3f : 97.1f;
    input.binBias = linear ? -0.9f : 100.3f;
    for (int i = 0; i < input.lightCount; ++i) {
      const float d = static_cast<float>(random.LogUniform(0.05, 130));
      // Equal ends put each light into at most one bin per variant, so a disagreement shows as a
      // bit that only one of them has set. The counts are printed and do not decide the result;
      // the distance to the boundary does.
      input.depthRanges.push_back({d, d});
    }
    const std::vector<uint32_t> sse2 = RunBins(TheHost(), Variant::Sse2, input);
    const std::vector<uint32_t> avx2 = RunBins(TheHost(), Variant::Avx2, input);
    int differences = 0;
    for (int bin = 0; bin < input.binCount; ++bin) {
      for (int k = 0; k < input.lightCount; ++k) {
        const size_t word = static_cast<size_t>(bin) * 127 + 2 + k / 32;
        if (((sse2[word] ^ avx2[word]) >> (k % 32) & 1) == 0) continue;
        ++differences;
        const double d = input.depthRanges[k].minimum;
        const double value = (linear ? d : std::log2(d)) * input.binScale + input.binBias;
        // A depth whose exact value is 8.00001 may fall into bin 7 in one variant and 8 in the
        // other, and passes since it lies 1e-5 from 8; a value of 8.3 in dispute would fail.
        EXPECT_LT(std::fabs(value - std::round(value)), 1e-4) << "depth " << d << (linear ? " linear" : " logarithmic");
      }
    }
    std::cout << "[ variants ] " << (linear ? "linear" : "logarithmic") << " bins: " << differences
              << " bit differences over " << input.lightCount << " depths\n";
  }
}

// --- tile masks ---

struct MaskInput {
  int32_t views = 1, rows = 4, columns = 8, items = 0, maskWordCount = 1;
  std::vector<TileRange> ranges;  // views * items * (1 + rows)
};

// Takes masks by value and returns them after the job has added its bits, so a caller can pass
// words with bits already set.
std::vector<uint32_t> RunMasks(TestHost& host, Variant variant, const MaskInput& input, std::vector<uint32_t> masks,
                               int threads = 2) {
  std::vector<TileRange> ranges = input.ranges;
  ExpandTileRangesJobData job{};
  job.tileRanges = {ranges.data(), static_cast<int32_t>(ranges.size()), {kAllocatorNone, 0}};
  job.tileMasks = {masks.data(), static_cast<int32_t>(masks.size()), {kAllocatorNone, 0}};
  job.rangesPerItem = 1 + input.rows;
  job.itemsPerView = input.items;
  job.maskWordCount = input.maskWordCount;
  job.tileColumns = input.columns;
  job.tileRows = input.rows;
  host.jobs.Run(entries::ExpandTileRangesJob, job, input.views * input.rows, {.threads = threads, .variant = variant});
  return masks;
}

class TileMaskTest : public VariantTest {};

TEST_P(TileMaskTest, DocumentedExamples) {
  MaskInput input;
  input.items = 40;
  input.maskWordCount = 2;
  input.ranges.assign(static_cast<size_t>(input.items) * (1 + input.rows), kEmptyTileRange);
  // Each item owns 1 + rows entries: its row range, then a column range for each row. With 4 rows,
  // item 37 and row 2 sit at 37 * 5 + 1 + 2 = 188.
  const auto columns = [&](int item, int row) -> TileRange& { return input.ranges[item * (1 + input.rows) + 1 + row]; };
  columns(37, 2) = {2, 4};
  columns(5, 1) = {0, 0};
  input.ranges[6 * (1 + input.rows)] = {0, 3};  // a row range alone sets nothing
  const std::vector<uint32_t> masks =
      RunMasks(host, GetParam(), input, std::vector<uint32_t>(static_cast<size_t>(input.rows) * input.columns * 2, 0));
  for (int row = 0; row < input.rows; ++row) {
    for (int x = 0; x < input.columns; ++x) {
      const uint32_t* mask = &masks[(static_cast<size_t>(row) * input.columns + x) * 2];
      EXPECT_EQ(mask[0], row == 1 && x == 0 ? 1u << 5 : 0u) << row << " " << x;
      EXPECT_EQ(mask[1], row == 2 && x >= 2 && x <= 4 ? 1u << 5 : 0u) << row << " " << x;  // item 37: word 1, bit 5
    }
  }
}

// Random ranges (empty, clipped, reversed, beyond the grid) over two views;
// bits already set in the masks stay set.
TEST_P(TileMaskTest, MatchesBruteForce) {
  Random random(23);
  MaskInput input;
  input.views = 2;
  input.rows = 13;
  input.columns = 21;
  input.items = 70;
  input.maskWordCount = 3;
  for (int i = 0; i < input.views * input.items * (1 + input.rows); ++i) {
    // Draws of kind give about 40 percent empty ranges, 55 percent ordered ones and 5 percent
    // whose end lies one below the start. The bounds reach beyond the grid on both sides, so
    // clipping is exercised too.
    const double kind = random.Uniform();
    if (kind < 0.4) {
      input.ranges.push_back(kEmptyTileRange);
    } else {
      const int a = static_cast<int>(random.Uniform(-3, input.columns + 3)), b = static_cast<int>(random.Uniform(-3, input.columns + 3));
      input.ranges.push_back({static_cast<int16_t>(std::min(a, b)), static_cast<int16_t>(kind < 0.95 ? std::max(a, b) : std::min(a, b) - 1)});
    }
  }
  std::vector<uint32_t> initial(static_cast<size_t>(input.views) * input.rows * input.columns * input.maskWordCount);
  // About a tenth of the words start with random bits; they go into the expected masks as well, so
  // a job that overwrote a word instead of OR-ing into it would fail.
  for (uint32_t& word : initial) word = random.Uniform() < 0.1 ? static_cast<uint32_t>(random.Next()) : 0;
  std::vector<uint32_t> expected = initial;
  for (int v = 0; v < input.views; ++v) {
    for (int item = 0; item < input.items; ++item) {
      for (int row = 0; row < input.rows; ++row) {
        const TileRange r = input.ranges[(static_cast<size_t>(v) * input.items + item) * (1 + input.rows) + 1 + row];
        // Clips to the grid: with 21 columns, -2 to 3 sets columns 0 to 3 and 18 to 23 sets 18 to
        // 20. An end below the start runs no iteration.
        for (int x = std::max<int>(r.start, 0); x <= std::min<int>(r.end, input.columns - 1); ++x) {
          expected[((static_cast<size_t>(v) * input.rows + row) * input.columns + x) * input.maskWordCount + item / 32] |=
              1u << (item % 32);
        }
      }
    }
  }
  EXPECT_EQ(RunMasks(host, GetParam(), input, initial, 8), expected);
}

SKARP_INSTANTIATE_VARIANTS(TileMaskTest);

// --- the whole chain through the host's frame builder ---

class LightingFrameTest : public VariantTest {};

// Every tile whose mask has an item's bit lies in that item's ranges, and
// the reverse; every bin an item's depth interval reaches has its bit.
TEST_P(LightingFrameTest, MasksAndBinsFollowRangesAndDepths) {
  Random random(24);
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  for (int i = 0; i < 50; ++i) {
    const D3 centre = {random.Uniform(-10, 10), random.Uniform(-6, 6), random.Uniform(1, 40)};
    // Odd lights are points and even ones spots. With the 14 probes a view has 64 items, the
    // probes being items 50 to 63.
    lights.push_back(i % 2 ? hl::PointLight(World(centre), static_cast<float>(random.LogUniform(0.3, 8)))
                           : hl::SpotLight(World(centre), ToFloat(random.UnitVector()), static_cast<float>(random.LogUniform(0.3, 8)),
                                           static_cast<float>(random.Uniform(10, 120))));
  }
  for (int i = 0; i < 14; ++i) {
    probes.push_back(hl::Probe(World({random.Uniform(-10, 10), random.Uniform(-6, 6), random.Uniform(1, 40)}), {1, 2, 0.5f}));
  }
  hl::TilingView second;
  second.worldToView = hl::LookAlong({0.5f, 0, 1}, {0.1f, 0, -1});
  hl::TilingSettings settings;
  settings.width = 640;
  settings.height = 360;
  settings.binCount = 200;
  hl::LightTiling frame({hl::TilingView{}, second}, settings, lights, probes);
  frame.Run(GetParam(), 8);
  int64_t maskBits = 0, binBits = 0;
  for (uint32_t word : frame.tileMasks) maskBits += __builtin_popcount(word);
  for (int v = 0; v < 2; ++v) {
    for (int bin = 0; bin < settings.binCount; ++bin) {
      for (int w = 0; w < frame.MaskWordCount(); ++w) binBits += __builtin_popcount(frame.BinEntry(v, bin)[2 + w]);
    }
  }
  // Guards against a chain that writes nothing, since the comparisons below could otherwise hold
  // for empty ranges and empty masks.
  EXPECT_GT(maskBits, 500);
  EXPECT_GT(binBits, 500);
  for (int v = 0; v < 2; ++v) {
    for (int item = 0; item < frame.ItemsPerView(); ++item) {
      for (int row = 0; row < frame.Rows(); ++row) {
        const TileRange rows = frame.RowRange(v, item), columns = frame.ColumnRange(v, item, row);
        for (int x = 0; x < frame.Columns(); ++x) {
          const bool inRange = x >= columns.start && x <= columns.end;
          const bool bit = (frame.TileMask(v, row, x)[item / 32] >> (item % 32)) & 1;
          ASSERT_EQ(bit, inRange) << "view " << v << " item " << item << " tile " << x << ", " << row;
          if (bit) ASSERT_TRUE(row >= rows.start && row <= rows.end);
        }
      }
      const DepthRange depth = item < static_cast<int>(lights.size()) ? frame.LightDepth(v, item)
                                                                        : frame.ProbeDepth(v, item - static_cast<int>(lights.size()));
      for (int bin = 0; bin < settings.binCount; ++bin) {
        // Inverts the bin formula log2(depth) * scale + bias to get the depths at which the bin
        // starts and ends.
        const double lo = std::exp2((bin - frame.bins.binBias) / frame.bins.binScale);
        const double hi = std::exp2((bin + 1 - frame.bins.binBias) / frame.bins.binScale);
        const bool bit = (frame.BinEntry(v, bin)[2 + item / 32] >> (item % 32)) & 1;
        // Well inside or well outside the interval: the bit must agree.
        if (depth.minimum < lo * 0.999 && depth.maximum > hi * 1.001) ASSERT_TRUE(bit) << v << " " << item << " " << bin;
        // An interval that overlaps the bin in part, or ends within a tenth of a percent of its
        // edge, meets neither condition and is left unchecked here.
        if (depth.maximum < lo * 0.999 || depth.minimum > hi * 1.001) ASSERT_FALSE(bit) << v << " " << item << " " << bin;
      }
    }
  }
}

SKARP_INSTANTIATE_VARIANTS(LightingFrameTest);

}  // namespace
}  // namespace skarp::test
