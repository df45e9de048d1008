// TilingJob: conservativeness against sampled volumes, the edge cases of the
// tiling rules, agreement of the two variants, and concurrency.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "lighting_support.h"
#include "test_support.h"

namespace skarp::test {
namespace {

namespace hl = host::lighting;
using lighting::D3;
using lighting::ToFloat;
using lighting::World;
using lighting::Random;
using lighting::Volume;

constexpr int kSamplesPerItem = 10000;
constexpr double kBoundarySlack = 1e-4;  // tile units


hl::Camera PerspectiveCamera(const hl::Matrix& worldToView = hl::Identity()) {
  hl::Camera camera;
  camera.worldToView = worldToView;
  camera.verticalFieldOfViewDegrees = 60;
  camera.near = 0.3f;
  return camera;
}
hl::Camera OrthographicCamera(const hl::Matrix& worldToView = hl::Identity(), float size = 6) {
  hl::Camera camera = PerspectiveCamera(worldToView);
  camera.orthographic = true;
  camera.orthographicSize = size;
  return camera;
}
hl::Matrix SecondView() { return hl::LookAlong({2, 1, 3}, {-0.25f, -0.1f, -1}); }

// --- random scenes: lights and probes around the first camera's frustum ---

D3 RandomCentre(Random& random) {
  const double depth = random.Uniform() < 0.3 ? random.Uniform(-3, 3) : random.Uniform(0.5, 40);
  const double spread = std::fabs(depth) * 0.7 + 1.5;
  return {random.Uniform(-1.6, 1.6) * spread, random.Uniform(-1.0, 1.0) * spread, depth};
}

struct Scene {
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  std::vector<std::string> labels;  // per local item
};

void AddSpot(Scene& scene, D3 apex, D3 forward, double range, double angle, const std::string& label) {
  scene.lights.push_back(hl::SpotLight(World(apex), World(forward), static_cast<float>(range), static_cast<float>(angle)));
  std::ostringstream text;
  text << label << " apex(" << apex.x << ", " << apex.y << ", " << apex.z << ") forward(" << forward.x << ", "
       << forward.y << ", " << forward.z << ") range " << range << " angle " << angle;
  scene.labels.push_back(text.str());
}

Scene RandomScene(uint64_t seed, int points, int spots, int probes) {
  Random random(seed);
  Scene scene;
  for (int i = 0; i < points; ++i) {
    D3 centre = RandomCentre(random);
    double range = random.LogUniform(0.1, 12);
    if (i % 10 == 0) range = std::sqrt(Dot(centre, centre)) + random.Uniform(0.05, 3);  // eye inside
    scene.lights.push_back(hl::PointLight(World(centre), static_cast<float>(range)));
    std::ostringstream text;
    text << "point centre(" << centre.x << ", " << centre.y << ", " << centre.z << ") range " << range;
    scene.labels.push_back(text.str());
  }
  for (int i = 0; i < spots; ++i) {
    D3 apex = RandomCentre(random);
    const double range = random.LogUniform(0.2, 15);
    double angle = random.LogUniform(2, 175);
    const D3 towardsEye = Normalize(apex * -1.0);
    D3 forward;
    std::string label;
    switch (i % 6) {
      case 0: forward = Normalize(towardsEye + random.UnitVector() * 0.4), label = "spot towards"; break;
      case 1: forward = Normalize(towardsEye * -1.0 + random.UnitVector() * 0.4), label = "spot away"; break;
      case 2:  // across the line of sight, exactly or nearly
        forward = Normalize(Cross(towardsEye, random.UnitVector()));
        if (i % 12 == 2) forward = Normalize(forward + towardsEye * random.Uniform(-1e-3, 1e-3));
        label = "spot across";
        break;
      case 3:  // the eye inside the cone
        forward = random.UnitVector();
        angle = random.Uniform(20, 170);
        apex = forward * -random.Uniform(0.2, 6) + random.UnitVector() * random.Uniform(0, 0.1);
        label = "spot eye inside";
        break;
      case 4:  // apex behind or on the near plane
        apex.z = random.Uniform(-2, 0.3);
        forward = Normalize(D3{random.Uniform(-1, 1), random.Uniform(-1, 1), random.Uniform(-0.5, 1)});
        label = "spot apex behind near";
        break;
      default: forward = random.UnitVector(), label = "spot random"; break;
    }
    AddSpot(scene, apex, forward, range, angle, label);
  }
  for (int i = 0; i < probes; ++i) {
    D3 centre = RandomCentre(random);
    if (i % 4 == 0) centre.z = random.Uniform(-1.5, 2);  // crossing the near plane
    const float3 extents = ToFloat({random.LogUniform(0.05, 4), random.LogUniform(0.05, 4), random.LogUniform(0.05, 4)});
    const quaternion rotation =
        i % 3 == 0 ? quaternion{0, 0, 0, 1} : hl::AxisAngle(ToFloat(random.UnitVector()), static_cast<float>(random.Uniform(0, 6.3)));
    scene.probes.push_back(hl::Probe(World(centre), extents, rotation));
    std::ostringstream text;
    text << "probe centre(" << centre.x << ", " << centre.y << ", " << centre.z << ") extents(" << extents.x << ", "
         << extents.y << ", " << extents.z << ")";
    scene.labels.push_back(text.str());
  }
  return scene;
}

// --- the oracle ---

struct Tightness {
  double ratioSum = 0;
  int count = 0;
  double Mean() const { return count ? ratioSum / count : 0; }
};

struct OracleReport {
  int failures = 0;
  std::string firstFailure;
  Tightness spheres, spots, boxes;
};

bool Marked(const hl::Frame& frame, int view, int local, int64_t tx, int64_t ty) {
  if (tx < 0 || ty < 0 || tx >= frame.Columns() || ty >= frame.Rows()) return false;
  const TileRange rows = frame.RowRange(view, local);
  if (ty < rows.start || ty > rows.end) return false;
  const TileRange columns = frame.ColumnRange(view, local, static_cast<int32_t>(ty));
  return tx >= columns.start && tx <= columns.end;
}

struct P2 {
  double x, y;
};

// Convex hull (monotone chain), counter-clockwise.
std::vector<P2> Hull(std::vector<P2> points) {
  std::sort(points.begin(), points.end(), [](P2 a, P2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  if (points.size() < 3) return points;
  const auto turn = [](P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  std::vector<P2> hull(2 * points.size());
  size_t k = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (size_t i = points.size() - 1, lower = k + 1; i > 0; --i) {
    while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) --k;
    hull[k++] = points[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

// x extent of a convex polygon within the strip y0 <= y <= y1.
bool ExtentInStrip(const std::vector<P2>& hull, double y0, double y1, double& lo, double& hi) {
  lo = 1e300, hi = -1e300;
  const auto take = [&](double x) { lo = std::min(lo, x), hi = std::max(hi, x); };
  for (size_t i = 0; i < hull.size(); ++i) {
    const P2 a = hull[i], b = hull[(i + 1) % hull.size()];
    if (a.y >= y0 && a.y <= y1) take(a.x);
    for (double y : {y0, y1}) {
      if ((a.y - y) * (b.y - y) < 0) take(a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y));
    }
  }
  return lo <= hi;
}

// Samples every item's volume in front of the near plane. The convex hull
// of the samples' projections lies inside the item's true outline, so every
// tile the hull covers must be marked, except where it only reaches within
// kBoundarySlack of the tile. Tightness compares the marked tiles with the
// tiles the hull covers.
OracleReport CheckConservative(const hl::Frame& frame, const Scene& scene, uint64_t seed) {
  OracleReport report;
  Random random(seed);
  const TilingJobData& job = frame.tiling;
  const double near = job.near;
  std::vector<P2> projected;
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int local = 0; local < frame.ItemsPerView(); ++local) {
      const bool isLight = local < job.lightCount;
      const Volume volume = isLight ? lighting::LightVolume(job, view, scene.lights[local])
                                    : lighting::ProbeVolume(job, view, scene.probes[local - job.lightCount]);
      projected.clear();
      for (int attempt = 0; attempt < 4 * kSamplesPerItem && projected.size() < kSamplesPerItem; ++attempt) {
        const D3 p = lighting::SamplePoint(volume, near, random);
        if (!(p.z >= near)) continue;
        const lighting::TileCoordinates c = lighting::Project(job, view, p);
        projected.push_back({c.x, c.y});
      }
      if (projected.empty()) continue;
      const std::vector<P2> hull = Hull(projected);
      int64_t covered = 0;
      std::string failure;
      for (int64_t ty = 0; ty < frame.Rows(); ++ty) {
        const double y0 = ty + kBoundarySlack, y1 = std::min<double>(ty + 1 - kBoundarySlack, job.tileScale[1]);
        double lo, hi;
        if (y0 > y1 || !ExtentInStrip(hull, y0, y1, lo, hi)) continue;
        const double x0 = std::max(lo + kBoundarySlack, 0.0), x1 = std::min<double>(hi - kBoundarySlack, job.tileScale[0] - 1e-9);
        for (int64_t tx = static_cast<int64_t>(std::floor(x0)); x0 <= x1 && tx <= static_cast<int64_t>(std::floor(x1)); ++tx) {
          ++covered;
          if (failure.empty() && !Marked(frame, view, local, tx, ty)) {
            std::ostringstream text;
            const TileRange rows = frame.RowRange(view, local), columns = frame.ColumnRange(view, local, ty);
            text << "view " << view << " item " << local << " (" << scene.labels[local] << "): tile (" << tx << ", " << ty
                 << ") reached (x " << lo << ".." << hi << ") but rows are " << rows.start << ".." << rows.end
                 << " and columns of the row " << columns.start << ".." << columns.end;
            failure = text.str();
          }
        }
      }
      if (!failure.empty() && report.failures++ == 0) report.firstFailure = failure;
      if (covered == 0) continue;
      int64_t marked = 0;
      const TileRange rows = frame.RowRange(view, local);
      for (int row = std::max<int>(rows.start, 0); row <= std::min<int>(rows.end, frame.Rows() - 1); ++row) {
        const TileRange columns = frame.ColumnRange(view, local, row);
        marked += std::max(0, std::min<int>(columns.end, frame.Columns() - 1) - std::max<int>(columns.start, 0) + 1);
      }
      Tightness& tightness = volume.kind == Volume::kSphere ? report.spheres
                             : volume.kind == Volume::kSpot ? report.spots
                                                            : report.boxes;
      tightness.ratioSum += static_cast<double>(marked) / static_cast<double>(covered);
      ++tightness.count;
    }
  }
  return report;
}

void ExpectConservative(const hl::Frame& frame, const Scene& scene, uint64_t seed, const char* what) {
  const OracleReport report = CheckConservative(frame, scene, seed);
  EXPECT_EQ(report.failures, 0) << report.firstFailure;
  std::cout << "[ tightness ] " << what << ": marked/hit tiles, mean over items: spheres "
            << report.spheres.Mean() << " (" << report.spheres.count << "), spots " << report.spots.Mean() << " ("
            << report.spots.count << "), boxes " << report.boxes.Mean() << " (" << report.boxes.count << ")\n";
}

class TilingTest : public VariantTest {};

TEST_P(TilingTest, PerspectiveCoversEverySampledTile) {
  const Scene scene = RandomScene(11, 150, 240, 120);
  hl::Frame frame({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, scene.lights, scene.probes);
  frame.RunTiling(GetParam());
  ExpectConservative(frame, scene, 101, "perspective");
}

TEST_P(TilingTest, OrthographicCoversEverySampledTile) {
  const Scene scene = RandomScene(12, 150, 240, 120);
  hl::Frame frame({OrthographicCamera(), OrthographicCamera(SecondView(), 9)}, {}, scene.lights, scene.probes);
  frame.RunTiling(GetParam());
  ExpectConservative(frame, scene, 102, "orthographic");
}

// Spot lights whose axis is perpendicular, or nearly so, to the line of
// sight to the apex, in every direction around it, narrow to wide.
TEST_P(TilingTest, SpotsAcrossTheLineOfSightStayConservative) {
  Random random(13);
  Scene scene;
  for (int i = 0; i < 160; ++i) {
    const D3 apex = {random.Uniform(-3, 3), random.Uniform(-2, 2), random.Uniform(0.5, 12)};
    const D3 sight = Normalize(apex);
    const D3 across = Normalize(Cross(sight, random.UnitVector()));
    const double tilt = i % 2 ? 0.0 : random.Uniform(-1e-4, 1e-4);
    AddSpot(scene, apex, Normalize(across + sight * tilt), random.LogUniform(0.3, 20), random.LogUniform(1, 170),
            "spot across");
  }
  hl::Frame frame({PerspectiveCamera()}, {}, scene.lights, scene.probes);
  frame.RunTiling(GetParam());
  ExpectConservative(frame, scene, 103, "spots across the line of sight");
}

// --- edge cases of the tiling rules ---

// A frame over one item with a small square view: 256 x 256 pixels in 16
// tiles of 16, orthographic views span [-8, 8] so that row boundaries fall
// on whole view units.
std::unique_ptr<hl::Frame> OneItem(const hl::Camera& camera, std::vector<LightRecord> lights,
                                   std::vector<ProbeRecord> probes, int height = 256) {
  hl::FrameSettings settings;
  settings.width = 256;
  settings.height = height;
  return std::make_unique<hl::Frame>(std::vector<hl::Camera>{camera}, settings, std::move(lights), std::move(probes));
}

void ExpectEmpty(const hl::Frame& frame, int local) {
  const TileRange rows = frame.RowRange(0, local);
  EXPECT_EQ(rows.start, 32767);
  EXPECT_EQ(rows.end, -32768);
  for (int row = 0; row < frame.Rows(); ++row) {
    const TileRange columns = frame.ColumnRange(0, local, row);
    EXPECT_EQ(columns.start, 32767);
    EXPECT_EQ(columns.end, -32768);
  }
}

TEST_P(TilingTest, ItemsThatCannotBeSeenStayEmpty) {
  LightRecord directional = hl::PointLight({0, 0, -5}, 2);
  directional.type = 1;
  auto frame = OneItem(PerspectiveCamera(),
                       {hl::PointLight({0, 0, 1.5f}, 1.0f),        // behind the eye
                        hl::PointLight({0.1f, 0, -0.1f}, 0.15f),   // between the eye and the near plane
                        directional,                               // not a point or spot light
                        hl::SpotLight({0, 0, 2}, {0, 0, 1}, 1.5f, 60)},  // behind, pointing away
                       {hl::Probe({0, 0, 3}, {1, 1, 1})});         // box behind the camera
  frame->RunTiling(GetParam());
  for (int local = 0; local < 5; ++local) ExpectEmpty(*frame, local);
}

TEST_P(TilingTest, EyeInsideASphereMarksTheWholeView) {
  auto frame = OneItem(PerspectiveCamera(), {hl::PointLight({0.2f, -0.1f, 0.3f}, 2.0f)}, {});
  frame->RunTiling(GetParam());
  const TileRange rows = frame->RowRange(0, 0);
  EXPECT_EQ(rows.start, 0);
  EXPECT_EQ(rows.end, frame->Rows() - 1);
  for (int row = 0; row < frame->Rows(); ++row) {
    const TileRange columns = frame->ColumnRange(0, 0, row);
    EXPECT_EQ(columns.start, 0) << row;
    EXPECT_EQ(columns.end, frame->Columns() - 1) << row;
  }
}

TEST_P(TilingTest, OrthographicTreatsOtherTypesAsConeTests) {
  // Type 1 in an orthographic view: its sphere's extremes inside the cone
  // count (here the whole sphere, a 360-degree cone is not possible, so a
  // wide one pointing at +x keeps only the right extreme and the centre).
  LightRecord other = hl::SpotLight({0, 0, -5}, {1, 0, 0}, 2, 90);
  other.type = 1;
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {other}, {});
  frame->RunTiling(GetParam());
  const TileRange rows = frame->RowRange(0, 0);
  EXPECT_EQ(rows.start, 8);
  EXPECT_EQ(rows.end, 8);
  const TileRange columns = frame->ColumnRange(0, 0, 8);
  EXPECT_EQ(columns.start, 8);   // centre
  EXPECT_EQ(columns.end, 10);    // right extreme, x = 2
}

TEST_P(TilingTest, SingleRowRunsNoSweep) {
  // One tile row: the extreme points alone give the columns.
  hl::Camera camera = OrthographicCamera(hl::Identity(), 0.5f);  // view 16 x 1 units
  auto frame = OneItem(camera, {hl::PointLight({2.2f, 0, -5}, 0.4f)}, {}, 16);
  ASSERT_EQ(frame->Rows(), 1);
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 0);
  EXPECT_EQ(frame->RowRange(0, 0).end, 0);
  const TileRange columns = frame->ColumnRange(0, 0, 0);
  EXPECT_EQ(columns.start, 9);   // x = 1.8
  EXPECT_EQ(columns.end, 10);    // x = 2.6
}

TEST_P(TilingTest, ColumnsClampAtTheViewSides) {
  // A sphere across the right edge: every row it touches ends in the last
  // column; one across the left edge starts in the first.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8),
                       {hl::PointLight({7.5f, 0, -5}, 1.2f), hl::PointLight({-9, 0.4f, -5}, 1.5f)}, {});
  frame->RunTiling(GetParam());
  const TileRange right = frame->RowRange(0, 0);
  EXPECT_EQ(right.start, 6);
  EXPECT_EQ(right.end, 9);
  for (int row = right.start; row <= right.end; ++row) {
    EXPECT_EQ(frame->ColumnRange(0, 0, row).end, 15) << row;
    EXPECT_GE(frame->ColumnRange(0, 0, row).start, 14) << row;
  }
  const TileRange left = frame->RowRange(0, 1);
  EXPECT_EQ(left.start, 6);
  EXPECT_EQ(left.end, 9);
  for (int row = left.start; row <= left.end; ++row) EXPECT_EQ(frame->ColumnRange(0, 1, row).start, 0) << row;
}

TEST_P(TilingTest, HorizontalProbeEdgeOnABoundaryMarksToTheLastColumn) {
  // The box's top edge projects exactly onto the boundary below row 10: the
  // edge parameter there is 0/0, a NaN that passes, and a NaN column is the
  // last one.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {}, {hl::Probe({0, 1, -5}, {2, 1, 1})});
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 8);
  EXPECT_EQ(frame->RowRange(0, 0).end, 10);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).start, 6);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).end, 10);
  for (int row : {9, 10}) {
    EXPECT_EQ(frame->ColumnRange(0, 0, row).start, 6) << row;
    EXPECT_EQ(frame->ColumnRange(0, 0, row).end, 15) << row;
  }
}

// --- the two mended faults, made concrete ---

TEST_P(TilingTest, VolumeCrossingTheBottomEdgeMarksTheEdgeSection) {
  // The sphere pokes into row 0 from below; its widest part in that row is
  // along the view's bottom edge (x within +-1.32), not at its top point.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8),
                       {hl::PointLight({0, -9.5f, -5}, 2), hl::PointLight({0, 9.5f, -5}, 2)}, {});
  frame->RunTiling(GetParam());
  for (int local : {0, 1}) {
    const int row = local == 0 ? 0 : 15;
    EXPECT_EQ(frame->RowRange(0, local).start, row);
    EXPECT_EQ(frame->RowRange(0, local).end, row);
    EXPECT_EQ(frame->ColumnRange(0, local, row).start, 6);
    EXPECT_EQ(frame->ColumnRange(0, local, row).end, 9);
  }
}

TEST_P(TilingTest, ExtremePointsLeftOfTheViewKeepTheFirstColumn) {
  // A long flat box inside one row reaching far off the left side: its
  // left corners' columns clamp to 0 instead of being dropped.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {}, {hl::Probe({-8, 0.5f, -5}, {6, 0.2f, 0.2f})});
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 8);
  EXPECT_EQ(frame->RowRange(0, 0).end, 8);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).start, 0);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).end, 6);
}

TEST_P(TilingTest, EdgeCasesStayConservative) {
  // The targeted scenes above, and a few perspective ones, through the oracle.
  Scene scene;
  const std::pair<D3, double> spheres[] = {{{0, -3.2, 5}, 1.5}, {{0, 3.4, 5}, 1.6}, {{-5.5, 0.2, 5}, 1.2},
                                           {{0.2, -0.1, -0.3}, 2}, {{0, 0, 0.2}, 0.3}};
  for (const auto& [centre, range] : spheres) {
    scene.lights.push_back(hl::PointLight(World(centre), static_cast<float>(range)));
    scene.labels.push_back("point");
  }
  AddSpot(scene, {0, -4, 6}, {0, 1, 0}, 3, 60, "spot up from below the view");
  AddSpot(scene, {0, 0, 0.1}, {0, 0, 1}, 10, 30, "spot from the eye");
  AddSpot(scene, {1, 0, 2}, {-1, 0, 0}, 4, 120, "spot across, wide");
  scene.probes.push_back(hl::Probe(World({0, -3.6, 6}), {3, 1, 1}));
  scene.probes.push_back(hl::Probe(World({-9, 0.3, 6}), {6, 0.2f, 0.2f}));
  scene.probes.push_back(hl::Probe(World({-7, 0.32, 6}), {6, 0.02f, 0.02f}));
  scene.probes.push_back(hl::Probe(World({0.5, 0.2, 0.3}), {1, 1, 1}, hl::AxisAngle({1, 1, 0}, 0.7f)));
  scene.labels.insert(scene.labels.end(), {"box below", "box off left", "thin box off left", "box across the near plane"});
  hl::Frame perspective({PerspectiveCamera()}, {}, scene.lights, scene.probes);
  perspective.RunTiling(GetParam());
  ExpectConservative(perspective, scene, 104, "edge cases, perspective");
  hl::Frame orthographic({OrthographicCamera(hl::Identity(), 3)}, {}, scene.lights, scene.probes);
  orthographic.RunTiling(GetParam());
  ExpectConservative(orthographic, scene, 105, "edge cases, orthographic");
}

// --- variants and threads ---

TEST_P(TilingTest, ManyThreadsWriteTheSameRanges) {
  const Scene scene = RandomScene(14, 60, 90, 40);
  hl::Frame once({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, scene.lights, scene.probes);
  hl::Frame threaded({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, scene.lights, scene.probes);
  once.RunTiling(GetParam(), 1);
  threaded.RunTiling(GetParam(), 8);
  EXPECT_EQ(std::memcmp(once.tileRanges.data(), threaded.tileRanges.data(), once.tileRanges.size() * sizeof(TileRange)), 0);
}

SKARP_INSTANTIATE_VARIANTS(TilingTest);

// The tiling evaluates no fused multiply-adds, so both variants agree bit
// for bit.
TEST(TilingVariants, AgreeByteForByte) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  for (const bool orthographic : {false, true}) {
    const Scene scene = RandomScene(15 + orthographic, 150, 240, 120);
    const hl::Camera first = orthographic ? OrthographicCamera() : PerspectiveCamera();
    hl::Camera second = first;
    second.worldToView = SecondView();
    hl::Frame sse2({first, second}, {}, scene.lights, scene.probes);
    hl::Frame avx2({first, second}, {}, scene.lights, scene.probes);
    sse2.RunTiling(Variant::Sse2);
    avx2.RunTiling(Variant::Avx2);
    EXPECT_EQ(std::memcmp(sse2.tileRanges.data(), avx2.tileRanges.data(), sse2.tileRanges.size() * sizeof(TileRange)), 0)
        << (orthographic ? "orthographic" : "perspective");
  }
}

}  // namespace
}  // namespace skarp::test
